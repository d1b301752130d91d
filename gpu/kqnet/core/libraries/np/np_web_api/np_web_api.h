// libSceNpWebApi's exports towards the game: library, user-context, handle, timeout, last-error,
// request, push-event filter and callback exports. Each checks its arguments, writes its log line, calls one operation of the
// object core (np_web_api_internal.h) and returns that operation's result unchanged. Exports run
// on whichever game thread calls them and take no lock of their own.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/types.h"
#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_web_api/np_web_api_internal.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpWebApi {

// The layout has fixed offsets: reserved fills the gap after the 4-byte id so that poolSize starts
// at offset 8, with name at 16 and structSize at 24.
struct OrbisNpWebApiIntInitializeArgs {
    u32 libHttpCtxId;
    u8 reserved[4];
    u64 poolSize;
    const char* name;
    u64 structSize;
};
// 4 + 4 + 8 + 8 + 8 = 32 with 8-byte pointers. A field added, dropped or resized stops the build
// here; swapping two fields of equal size would not be noticed.
static_assert(sizeof(OrbisNpWebApiIntInitializeArgs) == 32);

// On success the core returns a library context id from 1 to 0x7FFF, which later calls take as
// libCtxId. The core ignores poolSize, so no memory limit follows from it.
s32 sceNpWebApiInitialize(s32 libHttpCtxId, u64 poolSize);
s32 sceNpWebApiInitializeForPresence(s32 libHttpCtxId, u64 poolSize);
s32 sceNpWebApiVshInitialize(s32 libHttpCtxId, u64 poolSize);
s32 sceNpWebApiIntInitialize(const OrbisNpWebApiIntInitializeArgs* args);
// From FW_400 on the core marks the context terminated and blocks until other holders are done;
// below that level a context in use by another call is reported busy.
s32 sceNpWebApiTerminate(s32 libCtxId);

s32 sceNpWebApiCreateContext(s32 libCtxId, OrbisNpOnlineId* onlineId);
// The returned id carries its library context in the upper 16 bits, for example 0x00010001 for
// library context 1. A second context for the same userId in one library context is refused,
// except for userId -1.
s32 sceNpWebApiCreateContextA(s32 libCtxId, s32 userId);
// The user context's requests and callbacks go with it, so request ids made on it are no longer
// found afterwards.
s32 sceNpWebApiDeleteContext(s32 titleUserCtxId);
s32 sceNpWebApiCreateHandle(s32 libCtxId);
s32 sceNpWebApiDeleteHandle(s32 libCtxId, s32 handleId);
s32 sceNpWebApiAbortHandle(s32 libCtxId, s32 handleId);
// The timeout is in microseconds of the process clock, and 0 means none. The timer starts when an
// operation begins on the handle, not here. Below FW_300 handles have no timer entry, so the core
// answers that the handle was not found.
s32 sceNpWebApiSetHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout);
// A request or handle whose end time has passed is marked timed out and aborted in this sweep, so
// a timeout shows at the next sweep and not at the exact moment it lapses.
void sceNpWebApiCheckTimeout();
// Kept per thread: the code comes from replies handled on the calling thread, and a reply without
// a code leaves the older value in place.
s32 sceNpWebApiGetErrorCode();

// The 64-bit id stored through pRequestId has the user context id in its upper half and a counter
// in its lower half. The HTTP request itself is created at the first send.
s32 sceNpWebApiCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                             const OrbisNpWebApiContentParameter* pContentParameter, s64* pRequestId);
s32 sceNpWebApiCreateMultipartRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                                      s64* pRequestId);
s32 sceNpWebApiIntCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                                const OrbisNpWebApiContentParameter* pContentParameter,
                                const OrbisNpWebApiIntCreateRequestExtraArgs* pInternalArgs, s64* pRequestId);
s32 sceNpWebApiDeleteRequest(s64 requestId);
s32 sceNpWebApiAbortRequest(s64 requestId);
s32 sceNpWebApiSetRequestTimeout(s64 requestId, u32 timeout);
// Call this before the first send: the collected headers are handed over when that send creates
// the HTTP request.
s32 sceNpWebApiAddHttpRequestHeader(s64 requestId, const char* pFieldName, const char* pValue);
s32 sceNpWebApiSetMultipartContentType(s64 requestId, const char* pTypeName, const char* pBoundary);
// The index stored through pIndex counts from 1 in the order of adding, and it is the partIndex
// that the multipart send expects.
s32 sceNpWebApiAddMultipartPart(s64 requestId, const OrbisNpWebApiMultipartPartParameter* pParam, s32* pIndex);
s32 sceNpWebApiSendRequest(s64 requestId, const void* pData, u64 dataSize);
s32 sceNpWebApiSendRequest2(s64 requestId, const void* pData, u64 dataSize,
                            OrbisNpWebApiResponseInformationOption* pRespInfoOption);
// May be called several times for one part. It returns 0 without contacting the server until the
// parts added so far have all received their declared length.
s32 sceNpWebApiSendMultipartRequest(s64 requestId, s32 partIndex, const void* pData, u64 dataSize);
s32 sceNpWebApiSendMultipartRequest2(s64 requestId, s32 partIndex, const void* pData, u64 dataSize,
                                     OrbisNpWebApiResponseInformationOption* pRespInfoOption);
