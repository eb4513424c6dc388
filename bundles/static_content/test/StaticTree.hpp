#pragma once

// A throwaway directory tree for serving: site/ (index, style, script, a subdirectory, links
// inside and out) beside secret.txt, which nothing may reach.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace connector::static_content::testing {

class StaticTree {
  public:
    StaticTree() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "static-content-XXXXXX").string();
        base_ = ::mkdtemp(pattern.data());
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
    }
    ~StaticTree() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    StaticTree(const StaticTree&) = delete;
    StaticTree& operator=(const StaticTree&) = delete;

    const std::filesystem::path& base() const { return base_; }
    const std::filesystem::path& site() const { return site_; }

    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

  private:
    std::filesystem::path base_;
    std::filesystem::path site_;
};

}  // namespace connector::static_content::testing
