// The object core of libSceNpWebApi: library contexts, the user contexts inside them, handles and
// their timers, requests carried out over the guest HTTP library, the timeout sweep and the
// per-thread last web-API error.
//
// Every operation runs on the calling game thread. Locks: `g_global_mutex` (the context table) before
// a context's `contextLock` (everything inside the context); both recursive. Lookups hand out
// objects with a reference (`userCount`) that the operation drops before it returns; deletion marks
// an object and waits (unlocked, in 50 ms sleeps) until only its own reference is left. The HTTP
// library is called without the context lock, except for aborts and deletions, which take its own
// lock after ours and never call back.
//
// Push events: the session handler's reader thread queues them (`g_push_mutex`, held only to append
// or to take the whole queue); `DrainPushEvents` delivers them on the game thread inside
// sceNpCheckCallback. The drain chooses its calls under the global and context locks and makes
// them with no lock held, so a callback may unregister, delete or terminate anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_types.h"
#include "core/libraries/np/np_web_api/np_web_api_text.h"

namespace Libraries::Np::NpWebApi {

inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80552902);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_INVALID_LIB_CONTEXT_ID = static_cast<s32>(0x80552903);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND = static_cast<s32>(0x80552904);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND = static_cast<s32>(0x80552905);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_REQUEST_NOT_FOUND = static_cast<s32>(0x80552906);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_NOT_SIGNED_IN = static_cast<s32>(0x80552907);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_INVALID_CONTENT_PARAMETER = static_cast<s32>(0x80552908);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_ABORTED = static_cast<s32>(0x80552909);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_ALREADY_EXIST = static_cast<s32>(0x8055290A);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_PUSH_EVENT_FILTER_NOT_FOUND = static_cast<s32>(0x8055290B);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_PUSH_EVENT_CALLBACK_NOT_FOUND = static_cast<s32>(0x8055290C);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND = static_cast<s32>(0x8055290D);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_SERVICE_PUSH_EVENT_FILTER_NOT_FOUND = static_cast<s32>(0x8055290E);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_SERVICE_PUSH_EVENT_CALLBACK_NOT_FOUND = static_cast<s32>(0x8055290F);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_SIGNED_IN_USER_NOT_FOUND = static_cast<s32>(0x80552910);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_BUSY = static_cast<s32>(0x80552911);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_BUSY = static_cast<s32>(0x80552912);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_REQUEST_BUSY = static_cast<s32>(0x80552913);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_HANDLE_BUSY = static_cast<s32>(0x80552919);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_MAX = static_cast<s32>(0x8055291A);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_MAX = static_cast<s32>(0x8055291B);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_EXTD_PUSH_EVENT_FILTER_NOT_FOUND = static_cast<s32>(0x8055291C);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_EXTD_PUSH_EVENT_CALLBACK_NOT_FOUND = static_cast<s32>(0x8055291D);
inline constexpr s32 ORBIS_NP_WEBAPI_ERROR_TIMEOUT = static_cast<s32>(0x8055291F);

enum OrbisNpWebApiHttpMethod : s32 {
    ORBIS_NP_WEBAPI_HTTP_METHOD_GET = 0,
    ORBIS_NP_WEBAPI_HTTP_METHOD_POST = 1,
    ORBIS_NP_WEBAPI_HTTP_METHOD_PUT = 2,
    ORBIS_NP_WEBAPI_HTTP_METHOD_DELETE = 3,
    ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH = 4,
};
/// The enumerator's name, empty for a value outside 0 to 4.
std::string_view MethodName(s32 method);

// Guest records (PS4 layouts).
struct OrbisNpWebApiContentParameter {
    u64 contentLength;
    const char* pContentType;
    u8 reserved[16];
};
static_assert(sizeof(OrbisNpWebApiContentParameter) == 32);

struct OrbisNpWebApiIntCreateRequestExtraArgs {
    void* unk_0;
    void* unk_1;
    void* unk_2;
};
static_assert(sizeof(OrbisNpWebApiIntCreateRequestExtraArgs) == 24);

