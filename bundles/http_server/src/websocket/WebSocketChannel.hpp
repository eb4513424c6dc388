#pragma once

// A WebSocket session on a connection the HTTP server upgraded. The frames go over the
// connection's own stream (plain or TLS alike), on the connection's I/O thread; the handler's
// calls go to the handler pool, one at a time per session (or, for a non-blocking handler, run
// on that thread too).
//
// Memory is bounded per session: the send queue (messages being written, pings and pongs
// included) by the limits of WebSocketLimits, the message being read by maxMessageBytes, and
// messages waiting for the handler by kMaxPendingMessages, past which the session stops reading
// its socket. A page that sends pings and reads none of its pongs fills its queue like one that
// reads no messages, and is closed with 1008 alike.
//
// Across sessions the bytes queued by the whole process are bounded by maxTotalQueuedBytes: a
// frame that does not fit closes the sessions with the most bytes queued (the slowest pages)
// first, with 1008, dropping what they had queued. A message sent to many sessions
// (sendShared) is held once: each session queues only its frame header beside the shared bytes.
// The bound counts such a message once per session, so it holds whatever is shared.
//
// A handler pool that refuses a session's calls closes that session with 1013 (try again later).
// A handler that declares itself non-blocking (WebSocketUpgrade::nonBlocking) is called on the
// executor instead, where every event of the session arises: no hand-off, no pause. Any other
// handler may take a message there too (WebSocketHandler::runsInline), which it is asked only
// while none of the session's calls waits or runs; a message that arrives behind others joins
// them on the pool, counted and pausing reads as any.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "connector/http/WebSocket.hpp"
#include "foundation/core/sync/mutex.hpp"
#include "websocket/WebSocketProtocol.hpp"

namespace connector::http::server {

class WebSocketChannelBase;

// The sessions of one listener: their cap, and the close of all of them when it stops.
class WebSocketRegistry {
  public:
    // `profile` and `accessLog`: sessions opening and closing are written to the access log
    // under that profile's name.
    explicit WebSocketRegistry(std::size_t cap, std::string profile = {}, bool accessLog = false)
        : cap_(cap), profile_(std::move(profile)), accessLog_(accessLog) {}

    // False when the cap is reached or the listener stops.
    bool add(std::uint64_t id, const std::shared_ptr<WebSocketChannelBase>& channel);
    void remove(std::uint64_t id);
    std::size_t count() const;
    // Has every session send a close with 1001, and waits until each one has sent it or ended,
    // or `grace` has passed. Sessions that come later are refused.
    void closeAll(std::chrono::milliseconds grace);
    // The session has sent its going-away close.
    void settled(std::uint64_t id);
    // The session was handed to its handler, and ended with `code`; for the access log.
    void opened(std::uint64_t id, const std::string& subprotocol) const;
    void closed(std::uint64_t id, std::uint16_t code) const;

  private:
    const std::size_t cap_;
    const std::string profile_;
    const bool accessLog_;
    mutable foundation::core::sync::Mutex mutex_;
    foundation::core::sync::CondVar changed_;
    std::map<std::uint64_t, std::weak_ptr<WebSocketChannelBase>> open_
        FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::uint64_t, bool> awaited_ FOUNDATION_GUARDED_BY(mutex_);
    bool stopping_ FOUNDATION_GUARDED_BY(mutex_) = false;
};

// Runs a job on the handler pool; false when the pool refuses it (full, or stopping).
using PoolPost = std::function<bool(std::function<void()>)>;

// One frame of a send queue: its header, then a payload that sessions may share. A control
// frame is all header.
struct QueuedFrame {
    std::string head;
    std::shared_ptr<const std::string> payload;
    std::size_t size() const noexcept { return head.size() + (payload ? payload->size() : 0); }
};

// Bytes in the send queues of every session of the process now, and the most there were since
// the last reset: what maxTotalQueuedBytes bounds.
std::size_t webSocketQueuedBytes() noexcept;
std::size_t webSocketQueuedBytesPeak() noexcept;
void resetWebSocketQueuedBytesPeak() noexcept;

// The part of a session that does not depend on the stream: the send queue, which any thread
// fills, and the serial calls of the handler.
class WebSocketChannelBase : public std::enable_shared_from_this<WebSocketChannelBase> {
  public:
    // Messages read but not yet handled, past which reading pauses.
    static constexpr std::size_t kMaxPendingMessages = 16;

