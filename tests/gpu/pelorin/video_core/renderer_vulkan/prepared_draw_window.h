// A 1 MiB guest window with the buffer-fetching vertex program and the two-target pixel program of
// data/pipeline_programs.txt bound to an RGBA8 target 2 and a 640-byte vertex buffer: the state the
// prepared-draw tests make records for.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "graphics_fixture.h"

namespace GraphicsTest {

class PreparedDrawWindow : public ::testing::Test {
protected:
    void SetUp() override {
        window = static_cast<u8*>(std::aligned_alloc(256, WindowSize));
        ASSERT_NE(window, nullptr);
        std::memset(window, 0, WindowSize);
        memory.Map(window, WindowSize);
        arena = std::make_unique<ProgramArena>(reinterpret_cast<VAddr>(window), WindowSize);
        state.regs->color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
        state.SetProgram(HwStage::Fragment, arena->Program("fs_mrt2", 0x600));
        state.SetProgram(HwStage::Vertex, arena->Program("vs_buffer", 0x601));
        state.BindTarget(2, AmdGpu::DataFormat::Format8_8_8_8);
        state.SetVertexBuffer(640);
    }
    void TearDown() override {
        memory.Unmap(window);
        std::free(window);
    }

    Vulkan::PipelineCache& Cache() {
        return state.cache;
    }

    static constexpr u64 WindowSize = 1 << 20;
    AmdGpu::TestSupport::FakeGuestMemory memory;
    u8* window = nullptr;
    std::unique_ptr<ProgramArena> arena;
    GraphicsState state;
};

} // namespace GraphicsTest
