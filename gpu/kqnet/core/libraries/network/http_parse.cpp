/*
 * Reads a status line or finds one header field in a guest buffer of given length that need not
 * end in a NUL. Both functions check pointers first, then walk the text by index, testing each
 * index against the length before reading the byte. They return 0 or more on success and an error
 * code otherwise, and copy nothing: text results are pointers into the buffer, good for as long as
 * the caller keeps it.
 */
#include "core/libraries/network/http_parse.h"

#include <climits>
#include <cstring>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http_error.h"
#include "shim/common/log.h"

namespace Libraries::Http {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The C locale's whitespace; bytes of 0x80 and above are not.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads decimal digits at `pos` into `out`, saturating at INT_MAX; `pos` ends on the first
// non-digit. False when the end of the line comes first.
bool ReadNumber(const char* text, std::uint64_t len, std::uint64_t& pos, int& out) {
    while (pos < len && IsDigit(text[pos])) {
        const int digit = text[pos] - '0';
        // The test runs before the multiplication, so nothing overflows: with 214748364 in `out`,
        // a 7 still gives INT_MAX exactly and an 8 saturates. Digits are added to what `out`
        // already holds, so the caller has to zero it first.
        out = out > (INT_MAX - digit) / 10 ? INT_MAX : out * 10 + digit;
        ++pos;
    }
    return pos < len;
}

} // namespace

