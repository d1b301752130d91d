// Register-file fixtures for the stage binding and the pipeline keys: a pipeline cache on lavapipe
// over a register file of the test's own, and the GCN programs of data/pipeline_programs.txt
// placed with their binary-info blocks in a window of guest memory.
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

/// Writes programs, each followed by its binary-info block, and plain data into a window of
/// guest memory, every piece at a 256-byte aligned address.
class ProgramArena {
public:
    ProgramArena(VAddr base_, u64 size_) : base{base_}, size{size_} {}

    /// The program `name` with a binary-info block carrying `hash`, placed as the guest's shader
    /// compiler does: at an even dword offset that the leading literal move names.
    VAddr Program(const std::string& name, u64 hash) {
        std::vector<u32> words = PipelineCacheTest::Programs().at(name);
        const u64 header_dword = (words.size() + 1) & ~u64{1};
        words[1] = static_cast<u32>((header_dword - 2) / 2);
        const VAddr at = Data(words.data(), header_dword * 4);
        AmdGpu::BinaryInfo info{};
        std::memcpy(info.signature.data(), AmdGpu::BinaryInfo::Signature.data(), info.signature.size());
        info.length.Assign(static_cast<u32>(words.size() * 4));
        info.shader_hash = hash;
        std::memcpy(reinterpret_cast<void*>(at + header_dword * 4), &info, sizeof(info));
        return at;
    }

    /// `bytes` of `data`, with room behind them for a binary-info block.
    VAddr Data(const void* data, u64 bytes) {
        const VAddr at = base + next;
        next += (bytes + sizeof(AmdGpu::BinaryInfo) + 255) & ~u64{255};
        EXPECT_LE(next, size) << "the program window is full";
        std::memcpy(reinterpret_cast<void*>(at), data, bytes);
        return at;
    }

    const VAddr base;
    const u64 size;

private:
    u64 next = 0;
};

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
