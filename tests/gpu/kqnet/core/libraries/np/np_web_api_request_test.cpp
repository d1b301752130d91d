// Web-API requests through the real libSceHttp against recording and hostile servers on 127.0.0.1:
// the URL, the headers and the bearer token, multipart bodies, error replies and their codes,
// response headers and bodies, aborts and timeouts.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "kq_test_paths.h"
#include "core/libraries/network/http_request.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/np/np_web_api/np_web_api_internal.h"
#include "gpu/kqnet/core/libraries/network/http_test_server.h"
#include "kqnet_settings.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"

namespace np_web_api_request_test {

using namespace Libraries::Np::NpWebApi;
using KqTest::TestHttpServer;
using testing::HasSubstr;
using testing::Not;

// The id of a user that has no session: its requests go out without an Authorization header, and
// the log text checked further down prints it as user_id=7.
constexpr s32 kUserWithoutSession = 7;

// Builds the chain each test stands on: library, HTTP context, library context, user context. Each
// id is the input for the next step, so the order in SetUp cannot change. Tests then create
// requests under user_, and several leave them undeleted, so terminateContext has to return 0 with
// requests still present.
class WebApiRequestTest : public testing::Test {
protected:
    void SetUp() override {
        // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the
        // process. Some servers here drop connections on purpose, and ignoring the signal turns
        // that into an ordinary write error.
        std::signal(SIGPIPE, SIG_IGN);
        ::setenv("KQ_ONLINE", "1", 1);
        // The settings are one shared instance, so the value is set before each test instead of
        // relying on what an earlier one left.
        KqNetSettingsImpl::GetInstance().SetPeloNetSessionDisabled(false);
        Libraries::Kernel::SetCompiledSdkVersion(0x04000000);
        // A fatal failure here skips the test body, but gtest still runs TearDown, with the ids
        // not yet assigned still 0.
        ASSERT_EQ(initializeLibrary(), 0);
        http_ctx_ = Libraries::Http::sceHttpInit(0, 0, 65536);
        ASSERT_GT(http_ctx_, 0);
        lib_ = createLibraryContext(http_ctx_, 0, nullptr, 0);
        ASSERT_GT(lib_, 0);
        user_ = createUserContext(lib_, kUserWithoutSession);
        ASSERT_GT(user_, 0);
    }
    void TearDown() override {
        // The library context was created on top of the HTTP context, so it goes first.
        EXPECT_EQ(terminateContext(lib_), 0);
        Libraries::Http::sceHttpTerm(http_ctx_);
        ::unsetenv("KQ_PELONET_WEBAPI");
        ::unsetenv("KQ_ONLINE");
    }
    // The base takes effect at send time, not at creation: a request created earlier fails once
    // the variable is unset and goes through after it is set again. Tests may therefore change the
    // base between Create and sendRequest.
    static void UseBase(const std::string& base) {
        ::setenv("KQ_PELONET_WEBAPI", base.c_str(), 1);
    }
    // With the default empty path there is no trailing slash, because request paths bring their
    // own leading one.
    static std::string BaseOf(const TestHttpServer& server, const std::string& path = "") {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a failed creation the test goes on with whatever id was stored, 0 if none was.
    s64 Create(const char* path, s32 method = ORBIS_NP_WEBAPI_HTTP_METHOD_GET,
               const OrbisNpWebApiContentParameter* content = nullptr, bool multipart = false) {
        s64 id = 0;
        EXPECT_EQ(createRequest(user_, "userProfile", path, method, content, nullptr, &id, multipart), 0) << path;
        return id;
    }
    // Reads until readDataInternal returns 0, the end of the body. A negative result also ends the
    // loop but fails the test, and the bytes gathered so far are still returned.
    std::string ReadAll(s64 request) {
        std::string body;
        char buffer[4096];
        for (;;) {
            const s32 n = readDataInternal(request, buffer, sizeof(buffer));
            if (n <= 0) {
                EXPECT_EQ(n, 0);
                return body;
            }
            body.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int http_ctx_ = 0;
    s32 lib_ = 0;
    s32 user_ = 0;
};

TEST_F(WebApiRequestTest, TheUrlIsTheBaseFollowedByThePathAndHeadersFollowTheContentRules) {
    TestHttpServer server([](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, "hello"); });
    UseBase(BaseOf(server, "/api/"));
    const std::string type = "application/json";
    // The contentLength of 2 matches the two bytes of "{}" sent below. The struct keeps only a
    // pointer to the type text, so the string must outlive it.
    const OrbisNpWebApiContentParameter json{.contentLength = 2, .pContentType = type.c_str(), .reserved = {}};
    struct Case {
        const char* path;
        const OrbisNpWebApiContentParameter* content;
        const char* game_type; // a CONTENT-TYPE header the game adds
        const char* method;
        const char* sent_type; // "" = none
    };
    // The second case shows that a game's own CONTENT-TYPE is sent when there is no content
    // parameter. The third shows that the content parameter's type replaces it, so "text/x-game"
    // never reaches the server.
    for (const Case c : {Case{"/v1/users/me", nullptr, nullptr, "GET", ""},
                         Case{"/v1/users/me", nullptr, "text/x-game", "GET", "text/x-game"},
                         Case{"/v1/post", &json, "text/x-game", "POST", "application/json"}}) {
        const s64 id = Create(c.path, c.content ? ORBIS_NP_WEBAPI_HTTP_METHOD_POST : ORBIS_NP_WEBAPI_HTTP_METHOD_GET,
                              c.content);
        if (c.game_type != nullptr) {
            ASSERT_EQ(addHttpRequestHeaderInternal(id, "CONTENT-TYPE", c.game_type), 0);
        }
        ASSERT_EQ(addHttpRequestHeaderInternal(id, "X-Game", "v"), 0);
        ASSERT_EQ(sendRequest(id, 0, c.content ? "{}" : nullptr, c.content ? 2 : 0, 0, nullptr), 0);
        s32 status = 0;
        EXPECT_EQ(getHttpStatusCodeInternal(id, &status), 0);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(ReadAll(id), "hello");
        const auto requests = server.Requests();
        // Stops the test before back() is called on an empty list, which would be undefined.
        ASSERT_FALSE(requests.empty());
        // One server handles all three cases, so the newest entry belongs to the current one.
        const auto& got = requests.back();
        EXPECT_EQ(got.method, c.method);
        // Base and path are joined as plain text: "/api/" and "/v1/users/me" give
        // "/api//v1/users/me".
        EXPECT_EQ(got.target, std::string("/api/") + c.path) << "the double slash is kept";
        // Counting, not just reading the value, catches a Content-Type sent twice, once from the
        // game and once from the content parameter.
        EXPECT_EQ(got.Count("Content-Type"), std::string(c.sent_type).empty() ? 0u : 1u) << c.path;
        EXPECT_EQ(got.Header("Content-Type"), c.sent_type);
        EXPECT_EQ(got.Header("X-Game"), "v");
        EXPECT_EQ(got.Count("Authorization"), 0u) << "a user without a session sends no token";
        EXPECT_EQ(deleteRequest(id), 0);
    }
}

TEST_F(WebApiRequestTest, AMissingTokenIsReportedWithoutSendingOne) {
    TestHttpServer server([](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(401, ""); });
    UseBase(BaseOf(server));
    const s64 id = Create("/v1/x");
    // Capturing starts after Create, so the expected text has to come from the send itself.
    testing::internal::CaptureStderr();
    // With the flag argument 0, the server's 401 does not become an error code; the send still
    // returns 0.
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, 0, nullptr), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("no bearer token for user_id=7; request to '/v1/x' will be unauthenticated "
                               "(expect 401 from server)"));
}

// Adds two parts of 3 and 2 bytes, then supplies their data in separate sends. Only the send that
// completes the last part contacts the server, and the whole body is compared with a golden file.
TEST_F(WebApiRequestTest, MultipartPartsAreGatheredIntoOneBody) {
    TestHttpServer server([](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, ""); });
    UseBase(BaseOf(server));
    const s64 id = Create("/v1/upload", ORBIS_NP_WEBAPI_HTTP_METHOD_POST, nullptr, true);
    char length_name[] = "Content-Length";
    // This header says 9 while the part is declared as 3 bytes below; the golden file settles what
    // appears in the body.
    char length_value[] = "9";
    char a_name[] = "X-A";
    char a_value[] = "1";
    OrbisNpWebApiHttpHeader headers[] = {{length_name, length_value}, {a_name, a_value}};
    const OrbisNpWebApiMultipartPartParameter first{headers, 2, 3};
    const OrbisNpWebApiMultipartPartParameter second{nullptr, 0, 2};
    s32 index = 0;
    ASSERT_EQ(addMultipartPart(id, &first, &index), 0);
    // Part indexes start at 1, and sendRequest takes the same numbers.
    EXPECT_EQ(index, 1);
    ASSERT_EQ(addMultipartPart(id, &second, &index), 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(addMultipartPart(id, nullptr, &index), ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT);

    // Only parts 1 and 2 exist. The refusal leaves the request usable, as the next two sends show.
    EXPECT_EQ(sendRequest(id, 3, "x", 1, 0, nullptr), ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sendRequest(id, 1, "abc", 3, 0, nullptr), 0);
    EXPECT_EQ(server.Accepted(), 0) << "nothing goes out before every part is complete";
    EXPECT_EQ(sendRequest(id, 2, "de", 2, 1, nullptr), 0);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);

