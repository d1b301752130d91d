// Redirect rules of the guest HTTP transfer and the per-context cache of permanent (301) redirects.
//
// The pure rules (which responses are followed, where a Location leads, which method and headers
// go on) take no lock. The cache lives in `HttpState::redirect_cache_301` under `HttpState::m_mutex`:
// the lookup and the store take that mutex for a moment and are called by request workers without
// it; the two exports take it after their entry line, like every export of the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Libraries::Http {

struct HttpState;

/// A place a redirect leads to. `scheme` is "http" or "https" (lower case), `path` begins with '/'
/// and keeps its query (never a fragment).
struct ResolvedRedirect {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;

    bool operator==(const ResolvedRedirect&) const = default;
};

/// 300, 301, 302, 303 and 307 are followed, but only 303 when the request was a POST.
bool IsFollowableRedirect(int status, int method);

/// GET after a 303 (a HEAD stays HEAD); every other status keeps the method.
int MethodAfterRedirect(int status, int original_method);

/// Resolves a Location value against the current URL by RFC 3986 section 5: absolute URLs,
/// network-path ("//host/x"), absolute-path, relative-path ("next.html", "../x") and query-only
/// ("?page=2") references, with dot segments removed and the fragment dropped. Nothing when the
/// result is not http or https, has no usable host, or a port outside 1..65535. User information
/// in the Location is dropped. The scheme is lower-cased; the host keeps its letter case.
std::optional<ResolvedRedirect> ResolveRedirectLocation(std::string_view current_scheme,
                                                        std::string_view current_host, std::uint16_t current_port,
                                                        std::string_view current_path, std::string_view location);

/// "scheme://host:port" followed by the path; the port is always written and nothing is
/// normalised, so lookups match exactly.
std::string Make301CacheKey(std::string_view scheme, std::string_view host, std::uint16_t port,
                            std::string_view path);

/// Prepares the header list for a hop from one origin to another. When scheme, host or port
/// changed, every secret header (IsSecretHeaderName) is dropped (so credentials never reach another host, nor go
/// from https to plain http). When host or port changed, every Host pair gets the new host (with
/// ":port" unless it is the scheme's default); a list without a Host pair gets none. Returns the
/// number of secret headers dropped.
std::size_t RetargetRedirectHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view from_scheme, std::string_view from_host,
                                    std::uint16_t from_port, const ResolvedRedirect& to);

/// The cached target of `key` in the context's map. Takes `state.m_mutex` for the lookup; the
/// caller must not hold it.
std::optional<ResolvedRedirect> LookupCached301(HttpState& state, int ctx_id, const std::string& key);

/// Stores (or replaces) the target of `key` for the context. Takes `state.m_mutex`; the caller must
/// not hold it. A context that is no longer active gets nothing, so a worker that outlives its
/// context leaves no entry behind.
void StoreCached301(HttpState& state, int ctx_id, const std::string& key, const ResolvedRedirect& target);

int sceHttpRedirectCacheFlush(int libhttpCtxId);
int sceHttpCacheRedirectedConnectionEnabled(int id, int isEnable);

} // namespace Libraries::Http
