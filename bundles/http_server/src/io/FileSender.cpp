/*
 * Sends one byte range of a file, either straight to a socket or in chunks the caller writes
 * itself. A call to open() sets the range, and both ways of sending advance the same position and
 * remainder, so each step resumes where the last one stopped.
 */
#include "io/FileSender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace connector::http::server {

bool FileSender::open(const std::shared_ptr<const int>& descriptor, const std::string& path,
                      std::uint64_t offset, std::uint64_t size) {
    close();
    // The duplicate shares its file position with the handler's descriptor, but sending passes
    // explicit offsets and so never moves it.
    file_ = descriptor ? ::fcntl(*descriptor, F_DUPFD_CLOEXEC, 0)
                       : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    left_ = size;
    at_ = offset;
    return file_ >= 0;
}

FileStep FileSender::sendOn(int socket) {
    if (finished()) {
        return FileStep::done;
    }
    switch (sendFileRange(socket, file_, at_, left_)) {
        case FileSent::done:
            return FileStep::done;
        case FileSent::wouldBlock:
            return FileStep::wait;
        case FileSent::shortened:
            return FileStep::shortened;
        case FileSent::failed:
            break;
    }
    return FileStep::failed;
}

FileStep FileSender::nextChunk(const char*& data, std::size_t& size) {
    if (finished()) {
        return FileStep::done;
    }
    buffer_.resize(64 * 1024);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    const ssize_t n = ::pread(file_, buffer_.data(), want, static_cast<off_t>(at_));
    // A read error is reported as shortened too.
    if (n <= 0) {
        return FileStep::shortened;
    }
    // Counted as sent already, so the caller must write the whole chunk before stepping again.
    left_ -= static_cast<std::uint64_t>(n);
    at_ += static_cast<std::uint64_t>(n);
    data = buffer_.data();
    size = static_cast<std::size_t>(n);
    return FileStep::copy;
}

void FileSender::close() noexcept {
    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
    // Swapping frees the 64 KiB; clear() would keep them allocated.
    std::string().swap(buffer_);
}

}  // namespace connector::http::server
