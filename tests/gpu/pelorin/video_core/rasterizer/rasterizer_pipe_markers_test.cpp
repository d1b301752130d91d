// The draw pipe with KQ_VK_MARKERS=1: the pipe is made, but everything takes the inline path.
#include <gtest/gtest.h>

#include "rasterizer_pipe_fixture.h"

namespace PipeTest {
namespace rasterizer_pipe_markers_test {

using namespace DrawTest;

// Renders three shapes to fresh targets and checks their pixels, then offers an ordered task and
// checks that no packet was posted.
class PipeDrawsWithHostLabels : public PipeDraws {};

TEST_F(PipeDrawsWithHostLabels, WithHostLabelsEverythingIsRecordedInline) {
    u32 index = 0;
    for (const Shape shape : {Shape::Direct, Shape::Indirect}) {
        ExpectTriangle(DrawShape(shape, FreshTarget(index++)));
    }
    EXPECT_EQ(DrawShape(Shape::FastClearPass, FreshTarget(index++)), std::vector<u32>(Width * Height, Blue));
    // Starts true so that the check below passes only if RunInOrder itself returned false.
    bool posted = true;
    struct Nothing {
        static void Task(AmdGpu::RasterizerInterface&, const void*) {}
    };
    OnGpuThread([&] { posted = rasterizer->RunInOrder(&Nothing::Task, nullptr, 0, 0); });
    EXPECT_FALSE(posted);
    // Ends the test here when the pointer is null, since the next line dereferences it.
    ASSERT_NE(rasterizer->GetDrawPackets(), nullptr);
    EXPECT_EQ(rasterizer->GetDrawPackets()->posted, (std::array<u64, 6>{}));
}

} // namespace rasterizer_pipe_markers_test
} // namespace PipeTest