    WebSocketChannelBase(std::shared_ptr<const WebSocketUpgrade> upgrade, PoolPost post,
                         WebSocketRegistry& registry, boost::asio::any_io_executor executor);
    virtual ~WebSocketChannelBase();
    WebSocketChannelBase(const WebSocketChannelBase&) = delete;
    WebSocketChannelBase& operator=(const WebSocketChannelBase&) = delete;

    std::uint64_t id() const noexcept { return id_; }
    // Any thread.
    bool enqueue(std::string text);
    bool enqueueShared(const std::shared_ptr<const std::string>& text);
    void requestClose(std::uint16_t code);
    void goAway();
    // Bytes in the send queue, those being written included.
    std::size_t queuedBytes() const;

  protected:
    // On the executor.
    virtual void kick() = 0;
    virtual void closeWith(std::uint16_t code, bool settle, bool drop) = 0;
    virtual void resume() = 0;

    // Queues a ping or a pong, which goes before the messages queued. False when it overflows
    // the queue, which then closes with 1008 as for a message.
    bool enqueueControl(std::string frame);
    // Takes what is queued for writing, control frames first.
    std::vector<QueuedFrame> takeQueued();
    // What takeQueued() handed out has been written.
    void written(std::size_t messages, std::size_t bytes);
    // No more messages are queued after this; the queue is dropped.
    void stopSending();
    // No more messages are queued after this; those queued still go.
    void refuseMore();
    // The code the handler is told if the session ends without its last call.
    void noteCloseCode(std::uint16_t code) { closeCode_.store(code); }

    void deliverOpen();
    // True while fewer than kMaxPendingMessages wait for the handler.
    bool deliverText(std::string text);
    void deliverClose(std::uint16_t code);

    const std::shared_ptr<const WebSocketUpgrade> upgrade_;
    WebSocketRegistry& registry_;
    const boost::asio::any_io_executor executor_;
    bool paused_ = false;  // on the executor: reading waits for the handler

  private:
    enum class Placed { queued, kicked, closing, overflow, noRoom };
    // Queues `frame` within the session's caps and the process's bound.
    bool push(QueuedFrame frame, bool control);
    Placed place(QueuedFrame& frame, bool control);
    // The frame overflowed: nothing more is queued, and the session closes with 1008.
    void overflowed(const char* what);
    // Closes sessions, those with the most bytes queued first, until `need` more bytes fit in
    // `bound`; false when they still do not.
    static bool makeRoom(std::size_t need, std::size_t bound);
    // Drops the queue and closes with 1008 for the bound of the process; false when the session
    // was closing already.
    bool shed();
    void call(std::function<void()> job, bool text);
    // No call of the session waits or runs. Only the executor adds calls, so on it this holds
    // until it adds one.
    bool idle();
    // The handler's runsInline() for `text`; false when it throws.
    bool asksInline(const std::string& text);
    void runGuarded(const std::function<void()>& job);
    void drain();

    const std::uint64_t id_;
    const PoolPost post_;
    std::shared_ptr<WebSocketSession> handle_;

    mutable foundation::core::sync::Mutex queueMutex_;
    std::deque<QueuedFrame> control_ FOUNDATION_GUARDED_BY(queueMutex_);
    std::deque<QueuedFrame> queue_ FOUNDATION_GUARDED_BY(queueMutex_);
    // Frames and bytes queued or being written, pings and pongs included.
    std::size_t messages_ FOUNDATION_GUARDED_BY(queueMutex_) = 0;
    std::size_t bytes_ FOUNDATION_GUARDED_BY(queueMutex_) = 0;
    bool kicked_ FOUNDATION_GUARDED_BY(queueMutex_) = false;
    bool closing_ FOUNDATION_GUARDED_BY(queueMutex_) = false;

    foundation::core::sync::Mutex callMutex_;
    std::deque<std::pair<std::function<void()>, bool>> calls_ FOUNDATION_GUARDED_BY(callMutex_);
    bool running_ FOUNDATION_GUARDED_BY(callMutex_) = false;
    std::size_t pendingTexts_ FOUNDATION_GUARDED_BY(callMutex_) = 0;
    std::atomic<bool> opened_{false};
    std::atomic<bool> closeDelivered_{false};
    std::atomic<std::uint16_t> closeCode_{close_code::abnormal};
};

// The connection's side a session needs: closing the socket, and ending its sending half.
struct ConnectionControl {
    std::function<void()> cut;
    std::function<void()> shutdownSend;
};

template <class Stream>
class WebSocketChannel final : public WebSocketChannelBase {
  public:
    WebSocketChannel(Stream& stream, std::shared_ptr<void> owner, ConnectionControl control,
                     std::shared_ptr<const WebSocketUpgrade> upgrade, PoolPost post,
                     WebSocketRegistry& registry, boost::asio::any_io_executor executor)
        : WebSocketChannelBase(std::move(upgrade), std::move(post), registry, executor),
          stream_(stream),
          owner_(std::move(owner)),
          control_(std::move(control)),
          reader_(upgrade_->limits.maxMessageBytes),
          pingTimer_(executor),
          closeTimer_(executor) {}

