// Torquen's TAA resolve: the statistics of KQ_FG_STATS.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shim/dellmast_settings.h"
#include "tq_resolve_fixture.h"
#include "upscaler_seams.h"

namespace TqResolveTest {
namespace tq_resolve_stats_test {

class TqResolveStats : public TqResolveFixture {};

TEST_F(TqResolveStats, TheStatisticsLineComesAfterExactly20000Dispatches) {
    const ResolveProgram resolve{ResolveHash, {{base, 512}, {base, 512}, {base, 512}}};
    const ResolveProgram plain{0x1234, {{base, 64}}};
    AmdGpu::ComputeProgram cs{};
    cs.dim_x = 8, cs.dim_y = 4, cs.dim_z = 1;
    std::string out = Output([&] {
        for (int i = 0; i < 19999; ++i) {
            const bool taa = i % 100 == 0;
            rasterizer->CountTqDispatch(taa ? resolve.info : plain.info, cs, taa);
        }
    });
    EXPECT_EQ(out, "TQ compute 00000000430587e6: 3 buffers, 0 images, 8x4x1 groups\n"
                   "TQ compute 0000000000001234: 1 buffers, 0 images, 8x4x1 groups\n");
    out = Output([&] { rasterizer->CountTqDispatch(plain.info, cs, false); });
    EXPECT_EQ(out, "Upscaler (Torquen): of 20000 dispatches 200 TAA resolves, 0 with the upscaler on, 200 with its "
                   "buffers\n");
    out = Output([&] {
        for (int i = 0; i < 19999; ++i) {
            rasterizer->CountTqDispatch(plain.info, cs, false);
        }
    });
    EXPECT_EQ(out, "") << "the counters start again";
}

// KQ_FG_STATS also counts, per 300 resolves reaching the upscaler, why it did not take them over:
// a resolve after another in the same frame, an inactive upscaler, each missing target.
TEST_F(TqResolveStats, EveryThreeHundredResolvesTellWhyTheUpscalerDidNotRunThem) {
    Vulkan::TemporalUpscaler& up = rasterizer->GetUpscaler();
    const int setting = KqSettings::Get().upscaler.load();
    KqSettings::Get().upscaler = KqSettings::UpscalerOff; // inactive, and nothing else printed
    const Vulkan::TemporalUpscaler::TqInputs inputs{};
    const auto resolves = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (i % 3 == 0) {
                Seams::done_this_frame(up) = false; // a new frame
            }
            EXPECT_FALSE(up.RunTorquen(inputs));
        }
    };
    std::string out = Output([&] {
        Seams::tq_mode(up) = true;
        resolves(299);
    });
    EXPECT_EQ(out, "");
    out = Output([&] { resolves(1); });
    EXPECT_EQ(out, "Upscaler (Torquen): of 300 resolves: 199 after another this frame, 100 inactive, missing depth "
                   "100, object ids 100, scene color 100\n");
    // The counters start again with the call that printed (a frame's first resolve): 300 calls
    // later they hold 301 resolves.
    out = Output([&] {
        resolves(300);
        Seams::tq_mode(up) = false;
    });
    EXPECT_EQ(out, "Upscaler (Torquen): of 300 resolves: 199 after another this frame, 101 inactive, missing depth "
                   "101, object ids 101, scene color 101\n");
    KqSettings::Get().upscaler = setting;
}

} // namespace tq_resolve_stats_test
} // namespace TqResolveTest
