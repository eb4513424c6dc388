#pragma once

// One accepted connection of a ProfileListener, from its first byte to its close: the TLS
// handshake, request heads and bodies, the chain (on the I/O thread or the handler pool),
// responses and files, keep-alive and time-outs, and the hand-over to a WebSocket session. Every
// step runs on the connection's I/O thread; net/ProfileListener.hpp states the contract.
// Private to the listener.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/Logging.hpp"
#include "http1/RequestReader.hpp"
#include "http1/ResponseWriter.hpp"
#include "io/FileSender.hpp"
#include "net/Deadline.hpp"
#include "net/Listener.hpp"
#include "net/ReadBuffer.hpp"
#include "net/Streams.hpp"
#include "websocket/WebSocketChannel.hpp"

namespace connector::http::server::detail {

// The phases of a connection's life. Every change goes through Connection::enter, which arms the
// phase's time-out and tells the limit how the connection stands:
//
//   phase        what it may do                           time-out            at the limit
//   handshake    the TLS handshake (HTTPS)                requestTimeoutMs    gives way early
//   waiting      wait for the socket to be readable,      requestTimeoutMs,   early; late once
//                holding no buffer                        + keepAlive after   a request of it
//                                                         an answer           was authenticated
//   readingHead  parse the bytes of a head                the one above       as above
//   inChain      run the links on the head                none                never
//   readingBody  read the body the links let in,          bodyTimeoutMs       never
//                with 100 Continue first when asked
//   inHandler    run the handler (or the whole chain)     none                never
//   writing      write an answer, then its file           writeTimeoutMs      never
//   closing      write the last answer, end the sending   writeTimeoutMs      first
//                side and drain what the client sends
//   upgrading    write the 101 of a WebSocket handshake   writeTimeoutMs      never
//   webSocket    nothing: the session has the socket      the session's       not counted
//   closed       nothing                                  none                not counted
//
// A connection that is not authenticated has the budget of net/ConnectionLimit.hpp.
enum class Phase {
    handshake,
    waiting,
    readingHead,
    inChain,
    readingBody,
    inHandler,
    writing,
    closing,
    upgrading,
    webSocket,
    closed
};

template <class Stream>
class Connection : public Closable, public std::enable_shared_from_this<Connection<Stream>> {
  public:
    template <class... StreamArgs>
    explicit Connection(ConnectionHome& home, StreamArgs&&... args)
        : home_(home),
          stream_(std::forward<StreamArgs>(args)...),
          deadline_(stream_.executor()),
          inbox_(home.readBuffers()) {}

    ~Connection() override { leaveLimit(); }

    // Takes a place at the limit, from another thread than the connection's: its steps have
    // not begun. False when it is refused.
    bool admitted(const asio::any_io_executor& executor) {
        counted_ = home_.admit(seat_, this->shared_from_this(), executor);
        return counted_;
    }

    void start() {
        boost::system::error_code error;
        const auto local = stream_.socket().local_endpoint(error);
        listenerInfo_.profile = home_.config().profile;
        listenerInfo_.secure = home_.config().tls != nullptr;
        listenerInfo_.localAddress = error ? home_.config().address : local.address().to_string();
        listenerInfo_.localPort = error ? home_.port() : local.port();
        if (!enter(Phase::handshake)) {
            return;
        }
        stream_.handshake(then(&Connection::nextRequest));
    }

    void cut() override {
        if (phase_ == Phase::closed) {
            return;
        }
        phase_ = Phase::closed;
        deadline_.cancel();
        stream_.close();
        file_.close();
    }

    void deadlinePassed(bool counts) {
        if (phase_ == Phase::closed) {
            return;
        }
        if (counts) {
            home_.countExpired();
        }
        cut();
    }

  private:
    using Self = Connection<Stream>;

    static std::chrono::milliseconds orRequest(std::uint32_t ms, const ServerSettings& settings) {
        return std::chrono::milliseconds(ms != 0 ? ms : settings.requestTimeoutMs);
    }

