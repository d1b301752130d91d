// Online-id lookups per second through the session handler (ResolveOnlineId: park, send, route,
// decode, on_result) against raw client round trips of the same request and reply
// (SubmitRequest -> onAsyncReply) on the same scripted server. Prints both and their ratio.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "../np_handler_fixture.h"
#include "bench_main.h"

namespace np_lookup_bench {

using namespace NpHandlerTest;

namespace {

constexpr int kRounds = 5000;

// Both loops make kRounds lookups, so their rates compare directly: 5000 in 0.25 s gives 20000 per
// second.
double PerSecond(Clock::duration elapsed) {
    return kRounds / std::chrono::duration<double>(elapsed).count();
}

std::string ReplyBody() {
    pelonet::LookupOnlineIdReply reply;
    reply.set_account_id(4242);
    reply.set_npid("bench_peer");
    // The leading zero byte needs the count-and-character constructor; a string built from a
    // literal would end at that NUL.
    return std::string(1, '\0') + Blob(reply.SerializeAsString());
}

} // namespace

KQ_BENCH_MAIN(np_lookup_bench) {
    ::setenv("KQ_ONLINE", "1", 1);
    FillGameInfo();
    GameServer server;
    const std::string reply = ReplyBody();
    // Only command 41 gets the prepared reply, built once beforehand so that its serialization is
    // not part of the timing.
    server.SetAnswer([&](const RawFrame& frame) -> std::optional<std::string> {
        return frame.command == 41 ? std::optional<std::string>(reply) : std::nullopt;
    });
    NpHandler handler;
    if (!handler.ConnectUser(1, "127.0.0.1", server.port(), "alice", "pw-secret", "")) {
        std::fprintf(stderr, "no session\n");
        return 1;
    }
    std::atomic<int> done{0};
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        handler.ResolveOnlineId(1, "bench_peer", [&](int, std::uint64_t, const std::string&) {
            done.fetch_add(1);
            done.notify_one();
        });
        // Blocks while the counter still equals i, and returns at once if the callback has already
        // raised it to i + 1. One lookup is in flight at a time, so the rate measures round trips
        // and not pipelining.
        done.wait(i);
    }
    const double through_handler = PerSecond(Clock::now() - t0);

    PeloNet::PeloNetClient client;
    std::atomic<int> replies{0};
    // Set before Start, so the callback is in place before the session can receive anything.
    client.onAsyncReply = [&](PeloNet::CommandType, u64, PeloNet::ErrorType, const std::vector<u8>&) {
        replies.fetch_add(1);
        replies.notify_one();
    };
    client.Start("127.0.0.1", server.port(), "alice", "pw-secret", "");
    if (client.WaitForAuthenticated() != PeloNet::PeloNetState::Ok) {
        std::fprintf(stderr, "no raw session\n");
        return 1;
    }
    pelonet::LookupOnlineIdRequest request;
    request.set_npid("bench_peer");
    const std::string body = request.SerializeAsString();
    // A four-byte length in the host's byte order, then the serialized request. Built once,
    // outside the timed loop.
    std::vector<u8> payload(4 + body.size());
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    std::memcpy(payload.data(), &length, 4);
    std::memcpy(payload.data() + 4, body.data(), body.size());
    const auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        client.SubmitRequest(PeloNet::CommandType::LookupOnlineId, payload);
        replies.wait(i);
    }
    const double raw = PerSecond(Clock::now() - t1);
    // Stopped while `replies`, which the callback captures by reference, still exists.
    client.Stop();
    std::printf("online-id lookups: handler %.0f/s, raw client %.0f/s, ratio %.2f (aim: 0.8 or better)\n",
                through_handler, raw, through_handler / raw);
    return 0;
}

} // namespace np_lookup_bench
