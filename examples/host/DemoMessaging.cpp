#include "DemoMessaging.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>

#include "TerminalText.hpp"
#include "connector/json/Json.hpp"

namespace example {

namespace {

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    // The result has 20 characters and a terminating null, so it fits the 32 bytes.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace

DemoMessaging::DemoMessaging(std::shared_ptr<connector::messaging::MessageService> service,
                             std::ostream& out)
    : service_(std::move(service)) {
    // A reply never blocks: the echo runs on the page's own I/O thread.
    connector::messaging::SubscribeOptions nonBlocking;
    nonBlocking.nonBlocking = true;
    echo_ = service_->subscribeWith(
        "demo.echo", nonBlocking,
        [](const connector::messaging::IncomingMessage& m) { m.reply(m.data()); });
    log_ = service_->subscribe("demo.log", [&out](const connector::messaging::IncomingMessage& m) {
        out << "Page says: " << terminalSafe(m.data()) << std::endl;
    });
    // What a page publishes on "demo.chat" goes to every page subscribed to it.
    chat_ =
        service_->subscribe("demo.chat", [this](const connector::messaging::IncomingMessage& m) {
            service_->publish("demo.chat", m.data());
        });
    clock_ = std::thread([this] { tick(); });
}

DemoMessaging::~DemoMessaging() {
    {
        foundation::core::sync::LockGuard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A std::thread destroyed while still joinable would end the process.
    clock_.join();
    echo_.reset();
    log_.reset();
    chat_.reset();
}

void DemoMessaging::tick() {
    foundation::core::sync::UniqueLock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        try {
            auto tick = connector::json::object();
            tick->set("time", utcNow());
            service_->publish("demo.clock", connector::json::stringify(tick));
        } catch (const std::exception& e) {
            std::cerr << "connector_example_host: the clock cannot publish: " << e.what()
                      << std::endl;
        }
        lock.lock();
        wake_.wait_for(lock, std::chrono::seconds(1));
    }
}

}  // namespace example
