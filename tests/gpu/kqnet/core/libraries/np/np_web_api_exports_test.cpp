// libSceNpWebApi's export rows as the game binds them, and the exports' checks called the guest's
// way, through the registered addresses: one table of cases per family, in check order.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_web_api/np_web_api.h"
#include "runtime_nid.h"
#include "shim/core/kernel.h"
#include "shim/core/symbols_resolver.h"

namespace np_web_api_exports_test {

using namespace Libraries::Np::NpWebApi;
using Core::Loader::SymbolRecord;
using Libraries::Np::OrbisNpOnlineId;
using Core::Loader::SymbolsResolver;
using testing::HasSubstr;

// Calls the library's exports through the addresses they were registered with, as a game would.
// Registered() registers the rows once and keeps a copy, and Entry() turns an export name into its
// NID, looks up the address and casts it to the signature a test names. Many cases use ids of
// contexts that do not exist: a bad argument is then answered by the export's own check, while a
// call that passes the checks comes back with the core's "library context not found". Captured
// stderr shows whether a call was logged before or after its checks.
constexpr s32 kInvalidArgument = ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;

// The static is filled on the first call, so the library is registered once per process however
// many tests ask for it. The table may already hold rows, so its size is taken before RegisterLib
// and only the rows from that index on are returned.
const std::vector<SymbolRecord>& Registered() {
    static const std::vector<SymbolRecord> rows = [] {
        SymbolsResolver sym;
        const auto first = sym.Size();
        RegisterLib(&sym);
        return sym.Rows(first);
    }();
    return rows;
}

// F must be the export's real signature, since the cast checks nothing. Registered() comes first
// so that there are rows to find. The lookup works on a fresh resolver object, so the rows outlive
// the object that RegisterLib was given. A missing row is reported with EXPECT because ASSERT
// cannot be used in a function that returns a value.
template <typename F>
F Entry(std::string_view name) {
    Registered();
    const auto address = SymbolsResolver{}.Lookup(kq::ExportNid(name).data());
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<F>(address);
}

// Sets the version before the library initialises, so that the gates of the calls after it follow
// this version. Several tests call it repeatedly to move between versions in one process.
void UseSdk(u32 version) {
    Libraries::Kernel::SetCompiledSdkVersion(version);
    ASSERT_EQ(initializeLibrary(), 0);
}

TEST(WebApiExports, RowsCarryTheConsolesNidsUnderBothLibraryNames) {
    struct Expected {
        const char* name;
        const char* nid;
    };
    // Every named export with the NID the game imports, in the order of the rows.
    const Expected named[] = {
        {"sceNpWebApiAbortHandle", "WKcm4PeyJww"},
        {"sceNpWebApiAbortRequest", "JzhYTP2fG18"},
        {"sceNpWebApiAddHttpRequestHeader", "joRjtRXTFoc"},
        {"sceNpWebApiAddMultipartPart", "19KgfJXgM+U"},
        {"sceNpWebApiCheckTimeout", "gVNNyxf-1Sg"},
        {"sceNpWebApiClearAllUnusedConnection", "KQIkDGf80PQ"},
        {"sceNpWebApiClearUnusedConnection", "f-pgaNSd1zc"},
        {"sceNpWebApiCreateContext", "x1Y7yiYSk7c"},
        {"sceNpWebApiCreateContextA", "zk6c65xoyO0"},
        {"sceNpWebApiCreateExtdPushEventFilter", "M2BUB+DNEGE"},
        {"sceNpWebApiCreateHandle", "79M-JqvvGo0"},
        {"sceNpWebApiCreateMultipartRequest", "KBxgeNpoRIQ"},
        {"sceNpWebApiCreatePushEventFilter", "y5Ta5JCzQHY"},
        {"sceNpWebApiCreateRequest", "rdgs5Z1MyFw"},
        {"sceNpWebApiCreateServicePushEventFilter", "sIFx734+xys"},
        {"sceNpWebApiDeleteContext", "XUjdsSTTZ3U"},
        {"sceNpWebApiDeleteExtdPushEventFilter", "pfaJtb7SQ80"},
        {"sceNpWebApiDeleteHandle", "5Mn7TYwpl30"},
        {"sceNpWebApiDeletePushEventFilter", "zE+R6Rcx3W0"},
        {"sceNpWebApiDeleteRequest", "noQgleu+KLE"},
        {"sceNpWebApiDeleteServicePushEventFilter", "PfQ+f6ws764"},
        {"sceNpWebApiGetConnectionStats", "UJ8H+7kVQUE"},
        {"sceNpWebApiGetErrorCode", "2qSZ0DgwTsc"},
        {"sceNpWebApiGetHttpResponseHeaderValue", "VwJ5L0Higg0"},
        {"sceNpWebApiGetHttpResponseHeaderValueLength", "743ZzEBzlV8"},
        {"sceNpWebApiGetHttpStatusCode", "k210oKgP80Y"},
        {"sceNpWebApiGetMemoryPoolStats", "3OnubUs02UM"},
        {"sceNpWebApiInitialize", "G3AnLNdRBjE"},
        {"sceNpWebApiInitializeForPresence", "FkuwsD64zoQ"},
        {"sceNpWebApiIntCreateCtxIndExtdPushEventFilter", "c1pKoztonB8"},
        {"sceNpWebApiIntCreateRequest", "N2Jbx4tIaQ4"},
        {"sceNpWebApiIntCreateServicePushEventFilter", "TZSep4xB4EY"},
        {"sceNpWebApiIntInitialize", "8Vjplhyyc44"},
        {"sceNpWebApiIntRegisterServicePushEventCallback", "VjVukb2EWPc"},
        {"sceNpWebApiIntRegisterServicePushEventCallbackA", "sfq23ZVHVEw"},
        {"sceNpWebApiReadData", "CQtPRSF6Ds8"},
        {"sceNpWebApiRegisterExtdPushEventCallback", "vrM02A5Gy1M"},
        {"sceNpWebApiRegisterExtdPushEventCallbackA", "jhXKGQJ4egI"},
        {"sceNpWebApiRegisterNotificationCallback", "HVgWmGIOKdk"},
        {"sceNpWebApiRegisterPushEventCallback", "PfSTDCgNMgc"},
        {"sceNpWebApiRegisterServicePushEventCallback", "kJQJE0uKm5w"},
        {"sceNpWebApiSendMultipartRequest", "KCItz6QkeGs"},
        {"sceNpWebApiSendMultipartRequest2", "DsPOTEvSe7M"},
        {"sceNpWebApiSendRequest", "kVbL4hL3K7w"},
        {"sceNpWebApiSendRequest2", "KjNeZ-29ysQ"},
        {"sceNpWebApiSetHandleTimeout", "6g6q-g1i4XU"},
        {"sceNpWebApiSetMaxConnection", "gRiilVCvfAI"},
        {"sceNpWebApiSetMultipartContentType", "i0dr6grIZyc"},
        {"sceNpWebApiSetRequestTimeout", "qWcbJkBj1Lg"},
        {"sceNpWebApiTerminate", "asz3TtIqGF8"},
        {"sceNpWebApiUnregisterExtdPushEventCallback", "PqCY25FMzPs"},
        {"sceNpWebApiUnregisterNotificationCallback", "wjYEvo4xbcA"},
        {"sceNpWebApiUnregisterPushEventCallback", "qK4o2656W4w"},
        {"sceNpWebApiUnregisterServicePushEventCallback", "2edrkr0c-wg"},
        {"sceNpWebApiUtilityParseNpId", "or0e885BlXo"},
        {"sceNpWebApiVshInitialize", "uRsskUhAfnM"},
    };
    // These 12 exports can be imported under a second library name as well. Their rows come first,
    // in this order, which is why the named exports start at row 12 further down.
    const char* const compat[] = {
        "sceNpWebApiCreateContext", "sceNpWebApiCreatePushEventFilter", "sceNpWebApiCreateServicePushEventFilter",
        "sceNpWebApiDeletePushEventFilter", "sceNpWebApiDeleteServicePushEventFilter",
        "sceNpWebApiRegisterExtdPushEventCallback", "sceNpWebApiRegisterNotificationCallback",
        "sceNpWebApiRegisterPushEventCallback", "sceNpWebApiRegisterServicePushEventCallback",
        "sceNpWebApiUnregisterNotificationCallback", "sceNpWebApiUnregisterPushEventCallback",
        "sceNpWebApiUnregisterServicePushEventCallback",
    };
    const auto& rows = Registered();
    // 112 rows are 12 compat rows, 56 named ones and 44 unnamed ones. They take the indices 0 to
    // 11, 12 to 67 and 68 to 111, so adding an export in the middle moves the rows behind it and
    // changes these numbers.
    ASSERT_EQ(rows.size(), 112u);
    ASSERT_EQ(NpWebApiCompatExports().size(), std::size(compat));
    for (std::size_t i = 0; i < std::size(compat); ++i) {
        EXPECT_EQ(NpWebApiCompatExports()[i].name, compat[i]);
        EXPECT_EQ(rows[i].library, "libSceNpWebApiCompat");
        EXPECT_EQ(rows[i].nid, kq::ExportNid(compat[i]).data());
    }
    const auto exports = NpWebApiExports();
    ASSERT_EQ(exports.size(), std::size(named) + 44);
    for (std::size_t i = 0; i < std::size(named); ++i) {
        EXPECT_EQ(exports[i].name, named[i].name);
        EXPECT_EQ(rows[12 + i].nid, named[i].nid) << named[i].name;
    }
    // The unnamed ones follow in ascending order; their NIDs spell the bytes of their names.
    for (std::size_t i = std::size(named); i < exports.size(); ++i) {
        EXPECT_EQ(exports[i].name.substr(0, 5), "Func_");
        // The first unnamed export has a named one before it, which is not part of the ascending
        // order, so the comparison starts with the second.
        if (i > std::size(named)) {
            EXPECT_LT(exports[i - 1].name, exports[i].name);
        }
    }
    // The hex digits after Func_ are eight bytes, and the NID is their base64 text without
    // padding: 06 4C 4E gives BkxO, D1 ED BE gives 0e2+, and B9 E8 gives ueg. The first and last
    // unnamed rows are checked, which also fixes both ends of the block.
    EXPECT_EQ(exports[std::size(named)].name, "Func_064C4ED1EDBEB9E8");
    EXPECT_EQ(rows[12 + std::size(named)].nid, "BkxO0e2+ueg");
    EXPECT_EQ(exports.back().name, "Func_F9A32E8685627436");
    EXPECT_EQ(rows.back().nid, "+aMuhoVidDY");

    // sceNpWebApiCreateContext is in the compat list, so its NID must turn up twice, and
    // sceNpWebApiAbortHandle is not, so once. Each comparison adds 0 or 1.
    int create_context = 0;
    int abort_handle = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].module, "libSceNpWebApi");
        if (i >= std::size(compat)) {
            EXPECT_EQ(rows[i].library, "libSceNpWebApi");
        }
        create_context += rows[i].nid == "x1Y7yiYSk7c";
        abort_handle += rows[i].nid == "WKcm4PeyJww";
        // Row 0 is the compat row of this export. Both rows must lead to the same function, so
        // that a game gets the same behaviour whichever library name it imports.
        if (rows[i].nid == "x1Y7yiYSk7c") {
            EXPECT_EQ(rows[i].address, rows[0].address) << "one entry under both names";
        }
    }
    EXPECT_EQ(create_context, 2);
    EXPECT_EQ(abort_handle, 1);
}

