/*
 * Reduces a URL or its parts to an origin, compares origins, and decides from one whether a secret
 * may be sent there. ParseOrigin returns at the first broken rule and fills the result only at its
 * end, so a refused URL yields an empty origin; OriginOf fills the fields first and then judges
 * them. SameOrigin and SecretMayTravel both turn down an origin that is not valid, so callers may
 * pass a failed parse straight on.
 */
#include "core/libraries/network/http_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace Libraries::Http {

namespace {

// Spelled out for ASCII so that the result doesn't depend on the process locale, as that of
// tolower does.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string Lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The characters of an IP address literal: inet_pton reads up to a NUL, so text with anything else
// (a NUL and what follows it included) must not reach it.
bool AddressText(std::string_view text) {
    // INET6_ADDRSTRLEN counts the closing NUL, hence "less than".
    return !text.empty() && text.size() < INET6_ADDRSTRLEN &&
           text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

std::string_view Unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

bool ParsePort(std::string_view text, std::uint16_t& port) {
    // Five digits at most keep the value below 100000, so it can't overflow. `port` is written
    // only on success, which lets ParseOrigin pass in the default.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::uint16_t DefaultPort(std::string_view scheme) {
    return scheme == "https" ? 443 : 80;
}

} // namespace

Origin ParseOrigin(std::string_view url) {
    Origin o;
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos) {
        return o;
    }
    const std::string scheme = Lowered(url.substr(0, separator));
    if (scheme != "http" && scheme != "https") {
        return o;
    }
    std::string_view authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return o;
        }
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return o;
            }
            port_text = rest.substr(1);
            has_port = true;
        }
        in6_addr address{};
        // inet_pton needs a closing NUL, which a view into the URL doesn't have.
        const std::string literal(host);
        if (!AddressText(host) || ::inet_pton(AF_INET6, literal.c_str(), &address) != 1) {
            return o;
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
        if (!std::all_of(host.begin(), host.end(), NameChar)) {
            return o;
        }
    }
    // all_of holds for an empty range, so an empty host gets past the character check and is
    // caught here.
    if (host.empty()) {
        return o;
    }
    std::uint16_t port = DefaultPort(scheme);
    if (has_port && !ParsePort(port_text, port)) {
        return o;
    }
    o.scheme = scheme;
    o.host = std::string(host);
    o.port = port;
    o.valid = true;
    return o;
}

Origin OriginOf(std::string_view scheme, std::string_view host, int port) {
    Origin o;
    o.scheme = Lowered(scheme);
    o.host = std::string(Unbracketed(host));
    // A bare cast would wrap 70000 to 4464; out-of-range ports become 0 instead, which makes the
    // origin not valid.
    o.port = port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    o.valid = (o.scheme == "http" || o.scheme == "https") && !o.host.empty() && o.port != 0;
    return o;
}

bool SameOrigin(const Origin& a, const Origin& b) {
    return a.valid && b.valid && a.scheme == b.scheme && EqualsNoCase(a.host, b.host) && a.port == b.port;
}

bool IsLoopbackHost(std::string_view host) {
    host = Unbracketed(host);
    // Tested before AddressText, which would refuse the name for its letters.
    if (EqualsNoCase(host, "localhost")) {
        return true;
    }
    if (!AddressText(host)) {
        return false;
    }
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        // A mapped address holds its IPv4 part in bytes 12 to 15, so byte 12 is the first number.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool SecretMayTravel(const Origin& origin) {
    return origin.valid && (origin.scheme == "https" || IsLoopbackHost(origin.host));
}

} // namespace Libraries::Http
