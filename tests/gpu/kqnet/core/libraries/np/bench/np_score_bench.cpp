// Score replies: decoding and filling a 100-row GetScoreResponse with comments and game info
// through the reply handler against protobuf's ParseFromArray of the same bytes; and 1,000
// synchronous GetRankingByRange operations (common sequence, sender, park, route, fill, wake)
// against raw client round trips of the same payload on the same scripted server; and eight threads
// polling finished requests with sceNpScorePollAsync against an uncontended std::mutex lock and
// unlock plus one steady_clock::now(). Prints the three ratios.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "../np_handler_fixture.h"
#include "bench_main.h"
#include "core/libraries/np/np_score/np_score.h"
#include "pelonet/pelonet_framing.h"
#include "runtime_gpu_services.h"

namespace np_score_bench {

using namespace NpHandlerTest;
using namespace Libraries::Np::NpScore;

namespace {

constexpr int kRows = 100;
constexpr int kDecodeRounds = 2000;
constexpr int kRoundTrips = 1000;
constexpr int kPollThreads = 8;
constexpr int kPolls = 200000;

// Aligned to 64 bytes so that each poller writes to a cache line of its own; packed together, the
// results would make the threads slow each other down and distort the time per poll.
struct alignas(64) Result {
    // Starts at a value the polling loop rejects, so a first poll that returned success without
    // storing a result would be noticed.
    s32 value = -1;
};
// Kept at namespace scope because its address range is registered as module memory before the
// pollers write to it.
Result g_results[kPollThreads];

double Seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// Builds a descending board: ranks run from 1 to 100 and scores from 1,000,000 down to 999,901.
// Each row comes with a 40-byte comment and 120 bytes of game info, so the reply fills all three
// output arrays.
std::string RangeBody() {
    pelonet::GetScoreResponse resp;
    for (int i = 0; i < kRows; ++i) {
        auto* row = resp.add_rankarray();
        row->set_npid("player_" + std::to_string(i));
        row->set_rank(i + 1);
        row->set_score(1000000 - i);
        row->set_recorddate(63'000'000'000'000'000ull + i);
        row->set_accountid(0x1000 + i);
        resp.add_commentarray(std::string(40, 'c'));
        resp.add_infoarray()->set_data(std::string(120, 'i'));
    }
    resp.set_lastsortdate(1);
    resp.set_totalrecord(kRows);
    return Blob(resp.SerializeAsString());
}

} // namespace

KQ_BENCH_MAIN(np_score_bench) {
    ::setenv("KQ_ONLINE", "1", 1);
    ::setenv("KQ_GPU_LOG", "warn", 1);
    FillGameInfo();
    Common::Singleton<Common::ElfInfo>::Instance()->npCommIds = {"NPWR00001_00"};
    const std::string body_text = RangeBody();
    const std::vector<u8> body(body_text.begin(), body_text.end());

    NpHandler handler;
    // The output arrays are allocated once and reused in every round, so their allocation is not
    // part of the decoding time.
    std::vector<OrbisNpScoreRankData> rows(kRows);
    std::vector<OrbisNpScoreComment> comments(kRows);
    std::vector<OrbisNpScoreGameInfo> infos(kRows);
    const auto t0 = Clock::now();
    for (int i = 0; i < kDecodeRounds; ++i) {
        // Each round needs a fresh request and pending record, so the fill time includes creating
        // them as well as decoding.
        auto req = std::make_shared<ScoreRequestCtx>();
        NpHandler::PendingScoreRequest record;
        record.req = req;
        record.user_id = 1;
        record.plainRankArray = rows.data();
        record.commentArray = comments.data();
        record.infoArray = infos.data();
        record.arrayNum = kRows;
        {
            auto lock = handler.LockPendingScore();
            // The key {1, 1} matches the user and request id passed to OnScoreReply below, which
            // is how the reply finds its arrays. The scope drops the lock before that call.
            handler.m_pending_score[{1, 1}] = std::move(record);
        }
        handler.OnScoreReply(1, PeloNet::CommandType::GetScoreRange, 1, PeloNet::ErrorType::NoError, body);
    }
    const double fill = Seconds(Clock::now() - t0);
    const auto t1 = Clock::now();
    for (int i = 0; i < kDecodeRounds; ++i) {
        pelonet::GetScoreResponse resp;
        // Parses past the four-byte prefix that the blob carries in front of the message.
        resp.ParseFromArray(body.data() + 4, static_cast<int>(body.size() - 4));
    }
    const double parse = Seconds(Clock::now() - t1);
    std::printf("100-row reply: decode and fill %.1f us, ParseFromArray %.1f us, ratio %.2f\n",
                fill / kDecodeRounds * 1e6, parse / kDecodeRounds * 1e6, fill / parse);

    GameServer server;
    // The scripted answer is one zero byte followed by the same blob that was handed straight to
    // OnScoreReply above, so both parts of the bench decode the same rows.
    const std::string reply = std::string(1, '\0') + body_text;
    server.SetAnswer([&](const RawFrame& frame) -> std::optional<std::string> {
        // Answers by command number alone, without looking at the request's contents, so the
        // handler and the raw client further down receive the same bytes.
        return frame.command == 34 ? std::optional<std::string>(reply) : std::nullopt;
    });
    if (!handler.ConnectUser(1, "127.0.0.1", server.port(), "alice", "pw-secret", "")) {
        std::fprintf(stderr, "no session\n");
        return 1;
    }
    // The sceNpScore calls and RunOperation below need this local handler in place; it is taken
    // out again once the title context has been deleted.
    SetHandlerForTesting(&handler);
    const s32 ctx = sceNpScoreCreateNpTitleCtxA(0, 1);
    const s32 req = sceNpScoreCreateRequest(ctx);
    const auto t2 = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        // One request is used for all 1000 operations, one after another, each returning to this
        // thread before the next begins.
        const s32 found = RunOperation(req, false, nullptr, [&](auto& h, s32 user, s32 label, s32, auto r) {
            return h.GetRankingByRange(user, label, 1, 1, kRows, rows.data(), comments.data(), infos.data(), nullptr,
                                       nullptr, r);
        });
        // Success is reported as the number of rows, so anything other than 100, a short reply or
        // an error code, ends the bench.
        if (found != kRows) {
            std::fprintf(stderr, "round %d gave %d\n", i, found);
            return 1;
        }
    }
    const double through_handler = Seconds(Clock::now() - t2);