    // The boundary is the request id in 16 hex digits, so an id of 0x0000000200000001 ends it in
    // 0000000200000001. Since it depends on the id, the golden file holds a placeholder instead.
    const std::string boundary = fmt::format("----PelorinBoundary{:016x}", static_cast<u64>(id));
    std::ifstream file(std::string(KQ_SOURCE_DIR) + "/tests/gpu/kqnet/core/libraries/np/golden/np_web_api_multipart.txt",
                       std::ios::binary);
    std::stringstream golden_text;
    golden_text << file.rdbuf();
    std::string golden = golden_text.str();
    // A file that could not be opened also leaves the text empty, and this stops there instead of
    // comparing against nothing.
    ASSERT_FALSE(golden.empty());
    // Replaces each placeholder; 10 is the length of "{BOUNDARY}". The loop ends because the
    // inserted boundary does not contain the placeholder.
    for (std::size_t at; (at = golden.find("{BOUNDARY}")) != std::string::npos;) {
        golden.replace(at, 10, boundary);
    }
    EXPECT_EQ(requests[0].body, golden);
    EXPECT_EQ(requests[0].Header("Content-Type"), "multipart/mixed; boundary=" + boundary);
}

// A numeric code in the error body is added to 0x82000000, so 7 gives 0x82000007. Without one, the
// HTTP status is added to 0x82F00000: 503 is 0x1F7 and gives 0x82F001F7.
TEST_F(WebApiRequestTest, ErrorRepliesBecomeWebApiCodes) {
    struct Case {
        int status;
        std::string body;
        s32 result;
        s32 last_error; // this thread's last error afterwards
    };
    const std::string forty(R"({"error":{"code": 7, "msg":"not here!"}})");
    ASSERT_EQ(forty.size(), 40u);
    // The order matters. Only the first case sets the last error; the others must leave its 7
    // alone, both on success and when the body has no numeric code.
    const Case cases[] = {
        {404, forty, static_cast<s32>(0x82000007), 7},
        {503, "", static_cast<s32>(0x82F001F7), 7},
        {200, "fine", 0, 7},
        {400, R"({"code":"x"})", static_cast<s32>(0x82F00190), 7},
    };
    for (const Case& c : cases) {
        TestHttpServer server([&](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(c.status, c.body); });
        UseBase(BaseOf(server));
        const s64 id = Create("/v1/e");
        // Starts as 'z' so that the check below proves the terminator was really written.
        char error_object[1] = {'z'};
        OrbisNpWebApiResponseInformationOption option{.httpStatus = 0, .pErrorObject = error_object,
                                                      .errorObjectSize = 1, .responseDataSize = 0};
        // The flag argument 1 makes the send take the reply's status into its result and fill in
        // the option.
        EXPECT_EQ(sendRequest(id, 0, nullptr, 0, 1, &option), c.result) << c.status;
        EXPECT_EQ(option.httpStatus, c.status);
        EXPECT_EQ(getLastWebApiError(), c.last_error) << c.status;
        if (c.status >= 400) {
            // The size reported is that of the full body, 40 for the first case, even though the
            // one-byte buffer can hold none of it.
            EXPECT_EQ(option.responseDataSize, c.body.size());
            EXPECT_EQ(error_object[0], '\0') << "room for the terminator only";
        }
    }
    // The last error is kept per thread: a new thread reads 0 while this one still holds 7.
    std::thread other([] { EXPECT_EQ(getLastWebApiError(), 0); });
    other.join();
}

