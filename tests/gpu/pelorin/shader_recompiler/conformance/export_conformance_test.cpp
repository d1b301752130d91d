// The llc-compiled programs of translate/data/llc_programs.txt recompiled and drawn on lavapipe
// through the conformance harness, each with a stage of the test's own beside it: the fragment
// program (interpolation, a sample, a colour export) fills the target with the export its IR
// computes; the vertex program's fetched positions cover the triangle they give and its
// parameter export reaches the fragment stage; enabled user clip planes clip its triangle.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "gcn_harness.h"
#include "glsl.h"

namespace Shader::Conformance {
namespace export_conformance_test {

constexpr u64 TexelAddress = 0x100000;
constexpr u64 VertexAddress = 0x200000;
constexpr int Rgba32Float = 109; // VK_FORMAT_R32G32B32A32_SFLOAT

struct LlcProgram {
    std::string stage;
    std::vector<u32> code;
    std::map<std::string, std::vector<u32>> inputs;
    std::map<std::string, std::vector<u32>> expect;
};

std::map<std::string, std::vector<u32>> Values(std::istringstream& fields) {
    std::map<std::string, std::vector<u32>> values;
    for (std::string field; fields >> field;) {
        const size_t eq = field.find('=');
        std::istringstream items{field.substr(eq + 1)};
        for (std::string item; std::getline(items, item, ',');) {
            values[field.substr(0, eq)].push_back(static_cast<u32>(std::stoul(item, nullptr, 16)));
        }
    }
    return values;
}

std::map<std::string, LlcProgram> LlcPrograms() {
    std::map<std::string, LlcProgram> programs;
    std::ifstream file{KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/translate/data/llc_programs.txt"};
    LlcProgram* current = nullptr;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields{line};
        std::string kind;
        fields >> kind;
        if (kind == "program") {
            std::string name;
            fields >> name;
            current = &programs[name];
            fields >> current->stage;
        } else if (kind == "code") {
            for (std::string word; fields >> word;) {
                current->code.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
            }
        } else if (kind == "input") {
            current->inputs = Values(fields);
        } else if (kind == "expect") {
            current->expect = Values(fields);
        }
    }
    return programs;
}

TEST(ExportConformance, InterpolatedSampledColourIsExportedToEveryTexel) {
    Harness harness;
    ASSERT_TRUE(harness.Ready());
    const LlcProgram program = LlcPrograms().at("ps_sample_interp_export");
    const std::vector<u32>& attr0 = program.inputs.at("attr0");
    const std::vector<u32>& texel = program.inputs.at("texel");
    const std::vector<u32>& mrt0 = program.expect.at("mrt0");

    DrawJob job;
    job.name = "ps_sample_interp_export";
    std::ostringstream vertex;
    vertex << "#version 450\nlayout(location = 0) out vec4 attr0;\nvoid main() {\n"
              "    vec2 p = vec2((gl_VertexIndex & 1) * 4.0 - 1.0, (gl_VertexIndex & 2) * 2.0 - 1.0);\n"
              "    gl_Position = vec4(p, 0.5, 1.0);\n    attr0 = uintBitsToFloat(uvec4("
           << attr0[0] << "u, " << attr0[1] << "u, " << attr0[2] << "u, " << attr0[3] << "u));\n}\n";
    job.vertex_spirv = Backend::SPIRV::Test::Glsl("vert", vertex.str());
    ASSERT_FALSE(job.vertex_spirv.empty());
    job.fragment.emplace();
    job.fragment->code = program.code;
    // The T# of a one-texel image in s[0:7], a point sampler in s[8:11].
    AmdGpu::Image t{};
    t.base_address = TexelAddress >> 8;
    t.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
    t.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    t.dst_sel_x = 4;
    t.dst_sel_y = 5;
    t.dst_sel_z = 6;
    t.dst_sel_w = 7;
    t.type = AmdGpu::ImageType::Color2D;
    std::memcpy(job.fragment->user_data.data(), &t, sizeof(t));
    std::vector<u8> texel_bytes(16);
    std::memcpy(texel_bytes.data(), texel.data(), 16);
    job.images.push_back({TexelAddress, Rgba32Float, 1, 1, texel_bytes});
    job.fragment_runtime = Harness::FragmentRuntime();
    job.fragment_runtime.hw.fs.addr_flags = 2; // the perspective centre, as the program's metadata enables
    job.fragment_runtime.hw.fs.en_flags = 2;
    job.fragment_runtime.hw.fs.num_inputs = 1;
    Compiled compiled;
    ASSERT_TRUE(harness.Run(job, nullptr, &compiled));
    EXPECT_EQ(compiled.info->mrt_mask, 1);
    ASSERT_EQ(job.color.size(), job.size * job.size * 4);
    for (u32 i = 0; i < job.size * job.size; ++i) {
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_EQ(job.color[4 * i + c], mrt0[c]) << "texel " << i << " component " << c;
        }
    }
}

/// Whether the centre of pixel (x, y) of a `size` target lies inside the triangle of the clip
/// positions `pos` (x, y, z, w each); false within `margin` of an edge, where rules differ.
int Coverage(const std::array<std::array<float, 4>, 3>& pos, u32 size, u32 x, u32 y) {
    std::array<std::array<float, 2>, 3> p;
    for (u32 v = 0; v < 3; ++v) {
        p[v] = {(pos[v][0] / pos[v][3] + 1.0f) * 0.5f * size, (pos[v][1] / pos[v][3] + 1.0f) * 0.5f * size};
    }
    const float cx = x + 0.5f;
    const float cy = y + 0.5f;
    const auto edge = [&](u32 a, u32 b) {
        return (p[b][0] - p[a][0]) * (cy - p[a][1]) - (p[b][1] - p[a][1]) * (cx - p[a][0]);
    };
    const std::array<float, 3> e{edge(0, 1), edge(1, 2), edge(2, 0)};
    constexpr float Margin = 0.05f;
    if (std::fabs(e[0]) < Margin || std::fabs(e[1]) < Margin || std::fabs(e[2]) < Margin) {
        return -1;
    }
    return (e[0] > 0 && e[1] > 0 && e[2] > 0) || (e[0] < 0 && e[1] < 0 && e[2] < 0) ? 1 : 0;
}

/// A draw of the llc vertex program that fetches each vertex's position (and parameter) from a
/// buffer of four floats per vertex: `vertices`, twelve words.
DrawJob FetchedTriangle(const LlcProgram& program, const std::vector<u32>& vertices) {
    DrawJob job;
    job.name = "vs_fetch_position_param";
    job.vertex.emplace();
    job.vertex->code = program.code;
    job.vertex_runtime = Harness::VertexRuntime();
    AmdGpu::Buffer v{};
    v.base_address = VertexAddress;
    v.stride = 16;
    v.num_records = 3;
    v.dst_sel_x = 4;
    v.dst_sel_y = 5;
    v.dst_sel_z = 6;
    v.dst_sel_w = 7;
    v.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
    v.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    std::memcpy(job.vertex->user_data.data(), &v, sizeof(v));
    std::vector<u8> bytes(vertices.size() * 4);
    std::memcpy(bytes.data(), vertices.data(), bytes.size());
    job.buffers.push_back({VertexAddress, bytes});
    return job;
}

TEST(ExportConformance, FetchedVertexPositionsAndParametersReachTheRasterizer) {
    Harness harness;
    ASSERT_TRUE(harness.Ready());
    const LlcProgram program = LlcPrograms().at("vs_fetch_position_param");
    const std::vector<u32>& vertices = program.inputs.at("vertices");
    ASSERT_EQ(program.inputs.at("count").at(0), 3u);

    DrawJob job = FetchedTriangle(program, vertices);
    // The provoking (first) vertex's parameter 0 fills the triangle.
    job.fragment_spirv = Backend::SPIRV::Test::Glsl(
        "frag", "#version 450\nlayout(location = 0) flat in vec4 p;\nlayout(location = 0) out vec4 c;\n"
                "void main() { c = p; }\n");
    ASSERT_FALSE(job.fragment_spirv.empty());
    job.size = 8;
    ASSERT_TRUE(harness.Run(job));

    std::array<std::array<float, 4>, 3> pos;
    for (u32 vertex = 0; vertex < 3; ++vertex) {
        const std::vector<u32>& words = program.expect.at("pos0@" + std::to_string(vertex));
        for (u32 c = 0; c < 4; ++c) {
            pos[vertex][c] = std::bit_cast<float>(words[c]);
        }
    }
    const std::vector<u32>& param0 = program.expect.at("param0@0");
    u32 inside = 0;
    for (u32 y = 0; y < job.size; ++y) {
        for (u32 x = 0; x < job.size; ++x) {
            const int covered = Coverage(pos, job.size, x, y);
            if (covered < 0) {
                continue;
            }
            inside += covered;
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_EQ(job.color[4 * (y * job.size + x) + c], covered ? param0[c] : 0u)
                    << "pixel " << x << "," << y << " component " << c;
            }
        }
    }
    EXPECT_GT(inside, 0u);
    EXPECT_LT(inside, job.size * job.size) << "the triangle covers part of the target";
}

