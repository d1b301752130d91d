// libSceNpWebApi2's export rows as the game binds them, and the exports' checks called the guest's
// way, through the registered addresses.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http_state.h"
#include "core/libraries/np/np_web_api2/np_web_api2.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace WebApi2ExportsTest {

using namespace Libraries::Np::NpWebApi2;
using Core::Loader::SymbolRecord;
using Core::Loader::SymbolsResolver;
using testing::HasSubstr;
using testing::Not;

constexpr s32 kInvalid = ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT;

// What one call of RegisterLib leaves behind: the rows it added and the text it logged meanwhile.
struct Registration {
    std::vector<SymbolRecord> rows;
    std::string log;
};

// Registers the library once per process, on first use, and keeps the outcome in a function-local
// static. The tests can therefore run in any order and share the same rows and log.
const Registration& Registered() {
    static const Registration registration = [] {
        SymbolsResolver sym;
        // The number of rows before registration marks where this library's begin, so rows from
        // elsewhere are not counted.
        const auto first = sym.Size();
        testing::internal::CaptureStderr();
        RegisterLib(&sym);
        Registration out;
        out.log = testing::internal::GetCapturedStderr();
        out.rows = sym.Rows(first);
        return out;
    }();
    return registration;
}

// Finds an export the way the game does: the name becomes its NID, the NID is looked up, and the
// address is cast to F. The cast checks nothing, so F has to repeat the real signature exactly. A
// name without a row gives address 0, and the failure message shows the name.
template <typename F>
F Entry(std::string_view name) {
    Registered();
    // A fresh resolver finds rows that were added through another one, so the symbol table is
    // shared and does not end with the local object in Registered.
    const auto address = SymbolsResolver{}.Lookup(kq::ExportNid(name).data());
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<F>(address);
}

// Compares rows by index, so a row that is moved fails as surely as one that is missing. A new
// export needs its entry here in the place where RegisterLib adds it.
TEST(WebApi2Exports, TheFortyTwoRowsInOrder) {
    struct Expected {
        const char* nid;
        const char* name;
    };
    const Expected expected[] = {
        {"zpiPsH7dbFQ", "sceNpWebApi2AbortRequest"},
        {"egOOvrnF6mI", "sceNpWebApi2AddHttpRequestHeader"},
        {"Io7kh1LHDoM", "sceNpWebApi2AddMultipartPart"},
        {"MgsTa76wlEk", "sceNpWebApi2AddWebTraceTag"},
        {"3Tt9zL3tkoc", "sceNpWebApi2CheckTimeout"},
        {"+nz1Vq-NrDA", "sceNpWebApi2CreateMultipartRequest"},
        {"3EI-OSJ65Xc", "sceNpWebApi2CreateRequest"},
        {"sk54bi6FtYM", "sceNpWebApi2CreateUserContext"},
        {"vvzWO-DvG1s", "sceNpWebApi2DeleteRequest"},
        {"9X9+cneTGUU", "sceNpWebApi2DeleteUserContext"},
        {"hksbskNToEA", "sceNpWebApi2GetHttpResponseHeaderValue"},
        {"HwP3aM+c85c", "sceNpWebApi2GetHttpResponseHeaderValueLength"},
        {"Xweb+naPZ8Y", "sceNpWebApi2GetMemoryPoolStats"},
        {"+o9816YQhqQ", "sceNpWebApi2Initialize"},
        {"dowMWFgowXY", "sceNpWebApi2InitializeForPresence"},
        {"qmINYLuqzaA", "sceNpWebApi2IntCreateRequest"},
        {"zXaFo7euxsQ", "sceNpWebApi2IntInitialize"},
        {"9KSGFMRnp3k", "sceNpWebApi2IntInitialize2"},
        {"2hlBNB96saE", "sceNpWebApi2IntPushEventCreateCtxIndFilter"},
        {"1OLgvahaSco", "sceNpWebApi2PushEventAbortHandle"},
        {"MsaFhR+lPE4", "sceNpWebApi2PushEventCreateFilter"},
        {"WV1GwM32NgY", "sceNpWebApi2PushEventCreateHandle"},
        {"NNVf18SlbT8", "sceNpWebApi2PushEventCreatePushContext"},
        {"KJdPcOGmK58", "sceNpWebApi2PushEventDeleteFilter"},
        {"fIATVMo4Y1w", "sceNpWebApi2PushEventDeleteHandle"},
        {"QafxeZM3WK4", "sceNpWebApi2PushEventDeletePushContext"},
        {"fY3QqeNkF8k", "sceNpWebApi2PushEventRegisterCallback"},
        {"lxtHJMwBsaU", "sceNpWebApi2PushEventRegisterPushContextCallback"},
        {"KWkc6Q3tjXc", "sceNpWebApi2PushEventSetHandleTimeout"},
        {"AAj9X+4aGYA", "sceNpWebApi2PushEventStartPushContextCallback"},
        {"hOnIlcGrO6g", "sceNpWebApi2PushEventUnregisterCallback"},
        {"PmyrbbJSFz0", "sceNpWebApi2PushEventUnregisterPushContextCallback"},
        {"OOY9+ObfKec", "sceNpWebApi2ReadData"},
        {"NKCwS8+5Fx8", "sceNpWebApi2SendMultipartRequest"},
        {"lQOCF84lvzw", "sceNpWebApi2SendRequest"},
        {"bltDCAskmfE", "sceNpWebApi2SetMultipartContentType"},
        {"TjAutbrkr60", "sceNpWebApi2SetRequestTimeout"},
        {"bEvXpcEk200", "sceNpWebApi2Terminate"},
        {"qaMcX2+6ZiA", "Func_A9A31C5F6FBA6620"},
        {"A9IoYzANK3M", "Func_03D22863300D2B73"},
        {"lylvdXiq1UE", "Func_97296F7578AAD541"},
        {"4N85o28Ifbk", "Func_E0DF39A36F087DB9"},
    };
    const auto& rows = Registered().rows;
    // Stops the test on a mismatch, because the loop uses the index of rows to read expected.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(rows[i].nid, expected[i].nid);
        // Checks the name against the NID independently of the registered row, so a wrong entry in
        // the table itself is caught too.
        EXPECT_EQ(std::string(kq::ExportNid(expected[i].name).data()), expected[i].nid);
        // Rows 0 to 38 belong to the main library and the last three, 39 to 41, to the restricted
        // one. The module is the same for both.
        EXPECT_EQ(rows[i].library, i < 39 ? "libSceNpWebApi2" : "libSceNpWebApi2AsyncRestricted");
        EXPECT_EQ(rows[i].module, "libSceNpWebApi2");
        EXPECT_NE(rows[i].address, 0u);
    }
    // Registration also hooks in the processing of push callbacks. The log text is what shows it
    // here.
    EXPECT_THAT(Registered().log, HasSubstr("registering callback processing for npwebapi2_push"));
}

