// The graphics fixtures over guest memory of the runtime's memory manager: a 1 MiB window mapped
// by the runtime, read by the GPU side through the runtime's backing, with a register file and a
// pipeline cache that may assume tessellation and geometry support.
#pragma once

#include "graphics_fixture.h"
#include "memory_fixture.h"
#include "shim/core/memory.h"

namespace GraphicsTest {

class GuestGraphics : public GuestMemory {
protected:
    static constexpr u64 Window = kFixedBase;
    static constexpr u64 WindowSize = 1 << 20;

    void SetUp() override {
        GuestMemory::SetUp();
        if (IsSkipped()) {
            return;
        }
        Core::InstallGpuGuestMemory();
        MapFlexible(Window, WindowSize);
        state = std::make_unique<GraphicsState>();
        state->cache.caps.tessellation_shader = true;
        state->cache.caps.geometry_shader = true;
    }
    void TearDown() override {
        state.reset();
        GuestMemory::TearDown();
    }

    AmdGpu::Regs& Regs() { return *state->regs; }
    Vulkan::PipelineCache& Cache() { return state->cache; }
    Vulkan::PipelineSelection& Sel() { return state->cache.sel; }

    ProgramArena arena{Window, WindowSize};
    std::unique_ptr<GraphicsState> state;
};

} // namespace GraphicsTest