TEST(WebApiExports, LibraryAndUserContextChecks) {
    using Init = s32 (*)(s32, u64);
    using IntInit = s32 (*)(const OrbisNpWebApiIntInitializeArgs*);
    using Terminate = s32 (*)(s32);
    using CreateContext = s32 (*)(s32, OrbisNpOnlineId*);
    using CreateContextA = s32 (*)(s32, s32);
    // Only the version is set, without initialising the library. The refused calls below have to
    // meet an uninitialised library, or the check that they create nothing would prove nothing.
    Libraries::Kernel::SetCompiledSdkVersion(0x04000000);

    // A readable record whose structSize is refused, so the second call fails because of what the
    // record says and not because of a null pointer like the first.
    OrbisNpWebApiIntInitializeArgs short_args{.libHttpCtxId = 1, .reserved = {}, .poolSize = 0, .name = nullptr,
                                              .structSize = 24};
    EXPECT_EQ(Entry<IntInit>("sceNpWebApiIntInitialize")(nullptr), kInvalidArgument);
    EXPECT_EQ(Entry<IntInit>("sceNpWebApiIntInitialize")(&short_args), kInvalidArgument);
    EXPECT_FALSE(IsLibraryInitialized()) << "a refused initialisation creates nothing";

    OrbisNpOnlineId online{};
    // One row drives both exports. They share the library id, but the first takes an online id,
    // passed as a pointer or null, and the second a user id, with -1 as the bad value.
    struct Case {
        s32 lib;
        bool online_id;
        s32 user;
        s32 context_result;   // sceNpWebApiCreateContext
        s32 context_a_result; // sceNpWebApiCreateContextA
    };
    // The rows show the order of the checks. With 0x8000 both arguments are bad, and the answer is
    // about the id, so the range check is first. Id 1 is in range but no such context exists, and
    // the bad second argument is reported before the lookup. The id -3 passes the range check,
    // which looks only for ids above 0x7FFF, and fails in the lookup.
    for (const Case c : {Case{0x8000, false, -1, ORBIS_NP_WEBAPI_ERROR_INVALID_LIB_CONTEXT_ID,
                              ORBIS_NP_WEBAPI_ERROR_INVALID_LIB_CONTEXT_ID},
                         Case{1, false, -1, kInvalidArgument, kInvalidArgument},
                         Case{-3, true, 4, ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND,
                              ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND}}) {
        EXPECT_EQ(Entry<CreateContext>("sceNpWebApiCreateContext")(c.lib, c.online_id ? &online : nullptr),
                  c.context_result)
            << c.lib;
        EXPECT_EQ(Entry<CreateContextA>("sceNpWebApiCreateContextA")(c.lib, c.user), c.context_a_result) << c.lib;
    }

    // Two library contexts from two different exports share one initialised library. Terminating
    // the first must leave it running for the second, and it goes down with the last context. The
    // user context made on the second one is still open then and does not stop the terminate.
    const s32 first = Entry<Init>("sceNpWebApiInitialize")(0, 0x10000);
    const s32 second = Entry<Init>("sceNpWebApiInitializeForPresence")(0, 0x10000);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(static_cast<u32>(getCompiledSdkVersion()), 0x04000000u);
    EXPECT_EQ(Entry<Terminate>("sceNpWebApiTerminate")(0x7777), ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND);
    EXPECT_EQ(Entry<Terminate>("sceNpWebApiTerminate")(first), 0);
    EXPECT_TRUE(IsLibraryInitialized()) << "one context is still alive";
    EXPECT_GT(Entry<CreateContext>("sceNpWebApiCreateContext")(second, &online), 0);
    EXPECT_EQ(Entry<Terminate>("sceNpWebApiTerminate")(second), 0);
    EXPECT_FALSE(IsLibraryInitialized());
}

