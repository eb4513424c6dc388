#pragma once

// A throwaway directory holding one 512-byte file, small.html: what the file benchmarks serve.

#include <filesystem>
#include <fstream>
#include <string>

#include "connector/testing/TempDir.hpp"

namespace connector::bench {

class SmallSite {
  public:
    SmallSite() { std::ofstream(root_ / "small.html", std::ios::binary) << std::string(512, 'x'); }
    SmallSite(const SmallSite&) = delete;
    SmallSite& operator=(const SmallSite&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string file() const { return (root_ / "small.html").string(); }

  private:
    testing::TempDir temp_{"connector-bench"};
    const std::filesystem::path& root_ = temp_.path();
};

}  // namespace connector::bench
