// Conformance harness (tests only): runs recompiled GCN programs on the Vulkan test device
// (lavapipe) with the validation layer on, and hands back what they left in guest memory.
//
// A job names a program by its code words, its user data and the guest buffers its descriptors
// point at. The harness translates it (TranslateProgram), emits SPIR-V (EmitSPIRV), checks the
// module with spirv-val, builds the descriptor set from the record's binding lists (each guest
// buffer by its V#'s base address, the flat user-data buffer filled by RefreshFlatBuf, the GDS,
// each image by its T#'s address through a view of the T#'s type, each sampler made from its S#),
// pushes the 80-byte PushData block, runs the dispatch (or a draw with a test vertex stage) and reads the buffers back
// into the job. One thread; a Harness owns its device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace SiritTest {
class VulkanRunner;
}

namespace Shader::Conformance {

/// Guest memory at `address` that a V# may point at. Bound whole to every buffer binding whose
/// V# base address is `address`; after a run it holds what the program left there.
struct GuestBuffer {
    u64 address = 0;
    std::vector<u8> bytes;

    template <typename T>
    T* As() {
        return reinterpret_cast<T*>(bytes.data());
    }
};

/// A guest image a T# may point at: level 0, one layer, tightly packed texels of `format` (a
/// VkFormat). Bound to every image binding whose T# address is `address`, through a view of the
/// T#'s type; after a run a storage image holds what the program left there.
struct GuestImage {
    u64 address = 0;
    int format = 37; // VK_FORMAT_R8G8B8A8_UNORM
    u32 width = 1;
    u32 height = 1;
    std::vector<u8> texels;
};

/// One stage's program and what it reads through its user data.
struct StageProgram {
    std::vector<u32> code;
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    u32 num_user_data = ShaderParams::NumShaderUserData;
    /// VGPRs the program allocates (relative register moves stay below it).
    u32 num_allocated_vgprs = 255;
};

struct ComputeJob {
    std::string name;
    StageProgram program;
    std::array<u32, 3> workgroup_size{64, 1, 1};
    u32 groups = 1;
    u32 shared_memory_size = 0;
    std::vector<GuestBuffer> buffers;
    std::vector<GuestImage> images;
    /// The global data share: bound when the program reaches it, read back after the run.
    std::vector<u32> gds = std::vector<u32>(64, 0);
    /// Set when the program needs a back-end emitter that is not written yet: the job is skipped
    /// by this name instead of run.
    std::string needs;
};

/// A draw of `vertex_count` vertices into a `size` x `size` RGBA32F colour target. The vertex
/// and fragment stages are each either a recompiled GCN program with its runtime info or, where
/// the program is absent, the test's own SPIR-V; the hull, domain and geometry stages are
/// recompiled programs when present. Every recompiled stage compiles as the hardware and logical
/// stage its runtime info names (a vertex program feeding a hull program is a local program).
struct DrawJob {
    std::string name;
    std::optional<StageProgram> vertex;
    RuntimeInfo vertex_runtime{};
    std::vector<u32> vertex_spirv;
    /// With a hull program the vertices form patches of `patch_points` control points.
    std::optional<StageProgram> hull;
    RuntimeInfo hull_runtime{};
    std::optional<StageProgram> domain;
    RuntimeInfo domain_runtime{};
    u32 patch_points = 0;
    std::optional<StageProgram> geometry;
    RuntimeInfo geometry_runtime{};
    /// The primitives a draw without tessellation assembles (a VkPrimitiveTopology).
    int topology = 3; // VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST
    std::optional<StageProgram> fragment;
    RuntimeInfo fragment_runtime{};
    std::vector<u32> fragment_spirv;
    u32 vertex_count = 3;
    u32 size = 4;
    /// The user clip planes the renderer would bind for the vertex stage: plane i is
    /// (a, b, c, d) at 4i to 4i + 3; `vertex_runtime.hw.vs.user_clip_plane_mask` enables them.
    std::array<float, 24> clip_planes{};
    std::vector<GuestBuffer> buffers;
    std::vector<GuestImage> images;
    std::string needs;
    /// After the run: four u32 words per texel, row-major.
    std::vector<u32> color;
};

/// What one compilation produced, for checks beyond the run.
struct Compiled {
    std::unique_ptr<Info> info;
    std::vector<u32> spirv;
};

class Harness {
public:
    /// Lavapipe (or the driver VK_DRIVER_FILES names) with the validation layer on.
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    ::testing::AssertionResult Ready() const;
    /// The recompiler's profile of the device.
    const Profile& DeviceProfile() const {
        return profile;
    }
    /// Replaces the profile the harness compiles with, to compare host settings.
    void SetProfile(const Profile& value) {
        profile = value;
    }
    /// The device itself, for checks the tests make with their own shaders.
    SiritTest::VulkanRunner& Device() {
        return *vk;
    }
    /// The device's subgroup size: the width a GCN wave has on the host.
    u32 SubgroupSize() const {
        return profile.subgroup_size;
    }

    /// Translates and emits one stage; fails on a module spirv-val refuses.
    ::testing::AssertionResult Compile(const StageProgram& program, HwStage hw, SwStage sw, RuntimeInfo& runtime,
                                       Compiled& out, Backend::Bindings& bindings);

    /// Runs `job` as `groups` workgroups; its buffers and GDS then hold what the program left.
    /// A job with `needs` set is reported skipped (GTEST_SKIP in the caller) and not run.
    ::testing::AssertionResult Run(ComputeJob& job, Compiled* compiled = nullptr);

    /// Draws `job`; its colour target then lands in `job.color`.
    ::testing::AssertionResult Run(DrawJob& job, Compiled* vertex = nullptr, Compiled* fragment = nullptr);

    /// A fragment stage exporting MRT 0 as four 32-bit floats into an RGBA32F target.
    static RuntimeInfo FragmentRuntime();
    /// A vertex stage with the vertex index in v0.
    static RuntimeInfo VertexRuntime();

    /// The runtime info the harness gives a compute job.
    static RuntimeInfo ComputeRuntime(const ComputeJob& job);

private:
    Profile profile{};
    std::unique_ptr<SiritTest::VulkanRunner> vk;
};

/// The programs of a file of "NAME WORD..." lines (code words in hex; lines starting with '#'
/// are comments), in file order.
std::vector<std::pair<std::string, std::vector<u32>>> ReadPrograms(const std::string& path);
/// The program `name` of such a file; an empty program (and a test failure) when it is missing.
std::vector<u32> ReadProgram(const std::string& path, const std::string& name);

/// Puts in user data s[first:first + 3] the V# of `num_records` records of `stride` bytes at
/// `address`, read and written as 32-bit unsigned elements.
void PutUintBuffer(StageProgram& program, u32 first, u64 address, u32 stride, u32 num_records);

/// Skips the current test by the job's `needs`, naming the program; true when skipped.
#define KQ_SKIP_IF_NEEDS(job)                                                                      \
    if (!(job).needs.empty()) {                                                                    \
        GTEST_SKIP() << (job).name << " needs " << (job).needs;                                    \
    }

} // namespace Shader::Conformance
