// The rasterizer's own draw preparation (KQ_PREP_WORKERS=2 for this binary): it starts with every
// rasterizer, the command processor takes its records for the draws of guest submissions, and each
// record is counted usable only when it was ready and made for exactly the live registers; the
// vertex inputs a worker resolved replace the recording thread's own. The triangle of
// data/pipeline_programs.txt drawn through the real command processor on lavapipe.
#include <gtest/gtest.h>

#include <functional>

#include "draw_fixture.h"
#include "rasterizer_pipe_fixture.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

namespace DrawTest {
namespace rasterizer_prepared_draws_test {

using AmdGpu::TestSupport::Pm4Builder;

class PreparedDraws : public Draws {
protected:
    Vulkan::DrawPreparation& Prep() {
        Vulkan::DrawPreparation* prep = rasterizer->GetDrawPreparation();
        EXPECT_NE(prep, nullptr);
        return *prep;
    }

    /// Records counted usable and not so far (read on the command thread, which counts them).
    std::pair<u64, u64> Counted() {
        std::pair<u64, u64> counted;
        OnGpuThread([&] { counted = {Prep().Used(), Prep().Unused()}; });
        return counted;
    }

    /// SET_SH_REG of vertex user-data register 14, which the triangle programs do not read.
    static Pm4Builder& SetUnreadUserData(Pm4Builder& dcb, const AmdGpu::Regs& r, u32 value) {
        const auto* word = reinterpret_cast<const u32*>(&r.vs_program.user_data[14]);
        const u32 offset = static_cast<u32>(word - r.reg_array.data()) - AmdGpu::ShRegWordOffset;
        return dcb.SetShReg(offset, {value});
    }

    /// Command buffers, indirect buffers and the gate word, between the CMask and the programs.
    VAddr CommandsAt(u32 index) const {
        return base + 1152 * KiB + index * 4 * KiB;
    }
    VAddr GateAt() const {
        return base + 1100 * KiB;
    }