TEST_F(WebApiRequestTest, ResponseHeadersAreLookedUpWithoutRegardToCase) {
    TestHttpServer server(
        [](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, "b", "X-Rate: 5\r\n"); });
    UseBase(BaseOf(server));
    const s64 id = Create("/v1/h");
    ASSERT_EQ(sendRequest(id, 0, nullptr, 0, 0, nullptr), 0);
    // Filled with junk so that a missing terminator would show up in the string comparisons.
    char value[8] = "zzzzzzz";
    u64 length = 99;
    EXPECT_EQ(getHttpResponseHeaderValueInternal(id, "x-rate", value, sizeof(value), &length), 0);
    EXPECT_STREQ(value, "5");
    // The length leaves out the terminator.
    EXPECT_EQ(length, 1u);
    // A missing header is not an error: the call returns 0 with an empty string and length 0, so
    // callers have to look at the length.
    EXPECT_EQ(getHttpResponseHeaderValueInternal(id, "x-missing", value, sizeof(value), &length), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(length, 0u);
}

TEST_F(WebApiRequestTest, UnsafePathsAndOfflineSendsAreRefused) {
    for (const char* path : {"@evil/x", "v1/x", "/a b", "/a\r\nX-Injected: 1", ""}) {
        s64 id = 0;
        EXPECT_EQ(createRequest(user_, "g", path, 0, nullptr, nullptr, &id, false),
                  ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT)
            << path;
    }
    TestHttpServer server([](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, ""); });
    UseBase(BaseOf(server));
    const s64 id = Create("/v1/x");
    ::unsetenv("KQ_ONLINE");
    // Being online is checked at each send, so a request created while online is still refused
    // here.
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, 0, nullptr), ORBIS_NP_WEBAPI_ERROR_NOT_SIGNED_IN);
    ::setenv("KQ_ONLINE", "1", 1);
    // Without a base the connection cannot be made; nothing is left for the next try.
    ::unsetenv("KQ_PELONET_WEBAPI");
    // The code must differ from the offline one, which shows that this send got past the online
    // check and failed for want of a base.
    const s32 failed = sendRequest(id, 0, nullptr, 0, 0, nullptr);
    EXPECT_LT(failed, 0);
    EXPECT_NE(failed, ORBIS_NP_WEBAPI_ERROR_NOT_SIGNED_IN);
    UseBase(BaseOf(server));
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, 1, nullptr), 0);
    // The same request finally goes out once, over a single connection; the two failed sends left
    // nothing behind.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Accepted(), 1);
}

