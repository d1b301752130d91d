// Draw-preparation workers looking programs up while the command thread inserts programs and
// permutations (run under the thread sanitizer too): workers only ever see complete entries and,
// once the command thread is done, find every permutation it made.
#include <atomic>
#include <thread>
#include <vector>

#include "program_cache_fixture.h"

namespace PipelineCacheTest {
namespace vk_program_cache_threads_test {

constexpr u32 NumPrograms = 3;
constexpr std::array<u32, 2> Widths{64, 32};

class PipelineCacheThreads : public ProgramCacheFixture {
protected:
    /// One stage per program; every thread looks up its own copy of the user data.
    std::vector<Stage> MakeStages() const {
        std::vector<Stage> stages;
        for (u32 p = 0; p < NumPrograms; ++p) {
            stages.emplace_back(p % 2 == 0 ? "scale_user_data" : "copy_user_data", 0x100 + p);
        }
        return stages;
    }
};

TEST_F(PipelineCacheThreads, WorkersReadWhileTheCommandThreadInserts) {
    std::vector<Stage> stages = MakeStages();
    for (Stage& s : stages) {
        memory.Map(s.code.data(), s.code.size() * 4);
    }
    std::atomic<bool> done{false};
    const auto work = [&](std::vector<Stage>& own) {
        Vulkan::PrepWorker worker;
        Vulkan::PipelineSelection sel{};
        sel.worker = &worker;
        AmdGpu::ComputeProgram cs = ComputeRegs();
        sel.cs_state = &cs;
        // Until the command thread is done, then one more full round that must find everything.
        for (bool last = false; !last;) {
            last = done.load(std::memory_order_acquire);
            for (u32 p = 0; p < NumPrograms; ++p) {
                for (const u32 width : Widths) {
                    SetWorkgroupWidth(cs, width);
                    worker.failed = false;
                    worker.stages.clear();
                    Bindings binding{};
                    const Vulkan::ProgramLookup lookup = programs.GetProgram(
                        sel, Shader::HwStage::Compute, Shader::SwStage::Compute, own[p].Params(), binding);
                    if (last) {
                        EXPECT_FALSE(worker.failed) << p << " " << width;
                    }
                    if (!worker.failed) {
                        EXPECT_TRUE(lookup.module);
                        EXPECT_EQ(binding, (Bindings{1, 1}));
                    } else {
                        EXPECT_EQ(lookup.info, nullptr);
                    }
                }
            }
        }
    };
    std::vector<Stage> first = MakeStages(), second = MakeStages();
    std::thread worker_a{work, std::ref(first)};
    std::thread worker_b{work, std::ref(second)};
    for (const u32 width : Widths) {
        for (Stage& s : stages) {
            SetWorkgroupWidth(cs_regs, width);
            Bindings binding{};
            EXPECT_TRUE(Lookup(s, binding).module);
        }
    }
    done.store(true, std::memory_order_release);
    worker_a.join();
    worker_b.join();
    EXPECT_EQ(programs.Map().size(), NumPrograms);
    for (const auto& [hash, program] : programs.Map()) {
        EXPECT_EQ(program->modules.size(), Widths.size()) << hash;
    }
}

} // namespace vk_program_cache_threads_test
} // namespace PipelineCacheTest
