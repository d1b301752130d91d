// Torquen's TAA resolve: the statistics of KQ_FG_STATS.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tq_resolve_fixture.h"

namespace TqResolveTest {
namespace tq_resolve_stats_test {

// Checks the counters behind CountTqDispatch: a program is announced at its first dispatch, call
// 20000 prints the totals, and counting then starts over.
class TqResolveStats : public TqResolveFixture {};

TEST_F(TqResolveStats, TheStatisticsLineComesAfterExactly20000Dispatches) {
    const ResolveProgram resolve{ResolveHash, {{base, 512}, {base, 512}, {base, 512}}};
    const ResolveProgram plain{0x1234, {{base, 64}}};
    AmdGpu::ComputeProgram cs{};
    cs.dim_x = 8, cs.dim_y = 4, cs.dim_z = 1;
    std::string out = Output([&] {
        for (int i = 0; i < 19999; ++i) {
            // True for i = 0, 100, ... 19900, which makes 200 resolves among the 19999 calls.
            const bool taa = i % 100 == 0;
            rasterizer->CountTqDispatch(taa ? resolve.info : plain.info, cs, taa);
        }
    });
    EXPECT_EQ(out, "TQ compute 00000000430587e6: 3 buffers, 0 images, 8x4x1 groups\n"
                   "TQ compute 0000000000001234: 1 buffers, 0 images, 8x4x1 groups\n");
    // Call 20000, a plain one, so the resolve count stays at 200.
    out = Output([&] { rasterizer->CountTqDispatch(plain.info, cs, false); });
    EXPECT_EQ(out, "Upscaler (Torquen): of 20000 dispatches 200 TAA resolves, 0 with the upscaler on, 200 with its "
                   "buffers\n");
    // One call short of the next totals; the plain program was announced before, so nothing at all
    // may be printed.
    out = Output([&] {
        for (int i = 0; i < 19999; ++i) {
            rasterizer->CountTqDispatch(plain.info, cs, false);
        }
    });
    EXPECT_EQ(out, "") << "the counters start again";
}

} // namespace tq_resolve_stats_test
} // namespace TqResolveTest