    // Finished requests (a comment check completes at once), each polled by its own thread into
    // a result in the game's own data, as a module's global would be.
    runtime_memory_register_module(reinterpret_cast<std::uint64_t>(g_results), sizeof(g_results), 1 | 2);
    std::vector<s32> finished;
    for (int i = 0; i < kPollThreads; ++i) {
        finished.push_back(sceNpScoreCreateRequest(ctx));
        if (sceNpScoreCensorComment(finished.back(), "gg", nullptr) != 0) {
            std::fprintf(stderr, "no finished request\n");
            return 1;
        }
    }
    std::atomic<int> ready{0};
    std::atomic<long long> poll_ns{0};
    std::vector<std::thread> pollers;
    for (int t = 0; t < kPollThreads; ++t) {
        // The id and the result pointer are captured by value because t changes as soon as the
        // loop goes on; the counters are shared by reference.
        pollers.emplace_back([&, id = finished[t], result = &g_results[t].value] {
            ready.fetch_add(1);
            // Spins until all eight threads have arrived, so that their timed loops overlap and
            // none polls alone at the start.
            while (ready.load() < kPollThreads) {
            }
            const auto start = Clock::now();
            for (int i = 0; i < kPolls; ++i) {
                if (sceNpScorePollAsync(id, result) != 0 || *result != 0) {
                    std::fprintf(stderr, "poll of %d gave %d\n", id, result);
                    std::exit(1);
                }
            }
            // Adds up each thread's own elapsed time, so the figure below is the time one call
            // takes as its caller sees it, not overall throughput. Eight threads at 20 ms each
            // give 160 ms over 1,600,000 polls, or 100 ns.
            poll_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        });
    }
    for (std::thread& t : pollers) {
        t.join();
    }
    const double per_poll = static_cast<double>(poll_ns.load()) / (static_cast<double>(kPolls) * kPollThreads);
    std::mutex mutex;
    long long sink = 0;
    const auto t4 = Clock::now();
    for (int i = 0; i < kPolls; ++i) {
        // Only this thread uses the mutex, so the baseline is an uncontended lock, one clock read
        // and an unlock.
        mutex.lock();
        sink += std::chrono::steady_clock::now().time_since_epoch().count() & 1;
        mutex.unlock();
    }
    const double per_lock = Seconds(Clock::now() - t4) * 1e9 / kPolls;
    // Both branches of the last argument print nothing; it is there to use sink, so that the clock
    // reads above are not optimised away.
    std::printf("PollAsync on finished requests, %d threads: %.0f ns per call; mutex and clock %.0f ns; ratio %.2f%s\n",
                kPollThreads, per_poll, per_lock, per_poll / per_lock, sink < 0 ? "" : "");
    // Done while the handler is still installed, since the next line removes it.
    sceNpScoreDeleteNpTitleCtx(ctx);
    SetHandlerForTesting(nullptr);

    PeloNet::PeloNetClient client;
    std::atomic<int> replies{0};
    // Set before Start so that no reply can arrive without a callback. It counts the reply first
    // and then wakes the waiting loop below.
    client.onAsyncReply = [&](PeloNet::CommandType, u64, PeloNet::ErrorType, const std::vector<u8>&) {
        replies.fetch_add(1);
        replies.notify_one();
    };
    client.Start("127.0.0.1", server.port(), "alice", "pw-secret", "");
    if (client.WaitForAuthenticated() != PeloNet::PeloNetState::Ok) {
        std::fprintf(stderr, "no raw session\n");
        return 1;
    }
    pelonet::GetScoreRangeRequest request;
    request.set_boardid(1);
    request.set_startrank(1);
    request.set_numranks(kRows);
    request.set_withcomment(true);
    request.set_withgameinfo(true);
    const std::vector<u8> payload = PeloNet::MakeComIdPayload("NPWR00001_00", request.SerializeAsString());
    const auto t3 = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        client.SubmitRequest(PeloNet::CommandType::GetScoreRange, payload);
        // Blocks while the count still equals i, so exactly one request is in flight at a time. If
        // reply i + 1 has already come in, the values differ and the wait returns at once.
        replies.wait(i);
    }
    const double raw = Seconds(Clock::now() - t3);
    client.Stop();
    // Dividing the raw time by the handler's time gives the handler's share of the raw rate: 0.100
    // s raw against 0.125 s through the handler is 10,000/s against 8,000/s, a ratio of 0.80.
    std::printf("GetRankingByRange: %.0f/s synchronous, raw client %.0f/s, ratio %.2f\n", kRoundTrips / through_handler,
                kRoundTrips / raw, raw / through_handler);
    return 0;
}

} // namespace np_score_bench
