// The session service's typed calls against the Python fake service over loopback TLS: each
// request body as Python's json.dumps writes the object, each timeout, and the replies read back,
// with replies that are garbage, stop mid-body, or come too late. The mapped endpoint comes from
// the Python STUN responder through a P2P port of the test's own.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <tuple>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emh/emh_internal.h"
#include "emh/emh_net.h"
#include "emh_p2p_fixture.h"
#include "emh_test_service.h"

namespace emh_calls_test {

using Json = nlohmann::json;

// A recorder stands between the typed calls and the real post and notes each path and timeout,
// since the service's log shows only what came over the wire. The suite setup starts the STUN
// responder, sets the environment, runs the base setup and puts the recorder in last. A test then
// works in one of two ways: it makes a call and compares the logged request with the expected
// object, or it scripts the reply first and checks what the call returns. Service, recorder and
// current room are shared by the whole suite, so each case resets what it relies on.
struct Sent {
    std::string path;
    int timeout_ms = 0;
};

std::mutex g_sent_mu;
std::vector<Sent> g_sent;

bool RecordingPost(const std::string& path, const Json& body, Json& out, std::string& error, int timeout_ms) {
    {
        // The lock ends before the post is sent, so a reply that is held back does not block
        // another recorder or LastSent. Recording comes first, so a post that fails is noted too.
        std::scoped_lock lock{g_sent_mu};
        g_sent.push_back({path, timeout_ms});
    }
    return KqEmh::NpPost(path, body, out, error, timeout_ms);
}

// Returns a copy made under the lock. With nothing recorded it gives an empty path and timeout 0,
// as back() on an empty vector is undefined.
Sent LastSent() {
    std::scoped_lock lock{g_sent_mu};
    return g_sent.empty() ? Sent{} : g_sent.back();
}

class EmhCalls : public EmhTest::SessionServiceTest {
protected:
    static void SetUpTestSuite() {
        stun = new EmhTest::StunPeer;
        ASSERT_TRUE(stun->Start()) << "python3 did not start the STUN responder";
        // The tests expect this one number as local, public and mapped port: on loopback nothing
        // between the client and the responder rewrites the source port.
        p2p_port = EmhTest::FreeUdpPort();
        setenv("KQ_EMH_STUN", ("127.0.0.1:" + std::to_string(stun->Port())).c_str(), 1);
        setenv("KQ_P2P_PORT", std::to_string(p2p_port).c_str(), 1);
        setenv("KQ_EMH_P2P_ADDR", "192.168.7.20", 1);
        SessionServiceTest::SetUpTestSuite();
        KqEmh::Detail::SetPost(RecordingPost);
    }
    static void TearDownTestSuite() {
        // Teardown takes the recorder out before the port and the service go away, the reverse of
        // the setup.
        KqEmh::Detail::SetPost(nullptr);
        EmhTest::CloseP2pPort();
        KqEmh::Detail::MappedReset();
        SessionServiceTest::TearDownTestSuite();
        delete stun;
        stun = nullptr;
    }
    void SetUp() override {
        service->Reset();
        // The room is process-wide, and the signaling update cases leave or change one, so no test
        // may count on what the last one left.
        KqEmh::RoomClear();
    }
    // The one request the service saw since the last reset.
    static Json OnlyRequest() {
        const Json log = service->Log();
        // EXPECT, because gtest's fatal assertions need a function returning void. With several
        // requests the count fails and the last one is still returned.
        EXPECT_EQ(log["requests"].size(), 1u);
        return log["requests"].empty() ? Json::object() : log["requests"].back();
    }
    // The next reply to `path`. A cut reply is scripted twice: the client sends a poll, resolve or
    // heartbeat once more when a kept-alive connection fails while reading.
    static void Script(const std::string& path, int status, int delay_ms, const std::string& body) {
        service->Reset();
        // After a single cut the resend could be answered normally and hide the failure; two cuts
        // make it reach the caller.
        if (body == "CUT") {
            Script1(path, status, delay_ms, body);
        }
        Script1(path, status, delay_ms, body);
    }
    // Sends one command line, such as "script /mp/matching2/heartbeat 200 3600 {}". The body goes
    // last because it may hold spaces, as "not json" does. A failed assertion here leaves only
    // this helper, not the test that called it.
    static void Script1(const std::string& path, int status, int delay_ms, const std::string& body) {
        ASSERT_EQ(service->Do("script " + path + " " + std::to_string(status) + " " + std::to_string(delay_ms) + " " +
                              body),
                  "ok");
    }

