// libSceNpWebApi's export rows as the game binds them, and the exports' checks called the guest's
// way, through the registered addresses: one table of cases per family, in check order.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/np/np_web_api/np_web_api.h"
#include "runtime_nid.h"
#include "shim/core/kernel.h"
#include "shim/core/symbols_resolver.h"

namespace {

using namespace Libraries::Np::NpWebApi;
using Core::Loader::SymbolRecord;
using Libraries::Np::OrbisNpOnlineId;
using Core::Loader::SymbolsResolver;
using testing::HasSubstr;

constexpr s32 kInvalidArgument = ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT;

const std::vector<SymbolRecord>& Registered() {
    static const std::vector<SymbolRecord> rows = [] {
        SymbolsResolver sym;
        const auto first = sym.Size();
        RegisterLib(&sym);
        return sym.Rows(first);
    }();
    return rows;
}

template <typename F>
F Entry(std::string_view name) {
    Registered();
    const auto address = SymbolsResolver{}.Lookup(kq::ExportNid(name).data());
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<F>(address);
}

void UseSdk(u32 version) {
    Libraries::Kernel::SetCompiledSdkVersion(version);
    ASSERT_EQ(initializeLibrary(), 0);
}

TEST(WebApiExports, RowsCarryTheConsolesNidsUnderBothLibraryNames) {
    struct Expected {
        const char* name;
        const char* nid;
    };
    // The NIDs the game imports.
    const Expected named[] = {
        {"sceNpWebApiAbortHandle", "WKcm4PeyJww"},      {"sceNpWebApiCreateContext", "x1Y7yiYSk7c"},
        {"sceNpWebApiCreateContextA", "zk6c65xoyO0"},   {"sceNpWebApiCreateRequest", "rdgs5Z1MyFw"},
        {"sceNpWebApiInitialize", "G3AnLNdRBjE"},       {"sceNpWebApiSendRequest2", "KjNeZ-29ysQ"},
        {"sceNpWebApiReadData", "CQtPRSF6Ds8"},         {"sceNpWebApiGetHttpStatusCode", "k210oKgP80Y"},
        {"sceNpWebApiTerminate", "asz3TtIqGF8"},        {"sceNpWebApiAddMultipartPart", "19KgfJXgM+U"},
        {"sceNpWebApiGetErrorCode", "2qSZ0DgwTsc"},     {"sceNpWebApiIntInitialize", "8Vjplhyyc44"},
    };
    for (const Expected& e : named) {
        EXPECT_EQ(std::string(kq::ExportNid(e.name).data()), e.nid) << e.name;
    }
    const auto& rows = Registered();
    ASSERT_EQ(rows.size(), NpWebApiCompatExports().size() + NpWebApiExports().size());
    EXPECT_EQ(rows.size(), 32u);
    EXPECT_EQ(rows[0].nid, "x1Y7yiYSk7c");
    EXPECT_EQ(rows[0].library, "libSceNpWebApiCompat");
    int create_context = 0;
    int abort_handle = 0;
    std::string previous;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].module, "libSceNpWebApi");
        create_context += rows[i].nid == "x1Y7yiYSk7c";
        abort_handle += rows[i].nid == "WKcm4PeyJww";
        if (i >= NpWebApiCompatExports().size()) {
            EXPECT_EQ(rows[i].library, "libSceNpWebApi");
            const std::string name{NpWebApiExports()[i - NpWebApiCompatExports().size()].name};
            EXPECT_LT(previous, name) << "named exports go in ascending order";
            previous = name;
        }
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
    Libraries::Kernel::SetCompiledSdkVersion(0x04000000);

    OrbisNpWebApiIntInitializeArgs short_args{.libHttpCtxId = 1, .reserved = {}, .poolSize = 0, .name = nullptr,
                                              .structSize = 24};
    EXPECT_EQ(Entry<IntInit>("sceNpWebApiIntInitialize")(nullptr), kInvalidArgument);
    EXPECT_EQ(Entry<IntInit>("sceNpWebApiIntInitialize")(&short_args), kInvalidArgument);
    EXPECT_FALSE(IsLibraryInitialized()) << "a refused initialisation creates nothing";

    OrbisNpOnlineId online{};
    struct Case {
        s32 lib;
        bool online_id;
        s32 user;
        s32 context_result;   // sceNpWebApiCreateContext
        s32 context_a_result; // sceNpWebApiCreateContextA
    };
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
    const OrbisNpWebApiContentParameter untyped{.contentLength = 10, .pContentType = nullptr, .reserved = {}};
    const OrbisNpWebApiContentParameter empty{.contentLength = 0, .pContentType = nullptr, .reserved = {}};
    // No user context 0x10001 exists: a call that passes every check gets the core's answer.
    constexpr s32 kPassed = ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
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
        EXPECT_EQ(
            Entry<IntCreate>("sceNpWebApiIntCreateRequest")(0x10001, c.group, c.path, c.method, c.content, nullptr, &id),
            c.internal)
            << std::hex << c.sdk << " method " << c.method;
    }

    // A text argument the game cannot read is refused before the export runs.
    const long page = ::sysconf(_SC_PAGESIZE);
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
    constexpr s64 kNoRequest = (s64{0x10001} << 32) | 1;
    constexpr s32 kPassed = ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND;
    char buffer[8];
    u64 length = 0;
    s32 status = 0;
    UseSdk(0x04000000);

    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<SendMultipart>("sceNpWebApiSendMultipartRequest")(kNoRequest, 0, buffer, 1), kInvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("sceNpWebApiSendMultipartRequest"), std::string::npos)
        << "a refused call logs nothing";
    EXPECT_EQ(Entry<SendMultipart>("sceNpWebApiSendMultipartRequest")(kNoRequest, 1, nullptr, 1), kInvalidArgument);
    EXPECT_EQ(Entry<SendMultipart>("sceNpWebApiSendMultipartRequest")(kNoRequest, 1, buffer, 0), kInvalidArgument);
    EXPECT_EQ(Entry<SendMultipart>("sceNpWebApiSendMultipartRequest")(kNoRequest, 1, buffer, 1), kPassed);
    EXPECT_EQ(Entry<SendRequest>("sceNpWebApiSendRequest")(kNoRequest, nullptr, 0), kPassed);

    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<ReadData>("sceNpWebApiReadData")(kNoRequest, buffer, 0), kInvalidArgument);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("sceNpWebApiReadData: called")) << "logged first";
    EXPECT_EQ(Entry<ReadData>("sceNpWebApiReadData")(kNoRequest, nullptr, 8), kInvalidArgument);
    EXPECT_EQ(Entry<ReadData>("sceNpWebApiReadData")(kNoRequest, buffer, 8), kPassed);

    EXPECT_EQ(Entry<StatusCode>("sceNpWebApiGetHttpStatusCode")(kNoRequest, nullptr), kInvalidArgument);
    EXPECT_EQ(Entry<StatusCode>("sceNpWebApiGetHttpStatusCode")(kNoRequest, &status), kPassed);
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

    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<AddHeader>("sceNpWebApiAddHttpRequestHeader")(kNoRequest, "Authorization", nullptr),
              kInvalidArgument);
    EXPECT_EQ(Entry<AddHeader>("sceNpWebApiAddHttpRequestHeader")(kNoRequest, "X-Session-Key", "SECRET-VALUE"),
              kPassed);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("pFieldName = 'X-Session-Key', pValue = '***'"));
    EXPECT_EQ(log.find("SECRET-VALUE"), std::string::npos);

    EXPECT_EQ(Entry<GetErrorCode>("sceNpWebApiGetErrorCode")(), 0);
}

