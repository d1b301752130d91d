/*
 * Puts the web API's exported functions in front of the internal ones that do the work. An entry
 * point logs its call, refuses arguments that cannot be right, sometimes depending on the SDK the
 * game was built with, and forwards to a lower-case counterpart. The state kept here is small:
 * whether the library is started and how many library contexts are alive, both changed by the
 * initialise and terminate calls. A game initialises first, then creates user contexts, requests
 * and push-event filters with the ids it receives. The tables at the end bind the functions to
 * their export names.
 */
#include "core/libraries/np/np_web_api/np_web_api.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/elf_info.h"
#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http_text.h"
#include "core/libraries/np/np_manager.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpWebApi {

namespace {

using Common::ElfInfo;

// Guards g_is_initialized and g_active_library_contexts, and covers the whole start sequence in
// StartAndCreate.
std::mutex g_init_mutex;
bool g_is_initialized = false;
// Counts contexts that were really created. When it drops back to zero, the library counts as
// stopped and the next initialise call starts it again.
s32 g_active_library_contexts = 0;
// A copy of g_is_initialized that can be read without the mutex, for IsLibraryInitialized and the
// time-out check. Set and clear the two together.
std::atomic<bool> g_initialized_flag{false};

// Some argument checks apply only to games built with a new enough SDK, so older games keep the
// laxer behaviour they were built against. The cast makes the comparison unsigned.
bool SdkAtLeast(u32 threshold) {
    return static_cast<u32>(getCompiledSdkVersion()) >= threshold;
}

// A text argument as a log line shows it: "null" when absent. The checked rows have made sure it is
// readable text.
std::string Text(const char* text) {
    return text != nullptr ? std::string{text} : std::string{"null"};
}

// The formatter prints void pointers but rejects typed ones at compile time, so pointers pass
// through here on their way to the log.
const void* Ptr(const void* pointer) {
    return pointer;
}

// The common path of the four initialise calls. The first call starts the library, and each call
// creates one library context whose id, or a negative error, is returned. The mutex is held
// throughout, so two games' threads initialising at once start the library once and the second
// waits for the first to finish.
s32 StartAndCreate(s32 libHttpCtxId, u64 poolSize, const char* name, s32 type) {
    std::scoped_lock lock{g_init_mutex};
    if (!g_is_initialized) {
        g_is_initialized = true;
        g_initialized_flag = true;
        if (const s32 result = initializeLibrary(); result < 0) {
            return result;
        }
    }
    const s32 result = createLibraryContext(libHttpCtxId, poolSize, name, type);
    // Failed creations are not counted, which keeps the count equal to the contexts that
    // sceNpWebApiTerminate can later take away.
    if (result >= 0) {
        ++g_active_library_contexts;
    }
    return result;
}

// The kinds of library context. Each initialise entry point passes its own value to
// createLibraryContext, and this is the only thing that sets the default, presence and Vsh calls
// apart.
constexpr s32 kContextTypeDefault = 0;
constexpr s32 kContextTypeInternal = 2;
constexpr s32 kContextTypePresence = 3;
constexpr s32 kContextTypeVsh = 4;

} // namespace

// Reads the atomic copy, so it neither waits for the mutex nor blocks while another thread is in
// the middle of initialising.
bool IsLibraryInitialized() {
    return g_initialized_flag;
}

// Passes no name for the context; of the four initialise calls only sceNpWebApiIntInitialize
// supplies one.
s32 sceNpWebApiInitialize(s32 libHttpCtxId, u64 poolSize) {
    LOG_INFO(Lib_NpWebApi, "called, libHttpCtxId = {:#x}, poolSize = {:#x} bytes", libHttpCtxId, poolSize);
    return StartAndCreate(libHttpCtxId, poolSize, nullptr, kContextTypeDefault);
}

s32 sceNpWebApiInitializeForPresence(s32 libHttpCtxId, u64 poolSize) {
    LOG_INFO(Lib_NpWebApi, "called, libHttpCtxId = {:#x}, poolSize = {:#x} bytes", libHttpCtxId, poolSize);
    return StartAndCreate(libHttpCtxId, poolSize, nullptr, kContextTypePresence);
}

s32 sceNpWebApiVshInitialize(s32 libHttpCtxId, u64 poolSize) {
    LOG_INFO(Lib_NpWebApi, "called, libHttpCtxId = {:#x}, poolSize = {:#x} bytes", libHttpCtxId, poolSize);
    return StartAndCreate(libHttpCtxId, poolSize, nullptr, kContextTypeVsh);
}

// Takes its arguments as a record in the game's memory. The record is copied first, so the size
// that is checked and the values that are used come from the same snapshot.
s32 sceNpWebApiIntInitialize(const OrbisNpWebApiIntInitializeArgs* args) {
    LOG_INFO(Lib_NpWebApi, "called");
    OrbisNpWebApiIntInitializeArgs copy{};
    // The tests depend on their order: null is ruled out before the copy, and structSize is looked
    // at only once the copy has worked. The size must match exactly, so a record laid out
    // differently is refused.
    if (args == nullptr || !GuestCopy::CopyFromGuest(&copy, args, sizeof(copy)) || copy.structSize != sizeof(copy)) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return StartAndCreate(static_cast<s32>(copy.libHttpCtxId), copy.poolSize, copy.name, kContextTypeInternal);
}

// Ends one library context. With two contexts alive, the first successful call brings the count to
// 1 and the library stays started; the second brings it to 0 and clears both flags.
s32 sceNpWebApiTerminate(s32 libCtxId) {
    LOG_INFO(Lib_NpWebApi, "called, libCtxId = {:#x}", libCtxId);
    const s32 result = terminateContext(libCtxId);
    // A refused id must not lower the count, or the library would be marked stopped while contexts
    // are still in use.
    if (result == 0) {
        std::scoped_lock lock{g_init_mutex};
        if (--g_active_library_contexts <= 0) {
            // Holds the count at zero, so that it cannot go negative and throw off the next round
            // of initialise and terminate calls.
            g_active_library_contexts = 0;
            g_is_initialized = false;
            g_initialized_flag = false;
        }
    }
    return result;
}