TEST(WebApiExports, RequestChecksRunInOrderAndFollowTheSdk) {
    using CreateRequest = s32 (*)(s32, const char*, const char*, s32, const OrbisNpWebApiContentParameter*, s64*);
    using CreateMultipart = s32 (*)(s32, const char*, const char*, s32, s64*);
    using IntCreate = s32 (*)(s32, const char*, const char*, s32, const OrbisNpWebApiContentParameter*,
                              const OrbisNpWebApiIntCreateRequestExtraArgs*, s64*);
    // A length of 10 without a content type is refused, while a length of 0 needs no type. The
    // pair shows that the length decides whether the type is looked at.
    const OrbisNpWebApiContentParameter untyped{.contentLength = 10, .pContentType = nullptr, .reserved = {}};
    const OrbisNpWebApiContentParameter empty{.contentLength = 0, .pContentType = nullptr, .reserved = {}};
    // No user context 0x10001 exists: a call that passes every check gets the core's answer.
    constexpr s32 kPassed = ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    // One row is sent through three exports that take nearly the same arguments. The multipart
    // export has no content parameter, so its expected result ignores that column.
    struct Case {
        u32 sdk;
        const char* group;
        const char* path;
        s32 method;
        const OrbisNpWebApiContentParameter* content;
        s32 create;    // sceNpWebApiCreateRequest
        s32 multipart; // sceNpWebApiCreateMultipartRequest
        s32 internal;  // sceNpWebApiIntCreateRequest
    };
    // The rows separate the method limits. Method 4 is refused by the two public exports at 2.50
    // but passes at 2.00, where even 5 passes. The internal export accepts 4 at 2.50 and refuses 5
    // already at 2.00. A method of -1 passes all three, as only the upper end is limited. With
    // method 9 and untyped content the internal export answers for the method, so it checks in the
    // opposite order to sceNpWebApiCreateRequest.
    const Case cases[] = {
        {0x04000000, nullptr, "/p", 0, nullptr, kInvalidArgument, kInvalidArgument, kInvalidArgument},
        {0x04000000, "g", nullptr, 0, nullptr, kInvalidArgument, kInvalidArgument, kInvalidArgument},
        // The content check comes before the method check.
        {0x04000000, "g", "/p", 9, &untyped, ORBIS_NP_WEBAPI_ERROR_INVALID_CONTENT_PARAMETER, kInvalidArgument,
         kInvalidArgument},
        {0x04000000, "g", "/p", 0, &untyped, ORBIS_NP_WEBAPI_ERROR_INVALID_CONTENT_PARAMETER, kPassed,
         ORBIS_NP_WEBAPI_ERROR_INVALID_CONTENT_PARAMETER},
        {0x04000000, "g", "/p", 0, &empty, kPassed, kPassed, kPassed},
        {0x02500000, "g", "/p", 4, nullptr, kInvalidArgument, kInvalidArgument, kPassed},
        {0x02000000, "g", "/p", 4, nullptr, kPassed, kPassed, kPassed},
        {0x02000000, "g", "/p", 5, nullptr, kPassed, kPassed, kInvalidArgument},
        {0x04000000, "g", "/p", -1, nullptr, kPassed, kPassed, kPassed},
    };
    for (const Case& c : cases) {
        UseSdk(c.sdk);
        s64 id = 0;
        EXPECT_EQ(Entry<CreateRequest>("sceNpWebApiCreateRequest")(0x10001, c.group, c.path, c.method, c.content, &id),
                  c.create)
            << std::hex << c.sdk << " method " << c.method;
        EXPECT_EQ(Entry<CreateMultipart>("sceNpWebApiCreateMultipartRequest")(0x10001, c.group, c.path, c.method, &id),
                  c.multipart)
            << std::hex << c.sdk << " method " << c.method;
        // The extra arguments are null throughout, which this export accepts: rows that are
        // otherwise right still reach the core.
        EXPECT_EQ(
            Entry<IntCreate>("sceNpWebApiIntCreateRequest")(0x10001, c.group, c.path, c.method, c.content, nullptr, &id),
            c.internal)
            << std::hex << c.sdk << " method " << c.method;
    }

    // A text argument the game cannot read is refused before the export runs.
    const long page = ::sysconf(_SC_PAGESIZE);
    // A mapped page without read access gives a pointer that is not null but faults when read.
    // Path and method are good, so only this pointer can cause the refusal, and a plain null check
    // would not be enough to get it.
    void* guard = ::mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    s64 id = 0;
    EXPECT_EQ(Entry<CreateRequest>("sceNpWebApiCreateRequest")(0x10001, static_cast<const char*>(guard), "/p", 0,
                                                               nullptr, &id),
              kInvalidArgument);
    ::munmap(guard, page);
}

