// Version 2 web-API requests through the real libSceHttp2 against recording and slow servers on
// 127.0.0.1: the URL and headers, status errors, response headers, bodies in pieces, aborts,
// deadlines and deletion while a call runs.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http_state.h"
#include "core/libraries/np/np_web_api2/np_web_api2_internal.h"
#include "gpu/kqnet/core/libraries/network/http_test_server.h"
#include "kqnet_settings.h"

namespace WebApi2RequestTest {

using namespace Libraries::Np::NpWebApi2;
using KqTest::TestHttpServer;
using testing::HasSubstr;
using testing::Not;

constexpr s32 kUserWithoutSession = 7;

class WebApi2Request : public testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        ::setenv("KQ_ONLINE", "1", 1);
        KqNetSettingsImpl::GetInstance().SetPeloNetSessionDisabled(false);
        http_ctx_ = Libraries::Http::sceHttpInit(0, 0, 65536);
        ASSERT_GT(http_ctx_, 0);
        Open(LibraryContext::Normal);
    }
    void TearDown() override {
        EXPECT_EQ(terminateLibraryContext(lib_), 0);
        Libraries::Http::sceHttpTerm(http_ctx_);
        ::unsetenv("KQ_PELONET_WEBAPI");
        ::unsetenv("KQ_ONLINE");
    }
    void Open(LibraryContext::LibraryContextType type) {
        if (lib_ != 0) {
            ASSERT_EQ(terminateLibraryContext(lib_), 0);
        }
        lib_ = createLibraryContext(http_ctx_, type, 0, "test");
        ASSERT_GT(lib_, 0);
        user_ = createUserContext(lib_, kUserWithoutSession);
        ASSERT_GT(user_, 0);
    }
    static void UseBase(const TestHttpServer& server, const std::string& path = "") {
        ::setenv("KQ_PELONET_WEBAPI", fmt::format("http://127.0.0.1:{}{}", server.port(), path).c_str(), 1);
    }
    s64 Create(const char* path, const char* method = "GET", const OrbisNpWebApi2ContentParameter* content = nullptr) {
        s64 id = 0;
        EXPECT_EQ(createRequest(user_, "sessionManager", path, method, content, false, &id), 0) << path;
        return id;
    }
    std::string ReadAll(s64 request) {
        std::string body;
        char buffer[4096];
        for (;;) {
            const s32 n = readData(request, buffer, sizeof(buffer));
            if (n <= 0) {
                EXPECT_EQ(n, 0);
                return body;
            }
            body.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // A call of this test holding the request, as a call in progress does.
    void Hold(s64 request, int delta) {
        LibraryContextRef context = getLibraryContext(lib_);
        {
            std::scoped_lock lock{context->lock};
            context->user_contexts.at(user_)->requests.at(request)->user_count += delta;
        }
        releaseLibraryContext(context);
    }
    bool Deleting(s64 request) {
        LibraryContextRef context = getLibraryContext(lib_);
        bool deleting;
        {
            std::scoped_lock lock{context->lock};
            deleting = context->user_contexts.at(user_)->requests.at(request)->deleting;
        }
        releaseLibraryContext(context);
        return deleting;
    }

    int http_ctx_ = 0;
    s32 lib_ = 0;
    s32 user_ = 0;
};

TEST_F(WebApi2Request, ReservedHeadersAreSkippedInNormalContextsAndSentLastInInternalOnes) {
    TestHttpServer server([](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, "hello"); });
    UseBase(server, "/api/");
    struct Case {
        LibraryContext::LibraryContextType type;
        const char* content_type;
        const char* authorization;
        const char* request_id;
    };
    for (const Case c : {Case{LibraryContext::Normal, "", "", ""},
                         Case{LibraryContext::Internal, "text/x-game", "Bearer game", "42"}}) {
        SCOPED_TRACE(c.type);
        Open(c.type);
        const s64 id = Create("/v1/sessions");
        testing::internal::CaptureStderr();
        ASSERT_EQ(addHttpRequestHeader(id, "Content-Type", "text/x-game"), 0);
        ASSERT_EQ(addHttpRequestHeader(id, "AUTHORIZATION", "Bearer game"), 0);
        ASSERT_EQ(addHttpRequestHeader(id, "x-psn-request-id", "42"), 0);
        ASSERT_EQ(addHttpRequestHeader(id, "X-Psn-WebTrace-Tag", "trace"), 0);
        ASSERT_EQ(addHttpRequestHeader(id, "X-Game", "v"), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.type == LibraryContext::Normal) {
            EXPECT_THAT(log, HasSubstr("This is not an internal context, skipping field name AUTHORIZATION"));
        } else {
            EXPECT_THAT(log, Not(HasSubstr("skipping field name")));
        }
        OrbisNpWebApi2ResponseInformationOption option{};
        ASSERT_EQ(sendRequest(id, 0, nullptr, 0, &option), 0);
        EXPECT_EQ(option.http_status, 200);
        EXPECT_EQ(ReadAll(id), "hello");
        EXPECT_EQ(addHttpRequestHeader(id, "X-Late", "1"), ORBIS_NP_WEBAPI2_ERROR_AFTER_SEND);
        const auto requests = server.Requests();
        ASSERT_FALSE(requests.empty());
        const auto& got = requests.back();
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(got.target, "/api//v1/sessions") << "the base and the path meet as they are";
        EXPECT_EQ(got.Count("Content-Type"), 1u);
        EXPECT_EQ(got.Header("Content-Type"), c.content_type);
        EXPECT_EQ(got.Header("Authorization"), c.authorization) << "a user without a session has no token";
        EXPECT_EQ(got.Header("x-psn-request-id"), c.request_id);
        EXPECT_EQ(got.Header("X-Psn-WebTrace-Tag"), "trace");
        EXPECT_EQ(got.Header("X-Game"), "v");
        EXPECT_THAT(got.Header("User-Agent"), testing::StartsWith(userAgentOf(user_)));
        EXPECT_THAT(userAgentOf(user_), testing::MatchesRegex("NpWebApi2/[0-9]+\\.[0-9][0-9] \\(test\\)"));
        EXPECT_EQ(deleteRequest(id), 0);
    }
}

