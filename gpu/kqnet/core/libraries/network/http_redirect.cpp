/*
 * Decides whether a redirect is followed and with which method, resolves its Location against the
 * current request, fits the headers to the new target, and keeps 301 targets per context.
 * Resolution splits the reference into views, picks each component from the reference or the base,
 * and builds an owned result; anything that doesn't end in an http or https host with a usable
 * port gives nothing. The text functions touch only their arguments. The cache and the settings
 * live in HttpState, and the functions that use them hold m_mutex throughout their work on it.
 */
#include "core/libraries/network/http_redirect.h"

#include <algorithm>
#include <mutex>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_exports_log.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/http_text.h"

namespace Libraries::Http {
namespace {

constexpr auto kInfo = Common::Log::Level::info;
constexpr auto kError = Common::Log::Level::err;

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(std::string_view text) {
    std::string out{text};
    std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whatever isn't exactly "https" gets 80, so the scheme must be lowered before it comes here.
std::uint16_t DefaultPortFor(std::string_view scheme) {
    return scheme == "https" ? 443 : 80;
}

// A URI reference split as RFC 3986 appendix B does; an absent component differs from an empty one.
struct UriReference {
    // The views point into the text that was split, which has to outlive this struct.
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
};

// Takes the parts off from the outside in: fragment, scheme, authority, query, and what is left is
// the path. "//b.test/x?q#f" gives authority "b.test", path "/x" and query "q", with no scheme;
// the fragment is dropped, as it isn't sent to a server.
UriReference SplitReference(std::string_view text) {
    UriReference ref;
    const std::size_t fragment = text.find('#');
    if (fragment != std::string_view::npos) {
        text = text.substr(0, fragment);
    }
    // A scheme is ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) before a ':' that precedes any '/' or '?'.
    const std::size_t colon = text.find(':');
    // With no '/' or '?' the search gives npos, the largest value, so the colon still counts. In
    // "a/b:c" the slash comes first and the text stays a path. The test for a colon above 0 also
    // makes candidate[0] exist.
    if (colon != std::string_view::npos && colon > 0 && colon < text.find_first_of("/?")) {
        const std::string_view candidate = text.substr(0, colon);
        const bool valid = IsAlpha(candidate[0]) && std::all_of(candidate.begin(), candidate.end(), [](char c) {
                               return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
                           });
        if (valid) {
            ref.scheme = candidate;
            text.remove_prefix(colon + 1);
        }
    }
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        // min turns npos into the size, so "//b.test" is authority to its end.
        const std::size_t end = std::min(text.find_first_of("/?"), text.size());
        ref.authority = text.substr(0, end);
        text.remove_prefix(end);
    }
    const std::size_t question = text.find('?');
    if (question != std::string_view::npos) {
        // "x?" has a query that is present but empty, "x" has none. The difference decides below
        // whether the base's query is inherited.
        ref.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    ref.path = text;
    return ref;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
    std::string output;
    // When no slash is left the output becomes empty, so surplus ".." segments can't climb above
    // the root: "/../x" gives "/x".
    const auto drop_last_segment = [&output] {
        const std::size_t slash = output.rfind('/');
        output.resize(slash == std::string::npos ? 0 : slash);
    };
    // "/a/b/../c" moves "/a" and "/b" to the output, then "/../" drops "/b" and leaves "/c" as
    // input, for "/a/c" in the end.
    while (!input.empty()) {
        if (input.substr(0, 3) == "../") {
            input.remove_prefix(3);
        } else if (input.substr(0, 2) == "./") {
            input.remove_prefix(2);
        } else if (input.substr(0, 3) == "/./") {
            // Two of the three characters go; the second slash stays as the start of the next
            // segment.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.substr(0, 4) == "/../") {
            input.remove_prefix(3);
            drop_last_segment();
        } else if (input == "/..") {
            input = "/";
            drop_last_segment();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts at 1 so that a segment is moved together with its leading slash.
            // At least one character goes each time, so the loop ends.
            const std::size_t next = input.find('/', 1);
            const std::size_t length = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    return output;
}

// RFC 3986 section 5.2.3; the base always has an authority here.
std::string MergePaths(std::string_view base_path, std::string_view reference_path) {
    if (base_path.empty()) {
        return "/" + std::string{reference_path};
    }
    // Everything after the base's last slash is replaced: "/a/b" with "c" gives "/a/c".
    const std::size_t slash = base_path.rfind('/');
    std::string merged{slash == std::string_view::npos ? std::string_view{} : base_path.substr(0, slash + 1)};
    merged.append(reference_path);
    return merged;
}

// reg-name characters (unreserved, percent-encoded, sub-delims): nothing that could end the
// authority or split a header line.
bool IsRegNameChar(char c) {
    return IsAlpha(c) || IsDigit(c) || (c != 0 && std::string_view{"-._~%!$&'()*+,;="}.find(c) != std::string_view::npos);
}
bool IsIpLiteralChar(char c) {
    return IsAlpha(c) || IsDigit(c) || c == ':' || c == '.' || c == '%';
}

// Host and port of an authority; user information is dropped. Nothing for an empty or malformed
// host or a port outside 1..65535.
std::optional<std::pair<std::string, std::uint16_t>> ParseAuthority(std::string_view authority,
                                                                    std::string_view scheme) {
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1 ||
            !std::all_of(authority.begin() + 1, authority.begin() + close, IsIpLiteralChar)) {
            return std::nullopt;
        }
        // The brackets stay on the host, so that ":port" can be appended in the Host header and
        // the cache key without running into the address's own colons.
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        // `rest` keeps its colon, as in the bracketed branch, so the port code below serves both.
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), IsRegNameChar)) {
            return std::nullopt;
        }
    }
    std::uint32_t port = DefaultPortFor(scheme);
    if (!rest.empty()) {
        if (rest.front() != ':') {
            return std::nullopt;
        }
        rest.remove_prefix(1);
        // A colon with nothing after it, as in "b.test:", keeps the scheme's default port.
        if (!rest.empty()) {
            port = 0;
            for (char c : rest) {
                // Testing before the next digit is added bounds the value at 655359, so it can't
                // overflow. The last digit's result is checked after the loop.
                if (!IsDigit(c) || port > 65535) {
                    return std::nullopt;
                }
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
            }
            if (port == 0 || port > 65535) {
                return std::nullopt;
            }
        }
    }
    return std::pair{std::string{host}, static_cast<std::uint16_t>(port)};
}

