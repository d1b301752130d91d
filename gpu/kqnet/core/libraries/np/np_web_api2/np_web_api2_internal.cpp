// Requests of libSceNpWebApi2 over libSceHttp2 on the user context's template.
#include "core/libraries/np/np_web_api2/np_web_api2_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http2.h"
#include "core/libraries/network/http_parse.h"
#include "core/libraries/network/http_text.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_web_api/np_web_api_text.h"
#include "core/libraries/np/np_web_api2/np_web_api2_context.h"
#include "kqnet_settings.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpWebApi2 {

using namespace Detail;

namespace {

// Longest API group that createRequest accepts, in bytes without the terminator: 62 bytes pass, 63
// are refused with ORBIS_NP_WEBAPI2_ERROR_PARAMETER_TOO_LONG.
constexpr std::size_t kMaxApiGroup = 62;
// Largest value of the low 32 bits of a request id. The counter must not grow past it, or it would
// spill into the user context id held in the high half.
constexpr u64 kMaxRequestLow = 0xFFFFFFFFull;

// Names that only an internal library context may add itself; addHttpRequestHeader drops them for
// the others. The size in the type must follow the list: too small does not compile, too large
// leaves empty names at the end.
constexpr std::array<std::string_view, 14> kReservedHeaderNames = {
    "content-type",
    "user-agent",
    "authorization",
    "x-psn-np-title-id",
    "x-psn-np-title-token",
    "x-psn-request-id",
    "x-psn-sdk-ver",
    "x-psn-debug-settings",
    "npdebug",
    "x-psn-trc-check-notification-enabled",
    "x-psn-webtrace-enabled",
    "x-psn-npwebapi2-context",
    "x-psn-fake-rate-limit-enabled",
    "x-psn-fake-rate-limit-targets",
};

bool IsReservedHeaderName(std::string_view name) {
    return std::any_of(kReservedHeaderNames.begin(), kReservedHeaderNames.end(),
                       [name](std::string_view reserved) { return NpWebApi::EqualsNoCase(name, reserved); });
}

// Takes the caller's function name so that the shared helpers log under the operation that used
// them, such as sendRequest. Callers ask ShouldLog first, which saves formatting a message nobody
// will see.
void LogAt(Common::Log::Level level, const char* function, int line, std::string message) {
    Common::Log::Write(Common::Log::Class::Lib_NpWebApi2, level, __FILE__, line, function, std::move(message));
}

// A request found by id with its library and user contexts, each with a reference, released in
// reverse order when it goes out of scope.
struct HeldRequest {
    // Splits the id into its keys: 0x0001000200000003 gives library context 1, user context
    // 0x00010002 (the library id is its upper half) and counter 3. The map is searched with the
    // whole id. On failure `error` is set and the references already taken stay in the fields, for
    // the destructor to return.
    HeldRequest(s64 request_id, const char* function) {
        context = getLibraryContext(static_cast<s32>(request_id >> 48));
        if (!context) {
            if (Common::Log::ShouldLog(Common::Log::Level::err)) {
                LogAt(Common::Log::Level::err, function, __LINE__,
                      fmt::format("No library context for request id {:#x}", request_id));
            }
            error = ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND;
            return;
        }
        user = GetUserContext(*context, static_cast<s32>(request_id >> 32));
        if (!user) {
            if (Common::Log::ShouldLog(Common::Log::Level::err)) {
                LogAt(Common::Log::Level::err, function, __LINE__,
                      fmt::format("No user context for request id {:#x}", request_id));
            }
            error = ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND;
            return;
        }
        // The lookup and the count go under one lock. Otherwise deleteRequest could see no other
        // user and erase the request between the two.
        std::scoped_lock lock{context->lock};
        const auto it = user->requests.find(request_id);
        if (it == user->requests.end()) {
            if (Common::Log::ShouldLog(Common::Log::Level::err)) {
                LogAt(Common::Log::Level::err, function, __LINE__, fmt::format("No request with id {:#x}", request_id));
            }
            error = ORBIS_NP_WEBAPI2_ERROR_REQUEST_NOT_FOUND;
            return;
        }
        request = it->second;
        ++request->user_count;
    }
    // Runs after a failed lookup too, so each field is tested. The library context goes last
    // because RemoveUser still needs it for the other two counts.
    ~HeldRequest() {
        if (request) {
            RemoveUser(*context, request->user_count);
        }
        if (user) {
            RemoveUser(*context, user->user_count);
        }
        if (context) {
            releaseLibraryContext(context);
        }
    }
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;