s32 sceNpWebApiCreateContext(s32 libCtxId, OrbisNpOnlineId* onlineId) {
    // Library context ids fit in 15 bits: 0x7FFF passes, 0x8000 is refused. This test comes first,
    // so a call with both a bad id and a null online id gets the context error.
    if (libCtxId > 0x7FFF) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_LIB_CONTEXT_ID;
    }
    if (onlineId == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return createUserContextWithOnlineId(libCtxId, onlineId);
}

// The same as the call above, but identifies the user by user id instead of online id.
s32 sceNpWebApiCreateContextA(s32 libCtxId, s32 userId) {
    if (libCtxId > 0x7FFF) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_LIB_CONTEXT_ID;
    }
    // -1 stands for no user, so it is refused before a context is created. Other values are passed
    // on to createUserContext.
    if (userId == -1) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return createUserContext(libCtxId, userId);
}

s32 sceNpWebApiDeleteContext(s32 titleUserCtxId) {
    LOG_INFO(Lib_NpWebApi, "called titleUserCtxId = {:#x}", titleUserCtxId);
    return deleteUserContext(titleUserCtxId);
}

s32 sceNpWebApiCreateHandle(s32 libCtxId) {
    return createHandle(libCtxId);
}

s32 sceNpWebApiDeleteHandle(s32 libCtxId, s32 handleId) {
    LOG_INFO(Lib_NpWebApi, "called libCtxId = {:#x}, handleId = {:#x}", libCtxId, handleId);
    return deleteHandle(libCtxId, handleId);
}

s32 sceNpWebApiAbortHandle(s32 libCtxId, s32 handleId) {
    LOG_INFO(Lib_NpWebApi, "called, libCtxId = {:#x}, handleId = {:#x}", libCtxId, handleId);
    return abortHandle(libCtxId, handleId);
}

// The timeout is in microseconds, as the log line shows.
s32 sceNpWebApiSetHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout) {
    LOG_INFO(Lib_NpWebApi, "called, libCtxId = {:#x}, handleId = {:#x}, timeout = {} us", libCtxId, handleId, timeout);
    return setHandleTimeout(libCtxId, handleId, timeout);
}

// Returns nothing, and does nothing beyond logging until the library is started, so a game may
// call it from its main loop at any time. The trace level keeps such frequent calls out of the
// normal log.
void sceNpWebApiCheckTimeout() {
    LOG_TRACE(Lib_NpWebApi, "called");
    if (g_initialized_flag) {
        checkTimeout();
    }
}

// The code is read once into a local, so the value logged is the value returned.
s32 sceNpWebApiGetErrorCode() {
    const s32 code = getLastWebApiError();
    LOG_INFO(Lib_NpWebApi, "called, lastErrorCode = {:#x}", static_cast<u32>(code));
    return code;
}

namespace {

// The content check: a length without a type cannot be sent. 0 or the code.
s32 CheckContent(const OrbisNpWebApiContentParameter* pContentParameter) {
    // No content parameter at all is fine: it describes a request without a body.
    if (pContentParameter == nullptr) {
        return 0;
    }
    // Works on a copy, because the pointer belongs to the game and may not be readable. A failed
    // copy gives the general argument error, not the content error.
    OrbisNpWebApiContentParameter content{};
    if (!GuestCopy::CopyFromGuest(&content, pContentParameter, sizeof(content))) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    // A contentLength of 12 with a null pContentType is refused. A length of 0 passes with or
    // without a type.
    return content.contentLength != 0 && content.pContentType == nullptr ? ORBIS_NP_WEBAPI_ERROR_INVALID_CONTENT_PARAMETER
                                                                         : 0;
}

// Shared by the three create calls. The caller passes its own __func__, so the log shows the
// export's name and not this helper's. The level is tested first to avoid building the text for
// nothing, and the path goes through RedactUrlForLog because a URL may carry private values.
void LogCreate(const char* function, s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method) {
    if (Common::Log::ShouldLog(Common::Log::Level::info)) {
        Common::Log::Write(Common::Log::Class::Lib_NpWebApi, Common::Log::Level::info, __FILE__, __LINE__, function,
                           fmt::format("called, titleUserCtxId = {:#x}, pApiGroup = '{}', pPath = '{}', method = {}",
                                       titleUserCtxId, Text(pApiGroup), Http::RedactUrlForLog(Text(pPath)),
                                       MethodName(method)));
    }
}

} // namespace