    // The one way from phase to phase; false (with the connection closed) when it has been
    // given up for another connection meanwhile, or was closed already.
    bool enter(Phase next) {
        if (phase_ == Phase::closed) {
            return false;
        }
        const Phase before = phase_;
        phase_ = next;
        const ServerSettings& settings = home_.settings();
        Connection& self = *this;
        switch (next) {
            case Phase::handshake:
                deadline_.arm(std::chrono::milliseconds(settings.requestTimeoutMs), true, self);
                break;
            case Phase::waiting:
                if (before == Phase::writing) {
                    deadline_.arm(std::chrono::milliseconds(settings.requestTimeoutMs) +
                                      std::chrono::milliseconds(settings.keepAliveTimeoutMs),
                                  true, self);
                }
                break;
            case Phase::readingHead:
                return true;  // as it stood while waiting
            case Phase::inChain:
            case Phase::inHandler:
                deadline_.disarm();
                break;
            case Phase::readingBody:
                deadline_.arm(orRequest(settings.bodyTimeoutMs, settings), true, self);
                break;
            case Phase::writing:
            case Phase::closing:
            case Phase::upgrading:
                deadline_.arm(orRequest(settings.writeTimeoutMs, settings), false, self);
                break;
            case Phase::webSocket:
                deadline_.disarm();
                leaveLimit();
                return true;
            case Phase::closed:
                cut();
                return false;
        }
        if (!seat_.stand(standing(next), standingNow())) {
            cut();
            return false;
        }
        return true;
    }
    Standing standing(Phase phase) const noexcept {
        switch (phase) {
            case Phase::handshake:
                return Standing::unproven;
            case Phase::waiting:
            case Phase::readingHead:
                return seat_.proven() ? Standing::waiting : Standing::unproven;
            case Phase::closing:
                return Standing::closing;
            case Phase::inChain:
            case Phase::readingBody:
            case Phase::inHandler:
            case Phase::writing:
            case Phase::upgrading:
            case Phase::webSocket:
            case Phase::closed:
                break;
        }
        return Standing::busy;
    }
    void leaveLimit() {
        if (counted_) {
            counted_ = false;
            home_.leave(seat_);
        }
    }

    // A completion that goes on with `next` unless the step failed or the connection was closed
    // meanwhile; then the connection closes.
    auto then(void (Self::*next)()) {
        return [self = this->shared_from_this(), next](boost::system::error_code error, auto&&...) {
            if (error || self->phase_ == Phase::closed) {
                self->cut();
                return;
            }
            ((*self).*next)();
        };
    }

    void nextRequest() {
        if (parser_) {
            if (parser_->headSize() > RequestParser::keptBufferBytes) {
                request_ = HttpRequest();  // nor the request filled from a large head
            }
            parser_->reset();
        } else {
            parser_ = std::make_unique<RequestParser>(home_.settings().maxBodyBytes);
        }
        // request_ is refilled by acceptHead, every member, and keeps its strings' capacity.
        releaseIfLarge(request_.body);
        headSeen_ = false;
        step_ = ChainStep();
        // An idle connection keeps no links nor handlers that went away meanwhile.
        snapshot_.dropIfStale(home_.filters());
        if (enter(Phase::waiting)) {
            // Nothing to parse unless a pipelined request has begun.
            if (inbox_.empty()) {
                read();
            } else {
                parse();
            }
        }
    }

