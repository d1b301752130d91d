/*
 * Builds the table that makes libSceHttp callable by the guest and hands it to the symbol
 * resolver. Each row ties an export name to an entry address: a real function, a real function
 * behind a check of its text arguments, or a stub generated from a template. Apart from one
 * hand-written stub, the functions themselves live in the other HTTP sources, so this is the place
 * that decides which exports do real work and which only log. RegisterLib has to run before the
 * resolver can find any of these rows.
 */
#include "core/libraries/network/http_exports.h"

#include <cstdint>

#include "core/libraries/network/http_epoll.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_exports_log.h"
#include "core/libraries/network/http_parse.h"
#include "core/libraries/network/http_redirect.h"
#include "core/libraries/network/http_request.h"
#include "core/libraries/network/http_settings_setters.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/http_uri.h"
#include "core/libraries/network/https_options.h"

namespace Libraries::Http {

namespace {

using GuestExports::Row;
using GuestExports::Show;
using GuestExports::Stub;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The cookie is a credential: only its length reaches the log, and the text itself is never read.
int sceHttpAddCookie(int libhttpCtxId, const char* url, const char* cookie, u64 cookieLength) {
    // Written by hand because a generated stub would show a `const char*` cookie as text and so
    // copy it into the log. The row is not a TEXT one either, since that check would read through
    // the cookie looking for a terminator, although it comes with its own length. The url goes
    // through Show, which copes with null and unreadable pointers.
    HttpLog(Common::Log::Level::err, __func__, "(STUBBED) called libhttpCtxId={}, url={}, cookie=<{} bytes>",
            libhttpCtxId, Show(url), cookieLength);
    return 0;
}

} // namespace

// IMPL rows are the library's own functions, TEXT rows those whose text arguments are checked
// readable first (an unreadable one answers INVALID_VALUE); STUB rows log "(STUBBED) called" and ignore their
// arguments; ARGS rows are stubs that log their arguments, typed as the guest passes them.
#define HTTP_IMPL(name) Row<&name, #name>(),
// Null counts as acceptable text and is passed on, so the function behind the row still has to
// deal with it. The function must return int: CheckedText is defined only for that shape, and any
// other fails to compile.
#define HTTP_TEXT(name) GuestExports::TextRow<&name, "Lib.Http", #name, ORBIS_HTTP_ERROR_INVALID_VALUE>(),
// No argument types are given, so the stub takes no parameters and never consults its format.
#define HTTP_STUB(name) Row<&Stub<"Lib.Http", #name, "">, #name>(),
// Needs at least one type after the format; an export without any belongs in a STUB row. The
// format is parsed at run time, so a placeholder without a matching type still compiles and throws
// only when the stub is called with error logging on. For example, sceHttpCookieFlush called with
// 3 logs "(STUBBED) called libhttpCtxId=3" and returns 0. Callbacks are typed void* because Show
// returns pointers as const void*, to which a function pointer does not convert.
#define HTTP_ARGS(name, format, ...) Row<&Stub<"Lib.Http", #name, format, __VA_ARGS__>, #name>(),

// The span refers to a function-local static, so it can be kept for the rest of the run and
// repeated calls return the same rows.
std::span<const GuestExports::ExportRow> HttpExports() {
    // Not constexpr, because Row turns a function's address into an integer, which cannot be done
    // in a constant expression; the rows are filled in on the first call instead, and the language
    // makes concurrent first callers wait for that.
    static const GuestExports::ExportRow rows[] = {
        HTTP_IMPL(sceHttpAbortRequest)
        HTTP_IMPL(sceHttpAbortRequestForce)
        HTTP_IMPL(sceHttpAbortWaitRequest)
        HTTP_IMPL(sceHttpAddCookie)
        HTTP_STUB(sceHttpAddQuery)
        HTTP_TEXT(sceHttpAddRequestHeader)
        HTTP_STUB(sceHttpAddRequestHeaderRaw)
        HTTP_STUB(sceHttpAuthCacheExport)
        HTTP_ARGS(sceHttpAuthCacheFlush, "libhttpCtxId={}", int)
        HTTP_STUB(sceHttpAuthCacheImport)
        HTTP_IMPL(sceHttpCacheRedirectedConnectionEnabled)
        HTTP_ARGS(sceHttpCookieExport, "libhttpCtxId={}, buffer={}, bufferSize={}, exportSize={}", int, void*, u64, u64*)
        HTTP_ARGS(sceHttpCookieFlush, "libhttpCtxId={}", int)
        HTTP_ARGS(sceHttpCookieImport, "libhttpCtxId={}, buffer={}, bufferSize={}", int, const void*, u64)
        HTTP_TEXT(sceHttpCreateConnection)
        HTTP_TEXT(sceHttpCreateConnectionWithURL)
        HTTP_IMPL(sceHttpCreateEpoll)
        HTTP_TEXT(sceHttpCreateRequest)
        HTTP_TEXT(sceHttpCreateRequest2)
        HTTP_TEXT(sceHttpCreateRequestWithURL)
        HTTP_TEXT(sceHttpCreateRequestWithURL2)
        HTTP_TEXT(sceHttpCreateTemplate)
        HTTP_STUB(sceHttpDbgEnableProfile)
        HTTP_STUB(sceHttpDbgGetConnectionStat)
        HTTP_STUB(sceHttpDbgGetRequestStat)
        HTTP_STUB(sceHttpDbgSetPrintf)
        HTTP_STUB(sceHttpDbgShowConnectionStat)
        HTTP_STUB(sceHttpDbgShowMemoryPoolStat)
        HTTP_STUB(sceHttpDbgShowRequestStat)
        HTTP_STUB(sceHttpDbgShowStat)
        HTTP_IMPL(sceHttpDeleteConnection)
        HTTP_IMPL(sceHttpDeleteRequest)
        HTTP_IMPL(sceHttpDeleteTemplate)
        HTTP_IMPL(sceHttpDestroyEpoll)
        HTTP_IMPL(sceHttpGetAcceptEncodingGZIPEnabled)
        HTTP_IMPL(sceHttpGetAllResponseHeaders)
        HTTP_ARGS(sceHttpGetAuthEnabled, "id={}, isEnable={}", int, int*)
        HTTP_IMPL(sceHttpGetAutoRedirect)
        HTTP_STUB(sceHttpGetConnectionStat)
        // `cookie` is the caller's output buffer (char*): logged as an address, never read.
        HTTP_ARGS(sceHttpGetCookie, "libhttpCtxId={}, url={}, cookie={}, required={}, prepared={}, isSecure={}", int,
                  const char*, char*, u64*, u64, int)
        HTTP_ARGS(sceHttpGetCookieEnabled, "id={}, isEnable={}", int, int*)
        HTTP_ARGS(sceHttpGetCookieStats, "libhttpCtxId={}, stats={}", int, void*)
        HTTP_IMPL(sceHttpGetEpoll)
        HTTP_STUB(sceHttpGetEpollId)
        HTTP_IMPL(sceHttpGetLastErrno)
        HTTP_ARGS(sceHttpGetMemoryPoolStats, "libhttpCtxId={}, currentStat={}", int, void*)
        HTTP_IMPL(sceHttpGetNonblock)
        HTTP_STUB(sceHttpGetRegisteredCtxIds)
        HTTP_IMPL(sceHttpGetResponseContentLength)
        HTTP_IMPL(sceHttpGetStatusCode)
        HTTP_IMPL(sceHttpInit)
        HTTP_IMPL(sceHttpParseResponseHeader)
        HTTP_IMPL(sceHttpParseStatusLine)
        HTTP_IMPL(sceHttpReadData)
        HTTP_IMPL(sceHttpRedirectCacheFlush)
        HTTP_TEXT(sceHttpRemoveRequestHeader)
        HTTP_STUB(sceHttpRequestGetAllHeaders)
        HTTP_IMPL(sceHttpsDisableOption)
        HTTP_IMPL(sceHttpsDisableOptionPrivate)
        HTTP_IMPL(sceHttpsEnableOption)
        HTTP_IMPL(sceHttpsEnableOptionPrivate)
        HTTP_IMPL(sceHttpSendRequest)
        HTTP_IMPL(sceHttpSetAcceptEncodingGZIPEnabled)
        HTTP_ARGS(sceHttpSetAuthEnabled, "id={}, isEnable={}", int, int)
        HTTP_ARGS(sceHttpSetAuthInfoCallback, "id={}, cbfunc={}, userArg={}", int, void*, void*)
        HTTP_IMPL(sceHttpSetAutoRedirect)
        HTTP_ARGS(sceHttpSetChunkedTransferEnabled, "id={}, isEnable={}", int, int)
        HTTP_IMPL(sceHttpSetConnectTimeOut)
        HTTP_ARGS(sceHttpSetCookieEnabled, "id={}, isEnable={}", int, int)
        HTTP_ARGS(sceHttpSetCookieMaxNum, "libhttpCtxId={}, num={}", int, u32)
        HTTP_ARGS(sceHttpSetCookieMaxNumPerDomain, "libhttpCtxId={}, num={}", int, u32)
        HTTP_ARGS(sceHttpSetCookieMaxSize, "libhttpCtxId={}, size={}", int, u32)
        HTTP_ARGS(sceHttpSetCookieRecvCallback, "id={}, cbfunc={}, userArg={}", int, void*, void*)
        HTTP_ARGS(sceHttpSetCookieSendCallback, "id={}, cbfunc={}, userArg={}", int, void*, void*)
        HTTP_ARGS(sceHttpSetCookieTotalMaxSize, "libhttpCtxId={}, size={}", int, u32)
        HTTP_IMPL(sceHttpSetDefaultAcceptEncodingGZIPEnabled)
        HTTP_ARGS(sceHttpSetDelayBuildRequestEnabled, "id={}, isEnable={}", int, int)
        HTTP_IMPL(sceHttpSetEpoll)
        HTTP_STUB(sceHttpSetEpollId)
        HTTP_ARGS(sceHttpSetHttp09Enabled, "id={}, isEnable={}", int, int)
        HTTP_IMPL(sceHttpSetInflateGZIPEnabled)
        HTTP_IMPL(sceHttpSetNonblock)
        HTTP_STUB(sceHttpSetPolicyOption)
        HTTP_STUB(sceHttpSetPriorityOption)
        HTTP_TEXT(sceHttpSetProxy)
        HTTP_IMPL(sceHttpSetRecvBlockSize)
        HTTP_IMPL(sceHttpSetRecvTimeOut)
        HTTP_ARGS(sceHttpSetRedirectCallback, "id={}, cbfunc={}, userArg={}", int, void*, void*)
        HTTP_IMPL(sceHttpSetRequestContentLength)
        HTTP_ARGS(sceHttpSetRequestStatusCallback, "id={}, cbfunc={}, userArg={}", int, void*, void*)
        HTTP_IMPL(sceHttpSetResolveRetry)
        HTTP_IMPL(sceHttpSetResolveTimeOut)
        HTTP_IMPL(sceHttpSetResponseHeaderMaxSize)
        HTTP_IMPL(sceHttpSetSendTimeOut)
        HTTP_STUB(sceHttpSetSocketCreationCallback)
        HTTP_IMPL(sceHttpsFreeCaList)
        HTTP_IMPL(sceHttpsGetCaList)
        HTTP_ARGS(sceHttpsGetSslError, "id={}, errNum={}, detail={}", int, int*, u32*)
        HTTP_IMPL(sceHttpsLoadCert)
        HTTP_ARGS(sceHttpsSetMinSslVersion, "id={}, version={}", int, int)
        HTTP_ARGS(sceHttpsSetSslCallback, "id={}, cbfunc={}, userArg={}", int, void*, void*)
        HTTP_ARGS(sceHttpsSetSslVersion, "id={}, version={}", int, int)
        HTTP_IMPL(sceHttpsUnloadCert)
        HTTP_IMPL(sceHttpTerm)
        HTTP_IMPL(sceHttpTryGetNonblock)
        HTTP_IMPL(sceHttpTrySetNonblock)
        HTTP_IMPL(sceHttpUnsetEpoll)
        HTTP_IMPL(sceHttpUriBuild)
        HTTP_STUB(sceHttpUriCopy)
        HTTP_TEXT(sceHttpUriEscape)
        HTTP_TEXT(sceHttpUriMerge)
        HTTP_TEXT(sceHttpUriParse)
        HTTP_IMPL(sceHttpUriSweepPath)
        HTTP_TEXT(sceHttpUriUnescape)
        HTTP_IMPL(sceHttpWaitRequest)
    };
    // Guards against a row lost or added by accident. It checks the number only: a duplicated row
    // that replaces another would still pass, so compare names when editing the list.
    static_assert(std::size(rows) == 115);
    return rows;
}

#undef HTTP_IMPL
#undef HTTP_TEXT
#undef HTTP_STUB
#undef HTTP_ARGS

// The overload without a module name is used, so the rows are entered under libSceHttp as both
// library and module.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    GuestExports::RegisterRows(sym, HttpExports(), "libSceHttp");
}

} // namespace Libraries::Http