TEST(ExportConformance, UserClipPlanesClipTheTriangleWhereTheyAreEnabled) {
    Harness harness;
    ASSERT_TRUE(harness.Ready());
    const LlcProgram program = LlcPrograms().at("vs_fetch_position_param");
    // A triangle over the whole target.
    const auto f = [](float value) { return std::bit_cast<u32>(value); };
    const std::vector<u32> vertices{
        f(-1), f(-1), f(0.5f), f(1), // x, y, z, w of each vertex
        f(3),  f(-1), f(0.5f), f(1),
        f(-1), f(3),  f(0.5f), f(1),
    };
    const std::vector<u32> fragment = Backend::SPIRV::Test::Glsl(
        "frag", "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n");
    ASSERT_FALSE(fragment.empty());
    // Plane 0 keeps the left half (x <= 0), plane 2 the top half (y <= 0); plane 1 would clip
    // everything, and is never enabled.
    std::array<float, 24> planes{};
    planes[0] = -1.0f;
    planes[4 + 3] = -1.0f;
    planes[8 + 1] = -1.0f;
    struct Case {
        u32 mask;
        bool left_only;
        bool top_only;
    };
    for (const Case c : {Case{0, false, false}, Case{0b000001, true, false}, Case{0b000100, false, true},
                         Case{0b000101, true, true}}) {
        SCOPED_TRACE(c.mask);
        DrawJob job = FetchedTriangle(program, vertices);
        job.vertex_runtime.hw.vs.user_clip_plane_mask = c.mask;
        job.clip_planes = planes;
        job.fragment_spirv = fragment;
        job.size = 8;
        ASSERT_TRUE(harness.Run(job));
        u32 drawn = 0;
        for (u32 y = 0; y < job.size; ++y) {
            for (u32 x = 0; x < job.size; ++x) {
                const bool left = x < job.size / 2;
                const bool top = y < job.size / 2;
                const bool kept = (left || !c.left_only) && (top || !c.top_only);
                const u32 texel = job.color[4 * (y * job.size + x)];
                EXPECT_EQ(texel, kept ? f(1.0f) : 0u) << "pixel " << x << "," << y;
                drawn += texel != 0 ? 1 : 0;
            }
        }
        EXPECT_EQ(drawn, job.size * job.size / (c.left_only ? 2 : 1) / (c.top_only ? 2 : 1));
    }
}

} // namespace export_conformance_test
} // namespace Shader::Conformance