// https on 443 gives "b.test", https on 8443 gives "b.test:8443".
std::string HostHeaderValue(const ResolvedRedirect& to) {
    if (to.port == DefaultPortFor(to.scheme)) {
        return to.host;
    }
    return to.host + ":" + std::to_string(to.port);
}

} // namespace

// A POST is followed for 303 alone, the one status here that changes its method. 304, 308 and
// other codes outside the list are handed back as not followable.
bool IsFollowableRedirect(int status, int method) {
    switch (status) {
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
        return status == 303 || method != ORBIS_HTTP_METHOD_POST;
    default:
        return false;
    }
}

// A 303 turns the request into a GET, except that HEAD stays HEAD. The other statuses keep the
// method.
int MethodAfterRedirect(int status, int original_method) {
    if (status == 303 && original_method != ORBIS_HTTP_METHOD_HEAD) {
        return ORBIS_HTTP_METHOD_GET;
    }
    return original_method;
}

// With "/a/b?x=1" as the current path, "c" gives "/a/c", "?y=2" gives "/a/b?y=2" and "#top" gives
// "/a/b?x=1" again.
std::optional<ResolvedRedirect> ResolveRedirectLocation(std::string_view current_scheme,
                                                        std::string_view current_host, std::uint16_t current_port,
                                                        std::string_view current_path, std::string_view location) {
    if (location.empty()) {
        return std::nullopt;
    }
    UriReference ref = SplitReference(location);
    // The base is a request target: a path with an optional query, never a scheme or authority.
    UriReference base;
    base.path = current_path.substr(0, current_path.find('#'));
    if (const std::size_t question = base.path.find('?'); question != std::string_view::npos) {
        // The query is cut out before the path is shortened, since both views come from base.path.
        base.query = base.path.substr(question + 1);
        base.path = base.path.substr(0, question);
    }
    // RFC 3986 5.2.2's non-strict form: "http:next" on an http base is a relative reference.
    if (ref.scheme && !ref.authority && LowerAscii(*ref.scheme) == LowerAscii(current_scheme)) {
        ref.scheme.reset();
    }

    ResolvedRedirect target;
    std::optional<std::string_view> authority;
    std::string path;
    std::optional<std::string_view> query;
    if (ref.scheme) {
        // A differing scheme without an authority, such as "mailto:x" or "https:next" on an http
        // base, names no host to connect to.
        if (!ref.authority) {
            return std::nullopt;
        }
        target.scheme = LowerAscii(*ref.scheme);
        authority = ref.authority;
        path = RemoveDotSegments(ref.path);
        query = ref.query;
    } else {
        target.scheme = LowerAscii(current_scheme);
        if (ref.authority) {
            authority = ref.authority;
            path = RemoveDotSegments(ref.path);
            query = ref.query;
        } else {
            // An empty path means the same resource: the base path is taken unchanged, and its
            // query too unless the reference brings its own.
            if (ref.path.empty()) {
                path = std::string{base.path};
                query = ref.query ? ref.query : base.query;
            } else {
                path = RemoveDotSegments(ref.path.front() == '/' ? std::string{ref.path}
                                                                  : MergePaths(base.path, ref.path));
                query = ref.query;
            }
        }
    }
    // Stands after both branches so that the current scheme is checked as well, and before
    // ParseAuthority, whose default port assumes one of these two.
    if (target.scheme != "http" && target.scheme != "https") {
        return std::nullopt;
    }
    if (authority) {
        auto host_port = ParseAuthority(*authority, target.scheme);
        if (!host_port) {
            return std::nullopt;
        }
        target.host = std::move(host_port->first);
        target.port = host_port->second;
    } else {
        // A relative reference goes back to the current server, so that host and port must be
        // usable.
        if (current_host.empty() || current_port == 0) {
            return std::nullopt;
        }
        target.host = std::string{current_host};
        target.port = current_port;
    }
    target.path = path.empty() ? "/" : std::move(path);
    if (target.path.front() != '/') {
        target.path.insert(0, "/");
    }
    // Appended after the dot segments are gone, so a "../" inside the query is left alone. An
    // empty query still adds its '?'.
    if (query) {
        target.path.push_back('?');
        target.path.append(*query);
    }
    return target;
}

