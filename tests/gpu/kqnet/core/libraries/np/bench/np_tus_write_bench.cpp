// TUS data writes: 8 MiB written in 64 KiB chunks through sceNpTusSetDataAsync (checks, the
// request's gathering buffer, and the sender that frames the one command) against three memcpy of
// 8 MiB in the same process; prints the ratio, and the heap allocations of the write: one gathering
// buffer reserved once and never grown, the sender's message and frame, and a few small ones per
// call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "allocation_counter.h"
#include "../np_handler_fixture.h"
#include "bench_main.h"
#include "core/libraries/np/np_tus/np_tus.h"

namespace np_tus_write_bench {

using namespace NpHandlerTest;
using namespace Libraries::Np::NpTus;

namespace {

// Total and chunk size divide evenly: 8 MiB in 64 KiB pieces is 128 calls per round, with no short
// last chunk.
constexpr u64 kTotal = u64{8} << 20;
constexpr u64 kChunk = u64{64} << 10;
constexpr int kRounds = 5;

double Seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

} // namespace

KQ_BENCH_MAIN(np_tus_write_bench) {
    ::setenv("KQ_ONLINE", "1", 1);
    ::setenv("KQ_GPU_LOG", "warn", 1);
    FillGameInfo();
    Common::Singleton<Common::ElfInfo>::Instance()->npCommIds = {"NPWR00001_00"};

    GameServer server;
    // Answers the write command, 201, with a single zero byte and gives no answer to anything
    // else.
    server.SetAnswer([](const RawFrame& frame) -> std::optional<std::string> {
        return frame.command == 201 ? std::optional<std::string>(std::string(1, '\0')) : std::nullopt;
    });
    NpHandler handler;
    if (!handler.ConnectUser(1, "127.0.0.1", server.port(), "alice", "pw-secret", "")) {
        std::fprintf(stderr, "no session\n");
        return 1;
    }
    // The sceNpTus calls below work on the handler installed here, so this comes before the title
    // context is created.
    SetHandlerForTesting(&handler);
    const s32 ctx = sceNpTusCreateNpTitleCtxA(0, 1);
    if (ctx <= 0) {
        std::fprintf(stderr, "no title context: %#x\n", static_cast<u32>(ctx));
        return 1;
    }

    std::vector<unsigned char> data(kTotal);
    for (u64 i = 0; i < kTotal; ++i) {
        // A repeating pattern that starts 3, 10, 17. Filling the buffer also touches its pages
        // before the clock starts.
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    double write = 1e9;
    // Unlike the time, which is the best of the five rounds, the two allocation counts are
    // overwritten each round and so describe the last one.
    std::size_t allocations = 0;
    std::size_t large = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each round writes through a new request, created before the counters are read so that
        // its own allocations are left out.
        const s32 req = sceNpTusCreateRequest(ctx);
        const std::size_t before = g_allocations.load();
        const std::size_t large_before = g_large_allocations.load();
        const auto start = Clock::now();
        for (u64 at = 0; at < kTotal; at += kChunk) {
            // Every call names the full size and its own chunk's size; the same request ties the
            // 128 pieces together into one write.
            const s32 sent =
                sceNpTusSetDataAsync(req, nullptr, 1, kTotal, kChunk, data.data() + at, nullptr, 0, nullptr, nullptr,
                                     nullptr);
            if (sent != 0) {
                std::fprintf(stderr, "chunk at %llu gave %#x\n", static_cast<unsigned long long>(at),
                             static_cast<u32>(sent));
                return 1;
            }
        }
        // The clock stops when the last chunk call returns. Waiting for the server's answer comes
        // afterwards and is not part of the write time.
        write = std::min(write, Seconds(Clock::now() - start));
        allocations = g_allocations.load() - before;
        large = g_large_allocations.load() - large_before;
        s32 result = -1;
        // The request has to finish before it is deleted and before the next round starts; both
        // the wait itself and the stored result must be 0.
        if (sceNpTusWaitAsync(req, &result) != 0 || result != 0) {
            std::fprintf(stderr, "the write finished with %#x\n", static_cast<u32>(result));
            return 1;
        }
        sceNpTusDeleteRequest(req);
    }
    const auto frames = server.Requests();
    const std::size_t writes = static_cast<std::size_t>(
        std::count_if(frames.begin(), frames.end(), [](const RawFrame& f) { return f.command == 201; }));
    // Five rounds must have reached the server as exactly five commands, which shows that the 128
    // chunks of a round were joined into one. The count is tested first, so back() is not called
    // on an empty list.
    if (writes != kRounds || frames.back().payload.size() < kTotal) {
        std::fprintf(stderr, "the server saw %zu writes\n", writes);
        return 1;
    }

    // Constructing the vectors zeroes them, so their pages are already in memory and page faults
    // do not slow the first copy.
    std::vector<unsigned char> a(kTotal), b(kTotal), c(kTotal);
    double copies = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        std::memcpy(a.data(), data.data(), kTotal);
        // Each copy reads what the previous one wrote, and the last byte of the final buffer is
        // read afterwards, so the chain of copies has a visible use.
        std::memcpy(b.data(), a.data(), kTotal);
        std::memcpy(c.data(), b.data(), kTotal);
        copies = std::min(copies, Seconds(Clock::now() - start));
    }
    volatile unsigned char sink = c[kTotal - 1];
    (void)sink;

    // The title context is deleted while the handler is still installed; only then is the handler
    // withdrawn.
    sceNpTusDeleteNpTitleCtx(ctx);
    SetHandlerForTesting(nullptr);
    std::printf("8 MiB TUS write in 64 KiB chunks: %.2f ms; three memcpy of 8 MiB %.2f ms; ratio %.2f\n", write * 1e3,
                copies * 1e3, write / copies);
    std::printf("allocations during the write: %zu (%.1f per chunk call, %llu calls), %zu of 1 MiB or more\n",
                allocations, static_cast<double>(allocations) / static_cast<double>(kTotal / kChunk),
                static_cast<unsigned long long>(kTotal / kChunk), large);
    return 0;
}

} // namespace np_tus_write_bench
