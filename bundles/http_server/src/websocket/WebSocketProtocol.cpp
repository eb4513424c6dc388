/*
 * Answers the opening HTTP request with an accept value or a filled refusal, builds unmasked
 * server frames, and parses masked client frames from bytes that arrive in pieces of any size.
 * FrameReader::put() drives the parsing: it collects and checks a header, unmasks the payload,
 * then lets finishFrame() decide which event the frame makes. Data frames gather in message_
 * across fragments while control frames use frame_, so a ping between two fragments leaves the
 * message intact. A finished text, ping or pong is swapped into payload_ and stays there until the
 * next one replaces it. Once final_ holds a close or fault, no more bytes are taken.
 */
#include "websocket/WebSocketProtocol.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "chain/ChainRunner.hpp"

namespace connector::http::server {

namespace {

// Three bytes become four characters, and a short last group is padded with '='. The 20 bytes of a
// SHA-1 digest give (20 + 2) / 3 * 4 = 28 characters, the last of them one '='.
std::string base64(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        // Bytes past the end count as zero bits; the size tests keep data[i + 1] and data[i + 2]
        // from being read there.
        const std::uint32_t n = (std::uint32_t{data[i]} << 16) |
                                (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < size ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[n & 63] : '=';
    }
    return out;
}

// Whether a comma-separated list in any of the fields `name` holds `token`.
bool listHolds(const HeaderList& headers, std::string_view name, std::string_view token,
               bool ignoreCase) {
    for (const auto& [field, value] : headers) {
        if (!equalsIgnoringCase(field, name)) {
            continue;
        }
        // A field may appear several times, so the search goes on to the next one when this list
        // lacks the token. "keep-alive, Upgrade" is cut at the comma and matches "upgrade" on its
        // second item when case is ignored.
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            // For the last item comma is npos, and substr then takes all that is left.
            const auto item = trimWhitespace(rest.substr(0, comma));
            if (ignoreCase ? equalsIgnoringCase(item, token) : item == token) {
                return true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// A key is 16 bytes in base64: 22 characters and "==".
bool isKey(std::string_view key) {
    // The size test must come first: substr(22) throws on a key shorter than 22 characters.
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    return std::all_of(key.begin(), key.begin() + 22, [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '+' || c == '/';
    });
}

// Returns false so that a failed check can fill the response and leave in one statement.
bool refuse(HttpResponse& response, int status, const std::string& text) {
    setTextResponse(response, status, text);
    return false;
}

}  // namespace

// The key is hashed as the text it came in, not decoded first, so surrounding whitespace would
// change the result; the caller trims it.
std::string webSocketAccept(std::string_view key) {
    std::string text(key);
    text += kWebSocketGuid;
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return base64(digest.data(), digest.size());
}

// The first check that fails fills `response`, so a request with several faults is told of one.
// `accept` is written only after all checks have passed, and `response` is then left as it was.
bool acceptWebSocketHandshake(const HttpRequest& request, const std::string& subprotocol,
                              std::string& accept, HttpResponse& response) {
    // The subprotocol goes into the response head as it is: only a token may.
    const bool token = !subprotocol.empty() &&
                       std::all_of(subprotocol.begin(), subprotocol.end(), [](unsigned char c) {
                           return std::isalnum(c) != 0 ||
                                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
                       });
    // The subprotocol is a parameter and not read from the request, so a bad one is answered as a
    // server error, not as a 400.
    if (!token) {
        return refuse(response, 500, "Internal server error");
    }
    // Both fields are read as lists and without regard to case, while the method must match
    // exactly.
    if (request.method != "GET" || !listHolds(request.headers, "Upgrade", "websocket", true) ||
        !listHolds(request.headers, "Connection", "upgrade", true)) {
        return refuse(response, 400, "Bad request: not a WebSocket handshake");
    }
    const std::string* version = findHeader(request.headers, "Sec-WebSocket-Version");
    if (version == nullptr || trimWhitespace(*version) != "13") {
        refuse(response, 426, "Upgrade required: WebSocket version 13");
        // The header is added once refuse() has filled the response, which is why this branch
        // returns by itself.
        response.headers.emplace_back("Sec-WebSocket-Version", "13");
        return false;
    }
    const std::string* key = findHeader(request.headers, "Sec-WebSocket-Key");
    if (key == nullptr || !isKey(trimWhitespace(*key))) {
        return refuse(response, 400, "Bad request: no valid Sec-WebSocket-Key");
    }
    if (findHeader(request.headers, "Origin") == nullptr) {
        return refuse(response, 403, "Forbidden: a WebSocket needs an Origin");
    }
    // Unlike the Upgrade and Connection tokens, the subprotocol is compared with its case.
    if (!listHolds(request.headers, "Sec-WebSocket-Protocol", subprotocol, false)) {
        return refuse(response, 400,
                      "Bad request: the subprotocol " + subprotocol + " is required");
    }
    // Trimmed again so that the hash covers the same 24 characters that isKey() accepted.
    accept = webSocketAccept(trimWhitespace(*key));
    return true;
}

// The lead byte sets how many bytes follow and the range of the first of them; later ones must be
// 0x80 to 0xBF. For E2 82 AC extra is 2, both followers fit, and p moves on by 3. Empty text is
// valid.
bool isUtf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // 0xC0 and 0xC1 could only start overlong forms, so they fall to the last branch together
        // with stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;   // overlong
            high = c == 0xED ? 0x9F : 0xBF;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            low = c == 0xF0 ? 0x90 : 0x80;   // overlong
            high = c == 0xF4 ? 0x8F : 0xBF;  // past U+10FFFF
        } else {
            return false;
        }
        // end - p counts the lead byte too, so it must exceed extra. A text ending in E2 82 has 2
        // bytes left with extra 2 and fails here, before p[1] and p[2] are read.
        if (static_cast<std::size_t>(end - p) <= extra) {
            return false;
        }
        // Only the second byte has the narrowed range: E0 80 fails as 0x80 is below 0xA0, and ED
        // A0 fails as 0xA0 is above 0x9F.
        if (p[1] < low || p[1] > high) {
            return false;
        }
        for (std::size_t i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) {
                return false;
            }
        }
        p += extra + 1;
    }
    return true;
}

