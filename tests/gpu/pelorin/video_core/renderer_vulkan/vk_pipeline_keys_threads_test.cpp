// Draw-preparation workers refreshing graphics keys on their own selections and register
// snapshots beside the command thread (run under the thread sanitizer too). They share only the
// motion-selection log and the null-table counter, and build the command thread's key bytes.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "graphics_fixture.h"

namespace GraphicsTest {
namespace vk_pipeline_keys_threads_test {

constexpr u64 WindowSize = 1 << 20;

TEST(KeyThreads, WorkersRefreshKeysBesideTheCommandThread) {
    AmdGpu::TestSupport::FakeGuestMemory memory;
    auto* window = static_cast<u8*>(std::aligned_alloc(256, WindowSize));
    ASSERT_NE(window, nullptr);
    std::memset(window, 0, WindowSize);
    memory.Map(window, WindowSize);
    ProgramArena arena{reinterpret_cast<VAddr>(window), WindowSize};
    GraphicsState state;
    Shader::MotionVectors::positions_address = 0x10000;
    state.MotionDraw(arena, 640);

    // A second draw whose vertex fetch reads a null table: skipped on every thread.
    auto skipped = std::make_unique<AmdGpu::Regs>(*state.regs);
    {
        constexpr std::array<u32, 4> fetch{0xC0840300, 0xE00C2000, 0x80020400, 0xBE802000};
        const VAddr fetch_at = arena.Data(fetch.data(), sizeof(fetch));
        const std::array<u32, 4> vsharp{0, 16u << 16, 64, 0};
        const VAddr table = arena.Data(vsharp.data(), sizeof(vsharp));
        AmdGpu::ShaderProgram& vs = state.SetProgram(HwStage::Vertex, arena.Program("vs_fetch", 0x500));
        vs.user_data[2] = static_cast<u32>(table);
        vs.user_data[3] = static_cast<u32>(table >> 32);
        vs.user_data[4] = static_cast<u32>(fetch_at);
        vs.user_data[5] = static_cast<u32>(fetch_at >> 32);
        // The command thread compiles the fetch program once with a real table.
        ASSERT_TRUE(Vulkan::RefreshGraphicsKey(state.cache.programs, state.cache.sel));
        vs.user_data[2] = vs.user_data[3] = 0;
        skipped->reg_array = state.regs->reg_array;
        state.MotionDraw(arena, 640);
    }
    // Every permutation the workers need exists before they start.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Vulkan::RefreshGraphicsKey(state.cache.programs, state.cache.sel));
    ASSERT_TRUE(state.cache.sel.motion);
    const Vulkan::GraphicsPipelineKey expected = state.cache.sel.graphics_key;

    constexpr int Rounds = 40;
    std::atomic<int> mismatches{0};
    const auto work = [&] {
        Vulkan::PrepWorker worker;
        auto snapshot = std::make_unique<AmdGpu::Regs>(*state.regs);
        Vulkan::PipelineSelection sel;
        sel.worker = &worker;
        for (int round = 0; round < Rounds; ++round) {
            const bool skip = round % 4 == 3;
            sel.regs = skip ? skipped.get() : snapshot.get();
            worker.failed = false;
            worker.stages.clear();
            const bool drawn = Vulkan::RefreshGraphicsKey(state.cache.programs, sel);
            if (drawn == skip || worker.failed || (!skip && !(sel.graphics_key == expected))) {
                mismatches.fetch_add(1);
            }
        }
    };
    std::thread a{work};
    std::thread b{work};
    for (int round = 0; round < Rounds; ++round) {
        EXPECT_TRUE(Vulkan::RefreshGraphicsKey(state.cache.programs, state.cache.sel));
    }
    a.join();
    b.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(state.cache.sel.graphics_key == expected);
    EXPECT_NE(out.find("Motion select: vs 0000000000000300 ON "), std::string::npos) << out;
    EXPECT_EQ(out.find("Motion select:"), out.rfind("Motion select:")) << "one line for all threads";
    Shader::MotionVectors::positions_address = 0;
    memory.Unmap(window);
    std::free(window);
}

} // namespace vk_pipeline_keys_threads_test
} // namespace GraphicsTest