    // A lock on this mutex must be declared after the HeldRequest, so that it is released before
    // the destructor gives up the context that owns the mutex.
    std::recursive_mutex& Lock() const {
        return context->lock;
    }

    LibraryContextRef context;
    UserContextRef user;
    RequestRef request;
    s32 error = 0;
};

// Request::Abort, under the lock: a transfer in flight is ended in libSceHttp2.
s32 AbortLocked(Request& request) {
    if (request.aborted) {
        return 0;
    }
    // Set before the HTTP/2 call and kept even if that fails, so the next CheckRequestStatus still
    // reports the abort.
    request.aborted = true;
    // An idle request, or one whose HTTP/2 request does not exist yet (id 0), has no transfer to
    // end; the flag alone stops it at its next status check.
    if (request.send_state == Request::kTransferring && request.http_request_id != 0) {
        const s32 result = Http2::sceHttp2AbortRequest(request.http_request_id);
        if (result < 0) {
            LOG_ERROR(Lib_NpWebApi2, "Failed to abort http request, error = {:#x}", result);
            return result;
        }
    }
    return 0;
}

// checkRequestStatus, under the lock. A timeout wins over the abort it causes.
s32 CheckRequestStatus(const Request& request, const char* function) {
    if (request.expired) {
        if (Common::Log::ShouldLog(Common::Log::Level::err)) {
            LogAt(Common::Log::Level::err, function, __LINE__, "Request timed out");
        }
        return ORBIS_NP_WEBAPI2_ERROR_TIMEOUT;
    }
    if (request.aborted) {
        if (Common::Log::ShouldLog(Common::Log::Level::err)) {
            LogAt(Common::Log::Level::err, function, __LINE__, "Request aborted");
        }
        return ORBIS_NP_WEBAPI2_ERROR_ABORTED;
    }
    return 0;
}

// Arms the deadline once: an end_time of 0 means none is running, a timeout of 0 means none is
// wanted. A running deadline is not moved. With Now() at 5000000 and a timeout of 2000000,
// end_time becomes 7000000.
void StartDeadline(HeldRequest& held) {
    std::scoped_lock lock{held.Lock()};
    if (held.request->timeout != 0 && held.request->end_time == 0) {
        held.request->end_time = Now() + held.request->timeout;
    }
}

// Request::CreateHttpRequest: the HTTP/2 request, then Content-Type, the bearer token and the
// game's headers.
s32 CreateHttpRequest(HeldRequest& held, const std::string& base) {
    Request& request = *held.request;
    // Plain joining is enough because createRequest has refused any path that does not begin with
    // '/'.
    const std::string url = base + request.path;
    const std::string method = request.method.empty() ? "UNKNOWN" : request.method;
    const s32 id = Http2::sceHttp2CreateRequestWithURL(held.user->http_template_id, method.c_str(), url.c_str(),
                                                       request.content_length);
    if (id < 0) {
        LOG_ERROR(Lib_NpWebApi2, "Failed to create Http2 request, error = {:#x}", id);
        return id;
    }
    std::string content_type;
    std::vector<Request::HttpRequestHeader> headers;
    {
        // The id is stored before any header is added, so that deleting the request also deletes
        // the HTTP/2 request when a later step fails. The texts are copied to let the HTTP/2 calls
        // below run without the lock.
        std::scoped_lock lock{held.Lock()};
        request.http_request_id = id;
        content_type = request.content_type;
        headers = request.http_headers;
    }
    s32 result = Http2::sceHttp2AddRequestHeader(id, "Content-Type", content_type.c_str(), 0);
    if (result < 0) {
        LOG_ERROR(Lib_NpWebApi2, "Failed to add Content-Type request header, error = {:#x}", result);
        return result;
    }
    const std::string token = NpHandler::GetInstance().GetBearerToken(held.user->user_id);
    // Without a token the request still goes out, just with no Authorization header; the same
    // holds when the token is withheld below.
    if (token.empty()) {
        LOG_WARNING(Lib_NpWebApi2, "Failed to add Authorization request header");
    } else if (!NpWebApi::MayCarryBearerToken(base)) {
        // A token sent in the clear to another machine could be read on the way.
        LOG_WARNING(Lib_NpWebApi2, "bearer token withheld: the web-API base '{}' is neither https nor loopback",
                    Http::RedactUrlForLog(base));
    } else {
        const std::string value = "Bearer " + token;
        result = Http2::sceHttp2AddRequestHeader(id, "Authorization", value.c_str(), 0);
        if (result < 0) {
            LOG_WARNING(Lib_NpWebApi2, "Failed to add Authorization request header");
        }
    }
    // The game's headers are added in the order they were given, and the first failure ends the
    // loop. Values of secret headers are masked in the log.
    for (const auto& header : headers) {
        const s32 added =
            Http2::sceHttp2AddRequestHeader(id, header.field_name.c_str(), header.field_value.c_str(), 0);
        if (added < 0) {
            LOG_ERROR(Lib_NpWebApi2, "Failed to add request header, name = {}, value = {}, error = {:#x}",
                      header.field_name, Http::IsSecretHeaderName(header.field_name) ? "***" : header.field_value,
                      added);
            return added;
        }
    }
    return result;
}

// Request::SendHttpRequest. The body is gathered until the declared length is reached and then
// goes out in one transfer: libSceHttp2 takes a request's body once. A request without body goes
// out on its first send. Later sends transfer nothing.
s32 SendHttpRequest(HeldRequest& held, const void* data, u64 size) {
    Request& request = *held.request;
    if (request.transferred) {
        return 0;
    }
    if (request.content_length != 0) {
        // The subtraction cannot wrap: sent_data grows only by this capped amount and so never
        // exceeds content_length.
        const u64 n = std::min(request.content_length - request.sent_data, size);
        if (data != nullptr && n != 0) {
            const std::size_t at = request.body.size();
            request.body.resize(at + n);
            // If the guest memory cannot be read, the buffer shrinks back and sent_data stays as
            // it was. Both keep the same count, and the game can send the same piece again.
            if (!GuestCopy::CopyFromGuest(request.body.data() + at, data, n)) {
                request.body.resize(at);
                return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
            }
            request.sent_data += n;
        }
        if (request.sent_data < request.content_length) {
            return 0;
        }
        const s32 set = Http2::sceHttp2SetRequestContentLength(request.http_request_id, request.content_length);
        if (set < 0) {
            LOG_ERROR(Lib_NpWebApi2, "Failed to set content length, error = {:#x}", set);
            return set;
        }
    }
    // A request with a declared length of 0 arrives here with an empty body and passes null and 0.
    const s32 result = Http2::sceHttp2SendRequest(request.http_request_id,
                                                  request.body.empty() ? nullptr : request.body.data(),
                                                  request.body.size());
    if (result < 0) {
        LOG_ERROR(Lib_NpWebApi2, "Failed to send request, error = {:#x}", result);
        return result;
    }
    // Set only on success. After a failed send the gathered body is kept, and the next sendRequest
    // tries the transfer again without needing more data.
    request.transferred = true;
    request.body.clear();
    request.body.shrink_to_fit();
    return result;
}

} // namespace

