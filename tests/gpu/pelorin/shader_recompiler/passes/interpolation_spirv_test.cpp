// The llc-15 programs that interpolate a quarter pixel to the right of the centre, through the
// recompiler driver and the SPIR-V back end on hosts with per-vertex inputs (the generic
// barycentric extension, or the AMD explicit-vertex-parameter one): spirv-val accepts each module,
// whose input 0 is declared per vertex and read at the program's own barycentrics.
#include <gtest/gtest.h>

#include <string>

#include "emit_fixture.h"
#include "gpu/pelorin/shader_recompiler/translate/llc_programs.h"
#include "shader_recompiler/recompiler.h"

namespace Shader::Backend::SPIRV::Test {
namespace interpolation_spirv_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(InterpolationSpirv, ProgramsThatInterpolateAtTheirOwnBarycentricsReadTheVertices) {
    u32 compiled = 0;
    for (const Shader::Test::LlcProgram& program : Shader::Test::LoadLlcPrograms()) {
        if (!program.PerVertex()) {
            continue;
        }
        for (const bool amd : {false, true}) {
            SCOPED_TRACE(program.name + (amd ? " with AMD explicit vertex parameters" : " with barycentrics"));
            StageFixture s{HwStage::Fragment, SwStage::Fragment};
            s.profile.supports_amd_shader_explicit_vertex_parameter = amd;
            s.profile.supports_fragment_shader_barycentric = !amd;
            auto& fs = s.runtime.hw.fs;
            fs.addr_flags = static_cast<u32>(std::stoul(program.header.at("addr_flags")));
            fs.en_flags = fs.addr_flags;
            fs.num_inputs = 1;
            fs.num_samples = 1;
            PsColorBuffer& target = fs.color_buffers[0];
            target.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
            target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
            target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
            target.swizzle = {{{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
                                AmdGpu::CompSwizzle::Alpha}}};
            Pools pools;
            const IR::Program ir = TranslateProgram(program.words, pools, s.info, s.runtime, s.profile);
            EXPECT_EQ(s.info.fs_interpolation[0].primary, Info::Interpolation::Qualifier::PerVertex);
            const Words words = EmitSPIRV(s.profile, s.runtime, ir, s.bindings);
            ASSERT_TRUE(SiritTest::Validates(words)) << SiritTest::Disassemble(words);
            const std::string text = SiritTest::Disassemble(words);
            if (amd) {
                EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr0 ExplicitInterpAMD")) << text;
                EXPECT_TRUE(Has(text, "InterpolateAtVertexAMD")) << text;
                EXPECT_TRUE(Has(text, "BuiltIn BaryCoordSmoothAMD")) << text;
            } else {
                EXPECT_TRUE(Has(text, "OpDecorate %fs_in_attr0_p PerVertexKHR")) << text;
                EXPECT_TRUE(Has(text, "BuiltIn BaryCoordKHR")) << text;
            }
            ++compiled;
        }
    }
    EXPECT_EQ(compiled, 4u);
}

} // namespace interpolation_spirv_test
} // namespace Shader::Backend::SPIRV::Test
