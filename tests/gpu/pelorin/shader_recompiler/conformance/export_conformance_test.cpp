// The llc-compiled fragment program of translate/data/llc_programs.txt (interpolation, a sample
// and a colour export) recompiled and drawn on lavapipe through the conformance harness, with a
// vertex stage of the test's own that passes the program's input attribute: every texel of the
// target holds the export the program's IR computes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gcn_harness.h"
#include "glsl.h"

namespace Shader::Conformance {
namespace {

constexpr u64 TexelAddress = 0x100000;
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
    job.fragment.code = program.code;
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
    std::memcpy(job.fragment.user_data.data(), &t, sizeof(t));
    std::vector<u8> texel_bytes(16);
    std::memcpy(texel_bytes.data(), texel.data(), 16);
    job.images.push_back({TexelAddress, Rgba32Float, 1, 1, texel_bytes});
    job.fragment_runtime = Harness::FragmentRuntime();
    job.fragment_runtime.hw.fs.addr_flags = 2; // the perspective centre, as the program's metadata enables
    job.fragment_runtime.hw.fs.en_flags = 2;
    job.fragment_runtime.hw.fs.num_inputs = 1;
    Compiled compiled;
    ASSERT_TRUE(harness.Run(job, &compiled));
    EXPECT_EQ(compiled.info->mrt_mask, 1);
    ASSERT_EQ(job.color.size(), job.size * job.size * 4);
    for (u32 i = 0; i < job.size * job.size; ++i) {
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_EQ(job.color[4 * i + c], mrt0[c]) << "texel " << i << " component " << c;
        }
    }
}

} // namespace
} // namespace Shader::Conformance