TEST(WebApiExports, SendReadAndHeaderChecks) {
    using SendMultipart = s32 (*)(s64, s32, const void*, u64);
    using ReadData = s32 (*)(s64, void*, u64);
    using StatusCode = s32 (*)(s64, s32*);
    using HeaderValue = s32 (*)(s64, const char*, char*, u64);
    using HeaderLength = s32 (*)(s64, const char*, u64*);
    using AddHeader = s32 (*)(s64, const char*, const char*);
    using SendRequest = s32 (*)(s64, const void*, u64);
    using GetErrorCode = s32 (*)();
    // A request id holds the user context id in its upper 32 bits and the request number in the
    // lower ones, here user context 0x10001 and request 1. The library context inside it, 1, does
    // not exist, so calls that pass their checks end in the lookup.
    constexpr s64 kNoRequest = (s64{0x10001} << 32) | 1;
    constexpr s32 kPassed = ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    char buffer[8];
    u64 length = 0;
    s32 status = 0;
    UseSdk(0x04000000);

    testing::internal::CaptureStderr();
    // Part index 0 is refused and 1 passes, so parts count from 1. The next calls change one
    // argument at a time, so each refusal has a single cause.
    EXPECT_EQ(Entry<SendMultipart>("sceNpWebApiSendMultipartRequest")(kNoRequest, 0, buffer, 1), kInvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("sceNpWebApiSendMultipartRequest"), std::string::npos)
        << "a refused call logs nothing";
    EXPECT_EQ(Entry<SendMultipart>("sceNpWebApiSendMultipartRequest")(kNoRequest, 1, nullptr, 1), kInvalidArgument);
    EXPECT_EQ(Entry<SendMultipart>("sceNpWebApiSendMultipartRequest")(kNoRequest, 1, buffer, 0), kInvalidArgument);
    EXPECT_EQ(Entry<SendMultipart>("sceNpWebApiSendMultipartRequest")(kNoRequest, 1, buffer, 1), kPassed);
    // A request without a body is allowed: a null pointer with size 0 passes here, where the
    // multipart export refuses both.
    EXPECT_EQ(Entry<SendRequest>("sceNpWebApiSendRequest")(kNoRequest, nullptr, 0), kPassed);

    // This export logs before it checks its arguments, the reverse of
    // sceNpWebApiSendMultipartRequest above. A refused call therefore still leaves a line, and
    // moving the log call would break one of the two expectations.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<ReadData>("sceNpWebApiReadData")(kNoRequest, buffer, 0), kInvalidArgument);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("sceNpWebApiReadData: called")) << "logged first";
    EXPECT_EQ(Entry<ReadData>("sceNpWebApiReadData")(kNoRequest, nullptr, 8), kInvalidArgument);
    EXPECT_EQ(Entry<ReadData>("sceNpWebApiReadData")(kNoRequest, buffer, 8), kPassed);

    EXPECT_EQ(Entry<StatusCode>("sceNpWebApiGetHttpStatusCode")(kNoRequest, nullptr), kInvalidArgument);
    EXPECT_EQ(Entry<StatusCode>("sceNpWebApiGetHttpStatusCode")(kNoRequest, &status), kPassed);
    // At 1.00 a null result pointer gets past the export. The core then fails to find the context,
    // so the call ends before there is a status to store. The version goes back to 4.00 for the
    // checks that follow.
    UseSdk(0x01000000);
    EXPECT_EQ(Entry<StatusCode>("sceNpWebApiGetHttpStatusCode")(kNoRequest, nullptr), kPassed) << "older SDKs pass null";
    UseSdk(0x04000000);

    EXPECT_EQ(Entry<HeaderValue>("sceNpWebApiGetHttpResponseHeaderValue")(kNoRequest, nullptr, buffer, 8),
              kInvalidArgument);
    EXPECT_EQ(Entry<HeaderValue>("sceNpWebApiGetHttpResponseHeaderValue")(kNoRequest, "a", nullptr, 8),
              kInvalidArgument);
    EXPECT_EQ(Entry<HeaderValue>("sceNpWebApiGetHttpResponseHeaderValue")(kNoRequest, "a", buffer, 0),
              kInvalidArgument);
    EXPECT_EQ(Entry<HeaderValue>("sceNpWebApiGetHttpResponseHeaderValue")(kNoRequest, "a", buffer, 8), kPassed);
    EXPECT_EQ(Entry<HeaderLength>("sceNpWebApiGetHttpResponseHeaderValueLength")(kNoRequest, nullptr, &length),
              kInvalidArgument);
    EXPECT_EQ(Entry<HeaderLength>("sceNpWebApiGetHttpResponseHeaderValueLength")(kNoRequest, "a", nullptr),
              kInvalidArgument);
    EXPECT_EQ(Entry<HeaderLength>("sceNpWebApiGetHttpResponseHeaderValueLength")(kNoRequest, "a", &length), kPassed);

    // The capture spans both calls. The log must show the field name but print the value as '***',
    // and the final search makes sure that the value does not appear elsewhere in the text either,
    // for example in a line from the core.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<AddHeader>("sceNpWebApiAddHttpRequestHeader")(kNoRequest, "Authorization", nullptr),
              kInvalidArgument);
    EXPECT_EQ(Entry<AddHeader>("sceNpWebApiAddHttpRequestHeader")(kNoRequest, "X-Session-Key", "SECRET-VALUE"),
              kPassed);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("pFieldName = 'X-Session-Key', pValue = '***'"));
    EXPECT_EQ(log.find("SECRET-VALUE"), std::string::npos);

    // None of the failed calls above was answered by a server, so the last error of this thread is
    // still 0.
    EXPECT_EQ(Entry<GetErrorCode>("sceNpWebApiGetErrorCode")(), 0);
}

