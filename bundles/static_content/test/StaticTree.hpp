#pragma once

// A throwaway directory tree for serving: site/ (index, style, script, a subdirectory, links
// inside and out) beside secret.txt and site-private/, which nothing may reach; and the
// requests, header look-ups and compressible text the tests serve it with.

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "connector/http/RequestHandler.hpp"
#include "connector/testing/TempDir.hpp"

namespace connector::static_content::testing {

class StaticTree {
  public:
    StaticTree() {
        site_ = base_ / "site";
        std::filesystem::create_directories(site_ / "sub");
        std::filesystem::create_directories(site_ / "empty");
        write(site_ / "index.html", "<html>home</html>");
        write(site_ / "style.css", "body{}");
        write(site_ / "app.js", "1;");
        write(site_ / "sub" / "index.html", "<html>sub</html>");
        write(site_ / "sub" / "data.json", "{}");
        write(base_ / "secret.txt", "secret");
        std::filesystem::create_symlink(base_ / "secret.txt", site_ / "leak.txt");
        std::filesystem::create_directory_symlink(base_, site_ / "up");
        std::filesystem::create_symlink(site_ / "style.css", site_ / "alias.css");
        // A sibling whose name begins with the directory's own: still outside it.
        std::filesystem::create_directories(base_ / "site-private");
        write(base_ / "site-private" / "private.txt", "private");
        std::filesystem::create_symlink(base_ / "site-private" / "private.txt",
                                        site_ / "private.txt");
    }
    StaticTree(const StaticTree&) = delete;
    StaticTree& operator=(const StaticTree&) = delete;

    const std::filesystem::path& base() const { return base_; }
    const std::filesystem::path& site() const { return site_; }

    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    // Which file a response streams from its open descriptor, as device and inode; zeros when it
    // streams none.
    static std::pair<dev_t, ino_t> streamedFile(const http::HttpResponse& response) {
        struct stat info {};
        if (!response.openFile.descriptor || ::fstat(*response.openFile.descriptor, &info) != 0) {
            return {0, 0};
        }
        return {info.st_dev, info.st_ino};
    }
    static std::pair<dev_t, ino_t> fileIdentity(const std::filesystem::path& file) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            return {0, 0};
        }
        return {info.st_dev, info.st_ino};
    }
    static bool streams(const http::HttpResponse& response) {
        return response.openFile.descriptor != nullptr;
    }
    // The bytes the server would send: the streamed part of the open file, the named file as
    // it is now, else the body.
    static std::string sentBytes(const http::HttpResponse& response) {
        if (!response.file.empty()) {
            std::ifstream in(response.file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        if (!streams(response)) {
            return response.body;
        }
        std::string text(static_cast<std::size_t>(response.openFile.length), '\0');
        std::size_t filled = 0;
        while (filled < text.size()) {
            const auto got =
                ::pread(*response.openFile.descriptor, text.data() + filled, text.size() - filled,
                        static_cast<off_t>(response.openFile.offset + filled));
            if (got <= 0) {
                text.resize(filled);
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        return text;
    }

  private:
    ::connector::testing::TempDir temp_{"static-content"};
    const std::filesystem::path& base_ = temp_.path();
    std::filesystem::path site_;
};

// A request for `target` as the server hands it to a handler: path and query split apart.
inline http::HttpRequest request(const std::string& target, http::HeaderList headers = {},
                                 const std::string& method = "GET") {
    http::HttpRequest r;
    r.method = method;
    r.target = target;
    const auto question = target.find('?');
    r.path = target.substr(0, question);
    r.query = question == std::string::npos ? "" : target.substr(question + 1);
    r.headers = std::move(headers);
    return r;
}

// Text that gzip shrinks, `size` bytes of it.
inline std::string script(std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        text += "console.log('line " + std::to_string(line) + "');\n";
    }
    text.resize(size);
    return text;
}

// A gzip member unpacked (up to 1 MiB); "not a gzip stream" when it is none.
inline std::string gunzip(const std::string& packed) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return "not a gzip stream";
    }
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "not a gzip stream";
}

// The value of the response's header `name`; empty when it has none.
inline std::string header(const http::HttpResponse& response, const char* name) {
    const auto* value = http::findHeader(response.headers, name);
    return value ? *value : "";
}

}  // namespace connector::static_content::testing
