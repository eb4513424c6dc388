/*
 * Checks the test helpers against real system objects: directories on disk, /bin/sh children and
 * loopback sockets. The child process tests let small shell scripts show how descriptors,
 * environment and exit status come through. The connection tests pair a client with a one-shot
 * server, which runs in a std::async task because accepting and receiving block; its future hands
 * back what the server received.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "connector/testing/ChildProcess.hpp"
#include "connector/testing/RawConnection.hpp"
#include "connector/testing/TempDir.hpp"

namespace connector::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with expected text still
// fails.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TempDir, LivesWithTheObjectAndGoesWithItsContents) {
    // Copied out of the block, because the path has to be checked after `dir` is gone.
    fs::path kept;
    {
        const TempDir dir("helpers-test");
        kept = dir.path();
        EXPECT_TRUE(fs::is_directory(kept));
        EXPECT_EQ(kept.filename().string().rfind("helpers-test-", 0), 0u) << kept;
        fs::create_directories(kept / "sub");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the directory is removed.
        std::ofstream(kept / "sub" / "file.txt") << "x";
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, AFolderThatCannotBeMadeNamesItsPattern) {
    try {
        // The slash puts the pattern inside a folder that does not exist, and mkdtemp creates only
        // the last part of a path, so it fails.
        const TempDir dir("no-such-folder/inside");
        FAIL() << "made " << dir.path();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-folder/inside-XXXXXX"), std::string::npos)
            << e.what();
    }
}

TEST(ChildProcess, WiresPipesAndFilesAndReportsTheExitCode) {
    const TempDir dir("helpers-test");
    const auto errors = dir.path() / "errors.log";
    // The script blocks in `read` until a line arrives, then writes once to each of three
    // descriptors. Descriptor 3 is a copy of standard output, so "three" comes through the same
    // pipe as "got hello".
    ChildProcess child(
        "/bin/sh", {"-c", "read line; echo \"got $line\"; echo oops >&2; echo three >&3; exit 3"},
        {ChildProcess::Stream::input(STDIN_FILENO), ChildProcess::Stream::output(STDOUT_FILENO),
         ChildProcess::Stream::toFile(STDERR_FILENO, errors.string()),
         ChildProcess::Stream::copyOf(3, STDOUT_FILENO)},
        {"HELPERS_TEST=1"});
    // Six bytes: "hello" and the newline that lets the shell's `read` finish.
    ASSERT_EQ(::write(child.end(STDIN_FILENO), "hello\n", 6), 6);
    child.close(STDIN_FILENO);
    EXPECT_EQ(child.end(STDIN_FILENO), -1) << "a closed end is given back as closed";
    // Has to stop right after the newline; anything read beyond it would be lacking from the
    // readRest() below.
    EXPECT_EQ(readLine(child.end(STDOUT_FILENO)), "got hello\n");
    EXPECT_EQ(readRest(child.end(STDOUT_FILENO)), "three\n");
    EXPECT_EQ(child.exitCode(), 3);
    EXPECT_EQ(child.pid(), -1);
    // The shell writes "oops" before "three", so the file already holds it by now.
    EXPECT_EQ(readFile(errors), "oops\n");
}

TEST(ChildProcess, AddsAndReplacesEnvironmentEntries) {
    // One name is new and the other is normally set already, which covers both adding and
    // replacing.
    ChildProcess child("/bin/sh", {"-c", "echo \"$HELPERS_A $HOME\""},
                       {ChildProcess::Stream::output(STDOUT_FILENO)},
                       {"HELPERS_A=added", "HOME=/replaced"});
    EXPECT_EQ(readRest(child.end(STDOUT_FILENO)), "added /replaced\n");
    EXPECT_EQ(child.exitCode(), 0);
}

TEST(ChildProcess, AProgramThatCannotStartIsNamed) {
    try {
        ChildProcess child("/no/such/program", {}, {ChildProcess::Stream::output(STDOUT_FILENO)});
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot start /no/such/program"), std::string::npos)
            << e.what();
    }
}

TEST(ChildProcess, ASignalEndingTheChildCountsFrom128) {
    // Nothing is written to the child's input and its end stays open, so the shell cannot finish
    // by itself before the signal.
    ChildProcess child("/bin/sh", {"-c", "read line"}, {ChildProcess::Stream::input(STDIN_FILENO)});
    child.kill(SIGTERM);
    // The shell's convention for a death by signal: SIGTERM is 15, so the code is 143.
    EXPECT_EQ(child.exitCode(), 128 + SIGTERM);
}

// A listening socket on 127.0.0.1 with a port the system picks.
class Listener {
  public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Zeroed, so the port is 0 and bind() picks a free one; getsockname() below reads back
        // which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: once listen() has succeeded, the system queues connections, so a
        // client can connect before serveOne() reaches accept().
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    // Takes one connection, reads what comes until `marker`, answers `reply` and closes.
    std::string serveOne(const std::string& marker, const std::string& reply) {
        const int peer = ::accept(fd_, nullptr, nullptr);
        std::string in;
        char buffer[512];
        // Searches everything received so far, since the marker may be split over two reads. A
        // peer that closes early ends the loop, and what came until then is returned.
        while (in.find(marker) == std::string::npos) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            in.append(buffer, static_cast<std::size_t>(n));
        }
        (void)!::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(peer);
        return in;
    }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(RawConnection, SendsBytesAndReadsOneResponseByItsLength) {
    Listener listener;
    // Declared after the listener, so on an early return the future's destructor waits for the
    // task while the listener it refers to still exists.
    auto served = std::async(std::launch::async, [&] {
        return listener.serveOne("\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    RawConnection connection(listener.port());
    ASSERT_TRUE(connection.connected());
    EXPECT_EQ(connection.hostField(), "Host: 127.0.0.1:" + std::to_string(listener.port()));
    ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n" + connection.hostField() + "\r\n\r\n"));
    EXPECT_EQ(connection.receiveResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The request ends with the marker, so the server has read all of it and the texts can be
    // compared whole.
    EXPECT_EQ(served.get(),
              "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) + "\r\n\r\n");
}

TEST(RawConnection, APeerThatClosesBeforeAnsweringIsNamedByPort) {
    Listener listener;
    // With an empty reply the server closes without sending a byte, and the client meets the end
    // of the stream where a response should begin.
    auto served = std::async(std::launch::async, [&] { return listener.serveOne("\n", ""); });
    RawConnection connection(listener.port());
    ASSERT_TRUE(connection.send("\n"));
    try {
        connection.receiveResponse();
        FAIL() << "an answer came";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(listener.port())), std::string::npos)
            << e.what();
    }
    served.get();
}

TEST(RawConnection, ConnectsLaterWhenAskedAndReadsUntilTheMarker) {
    Listener listener;
    RawConnection connection(listener.port(), {RawConnection::Connect::later, false});
    EXPECT_FALSE(connection.connected());
    EXPECT_GE(connection.fd(), 0) << "the socket exists before it connects";
    // Started only after the checks on the unconnected socket; the task then blocks in accept()
    // until connect() below.
    auto served =
        std::async(std::launch::async, [&] { return listener.serveOne("ping", "one\r\n\r\ntwo"); });
    ASSERT_TRUE(connection.connect());
    ASSERT_TRUE(connection.send("ping"));
    const std::string in = connection.receiveUntil("\r\n\r\n");
    // Only the start is compared: "one" and the four marker bytes make 7, and "two" may or may not
    // have arrived in the same read.
    EXPECT_EQ(in.substr(0, 7), "one\r\n\r\n");
    served.get();
    connection.close();
    EXPECT_FALSE(connection.connected());
    EXPECT_EQ(connection.fd(), -1);
}

}  // namespace
}  // namespace connector::testing
