/*
 * Forwards guest HTTP/2 calls to the libSceHttp functions and hands their results back unchanged,
 * logging the negative ones as errors. Since ids are shared between the two libraries, the only
 * bookkeeping is in request creation and deletion: creation opens a connection, puts the request
 * on it and records the pair, and deletion undoes this in reverse. The table at the end turns the
 * functions, along with generated stubs, into rows that RegisterLib enters with the symbol
 * resolver. The readable-text check lives in those rows, so host code calling a function here
 * directly bypasses it.
 */
#include "core/libraries/network/http2.h"

#include <map>
#include <mutex>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_request.h"
#include "core/libraries/network/http_settings_setters.h"
#include "core/libraries/network/http_state.h"
#include "shim/common/log.h"

namespace Libraries::Http2 {

namespace {

// Held for the whole of request creation and deletion, including the libSceHttp calls inside them,
// so no other thread sees a request whose connection is not yet recorded. It is not recursive:
// code that already holds it must not call HiddenConnectionOf or the create and delete exports.
std::mutex g_http2_mutex;
// Request id -> the hidden connection made for it; guarded by g_http2_mutex.
std::map<int, int> requests_to_connections;

} // namespace

int sceHttp2Init(int net_id, int ssl_id, std::uint64_t pool_size, int max_requests) {
    LOG_DEBUG(Lib_Http2, "called net_id={}, ssl_id={}, pool_size={}, max_requests={}", net_id, ssl_id, pool_size,
              max_requests);
    // A result of zero or more goes back as it is and is the context id that sceHttp2Term and
    // sceHttp2CreateTemplate later take; libSceHttp error codes are negative as int, which is why
    // a plain sign test finds them.
    const int result = Http::sceHttpInit(net_id, ssl_id, pool_size);
    if (result < 0) {
        LOG_ERROR(Lib_Http2, "Failed to init HTTP context, error = {:#x}", result);
    }
    return result;
}

int sceHttp2Term(int ctx_id) {
    LOG_DEBUG(Lib_Http2, "called ctx_id={}", ctx_id);
    const int result = Http::sceHttpTerm(ctx_id);
    if (result < 0) {
        LOG_ERROR(Lib_Http2, "Failed to terminate HTTP context {}, error = {:#x}", ctx_id, result);
    }
    return result;
}

// The other forwarding exports share one shape: the entry line, the libSceHttp call, and its
// failure (if any) logged with the export's own message.
#define HTTP2_FORWARD(call, failure)                                 \
    LOG_DEBUG(Lib_Http2, "called");                                  \
    const int forwarded = call;                                      \
    if (forwarded < 0) {                                             \
        LOG_ERROR(Lib_Http2, failure ", error = {:#x}", forwarded);  \
    }                                                                \
    return forwarded

// HTTP2_FORWARD declares a local and ends in a return without its semicolon, so it has to be the
// last statement of a function and can appear once in it. The failure text must be a string
// literal, because the macro joins it to the error suffix by literal concatenation.
int sceHttp2CreateTemplate(int ctx_id, const char* user_agent, int http_ver, int auto_proxy_conf) {
    HTTP2_FORWARD(Http::sceHttpCreateTemplate(ctx_id, user_agent, http_ver, auto_proxy_conf),
                  "Failed to create HTTP template");
}

int sceHttp2DeleteTemplate(int tmpl_id) {
    HTTP2_FORWARD(Http::sceHttpDeleteTemplate(tmpl_id), "Failed to delete HTTP template");
}

// From the guest this runs behind CheckedText, which counts arguments from 1: an unreadable
// `value` is reported as text argument 3 and the call answers INVALID_VALUE without getting here.
// A null name or value passes that check and reaches libSceHttp.
int sceHttp2AddRequestHeader(int template_or_req_id, const char* name, const char* value, std::uint32_t mode) {
    HTTP2_FORWARD(Http::sceHttpAddRequestHeader(template_or_req_id, name, value, static_cast<int>(mode)),
                  "Failed to add HTTP response header");
}

int sceHttp2SetRequestContentLength(int req_id, std::uint64_t content_length) {
    HTTP2_FORWARD(Http::sceHttpSetRequestContentLength(req_id, content_length),
                  "Failed to set HTTP request content length");
}

int sceHttp2SendRequest(int req_id, const void* data, std::uint64_t size) {
    HTTP2_FORWARD(Http::sceHttpSendRequest(req_id, data, size), "Failed to send HTTP request");
}

// Does not take g_http2_mutex, so at this level an abort never waits for a creation or deletion in
// progress on another thread.
int sceHttp2AbortRequest(int req_id) {
    HTTP2_FORWARD(Http::sceHttpAbortRequest(req_id), "Failed to get abort HTTP request");
}

int sceHttp2GetStatusCode(int req_id, int* status_code) {
    HTTP2_FORWARD(Http::sceHttpGetStatusCode(req_id, status_code), "Failed to get HTTP status code");
}

int sceHttp2GetAllResponseHeaders(int req_id, char** header, std::uint64_t* header_size) {
    HTTP2_FORWARD(Http::sceHttpGetAllResponseHeaders(req_id, header, header_size),
                  "Failed to get HTTP response headers");
}

int sceHttp2GetResponseContentLength(int req_id, int* result, std::uint64_t* content_length) {
    HTTP2_FORWARD(Http::sceHttpGetResponseContentLength(req_id, result, content_length),
                  "Failed to get HTTP response content length");
}

// Only a negative result counts as a failure; zero and positive results reach the caller without
// an error line.
int sceHttp2ReadData(int req_id, void* data, std::uint64_t size) {
    HTTP2_FORWARD(Http::sceHttpReadData(req_id, data, size), "Failed to read HTTP data");
}

#undef HTTP2_FORWARD

int sceHttp2SetPreSendCallback(int, OrbisHttp2PreSendCallback, void*) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return 0;
}