    /// `ib` at the place for indirect buffers, as a gated submission calls it.
    std::span<const u32> PlaceIndirect(const Pm4Builder& ib) {
        std::memcpy(reinterpret_cast<void*>(CommandsAt(3)), ib.words.data(), ib.words.size() * 4);
        return {reinterpret_cast<const u32*>(CommandsAt(3)), ib.words.size()};
    }
    /// Draws once (which compiles the pipeline), then submits `gated`, which opens with a wait on
    /// the gate, and `more`, and opens the gate once both are prepared. Returns the records of the
    /// two counted usable and not.
    std::pair<u64, u64> RunPreparedBehindGate(const Pm4Builder& gated, const Pm4Builder* more) {
        auto* const gate = reinterpret_cast<u32*>(GateAt());
        *gate = 0;
        Pm4Builder dcb;
        dcb.DrawIndexAuto(3);
        Submit(dcb, CommandsAt(0));
        WaitIdle();
        const auto [used_before, unused_before] = Counted();
        Submit(gated, CommandsAt(1));
        if (more != nullptr) {
            Submit(*more, CommandsAt(2));
        }
        Prep().WaitIdle();
        __atomic_store_n(gate, 1u, __ATOMIC_RELEASE);
        WaitIdle();
        const auto [used, unused] = Counted();
        return {used - used_before, unused - unused_before};
    }
};

TEST_F(PreparedDraws, TheRasterizerStartsItsWorkersAndHandsThemToTheCommandProcessor) {
    rasterizer.reset();
    testing::internal::CaptureStdout();
    Build();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GPU: draw preparation workers: 2 (+1 scanner, "), std::string::npos) << out;
    ASSERT_NE(rasterizer->GetDrawPreparation(), nullptr);
    EXPECT_EQ(rasterizer->DrawPrep(), static_cast<AmdGpu::DrawPreparation*>(rasterizer->GetDrawPreparation()));
    EXPECT_TRUE(Prep().Enabled());
    EXPECT_EQ(Prep().ThreadCount(), 3u);
}

// Submission 0 compiles the pipeline. Submissions 1 and 2 (three draws each) are prepared while
// the command processor waits at the gate opening submission 1; their records are then all used,
// unless submission 1 changes a register through an indirect buffer, which the scanner does not
// follow: every later record then carries another checksum and is counted unused. The pixels are
// the triangle's either way.
TEST_F(PreparedDraws, RecordsMadeAheadAreUsedOnlyWhileTheirChecksumHolds) {
    struct Case {
        bool indirect;
        u64 used;
        u64 unused;
    };
    SetTriangle(base);
    // The indirect case last: the scanner's checksums never catch up with it.
    for (const Case c : {Case{false, 6, 0}, Case{true, 0, 6}}) {
        SCOPED_TRACE(c.indirect);
        Pm4Builder ib;
        SetUnreadUserData(ib, regs(), 0x5EED);
        Pm4Builder first;
        first.WaitRegMem(GateAt(), 3, 1);
        if (c.indirect) {
            first.IndirectBuffer(PlaceIndirect(ib));
        }
        Pm4Builder second;
        for (u32 d = 0; d < 3; ++d) {
            SetUnreadUserData(first, regs(), 10 + d).DrawIndexAuto(3);
            SetUnreadUserData(second, regs(), 20 + d).DrawIndexAuto(3);
        }
        const auto [used, unused] = RunPreparedBehindGate(first, &second);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(unused, c.unused);
        ExpectTriangle(ReadTarget(0));
    }
}

/// The fetched triangle (Draws::SetFetchTriangle) drawn from prepared records.
class PreparedInputs : public PreparedDraws {
protected:
    /// SET_SH_REG of the table pointer in vertex user data 2 and 3.
    static Pm4Builder& SetTable(Pm4Builder& dcb, const AmdGpu::Regs& r, VAddr table) {
        const auto* word = reinterpret_cast<const u32*>(&r.vs_program.user_data[2]);
        const u32 offset = static_cast<u32>(word - r.reg_array.data()) - AmdGpu::ShRegWordOffset;
        return dcb.SetShReg(offset, {static_cast<u32>(table), static_cast<u32>(table >> 32)});
    }
    /// Target 0 at `target` (a fresh one for each call: its CMask clears it to blue). The first
    /// draw takes the degenerate triangle and leaves no pixel; the gated submission points the
    /// table at `table` (through an indirect buffer when `indirect`, which the scanner does not
    /// follow) and draws. Returns its record counted usable and not.
    std::pair<u64, u64> DrawPrepared(VAddr table, VAddr target, bool indirect) {
        SetFetchTriangle(Table(Degenerate), target);
        // Written behind the command processor's back: the draw pipe's next packet takes them all.
        OnGpuThread([&] { device->gpu->GetPipeDirty().blocks.set(); });
        Pm4Builder ib;
        SetTable(ib, regs(), table);
        Pm4Builder gated;
        gated.WaitRegMem(GateAt(), 3, 1);
        if (indirect) {
            gated.IndirectBuffer(PlaceIndirect(ib));
        } else {
            SetTable(gated, regs(), table);
        }
        gated.DrawIndexAuto(3);
        return RunPreparedBehindGate(gated, nullptr);
    }
};

// A record that stands for the draw gives the vertex inputs; when any condition fails the
// registers do. The record here differs from the registers (another buffer, stride 32) so that
// the binds show which one was taken.
TEST_F(PreparedInputs, TheRecordsInputsAreTakenOnlyWhenEveryConditionHolds) {
    SetFetchTriangle(Table(UpperLeft), base);
    {
        Pm4Builder dcb;
        dcb.DrawIndexAuto(3);
        Submit(dcb, CommandsAt(0));
        WaitIdle();
    }
    ExpectHalf(ReadTarget(0), true); // the fetched positions reach the pixels

    const VAddr other = arena->Data(LowerRight.data(), sizeof(LowerRight));
    const std::array<u32, 4> words = VertexSharp(other, 32, 3);
    AmdGpu::Buffer vsharps[2];
    std::memcpy(static_cast<void*>(&vsharps[0]), words.data(), sizeof(words));
    std::memcpy(static_cast<void*>(&vsharps[1]), words.data(), sizeof(words));
    const vk::VertexInputAttributeDescription2EXT attributes[2] = {
        {.location = 0, .binding = 0, .format = vk::Format::eR32G32B32A32Sfloat},
        {.location = 1, .binding = 1, .format = vk::Format::eR32G32B32A32Sfloat}};
    const vk::VertexInputBindingDescription2EXT bindings[2] = {
        {.binding = 0, .stride = 32, .inputRate = vk::VertexInputRate::eVertex, .divisor = 1},
        {.binding = 1, .stride = 32, .inputRate = vk::VertexInputRate::eVertex, .divisor = 1}};
    const Vulkan::PreparedVertexInputs::Range range{other, other + 96};
    const u8 range_index[2] = {0, 0};
    Vulkan::PreparedDraw record;

    struct Case {
        const char* what;
        std::function<void(Vulkan::PreparedVertexInputs&)> change;
        bool has_record;
        bool dynamic_input;
        u64 toggles;
        bool capturing;
        bool taken;
    };
    const auto none = [](Vulkan::PreparedVertexInputs&) {};
    const std::vector<Case> cases{
        {"a record that stands for the draw", none, true, true, 0, false, true},
        {"no record", none, false, true, 0, false, false},
        {"inputs the worker could not resolve", [](auto& v) { v.valid = false; }, true, true, 0, false, false},
        {"more attributes than the fetch shader", [](auto& v) { v.count = 2; }, true, true, 0, false, false},
        {"no dynamic vertex input", none, true, false, 0, false, false},
        {"bit 12 set", none, true, true, AmdGpu::ToggleBit(AmdGpu::OptPreparedInputs), false, false},
        {"a frame capture running", none, true, true, 0, true, false},
    };
    const bool dynamic_before = rasterizer->features.vertex_input_dynamic_state;
    for (const Case& c : cases) {
        record.vertex = {.attributes = attributes,
                         .bindings = bindings,
                         .buffers = vsharps,
                         .range_index = range_index,
                         .ranges = &range,
                         .count = 1,
                         .num_ranges = 1,
                         .buffers_hash = 0x5EED,
                         .valid = true};
        c.change(record.vertex);
        runtime_disabled_optimizations |= c.toggles;
        Vulkan::FrameCapture::state.store(c.capturing ? Vulkan::FrameCapture::Armed : Vulkan::FrameCapture::Idle);
        rasterizer->features.vertex_input_dynamic_state = c.dynamic_input;
        OnGpuThread([&] {
            const Vulkan::GraphicsPipeline* pipeline = rasterizer->GetPipelineCache().GetGraphicsPipeline({});
            ASSERT_NE(pipeline, nullptr);
            EXPECT_EQ(rasterizer->ResolveVertexBuffers(*pipeline, c.has_record ? &record : nullptr), 1u) << c.what;
            const auto& binds = rasterizer->vertex_binds;
            ASSERT_EQ(binds.bindings.size(), 1u) << c.what;
            EXPECT_EQ(binds.bindings[0].stride, c.taken ? 32u : 16u) << c.what;
            EXPECT_EQ(binds.host_sizes[0], c.taken ? 96u : 48u) << c.what;
            EXPECT_EQ(binds.host_strides[0], c.taken ? 32u : 16u) << c.what;
            EXPECT_TRUE(binds.host_buffers[0]) << c.what;
            rasterizer->ResetBindings(false);
        });
        rasterizer->features.vertex_input_dynamic_state = dynamic_before;
        Vulkan::FrameCapture::state.store(Vulkan::FrameCapture::Idle);
        runtime_disabled_optimizations &= ~c.toggles;
    }
}

/// The same draws with the draw pipe (KQ_THREADED_RECORDING=1 and KQ_DRAW_PIPE=1 while the
/// rasterizer is built).
class PipedPreparedInputs : public PreparedInputs {
protected:
    void SetUp() override {
        PipeTest::ChooseDrawPipe();
        PreparedInputs::SetUp();
        unsetenv("KQ_THREADED_RECORDING");
        unsetenv("KQ_DRAW_PIPE");
        if (device != nullptr) {
            ASSERT_TRUE(rasterizer->HasDrawPipe());
            ASSERT_TRUE(rasterizer->features.vertex_input_dynamic_state) << "lavapipe takes vertex input as state";
        }
    }
    void Drain() {
        OnGpuThread([&] { rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test"); });
    }
};

// Recorded on the pipe from a worker's record, the draw fills the pixels that the command thread
// fills inline from the registers (bits 37 and 12: no pipe, no prepared inputs).
TEST_F(PipedPreparedInputs, DrawsFromPreparedInputsOnThePipeMatchInlineDraws) {
    const VAddr table = Table(LowerRight);
    struct Case {
        const char* what;
        u64 toggles;
    };
    std::vector<std::vector<u32>> pixels;
    VAddr target = base;
    for (const Case c : {Case{"piped, prepared inputs", 0},
                         Case{"inline, from the registers",
                              AmdGpu::ToggleBit(AmdGpu::OptDrawPipe) | AmdGpu::ToggleBit(AmdGpu::OptPreparedInputs)}}) {
        runtime_disabled_optimizations |= c.toggles;
        const auto [used, unused] = DrawPrepared(table, target, false);
        target += 32 * KiB;
        Drain();
        pixels.push_back(ReadTarget(0));
        runtime_disabled_optimizations &= ~c.toggles;
        EXPECT_EQ(used, 1u) << c.what;
        EXPECT_EQ(unused, 0u) << c.what;
        ExpectHalf(pixels.back(), false);
    }
    EXPECT_EQ(pixels[0], pixels[1]);
}

// The scanner follows the table pointer set in the submission, so its record is used; one set
// through an indirect buffer changes the registers after the record was made, and the record,
// which still reads the degenerate triangle's table, is not used: the pixels are the new table's.
TEST_F(PipedPreparedInputs, ARecordMadeBeforeARegisterChangeIsNotUsed) {
    struct Case {
        bool indirect;
        u64 used;
        u64 unused;
    };
    VAddr target = base;
    for (const Case c : {Case{false, 1, 0}, Case{true, 0, 1}}) {
        SCOPED_TRACE(c.indirect);
        const auto [used, unused] = DrawPrepared(Table(LowerRight), target, c.indirect);
        target += 32 * KiB;
        Drain();
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(unused, c.unused);
        ExpectHalf(ReadTarget(0), false);
    }
}

} // namespace rasterizer_prepared_draws_test
} // namespace DrawTest
