// The shader side without a device: the program cache over a shader compiler that runs the real
// recompiler but hands out stand-in modules, with the GCN programs of data/pipeline_programs.txt
// placed in fake guest memory and a dump folder of the test's own. The shared part also serves
// the pipeline cache's fixture on lavapipe.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../amdgpu/fake_guest_memory.h"
#include "common/path_util.h"
#include "pipeline_programs.h"
#include "video_core/renderer_vulkan/vk_program_cache.h"
#include "video_core/renderer_vulkan/vk_shader_compiler.h"

namespace PipelineCacheTest {

using Shader::Backend::Bindings;

/// What the recompiler may assume for these small programs, with the device's subgroup size.
inline Shader::Profile SmallProgramProfile(u32 subgroup_size) {
    Shader::Profile p{};
    p.supported_spirv = 0x10600;
    p.max_viewport_width = p.max_viewport_height = 16384;
    p.max_shared_memory_size = 32768;
    p.subgroup_size = subgroup_size;
    p.sparse_page_shift = 16;
    p.support_int64 = true;
    return p;
}

/// A compute stage of one program: its words mapped in guest memory and its 16 user-data words.
struct Stage {
    explicit Stage(const std::string& name, u64 hash_) : code{Programs().at(name)}, hash{hash_} {}

    Shader::ShaderParams Params() const {
        return Shader::ShaderParams{std::span<const u32, 16>{user_data}, std::span<const u32>{code}, hash};
    }

    std::vector<u32> code;
    std::array<u32, 16> user_data{};
    u64 hash;
};

/// Translates and emits as the real compiler does; each module is a distinct stand-in handle that
/// no Vulkan call sees, named as the real one would be.
class StandInCompiler final : public Vulkan::ShaderCompiler {
public:
    StandInCompiler() : ShaderCompiler{vk::Device{}} {}

    /// The names of the modules made, in order.
    std::vector<std::string> names;

protected:
    vk::ShaderModule CreateModule(std::span<const u32> spirv, std::string_view name) override {
        EXPECT_GT(spirv.size(), 5u);
        EXPECT_EQ(spirv.empty() ? 0u : spirv[0], 0x07230203u) << "the SPIR-V magic";
        names.emplace_back(name);
        return vk::ShaderModule{reinterpret_cast<VkShaderModule>(std::uintptr_t{0x5A000} + names.size())};
    }
};

/// Guest memory, compute registers and a dump folder: what the shader-side fixtures share.
class ShaderSideFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dumps_root = std::filesystem::temp_directory_path() /
                     ("kq_pipeline_cache_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dumps_root);
        std::filesystem::create_directories(dumps_root);
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, dumps_root);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dumps_root, ignored);
    }

    static constexpr u32 Compute() {
        return static_cast<u32>(Shader::SwStage::Compute);
    }
    /// Compute registers of a 64-wide workgroup with the x group id and 1 KiB of workgroup memory.
    static AmdGpu::ComputeProgram ComputeRegs() {
        AmdGpu::ComputeProgram cs{};
        cs.settings.num_user_regs.Assign(16);
        cs.settings.tgid_enable.Assign(1);
        cs.settings.lds_dwords.Assign(2);
        cs.num_thread_x.full = 64;
        cs.num_thread_y.full = 1;
        cs.num_thread_z.full = 1;
        return cs;
    }

    /// Another workgroup width makes another permutation of every compute program.
    static void SetWorkgroupWidth(AmdGpu::ComputeProgram& cs, u32 width) {
        cs.num_thread_x.full = static_cast<u16>(width);
    }

    /// Maps the stage's words and looks it up in `programs` on `selection`.
    Vulkan::ProgramLookup LookupIn(Vulkan::ProgramCache& programs, Vulkan::PipelineSelection& selection, Stage& stage,
                                   Bindings& binding) {
        memory.Map(stage.code.data(), stage.code.size() * 4);
        memory.Map(stage.user_data.data(), sizeof(stage.user_data));
        return programs.GetProgram(selection, Shader::HwStage::Compute, Shader::SwStage::Compute, stage.Params(),
                                   binding);
    }

    AmdGpu::TestSupport::FakeGuestMemory memory;
    /// What the fixture's own selection reads for compute stages.
    AmdGpu::ComputeProgram cs_regs = ComputeRegs();
    std::filesystem::path dumps_root;
};

/// The program cache alone: no instance, no device.
class ProgramCacheFixture : public ShaderSideFixture {
protected:
    void SetUp() override {
        ShaderSideFixture::SetUp();
        sel.cs_state = &cs_regs;
    }

    /// Looks the stage up on `selection` (the fixture's own by default).
    Vulkan::ProgramLookup Lookup(Stage& stage, Bindings& binding, Vulkan::PipelineSelection* selection = nullptr) {
        return LookupIn(programs, selection ? *selection : sel, stage, binding);
    }

    Shader::Profile profile = SmallProgramProfile(32);
    Vulkan::PipelineCapabilities caps{};
    StandInCompiler compiler;
    Vulkan::ProgramCache programs{profile, caps, compiler};
    /// The command thread's selection.
    Vulkan::PipelineSelection sel{};
};

} // namespace PipelineCacheTest
