#pragma once

// A fresh directory of the test's own, removed with everything in it when the test ends, so
// that concurrent runs cannot meet.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace connector::testing {

class TempDir {
  public:
    // `prefix` names the directory in the system's temporary folder, as "<prefix>-XXXXXX".
    explicit TempDir(const std::string& prefix = "connector-test") {
        const std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        std::string name = pattern;  // mkdtemp fills in the X's, even when it fails
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory from " + pattern + ": " +
                                     std::generic_category().message(errno));
        }
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string utf8() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace connector::testing
