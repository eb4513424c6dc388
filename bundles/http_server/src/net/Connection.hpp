#pragma once

// One accepted connection of an Endpoint, from its first byte to its close: the TLS handshake,
// request heads and bodies, the chain (on the I/O thread or the handler pool), responses and
// files, keep-alive and time-outs, and the hand-over to a WebSocket session. Every step runs on
// the connection's I/O thread; Endpoint.hpp states the contract. Private to the endpoint.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "common/Logging.hpp"
#include "http1/RequestReader.hpp"
#include "http1/ResponseWriter.hpp"
#include "io/SendFile.hpp"
#include "net/Listener.hpp"
#include "tls/TlsStream.hpp"
#include "websocket/WebSocketChannel.hpp"

namespace connector::http::server::detail {

using TlsStream = TlsSocketStream;

inline tcp::socket& lowest(tcp::socket& socket) {
    return socket;
}
inline tcp::socket& lowest(TlsStream& stream) {
    return stream.next_layer();
}

// Bytes of a connection are read into its thread's buffer once its socket is readable, and only
// what is not parsed yet is kept, so that a connection waiting for a request holds no buffer.
// Reads into it finish before the thread runs anything else; only a draining read, whose bytes
// are dropped, fills it in the background.
inline std::array<char, 64 * 1024>& threadBuffer() {
    thread_local const auto buffer = std::make_unique<std::array<char, 64 * 1024>>();
    return *buffer;
}

inline std::chrono::milliseconds orRequest(std::uint32_t ms, const ServerSettings& settings) {
    return std::chrono::milliseconds(ms != 0 ? ms : settings.requestTimeoutMs);
}

template <class Stream>
class Connection : public Closable, public std::enable_shared_from_this<Connection<Stream>> {
    static constexpr bool secure = std::is_same_v<Stream, TlsStream>;

  public:
    template <class... StreamArgs>
    Connection(Listener& listener, StreamArgs&&... args)
        : listener_(listener),
          stream_(std::forward<StreamArgs>(args)...),
          timer_(lowest(stream_).get_executor()) {}

    ~Connection() override {
        releaseInbox();
        if (file_ >= 0) {
            ::close(file_);  // ended by a stop while a file was sent
        }
        if (id_ != 0) {
            listener_.leave(id_);
        }
    }

