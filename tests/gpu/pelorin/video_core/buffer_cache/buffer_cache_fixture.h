// One buffer cache per test binary (its device-address page table alone takes 512 MiB on
// lavapipe), on a validated lavapipe device with a threaded scheduler, the transfer runtime, a page
// manager that protects through the runtime's memory manager and a texture-cache double. Helpers
// read buffer bytes back and spy on the queue's submissions and sparse binds.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_vector.h"
#include "fault_double.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/texture_cache_link.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "vk_test_util.h"

extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace BufferCacheTest {

using VideoCore::Buffer;
using VideoCore::BufferCache;
using VideoCore::MemoryType;
using VideoCore::ObtainBufferFlags;

/// Answers the buffer cache's texture-cache questions from what a test put in.
class TextureDouble final : public VideoCore::TextureCacheLink {
public:
    std::map<VAddr, VideoCore::SurfaceMeta> metas;
    u64 generation = 1;
    VideoCore::Image* image = nullptr; // answered for every range when set
    u32 finds = 0;
    u32 touches = 0;
    std::vector<vk::BufferImageCopy> tiled;
    u64 tiled_offset = 0;
    std::vector<std::pair<VAddr, u64>> maybe_dirty;

    void MarkAsMaybeGpuDirty(VAddr address, u64 size) override {
        maybe_dirty.emplace_back(address, size);
    }
    std::optional<VideoCore::SurfaceMeta> FindSurfaceMeta(VAddr address) override {
        const auto it = metas.find(address);
        return it == metas.end() ? std::nullopt : std::optional{it->second};
    }
    u64 RegistryGeneration() const override {
        return generation;
    }
    VideoCore::Image* FindImageFromRange(VAddr, u64, bool) override {
        ++finds;
        return image;
    }
    void TouchImage(VideoCore::Image&) override {
        ++touches;
    }
    void TileImage(VideoCore::Image&, std::span<const vk::BufferImageCopy> copies, const Buffer&,
                   u64 offset) override {
        tiled.assign(copies.begin(), copies.end());
        tiled_offset = offset;
    }
    /// Records which image went into which buffer offset; `whole_images` says whether it could.
    bool TileWholeImage(u32 slot, u64 uid, const Buffer&, u64 offset) override {
        whole_tiles.push_back({slot, uid, offset});
        return whole_images;
    }
    void NoteDeferredImageWrites() override {}
    struct WholeTile {
        u32 slot;
        u64 uid;
        u64 offset;
        bool operator==(const WholeTile&) const = default;
    };
    std::vector<WholeTile> whole_tiles;
    bool whole_images = true;
    void Reset() {
        metas.clear();
        image = nullptr;
        finds = touches = 0;
        tiled.clear();
        maybe_dirty.clear();
        whole_tiles.clear();
    }
};

/// The wait semaphores of every queue submission and the sparse binds that reach the driver.
struct QueueSpy {
    std::atomic<u32> submits{0};
    std::atomic<u32> last_waits{0};
    std::atomic<u64> last_wait_value{0};
    std::atomic<u32> bind_calls{0};
    std::atomic<u32> last_bind_ranges{0};
    PFN_vkQueueSubmit real_submit = nullptr;
    PFN_vkQueueBindSparse real_bind = nullptr;
    std::atomic<VkResult> bind_result{VK_SUCCESS}; // returned instead of binding when not success
};
inline QueueSpy g_queue;

inline VKAPI_ATTR VkResult VKAPI_CALL SpySubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                                VkFence fence) {
    g_queue.submits.fetch_add(1);
    if (count != 0) {
        g_queue.last_waits = submits[0].waitSemaphoreCount;
        const auto* timeline = static_cast<const VkTimelineSemaphoreSubmitInfo*>(submits[0].pNext);
        if (submits[0].waitSemaphoreCount != 0 && timeline != nullptr) {
            g_queue.last_wait_value = timeline->pWaitSemaphoreValues[0];
        }
    }
    return g_queue.real_submit(queue, count, submits, fence);
}

inline VKAPI_ATTR VkResult VKAPI_CALL SpyBind(VkQueue queue, uint32_t count, const VkBindSparseInfo* infos,
                                              VkFence fence) {
    g_queue.bind_calls.fetch_add(1);
    u32 ranges = 0;
    for (u32 i = 0; i < count; ++i) {
        for (u32 b = 0; b < infos[i].bufferBindCount; ++b) {
            ranges += infos[i].pBufferBinds[b].bindCount;
        }
    }
    g_queue.last_bind_ranges = ranges;
    if (g_queue.bind_result.load() != VK_SUCCESS) {
        return g_queue.bind_result.load();
    }
    return g_queue.real_bind(queue, count, infos, fence);
}