namespace Detail {

// Goes on when one abort fails. The requests stay in the map, and calls that hold them learn of
// the abort at their next status check.
void AbortAllRequests(LibraryContext& context, UserContext& user) {
    std::scoped_lock lock{context.lock};
    for (auto& [id, request] : user.requests) {
        AbortLocked(*request);
    }
}

// The answer holds only while nobody can take a new reference; a caller that acts on it must keep
// the context lock itself, which the recursive mutex permits.
bool HasBusyRequests(LibraryContext& context, UserContext& user) {
    std::scoped_lock lock{context.lock};
    return std::any_of(user.requests.begin(), user.requests.end(),
                       [](const auto& entry) { return entry.second->user_count > 0; });
}

// The HTTP/2 requests are deleted first because their ids are lost with the map entries. An id of
// 0 means none was created.
void DeleteAllRequests(UserContext& user) {
    for (auto& [id, request] : user.requests) {
        if (request->http_request_id != 0) {
            Http2::sceHttp2DeleteRequest(request->http_request_id);
        }
    }
    user.requests.clear();
}

// Takes the lock again although the caller has it, which works only because the mutex is
// recursive.
void CheckRequestTimeouts(LibraryContext& context, UserContext& user) {
    std::scoped_lock lock{context.lock};
    for (auto& [id, request] : user.requests) {
        const u64 now = Now();
        // The comparison is strict: a request with end_time 7000000 expires at 7000001, not at
        // 7000000. Requests between operations have an end_time of 0 and are passed over.
        if (!request->expired && request->end_time != 0 && request->end_time < now) {
            // Set even when the request was aborted before, so CheckRequestStatus then reports the
            // timeout.
            request->expired = true;
            AbortLocked(*request);
        }
    }
}

} // namespace Detail