TEST(WebApiExports, HandleAndTimeoutExportsReachTheCore) {
    using Init = s32 (*)(s32, u64);
    using Handle = s32 (*)(s32);
    using HandleOp = s32 (*)(s32, s32);
    using SetTimeout = s32 (*)(s32, s32, u32);
    using CheckTimeout = void (*)();
    // Sets the version but does not initialise the library, because the sweep on the next line has
    // to run while no library exists. The version must allow handle timers, which a later call
    // needs.
    Libraries::Kernel::SetCompiledSdkVersion(0x04000000);
    // Before any initialisation the sweep does nothing (and must not fail).
    Entry<CheckTimeout>("sceNpWebApiCheckTimeout")();
    // Here a pool size of 0 is accepted, and the call both initialises the library and returns its
    // first context.
    const s32 lib = Entry<Init>("sceNpWebApiVshInitialize")(0, 0);
    ASSERT_GT(lib, 0);
    const s32 handle = Entry<Handle>("sceNpWebApiCreateHandle")(lib);
    ASSERT_GT(handle, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<SetTimeout>("sceNpWebApiSetHandleTimeout")(lib, handle, 5000), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("timeout = 5000 us"));
    // Aborting marks the handle but does not remove it. The sweep then runs over an aborted handle
    // and must leave it in place, since the first delete still has to find it; only the second one
    // gets "not found".
    EXPECT_EQ(Entry<HandleOp>("sceNpWebApiAbortHandle")(lib, handle), 0);
    Entry<CheckTimeout>("sceNpWebApiCheckTimeout")();
    EXPECT_EQ(Entry<HandleOp>("sceNpWebApiDeleteHandle")(lib, handle), 0);
    EXPECT_EQ(Entry<HandleOp>("sceNpWebApiDeleteHandle")(lib, handle), ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND);
    // sceNpWebApiTerminate takes and returns an s32 like sceNpWebApiCreateHandle, so the same
    // function type fits.
    EXPECT_EQ(Entry<Handle>("sceNpWebApiTerminate")(lib), 0);
}

