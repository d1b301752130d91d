// With KQ_BUFFER_STATS=1 (this binary) the first draw of every frame notes how many earlier frames
// the GPU has not finished, and every 600th frame prints the histogram and starts it again.
#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shim/kq_stats.h"

namespace rasterizer_frame_stats_test {

using namespace RasterizerTest;

using RasterizerFrames = RasterizerFixture;

TEST_F(RasterizerFrames, TheGpuLagHistogramIsPrintedEverySixHundredFrames) {
    auto& r = Build();
    Vulkan::Scheduler& scheduler = device->scheduler;
    std::string first, second, third;
    OnGpuThread([&] {
        // Frames the GPU finishes at once: no lag.
        testing::internal::CaptureStdout();
        r.NoteFrameStart();
        first = testing::internal::GetCapturedStdout();
        scheduler.Finish();
        testing::internal::CaptureStdout();
        for (int frame = 2; frame <= 600; ++frame) {
            r.NoteFrameStart();
            scheduler.Finish();
        }
        second = testing::internal::GetCapturedStdout();

        // Frames recorded into one tick that never reaches the GPU: each sees one more unfinished
        // frame behind it, up to the 15 it looks back over.
        testing::internal::CaptureStdout();
        for (int frame = 601; frame <= 1200; ++frame) {
            r.NoteFrameStart();
        }
        third = testing::internal::GetCapturedStdout();
    });
    EXPECT_EQ(first, "") << "frame 1 only records its tick";
    EXPECT_EQ(second, "GPU lag at frame start (frames not finished: count): 0:599\n");
    std::string expected = "GPU lag at frame start (frames not finished: count): 0:1";
    for (int lag = 1; lag <= 14; ++lag) {
        expected += " " + std::to_string(lag) + ":1";
    }
    expected += " 15:585\n";
    EXPECT_EQ(third, expected);
    EXPECT_EQ(KqStats::gpu_frames.load(), 1200u);
}

} // namespace rasterizer_frame_stats_test