struct OrbisNpWebApiHttpHeader {
    char* pName;
    char* pValue;
};
static_assert(sizeof(OrbisNpWebApiHttpHeader) == 16);

struct OrbisNpWebApiMultipartPartParameter {
    OrbisNpWebApiHttpHeader* pHeaders;
    u64 headerNum;
    u64 contentLength;
};
static_assert(sizeof(OrbisNpWebApiMultipartPartParameter) == 24);

struct OrbisNpWebApiResponseInformationOption {
    s32 httpStatus;
    char* pErrorObject;
    u64 errorObjectSize;
    u64 responseDataSize;
};
static_assert(sizeof(OrbisNpWebApiResponseInformationOption) == 32);

using OrbisNpWebApiNotificationCallback = void (*)(s32 userCtxId, s32 callbackId, const char* pNpServiceName,
                                                   u32 npServiceLabel, void* pUserArg);

// Push-event records (PS4 layouts).
struct OrbisNpWebApiPushEventDataType {
    char val[65]; // at most 64 characters and a NUL
};
static_assert(sizeof(OrbisNpWebApiPushEventDataType) == 65);

struct OrbisNpWebApiPushEventFilterParameter {
    OrbisNpWebApiPushEventDataType dataType;
};
static_assert(sizeof(OrbisNpWebApiPushEventFilterParameter) == 65);

struct OrbisNpWebApiServicePushEventFilterParameter {
    OrbisNpWebApiPushEventDataType dataType;
};
static_assert(sizeof(OrbisNpWebApiServicePushEventFilterParameter) == 65);

struct OrbisNpWebApiExtdPushEventExtdDataKey {
    char val[33]; // NUL-terminated unless it fills all 33 bytes
};
static_assert(sizeof(OrbisNpWebApiExtdPushEventExtdDataKey) == 33);

struct OrbisNpWebApiExtdPushEventFilterParameter {
    OrbisNpWebApiPushEventDataType dataType;
    OrbisNpWebApiExtdPushEventExtdDataKey* pExtdDataKey;
    u64 extdDataKeyNum;
};
static_assert(sizeof(OrbisNpWebApiExtdPushEventFilterParameter) == 88);
static_assert(offsetof(OrbisNpWebApiExtdPushEventFilterParameter, pExtdDataKey) == 72);

struct OrbisNpWebApiExtdPushEventExtdData {
    OrbisNpWebApiExtdPushEventExtdDataKey extdDataKey;
    char* pData; // the value's bytes, not NUL-terminated
    u64 dataLen;
};
static_assert(sizeof(OrbisNpWebApiExtdPushEventExtdData) == 56);
static_assert(offsetof(OrbisNpWebApiExtdPushEventExtdData, pData) == 40);

struct PushPeerAddress {
    OrbisNpOnlineId onlineId;
    s32 platform;
};
static_assert(sizeof(PushPeerAddress) == 24);

using OrbisNpWebApiPushEventCallback = void (*)(s32 userCtxId, s32 callbackId, const PushPeerAddress* pTo,
                                                const PushPeerAddress* pFrom,
                                                const OrbisNpWebApiPushEventDataType* pDataType, const char* pData,
                                                u64 dataLen, void* pUserArg);
using OrbisNpWebApiServicePushEventCallback = void (*)(s32 userCtxId, s32 callbackId, const char* pNpServiceName,
                                                       u32 npServiceLabel, const PushPeerAddress* pTo,
                                                       const PushPeerAddress* pFrom,
                                                       const OrbisNpWebApiPushEventDataType* pDataType,
                                                       const char* pData, u64 dataLen, void* pUserArg);
/// Kept with a service callback, never called.
using OrbisNpWebApiInternalServicePushEventCallback = void (*)();
using OrbisNpWebApiInternalServicePushEventCallbackA = void (*)();
using OrbisNpWebApiExtdPushEventCallback = void (*)(s32 userCtxId, s32 callbackId, const char* pNpServiceName,
                                                    u32 npServiceLabel, const OrbisNpPeerAddressA* pTo,
                                                    const OrbisNpOnlineId* pToOnlineId, const OrbisNpPeerAddressA* pFrom,
                                                    const OrbisNpOnlineId* pFromOnlineId,
                                                    const OrbisNpWebApiPushEventDataType* pDataType, const char* pData,
                                                    u64 dataLen, const OrbisNpWebApiExtdPushEventExtdData* pExtdData,
                                                    u64 extdDataNum, void* pUserArg);
