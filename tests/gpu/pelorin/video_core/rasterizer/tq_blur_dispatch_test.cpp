// Torquen's motion-blur scaling through the real command processor: a GCN program under the TAA
// resolve's hash (dispatch_shaders.h) reads its b0 after the host scaled it, inline and with the
// draw pipe, whose command thread would otherwise have copied b0 into the constant ring before the
// edit; and inline with a b0 in the buffer cache's arena, which must learn of the edit. Run with
// KQ_TQ_BLUR_SCALE=0, KQ_TQ_BLUR_CAMERA=1, KQ_TQ_TAA_ZERO=40,41 and KQ_TQ_BLUR_DEBUG=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "rasterizer_fixture.h"
#include "video_core/renderer_vulkan/vk_tq_blur.h"

#include "dispatch_shaders.h"
#include "dispatch_sum_layout.h"

namespace tq_blur_dispatch_test {

using namespace RasterizerTest;
using namespace DispatchSum;
using AmdGpu::TestSupport::Pm4Builder;
using Vulkan::Mat4;

constexpr Mat4 Identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
/// The camera motion M (a translation, inverse exact) and the matrix B after it.
constexpr Mat4 M{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, -2, 0.5, 1}}};
constexpr Mat4 MInverse{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {-1, 2, -0.5, 1}}};
constexpr Mat4 B{{{2, 1, 0, 0}, {0, 3, 1, 0}, {1, 0, 4, 0}, {5, -6, 7, 1}}};

class TqBlurDispatch : public RasterizerFixture, protected Layout {
protected:
    void SetUpWith(bool pipe) {
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        base = MapGuest(0, 4 * MiB, 0xB1);
        if (pipe) {
            setenv("KQ_THREADED_RECORDING", "1", 1);
            setenv("KQ_DRAW_PIPE", "1", 1);
        }
        Build();
        unsetenv("KQ_THREADED_RECORDING");
        unsetenv("KQ_DRAW_PIPE");
        std::memcpy(reinterpret_cast<void*>(Program(0)), dispatch_sum, sizeof(dispatch_sum));
        std::memcpy(reinterpret_cast<void*>(Program(1)), dispatch_sum_taa, sizeof(dispatch_sum_taa));
        // b0 of the resolve: M, B, then floats that count up; the object records (b2, the output)
        // are zero, which no record scaling accepts.
        auto* constants = reinterpret_cast<float*>(InA());
        for (u32 f = 0; f < 8 * KiB; ++f) {
            constants[f] = 0.5f * (f % Elements);
        }
        Vulkan::Store4(constants, M);
        Vulkan::Store4(constants + 16, B);
        for (u32 i = 0; i < 4; ++i) {
            std::memset(reinterpret_cast<void*>(Out(i)), 0, Elements * 4);
        }
    }
    void SetUp() override {
        SetUpWith(false);
    }

    void Run(const Pm4Builder& dcb, std::initializer_list<VAddr> outputs) {
        Submit(dcb, base + 0x80000);
        ASSERT_TRUE(rasterizer->WaitForCall("Flush"));
        WaitIdle();
        OnGpuThread([&] {
            rasterizer->Finish();
            for (const VAddr out : outputs) {
                rasterizer->ReadMemory(out, Elements * 4, true);
            }
        });
        rasterizer->ClearCalls();
    }

    /// The b0 word each thread read: what it wrote less b[id] and 3 id.
    std::vector<u32> Read(VAddr out) const {
        const auto* written = reinterpret_cast<const u32*>(out);
        const auto* b = reinterpret_cast<const u32*>(InB());
        std::vector<u32> read(Elements);
        for (u32 id = 0; id < Elements; ++id) {
            read[id] = written[id] - b[id] - 3 * id;
        }
        return read;
    }