TEST(WebApi2Exports, StubsReturnZeroAndLogOneLine) {
    using AnyStub = s32 (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
    // One function type serves all eight names, since the stubs answer 0 whatever the arguments
    // are. The values passed are arbitrary.
    for (const char* name : {"sceNpWebApi2AddMultipartPart", "sceNpWebApi2IntCreateRequest",
                             "sceNpWebApi2IntPushEventCreateCtxIndFilter", "sceNpWebApi2SetMultipartContentType",
                             "Func_A9A31C5F6FBA6620", "Func_03D22863300D2B73", "Func_97296F7578AAD541",
                             "Func_E0DF39A36F087DB9"}) {
        // Capturing starts anew for each name, so each stub has to write an error line of its own.
        testing::internal::CaptureStderr();
        EXPECT_EQ(Entry<AnyStub>(name)(1, 0, 0xFFFFFFFF, 7), 0) << name;
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr(std::string("[Lib.NpWebApi2] <Error>")));
    }
}

// Opens and closes a library context through the registered exports, so the checks in the exports
// run as they would for the game. The declared pool is 0x4000, which PushEventChecks reads back.
class WebApi2ExportChecks : public testing::Test {
protected:
    void SetUp() override {
        http_ctx_ = Libraries::Http::sceHttpInit(0, 0, 65536);
        lib_ = Entry<s32 (*)(s32, u64)>("sceNpWebApi2Initialize")(http_ctx_, 0x4000);
        ASSERT_GT(lib_, 0);
    }
    void TearDown() override {
        // Termination must succeed here, so a test may not end lib_ itself. The HTTP context is
        // closed afterwards because the library context was created on it.
        EXPECT_EQ(Entry<s32 (*)(s32)>("sceNpWebApi2Terminate")(lib_), 0);
        Libraries::Http::sceHttpTerm(http_ctx_);
    }
    int http_ctx_ = 0;
    s32 lib_ = 0;
};

