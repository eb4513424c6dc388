#pragma once

// A TLS connection over a socket of its own: OpenSSL reads and writes the non-blocking socket
// directly, and a step that cannot go on waits for the socket's readiness. So an idle connection
// holds no buffers of its own, and OpenSSL releases its record buffers while they are empty,
// where a stream over memory buffers would keep about 34 KiB for each connection.
//
// An Asio AsyncReadStream and AsyncWriteStream: a read and a write may be pending at once, both
// started and completed on the stream's executor (one thread), so that a protocol taken over
// after an upgrade can read and write at the same time. Completions never run inside the call
// that starts them.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>

#include "io/SendFile.hpp"

namespace connector::http::server {

class TlsSocketStream {
  public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    // Takes `socket` over as the server side of a TLS connection under `context`'s policy.
    TlsSocketStream(next_layer_type socket, boost::asio::ssl::context& context);
    ~TlsSocketStream();
    TlsSocketStream(const TlsSocketStream&) = delete;
    TlsSocketStream& operator=(const TlsSocketStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    SSL* native_handle() noexcept { return ssl_; }

    // Decrypted bytes wait inside the connection: a read needs no readiness of the socket.
    bool pending() const noexcept { return SSL_has_pending(ssl_) == 1; }

    // What a step that could not finish waits for; `none` when it finished or failed.
    enum class Want { none, read, write };
    // Reads what can be read now without blocking; 0 with `want` set when that is nothing yet.
    std::size_t readNow(boost::asio::mutable_buffer buffer, Want& want,
                        boost::system::error_code& error);

    // Writes what can be written now without blocking; 0 with `want` set when that is nothing
    // yet. The bytes are chosen as async_write_some chooses them, so that a write OpenSSL must
    // retry later is retried with the same ones.
    template <class ConstBuffers>
    std::size_t writeNow(const ConstBuffers& buffers, Want& want,
                         boost::system::error_code& error) {
        holdPipeSignalOnThisThread();
        boost::asio::const_buffer bytes = firstOf<boost::asio::const_buffer>(buffers);
        const std::size_t total = boost::asio::buffer_size(buffers);
        thread_local std::array<char, recordSize> gathered;
        if (total != bytes.size() && total <= recordSize) {
            boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
            bytes = boost::asio::const_buffer(gathered.data(), total);
        }
        want = Want::none;
        if (bytes.size() == 0) {
            return 0;
        }
        const void* data = bytes.data();
        const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        return step([data, length](SSL* ssl) { return SSL_write(ssl, data, length); }, want, error);
    }

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            HandshakeOp{this, type}, token, socket_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            TransferOp<true>{this, firstOf<boost::asio::mutable_buffer>(buffers), false, {}}, token,
            socket_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        TransferOp<false> op{this, firstOf<boost::asio::const_buffer>(buffers), false, {}};
        // Small parts (a head and its body) go out as one record: one write, and no part left
        // waiting for the acknowledgement of the one before.
        const std::size_t total = boost::asio::buffer_size(buffers);
        if (total != op.buffer.size() && total <= recordSize) {
            op.gathered.resize(total);
            boost::asio::buffer_copy(boost::asio::buffer(op.gathered), buffers);
        }
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            std::move(op), token, socket_);
    }

  private:
    static constexpr std::size_t recordSize = 16384;

    // One step of OpenSSL: > 0 done with that many bytes (1 for a handshake), 0 with `want` set,
    // or 0 with `error` set.
    template <class Call>
    std::size_t step(Call call, Want& want, boost::system::error_code& error);

