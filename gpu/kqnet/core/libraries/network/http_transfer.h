// The real HTTP transfer behind a guest request: one send plan carried out as HTTP/1.1 exchanges
// (TLS for "https"), following redirects itself, with gzip inflation and the guest's error codes.
// The HTTP client library stays inside http_transfer.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/libraries/network/http_cancel.h"
#include "core/libraries/network/http_settings.h"
#include "core/libraries/network/http_state.h"

namespace Libraries::Http {

/// Everything one transfer needs, copied out of the library state under its mutex at send time;
/// holds no reference into that state.
struct SendRequestPlan {
    std::string scheme; // "http" or "https"; empty when the connection was gone at send time
    std::string host;
    std::uint16_t port = 0;
    std::string path;       // begins with '/', query included
    int method = ORBIS_HTTP_METHOD_GET;
    std::string method_str; // the method text of a CUSTOM request
    std::string content_type;
    std::vector<std::uint8_t> body;
    HeaderList headers;     // in order, duplicates kept
    HttpSettings settings;
    bool ctx_has_loaded_certs = false;
    int ctx_id = 0;         // keys the permanent-redirect cache
    /// The CA certificates the guest loaded into the context (PEM or DER), trusted beside the
    /// system roots when the server is verified.
    std::vector<std::string> ctx_ca_certs;
};

/// Carries out `plan_in` on the calling thread (a request worker, without `HttpState::m_mutex`;
/// the mutex is taken only for a moment around the redirect cache). Blocks for the whole transfer,
/// bounded by the plan's timeouts per hop and at most six requests.
///
/// The response head is bounded by the plan's `response_header_max` (kDefaultResponseHeaderMax when
/// 0) and kMaxResponseHeaderLines, the body by `max_body_bytes`; either failing gives
/// ORBIS_HTTP_ERROR_OUT_OF_MEMORY with what was received released. A thrown `cancel` (which may be
/// null) ends the transfer at once with ORBIS_HTTP_ERROR_ABORTED; only a connect still in progress
/// runs on to its own timeout first.
///
/// Returns 0 with `out_res` holding the final response (any HTTP status) and `out_event_bits`
/// 0x10003, or a guest HTTP error code with `out_res` reset and `out_event_bits` 0.
int RunRealHttpRequest(const SendRequestPlan& plan_in, HttpResponse& out_res, std::uint32_t& out_event_bits,
                       TransferCancel* cancel = nullptr);

} // namespace Libraries::Http
