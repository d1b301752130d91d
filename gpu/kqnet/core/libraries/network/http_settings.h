// The settings record that every template, connection and request of the guest HTTP library
// carries by value. A new object copies its parent's record at creation; nothing flows down later.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Libraries::Http {

inline constexpr std::uint32_t ORBIS_HTTPS_FLAG_SDK_DEFAULT = 0xA5;
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 256ull << 20;
/// The response header block a transfer accepts when the game set no `response_header_max`.
inline constexpr std::uint64_t kDefaultResponseHeaderMax = 4ull << 20;
/// Header lines a response may have whatever its size: many short lines cost far more memory
/// in the client library than their bytes.
inline constexpr std::uint64_t kMaxResponseHeaderLines = 4096;

struct HttpSettings {
    std::uint32_t connect_timeout_us = 0;
    std::uint32_t send_timeout_us = 0;
    std::uint32_t recv_timeout_us = 0;
    std::uint32_t resolve_timeout_us = 0; // stored and logged only
    std::int32_t resolve_retry = 0;       // stored and logged only
    std::uint64_t recv_block_size = 0;    // stored and logged only
    std::uint64_t response_header_max = 0; // 0: kDefaultResponseHeaderMax
    bool auto_redirect = true;
    bool inflate_gzip = true;
    bool accept_encoding_gzip = false;
    bool cache_redirected_connection = true;
    std::uint32_t ssl_flags = ORBIS_HTTPS_FLAG_SDK_DEFAULT;
    bool nonblock = false;
    std::string proxy_host; // stored and logged; no proxy is used
    std::uint16_t proxy_port = 0;
    int proxy_http_conf = 0;
    int proxy_wlan_conf = 0;
    /// Not a guest option: the largest response body a transfer keeps, as received and after
    /// inflation; a larger one fails the transfer instead of exhausting memory.
    std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;

    /// The record a new template starts with; `default_accept_encoding_gzip` is the library-wide
    /// default at the moment of creation.
    static HttpSettings NewTemplate(bool default_accept_encoding_gzip) {
        HttpSettings settings;
        settings.accept_encoding_gzip = default_accept_encoding_gzip;
        return settings;
    }
};

/// A guest timeout in microseconds as the transfer's whole-second timeout: rounded up, with 0
/// meaning `default_seconds`.
constexpr std::chrono::seconds TransferTimeout(std::uint32_t microseconds, std::chrono::seconds default_seconds) {
    if (microseconds == 0) {
        return default_seconds;
    }
    return std::chrono::seconds{(static_cast<std::uint64_t>(microseconds) + 999999) / 1000000};
}

inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};
inline constexpr std::chrono::seconds kDefaultSendTimeout{120};
inline constexpr std::chrono::seconds kDefaultRecvTimeout{120};

} // namespace Libraries::Http