    void start(std::uint64_t id) {
        id_ = id;
        boost::system::error_code error;
        const auto local = lowest(stream_).local_endpoint(error);
        listenerInfo_.profile = listener_.config.profile;
        listenerInfo_.secure = listener_.config.tls != nullptr;
        listenerInfo_.localAddress = error ? listener_.config.address : local.address().to_string();
        listenerInfo_.localPort = error ? listener_.port : local.port();
        arm(std::chrono::milliseconds(listener_.settings.requestTimeoutMs), true);
        if constexpr (secure) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](auto error) {
                                        if (!error && !self->closed_) {
                                            self->nextRequest();
                                        } else {
                                            self->cut();
                                        }
                                    });
        } else {
            nextRequest();
        }
    }

    void cut() override {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ignored;
        timer_.cancel();
        lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
        lowest(stream_).close(ignored);
        if (file_ >= 0) {
            ::close(file_);
            file_ = -1;
        }
    }

  private:
    // Deadlines: the connection closes when its deadline passes; `counts` makes that an expiry
    // the listener reports. Moving the deadline is a plain store: the timer is set again only
    // when the new deadline comes before the one it waits for, and a timer that wakes early
    // waits on until the deadline, so no request costs a timer system call.
    void arm(std::chrono::milliseconds after, bool counts) {
        deadline_ = Clock::now() + after;
        counts_ = counts;
        if (!waiting_ || deadline_ < waitingFor_) {
            wait();
        }
    }
    void disarm() { deadline_ = Clock::time_point::max(); }
    void wait() {
        ++generation_;
        waiting_ = true;
        waitingFor_ = deadline_;
        timer_.expires_at(deadline_);
        timer_.async_wait([weak = this->weak_from_this(),
                           generation = generation_](boost::system::error_code error) {
            const auto self = weak.lock();
            if (error || !self || self->generation_ != generation) {
                return;
            }
            self->waiting_ = false;
            if (self->closed_ || self->deadline_ == Clock::time_point::max()) {
                return;
            }
            if (Clock::now() < self->deadline_) {
                self->wait();
                return;
            }
            if (self->counts_) {
                self->listener_.expired.fetch_add(1, std::memory_order_relaxed);
            }
            self->cut();
        });
    }

    void nextRequest() {
        if (parser_) {
            parser_->reset();
        } else {
            parser_ = std::make_unique<RequestParser>(listener_.settings.maxBodyBytes);
        }
        request_ = HttpRequest();
        headSeen_ = false;
        step_ = ChainStep();
        parse();
    }

    void parse() {
        std::size_t used = 0;
        const RequestParser::Status status = parser_->put(inbox_, used);
        inbox_.erase(0, used);
        switch (status) {
            case RequestParser::Status::refused:
                if (!headSeen_ && !listener_.headArrived(id_)) {
                    cut();
                    return;
                }
                respond(parser_->refusal(), true);
                return;
            case RequestParser::Status::more:
                read();
                return;
            case RequestParser::Status::head:
            case RequestParser::Status::complete:
                break;
        }
        if (!headSeen_) {
            headSeen_ = true;
            if (!listener_.headArrived(id_)) {
                cut();
                return;
            }
            HttpResponse refusal;
            if (!acceptHead(parser_->head(), listenerInfo_, request_, refusal)) {
                respond(refusal, parser_->announcesBody() ||
                                     findHeader(refusal.headers, "Connection") != nullptr);
                return;
            }
            disarm();
            if (status == RequestParser::Status::head) {
                // The links decide on the head whether the body is read at all.
                runOnHead();
                return;
            }
        } else if (status == RequestParser::Status::head) {
            // The body may have come with the head.
            if (used != 0 && !inbox_.empty()) {
                parse();
            } else {
                read();
            }
            return;
        }
        request_.body = parser_->takeBody();
        disarm();
        runRest();
    }

    // Runs `work` on the handler pool and hands its result to `then` on the connection's
    // thread; answers 503 at once when the pool is full. `bodyUnread` ends the connection after
    // that answer.
    template <class Result, class Work, class Then>
    void toPool(Work work, Then then, bool bodyUnread) {
        auto result = std::make_shared<Result>();
        auto self = this->shared_from_this();
        const bool taken = listener_.pool.post(
            [self, result, work = std::move(work)] { *result = work(*self); },
            [self, result, then = std::move(then)] {
                asio::post(lowest(self->stream_).get_executor(),
                           [self, result, then] { then(*self, std::move(*result)); });
            });
        if (!taken) {
            HttpResponse busy = textResponse(503, "Service unavailable: the server is busy");
            busy.headers.emplace_back("Retry-After", "1");
            respond(busy, bodyUnread);
        }
    }

    // The links declared never to block run here, on the I/O thread; the pool takes over at
    // the first one that may block.
    void runOnHead() {
        ChainStep step = runChainOnHead(request_, listener_.config.chain, *listener_.filters,
                                        Reach::nonBlocking);
        if (step.kind != ChainStep::Kind::handOver) {
            onHead(std::move(step));
            return;
        }
        toPool<ChainStep>(
            [next = step.next](Connection& self) {
                return runChainOnHead(self.request_, self.listener_.config.chain,
                                      *self.listener_.filters, Reach::any, next);
            },
            [](Connection& self, ChainStep step) { self.onHead(std::move(step)); }, true);
    }

    void onHead(ChainStep step) {
        if (closed_) {
            return;
        }
        step_ = std::move(step);
        if (step_.kind == ChainStep::Kind::respond) {
            respond(std::move(step_.response), true);
            return;
        }
        arm(orRequest(listener_.settings.bodyTimeoutMs, listener_.settings), true);
        const std::string* expect = findHeader(parser_->head().headers, "Expect");
        if (expect == nullptr || !boost::beast::iequals(*expect, "100-continue") ||
            !inbox_.empty()) {
            parse();
            return;
        }
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(
            stream_, asio::buffer(goOn.data(), goOn.size()),
            [self = this->shared_from_this()](boost::system::error_code error, std::size_t) {
                if (error || self->closed_) {
                    self->cut();
                    return;
                }
                self->parse();
            });
    }

    // The handler chosen on the head, or the whole chain when none was, with the body.
    void runRest() {
        if (step_.kind != ChainStep::Kind::handler) {
            step_ = runChainOnHead(request_, listener_.config.chain, *listener_.filters,
                                   Reach::nonBlocking);
        }
        if (step_.kind == ChainStep::Kind::respond) {
            respond(std::move(step_.response), false);
            return;
        }
        if (step_.kind == ChainStep::Kind::handler && step_.handlerNonBlocking) {
            respond(runHandler(request_, step_), false);
            return;
        }
        toPool<HttpResponse>(
            [](Connection& self) {
                return finishChain(self.request_, self.listener_.config.chain,
                                   *self.listener_.filters, self.step_);
            },
            [](Connection& self, HttpResponse response) {
                self.respond(std::move(response), false);
            },
            false);
    }

    void read() {
        if (closed_) {
            return;
        }
        if constexpr (secure) {
            if (stream_.pending()) {
                readReady();
                return;
            }
        }
        awaitSocket(tcp::socket::wait_read);
    }
    void awaitSocket(tcp::socket::wait_type wait) {
        lowest(stream_).async_wait(
            wait, [self = this->shared_from_this()](boost::system::error_code error) {
                if (error || self->closed_) {
                    self->cut();
                    return;
                }
                self->readReady();
            });
    }
    void readReady() {
        boost::system::error_code error;
        auto& buffer = threadBuffer();
        std::size_t n = 0;
        if constexpr (secure) {
            TlsStream::Want want = TlsStream::Want::none;
            n = stream_.readNow(asio::buffer(buffer), want, error);
            if (want != TlsStream::Want::none) {
                awaitSocket(want == TlsStream::Want::read ? tcp::socket::wait_read
                                                          : tcp::socket::wait_write);
                return;
            }
        } else {
            if (!stream_.non_blocking()) {
                stream_.non_blocking(true, error);
            }
            n = error ? 0 : stream_.read_some(asio::buffer(buffer), error);
            if (error == asio::error::would_block || error == asio::error::try_again) {
                awaitSocket(tcp::socket::wait_read);
                return;
            }
        }
        if (error) {
            cut();
            return;
        }
        received(buffer.data(), n);
    }
    void received(const char* bytes, std::size_t n) {
        inbox_.append(bytes, n);
        if (!inboxHeld_ && inbox_.capacity() > std::string().capacity()) {
            inboxHeld_ = true;
            listener_.readBuffers.fetch_add(1, std::memory_order_relaxed);
        }
        parse();
    }
    // Between requests nothing read is kept unless a pipelined request has begun.
    void releaseInbox() {
        if (inbox_.empty() && inboxHeld_) {
            std::string().swap(inbox_);
            inboxHeld_ = false;
            listener_.readBuffers.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // By value: the body moves on into what is written.
    void respond(HttpResponse response, bool close) {
        if (closed_) {
            return;
        }
        if (response.webSocket) {
            upgrade(response.webSocket);
            return;
        }
        releaseInbox();
        ++served_;
        const bool keepAlive =
            !close && parser_->keepAlive() && served_ < listener_.settings.maxKeepAliveRequests;
        const std::string method = headSeen_ ? parser_->head().method : std::string("GET");
        out_ = frameResponse(method, std::move(response), keepAlive, listener_.config.serverName,
                             listener_.config.profile);
        if (!out_.file.empty()) {
            // The handler's own descriptor is shared with it; a copy keeps the closing here.
            file_ = out_.descriptor ? ::fcntl(*out_.descriptor, F_DUPFD_CLOEXEC, 0)
                                    : ::open(out_.file.c_str(), O_RDONLY | O_CLOEXEC);
            if (file_ < 0) {
                FOUNDATION_LOG(serverLog(), severity::error)
                    << "Cannot open " << out_.file << " for a response";
                out_ = frameResponse(method, textResponse(500, "Internal server error"), keepAlive,
                                     listener_.config.serverName, listener_.config.profile);
            }
            fileLeft_ = out_.fileSize;
            fileAt_ = out_.fileOffset;
        }
        std::array<asio::const_buffer, 2> parts{asio::buffer(out_.head), asio::buffer(out_.body)};
        // Mostly the socket takes the whole answer at once: then no time-out is armed and no
        // completion goes through the executor.
        switch (writeNow(parts)) {
            case Sent::all:
                wroteAtOnce();
                return;
            case Sent::failed:
                cut();
                return;
            case Sent::blocked:
                break;
        }
        arm(orRequest(listener_.settings.writeTimeoutMs, listener_.settings), false);
        asio::async_write(
            stream_, parts,
            [self = this->shared_from_this()](boost::system::error_code error, std::size_t) {
                if (error || self->closed_) {
                    self->cut();
                    return;
                }
                self->writeFile();
            });
    }

    enum class Sent { all, blocked, failed };
    // Writes what the socket takes without waiting; `parts` advance past what went.
    Sent writeNow(std::array<asio::const_buffer, 2>& parts) {
        while (asio::buffer_size(parts) != 0) {
            boost::system::error_code error;
            std::size_t n = 0;
            if constexpr (secure) {
                TlsStream::Want want = TlsStream::Want::none;
                n = stream_.writeNow(parts, want, error);
                if (want != TlsStream::Want::none) {
                    return Sent::blocked;
                }
            } else {
                if (!stream_.non_blocking()) {
                    stream_.non_blocking(true, error);
                }
                n = error ? 0 : stream_.write_some(parts, error);
                if (error == asio::error::would_block || error == asio::error::try_again) {
                    return Sent::blocked;
                }
            }
            if (error) {
                return Sent::failed;
            }
            for (auto& part : parts) {
                const std::size_t taken = std::min(n, part.size());
                part += taken;
                n -= taken;
            }
        }
        return Sent::all;
    }
    // Goes on in this call, as a completion would, unless that nests too deep: pipelined
    // requests answered one after another without waiting would grow the stack with each.
    void wroteAtOnce() {
        thread_local unsigned depth = 0;
        if (depth >= 16) {
            arm(orRequest(listener_.settings.writeTimeoutMs, listener_.settings), false);
            asio::post(lowest(stream_).get_executor(), [self = this->shared_from_this()] {
                if (!self->closed_) {
                    self->writeFile();
                }
            });
            return;
        }
        struct Nested {
            explicit Nested(unsigned& d) : depth(d) { ++depth; }
            ~Nested() { --depth; }
            Nested(const Nested&) = delete;
            Nested& operator=(const Nested&) = delete;
            unsigned& depth;
        } nested(depth);
        writeFile();
    }

    // The handler takes the connection over as a WebSocket session. From the 101 on the
    // connection belongs to the session and leaves the listener's count of HTTP connections,
    // which bounds connections waiting for requests, not sessions.
    void upgrade(std::shared_ptr<const WebSocketUpgrade> upgrade) {
        std::string accept;
        HttpResponse refusal;
        if (!upgrade->handler) {
            respond(textResponse(500, "Internal server error"), true);
            return;
        }
        if (!acceptWebSocketHandshake(request_, upgrade->subprotocol, accept, refusal)) {
            respond(refusal, true);
            return;
        }
        if (parser_->announcesBody()) {
            // Its bytes would be read as frames.
            respond(textResponse(400, "Bad request: a WebSocket handshake has no body"), true);
            return;
        }
        Listener* listener = &listener_;
        auto channel = std::make_shared<WebSocketChannel<Stream>>(
            stream_, this->shared_from_this(),
            ConnectionControl{[this] { cut(); },
                              [this] {
                                  boost::system::error_code ignored;
                                  lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
                              }},
            upgrade,
            [listener](std::function<void()> job) {
                return listener->sessionPool.post(std::move(job));
            },
            *listener_.webSockets, lowest(stream_).get_executor());
        if (!listener_.webSockets->add(channel->id(), channel)) {
            respond(textResponse(503, "Service unavailable: too many WebSocket sessions"), true);
            return;
        }
        // Messages are small and latency counts: no waiting for a full segment.
        boost::system::error_code noDelayError;
        lowest(stream_).set_option(tcp::no_delay(true), noDelayError);
        out_ = FramedResponse();
        out_.head =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept + "\r\nSec-WebSocket-Protocol: " + upgrade->subprotocol + "\r\n\r\n";
        arm(orRequest(listener_.settings.writeTimeoutMs, listener_.settings), false);
        asio::async_write(stream_, asio::buffer(out_.head),
                          [self = this->shared_from_this(), channel](
                              boost::system::error_code error, std::size_t) {
                              if (error || self->closed_) {
                                  self->cut();
                                  return;
                              }
                              self->disarm();
                              self->listener_.leave(self->id_);
                              self->id_ = 0;
                              self->out_ = FramedResponse();
                              // Nothing of the HTTP side stays held by an idle session.
                              self->parser_.reset();
                              self->request_ = HttpRequest();
                              std::string early;
                              early.swap(self->inbox_);
                              self->releaseInbox();
                              channel->start(std::move(early));
                          });
    }

    // Sends exactly the size announced: a file that grows while it is sent must not spill into
    // the next response on the connection, one that shrinks ends the connection.
    void writeFile() {
        if (file_ < 0 || fileLeft_ == 0) {
            if (file_ >= 0) {
                ::close(file_);
                file_ = -1;
            }
            written();
            return;
        }
        if constexpr (!secure) {
            boost::system::error_code error;
            if (!stream_.non_blocking()) {
                stream_.non_blocking(true, error);
            }
            switch (error ? FileSent::failed
                          : sendFileRange(stream_.native_handle(), file_, fileAt_, fileLeft_)) {
                case FileSent::done:
                    writeFile();
                    return;
                case FileSent::wouldBlock:
                    arm(orRequest(listener_.settings.writeTimeoutMs, listener_.settings), false);
                    stream_.async_wait(
                        tcp::socket::wait_write,
                        [self = this->shared_from_this()](boost::system::error_code error) {
                            if (error || self->closed_) {
                                self->cut();
                                return;
                            }
                            self->writeFile();
                        });
                    return;
                case FileSent::shortened:
                    fileShortened();
                    return;
                case FileSent::failed:
                    cut();
                    return;
            }
        }
        fileBuffer_.resize(64 * 1024);
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, fileBuffer_.size()));
        const ssize_t n = ::pread(file_, fileBuffer_.data(), want, static_cast<off_t>(fileAt_));
        if (n <= 0) {
            fileShortened();
            return;
        }
        fileLeft_ -= static_cast<std::uint64_t>(n);
        fileAt_ += static_cast<std::uint64_t>(n);
        arm(orRequest(listener_.settings.writeTimeoutMs, listener_.settings), false);
        asio::async_write(
            stream_, asio::buffer(fileBuffer_.data(), static_cast<std::size_t>(n)),
            [self = this->shared_from_this()](boost::system::error_code error, std::size_t) {
                if (error || self->closed_) {
                    self->cut();
                    return;
                }
                self->writeFile();
            });
    }

    void fileShortened() {
        FOUNDATION_LOG(serverLog(), severity::error)
            << out_.file << " became shorter while it was sent; closing the connection";
        cut();
    }

    void written() {
        std::string().swap(fileBuffer_);
        if (out_.close) {
            closeGracefully();
            return;
        }
        out_ = FramedResponse();
        listener_.waitForHead(id_);
        arm(std::chrono::milliseconds(listener_.settings.requestTimeoutMs) +
                std::chrono::milliseconds(listener_.settings.keepAliveTimeoutMs),
            true);
        nextRequest();
    }

    // Ends the sending side and reads what the client still sends until it closes too: closing
    // at once with unread bytes would reset the connection, and the client could lose the
    // answer.
    void closeGracefully() {
        boost::system::error_code ignored;
        lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
        arm(orRequest(listener_.settings.writeTimeoutMs, listener_.settings), false);
        drain();
    }
    void drain() {
        lowest(stream_).async_read_some(
            asio::buffer(threadBuffer()),
            [self = this->shared_from_this()](boost::system::error_code error, std::size_t) {
                if (error || self->closed_) {
                    self->cut();
                    return;
                }
                self->drain();
            });
    }

    Listener& listener_;
    Stream stream_;
    using Clock = asio::steady_timer::clock_type;
    asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool counts_ = false;
    bool waiting_ = false;  // the timer waits for `waitingFor_`
    Clock::time_point waitingFor_;
    std::uint64_t id_ = 0;
    bool closed_ = false;
    ListenerInfo listenerInfo_;
    std::unique_ptr<RequestParser> parser_;
    bool headSeen_ = false;
    HttpRequest request_;
    ChainStep step_;
    std::string inbox_;
    bool inboxHeld_ = false;  // beyond the string's own small store
    int served_ = 0;
    FramedResponse out_;
    int file_ = -1;
    std::uint64_t fileLeft_ = 0;
    std::uint64_t fileAt_ = 0;
    std::string fileBuffer_;
};

}  // namespace connector::http::server::detail