// The push-event and callback exports: one table per family, each case a call through the row
// with an SDK version (0 = before the first initialisation) and the export's answer. No library
// context 0x7ABC exists, so a call that passes every check gets the core's 0x80552904.
TEST(WebApiExports, PushEventExportChecksFollowTheirOrderAndSdkGates) {
    constexpr s32 kPassed = ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    constexpr s32 kLib = 0x7ABC;
    // The upper half is kLib and the lower half is user context 1. Register and unregister calls
    // take this id, so they fail on the same absent library context as the calls that take kLib.
    constexpr s32 kUserCtx = 0x7ABC0001;
    // All bits set means that no label was given. Label 0 is a proper label and passes, as the row
    // "service, 2.00" shows.
    constexpr u32 kNoLabel = 0xFFFFFFFFu;
    OrbisNpWebApiPushEventFilterParameter plain{};
    OrbisNpWebApiServicePushEventFilterParameter service{};
    OrbisNpWebApiExtdPushEventFilterParameter extd{};
    std::strcpy(plain.dataType.val, "t");

    using CreatePlain = s32 (*)(s32, const OrbisNpWebApiPushEventFilterParameter*, u64);
    using CreateService = s32 (*)(s32, s32, const char*, u32, const OrbisNpWebApiServicePushEventFilterParameter*, u64);
    using CreateExtd = s32 (*)(s32, s32, const char*, u32, const OrbisNpWebApiExtdPushEventFilterParameter*, u64);
    using CreateCtxInd = s32 (*)(s32, s32, const OrbisNpWebApiExtdPushEventFilterParameter*, u64);
    using Delete = s32 (*)(s32, s32);
    using Register = s32 (*)(s32, s32, void*, void*);
    using RegisterNotification = s32 (*)(s32, void*, void*);
    using Unregister = s32 (*)(s32, s32);
    using UnregisterNotification = s32 (*)(s32);
    // The exports here only compare the callback with null, so the address of a function at hand
    // will do. It is not called, because the registrations that use it end in the failed context
    // lookup.
    void* const callback = reinterpret_cast<void*>(&UseSdk);

    // The exports have different signatures, so a row stores its call as a closure without
    // arguments. The loop can then treat the rows alike, and `what` names the row in a failure
    // message.
    struct Case {
        const char* what;
        u32 sdk;
        std::function<s32()> call;
        s32 expected;
    };
    // Returns a closure for the table instead of making the call, since the SDK version must be
    // set first. The inner lambda copies the arguments: they are gone when the closure runs, while
    // the records they point to belong to the test and are still there. The parameter is a void
    // pointer so that null and a record can be passed alike.
    const auto create_service = [&](const char* name, u32 label, const void* params, u64 n) {
        return [=] {
            return Entry<CreateService>("sceNpWebApiCreateServicePushEventFilter")(
                kLib, 1, name, label, static_cast<const OrbisNpWebApiServicePushEventFilterParameter*>(params), n);
        };
    };
    // Takes the same arguments as create_service but goes to the internal export, which accepts a
    // null name and an absent label even at 2.00.
    const auto int_service = [&](const char* name, u32 label, const void* params, u64 n) {
        return [=] {
            return Entry<CreateService>("sceNpWebApiIntCreateServicePushEventFilter")(
                kLib, 1, name, label, static_cast<const OrbisNpWebApiServicePushEventFilterParameter*>(params), n);
        };
    };
    const auto create_extd = [&](const char* name, u32 label, const void* params, u64 n) {
        return [=] {
            return Entry<CreateExtd>("sceNpWebApiCreateExtdPushEventFilter")(
                kLib, 1, name, label, static_cast<const OrbisNpWebApiExtdPushEventFilterParameter*>(params), n);
        };
    };
    const auto reg = [&](const char* name, void* cb) {
        return [=] { return Entry<Register>(name)(kUserCtx, 1, cb, nullptr); };
    };
    // The public service filter needs a label from 2.00 on: 0x01FFFFFF passes without one and
    // 0x02000000 does not, and version 0 counts as old. The extended filter allows name and label
    // to be absent together, but refuses a name without a label. Records and a count above 0 are
    // required by the create exports. The delete exports check nothing themselves, so even ids 0
    // and -1 travel on to the core.
    const Case filters[] = {
        {"plain, no records", 0x02000000,
         [&] { return Entry<CreatePlain>("sceNpWebApiCreatePushEventFilter")(kLib, nullptr, 1); }, kInvalidArgument},
        {"plain, count 0", 0x02000000,
         [&] { return Entry<CreatePlain>("sceNpWebApiCreatePushEventFilter")(kLib, &plain, 0); }, kInvalidArgument},
        {"plain", 0x02000000, [&] { return Entry<CreatePlain>("sceNpWebApiCreatePushEventFilter")(kLib, &plain, 1); },
         kPassed},
        {"service, no name", 0, create_service(nullptr, 1, &service, 1), kInvalidArgument},
        {"service, no records", 0, create_service("s", 1, nullptr, 1), kInvalidArgument},
        {"service, count 0", 0, create_service("s", 1, &service, 0), kInvalidArgument},
        {"service, no label, first use", 0, create_service("s", kNoLabel, &service, 1), kPassed},
        {"service, no label, 1.xx", 0x01FFFFFF, create_service("s", kNoLabel, &service, 1), kPassed},
        {"service, no label, 2.00", 0x02000000, create_service("s", kNoLabel, &service, 1), kInvalidArgument},
        {"service, 2.00", 0x02000000, create_service("s", 0, &service, 1), kPassed},
        {"internal service, no name or label", 0x02000000, int_service(nullptr, kNoLabel, &service, 1), kPassed},
        {"internal service, count 0", 0x02000000, int_service("s", 1, &service, 0), kInvalidArgument},
        {"extended, no name or label", 0x02000000, create_extd(nullptr, kNoLabel, &extd, 1), kPassed},
        {"extended, name without label", 0x02000000, create_extd("s", kNoLabel, &extd, 1), kInvalidArgument},
        {"extended, no records", 0x02000000, create_extd("s", 1, nullptr, 1), kInvalidArgument},
        {"extended, count 0", 0x02000000, create_extd(nullptr, 1, &extd, 0), kInvalidArgument},
        {"context-independent, no records", 0x02000000,
         [&] { return Entry<CreateCtxInd>("sceNpWebApiIntCreateCtxIndExtdPushEventFilter")(kLib, 1, nullptr, 1); },
         kInvalidArgument},
        {"context-independent", 0x02000000,
         [&] { return Entry<CreateCtxInd>("sceNpWebApiIntCreateCtxIndExtdPushEventFilter")(kLib, 1, &extd, 1); },
         kPassed},
        {"delete plain, id 0", 0, [&] { return Entry<Delete>("sceNpWebApiDeletePushEventFilter")(kLib, 0); }, kPassed},
        {"delete service, id -1", 0, [&] { return Entry<Delete>("sceNpWebApiDeleteServicePushEventFilter")(kLib, -1); },
         kPassed},
        {"delete extended", 0, [&] { return Entry<Delete>("sceNpWebApiDeleteExtdPushEventFilter")(kLib, 1); }, kPassed},
    };
    // Only the plain push and the public service registration let a null callback through on old
    // versions: 0x00FFFFFF and 0 pass, 0x01000000 is refused. The internal, extended and
    // notification exports refuse null below 1.00 too. The unregister exports pass any id on, as
    // the rows with -1 and 0 show.
    const Case callbacks[] = {
        {"push, null, 0.xx", 0x00FFFFFF, reg("sceNpWebApiRegisterPushEventCallback", nullptr), kPassed},
        {"push, null, 1.00", 0x01000000, reg("sceNpWebApiRegisterPushEventCallback", nullptr), kInvalidArgument},
        {"push, null, first use", 0, reg("sceNpWebApiRegisterPushEventCallback", nullptr), kPassed},
        {"push", 0x02000000, reg("sceNpWebApiRegisterPushEventCallback", callback), kPassed},
        {"service, null, 0.xx", 0x00FFFFFF, reg("sceNpWebApiRegisterServicePushEventCallback", nullptr), kPassed},
        {"service, null, 1.00", 0x01000000, reg("sceNpWebApiRegisterServicePushEventCallback", nullptr),
         kInvalidArgument},
        {"internal service, null, 0.xx", 0x00FFFFFF, reg("sceNpWebApiIntRegisterServicePushEventCallback", nullptr),
         kInvalidArgument},
        {"internal service", 0x00FFFFFF, reg("sceNpWebApiIntRegisterServicePushEventCallback", callback), kPassed},
        {"internal service A, null", 0, reg("sceNpWebApiIntRegisterServicePushEventCallbackA", nullptr),
         kInvalidArgument},
        {"internal service A", 0, reg("sceNpWebApiIntRegisterServicePushEventCallbackA", callback), kPassed},
        {"extended, null, 0.xx", 0x00FFFFFF, reg("sceNpWebApiRegisterExtdPushEventCallback", nullptr),
         kInvalidArgument},
        {"extended", 0x00FFFFFF, reg("sceNpWebApiRegisterExtdPushEventCallback", callback), kPassed},
        {"extended A, null, first use", 0, reg("sceNpWebApiRegisterExtdPushEventCallbackA", nullptr),
         kInvalidArgument},
        {"extended A", 0x02000000, reg("sceNpWebApiRegisterExtdPushEventCallbackA", callback), kPassed},
        {"notification, null, first use", 0,
         [&] { return Entry<RegisterNotification>("sceNpWebApiRegisterNotificationCallback")(kUserCtx, nullptr, nullptr); },
         kInvalidArgument},
        {"notification", 0,
         [&] { return Entry<RegisterNotification>("sceNpWebApiRegisterNotificationCallback")(kUserCtx, callback, nullptr); },
         kPassed},
        {"unregister push, id -1", 0,
         [&] { return Entry<Unregister>("sceNpWebApiUnregisterPushEventCallback")(kUserCtx, -1); }, kPassed},
        {"unregister service, id 0", 0,
         [&] { return Entry<Unregister>("sceNpWebApiUnregisterServicePushEventCallback")(kUserCtx, 0); }, kPassed},
        {"unregister extended", 0,
         [&] { return Entry<Unregister>("sceNpWebApiUnregisterExtdPushEventCallback")(kUserCtx, 1); }, kPassed},
        {"unregister notification", 0,
         [&] { return Entry<UnregisterNotification>("sceNpWebApiUnregisterNotificationCallback")(kUserCtx); },
         kPassed},
    };
    // The two tables differ in length and so in type. Spans give both one type, and a single loop
    // can run them.
    for (const auto& family : {std::span<const Case>(filters), std::span<const Case>(callbacks)}) {
        for (const Case& c : family) {
            UseSdk(c.sdk);
            // Starts after UseSdk, so the log holds only what the call itself writes. In this
            // family the "called" line comes after the checks, so its presence shows that the call
            // got past them and its absence that it was refused.
            testing::internal::CaptureStderr();
            EXPECT_EQ(c.call(), c.expected) << c.what;
            const std::string log = testing::internal::GetCapturedStderr();
            if (c.expected == kInvalidArgument) {
                EXPECT_EQ(log.find("called"), std::string::npos) << c.what << ": a refused call logs nothing\n" << log;
            } else {
                EXPECT_NE(log.find("called"), std::string::npos) << c.what;
            }
        }
    }

    testing::internal::CaptureStderr();
    UseSdk(0x02000000);
    int_service(nullptr, kNoLabel, &service, 1)();
    // A null name must be printed as 'null' and not handed to the formatter as a string, and the
    // absent label shows as hex.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("pNpServiceName = 'null', npServiceLabel = 0xffffffff"));

    // Before 1.00 a null push callback is registered for a real user context; the service one finds
    // all its functions empty.
    UseSdk(0x00FFFFFF);
    // Unlike in the tables, the contexts are real, so the calls get beyond the lookup. Filter
    // 0x999 was not created here, and the push registration still returns a callback id. The
    // service registration fails with the same code as an export check, but the answer comes from
    // the core, because the export lets null pass at this version.
    const s32 lib = createLibraryContext(0, 0, nullptr, 0);
    const s32 user = createUserContext(lib, 3);
    EXPECT_GT(Entry<Register>("sceNpWebApiRegisterPushEventCallback")(user, 0x999, nullptr, nullptr), 0);
    EXPECT_EQ(Entry<Register>("sceNpWebApiRegisterServicePushEventCallback")(user, 0x999, nullptr, nullptr),
              kInvalidArgument);
    EXPECT_EQ(terminateContext(lib), 0);
}

