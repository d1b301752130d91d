// The online layer's one outbound HTTP transport: a kept-alive connection to one origin whose every
// exchange ends by its own deadline (connect, TLS handshake, write and read together), whose reply
// head is bounded in bytes and lines like the guest HTTP library's, whose body is bounded, and
// which a cancel switch stops while it waits. Built on the guarded stream that the guest HTTP
// library's transfers use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/libraries/network/http_cancel.h"
#include "core/libraries/network/http_origin.h"
#include "core/libraries/network/http_settings.h"

namespace Libraries::Http {

/// Why an exchange brought no reply.
enum class OutboundFailure {
    None,
    Connect,      // no connection (refused, unreachable, name not found)
    Tls,          // TLS handshake or certificate check
    Write,        // the request could not be written
    Read,         // the connection broke or stalled before the reply was complete
    Timeout,      // the exchange's deadline passed
    Cancelled,    // the caller's switch was thrown
    HeadTooLarge, // the reply head passed its byte or line limit
    BodyTooLarge, // the reply body passed its limit
    Other,
};

struct OutboundRequest {
    std::string method = "GET";
    std::string path; // begins with '/'
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string* body = nullptr; // sent with `content_type` when not null
    std::string content_type;
};

struct OutboundLimits {
    std::uint64_t head_bytes = kDefaultResponseHeaderMax;
    std::uint64_t head_lines = kMaxResponseHeaderLines;
    std::uint64_t body_bytes = std::uint64_t{4} << 20;
    /// The longest a connect (with its TLS handshake) may take, within the deadline.
    std::chrono::milliseconds connect{5000};
};

struct OutboundReply {
    int status = 0; // 0: no reply
    std::string body;
    OutboundFailure failure = OutboundFailure::None;
    std::string error; // what failed, as text; empty with a reply
};

/// One kept-alive connection to one origin. An exchange that fails without a reply closes it; the
/// next exchange opens a new one. Nothing it does raises SIGPIPE. Used by one thread at a time;
/// it may end on any thread.
class OutboundConnection {
public:
    using Clock = std::chrono::steady_clock;

    /// `verify_tls`: check an https server's certificate against OpenSSL's default roots (which
    /// follow `SSL_CERT_FILE` and `SSL_CERT_DIR`) and its name.
    OutboundConnection(Origin origin, bool verify_tls);
    ~OutboundConnection();
    OutboundConnection(const OutboundConnection&) = delete;
    OutboundConnection& operator=(const OutboundConnection&) = delete;

    /// Sends `request` and reads the whole reply by `deadline`: no phase waits past it, and a
    /// connect or handshake that trickles is cut there by the deadline watch. A thrown `cancel`
    /// (which may be null; it must outlive the call) ends a wait at once. Never throws.
    OutboundReply Exchange(const OutboundRequest& request, const OutboundLimits& limits, Clock::time_point deadline,
                           TransferCancel* cancel);

    /// Whether a connection from an earlier exchange is open (the next exchange reuses it).
    bool Open() const;
    const Origin& origin() const { return origin_; }

private:
    struct Client;
    Origin origin_;
    bool verify_tls_;
    std::unique_ptr<Client> client_;
};

} // namespace Libraries::Http
