// Small pure text helpers of the guest HTTP library. No library state, no lock.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace Libraries::Http {

/// Request method names indexed by the guest's method value (0 GET ... 8 CUSTOM). Each caller
/// decides what it prints for a value outside the table.
inline constexpr std::array<std::string_view, 9> kHttpMethodNames = {
    "GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE", "CONNECT", "CUSTOM"};

/// The default user agent: "libhttp/14.00 (PlayStation 4)", or "<app> libhttp/14.00 (PlayStation 4)".
std::string BuildLibhttpUserAgent(std::string_view app_user_agent);

/// The one rule for secret headers: Authorization, Proxy-Authorization, Cookie and Set-Cookie, and
/// every name containing "token", "secret", "password", "key", "auth" or "session", all in any
/// ASCII case (no trimming). Their values never reach the log and never follow a redirect to
/// another origin.
bool IsSecretHeaderName(std::string_view name);

/// "200 OK" and the other labelled codes, "0 (no status)", else the code in decimal.
std::string HttpStatusLabel(int sc);

/// A URL as it may appear in a log line: the user information and every query value are replaced
/// by "***", so passwords and tokens carried in URLs never reach the log.
std::string RedactUrlForLog(std::string_view url);

} // namespace Libraries::Http
