#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "connector/http/HttpServer.hpp"
#include "connector/http/StaticContentService.hpp"
#include "connector/security/v1/NonceService.hpp"
#include "foundation/core/sync/mutex.hpp"

namespace connector::test {

// Records every call (name and arguments as text) and lets a test fail any of them.
class CallLog {
  public:
    void record(const std::string& call) {
        std::function<void(const std::string&)> hook;
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            calls_.push_back(call);
            hook = onCall;
        }
        if (hook) {
            hook(call);
        }
    }
    std::vector<std::string> calls() const {
        const foundation::core::sync::LockGuard lock(mutex_);
        return calls_;
    }
    void failOn(const std::string& operation, std::string message = "injected failure") {
        const foundation::core::sync::LockGuard lock(mutex_);
        failures_[operation] = std::move(message);
    }
    // `operation` works again.
    void clearFailure(const std::string& operation) {
        const foundation::core::sync::LockGuard lock(mutex_);
        failures_.erase(operation);
    }
    void maybeFail(const std::string& operation) const {
        const foundation::core::sync::LockGuard lock(mutex_);
        const auto found = failures_.find(operation);
        if (found != failures_.end()) {
            throw std::runtime_error(found->second);
        }
    }

    // Runs on the calling thread after each call is recorded (a test may block it there).
    void setHook(std::function<void(const std::string&)> hook) {
        const foundation::core::sync::LockGuard lock(mutex_);
        onCall = std::move(hook);
    }

  private:
    std::function<void(const std::string&)> onCall FOUNDATION_GUARDED_BY(mutex_);
    mutable foundation::core::sync::Mutex mutex_;
    std::vector<std::string> calls_ FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::string, std::string> failures_ FOUNDATION_GUARDED_BY(mutex_);
};

// An HTTP server that keeps the profiles it is given and reports the `endpoints` records a test
// sets.
class FakeHttpServer : public http::HttpServer {
  public:
    std::vector<http::InterfaceRecord> getInterfaces(bool includeAll) override {
        log.record("getInterfaces " + std::to_string(includeAll));
        log.maybeFail("getInterfaces");
        const foundation::core::sync::LockGuard lock(mutex_);
        return interfaces;
    }
    std::vector<http::ConnectionProfile> getProfiles() override {
        log.record("getProfiles");
        log.maybeFail("getProfiles");
        const foundation::core::sync::LockGuard lock(mutex_);
        std::vector<http::ConnectionProfile> out;
        for (const auto& [name, profile] : profiles) {
            out.push_back(withEndpoints(profile));
        }
        return out;
    }
    http::ConnectionProfile getProfile(const std::string& name) override {
        log.record("getProfile " + name);
        log.maybeFail("getProfile");
        const foundation::core::sync::LockGuard lock(mutex_);
        const auto found = profiles.find(name);
        if (found == profiles.end()) {
            throw std::runtime_error("no profile " + name);
        }
        return withEndpoints(found->second);
    }
    http::ConnectionProfile createProfile(const http::ConnectionProfile& profile) override {
        log.record("createProfile " + profile.name);
        log.maybeFail("createProfile");
        const foundation::core::sync::LockGuard lock(mutex_);
        created.push_back(profile);
        profiles[profile.name] = profile;
        return profile;
    }
    void destroyProfile(const std::string& name) override {
        log.record("destroyProfile " + name);
        log.maybeFail("destroyProfile");
        const foundation::core::sync::LockGuard lock(mutex_);
        profiles.erase(name);
    }
    http::ConnectionProfile startProfile(const std::string& name) override {
        log.record("startProfile " + name);
        log.maybeFail("startProfile");
        const foundation::core::sync::LockGuard lock(mutex_);
        return profiles[name];
    }

    // A profile the server holds without it having been created through the connector.
    void seed(http::ConnectionProfile profile) {
        const foundation::core::sync::LockGuard lock(mutex_);
        profiles[profile.name] = std::move(profile);
    }
    // The `endpoints` records reported for a profile once it has been created.
    void setEndpoints(const std::string& profile, std::vector<http::ProfileEndpoint> list) {
        const foundation::core::sync::LockGuard lock(mutex_);
        endpoints[profile] = std::move(list);
    }
    std::vector<http::ConnectionProfile> createdProfiles() const {
        const foundation::core::sync::LockGuard lock(mutex_);
        return created;
    }