// What Python's base64 module writes for each of `inputs` (Python bytes literals), one process
// for all.
std::vector<std::string> PythonBase64(const std::vector<std::string>& inputs) {
    // Each literal is followed by a comma; Python allows the one after the last element.
    std::string list;
    for (const std::string& input : inputs) {
        list += input + ",";
    }
    // The program is one argument in single quotes for the shell, so an input must not contain a
    // single quote; the cases use b"..." with double quotes. Error output is dropped: without
    // python3 the result is simply empty, and the caller sees that from the number of lines.
    const std::string command = "/usr/bin/python3 -c 'import base64; print(\"\\n\".join(base64.b64encode(b).decode() "
                                "for b in [" + list + "]))' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<std::string> out;
    // A line that does not fit would be read as two entries and shift the results after it. The
    // longest input has 24 bytes, which makes 32 characters of base64.
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line = buffer;
        // Only the line break goes. An empty line stays in the list as an empty string, because
        // that is the result for the empty input, and dropping it would move the later results to
        // the wrong cases.
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        out.push_back(line);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return out;
}

TEST(WebApiExports, ParseNpIdReadsWhatPythonsBase64Writes) {
    using Parse = s32 (*)(const char*, Libraries::Np::OrbisNpId*);
    // `handle` is what the 16-byte field can hold, and `logged_handle` is the name as the log
    // prints it. They differ only for a name longer than 16 characters.
    struct Case {
        const char* python_bytes;
        bool blanks; // spaces, a line break and a tab put inside the text
        std::string handle;
        std::string opt;
        std::string logged_handle;
    };
    // The text before the @ becomes the handle and the rest goes to opt with its dots and slashes
    // removed: x/y gives xy, and a1.b2.c3.d4 gives a1b2c3d4, which fills all 8 bytes. Without an @
    // opt stays empty. The name of 20 letters is cut to its first 16 in the record but logged
    // whole.
    const Case cases[] = {
        {"b\"ab@x/y\"", false, "ab", "xy", "ab"},
        {"b\"ab\"", false, "ab", "", "ab"},
        {"b\"\"", false, "", "", ""},
        {"b\"ABCDEFGHIJKLMNOPQRST@p.q\"", false, "ABCDEFGHIJKLMNOP", "pq", "ABCDEFGHIJKLMNOPQRST"},
        {"b\"runner_01@a1.b2.c3.d4\"", true, "runner_01", "a1b2c3d4", "runner_01"},
    };
    std::vector<std::string> inputs;
    for (const Case& c : cases) {
        inputs.push_back(c.python_bytes);
    }
    const std::vector<std::string> texts = PythonBase64(inputs);
    if (texts.size() != std::size(cases)) {
        GTEST_SKIP() << "python3 is not available";
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::string text = texts[i];
        if (c.blanks) {
            // The later position is filled first, so that both positions count in the untouched
            // text. The text cnVubmVy... becomes "c nVu", then the space, line break and tab, then
            // "bmVy...". The parser must skip the blanks inside a group of four as well as between
            // groups.
            text.insert(4, " \n\t");
            text.insert(1, " ");
        }
        Libraries::Np::OrbisNpId id;
        // Filled with a pattern, so that the zeros found below must have been written by the parse
        // and are not left over from before.
        std::memset(&id, 0xCC, sizeof(id));
        testing::internal::CaptureStderr();
        ASSERT_EQ(Entry<Parse>("sceNpWebApiUtilityParseNpId")(text.c_str(), &id), 0) << c.python_bytes;
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("parsed npId -> handle='" + c.logged_handle + "'"));
        // The field may be full without a terminator, as with the 16 letters of the long name, so
        // the length is limited to 16. The opt field below is read the same way with 8. The byte
        // after the handle, `term`, must be 0 in any case.
        EXPECT_EQ(std::string(id.handle.data, ::strnlen(id.handle.data, 16)), c.handle) << c.python_bytes;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.opt), ::strnlen(reinterpret_cast<const char*>(id.opt), 8)),
                  c.opt)
            << c.python_bytes;
        EXPECT_EQ(id.handle.term, 0);
        EXPECT_EQ(id.reserved[0], 1);
        for (int k = 1; k < 8; ++k) {
            EXPECT_EQ(id.reserved[k], 0);
        }
    }
    // A null text is refused with 0x80550003 here, not with the invalid-argument code of the
    // neighbouring exports. A null result record is accepted, and a good text then still returns
    // 0.
    EXPECT_EQ(Entry<Parse>("sceNpWebApiUtilityParseNpId")(nullptr, nullptr), static_cast<s32>(0x80550003));
    EXPECT_EQ(Entry<Parse>("sceNpWebApiUtilityParseNpId")(texts[1].c_str(), nullptr), 0);
}