    // Static because the suite's setup, itself static, fills them before any fixture object
    // exists.
    static inline EmhTest::StunPeer* stun = nullptr;
    static inline std::uint16_t p2p_port = 0;
};

TEST_F(EmhCalls, EveryEndpointSendsItsObjectAsPythonWritesItWithItsTimeout) {
    std::uint8_t opt[20];
    for (int i = 0; i < 20; ++i) {
        // The cast keeps the low byte: 0xF0, 0xF7, 0xFE, then 0x105 as 0x05. All 20 bytes differ,
        // so a wrong offset or cut shows in the encoded text.
        opt[i] = static_cast<std::uint8_t>(0xF0 + i * 7);
    }
    // The kick case passes 20 bytes, but only the first 16 are expected in the request. Sixteen
    // bytes make five groups of three and one left over, so 6 * 4 = 24 characters; the length
    // check stops the test if the service answered something else.
    const std::string opt16 = service->Do("b64 " + EmhTest::Hex(EmhTest::Bytes(opt, opt + 16)));
    ASSERT_EQ(opt16.size(), 24u);
    const int port = p2p_port;
    // The local and public address is the one set in KQ_EMH_P2P_ADDR, while the mapped one is what
    // the responder on loopback sees.
    const Json endpoint{{"OnlineId", "Ashen"},       {"LocalAddr", "192.168.7.20"}, {"LocalPort", port},
                        {"PublicAddr", "192.168.7.20"}, {"PublicPort", port},       {"MappedAddr", "127.0.0.1"},
                        {"MappedPort", port}};
    // Works on a copy, so the cases do not affect each other. Keys already present are replaced:
    // an extra OnlineId of "Other" takes the place of "Ashen".
    auto with = [&endpoint](Json extra) {
        Json o = endpoint;
        o.update(extra);
        return o;
    };
    std::string error;
    Json reply;
    // The calls' results are ignored, as only the request matters here. The room id
    // 0xFFFFFFFFFFFFFFFE is expected as -2, its value when read as a signed 64-bit number.
    const struct {
        const char* what;
        std::function<void()> call;
        const char* path;
        int timeout_ms;
        Json body;
    } cases[] = {
        {"resolve", [&] { KqEmh::ServerSignalingResolve("Bj\xc3\xb8rn", nullptr, nullptr, error); },
         "/np/signaling/resolve", 8000, {{"OnlineId", "Bj\xc3\xb8rn"}}},
        {"context start", [&] { KqEmh::ServerContextStart(reply, error); }, "/mp/matching2/context_start", 8000,
         {{"OnlineId", "Ashen"},
          {"SignalingAddr", "192.168.7.20"},
          {"SignalingPort", port},
          {"MappedAddr", "127.0.0.1"},
          {"MappedPort", port}}},
        {"create room, extra over the endpoint",
         [&] {
             // The extra object wins over the argument: 6 is expected for MaxMembers, not 4. In
             // the next two cases an array or null adds nothing, and the argument itself is sent.
             KqEmh::ServerCreateRoom(4, {{"MaxMembers", 6}, {"HostLevel", 12}, {"OnlineId", "Other"}}, reply, error);
         },
         "/mp/matching2/create_room", 8000, with({{"MaxMembers", 6}, {"HostLevel", 12}, {"OnlineId", "Other"}})},
        {"create room, extra an array", [&] { KqEmh::ServerCreateRoom(4, Json::array({1, 2}), reply, error); },
         "/mp/matching2/create_room", 8000, with({{"MaxMembers", 4}})},
        {"create room, extra null", [&] { KqEmh::ServerCreateRoom(2, Json(), reply, error); },
         "/mp/matching2/create_room", 8000, with({{"MaxMembers", 2}})},
        {"join room, a room id past 2^63", [&] { KqEmh::ServerJoinRoom(0xFFFFFFFFFFFFFFFEull, reply, error); },
         "/mp/matching2/join_room", 8000, with({{"RoomId", -2}})},
        {"leave room", [&] { KqEmh::ServerLeaveRoom("sid-1", 3, reply, error); }, "/mp/matching2/leave_room", 8000,
         {{"SessionId", "sid-1"}, {"MemberId", 3}}},
        {"heartbeat", [&] { KqEmh::ServerHeartbeat("sid-1", 3); }, "/mp/matching2/heartbeat", 3000,
         {{"SessionId", "sid-1"}, {"MemberId", 3}}},
        {"kick, 20 bytes of option data", [&] { KqEmh::ServerKickMember("sid-1", 3, 1, opt, sizeof(opt), error); },
         "/mp/matching2/kick_member", 4000,
         {{"SessionId", "sid-1"}, {"MemberId", 3}, {"KickerMemberId", 1}, {"OptData", opt16}}},
        {"kick, no option data", [&] { KqEmh::ServerKickMember("sid-2", 4, 2, nullptr, 0, error); },
         "/mp/matching2/kick_member", 4000,
         {{"SessionId", "sid-2"}, {"MemberId", 4}, {"KickerMemberId", 2}, {"OptData", ""}}},
        {"signaling update in a room",
         [&] {
             KqEmh::RoomSet("sid-9", 2);
             KqEmh::Detail::ServerSignalingUpdate();
         },
         "/mp/matching2/signaling_update", 4000,
         {{"OnlineId", "Ashen"}, {"MappedAddr", "127.0.0.1"}, {"MappedPort", port}, {"SessionId", "sid-9"},
          {"MemberId", 2}}},
        {"signaling update after RoomClear",
         [&] {
             // The room is set first so that RoomClear has something to remove. The keys stay in
             // the request with an empty session id and member 0.
             KqEmh::RoomSet("sid-9", 2);
             KqEmh::RoomClear();
             KqEmh::Detail::ServerSignalingUpdate();
         },
         "/mp/matching2/signaling_update", 4000,
         {{"OnlineId", "Ashen"}, {"MappedAddr", "127.0.0.1"}, {"MappedPort", port}, {"SessionId", ""},
          {"MemberId", 0}}},
    };
    for (const auto& c : cases) {
        service->Reset();
        c.call();
        const Json request = OnlyRequest();
        EXPECT_EQ(request["path"], c.path) << c.what;
        EXPECT_EQ(request["method"], "POST") << c.what;
        // Canon has the service write the expected object, so the two bodies are compared as text
        // and not just as equal JSON.
        EXPECT_EQ(request["body"], service->Canon(c.body)) << c.what;
        EXPECT_EQ(request["headers"]["content-type"], "application/json") << c.what;
        EXPECT_EQ(request["headers"]["x-kq-token"], EmhTest::kToken) << c.what;
        // The recorder's list is not emptied between cases; checking the path shows that the
        // timeout read next belongs to this call.
        EXPECT_EQ(LastSent().path, c.path) << c.what;
        EXPECT_EQ(LastSent().timeout_ms, c.timeout_ms) << c.what;
    }
}

TEST_F(EmhCalls, ResolveReadsAnAddressAndPortOrSaysWhyNot) {
    const struct {
        int status;
        int delay_ms;
        const char* body;
        bool ok;
        const char* error;
        const char* addr;
        std::uint16_t port;
    } cases[] = {
        {200, 0, R"({"ResKind":0,"Addr":"10.1.2.3","Port":3658})", true, "", "10.1.2.3", 3658},
        {200, 0, R"({"ResKind":"0","Addr":"198.51.100.7","Port":"65535","Extra":[1]})", true, "", "198.51.100.7",
         65535},
        {200, 0, R"({"ResKind":0})", false, "no address", nullptr, 0},
        {200, 0, R"({"ResKind":0,"Addr":"10.1.2.3","Port":70000})", false, "no address", nullptr, 0},
        {200, 0, R"({"ResKind":0,"Addr":"10.1.2.3","Port":0})", false, "no address", nullptr, 0},
        {200, 0, R"({"ResKind":0,"Addr":"10.1.2","Port":5})", false, "no address", nullptr, 0},
        {200, 0, R"({"ResKind":0,"Addr":"0.0.0.0","Port":5})", false, "no address", nullptr, 0},
        {200, 0, R"({"ResKind":1,"Addr":"10.1.2.3","Port":5})", false, "not registered", nullptr, 0},
        {200, 0, R"({"Addr":"10.1.2.3","Port":5})", false, "not registered", nullptr, 0},
        {200, 0, "[1,2]", false, "not registered", nullptr, 0},
        {200, 0, "<html>garbage", false, "bad JSON", nullptr, 0},
        {200, 0, "CUT", false, "Failed to read connection", nullptr, 0},
        {503, 0, R"({"ResKind":0,"Addr":"10.1.2.3","Port":5})", false, "HTTP 503", nullptr, 0},
    };
    EmhTest::StdoutCapture quiet;
    for (const auto& c : cases) {
        Script("/np/signaling/resolve", c.status, c.delay_ms, c.body);
        // Marker values, so that a failed call that wrote to its outputs is noticed below.
        std::uint32_t addr = 0xDEADBEEF;
        std::uint16_t port = 0xBEEF;
        std::string error;
        EXPECT_EQ(KqEmh::ServerSignalingResolve("Peer", &addr, &port, error), c.ok) << c.body;
        EXPECT_EQ(error, c.error) << c.body;
        if (c.ok) {
            // The address comes back in network byte order, as inet_ntop takes it, but the port is
            // in host order and compares as a plain number.
            char text[INET_ADDRSTRLEN] = {};
            in_addr a{addr};
            ::inet_ntop(AF_INET, &a, text, sizeof(text));
            EXPECT_STREQ(text, c.addr) << c.body;
            EXPECT_EQ(port, c.port) << c.body;
        } else {
            EXPECT_EQ(addr, 0xDEADBEEFu) << c.body;
            EXPECT_EQ(port, 0xBEEF) << c.body;
        }
    }
}

TEST_F(EmhCalls, HeartbeatIsOneWhileInTheRoomZeroWhenOutAndMinusOneOnAnyFailure) {
    // A reply without InRoom means still in the room, and a nonzero value such as 2 gives 1. The
    // HTTP status outranks the body: a 500 saying InRoom 1 is -1.
    const struct {
        int status;
        int delay_ms;
        const char* body;
        int want;
    } cases[] = {
        {200, 0, "{}", 1},
        {200, 0, R"({"InRoom":0})", 0},
        {200, 0, R"({"InRoom":false})", 0},
        {200, 0, R"({"InRoom":2})", 1},
        {500, 0, R"({"InRoom":1})", -1},
        {200, 0, "not json", -1},
        {200, 0, "CUT", -1},
        // Held past the heartbeat's 3 s timeout.
        {200, 3600, "{}", -1},
    };
    EmhTest::StdoutCapture quiet;
    for (const auto& c : cases) {
        Script("/mp/matching2/heartbeat", c.status, c.delay_ms, c.body);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KqEmh::ServerHeartbeat("sid", 1), c.want) << c.body << " after " << c.delay_ms;
        // The limit lies between the 3000 ms timeout and the 3600 ms delay, so passing it shows
        // that the client gave up by itself and did not wait for the late reply.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{3500}) << c.body;
    }
}

