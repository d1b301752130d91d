// The llc-15 programs of data/llc_programs.txt (a fragment program that interpolates, samples and
// exports with the valid mask; a vertex program that fetches and exports a position and a
// parameter), translated whole and run on the wave evaluator with the file's inputs: each gives the
// exports the generator derived from its LLVM IR.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace llc_program_test {

using IR::Test::Lane;

struct Program {
    std::string name;
    std::string stage;
    std::map<std::string, std::string> header;
    std::vector<u32> words;
    std::map<std::string, std::vector<u32>> inputs;
    std::map<std::string, std::vector<u32>> expect;
};

std::map<std::string, std::vector<u32>> ParseValues(std::istringstream& fields) {
    std::map<std::string, std::vector<u32>> values;
    for (std::string field; fields >> field;) {
        const size_t eq = field.find('=');
        std::vector<u32>& list = values[field.substr(0, eq)];
        std::istringstream items{field.substr(eq + 1)};
        for (std::string item; std::getline(items, item, ',');) {
            list.push_back(static_cast<u32>(std::stoul(item, nullptr, 16)));
        }
    }
    return values;
}

std::vector<Program> LoadPrograms() {
    std::vector<Program> programs;
    std::ifstream file{KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/translate/data/llc_programs.txt"};
    EXPECT_TRUE(file) << "no program file";
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields{line};
        std::string kind;
        fields >> kind;
        if (kind == "program") {
            programs.emplace_back();
            fields >> programs.back().name >> programs.back().stage;
            for (const auto& [key, value] : ParseValues(fields)) {
                programs.back().header[key] = std::to_string(value.at(0));
            }
        } else if (kind == "code") {
            for (std::string word; fields >> word;) {
                programs.back().words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
            }
        } else if (kind == "input") {
            programs.back().inputs = ParseValues(fields);
        } else if (kind == "expect") {
            programs.back().expect = ParseValues(fields);
        }
    }
    return programs;
}

Lane Texel(const std::vector<u32>& values, size_t first = 0) {
    return {values.at(first), values.at(first + 1), values.at(first + 2), values.at(first + 3)};
}

TEST(LlcPrograms, EachExportsWhatItsIrComputes) {
    const std::vector<Program> programs = LoadPrograms();
    ASSERT_EQ(programs.size(), 2u);
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        const bool fragment = program.stage == "fs";
        TranslateFixture f{fragment ? HwStage::Fragment : HwStage::Vertex,
                           fragment ? SwStage::Fragment : SwStage::Vertex};
        std::map<std::pair<IR::Attribute, u32>, u32> expected;
        if (fragment) {
            f.runtime_info.hw.fs.addr_flags = static_cast<u32>(std::stoul(program.header.at("addr_flags")));
            PsColorBuffer& cb = f.runtime_info.hw.fs.color_buffers[0];
            cb.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
            cb.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
            cb.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
            cb.swizzle = {{{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
                            AmdGpu::CompSwizzle::Alpha}}};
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
        f.Run();
        EXPECT_EQ(f.wave.killed, 0u);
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

} // namespace llc_program_test
} // namespace Shader::Gcn::Test
