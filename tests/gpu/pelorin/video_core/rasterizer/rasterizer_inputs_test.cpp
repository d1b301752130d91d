// Vertex and index input of the rasterizer on lavapipe: guest vertex buffers made resident by
// spans, index buffers cut to mapped memory, and the binding commands with and without the
// optional device features (seen through stubbed command entry points).
#include <functional>

#include <gtest/gtest.h>

#include "command_spy.h"
#include "rasterizer_fixture.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace rasterizer_inputs_test {

using namespace RasterizerTest;
using namespace CommandSpy;
using Calls = std::vector<std::string>;

// Drives the rasterizer's resolve and emit steps directly, without a command stream. The test
// thread sets registers, feature flags and buffer descriptors, then OnGpuThread runs the step on
// the recording thread and waits, so results can be read straight afterwards. Resolving fills
// vertex_binds and index_bind, which the first two tests inspect. The last two also emit, and
// compare the Vulkan commands that the stubs append to g_calls. ResetBindings closes each round,
// so no bound ranges carry over into the next.
constexpr u64 MappedBytes = 2 * MiB;

AmdGpu::Buffer VertexBuffer(VAddr address, u32 stride, u32 records) {
    AmdGpu::Buffer vsharp{};
    vsharp.base_address = address;
    vsharp.stride = stride;
    vsharp.num_records = records;
    return vsharp;
}

class VertexInput : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        // The base SetUp creates no device when the guest memory fixture skips the test, so there
        // is nothing to build on.
        if (device == nullptr) {
            return;
        }
        // The mapping has to precede Build, because constructing the rasterizer announces the
        // mappings that already exist.
        base = MapGuest(0, MappedBytes, 0x77);
        Build();
        regs().SetDefaults();
        // The base SetUp has saved the toggles by now, so TearDown undoes this bit for later
        // tests.
        runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptThreadedRecording);
    }

    /// 32-bit (or 16-bit) indices at `address`, `count` of them in the registers.
    void SetIndices(VAddr address, u32 count, bool wide) {
        regs().index_base_address.base_addr_hi.Assign(static_cast<u32>(address >> 32));
        regs().index_base_address.base_addr_lo = static_cast<u32>(address);
        // The tests expect raw value 1 to resolve to eUint32 and 0 to eUint16.
        regs().index_buffer_type.raw = wide ? 1 : 0;
        regs().num_indices = count;
    }

    /// Resolves on the recording thread; the bound ranges are released afterwards.
    template <typename Func>
    void Resolve(Func&& func) {
        OnGpuThread([&] {
            func(*rasterizer);
            // The count must be taken before ResetBindings, which releases the bound ranges.
            resolved_buffers = rasterizer->bound_buffers.size();
            rasterizer->ResetBindings(false);
        });
    }

    VAddr base = 0;
    // Number of buffers the last Resolve call left bound.
    size_t resolved_buffers = 0;
};

TEST_F(VertexInput, TouchingVertexBuffersShareOneSpan) {
    // The first buffer covers 16 * 16 = 256 bytes and ends at 0x1100, exactly where the second
    // starts, so both fall into one span. The third lies apart and forms the second span; the one
    // at address 0 needs none.
    const std::array vsharps{VertexBuffer(base + 0x1000, 16, 16), VertexBuffer(base + 0x1100, 16, 4),
                             VertexBuffer(base + 0x8000, 0, 10), VertexBuffer(0, 12, 5)};
    Resolve([&](Vulkan::Rasterizer& r) { EXPECT_EQ(r.ResolveVertexRanges(vsharps), 4u); });
    EXPECT_EQ(resolved_buffers, 2u) << "one buffer-cache request per span";
    const auto& binds = rasterizer->vertex_binds;
    ASSERT_EQ(binds.host_buffers.size(), 4u);
    EXPECT_TRUE(binds.host_buffers[0]);
    EXPECT_EQ(binds.host_buffers[1], binds.host_buffers[0]);
    // The offsets can be subtracted because both ranges lie in the same host buffer.
    EXPECT_EQ(binds.host_offsets[1] - binds.host_offsets[0], 0x100u);
    // Sizes are stride times records, except that stride 0 counts one byte per record: 10 records
    // give 10 bytes.
    EXPECT_EQ(std::vector<vk::DeviceSize>(binds.host_sizes.begin(), binds.host_sizes.end()),
              (std::vector<vk::DeviceSize>{256, 64, 10, 60}));
    EXPECT_EQ(std::vector<vk::DeviceSize>(binds.host_strides.begin(), binds.host_strides.end()),
              (std::vector<vk::DeviceSize>{16, 16, 0, 12}));
    EXPECT_FALSE(binds.host_buffers[3]) << "a buffer at address 0 binds null";
    EXPECT_EQ(binds.host_offsets[3], 0u);
}

