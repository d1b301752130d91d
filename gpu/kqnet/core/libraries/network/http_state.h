// The guest HTTP library's objects: library contexts, templates, connections, requests and HTTP
// epolls, all named by integer ids and all kept in one process-wide record under one mutex.
//
// Every export here is a guest entry point and also a plain C++ function (the HTTP/2 layer and the
// web-API libraries call them directly). Each logs its entry line before it takes the lock; none
// calls back into the caller. The lock is never held across network activity.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/libraries/network/http_cancel.h"
#include "core/libraries/network/http_redirect.h"
#include "core/libraries/network/http_settings.h"

namespace Libraries::Http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using OrbisHttpEpollHandle = void*;

enum OrbisHttpMethod : int {
    ORBIS_HTTP_METHOD_GET = 0,
    ORBIS_HTTP_METHOD_POST = 1,
    ORBIS_HTTP_METHOD_HEAD = 2,
    ORBIS_HTTP_METHOD_OPTIONS = 3,
    ORBIS_HTTP_METHOD_PUT = 4,
    ORBIS_HTTP_METHOD_DELETE = 5,
    ORBIS_HTTP_METHOD_TRACE = 6,
    ORBIS_HTTP_METHOD_CONNECT = 7,
    ORBIS_HTTP_METHOD_CUSTOM = 8,
};

enum OrbisHttpNBEvents : std::uint32_t {
    ORBIS_HTTP_NB_EVENT_IN = 0x1,
    ORBIS_HTTP_NB_EVENT_OUT = 0x2,
    ORBIS_HTTP_NB_EVENT_SOCK_ERR = 0x8,
    ORBIS_HTTP_NB_EVENT_HUP = 0x10,
    ORBIS_HTTP_NB_EVENT_RESOLVED = 0x10000,
    ORBIS_HTTP_NB_EVENT_RESOLVER_ERR = 0x20000,
};

/// The two event sets a finished request posts.
inline constexpr std::uint32_t kHttpEpollDone = ORBIS_HTTP_NB_EVENT_IN | ORBIS_HTTP_NB_EVENT_OUT | ORBIS_HTTP_NB_EVENT_RESOLVED;
inline constexpr std::uint32_t kHttpEpollFailed = ORBIS_HTTP_NB_EVENT_HUP | ORBIS_HTTP_NB_EVENT_RESOLVER_ERR;

/// Guest-visible event record, copied byte for byte into guest memory.
struct OrbisHttpNBEvent {
    std::uint32_t events;
    std::uint32_t eventDetail;
    int id;
    std::uint32_t padding;
    void* userArg;
};
static_assert(sizeof(OrbisHttpNBEvent) == 24);

enum class HttpRequestState { Created = 0, Sending = 1, Sent = 2, Aborted = 3 };

struct HttpResponse {
    int status_code = 0;
    std::uint64_t content_length = 0;
    int content_length_result = static_cast<int>(0x80431071); // ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH
    std::vector<std::uint8_t> body;
    std::uint64_t read_cursor = 0;
    std::string all_headers_blob;
};

struct HttpTemplate {
    int ctx_id = 0;
    std::string user_agent;
    int http_version = 0;
    int auto_proxy_conf = 0; // kept, never read
    HttpSettings settings;
    int epoll_id = 0;
    void* epoll_user_arg = nullptr;
    HeaderList headers;
};

struct HttpConnection {
    int tmpl_id = 0;
    std::string url;
    std::string scheme; // "http" or "https"
    std::string hostname;
    std::uint16_t port = 0;
    bool keep_alive = false;
    bool is_secure = false;
    HttpSettings settings;
    int epoll_id = 0;
    void* epoll_user_arg = nullptr;
    HeaderList headers;
};

struct HttpRequest {
    int conn_id = 0;
    int method = ORBIS_HTTP_METHOD_GET;
    std::string method_str; // the caller's text for the text-method creators
    std::string url;
    std::uint64_t content_length = 0;
    HttpRequestState state = HttpRequestState::Created;
    bool deleted = false;
    std::int32_t last_errno = 0;
    HttpSettings settings;
    HttpResponse res;
    std::condition_variable cv; // used with HttpState::m_mutex
    int epoll_id = 0;
    void* epoll_user_arg = nullptr;
    HeaderList headers;
    /// The switch of the transfer in flight (set at send); abort, delete and the last
    /// sceHttpTerm throw it so the worker stops at once instead of waiting for the server.
    std::shared_ptr<TransferCancel> cancel;
};

