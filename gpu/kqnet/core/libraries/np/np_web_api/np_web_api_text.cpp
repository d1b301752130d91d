/*
 * Scans raw server text in place through length-bound views, so the input needs no terminator, and
 * vets outgoing paths and bases with plain yes/no answers. The two readers write their output
 * argument only when they return true; on false the caller's old value stays.
 */
#include "core/libraries/np/np_web_api/np_web_api_text.h"

#include "core/libraries/network/http_origin.h"

#include <algorithm>
#include <cctype>

namespace Libraries::Np::NpWebApi {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The size test must come first: this form of `std::equal` reads as many characters of `b` as
    // `a` has. The casts keep bytes above 0x7F from reaching `tolower` as negative values, which
    // is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool IsSafeRequestPath(std::string_view path) {
    // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
    // end before it.
    return !path.empty() && path.front() == '/' && path.find_first_of(std::string_view{"\r\n \0", 4}) == std::string_view::npos;
}

bool MayCarryBearerToken(std::string_view base) {
    return Http::SecretMayTravel(Http::ParseOrigin(base));
}

bool parseErrorCode(const char* body, std::uint64_t len, std::int32_t& out) {
    if (body == nullptr || len < 6) {
        return false;
    }
    const std::string_view text{body, static_cast<std::size_t>(len)};
    std::size_t at = text.find("\"code\"");
    if (at == std::string_view::npos) {
        return false;
    }
    at += 6;
    // Skipping quotes too lets a quoted number pass: `"code":"-5"` gives -5.
    while (at < text.size() && (text[at] == ' ' || text[at] == '"' || text[at] == ':')) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) {
        return false;
    }
    // Wraps like a 32-bit value for over-long digit runs instead of overflowing.
    std::uint32_t value = 0;
    // 4294967297 comes out as 1.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
        ++at;
    }
    out = static_cast<std::int32_t>(negative ? 0u - value : value);
    return true;
}

bool findHeaderValue(const char* block, std::uint64_t blockLen, const char* field, std::string& outValue) {
    if (block == nullptr || field == nullptr) {
        return false;
    }
    const std::string_view text{block, static_cast<std::size_t>(blockLen)};
    const std::string_view wanted{field};
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Advanced before the `continue` below, or a non-matching line would loop forever.
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !EqualsNoCase(line.substr(0, colon), wanted)) {
            continue;
        }
        // Only the first colon splits, so `Location: a:b` yields `a:b`; an empty value still
        // counts as found.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        outValue.assign(value);
        return true;
    }
    return false;
}

} // namespace Libraries::Np::NpWebApi