using OrbisNpWebApiExtdPushEventCallbackA = OrbisNpWebApiExtdPushEventCallback;

inline constexpr u32 kNoServiceLabel = 0xFFFFFFFFu;

struct OrbisNpWebApiContext;

struct OrbisNpWebApiPushEventFilter {
    s32 filterId = 0;
    std::vector<OrbisNpWebApiPushEventFilterParameter> filterParams;
    OrbisNpWebApiContext* parentContext = nullptr;
};

struct OrbisNpWebApiServicePushEventFilter {
    s32 filterId = 0;
    bool internal = false;
    std::vector<OrbisNpWebApiServicePushEventFilterParameter> filterParams;
    std::string npServiceName;
    u32 npServiceLabel = 0;
    OrbisNpWebApiContext* parentContext = nullptr;
};

struct OrbisNpWebApiExtendedPushEventFilter {
    s32 filterId = 0;
    bool internal = false;
    std::vector<OrbisNpWebApiExtdPushEventFilterParameter> filterParams;
    /// The key texts of each parameter, in parameter order.
    std::vector<std::vector<std::string>> extdDataKeys;
    std::string npServiceName;
    u32 npServiceLabel = 0;
    OrbisNpWebApiContext* parentContext = nullptr;
};

struct OrbisNpWebApiRegisteredPushEventCallback {
    s32 callbackId = 0;
    s32 filterId = 0;
    OrbisNpWebApiPushEventCallback cbFunc = nullptr;
    void* pUserArg = nullptr;
};

struct OrbisNpWebApiRegisteredServicePushEventCallback {
    s32 callbackId = 0;
    s32 filterId = 0;
    OrbisNpWebApiServicePushEventCallback cbFunc = nullptr;
    OrbisNpWebApiInternalServicePushEventCallback internalCbFunc = nullptr;
    OrbisNpWebApiInternalServicePushEventCallbackA internalCbFuncA = nullptr;
    void* pUserArg = nullptr;
};

struct OrbisNpWebApiRegisteredExtendedPushEventCallback {
    s32 callbackId = 0;
    s32 filterId = 0;
    OrbisNpWebApiExtdPushEventCallback cbFunc = nullptr;
    OrbisNpWebApiExtdPushEventCallbackA cbFuncA = nullptr;
    void* pUserArg = nullptr;
};

/// One push event as the session handler hands it over.
struct PushEventInput {
    s32 targetUserId = 0;
    std::string npServiceName;
    u32 npServiceLabel = 0;
    std::string dataType;
    std::string data;
    OrbisNpOnlineId fromOnlineId{};
    bool hasFrom = false;
    OrbisNpOnlineId toOnlineId{};
    bool hasTo = false;
    u64 fromAccountId = 0;
    u64 toAccountId = 0;
    std::vector<std::pair<std::string, std::string>> extdData;
};

struct OrbisNpWebApiRequest {
    struct MultipartPart {
        std::string rawHeaders;
        u64 contentLength = 0;
        std::string data;
        u64 sentSize = 0;
    };

    OrbisNpWebApiContext* parentContext = nullptr;
    s32 userCount = 0;
    s64 requestId = 0;
    std::string userApiGroup;
    std::string userPath;
    s32 userMethod = ORBIS_NP_WEBAPI_HTTP_METHOD_GET;
    u64 userContentLength = 0;
    std::string userContentType;
    std::vector<std::pair<std::string, std::string>> userHeaders;
    bool multipart = false;
    std::string multipartContentType;
    std::string multipartBoundary;
    std::vector<MultipartPart> multipartParts;
    bool aborted = false;
    bool sent = false;
    u32 requestTimeout = 0;
    u64 requestEndTime = 0;
    bool timedOut = false;
    u8 requestState = 0;
    // The read-ahead buffer: nothing fills it, so it stays empty.
    u64 remainingData = 0;
    u32 readOffset = 0;
    u8 data[64] = {};
    s32 http_connection_id = 0;
    s32 http_request_id = 0;
    s32 http_template_id = 0;
    /// The HTTP request was handed its body once; libSceHttp takes a request only once.
    bool http_sent = false;
};

