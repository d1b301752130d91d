/*
 * Keeps the life cycle of the guest HTTP library: contexts are opened and closed, and templates,
 * connections and requests are created, looked up by id and deleted. Control runs from sceHttpInit
 * to a template, a connection and then a request, where each new connection or request copies the
 * settings and epoll binding of its parent, so later changes to the parent do not reach it. The
 * request creators that take a path or a method text first work out their values under the lock,
 * release it, and then end in sceHttpCreateRequestWithURL. Deleting an object removes that object
 * alone, while ending the last context aborts the requests, wakes the waiters and empties the
 * maps.
 */
#include "core/libraries/network/http_state.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_exports_log.h"
#include "core/libraries/network/http_host_override.h"
#include "core/libraries/network/http_text.h"
#include "core/libraries/network/http_uri.h"
#include "shim/common/log.h"

namespace Libraries::Http {
namespace {

// The entry lines are logged before the arguments are checked, and building a std::string from a
// null pointer is undefined, so null gets a printable text.
std::string LogText(const char* text) {
    return text != nullptr ? std::string{text} : std::string{"(null)"};
}

// Also used for request paths, so that they too pass through the redaction before they reach the
// log.
std::string LogUrl(const char* url) {
    return url != nullptr ? RedactUrlForLog(url) : std::string{"(null)"};
}

// Texts that end up on the request line or in the Host header must not split it.
bool HasLineBreak(std::string_view text) {
    // Either character alone is a match, so a lone "\n" is refused just like "\r\n". The argument
    // must not be null, because the string_view is built by measuring the text.
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Folds the letters A to Z and nothing else, independent of the locale. The length check comes
// first, so indexing `b` with a position in `a` stays in range.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // 'H' - 'A' + 'a' gives 'h'. The arithmetic is done in int, hence the cast back to char.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// 0 for a known scheme (secure set for https), else the refusal code.
int CheckScheme(const char* scheme, bool& secure) {
    // A missing scheme and an unfamiliar one get different codes. On either refusal `secure` keeps
    // the value it had.
    if (scheme == nullptr) {
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (EqualsAsciiNoCase(scheme, "http")) {
        secure = false;
        return 0;
    }
    if (EqualsAsciiNoCase(scheme, "https")) {
        secure = true;
        return 0;
    }
    return ORBIS_HTTP_ERROR_UNKNOWN_SCHEME;
}

std::string ConnectionUrl(const std::string& scheme, const std::string& host, std::uint16_t port) {
    return scheme + "://" + host + ":" + std::to_string(port);
}

// The URL a path names on a connection; an empty path adds nothing.
std::string UrlWithPath(const HttpConnection& conn, std::string_view path) {
    // Starts from the connection's scheme, host and port and not from its stored `url`, so a path
    // in that URL is not carried over. "x" and "/x" both end in "/x".
    std::string url = ConnectionUrl(conn.scheme, conn.hostname, conn.port);
    if (!path.empty()) {
        if (path.front() != '/') {
            url += '/';
        }
        url += path;
    }
    return url;
}

// The match is case-sensitive, so "get" becomes CUSTOM. OPTIONS and CONNECT are not in the table
// and become CUSTOM too, which sceHttpCreateRequestWithURL accepts although it refuses their
// numeric values. `method` must not be null.
int MethodFromText(const char* method) {
    static constexpr std::pair<std::string_view, int> kTable[] = {
        {"GET", ORBIS_HTTP_METHOD_GET},   {"POST", ORBIS_HTTP_METHOD_POST},     {"HEAD", ORBIS_HTTP_METHOD_HEAD},
        {"PUT", ORBIS_HTTP_METHOD_PUT},   {"DELETE", ORBIS_HTTP_METHOD_DELETE}, {"TRACE", ORBIS_HTTP_METHOD_TRACE},
    };
    for (const auto& [name, value] : kTable) {
        if (name == method) {
            return value;
        }
    }
    return ORBIS_HTTP_METHOD_CUSTOM;
}

// Templates, connections and requests draw from this one counter, so an id names one kind of
// object and the lookups by id need no type. The first id is 1, which leaves 0 free to mean no
// object. Caller holds `m_mutex`.
int NextObjectId(HttpState& state) {
    return ++state.next_obj_id;
}

// Path checks shared by the two path-based creators; 0 when the path may be used.
int CheckPath(const char* path) {
    // Null has to be ruled out before HasLineBreak reads the text. An empty path passes and later
    // names the bare connection URL.
    if (path == nullptr) {
        LOG_ERROR(Lib_Http, "path is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (HasLineBreak(path)) {
        LOG_ERROR(Lib_Http, "path contains CR/LF (CRLF-injection rejected): {}", RedactUrlForLog(path));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return 0;
}

// The two-step creators: the method text is mapped, the request is created through
// sceHttpCreateRequestWithURL without the lock, and the text is stored afterwards if the request
// still exists. `by_path` selects sceHttpCreateRequest2 (path) over sceHttpCreateRequestWithURL2.
int CreateRequestFromText(int connId, const char* method, const char* path_or_url, std::uint64_t contentLength,
                          bool by_path) {
    HttpState& state = GetHttpState();
    std::string target;
    int method_value = ORBIS_HTTP_METHOD_GET;
    {
        // This first locked block does the checks and copies what is needed into locals, since the
        // connection may be gone once the lock is released.
        std::scoped_lock lock{state.m_mutex};
        if (const int code = CheckInited(state, __func__); code != 0) {
            return code;
        }
        const auto conn = state.connections.find(connId);
        if (conn == state.connections.end()) {
            LOG_ERROR(Lib_Http, "Invalid connId={}", connId);
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
        // The path is judged before the method, so a call with both wrong reports the path. The
        // URL form has no such check here and leaves its URL to sceHttpCreateRequestWithURL.
        if (by_path) {
            if (const int code = CheckPath(path_or_url); code != 0) {
                return code;
            }
        }
        // Must come before HasLineBreak and MethodFromText, which both read the text.
        if (method == nullptr) {
            LOG_ERROR(Lib_Http, "method is null");
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
        if (HasLineBreak(method)) {
            LOG_ERROR(Lib_Http, "method contains CR/LF (CRLF-injection rejected)");
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
        method_value = MethodFromText(method);
        if (method_value == ORBIS_HTTP_METHOD_CUSTOM) {
            LOG_INFO(Lib_Http, "method '{}' not in standard table; routing via CUSTOM slot", method);
        }
        if (by_path) {
            target = UrlWithPath(conn->second, path_or_url);
        } else if (path_or_url != nullptr) {
            target = path_or_url;
        }
    }
    // Without this flag a null URL would arrive as an empty string and miss the null check in
    // sceHttpCreateRequestWithURL, which answers INVALID_URL.
    const bool have_url = by_path || path_or_url != nullptr;
    // Called with the lock released: that function locks `m_mutex` itself, and a std::mutex must
    // not be locked twice by one thread. It also looks the connection up again, so a deletion in
    // between is caught there.
    const int id = sceHttpCreateRequestWithURL(connId, method_value, have_url ? target.c_str() : nullptr, contentLength);
    // Issued ids start at 1, so anything else is a refusal code and goes back unchanged.
    if (id <= 0) {
        return id;
    }
    std::scoped_lock lock{state.m_mutex};
    // Another thread may have deleted the request or ended the library since it was created. The
    // id is then still returned, and the text is dropped.
    if (const auto req = state.requests.find(id); req != state.requests.end()) {
        req->second->method_str = method;
    }
    return id;
}

} // namespace

HttpState& GetHttpState() {
    // The static is a pointer, so no destructor of the record runs at exit. The language makes the
    // first call's initialization thread-safe.
    static HttpState* const state = new HttpState{};
    return *state;
}

// `inited` is false before the first sceHttpInit and again after the last context ends. The
// caller's name is passed in so that the log line shows it and not this helper.
int CheckInited(const HttpState& state, const char* function) {
    if (!state.inited) {
        HttpLog(Common::Log::Level::err, function, "Not initialized");
        return ORBIS_HTTP_ERROR_BEFORE_INIT;
    }
    return 0;
}

int CheckActiveContext(const HttpState& state, const char* function, int ctx_id, const char* name) {
    // Checked first, so a call made with no library running gets BEFORE_INIT and not a complaint
    // about the id.
    if (const int code = CheckInited(state, function); code != 0) {
        return code;
    }
    if (!state.active_contexts.contains(ctx_id)) {
        HttpLog(Common::Log::Level::err, function, "Invalid {}={}", name, ctx_id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return 0;
}

// The pointer leads into the stored object itself, so writing through it changes that object and
// none of the copies made from it earlier. Adding other objects does not move it, but deleting
// this one does end it, so it must not be kept past the lock.
HttpSettings* ResolveSettings(HttpState& state, int id, const char*& level) {
    if (const auto it = state.templates.find(id); it != state.templates.end()) {
        level = "template";
        return &it->second.settings;
    }
    if (const auto it = state.connections.find(id); it != state.connections.end()) {
        level = "connection";
        return &it->second.settings;
    }
    if (const auto it = state.requests.find(id); it != state.requests.end()) {
        level = "request";
        return &it->second->settings;
    }
    level = "";
    return nullptr;
}

// Hands out pointers to both fields so a caller can replace the binding in place. They last as
// long as the object does, so use them under the same lock.
EpollBinding ResolveEpollBinding(HttpState& state, int id) {
    if (const auto it = state.templates.find(id); it != state.templates.end()) {
        return {&it->second.epoll_id, &it->second.epoll_user_arg, "template"};
    }
    if (const auto it = state.connections.find(id); it != state.connections.end()) {
        return {&it->second.epoll_id, &it->second.epoll_user_arg, "connection"};
    }
    if (const auto it = state.requests.find(id); it != state.requests.end()) {
        return {&it->second->epoll_id, &it->second->epoll_user_arg, "request"};
    }
    LOG_ERROR(Lib_Http, "Invalid id={} (not a template, connection, or request)", id);
    // The default member values supply the miss result: two null pointers and an empty `level`.
    return {};
}

int sceHttpInit(int libnetMemId, int libsslCtxId, std::uint64_t poolSize) {
    LOG_INFO(Lib_Http, "called libnetMemId={}, libsslCtxId={}, poolSize={}", libnetMemId, libsslCtxId, poolSize);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    // Zero is the one pool size refused, and with a kernel error code where the other refusals
    // here use HTTP ones. None of the three arguments is stored.
    if (poolSize == 0) {
        LOG_ERROR(Lib_Http, "poolSize is zero");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Each call opens a further context: two calls on a fresh record return 1 and 2, and both stay
    // active until ended separately.
    const int id = ++state.next_ctx_id;
    state.active_contexts.insert(id);
    state.inited = true;
    // Undoes what the last sceHttpTerm set, so the library can be started again in the same
    // process.
    state.shutting_down.store(false);
    LOG_INFO(Lib_Http, "initialized -> ctxId={} (active contexts: {})", id, state.active_contexts.size());
    return id;
}

int sceHttpTerm(int libhttpCtxId) {
    LOG_INFO(Lib_Http, "called libhttpCtxId={}", libhttpCtxId);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    // Erasing reports 0 for an id that was never issued as well as for one already ended, so a
    // second call with the same id is refused.
    if (state.active_contexts.erase(libhttpCtxId) == 0) {
        LOG_ERROR(Lib_Http, "Invalid or already-terminated ctxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    state.contexts_with_loaded_certs.erase(libhttpCtxId);
    state.custom_ca_entries.erase(libhttpCtxId);
    state.redirect_cache_301.erase(libhttpCtxId);
    // With contexts 1 and 2 open, ending 1 returns here and ending 2 goes on below. Templates,
    // connections and requests made under context 1 stay until then, as the object maps are shared
    // by all contexts.
    if (!state.active_contexts.empty()) {
        LOG_INFO(Lib_Http, "ctxId={} terminated, {} contexts still active", libhttpCtxId, state.active_contexts.size());
        return 0;
    }
    LOG_INFO(Lib_Http, "last context terminated, clearing state");
    // This flag is atomic because it can be read without the lock. It is raised before any waiter
    // is woken.
    state.shutting_down.store(true);
    std::size_t in_flight = 0;
    // The count feeds the log line below and changes nothing else.
    for (const auto& [id, request] : state.requests) {
        in_flight += request->state == HttpRequestState::Sending ? 1 : 0;
    }
    if (in_flight != 0) {
        LOG_INFO(Lib_Http, "Term: {} request(s) still in flight,results will be abandoned", in_flight);
    }
    for (auto& [id, request] : state.requests) {
        // The flags are set before the cancel and the wake-up, so whoever reacts finds the request
        // already marked. Waiters need `m_mutex` to continue, so they see the state after this
        // whole function has finished.
        request->deleted = true;
        request->state = HttpRequestState::Aborted;
        // Null for a request that has not been sent, as the switch is set at send.
        if (request->cancel != nullptr) {
            request->cancel->Cancel();
        }
        request->cv.notify_all();
    }
    for (auto& [id, epoll] : state.epolls) {
        epoll->destroyed = true;
        epoll->cv.notify_all();
    }
    // Clearing drops the maps' references. A thread that still uses a request or epoll after
    // waking must hold its own shared_ptr to it, or the object is gone.
    state.requests.clear();
    state.connections.clear();
    state.templates.clear();
    state.epolls.clear();
    state.contexts_with_loaded_certs.clear();
    state.custom_ca_entries.clear();
    state.redirect_cache_301.clear();
    // The id counters and the default for gzip encoding keep their values, so an id from before
    // this point does not match an object created after a new sceHttpInit.
    state.inited = false;
    return 0;
}

int sceHttpCreateTemplate(int libhttpCtxId, const char* userAgent, int httpVer, int isAutoProxyConf) {
    LOG_INFO(Lib_Http, "called libhttpCtxId={}, userAgent={}, httpVer={}, isAutoProxyConf={}", libhttpCtxId,
             LogText(userAgent), httpVer, isAutoProxyConf);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckActiveContext(state, __func__, libhttpCtxId); code != 0) {
        return code;
    }
    // Taken after the check, so a refused call uses up no id. As the id is new, the map access
    // below inserts an empty template and cannot overwrite one.
    const int id = NextObjectId(state);
    HttpTemplate& tmpl = state.templates[id];
    tmpl.ctx_id = libhttpCtxId;
    // A null user agent is treated as an empty one.
    tmpl.user_agent = BuildLibhttpUserAgent(userAgent != nullptr ? userAgent : "");
    tmpl.http_version = httpVer;
    tmpl.auto_proxy_conf = isAutoProxyConf;
    tmpl.settings = HttpSettings::NewTemplate(state.default_accept_encoding_gzip);
    LOG_INFO(Lib_Http, "created template tmplId={}", id);
    return id;
}

namespace {

// Inserts a connection built from the template's current settings and epoll binding. Caller holds
// `m_mutex` and has checked the template.
int InsertConnection(HttpState& state, const HttpTemplate& tmpl, int tmplId, std::string url, std::string scheme,
                     std::string host, std::uint16_t port, bool secure, bool keep_alive) {
    // The settings and epoll binding are copied as they stand now. The template's headers, user
    // agent and HTTP version are not copied, and `tmpl_id` is the link back to them. `tmpl` stays
    // valid during the insertion because it lies in a different map.
    const int id = NextObjectId(state);
    HttpConnection& conn = state.connections[id];
    conn.tmpl_id = tmplId;
    conn.url = std::move(url);
    conn.scheme = std::move(scheme);
    conn.hostname = std::move(host);
    conn.port = port;
    conn.keep_alive = keep_alive;
    conn.is_secure = secure;
    conn.settings = tmpl.settings;
    conn.epoll_id = tmpl.epoll_id;
    conn.epoll_user_arg = tmpl.epoll_user_arg;
    return id;
}

} // namespace

int sceHttpCreateConnection(int tmplId, const char* serverName, const char* scheme, std::uint16_t port,
                            int isEnableKeepalive) {
    LOG_INFO(Lib_Http, "called tmplId={}, serverName={}, scheme={}, port={}, isEnableKeepalive={}", tmplId,
             LogText(serverName), LogText(scheme), port, isEnableKeepalive);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    const auto tmpl = state.templates.find(tmplId);
    if (tmpl == state.templates.end()) {
        LOG_ERROR(Lib_Http, "Invalid tmplId={}", tmplId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // The template id is judged before the texts, so a call with both wrong reports INVALID_ID.
    if (serverName == nullptr) {
        LOG_ERROR(Lib_Http, "serverName is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (HasLineBreak(serverName)) {
        LOG_ERROR(Lib_Http, "serverName contains CR/LF (CRLF-injection rejected)");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    bool secure = false;
    if (const int code = CheckScheme(scheme, secure); code != 0) {
        LOG_ERROR(Lib_Http, "scheme rejected: '{}' -> {:#x}", LogText(scheme), static_cast<std::uint32_t>(code));
        return code;
    }
    // Rebuilt from `secure` and not taken from the caller, so "HTTPS" is stored as "https", the
    // spelling HttpConnection promises.
    std::string scheme_text = secure ? "https" : "http";
    std::string host = serverName;
    // Must run before the URL is built, so that the URL and the separate fields describe the same
    // place.
    ApplyHostOverride(scheme_text, host, port, secure);
    std::string url = ConnectionUrl(scheme_text, host, port);
    // `url` is copied because the log line below still reads it, while the scheme and host are
    // moved as they are not used again.
    const int id = InsertConnection(state, tmpl->second, tmplId, url, std::move(scheme_text), std::move(host), port,
                                    secure, isEnableKeepalive != 0);
    LOG_INFO(Lib_Http, "created connection connId={} url={}", id, url);
    return id;
}

int sceHttpCreateConnectionWithURL(int tmplId, const char* url, bool enableKeepalive) {
    LOG_INFO(Lib_Http, "called tmplId={}, url={}, enableKeepalive={}", tmplId, LogUrl(url), enableKeepalive);
    HttpState& state = GetHttpState();
    {
        // An early check, so that a bad template id is reported ahead of any fault in the URL.
        // Nothing found here is kept, as the lock is released for the parsing.
        std::scoped_lock lock{state.m_mutex};
        if (const int code = CheckInited(state, __func__); code != 0) {
            return code;
        }
        if (!state.templates.contains(tmplId)) {
            LOG_ERROR(Lib_Http, "Invalid tmplId={}", tmplId);
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
    }
    // Null gives INVALID_URL, whereas a line break in the text gives INVALID_VALUE.
    if (url == nullptr) {
        LOG_ERROR(Lib_Http, "url is null");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if (HasLineBreak(url)) {
        LOG_ERROR(Lib_Http, "url contains CR/LF (CRLF-injection rejected)");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // The URL is parsed twice: the first call gets no output and no pool and reports the bytes
    // needed, and the second fills `element` using a pool of that size.
    std::uint64_t pool_size = 0;
    if (const int rc = sceHttpUriParse(nullptr, url, nullptr, &pool_size, 0); rc < 0) {
        LOG_ERROR(Lib_Http, "URI pre-parse failed: {:#x}", static_cast<std::uint32_t>(rc));
        return rc;
    }
    // Has to outlive the last use of `element`, whose texts lie in it. The host is copied into a
    // string of its own below.
    std::vector<char> pool(pool_size);
    OrbisHttpUriElement element{};
    // data() of an empty vector may or may not be null, so null is passed explicitly.
    if (const int rc = sceHttpUriParse(&element, url, pool.empty() ? nullptr : pool.data(), nullptr, pool.size());
        rc < 0) {
        LOG_ERROR(Lib_Http, "URI parse failed: {:#x}", static_cast<std::uint32_t>(rc));
        return rc;
    }
    bool secure = false;
    if (const int code = CheckScheme(element.scheme, secure); code != 0) {
        LOG_ERROR(Lib_Http, "URL scheme rejected: '{}' -> {:#x}", LogText(element.scheme),
                  static_cast<std::uint32_t>(code));
        return code;
    }
    if (element.hostname == nullptr || element.hostname[0] == '\0') {
        LOG_ERROR(Lib_Http, "URL has no hostname");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    std::string scheme_text = secure ? "https" : "http";
    std::string host = element.hostname;
    std::uint16_t port = element.port;
    ApplyHostOverride(scheme_text, host, port, secure);

    // The template may have been deleted or the library ended during the parsing, so both are
    // checked afresh before the insertion.
    std::scoped_lock lock{state.m_mutex};
    if (!state.inited) {
        LOG_ERROR(Lib_Http, "Not initialized (raced with Term?)");
        return ORBIS_HTTP_ERROR_BEFORE_INIT;
    }
    const auto tmpl = state.templates.find(tmplId);
    if (tmpl == state.templates.end()) {
        LOG_ERROR(Lib_Http, "Invalid tmplId={} (raced with DeleteTemplate?)", tmplId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // The stored `url` is the caller's text, while scheme, host and port are the values after the
    // override. Paths are later joined to those fields, not to this text.
    const int id =
        InsertConnection(state, tmpl->second, tmplId, url, scheme_text, host, port, secure, enableKeepalive);
    LOG_INFO(Lib_Http, "created connection connId={} host={} port={} scheme={}", id, host, port, scheme_text);
    return id;
}

// The other three request creators end here, so the checks on connection, URL and method number
// hold for them too. The URL is stored as given, without being parsed or compared with the
// connection's host.
int sceHttpCreateRequestWithURL(int connId, std::int32_t method, const char* url, std::uint64_t contentLength) {
    LOG_INFO(Lib_Http, "called connId={}, method={}, url={}, contentLength={}", connId, method, LogUrl(url),
             contentLength);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    const auto conn = state.connections.find(connId);
    if (conn == state.connections.end()) {
        LOG_ERROR(Lib_Http, "Invalid connId={}", connId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (url == nullptr) {
        LOG_ERROR(Lib_Http, "url is null");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if (HasLineBreak(url)) {
        LOG_ERROR(Lib_Http, "url contains CR/LF (CRLF-injection rejected)");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Of the range 0 to 8 this refuses 3 and 7, so 0, 6 and 8 pass while -1 and 9 fail. A caller
    // that passes CUSTOM directly leaves `method_str` empty, because the text is filled in by the
    // text-method creators.
    if (method < ORBIS_HTTP_METHOD_GET || method > ORBIS_HTTP_METHOD_CUSTOM || method == ORBIS_HTTP_METHOD_OPTIONS ||
        method == ORBIS_HTTP_METHOD_CONNECT) {
        LOG_ERROR(Lib_Http, "method {} not accepted", method);
        return ORBIS_HTTP_ERROR_UNKNOWN_METHOD;
    }
    const int id = NextObjectId(state);
    // Shared ownership lets a thread working on the request keep it after it has left the map. It
    // also suits a type that holds a condition variable and so cannot be moved.
    auto request = std::make_shared<HttpRequest>();
    request->conn_id = connId;
    request->method = method;
    request->url = url;
    request->content_length = contentLength;
    // Copied from the connection as it stands now, not from the template. The connection's headers
    // are not copied.
    request->settings = conn->second.settings;
    request->epoll_id = conn->second.epoll_id;
    request->epoll_user_arg = conn->second.epoll_user_arg;
    state.requests.emplace(id, std::move(request));
    LOG_INFO(Lib_Http, "created request reqId={}", id);
    return id;
}

int sceHttpCreateRequest(int connId, int method, const char* path, std::uint64_t contentLength) {
    LOG_INFO(Lib_Http, "called connId={}, method={}, path={}, contentLength={}", connId, method, LogUrl(path),
             contentLength);
    HttpState& state = GetHttpState();
    std::string url;
    {
        std::scoped_lock lock{state.m_mutex};
        if (const int code = CheckInited(state, __func__); code != 0) {
            return code;
        }
        const auto conn = state.connections.find(connId);
        if (conn == state.connections.end()) {
            LOG_ERROR(Lib_Http, "Invalid connId={}", connId);
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
        if (const int code = CheckPath(path); code != 0) {
            return code;
        }
        url = UrlWithPath(conn->second, path);
    }
    // The lock must be released by now, since this call takes it again. A connection deleted in
    // between is refused there with INVALID_ID.
    return sceHttpCreateRequestWithURL(connId, method, url.c_str(), contentLength);
}

int sceHttpCreateRequest2(int connId, const char* method, const char* path, std::uint64_t contentLength) {
    LOG_INFO(Lib_Http, "called connId={}, method={}, path={}, contentLength={}", connId, LogText(method), LogUrl(path),
             contentLength);
    // In this form a null path is refused with INVALID_VALUE, before the method is looked at.
    return CreateRequestFromText(connId, method, path, contentLength, true);
}

int sceHttpCreateRequestWithURL2(int connId, const char* method, const char* url, std::uint64_t contentLength) {
    LOG_INFO(Lib_Http, "called connId={}, method={}, url={}, contentLength={}", connId, LogText(method), LogUrl(url),
             contentLength);
    // In this form a null URL is refused after the method checks, with INVALID_URL.
    return CreateRequestFromText(connId, method, url, contentLength, false);
}

int sceHttpDeleteTemplate(int tmplId) {
    LOG_INFO(Lib_Http, "called tmplId={}", tmplId);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    // Connections made from the template stay and keep their copied settings, but their `tmpl_id`
    // no longer finds anything.
    if (state.templates.erase(tmplId) == 0) {
        LOG_ERROR(Lib_Http, "Invalid tmplId={}", tmplId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return 0;
}

int sceHttpDeleteConnection(int connId) {
    LOG_INFO(Lib_Http, "called connId={}", connId);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    // Requests made on the connection are neither removed nor cancelled. They keep their own
    // settings, while a new request on this id is refused.
    if (state.connections.erase(connId) == 0) {
        LOG_ERROR(Lib_Http, "Invalid connId={}", connId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return 0;
}

int sceHttpDeleteRequest(int reqId) {
    LOG_INFO(Lib_Http, "called reqId={}", reqId);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    const auto it = state.requests.find(reqId);
    if (it == state.requests.end()) {
        LOG_ERROR(Lib_Http, "Invalid reqId={}", reqId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Keeps the request alive past the erase below. Being declared after `lock`, it is released
    // first, so its reference is dropped with the mutex still held.
    const std::shared_ptr<HttpRequest> request = it->second;
    // Has to look at the state before it is overwritten with Aborted below.
    if (request->state == HttpRequestState::Created) {
        LOG_INFO(Lib_Http,
                 "reqId={} abandoned before sceHttpSendRequest (state=Created); {} headers, content_length={} were "
                 "prepared but never transmitted",
                 reqId, request->headers.size(), request->content_length);
    }
    // Marked before the cancel and the wake-up, in the same order as in sceHttpTerm, so a woken
    // waiter finds the request deleted and not merely finished.
    request->deleted = true;
    request->state = HttpRequestState::Aborted;
    if (request->cancel != nullptr) {
        request->cancel->Cancel();
    }
    request->cv.notify_all();
    // From here the id is unknown, and a second delete returns INVALID_ID.
    state.requests.erase(it);
    return 0;
}

} // namespace Libraries::Http
