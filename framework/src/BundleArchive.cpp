/*
 * Reads the bundles packed in a zip archive appended to a file. ReadBundleArchive cuts the zip out
 * of the file, then turns each top-level folder with a manifest.json into one entry, whose
 * manifest is parsed to an AnyMap, checked for a symbolic name and given a normalised version. The
 * entries' resource objects share the one zip. Problems found on the way go through Fail, whose
 * exception names the location; the first one ends the whole read, so no partial list is returned.
 */
#include "BundleArchive.h"

#include "BundleResourceArchive.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Zip/ZipArchive.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace cppmicroservices {

namespace {

// The size of the end-of-central-directory record without its trailing comment. The comment's
// length is a 16-bit field, which sets the limit below.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;

// Works from the highest byte down, so the bytes 78 56 34 12 give 0x12345678 on any host. The
// casts keep bytes from 0x80 up from being sign-extended. The caller must ensure that pos + 3 lies
// within s.
std::uint32_t ReadLe32(const std::string& s, std::size_t pos) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    }
    return v;
}

std::uint16_t ReadLe16(const std::string& s, std::size_t pos) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[pos]) |
                                      (static_cast<unsigned char>(s[pos + 1]) << 8));
}

// Being noreturn, it can end a function that has a result, as it does in ReadAppendedZip.
[[noreturn]] void Fail(const std::string& location, const std::string& problem) {
    throw std::runtime_error("Cannot install bundles from '" + location + "': " + problem);
}

// The zip appended to the file. Its offsets count from the zip's own start, which is found from
// the end-of-central-directory record: start = record - directory size - directory offset.
std::string ReadAppendedZip(const std::string& location) {
    // Passing an error code makes the two file tests return false instead of throwing, so failures
    // are reported through Fail.
    std::error_code ec;
    if (std::filesystem::is_directory(location, ec)) {
        Fail(location, "it is a directory, not a file");
    }
    if (!std::filesystem::is_regular_file(location, ec)) {
        Fail(location, "the file does not exist");
    }
    std::ifstream in(location, std::ios::binary);
    if (!in) {
        Fail(location, "the file cannot be opened");
    }
    in.seekg(0, std::ios::end);
    const auto fileSize = static_cast<std::size_t>(in.tellg());
    // The record and its comment end the file, so the last 22 + 65535 = 65557 bytes are enough to
    // find it; a smaller file is read whole.
    const std::size_t tailSize = std::min(fileSize, kEocdSize + kMaxComment);
    std::string tail(tailSize, '\0');
    in.seekg(static_cast<std::streamoff>(fileSize - tailSize));
    in.read(&tail[0], static_cast<std::streamsize>(tailSize));
    if (!in) {
        Fail(location, "the file cannot be read");
    }
    // Searches backwards from the last place where a whole record fits. For a tail of 100 bytes
    // pos starts at 79, and the decrement in the condition makes 78 = 100 - 22 the first one
    // tested. A tail shorter than a record starts at 0 and skips the loop.
    for (std::size_t pos = tailSize >= kEocdSize ? tailSize - kEocdSize + 1 : 0; pos-- > 0;) {
        // The signature can also occur by chance in other data, so the comment length must carry
        // the record exactly to the end of the file.
        if (tail.compare(pos, 4, "PK\x05\x06") != 0 ||
            pos + kEocdSize + ReadLe16(tail, pos + 20) != tailSize) {
            continue;
        }
        const std::size_t record = fileSize - tailSize + pos;
        const std::size_t dirSize = ReadLe32(tail, pos + 12);
        const std::size_t dirOffset = ReadLe32(tail, pos + 16);
        // Without this test the unsigned subtraction below could wrap round to a huge start.
        if (dirSize + dirOffset > record) {
            continue;
        }
        // With the record at 10000, a directory of 300 bytes and a directory offset of 5700, the
        // zip starts at 4000, after 4000 bytes of other content.
        const std::size_t start = record - dirSize - dirOffset;
        std::string zip(fileSize - start, '\0');
        in.seekg(static_cast<std::streamoff>(start));
        in.read(&zip[0], static_cast<std::streamsize>(zip.size()));
        // Confirms the computed start by a local file header at the front and a directory entry at
        // dirOffset. dirOffset lies within zip, since the directory and the record follow it, so
        // compare cannot throw for its position.
        if (in && zip.compare(0, 4, "PK\x03\x04") == 0 &&
            zip.compare(dirOffset, 4, "PK\x01\x02") == 0) {
            return zip;
        }
    }
    Fail(location, "the file holds no bundle resources (no zip archive appended)");
}

