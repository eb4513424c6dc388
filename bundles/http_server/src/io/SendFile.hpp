#pragma once

// Sending a range of an open file on a socket, below TLS and HTTP.

#include <cstdint>

namespace connector::http::server {

// Makes a SIGPIPE caused by a write on this thread (sendfile and OpenSSL's socket writes have no
// MSG_NOSIGNAL) stay pending on it instead of ending the host process.
void holdPipeSignalOnThisThread();

enum class FileSent {
    done,        // the whole range is on its way
    wouldBlock,  // the socket's buffer is full: wait until it is writable, then call again
    shortened,   // the file ended before the range did
    failed,      // the socket or the file failed; errno tells
};

// Sends `length` bytes of `file` from `offset` on the non-blocking `socket` without copying them
// through user space, advancing both as bytes go out.
FileSent sendFileRange(int socket, int file, std::uint64_t& offset, std::uint64_t& length);

}  // namespace connector::http::server
