// Torquen's constant-buffer fixes on synthetic program records carrying the game's program hashes,
// bound on the recording thread of a rasterizer on lavapipe: the light-culling and lighting
// programs over a 2560x1440 screen, and the readback of what a bound buffer range holds.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "binding_fixture.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_tq_fixes.h"

namespace TqFixesTest {

using namespace BindingTest;
namespace TqPrograms = Vulkan::TqPrograms;

/// Where the light tests keep the culling program's inputs in the bound guest range.
constexpr u64 ConstantsOffset = 0x1000;
constexpr u64 DepthTilesOffset = 0x2000;
constexpr u32 DepthTilesBytes = 4096;
constexpr u64 ListsOffset = 0x80000;
/// The game sized its lists for 10368 records; a 2560x1440 screen has 160 x 90 = 14400 tiles.
constexpr u32 GameRecords = 10368;
constexpr u32 ScreenTiles = 14400;
constexpr u64 HostListBytes = 1440000;
/// The resource-table word that holds the record count.
constexpr u32 RecordCountWord = 10;

class TqFixes : public BindingTables {
protected:
    /// With `pipe` the rasterizer is made with the draw pipe, and so with the constant ring.
    void SetUpWith(bool pipe) {
        if (pipe) {
            setenv("KQ_THREADED_RECORDING", "1", 1);
            setenv("KQ_DRAW_PIPE", "1", 1);
        }
        BindingTables::SetUp();
        unsetenv("KQ_THREADED_RECORDING");
        unsetenv("KQ_DRAW_PIPE");
    }
    void SetUp() override {
        SetUpWith(false);
    }

    /// The screen size the culling and lighting programs read from their buffer 0.
    void SetScreen(u32 width, u32 height) {
        std::memcpy(reinterpret_cast<void*>(base + ConstantsOffset + 88), &width, 4);
        std::memcpy(reinterpret_cast<void*>(base + ConstantsOffset + 92), &height, 4);
    }

    /// The culling program: constants, depth tiles, two more buffers, its resource table and the
    /// lists it writes; table word 10 holds the game's record count.
    Stage Culling() {
        Stage stage{SwStage::Compute, TqPrograms::LightCull};
        stage.info->flattened_ud_buf.assign(16, 0);
        stage.info->flattened_ud_buf[RecordCountWord] = GameRecords;
        stage.Buffer(Vsharp(base + ConstantsOffset, 4, 64))
            .Buffer(Vsharp(base + DepthTilesOffset, 4, DepthTilesBytes / 4))
            .Buffer(Vsharp(base + 0x3000, 4, 64))
            .Buffer(Vsharp(base + 0x4000, 4, 64))
            .Buffer({}, false, Shader::BufferType::Flatbuf)
            .Buffer(Vsharp(base + ListsOffset, 4, GameRecords * 100 / 4), true);
        return stage;
    }
    /// The lighting program: constants, and the lists it reads.
    Stage Lighting() {
        Stage stage{SwStage::Compute, TqPrograms::Lighting};
        stage.Buffer(Vsharp(base + ConstantsOffset, 4, 64)).Buffer(Vsharp(base + ListsOffset, 4, GameRecords * 100 / 4));
        return stage;
    }

    /// Binds a compute stage and keeps, besides the binding fixture's copies, the bound buffers.
    bool BindCompute(const Shader::Info& info, const Vulkan::Rasterizer::RingBindings* ring = nullptr) {
        bool bound = false;
        OnGpuThread([&] {
            if (ring != nullptr) {
                rasterizer->ring_stages[0] = {&info, ring->data(), static_cast<u32>(ring->size())};
                rasterizer->num_ring_stages = 1;
            }
            bound = rasterizer->BindStages(Compute(&info), true, 0);
            rasterizer->num_ring_stages = 0;
            buffers.assign(rasterizer->buffer_infos.begin(), rasterizer->buffer_infos.end());
            bound_buffers = rasterizer->bound_buffers;
            rasterizer->ResetBindings(true);
        });
        return bound;
    }

    /// What the GPU holds in `size` bytes at `offset` of `buffer`, once recorded work is done.
    std::vector<u32> ReadBack(const VideoCore::Buffer& buffer, u64 offset, u64 size) {
        VideoCore::Buffer out{device->instance, 0, size, VideoCore::MemoryType::HostCached, "readback"};
        OnGpuThread([&] {
            const vk::BufferCopy copy{.srcOffset = offset, .dstOffset = 0, .size = size};
            device->runtime.CopyBuffer(buffer, out, std::array{copy});
            device->runtime.FlushBarriers();
            device->scheduler.Finish();
        });
        out.Invalidate(0, size);
        std::vector<u32> words(size / 4);
        std::memcpy(words.data(), out.MappedData().data(), size);
        return words;
    }

    /// The stream buffer's bytes at a binding made from it.
    std::vector<u32> StreamWords(const vk::DescriptorBufferInfo& binding) {
        VideoCore::StreamBuffer& stream = rasterizer->GetBufferCache().GetStreamBuffer();
        EXPECT_EQ(binding.buffer, stream.Handle());
        std::vector<u32> words(binding.range / 4);
        std::memcpy(words.data(), stream.MappedData().data() + binding.offset, binding.range);
        return words;
    }

    /// The host list buffer made for the game's lists at `address`, or null.
    VideoCore::Buffer* HostLists(VAddr address) {
        const auto found = rasterizer->tq_light_lists.find(address);
        return found != rasterizer->tq_light_lists.end() ? found->second.get() : nullptr;
    }

    std::vector<Vulkan::Rasterizer::BoundBuffer> bound_buffers;
};

} // namespace TqFixesTest