// Declared ahead because ToAny and ToAnyMap call each other for nested objects.
Any ToAny(const Poco::Dynamic::Var& v);

AnyMap ToAnyMap(const Poco::JSON::Object& object) {
    // Keys that differ just in case share one entry here, and the one visited last wins.
    AnyMap map(AnyMap::UNORDERED_MAP_CASEINSENSITIVE_KEYS);
    for (const auto& entry : object) {
        map[entry.first] = ToAny(entry.second);
    }
    return map;
}

// The order of the tests matters: an integer also counts as numeric, so testing isNumeric first
// would turn 3 into a double. A JSON null becomes an empty Any, and arrays and objects recurse.
Any ToAny(const Poco::Dynamic::Var& v) {
    if (v.isEmpty()) {
        return Any();
    }
    if (v.type() == typeid(Poco::JSON::Object::Ptr)) {
        return ToAnyMap(*v.extract<Poco::JSON::Object::Ptr>());
    }
    if (v.type() == typeid(Poco::JSON::Array::Ptr)) {
        std::vector<Any> list;
        for (const auto& element : *v.extract<Poco::JSON::Array::Ptr>()) {
            list.push_back(ToAny(element));
        }
        return list;
    }
    if (v.isBoolean()) {
        return v.convert<bool>();
    }
    if (v.isString()) {
        return v.convert<std::string>();
    }
    if (v.isInteger()) {
        const auto n = v.convert<Poco::Int64>();
        // 2147483647 is stored as an int and 2147483648 as a long long, so code that casts a
        // manifest number has to expect either type.
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
            return static_cast<int>(n);
        }
        return static_cast<long long>(n);
    }
    if (v.isNumeric()) {
        return v.convert<double>();
    }
    return v.convert<std::string>();
}

AnyMap ParseManifest(const std::string& location, const std::string& name,
                     const std::string& text) {
    Poco::Dynamic::Var parsed;
    try {
        Poco::JSON::Parser parser;
        parsed = parser.parse(text);
    } catch (const Poco::Exception& e) {
        Fail(location, "malformed JSON in " + name + "/manifest.json: " + e.displayText());
    } catch (const std::exception& e) {
        Fail(location, "malformed JSON in " + name + "/manifest.json: " + e.what());
    }
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
        Fail(location, name + "/manifest.json is not a JSON object");
    }
    return ToAnyMap(*parsed.extract<Poco::JSON::Object::Ptr>());
}

// A manifest must name its bundle, although the name the bundle goes by is its folder's.
void CheckSymbolicName(const std::string& location, const std::string& name,
                       const AnyMap& manifest) {
    const auto it = manifest.find("bundle.symbolic_name");
    if (it == manifest.end()) {
        Fail(location, "bundle.symbolic_name is not defined in the manifest of bundle " + name);
    }
    // A value that is not text passes as long as it is not empty, because its content is not used
    // as the bundle's name.
    if (it->second.Empty() || (it->second.Type() == typeid(std::string) &&
                               ref_any_cast<std::string>(it->second).empty())) {
        Fail(location, "bundle.symbolic_name is empty in the manifest of bundle " + name);
    }
}

// An empty part is accepted and later read as 0, so 1..3 becomes 1.0.3. The length and digit tests
// run before std::stoull, which therefore cannot throw; after that 4294967295 passes and
// 4294967296 does not.
bool IsNumber(const std::string& part) {
    return part.size() <= 10 &&
           std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }) &&
           (part.empty() || std::stoull(part) <= std::numeric_limits<std::uint32_t>::max());
}

