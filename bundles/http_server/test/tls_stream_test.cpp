// The TLS stream over a socket of its own, as the server and a protocol taken over after an
// upgrade use it: the handshake, a read and a write pending at once, and each way a connection
// ends. The client is plain OpenSSL on a blocking socket.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "TestSupport.hpp"
#include "connector/testing/RawConnection.hpp"
#include "net/ProfileListener.hpp"
#include "tls/TlsIdentity.hpp"
#include "tls/TlsStream.hpp"

namespace connector::http::server::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A blocking TLS client over a raw loopback connection of its own.
class Client {
  public:
    explicit Client(std::uint16_t port)
        : context_(SSL_CTX_new(TLS_client_method())), connection_(port) {
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, connection_.fd());
    }
    ~Client() {
        SSL_free(ssl_);
        connection_.close();
        SSL_CTX_free(context_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool handshake() { return connection_.connected() && SSL_connect(ssl_) == 1; }
    bool send(const std::string& bytes) {
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    // Exactly `size` bytes, fewer when the connection ends first.
    std::string receive(std::size_t size) {
        std::string bytes;
        char buffer[16384];
        while (bytes.size() < size) {
            const int n = SSL_read(ssl_, buffer,
                                   static_cast<int>(std::min(sizeof buffer, size - bytes.size())));
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    void closeNotify() { SSL_shutdown(ssl_); }
    void drop() { connection_.close(); }

  private:
    SSL_CTX* context_;
    testing::RawConnection connection_;
    SSL* ssl_ = nullptr;
};

class TlsStream : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        const auto folder = std::filesystem::path(::testing::TempDir()) /
                            ("tls-stream-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        identity_ = TlsIdentity::loadOrCreate(folder / "cert.pem", folder / "key.p12");
        std::filesystem::remove_all(folder);
    }
    static void TearDownTestSuite() { identity_.reset(); }
    static std::shared_ptr<const TlsIdentity> identity() { return identity_; }

    void SetUp() override {
        SSL_CTX_up_ref(identity_->serverContext());
        context_ = std::make_unique<asio::ssl::context>(identity_->serverContext());
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        asio::post(io_, [this] {
            server.reset();
            acceptor_.close();
            work_.reset();
        });
        thread_.join();
    }

    // Connects a client and takes its connection in as `server`, both handshakes done.
    std::unique_ptr<Client> connect() {
        auto client = std::make_unique<Client>(acceptor_.local_endpoint().port());
        auto shaken = std::async(std::launch::async, [&client] { return client->handshake(); });
        std::promise<boost::system::error_code> accepted;
        asio::post(io_, [&] {
            server = std::make_unique<TlsSocketStream>(acceptor_.accept(), *context_);
            server->async_handshake(
                asio::ssl::stream_base::server,
                [&accepted](boost::system::error_code error) { accepted.set_value(error); });
        });
        EXPECT_FALSE(accepted.get_future().get());
        EXPECT_TRUE(shaken.get());
        return client;
    }

    struct Transfer {
        boost::system::error_code error;
        std::size_t bytes = 0;
    };
    // Starts a read on the stream's thread; its outcome and the bytes read.
    std::future<Transfer> readSome(std::string& into) {
        auto done = std::make_shared<std::promise<Transfer>>();
        auto result = done->get_future();
        asio::post(io_, [this, &into, done] {
            into.assign(4096, '\0');
            server->async_read_some(asio::buffer(into), [&into, done](auto error, std::size_t n) {
                into.resize(n);
                done->set_value(Transfer{error, n});
            });
        });
        return result;
    }
    std::future<Transfer> writeAll(const std::string& bytes) {
        auto done = std::make_shared<std::promise<Transfer>>();
        auto result = done->get_future();
        asio::post(io_, [this, &bytes, done] {
            asio::async_write(*server, asio::buffer(bytes), [done](auto error, std::size_t n) {
                done->set_value(Transfer{error, n});
            });
        });
        return result;
    }

    std::unique_ptr<TlsSocketStream> server;

  private:
    static std::shared_ptr<const TlsIdentity> identity_;
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    tcp::acceptor acceptor_{io_};
    std::unique_ptr<asio::ssl::context> context_;
    std::thread thread_;
};

std::shared_ptr<const TlsIdentity> TlsStream::identity_;

// What Beast's protocols (a WebSocket after an upgrade) need of the stream under them.
static_assert(boost::beast::is_async_stream<TlsSocketStream>::value);

TEST_F(TlsStream, HandshakesAndCarriesBytesBothWays) {
    const auto client = connect();
    std::string received;
    auto read = readSome(received);
    ASSERT_TRUE(client->send("hello"));
    const Transfer in = read.get();
    EXPECT_FALSE(in.error) << in.error.message();
    EXPECT_EQ(received, "hello");
    const std::string answer = "hello yourself";
    EXPECT_EQ(writeAll(answer).get().bytes, answer.size());
    EXPECT_EQ(client->receive(answer.size()), answer);
}

// A read waits while a write far larger than the sockets' buffers goes out, and is answered
// after it: neither holds the other up.
TEST_F(TlsStream, AReadAndAWriteArePendingAtOnce) {
    const auto client = connect();
    std::string received;
    auto read = readSome(received);
    std::string large(8u << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>('a' + i % 23);
    }
    auto write = writeAll(large);
    EXPECT_TRUE(client->receive(large.size()) == large) << "the written bytes differ";
    EXPECT_EQ(write.get().bytes, large.size());
    EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the read ended without bytes to read";
    ASSERT_TRUE(client->send("x"));
    const Transfer in = read.get();
    EXPECT_FALSE(in.error) << in.error.message();
    EXPECT_EQ(received, "x");
}

// However the connection ends, a pending read ends with an error, never with bytes or never.
TEST_F(TlsStream, APendingReadEndsWithTheConnection) {
    struct Row {
        const char* label;
        std::function<void(Client&, TlsSocketStream&)> end;
    } rows[] = {
        {"the client says close_notify", [](Client& c, TlsSocketStream&) { c.closeNotify(); }},
        {"the client drops the socket", [](Client& c, TlsSocketStream&) { c.drop(); }},
        {"the server closes its socket",
         [](Client&, TlsSocketStream& stream) {
             auto& socket = stream.next_layer();
             asio::post(socket.get_executor(), [&socket] {
                 boost::system::error_code ignored;
                 socket.close(ignored);
             });
         }},
    };
    for (const auto& row : rows) {
        const auto client = connect();
        std::string received;
        auto read = readSome(received);
        row.end(*client, *server);
        const Transfer in = read.get();
        EXPECT_TRUE(in.error) << row.label;
        EXPECT_EQ(in.bytes, 0u) << row.label;
    }
}

// Requests sent back to back over TLS are answered in order, whether they share a record or
// come in records of their own: bytes OpenSSL holds already are read without waiting for the
// socket, and a record still in the socket is waited for.
TEST_F(TlsStream, PipelinedRequestsAreAnsweredInOrder) {
    ListenerConfig config = answeringConfig("pipelined");
    config.tls = identity();
    ProfileListener listener(config, ServerSettings(),
                             answeringLinks([](HttpRequest& request, HttpResponse& response) {
                                 response.body = "served " + request.path;
                             }));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(listener.port()) + "\r\n";
    const std::string first = "GET /first HTTP/1.1\r\n" + host + "\r\n";
    const std::string second = "GET /second HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    struct Row {
        const char* label;
        std::vector<std::string> records;
    } rows[] = {
        {"in one record", {first + second}},
        {"in a record each", {first, second}},
    };
    for (const auto& row : rows) {
        Client client(listener.port());
        ASSERT_TRUE(client.handshake()) << row.label;
        for (const auto& record : row.records) {
            ASSERT_TRUE(client.send(record)) << row.label;
        }
        const std::string answers = client.receive(1 << 20);
        const auto one = answers.find("served /first");
        const auto two = answers.find("served /second");
        ASSERT_NE(one, std::string::npos) << row.label << ": " << answers;
        ASSERT_NE(two, std::string::npos) << row.label << ": " << answers;
        EXPECT_LT(one, two) << row.label;
    }
}

}  // namespace
}  // namespace connector::http::server::test