TEST_F(WebApi2Request, StatusesOfFourHundredAndAboveAreErrors) {
    TestHttpServer server([](const KqTest::ReceivedRequest& request) {
        return TestHttpServer::Reply(std::stoi(request.target.substr(std::strlen("/status/"))), "{}");
    });
    UseBase(server);
    struct Case {
        int status;
        s32 result;
    };
    for (const Case c : {Case{200, 0}, Case{399, 0}, Case{400, static_cast<s32>(0x82F00190)},
                         Case{404, static_cast<s32>(0x82F00194)}, Case{503, static_cast<s32>(0x82F001F7)}}) {
        const s64 id = Create(fmt::format("/status/{}", c.status).c_str());
        OrbisNpWebApi2ResponseInformationOption option{};
        EXPECT_EQ(sendRequest(id, 0, nullptr, 0, &option), c.result) << c.status;
        EXPECT_EQ(option.http_status, c.status);
        EXPECT_EQ(sendRequest(id, 0, nullptr, 0, nullptr), c.result) << "a later send reads the status again";
        EXPECT_EQ(deleteRequest(id), 0);
    }
    EXPECT_EQ(server.Requests().size(), 5u) << "each request went out once";
}

TEST_F(WebApi2Request, HeaderValuesAreCopiedUpToTheBufferWithoutTerminator) {
    TestHttpServer server(
        [](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, "", "X-Ten: 0123456789\r\n"); });
    UseBase(server);
    const s64 id = Create("/v1/x");
    char value[8];
    std::memset(value, '#', sizeof(value));
    EXPECT_NE(getHttpResponseHeaderData(id, "X-Ten", value, 4, nullptr), 0) << "no response yet";
    ASSERT_EQ(sendRequest(id, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(getHttpResponseHeaderData(id, "x-ten", value, 4, nullptr), 0);
    EXPECT_EQ(std::string(value, 8), "0123####");
    u64 length = 0;
    EXPECT_EQ(getHttpResponseHeaderData(id, "X-Ten", nullptr, 0, &length), 0);
    EXPECT_EQ(length, 10u);
    char big[16];
    std::memset(big, '#', sizeof(big));
    EXPECT_EQ(getHttpResponseHeaderData(id, "X-Ten", big, sizeof(big), nullptr), 0);
    EXPECT_EQ(std::string(big, 11), std::string("0123456789\0", 11)) << "the rest of the buffer is zeroed";
    EXPECT_LT(getHttpResponseHeaderData(id, "X-Absent", big, sizeof(big), nullptr), 0);
}

// The body goes out once it is whole: one request with all the declared bytes, and the status
// comes with the call that completes it.
TEST_F(WebApi2Request, ABodySentInPiecesArrivesAsOneRequest) {
    TestHttpServer server([](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(201, ""); });
    UseBase(server);
    const std::string type = "application/octet-stream";
    const OrbisNpWebApi2ContentParameter content{.content_length = 100, .content_type = type.c_str(), .reserved = {}};
    const s64 id = Create("/v1/blob", "PUT", &content);
    std::string body(110, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    OrbisNpWebApi2ResponseInformationOption option{.http_status = -1};
    EXPECT_EQ(sendRequest(id, 0, body.data(), 60, &option), 0);
    EXPECT_EQ(option.http_status, -1) << "no status before the body is whole";
    EXPECT_EQ(server.Accepted(), 0);
    EXPECT_EQ(sendRequest(id, 0, body.data() + 60, 50, &option), 0) << "bytes past the declared length are dropped";
    EXPECT_EQ(option.http_status, 201);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].body, body.substr(0, 100));
    EXPECT_EQ(requests[0].Header("Content-Type"), type);
    option.http_status = -1;
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, &option), 0);
    EXPECT_EQ(option.http_status, 201) << "a send after completion re-reads the status";
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(WebApi2Request, WithoutOnlinePlayASendCreatesNoHttpRequest) {
    TestHttpServer server([](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, ""); });
    UseBase(server);
    ::unsetenv("KQ_ONLINE");
    const s64 id = Create("/v1/x");
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, nullptr), ORBIS_NP_WEBAPI2_ERROR_NOT_SIGNED_IN);
    EXPECT_EQ(addHttpRequestHeader(id, "X-After", "1"), ORBIS_NP_WEBAPI2_ERROR_AFTER_SEND)
        << "a failed send still counts";
    LibraryContextRef context = getLibraryContext(lib_);
    {
        std::scoped_lock lock{context->lock};
        EXPECT_EQ(context->user_contexts.at(user_)->requests.at(id)->http_request_id, 0);
    }
    releaseLibraryContext(context);
    EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(WebApi2Request, PathsAndGroupsAreChecked) {
    s64 id = 0;
    EXPECT_EQ(createRequest(user_, std::string(62, 'g').c_str(), "/x", "GET", nullptr, false, nullptr), 0);
    EXPECT_EQ(createRequest(user_, std::string(63, 'g').c_str(), "/x", "GET", nullptr, false, &id),
              ORBIS_NP_WEBAPI2_ERROR_PARAMETER_TOO_LONG);
    for (const char* path : {"@evil.example/x", "x", "/a b", "/a\r\nHost: evil"}) {
        EXPECT_EQ(createRequest(user_, "g", path, "GET", nullptr, false, &id), ORBIS_NP_WEBAPI2_ERROR_INVALID_ARGUMENT)
            << path;
    }
    EXPECT_EQ(createRequest((lib_ << 16) | 0x7777, "g", "/x", "GET", nullptr, false, &id),
              ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND);
    EXPECT_EQ(abortRequest((static_cast<s64>(user_) << 32) | 0x7FFFFFFF), ORBIS_NP_WEBAPI2_ERROR_REQUEST_NOT_FOUND);
    EXPECT_EQ(abortRequest((static_cast<s64>(user_ + 1) << 32) | 1), ORBIS_NP_WEBAPI2_ERROR_USER_CONTEXT_NOT_FOUND);
    EXPECT_EQ(abortRequest((static_cast<s64>(0x70000001) << 32) | 1), ORBIS_NP_WEBAPI2_ERROR_LIB_CONTEXT_NOT_FOUND);
}

