// Tessellation and geometry pipelines of recompiled GCN programs drawn on lavapipe: the vertices
// the local, hull and domain programs pass through LDS (and the geometry program through its
// rings) arrive as host stage attributes and land where the programs put them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "gcn_harness.h"
#include "glsl.h"
#include "gpu/pelorin/low_page.h"
#include "gpu/pelorin/video_core/amdgpu/fake_guest_memory.h"

namespace Shader::Conformance {
namespace stage_conformance_test {

const std::string Programs = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/conformance/data/stage_programs.txt";

/// A fragment stage of the test's own: every covered texel becomes (1, 0, 0, 1).
std::vector<u32> RedFragment() {
    return Backend::SPIRV::Test::Glsl(
        "frag", "#version 450\nlayout(location = 0) out vec4 color;\nvoid main() { color = vec4(1, 0, 0, 1); }\n");
}

/// Whether the centre of texel (x, y) of a `size` target lies inside the triangle of the clip
/// positions `p` (x, y pairs) by more than a small margin (`inside`), or well outside it.
enum class Coverage { Inside, Outside, Edge };
Coverage CoverageOf(const float (&p)[3][2], u32 x, u32 y, u32 size) {
    const float cx = (2.0f * (static_cast<float>(x) + 0.5f)) / static_cast<float>(size) - 1.0f;
    const float cy = (2.0f * (static_cast<float>(y) + 0.5f)) / static_cast<float>(size) - 1.0f;
    const auto edge = [&](int a, int b) {
        return (p[b][0] - p[a][0]) * (cy - p[a][1]) - (p[b][1] - p[a][1]) * (cx - p[a][0]);
    };
    const float e[3] = {edge(0, 1), edge(1, 2), edge(2, 0)};
    constexpr float Margin = 1e-3f;
    const bool all_positive = e[0] > Margin && e[1] > Margin && e[2] > Margin;
    const bool all_negative = e[0] < -Margin && e[1] < -Margin && e[2] < -Margin;
    if (all_positive || all_negative) {
        return Coverage::Inside;
    }
    for (const float v : e) {
        if (std::abs(v) <= Margin) {
            return Coverage::Edge;
        }
    }
    return Coverage::Outside;
}

/// Checks the red texels of `job` against the triangle `p`; texels whose centre lies on an edge
/// are not checked.
void ExpectTriangle(const DrawJob& job, const float (&p)[3][2]) {
    ASSERT_EQ(job.color.size(), job.size * job.size * 4);
    u32 covered = 0;
    for (u32 y = 0; y < job.size; ++y) {
        for (u32 x = 0; x < job.size; ++x) {
            const Coverage expected = CoverageOf(p, x, y, job.size);
            if (expected == Coverage::Edge) {
                continue;
            }
            const u32 red = job.color[4 * (y * job.size + x)];
            const bool drawn = red == 0x3F800000u;
            covered += drawn ? 1 : 0;
            EXPECT_EQ(drawn, expected == Coverage::Inside) << "texel " << x << ", " << y;
        }
    }
    EXPECT_GT(covered, 0u);
}

TEST(StageConformance, APatchThroughRecompiledLocalHullAndDomainProgramsKeepsItsControlPoints) {
    // The tessellation constants live in guest memory below 2^40, where a V# reaches them.
    AmdGpu::TestSupport::FakeGuestMemory memory;
    KqTest::LowPage low;
    ASSERT_NE(low.data, nullptr);
    memory.Map(low.data, 4096);
    const TessellationDataConstantBuffer constants{.ls_stride = 16,
                                                   .hs_cp_stride = 16,
                                                   .num_patches = 1,
                                                   .hs_output_base = 48,
                                                   .patch_const_size = 0,
                                                   .patch_const_base = 96,
                                                   .patch_output_size = 48,
                                                   .off_chip_tessellation_factor_threshold = 0.0f,
                                                   .first_edge_tess_factor_index = 0};
    std::memcpy(low.data, &constants, sizeof(constants));

    Harness harness;
    ASSERT_TRUE(harness.Ready());
    DrawJob job;
    job.name = "tessellated_triangle";
    job.size = 8;
    job.vertex_count = 3;
    job.patch_points = 3;
    const auto stage = [&](const char* name) {
        StageProgram program;
        program.code = ReadProgram(Programs, name);
        program.num_user_data = 4;
        program.user_data[0] = static_cast<u32>(low.Address());
        program.user_data[1] = static_cast<u32>(low.Address() >> 32);
        program.user_data[2] = sizeof(constants);
        return program;
    };
    const auto runtime = [](HwStage hw, SwStage sw) {
        RuntimeInfo info;
        info.Initialize(hw, sw);
        info.props.num_user_data = 4;
        info.props.num_allocated_vgprs = 255;
        return info;
    };
    job.vertex = stage("ls_corner");
    job.vertex_runtime = runtime(HwStage::Local, SwStage::Vertex);
    job.vertex_runtime.props.num_input_vgprs = 1; // v1, the LDS base of the vertex
    job.vertex_runtime.hw.ls.ls_stride = constants.ls_stride;
    job.hull = stage("hs_copy_points");
    job.hull_runtime = runtime(HwStage::Hull, SwStage::TessellationControl);
    job.hull_runtime.sw.tcs.num_input_control_points = 3;
    job.hull_runtime.sw.tcs.num_threads = 3;
    job.hull_runtime.sw.tcs.tess_type = AmdGpu::TessellationType::Triangle;
    job.domain = stage("ds_barycentric");
    job.domain_runtime = runtime(HwStage::Vertex, SwStage::TessellationEval);
    job.domain_runtime.sw.tes.tess_type = AmdGpu::TessellationType::Triangle;
    job.domain_runtime.sw.tes.tess_topology = AmdGpu::TessellationTopology::TriangleCw;
    job.domain_runtime.sw.tes.tess_partitioning = AmdGpu::TessellationPartitioning::Integer;
    job.fragment_spirv = RedFragment();
    ASSERT_FALSE(job.fragment_spirv.empty());

    ASSERT_TRUE(harness.Run(job));
    // The hull and domain programs took their strides from the constants.
    EXPECT_EQ(job.hull_runtime.sw.tcs.hs_output_cp_stride, 16u);
    EXPECT_EQ(job.hull_runtime.sw.tcs.hs_output_base, 48u);
    EXPECT_EQ(job.domain_runtime.sw.tes.hs_output_cp_stride, 16u);
    // Factors of 1 give the patch itself: the local program's three corners.
    const float corners[3][2] = {{-1.0f, -1.0f}, {1.0f, -1.0f}, {-1.0f, 1.0f}};
    ExpectTriangle(job, corners);
}

TEST(StageConformance, PointsThroughRecompiledExportAndGeometryProgramsEmitTheirTriangles) {
    Harness harness;
    ASSERT_TRUE(harness.Ready());
    const std::vector<u32> copy_shader = ReadProgram(Programs, "vs_copy_three");
    DrawJob job;
    job.name = "point_triangles";
    job.size = 16;
    job.vertex_count = 2;
    job.topology = 0; // VK_PRIMITIVE_TOPOLOGY_POINT_LIST
    job.vertex.emplace();
    job.vertex->code = ReadProgram(Programs, "es_point");
    job.vertex_runtime.Initialize(HwStage::Export, SwStage::Vertex);
    job.vertex_runtime.props.num_user_data = 4;
    job.vertex_runtime.props.num_allocated_vgprs = 255;
    job.vertex_runtime.hw.es.vertex_data_size = 8;
    job.geometry.emplace();
    job.geometry->code = ReadProgram(Programs, "gs_point_triangle");
    RuntimeInfo& gs = job.geometry_runtime;
    gs.Initialize(HwStage::Geometry, SwStage::Geometry);
    gs.props.num_user_data = 8;
    gs.props.num_allocated_vgprs = 255;
    gs.hw.gs.num_invocations = 1;
    gs.hw.gs.output_vertices = 3;
    gs.hw.gs.in_vertex_data_size = 8;
    gs.hw.gs.out_vertex_data_size = 5;
    gs.hw.gs.in_primitive = AmdGpu::PrimitiveType::PointList;
    gs.hw.gs.out_primitive = {AmdGpu::GsOutputPrimitiveType::TriangleStrip, AmdGpu::GsOutputPrimitiveType::TriangleStrip,
                              AmdGpu::GsOutputPrimitiveType::TriangleStrip, AmdGpu::GsOutputPrimitiveType::TriangleStrip};
    gs.hw.gs.vs_copy = copy_shader;
    job.fragment_spirv = Backend::SPIRV::Test::Glsl(
        "frag", "#version 450\nlayout(location = 0) flat in vec4 attr;\nlayout(location = 0) out vec4 color;\n"
                "void main() { color = vec4(attr.x, 0, 0, 1); }\n");
    ASSERT_FALSE(job.fragment_spirv.empty());

    ASSERT_TRUE(harness.Run(job));
    // Each point becomes its own triangle, coloured by the point's parameter.
    const float first[3][2] = {{-1.0f, -1.0f}, {0.0f, -1.0f}, {-1.0f, 0.0f}};
    const float second[3][2] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
    ASSERT_EQ(job.color.size(), job.size * job.size * 4);
    u32 counts[2] = {};
    for (u32 y = 0; y < job.size; ++y) {
        for (u32 x = 0; x < job.size; ++x) {
            const Coverage in_first = CoverageOf(first, x, y, job.size);
            const Coverage in_second = CoverageOf(second, x, y, job.size);
            if (in_first == Coverage::Edge || in_second == Coverage::Edge) {
                continue;
            }
            const float expected = in_first == Coverage::Inside ? 1.0f : in_second == Coverage::Inside ? 2.0f : 0.0f;
            const u32 red = job.color[4 * (y * job.size + x)];
            EXPECT_EQ(red, std::bit_cast<u32>(expected)) << "texel " << x << ", " << y;
            counts[0] += expected == 1.0f ? 1 : 0;
            counts[1] += expected == 2.0f ? 1 : 0;
        }
    }
    EXPECT_GT(counts[0], 0u);
    EXPECT_GT(counts[1], 0u);
}

} // namespace stage_conformance_test
} // namespace Shader::Conformance
