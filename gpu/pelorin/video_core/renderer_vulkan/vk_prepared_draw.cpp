/*
 * Copies a draw-preparation worker's result into a slot that the command thread reads later.
 */
#include "video_core/renderer_vulkan/vk_prepared_draw.h"

#include "video_core/renderer_vulkan/vk_pipeline_selection.h"

namespace Vulkan {

void PreparedDraw::Publish(const PipelineSelection& worker_sel, u64 checksum) {
    reg_checksum = checksum;
    key = worker_sel.graphics_key;
    const PrepWorker& worker = *worker_sel.worker;
    // The slot's stages array holds six entries, so the worker must not have resolved more.
    num_stages = static_cast<u32>(worker.stages.size());
    for (u32 i = 0; i < num_stages; ++i) {
        const PrepWorker::Stage& from = worker.stages[i];
        PreparedStage& to = stages[i];
        // The command thread is the only writer of a program; a worker only names it.
        to.program = const_cast<Program*>(from.program);
        to.hash = from.hash;
        to.hw_stage = from.hw_stage;
        to.pgm_base = from.pgm_base;
        to.flat.assign(from.flat.begin(), from.flat.end());
        to.flat_size = static_cast<u32>(from.flat.size());
    }
    // This has to stay last: a field written after it could be read half-done by the command
    // thread.
    state.store(State::Ready, std::memory_order_release);
}

} // namespace Vulkan