// Any https base qualifies, but http does so only when the whole host is a loopback name or
// address, with or without a port. "127.0.0.1.evil.example" merely begins like one and is refused,
// as is ftp even to 127.0.0.1.
TEST_F(WebApiRequestTest, TheBearerTokenGoesOnlyToHttpsOrLoopback) {
    struct Case {
        const char* base;
        bool allowed;
    };
    for (const Case c : {Case{"https://api.example", true}, Case{"http://127.0.0.1:8080/x", true},
                         Case{"http://localhost", true}, Case{"http://[::1]:9/", true},
                         Case{"http://api.example", false}, Case{"http://127.0.0.1.evil.example/", false},
                         Case{"http://user@10.0.0.1/", false}, Case{"ftp://127.0.0.1", false}, Case{"", false}}) {
        EXPECT_EQ(MayCarryBearerToken(c.base), c.allowed) << c.base;
    }
}

TEST_F(WebApiRequestTest, AFailedReadReportsTheFailureInsteadOfTheEnd) {
    TestHttpServer server(TestHttpServer::FailMidBody(100000, 1000));
    UseBase(BaseOf(server));
    const s64 id = Create("/v1/cut");
    // The send succeeds because the break comes later, in the body.
    ASSERT_EQ(sendRequest(id, 0, nullptr, 0, 0, nullptr), 0);
    char buffer[4096];
    s32 n = 0;
    // The cap keeps a faulty read from looping forever. If it is reached, n is still positive and
    // the check below fails.
    for (int i = 0; i < 1000 && (n = readDataInternal(id, buffer, sizeof(buffer))) > 0; ++i) {
    }
    EXPECT_LT(n, 0) << "a cut body must not read as its end";
}

