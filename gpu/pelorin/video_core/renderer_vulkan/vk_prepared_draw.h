// A draw whose graphics key a draw-preparation worker computed ahead of the command thread, with
// what the command thread needs to check that the key still holds for the live registers.
//
// Threads: the worker fills a slot and publishes it with a release store of `state` = Ready; the
// command thread reads it only after an acquire load sees Ready. Nothing in a Ready slot points
// into the worker's own state, which the worker rewrites for its next draw.
#pragma once

#include <array>
#include <atomic>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"

namespace AmdGpu {
struct Buffer;
struct Image;
struct Sampler;
} // namespace AmdGpu

namespace Vulkan {

struct PipelineSelection;
struct Program;

/// One stage the worker resolved.
struct PreparedStage {
    /// The command thread's program (it rewrites the program's Info while validating).
    Program* program = nullptr;
    u64 hash = 0;
    Shader::HwStage hw_stage{};
    VAddr pgm_base = 0;
    /// A copy of the flat resource-table words the worker's lookup used; `flat_size` of them.
    std::vector<u32> flat;
    u32 flat_size = 0;
    /// The descriptors the stage reads as the worker saw them, in the order of the Info's image,
    /// sampler and buffer lists (a buffer that is not the guest's is {1, 0}); they live in the
    /// submission's storage. None when the record was not made by draw preparation.
    const AmdGpu::Image* image_sharps = nullptr;
    const u64* image_hashes = nullptr;
    const AmdGpu::Sampler* sampler_sharps = nullptr;
    const AmdGpu::Buffer* buffer_sharps = nullptr;
    u32 num_images = 0;
    u32 num_samplers = 0;
    u32 num_buffers = 0;
};

/// The vertex input state of a draw as the worker resolved it from the fetch shader's attributes:
/// attribute k reads binding k. Arrays live in the submission's storage.
struct PreparedVertexInputs {
    struct Range {
        VAddr base;
        VAddr end;
    };

    const vk::VertexInputAttributeDescription2EXT* attributes = nullptr;
    const vk::VertexInputBindingDescription2EXT* bindings = nullptr;
    const AmdGpu::Buffer* buffers = nullptr;
    /// For each buffer with a base and a size, in order: the merged range holding its base.
    const u8* range_index = nullptr;
    /// The buffers' address ranges, sorted and merged.
    const Range* ranges = nullptr;
    u32 count = 0; // attributes, bindings and buffers each
    u32 num_ranges = 0;
    u64 buffers_hash = 0; // XXH3 of the descriptors, 0 without any
    /// False when the worker could not resolve the inputs (no fetch shader, or a format without a
    /// Vulkan equivalent): the command thread resolves them itself.
    bool valid = false;
};

struct PreparedDraw {
    enum class State : u32 { Pending = 0, Ready = 1, Unavailable = 2 };

    /// Copies the worker selection's key and resolved stages (their flat words included) and
    /// publishes the slot as Ready. The worker thread, after PrepareGraphicsPipeline succeeded.
    /// Reuses the slot's storage: no allocation once the slot has seen tables of that size.
    void Publish(const PipelineSelection& worker_sel, u64 checksum);

    std::atomic<State> state{State::Pending};
    /// The register-state checksum the worker's snapshot was taken at.
    u64 reg_checksum = 0;
    GraphicsPipelineKey key{};
    u32 num_stages = 0;
    std::array<PreparedStage, 6> stages{};
    PreparedVertexInputs vertex{};
};

} // namespace Vulkan
