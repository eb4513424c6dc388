// A response's open file: the descriptor stays open while any copy of the response holds it and
// closes with the last.

#include "connector/http/RequestHandler.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace connector::http {
namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(OpenFileBody, TheDescriptorClosesWithItsLastOwner) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::close(pipe[1]);
    HttpResponse copy;
    {
        HttpResponse response;
        response.openFile.descriptor = adoptDescriptor(pipe[0]);
        ASSERT_NE(response.openFile.descriptor, nullptr);
        EXPECT_EQ(*response.openFile.descriptor, pipe[0]);
        copy = response;
    }
    EXPECT_TRUE(isOpen(pipe[0])) << "a copy still holds it";
    copy = HttpResponse();
    EXPECT_FALSE(isOpen(pipe[0]));
    EXPECT_EQ(adoptDescriptor(-1), nullptr);
}

}  // namespace
}  // namespace connector::http
