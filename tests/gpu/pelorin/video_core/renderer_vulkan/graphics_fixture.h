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

    /// The program `name` with a binary-info block carrying `hash`.
    VAddr Program(const std::string& name, u64 hash) {
        const std::vector<u32>& words = PipelineCacheTest::Programs().at(name);
        const VAddr at = Data(words.data(), words.size() * 4);
        AmdGpu::BinaryInfo info{};
        std::memcpy(info.signature.data(), AmdGpu::BinaryInfo::Signature.data(), info.signature.size());
        info.length.Assign(static_cast<u32>(words.size() * 4));
        info.shader_hash = hash;
        std::memcpy(reinterpret_cast<void*>(at + words.size() * 4), &info, sizeof(info));
        next += 256; // room for the header behind short programs
        return at;
    }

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
    GraphicsState() : regs{std::make_unique<AmdGpu::Regs>()} {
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

    std::unique_ptr<AmdGpu::Regs> regs;
    Vulkan::PipelineCache cache{Instance(), PipelineCacheTest::LavapipeProfile(Instance())};

    static Vulkan::Instance& Instance() {
        static Vulkan::Instance* instance = new Vulkan::Instance{-1, false};
        return *instance;
    }
};

} // namespace GraphicsTest
