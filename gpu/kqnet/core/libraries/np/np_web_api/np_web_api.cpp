#include "core/libraries/np/np_web_api/np_web_api.h"

#include <atomic>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/elf_info.h"
#include "core/libraries/network/guest_copy.h"
#include "core/libraries/network/http_text.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpWebApi {

namespace {

using Common::ElfInfo;

std::mutex g_init_mutex;
bool g_is_initialized = false;
s32 g_active_library_contexts = 0;
std::atomic<bool> g_initialized_flag{false};

bool SdkAtLeast(u32 threshold) {
    return static_cast<u32>(getCompiledSdkVersion()) >= threshold;
}

// A text argument as a log line shows it: "null" when absent. The checked rows have made sure it is
// readable text.
std::string Text(const char* text) {
    return text != nullptr ? std::string{text} : std::string{"null"};
}

const void* Ptr(const void* pointer) {
    return pointer;
}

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
    if (result >= 0) {
        ++g_active_library_contexts;
    }
    return result;
}

constexpr s32 kContextTypeDefault = 0;
constexpr s32 kContextTypeInternal = 2;
constexpr s32 kContextTypePresence = 3;
constexpr s32 kContextTypeVsh = 4;

} // namespace

bool IsLibraryInitialized() {
    return g_initialized_flag;
}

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

s32 sceNpWebApiIntInitialize(const OrbisNpWebApiIntInitializeArgs* args) {
    LOG_INFO(Lib_NpWebApi, "called");
    OrbisNpWebApiIntInitializeArgs copy{};
    if (args == nullptr || !GuestCopy::CopyFromGuest(&copy, args, sizeof(copy)) || copy.structSize != sizeof(copy)) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return StartAndCreate(static_cast<s32>(copy.libHttpCtxId), copy.poolSize, copy.name, kContextTypeInternal);
}

s32 sceNpWebApiTerminate(s32 libCtxId) {
    LOG_INFO(Lib_NpWebApi, "called, libCtxId = {:#x}", libCtxId);
    const s32 result = terminateContext(libCtxId);
    if (result == 0) {
        std::scoped_lock lock{g_init_mutex};
        if (--g_active_library_contexts <= 0) {
            g_active_library_contexts = 0;
            g_is_initialized = false;
            g_initialized_flag = false;
        }
    }
    return result;
}

s32 sceNpWebApiCreateContext(s32 libCtxId, OrbisNpOnlineId* onlineId) {
    if (libCtxId > 0x7FFF) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_LIB_CONTEXT_ID;
    }
    if (onlineId == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return createUserContextWithOnlineId(libCtxId, onlineId);
}

s32 sceNpWebApiCreateContextA(s32 libCtxId, s32 userId) {
    if (libCtxId > 0x7FFF) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_LIB_CONTEXT_ID;
    }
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

s32 sceNpWebApiSetHandleTimeout(s32 libCtxId, s32 handleId, u32 timeout) {
    LOG_INFO(Lib_NpWebApi, "called, libCtxId = {:#x}, handleId = {:#x}, timeout = {} us", libCtxId, handleId, timeout);
    return setHandleTimeout(libCtxId, handleId, timeout);
}

void sceNpWebApiCheckTimeout() {
    LOG_TRACE(Lib_NpWebApi, "called");
    if (g_initialized_flag) {
        checkTimeout();
    }
}

s32 sceNpWebApiGetErrorCode() {
    const s32 code = getLastWebApiError();
    LOG_INFO(Lib_NpWebApi, "called, lastErrorCode = {:#x}", static_cast<u32>(code));
    return code;
}

namespace {

// The content check: a length without a type cannot be sent. 0 or the code.
s32 CheckContent(const OrbisNpWebApiContentParameter* pContentParameter) {
    if (pContentParameter == nullptr) {
        return 0;
    }
    OrbisNpWebApiContentParameter content{};
    if (!GuestCopy::CopyFromGuest(&content, pContentParameter, sizeof(content))) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return content.contentLength != 0 && content.pContentType == nullptr ? ORBIS_NP_WEBAPI_ERROR_INVALID_CONTENT_PARAMETER
                                                                         : 0;
}

void LogCreate(const char* function, s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method) {
    if (Common::Log::ShouldLog(Common::Log::Level::info)) {
        Common::Log::Write(Common::Log::Class::Lib_NpWebApi, Common::Log::Level::info, __FILE__, __LINE__, function,
                           fmt::format("called, titleUserCtxId = {:#x}, pApiGroup = '{}', pPath = '{}', method = {}",
                                       titleUserCtxId, Text(pApiGroup), Http::RedactUrlForLog(Text(pPath)),
                                       MethodName(method)));
    }
}

} // namespace