// Creates an ordinary request. The arguments are checked from cheap to costly before anything is
// created; the new id comes back through pRequestId, and the return value is createRequest's code.
s32 sceNpWebApiCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                             const OrbisNpWebApiContentParameter* pContentParameter, s64* pRequestId) {
    if (pApiGroup == nullptr || pPath == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    if (const s32 result = CheckContent(pContentParameter); result != 0) {
        return result;
    }
    // Games built for FW_250 or later may not use PATCH, or anything numbered above it, through
    // the public call. For older games the method is passed on without this test.
    if (SdkAtLeast(ElfInfo::FW_250) && method >= ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LogCreate(__func__, titleUserCtxId, pApiGroup, pPath, method);
    // The null stands for the absent internal arguments, and false marks the request as not
    // multipart.
    return createRequest(titleUserCtxId, pApiGroup, pPath, method, pContentParameter, nullptr, pRequestId, false);
}

// Creates a request whose body is sent in parts. There is no content parameter; parts are
// described with sceNpWebApiAddMultipartPart and their data goes out through the multipart send
// calls.
s32 sceNpWebApiCreateMultipartRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                                      s64* pRequestId) {
    if (pApiGroup == nullptr || pPath == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    if (SdkAtLeast(ElfInfo::FW_250) && method >= ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LogCreate(__func__, titleUserCtxId, pApiGroup, pPath, method);
    // The final true is what marks the request as multipart.
    return createRequest(titleUserCtxId, pApiGroup, pPath, method, nullptr, nullptr, pRequestId, true);
}

// The internal variant accepts extra arguments and passes them on as given.
s32 sceNpWebApiIntCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                                const OrbisNpWebApiContentParameter* pContentParameter,
                                const OrbisNpWebApiIntCreateRequestExtraArgs* pInternalArgs, s64* pRequestId) {
    LOG_INFO(Lib_NpWebApi, "called");
    // Here PATCH itself is allowed whatever the SDK version, and only methods numbered above it
    // are refused. The public calls compare with >= and so exclude it.
    if (pApiGroup == nullptr || pPath == nullptr || method > ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    if (const s32 result = CheckContent(pContentParameter); result != 0) {
        return result;
    }
    LogCreate(__func__, titleUserCtxId, pApiGroup, pPath, method);
    return createRequest(titleUserCtxId, pApiGroup, pPath, method, pContentParameter, pInternalArgs, pRequestId,
                         false);
}

s32 sceNpWebApiDeleteRequest(s64 requestId) {
    LOG_INFO(Lib_NpWebApi, "called requestId = {:#x}", requestId);
    return deleteRequest(requestId);
}

s32 sceNpWebApiAbortRequest(s64 requestId) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}", requestId);
    return abortRequest(requestId);
}

s32 sceNpWebApiSetRequestTimeout(s64 requestId, u32 timeout) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, timeout = {} us", requestId, timeout);
    return setRequestTimeout(requestId, timeout);
}

s32 sceNpWebApiAddHttpRequestHeader(s64 requestId, const char* pFieldName, const char* pValue) {
    // Credentials never reach the log.
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, pFieldName = '{}', pValue = '{}'", requestId, Text(pFieldName),
             pFieldName != nullptr && Http::IsSecretHeaderName(pFieldName) ? std::string{"***"} : Text(pValue));
    // Checked after logging, so a refused call still leaves a trace. The log line copes with null
    // because Text prints it as "null".
    if (pFieldName == nullptr || pValue == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return addHttpRequestHeaderInternal(requestId, pFieldName, pValue);
}

s32 sceNpWebApiSetMultipartContentType(s64 requestId, const char* pTypeName, const char* pBoundary) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, pTypeName = '{}', pBoundary = '{}'", requestId, Text(pTypeName),
             Text(pBoundary));
    return setMultipartContentType(requestId, pTypeName, pBoundary);
}

s32 sceNpWebApiAddMultipartPart(s64 requestId, const OrbisNpWebApiMultipartPartParameter* pParam, s32* pIndex) {
    // This copy serves the log line alone; the original pointer is what goes on to
    // addMultipartPart. It starts zeroed, so a null or unreadable record is logged with zeros.
    OrbisNpWebApiMultipartPartParameter param{};
    if (pParam != nullptr) {
        GuestCopy::CopyFromGuest(&param, pParam, sizeof(param));
    }
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, headerNum = {}, contentLength = {}", requestId, param.headerNum,
             param.contentLength);
    return addMultipartPart(requestId, pParam, pIndex);
}

s32 sceNpWebApiSendRequest(s64 requestId, const void* pData, u64 dataSize) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, pData = {}, dataSize = {:#x}", requestId, Ptr(pData), dataSize);
    // Part index 0 means the request is not sent by part. The last two arguments say that the
    // caller wants no response information.
    return sendRequest(requestId, 0, pData, dataSize, 0, nullptr);
}

// Like sceNpWebApiSendRequest, but the 1 and the option pointer passed to sendRequest ask for
// response information as well.
s32 sceNpWebApiSendRequest2(s64 requestId, const void* pData, u64 dataSize,
                            OrbisNpWebApiResponseInformationOption* pRespInfoOption) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, pData = {}, dataSize = {:#x}, pRespInfoOption = {}", requestId,
             Ptr(pData), dataSize, Ptr(pRespInfoOption));
    return sendRequest(requestId, 0, pData, dataSize, 1, pRespInfoOption);
}

// Sends data for one part of a multipart request.
s32 sceNpWebApiSendMultipartRequest(s64 requestId, s32 partIndex, const void* pData, u64 dataSize) {
    // Part indexes start at 1, since 0 is the value the ordinary send calls pass. A part also
    // needs data, while an ordinary request may be sent without any.
    if (partIndex <= 0 || pData == nullptr || dataSize == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, partIndex = {:#x}, pData = {}, dataSize = {:#x}", requestId,
             partIndex, Ptr(pData), dataSize);
    return sendRequest(requestId, partIndex, pData, dataSize, 0, nullptr);
}

// The multipart send with response information: the same checks as the call above and the same
// flag and option as sceNpWebApiSendRequest2.
s32 sceNpWebApiSendMultipartRequest2(s64 requestId, s32 partIndex, const void* pData, u64 dataSize,
                                     OrbisNpWebApiResponseInformationOption* pRespInfoOption) {
    if (partIndex <= 0 || pData == nullptr || dataSize == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi,
             "called, requestId = {:#x}, partIndex = {:#x}, pData = {}, dataSize = {:#x}, pRespInfoOption = {}",
             requestId, partIndex, Ptr(pData), dataSize, Ptr(pRespInfoOption));
    return sendRequest(requestId, partIndex, pData, dataSize, 1, pRespInfoOption);
}

s32 sceNpWebApiReadData(s64 requestId, void* pData, u64 size) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, pData = {}, size = {:#x}", requestId, Ptr(pData), size);
    // A read needs somewhere to put at least one byte, so an empty buffer is an error here and not
    // a read of zero bytes.
    if (pData == nullptr || size == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return readDataInternal(requestId, pData, size);
}

s32 sceNpWebApiGetHttpStatusCode(s64 requestId, s32* out_status_code) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}", requestId);
    // The + 1 makes this "newer than FW_100": a game built for exactly FW_100 skips the test, and
    // its null pointer is passed on.
    if (SdkAtLeast(ElfInfo::FW_100 + 1) && out_status_code == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return getHttpStatusCodeInternal(requestId, out_status_code);
}

// Copies a response header's value into the game's buffer. It shares its worker with the length
// query below: a buffer and size with a null length pointer ask for the value.
s32 sceNpWebApiGetHttpResponseHeaderValue(s64 requestId, const char* pFieldName, char* pValue, u64 valueSize) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, pFieldName = '{}', valueSize = {}", requestId, Text(pFieldName),
             valueSize);
    if (pFieldName == nullptr || pValue == nullptr || valueSize == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return getHttpResponseHeaderValueInternal(requestId, pFieldName, pValue, valueSize, nullptr);
}