struct OrbisNpWebApiUserContext {
    OrbisNpWebApiContext* parentContext = nullptr;
    s32 userCount = 0;
    s32 userCtxId = 0;
    s32 userId = 0;
    std::map<s64, std::shared_ptr<OrbisNpWebApiRequest>> requests;
    std::map<s32, OrbisNpWebApiRegisteredPushEventCallback> pushEventCallbacks;
    std::map<s32, OrbisNpWebApiRegisteredServicePushEventCallback> servicePushEventCallbacks;
    std::map<s32, OrbisNpWebApiRegisteredExtendedPushEventCallback> extendedPushEventCallbacks;
    bool deleted = false;
    OrbisNpWebApiNotificationCallback notificationCallbackFunction = nullptr;
    void* pNotificationCallbackUserArgs = nullptr;
};

struct OrbisNpWebApiHandle {
    s32 handleId = 0;
    bool aborted = false;
    bool deleted = false;
    s32 userCount = 0;
};

struct OrbisNpWebApiTimerHandle {
    s32 handleId = 0;
    u32 handleTimeout = 0; // µs, 0 = none
    u64 handleEndTime = 0; // process time (µs), 0 = not started
    bool timedOut = false;
};

struct OrbisNpWebApiContext {
    s32 type = 0;
    s32 userCount = 0;
    s32 libCtxId = 0;
    s32 libHttpCtxId = 0;
    std::recursive_mutex contextLock;
    std::map<s32, std::shared_ptr<OrbisNpWebApiUserContext>> userContexts;
    std::map<s32, std::shared_ptr<OrbisNpWebApiHandle>> handles;
    std::map<s32, OrbisNpWebApiTimerHandle> timerHandles;
    std::map<s32, OrbisNpWebApiPushEventFilter> pushEventFilters;
    std::map<s32, OrbisNpWebApiServicePushEventFilter> servicePushEventFilters;
    std::map<s32, OrbisNpWebApiExtendedPushEventFilter> extendedPushEventFilters;
    std::string name;
    bool terminated = false;
};

using ContextRef = std::shared_ptr<OrbisNpWebApiContext>;
using UserContextRef = std::shared_ptr<OrbisNpWebApiUserContext>;
using RequestRef = std::shared_ptr<OrbisNpWebApiRequest>;

// Library and library contexts.
s32 initializeLibrary();
s32 getCompiledSdkVersion();
s32 createLibraryContext(s32 libHttpCtxId, u64 poolSize, const char* name, s32 type);
/// The context with a new reference, or null (unknown, out of range, or terminated while `flag` is 0).
ContextRef findAndValidateContext(s32 libCtxId, s32 flag = 0);
void releaseContext(const ContextRef& context);
s32 terminateContext(s32 libCtxId);
s32 deleteContext(s32 libCtxId);

// User contexts.
s32 createUserContext(s32 libCtxId, s32 userId);
s32 createUserContextWithOnlineId(s32 libCtxId, const OrbisNpOnlineId* onlineId);
UserContextRef findUserContext(const ContextRef& context, s32 titleUserCtxId);
void releaseUserContext(const UserContextRef& userContext);
s32 deleteUserContext(s32 titleUserCtxId);
s32 registerNotificationCallback(s32 titleUserCtxId, OrbisNpWebApiNotificationCallback cbFunc, void* pUserArg);
s32 unregisterNotificationCallback(s32 titleUserCtxId);