s32 sceNpWebApiCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                             const OrbisNpWebApiContentParameter* pContentParameter, s64* pRequestId) {
    if (pApiGroup == nullptr || pPath == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    if (const s32 result = CheckContent(pContentParameter); result != 0) {
        return result;
    }
    if (SdkAtLeast(ElfInfo::FW_250) && method >= ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LogCreate(__func__, titleUserCtxId, pApiGroup, pPath, method);
    return createRequest(titleUserCtxId, pApiGroup, pPath, method, pContentParameter, nullptr, pRequestId, false);
}

s32 sceNpWebApiCreateMultipartRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                                      s64* pRequestId) {
    if (pApiGroup == nullptr || pPath == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    if (SdkAtLeast(ElfInfo::FW_250) && method >= ORBIS_NP_WEBAPI_HTTP_METHOD_PATCH) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LogCreate(__func__, titleUserCtxId, pApiGroup, pPath, method);
    return createRequest(titleUserCtxId, pApiGroup, pPath, method, nullptr, nullptr, pRequestId, true);
}

s32 sceNpWebApiIntCreateRequest(s32 titleUserCtxId, const char* pApiGroup, const char* pPath, s32 method,
                                const OrbisNpWebApiContentParameter* pContentParameter,
                                const OrbisNpWebApiIntCreateRequestExtraArgs* pInternalArgs, s64* pRequestId) {
    LOG_INFO(Lib_NpWebApi, "called");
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
    return sendRequest(requestId, 0, pData, dataSize, 0, nullptr);
}

s32 sceNpWebApiSendRequest2(s64 requestId, const void* pData, u64 dataSize,
                            OrbisNpWebApiResponseInformationOption* pRespInfoOption) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, pData = {}, dataSize = {:#x}, pRespInfoOption = {}", requestId,
             Ptr(pData), dataSize, Ptr(pRespInfoOption));
    return sendRequest(requestId, 0, pData, dataSize, 1, pRespInfoOption);
}

s32 sceNpWebApiSendMultipartRequest(s64 requestId, s32 partIndex, const void* pData, u64 dataSize) {
    if (partIndex <= 0 || pData == nullptr || dataSize == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}, partIndex = {:#x}, pData = {}, dataSize = {:#x}", requestId,
             partIndex, Ptr(pData), dataSize);
    return sendRequest(requestId, partIndex, pData, dataSize, 0, nullptr);
}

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
    if (pData == nullptr || size == 0) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return readDataInternal(requestId, pData, size);
}

s32 sceNpWebApiGetHttpStatusCode(s64 requestId, s32* out_status_code) {
    LOG_INFO(Lib_NpWebApi, "called, requestId = {:#x}", requestId);
    if (SdkAtLeast(ElfInfo::FW_100 + 1) && out_status_code == nullptr) {
        return ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;
    }
    return getHttpStatusCodeInternal(requestId, out_status_code);
}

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
    return getHttpResponseHeaderValueInternal(requestId, pFieldName, nullptr, 0, pValueLength);
}

namespace {

using GuestExports::ExportRow;
using GuestExports::Row;
using GuestExports::TextRow;

// Exports with text arguments run only when every text is readable.
#define WEBAPI_ROW(name) Row<&name, #name>(),
#define WEBAPI_TEXT_ROW(name) TextRow<&name, "Lib.NpWebApi", #name, ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT>(),

} // namespace

std::span<const ExportRow> NpWebApiCompatExports() {
    static const ExportRow rows[] = {WEBAPI_ROW(sceNpWebApiCreateContext)};
    return rows;
}

// The named exports in ascending ASCII order of their names.
std::span<const ExportRow> NpWebApiExports() {
    static const ExportRow rows[] = {
        WEBAPI_ROW(sceNpWebApiAbortHandle)
        WEBAPI_ROW(sceNpWebApiAbortRequest)
        WEBAPI_TEXT_ROW(sceNpWebApiAddHttpRequestHeader)
        WEBAPI_ROW(sceNpWebApiAddMultipartPart)
        WEBAPI_ROW(sceNpWebApiCheckTimeout)
        WEBAPI_ROW(sceNpWebApiCreateContext)
        WEBAPI_ROW(sceNpWebApiCreateContextA)
        WEBAPI_ROW(sceNpWebApiCreateHandle)
        WEBAPI_TEXT_ROW(sceNpWebApiCreateMultipartRequest)
        WEBAPI_TEXT_ROW(sceNpWebApiCreateRequest)
        WEBAPI_ROW(sceNpWebApiDeleteContext)
        WEBAPI_ROW(sceNpWebApiDeleteHandle)
        WEBAPI_ROW(sceNpWebApiDeleteRequest)
        WEBAPI_ROW(sceNpWebApiGetErrorCode)
        WEBAPI_TEXT_ROW(sceNpWebApiGetHttpResponseHeaderValue)
        WEBAPI_TEXT_ROW(sceNpWebApiGetHttpResponseHeaderValueLength)
        WEBAPI_ROW(sceNpWebApiGetHttpStatusCode)
        WEBAPI_ROW(sceNpWebApiInitialize)
        WEBAPI_ROW(sceNpWebApiInitializeForPresence)
        WEBAPI_TEXT_ROW(sceNpWebApiIntCreateRequest)
        WEBAPI_ROW(sceNpWebApiIntInitialize)
        WEBAPI_ROW(sceNpWebApiReadData)
        WEBAPI_ROW(sceNpWebApiSendMultipartRequest)
        WEBAPI_ROW(sceNpWebApiSendMultipartRequest2)
        WEBAPI_ROW(sceNpWebApiSendRequest)
        WEBAPI_ROW(sceNpWebApiSendRequest2)
        WEBAPI_ROW(sceNpWebApiSetHandleTimeout)
        WEBAPI_TEXT_ROW(sceNpWebApiSetMultipartContentType)
        WEBAPI_ROW(sceNpWebApiSetRequestTimeout)
        WEBAPI_ROW(sceNpWebApiTerminate)
        WEBAPI_ROW(sceNpWebApiVshInitialize)
    };
    return rows;
}

#undef WEBAPI_TEXT_ROW
#undef WEBAPI_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    constexpr std::string_view kModule = "libSceNpWebApi";
    GuestExports::RegisterRows(sym, NpWebApiCompatExports(), "libSceNpWebApiCompat", kModule);
    GuestExports::RegisterRows(sym, NpWebApiExports(), kModule, kModule);
}

} // namespace Libraries::Np::NpWebApi
