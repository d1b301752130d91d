// The rasterizer's own draw preparation (KQ_PREP_WORKERS=2 for this binary): it starts with every
// rasterizer, the command processor takes its records for the draws of guest submissions, and each
// record is counted usable only when it was ready and made for exactly the live registers. The
// triangle of data/pipeline_programs.txt drawn through the real command processor on lavapipe.
#include <gtest/gtest.h>

#include "draw_fixture.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"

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
        auto* const gate = reinterpret_cast<u32*>(GateAt());
        *gate = 0;
        {
            Pm4Builder dcb;
            dcb.DrawIndexAuto(3);
            Submit(dcb, CommandsAt(0));
            WaitIdle();
        }
        const auto [used_before, unused_before] = Counted();

        Pm4Builder ib;
        SetUnreadUserData(ib, regs(), 0x5EED);
        std::memcpy(reinterpret_cast<void*>(CommandsAt(3)), ib.words.data(), ib.words.size() * 4);
        Pm4Builder first;
        first.WaitRegMem(GateAt(), 3, 1);
        if (c.indirect) {
            first.IndirectBuffer({reinterpret_cast<const u32*>(CommandsAt(3)), ib.words.size()});
        }
        Pm4Builder second;
        for (u32 d = 0; d < 3; ++d) {
            SetUnreadUserData(first, regs(), 10 + d).DrawIndexAuto(3);
            SetUnreadUserData(second, regs(), 20 + d).DrawIndexAuto(3);
        }
        Submit(first, CommandsAt(1));
        Submit(second, CommandsAt(2));
        Prep().WaitIdle();
        __atomic_store_n(gate, 1u, __ATOMIC_RELEASE);
        WaitIdle();

        const auto [used, unused] = Counted();
        EXPECT_EQ(used - used_before, c.used);
        EXPECT_EQ(unused - unused_before, c.unused);
        ExpectTriangle(ReadTarget(0));
    }
}

} // namespace rasterizer_prepared_draws_test
} // namespace DrawTest