TEST(WebApiExports, HandleAndTimeoutExportsReachTheCore) {
    using Init = s32 (*)(s32, u64);
    using Handle = s32 (*)(s32);
    using HandleOp = s32 (*)(s32, s32);
    using SetTimeout = s32 (*)(s32, s32, u32);
    using CheckTimeout = void (*)();
    Libraries::Kernel::SetCompiledSdkVersion(0x04000000);
    // Before any initialisation the sweep does nothing (and must not fail).
    Entry<CheckTimeout>("sceNpWebApiCheckTimeout")();
    const s32 lib = Entry<Init>("sceNpWebApiVshInitialize")(0, 0);
    ASSERT_GT(lib, 0);
    const s32 handle = Entry<Handle>("sceNpWebApiCreateHandle")(lib);
    ASSERT_GT(handle, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Entry<SetTimeout>("sceNpWebApiSetHandleTimeout")(lib, handle, 5000), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("timeout = 5000 us"));
    EXPECT_EQ(Entry<HandleOp>("sceNpWebApiAbortHandle")(lib, handle), 0);
    Entry<CheckTimeout>("sceNpWebApiCheckTimeout")();
    EXPECT_EQ(Entry<HandleOp>("sceNpWebApiDeleteHandle")(lib, handle), 0);
    EXPECT_EQ(Entry<HandleOp>("sceNpWebApiDeleteHandle")(lib, handle), ORBIS_NP_WEBAPI_ERROR_HANDLE_NOT_FOUND);
    EXPECT_EQ(Entry<Handle>("sceNpWebApiTerminate")(lib), 0);
}

} // namespace
