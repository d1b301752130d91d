/*
 * Supplies the text rules that the HTTP code shares: the user agent string, status labels, the
 * test for secret header names, and URL masking for logs. The functions keep no state between
 * calls and need no particular order. Case is folded by a local ASCII helper, and URL masking is
 * one left-to-right pass that copies the harmless stretches and writes "***" for the rest.
 */
#include "core/libraries/network/http_text.h"

#include <fmt/format.h>

namespace Libraries::Http {
namespace {

constexpr char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size test comes first because the loop indexes both views with the same i.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

struct StatusLabel {
    int code;
    const char* text;
};
constexpr StatusLabel kStatusLabels[] = {
    {0, "0 (no status)"},
    {200, "200 OK"},
    {204, "204 No Content"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {304, "304 Not Modified"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {500, "500 Internal Server Error"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
};

} // namespace

std::string BuildLibhttpUserAgent(std::string_view app_user_agent) {
    // The second number is padded to two digits, so 14 and 0 give "14.00".
    const std::string version = fmt::format("{}.{:02}", 14, 0);
    const std::string tag = fmt::format("libhttp/{}", version);
    if (!app_user_agent.empty()) {
        return fmt::format("{} {} (PlayStation 4)", app_user_agent, tag);
    }
    return fmt::format("{} (PlayStation 4)", tag);
}

// Whole names are tried first, then each word at every offset: "X-Api-Key" matches "key" at offset
// 6. The substring rule is broad, so "Author" also counts as secret through "auth".
bool IsSecretHeaderName(std::string_view name) {
    static constexpr std::string_view kNames[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
    static constexpr std::string_view kWords[] = {"token", "secret", "password", "key", "auth", "session"};
    for (const std::string_view secret : kNames) {
        if (EqualsIgnoringAsciiCase(name, secret)) {
            return true;
        }
    }
    for (const std::string_view word : kWords) {
        // Adding to i instead of subtracting the sizes avoids unsigned wraparound when the name is
        // shorter than the word.
        for (std::size_t i = 0; i + word.size() <= name.size(); ++i) {
            if (EqualsIgnoringAsciiCase(name.substr(i, word.size()), word)) {
                return true;
            }
        }
    }
    return false;
}

std::string HttpStatusLabel(int sc) {
    for (const auto& label : kStatusLabels) {
        if (label.code == sc) {
            return label.text;
        }
    }
    return std::to_string(sc);
}

std::string RedactUrlForLog(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    // User information: everything between the authority marker and an '@' that comes before the
    // path, query or fragment.
    std::size_t authority = url.find("//");
    std::size_t pos = 0;
    if (authority != std::string_view::npos) {
        const std::size_t start = authority + 2;
        const std::size_t end = url.find_first_of("/?#", start);
        const std::string_view auth = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
        // The last '@' is taken, so a password that itself contains '@' is masked whole.
        const std::size_t at = auth.rfind('@');
        if (at != std::string_view::npos) {
            out.append(url.substr(0, start));
            out.append("***");
            // Copying resumes at the '@' itself, which keeps the host visibly separate from the
            // mask.
            pos = start + at;
        }
    }
    // Query values: after the first '?' (and before a fragment), each "name=value" keeps its name.
    const std::size_t query = url.find('?', pos);
    if (query == std::string_view::npos) {
        out.append(url.substr(pos));
        return out;
    }
    out.append(url.substr(pos, query + 1 - pos));
    const std::size_t fragment = url.find('#', query);
    const std::size_t query_end = fragment == std::string_view::npos ? url.size() : fragment;
    std::size_t i = query + 1;
    while (i < query_end) {
        std::size_t amp = url.find('&', i);
        // An '&' found beyond the query belongs to the fragment and must not extend the last pair.
        if (amp == std::string_view::npos || amp > query_end) {
            amp = query_end;
        }
        const std::string_view pair = url.substr(i, amp - i);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            // A part without '=' may be a bare token, so it is masked whole; an empty part, as in
            // "a=1&&b=2", stays empty.
            out.append(pair.empty() ? "" : "***");
        } else {
            out.append(pair.substr(0, eq + 1));
            out.append("***");
        }
        if (amp < query_end) {
            out.push_back('&');
        }
        i = amp + 1;
    }
    out.append(url.substr(query_end));
    return out;
}

} // namespace Libraries::Http
