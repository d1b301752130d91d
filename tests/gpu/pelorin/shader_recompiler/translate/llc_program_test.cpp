// The llc-15 programs of data/llc_programs.txt (a fragment program that interpolates, samples and
// exports with the valid mask; a vertex program that fetches and exports a position and a
// parameter; two fragment programs that interpolate a quarter pixel to the right), translated
// whole (fragment programs with their prologue, SSA form and the interpolation resolved) and run
// on the wave evaluator with the file's inputs: each gives the exports the generator derived from
// its LLVM IR. The programs that interpolate at their own barycentrics run on a host with
// per-vertex inputs, and stop, naming the shader and the instruction, on a host without them.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <string>
#include <vector>

#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "llc_programs.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace llc_program_test {

using IR::Test::Lane;
using Shader::Test::LlcProgram;
using Shader::Test::LoadLlcPrograms;

Lane Texel(const std::vector<u32>& values, size_t first = 0) {
    return {values.at(first), values.at(first + 1), values.at(first + 2), values.at(first + 3)};
}

/// The fragment program's fixture: its first colour target 32-bit float RGBA.
void FragmentTarget(TranslateFixture& f, const LlcProgram& program) {
    f.runtime_info.hw.fs.addr_flags = static_cast<u32>(std::stoul(program.header.at("addr_flags")));
    PsColorBuffer& cb = f.runtime_info.hw.fs.color_buffers[0];
    cb.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
    cb.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
    cb.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    cb.swizzle = {{{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
                    AmdGpu::CompSwizzle::Alpha}}};
}

/// Input attrN@V and the centre barycentrics of each quad lane, for a program that needs vertices.
void VertexInputs(TranslateFixture& f, const LlcProgram& program) {
    for (const auto& [key, values] : program.inputs) {
        if (key.rfind("attr", 0) != 0) {
            continue;
        }
        const size_t at = key.find('@');
        const u32 input = static_cast<u32>(std::stoul(key.substr(4, at - 4)));
        const u32 vertex = static_cast<u32>(std::stoul(key.substr(at + 1)));
        for (u32 c = 0; c < 4; ++c) {
            f.wave.vertex_attributes[{RegAdd(IR::Attribute::Param0, static_cast<int>(input)), c, vertex}].fill(
                values.at(c));
        }
    }
    const std::vector<u32>& center = program.inputs.at("center");
    const auto c = [&](size_t k) { return std::bit_cast<f32>(center.at(k)); };
    for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
        const f32 x = static_cast<f32>(lane & 1);
        const f32 y = static_cast<f32>((lane >> 1) & 1);
        f.wave.attributes[{IR::Attribute::BaryCoordSmooth, 0}][lane] = std::bit_cast<u32>(c(0) + c(1) * x + c(2) * y);
        f.wave.attributes[{IR::Attribute::BaryCoordSmooth, 1}][lane] = std::bit_cast<u32>(c(3) + c(4) * x + c(5) * y);
    }
}