    void parse() {
        std::size_t used = 0;
        const RequestParser::Status status = parser_->put(inbox_.bytes(), used);
        inbox_.consume(used);
        switch (status) {
            case RequestParser::Status::refused:
                if (!headSeen_ && !enter(Phase::inChain)) {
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
            if (!enter(Phase::inChain)) {
                return;
            }
            HttpResponse refusal;
            if (!acceptHead(parser_->head(), listenerInfo_, request_, refusal)) {
                respond(refusal, parser_->announcesBody() ||
                                     findHeader(refusal.headers, "Connection") != nullptr);
                return;
            }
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
        parser_->takeBody(request_.body);
        if (enter(Phase::inHandler)) {
            runRest();
        }
    }

    // Runs `work` on the handler pool and hands its result to `finish` on the connection's
    // thread; answers 503 at once when the pool is full. `bodyUnread` ends the connection after
    // that answer. The result goes through the connection's own `slot`, and the job holds only
    // the connection's address (the pool keeps `then`, which owns the connection, until the
    // job has run): neither allocates.
    template <class Result, Result Self::*slot, class Work, class Finish>
    void toPool(Work work, Finish finish, bool bodyUnread) {
        static_assert(std::is_trivially_copyable_v<Work>,
                      "a job held in std::function's own store");
        Connection* connection = this;
        const bool taken = home_.pool().post(
            [connection, work] { connection->*slot = work(*connection); },
            [self = this->shared_from_this(), finish] {
                asio::post(self->stream_.executor(),
                           [self, finish] { finish(*self, std::move((*self).*slot)); });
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
        const auto& chain = home_.config().chain;
        ChainStep step = runChainOnHead(request_, chain, snapshot_.get(home_.filters(), chain),
                                        home_.filters(), Reach::nonBlocking);
        if (step.kind != ChainStep::Kind::handOver) {
            onHead(std::move(step));
            return;
        }
        // The connection holds the snapshot until the request is answered.
        toPool<ChainStep, &Connection::pooledStep_>(
            [next = step.next](Connection& self) {
                return runChainOnHead(self.request_, self.home_.config().chain, self.links(),
                                      self.home_.filters(), Reach::any, next);
            },
            [](Connection& self, ChainStep result) { self.onHead(std::move(result)); }, true);
    }

    // A request that every link let through to a handler is authenticated, as far as the
    // profile's chain says: its connection no longer gives way before unauthenticated ones.
    void passedChain(const ChainStep& step) {
        if (step.kind == ChainStep::Kind::handler && !seat_.proven() && counted_) {
            home_.prove(seat_);
        }
    }

    void onHead(ChainStep step) {
        if (phase_ == Phase::closed) {
            return;
        }
        step_ = std::move(step);
        passedChain(step_);
        if (step_.kind == ChainStep::Kind::respond) {
            respond(std::move(step_.response), true);
            return;
        }
        if (!enter(Phase::readingBody)) {
            return;
        }
        const std::string_view* expect = findField(parser_->head().headers, "Expect");
        if (expect == nullptr || !equalsIgnoringCase(*expect, "100-continue") || !inbox_.empty()) {
            parse();
            return;
        }
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.asyncWrite(asio::buffer(goOn.data(), goOn.size()), then(&Connection::parse));
    }

    // The handler chosen on the head, or the whole chain when none was, with the body.
    void runRest() {
        if (step_.kind != ChainStep::Kind::handler) {
            const auto& chain = home_.config().chain;
            step_ = runChainOnHead(request_, chain, snapshot_.get(home_.filters(), chain),
                                   home_.filters(), Reach::nonBlocking);
            passedChain(step_);
        }
        if (step_.kind == ChainStep::Kind::respond) {
            respond(std::move(step_.response), false);
            return;
        }
        if (step_.kind == ChainStep::Kind::handler && step_.handlerNonBlocking) {
            respond(runHandler(request_, step_), false);
            return;
        }
        toPool<HttpResponse, &Connection::pooledAnswer_>(
            [](Connection& self) {
                return finishChain(self.request_, self.home_.config().chain, self.links(),
                                   self.home_.filters(), self.step_);
            },
            [](Connection& self, HttpResponse response) {
                self.respond(std::move(response), false);
            },
            false);
    }

    void read() {
        if (phase_ == Phase::closed) {
            return;
        }
        if (phase_ == Phase::waiting && !inbox_.empty() && !enter(Phase::readingHead)) {
            return;
        }
        if (stream_.pending()) {
            readReady();
            return;
        }
        stream_.asyncWait(Wait::read, then(&Connection::readReady));
    }
    void readReady() {
        boost::system::error_code error;
        auto& buffer = threadBuffer();
        Wait wait = Wait::none;
        const std::size_t n = stream_.readNow(asio::buffer(buffer), wait, error);
        if (wait != Wait::none) {
            stream_.asyncWait(wait, then(&Connection::readReady));
            return;
        }
        if (error) {
            cut();
            return;
        }
        inbox_.append(buffer.data(), n);
        parse();
    }

    // By value: the body moves on into what is written.
    void respond(HttpResponse response, bool close) {
        if (phase_ == Phase::closed) {
            return;
        }
        if (response.webSocket) {
            upgrade(response.webSocket);
            return;
        }
        inbox_.release();
        ++served_;
        const bool keepAlive =
            !close && parser_->keepAlive() && served_ < home_.settings().maxKeepAliveRequests;
        // The parser is reset only for the next request: its head stands until then.
        const std::string_view method = headSeen_ ? parser_->head().method : "GET";
        frameResponse(out_, method, std::move(response), keepAlive, home_.config().serverName,
                      home_.config().profile);
        if (!out_.file.empty() &&
            !file_.open(out_.descriptor, out_.file, out_.fileOffset, out_.fileSize)) {
            FOUNDATION_LOG(serverLog(), severity::error)
                << "Cannot open " << out_.file << " for a response";
            frameResponse(out_, method, textResponse(500, "Internal server error"), keepAlive,
                          home_.config().serverName, home_.config().profile);
        }
        home_.answered(*parser_, headSeen_, step_, out_);
        if (!enter(out_.close ? Phase::closing : Phase::writing)) {
            return;
        }
        std::array<asio::const_buffer, 2> parts{asio::buffer(out_.head), asio::buffer(out_.body)};
        // Mostly the socket takes the whole answer at once: then no completion goes through the
        // executor.
        boost::system::error_code error;
        const Wait wait = stream_.writeNow(parts, error);
        if (error) {
            cut();
            return;
        }
        if (wait == Wait::none) {
            wroteAtOnce();
            return;
        }
        stream_.asyncWrite(parts, then(&Connection::writeFile));
    }

    // Goes on in this call, as a completion would, unless that nests too deep: pipelined
    // requests answered one after another without waiting would grow the stack with each.
    void wroteAtOnce() {
        thread_local unsigned depth = 0;
        if (depth >= 16) {
            asio::post(stream_.executor(), [self = this->shared_from_this()] {
                if (self->phase_ != Phase::closed) {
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
        ConnectionHome* home = &home_;
        auto channel = std::make_shared<WebSocketChannel<typename Stream::Next>>(
            stream_.next(), this->shared_from_this(),
            ConnectionControl{[this] { cut(); }, [this] { stream_.shutdownSend(); }}, upgrade,
            [home](std::function<void()> job) { return home->postSessionJob(std::move(job)); },
            home_.webSockets(), stream_.executor());
        if (!home_.webSockets().add(channel->id(), channel)) {
            respond(textResponse(503, "Service unavailable: too many WebSocket sessions"), true);
            return;
        }
        if (!enter(Phase::upgrading)) {
            return;
        }
        // Messages are small and latency counts: no waiting for a full segment.
        boost::system::error_code noDelayError;
        stream_.socket().set_option(tcp::no_delay(true), noDelayError);
        out_ = FramedResponse();
        out_.head =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept + "\r\nSec-WebSocket-Protocol: " + upgrade->subprotocol + "\r\n\r\n";
        stream_.asyncWrite(asio::buffer(out_.head),
                           [self = this->shared_from_this(), channel](
                               boost::system::error_code error, std::size_t) {
                               if (error || !self->enter(Phase::webSocket)) {
                                   self->cut();
                                   return;
                               }
                               self->out_ = FramedResponse();
                               // Nothing of the HTTP side stays held by an idle session.
                               self->parser_.reset();
                               self->request_ = HttpRequest();
                               channel->start(self->inbox_.take());
                           });
    }

    // Sends exactly the size announced, then goes on to what follows the answer.
    void writeFile() {
        FileStep step = stream_.sendFile(file_);
        if (step == FileStep::copy) {
            const char* data = nullptr;
            std::size_t size = 0;
            step = file_.nextChunk(data, size);
            if (step == FileStep::copy) {
                stream_.asyncWrite(asio::buffer(data, size), then(&Connection::writeFile));
                return;
            }
        }
        switch (step) {
            case FileStep::done:
                file_.close();
                written();
                return;
            case FileStep::wait:
                stream_.asyncWait(Wait::write, then(&Connection::writeFile));
                return;
            case FileStep::shortened:
                FOUNDATION_LOG(serverLog(), severity::error)
                    << out_.file << " became shorter while it was sent; closing the connection";
                cut();
                return;
            case FileStep::copy:
            case FileStep::failed:
                cut();
                return;
        }
    }

    void written() {
        if (phase_ == Phase::closing) {
            closeGracefully();
            return;
        }
        // The head's buffer stays for the next answer unless large; the body and file go.
        releaseIfLarge(out_.head);
        std::string().swap(out_.body);
        out_.descriptor.reset();
        nextRequest();
    }

    // Ends the sending side and reads what the client still sends until it closes too: closing
    // at once with unread bytes would reset the connection, and the client could lose the
    // answer.
    void closeGracefully() {
        stream_.shutdownSend();
        drain();
    }
    void drain() { stream_.asyncDrain(asio::buffer(threadBuffer()), then(&Connection::drain)); }

    // A kept-alive connection keeps its buffers from request to request, but no large one.
    static void releaseIfLarge(std::string& buffer) {
        if (buffer.capacity() > RequestParser::keptBufferBytes) {
            std::string().swap(buffer);
        }
        buffer.clear();
    }

    ConnectionHome& home_;
    Stream stream_;
    Deadline deadline_;
    ConnectionSeat seat_;
    bool counted_ = false;  // holds a place at the limit
    Phase phase_ = Phase::handshake;
    ListenerInfo listenerInfo_;
    std::unique_ptr<RequestParser> parser_;
    bool headSeen_ = false;
    HttpRequest request_;
    ChainStep step_;
    // What the handler pool's thread made of the request, until the connection's thread takes it.
    ChainStep pooledStep_;
    HttpResponse pooledAnswer_;
    // The links and handlers the request in hand is served with: taken anew only when the
    // source changed, and held until the request is answered.
    HeldSnapshot snapshot_;
    const ChainSnapshot& links() const noexcept {
        static const ChainSnapshot none;
        const ChainSnapshot* held = snapshot_.held();
        return held ? *held : none;
    }
    ReadBuffer inbox_;
    int served_ = 0;
    FramedResponse out_;
    FileSender file_;
};

}  // namespace connector::http::server::detail
