// The switches the key refresh and the stage binding read once per process, set before the first
// draw: KQ_MOTION_SELECT_LOG prints one line per vertex program and buffer sizes, whichever
// decision; KQ_OBJECT_MOTION_ALL selects object motion for every candidate draw; KQ_DUMP_SHADERS
// also dumps the copy shader of a geometry stage.
#include <cstdlib>
#include <fstream>

#include "graphics_guest_fixture.h"

namespace GraphicsTest {
namespace vk_pipeline_motion_log_test {

class Switches : public GuestGraphics {
protected:
    void SetUp() override {
        GuestGraphics::SetUp();
        // Every compilation dumps here.
        root = std::filesystem::temp_directory_path() / ("kq_motion_log_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, root);
    }
    void TearDown() override {
        Shader::MotionVectors::positions_address = 0;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        GuestGraphics::TearDown();
    }

    std::filesystem::path root;
};

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(Switches, SelectionLogOncePerProgramAndSizesAndEveryCandidateSelected) {
    Shader::MotionVectors::positions_address = 0x10000;
    state->MotionDraw(arena, 864);
    ::testing::internal::CaptureStdout();
    for (const u32 size : {864u, 864u, 640u, 864u, 640u}) {
        state->SetVertexBuffer(size);
        ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
        EXPECT_TRUE(Sel().motion) << size << ": every candidate writes motion vectors";
    }
    // Another vertex program with the same sizes has lines of its own.
    state->SetProgram(HwStage::Vertex, arena.Program("vs_buffer", 0x301));
    state->SetVertexBuffer(864);
    ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "Motion select: vs 0000000000000300 off, buffers (size/stride): 864/16\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Motion select: vs 0000000000000300 ON , buffers (size/stride): 640/16\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Motion select: vs 0000000000000301 off, buffers (size/stride): 864/16\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Motion select:"), 3u) << out;

    // Not a candidate (four targets): no line and no motion.
    Regs().color_target_mask.raw &= ~0xF0000u;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(Sel().motion);
}

TEST_F(Switches, GeometryStageDumpsItsCopyShader) {
    state->SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", 0x400));
    state->SetProgram(HwStage::Export, arena.Program("stage_end", 0x403));
    state->SetProgram(HwStage::Geometry, arena.Program("stage_end", 0x402));
    state->SetProgram(HwStage::Vertex, arena.Program("stage_end", 0xC0B1));
    Regs().stage_enable.raw = AmdGpu::VgtStages::EsGs;
    ASSERT_TRUE(Cache().programs.RefreshGraphicsStages(Sel()));
    std::ifstream file{root / "dumps" / "vs_0x000000000000c0b1_0.copy.bin", std::ios::binary};
    ASSERT_TRUE(file.is_open());
    const std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
    const size_t size = PipelineCacheTest::Programs().at("stage_end").size() * 4;
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(std::memcmp(bytes.data(), reinterpret_cast<const void*>(Regs().vs_program.Address()), size), 0);
}

} // namespace vk_pipeline_motion_log_test
} // namespace GraphicsTest