TEST_F(WebApiRequestTest, AFlagOneSendWhoseStatusCannotBeReadReturnsTheHttpError) {
    TestHttpServer server([](const KqTest::ReceivedRequest&) { return std::string{}; }); // closes without a reply
    UseBase(BaseOf(server));
    const s64 id = Create("/v1/gone");
    OrbisNpWebApiResponseInformationOption option{};
    // With the flag set, the send needs the reply's status, so a connection closed without one has
    // to surface here and not at a later read.
    EXPECT_LT(sendRequest(id, 0, nullptr, 0, 1, &option), 0);
}

TEST_F(WebApiRequestTest, ATimedOutRequestIsNotSentAndALaterSendDoesNotSendAgain) {
    TestHttpServer server([](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, "ok"); });
    UseBase(BaseOf(server));
    const s64 id = Create("/v1/slow");
    ASSERT_EQ(setRequestTimeout(id, 1), 0);
    // This reference is given back by releaseContext below. The inner block ends first, because
    // the lock it holds lives inside the context.
    ContextRef context = findAndValidateContext(lib_);
    {
        UserContextRef user = findUserContext(context, user_);
        std::scoped_lock lock{context->contextLock};
        // Setting the flag by hand avoids waiting for a real timer; it is changed under
        // contextLock.
        user->requests.at(id)->timedOut = true; // what the sweep does once the timer ran out
        releaseUserContext(user);
    }
    releaseContext(context);
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, 0, nullptr), ORBIS_NP_WEBAPI_ERROR_TIMEOUT);
    char buffer[16];
    // The timeout sticks to the request, so reading reports it as well.
    EXPECT_EQ(readDataInternal(id, buffer, sizeof(buffer)), ORBIS_NP_WEBAPI_ERROR_TIMEOUT);
    EXPECT_EQ(server.Accepted(), 0) << "the server never carried out the timed-out request";

    const s64 again = Create("/v1/twice");
    ASSERT_EQ(sendRequest(again, 0, nullptr, 0, 1, nullptr), 0);
    OrbisNpWebApiResponseInformationOption option{};
    // The second send succeeds and fills the option from the reply already received; the server
    // still counts one request.
    EXPECT_EQ(sendRequest(again, 0, nullptr, 0, 1, &option), 0);
    EXPECT_EQ(option.httpStatus, 200);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(WebApiRequestTest, AnAbortEndsATransferThatAServerHolds) {
    // Declared before the server, so it is destroyed after it and stays valid for a handler still
    // waiting on it.
    KqTest::Gate gate;
    TestHttpServer server(TestHttpServer::HoldUntil(gate, std::chrono::seconds(20), TestHttpServer::Reply(200, "late")),
                          TestHttpServer::Connections::Concurrent);
    UseBase(BaseOf(server));
    const s64 id = Create("/v1/held");
    // Returns while the server is still holding its reply, so the read below is the call that
    // blocks.
    ASSERT_EQ(sendRequest(id, 0, nullptr, 0, 0, nullptr), 0);
    const auto start = std::chrono::steady_clock::now();
    std::thread aborter([&] {
        // The pause lets the main thread enter the read first, so that the abort has to wake a
        // blocked call.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(abortRequest(id), 0);
    });
    char buffer[16];
    EXPECT_EQ(readDataInternal(id, buffer, sizeof(buffer)), ORBIS_NP_WEBAPI_ERROR_ABORTED);
    aborter.join();
    // Ten seconds is half of the server's hold, so waiting for the late reply could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the read waited for the server";
    // An aborted request stays aborted and cannot be sent again, but it can still be deleted.
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, 0, nullptr), ORBIS_NP_WEBAPI_ERROR_ABORTED);
    EXPECT_EQ(deleteRequest(id), 0);
    // Lets the held handler finish now instead of sitting out its 20 seconds.
    gate.Open();
}