// "HTTP/1.1 200 OK\r\n" gives 1, 1 and 200 and returns 17. The phrase begins right after the third
// digit, so it is " OK" with its space, length 3.
int sceHttpParseStatusLine(const char* statusLine, std::uint64_t lineLen, int* httpMajorVer, int* httpMinorVer,
                           int* responseCode, const char** reasonPhrase, std::uint64_t* phraseLen) {
    LOG_INFO(Lib_Http,
             "called statusLine={}, lineLen={}, httpMajorVer={}, httpMinorVer={}, responseCode={}, reasonPhrase={}, "
             "phraseLen={}",
             static_cast<const void*>(statusLine), lineLen, static_cast<const void*>(httpMajorVer),
             static_cast<const void*>(httpMinorVer), static_cast<const void*>(responseCode),
             static_cast<const void*>(reasonPhrase), static_cast<const void*>(phraseLen));
    if (statusLine == nullptr || !GuestCopy::IsReadable(statusLine, lineLen)) {
        LOG_ERROR(Lib_Http, "Invalid Response");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    if (httpMajorVer == nullptr || httpMinorVer == nullptr || responseCode == nullptr || reasonPhrase == nullptr ||
        phraseLen == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid value");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    *httpMajorVer = 0;
    *httpMinorVer = 0;
    constexpr int kInvalid = ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    // Eight bytes are the length of "HTTP/1.1". Testing the length first is what makes the memcmp
    // and index 5 stay inside the buffer.
    if (lineLen < 8 || std::memcmp(statusLine, "HTTP/", 5) != 0 || !IsDigit(statusLine[5])) {
        return kInvalid;
    }
    std::uint64_t pos = 5;
    // ReadNumber returns true only with `pos` inside the line, so the byte at `pos` may be read
    // after it. The byte after the dot needs its own bounds test.
    if (!ReadNumber(statusLine, lineLen, pos, *httpMajorVer) || statusLine[pos] != '.' || pos + 1 >= lineLen ||
        !IsDigit(statusLine[pos + 1])) {
        return kInvalid;
    }
    ++pos;
    if (!ReadNumber(statusLine, lineLen, pos, *httpMinorVer) || statusLine[pos] != ' ') {
        return kInvalid;
    }
    ++pos;
    // `pos` is at most lineLen here, so the unsigned subtraction can't wrap.
    if (lineLen - pos < 3 || !IsDigit(statusLine[pos]) || !IsDigit(statusLine[pos + 1]) ||
        !IsDigit(statusLine[pos + 2])) {
        return kInvalid;
    }
    *responseCode = (statusLine[pos] - '0') * 100 + (statusLine[pos + 1] - '0') * 10 + (statusLine[pos + 2] - '0');
    pos += 3;
    // When the newline is missing, the version and status code have already been written;
    // reasonPhrase and phraseLen have not.
    const void* newline = std::memchr(statusLine + pos, '\n', lineLen - pos);
    if (newline == nullptr) {
        LOG_ERROR(Lib_Http, "no '\\n' found in status line");
        return kInvalid;
    }
    const std::uint64_t lf = static_cast<std::uint64_t>(static_cast<const char*>(newline) - statusLine);
    std::uint64_t length = lf - pos;
    // With a length of 0 the byte before the newline is the code's last digit, not part of the
    // phrase.
    if (length != 0 && statusLine[lf - 1] == '\r') {
        --length;
    }
    *reasonPhrase = statusLine + pos;
    *phraseLen = length;
    LOG_INFO(Lib_Http, "parsed HTTP/{}.{} {}, phraseLen={}, bytes consumed={}", *httpMajorVer, *httpMinorVer,
             *responseCode, length, lf + 1);
    return static_cast<int>(lf + 1);
}

int sceHttpParseResponseHeader(const char* header, std::uint64_t headerLen, const char* fieldStr,
                               const char** fieldValue, std::uint64_t* valueLen) {
    LOG_TRACE(Lib_Http, "called header={}, headerLen={}, fieldStr={}, fieldValue={}, valueLen={}",
              static_cast<const void*>(header), headerLen, fieldStr != nullptr ? fieldStr : "(null)",
              static_cast<const void*>(fieldValue), static_cast<const void*>(valueLen));
    if (header == nullptr || !GuestCopy::IsReadable(header, headerLen)) {
        LOG_ERROR(Lib_Http, "Invalid response");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    if (fieldStr == nullptr || fieldValue == nullptr || valueLen == nullptr ||
        !GuestCopy::GuestStringLength(fieldStr, 4095)) {
        LOG_ERROR(Lib_Http, "Invalid value");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    // GuestStringLength has accepted the name by now, so strnlen may read it.
    const std::uint64_t n = strnlen(fieldStr, 4095);
    if (headerLen == 0) {
        return ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND;
    }
    // headerLen stands for "not found", since no index in the loop reaches it.
    std::uint64_t field = headerLen;
    for (std::uint64_t i = 0; i < headerLen; ++i) {
        const bool line_start = i == 0 || header[i - 1] == '\n';
        // A line that begins with whitespace continues the field above and can't name a new one.
        // The last test makes sure that the name and the colon after it both fit in the buffer.
        if (!line_start || IsSpace(header[i]) || i + n >= headerLen) {
            continue;
        }
        bool match = true;
        for (std::uint64_t k = 0; k < n && match; ++k) {
            match = Lower(header[i + k]) == Lower(fieldStr[k]);
        }
        // The colon keeps "Content" from matching the line "Content-Length: 5".
        if (match && header[i + n] == ':') {
            field = i;
            break;
        }
    }
    if (field == headerLen) {
        return ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND;
    }
    std::uint64_t start = field + n + 1;
    // Stopping at the newline keeps the value on its own line: for "X: \r\nY: 1" the skip passes
    // the space and '\r', ends on '\n', and X is empty.
    while (start < headerLen && header[start] != '\n' && IsSpace(header[start])) {
        ++start;
    }
    *fieldValue = nullptr;
    *valueLen = 0;
    // Nothing after the colon on the field's own line: an empty value, never the next line.
    if (start >= headerLen || header[start] == '\n' ||
        (header[start] == '\r' && start + 1 < headerLen && header[start + 1] == '\n')) {
        return 0;
    }
    // A value with no newline after it runs to the end of the buffer.
    std::uint64_t end = headerLen;
    // "X: a\r\n b\r\n" gives "a\r\n b": the first newline is followed by a space and is passed
    // over, the second ends the value before its '\r'.
    for (std::uint64_t i = start; i < headerLen; ++i) {
        if (header[i] != '\n') {
            continue;
        }
        if (i + 1 < headerLen && (header[i + 1] == ' ' || header[i + 1] == '\t')) {
            continue; // folded continuation
        }
        end = (i > start && header[i - 1] == '\r') ? i - 1 : i;
        break;
    }
    if (end > start) {
        *fieldValue = header + start;
        *valueLen = end - start;
    }
    return 0;
}

} // namespace Libraries::Http