s32 sceNpWebApiGetHttpResponseHeaderValueLength(s64 requestId, const char* pFieldName, u64* pValueLength) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, pFieldName = '{}'", requestId, Text(pFieldName));
    if (pFieldName == nullptr || pValueLength == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    // The other mode of the same worker: no buffer and size 0, with a pointer to receive the
    // length. A game can call this first to find out how large a buffer it needs.
    return getHttpResponseHeaderValueInternal(requestId, pFieldName, nullptr, 0, pValueLength);
}

// ---- Push-event filters and callbacks ----

namespace {

// The log prints a callback by address. The auto parameter accepts the different callback types,
// which do not convert to a void pointer by themselves.
const void* Fn(auto function) {
    return reinterpret_cast<const void*>(function);
}

// One log line for the calls that create service and extended filters. Level and function name
// come from the caller, so the entry carries the export's name and the severity that call uses.
void LogServiceFilter(const char* function, Common::Log::Level level, s32 libCtxId, s32 handleId,
                      const char* pNpServiceName, u32 npServiceLabel) {
    if (Common::Log::ShouldLog(level)) {
        Common::Log::Write(Common::Log::Class::Lib_NpWebApi, level, __FILE__, __LINE__, function,
                           fmt::format("called, libCtxId = {:#x}, handleId = {:#x}, pNpServiceName = '{}', "
                                       "npServiceLabel = {:#x}",
                                       libCtxId, handleId, Text(pNpServiceName), npServiceLabel));
    }
}

} // namespace