// The first half fixes the order of the checks in user context creation, the second the record
// sizes that the two internal initialise calls accept.
TEST_F(WebApi2ExportChecks, ContextIdsAndInitialiseRecords) {
    const auto create_user = Entry<s32 (*)(s32, s32)>("sceNpWebApi2CreateUserContext");
    struct Case {
        s32 lib;
        s32 user;
        s32 result;
    };
    testing::internal::CaptureStderr();
    // The order is range, then user, then lookup. Id 0x8000 gives the range error even with user
    // -1. Id 0x7FFF passes the range check, so user -1 is reported next, and with user 1 the
    // lookup fails. Ids 0 and -5 are not range errors: only the upper end is checked, and they
    // fail in the lookup.
    for (const Case c : {Case{0x8000, 1, ORBIS_NP_WEBAPI2_ERROR_INVALID_LIB_CONTEXT_ID},
                         Case{0x8000, -1, ORBIS_NP_WEBAPI2_ERROR_INVALID_LIB_CONTEXT_ID},
                         Case{0x7FFF, -1, kInvalid}, Case{0x7FFF, 1, ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND},
                         Case{0, 1, ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND},
                         Case{-5, 1, ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND}}) {
        EXPECT_EQ(create_user(c.lib, c.user), c.result) << c.lib << " " << c.user;
    }
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Invalid library context id 0x8000"));
    EXPECT_GT(create_user(lib_, 1), 0);

    const auto int_init = Entry<s32 (*)(const void*)>("sceNpWebApi2IntInitialize");
    const auto int_init2 = Entry<s32 (*)(const void*)>("sceNpWebApi2IntInitialize2");
    // The sizes start out swapped: this record needs 32 and the second one 40. The size must match
    // exactly, so 40 is refused here although it is larger than needed.
    OrbisNpWebApi2IntInitializeArgs args{.lib_http_ctx_id = http_ctx_, .reserved = 0, .pool_size = 1, .name = "n",
                                         .struct_size = 40};
    OrbisNpWebApi2IntInitialize2Args args2{.lib_http_ctx_id = http_ctx_, .reserved = 0, .pool_size = 1, .name = nullptr,
                                           .push_config_group = 3, .reserved2 = 0, .struct_size = 32};
    testing::internal::CaptureStderr();
    EXPECT_EQ(int_init(&args), kInvalid);
    EXPECT_EQ(int_init2(&args2), kInvalid);
    EXPECT_EQ(int_init(nullptr), kInvalid);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Invalid arguments"));
    // Nothing but the sizes changes, which shows that they caused the refusals. The null name in
    // the second record is accepted.
    args.struct_size = 32;
    args2.struct_size = 40;
    const s32 internal = int_init(&args);
    const s32 internal2 = int_init2(&args2);
    EXPECT_GT(internal, 0);
    EXPECT_GT(internal2, 0);
    // TearDown ends only lib_, so the two extra contexts are terminated here.
    EXPECT_EQ(terminateLibraryContext(internal), 0);
    EXPECT_EQ(terminateLibraryContext(internal2), 0);
}

