// The object model of libSceNpWebApi2: library contexts, the user contexts inside them, push-event
// handles, filters, callbacks and push contexts, requests carried out over libSceHttp2, and the
// timeout check.
//
// Every operation runs on the calling game thread. Locks: `g_mutex` (the registry) before a library
// context's `lock` (everything that hangs from the context); both recursive, never taken the other
// way round. Lookups hand out objects with a reference (`user_count`) that the operation drops
// before it returns; deletion marks an object so that lookups stop finding it, then waits (with no
// lock held, in fixed sleeps) until only its own reference is left. Transfers run inside libSceHttp2
// without any of our locks; aborts reach it under the context lock (it never calls back).
//
// Push events are never delivered: filters, callbacks and push contexts are kept, not used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace Libraries::Np::NpWebApi2 {

inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80553402);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_INVALID_LIB_CONTEXT_ID = static_cast<s32>(0x80553403);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND = static_cast<s32>(0x80553404);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND = static_cast<s32>(0x80553405);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_REQUEST_NOT_FOUND = static_cast<s32>(0x80553406);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_NOT_SIGNED_IN = static_cast<s32>(0x80553407);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_INVALID_CONTENT_PARAMETER = static_cast<s32>(0x80553408);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_ABORTED = static_cast<s32>(0x80553409);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_ALREADY_EXIST = static_cast<s32>(0x8055340a);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_FILTER_NOT_FOUND = static_cast<s32>(0x8055340b);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_PUSH_EVENT_CALLBACK_NOT_FOUND = static_cast<s32>(0x8055340c);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_HANDLE_NOT_FOUND = static_cast<s32>(0x8055340d);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_PROHIBITED_FUNCTION_CALL = static_cast<s32>(0x80553414);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_PARAMETER_TOO_LONG = static_cast<s32>(0x80553416);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_MAX = static_cast<s32>(0x80553418);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_MAX = static_cast<s32>(0x80553419);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_AFTER_SEND = static_cast<s32>(0x8055341a);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_TIMEOUT = static_cast<s32>(0x8055341b);
inline constexpr s32 ORBIS_NP_WEBAPI2_ERROR_PUSH_CONTEXT_NOT_FOUND = static_cast<s32>(0x8055341c);

/// An error reply of the web-API server: this ORed with the HTTP status.
inline constexpr u32 kHttpStatusErrorBase = 0x82F00000u;

// Guest records (PS4 layouts).
struct OrbisNpWebApi2ContentParameter {
    u64 content_length;
    const char* content_type;
    u8 reserved[16];
};
static_assert(sizeof(OrbisNpWebApi2ContentParameter) == 32);

struct OrbisNpWebApi2IntInitializeArgs {
    s32 lib_http_ctx_id;
    s32 reserved;
    u64 pool_size;
    const char* name;
    u64 struct_size;
};
static_assert(sizeof(OrbisNpWebApi2IntInitializeArgs) == 32);

struct OrbisNpWebApi2IntInitialize2Args {
    s32 lib_http_ctx_id;
    s32 reserved;
    u64 pool_size;
    const char* name;
    u32 push_config_group;
    s32 reserved2;
    u64 struct_size;
};
static_assert(sizeof(OrbisNpWebApi2IntInitialize2Args) == 40);

struct OrbisNpWebApi2MemoryPoolStats {
    u64 pool_size;
    u64 max_inuse_size;
    u64 current_inuse_size;
    s32 reserved;
};
static_assert(sizeof(OrbisNpWebApi2MemoryPoolStats) == 32);

struct OrbisNpWebApi2PushEventDataType {
    char val[65];
};
static_assert(sizeof(OrbisNpWebApi2PushEventDataType) == 65);

struct OrbisNpWebApi2PushEventExtdDataKey {
    char val[33];
};
static_assert(sizeof(OrbisNpWebApi2PushEventExtdDataKey) == 33);

struct OrbisNpWebApi2PushEventFilterParameter {
    OrbisNpWebApi2PushEventDataType data_type;
    OrbisNpWebApi2PushEventExtdDataKey* extd_data_key;
    u64 extd_data_key_num;
};
static_assert(sizeof(OrbisNpWebApi2PushEventFilterParameter) == 88);
static_assert(offsetof(OrbisNpWebApi2PushEventFilterParameter, extd_data_key) == 72);

struct OrbisNpWebApi2PushEventPushContextId {
    char uuid[37];
};
static_assert(sizeof(OrbisNpWebApi2PushEventPushContextId) == 37);

struct OrbisNpWebApi2ResponseInformationOption {
    s32 http_status;
    s32 reserved;
    char* error_object;
    u64 error_object_size;
    u64 response_data_size;
};
static_assert(sizeof(OrbisNpWebApi2ResponseInformationOption) == 32);

enum class OrbisNpWebApi2PushEventPushContextCallbackType : s32 { Unknown = -1, Received = 0, Dropped = 1 };

