// Small constant buffers copied into the constant ring ahead of recording (the rasterizer of this
// binary is made with the draw pipe): which buffers are copied, the bytes the ring holds, and
// the binding that then reads them from the ring instead of the buffer cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "binding_fixture.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"

namespace rasterizer_ring_binding_test {

using namespace BindingTest;

/// The rasterizer chooses the draw pipe, and with it the constant ring.
class RingBinding : public BindingTables {
protected:
    void SetUp() override {
        setenv("KQ_THREADED_RECORDING", "1", 1);
        setenv("KQ_DRAW_PIPE", "1", 1);
        BindingTables::SetUp();
    }
};

TEST_F(RingBinding, SmallReadOnlyBuffersAndTheTableWordsAreBoundFromTheConstantRing) {
    Vulkan::ConstantRing* ring = rasterizer->GetConstantRing();
    ASSERT_NE(ring, nullptr) << "the draw pipe's constant ring";
    Stage vertex{SwStage::Vertex, 0xE9};
    vertex.Buffer(Vsharp(base + 0x1000, 4, 64))                        // 256 read-only bytes: copied
        .Buffer(Vsharp(base + 0x2000, 4, 64), true)                    // written: not copied
        .Buffer(Vsharp(base + 0x10000, 4, 5000))                       // 20000 bytes: too large
        .Buffer({}, false, Shader::BufferType::Flatbuf)                // the table words: copied
        .Buffer(Vsharp(0, 4, 64))                                      // absent: nothing
        .Buffer(Vsharp(base + MappedBytes - 40, 4, 64));               // cut to its 40 mapped bytes
    const Shader::Info& info = *vertex.info;

    Vulkan::Rasterizer::RingBindings ring_bindings;
    OnGpuThread([&] { rasterizer->CollectRingBindings(info, nullptr, ring_bindings); });
    ASSERT_EQ(ring_bindings.size(), 3u);
    const auto& first = ring_bindings[0];
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(first.size, 256u);
    EXPECT_EQ(first.address, base + 0x1000);
    EXPECT_EQ(std::memcmp(ring->Data(first.offset), reinterpret_cast<const void*>(base + 0x1000), 256), 0);
    const auto& table = ring_bindings[1];
    EXPECT_EQ(table.index, 3u);
    EXPECT_EQ(table.address, 0u);
    EXPECT_EQ(table.size, info.flattened_ud_buf.size() * 4);
    EXPECT_EQ(std::memcmp(ring->Data(table.offset), info.flattened_ud_buf.data(), table.size), 0);
    EXPECT_EQ(ring_bindings[2].index, 5u);
    EXPECT_EQ(ring_bindings[2].size, 40u);
    for (const auto& binding : ring_bindings) {
        EXPECT_EQ(binding.offset % device->instance.StorageMinAlignment(), 0u);
    }

    // Recording reads the copied buffers from the ring, with no offset inside the binding.
    bool bound = false;
    OnGpuThread([&] {
        rasterizer->ring_stages[0] = {&info, ring_bindings.data(), static_cast<u32>(ring_bindings.size())};
        rasterizer->num_ring_stages = 1;
        bound = rasterizer->BindStages(Graphics(nullptr, &info), false, 0);
        rasterizer->num_ring_stages = 0;
        buffers.assign(rasterizer->buffer_infos.begin(), rasterizer->buffer_infos.end());
        push = rasterizer->push_data;
        rasterizer->ResetBindings(false);
    });
    ASSERT_TRUE(bound);
    ASSERT_EQ(buffers.size(), 6u);
    for (const u32 i : {0u, 3u, 5u}) {
        const auto& binding = *std::find_if(ring_bindings.begin(), ring_bindings.end(),
                                            [i](const auto& b) { return b.index == i; });
        EXPECT_EQ(buffers[i].buffer, ring->Handle()) << i;
        EXPECT_EQ(buffers[i].offset, binding.offset) << i;
        EXPECT_EQ(buffers[i].range, binding.size) << i;
        EXPECT_EQ(push.buf_offsets[i], 0) << i;
    }
    for (const u32 i : {1u, 2u}) {
        EXPECT_TRUE(buffers[i].buffer) << i;
        EXPECT_NE(buffers[i].buffer, ring->Handle()) << i;
    }
    EXPECT_FALSE(buffers[4].buffer);
}

} // namespace rasterizer_ring_binding_test