int sceHttp2CreateRequestWithURL(int tmpl_id, const char* method, const char* url, std::uint64_t content_length) {
    LOG_DEBUG(Lib_Http2, "called tmpl_id={}, content_length={}", tmpl_id, content_length);
    std::scoped_lock lock{g_http2_mutex};
    // The connection has to come first because the request is created on its id; `url` is used for
    // both.
    const int conn = Http::sceHttpCreateConnectionWithURL(tmpl_id, url, true);
    if (conn < 0) {
        LOG_ERROR(Lib_Http2, "Failed to create HTTP connection, error = {:#x}", conn);
        return conn;
    }
    const int req = Http::sceHttpCreateRequestWithURL2(conn, method, url, content_length);
    if (req < 0) {
        LOG_ERROR(Lib_Http2, "Failed to create HTTP request, error = {:#x}", req);
        // The caller never learns the connection's id, so this is the last chance to delete it. A
        // failed cleanup is only logged, and the caller still gets the error that stopped the
        // request.
        if (const int cleanup = Http::sceHttpDeleteConnection(conn); cleanup < 0) {
            LOG_ERROR(Lib_Http2, "Failed to clean up HTTP connection {}, error = {:#x}", conn, cleanup);
        }
        return req;
    }
    // With connection 5 and request 6 this stores 6 -> 5 and returns 6; sceHttp2DeleteRequest(6)
    // then deletes request 6 and connection 5. Assignment replaces an entry already stored under
    // the same id, where an insert would keep the old connection.
    requests_to_connections[req] = conn;
    return req;
}

int sceHttp2DeleteRequest(int req_id) {
    LOG_DEBUG(Lib_Http2, "called req_id={}", req_id);
    std::scoped_lock lock{g_http2_mutex};
    const int deleted = Http::sceHttpDeleteRequest(req_id);
    // On failure the map entry and the connection are left alone, so a later call with the same id
    // can still find and delete both.
    if (deleted < 0) {
        LOG_ERROR(Lib_Http2, "Failed to delete HTTP request, error = {:#x}", deleted);
        return deleted;
    }
    const auto it = requests_to_connections.find(req_id);
    // Not an error: a request made directly through libSceHttp has an id that is valid here too,
    // but its connection belongs to whoever created it.
    if (it == requests_to_connections.end()) {
        LOG_DEBUG(Lib_Http2, "No connection tracked for request {}", req_id);
        return 0;
    }
    // The id is copied out first because erase invalidates `it`. The entry goes before the
    // connection is deleted, so even if that deletion fails, no entry is left for a request that
    // no longer exists.
    const int conn = it->second;
    requests_to_connections.erase(it);
    if (const int result = Http::sceHttpDeleteConnection(conn); result < 0) {
        LOG_ERROR(Lib_Http2, "Failed to delete HTTP connection, error = {:#x}", result);
        return result;
    }
    return 0;
}