TEST_F(VertexInput, IndexBuffersAreCutToMappedMemory) {
    struct Case {
        const char* what;
        VAddr address;
        u32 count;
        bool wide;
        bool indirect;
        u32 max_index_size;
        vk::DeviceSize size;
    };
    const VAddr end = base + MappedBytes;
    // The first case asks for 7 * 4 = 28 bytes with 26 mapped, which is cut to 6 whole indices, or
    // 24 bytes. The indirect case ignores the count of 7 and takes 100 * 2 = 200 bytes. The last
    // takes 7 * 2 = 14.
    const std::array cases{
        Case{"7 32-bit indices, the last 2 bytes unmapped", end - 26, 7, true, false, 0, 24},
        Case{"an indirect draw reads max_index_size indices", base, 7, false, true, 100, 200},
        Case{"all mapped", base + 0x100, 7, false, false, 0, 14},
    };
    for (const Case& c : cases) {
        SetIndices(c.address, c.count, c.wide);
        regs().max_index_size = c.max_index_size;
        Resolve([&](Vulkan::Rasterizer& r) { r.ResolveIndexBuffer(0, c.indirect); });
        EXPECT_EQ(rasterizer->index_bind.size, c.size) << c.what;
        EXPECT_TRUE(rasterizer->index_bind.handle) << c.what;
        EXPECT_EQ(rasterizer->index_bind.type, c.wide ? vk::IndexType::eUint32 : vk::IndexType::eUint16) << c.what;
    }

    // No index bytes at all: a null buffer with maintenance 6, the dummy one without.
    SetIndices(0, 7, false);
    for (const bool maintenance_6 : {true, false}) {
        rasterizer->features.maintenance_6 = maintenance_6;
        Resolve([&](Vulkan::Rasterizer& r) { r.ResolveIndexBuffer(0, false); });
        EXPECT_EQ(static_cast<bool>(rasterizer->index_bind.handle), !maintenance_6);
        // The dummy buffer counts as a bound buffer, while the null binding requests none.
        EXPECT_EQ(resolved_buffers, maintenance_6 ? 0u : 1u);
    }
}

TEST_F(VertexInput, TheBindingCommandsFollowTheDeviceFeatures) {
    StubbedCommands stubs;
    const std::array vsharps{VertexBuffer(base, 16, 4), VertexBuffer(base + 0x1000, 16, 4)};
    struct Case {
        bool dynamic_input;
        Calls expected;
    };
    // With dynamic vertex input the strides are part of the input description, so the buffers are
    // bound without them. Otherwise the bind command itself carries the strides.
    for (const Case& c : {Case{true, {"vertex input 2/2", "vertex buffers 0+2"}},
                          Case{false, {"vertex buffers with strides 0+2"}}}) {
        rasterizer->features.vertex_input_dynamic_state = c.dynamic_input;
        g_calls.clear();
        OnGpuThread([&] {
            auto& binds = rasterizer->vertex_binds;
            // No pipeline is bound here to supply the layout, so the test fills in two bindings
            // and two attributes by hand.
            binds.bindings.assign(2, vk::VertexInputBindingDescription2EXT{.stride = 16, .divisor = 1});
            binds.attributes.assign(2, vk::VertexInputAttributeDescription2EXT{.format = vk::Format::eR32Uint});
            rasterizer->ResolveVertexRanges(vsharps);
            rasterizer->EmitVertexBuffers();
            rasterizer->ResetBindings(false);
        });
        EXPECT_EQ(g_calls, c.expected) << c.dynamic_input;
    }

    // Address 0 with maintenance 6 resolves to a null handle in both rounds, leaving maintenance_5
    // alone to decide which bind command is recorded.
    SetIndices(0, 3, false);
    rasterizer->features.maintenance_6 = true;
    for (const bool maintenance_5 : {true, false}) {
        rasterizer->features.maintenance_5 = maintenance_5;
        g_calls.clear();
        OnGpuThread([&] {
            rasterizer->ResolveIndexBuffer(0, false);
            rasterizer->EmitIndexBuffer();
            rasterizer->ResetBindings(false);
        });
        EXPECT_EQ(g_calls, Calls{maintenance_5 ? "index buffer2 null" : "index buffer null"}) << maintenance_5;
    }
}

TEST_F(VertexInput, AnUnchangedVertexInputIsRecordedOncePerCommandBuffer) {
    StubbedCommands stubs;
    rasterizer->features.vertex_input_dynamic_state = true;
    const std::array vsharps{VertexBuffer(base, 16, 4), VertexBuffer(base + 0x1000, 16, 4)};
    using Z = Vulkan::Rasterizer;
    struct Step {
        const char* what;
        // Goes only into the binding description; the buffer descriptors keep stride 16
        // throughout.
        u32 stride;
        std::function<void(Z&)> before;
        Calls expected;
    };
    // Buffers are bound at every step; only the vertex input command is left out when nothing
    // changed.
    const Calls input_and_buffers{"vertex input 2/2", "vertex buffers 0+2"};
    const Calls buffers_only{"vertex buffers 0+2"};
    // The order matters: each step is judged against the state the one before it left recorded. A
    // new command buffer inherits no dynamic state, so the input must be recorded again there even
    // though it is the same.
    const std::vector<Step> script{
        {"the first draw", 16, [](Z&) {}, input_and_buffers},
        {"the same input", 16, [](Z&) {}, buffers_only},
        {"another stride", 32, [](Z&) {}, input_and_buffers},
        {"that stride again", 32, [](Z&) {}, buffers_only},
        {"after a helper's pipeline", 32, [](Z& z) { z.GetScheduler().GetDynamicState().Invalidate(); },
         input_and_buffers},
        {"on a new command buffer", 32, [](Z& z) { z.GetScheduler().Flush(); }, input_and_buffers},
        {"and then unchanged", 32, [](Z&) {}, buffers_only},
    };
    for (const Step& step : script) {
        OnGpuThread([&] { step.before(*rasterizer); });
        // Cleared after the preparation step, so that commands caused by the flush or the
        // invalidation are not counted as the draw's.
        g_calls.clear();
        OnGpuThread([&] {
            auto& binds = rasterizer->vertex_binds;
            binds.bindings.assign(2, vk::VertexInputBindingDescription2EXT{.stride = step.stride, .divisor = 1});
            binds.attributes.assign(2, vk::VertexInputAttributeDescription2EXT{.format = vk::Format::eR32Uint});
            rasterizer->ResolveVertexRanges(vsharps);
            rasterizer->EmitVertexBuffers();
            rasterizer->ResetBindings(false);
        });
        EXPECT_EQ(g_calls, step.expected) << step.what;
    }
}

} // namespace rasterizer_inputs_test
