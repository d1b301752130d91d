// Draws that can write nothing, with KQ_FRAME_STATS=1 (this binary) and KQ_SKIP_EMPTY_DRAWS=0 (set
// before the rasterizer first reads it): they are recorded, and reported once per program pair.
#include "draw_fixture.h"

namespace DrawTest {
namespace rasterizer_empty_draw_test {

class EmptyDraws : public Draws {
protected:
    static void SetUpTestSuite() {
        setenv("KQ_SKIP_EMPTY_DRAWS", "0", 1);
    }
};

TEST_F(EmptyDraws, ADrawWithoutOutputIsRecordedWhenSkippingIsOff) {
    SetTriangle(base);
    regs().color_buffers[0].base_address = 0; // the program's only target is not bound
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        OnGpuThread([&] {
            device->scheduler.EndRendering();
            rasterizer->Draw(false, 0, nullptr);
            EXPECT_TRUE(device->scheduler.IsRenderingWith(device->scheduler.GetRenderState()))
                << "the draw opened its pass";
            EXPECT_EQ(device->scheduler.GetRenderState().num_color_attachments, 1u);
            device->scheduler.EndRendering();
        });
    }
    OnGpuThread([&] { device->scheduler.Finish(); });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "Empty draw (drawn): vs 0000000000000401 ps 0000000000000400, 3 indices x 1 instances, "
                             "mrt_mask 0x1, color mode 1, cb0 unset mask 0xf, depth test 0 (valid 0), stencil 0 "
                             "(valid 0)\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << "reported once per program pair";

    // A draw into its target is not reported.
    SetTriangle(base);
    testing::internal::CaptureStdout();
    OnGpuThread([&] { rasterizer->Draw(false, 0, nullptr); });
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Empty draw"), std::string::npos);
    ExpectTriangle(ReadTarget(0));
}

} // namespace rasterizer_empty_draw_test
} // namespace DrawTest
