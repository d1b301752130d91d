/*
 * Takes URI text apart, puts it together, joins references and percent-codes, answering guest
 * calls with results in guest buffers. The parser makes one forward pass and lays each part,
 * zero-terminated, into a pool; the same pass without a pool only counts the bytes, so a size
 * query and the real call agree. Merging runs the parser for sizes first, then again into the tail
 * of the output buffer, and passes the base element with a new path to the builder. The parser
 * also calls the path sweep on the path it has just stored. No state survives a call.
 */
#include "core/libraries/network/http_uri.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_text.h"
#include "shim/common/log.h"

namespace Libraries::Http {
namespace {

constexpr std::size_t kMaxComponent = 16383; // longest path, query, fragment and merged path
// A scheme of exactly 32 characters is still accepted; with 33 the scan stops on a scheme
// character instead of ':' and the text counts as having no scheme.
constexpr std::size_t kMaxSchemeScan = 32;
// A plain host name may reach 254 characters, while a bracketed one is refused from 254 on, so 253
// is its longest.
constexpr std::size_t kMaxHostName = 254;

// Tests ASCII ranges directly, so the answer does not depend on the locale and bytes from 0x80 up
// are not letters.
bool IsLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool IsAlnum(unsigned char c) {
    return IsLetter(c) || IsDigit(c);
}
bool IsSchemeChar(unsigned char c) {
    return IsAlnum(c) || c == '+' || c == '-' || c == '.';
}
bool IsUserinfoChar(unsigned char c) {
    // The zero test is needed because strchr also finds the terminator of its own string; without
    // it the userinfo scan would run past the end of the URI.
    return IsAlnum(c) || (c != 0 && std::strchr("!$%&'()*+,-.:;=_~", c) != nullptr);
}
bool IsHostChar(unsigned char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_';
}
// The colon admits IPv6 literals such as "::1".
bool IsBracketedHostChar(unsigned char c) {
    return IsHostChar(c) || c == ':';
}
bool IsUnreserved(unsigned char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsHexDigit(unsigned char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that has passed IsHexDigit. Setting bit 0x20 folds upper case to lower: 'F'
// (0x46) becomes 'f' (0x66), and 'f' - 'a' + 10 is 15.
int HexToInt(unsigned char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}
bool IsValidPercentSequence(const unsigned char* p) {
    // The order of the tests keeps the reads inside the string: if p[1] is the terminator, p[2] is
    // not touched.
    return p[0] == '%' && IsHexDigit(p[1]) && IsHexDigit(p[2]);
}

constexpr char hex_chars[] = "0123456789ABCDEF";

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only `text` is folded, so `prefix` must be given in upper case; a lower-case letter in it would
// never match.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (AsciiUpper(text[i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::uint16_t DefaultPort(std::string_view scheme) {
    if (scheme.size() > kMaxSchemeScan) {
        return 0;
    }
    // Must come before the "HTTP" test, which "https" would pass as well and get 80.
    if (StartsWithIgnoringCase(scheme, "HTTPS")) {
        return 443;
    }
    if (StartsWithIgnoringCase(scheme, "HTTP") || StartsWithIgnoringCase(scheme, "TTP")) {
        return 80;
    }
    return 0;
}

// Log text for a guest string: "(null)" when absent, URLs without their secrets.
std::string LogText(const char* text) {
    return text == nullptr ? std::string{"(null)"} : RedactUrlForLog(text);
}

// fmt would print a char pointer as the string it points at; as a void pointer it is printed as an
// address and nothing is read through it.
const void* Ptr(const void* p) {
    return p;
}

// Building a string_view from a null pointer is undefined, so an absent text is turned into an
// empty one here.
std::string_view Field(const char* text) {
    return text == nullptr ? std::string_view{} : std::string_view{text};
}

// The merge's path step: the base path cut after its last slash (one added when it has none),
// dropped entirely for an absolute reference, then the reference text, at most 16383 bytes.
void NormalizeAndAppendPath(std::string& dest, std::string_view src) {
    std::size_t slash = dest.rfind('/');
    if (slash == std::string::npos) {
        dest.push_back('/');
        slash = dest.size() - 1;
    }
    // With base "/a/b" and reference "c" the last slash is at 2, the base is cut to "/a/" and the
    // result is "/a/c". An empty base has just become "/", giving "/c".
    dest.resize(slash + 1);
    if (!src.empty() && src[0] == '/') {
        dest.clear();
    }
    // A base of 16383 bytes without a slash has grown to 16384 above, where the plain subtraction
    // would wrap to a huge room.
    const std::size_t room = dest.size() < kMaxComponent ? kMaxComponent - dest.size() : 0;
    dest.append(src.substr(0, room));
}

// One text of a guest's element through the checked copy: "" when absent, nothing when it cannot
// be read or is longer than any component the parser makes.
bool ReadField(const char* guest, std::string& text) {
    text.clear();
    if (guest == nullptr) {
        return true;
    }
    auto read = GuestCopy::ReadGuestString(guest, kMaxComponent);
    if (!read) {
        return false;
    }
    text = std::move(*read);
    return true;
}

// The URI of element `e` (already copied out of guest memory) with the parts `option` asks for.
// Only those texts are read; nothing when one of them cannot be.
std::optional<std::string> BuildText(const OrbisHttpUriElement& e, std::uint32_t option) {
    const auto wants = [option](std::uint32_t part) { return (option & part) != 0; };
    std::string scheme, username, password, hostname, path, query, fragment;
    // The scheme is read for the port part too, since the default-port test below needs it. Texts
    // that were not asked for stay empty, so most appends further down need no option test of
    // their own.
    const bool readable =
        (!(wants(ORBIS_HTTP_URI_BUILD_WITH_SCHEME) || wants(ORBIS_HTTP_URI_BUILD_WITH_PORT)) ||
         ReadField(e.scheme, scheme)) &&
        (!wants(ORBIS_HTTP_URI_BUILD_WITH_USERNAME) || ReadField(e.username, username)) &&
        (!wants(ORBIS_HTTP_URI_BUILD_WITH_PASSWORD) || ReadField(e.password, password)) &&
        (!wants(ORBIS_HTTP_URI_BUILD_WITH_HOSTNAME) || ReadField(e.hostname, hostname)) &&
        (!wants(ORBIS_HTTP_URI_BUILD_WITH_PATH) || ReadField(e.path, path)) &&
        (!wants(ORBIS_HTTP_URI_BUILD_WITH_QUERY) || ReadField(e.query, query)) &&
        (!wants(ORBIS_HTTP_URI_BUILD_WITH_FRAGMENT) || ReadField(e.fragment, fragment));
    if (!readable) {
        return std::nullopt;
    }
    std::string text;
    // Tested again because the scheme may have been read only to judge the port.
    if (wants(ORBIS_HTTP_URI_BUILD_WITH_SCHEME) && !scheme.empty()) {
        text.append(scheme);
        text.push_back(':');
    }
    // Depends on the element alone, not on `option`: the slashes appear even when the host name
    // was not asked for.
    if (!e.opaque) {
        text.append("//");
    }
    if (!username.empty()) {
        text.append(username);
    }
    if (!password.empty()) {
        text.push_back(':');
        text.append(password);
    }
    if (!username.empty() || !password.empty()) {
        text.push_back('@');
    }
    text.append(hostname);
    // Port 0 means none, and a default port is left out: "https" with 443 writes nothing, with
    // 8443 it writes ":8443". An unknown scheme has default 0, so its port is written whenever it
    // is not 0.
    if (wants(ORBIS_HTTP_URI_BUILD_WITH_PORT) && e.port != 0 && e.port != DefaultPort(scheme)) {
        text.push_back(':');
        text.append(std::to_string(e.port));
    }
    text.append(path);
    // No separators are added, because the parser stores the query with its '?' and the fragment
    // with its '#'.
    text.append(query);
    text.append(fragment);
    return text;
}

// The escape functions' buffer protocol: stores the size asked for, then answers 0 for a size query,
// OUT_OF_MEMORY for a buffer too small, INVALID_VALUE for a `require` the guest cannot write, or 1
// when the caller goes on to write.
int TextResultRoom(const char* out, std::uint64_t* require, std::uint64_t prepare, std::uint64_t size) {
    // Stored before the buffer is judged, so a caller whose buffer is too small still learns the
    // size to retry with.
    if (require != nullptr && !GuestCopy::StoreToGuest(require, size)) {
        LOG_ERROR(Lib_Http, "require={} is not writable", Ptr(require));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (out == nullptr) {
        LOG_INFO(Lib_Http, "out is null, only computing required size: {}", size);
        return 0;
    }
    if (prepare < size) {
        LOG_ERROR(Lib_Http, "Buffer too small: need {} but only {} available", size, prepare);
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    // Callers return at once on any answer of 0 or below, so the go-ahead has to be positive.
    return 1;
}

// Writes the finished text and its terminator to the caller's buffer through the checked copy.
int WriteResult(char* out, const std::string& text) {
    // The buffer size is not known here; callers must have checked that the text and its
    // terminator fit.
    if (!GuestCopy::CopyToGuest(out, text.c_str(), text.size() + 1)) {
        LOG_ERROR(Lib_Http, "out={} ({} bytes) is not writable", Ptr(out), text.size() + 1);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return 0;
}

} // namespace

std::uint16_t DefaultPortOfScheme(const char* scheme) {
    return DefaultPort(Field(scheme));
}

int sceHttpUriParse(OrbisHttpUriElement* out, const char* srcUri, void* pool, std::uint64_t* require,
                    std::uint64_t prepare) {
    LOG_TRACE(Lib_Http, "called out={}, srcUri={}, pool={}, require={}, prepare={}", Ptr(out), LogText(srcUri),
              Ptr(pool), Ptr(require), prepare);
    if (srcUri == nullptr) {
        LOG_ERROR(Lib_Http, "invalid url: srcUri is null");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    const bool writing = out != nullptr && pool != nullptr;
    if (!writing && require == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid value");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (writing) {
        // Cleared first so that after a failed parse the fields not reached are null instead of
        // stale pointers.
        std::memset(out, 0, sizeof(*out));
    }
    const auto* p = reinterpret_cast<const unsigned char*>(srcUri);
    char* const base = static_cast<char*>(pool);
    std::uint64_t used = 0;
    // Lays one string and its zero byte into the pool (when writing) and counts it either way.
    const auto store = [&](std::size_t begin, std::size_t length, char** field) {
        if (writing) {
            // Comparing by subtraction avoids an overflow in used + length + 1, and the first test
            // keeps the subtraction from wrapping.
            if (prepare < used || prepare - used < length + 1) {
                return false;
            }
            std::memcpy(base + used, srcUri + begin, length);
            base[used + length] = '\0';
            *field = base + used;
        }
        used += length + 1;
        return true;
    };
    // Gives `store` a field to name in a sizing pass, when `out` may be null; the pointer is not
    // written then.
    char* ignored = nullptr;
    const auto target = [&](char* OrbisHttpUriElement::*member) -> char** {
        return writing ? &(out->*member) : &ignored;
    };

    // Scheme.
    std::size_t n = 0;
    while (n < kMaxSchemeScan && IsSchemeChar(p[n])) {
        ++n;
    }
    std::size_t pos = 0;
    std::string_view scheme;
    // The first character must be a letter, so "1a:b" has no scheme. Anything of the right shape
    // before a colon counts, though: "localhost:80/x" is read as scheme "localhost" and host "80".
    if (n >= 1 && p[n] == ':' && IsLetter(p[0])) {
        scheme = std::string_view{srcUri, n};
        if (!store(0, n, target(&OrbisHttpUriElement::scheme))) {
            LOG_ERROR(Lib_Http, "Out of memory");
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
        pos = n + 1;
    } else {
        if (writing && prepare < 2) {
            LOG_ERROR(Lib_Http, "Out of memory");
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
        // The result needs no check: the pool is still unused, and the test above has ensured room
        // for the single zero byte.
        store(0, 0, target(&OrbisHttpUriElement::scheme));
    }

    // Authority marker.
    bool opaque = true;
    // `opaque` only records that "//" was missing. User information and host are looked for either
    // way, so "a/b" gives host name "a" and path "/b".
    if (p[pos] == '/' && p[pos + 1] == '/') {
        pos += 2;
        opaque = false;
    }
    if (writing) {
        out->opaque = opaque;
    }

    // User information: only when the userinfo run ends at '@'.
    std::size_t q = pos;
    std::size_t colon = std::string_view::npos;
    while (IsUserinfoChar(p[q])) {
        // Only the first colon separates, so "u:p:q@" gives user name "u" and password "p:q".
        if (p[q] == ':' && colon == std::string_view::npos) {
            colon = q;
        }
        ++q;
    }
    std::size_t user_begin = pos, user_len = 0, pass_begin = pos, pass_len = 0;
    // If the run ends on anything else, `pos` stays where it was and the same bytes are read again
    // as host and port: in "//h:80/x" the run "h:80" stops at the slash.
    if (p[q] == '@') {
        if (colon != std::string_view::npos) {
            user_len = colon - pos;
            pass_begin = colon + 1;
            pass_len = q - pass_begin;
        } else {
            user_len = q - pos;
        }
        pos = q + 1;
    }
    if (!store(user_begin, user_len, target(&OrbisHttpUriElement::username)) ||
        !store(pass_begin, pass_len, target(&OrbisHttpUriElement::password))) {
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }

    // Host.
    std::size_t host_begin = pos, host_len = 0;
    // This keeps a relative reference such as "../x" whole as a path, with no host cut from it.
    if (p[pos] == '.') {
        // An empty host name; the full stop stays for the path.
    } else if (p[pos] == '[') {
        q = pos + 1;
        while (q - (pos + 1) < kMaxHostName && IsBracketedHostChar(p[q])) {
            ++q;
        }
        if (p[q] != ']' || q - (pos + 1) >= kMaxHostName) {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        // The brackets are not stored: "[::1]" gives host name "::1".
        host_begin = pos + 1;
        host_len = q - host_begin;
        pos = q + 1;
    } else {
        q = pos;
        // The scan may go one character past the limit, which is how a name of 255 is told from
        // one of exactly 254.
        while (q - pos <= kMaxHostName && IsHostChar(p[q])) {
            ++q;
        }
        if (q - pos > kMaxHostName) {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        host_len = q - pos;
        pos = q;
    }
    if (!store(host_begin, host_len, target(&OrbisHttpUriElement::hostname))) {
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }

    // Port: only a slash or the end may follow it.
    std::uint32_t port = DefaultPort(scheme);
    if (p[pos] == ':') {
        ++pos;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        // Five digits reach at most 99999, which fits `value`; a sixth digit is left unread and
        // fails the test for a slash or the end.
        while (digits < 5 && IsDigit(p[pos])) {
            value = value * 10 + (p[pos] - '0');
            ++pos;
            ++digits;
        }
        if (value > 65535) {
            LOG_ERROR(Lib_Http, "Invalid URL");
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        if (p[pos] != '/' && p[pos] != '\0') {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        if (digits > 0) {
            port = value;
        }
    }
    if (writing) {
        out->port = static_cast<std::uint16_t>(port);
    }

    // Path, swept in place; the pool still advances by its unswept length.
    q = pos;
    while (p[q] != '\0' && p[q] != '?' && p[q] != '#') {
        ++q;
        // A path of 16383 characters passes and one more is refused; query and fragment have the
        // same limit.
        if (q - pos > kMaxComponent) {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
    }
    const std::size_t path_len = q - pos;
    if (!store(pos, path_len, target(&OrbisHttpUriElement::path))) {
        LOG_ERROR(Lib_Http, "Out of memory");
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    if (writing) {
        // The size includes the terminator, as the sweep expects. Shortening the path afterwards
        // does not move later strings: "/a/../b" becomes "/b" but still takes 8 pool bytes, the
        // number the sizing pass counted.
        sceHttpUriSweepPath(out->path, out->path, path_len + 1);
    }
    pos = q;

    // Query and fragment keep their leading '?' and '#'.
    std::size_t query_len = 0;
    if (p[pos] == '?') {
        q = pos;
        while (p[q] != '\0' && p[q] != '#') {
            ++q;
            if (q - pos > kMaxComponent) {
                return ORBIS_HTTP_ERROR_INVALID_URL;
            }
        }
        query_len = q - pos;
    }
    if (!store(pos, query_len, target(&OrbisHttpUriElement::query))) {
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    pos += query_len;
    std::size_t fragment_len = 0;
    if (p[pos] == '#') {
        // Looking one byte past the limit is enough to tell that the fragment is too long without
        // measuring all of it.
        fragment_len = ::strnlen(srcUri + pos, kMaxComponent + 1);
        if (fragment_len > kMaxComponent) {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
    }
    if (!store(pos, fragment_len, target(&OrbisHttpUriElement::fragment))) {
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }

    if (require != nullptr) {
        *require = used;
    }
    LOG_TRACE(Lib_Http, "parsed successfully, poolUsed={}", used);
    return 0;
}

int sceHttpUriBuild(char* out, std::uint64_t* require, std::uint64_t prepare, const OrbisHttpUriElement* srcElement,
                    std::uint32_t option) {
    LOG_INFO(Lib_Http, "called out={}, require={}, prepare={}, srcElement={}, option={:#x}", Ptr(out), Ptr(require),
             prepare, Ptr(srcElement), option);
    if (srcElement == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid url");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if (out == nullptr && require == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid value");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // The element and then each text it points at, through the checked copy.
    OrbisHttpUriElement element;
    if (!GuestCopy::CopyFromGuest(&element, srcElement, sizeof(element))) {
        LOG_ERROR(Lib_Http, "srcElement={} is not readable", Ptr(srcElement));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // The whole text is composed in our own memory before anything is written, so an unreadable
    // field leaves `out` untouched. It also lets `out` overlap the element's strings, which the
    // merge relies on.
    const std::optional<std::string> text = BuildText(element, option);
    if (!text) {
        LOG_ERROR(Lib_Http, "a text of srcElement={} is not readable", Ptr(srcElement));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const std::uint64_t size = text->size() + 1;
    if (require != nullptr && !GuestCopy::CopyToGuest(require, &size, sizeof(size))) {
        LOG_ERROR(Lib_Http, "require={} is not writable", Ptr(require));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (out != nullptr) {
        if (prepare < size) {
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
        if (!GuestCopy::CopyToGuest(out, text->c_str(), size)) {
            LOG_ERROR(Lib_Http, "out={} ({} bytes) is not writable", Ptr(out), size);
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
    }
    return 0;
}

int sceHttpUriMerge(char* mergedUrl, const char* url, const char* relativeUri, std::uint64_t* require,
                    std::uint64_t prepare, std::uint32_t option) {
    LOG_TRACE(Lib_Http, "called mergedUrl={}, url={}, relativeUri={}, require={}, prepare={}, option={:#x}",
              Ptr(mergedUrl), LogText(url), LogText(relativeUri), Ptr(require), prepare, option);
    if (url == nullptr || relativeUri == nullptr || option != 0) {
        LOG_ERROR(Lib_Http, "Invalid value: option={:#x}, url={}, relativeUri={}", option, LogText(url),
                  LogText(relativeUri));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::uint64_t url_pool = 0;
    std::uint64_t relative_pool = 0;
    // These two sizing passes also refuse a malformed text before the caller's buffer is touched.
    int result = sceHttpUriParse(nullptr, url, nullptr, &url_pool, 0);
    if (result < 0) {
        LOG_ERROR(Lib_Http, "sceHttpUriParse(url) returned {:#x}", static_cast<std::uint32_t>(result));
        return result;
    }
    result = sceHttpUriParse(nullptr, relativeUri, nullptr, &relative_pool, 0);
    if (result < 0) {
        LOG_ERROR(Lib_Http, "sceHttpUriParse(relativeUri) returned {:#x}", static_cast<std::uint32_t>(result));
        return result;
    }
    const std::uint64_t url_len = ::strnlen(url, kMaxComponent);
    const std::uint64_t relative_len = ::strnlen(relativeUri, kMaxComponent);
    const std::uint64_t required = url_pool + 2 * (url_len + relative_len) + 2;
    if (require != nullptr) {
        *require = required;
    }
    if (mergedUrl == nullptr) {
        LOG_INFO(Lib_Http, "mergedUrl is null, only returning required size: {}", required);
        return 0;
    }
    if (prepare < required) {
        LOG_ERROR(Lib_Http, "Out of memory: need {} but only {} available", required, prepare);
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }

    // The result takes the front of the caller's buffer and the parse pool the rest. The merged
    // path is assembled in our own memory, so nothing is written past `prepare` whatever the texts.
    const std::uint64_t result_room = url_len + relative_len + 1;
    char* const pool = mergedUrl + result_room;
    const std::uint64_t pool_room = prepare - result_room;
    OrbisHttpUriElement element{};
    result = sceHttpUriParse(&element, relativeUri, pool, nullptr, pool_room);
    if (result < 0) {
        LOG_ERROR(Lib_Http, "second sceHttpUriParse(relativeUri) returned {:#x}", static_cast<std::uint32_t>(result));
        return result;
    }
    if (!element.opaque) {
        // A reference with an authority replaces the base, but a network-path reference ("//host/x")
        // still takes the base's scheme.
        std::string merged;
        if (Field(element.scheme).empty()) {
            OrbisHttpUriElement base{};
            // Reuses the pool and so overwrites the strings of `element`; its scheme had to be
            // tested first and is not read again.
            result = sceHttpUriParse(&base, url, pool, nullptr, pool_room);
            if (result < 0) {
                LOG_ERROR(Lib_Http, "second sceHttpUriParse(url) returned {:#x}", static_cast<std::uint32_t>(result));
                return result;
            }
            if (!Field(base.scheme).empty()) {
                merged.append(Field(base.scheme));
                merged.push_back(':');
            }
        }
        merged.append(relativeUri, relative_len);
        std::memcpy(mergedUrl, merged.c_str(), merged.size() + 1);
        // Replaces the working size stored above with the exact size of the result.
        if (require != nullptr) {
            *require = merged.size() + 1;
        }
        return 0;
    }

    result = sceHttpUriParse(&element, url, pool, nullptr, pool_room);
    if (result < 0) {
        LOG_ERROR(Lib_Http, "second sceHttpUriParse(url) returned {:#x}", static_cast<std::uint32_t>(result));
        return result;
    }
    // Copied out of the pool so that it can grow. The reference is added as raw text, not from its
    // parsed fields, because the parser would take the "a" of "a/b" for a host name.
    std::string path{Field(element.path)};
    NormalizeAndAppendPath(path, std::string_view{relativeUri, relative_len});
    // Taken only after the append, which may move the buffer; `path` must live until the build has
    // returned.
    element.path = path.data();
    result = sceHttpUriBuild(mergedUrl, nullptr, prepare - result_room, &element,
                             ORBIS_HTTP_URI_BUILD_WITH_SCHEME | ORBIS_HTTP_URI_BUILD_WITH_HOSTNAME |
                                 ORBIS_HTTP_URI_BUILD_WITH_PORT | ORBIS_HTTP_URI_BUILD_WITH_PATH |
                                 ORBIS_HTTP_URI_BUILD_WITH_USERNAME | ORBIS_HTTP_URI_BUILD_WITH_PASSWORD);
    if (result < 0) {
        LOG_ERROR(Lib_Http, "sceHttpUriBuild returned {:#x}", static_cast<std::uint32_t>(result));
        return result;
    }
    return 0;
}

int sceHttpUriSweepPath(char* dst, const char* src, std::uint64_t srcSize) {
    LOG_TRACE(Lib_Http, "called dst={}, src={}, srcSize={}", Ptr(dst),
              src == nullptr ? std::string{"(null)"} : RedactUrlForLog({src, ::strnlen(src, srcSize)}), srcSize);
    // With no bytes in `dst`, not even a terminator could be written.
    if (srcSize == 0) {
        return 0;
    }
    if (dst == nullptr || src == nullptr || !GuestCopy::IsReadable(src, srcSize)) {
        LOG_ERROR(Lib_Http, "Invalid parameters: dst={}, src={}", Ptr(dst), Ptr(src));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // `srcSize` counts the terminator, so the last byte is left out of the text. Size 1 is the
    // empty path, for which just a zero byte is written.
    const std::string_view in{src, srcSize - 1};
    if (in.empty() || in[0] != '/') {
        return WriteResult(dst, std::string{in});
    }
    // Composed apart from `dst`, since the parser passes the same address as source and
    // destination.
    std::string swept = "/";
    if (srcSize >= 3) {
        std::size_t pos = 1;
        while (pos < in.size()) {
            std::size_t end = in.find('/', pos);
            // Each segment keeps its trailing slash, and the comparisons below include it; a last
            // segment without one is copied as it stands.
            end = end == std::string_view::npos ? in.size() : end + 1;
            const std::string_view segment = in.substr(pos, end - pos);
            if (segment == "./") {
                // dropped
            } else if (segment == "../") {
                // At the root there is nothing to remove, so surplus "../" segments are ignored
                // and the result keeps its leading slash.
                if (swept.size() > 1) {
                    // The trailing slash goes first so that rfind meets the one before it: "/a/b/"
                    // becomes "/a/b", then "/a/".
                    swept.pop_back();
                    swept.resize(swept.rfind('/') + 1);
                }
            } else {
                swept.append(segment);
            }
            pos = end;
        }
    }
    return WriteResult(dst, swept);
}

int sceHttpUriEscape(char* out, std::uint64_t* require, std::uint64_t prepare, const char* in) {
    LOG_TRACE(Lib_Http, "called out={}, require={}, prepare={}, in={}", Ptr(out), Ptr(require), prepare, LogText(in));
    if (in == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid input string");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    // Starts at 1 for the terminator. "a b" counts 1 + 1 + 3 + 1 = 6, the length of "a%20b" with
    // its zero byte. A slash is escaped as well, so a whole path loses its separators.
    std::uint64_t size = 1;
    for (const unsigned char* b = bytes; *b != 0; ++b) {
        size += IsUnreserved(*b) ? 1 : 3;
    }
    if (const int early = TextResultRoom(out, require, prepare, size); early <= 0) {
        return early;
    }
    std::string escaped;
    escaped.reserve(size);
    for (const unsigned char* b = bytes; *b != 0; ++b) {
        if (IsUnreserved(*b)) {
            escaped.push_back(static_cast<char>(*b));
        } else {
            escaped.push_back('%');
            // The high half comes first: a space, 0x20, gives '2' and '0'. Reading the bytes as
            // unsigned keeps the index within 0 to 15 for values from 0x80 up.
            escaped.push_back(hex_chars[*b >> 4]);
            escaped.push_back(hex_chars[*b & 0xF]);
        }
    }
    return WriteResult(out, escaped);
}

int sceHttpUriUnescape(char* out, std::uint64_t* require, std::uint64_t prepare, const char* in) {
    LOG_TRACE(Lib_Http, "called out={}, require={}, prepare={}, in={}", Ptr(out), Ptr(require), prepare, LogText(in));
    if (in == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid input string");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    std::uint64_t size = 1;
    for (const unsigned char* b = bytes; *b != 0;) {
        // Must advance exactly as the writing loop below, or the reported size would not match the
        // text. A malformed sequence is kept literally: "%41%zz" becomes "A%zz", size 5.
        b += IsValidPercentSequence(b) ? 3 : 1;
        ++size;
    }
    if (const int early = TextResultRoom(out, require, prepare, size); early <= 0) {
        return early;
    }
    std::string unescaped;
    unescaped.reserve(size);
    for (const unsigned char* b = bytes; *b != 0;) {
        if (IsValidPercentSequence(b)) {
            // "%2F" gives 2 << 4 | 15 = 0x2F. Decoded bytes are not scanned again, so "%2541" ends
            // as "%41". "%00" puts a zero byte inside the result, which the size still counts.
            unescaped.push_back(static_cast<char>(HexToInt(b[1]) << 4 | HexToInt(b[2])));
            b += 3;
        } else {
            unescaped.push_back(static_cast<char>(*b++));
        }
    }
    return WriteResult(out, unescaped);
}

} // namespace Libraries::Http