// Empty for an id this layer did not create or has already deleted. The answer is a copy and the
// lock is released on return, so another thread may delete the connection before the caller uses
// it.
std::optional<int> HiddenConnectionOf(int req_id) {
    std::scoped_lock lock{g_http2_mutex};
    const auto it = requests_to_connections.find(req_id);
    if (it == requests_to_connections.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The row macros end in a comma, so the table lists its entries without separators.
#define HTTP2_IMPL(name) GuestExports::Row<&name, #name>(),
// Exports whose text arguments are checked readable first.
#define HTTP2_TEXT(name) \
    GuestExports::TextRow<&name, "Lib.Http2", #name, Http::ORBIS_HTTP_ERROR_INVALID_VALUE>(),
// The export name is a template argument, so each stubbed export gets its own instantiation and
// logs its own name.
#define HTTP2_STUB(name) GuestExports::Row<&GuestExports::Stub<"Lib.Http2", #name, "">, #name>(),

std::span<const GuestExports::ExportRow> Http2Exports() {
    // Filled once, on the first call, with other threads waiting until it is done; the returned
    // span stays valid for the rest of the run.
    static const GuestExports::ExportRow rows[] = {
        HTTP2_IMPL(sceHttp2AbortRequest)
        HTTP2_STUB(sceHttp2AddCookie)
        HTTP2_TEXT(sceHttp2AddRequestHeader)
        HTTP2_STUB(sceHttp2AuthCacheFlush)
        HTTP2_STUB(sceHttp2CookieExport)
        HTTP2_STUB(sceHttp2CookieFlush)
        HTTP2_STUB(sceHttp2CookieImport)
        HTTP2_STUB(sceHttp2CreateCookieBox)
        HTTP2_TEXT(sceHttp2CreateRequestWithURL)
        HTTP2_TEXT(sceHttp2CreateTemplate)
        HTTP2_STUB(sceHttp2DeleteCookieBox)
        HTTP2_IMPL(sceHttp2DeleteRequest)
        HTTP2_IMPL(sceHttp2DeleteTemplate)
        HTTP2_IMPL(sceHttp2GetAllResponseHeaders)
        HTTP2_STUB(sceHttp2GetAuthEnabled)
        HTTP2_STUB(sceHttp2GetAutoRedirect)
        HTTP2_STUB(sceHttp2GetCookie)
        HTTP2_STUB(sceHttp2GetCookieBox)
        HTTP2_STUB(sceHttp2GetCookieStats)
        HTTP2_STUB(sceHttp2GetMemoryPoolStats)
        HTTP2_IMPL(sceHttp2GetResponseContentLength)
        HTTP2_IMPL(sceHttp2GetStatusCode)
        HTTP2_IMPL(sceHttp2Init)
        HTTP2_IMPL(sceHttp2ReadData)
        HTTP2_STUB(sceHttp2ReadDataAsync)
        HTTP2_STUB(sceHttp2RedirectCacheFlush)
        HTTP2_STUB(sceHttp2RemoveRequestHeader)
        HTTP2_IMPL(sceHttp2SendRequest)
        HTTP2_STUB(sceHttp2SendRequestAsync)
        HTTP2_STUB(sceHttp2SetAuthEnabled)
        HTTP2_STUB(sceHttp2SetAuthInfoCallback)
        HTTP2_STUB(sceHttp2SetAutoRedirect)
        HTTP2_STUB(sceHttp2SetConnectionWaitTimeOut)
        HTTP2_STUB(sceHttp2SetConnectTimeOut)
        HTTP2_STUB(sceHttp2SetCookieBox)
        HTTP2_STUB(sceHttp2SetCookieMaxNum)
        HTTP2_STUB(sceHttp2SetCookieMaxNumPerDomain)
        HTTP2_STUB(sceHttp2SetCookieMaxSize)
        HTTP2_STUB(sceHttp2SetCookieRecvCallback)
        HTTP2_STUB(sceHttp2SetCookieSendCallback)
        HTTP2_STUB(sceHttp2SetInflateGZIPEnabled)
        HTTP2_STUB(sceHttp2SetMinSslVersion)
        HTTP2_IMPL(sceHttp2SetPreSendCallback)
        HTTP2_STUB(sceHttp2SetRecvTimeOut)
        HTTP2_STUB(sceHttp2SetRedirectCallback)
        HTTP2_IMPL(sceHttp2SetRequestContentLength)
        HTTP2_STUB(sceHttp2SetResolveRetry)
        HTTP2_STUB(sceHttp2SetResolveTimeOut)
        HTTP2_STUB(sceHttp2SetSendTimeOut)
        HTTP2_STUB(sceHttp2SetSslCallback)
        HTTP2_STUB(sceHttp2SetTimeOut)
        HTTP2_STUB(sceHttp2SslDisableOption)
        HTTP2_STUB(sceHttp2SslEnableOption)
        HTTP2_IMPL(sceHttp2Term)
        HTTP2_STUB(sceHttp2WaitAsync)
    };
    // Adding or removing a row stops the build until this count is changed with it.
    static_assert(std::size(rows) == 55);
    return rows;
}

#undef HTTP2_IMPL
#undef HTTP2_TEXT
#undef HTTP2_STUB

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    GuestExports::RegisterRows(sym, Http2Exports(), "libSceHttp2");
}

} // namespace Libraries::Http2