std::string Make301CacheKey(std::string_view scheme, std::string_view host, std::uint16_t port,
                            std::string_view path) {
    std::string key;
    // Nine covers "://", the colon and up to five port digits.
    key.reserve(scheme.size() + host.size() + path.size() + 9);
    // The parts go in as given, with no change of letter case, so storing and looking up must use
    // the same spelling.
    key.append(scheme).append("://").append(host).append(":").append(std::to_string(port)).append(path);
    return key;
}

std::size_t RetargetRedirectHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view from_scheme, std::string_view from_host,
                                    std::uint16_t from_port, const ResolvedRedirect& to) {
    const bool host_changed = to.host != from_host || to.port != from_port;
    // A change of scheme alone drops the secret headers but leaves Host as it is. Hosts are
    // compared with letter case, so even another spelling of the same name counts as a change and
    // drops them.
    const bool origin_changed = host_changed || to.scheme != from_scheme;
    std::size_t dropped = 0;
    if (origin_changed) {
        const auto end = std::remove_if(headers.begin(), headers.end(),
                                        [](const auto& pair) { return IsSecretHeaderName(pair.first); });
        // Counted before erase, which invalidates `end`.
        dropped = static_cast<std::size_t>(headers.end() - end);
        headers.erase(end, headers.end());
    }
    if (host_changed) {
        const std::string value = HostHeaderValue(to);
        // Rewrites Host headers that are already in the list, in any letter case; none is added.
        for (auto& [name, header_value] : headers) {
            if (EqualsNoCase(name, "Host")) {
                header_value = value;
            }
        }
    }
    return dropped;
}

std::optional<ResolvedRedirect> LookupCached301(HttpState& state, int ctx_id, const std::string& key) {
    std::scoped_lock lock{state.m_mutex};
    const auto context = state.redirect_cache_301.find(ctx_id);
    if (context == state.redirect_cache_301.end()) {
        return std::nullopt;
    }
    const auto entry = context->second.find(key);
    if (entry == context->second.end()) {
        return std::nullopt;
    }
    // Copied while the lock is held, so the caller's result outlasts a later flush.
    return entry->second;
}

void StoreCached301(HttpState& state, int ctx_id, const std::string& key, const ResolvedRedirect& target) {
    std::scoped_lock lock{state.m_mutex};
    // Checked under the same lock as the store, so that a context that is no longer active doesn't
    // get a cache entry again.
    if (state.active_contexts.count(ctx_id) == 0) {
        return;
    }
    // Creates the context's map on its first store, and replaces an older target under the same
    // key.
    state.redirect_cache_301[ctx_id][key] = target;
}

int sceHttpRedirectCacheFlush(int libhttpCtxId) {
    HttpLog(kInfo, __func__, "called libhttpCtxId={}", libhttpCtxId);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckActiveContext(state, __func__, libhttpCtxId); code != 0) {
        return code;
    }
    std::size_t count = 0;
    if (const auto context = state.redirect_cache_301.find(libhttpCtxId); context != state.redirect_cache_301.end()) {
        // The size is read first, because erase destroys the map it comes from. A context with
        // nothing cached flushes 0 entries and still succeeds.
        count = context->second.size();
        state.redirect_cache_301.erase(context);
    }
    HttpLog(kInfo, __func__, "flushed {} cached 301 redirect(s) for ctxId={}", count, libhttpCtxId);
    return 0;
}

int sceHttpCacheRedirectedConnectionEnabled(int id, int isEnable) {
    HttpLog(kInfo, __func__, "called id={}, isEnable={}", id, isEnable);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    // Comes before the id is looked up, so a call that fails this check returns its code and not
    // the invalid-id error.
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    const char* level = "";
    HttpSettings* settings = ResolveSettings(state, id, level);
    if (settings == nullptr) {
        HttpLog(kError, __func__, "Invalid Id");
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Written through a pointer from ResolveSettings, which is why the lock is still held. Any
    // nonzero isEnable turns the setting on.
    settings->cache_redirected_connection = isEnable != 0;
    HttpLog(kInfo, __func__, "cache_redirected_connection={} at {} level (id={})",
            settings->cache_redirected_connection, level, id);
    return 0;
}

} // namespace Libraries::Http
