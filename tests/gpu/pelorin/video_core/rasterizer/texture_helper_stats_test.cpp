// The texture helper's statistics line (KQ_FRAME_STATS set for this binary, KQ_TEXTURE_HELPER by the
// fixture before its rasterizer reads it):
// printed by a binding whose draw count is a multiple of 1024 once 5 s have passed since the window
// began, with the counts since the last line; then the counters start again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "binding_fixture.h"

namespace texture_helper_stats_test {

using namespace BindingTest;

class HelperStats : public BindingTables {
protected:
    void SetUp() override {
        setenv("KQ_TEXTURE_HELPER", "1", 1);
        BindingTables::SetUp();
        unsetenv("KQ_TEXTURE_HELPER");
    }
};

TEST_F(HelperStats, TheHelperLineCountsTheDrawsOfItsWindowEvery1024DrawsAfterFiveSeconds) {
    ASSERT_TRUE(rasterizer->GetBindHelper().running);
    Stage fragment{SwStage::Fragment, 0xF30};
    fragment.Image(Tsharp(base + 0x40000)).Sampler(AmdGpu::Sampler{});
    const Stages stages = Graphics(fragment.info.get(), nullptr);
    const auto total = [&] { return rasterizer->helper_full + rasterizer->helper_partial + rasterizer->helper_serial; };
    // Every other draw serially, the rest on the helper once the image is remembered.
    const auto bind_until = [&](auto&& done) {
        OnGpuThread([&] {
            for (u32 i = 0; i < 4096 && !done(); ++i) {
                if (i % 2 == 1) {
                    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptTextureBindHelper);
                }
                ASSERT_TRUE(rasterizer->BindStages(stages, false, 0));
                runtime_disabled_optimizations &= ~AmdGpu::ToggleBit(AmdGpu::OptTextureBindHelper);
                rasterizer->ResetBindings(false);
            }
        });
    };
    // The first check (draw 0) opens the window; draw 1024 is inside it. On a machine so loaded that
    // 1024 binds outlast the window, draw 1024 prints and opens a new window with the counts at zero,
    // which is where the first attempt started: try again from there.
    bool quiet = false;
    for (int attempt = 0; attempt < 3 && !quiet; ++attempt) {
        u64 last = total();
        bool restarted = false;
        testing::internal::CaptureStdout();
        bind_until([&] {
            const u64 now = total();
            restarted = restarted || now < last;
            last = now;
            return now == 1025 || restarted;
        });
        const std::string early = testing::internal::GetCapturedStdout();
        quiet = !restarted;
        if (quiet) {
            EXPECT_EQ(early.find("Texture helper:"), std::string::npos) << early;
        }
    }
    ASSERT_TRUE(quiet) << "1024 binds took more than 5 s three times";
    ASSERT_EQ(total(), 1025u);

    std::this_thread::sleep_for(std::chrono::milliseconds{5100});
    testing::internal::CaptureStdout();
    // Draw 2048 prints and starts the counts again; it is then the only one counted.
    bind_until([&] { return total() == 1; });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(total(), 1u);
    const std::regex line{"Texture helper: (\\d+) binds in parallel, (\\d+) partly, (\\d+) serial; per fork (\\d+) "
                          "cycles helper task, (\\d+) cycles GPU thread wait\n"};
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, line)) << out;
    const u64 full = std::stoull(match[1]), partial = std::stoull(match[2]), serial = std::stoull(match[3]);
    EXPECT_EQ(full + partial + serial, 2048u);
    EXPECT_GT(full, 900u);
    EXPECT_GT(serial, 900u);
    EXPECT_EQ(partial, 0u);
    EXPECT_GT(std::stoull(match[4]), 0u) << "the helper's task cycles per fork";
    EXPECT_EQ(out.find("Texture helper:", match.position(0) + 1), std::string::npos) << "one line: " << out;
}

} // namespace texture_helper_stats_test