// Returns the number of bytes read, 0 at the end of the body or a negative error. One call may
// deliver less than size, so a full read takes a loop.
s32 sceNpWebApiReadData(s64 requestId, void* pData, u64 size);
s32 sceNpWebApiGetHttpStatusCode(s64 requestId, s32* out_status_code);
// Writes at most valueSize - 1 characters and a terminator. A header that is absent is no error:
// the text is empty and the result is 0.
s32 sceNpWebApiGetHttpResponseHeaderValue(s64 requestId, const char* pFieldName, char* pValue, u64 valueSize);
// The length leaves out the terminator, so a buffer for the value needs one byte more.
s32 sceNpWebApiGetHttpResponseHeaderValueLength(s64 requestId, const char* pFieldName, u64* pValueLength);

s32 sceNpWebApiCreatePushEventFilter(s32 libCtxId, const OrbisNpWebApiPushEventFilterParameter* pFilterParam,
                                     u64 filterParamNum);
// handleId must name a handle of the same library context; it is held busy while the filter is
// made.
s32 sceNpWebApiCreateServicePushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName,
                                            u32 npServiceLabel,
                                            const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam,
                                            u64 filterParamNum);
s32 sceNpWebApiIntCreateServicePushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName,
                                               u32 npServiceLabel,
                                               const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam,
                                               u64 filterParamNum);
s32 sceNpWebApiCreateExtdPushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
                                         const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam,
                                         u64 filterParamNum);
s32 sceNpWebApiIntCreateCtxIndExtdPushEventFilter(s32 libCtxId, s32 handleId,
                                                  const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam,
                                                  u64 filterParamNum);
s32 sceNpWebApiDeletePushEventFilter(s32 libCtxId, s32 filterId);
s32 sceNpWebApiDeleteServicePushEventFilter(s32 libCtxId, s32 filterId);
s32 sceNpWebApiDeleteExtdPushEventFilter(s32 libCtxId, s32 filterId);
// The callback belongs to the user context but the filter to the library context, so deleting the
// filter silences the callback without removing it.
s32 sceNpWebApiRegisterPushEventCallback(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiPushEventCallback cbFunc,
                                         void* pUserArg);
s32 sceNpWebApiRegisterServicePushEventCallback(s32 titleUserCtxId, s32 filterId,
                                                OrbisNpWebApiServicePushEventCallback cbFunc, void* pUserArg);
s32 sceNpWebApiIntRegisterServicePushEventCallback(s32 titleUserCtxId, s32 filterId,
                                                   OrbisNpWebApiInternalServicePushEventCallback cbFunc,
                                                   void* pUserArg);
s32 sceNpWebApiIntRegisterServicePushEventCallbackA(s32 titleUserCtxId, s32 filterId,
                                                    OrbisNpWebApiInternalServicePushEventCallbackA cbFunc,
                                                    void* pUserArg);
s32 sceNpWebApiRegisterExtdPushEventCallback(s32 titleUserCtxId, s32 filterId,
                                             OrbisNpWebApiExtdPushEventCallback cbFunc, void* pUserArg);
s32 sceNpWebApiRegisterExtdPushEventCallbackA(s32 titleUserCtxId, s32 filterId,
                                              OrbisNpWebApiExtdPushEventCallbackA cbFunc, void* pUserArg);
// A user context has one slot for this callback: a second registration replaces the first, and
// unregistering needs no id.
s32 sceNpWebApiRegisterNotificationCallback(s32 titleUserCtxId, OrbisNpWebApiNotificationCallback cbFunc,
                                            void* pUserArg);
s32 sceNpWebApiUnregisterPushEventCallback(s32 titleUserCtxId, s32 callbackId);
s32 sceNpWebApiUnregisterServicePushEventCallback(s32 titleUserCtxId, s32 callbackId);
s32 sceNpWebApiUnregisterExtdPushEventCallback(s32 titleUserCtxId, s32 callbackId);
s32 sceNpWebApiUnregisterNotificationCallback(s32 titleUserCtxId);

// Connection and pool statistics are not kept: these log and succeed.
s32 sceNpWebApiClearAllUnusedConnection(s32 userCtxId, bool bRemainKeepAliveConnection);
s32 sceNpWebApiClearUnusedConnection(s32 userCtxId, const char* pApiGroup, bool bRemainKeepAliveConnection);
s32 sceNpWebApiGetConnectionStats(s32 userCtxId, const char* pApiGroup, void* pStats);
s32 sceNpWebApiGetMemoryPoolStats(s32 libCtxId, void* pCurrentStat);
s32 sceNpWebApiSetMaxConnection(s32 libCtxId, s32 maxConnection);

/// The handle and opt of an NP id written in base64 ("handle@opt"); bytes outside the base64
/// alphabet are skipped, decoding stops at the first '='.
struct NpIdParts {
    std::string handle;
    std::string opt; // without '.' and '/'
};
NpIdParts ParseNpIdText(std::string_view text);
/// 0x80550003 for a null text; else 0, with the id written when pNpId is not null.
s32 sceNpWebApiUtilityParseNpId(const char* pJsonNpId, OrbisNpId* pNpId);

/// Hooks the push-event drain into sceNpCheckCallback ("npwebapi_push") and enters the rows below
/// into the symbol table (main thread, once, before imports are bound).
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// Rows under "libSceNpWebApiCompat" and under "libSceNpWebApi", in registration order.
std::span<const GuestExports::ExportRow> NpWebApiCompatExports();
std::span<const GuestExports::ExportRow> NpWebApiExports();

/// Whether a library context made through the initialise exports is alive.
bool IsLibraryInitialized();

} // namespace Libraries::Np::NpWebApi
