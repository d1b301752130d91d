// One texture cache per test binary over the buffer cache it uploads through, on a validated
// lavapipe device with a threaded scheduler, the transfer runtime and a page manager that protects
// guest memory of the runtime's memory manager for real. A guest write fault reaches the texture
// cache's InvalidateMemory as the rasterizer's write-fault path does.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_double.h"
#include "gcn_layout_reference.h"
#include "memory_fixture.h"
#include "probe_fault.h"
#include "runtime.h"
#include "shim/core/memory.h"
#include "shim/kqgpu_host.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/buffer_cache_link.h"
#include "video_core/texture_cache/texture_cache.h"
#include "vk_test_util.h"

extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace TextureCacheTest {

using VideoCore::Image;
using VideoCore::ImageFlagBits;
using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::TextureCache;

inline constexpr u64 KiB = 1024;
inline constexpr u64 MiB = 1024 * KiB;

class World {
public:
    World() : instance{-1, true}, validation{instance.GetInstance()}, scheduler{instance, true}, runtime{instance, scheduler} {
        rasterizer.mapped_start = 0;
        rasterizer.mapped_end = u64{1} << 40;
        rasterizer.on_write = [this](VAddr address) { textures->InvalidateMemory(address, 4); };
        pages = std::make_unique<VideoCore::PageManager>(&rasterizer);
        buffers = std::make_unique<VideoCore::BufferCache>(instance, scheduler, runtime, nullptr, link, *pages);
        textures = std::make_unique<TextureCache>(instance, scheduler, runtime, nullptr, *buffers, *pages);
        link.Attach(textures.get());
    }
    ~World() {
        link.Attach(nullptr);
        textures.reset();
        buffers.reset();
        pages.reset();
    }

    /// Submits, waits and runs the deferred operations that became ready.
    void Settle() {
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }

    /// The texels of `level` (all layers) as the image holds them, rows of `pitch` elements.
    std::vector<u8> ReadLevel(Image& image, u32 level) {
        const ImageInfo& info = image.info;
        const VideoCore::MipInfo& mip = info.mips_layout[level];
        const u64 size = mip.size;
        VideoCore::Buffer readback{instance, 0, size, VideoCore::MemoryType::HostCached, "texture readback"};
        const vk::BufferImageCopy copy{
            .bufferOffset = 0,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource = {image.aspect_mask, level, 0, info.resources.layers},
            .imageExtent = {std::max(1u, info.size.width >> level), std::max(1u, info.size.height >> level), 1},
        };
        runtime.DownloadImage(image, readback, std::array{copy});
        scheduler.Finish();
        readback.Invalidate(0, size);
        const auto bytes = readback.MappedData();
        return {bytes.begin(), bytes.begin() + size};
    }

    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    KqTest::FaultDouble rasterizer;
    VideoCore::BufferCacheLink link;
    std::unique_ptr<VideoCore::PageManager> pages;
    std::unique_ptr<VideoCore::BufferCache> buffers;
    std::unique_ptr<TextureCache> textures;
};

inline World& TheWorld() {
    static World* world = [] {
        auto* made = new World;
        struct Teardown : testing::Environment {
            explicit Teardown(World* w) : w{w} {}
            void TearDown() override {
                delete w;
            }
            World* w;
        };
        testing::AddGlobalTestEnvironment(new Teardown{made});
        return made;
    }();
    return *world;
}

/// Guest memory mapped by the runtime with real protection and fault handling; every image the
/// test left in its window is freed at the end, and the validation layers must stay quiet.
class GuestTextureTest : public GuestMemory {
protected:
    static constexpr VAddr Window = kFixedBase;
    static constexpr u64 WindowSize = u64{1} << 32;

    void SetUp() override {
        GuestMemory::SetUp();
        if (IsSkipped()) {
            return;
        }
        world = &TheWorld();
        cache = world->textures.get();
        runtime_install_fault_handlers();
        runtime_gpu_enabled.store(true);
        KqGpuInstallFaultHooks();
        saved_toggles = runtime_disabled_optimizations.load();
        world->validation.Take();
    }
    void TearDown() override {
        if (world != nullptr) {
            world->Settle();
            cache->UnmapMemory(Window, WindowSize);
            world->Settle();
            runtime_disabled_optimizations = saved_toggles;
            const auto messages = world->validation.Take();
            EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages.front());
        }
        runtime_gpu_enabled.store(false);
        GuestMemory::TearDown();
    }

    /// Maps `size` bytes at `offset` of the window, GPU-mapped, filled with a pattern from `seed`.
    VAddr MapGuest(u64 offset, u64 size, u32 seed) {
        const VAddr base = MapFlexible(Window + offset, size);
        world->pages->OnGpuMap(base, size);
        auto* words = reinterpret_cast<u32*>(base);
        for (u64 i = 0; i < size / 4; ++i) {
            words[i] = static_cast<u32>(i * 2654435761u) ^ seed;
        }
        return base;
    }

    ImageId Find(const ImageInfo& info, TextureCache::BindingType type = TextureCache::BindingType::Texture) {
        TextureCache::ImageDesc desc{.info = info, .type = type};
        desc.view_info.format = info.pixel_format;
        return cache->FindImage(desc);
    }

    World* world = nullptr;
    TextureCache* cache = nullptr;
    u64 saved_toggles = 0;
};

/// A single-sampled 32-bit colour surface in `tile_mode` at `address`.
inline ImageInfo ColorSurface(AmdGpu::TileMode tile_mode, u32 width, u32 height, u32 levels, VAddr address) {
    ImageInfo info = GcnReference::MakeSurface({tile_mode, 32, width, height, 1, 1, levels});
    info.pixel_format = vk::Format::eR8G8B8A8Uint;
    info.guest_address = address;
    return info;
}

/// The same surface untiled.
inline ImageInfo LinearSurface(u32 width, u32 height, u32 levels, VAddr address) {
    ImageInfo info = ColorSurface(AmdGpu::TileMode::Thin1DThin, width, height, levels, address);
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    info.props.is_tiled = 0;
    info.UpdateSize();
    return info;
}

} // namespace TextureCacheTest
