// A frame of the motion gate: clear, then insert and find a few hundred draw keys. The flat map
// against absl::flat_hash_map and std::unordered_map doing the same with clear(), all three with
// the gate's own hash (a ratio below 1 is the flat map ahead).
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "bench_main.h"
#include "video_core/renderer_vulkan/motion_flat_map.h"

namespace motion_flat_map_bench {

namespace {

using Vulkan::Motion::GateHash;
using Vulkan::Motion::GateKey;

struct StdHash {
    std::size_t operator()(const GateKey& key) const {
        return GateHash{}(key);
    }
};

template <typename Fn>
double NanosPerFrame(int frames, Fn&& frame) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
        frame();
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / frames;
}

} // namespace

KQ_BENCH_MAIN(motion_flat_map_bench) {
    std::vector<GateKey> keys;
    for (u32 i = 0; i < 600; ++i) {
        keys.push_back({0xABCD0000ull + i % 40, 0x1000ull * (i % 13), 0x7000ull + i, 36u * (i % 9 + 1), 1, 0, i / 40});
    }
    constexpr int kFrames = 20000;
    u64 sink = 0;
    Vulkan::Motion::FlatMap<GateKey, u64, GateHash> flat;
    const double ours = NanosPerFrame(kFrames, [&] {
        flat.clear();
        for (const GateKey& key : keys) {
            flat.Insert(key).first->value += key.index_count;
        }
        for (const GateKey& key : keys) {
            sink += *flat.find(key);
        }
    });
    const auto standard_frame = [&](auto& map) {
        return NanosPerFrame(kFrames, [&] {
            map.clear();
            for (const GateKey& key : keys) {
                map[key] += key.index_count;
            }
            for (const GateKey& key : keys) {
                sink += map.find(key)->second;
            }
        });
    };
    std::unordered_map<GateKey, u64, StdHash> standard;
    const double theirs = standard_frame(standard);
    absl::flat_hash_map<GateKey, u64, StdHash> swiss;
    const double absl_ns = standard_frame(swiss);
    std::printf("motion gate frame (%zu draws): FlatMap %.0f ns, absl::flat_hash_map %.0f ns (ratio %.2f), "
                "std::unordered_map %.0f ns (ratio %.2f) (sink %llu)\n",
                keys.size(), ours, absl_ns, ours / absl_ns, theirs, ours / theirs,
                static_cast<unsigned long long>(sink & 1));
    return 0;
}

} // namespace motion_flat_map_bench