// A filter needs at least one parameter record, so both a null array and a count of zero are
// refused. The other filter calls follow the same rule.
s32 sceNpWebApiCreatePushEventFilter(s32 libCtxId, const OrbisNpWebApiPushEventFilterParameter* pFilterParam,
                                     u64 filterParamNum) {
    if (pFilterParam == nullptr || filterParamNum == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_WARNING(Lib_NpWebApi, "called, libCtxId = {:#x}", libCtxId);
    return createPushEventFilter(libCtxId, pFilterParam, filterParamNum);
}

s32 sceNpWebApiCreateServicePushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName,
                                            u32 npServiceLabel,
                                            const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam,
                                            u64 filterParamNum) {
    if (pNpServiceName == nullptr || pFilterParam == nullptr || filterParamNum == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    // From FW_200 on, a service filter must name a real label. Games built for an earlier SDK may
    // still pass kNoServiceLabel.
    if (SdkAtLeast(ElfInfo::FW_200) && npServiceLabel == kNoServiceLabel) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LogServiceFilter(__func__, Common::Log::Level::warn, libCtxId, handleId, pNpServiceName, npServiceLabel);
    return createServicePushEventFilter(libCtxId, handleId, pNpServiceName, npServiceLabel, pFilterParam,
                                        filterParamNum);
}

// The internal variant leaves out the service-name and label checks of the public call and
// otherwise ends in the same createServicePushEventFilter.
s32 sceNpWebApiIntCreateServicePushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName,
                                               u32 npServiceLabel,
                                               const OrbisNpWebApiServicePushEventFilterParameter* pFilterParam,
                                               u64 filterParamNum) {
    if (pFilterParam == nullptr || filterParamNum == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LogServiceFilter(__func__, Common::Log::Level::warn, libCtxId, handleId, pNpServiceName, npServiceLabel);
    return createServicePushEventFilter(libCtxId, handleId, pNpServiceName, npServiceLabel, pFilterParam,
                                        filterParamNum);
}

s32 sceNpWebApiCreateExtdPushEventFilter(s32 libCtxId, s32 handleId, const char* pNpServiceName, u32 npServiceLabel,
                                         const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam,
                                         u64 filterParamNum) {
    // Name and label go together: a service name with kNoServiceLabel is refused, but without a
    // name the label is not checked, so a filter tied to no service can be created.
    if ((pNpServiceName != nullptr && npServiceLabel == kNoServiceLabel) || pFilterParam == nullptr ||
        filterParamNum == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LogServiceFilter(__func__, Common::Log::Level::info, libCtxId, handleId, pNpServiceName, npServiceLabel);
    return createExtendedPushEventFilter(libCtxId, handleId, pNpServiceName, npServiceLabel, pFilterParam,
                                         filterParamNum, false);
}

// Takes no service at all. It fills in a null name and kNoServiceLabel itself and sets the last
// flag, the one thing that separates it from an extended filter created without a service.
s32 sceNpWebApiIntCreateCtxIndExtdPushEventFilter(s32 libCtxId, s32 handleId,
                                                  const OrbisNpWebApiExtdPushEventFilterParameter* pFilterParam,
                                                  u64 filterParamNum) {
    if (pFilterParam == nullptr || filterParamNum == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, libCtxId = {:#x}, handleId = {:#x}", libCtxId, handleId);
    return createExtendedPushEventFilter(libCtxId, handleId, nullptr, kNoServiceLabel, pFilterParam, filterParamNum,
                                         true);
}

// Each kind of filter has its own delete call, so an id must go back to the family that created
// it.
s32 sceNpWebApiDeletePushEventFilter(s32 libCtxId, s32 filterId) {
    LOG_INFO(Lib_NpWebApi, "called, libCtxId = {:#x}, filterId = {:#x}", libCtxId, filterId);
    return deletePushEventFilter(libCtxId, filterId);
}

s32 sceNpWebApiDeleteServicePushEventFilter(s32 libCtxId, s32 filterId) {
    LOG_INFO(Lib_NpWebApi, "called, libCtxId = {:#x}, filterId = {:#x}", libCtxId, filterId);
    return deleteServicePushEventFilter(libCtxId, filterId);
}

s32 sceNpWebApiDeleteExtdPushEventFilter(s32 libCtxId, s32 filterId) {
    LOG_INFO(Lib_NpWebApi, "called libCtxId = {:#x}, filterId = {:#x}", libCtxId, filterId);
    return deleteExtendedPushEventFilter(libCtxId, filterId);
}

s32 sceNpWebApiRegisterPushEventCallback(s32 titleUserCtxId, s32 filterId, OrbisNpWebApiPushEventCallback cbFunc,
                                         void* pUserArg) {
    // Games built for an SDK before FW_100 may pass a null callback; it is then handed on as it
    // is.
    if (SdkAtLeast(ElfInfo::FW_100) && cbFunc == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, filterId = {:#x}, cbFunc = {}", titleUserCtxId, filterId,
             Fn(cbFunc));
    return registerPushEventCallback(titleUserCtxId, filterId, cbFunc, pUserArg);
}

s32 sceNpWebApiRegisterServicePushEventCallback(s32 titleUserCtxId, s32 filterId,
                                                OrbisNpWebApiServicePushEventCallback cbFunc, void* pUserArg) {
    if (SdkAtLeast(ElfInfo::FW_100) && cbFunc == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, filterId = {:#x}, cbFunc = {}", titleUserCtxId, filterId,
             Fn(cbFunc));
    // The worker has three callback slots, one for each callback type. The public call fills the
    // first and leaves the other two null.
    return registerServicePushEventCallback(titleUserCtxId, filterId, cbFunc, nullptr, nullptr, pUserArg);
}

// Fills the second slot, for the internal callback type. A null callback is refused whatever the
// SDK version, since otherwise all three slots would be empty.
s32 sceNpWebApiIntRegisterServicePushEventCallback(s32 titleUserCtxId, s32 filterId,
                                                   OrbisNpWebApiInternalServicePushEventCallback cbFunc,
                                                   void* pUserArg) {
    if (cbFunc == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, cbFunc = {}", titleUserCtxId, Fn(cbFunc));
    return registerServicePushEventCallback(titleUserCtxId, filterId, nullptr, cbFunc, nullptr, pUserArg);
}

// Fills the third slot. The callback types differ, so passing one in another's slot would not
// compile.
s32 sceNpWebApiIntRegisterServicePushEventCallbackA(s32 titleUserCtxId, s32 filterId,
                                                    OrbisNpWebApiInternalServicePushEventCallbackA cbFunc,
                                                    void* pUserArg) {
    if (cbFunc == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, cbFunc = {}", titleUserCtxId, Fn(cbFunc));
    return registerServicePushEventCallback(titleUserCtxId, filterId, nullptr, nullptr, cbFunc, pUserArg);
}

// Always requires a callback, without the SDK test used by the plain and service versions above.
s32 sceNpWebApiRegisterExtdPushEventCallback(s32 titleUserCtxId, s32 filterId,
                                             OrbisNpWebApiExtdPushEventCallback cbFunc, void* pUserArg) {
    if (cbFunc == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, filterId = {:#x}, cbFunc = {}", titleUserCtxId, filterId,
             Fn(cbFunc));
    return registerExtdPushEventCallback(titleUserCtxId, filterId, cbFunc, nullptr, pUserArg);
}

// The A form has a callback type of its own and goes to a separate worker, not to a second slot of
// the one above.
s32 sceNpWebApiRegisterExtdPushEventCallbackA(s32 titleUserCtxId, s32 filterId,
                                              OrbisNpWebApiExtdPushEventCallbackA cbFunc, void* pUserArg) {
    if (cbFunc == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, cbFunc = {}", titleUserCtxId, Fn(cbFunc));
    return registerExtdPushEventCallbackA(titleUserCtxId, filterId, cbFunc, pUserArg);
}

// Tied to a user context alone, with no filter, which is why the matching unregister call takes
// only the context id.
s32 sceNpWebApiRegisterNotificationCallback(s32 titleUserCtxId, OrbisNpWebApiNotificationCallback cbFunc,
                                            void* pUserArg) {
    if (cbFunc == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, cbFunc = {}", titleUserCtxId, Fn(cbFunc));
    return registerNotificationCallback(titleUserCtxId, cbFunc, pUserArg);
}

// Takes the id of the callback, not of the filter it was registered on. As with the filters, each
// kind of callback has its own unregister call.
s32 sceNpWebApiUnregisterPushEventCallback(s32 titleUserCtxId, s32 callbackId) {
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, callbackId = {:#x}", titleUserCtxId, callbackId);
    return unregisterPushEventCallback(titleUserCtxId, callbackId);
}

s32 sceNpWebApiUnregisterServicePushEventCallback(s32 titleUserCtxId, s32 callbackId) {
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, callbackId = {:#x}", titleUserCtxId, callbackId);
    return unregisterServicePushEventCallback(titleUserCtxId, callbackId);
}

s32 sceNpWebApiUnregisterExtdPushEventCallback(s32 titleUserCtxId, s32 callbackId) {
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}, callbackId = {:#x}", titleUserCtxId, callbackId);
    return unregisterExtdPushEventCallback(titleUserCtxId, callbackId);
}

s32 sceNpWebApiUnregisterNotificationCallback(s32 titleUserCtxId) {
    LOG_INFO(Lib_NpWebApi, "called, titleUserCtxId = {:#x}", titleUserCtxId);
    return unregisterNotificationCallback(titleUserCtxId);
}

// ---- Connection and pool statistics: not kept ----

namespace {

/// The statistics records the game hands in: connection counts (max, free, amount, reserved; four
/// 32-bit words) and the pool record (three 64-bit sizes, a 32-bit reserved word and padding).
constexpr std::size_t kConnectionStatsBytes = 16;
// Three 64-bit sizes make 24 bytes, and the 32-bit reserved word with its padding adds 8. As the
// larger of the two records, it also sets the size of the zero buffer in ZeroStats.
constexpr std::size_t kMemoryPoolStatsBytes = 32;

/// No statistics are kept: the record reads all zeros rather than what the game's memory held.
/// A null record is left alone; one that cannot be written is refused.
s32 ZeroStats(void* record, std::size_t bytes) {
    if (record == nullptr) {
        return 0;
    }
    // bytes must not exceed this buffer's size. Both callers keep to that: 16 for the connection
    // record and 32 for the pool record.
    const std::array<u8, kMemoryPoolStatsBytes> zeros{};
    return GuestCopy::CopyToGuest(record, zeros.data(), bytes) ? 0 : ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
}

} // namespace

// Answers success and changes nothing, so a game that tidies up its connections carries on. The
// error level makes such calls stand out in the log.
s32 sceNpWebApiClearAllUnusedConnection(s32 userCtxId, bool bRemainKeepAliveConnection) {
    LOG_ERROR(Lib_NpWebApi, "called (STUBBED), userCtxId = {:#x}, bRemainKeepAliveConnection = {}", userCtxId,
              bRemainKeepAliveConnection);
    return 0;
}

s32 sceNpWebApiClearUnusedConnection(s32 userCtxId, const char* pApiGroup, bool bRemainKeepAliveConnection) {
    LOG_ERROR(Lib_NpWebApi, "called (STUBBED), userCtxId = {:#x}, pApiGroup = '{}', bRemainKeepAliveConnection = {}",
              userCtxId, Text(pApiGroup), bRemainKeepAliveConnection);
    return 0;
}

// The return value comes from ZeroStats: 0 with the record zeroed, or the argument error if the
// record cannot be written.
s32 sceNpWebApiGetConnectionStats(s32 userCtxId, const char* pApiGroup, void* pStats) {
    LOG_ERROR(Lib_NpWebApi, "called (STUBBED), userCtxId = {:#x}, pApiGroup = '{}', pStats = {}", userCtxId,
              Text(pApiGroup), Ptr(pStats));
    return ZeroStats(pStats, kConnectionStatsBytes);
}

s32 sceNpWebApiGetMemoryPoolStats(s32 libCtxId, void* pCurrentStat) {
    LOG_ERROR(Lib_NpWebApi, "called (STUBBED), libCtxId = {:#x}, pCurrentStat = {}", libCtxId, Ptr(pCurrentStat));
    return ZeroStats(pCurrentStat, kMemoryPoolStatsBytes);
}

// The limit is logged and not stored, so it has no effect on later requests.
s32 sceNpWebApiSetMaxConnection(s32 libCtxId, s32 maxConnection) {
    LOG_ERROR(Lib_NpWebApi, "called (STUBBED), libCtxId = {:#x}, maxConnection = {}", libCtxId, maxConnection);
    return 0;
}

// ---- Utility ----

NpIdParts ParseNpIdText(std::string_view text) {
    std::string decoded;
    u32 bits = 0;
    int count = 0;
    for (const char c : text) {
        // Padding marks the end of the data. Fewer than 8 bits can be left over at that point, and
        // they are discarded.
        if (c == '=') {
            break;
        }
        int value;
        // The standard base64 alphabet: capitals are 0 to 25, small letters 26 to 51, digits 52 to
        // 61, then '+' and '/'. 'Y' is 24 and 'W' is 22.
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else {
            continue; // blanks, line breaks and any other byte
        }
        // Each character adds 6 bits at the low end. The mask drops bits long since written out;
        // at most 12 are pending at a time, so nothing still needed is lost.
        bits = (bits << 6 | static_cast<u32>(value)) & 0xFFFFFF;
        count += 6;
        if (count >= 8) {
            // Writes out the oldest 8 pending bits. After "YW" there are 12 bits, 0x616; shifting
            // right by 4 gives 0x61, the letter 'a', and the low 4 bits wait for the next
            // character.
            count -= 8;
            decoded.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    NpIdParts parts;
    const std::size_t at = decoded.find('@');
    // Without an '@' the whole text is the handle and opt stays empty.
    if (at == std::string::npos) {
        parts.handle = decoded;
        return parts;
    }
    parts.handle = decoded.substr(0, at);
    // Only the first '@' divides the text; a later one is kept as part of opt.
    for (const char c : decoded.substr(at + 1)) {
        if (c != '.' && c != '/') {
            parts.opt.push_back(c);
        }
    }
    return parts;
}

// Fills an np id from its base64 text form. The text is required, but the output may be null, in
// which case the text is only parsed and logged.
s32 sceNpWebApiUtilityParseNpId(const char* pJsonNpId, OrbisNpId* pNpId) {
    if (pJsonNpId == nullptr) {
        return kNpErrorInvalidArgument;
    }
    // The text row has made sure the text is readable.
    const NpIdParts parts = ParseNpIdText(GuestCopy::ReadGuestString(pJsonNpId, GuestExports::kMaxGuestText).value_or(""));
    if (pNpId != nullptr) {
        OrbisNpId id{};
        // Copies no more than each field holds, so longer text is cut off. The record starts
        // zeroed, so shorter text is followed by zeros.
        std::memcpy(id.handle.data, parts.handle.data(), std::min(parts.handle.size(), sizeof(id.handle.data)));
        std::memcpy(id.opt, parts.opt.data(), std::min(parts.opt.size(), sizeof(id.opt)));
        id.reserved[0] = 1;
        // The record is built locally and stored in one step, so the game's memory is not touched
        // until all fields are ready.
        GuestCopy::StoreToGuest(pNpId, id);
    }
    LOG_INFO(Lib_NpWebApi, "parsed npId -> handle='{}' opt='{}'", parts.handle, parts.opt);
    return 0;
}

namespace {

using GuestExports::ExportRow;
using GuestExports::Row;
using GuestExports::TextRow;

// Exports with text arguments run only when every text is readable.
#define WEBAPI_ROW(name) Row<&name, #name>(),
// Besides the function and its name, the row carries the code the game receives when a text
// argument cannot be read; the function's body does not run in that case.
#define WEBAPI_TEXT_ROW(name) TextRow<&name, "Lib.NpWebApi", #name, ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT>(),
// Needs no function of that name: the name only becomes text for the log and the export table.
#define WEBAPI_STUB_ROW(name) Row<&GuestExports::Stub<"Lib.NpWebApi", #name, "">, #name>(),

} // namespace

// The exports that the game also imports under the library's earlier name.
std::span<const ExportRow> NpWebApiCompatExports() {
    // These functions all appear in the main table too, with the same row kinds, so an id obtained
    // through one library name works with the other. The array is static because the returned span
    // points into it.
    static const ExportRow rows[] = {
        WEBAPI_ROW(sceNpWebApiCreateContext)
        WEBAPI_ROW(sceNpWebApiCreatePushEventFilter)
        WEBAPI_TEXT_ROW(sceNpWebApiCreateServicePushEventFilter)
        WEBAPI_ROW(sceNpWebApiDeletePushEventFilter)
        WEBAPI_ROW(sceNpWebApiDeleteServicePushEventFilter)
        WEBAPI_ROW(sceNpWebApiRegisterExtdPushEventCallback)
        WEBAPI_ROW(sceNpWebApiRegisterNotificationCallback)
        WEBAPI_ROW(sceNpWebApiRegisterPushEventCallback)
        WEBAPI_ROW(sceNpWebApiRegisterServicePushEventCallback)
        WEBAPI_ROW(sceNpWebApiUnregisterNotificationCallback)
        WEBAPI_ROW(sceNpWebApiUnregisterPushEventCallback)
        WEBAPI_ROW(sceNpWebApiUnregisterServicePushEventCallback)
    };
    return rows;
}

// The named exports in ascending ASCII order of their names, then those known only by NID.
std::span<const ExportRow> NpWebApiExports() {
    // Choose the row kind by the signature: a function with a const char* parameter gets the text
    // row, since its body and its log line read the string without checking that it is readable. A
    // plain row would let a bad pointer through to them.
    static const ExportRow rows[] = {
        WEBAPI_ROW(sceNpWebApiAbortHandle)
        WEBAPI_ROW(sceNpWebApiAbortRequest)
        WEBAPI_TEXT_ROW(sceNpWebApiAddHttpRequestHeader)
        WEBAPI_ROW(sceNpWebApiAddMultipartPart)
        WEBAPI_ROW(sceNpWebApiCheckTimeout)
        WEBAPI_ROW(sceNpWebApiClearAllUnusedConnection)
        WEBAPI_TEXT_ROW(sceNpWebApiClearUnusedConnection)
        WEBAPI_ROW(sceNpWebApiCreateContext)
        WEBAPI_ROW(sceNpWebApiCreateContextA)
        WEBAPI_TEXT_ROW(sceNpWebApiCreateExtdPushEventFilter)
        WEBAPI_ROW(sceNpWebApiCreateHandle)
        WEBAPI_TEXT_ROW(sceNpWebApiCreateMultipartRequest)
        WEBAPI_ROW(sceNpWebApiCreatePushEventFilter)
        WEBAPI_TEXT_ROW(sceNpWebApiCreateRequest)
        WEBAPI_TEXT_ROW(sceNpWebApiCreateServicePushEventFilter)
        WEBAPI_ROW(sceNpWebApiDeleteContext)
        WEBAPI_ROW(sceNpWebApiDeleteExtdPushEventFilter)
        WEBAPI_ROW(sceNpWebApiDeleteHandle)
        WEBAPI_ROW(sceNpWebApiDeletePushEventFilter)
        WEBAPI_ROW(sceNpWebApiDeleteRequest)
        WEBAPI_ROW(sceNpWebApiDeleteServicePushEventFilter)
        WEBAPI_TEXT_ROW(sceNpWebApiGetConnectionStats)
        WEBAPI_ROW(sceNpWebApiGetErrorCode)
        WEBAPI_TEXT_ROW(sceNpWebApiGetHttpResponseHeaderValue)
        WEBAPI_TEXT_ROW(sceNpWebApiGetHttpResponseHeaderValueLength)
        WEBAPI_ROW(sceNpWebApiGetHttpStatusCode)
        WEBAPI_ROW(sceNpWebApiGetMemoryPoolStats)
        WEBAPI_ROW(sceNpWebApiInitialize)
        WEBAPI_ROW(sceNpWebApiInitializeForPresence)
        WEBAPI_ROW(sceNpWebApiIntCreateCtxIndExtdPushEventFilter)
        WEBAPI_TEXT_ROW(sceNpWebApiIntCreateRequest)
        WEBAPI_TEXT_ROW(sceNpWebApiIntCreateServicePushEventFilter)
        WEBAPI_ROW(sceNpWebApiIntInitialize)
        WEBAPI_ROW(sceNpWebApiIntRegisterServicePushEventCallback)
        WEBAPI_ROW(sceNpWebApiIntRegisterServicePushEventCallbackA)
        WEBAPI_ROW(sceNpWebApiReadData)
        WEBAPI_ROW(sceNpWebApiRegisterExtdPushEventCallback)
        WEBAPI_ROW(sceNpWebApiRegisterExtdPushEventCallbackA)
        WEBAPI_ROW(sceNpWebApiRegisterNotificationCallback)
        WEBAPI_ROW(sceNpWebApiRegisterPushEventCallback)
        WEBAPI_ROW(sceNpWebApiRegisterServicePushEventCallback)
        WEBAPI_ROW(sceNpWebApiSendMultipartRequest)
        WEBAPI_ROW(sceNpWebApiSendMultipartRequest2)
        WEBAPI_ROW(sceNpWebApiSendRequest)
        WEBAPI_ROW(sceNpWebApiSendRequest2)
        WEBAPI_ROW(sceNpWebApiSetHandleTimeout)
        WEBAPI_ROW(sceNpWebApiSetMaxConnection)
        WEBAPI_TEXT_ROW(sceNpWebApiSetMultipartContentType)
        WEBAPI_ROW(sceNpWebApiSetRequestTimeout)
        WEBAPI_ROW(sceNpWebApiTerminate)
        WEBAPI_ROW(sceNpWebApiUnregisterExtdPushEventCallback)
        WEBAPI_ROW(sceNpWebApiUnregisterNotificationCallback)
        WEBAPI_ROW(sceNpWebApiUnregisterPushEventCallback)
        WEBAPI_ROW(sceNpWebApiUnregisterServicePushEventCallback)
        WEBAPI_TEXT_ROW(sceNpWebApiUtilityParseNpId)
        WEBAPI_ROW(sceNpWebApiVshInitialize)
        WEBAPI_STUB_ROW(Func_064C4ED1EDBEB9E8)
        WEBAPI_STUB_ROW(Func_0783955D4E9563DA)
        WEBAPI_STUB_ROW(Func_1A6D77F3FD8323A8)
        WEBAPI_STUB_ROW(Func_1E0693A26FE0F954)
        WEBAPI_STUB_ROW(Func_24A9B5F1D77000CF)
        WEBAPI_STUB_ROW(Func_24AAA6F50E4C2361)
        WEBAPI_STUB_ROW(Func_24D8853D6B47FC79)
        WEBAPI_STUB_ROW(Func_279B3E9C7C4A9DC5)
        WEBAPI_STUB_ROW(Func_28461E29E9F8D697)
        WEBAPI_STUB_ROW(Func_3C29624704FAB9E0)
        WEBAPI_STUB_ROW(Func_3F027804ED2EC11E)
        WEBAPI_STUB_ROW(Func_4066C94E782997CD)
        WEBAPI_STUB_ROW(Func_47C85356815DBE90)
        WEBAPI_STUB_ROW(Func_4FCE8065437E3B87)
        WEBAPI_STUB_ROW(Func_536280BE3DABB521)
        WEBAPI_STUB_ROW(Func_57A0E1BC724219F3)
        WEBAPI_STUB_ROW(Func_5819749C040B6637)
        WEBAPI_STUB_ROW(Func_6198D0C825E86319)
        WEBAPI_STUB_ROW(Func_61F2B9E8AB093743)
        WEBAPI_STUB_ROW(Func_6BC388E6113F0D44)
        WEBAPI_STUB_ROW(Func_7500F0C4F8DC2D16)
        WEBAPI_STUB_ROW(Func_75A03814C7E9039F)
        WEBAPI_STUB_ROW(Func_789D6026C521416E)
        WEBAPI_STUB_ROW(Func_7DED63D06399EFFF)
        WEBAPI_STUB_ROW(Func_7E55A2DCC03D395A)
        WEBAPI_STUB_ROW(Func_7E6C8F9FB86967F4)
        WEBAPI_STUB_ROW(Func_7F04B7D4A7D41E80)
        WEBAPI_STUB_ROW(Func_8E167252DFA5C957)
        WEBAPI_STUB_ROW(Func_95D0046E504E3B09)
        WEBAPI_STUB_ROW(Func_97284BFDA4F18FDF)
        WEBAPI_STUB_ROW(Func_99E32C1F4737EAB4)
        WEBAPI_STUB_ROW(Func_9CFF661EA0BCBF83)
        WEBAPI_STUB_ROW(Func_9EB0E1F467AC3B29)
        WEBAPI_STUB_ROW(Func_A2318FE6FBABFAA3)
        WEBAPI_STUB_ROW(Func_BA07A2E1BF7B3971)
        WEBAPI_STUB_ROW(Func_BD0803EEE0CC29A0)
        WEBAPI_STUB_ROW(Func_BE6F4E5524BB135F)
        WEBAPI_STUB_ROW(Func_C0D490EB481EA4D0)
        WEBAPI_STUB_ROW(Func_C175D392CA6D084A)
        WEBAPI_STUB_ROW(Func_CD0136AF165D2F2F)
        WEBAPI_STUB_ROW(Func_D1C0ADB7B52FEAB5)
        WEBAPI_STUB_ROW(Func_E324765D18EE4D12)
        WEBAPI_STUB_ROW(Func_E789F980D907B653)
        WEBAPI_STUB_ROW(Func_F9A32E8685627436)
    };
    return rows;
}

#undef WEBAPI_STUB_ROW
#undef WEBAPI_TEXT_ROW
#undef WEBAPI_ROW

// Registers both export tables and hooks push-event delivery into NpManager.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Push events are queued elsewhere and handed out by DrainPushEvents when NpManager runs this
    // callback. Without the registration, the callbacks that games register above would not be
    // reached by this route.
    NpManager::RegisterNpCallback("npwebapi_push", [] { DrainPushEvents(); });
    constexpr std::string_view kModule = "libSceNpWebApi";
    GuestExports::RegisterRows(sym, NpWebApiCompatExports(), "libSceNpWebApiCompat", kModule);
    // The main library has the same name as its module, hence the repeated argument. The compat
    // table differs in its library name alone.
    GuestExports::RegisterRows(sym, NpWebApiExports(), kModule, kModule);
}

} // namespace Libraries::Np::NpWebApi
