// A pipeline cache on lavapipe with the GCN programs of data/pipeline_programs.txt placed in fake
// guest memory, over the shader-side fixture the program cache's tests use without a device.
#pragma once

#include <gtest/gtest.h>

#include "common/hash.h"
#include "program_cache_fixture.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_key_refresh.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace PipelineCacheTest {

/// What the recompiler may assume of lavapipe for these small compute programs.
inline Shader::Profile LavapipeProfile(const Vulkan::Instance& instance) {
    return SmallProgramProfile(instance.SubgroupSize());
}

class PipelineCacheFixture : public ShaderSideFixture {
protected:
    void SetUp() override {
        ShaderSideFixture::SetUp();
        cache.sel.cs_state = &cs_regs;
    }

    /// Looks the stage up on `selection` (the cache's own by default).
    Vulkan::ProgramLookup Lookup(Stage& stage, Bindings& binding, Vulkan::PipelineSelection* selection = nullptr) {
        return LookupIn(cache.programs, selection ? *selection : cache.sel, stage, binding);
    }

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
