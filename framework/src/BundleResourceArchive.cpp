#include "BundleResourceArchive.h"

#include "Access.h"

#include "cppmicroservices/detail/BundleResourceBuffer.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipFileInfo.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <Poco/Zip/ZipStream.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <istream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace cppmicroservices {

namespace {

void NoDelete(void*) {}

// A stream over bytes it does not own.
class ByteView : private detail::BundleResourceBuffer, public std::istream {
  public:
    explicit ByteView(const std::string& bytes)
        : BundleResourceBuffer({const_cast<char*>(bytes.data()), NoDelete}, bytes.size(),
                               std::ios_base::in | std::ios_base::binary),
          std::istream(static_cast<std::streambuf*>(this)) {}
};

std::string Folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

int ClampedSize(Poco::UInt64 size) {
    return static_cast<int>(std::min<Poco::UInt64>(size, std::numeric_limits<int>::max()));
}

// The zip's time is a local one, and CppMicroServices reads it as the machine's local time.
std::time_t LocalTime(const Poco::DateTime& time) {
    std::tm tm{};
    tm.tm_year = time.year() - 1900;
    tm.tm_mon = time.month() - 1;
    tm.tm_mday = time.day();
    tm.tm_hour = time.hour();
    tm.tm_min = time.minute();
    tm.tm_sec = time.second();
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// CppMicroServices' matching: each piece between the '*' is found after the previous one.
bool Matches(const std::string& name, const std::string& pattern) {
    std::istringstream pieces(pattern);
    std::size_t from = 0;
    for (std::string piece; std::getline(pieces, piece, '*');) {
        const auto at = name.find(piece, from);
        if (at == std::string::npos) {
            return false;
        }
        from = at + piece.size();
    }
    return true;
}

void Collect(const std::shared_ptr<const BundleResourceArchive>& archive,
             const BundleResourceArchive::Entry& folder, const std::string& pattern, bool recurse,
             std::vector<BundleResource>& found) {
    for (const auto* child : archive->Children(folder)) {
        const bool isFolder = child->path.back() == '/';
        if (isFolder && recurse) {
            Collect(archive, *child, pattern, recurse, found);
        }
        if (Matches(child->path.substr(folder.path.size()), pattern)) {
            auto d = std::make_shared<BundleResourcePrivate>();
            d->archive = archive;
            d->path = child->path;
            d->entry = child;
            found.push_back(detail::Access::MakeResource(std::move(d)));
        }
    }
}

}  // namespace

AppendedZip::AppendedZip(std::string zipBytes)
    : bytes(std::move(zipBytes)), index([this]() {
          ByteView view(bytes);
          return std::make_unique<const Poco::Zip::ZipArchive>(view);
      }()) {}

AppendedZip::~AppendedZip() = default;

BundleResourceArchive::BundleResourceArchive(std::shared_ptr<const AppendedZip> zipPtr,
                                             std::string bundleName)
    : name(std::move(bundleName)), zip(std::move(zipPtr)) {
    const std::string root = name + "/";
    std::unordered_map<std::string, const Poco::Zip::ZipFileInfo*> infos;
    for (auto it = zip->index->fileInfoBegin(); it != zip->index->fileInfoEnd(); ++it) {
        infos.emplace(it->second.getFileName(), &it->second);
    }
    for (auto it = zip->index->headerBegin(); it != zip->index->headerEnd(); ++it) {
        if (it->first.compare(0, root.size(), root) != 0) {
            continue;
        }
        // The central directory is right where a local header defers to a data descriptor.
        Entry entry{it->first.substr(root.size()),
                    &it->second,
                    ClampedSize(it->second.getUncompressedSize()),
                    ClampedSize(it->second.getCompressedSize()),
                    it->second.getCRC(),
                    LocalTime(it->second.lastModifiedAt())};
        const auto info = infos.find(it->first);
        if (info != infos.end()) {
            entry.size = ClampedSize(info->second->getUncompressedSize());
            entry.compressedSize = ClampedSize(info->second->getCompressedSize());
            entry.crc = info->second->getCRC();
        }
        if (entry.path.back() == '/' || entry.path.empty()) {
            entry.size = entry.compressedSize = 0;
            entry.crc = 0;
        }
        entries.push_back(std::move(entry));
    }
    // The map sorted the headers by name already.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        byFoldedPath.emplace(Folded(entries[i].path), i);
    }
}

