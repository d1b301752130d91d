// libSceHttp2 as a thin layer over libSceHttp: its ids are libSceHttp ids, fourteen exports pass
// their work to libSceHttp, the rest are logged stubs. The one state of its own is the hidden
// connection made for each request it creates, kept by request id under `g_http2_mutex`.
//
// Any guest thread (and the web-API libraries, as plain calls). `g_http2_mutex` is always taken
// before `HttpState::m_mutex` and never by libSceHttp code; the other exports rely on libSceHttp's
// own locking. Nothing here calls back into the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/libraries/network/guest_export_table.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Http2 {

enum OrbisHttp2HttpVersion : std::uint32_t {
    ORBIS_HTTP2_VERSION_1_0 = 1,
    ORBIS_HTTP2_VERSION_1_1 = 2,
    ORBIS_HTTP2_VERSION_2_0 = 3,
};

int sceHttp2Init(int net_id, int ssl_id, std::uint64_t pool_size, int max_requests);
int sceHttp2Term(int ctx_id);
int sceHttp2CreateTemplate(int ctx_id, const char* user_agent, int http_ver, int auto_proxy_conf);
int sceHttp2DeleteTemplate(int tmpl_id);
int sceHttp2AddRequestHeader(int template_or_req_id, const char* name, const char* value, std::uint32_t mode);
int sceHttp2SetRequestContentLength(int req_id, std::uint64_t content_length);
int sceHttp2SendRequest(int req_id, const void* data, std::uint64_t size);
int sceHttp2AbortRequest(int req_id);
int sceHttp2GetStatusCode(int req_id, int* status_code);
int sceHttp2GetAllResponseHeaders(int req_id, char** header, std::uint64_t* header_size);
int sceHttp2GetResponseContentLength(int req_id, int* result, std::uint64_t* content_length);
int sceHttp2ReadData(int req_id, void* data, std::uint64_t size);

/// What a pre-send callback would be shown of the request about to go out; never filled here.
struct OrbisHttp2PreSendCallbackData;
/// A guest function: request id, SSL id, the request's data, the opaque argument.
using OrbisHttp2PreSendCallback = int (*)(int req_id, int ssl_id, OrbisHttp2PreSendCallbackData* data, void* user_arg);
/// Accepted and forgotten: the callback is never stored and never called. 0.
int sceHttp2SetPreSendCallback(int tmpl_id, OrbisHttp2PreSendCallback callback, void* user_arg);

/// A libSceHttp request on a hidden keep-alive connection of its own, made from the template for
/// `url`; a request that cannot be made leaves no connection behind.
int sceHttp2CreateRequestWithURL(int tmpl_id, const char* method, const char* url, std::uint64_t content_length);
/// Deletes the request, then its hidden connection if this layer made one.
int sceHttp2DeleteRequest(int req_id);

/// The hidden connection of a request made by sceHttp2CreateRequestWithURL, if it still has one.
std::optional<int> HiddenConnectionOf(int req_id);

/// Every row of the table, in registration order. Any thread.
std::span<const GuestExports::ExportRow> Http2Exports();

/// Enters the table as library and module "libSceHttp2". Main thread, at start-up.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Http2