// libSceHttp2 hands over the status once the whole reply is in, so a held reply blocks the send.
TEST_F(WebApi2Request, AnAbortEndsASendThatTheServerHolds) {
    KqTest::Gate gate;
    TestHttpServer server(TestHttpServer::HoldUntil(gate, std::chrono::seconds(20), TestHttpServer::Reply(200, "late")),
                          TestHttpServer::Connections::Concurrent);
    UseBase(server);
    const s64 id = Create("/v1/held");
    const auto start = std::chrono::steady_clock::now();
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(abortRequest(id), 0);
    });
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, nullptr), ORBIS_NP_WEBAPI2_ERROR_ABORTED);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the send waited for the server";
    char buffer[16];
    EXPECT_EQ(readData(id, buffer, sizeof(buffer)), ORBIS_NP_WEBAPI2_ERROR_ABORTED);
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, nullptr), ORBIS_NP_WEBAPI2_ERROR_ABORTED);
    EXPECT_EQ(deleteRequest(id), 0);
    gate.Open();
}

TEST_F(WebApi2Request, APassedDeadlineEndsTheCallAtTheNextTimeoutCheck) {
    KqTest::Gate gate;
    TestHttpServer server(TestHttpServer::HoldUntil(gate, std::chrono::seconds(20), TestHttpServer::Reply(200, "late")),
                          TestHttpServer::Connections::Concurrent);
    UseBase(server);
    const s64 id = Create("/v1/held");
    ASSERT_EQ(setRequestTimeout(id, 30'000), 0);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread checker([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            checkTimeout();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, nullptr), ORBIS_NP_WEBAPI2_ERROR_TIMEOUT);
    done = true;
    checker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    char buffer[16];
    EXPECT_EQ(readData(id, buffer, sizeof(buffer)), ORBIS_NP_WEBAPI2_ERROR_TIMEOUT);
    EXPECT_EQ(sendRequest(id, 0, nullptr, 0, nullptr), ORBIS_NP_WEBAPI2_ERROR_TIMEOUT);
    gate.Open();
}

// Deletion waits until the call holding the request lets go; a second deletion meanwhile is told
// that the request is already going.
TEST_F(WebApi2Request, ASecondDeleteWhileTheFirstWaitsIsRefused) {
    const s64 id = Create("/v1/x");
    Hold(id, +1);
    std::atomic<s32> first{1};
    std::thread deleter([&] { first = deleteRequest(id); });
    for (int i = 0; i < 2000 && !Deleting(id); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(deleteRequest(id), ORBIS_NP_WEBAPI2_ERROR_REQUEST_NOT_FOUND);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr(fmt::format("Request with id {:#x} is already being deleted", id)));
    EXPECT_EQ(first, 1) << "the first deletion still waits";
    Hold(id, -1);
    deleter.join();
    EXPECT_EQ(first, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(deleteRequest(id), ORBIS_NP_WEBAPI2_ERROR_REQUEST_NOT_FOUND);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(fmt::format("No request with id {:#x}", id)));
}

} // namespace WebApi2RequestTest