std::string frameHeader(Opcode opcode, std::size_t payloadSize) {
    std::string header;
    // The longest header is 2 bytes plus an 8-byte length; server frames carry no mask.
    header.reserve(10);
    header += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    const std::uint64_t size = payloadSize;
    // The length takes its shortest form, big-endian. 200 is written as 126, 0, 200, and 70000 as
    // 127 followed by 00 00 00 00 00 01 11 70.
    if (size < 126) {
        header += static_cast<char>(size);
    } else if (size <= 0xFFFF) {
        header += static_cast<char>(126);
        header += static_cast<char>(size >> 8);
        header += static_cast<char>(size & 0xFF);
    } else {
        header += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            header += static_cast<char>((size >> shift) & 0xFF);
        }
    }
    return header;
}

std::string serverFrame(Opcode opcode, std::string_view payload) {
    std::string frame = frameHeader(opcode, payload.size());
    frame.append(payload);
    return frame;
}

std::string closeFrame(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    // The code takes 2 bytes, so a reason cut at 123 keeps the payload within the 125 bytes a
    // control frame may hold.
    payload.append(reason.substr(0, 123));
    return serverFrame(Opcode::close, payload);
}

// 1004 to 1006 are left out; 1005 is what finishFrame() itself reports for a close without a code.
bool isValidCloseCode(std::uint16_t code) noexcept {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
           (code >= 3000 && code <= 4999);
}

FrameReader::FrameReader(std::size_t maxMessageBytes) : maxMessageBytes_(maxMessageBytes) {}

// Dropping the partial data brings buffered() to 0, and final_ makes each later put() return the
// fault.
FrameReader::Event FrameReader::fail(std::uint16_t code, const char* reason) {
    closeCode_ = code;
    reason_ = reason;
    message_.clear();
    frame_.clear();
    final_ = Event::fault;
    return final_;
}

