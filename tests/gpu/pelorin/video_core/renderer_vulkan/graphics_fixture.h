// Register-file fixtures for the stage binding and the pipeline keys: a pipeline cache on lavapipe
// over a register file of the test's own (the programs go into a ProgramArena).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "pipeline_cache_fixture.h"
#include "video_core/amdgpu/regs.h"

namespace GraphicsTest {

using Shader::HwStage;
using Shader::SwStage;

constexpr u32 Index(SwStage stage) {
    return static_cast<u32>(stage);
}

/// A zeroed register file, a pipeline cache whose selection reads it, and the register writes the
/// tests make.
struct GraphicsState {
    explicit GraphicsState(Vulkan::Instance& instance_ = Instance())
        : regs{std::make_unique<AmdGpu::Regs>()}, scheduler{instance_},
          cache{instance_, scheduler, PipelineCacheTest::LavapipeProfile(instance_)} {
        regs->reg_array.fill(0);
        regs->primitive_type = AmdGpu::PrimitiveType::TriangleList;
        cache.sel.regs = regs.get();
    }

    /// Points hardware stage `stage` at the program at `address` with 16 user-data registers.
    AmdGpu::ShaderProgram& SetProgram(HwStage stage, VAddr address) {
        auto& program = const_cast<AmdGpu::ShaderProgram&>(Vulkan::GraphicsProgramOf(*regs, stage));
        program.address.Assign(address >> 8);
        program.settings.num_user_regs.Assign(16);
        return program;
    }

    /// Colour target `index` bound with `format` and every channel enabled.
    void BindTarget(u32 index, AmdGpu::DataFormat format, u32 number_type = 0) {
        AmdGpu::ColorBuffer& cb = regs->color_buffers[index];
        cb.base_address = 0x1000 + index;
        cb.info.format.Assign(format);
        cb.info.number_type.Assign(number_type);
        regs->color_target_mask.raw |= 0xFu << (index * 4);
        regs->color_control.mode.Assign(AmdGpu::OperationMode::Normal);
    }

    /// A draw that can write object motion vectors (object motion must be active): the programs
    /// `fragment` (writing four targets) and vs_buffer (hash 0x300, reading the vertex buffer
    /// whose V# is in s[8:11]), targets 0 to 4, a single-sampled depth buffer.
    void MotionDraw(ProgramArena& arena, u32 buffer_bytes) {
        SetProgram(HwStage::Fragment, arena.Program("fs_mrt0123", 0x200));
        SetProgram(HwStage::Vertex, arena.Program("vs_buffer", 0x300));
        regs->depth_buffer.z_read_base = 0x100;
        regs->depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
        for (u32 i = 0; i < 5; ++i) {
            BindTarget(i, AmdGpu::DataFormat::Format8_8_8_8);
        }
        SetVertexBuffer(buffer_bytes);
    }
    /// The V# of vs_buffer: `bytes` of stride `stride`, Format32 Uint.
    void SetVertexBuffer(u32 bytes, u32 stride = 16) {
        AmdGpu::ShaderProgram& vs = regs->vs_program;
        vs.user_data[8] = 0x1000;
        vs.user_data[9] = stride << 16;
        vs.user_data[10] = bytes / stride;
        vs.user_data[11] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (4 << 12) | (4 << 15);
    }

    std::unique_ptr<AmdGpu::Regs> regs;
    Vulkan::Scheduler scheduler;
    Vulkan::PipelineCache cache;

    static Vulkan::Instance& Instance() {
        static Vulkan::Instance* instance = new Vulkan::Instance{-1, false};
        return *instance;
    }
};

} // namespace GraphicsTest