// Goes through the request exports and their argument checks, mostly on a multipart request that
// is never sent. The errors therefore come from the arguments and not from a transfer.
TEST_F(WebApi2ExportChecks, RequestChecksComeBeforeTheContentParameter) {
    const s32 user = Entry<s32 (*)(s32, s32)>("sceNpWebApi2CreateUserContext")(lib_, 1);
    const auto create = Entry<s32 (*)(s32, const char*, const char*, const char*,
                                      const OrbisNpWebApi2ContentParameter*, s64*)>("sceNpWebApi2CreateRequest");
    const auto create_multipart =
        Entry<s32 (*)(s32, const char*, const char*, const char*, s64*)>("sceNpWebApi2CreateMultipartRequest");
    const OrbisNpWebApi2ContentParameter empty{.content_length = 0, .content_type = nullptr, .reserved = {}};
    // Content of 5 bytes needs a type, while a length of 0, as in empty, does not.
    const OrbisNpWebApi2ContentParameter untyped{.content_length = 5, .content_type = nullptr, .reserved = {}};
    struct Case {
        const char* path;
        const OrbisNpWebApi2ContentParameter* content;
        s32 result;
    };
    // The last case is wrong in two ways, a null path and untyped content. It gets the general
    // argument error, so the path is checked before the content parameter.
    for (const Case c : {Case{"/x", &empty, 0}, Case{"/x", &untyped, ORBIS_NP_WEBAPI2_ERROR_INVALID_CONTENT_PARAMETER},
                         Case{"/x", nullptr, 0}, Case{nullptr, &untyped, kInvalid}}) {
        // No call here is expected to give the id -1, so a value that is still -1 afterwards means
        // the output was not written.
        s64 id = -1;
        EXPECT_EQ(create(user, "g", c.path, "GET", c.content, &id), c.result);
        EXPECT_EQ(id != -1, c.result == 0) << "the id is written only on success";
    }
    // The caller has no id with which to delete this request, so it stays until the library
    // context is terminated in TearDown.
    EXPECT_EQ(create(user, "g", "/x", "GET", nullptr, nullptr), 0) << "no out pointer: created all the same";
    s64 multipart = 0;
    ASSERT_EQ(create_multipart(user, "g", "/m", "POST", &multipart), 0);
    // The refused call gets the address of multipart too, and the tests below go on using the id
    // from the line above. A failure must therefore leave the output untouched.
    EXPECT_EQ(create_multipart(user, nullptr, "/m", "POST", &multipart), kInvalid);

    const auto send_multipart =
        Entry<s32 (*)(s64, s32, const void*, u64, OrbisNpWebApi2ResponseInformationOption*)>(
            "sceNpWebApi2SendMultipartRequest");
    const auto send = Entry<s32 (*)(s64, const void*, u64, OrbisNpWebApi2ResponseInformationOption*)>(
        "sceNpWebApi2SendRequest");
    const char data[4] = "abc";
    // Part indices start at 1, so 0 and -1 are both refused. The third call has a valid index but
    // a null pointer with a size of 3.
    EXPECT_EQ(send_multipart(multipart, 0, data, 3, nullptr), kInvalid);
    EXPECT_EQ(send_multipart(multipart, -1, data, 3, nullptr), kInvalid);
    EXPECT_EQ(send_multipart(multipart, 1, nullptr, 3, nullptr), kInvalid);
    // sceNpWebApi2SendRequest has no part index of its own and counts as index 0, which is only
    // for requests without parts.
    EXPECT_EQ(send(multipart, nullptr, 0, nullptr), ORBIS_NP_WEBAPI2_ERROR_PROHIBITED_FUNCTION_CALL)
        << "part index 0 on a multipart request";

    const auto value = Entry<s32 (*)(s64, const char*, char*, u64)>("sceNpWebApi2GetHttpResponseHeaderValue");
    const auto length = Entry<s32 (*)(s64, const char*, u64*)>("sceNpWebApi2GetHttpResponseHeaderValueLength");
    const auto read = Entry<s32 (*)(s64, void*, u64)>("sceNpWebApi2ReadData");
    const auto add = Entry<s32 (*)(s64, const char*, const char*)>("sceNpWebApi2AddHttpRequestHeader");
    const auto trace = Entry<s32 (*)(s64, const char*)>("sceNpWebApi2AddWebTraceTag");
    char buffer[8];
    u64 size = 0;
    // The calls below differ in one bad argument each: a size of 0, a null name or a null output.
    // The request has had no response yet, but the argument error is what comes back, so the
    // arguments are checked before the state of the request.
    EXPECT_EQ(value(multipart, "X", buffer, 0), kInvalid) << "value_size 0";
    EXPECT_EQ(value(multipart, nullptr, buffer, 8), kInvalid);
    EXPECT_EQ(length(multipart, "X", nullptr), kInvalid);
    EXPECT_EQ(length(multipart, nullptr, &size), kInvalid);
    EXPECT_EQ(read(multipart, buffer, 0), kInvalid);
    EXPECT_EQ(read(multipart, nullptr, 8), kInvalid);
    EXPECT_EQ(add(multipart, "X", nullptr), kInvalid);
    EXPECT_EQ(trace(multipart, nullptr), kInvalid);

    // A credential's value never reaches the log line.
    s64 plain = 0;
    ASSERT_EQ(create(user, "g", "/p", "GET", nullptr, &plain), 0);
    testing::internal::CaptureStderr();
    // The masking applies to the log only: the call itself succeeds like any other.
    EXPECT_EQ(add(plain, "Cookie", "secret-cookie-value"), 0);
    // An ordinary header keeps its value in the log. Without it, the check that the cookie's value
    // is absent would also pass if nothing were logged.
    EXPECT_EQ(add(plain, "X-Visible", "shown-value"), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, Not(HasSubstr("secret-cookie-value")));
    EXPECT_THAT(log, HasSubstr("field_name = Cookie, field_value = ***"));
    EXPECT_THAT(log, HasSubstr("shown-value"));
}

