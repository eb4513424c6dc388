// Pages bound to the browser session they were opened with: each message and each periodic check
// renews it, and a page whose session has ended is closed with 4401 and not served. The sessions
// are a real NonceStore on an injected clock.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "MessagingComponent.hpp"
#include "NonceFilter.hpp"
#include "NonceStore.hpp"
#include "RecordingPage.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::messaging {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 31515;

using Page = test::RecordingPage;

class SessionBinding : public ::testing::Test {
  public:
    // A component whose pages' sessions are `store`'s, checked every `period` (zero: only when
    // a message arrives).
    void start(nonce::NonceSettings settings, std::chrono::milliseconds period) {
        settings.now = [this] {
            const foundation::core::sync::LockGuard lock(clockMutex_);
            return now_;
        };
        store_ = std::make_unique<nonce::NonceStore>(std::move(settings));
        MessagingSettings messaging;
        messaging.hub.sessionCheckPeriod = period;
        messaging.touchSession = [this](const http::HttpRequest& request) -> std::optional<bool> {
            return nonce::hasSession(*store_, request);
        };
        component_ = std::make_unique<MessagingComponent>(std::move(messaging));
        token_ = store_->openSession(kPort);
    }
    void advance(nonce::Clock::duration by) {
        const foundation::core::sync::LockGuard lock(clockMutex_);
        now_ += by;
    }
    // The page of an upgrade request carrying `cookie`.
    std::shared_ptr<Page> open(const std::string& cookie) {
        http::HttpRequest request;
        request.method = "GET";
        request.path = kChannelPath;
        request.localAddress = "127.0.0.1";
        request.localPort = kPort;
        request.headers = {{"Cookie", cookie}};
        http::HttpResponse response;
        component_->handle(request, response);
        EXPECT_TRUE(response.webSocket);
        handler_ = response.webSocket->handler;
        auto page = std::make_shared<Page>(++pages_);
        handler_->onOpen(page);
        return page;
    }
    std::string cookie() const { return nonce::sessionCookieName(kPort) + "=" + token_; }
    // A request that gets an answer (an error: nobody subscribes) while the page is served.
    void ask(const std::shared_ptr<Page>& page) {
        handler_->onText(page, R"({"op":"request","channel":"nobody","id":1,"data":null})");
    }

    foundation::core::sync::Mutex clockMutex_;
    nonce::Clock::time_point now_ FOUNDATION_GUARDED_BY(clockMutex_) =
        nonce::Clock::time_point(nonce::Clock::duration(1000));
    std::unique_ptr<nonce::NonceStore> store_;
    std::unique_ptr<MessagingComponent> component_;
    std::shared_ptr<http::WebSocketHandler> handler_;
    std::string token_;
    std::uint64_t pages_ = 0;
};

// Defaults: two hours idle, twelve at most. Each row acts on the store, then a message arrives.
TEST_F(SessionBinding, APageWhoseSessionEndedIsClosedWhenAMessageArrives) {
    struct Case {
        const char* label;
        void (*act)(SessionBinding&, const std::shared_ptr<Page>&);
        bool served;
    };
    const Case cases[] = {
        {"idle past its time-out", [](SessionBinding& t, const auto&) { t.advance(2h); }, false},
        {"dropped from the store",
         [](SessionBinding& t, const auto&) { t.store_->openSession(kPort); }, false},
        {"at the end of its lifetime, however busy",
         [](SessionBinding& t, const auto& page) {
             for (int hour = 1; hour < 12; ++hour) {
                 t.advance(1h);
                 t.ask(page);
             }
             t.advance(1h);
         },
         false},
        {"renewed by each message, hourly for five hours",
         [](SessionBinding& t, const auto& page) {
             for (int hour = 1; hour <= 5; ++hour) {
                 t.advance(1h + 59min);
                 t.ask(page);
             }
         },
         true},
    };
    for (const auto& c : cases) {
        nonce::NonceSettings settings;
        settings.maxSessions = 1;  // a second session drops the first
        start(settings, 0ms);
        const auto page = open(cookie());
        c.act(*this, page);
        const auto answered = page->sent().size();
        ask(page);
        EXPECT_EQ(page->closed(), c.served ? 0 : kSessionEndedCode) << c.label;
        EXPECT_EQ(page->sent().size(), answered + (c.served ? 1 : 0)) << c.label;
    }
}

TEST_F(SessionBinding, TheCheckOnAPeriodClosesAPageWhoseSessionEnded) {
    start({}, 1ms);
    const auto page = open(cookie());
    advance(2h);
    EXPECT_EQ(page->closeCode(), kSessionEndedCode);
}

TEST_F(SessionBinding, APageWithoutASessionIsNotBound) {
    start({}, 0ms);
    const auto page = open(nonce::sessionCookieName(kPort) + "=unknown");
    advance(24h);
    ask(page);
    EXPECT_EQ(page->closed(), 0);
    EXPECT_EQ(page->sent().size(), 1u);
}

}  // namespace
}  // namespace connector::messaging