struct OrbisNpWebApi2PushEventExtdData;

using OrbisNpWebApi2PushEventCallback = void (*)(s32, s32, const char*, u32, const OrbisNpPeerAddressA*,
                                                 const OrbisNpOnlineId*, const OrbisNpPeerAddressA*,
                                                 const OrbisNpOnlineId*, const OrbisNpWebApi2PushEventDataType*,
                                                 const char*, u64, const OrbisNpWebApi2PushEventExtdData*, u64, void*);
using OrbisNpWebApi2PushEventPushContextCallback =
    void (*)(s32, s32, const OrbisNpWebApi2PushEventPushContextId*, OrbisNpWebApi2PushEventPushContextCallbackType,
             const char*, u32, const OrbisNpPeerAddressA*, const OrbisNpOnlineId*, const OrbisNpPeerAddressA*,
             const OrbisNpOnlineId*, const OrbisNpWebApi2PushEventDataType*, const char*, u64,
             const OrbisNpWebApi2PushEventExtdData*, u64, void*);

/// The key of a push-context id: its first 8 bytes as a little-endian s64.
s64 PushContextKey(const OrbisNpWebApi2PushEventPushContextId& id);

struct LibraryContext;
struct UserContext;

struct PushEventHandle {
    s32 id = 0;
    u32 timeout = 0; // µs, 0 = none
    s32 user_count = 0;
    bool aborted = false;
    bool deleting = false;
    bool timed_out = false;
    u64 end_time = 0; // process time (µs), 0 = no deadline
};

struct PushEventFilter {
    s32 id = 0;
    u32 np_service_label = 0;
    bool internal = false;
    std::vector<OrbisNpWebApi2PushEventFilterParameter> filter_params;
    /// The keys of each parameter that has some; the copies in `filter_params` point into them.
    std::vector<std::vector<OrbisNpWebApi2PushEventExtdDataKey>> data_key_copy_storage;
    std::string np_service_name;
};

template <typename Callback>
struct RegisteredCallback {
    s32 id = 0;
    s32 filter_id = 0;
    Callback cb_func = nullptr;
    void* user_arg = nullptr;
    bool is_busy = false;
};
using PushEventCallback = RegisteredCallback<OrbisNpWebApi2PushEventCallback>;
using PushEventPushContextCallback = RegisteredCallback<OrbisNpWebApi2PushEventPushContextCallback>;

struct PushEventPushContext {
    static constexpr s32 kCallbackRunning = 2;
    s32 state = 0;
    u32 timeout = 5000;
    UserContext* parent_user_ctx = nullptr;
    u64 end_time = 0;
    u64 start_time = 0;
    OrbisNpWebApi2PushEventPushContextId id{};
    bool started = false;
};

struct Request {
    struct HttpRequestHeader {
        std::string field_name;
        std::string field_value;
    };
    static constexpr s32 kIdle = 0;
    static constexpr s32 kTransferring = 3;

    s64 id = 0;
    u64 content_length = 0;
    char* http_response_headers = nullptr; // libSceHttp's block, not owned
    u64 http_response_header_size = 0;
    s32 user_count = 0;
    s32 http_request_id = 0;
    u32 timeout = 0; // µs, 0 = none
    /// Body bytes gathered so far; they go out in one transfer once `content_length` is reached.
    u64 sent_data = 0;
    s32 send_state = kIdle;
    bool multipart_supported = false;
    bool sent = false;
    /// The body went to libSceHttp2 (it takes a request's body once).
    bool transferred = false;
    bool aborted = false;
    bool expired = false;
    bool deleting = false;
    u64 end_time = 0;
    LibraryContext* parent_ctx = nullptr;
    std::string api_group;
    std::string path;
    std::string method;
    std::string content_type;
    std::vector<HttpRequestHeader> http_headers;
    std::string body;
};

struct UserContext {
    s32 id = 0;
    s32 user_id = 0;
    s32 user_count = 0;
    s32 http_template_id = 0;
    bool deleting = false;
    bool push_contexts_busy = false;
    LibraryContext* parent_ctx = nullptr;
    std::string user_agent;
    std::map<s64, std::shared_ptr<Request>> requests;
    std::map<s32, std::unique_ptr<PushEventCallback>> push_event_callbacks;
    std::map<s64, std::unique_ptr<PushEventPushContext>> push_contexts;
    std::map<s32, std::unique_ptr<PushEventPushContextCallback>> push_context_callbacks;
};

struct LibraryContext {
    enum LibraryContextType : s32 { Debug = 0, Normal = 1, Internal = 2, Presence = 3 };

    s32 id = 0;
    s32 http_ctx_id = 0;
    s32 user_count = 0;
    LibraryContextType type = Normal;
    u64 pool_size = 0;
    bool deleting = false;
    std::recursive_mutex lock;
    std::string name;
    std::map<s32, std::shared_ptr<UserContext>> user_contexts;
    std::map<s32, std::shared_ptr<PushEventHandle>> push_event_handles;
    std::map<s32, std::unique_ptr<PushEventFilter>> push_event_filters;
};

