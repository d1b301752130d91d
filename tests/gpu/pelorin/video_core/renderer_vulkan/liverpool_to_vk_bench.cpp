// SurfaceFormat against a load from a raw [64][16] array of the same entries: the translation should
// be that one load (ratio about 1).
#include <chrono>
#include <cstdio>

#include "bench_main.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace liverpool_to_vk_bench {

// Times SurfaceFormat against a plain two-index array load and prints nanoseconds per call for
// both, with their ratio. The array is first filled from the same table the function serves, then
// both loops walk the same list of format pairs for the same number of rounds. It only reports,
// and returns 0 whatever the ratio.
KQ_BENCH_MAIN(liverpool_to_vk_bench) {
    namespace LTV = Vulkan::LiverpoolToVK;
    // Zero is vk::Format::eUndefined, so slots without a row read as undefined.
    static vk::Format raw[64][16]{};
    for (const auto& row : LTV::SurfaceFormats()) {
        raw[static_cast<u32>(row.data_format)][static_cast<u32>(row.number_format)] = row.vk_format;
    }
    // Only pairs with a row, so neither path takes a warning.
    std::vector<std::pair<AmdGpu::DataFormat, AmdGpu::NumberFormat>> pairs;
    for (const auto& row : LTV::SurfaceFormats()) {
        if (row.vk_format != vk::Format::eUndefined) {
            pairs.emplace_back(row.data_format, row.number_format);
        }
    }
    constexpr int kRounds = 200000;
    u64 sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        for (const auto& [d, n] : pairs) {
            // Summing into sink, printed at the end, keeps the results in use so the loop cannot
            // be dropped.
            sink += static_cast<u32>(LTV::SurfaceFormat(d, n));
            // Makes the compiler assume memory changed, so loads are not carried over between
            // iterations. Both loops pay for it equally.
            asm volatile("" ::: "memory");
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        for (const auto& [d, n] : pairs) {
            sink += static_cast<u32>(raw[static_cast<u32>(d)][static_cast<u32>(n)]);
            asm volatile("" ::: "memory");
        }
    }
    const auto t2 = std::chrono::steady_clock::now();
    const double calls = static_cast<double>(kRounds) * pairs.size();
    const double ours = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
    const double bare = std::chrono::duration<double, std::nano>(t2 - t1).count() / calls;
    std::printf("SurfaceFormat: %.2f ns; raw array load: %.2f ns; ratio %.2f (sink %llu)\n", ours, bare, ours / bare,
                static_cast<unsigned long long>(sink));
    return 0;
}

} // namespace liverpool_to_vk_bench