// The argument checks tested here belong to the exports. The core functions below them are looser:
// createPushEventFilter takes null parameters with a count of 0, which this export refuses.
TEST_F(WebApi2ExportChecks, PushEventChecks) {
    const s32 user = Entry<s32 (*)(s32, s32)>("sceNpWebApi2CreateUserContext")(lib_, 1);
    const s32 handle = Entry<s32 (*)(s32)>("sceNpWebApi2PushEventCreateHandle")(lib_);
    ASSERT_GT(handle, 0);
    const auto create_filter =
        Entry<s32 (*)(s32, s32, const char*, u32, const OrbisNpWebApi2PushEventFilterParameter*, u64)>(
            "sceNpWebApi2PushEventCreateFilter");
    OrbisNpWebApi2PushEventFilterParameter param{};
    std::strcpy(param.data_type.val, "np:service:invitation");
    // A count of 3 with no keys behind it. The export logs the parameters, so it has to look at
    // the pointer before it walks the keys.
    param.extd_data_key = nullptr;
    param.extd_data_key_num = 3;
    struct Case {
        const char* name;
        u32 label;
        const OrbisNpWebApi2PushEventFilterParameter* params;
        u64 count;
        bool accepted;
    };
    testing::internal::CaptureStderr();
    // Label 0xFFFFFFFF is refused together with a service name but accepted when the name is null.
    // Parameters and count must both be present: a count of 0 fails even with a valid pointer, and
    // a null pointer fails with a count of 1.
    for (const Case c : {Case{"svc", 0xFFFFFFFF, &param, 1, false}, Case{nullptr, 0xFFFFFFFF, &param, 1, true},
                         Case{"svc", 0, &param, 0, false}, Case{"svc", 0, nullptr, 1, false},
                         Case{"svc", 1, &param, 1, true}}) {
        const s32 result = create_filter(lib_, handle, c.name, c.label, c.params, c.count);
        if (c.accepted) {
            EXPECT_GT(result, 0);
        } else {
            EXPECT_EQ(result, kInvalid);
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("filter_param[0].data_type.val = np:service:invitation"));
    EXPECT_THAT(log, HasSubstr("filter_param[0].extd_data_key_num = 3"));
    EXPECT_THAT(log, Not(HasSubstr("extd_data_key[0]"))) << "no keys behind a null pointer";

    const auto register_cb = Entry<s32 (*)(s32, s32, void*, void*)>("sceNpWebApi2PushEventRegisterCallback");
    testing::internal::CaptureStderr();
    // The callback is null, which is refused before the filter id matters.
    EXPECT_EQ(register_cb(user, 1, nullptr, nullptr), kInvalid);
    const std::string cb_log = testing::internal::GetCapturedStderr();
    // The positions of the two texts in the captured log give their order. The first must be
    // found, or the comparison would mean nothing.
    const auto called = cb_log.find("called, user_ctx_id");
    const auto invalid = cb_log.find("Invalid parameters");
    ASSERT_NE(called, std::string::npos);
    EXPECT_LT(called, invalid) << "the called line comes before the check";

    const auto create_push = Entry<s32 (*)(s32, OrbisNpWebApi2PushEventPushContextId*)>(
        "sceNpWebApi2PushEventCreatePushContext");
    const auto start_push = Entry<s32 (*)(s32, const OrbisNpWebApi2PushEventPushContextId*)>(
        "sceNpWebApi2PushEventStartPushContextCallback");
    const auto delete_push = Entry<s32 (*)(s32, const OrbisNpWebApi2PushEventPushContextId*)>(
        "sceNpWebApi2PushEventDeletePushContext");
    // Null is refused for all three calls by the exports themselves, before the valid round of
    // create, start and delete below.
    EXPECT_EQ(create_push(user, nullptr), kInvalid);
    EXPECT_EQ(start_push(user, nullptr), kInvalid);
    EXPECT_EQ(delete_push(user, nullptr), kInvalid);
    OrbisNpWebApi2PushEventPushContextId push{};
    ASSERT_EQ(create_push(user, &push), 0);
    EXPECT_EQ(start_push(user, &push), 0);
    EXPECT_EQ(delete_push(user, &push), 0);

    OrbisNpWebApi2MemoryPoolStats stats{};
    EXPECT_EQ(Entry<s32 (*)(s32, OrbisNpWebApi2MemoryPoolStats*)>("sceNpWebApi2GetMemoryPoolStats")(lib_, &stats), 0);
    // The size passed to sceNpWebApi2Initialize in SetUp, reported back unchanged.
    EXPECT_EQ(stats.pool_size, 0x4000u);
    // This export returns nothing, so the test shows only that it runs while a handle with filters
    // and no timeout is alive.
    Entry<void (*)()>("sceNpWebApi2CheckTimeout")();
}

} // namespace WebApi2ExportsTest
