#pragma once

#include "connector/http/RequestHandler.hpp"

namespace connector::security::v1 {

// The browser sessions that redeeming a nonce opens. A session ends after a time without
// requests; a connection that stays open on one request (a WebSocket) keeps its session in use
// by touching it while it carries traffic, and ends when that fails.
class SessionValidator {
  public:
    virtual ~SessionValidator();
    // True when `request`, as its listener received it, carries a live session cookie of that
    // listener; the session's idle time then starts again.
    virtual bool touchSession(const http::HttpRequest& request) = 0;
};

}  // namespace connector::security::v1