TEST_F(WebApiRequestTest, RequestIdsStayInsideTheirUserContext) {
    const s64 first = Create("/a");
    const s64 second = Create("/b");
    // The upper 32 bits of a request id are the user context id and the lower ones a running
    // number, which is how a bare id leads back to its owner.
    EXPECT_EQ(first >> 32, user_);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(deleteRequest(first), 0);
    EXPECT_EQ(deleteRequest(first), ORBIS_NP_WEBAPI_ERROR_REQUEST_NOT_FOUND);
    // The two codes show how far the lookup gets: user_ + 1 still leads to a live library context
    // and fails on the user, while 0x70000001 already fails on the library.
    EXPECT_EQ(abortRequest((static_cast<s64>(user_ + 1) << 32) | 1), ORBIS_NP_WEBAPI_ERROR_USER_CONTEXT_NOT_FOUND);
    EXPECT_EQ(abortRequest((static_cast<s64>(0x70000001) << 32) | 1), ORBIS_NP_WEBAPI_ERROR_LIB_CONTEXT_NOT_FOUND);
    // Here `this` merely serves as a pointer that is not null; creation refuses the extra
    // arguments when unk_0 is set.
    const OrbisNpWebApiIntCreateRequestExtraArgs extra{.unk_0 = this, .unk_1 = nullptr, .unk_2 = nullptr};
    s64 id = 0;
    EXPECT_EQ(createRequest(user_, "g", "/x", 0, nullptr, &extra, &id, false), ORBIS_NP_WEBAPI_ERROR_INVALID_ARGUMENT);
}

