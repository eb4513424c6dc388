#include "tls/TlsStream.hpp"

#include <stdexcept>

#include "io/SendFile.hpp"

namespace connector::http::server {

TlsSocketStream::TlsSocketStream(next_layer_type socket, boost::asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    if (ssl_ == nullptr) {
        throw std::runtime_error("Cannot make a TLS connection: out of memory");
    }
    // Released while empty, the record buffers cost an idle connection nothing; a write may be
    // retried from another place of a buffer that Asio's write moved along.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                           SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    SSL_set_fd(ssl_, socket_.native_handle());
    holdPipeSignalOnThisThread();
}

TlsSocketStream::~TlsSocketStream() {
    SSL_free(ssl_);
}

std::size_t TlsSocketStream::readNow(boost::asio::mutable_buffer buffer, Want& want,
                                     boost::system::error_code& error) {
    // The socket's writes may happen on any thread that reads too.
    holdPipeSignalOnThisThread();
    void* data = buffer.data();
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    return step([data, size](SSL* ssl) { return SSL_read(ssl, data, size); }, want, error);
}

void teardown(boost::beast::role_type, TlsSocketStream& stream, boost::system::error_code& error) {
    stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    boost::system::error_code closing;
    stream.next_layer().close(closing);
    if (!error) {
        error = closing;
    }
}

}  // namespace connector::http::server
