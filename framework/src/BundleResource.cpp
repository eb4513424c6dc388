#include "BundleResourceArchive.h"

#include "cppmicroservices/BundleResource.h"
#include "cppmicroservices/BundleResourceStream.h"

#include <cstdlib>
#include <functional>
#include <utility>

namespace cppmicroservices {

namespace {

// The name's pieces around its first and last '.': "archive.tar.gz" gives "archive",
// "archive.tar", "gz" and "tar.gz"; a name without '.' is all base name.
std::string Before(const std::string& name, std::size_t dot) {
    return dot == std::string::npos ? name : name.substr(0, dot);
}
std::string After(const std::string& name, std::size_t dot) {
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

// ---- BundleResource ------------------------------------------------------------------------

BundleResource::BundleResource() = default;
BundleResource::BundleResource(const BundleResource& resource) = default;
BundleResource::BundleResource(std::shared_ptr<const BundleResourcePrivate> dArg)
    : d(std::move(dArg)) {}

bool BundleResource::operator<(const BundleResource& resource) const {
    return GetResourcePath() < resource.GetResourcePath();
}

bool BundleResource::operator==(const BundleResource& resource) const {
    if (!IsValid() || !resource.IsValid()) {
        return IsValid() == resource.IsValid();
    }
    return d->archive == resource.d->archive && d->path == resource.d->path;
}

bool BundleResource::operator!=(const BundleResource& resource) const {
    return !(*this == resource);
}

bool BundleResource::IsValid() const {
    return d && d->entry;
}

BundleResource::operator bool() const {
    return IsValid();
}

std::string BundleResource::GetName() const {
    if (!IsValid() || IsDir()) {
        return {};
    }
    return d->path.substr(d->path.rfind('/') + 1);
}

std::string BundleResource::GetPath() const {
    if (!IsValid()) {
        return {};
    }
    const auto slash = d->path.rfind('/');
    return "/" + (slash == std::string::npos ? std::string() : d->path.substr(0, slash + 1));
}

std::string BundleResource::GetResourcePath() const {
    return IsValid() ? "/" + d->path : std::string();
}

std::string BundleResource::GetBaseName() const {
    const auto name = GetName();
    return Before(name, name.find('.'));
}

std::string BundleResource::GetCompleteBaseName() const {
    const auto name = GetName();
    return Before(name, name.rfind('.'));
}

std::string BundleResource::GetSuffix() const {
    const auto name = GetName();
    return After(name, name.rfind('.'));
}

std::string BundleResource::GetCompleteSuffix() const {
    const auto name = GetName();
    return After(name, name.find('.'));
}

bool BundleResource::IsDir() const {
    return IsValid() && (d->path.empty() || d->path.back() == '/');
}

bool BundleResource::IsFile() const {
    return !IsDir();
}

std::vector<std::string> BundleResource::GetChildren() const {
    std::vector<std::string> names;
    if (IsDir()) {
        for (const auto* child : d->archive->Children(*d->entry)) {
            names.push_back(child->path.substr(d->entry->path.size()));
        }
    }
    return names;
}

std::vector<BundleResource> BundleResource::GetChildResources() const {
    std::vector<BundleResource> children;
    if (IsDir()) {
        for (const auto* child : d->archive->Children(*d->entry)) {
            auto c = std::make_shared<BundleResourcePrivate>();
            c->archive = d->archive;
            c->path = d->path + child->path.substr(d->entry->path.size());
            c->entry = child;
            children.push_back(BundleResource(std::move(c)));
        }
    }
    return children;
}

int BundleResource::GetSize() const {
    return IsValid() ? d->entry->size : 0;
}

int BundleResource::GetCompressedSize() const {
    return IsValid() ? d->entry->compressedSize : 0;
}

time_t BundleResource::GetLastModified() const {
    return IsValid() ? d->entry->modified : 0;
}

std::uint32_t BundleResource::GetCrc32() const {
    return IsValid() ? d->entry->crc : 0;
}

std::size_t BundleResource::Hash() const {
    if (!IsValid()) {
        return 0;
    }
    return std::hash<const void*>()(d->archive.get()) ^ (std::hash<std::string>()(d->path) << 1);
}

std::unique_ptr<void, void (*)(void*)> BundleResource::GetData() const {
    if (!IsValid()) {
        return {nullptr, std::free};
    }
    return d->archive->Read(*d->entry);
}

std::ostream& operator<<(std::ostream& os, const BundleResource& resource) {
    return os << resource.GetResourcePath();
}

// ---- BundleResourceBuffer ------------------------------------------------------------------

namespace detail {

BundleResourceBuffer::BundleResourceBuffer(std::unique_ptr<void, void (*)(void*)> bytes,
                                           std::size_t size, std::ios_base::openmode mode)
    : data(std::move(bytes)) {
    char* begin = static_cast<char*>(data.get());
    if (begin == nullptr) {
        size = 0;
    }
    if (size > 0 && !(mode & std::ios_base::binary) && begin[size - 1] == '\n') {
        --size;
    }
    setg(begin, begin, begin + size);
}

BundleResourceBuffer::~BundleResourceBuffer() = default;

BundleResourceBuffer::int_type BundleResourceBuffer::underflow() {
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize BundleResourceBuffer::showmanyc() {
    return gptr() < egptr() ? egptr() - gptr() : -1;
}

BundleResourceBuffer::pos_type BundleResourceBuffer::seekoff(off_type off,
                                                             std::ios_base::seekdir way,
                                                             std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) {
        return pos_type(off_type(-1));
    }
    off_type base = 0;
    if (way == std::ios_base::cur) {
        base = gptr() - eback();
    } else if (way == std::ios_base::end) {
        base = egptr() - eback();
    }
    const off_type target = base + off;
    if (target < 0 || target > egptr() - eback()) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

BundleResourceBuffer::pos_type BundleResourceBuffer::seekpos(pos_type sp,
                                                             std::ios_base::openmode which) {
    return seekoff(off_type(sp), std::ios_base::beg, which);
}

}  // namespace detail

// ---- BundleResourceStream ------------------------------------------------------------------

BundleResourceStream::BundleResourceStream(const BundleResource& resource,
                                           std::ios_base::openmode mode)
    : BundleResourceBuffer(resource.GetData(), static_cast<std::size_t>(resource.GetSize()), mode),
      std::istream(static_cast<std::streambuf*>(this)) {}

}  // namespace cppmicroservices