// At trace level the log shows the body bytes, never the token nor a cookie; at info not even the body.
TEST_F(WebApiRequestTest, LogsCarryNoSecretsAndBodiesOnlyAtTrace) {
    TestHttpServer server([](const KqTest::ReceivedRequest&) {
        return TestHttpServer::Reply(200, "BODY-BYTES", "Set-Cookie: sid=COOKIE-VALUE\r\n");
    });
    UseBase(BaseOf(server));
    const s64 id = Create("/v1/log?token=QUERY-SECRET");
    // Capturing begins before the header is added, so adding, sending and reading are all covered.
    testing::internal::CaptureStderr();
    ASSERT_EQ(addHttpRequestHeaderInternal(id, "Cookie", "sid=COOKIE-VALUE"), 0);
    ASSERT_EQ(sendRequest(id, 0, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(ReadAll(id), "BODY-BYTES");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("-> 10 bytes"));
    // The request's Cookie and the reply's Set-Cookie carry the same value, so one check covers
    // both directions.
    EXPECT_THAT(log, Not(HasSubstr("COOKIE-VALUE")));
    EXPECT_THAT(log, Not(HasSubstr("QUERY-SECRET")));
    if (Common::Log::ShouldLog(Common::Log::Level::trace)) {
        EXPECT_THAT(log, HasSubstr("BODY-BYTES"));
    }
}

// A test CA and a server certificate signed by it, for `san`, made here.
struct TlsIdentity {
    // Both pointers are owned but have no destructor. Copies share them, and the test that made
    // them frees each once.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// Without an issuer the result is a self-signed CA and san is ignored; with one, it is a server
// certificate signed by the issuer's key. The caller frees both members.
TlsIdentity MakeTlsIdentity(const char* cn, const TlsIdentity* issuer, const char* san) {
    // Counts up so that no two certificates from the same CA share a serial number, since issuer
    // and serial together identify a certificate.
    static long serial = 1;
    TlsIdentity id;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial++);
    // Valid from a day ago, which leaves room for clock differences.
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 30 * 86400);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(id.cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer->cert : id.cert;
    // Must equal the CA's subject name, because verification finds the issuer by it.
    X509_set_issuer_name(id.cert, X509_get_subject_name(signer));
    const auto extend = [&](int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, signer, id.cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, so the extension is freed right after.
        X509_add_ext(id.cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (issuer == nullptr) {
        // Without CA:TRUE a verifier would not accept this certificate as the issuer of others.
        extend(NID_basic_constraints, "critical,CA:TRUE");
        extend(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        extend(NID_basic_constraints, "CA:FALSE");
        extend(NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(id.cert, issuer != nullptr ? issuer->key : id.key, EVP_sha256());
    return id;
}

// The context takes its own references to the certificate and key, so it and the identity can be
// freed in either order. The caller frees the context.
SSL_CTX* TlsServerContext(const TlsIdentity& id) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, id.cert);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    return ctx;
}

// An https base is verified: a certificate for another host fails the send, the right one passes.
TEST_F(WebApiRequestTest, AnHttpsBaseWithTheWrongHostsCertificateFails) {
    const TlsIdentity ca = MakeTlsIdentity("Quenrow Test CA", nullptr, nullptr);
    const TlsIdentity good = MakeTlsIdentity("localhost", &ca, "DNS:localhost,IP:127.0.0.1");
    const TlsIdentity wrong = MakeTlsIdentity("other.test", &ca, "DNS:other.test");
    SSL_CTX* good_ctx = TlsServerContext(good);
    SSL_CTX* wrong_ctx = TlsServerContext(wrong);
    // OpenSSL's default verify locations honour SSL_CERT_FILE, so the CA goes into a temporary
    // file. The array must be writable because mkstemp replaces the X's in place.
    char ca_file[] = "/tmp/kq_webapi_ca_XXXXXX";
    const int fd = ::mkstemp(ca_file);
    // BIO_CLOSE hands the descriptor to the BIO, and BIO_free closes it.
    BIO* bio = BIO_new_fd(fd, BIO_CLOSE);
    PEM_write_bio_X509(bio, ca.cert);
    BIO_free(bio);
    ::setenv("SSL_CERT_FILE", ca_file, 1);
    const auto ok = [](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, "secure"); };
    struct Case {
        SSL_CTX* tls;
        bool passes;
    };
    // The passing case shows that the CA is trusted, which leaves the name as the reason for the
    // failure in the other.
    for (const Case c : {Case{wrong_ctx, false}, Case{good_ctx, true}}) {
        TestHttpServer server(ok, "127.0.0.1", c.tls);
        UseBase("https://127.0.0.1:" + std::to_string(server.port()));
        const s64 id = Create("/v1/tls");
        OrbisNpWebApiResponseInformationOption option{};
        const s32 result = sendRequest(id, 0, nullptr, 0, 1, &option);
        if (c.passes) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(option.httpStatus, 200);
            EXPECT_EQ(server.Requests().size(), 1u);
        } else {
            EXPECT_LT(result, 0);
            // Looks at requests, not connections: the TCP connection may well be accepted before
            // the handshake fails.
            EXPECT_TRUE(server.Requests().empty()) << "nothing reached a server that could not prove its name";
        }
        EXPECT_EQ(deleteRequest(id), 0);
    }
    ::unsetenv("SSL_CERT_FILE");
    ::unlink(ca_file);
    // Each server ended with its loop pass, so nothing uses the contexts any more.
    SSL_CTX_free(good_ctx);
    SSL_CTX_free(wrong_ctx);
    for (const TlsIdentity* id : {&ca, &good, &wrong}) {
        X509_free(id->cert);
        EVP_PKEY_free(id->key);
    }
}

} // namespace np_web_api_request_test