// A call stops at the first event, so the caller must call again with the bytes past `used` until
// it gets `more`, which means that all of `data` was taken.
FrameReader::Event FrameReader::put(std::string_view data, std::size_t& used) {
    used = 0;
    if (final_ != Event::more) {
        return final_;
    }
    while (true) {
        if (!inPayload_) {
            // The header is kept in members, so it may be split between calls at any byte.
            // headerNeed_ starts at 2 and grows inside this loop once the second byte tells the
            // length form.
            while (headerHave_ < headerNeed_ && used < data.size()) {
                header_[headerHave_++] = static_cast<std::uint8_t>(data[used++]);
                if (headerHave_ != 2) {
                    continue;
                }
                // The first two bytes decide every rule that does not need the length.
                fin_ = (header_[0] & 0x80) != 0;
                if ((header_[0] & 0x70) != 0) {
                    return fail(close_code::protocolError, "reserved bits set");
                }
                const std::uint8_t op = header_[0] & 0x0F;
                const bool control = (op & 0x08) != 0;
                if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA) {
                    return fail(close_code::protocolError, "unknown opcode");
                }
                opcode_ = static_cast<Opcode>(op);
                if ((header_[1] & 0x80) == 0) {
                    return fail(close_code::protocolError, "client frame not masked");
                }
                const std::uint8_t length = header_[1] & 0x7F;
                if (control && (!fin_ || length > 125)) {
                    return fail(close_code::protocolError,
                                !fin_ ? "fragmented control frame" : "control frame too long");
                }
                // The 4 is the mask: length 5 needs 6 bytes, 126 needs 8, and 127 needs 14, the
                // size of header_.
                headerNeed_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
            }
            if (headerHave_ < headerNeed_) {
                return Event::more;
            }
            const std::uint8_t length = header_[1] & 0x7F;
            std::size_t at = 2;
            if (length == 126) {
                payloadLength_ = (std::uint64_t{header_[2]} << 8) | header_[3];
                at = 4;
                if (payloadLength_ < 126) {
                    return fail(close_code::protocolError, "length not in its shortest form");
                }
            } else if (length == 127) {
                payloadLength_ = 0;
                for (std::size_t i = 2; i < 10; ++i) {
                    payloadLength_ = (payloadLength_ << 8) | header_[i];
                }
                at = 10;
                if ((payloadLength_ >> 63) != 0) {
                    return fail(close_code::protocolError, "length with its top bit set");
                }
                if (payloadLength_ <= 0xFFFF) {
                    return fail(close_code::protocolError, "length not in its shortest form");
                }
            } else {
                payloadLength_ = length;
            }
            std::copy(header_ + at, header_ + at + 4, mask_);
            const bool control = (static_cast<std::uint8_t>(opcode_) & 0x08) != 0;
            // Control frames skip these rules, since they may come between the fragments of a
            // message.
            if (!control) {
                if (opcode_ == Opcode::continuation && !inMessage_) {
                    return fail(close_code::protocolError, "continuation without a message");
                }
                if (opcode_ != Opcode::continuation && inMessage_) {
                    return fail(close_code::protocolError, "new message inside a fragmented one");
                }
                if (opcode_ == Opcode::binary) {
                    return fail(close_code::unsupportedData, "binary messages are not accepted");
                }
                // Tested on the announced length, before any payload is stored. With a limit of
                // 1000 and 700 bytes held, a fragment of 400 is refused.
                if (payloadLength_ > maxMessageBytes_ ||
                    message_.size() + payloadLength_ > maxMessageBytes_) {
                    return fail(close_code::tooBig, "message too big");
                }
                if (opcode_ != Opcode::continuation) {
                    messageOpcode_ = opcode_;
                    inMessage_ = true;
                }
            }
            frame_.clear();
            frameGot_ = 0;
            // A frame without payload needs no further bytes: take is 0 below and the frame
            // finishes in the same pass.
            inPayload_ = true;
        }
        const bool control = (static_cast<std::uint8_t>(opcode_) & 0x08) != 0;
        std::string& into = control ? frame_ : message_;
        // The minimum is taken in 64 bits; it never exceeds the bytes at hand, so narrowing it
        // loses nothing.
        const auto take = static_cast<std::size_t>(
            std::min<std::uint64_t>(payloadLength_ - frameGot_, data.size() - used));
        const std::size_t start = into.size();
        into.append(data.substr(used, take));
        for (std::size_t i = 0; i < take; ++i) {
            // The mask position counts from the start of the frame, not of this chunk or the
            // message. After 6 bytes of a frame the next one uses mask_[6 & 3], which is mask_[2].
            into[start + i] = static_cast<char>(static_cast<std::uint8_t>(into[start + i]) ^
                                                mask_[(frameGot_ + i) & 3]);
        }
        used += take;
        frameGot_ += take;
        if (frameGot_ < payloadLength_) {
            return Event::more;
        }
        // Reset before finishFrame(), so that the next call starts on a new header even when an
        // event is returned now. opcode_ and fin_ keep describing the finished frame.
        inPayload_ = false;
        headerHave_ = 0;
        headerNeed_ = 2;
        const Event event = finishFrame();
        if (event != Event::more) {
            return event;
        }
    }
}

// Returns `more` for a fragment that does not end its message, which makes put() read on.
FrameReader::Event FrameReader::finishFrame() {
    switch (opcode_) {
        case Opcode::ping:
            payload_.swap(frame_);
            frame_.clear();
            return Event::ping;
        case Opcode::pong:
            payload_.swap(frame_);
            frame_.clear();
            return Event::pong;
        case Opcode::close: {
            if (frame_.size() == 1) {
                return fail(close_code::protocolError, "close frame of one byte");
            }
            // Stands when the close frame is empty; a valid code replaces it below.
            closeCode_ = 1005;
            if (frame_.size() >= 2) {
                const auto code =
                    static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame_[0]) << 8) |
                                               static_cast<std::uint8_t>(frame_[1]));
                if (!isValidCloseCode(code)) {
                    return fail(close_code::protocolError, "invalid close code");
                }
                reason_ = frame_.substr(2);
                if (!isUtf8(reason_)) {
                    return fail(close_code::invalidPayload, "close reason not UTF-8");
                }
                closeCode_ = code;
            }
            final_ = Event::close;
            return final_;
        }
        default:
            break;
    }
    if (!fin_) {
        return Event::more;
    }
    inMessage_ = false;
    // Checked on the joined message, because a fragment may end in the middle of a character.
    if (!isUtf8(message_)) {
        return fail(close_code::invalidPayload, "text not UTF-8");
    }
    payload_.swap(message_);
    message_.clear();
    return Event::text;
}

}  // namespace connector::http::server