// Only records the request; the HTTP/2 request is created by sendRequest. Guest texts are read and
// checked before the context lock is taken, and a refused argument leaves no entry in the map.
s32 createRequest(s32 user_ctx_id, const char* api_group, const char* path, const char* method,
                  const OrbisNpWebApi2ContentParameter* content_parameter, bool multipart, s64* request_id) {
    HeldUserContext held{user_ctx_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    const std::string group = ReadText(api_group);
    if (group.size() > kMaxApiGroup) {
        LOG_ERROR(Lib_NpWebApi2, "API group is too long");
        return ORBIS_NP_WEBAPI2_ERROR_PARAMETER_TOO_LONG;
    }
    // The path follows the base directly: anything but an absolute path would move the request, and
    // the user's bearer token with it, to another host ("@evil/x").
    const std::string target = ReadText(path);
    if (!NpWebApi::IsSafeRequestPath(target)) {
        LOG_ERROR(Lib_NpWebApi2, "refused path '{}': it must begin with '/' and hold no CR, LF or space",
                  Http::RedactUrlForLog(target));
        return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
    }
    OrbisNpWebApi2ContentParameter content{};
    // A null content parameter is allowed and means no body: the length stays 0 and the content
    // type empty. One that is given but unreadable is an error.
    if (content_parameter != nullptr && !GuestCopy::CopyFromGuest(&content, content_parameter, sizeof(content))) {
        return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
    }
    auto request = std::make_shared<Request>();
    request->parent_ctx = held.context.get();
    request->api_group = group;
    request->path = target;
    request->method = ReadText(method);
    request->multipart_supported = multipart;
    if (content_parameter != nullptr) {
        request->content_length = content.content_length;
        request->content_type = ReadText(content.content_type);
    }
    s64 id;
    {
        // The lock is held from the search for a free id to the insertion, so no other call can
        // take the same id in between.
        std::scoped_lock lock{held.context->lock};
        const u64 base = static_cast<u64>(static_cast<u32>(user_ctx_id)) << 32;
        // User context 0x00010002 with the counter at 5 gets id 0x0001000200000006. Once the
        // counter has wrapped, a low half may still belong to a living request of this user
        // context; the loop then takes the next one.
        do {
            u64 last = g_current_request_id.load();
            u64 low;
            do {
                // The sum is 64 bits wide, so 0xFFFFFFFF + 1 is seen as too large and gives 1. The
                // low half is therefore never 0.
                low = last + 1 > kMaxRequestLow ? 1 : last + 1;
            } while (!g_current_request_id.compare_exchange_weak(last, low));
            id = static_cast<s64>(base | low);
        } while (held.user->requests.contains(id));
        request->id = id;
        held.user->requests.emplace(id, std::move(request));
    }
    if (request_id != nullptr) {
        GuestCopy::StoreToGuest(request_id, id);
    }
    return 0;
}

// Headers are appended without looking for duplicates: a name added twice is sent twice.
s32 addHttpRequestHeader(s64 request_id, const char* field_name, const char* field_value) {
    HeldRequest held{request_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    std::string name = ReadText(field_name);
    std::string value = ReadText(field_value);
    std::scoped_lock lock{held.Lock()};
    // sendRequest sets this flag at its start and copies the list only once, so a header added
    // later would never go out.
    if (held.request->sent) {
        LOG_ERROR(Lib_NpWebApi2, "Request is already sent");
        return ORBIS_NP_WEBAPI2_ERROR_AFTER_SEND;
    }
    // The game gets 0 as if the header had been added; only the log tells that it was skipped.
    if (held.context->type != LibraryContext::Internal && IsReservedHeaderName(name)) {
        LOG_WARNING(Lib_NpWebApi2, "This is not an internal context, skipping field name {}", name);
        return 0;
    }
    held.request->http_headers.push_back({std::move(name), std::move(value)});
    return 0;
}

// Does not move a deadline already running. The new value counts from the next sendRequest or
// readData that finds none armed.
s32 setRequestTimeout(s64 request_id, u32 timeout) {
    HeldRequest held{request_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    std::scoped_lock lock{held.Lock()};
    held.request->timeout = timeout;
    return 0;
}

// Called once or repeatedly until the declared length is reached. The first call creates the
// HTTP/2 request, and the one that completes the body also fetches the response headers and
// status. The lock is taken only around state changes, never across a transfer, so abortRequest
// can get in at any time.
s32 sendRequest(s64 request_id, s32 part_index, const void* data, u64 data_size,
                OrbisNpWebApi2ResponseInformationOption* resp_info_option) {
    HeldRequest held{request_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    Request& request = *held.request;
    StartDeadline(held);
    if (part_index == 0 && request.multipart_supported) {
        LOG_ERROR(Lib_NpWebApi2, "part_index 0 is prohibited for multipart requests");
        return ORBIS_NP_WEBAPI2_ERROR_PROHIBITED_FUNCTION_CALL;
    }
    {
        std::scoped_lock lock{held.Lock()};
        // Freezes the header list from here on, even if this send fails further down.
        request.sent = true;
        // While the HTTP/2 request is being created the state is idle, so an abort only sets the
        // flag. The check after kTransferring is set then picks it up.
        request.send_state = Request::kIdle;
        if (const s32 status = CheckRequestStatus(request, __func__); status != 0) {
            return status;
        }
    }
    if (!KqNetSettingsImpl::GetInstance().IsPeloNetEnabled()) {
        LOG_INFO(Lib_NpWebApi2, "Cannot send request, you are not signed in to peloNet");
        return ORBIS_NP_WEBAPI2_ERROR_NOT_SIGNED_IN;
    }
    if (request.http_request_id == 0) {
        const std::string base = KqNetSettingsImpl::GetInstance().GetPeloNetWebApiServer();
        if (const s32 result = CreateHttpRequest(held, base); result < 0) {
            return result;
        }
    }
    {
        // The state change and the check share one lock. An abort that came earlier is seen here;
        // one that comes later finds kTransferring and ends the transfer in libSceHttp2. With two
        // separate locks, one could slip through between them.
        std::scoped_lock lock{held.Lock()};
        request.send_state = Request::kTransferring;
        if (const s32 status = CheckRequestStatus(request, __func__); status != 0) {
            return status;
        }
    }
    s32 result = 0;
    if (!request.multipart_supported) {
        result = SendHttpRequest(held, data, data_size);
    }
    // While part of the body is still missing there is no response to ask for, and the call
    // returns 0.
    if (result >= 0 && request.sent_data == request.content_length) {
        char* headers = nullptr;
        u64 header_size = 0;
        result = Http2::sceHttp2GetAllResponseHeaders(request.http_request_id, &headers, &header_size);
        if (result < 0) {
            LOG_ERROR(Lib_NpWebApi2, "Failed to get response headers, error = {:#x}", result);
        } else {
            {
                // Only the pointer and the size are kept, not a copy; getHttpResponseHeaderData
                // later searches this same block.
                std::scoped_lock lock{held.Lock()};
                request.http_response_headers = headers;
                request.http_response_header_size = header_size;
            }
            s32 status = 0;
            result = Http2::sceHttp2GetStatusCode(request.http_request_id, &status);
            if (result < 0) {
                LOG_ERROR(Lib_NpWebApi2, "Failed to get http status code, error = {:#x}", result);
            } else {
                if (resp_info_option != nullptr) {
                    GuestCopy::StoreToGuest(&resp_info_option->http_status, status);
                }
                // The game gets the plain status through the option, and errors in the return
                // value as well: 404 gives the base combined with 0x194. Anything below 400,
                // redirects included, returns 0.
                result = status >= 400 ? static_cast<s32>(kHttpStatusErrorBase | static_cast<u32>(status)) : 0;
            }
        }
    }
    std::scoped_lock lock{held.Lock()};
    // Back to idle first, so that an abort from now on does not reach for a finished transfer.
    // Expiry and abort then take precedence over the result, which may only be the error they
    // caused.
    request.send_state = Request::kIdle;
    if (const s32 status = CheckRequestStatus(request, __func__); status != 0) {
        return status;
    }
    // Disarms the deadline, so the next send or read gets the full timeout again.
    request.end_time = 0;
    return result;
}

// Follows the same steps as the transfer in sendRequest, with a deadline of its own. The result of
// sceHttp2ReadData is returned unchanged unless the request expired or was aborted.
s32 readData(s64 request_id, void* data, u64 size) {
    HeldRequest held{request_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    Request& request = *held.request;
    StartDeadline(held);
    {
        std::scoped_lock lock{held.Lock()};
        request.send_state = Request::kTransferring;
        if (const s32 status = CheckRequestStatus(request, __func__); status != 0) {
            return status;
        }
    }
    // Runs without the lock: holding it would keep abortRequest and CheckRequestTimeouts waiting
    // until the read ended by itself.
    const s32 result = Http2::sceHttp2ReadData(request.http_request_id, data, size);
    std::scoped_lock lock{held.Lock()};
    request.send_state = Request::kIdle;
    if (const s32 status = CheckRequestStatus(request, __func__); status != 0) {
        return status;
    }
    request.end_time = 0;
    return result;
}

// Copies what fits, fills the rest with zeros and reports the full length. For "application/json"
// (16 bytes), a buffer of 8 gets 8 bytes and the reported size is 16; a buffer of 32 gets 16 bytes
// and 16 zeros. With 16 bytes or fewer there is no terminator. A null `value` asks for the length
// only.
s32 copyHttpResponseHeaderValue(const char* block, u64 block_size, const char* field_name, char* value,
                                u64 value_size, u64* value_size_out) {
    const char* found = nullptr;
    u64 length = 0;
    if (const s32 result = Http::sceHttpParseResponseHeader(block, block_size, field_name, &found, &length);
        result < 0) {
        return result;
    }
    if (value != nullptr) {
        const u64 copied = std::min(length, value_size);
        if (copied != 0 && !GuestCopy::CopyToGuest(value, found, copied)) {
            return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
        }
        static constexpr char kZeros[4096] = {};
        // Fills in blocks: 10000 remaining bytes take writes of 4096, 4096 and 1808. Nothing is
        // written when the value filled the buffer.
        for (u64 at = copied; at < value_size;) {
            const u64 n = std::min<u64>(sizeof(kZeros), value_size - at);
            if (!GuestCopy::CopyToGuest(value + at, kZeros, n)) {
                return ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;
            }
            at += n;
        }
    }
    if (value_size_out != nullptr) {
        GuestCopy::StoreToGuest(value_size_out, length);
    }
    return 0;
}

s32 getHttpResponseHeaderData(s64 request_id, const char* field_name, char* value, u64 value_size,
                              u64* value_size_out) {
    HeldRequest held{request_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    const char* block;
    u64 block_size;
    {
        // Pointer and size are read together under the lock, then searched without it. The
        // reference in `held` makes deleteRequest wait before it deletes the HTTP/2 request
        // meanwhile.
        std::scoped_lock lock{held.Lock()};
        block = held.request->http_response_headers;
        block_size = held.request->http_response_header_size;
    }
    return copyHttpResponseHeaderValue(block, block_size, field_name, value, value_size, value_size_out);
}

// Returns without waiting for the call it interrupts; that call reports the abort itself at its
// next status check.
s32 abortRequest(s64 request_id) {
    HeldRequest held{request_id, __func__};
    if (held.error != 0) {
        return held.error;
    }
    std::scoped_lock lock{held.Lock()};
    return AbortLocked(*held.request);
}

// Manages its references by hand because it must drop the lock while waiting. The calling thread
// must not already hold the context lock: the recursive mutex would stay locked during the sleep
// and the other users could never finish.
s32 deleteRequest(s64 request_id) {
    LibraryContextRef context = getLibraryContext(static_cast<s32>(request_id >> 48));
    if (!context) {
        LOG_ERROR(Lib_NpWebApi2, "No library context for request id {:#x}", request_id);
        return ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND;
    }
    s32 result = 0;
    s32 http_request_id = 0;
    {
        std::unique_lock lock{context->lock};
        UserContextRef user = GetUserContext(*context, static_cast<s32>(request_id >> 32));
        if (!user) {
            LOG_ERROR(Lib_NpWebApi2, "No user context for request id {:#x}", request_id);
            result = ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND;
        } else if (const auto it = user->requests.find(request_id); it == user->requests.end()) {
            LOG_ERROR(Lib_NpWebApi2, "No request with id {:#x}", request_id);
            result = ORBIS_NP_WEBAPI2_ERROR_REQUEST_NOT_FOUND;
        } else if (it->second->deleting) {
            LOG_ERROR(Lib_NpWebApi2, "Request with id {:#x} is already being deleted", request_id);
            result = ORBIS_NP_WEBAPI2_ERROR_REQUEST_NOT_FOUND;
        } else {
            const RequestRef request = it->second;
            ++request->user_count;
            request->deleting = true;
            // Ends a transfer in flight, so that the calls holding the request return soon instead
            // of at the end of their transfer.
            AbortLocked(*request);
            // A count of 1 is this call's own reference. The lock is dropped for the 50 ms sleep
            // because the other users need it to finish and to give back theirs.
            while (request->user_count > 1) {
                lock.unlock();
                SleepUs(kDeleteWaitUs);
                lock.lock();
            }
            // Erased by id, since the map may have changed during the waits. The local reference
            // keeps the request alive for the two lines below.
            user->requests.erase(request_id);
            --request->user_count;
            http_request_id = request->http_request_id;
        }
        if (user) {
            --user->user_count;
        }
    }
    // Comes after the block above so that the mutex is unlocked before the context owning it is
    // released. The HTTP/2 request is deleted last, outside the lock, when no call uses it any
    // more.
    releaseLibraryContext(context);
    if (http_request_id != 0) {
        Http2::sceHttp2DeleteRequest(http_request_id);
    }
    return result;
}

s32 internalPreSendCallback(s32 http_request_id, s32 ssl_id, void*, void* user_arg) {
    LOG_ERROR(Lib_NpWebApi2, "Unimplemented, http_request_id = {:#x}, ssl_id = {:#x}, user_ctx_id = {:#x}",
              http_request_id, ssl_id, static_cast<s32>(reinterpret_cast<std::intptr_t>(user_arg)));
    return 0;
}

} // namespace Libraries::Np::NpWebApi2
