#pragma once

// A connection's two kinds of stream, plain TCP and TLS over it, behind one face, so that the
// connection is written once: steps that go as far as they can without waiting and say what
// they would wait for, the handshake, file sending, and the socket beneath. Static dispatch
// (the adaptor names its stream as a template argument, as in Beast's examples): no virtual
// call per step. Used on the connection's own thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "io/FileSender.hpp"
#include "io/SendFile.hpp"
#include "tls/TlsStream.hpp"

namespace connector::http::server::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What a step that went as far as it could waits for.
enum class Wait { none, read, write };

template <class Derived>
class StreamAdaptor {
  public:
    tcp::socket& socket() noexcept { return derived().lowest(); }
    asio::any_io_executor executor() noexcept { return socket().get_executor(); }

    // Reads what there is now; 0 with `wait` set when that is nothing yet.
    std::size_t readNow(asio::mutable_buffer into, Wait& wait, boost::system::error_code& error) {
        return derived().readStep(into, wait, error);
    }
    // Writes what the socket takes now; `parts` advance past what went. Wait::none when all
    // went or `error` is set.
    template <std::size_t N>
    Wait writeNow(std::array<asio::const_buffer, N>& parts, boost::system::error_code& error) {
        while (asio::buffer_size(parts) != 0) {
            Wait wait = Wait::none;
            std::size_t n = derived().writeStep(parts, wait, error);
            if (wait != Wait::none || error) {
                return wait;
            }
            for (auto& part : parts) {
                const std::size_t taken = std::min(n, part.size());
                part += taken;
                n -= taken;
            }
        }
        return Wait::none;
    }
    template <class Buffers, class Handler>
    void asyncWrite(const Buffers& buffers, Handler&& handler) {
        asio::async_write(derived().next(), buffers, std::forward<Handler>(handler));
    }
    template <class Handler>
    void asyncWait(Wait wait, Handler&& handler) {
        socket().async_wait(wait == Wait::write ? tcp::socket::wait_write : tcp::socket::wait_read,
                            std::forward<Handler>(handler));
    }
    // Reads and drops what the client still sends, below TLS.
    template <class Handler>
    void asyncDrain(asio::mutable_buffer into, Handler&& handler) {
        socket().async_read_some(into, std::forward<Handler>(handler));
    }
    void shutdownSend() noexcept {
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    void close() noexcept {
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

  protected:
    // Non-blocking from the first step on: every wait is an explicit one.
    static void nonBlocking(tcp::socket& socket, boost::system::error_code& error) {
        if (!socket.non_blocking()) {
            socket.non_blocking(true, error);
        }
    }

  private:
    Derived& derived() noexcept { return static_cast<Derived&>(*this); }
};

class PlainStream : public StreamAdaptor<PlainStream> {
  public:
    using Next = tcp::socket;
    // Both kinds are made alike; a plain one has no use for the TLS context.
    PlainStream(tcp::socket socket, asio::ssl::context*) : socket_(std::move(socket)) {}

    Next& next() noexcept { return socket_; }
    tcp::socket& lowest() noexcept { return socket_; }
    bool pending() const noexcept { return false; }
    template <class Handler>
    void handshake(Handler&& handler) {
        handler(boost::system::error_code());
    }
    // The file goes straight from the page cache to the socket.
    FileStep sendFile(FileSender& file) {
        boost::system::error_code error;
        nonBlocking(socket_, error);
        return error ? FileStep::failed : file.sendOn(socket_.native_handle());
    }

    std::size_t readStep(asio::mutable_buffer into, Wait& wait, boost::system::error_code& error) {
        nonBlocking(socket_, error);
        const std::size_t n = error ? 0 : socket_.read_some(into, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error.clear();
            wait = Wait::read;
        }
        return n;
    }
    template <class Buffers>
    std::size_t writeStep(const Buffers& parts, Wait& wait, boost::system::error_code& error) {
        nonBlocking(socket_, error);
        const std::size_t n = error ? 0 : socket_.write_some(parts, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error.clear();
            wait = Wait::write;
        }
        return n;
    }

  private:
    tcp::socket socket_;
};

class SecureStream : public StreamAdaptor<SecureStream> {
  public:
    using Next = TlsSocketStream;
    SecureStream(tcp::socket socket, asio::ssl::context* context)
        : stream_(std::move(socket), *context) {}

    Next& next() noexcept { return stream_; }
    tcp::socket& lowest() noexcept { return stream_.next_layer(); }
    // Decrypted bytes wait inside the connection: a read needs no readiness of the socket.
    bool pending() const noexcept { return stream_.pending(); }
    template <class Handler>
    void handshake(Handler&& handler) {
        stream_.async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
    }
    // Records are made in user space: the file is read into a buffer and written as bytes.
    FileStep sendFile(FileSender&) { return FileStep::copy; }

    std::size_t readStep(asio::mutable_buffer into, Wait& wait, boost::system::error_code& error) {
        TlsSocketStream::Want want = TlsSocketStream::Want::none;
        const std::size_t n = stream_.readNow(into, want, error);
        wait = convert(want);
        return n;
    }
    template <class Buffers>
    std::size_t writeStep(const Buffers& parts, Wait& wait, boost::system::error_code& error) {
        TlsSocketStream::Want want = TlsSocketStream::Want::none;
        const std::size_t n = stream_.writeNow(parts, want, error);
        wait = convert(want);
        return n;
    }

  private:
    static Wait convert(TlsSocketStream::Want want) noexcept {
        switch (want) {
            case TlsSocketStream::Want::read:
                return Wait::read;
            case TlsSocketStream::Want::write:
                return Wait::write;
            case TlsSocketStream::Want::none:
                break;
        }
        return Wait::none;
    }

    TlsSocketStream stream_;
};

}  // namespace connector::http::server::detail
