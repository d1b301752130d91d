// Prepared draws on lavapipe: a producer double does what a draw-preparation worker does (clear its
// stage list, prepare the key on its own register snapshot, publish the slot) and the command
// thread takes the prepared key only when it still holds for the live registers. Also run with
// workers preparing beside the command thread under the thread sanitizer.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "graphics_fixture.h"
#include "prepared_draw_producer.h"
#include "prepared_draw_window.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"

namespace GraphicsTest {
namespace vk_prepared_draw_test {

using PreparedDraws = PreparedDrawWindow;

TEST_F(PreparedDraws, APreparedDrawIsTakenOnlyWhileItHoldsForTheLiveRegisters) {
    // Before any pipeline exists, a worker finds no permutation and prepares nothing.
    Producer producer{*state.regs};
    Vulkan::PreparedDraw slot;
    EXPECT_FALSE(producer.Prepare(Cache(), slot, 0));
    // The command thread compiles the stages; the key's pipeline does not exist yet.
    ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Cache().sel));
    ASSERT_TRUE(producer.Prepare(Cache(), slot, 0));
    ASSERT_EQ(slot.num_stages, 2u);
    Vulkan::GraphicsPipeline* const pipeline = Cache().GetGraphicsPipeline({}, &slot);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(Cache().used_prepared, nullptr) << "a key without a pipeline is built by the command thread";

    EXPECT_EQ(Cache().GetGraphicsPipeline({}, &slot), pipeline);
    EXPECT_EQ(Cache().used_prepared, &slot);
    const auto flat_stage = std::find_if(slot.stages.begin(), slot.stages.begin() + slot.num_stages,
                                         [](const Vulkan::PreparedStage& stage) { return stage.flat_size > 0; });
    ASSERT_NE(flat_stage, slot.stages.begin() + slot.num_stages) << "a stage with flat resource words";
    const size_t flat_index = static_cast<size_t>(flat_stage - slot.stages.begin());

    struct Case {
        const char* what;
        void (*spoil)(Vulkan::PreparedDraw&, size_t flat_index);
    };
    const std::array<Case, 6> cases{{
        {"checksum", [](Vulkan::PreparedDraw& d, size_t) { d.reg_checksum += 1; }},
        {"program hash", [](Vulkan::PreparedDraw& d, size_t) { d.stages[0].hash ^= 1; }},
        {"program address", [](Vulkan::PreparedDraw& d, size_t) { d.stages[0].pgm_base += 0x100; }},
        {"flat words", [](Vulkan::PreparedDraw& d, size_t i) { d.stages[i].flat[0] ^= 1; }},
        {"flat size", [](Vulkan::PreparedDraw& d, size_t i) { d.stages[i].flat_size -= 1; }},
        {"not ready", [](Vulkan::PreparedDraw& d, size_t) { d.state.store(Vulkan::PreparedDraw::State::Pending); }},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(producer.Prepare(Cache(), slot, 0));
        c.spoil(slot, flat_index);
        EXPECT_EQ(Cache().GetGraphicsPipeline({}, &slot), pipeline) << "the live registers still draw";
        EXPECT_EQ(Cache().used_prepared, nullptr);
    }
    ASSERT_TRUE(producer.Prepare(Cache(), slot, 0));
    EXPECT_EQ(Cache().GetGraphicsPipeline({}, &slot), pipeline);
    EXPECT_EQ(Cache().used_prepared, &slot);
}

TEST_F(PreparedDraws, APublishedDrawKeepsItsWordsWhenTheWorkerMovesOn) {
    ASSERT_NE(Cache().GetGraphicsPipeline({}), nullptr);
    Producer producer{*state.regs};
    Vulkan::PreparedDraw first;
    ASSERT_TRUE(producer.Prepare(Cache(), first, 0));
    // The worker's next draw reads another vertex buffer: its Info's flat words change.
    state.SetVertexBuffer(1280);
    producer.snapshot->reg_array = state.regs->reg_array;
    Vulkan::PreparedDraw second;
    ASSERT_TRUE(producer.Prepare(Cache(), second, 0));
    bool flat_differs = false;
    for (u32 i = 0; i < first.num_stages; ++i) {
        flat_differs |= first.stages[i].flat != second.stages[i].flat;
    }
    ASSERT_TRUE(flat_differs) << "the draws differ in their resource words";

    // The command thread reaches the first draw: its prepared words are still its own.
    state.SetVertexBuffer(640);
    ASSERT_NE(Cache().GetGraphicsPipeline({}, &first), nullptr);
    EXPECT_EQ(Cache().used_prepared, &first);
    EXPECT_NE(Cache().GetGraphicsPipeline({}, &second), nullptr);
    EXPECT_EQ(Cache().used_prepared, nullptr) << "the second draw's words are not the live ones";
}

TEST_F(PreparedDraws, WorkersPrepareBesideTheCommandThread) {
    Vulkan::GraphicsPipeline* const pipeline = Cache().GetGraphicsPipeline({});
    ASSERT_NE(pipeline, nullptr);

    constexpr int Rounds = 60;
    constexpr int Workers = 2;
    // One slot per worker and round: the command thread consumes them as the rasterizer would.
    std::vector<std::unique_ptr<Vulkan::PreparedDraw>> slots;
    for (int i = 0; i < Rounds * Workers; ++i) {
        slots.push_back(std::make_unique<Vulkan::PreparedDraw>());
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < Workers; ++w) {
        workers.emplace_back([&, w] {
            Producer producer{*state.regs};
            for (int round = 0; round < Rounds; ++round) {
                if (!producer.Prepare(Cache(), *slots[round * Workers + w], 0)) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    int taken = 0;
    for (const auto& slot : slots) {
        // Wait for the slot itself; a slot the worker gave up on is drawn from the registers.
        while (slot->state.load(std::memory_order_acquire) == Vulkan::PreparedDraw::State::Pending) {
            std::this_thread::yield();
        }
        EXPECT_EQ(Cache().GetGraphicsPipeline({}, slot.get()), pipeline);
        taken += Cache().used_prepared == slot.get() ? 1 : 0;
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(taken, Rounds * Workers);
}

} // namespace vk_prepared_draw_test
} // namespace GraphicsTest
