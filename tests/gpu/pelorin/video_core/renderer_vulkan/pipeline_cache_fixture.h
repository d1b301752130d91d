// A pipeline cache on lavapipe with the GCN programs of data/pipeline_programs.txt placed in fake
// guest memory, and the user data of compute stages that read buffer descriptors.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "../amdgpu/fake_guest_memory.h"
#include "common/hash.h"
#include "common/path_util.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_key_refresh.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace PipelineCacheTest {

using Shader::Backend::Bindings;

/// The programs of data/pipeline_programs.txt by name.
inline const std::map<std::string, std::vector<u32>>& Programs() {
    static const std::map<std::string, std::vector<u32>> programs = [] {
        std::map<std::string, std::vector<u32>> out;
        std::ifstream in{std::string{KQ_SOURCE_DIR} + "/tests/gpu/pelorin/video_core/renderer_vulkan/data/pipeline_programs.txt"};
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words{line};
            std::string name, word;
            words >> name;
            while (words >> word) {
                out[name].push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
            }
        }
        return out;
    }();
    return programs;
}

/// What the recompiler may assume of lavapipe for these small compute programs.
inline Shader::Profile LavapipeProfile(const Vulkan::Instance& instance) {
    Shader::Profile p{};
    p.supported_spirv = 0x10600;
    p.max_viewport_width = p.max_viewport_height = 16384;
    p.max_shared_memory_size = 32768;
    p.subgroup_size = instance.SubgroupSize();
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

class PipelineCacheFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dumps_root = std::filesystem::temp_directory_path() /
                     ("kq_pipeline_cache_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dumps_root);
        std::filesystem::create_directories(dumps_root);
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, dumps_root);
        cache.sel.cs_state = &cs_regs;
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

    /// Maps the stage's words and looks it up on `selection` (the cache's own by default).
    Vulkan::ProgramLookup Lookup(Stage& stage, Bindings& binding, Vulkan::PipelineSelection* selection = nullptr) {
        memory.Map(stage.code.data(), stage.code.size() * 4);
        memory.Map(stage.user_data.data(), sizeof(stage.user_data));
        return cache.programs.GetProgram(selection ? *selection : cache.sel, Shader::HwStage::Compute,
                                Shader::SwStage::Compute, stage.Params(), binding);
    }

    /// Another workgroup width makes another permutation of every compute program.
    static void SetWorkgroupWidth(AmdGpu::ComputeProgram& cs, u32 width) {
        cs.num_thread_x.full = static_cast<u16>(width);
    }

    AmdGpu::TestSupport::FakeGuestMemory memory;
    /// What the cache's own selection reads for compute stages.
    AmdGpu::ComputeProgram cs_regs = ComputeRegs();
    std::filesystem::path dumps_root;
    static inline Vulkan::Instance* instance = nullptr;
    Vulkan::Scheduler scheduler{Instance()};
    Vulkan::PipelineCache cache{Instance(), scheduler, LavapipeProfile(Instance())};

    static Vulkan::Instance& Instance() {
        if (instance == nullptr) {
            instance = new Vulkan::Instance{-1, false};
        }
        return *instance;
    }
};

} // namespace PipelineCacheTest