    template <class Buffer, class Buffers>
    static Buffer firstOf(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            if (Buffer(*it).size() != 0) {
                return Buffer(*it);
            }
        }
        return Buffer();
    }

    // Runs `attempt` until it finishes, waiting for readiness in between. Called first by the
    // initiation: a result ready then is delivered through the executor.
    template <class Self, class Attempt, class Finish>
    void drive(Self& self, bool& started, boost::system::error_code waited, Attempt attempt,
               Finish finish) {
        if (waited) {
            finish(self, waited, 0);
            return;
        }
        holdPipeSignalOnThisThread();
        Want want = Want::none;
        boost::system::error_code error;
        const std::size_t n = attempt(want, error);
        if (want != Want::none) {
            started = true;
            socket_.async_wait(
                want == Want::read ? next_layer_type::wait_read : next_layer_type::wait_write,
                std::move(self));
            return;
        }
        if (!started) {
            started = true;
            boost::asio::post(
                socket_.get_executor(),
                [self = std::move(self), finish, n, error]() mutable { finish(self, error, n); });
            return;
        }
        finish(self, error, n);
    }

    struct HandshakeOp {
        TlsSocketStream* stream;
        boost::asio::ssl::stream_base::handshake_type type;
        bool started = false;
        template <class Self>
        void operator()(Self& self, boost::system::error_code waited = {}) {
            if (!started) {
                if (type == boost::asio::ssl::stream_base::server) {
                    SSL_set_accept_state(stream->ssl_);
                } else {
                    SSL_set_connect_state(stream->ssl_);
                }
            }
            stream->drive(
                self, started, waited,
                [this](Want& want, boost::system::error_code& error) {
                    return stream->step([](SSL* ssl) { return SSL_do_handshake(ssl); }, want,
                                        error);
                },
                [](Self& s, boost::system::error_code error, std::size_t) { s.complete(error); });
        }
    };

    template <bool reading>
    struct TransferOp {
        TlsSocketStream* stream;
        std::conditional_t<reading, boost::asio::mutable_buffer, boost::asio::const_buffer> buffer;
        bool started = false;
        std::string gathered;  // the parts of a write, when they are written as one
        template <class Self>
        void operator()(Self& self, boost::system::error_code waited = {}) {
            if (buffer.size() == 0 && !started) {
                started = true;
                boost::asio::post(stream->socket_.get_executor(),
                                  [self = std::move(self)]() mutable {
                                      self.complete(boost::system::error_code(), 0);
                                  });
                return;
            }
            stream->drive(
                self, started, waited,
                [this](Want& want, boost::system::error_code& error) {
                    const int size =
                        static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
                    if constexpr (reading) {
                        void* data = buffer.data();
                        return stream->step(
                            [data, size](SSL* ssl) { return SSL_read(ssl, data, size); }, want,
                            error);
                    } else {
                        // Held by the operation, the bytes may have moved since the last try.
                        const bool whole = !gathered.empty();
                        const void* data = whole ? gathered.data() : buffer.data();
                        const int length = whole ? static_cast<int>(gathered.size()) : size;
                        return stream->step(
                            [data, length](SSL* ssl) { return SSL_write(ssl, data, length); }, want,
                            error);
                    }
                },
                [](Self& s, boost::system::error_code error, std::size_t n) {
                    s.complete(error, n);
                });
        }
    };

    next_layer_type socket_;
    SSL* ssl_ = nullptr;
};

template <class Call>
std::size_t TlsSocketStream::step(Call call, Want& want, boost::system::error_code& error) {
    want = Want::none;
    ERR_clear_error();
    errno = 0;
    const int result = call(ssl_);
    if (result > 0) {
        return static_cast<std::size_t>(result);
    }
    const int reason = SSL_get_error(ssl_, result);
    switch (reason) {
        case SSL_ERROR_WANT_READ:
            want = Want::read;
            return 0;
        case SSL_ERROR_WANT_WRITE:
            want = Want::write;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            error = boost::asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            error = errno != 0 ? boost::system::error_code(errno, boost::system::system_category())
                               : boost::system::error_code(boost::asio::error::eof);
            break;
        default: {
            const unsigned long code = ERR_get_error();
            error = code != 0 ? boost::system::error_code(static_cast<int>(code),
                                                          boost::asio::error::get_ssl_category())
                              : boost::system::error_code(boost::asio::error::eof);
            break;
        }
    }
    ERR_clear_error();
    return 0;
}

// Closing for a protocol taken over: the connection's end is its socket's.
void teardown(boost::beast::role_type role, TlsSocketStream& stream,
              boost::system::error_code& error);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsSocketStream& stream, Handler&& handler) {
    boost::system::error_code error;
    teardown(role, stream, error);
    boost::asio::post(stream.get_executor(), [handler = std::forward<Handler>(handler),
                                              error]() mutable { handler(error); });
}

}  // namespace connector::http::server
