// The cost of a draw-builder call (trace logging off) against storing the same ten dwords
// directly, as a game's own inlined packet writer would.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_main.h"
#include "core/libraries/gnmdriver/gnmdriver.h"

namespace draw_builder_bench {

namespace {

constexpr u32 DrawDwords = 10;
constexpr u32 Draws = 4096; // one command buffer of draws, rewritten every round
constexpr u32 Rounds = 2000;

template <typename F>
double NsPerDraw(F&& write_draw, std::vector<u32>& cmd) {
    const auto start = std::chrono::steady_clock::now();
    for (u32 round = 0; round < Rounds; ++round) {
        for (u32 i = 0; i < Draws; ++i) {
            write_draw(cmd.data() + i * DrawDwords, round + i);
        }
        asm volatile("" : : "r"(cmd.data()) : "memory");
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / (double{Rounds} * Draws);
}

} // namespace

KQ_BENCH_MAIN(gnmdriver_draw_bench) {
    using namespace Libraries::GnmDriver;
    std::vector<u32> cmd(Draws * DrawDwords);
    const u64 index_addr = 0x2'0000'1000;
    const double builder = NsPerDraw(
        [&](u32* at, u32 count) { sceGnmDrawIndex(at, DrawDwords, count, index_addr, 0, 0); }, cmd);
    const double direct = NsPerDraw(
        [&](u32* at, u32 count) {
            at[0] = 0xC0042700;
            at[1] = count;
            at[2] = static_cast<u32>(index_addr);
            at[3] = static_cast<u32>(index_addr >> 32);
            at[4] = count;
            at[5] = 0;
            at[6] = 0xC0021000;
            at[7] = 0;
        },
        cmd);
    std::printf("sceGnmDrawIndex: %.2f ns per draw; direct stores: %.2f ns; ratio %.2f\n", builder, direct,
                builder / direct);
    return 0;
}

} // namespace draw_builder_bench
