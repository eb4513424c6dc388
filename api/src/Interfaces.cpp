// Out-of-line virtual destructors: each interface's type information lives here only, so it is
// unique across every library loaded into the process.

#include "connector/ConnectorApi.hpp"
#include "connector/ConnectorFactory.hpp"
#include "connector/http/ContextRootProvider.hpp"
#include "connector/http/HttpServer.hpp"
#include "connector/http/RequestHandler.hpp"
#include "connector/http/ServerDiagnostics.hpp"
#include "connector/http/StaticContentService.hpp"
#include "connector/http/WebSocket.hpp"
#include "connector/lifecycle/ExtendedLifecyclePlugin.hpp"
#include "connector/lifecycle/LifecyclePlugin.hpp"
#include "connector/messaging/MessageService.hpp"
#include "connector/security/v1/NonceService.hpp"
#include "connector/security/v1/NonceValidator.hpp"
#include "connector/security/v1/SessionValidator.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace connector {
ConnectorApi::~ConnectorApi() = default;
}

namespace connector::detail {
ConnectorFactory::~ConnectorFactory() = default;
}

namespace connector::http {
HttpServer::~HttpServer() = default;
ServerDiagnosticsService::~ServerDiagnosticsService() = default;
ContextRootProvider::~ContextRootProvider() = default;
StaticContentService::~StaticContentService() = default;
RequestHandler::~RequestHandler() = default;
RequestFilter::~RequestFilter() = default;
WebSocketSession::~WebSocketSession() = default;
// A null pointer returns false without calling send; otherwise the result is whatever send reports
// for the text.
bool WebSocketSession::sendShared(const std::shared_ptr<const std::string>& text) {
    return text && send(*text);
}
WebSocketHandler::~WebSocketHandler() = default;

// The answer here is false for every session and message, as both arguments are ignored.
bool WebSocketHandler::runsInline(const std::shared_ptr<WebSocketSession>&, const std::string&) {
    return false;
}

// Compares byte by byte with only A to Z folded, so "Content-Type" equals "content-type", while
// two UTF-8 letters differing in case stay different. The size check comes first because the loop
// indexes b with a's length.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    // ASCII case only, as HTTP has it: no locale look-up per character.
    const auto lower = [](unsigned char c) {
        // Upper and lower case lie 32 apart in ASCII: 'K' is 75 and becomes 107, 'k'. The cast is
        // needed because the addition yields an int.
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y && lower(x) != lower(y)) {
            return false;
        }
    }
    return true;
}

// Strips spaces and tabs only; a carriage return or line feed stays. The result is a view into the
// caller's text and must not outlive it. Text that is all blanks ends up empty in the first loop.
std::string_view trimWhitespace(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Returns the first header with that name in any ASCII case, or nullptr. The pointer leads into
// the list itself, so adding or removing headers may invalidate it.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
    auto it = std::find_if(headers.begin(), headers.end(), [name](const auto& header) {
        return equalsIgnoringCase(header.first, name);
    });
    return it == headers.end() ? nullptr : &it->second;
}

// Takes ownership of fd: it is closed when the last copy of the returned pointer goes, so the
// caller must not close it as well. A negative fd gives a null pointer.
std::shared_ptr<const int> adoptDescriptor(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    int* owned = nullptr;
    try {
        owned = new int(fd);
    } catch (...) {
        ::close(fd);  // taken over, even when it cannot be kept
        throw;
    }
    // Should the shared state not be allocated, the deleter still runs.
    return std::shared_ptr<const int>(owned, [](const int* held) {
        ::close(*held);
        // Freed after the close, which still reads the descriptor number from it.
        delete held;
    });
}
}  // namespace connector::http

namespace connector::lifecycle {
LifecyclePlugin::~LifecyclePlugin() = default;
ExtendedLifecyclePlugin::~ExtendedLifecyclePlugin() = default;
}  // namespace connector::lifecycle

namespace connector::messaging {
IncomingMessage::Replier::~Replier() = default;
Subscription::~Subscription() = default;
MessageService::~MessageService() = default;

bool isChannelName(std::string_view channel) noexcept {
    // Emptiness needs its own test, since all_of is true for an empty range. With it,
    // "build.log-1" passes, while "Build" and "a/b" fail on their characters.
    if (channel.empty() || channel.size() > kMaxChannelBytes) {
        return false;
    }
    return std::all_of(channel.begin(), channel.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}
}  // namespace connector::messaging

namespace connector::security::v1 {
NonceService::~NonceService() = default;
NonceValidator::~NonceValidator() = default;
SessionValidator::~SessionValidator() = default;
}  // namespace connector::security::v1
