// The online layer's one reading of a service's base URL and its one rule for which hosts may
// receive a secret (a session or bearer token) in the clear. The session back end, the web-API
// libraries and the session headers added to the game's own requests all ask here. Pure
// functions over their arguments: any thread, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Libraries::Http {

/// Where requests to a base URL go: scheme, host and port.
struct Origin {
    std::string scheme;     // "http" or "https", lower case
    std::string host;       // as written; an IPv6 literal without its brackets
    std::uint16_t port = 0; // the scheme's default when the URL names none
    bool valid = false;
};

/// The origin at the start of `url`: "scheme://host[:port]", followed by nothing or by "/", "?"
/// or "#" and anything. Not valid: a scheme other than http and https (any letter case), user
/// information ("@"), an empty host, a host of other characters than letters, digits, '-', '.'
/// and '_' unless it is a bracketed IPv6 literal, or a port that is not 1 to 65535 in decimal.
/// The strict form leaves no room for a reading in which another host receives the request.
Origin ParseOrigin(std::string_view url);

/// The origin of a request already split into its parts (a bracketed host is unbracketed, the
/// scheme lowered); valid when the scheme is http or https and the host is not empty.
Origin OriginOf(std::string_view scheme, std::string_view host, int port);

/// Same scheme, same host (ASCII letter case ignored) and same port; false when either is not valid.
bool SameOrigin(const Origin& a, const Origin& b);

/// Whether `host` is this machine's loopback by its text alone: an IPv4 address in 127.0.0.0/8 in
/// the dotted form of four decimal numbers, the IPv6 address ::1 or an IPv4-mapped 127 address
/// (brackets allowed), or the name "localhost" (reserved for loopback, any letter case). A name
/// that merely begins with "127." is not loopback.
bool IsLoopbackHost(std::string_view host);

/// Whether a secret may be sent to `origin`: over https to any host, over plain http only to a
/// loopback host. False for an origin that is not valid.
bool SecretMayTravel(const Origin& origin);

} // namespace Libraries::Http
