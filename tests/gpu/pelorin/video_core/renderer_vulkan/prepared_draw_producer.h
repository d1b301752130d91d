// A producer double for prepared draws: what a draw-preparation worker does for one draw.
#pragma once

#include <memory>

#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"

namespace GraphicsTest {

/// A draw-preparation worker: its own register snapshot, selection and per-program state.
struct Producer {
    explicit Producer(const AmdGpu::Regs& live) : snapshot{std::make_unique<AmdGpu::Regs>(live)} {
        sel.worker = &worker;
        sel.regs = snapshot.get();
    }

    /// Prepares the snapshot's draw into `slot`; false (slot left Unavailable) when it cannot.
    bool Prepare(Vulkan::PipelineCache& cache, Vulkan::PreparedDraw& slot, u64 checksum) {
        worker.stages.clear();
        worker.failed = false;
        sel.draw_indirect_params = {};
        if (!cache.PrepareGraphicsPipeline(sel)) {
            slot.state.store(Vulkan::PreparedDraw::State::Unavailable, std::memory_order_release);
            return false;
        }
        slot.Publish(sel, checksum);
        return true;
    }

    std::unique_ptr<AmdGpu::Regs> snapshot;
    Vulkan::PrepWorker worker;
    Vulkan::PipelineSelection sel;
};

} // namespace GraphicsTest