class World {
public:
    /// `liverpool`, when given, is the command processor readbacks are posted to. Without
    /// `with_cache` the cache waits for MakeCache.
    explicit World(AmdGpu::Liverpool* liverpool = nullptr, bool with_cache = true)
        : instance{-1, true}, validation{instance.GetInstance()}, scheduler{instance, true},
          runtime{instance, scheduler} {
        g_queue.real_submit = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit;
        g_queue.real_bind = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueBindSparse;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit = &SpySubmit;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueBindSparse = &SpyBind;
        rasterizer.mapped_start = 0;
        rasterizer.mapped_end = u64{1} << 40;
        // The rasterizer's write-fault path as far as the buffer cache goes: the faulting bytes
        // become CPU-modified, which lifts the page's write watcher.
        rasterizer.on_write = [this](VAddr address) { cache->GetMemoryTracker().MarkRegionAsCpuModified(address, 8); };
        pages = std::make_unique<VideoCore::PageManager>(&rasterizer);
        if (with_cache) {
            MakeCache(liverpool);
        }
    }

    void MakeCache(AmdGpu::Liverpool* liverpool = nullptr) {
        cache = std::make_unique<BufferCache>(instance, scheduler, runtime, liverpool, textures, *pages);
    }

    ~World() {
        cache.reset();
        pages.reset();
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit = g_queue.real_submit;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueBindSparse = g_queue.real_bind;
    }

    /// `size` bytes of `buffer` from `offset`, as the GPU sees them after everything recorded so far.
    std::vector<u8> Read(const Buffer& buffer, u64 offset, u64 size) {
        Buffer readback{instance, 0, size, MemoryType::HostCached, "buffer cache test readback"};
        runtime.CopyBuffer(buffer, readback, std::array{vk::BufferCopy{offset, 0, size}});
        scheduler.Finish();
        readback.Invalidate(0, size);
        const auto data = readback.MappedData();
        return {data.begin(), data.begin() + size};
    }

    std::vector<u32> ReadWords(const Buffer& buffer, u64 offset, u64 count) {
        const std::vector<u8> bytes = Read(buffer, offset, count * 4);
        std::vector<u32> words(count);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        return words;
    }

    /// Writes `bytes` into `buffer` at `offset` through a staging copy.
    void Write(const Buffer& buffer, u64 offset, std::span<const u8> bytes) {
        auto& staging = *uploads.emplace_back(
            std::make_unique<Buffer>(instance, 0, bytes.size(), MemoryType::HostUncached, "buffer cache test upload"));
        std::memcpy(staging.MappedData().data(), bytes.data(), bytes.size());
        staging.Flush(0, bytes.size());
        runtime.CopyBuffer(staging, buffer, std::array{vk::BufferCopy{0, offset, bytes.size()}});
    }

    /// Submits, waits and runs every deferred operation that became ready. A running command
    /// processor is drained first: what was posted to it records on its thread.
    void Settle() {
        if (drain) {
            drain();
        }
        scheduler.Finish();
        scheduler.PopPendingOperations();
        uploads.clear();
    }

    /// Waits until the command processor has run everything posted to it, where there is one.
    std::function<void()> drain;
    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    KqTest::FaultDouble rasterizer;
    TextureDouble textures;
    std::unique_ptr<VideoCore::PageManager> pages;
    std::unique_ptr<BufferCache> cache;
    std::vector<std::unique_ptr<Buffer>> uploads;
};

/// The binary's one `T`, made on first use and torn down at the end of the run.
template <typename T>
T& OneForTheRun() {
    static T* made = [] {
        auto* one = new T;
        struct Teardown : testing::Environment {
            explicit Teardown(T* t) : t{t} {}
            void TearDown() override {
                delete t;
            }
            T* t;
        };
        testing::AddGlobalTestEnvironment(new Teardown{one});
        return one;
    }();
    return *made;
}

/// The binary's world.
inline World& TheWorld() {
    return OneForTheRun<World>();
}

/// Checks at the end of every test that the validation layers stayed quiet.
class WorldTest : public testing::Test {
protected:
    WorldTest() : world{TheWorld()}, cache{*world.cache} {
        world.validation.Take();
        world.textures.Reset();
        saved_toggles = runtime_disabled_optimizations.load();
    }
    ~WorldTest() override {
        world.Settle();
        runtime_disabled_optimizations = saved_toggles;
        const auto messages = world.validation.Take();
        EXPECT_TRUE(messages.empty()) << [&] {
            std::string all;
            for (const auto& message : messages) {
                all += message + "\n";
            }
            return all;
        }();
    }

    World& world;
    BufferCache& cache;
    u64 saved_toggles = 0;
};

} // namespace BufferCacheTest