const BundleResourceArchive::Entry* BundleResourceArchive::Find(const std::string& path) const {
    const auto it = byFoldedPath.find(Folded(path));
    return it == byFoldedPath.end() ? nullptr : &entries[it->second];
}

const BundleResourceArchive::Entry* BundleResourceArchive::FindExact(
    const std::string& path) const {
    const auto it =
        std::lower_bound(entries.begin(), entries.end(), path,
                         [](const Entry& e, const std::string& p) { return e.path < p; });
    return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::vector<const BundleResourceArchive::Entry*> BundleResourceArchive::Children(
    const Entry& folder) const {
    std::vector<const Entry*> children;
    if (!folder.path.empty() && folder.path.back() != '/') {
        return children;
    }
    auto it = std::upper_bound(entries.begin(), entries.end(), folder.path,
                               [](const std::string& p, const Entry& e) { return p < e.path; });
    for (; it != entries.end() && it->path.compare(0, folder.path.size(), folder.path) == 0; ++it) {
        const auto slash = it->path.find('/', folder.path.size());
        if (slash == std::string::npos || slash + 1 == it->path.size()) {
            children.push_back(&*it);
        }
    }
    return children;
}

std::unique_ptr<void, void (*)(void*)> BundleResourceArchive::Read(const Entry& entry) const {
    std::unique_ptr<void, void (*)(void*)> data(nullptr, std::free);
    if (entry.size <= 0) {
        return data;
    }
    const auto fail = [&](const std::string& problem) {
        return std::runtime_error("Cannot read the resource /" + entry.path + " of bundle " + name +
                                  ": " + problem);
    };
    data.reset(std::malloc(static_cast<std::size_t>(entry.size)));
    if (!data) {
        throw std::bad_alloc();
    }
    try {
        ByteView view(zip->bytes);
        Poco::Zip::ZipInputStream in(view, *entry.header, true);
        in.read(static_cast<char*>(data.get()), entry.size);
        if (in.gcount() != entry.size) {
            throw fail("it holds " + std::to_string(in.gcount()) + " bytes, not " +
                       std::to_string(entry.size));
        }
    } catch (const Poco::Exception& e) {
        throw fail(e.displayText());
    }
    return data;
}

BundleResource GetBundleResource(const std::shared_ptr<const BundleResourceArchive>& archive,
                                 const std::string& path) {
    std::string normal;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (!part.empty()) {
            normal += part + "/";
        }
    }
    if (!normal.empty() && path.back() != '/') {
        normal.pop_back();
    }
    const auto* entry = archive ? archive->Find(normal) : nullptr;
    if (entry == nullptr) {
        return BundleResource();
    }
    auto d = std::make_shared<BundleResourcePrivate>();
    d->archive = archive;
    d->path = std::move(normal);
    d->entry = entry;
    return detail::Access::MakeResource(std::move(d));
}

std::vector<BundleResource> FindBundleResources(
    const std::shared_ptr<const BundleResourceArchive>& archive, const std::string& path,
    const std::string& filePattern, bool recurse) {
    std::vector<BundleResource> found;
    if (!archive) {
        return found;
    }
    std::string folder = !path.empty() && path.front() == '/' ? path.substr(1) : path;
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    if (const auto* entry = archive->FindExact(folder)) {
        Collect(archive, *entry, filePattern, recurse, found);
    }
    return found;
}

}  // namespace cppmicroservices