    // On the executor. `early`: bytes that came after the handshake.
    void start(std::string early) {
        deliverOpen();
        if constexpr (kWaitsForReadable) {
            boost::system::error_code ignored;
            stream_.non_blocking(true, ignored);
        }
        armPing();
        process(early);
    }

  private:
    // A plain socket is waited on until readable and then read into a buffer of its thread's,
    // so that an idle session holds no read buffer of its own; other streams are read into one.
    static constexpr bool kWaitsForReadable = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;
    static constexpr std::size_t kReadSize = 16384;

    std::shared_ptr<WebSocketChannel> self() {
        return std::static_pointer_cast<WebSocketChannel>(shared_from_this());
    }

    void read() {
        if (reading_ || paused_ || ended_) {
            return;
        }
        reading_ = true;
        if constexpr (kWaitsForReadable) {
            stream_.async_wait(Stream::wait_read, [self = self()](boost::system::error_code error) {
                self->reading_ = false;
                if (error || self->ended_) {
                    self->end();
                    return;
                }
                thread_local std::array<char, kReadSize> shared;
                const std::size_t n = self->stream_.read_some(boost::asio::buffer(shared), error);
                if (error == boost::asio::error::would_block) {
                    self->read();
                } else if (error) {
                    self->end();
                } else {
                    self->process(std::string_view(shared.data(), n));
                }
            });
        } else {
            buffer_.resize(kReadSize);
            stream_.async_read_some(
                boost::asio::buffer(buffer_),
                [self = self()](boost::system::error_code error, std::size_t n) {
                    self->reading_ = false;
                    if (error || self->ended_) {
                        self->end();
                        return;
                    }
                    self->process(std::string_view(self->buffer_.data(), n));
                });
        }
    }

    void process(std::string_view bytes) {
        while (!bytes.empty() && !ended_) {
            if (paused_) {
                held_.assign(bytes.data(), bytes.size());  // until the handler catches up
                return;
            }
            if (peerDone_) {
                break;  // after a close or a fault nothing more is read
            }
            std::size_t used = 0;
            const auto event = reader_.put(bytes, used);
            bytes.remove_prefix(used);
            switch (event) {
                case FrameReader::Event::more:
                    break;
                case FrameReader::Event::text:
                    if (!closeQueued_ && !deliverText(reader_.payload())) {
                        paused_ = true;
                    }
                    break;
                case FrameReader::Event::ping:
                    if (!closeQueued_ &&
                        enqueueControl(serverFrame(Opcode::pong, reader_.payload()))) {
                        write();
                    }
                    break;
                case FrameReader::Event::pong:
                    outstanding_ = 0;
                    break;
                case FrameReader::Event::close: {
                    peerDone_ = true;
                    const std::uint16_t code = reader_.closeCode();
                    queueClose(code == 1005 ? close_code::normal : code, code, true);
                    if (closeSent_) {
                        finish();
                    }
                    break;
                }
                case FrameReader::Event::fault:
                    peerDone_ = true;
                    queueClose(reader_.closeCode(), reader_.closeCode(), true, reader_.reason());
                    break;
            }
        }
        read();
    }

    // Sends a close (once), after the messages queued unless `drop`; `report` is what the
    // handler is told.
    void queueClose(std::uint16_t code, std::uint16_t report, bool drop,
                    const std::string& reason = {}) {
        if (closeQueued_) {
            return;
        }
        closeQueued_ = true;
        reportCode_ = report;
        noteCloseCode(report);
        if (drop) {
            stopSending();
        } else {
            refuseMore();
        }
        closeFrame_ = closeFrame(code, reason);
        closeTimer_.expires_after(std::chrono::milliseconds(upgrade_->limits.closeTimeoutMs));
        closeTimer_.async_wait([weak = std::weak_ptr<WebSocketChannel>(self())](auto error) {
            const auto self = weak.lock();
            if (!error && self) {
                self->control_.cut();
                self->end();
            }
        });
        write();
    }