TEST(WebApiExports, StubsLogAtErrorAndSucceed) {
    using PoolStats = s32 (*)(s32, void*);
    using ConnectionStats = s32 (*)(s32, const char*, void*);
    using ClearUnused = s32 (*)(s32, const char*, bool);
    using Unnamed = s32 (*)();
    // Both buffers are larger than the records and filled with a pattern, so that a write past the
    // end of a record shows up as a changed byte.
    unsigned char stats[64];
    std::memset(stats, 0x5A, sizeof(stats));
    unsigned char connections[64];
    std::memset(connections, 0x5A, sizeof(connections));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<PoolStats>("sceNpWebApiGetMemoryPoolStats")(1, stats), 0);
    EXPECT_EQ(Entry<ConnectionStats>("sceNpWebApiGetConnectionStats")(0x10001, "group", connections), 0);
    EXPECT_EQ(Entry<ClearUnused>("sceNpWebApiClearUnusedConnection")(0x10001, "group", true), 0);
    // Unnamed exports can be looked up by their Func_ name like the others, as kq::ExportNid
    // handles this form too.
    EXPECT_EQ(Entry<Unnamed>("Func_064C4ED1EDBEB9E8")(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // No statistics are kept: each record reads zeros, and nothing past it is written.
    for (size_t i = 0; i < sizeof(stats); ++i) {
        // The pool record is 32 bytes and the connection record 16. Those bytes must be cleared,
        // because a game may read them after the call returned success, and the rest must still
        // hold 0x5A.
        ASSERT_EQ(stats[i], i < 32 ? 0 : 0x5A) << "pool statistics byte " << i;
        ASSERT_EQ(connections[i], i < 16 ? 0 : 0x5A) << "connection statistics byte " << i;
    }
    EXPECT_EQ(Entry<PoolStats>("sceNpWebApiGetMemoryPoolStats")(1, nullptr), 0) << "a null record is left alone";
    // The address 0x10 is not null but lies in memory the process cannot write, so a null check
    // alone would let it through to a fault.
    EXPECT_EQ(Entry<PoolStats>("sceNpWebApiGetMemoryPoolStats")(1, reinterpret_cast<void*>(0x10)),
              static_cast<s32>(0x80552902))
        << "an unwritable record is refused, not a fault";
    EXPECT_THAT(log, HasSubstr("sceNpWebApiGetMemoryPoolStats: called (STUBBED), libCtxId = 0x1, pCurrentStat = 0x"));
    EXPECT_THAT(log, HasSubstr("pApiGroup = 'group', bRemainKeepAliveConnection = true"));
    EXPECT_THAT(log, HasSubstr("Func_064C4ED1EDBEB9E8: (STUBBED) called"));
    EXPECT_THAT(log, HasSubstr("<Error>"));
}

// The registration hooks the drain into the game's sceNpCheckCallback.
TEST(WebApiExports, RegistrationDrainsPushEventsInsideCheckCallback) {
    // The test calls the core and sceNpCheckCallback directly and does not go through Entry(),
    // which would register the library on its own. Without this line the drain would not be hooked
    // in, and the event would stay queued.
    Registered();
    UseSdk(0x04000000);
    const s32 lib = createLibraryContext(0, 0, nullptr, 0);
    // User id 7 has to equal the targetUserId of the event, and the data type "kind" has to be the
    // same in filter and event, or the callback would not be chosen.
    const s32 user = createUserContext(lib, 7);
    OrbisNpWebApiPushEventFilterParameter param{};
    std::strcpy(param.dataType.val, "kind");
    // A lambda passed as a plain function pointer cannot capture, so the counter is static. It is
    // set to 0 separately because a static keeps its value when the test is repeated in one
    // process.
    static int calls = 0;
    calls = 0;
    const auto cb = [](s32, s32, const PushPeerAddress*, const PushPeerAddress*, const OrbisNpWebApiPushEventDataType*,
                       const char*, u64, void*) { ++calls; };
    ASSERT_GT(registerPushEventCallback(user, createPushEventFilter(lib, &param, 1), cb, nullptr), 0);
    PushEventInput ev;
    ev.targetUserId = 7;
    ev.dataType = "kind";
    EnqueuePushEvent(ev);
    EXPECT_EQ(calls, 0) << "nothing arrives before the game pumps";
    // Queueing the event has called nothing yet. Delivery happens inside this call, on the thread
    // that makes it, so the counter can be read right afterwards without waiting.
    EXPECT_EQ(Libraries::Np::NpManager::sceNpCheckCallback(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(terminateContext(lib), 0);
}

} // namespace np_web_api_exports_test