using LibraryContextRef = std::shared_ptr<LibraryContext>;
using UserContextRef = std::shared_ptr<UserContext>;
using RequestRef = std::shared_ptr<Request>;

// Library contexts.
s32 createLibraryContext(s32 http_ctx_id, s32 type, u64 pool_size, const char* name);
/// The context with a reference added, or null (unknown or being deleted).
LibraryContextRef getLibraryContext(s32 lib_ctx_id);
void releaseLibraryContext(const LibraryContextRef& context);
s32 getMemoryPoolStats(s32 lib_ctx_id, OrbisNpWebApi2MemoryPoolStats* stats);
s32 terminateLibraryContext(s32 lib_ctx_id);

// User contexts.
s32 createUserContext(s32 lib_ctx_id, s32 user_id);
s32 deleteUserContext(s32 user_ctx_id);
/// The user context's user agent, empty when there is no such context (for tests and logs).
std::string userAgentOf(s32 user_ctx_id);

// Push-event handles, filters, callbacks and push contexts.
s32 createPushEventHandle(s32 lib_ctx_id);
s32 setHandleTimeout(s32 lib_ctx_id, s32 handle_id, u32 timeout);
s32 abortPushEventHandle(s32 lib_ctx_id, s32 handle_id);
s32 deletePushEventHandle(s32 lib_ctx_id, s32 handle_id);
s32 createPushEventFilter(s32 lib_ctx_id, s32 handle_id, const char* np_service_name, u32 np_service_label,
                          const OrbisNpWebApi2PushEventFilterParameter* filter_param, u64 filter_param_num,
                          bool internal);
s32 deletePushEventFilter(s32 lib_ctx_id, s32 filter_id);
s32 registerPushEventCallback(s32 user_ctx_id, s32 filter_id, OrbisNpWebApi2PushEventCallback cb_func,
                              void* user_arg);
s32 unregisterPushEventCallback(s32 user_ctx_id, s32 callback_id);
s32 registerPushContextCallback(s32 user_ctx_id, s32 filter_id, OrbisNpWebApi2PushEventPushContextCallback cb_func,
                                void* user_arg);
s32 unregisterPushContextCallback(s32 user_ctx_id, s32 callback_id);
s32 createPushContext(s32 user_ctx_id, OrbisNpWebApi2PushEventPushContextId* push_ctx_id);
s32 startPushContextCallback(s32 user_ctx_id, const OrbisNpWebApi2PushEventPushContextId* push_ctx_id);
s32 deletePushContext(s32 user_ctx_id, const OrbisNpWebApi2PushEventPushContextId* push_ctx_id);
/// Scans every deadline, at most once per 1000 µs of process time.
void checkTimeout();
/// The pump registered as "npwebapi2_push": this library delivers no push events.
void processPushEvents();

// Requests.
s32 createRequest(s32 user_ctx_id, const char* api_group, const char* path, const char* method,
                  const OrbisNpWebApi2ContentParameter* content_parameter, bool multipart, s64* request_id);
s32 addHttpRequestHeader(s64 request_id, const char* field_name, const char* field_value);
s32 setRequestTimeout(s64 request_id, u32 timeout);
s32 sendRequest(s64 request_id, s32 part_index, const void* data, u64 data_size,
                OrbisNpWebApi2ResponseInformationOption* resp_info_option);
s32 readData(s64 request_id, void* data, u64 size);
s32 getHttpResponseHeaderData(s64 request_id, const char* field_name, char* value, u64 value_size,
                              u64* value_size_out);
s32 abortRequest(s64 request_id);
s32 deleteRequest(s64 request_id);
/// getHttpResponseHeaderData's copy out of a raw response header block: the value of `field_name`
/// into `value` (value_size bytes, zero-filled first, no terminator when the value fills it) and its
/// length into `value_size_out`; either may be null. The HTTP library's parse error when absent.
s32 copyHttpResponseHeaderValue(const char* block, u64 block_size, const char* field_name, char* value,
                                u64 value_size, u64* value_size_out);
/// The pre-send callback each user context registers on its template; never called.
s32 internalPreSendCallback(s32 http_request_id, s32 ssl_id, void* data, void* user_arg);

/// The process clock of every deadline (µs); tests put a clock of their own in its place.
using ProcessClock = u64 (*)();
void SetProcessClock(ProcessClock clock);

/// The id counters, for tests that start them near their wrap; each holds the last id handed out
/// (the user context's low part, the request's low 32 bits).
struct IdCounters {
    s32 user_context;
    u64 request;
    s32 handle;
    s32 filter;
    s32 push_event_callback;
    s32 push_context_callback;
};
void SetIdCountersForTest(const IdCounters& counters);

} // namespace Libraries::Np::NpWebApi2