TEST_F(EmhCalls, RoomCallsHandTheReplyBackAndFailuresFillTheErrorOnly) {
    Script("/mp/matching2/join_room", 200, 0, R"({"SessionId":"s-77","MemberId":3,"Members":[]})");
    Json reply;
    // A successful call must leave the error string alone, which an empty start value could not
    // show.
    std::string error = "untouched";
    ASSERT_TRUE(KqEmh::ServerJoinRoom(77, reply, error));
    EXPECT_EQ(reply, Json::parse(R"({"SessionId":"s-77","MemberId":3,"Members":[]})"));
    EXPECT_EQ(error, "untouched");

    EmhTest::StdoutCapture quiet;
    // The lambdas give calls with different parameters one shape: error string in, success out.
    // Their replies are dropped, since only failures are tried here.
    const struct {
        const char* path;
        std::function<bool(std::string&)> call;
    } calls[] = {
        {"/mp/matching2/context_start", [](std::string& e) { Json r; return KqEmh::ServerContextStart(r, e); }},
        {"/mp/matching2/create_room", [](std::string& e) { Json r; return KqEmh::ServerCreateRoom(4, {}, r, e); }},
        {"/mp/matching2/join_room", [](std::string& e) { Json r; return KqEmh::ServerJoinRoom(1, r, e); }},
        {"/mp/matching2/leave_room", [](std::string& e) { Json r; return KqEmh::ServerLeaveRoom("s", 1, r, e); }},
        {"/mp/matching2/kick_member",
         [](std::string& e) { return KqEmh::ServerKickMember("s", 2, 1, nullptr, 0, e); }},
    };
    for (const auto& c : calls) {
        for (const auto& [status, body, want] : {std::tuple{500, "{}", "HTTP 500"}, std::tuple{200, "{{{", "bad JSON"},
                                                  std::tuple{200, "CUT", "Failed to read connection"}}) {
            // A room creation is not sent again, so its second scripted cut goes unused.
            Script(c.path, status, 0, body);
            std::string e;
            EXPECT_FALSE(c.call(e)) << c.path << " " << body;
            EXPECT_EQ(e, want) << c.path << " " << body;
        }
    }
}

TEST(EmhBase64, MatchesTheRfcVectors) {
    // Lengths 0 to 6 cover each remainder by three: one byte left gives "==", two give "=", none
    // gives no padding. The last input splits into 63, 63, 59, 61, which is "//79"; it would
    // differ if bytes were sign-extended or the URL alphabet used.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [in, out] : cases) {
        // strlen is enough because no input holds a zero byte.
        EXPECT_EQ(KqEmh::Detail::Base64(reinterpret_cast<const std::uint8_t*>(in), std::strlen(in)), out) << in;
    }
}

} // namespace emh_calls_test
