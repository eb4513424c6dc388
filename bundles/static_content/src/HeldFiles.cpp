// The files each thread holds for a handler and serves with no system call: the table, its
// bounds, and how an answer is made from it (see FileWatch for when what is held is current).

#include "StaticContentHandler.hpp"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Compression.hpp"
#include "FileCache.hpp"
#include "FileWatch.hpp"
#include "OpenedFile.hpp"

namespace connector::static_content {

// What one thread holds of one path of a handler, checked at one generation of the watch.
struct StaticContentHandler::HeldFile {
    std::string_view type;
    struct stat info {};
    std::shared_ptr<const std::string> bytes;
    bool onTheFly = false;                       // a type and size gzipped here
    std::shared_ptr<const std::string> gzipped;  // that form, when it was held
};

namespace {

// Bounds of what one thread holds, beside the file cache's own: paths of one handler, handlers,
// and bytes of all of them together (the cache's bound). A path or a generation that is gone
// costs one look at the disk.
constexpr std::size_t kMaxHeldPaths = 1024;
constexpr std::size_t kMaxHeldHandlers = 64;

struct HeldTable {
    std::uint64_t generation = 0;
    std::unordered_map<std::string, std::shared_ptr<const StaticContentHandler::HeldFile>> files;
    std::size_t bytes = 0;
    // Paths found at this generation to lead to what is never held (too large, with a sibling):
    // their walks watch nothing, which would cost system calls and the watch's lock for naught.
    std::unordered_set<std::string> skipped;

    void reset(std::uint64_t now);
    void skip(const std::string& path) {
        if (skipped.size() >= kMaxHeldPaths) {
            skipped.clear();
        }
        skipped.insert(path);
    }
};

// Each thread's own: a hit takes no lock and touches no count that other threads share.
struct ThreadHeld {
    std::unordered_map<std::uint64_t, HeldTable> tables;
    std::size_t bytes = 0;  // of every table's files
};

ThreadHeld& threadHeld() {
    thread_local ThreadHeld held;
    return held;
}

void HeldTable::reset(std::uint64_t now) {
    threadHeld().bytes -= bytes;
    files.clear();
    skipped.clear();
    bytes = 0;
    generation = now;
}

HeldTable& heldTable(std::uint64_t handler) {
    ThreadHeld& held = threadHeld();
    if (held.tables.size() >= kMaxHeldHandlers && held.tables.count(handler) == 0) {
        held.tables.clear();  // handlers gone long ago
        held.bytes = 0;
    }
    return held.tables[handler];
}

}  // namespace

bool StaticContentHandler::serveHeld(const FileWatch& watch, const http::HttpRequest& request,
                                     http::HttpResponse& response) const {
    HeldTable& table = heldTable(id_);
    const std::uint64_t generation = watch.generation();
    if (table.generation != generation) {
        table.reset(generation);
        return false;
    }
    const auto found = table.files.find(request.path);
    if (found == table.files.end()) {
        return false;
    }
    const HeldFile& file = *found->second;
    const bool compress = http::findHeader(request.headers, "Range") == nullptr &&
                          !detail::isSecret(request, response);
    const bool gzip = compress && file.onTheFly &&
                      acceptsCoding(http::findHeader(request.headers, "Accept-Encoding"), "gzip");
    if (gzip && !file.gzipped) {
        return false;  // the form is being made, or was never held: the disk decides
    }
    detail::startAnswer(file.type, response);
    Form form;
    form.info = file.info;
    form.coding = gzip ? "gzip" : "";
    form.bytes = gzip ? file.gzipped : file.bytes;
    (void)finish(request, form, file.onTheFly, response);
    return true;
}

bool StaticContentHandler::skipped(const std::string& requestPath) const {
    return heldTable(id_).skipped.count(requestPath) != 0;
}

void StaticContentHandler::skip(const Hold& hold, const std::string& requestPath) const {
    if (hold.watch->generation() != hold.generation) {
        return;
    }
    HeldTable& table = heldTable(id_);
    if (table.generation != hold.generation) {
        table.reset(hold.generation);
    }
    table.skip(requestPath);
}

void StaticContentHandler::holdFile(const Hold& hold, const std::string& requestPath,
                                    const Opened& opened, std::string_view type, bool onTheFly,
                                    const std::string& key) const {
    if (!opened.watched || opened.freshRoot) {
        return;
    }
    auto bytes = cache_->bytes(key, opened.file.get(), opened.info);
    if (!bytes) {
        if (static_cast<std::uint64_t>(opened.info.st_size) > cache_->settings().maxFileBytes) {
            skip(hold, requestPath);  // a file not yet settled may be held later
        }
        return;
    }
    auto held = std::make_shared<HeldFile>();
    held->type = type;
    held->info = opened.info;
    held->bytes = std::move(bytes);
    held->onTheFly = onTheFly;
    held->gzipped = onTheFly ? cache_->compressed(key, opened.info) : nullptr;
    if (hold.watch->generation() != hold.generation) {
        return;  // something changed since the walk began
    }
    HeldTable& table = heldTable(id_);
    if (table.generation != hold.generation) {
        table.reset(hold.generation);
    }
    const std::size_t size = held->bytes->size() + (held->gzipped ? held->gzipped->size() : 0);
    if (table.files.size() >= kMaxHeldPaths) {
        table.reset(hold.generation);
    }
    ThreadHeld& thread = threadHeld();
    if (thread.bytes + size > cache_->settings().maxTotalBytes) {
        for (auto& entry : thread.tables) {
            entry.second.reset(entry.second.generation);
        }
    }
    auto& slot = table.files[requestPath];
    if (slot) {
        const std::size_t was = slot->bytes->size() + (slot->gzipped ? slot->gzipped->size() : 0);
        table.bytes -= was;
        thread.bytes -= was;
    }
    slot = std::move(held);
    table.bytes += size;
    thread.bytes += size;
}

}  // namespace connector::static_content