    void kick() override { write(); }

    void resume() override {
        if (paused_) {
            paused_ = false;
            std::string held;
            held.swap(held_);
            process(held);
        }
    }

    void closeWith(std::uint16_t code, bool settle, bool drop) override {
        if (settle) {
            settleOnClose_ = true;
            if (closeSent_ || ended_) {
                registry_.settled(id());
            }
        }
        queueClose(code, code, drop);
        // Bytes held for a handler that is behind may hold the peer's close.
        resume();
    }

    void write() {
        if (writing_ || ended_ || closeSent_) {
            return;
        }
        // Nothing is queued once a close is, so after taking the queue the close can go last.
        inFlight_ = takeQueued();
        const bool sendsClose = closeQueued_;
        if (inFlight_.empty() && !sendsClose) {
            return;
        }
        inFlightBytes_ = 0;
        inFlightMessages_ = inFlight_.size();
        for (const auto& frame : inFlight_) {
            inFlightBytes_ += frame.size();
        }
        if (sendsClose) {
            inFlight_.push_back(QueuedFrame{std::move(closeFrame_), nullptr});
        }
        buffers_.clear();
        for (const auto& frame : inFlight_) {
            buffers_.push_back(boost::asio::buffer(frame.head));
            if (frame.payload) {
                buffers_.push_back(boost::asio::buffer(*frame.payload));
            }
        }
        writing_ = true;
        boost::asio::async_write(
            stream_, buffers_,
            [self = self(), sendsClose](boost::system::error_code error, std::size_t) {
                self->writing_ = false;
                self->written(self->inFlightMessages_, self->inFlightBytes_);
                self->inFlight_.clear();
                self->buffers_.clear();
                if (error || self->ended_) {
                    self->end();
                    return;
                }
                if (sendsClose) {
                    self->closeSent_ = true;
                    if (self->settleOnClose_) {
                        self->registry_.settled(self->id());
                    }
                    if (self->peerDone_) {
                        self->finish();
                    }
                    return;
                }
                self->write();
            });
    }

    // Both closes have gone: the server ends the TCP connection first, reading what is still
    // in flight until the client closes too, so that no reset destroys the close frame.
    void finish() {
        if (finishing_) {
            return;
        }
        finishing_ = true;
        control_.shutdownSend();
        read();
    }

    void armPing() {
        if (upgrade_->limits.pingIntervalMs == 0) {
            return;
        }
        pingTimer_.expires_after(std::chrono::milliseconds(upgrade_->limits.pingIntervalMs));
        pingTimer_.async_wait([weak = std::weak_ptr<WebSocketChannel>(self())](auto error) {
            const auto self = weak.lock();
            if (error || !self || self->ended_) {
                return;
            }
            if (self->outstanding_ >= self->upgrade_->limits.missedPongs) {
                self->control_.cut();
                self->end();
                return;
            }
            ++self->outstanding_;
            if (!self->closeQueued_ && self->enqueueControl(serverFrame(Opcode::ping, {}))) {
                self->write();
            }
            self->armPing();
        });
    }

    void end() {
        if (ended_) {
            return;
        }
        ended_ = true;
        pingTimer_.cancel();
        closeTimer_.cancel();
        stopSending();
        control_.cut();
        deliverClose(closeSent_ || peerDone_ ? reportCode_ : close_code::abnormal);
        registry_.remove(id());
    }

    Stream& stream_;
    std::shared_ptr<void> owner_;  // the connection, which holds the stream
    ConnectionControl control_;
    FrameReader reader_;
    boost::asio::steady_timer pingTimer_;
    boost::asio::steady_timer closeTimer_;
    std::vector<char> buffer_;  // streams other than a plain socket read into it
    std::string held_;          // bytes read while the handler was behind
    bool reading_ = false;
    bool writing_ = false;
    bool ended_ = false;
    bool peerDone_ = false;  // the peer's close arrived, or it broke the protocol
    bool closeQueued_ = false;
    bool closeSent_ = false;
    bool finishing_ = false;
    bool settleOnClose_ = false;
    std::uint16_t reportCode_ = close_code::abnormal;
    std::uint32_t outstanding_ = 0;  // pings without a pong since
    std::string closeFrame_;
    std::vector<QueuedFrame> inFlight_;
    std::vector<boost::asio::const_buffer> buffers_;
    std::size_t inFlightMessages_ = 0;
    std::size_t inFlightBytes_ = 0;
};

}  // namespace connector::http::server
