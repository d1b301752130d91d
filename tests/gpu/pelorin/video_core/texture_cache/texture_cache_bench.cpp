// The lookup memo of FindImage on a repeated request against absl::flat_hash_map::find over as
// many keys, with the heap allocations a repeated lookup makes (a counting operator new); and
// XXH3-64 over a guest-sized range against memcpy of it. Prints ns per call and the ratios.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "allocation_counter.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "bench_main.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/buffer_cache_link.h"
#include "video_core/texture_cache/texture_cache.h"
#include "bench_needs.h"

namespace texture_cache_bench {

namespace {

using Clock = std::chrono::steady_clock;
// Times two pairs of operations on one thread and prints their ratios: a repeated FindImage
// against a hash map lookup, then XXH3-64 against memcpy. The cache and the map are first filled
// with the same guest addresses, so both answer for the same key among equally many. The results
// of the timed loops flow into one sink that is printed at the end, which keeps the compiler from
// dropping the work.
constexpr int Keys = 1024;
constexpr int Calls = 1'000'000;

// Reports success without changing any protection, because the guest addresses used below are
// plain numbers that the bench does not map.
bool NoProtection(VAddr, u64, Core::MemoryPermission) {
    return true;
}

} // namespace

KQ_BENCH_MAIN(texture_cache_bench) {
    KqBench::NeedVulkan();
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    VideoCore::PageManager pages{nullptr, &NoProtection};
    VideoCore::BufferCacheLink link;
    VideoCore::BufferCache buffers{instance, scheduler, runtime, nullptr, link, pages};
    VideoCore::TextureCache cache{instance, scheduler, runtime, nullptr, buffers, pages};
    // The buffer cache needs the link before the texture cache exists, and the texture cache needs
    // the buffer cache, so the link is closed only once both are built.
    link.Attach(&cache);

    // Bookkeeping images (no host image) at distinct addresses; one request is repeated.
    std::vector<VideoCore::TextureCache::ImageDesc> descs(Keys);
    absl::flat_hash_map<u64, u32> map;
    for (int i = 0; i < Keys; ++i) {
        VideoCore::ImageInfo& info = descs[i].info;
        info.pixel_format = vk::Format::eUndefined;
        // The stride of 0x10000 is larger than the size of 0x4000, so no two images overlap and
        // each request has exactly one match.
        info.guest_address = 0x2000000000ull + u64(i) * 0x10000;
        info.guest_size = 0x4000;
        (void)cache.FindImage(descs[i]);
        map.emplace(info.guest_address, static_cast<u32>(i));
    }
    // Key 512, at address 0x2002000000, is not the last one requested during the fill, so the
    // first timed call may still take the slower path; over a million calls that does not show in
    // the average.
    VideoCore::TextureCache::ImageDesc repeated = descs[Keys / 2];
    u64 sink = 0;
    const u64 allocations_before = g_allocations.load();
    auto start = Clock::now();
    for (int i = 0; i < Calls; ++i) {
        sink += cache.FindImage(repeated).index;
    }
    const double memo_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Calls;
    // The counter is read before the map loop starts, so only the FindImage loop is counted.
    const double allocations = double(g_allocations.load() - allocations_before) / Calls;
    start = Clock::now();
    for (int i = 0; i < Calls; ++i) {
        // The pointer itself is volatile and must be reloaded on each pass; without that the
        // compiler could move the find with its constant key out of the loop.
        const auto* volatile table = &map;
        sink += table->find(repeated.info.guest_address)->second;
    }
    const double map_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Calls;
    std::printf("FindImage memo hit: %.1f ns, flat_hash_map find over %d keys: %.1f ns, ratio %.2f; "
                "heap allocations per repeated lookup: %.3f\n",
                memo_ns, Keys, map_ns, memo_ns / map_ns, allocations);

    constexpr size_t Bytes = 8u << 20;
    std::vector<u8> source(Bytes), dest(Bytes);
    for (size_t i = 0; i < Bytes; ++i) {
        source[i] = static_cast<u8>(i * 131);
    }
    constexpr int Rounds = 40;
    start = Clock::now();
    // The start moves by one byte per round so that no round repeats the previous input. The
    // length is 64 bytes short of the buffer, which keeps the furthest start, 39, inside it.
    for (int i = 0; i < Rounds; ++i) {
        sink += XXH3_64bits(source.data() + (i & 63), Bytes - 64);
    }
    const double hash_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / Rounds;
    start = Clock::now();
    for (int i = 0; i < Rounds; ++i) {
        std::memcpy(dest.data(), source.data() + (i & 63), Bytes - 64);
        // Reading one copied byte makes the memcpy observable.
        sink += dest[i];
    }
    const double copy_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / Rounds;
    std::printf("XXH3-64 over 8 MiB: %.3f ms, memcpy of it: %.3f ms, ratio %.2f (sink %llu)\n", hash_ms, copy_ms,
                hash_ms / copy_ms, static_cast<unsigned long long>(sink & 1));
    // Detached before the locals are destroyed, since the cache goes before the buffer cache and
    // the link that points at it.
    link.Attach(nullptr);
    return 0;
}

} // namespace texture_cache_bench