    /// b0 as scale 0 leaves it: the identity, M^-1 x B in floats 16..31 and 48..63, floats 40
    /// and 41 zeroed, the rest as the game wrote it.
    std::vector<u32> Scaled() const {
        std::vector<float> floats(Elements);
        for (u32 f = 0; f < Elements; ++f) {
            floats[f] = 0.5f * f;
        }
        const Mat4 x = Vulkan::Mul4(MInverse, B);
        Vulkan::Store4(floats.data(), Identity);
        Vulkan::Store4(floats.data() + 16, x);
        Vulkan::Store4(floats.data() + 48, x);
        floats[40] = floats[41] = 0.0f;
        std::vector<u32> words(Elements);
        std::memcpy(words.data(), floats.data(), Elements * 4);
        return words;
    }

    /// `dump`: the blur dump's counter is the process's, so only the first test sees its first line.
    /// `b0_bytes`: up to 16 KiB b0 is served from the stream buffer (and copied into the constant
    /// ring by a posted dispatch); 32 KiB lives in the buffer cache's arena, which must learn of the
    /// host's edit.
    void ResolveReadsTheScaledConstants(bool dump, u32 b0_bytes) {
        std::array<u32, 4> b0 = Sharp(InA());
        b0[2] = b0_bytes / 4;
        ASSERT_EQ(Vulkan::TqBlurSettings::Get().fixed_k, 0.0);
        ASSERT_TRUE(Vulkan::TqBlurSettings::Get().camera);
        const std::vector<u32> game = Words(InA());
        // An ordinary program reads b0 first: the buffer cache holds the game's values.
        Pm4Builder ordinary;
        SetProgram(ordinary, Program(0), Sharp(Out(0)), b0, Sharp(InB()));
        ordinary.DispatchDirect(Groups, 1, 1);
        Run(ordinary, {Out(0)});
        EXPECT_EQ(Read(Out(0)), game);

        // The resolve reads what the host made of them, and so does guest memory; a second resolve
        // over constants already scaled changes nothing.
        Pm4Builder resolves;
        SetProgram(resolves, Program(1), Sharp(Out(1)), b0, Sharp(InB()));
        resolves.DispatchDirect(Groups, 1, 1);
        SetProgram(resolves, Program(1), Sharp(Out(2)), b0, Sharp(InB()));
        resolves.DispatchDirect(Groups, 1, 1);
        testing::internal::CaptureStdout();
        Run(resolves, {Out(1), Out(2)});
        const std::string out = testing::internal::GetCapturedStdout();
        const std::vector<u32> scaled = Scaled();
        EXPECT_EQ(Read(Out(1)), scaled);
        EXPECT_EQ(Read(Out(2)), scaled);
        EXPECT_EQ(Words(InA()), scaled);

        if (!dump) {
            EXPECT_EQ(out.find("TQ BLUR"), std::string::npos) << "the 3rd and 4th resolve of the process: " << out;
            return;
        }
        // The blur dump: the first of every 60 resolves, b0's floats 32..47 and three records.
        EXPECT_EQ(out.rfind("TQ BLUR k=0.000 size=1024 | f0 32..47: 16 16.5 17 17.5 18 18.5 19 19.5 0 0 ", 0), 0u)
            << out;
        size_t records = 0;
        for (size_t at = out.find(" | obj"); at != std::string::npos; at = out.find(" | obj", at + 1)) {
            ++records;
        }
        EXPECT_EQ(records, 3u) << out;
        EXPECT_EQ(out.find("TQ BLUR", 1), std::string::npos) << "one dump line: " << out;
    }
};

TEST_F(TqBlurDispatch, TheResolveReadsTheScaledConstantsWhenRecordedInline) {
    ASSERT_FALSE(rasterizer->DrawPipeChosen());
    ResolveReadsTheScaledConstants(true, 32 * KiB);
}

class TqBlurDispatchOnThePipe : public TqBlurDispatch {
protected:
    void SetUp() override {
        SetUpWith(true);
    }
};

TEST_F(TqBlurDispatchOnThePipe, TheResolveIsRecordedInOrderAndReadsTheScaledConstants) {
    ASSERT_TRUE(rasterizer->DrawPipeChosen());
    ResolveReadsTheScaledConstants(false, Elements * 4);
}

} // namespace tq_blur_dispatch_test
