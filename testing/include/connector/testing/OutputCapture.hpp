#pragma once

#include <string>

namespace connector::testing {

// Sends what the process writes to one file descriptor (STDOUT_FILENO, STDERR_FILENO) into a
// temporary file while it lives, below the C and C++ streams, so every writer is caught. Write no
// test assertion while a capture of standard output is open: GoogleTest reports there.
class OutputCapture {
  public:
    explicit OutputCapture(int fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Gives the descriptor back and returns what was written to it; later calls return the same.
    std::string finish();

  private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

}  // namespace connector::testing
