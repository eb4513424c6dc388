/*
 * Redirects a file descriptor into a temporary file and hands back what was written to it. Working
 * on the descriptor rather than on a stream object also catches output that bypasses iostreams.
 * The constructor saves the original descriptor, and finish, which the destructor calls too,
 * restores it before reading the file.
 */
#include "connector/testing/OutputCapture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace connector::testing {

namespace {

// Whatever the streams still buffer belongs to the side of the switch it was written on.
void flushStreams() {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::fflush(nullptr);
}

}  // namespace

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    // A writable array, since mkstemp replaces the X's in place.
    char name[] = "/tmp/connector-output-XXXXXX";
    file_ = ::mkstemp(name);
    if (file_ < 0) {
        throw std::runtime_error("OutputCapture: no temporary file");
    }
    ::unlink(name);
    flushStreams();
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(file_, fd_) < 0) {
        if (saved_ >= 0) {
            ::close(saved_);
        }
        ::close(file_);
        throw std::runtime_error("OutputCapture: cannot redirect descriptor " +
                                 std::to_string(fd_));
    }
}

OutputCapture::~OutputCapture() {
    finish();
}

std::string OutputCapture::finish() {
    // A negative saved_ marks a finished capture, so further calls return the same text.
    if (saved_ < 0) {
        return text_;
    }
    flushStreams();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    char buffer[4096];
    for (off_t at = 0;;) {
        // Reads from an explicit offset, because the redirected descriptor shared its file
        // position with file_ and left it behind the last write.
        const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
        if (n <= 0) {
            break;
        }
        text_.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    ::close(file_);
    file_ = -1;
    return text_;
}

}  // namespace connector::testing
