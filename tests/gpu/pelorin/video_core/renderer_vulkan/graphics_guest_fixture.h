// The graphics fixtures over guest memory of the runtime's memory manager: a 1 MiB window mapped
// by the runtime, read by the GPU side through the runtime's backing, with a register file and a
// pipeline cache that may assume tessellation and geometry support.
#pragma once

#include <array>

#include "graphics_fixture.h"
#include "memory_fixture.h"
#include "vk_test_util.h"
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
        state = std::make_unique<GraphicsState>(TestInstance());
        state->cache.caps.tessellation_shader = true;
        state->cache.caps.geometry_shader = true;
    }
    void TearDown() override {
        state.reset();
        GuestMemory::TearDown();
    }

    /// The instance the register file's cache runs on.
    virtual Vulkan::Instance& TestInstance() { return GraphicsState::Instance(); }

    /// Hull and domain programs need real tessellation code to compile; these tests only bind
    /// them. Gives the cache program `hash` (at `address`, playing `hw` as `sw`) a permutation
    /// for the current registers, as a preload would, so the lookup finds it without compiling.
    /// The module is a stand-in handle that no Vulkan call sees.
    void PreloadStage(u64 hash, VAddr address, HwStage hw, SwStage sw) {
        const auto* code = reinterpret_cast<const u32*>(address);
        const Shader::ShaderParams params{GraphicsProgramUserData(hw), std::span<const u32>{code, 2}, hash};
        auto program = std::make_unique<Vulkan::Program>(Shader::Info{hw, sw, params});
        Vulkan::PipelineSelection scratch;
        scratch.regs = state->regs.get();
        const Shader::RuntimeInfo runtime = Cache().programs.BuildRuntimeInfo(scratch, hw, sw);
        program->InsertPermut(vk::ShaderModule{reinterpret_cast<VkShaderModule>(0x5A5A0000 + hash)},
                              Shader::StageSpecialization{program->info, runtime, Cache().profile, {}}, 0);
        program->info_template = std::make_unique<Shader::Info>(program->info);
        Cache().programs.Adopt(hash, std::move(program));
    }
    std::span<const u32, 16> GraphicsProgramUserData(HwStage hw) {
        return Vulkan::GraphicsProgramOf(*state->regs, hw).user_data;
    }

    /// vs_fetch (program `vs_hash`), whose fetch subroutine loads attribute 0 (four floats, stride
    /// 16) from the vertex-buffer table at s[2:3], and fs_mrt2 (`fs_hash`) into an RGBA8 target 2.
    void FetchDraw(u64 vs_hash, u64 fs_hash) {
        const std::array<u32, 4> fetch{0xC0840300, 0xE00C2000, 0x80020400, 0xBE802000};
        const VAddr fetch_at = arena.Data(fetch.data(), sizeof(fetch));
        const std::array<u32, 4> vsharp{0, 16u << 16, 64,
                                        4 | (5 << 3) | (6 << 6) | (7 << 9) | (7 << 12) | (14 << 15)};
        const VAddr table = arena.Data(vsharp.data(), sizeof(vsharp));
        state->SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", fs_hash));
        state->BindTarget(2, AmdGpu::DataFormat::Format8_8_8_8);
        AmdGpu::ShaderProgram& vs = state->SetProgram(HwStage::Vertex, arena.Program("vs_fetch", vs_hash));
        vs.user_data[2] = static_cast<u32>(table);
        vs.user_data[3] = static_cast<u32>(table >> 32);
        vs.user_data[4] = static_cast<u32>(fetch_at);
        vs.user_data[5] = static_cast<u32>(fetch_at >> 32);
    }

    AmdGpu::Regs& Regs() { return *state->regs; }
    Vulkan::PipelineCache& Cache() { return state->cache; }
    Vulkan::PipelineSelection& Sel() { return state->cache.sel; }

    ProgramArena arena{Window, WindowSize};
    std::unique_ptr<GraphicsState> state;
};

/// The same on an instance with the validation layers on: any message they raise while the test
/// runs, the cache's teardown included, fails it.
class ValidatedGuestGraphics : public GuestGraphics {
protected:
    Vulkan::Instance& TestInstance() override {
        static Vulkan::Instance* validated = new Vulkan::Instance{-1, true};
        return *validated;
    }
    void SetUp() override {
        GuestGraphics::SetUp();
        if (!IsSkipped()) {
            messages = std::make_unique<VkTest::ValidationMessages>(TestInstance().GetInstance());
        }
    }
    void TearDown() override {
        if (messages) {
            state.reset();
            EXPECT_EQ(messages->Take(), std::vector<std::string>{});
            messages.reset();
        }
        GuestGraphics::TearDown();
    }

    std::unique_ptr<VkTest::ValidationMessages> messages;
};

} // namespace GraphicsTest
