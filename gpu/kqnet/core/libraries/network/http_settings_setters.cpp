/*
 * Reads and changes the settings record held by templates, connections and requests, which share
 * one id lookup. An export logs its arguments, works out a value error if the argument can be bad,
 * and passes a small lambda to WithSettings, which takes the library lock, runs the checks and
 * applies the lambda to the record found. The Try variants forward to their plain counterparts.
 * The library-wide gzip default and the request content length live outside that record, so their
 * exports take the lock and check for themselves.
 */
#include "core/libraries/network/http_settings_setters.h"

#include <mutex>
#include <string>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_exports_log.h"
#include "core/libraries/network/http_state.h"
#include "shim/core/kernel.h"

namespace Libraries::Http {
namespace {

constexpr auto kInfo = Common::Log::Level::info;
constexpr auto kError = Common::Log::Level::err;

enum class IdMessage { Short, WithId }; // "Invalid Id" or "Invalid id={}"

// The shared steps of every member: init check, the value check (`value_error` empty when the value
// is good), the id lookup, then `access` on the record with the level name.
template <typename Access>
int WithSettings(const char* function, int id, const std::string& value_error, IdMessage id_message,
                 Access&& access) {
    // The order of checks decides which error the guest sees: not initialised first, then a bad
    // value, then a bad id. A negative retry on an unknown id therefore gives
    // ORBIS_HTTP_ERROR_INVALID_VALUE, not ORBIS_HTTP_ERROR_INVALID_ID.
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, function); code != 0) {
        return code;
    }
    if (!value_error.empty()) {
        HttpLog(kError, function, "{}", value_error);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const char* level = "";
    HttpSettings* settings = ResolveSettings(state, id, level);
    if (settings == nullptr) {
        // Both forms return the same code; only the log text differs between exports.
        if (id_message == IdMessage::Short) {
            HttpLog(kError, function, "Invalid Id");
        } else {
            HttpLog(kError, function, "Invalid id={}", id);
        }
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Runs with m_mutex still held, so the lambda should stay short and must not keep the
    // reference after it returns. It is reached only when the checks have passed, which is why
    // lambdas use their pointers without testing them.
    access(*settings, level);
    return 0;
}

// Turns an int* into a const void*, because fmt refuses to format other object pointers and would
// not compile.
const void* Ptr(const void* p) {
    return p;
}

} // namespace

// The value is stored in microseconds, unchecked. TransferTimeout later rounds it up to whole
// seconds, so 1500000 becomes 2 s, and 0 selects the default.
int sceHttpSetConnectTimeOut(int id, std::uint32_t usec) {
    HttpLog(kInfo, __func__, "called id={}, usec={}", id, usec);
    return WithSettings(__func__, id, {}, IdMessage::Short, [&](HttpSettings& s, const char*) { s.connect_timeout_us = usec; });
}

int sceHttpSetSendTimeOut(int id, std::uint32_t usec) {
    HttpLog(kInfo, __func__, "called id={}, usec={}", id, usec);
    return WithSettings(__func__, id, {}, IdMessage::Short, [&](HttpSettings& s, const char*) { s.send_timeout_us = usec; });
}

int sceHttpSetRecvTimeOut(int id, std::uint32_t usec) {
    HttpLog(kInfo, __func__, "called id={}, usec={}", id, usec);
    return WithSettings(__func__, id, {}, IdMessage::Short, [&](HttpSettings& s, const char*) { s.recv_timeout_us = usec; });
}

int sceHttpSetResolveTimeOut(int id, std::uint32_t usec) {
    HttpLog(kInfo, __func__, "called id={}, usec={}", id, usec);
    // A failed query leaves the old-SDK value, which lets any timeout through.
    s32 sdk_version = 0x01000000;
    Libraries::Kernel::sceKernelGetCompiledSdkVersion(&sdk_version);
    std::string value_error;
    // From SDK 0x01700000 on, anything under one second is refused, 0 included: 999999 fails and
    // 1000000 passes. The cast makes the comparison unsigned, so a version with its top bit set
    // counts as new rather than negative.
    if (static_cast<std::uint32_t>(sdk_version) >= 0x01700000 && usec < 1000000) {
        value_error = fmt::format("Invalid usec={} (sdk_ver={:#x})", usec, static_cast<std::uint32_t>(sdk_version));
    }
    return WithSettings(__func__, id, value_error, IdMessage::WithId, [&](HttpSettings& s, const char* level) {
        s.resolve_timeout_us = usec;
        // The export's name is spelled out because __func__ inside a lambda names the lambda's
        // call operator, not the enclosing function.
        HttpLog(kInfo, "sceHttpSetResolveTimeOut", "set {} id={} resolve_timeout_us={}", level, id, usec);
    });
}

int sceHttpSetResolveRetry(int id, int retry) {
    HttpLog(kInfo, __func__, "called id={}, retry={}", id, retry);
    // Zero is a valid count; only negative values are refused.
    const std::string value_error = retry < 0 ? fmt::format("Invalid retry={} (must be >= 0)", retry) : std::string{};
    return WithSettings(__func__, id, value_error, IdMessage::WithId, [&](HttpSettings& s, const char* level) {
        s.resolve_retry = retry;
        HttpLog(kInfo, "sceHttpSetResolveRetry", "set {} id={} resolve_retry={}", level, id, retry);
    });
}

int sceHttpSetRecvBlockSize(int id, std::uint32_t blockSize) {
    HttpLog(kInfo, __func__, "called id={}, blockSize={}", id, blockSize);
    return WithSettings(__func__, id, {}, IdMessage::WithId, [&](HttpSettings& s, const char* level) {
        s.recv_block_size = blockSize;
        HttpLog(kInfo, "sceHttpSetRecvBlockSize", "set {} id={} recv_block_size={}", level, id, blockSize);
    });
}

int sceHttpSetResponseHeaderMaxSize(int id, std::uint64_t headerSize) {
    HttpLog(kInfo, __func__, "called id={}, headerSize={}", id, headerSize);
    return WithSettings(__func__, id, {}, IdMessage::WithId, [&](HttpSettings& s, const char* level) {
        // Any size is accepted, and 0 is the value that selects kDefaultResponseHeaderMax, 4 MiB.
        s.response_header_max = headerSize;
        HttpLog(kInfo, "sceHttpSetResponseHeaderMaxSize", "set {} id={} response_header_max={}", level, id,
                headerSize);
    });
}

int sceHttpSetProxy(int id, int httpProxyConf, int wlanProxyConf, const char* host, std::uint16_t port) {
    // This line runs before the null check, and fmt cannot format a null char pointer as a string,
    // hence the substitute text.
    HttpLog(kInfo, __func__, "called id={}, httpProxyConf={}, wlanProxyConf={}, host={}, port={}", id, httpProxyConf,
            wlanProxyConf, host != nullptr ? host : "(null)", port);
    // Must be settled before the lambda runs, since assigning a null pointer to a std::string is
    // undefined. An empty host passes.
    const std::string value_error = host == nullptr ? "host is null" : "";
    return WithSettings(__func__, id, value_error, IdMessage::WithId, [&](HttpSettings& s, const char* level) {
        s.proxy_http_conf = httpProxyConf;
        s.proxy_wlan_conf = wlanProxyConf;
        // The string assignment copies the text, so the guest may reuse its buffer once the call
        // returns.
        s.proxy_host = host;
        s.proxy_port = port;
        HttpLog(kInfo, "sceHttpSetProxy", "set {} id={} proxy={}:{} (httpConf={}, wlanConf={})", level, id, host, port,
                httpProxyConf, wlanProxyConf);
    });
}

int sceHttpSetAutoRedirect(int id, int isEnable) {
    HttpLog(kInfo, __func__, "called id={}, isEnable={}", id, isEnable);
    return WithSettings(__func__, id, {}, IdMessage::Short, [&](HttpSettings& s, const char* level) {
        // Any nonzero value turns this on, so 2 and -1 both store true.
        s.auto_redirect = isEnable != 0;
        HttpLog(kInfo, "sceHttpSetAutoRedirect", "auto_redirect={} at {} level (id={})", s.auto_redirect, level, id);
    });
}

int sceHttpGetAutoRedirect(int id, int* isEnable) {
    HttpLog(kInfo, __func__, "called id={}, isEnable={}", id, Ptr(isEnable));
    // With a null pointer the call ends before the id is looked up. On any error the guest's
    // variable is left unwritten.
    const std::string value_error = isEnable == nullptr ? "Invalid Value" : "";
    return WithSettings(__func__, id, value_error, IdMessage::Short,
                        [&](HttpSettings& s, const char*) { *isEnable = s.auto_redirect ? 1 : 0; });
}

int sceHttpSetInflateGZIPEnabled(int id, int isEnable) {
    HttpLog(kInfo, __func__, "called id={}, isEnable={}", id, isEnable);
    // Stricter than the other switches here: 2 or -1 is refused with
    // ORBIS_HTTP_ERROR_INVALID_VALUE and the record keeps its old setting.
    const std::string value_error =
        (isEnable != 0 && isEnable != 1) ? fmt::format("isEnable={} is not 0 or 1", isEnable) : std::string{};
    return WithSettings(__func__, id, value_error, IdMessage::Short, [&](HttpSettings& s, const char* level) {
        s.inflate_gzip = isEnable == 1;
        HttpLog(kInfo, "sceHttpSetInflateGZIPEnabled", "inflate_gzip={} at {} level (id={})", s.inflate_gzip, level,
                id);
    });
}

int sceHttpSetAcceptEncodingGZIPEnabled(int id, int isEnable) {
    HttpLog(kInfo, __func__, "called id={}, isEnable={}", id, isEnable);
    return WithSettings(__func__, id, {}, IdMessage::WithId, [&](HttpSettings& s, const char* level) {
        s.accept_encoding_gzip = isEnable != 0;
        HttpLog(kInfo, "sceHttpSetAcceptEncodingGZIPEnabled", "set {} id={} accept_encoding_gzip={}", level, id,
                s.accept_encoding_gzip);
    });
}

int sceHttpGetAcceptEncodingGZIPEnabled(int id, int* isEnable) {
    HttpLog(kInfo, __func__, "called id={}", id);
    const std::string value_error = isEnable == nullptr ? "isEnable output pointer is null" : "";
    return WithSettings(__func__, id, value_error, IdMessage::WithId,
                        [&](HttpSettings& s, const char*) { *isEnable = s.accept_encoding_gzip ? 1 : 0; });
}

int sceHttpSetNonblock(int id, int isEnable) {
    HttpLog(kInfo, __func__, "called id={}, isEnable={}", id, isEnable);
    return WithSettings(__func__, id, {}, IdMessage::WithId, [&](HttpSettings& s, const char* level) {
        s.nonblock = isEnable != 0;
        HttpLog(kInfo, "sceHttpSetNonblock", "set {} id={} nonblock={}", level, id, s.nonblock);
    });
}

int sceHttpGetNonblock(int id, int* isEnable) {
    HttpLog(kInfo, __func__, "called id={}, isEnable={}", id, Ptr(isEnable));
    const std::string value_error = isEnable == nullptr ? "isEnable output pointer is null" : "";
    return WithSettings(__func__, id, value_error, IdMessage::WithId,
                        [&](HttpSettings& s, const char*) { *isEnable = s.nonblock ? 1 : 0; });
}

// Takes no lock itself and returns the plain setter's result unchanged; a call shows up in the log
// under both names.
int sceHttpTrySetNonblock(int id, int isEnable) {
    HttpLog(kInfo, __func__, "called id={}, isEnable={}", id, isEnable);
    return sceHttpSetNonblock(id, isEnable);
}

int sceHttpTryGetNonblock(int id, int* isEnable) {
    HttpLog(kInfo, __func__, "called id={}, isEnable={}", id, Ptr(isEnable));
    return sceHttpGetNonblock(id, isEnable);
}

// The context id is only logged, as the default belongs to the whole library.
// HttpSettings::NewTemplate takes the default at creation, so templates that already exist, and
// objects made from them, keep their own value.
int sceHttpSetDefaultAcceptEncodingGZIPEnabled(int libhttpCtxId, int isEnable) {
    HttpLog(kInfo, __func__, "called libhttpCtxId={}, isEnable={}", libhttpCtxId, isEnable);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    state.default_accept_encoding_gzip = isEnable != 0;
    HttpLog(kInfo, __func__, "set library default accept_encoding_gzip={}", state.default_accept_encoding_gzip);
    return 0;
}

// Looks in the request table directly because the length is a field of the request, not of
// HttpSettings. The id of a template or connection thus ends in ORBIS_HTTP_ERROR_INVALID_ID.
int sceHttpSetRequestContentLength(int id, std::uint64_t contentLength) {
    HttpLog(kInfo, __func__, "called id={}, contentLength={}", id, contentLength);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    if (const int code = CheckInited(state, __func__); code != 0) {
        return code;
    }
    const auto it = state.requests.find(id);
    if (it == state.requests.end()) {
        HttpLog(kError, __func__, "Invalid reqId={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // A send works from a snapshot of the request, so a length set afterwards could not reach the
    // transfer. Any state but Created is refused with ORBIS_HTTP_ERROR_BUSY, a finished request
    // included, whereas the setters going through WithSettings do not look at the request's state.
    if (it->second->state != HttpRequestState::Created) {
        HttpLog(kError, __func__, "reqId={} already sent or in-flight; cannot set content length", id);
        return ORBIS_HTTP_ERROR_BUSY;
    }
    it->second->content_length = contentLength;
    return 0;
}

} // namespace Libraries::Http