struct Epoll {
    int ctx_id = 0;
    std::deque<OrbisHttpNBEvent> events; // oldest first
    std::condition_variable cv;          // used with HttpState::m_mutex
    bool destroyed = false;
    bool abort_requested = false;
};

/// The library's one record. `m_mutex` guards every field but `shutting_down` and every field of
/// every object reachable from it; condition variables are notified with it held.
struct HttpState {
    std::mutex m_mutex;
    bool inited = false;
    int next_ctx_id = 0; // last id issued; never reset
    int next_obj_id = 0; // last id issued to a template, connection, request or epoll; never reset
    bool default_accept_encoding_gzip = false;
    std::set<int> active_contexts;
    std::set<int> contexts_with_loaded_certs;
    std::map<int, std::vector<std::string>> custom_ca_entries; // per context, the CA texts the guest passed
    std::map<int, HttpTemplate> templates;
    std::map<int, HttpConnection> connections;
    std::map<int, std::shared_ptr<HttpRequest>> requests;
    std::map<int, std::shared_ptr<Epoll>> epolls;
    /// Per context, the targets of followed 301 answers by Make301CacheKey of the old place.
    std::map<int, std::map<std::string, ResolvedRedirect>> redirect_cache_301;
    std::atomic<bool> shutting_down{false};
};

/// The process's record. Never destroyed: detached request workers may still lock it while the
/// process exits.
HttpState& GetHttpState();

/// A template's, connection's or request's settings by id (first hit in that order), with `level`
/// set to "template", "connection" or "request"; null and "" when the id names none. Caller holds
/// `m_mutex`.
HttpSettings* ResolveSettings(HttpState& state, int id, const char*& level);

/// Where a template, connection or request keeps its epoll id and user argument; `level` as for
/// ResolveSettings.
struct EpollBinding {
    int* epoll_id = nullptr;
    void** user_arg = nullptr;
    const char* level = "";
};

/// The epoll binding of a template, connection or request, as for ResolveSettings; null pointers
/// (and an error logged) when the id names none. Caller holds `m_mutex`.
EpollBinding ResolveEpollBinding(HttpState& state, int id);

/// Queues one event for a finished request on its bound epoll and wakes the epoll's waiters; a
/// missing or destroyed epoll gets nothing. Returns whether an event was queued. Caller holds
/// `m_mutex` (the request worker, when it publishes a result).
bool PostEpollEvent(HttpState& state, int req_id, const HttpRequest& request, std::uint32_t bits);

/// The first check of every export but sceHttpInit: 0, or BEFORE_INIT with "Not initialized"
/// logged for `function`. Caller holds `m_mutex`.
int CheckInited(const HttpState& state, const char* function);

/// CheckInited, then `ctx_id` must be an active context (INVALID_ID, "Invalid <name>=<id>").
/// Caller holds `m_mutex`.
int CheckActiveContext(const HttpState& state, const char* function, int ctx_id, const char* name = "libhttpCtxId");

/// The epoll handle the guest sees for an id, and back (low 32 bits).
inline OrbisHttpEpollHandle EpollHandleFromId(int id) {
    return reinterpret_cast<OrbisHttpEpollHandle>(static_cast<std::intptr_t>(id));
}
inline int EpollIdFromHandle(OrbisHttpEpollHandle eh) {
    return static_cast<int>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(eh)));
}

// Library contexts and objects.
int sceHttpInit(int libnetMemId, int libsslCtxId, std::uint64_t poolSize);
int sceHttpTerm(int libhttpCtxId);
int sceHttpCreateTemplate(int libhttpCtxId, const char* userAgent, int httpVer, int isAutoProxyConf);
int sceHttpCreateConnection(int tmplId, const char* serverName, const char* scheme, std::uint16_t port,
                            int isEnableKeepalive);
int sceHttpCreateConnectionWithURL(int tmplId, const char* url, bool enableKeepalive);
int sceHttpCreateRequest(int connId, int method, const char* path, std::uint64_t contentLength);
int sceHttpCreateRequestWithURL(int connId, std::int32_t method, const char* url, std::uint64_t contentLength);
int sceHttpCreateRequest2(int connId, const char* method, const char* path, std::uint64_t contentLength);
int sceHttpCreateRequestWithURL2(int connId, const char* method, const char* url, std::uint64_t contentLength);
int sceHttpDeleteTemplate(int tmplId);
int sceHttpDeleteConnection(int connId);
int sceHttpDeleteRequest(int reqId);

} // namespace Libraries::Http