TEST(LlcPrograms, EachExportsWhatItsIrComputes) {
    const std::vector<LlcProgram> programs = LoadLlcPrograms();
    ASSERT_EQ(programs.size(), 4u);
    for (const LlcProgram& program : programs) {
        SCOPED_TRACE(program.name);
        const bool fragment = program.stage == "fs";
        TranslateFixture f{fragment ? HwStage::Fragment : HwStage::Vertex,
                           fragment ? SwStage::Fragment : SwStage::Vertex};
        std::map<std::pair<IR::Attribute, u32>, u32> expected;
        if (fragment && program.PerVertex()) {
            FragmentTarget(f, program);
            f.profile.supports_fragment_shader_barycentric = true;
            VertexInputs(f, program);
        } else if (fragment) {
            FragmentTarget(f, program);
            const std::vector<u32>& attr0 = program.inputs.at("attr0");
            for (u32 c = 0; c < 4; ++c) {
                f.wave.attributes[{IR::Attribute::Param0, c}].fill(attr0[c]);
            }
            const Lane texel = Texel(program.inputs.at("texel"));
            f.wave.resource_read = [texel](IR::Opcode op, const std::vector<Lane>&) {
                EXPECT_EQ(op, IR::Opcode::ImageSampleRaw);
                return texel;
            };
            const std::vector<u32>& mrt0 = program.expect.at("mrt0");
            for (u32 c = 0; c < 4; ++c) {
                expected[{IR::Attribute::RenderTarget0, c}] = mrt0[c];
            }
        } else {
            const std::vector<u32> vertices = program.inputs.at("vertices");
            const u32 count = program.inputs.at("count").at(0);
            f.wave.exec = (u64{1} << count) - 1;
            for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
                f.wave.vgpr[0][lane] = lane;
            }
            f.wave.resource_read = [vertices](IR::Opcode op, const std::vector<Lane>& args) {
                EXPECT_EQ(op, IR::Opcode::LoadBufferFormatF32);
                const u64 index = args.at(1)[0]; // the address's index component
                return index * 4 + 4 <= vertices.size() ? Texel(vertices, index * 4) : Lane{};
            };
        }
        const std::vector<GcnInst> code = DecodeWords(program.words);
        Translator translator{f.info, f.runtime_info, f.profile};
        translator.Translate(f.block, 0, IR::Condition::True, code);
        ASSERT_FALSE(f.info.translation_failed);
        if (fragment) {
            f.ResolveInterpolation(translator, code);
        }
        f.Run();
        EXPECT_EQ(f.wave.killed, 0u);
        if (fragment && program.PerVertex()) {
            // attr0 is read at the program's own barycentrics: from its three vertices.
            EXPECT_EQ(f.info.fs_interpolation[0].primary, Info::Interpolation::Qualifier::PerVertex);
            for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
                const std::vector<u32>& mrt0 = program.expect.at("mrt0@" + std::to_string(lane % 4));
                for (u32 c = 0; c < 4; ++c) {
                    EXPECT_EQ(f.wave.outputs.at({IR::Attribute::RenderTarget0, c})[lane], mrt0[c])
                        << "lane " << lane << " mrt0." << c;
                }
            }
            continue;
        }
        if (fragment) {
            for (const auto& [key, value] : expected) {
                EXPECT_EQ(f.wave.outputs.at(key)[0], value) << "mrt0." << key.second;
            }
            EXPECT_EQ(f.info.mrt_mask, 1);
            EXPECT_EQ(f.info.fs_interpolation[0].primary, Info::Interpolation::Qualifier::Smooth);
            continue;
        }
        for (const auto& [key, values] : program.expect) {
            const size_t at = key.find('@');
            const u32 vertex = static_cast<u32>(std::stoul(key.substr(at + 1)));
            const IR::Attribute attribute =
                key.rfind("pos0", 0) == 0 ? IR::Attribute::Position0 : IR::Attribute::Param0;
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_EQ(f.wave.outputs.at({attribute, c})[vertex], values[c]) << key << "." << c;
            }
        }
    }
}

TEST(LlcProgramsDeathTest, InterpolationAtTheProgramsOwnBarycentricsStopsWithoutPerVertexInputs) {
    // ps_interp_offset_x keeps the moved i and j in v2 and v3; ps_interp_offset writes them over
    // the input registers v0 and v1, where a register-based reading would take the centre's.
    const std::map<std::string, std::string> first_moved = {
        {"ps_interp_offset_x", "v_interp_p1_f32 v2, v2, attr0.x at 0x58"},
        {"ps_interp_offset", "v_interp_p1_f32 v2, v0, attr0.x at 0x58"},
    };
    for (const LlcProgram& program : LoadLlcPrograms()) {
        if (!program.PerVertex()) {
            continue;
        }
        const auto translate = [&program] {
            TranslateFixture f{HwStage::Fragment, SwStage::Fragment};
            FragmentTarget(f, program);
            const std::vector<GcnInst> code = DecodeWords(program.words);
            Translator translator{f.info, f.runtime_info, f.profile};
            translator.Translate(f.block, 0, IR::Condition::True, code);
            f.ResolveInterpolation(translator, code);
        };
        EXPECT_EXIT(translate(), ::testing::ExitedWithCode(23),
                    "Shader fs_0x0000000000001234: " + first_moved.at(program.name) +
                        ": interpolation at barycentrics the program computed needs per-vertex inputs, which this "
                        "GPU lacks")
            << program.name;
    }
}

} // namespace llc_program_test
} // namespace Shader::Gcn::Test