// Handles and timeouts.
s32 createHandle(s32 libCtxId);
s32 getHandle(const ContextRef& context, s32 handleId, std::shared_ptr<OrbisNpWebApiHandle>* out);
void releaseHandle(const ContextRef& context, const std::shared_ptr<OrbisNpWebApiHandle>& handle);
s32 setHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout);
/// Starts the handle's timer (the push-event filters of a handle do so when they are created).
void startHandleTimer(const ContextRef& context, s32 handleId);
s32 abortHandle(s32 libCtxId, s32 handleId);
s32 deleteHandle(s32 libCtxId, s32 handleId);
/// Sweeps every timer at most once per millisecond of process time.
void checkTimeout();
s32 getLastWebApiError();

// Requests.
s32 createRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                  const OrbisNpWebApiContentParameter* pContentParameter,
                  const OrbisNpWebApiIntCreateRequestExtraArgs* pInternalArgs, s64* pRequestId, bool isMultipart);
s32 setRequestTimeout(s64 requestId, u32 timeout);
s32 abortRequest(s64 requestId);
s32 deleteRequest(s64 requestId);
s32 setMultipartContentType(s64 requestId, const char* pTypeName, const char* pBoundary);
s32 addMultipartPart(s64 requestId, const OrbisNpWebApiMultipartPartParameter* pParam, s32* pIndex);
s32 addHttpRequestHeaderInternal(s64 requestId, const char* pFieldName, const char* pValue);
s32 sendRequest(s64 requestId, s32 partIndex, const void* pData, u64 dataSize, s8 flag,
                OrbisNpWebApiResponseInformationOption* pRespInfoOption);
s32 readDataInternal(s64 requestId, void* pData, u64 size);
s32 getHttpStatusCodeInternal(s64 requestId, s32* out_status_code);
s32 getHttpResponseHeaderValueInternal(s64 requestId, const char* pFieldName, char* pValue, u64 valueSize,
                                       u64* pValueLength);

// Push-event filters and callbacks.
s32 createPushEventFilter(s32 libCtxId, const OrbisNpWebApiPushEventFilterParameter* pFilterParam,
                          u64 filterParamNum);
s32 createServicePushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
                                 const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam,
                                 u64 filterParamNum);
s32 createExtendedPushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
                                  const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam, u64 filterParamNum,
                                  bool internal);
s32 deletePushEventFilter(s32 libCtxId, s32 filterId);
s32 deleteServicePushEventFilter(s32 libCtxId, s32 filterId);
s32 deleteExtendedPushEventFilter(s32 libCtxId, s32 filterId);
s32 registerPushEventCallback(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiPushEventCallback cbFunc,
                              void* pUserArg);
s32 registerServicePushEventCallback(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiServicePushEventCallback cbFunc,
                                     OrbisNpWebApiInternalServicePushEventCallback intCbFunc,
                                     OrbisNpWebApiInternalServicePushEventCallbackA intCbFuncA, void* pUserArg);
s32 registerExtdPushEventCallback(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiExtdPushEventCallback cbFunc,
                                  OrbisNpWebApiExtdPushEventCallbackA cbFuncA, void* pUserArg);
s32 registerExtdPushEventCallbackA(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiExtdPushEventCallbackA cbFunc,
                                   void* pUserArg);
s32 unregisterPushEventCallback(s32 titleUserCtxId, s32 callbackId);
s32 unregisterServicePushEventCallback(s32 titleUserCtxId, s32 callbackId);
s32 unregisterExtdPushEventCallback(s32 titleUserCtxId, s32 callbackId);

/// The most events the queue holds: when the game never pumps, the oldest make room.
inline constexpr std::size_t kMaxQueuedPushEvents = 1024;
/// Queues a copy of `ev` (any thread).
void EnqueuePushEvent(const PushEventInput& ev);
/// Delivers every queued event to the matching callbacks (the game thread, in sceNpCheckCallback).
void DrainPushEvents();
/// Events dropped from a full queue since the process started.
u64 DroppedPushEventCount();

/// The code of `body` stored as this thread's last web-API error; 0 when there is none.
s32 captureWebApiError(const char* body, u64 len);

/// The process clock of every deadline (µs); tests put a clock of their own in its place.
using ProcessClock = u64 (*)();
void SetProcessClock(ProcessClock clock);

} // namespace Libraries::Np::NpWebApi