bool IsQualifier(const std::string& part) {
    return std::all_of(part.begin(), part.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// The version in one spelling, so that "1.2" and "1.2.0" are the same version.
std::string NormalVersion(const std::string& location, const std::string& name,
                          const AnyMap& manifest) {
    const auto it = manifest.find("bundle.version");
    if (it == manifest.end() || it->second.Empty()) {
        return "0.0.0";
    }
    // Fail throws, so nothing after a call of invalid() runs, and the cast below is reached with a
    // string alone.
    const auto invalid = [&]() {
        Fail(location, "bundle.version of bundle " + name +
                           " is not valid: expected a text such as \"1.2.3\" or "
                           "\"1.2.3.qualifier\", found " +
                           it->second.ToStringNoExcept());
    };
    if (it->second.Type() != typeid(std::string)) {
        invalid();
    }
    const auto& text = ref_any_cast<std::string>(it->second);
    if (text.empty()) {
        return "0.0.0";
    }
    std::vector<std::string> parts;
    std::istringstream in(text);
    // std::getline yields no part after a final dot, so "1.2." splits into two parts.
    for (std::string part; std::getline(in, part, '.');) {
        parts.push_back(part);
    }
    // The minimum keeps the end iterator within parts when fewer than three are given. A fourth
    // part is checked as a qualifier instead of a number.
    if (parts.size() > 4 || (parts.size() == 4 && !IsQualifier(parts[3])) ||
        !std::all_of(
            parts.begin(),
            parts.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(parts.size()), 3),
            IsNumber)) {
        invalid();
    }
    std::string normal;
    for (std::size_t i = 0; i < 3; ++i) {
        const bool given = i < parts.size() && !parts[i].empty();
        // Converting to a number and back drops leading zeros, and a missing part counts as 0:
        // 01.2 gives 1.2.0. A qualifier is appended as written, so 1.2.3.rc1 stays the same.
        normal += (i ? "." : "") + (given ? std::to_string(std::stoull(parts[i])) : "0");
    }
    if (parts.size() == 4 && !parts[3].empty()) {
        normal += "." + parts[3];
    }
    return normal;
}

}  // namespace

std::vector<BundleArchiveEntry> ReadBundleArchive(const std::string& location) {
    std::vector<BundleArchiveEntry> result;
    try {
        // The zip is held by a shared pointer because each bundle's resources keep using it after
        // this function returns.
        const auto zip = std::make_shared<const AppendedZip>(ReadAppendedZip(location));
        // Every top-level folder holding a manifest.json is one bundle.
        std::set<std::string> names;
        for (auto it = zip->index->headerBegin(); it != zip->index->headerEnd(); ++it) {
            const std::string& path = it->first;
            const auto slash = path.find('/');
            // What follows the first slash must be exactly the manifest, so a/manifest.json counts
            // and a/b/manifest.json does not. An empty folder name is refused. The set also puts
            // the resulting bundles in name order.
            if (slash != std::string::npos && slash > 0 && path.substr(slash) == "/manifest.json") {
                names.insert(path.substr(0, slash));
            }
        }
        if (names.empty()) {
            Fail(location, "the bundle resources hold no <bundle name>/manifest.json");
        }
        for (const auto& name : names) {
            auto resources = std::make_shared<const BundleResourceArchive>(zip, name);
            const auto* entry = resources->FindExact("manifest.json");
            // A unique_ptr with a function-pointer deleter has no default constructor. The null
            // deleter is not called for a null pointer, and the assignment below brings in the one
            // from Read.
            std::unique_ptr<void, void (*)(void*)> data(nullptr, nullptr);
            try {
                data = resources->Read(*entry);
            } catch (const std::runtime_error& e) {
                Fail(location, e.what());
            }
            // The text is built with an explicit length, so the data needs no terminating zero.
            const std::string text(static_cast<const char*>(data.get()),
                                   static_cast<std::size_t>(entry->size));
            auto manifest = ParseManifest(location, name, text);
            CheckSymbolicName(location, name, manifest);
            auto version = NormalVersion(location, name, manifest);
            // manifest is moved from here, so the checks that read it have to come before. name is
            // an element of the set, hence const, and is copied.
            result.push_back({name, std::move(version), std::move(manifest), std::move(resources)});
        }
    } catch (const Poco::Exception& e) {
        Fail(location, "the bundle resources zip is unreadable: " + e.displayText());
    }
    return result;
}

}  // namespace cppmicroservices