    CallLog log;
    std::vector<http::InterfaceRecord> interfaces;

  private:
    http::ConnectionProfile withEndpoints(http::ConnectionProfile profile) const
        FOUNDATION_REQUIRES(mutex_) {
        const auto found = endpoints.find(profile.name);
        if (found != endpoints.end()) {
            profile.endpoints = found->second;
        }
        return profile;
    }

    mutable foundation::core::sync::Mutex mutex_;
    std::map<std::string, http::ConnectionProfile> profiles FOUNDATION_GUARDED_BY(mutex_);
    std::map<std::string, std::vector<http::ProfileEndpoint>> endpoints
        FOUNDATION_GUARDED_BY(mutex_);
    std::vector<http::ConnectionProfile> created FOUNDATION_GUARDED_BY(mutex_);
};

// Applies a nonce by appending "nonce=<n>" (or returns the URL unchanged when `identity`).
class FakeNonceService : public security::v1::NonceService {
  public:
    explicit FakeNonceService(bool identity = true) : identity_(identity) {}

    Future<std::string> generateNonce() override {
        log.record("generateNonce");
        log.maybeFail("generateNonce");
        return answer("generateNonce", "nonce-1");
    }
    Future<std::string> applyNonce(const std::string& url, std::uint16_t port,
                                   std::uint16_t securePort, bool flag) override {
        // Logs the arguments in order with the flag as 1 or 0: url "u", ports 80 and 443 and a
        // true flag give "applyNonce u 80 443 1".
        log.record("applyNonce " + url + " " + std::to_string(port) + " " +
                   std::to_string(securePort) + " " + std::to_string(flag));
        // A failure set through the log throws here, so it wins over one set with failInFuture,
        // which is looked up only in answer().
        log.maybeFail("applyNonce");
        // Without `identity`, "/a" becomes "/a?nonce=n1". The suffix is fixed and is not taken
        // from generateNonce, which answers "nonce-1".
        return answer("applyNonce", identity_ ? url : url + "?nonce=n1");
    }

    // `operation` (generateNonce, applyNonce) answers with a future failing with `message`
    // (empty: it answers with a value again).
    void failInFuture(const std::string& operation, std::string message) {
        const foundation::core::sync::LockGuard lock(mutex_);
        futureFailures_[operation] = std::move(message);
    }

    CallLog log;

  private:
    Future<std::string> answer(const std::string& operation, std::string value) {
        std::string failure;
        {
            const foundation::core::sync::LockGuard lock(mutex_);
            if (const auto found = futureFailures_.find(operation);
                found != futureFailures_.end()) {
                failure = found->second;
            }
        }
        Promise<std::string> promise;
        auto future = promise.getFuture();
        if (failure.empty()) {
            promise.setValue(std::move(value));
        } else {
            promise.setException(std::make_exception_ptr(std::runtime_error(failure)));
        }
        return future;
    }

    bool identity_;
    foundation::core::sync::Mutex mutex_;
    std::map<std::string, std::string> futureFailures_ FOUNDATION_GUARDED_BY(mutex_);
};

class FakeStaticContentService : public http::StaticContentService {
  public:
    std::string addStaticContent(const std::string& keyword, const std::u16string& path, bool flag1,
                                 bool flag2, bool flag3, bool flag4, bool flag5) override {
        log.record("addStaticContent " + keyword);
        log.maybeFail("addStaticContent");
        const foundation::core::sync::LockGuard lock(mutex_);
        keywords.push_back(keyword);
        paths.push_back(path);
        flags.push_back({flag1, flag2, flag3, flag4, flag5});
        return "/static/" + keyword;
    }

    // Written under mutex_ by concurrent adds; tests read them directly once the connector has
    // settled, so they carry no guard the analysis would hold those reads to.
    std::vector<std::string> keywords;
    std::vector<std::u16string> paths;
    std::vector<std::vector<bool>> flags;
    CallLog log;

  private:
    foundation::core::sync::Mutex mutex_;
};

}  // namespace connector::test
