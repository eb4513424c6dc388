#pragma once

// Messages between the application and its pages, over one WebSocket per page at
// "<context root>/messaging/v1" (subprotocol "connector.v1"). Pages use client.js, served at
// "<context root>/messaging/v1/client.js".
//
// Channels are named by 1 to 128 characters of [a-z0-9._-], e.g. "demo.clock". Data is JSON:
// any JSON value, passed as its text (UTF-8, as JSON is); read and write it with
// connector/json/Json.hpp. The application's data reaches pages as it was written.
//
// Wire format: text frames, one JSON object each.
//   From the page:
//     {"op":"subscribe","channel":C}           receive what the application publishes on C
//     {"op":"unsubscribe","channel":C}
//     {"op":"publish","channel":C,"data":D}    handed to the application's subscribers of C
//     {"op":"request","channel":C,"id":N,"data":D}
//                                              the same, and one of them answers
//   From the server:
//     {"op":"message","channel":C,"data":D}
//     {"op":"reply","id":N,"data":D}
//     {"op":"error","id":N,"error":TEXT}       id present when the error answers a request
//   N is a whole number from 0 to 2^53 - 1. A request on a channel without a subscriber is
//   answered with an error at once. An envelope that cannot be read is answered with an error
//   and the connection stays open.
//
// Threading: every member is thread-safe. Handlers run on the HTTP server's handler threads,
// or, for a subscription made with SubscribeOptions::nonBlocking, on the page's own I/O thread:
// either way the messages of one page one at a time, in the order the page sent them; those of
// different pages at the same time. A handler that lags slows its own page down: the server
// reads that page's next messages only as the handlers catch up. A handler may publish, reply,
// subscribe or end subscriptions, its own included. Published messages reach each subscribed
// page in the order they were published from one thread; publishing never waits for a page. A
// page that does not keep up with its messages is disconnected (1008) and reconnects.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace connector::messaging {

// The longest channel name, in bytes.
inline constexpr std::size_t kMaxChannelBytes = 128;

// True when `channel` is a channel name: 1 to kMaxChannelBytes characters of [a-z0-9._-].
bool isChannelName(std::string_view channel) noexcept;

// One message a page sent, and the way back to that page. A copy may be kept to answer later,
// from any thread. When the last copy of a request goes without an answer, the page gets an
// error, so that no request waits for ever.
class IncomingMessage {
  public:
    // The way back; the messaging bundle provides it.
    class Replier {
      public:
        virtual ~Replier();
        virtual bool reply(const std::string& data) = 0;
        virtual bool fail(const std::string& error) = 0;
    };

    IncomingMessage(std::string channel, std::string data, std::uint64_t connection, bool request,
                    std::shared_ptr<Replier> replier)
        : channel_(std::move(channel)),
          data_(std::move(data)),
          connection_(connection),
          request_(request),
          replier_(std::move(replier)) {}

    const std::string& channel() const noexcept { return channel_; }
    const std::string& data() const noexcept { return data_; }  // JSON text
    // The page's connection, as diagnostics count it.
    std::uint64_t connection() const noexcept { return connection_; }
    // True for a request: the page waits for one reply or error.
    bool isRequest() const noexcept { return request_; }
    // Answers this one message: a request gets {"op":"reply",...}, a publish gets the data back
    // as a message on its channel, to this page only. Only the first answer to a request goes
    // out. `data` must be JSON (std::invalid_argument otherwise). False when the page has gone
    // or the request was answered already.
    bool reply(const std::string& data) const { return replier_->reply(data); }
    // Answers with {"op":"error",...}; false as for reply().
    bool fail(const std::string& error) const { return replier_->fail(error); }

  private:
    std::string channel_;
    std::string data_;
    std::uint64_t connection_ = 0;
    bool request_ = false;
    std::shared_ptr<Replier> replier_;
};

// A handler that throws answers a request with an error naming the failure.
using MessageHandler = std::function<void(const IncomingMessage& message)>;

// Ends when destroyed: no call of its handler begins after that, and one that runs is waited
// for unless the destruction happens inside it.
class Subscription {
  public:
    virtual ~Subscription();
};

struct MessagingDiagnostics {
    std::size_t connections = 0;
    // Per channel: the pages subscribed to it.
    std::map<std::string, std::size_t> channels;
};

// How a subscription's handler may be run.
struct SubscribeOptions {
    // The handler must not block: no waiting on I/O, on other threads or on locks held long,
    // and no call back into services that may (ending another subscription waits for its
    // handler). It then runs on the page's own I/O thread whenever nothing of that page waits
    // ahead of it, which spares each message two hand-offs between threads; a handler that
    // blocks there stalls every page of that thread. Publishing, replying and subscribing are
    // fine. A message that has such subscribers and others on its channel goes to the others'
    // threads for all of them.
    bool nonBlocking = false;
};

class MessageService {
  public:
    virtual ~MessageService();
    // Sends `data` to every page subscribed to `channel`. Throws std::invalid_argument naming
    // the input when `channel` is no channel name or `data` is not JSON.
    virtual void publish(const std::string& channel, const std::string& data) = 0;
    // Hands `handler` what pages publish or request on `channel`. Throws std::invalid_argument
    // for a bad channel name or an empty handler.
    virtual std::unique_ptr<Subscription> subscribe(const std::string& channel,
                                                    MessageHandler handler) = 0;
    // As subscribe(), run as `options` allow; a service that cannot honour them runs the
    // handler as subscribe() does, which is always safe.
    virtual std::unique_ptr<Subscription> subscribeWith(const std::string& channel,
                                                        const SubscribeOptions& options,
                                                        MessageHandler handler) {
        static_cast<void>(options);
        return subscribe(channel, std::move(handler));
    }
    virtual MessagingDiagnostics diagnostics() const = 0;
};

}  // namespace connector::messaging
