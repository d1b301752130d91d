// Sizing a square power-of-two BCn texture with a full chain: copying the precomputed entry against
// running the level loop that produced it (ratio below 1 is the table ahead).
#include <chrono>
#include <cstdio>

#include "bench_main.h"
#include "video_core/texture_cache/tile.h"

namespace tile_bench {

KQ_BENCH_MAIN(texture_cache_tile_bench) {
    using namespace VideoCore;
    // 200000 rounds of 12 sizes give 2.4 million sizings for each side.
    constexpr int kRounds = 200000;
    u64 sink = 0;
    TableEntry out{};
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        for (u32 k = 0; k < 12; ++k) {
            out = Pow2Bcn128ImageTable[k];
            // The empty asm statement takes the address of the result and claims to touch memory,
            // so the compiler has to store each copy in full.
            asm volatile("" : : "r"(&out) : "memory");
            sink += out.guest_size;
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        for (u32 k = 0; k < 12; ++k) {
            u32 edge = 1u << k;
            // Makes the edge look unknown to the compiler, which could otherwise work out the
            // sizes in advance.
            asm volatile("" : "+r"(edge));
            // An edge of 1 << k has k + 1 levels down to 1x1: 16 texels give 5.
            ComputeImageSize(edge, edge, 1, k + 1, 1, 128, 1, true, true, false, AmdGpu::TileMode::Thin1DThin,
                             AmdGpu::ArrayMode::Array1DTiledThin1, &out.guest_size, &out.micro_tiled_mips,
                             out.mips_layout.data());
            asm volatile("" : : "r"(&out) : "memory");
            sink += out.guest_size;
        }
    }
    const auto t2 = std::chrono::steady_clock::now();
    const double calls = kRounds * 12.0;
    const double table = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
    const double loop = std::chrono::duration<double, std::nano>(t2 - t1).count() / calls;
    // Printing one bit of the sum keeps it in use, so neither loop can be removed as dead code.
    std::printf("pow2 BCn sizing: table %.1f ns, level loop %.1f ns, ratio %.2f (sink %llu)\n", table, loop,
                table / loop, static_cast<unsigned long long>(sink & 1));
    return 0;
}

} // namespace tile_bench
