#pragma once

// A throwaway directory holding one 512-byte file, small.html: what the file benchmarks serve.

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace connector::bench {

class SmallSite {
  public:
    SmallSite() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "connector-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        std::ofstream(root_ / "small.html", std::ios::binary) << std::string(512, 'x');
    }
    ~SmallSite() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    SmallSite(const SmallSite&) = delete;
    SmallSite& operator=(const SmallSite&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string file() const { return (root_ / "small.html").string(); }

  private:
    std::filesystem::path root_;
};

}  // namespace connector::bench
