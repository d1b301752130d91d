// Exports, assembled by llvm-mc-15 -arch=amdgcn -mcpu=bonaire: colour targets reformatted for the
// bound colour buffer, MRTZ, positions routed by the output map and parameters, run on the wave
// evaluator.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "shader_recompiler/ir/export_position.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace export_test {

using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::NumberConversion;
using AmdGpu::NumberFormat;
using AmdGpu::ShaderExportFormat;
using IR::Attribute;

// First dword of an export: bits 0 to 3 enable components, bits 4 to 9 name the target, bit 10 is
// compr, bit 11 done and bit 12 vm. In 0xF80000DF the low byte splits into mask 0xF and target 13,
// pos1; 0xF8000203 has mask 0b0011 and target 32, param0.
constexpr u32 ExpMrt0 = 0xF800000F;     // exp mrt0 v0, v1, v2, v3
constexpr u32 ExpMrt0Vm = 0xF800180F;   // exp mrt0 v0, v1, v2, v3 done vm
constexpr u32 ExpMrt1 = 0xF800001F;     // exp mrt1 v0, v1, v2, v3
constexpr u32 ExpMrt0Compr = 0xF800040F; // exp mrt0 v0, v0, v1, v1 compr
constexpr u32 ExpMrtz = 0xF8000083;     // exp mrtz v0, v1, off, off
constexpr u32 ExpMrtzCompr = 0xF8000485; // exp mrtz v0, v0, v1, v1 compr, enable mask patched to 0b0101
constexpr u32 ExpPos0 = 0xF80008CF;     // exp pos0 v0, v1, v2, v3 done
constexpr u32 ExpPos1 = 0xF80000DF;     // exp pos1 v4, v5, v6, v7
constexpr u32 ExpParam0 = 0xF8000203;   // exp param0 v0, v1, off, off
// Second dword: one VGPR number per byte, the lowest byte being the first source, so 0x03020100
// names v0, v1, v2, v3 in that order.
constexpr u32 Srcs0123 = 0x03020100;
constexpr u32 Srcs4567 = 0x07060504;
// For compressed exports, where one register carries two halves. The two low bytes name the
// registers, v0 and v1; the upper two bytes stay zero.
constexpr u32 Srcs0101 = 0x00000100;

u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

// Packs two half floats into one register, the first component in the low 16 bits. Halves(1.0f,
// 2.0f) is 0x3C00 | 0x4000 << 16 = 0x40003C00.
u32 Halves(f32 low, f32 high) {
    return std::bit_cast<u16>(static_cast<_Float16>(low)) | (u32{std::bit_cast<u16>(static_cast<_Float16>(high))} << 16);
}

// Set runtime_info and profile first, then call Translate, Sources, Run and Outputs in that order.
// The translator works from the settings while it builds the block, so they must be in place
// before Translate; register values matter first at Run.
struct ExportFixture : TranslateFixture {
    explicit ExportFixture(HwStage hw = HwStage::Fragment, SwStage sw = SwStage::Fragment) : TranslateFixture{hw, sw} {}

    void Translate(const std::vector<u32>& words) {
        const std::vector<GcnInst> code = DecodeWords(words);
        Translator translator{info, runtime_info, profile};
        translator.Translate(block, 0, IR::Condition::True, code);
    }

    /// The values in v0..v3, every lane.
    void Sources(std::array<u32, 4> values, u32 first = 0) {
        // Four registers are written whatever the case lists: a case with two values zero-fills
        // the rest of its array, so v2 and v3 become 0. With first = 4 the values land in v4 to
        // v7.
        for (u32 i = 0; i < 4; ++i) {
            wave.SetVgprAllLanes(first + i, values[i]);
        }
    }

    PsColorBuffer& ColorBuffer(u32 index, ShaderExportFormat format, DataFormat dfmt = DataFormat::Format32_32_32_32,
                               NumberFormat nfmt = NumberFormat::Float) {
        PsColorBuffer& cb = runtime_info.hw.fs.color_buffers[index];
        cb.export_format = static_cast<u32>(format);
        cb.data_format = static_cast<u32>(dfmt);
        cb.num_format = static_cast<u32>(nfmt);
        // Starts from the identity order. The reference returned below lets a case replace the
        // swizzle or set the number conversion after this call.
        cb.swizzle = {{{CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::Alpha}}};
        return cb;
    }

    /// The written outputs of lane 0, (attribute, component) to bits.
    std::map<std::pair<Attribute, u32>, u32> Outputs() const {
        std::map<std::pair<Attribute, u32>, u32> outputs;
        for (const auto& [key, lanes] : wave.outputs) {
            // Sources gives all lanes the same values, so lane 0 can stand for the rest. A
            // component that was not written has no key, which makes a map comparison fail on
            // extra writes as well as on missing ones.
            outputs[key] = lanes[0];
        }
        return outputs;
    }
};

using Outputs = std::map<std::pair<Attribute, u32>, u32>;

TEST(Export, ValidMaskDiscardsTheLanesOutsideExecInFragmentShadersOnly) {
    ExportFixture fs;
    fs.ColorBuffer(0, ShaderExportFormat::ABGR_32);
    fs.Translate({ExpMrt0Vm, Srcs0123});
    // Checks the order inside the block: reading exec is the first step of the discard, so finding
    // it at the front shows that the lanes are dropped before an output is stored.
    ASSERT_EQ(fs.block->front().GetOpcode(), IR::Opcode::GetExec) << "the discard comes before the colour writes";
    // Alternating bytes of active and inactive lanes; the discard should kill the complement,
    // 0xFF00FF00FF00FF00. Exec can be set after translation because the block reads it when it
    // runs.
    fs.wave.exec = 0x00FF00FF00FF00FFull;
    fs.Run();
    EXPECT_EQ(fs.wave.killed, ~fs.wave.exec);
    EXPECT_EQ(fs.wave.outputs.size(), 4u);

    ExportFixture vs{HwStage::Vertex, SwStage::Vertex};
    // The same word as ExpPos0 with bit 12, vm, added: 0x8CF + 0x1000 = 0x18CF.
    vs.Translate({0xF80018CF, Srcs0123}); // exp pos0 v0, v1, v2, v3 done vm
    // Leaves 63 lanes outside exec, so a discard wrongly emitted for the vertex stage would show
    // up in killed.
    vs.wave.exec = 1;
    vs.Run();
    EXPECT_EQ(vs.wave.killed, 0u);
    for (const IR::Inst& inst : *vs.block) {
        EXPECT_NE(inst.GetOpcode(), IR::Opcode::DiscardCond);
    }
}

TEST(Export, ColourTargetsFollowTheBoundBuffersFormatSwizzleAndConversion) {
    // Held as a bit pattern because the outputs are compared bit for bit, so the expected
    // subtraction has to use exactly this constant.
    const f32 fixup = std::bit_cast<f32>(0x37039605u);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<u32> words;
        std::array<u32, 4> sources;
        std::function<void(ExportFixture&)> setup;
        Outputs expected;
        // Bit n stands for render target n: 0b1 for MRT0, 0b10 for MRT1. Depth, stencil and sample
        // mask exports leave it at 0.
        u8 mrt_mask;
    };
    const auto rt = [](u32 target, u32 comp) { return std::pair{Attribute::RenderTarget0 + target, comp}; };
    const Case cases[] = {
        {"swizzle (Blue, Green, Red, Alpha)", {ExpMrt0, Srcs0123}, {Bits(1), Bits(2), Bits(3), Bits(4)},
         [](ExportFixture& f) {
             // Output 0 takes the third source and output 2 the first, so 1, 2, 3, 4 comes out as
             // 3, 2, 1, 4.
             f.ColorBuffer(0, ShaderExportFormat::ABGR_32).swizzle = {
                 {{CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red, CompSwizzle::Alpha}}};
         },
         {{rt(0, 0), Bits(3)}, {rt(0, 1), Bits(2)}, {rt(0, 2), Bits(1)}, {rt(0, 3), Bits(4)}}, 0b1},
        {"GR_32 keeps the first two", {ExpMrt0, Srcs0123}, {Bits(1), Bits(2), Bits(3), Bits(4)},
         [](ExportFixture& f) { f.ColorBuffer(0, ShaderExportFormat::GR_32); },
         {{rt(0, 0), Bits(1)}, {rt(0, 1), Bits(2)}}, 0b1},
        {"AR_32 keeps red and alpha", {ExpMrt0, Srcs0123}, {Bits(1), Bits(2), Bits(3), Bits(4)},
         [](ExportFixture& f) { f.ColorBuffer(0, ShaderExportFormat::AR_32); },
         {{rt(0, 0), Bits(1)}, {rt(0, 3), Bits(4)}}, 0b1},
        {"dual-source MRT1 uses colour buffer 0", {ExpMrt1, Srcs0123}, {Bits(1), Bits(2), Bits(3), Bits(4)},
         [](ExportFixture& f) {
             // Buffer 1 is deliberately left unset here. R_32 comes from buffer 0 and keeps one
             // component, while the output attribute and the mask bit still belong to target 1.
             f.ColorBuffer(0, ShaderExportFormat::R_32);
             f.runtime_info.hw.fs.dual_source_blending = 1;
         },
         {{rt(1, 0), Bits(1)}}, 0b10},
        {"a Zero format exports nothing but counts the target", {ExpMrt1, Srcs0123},
         {Bits(1), Bits(2), Bits(3), Bits(4)},
         [](ExportFixture& f) { f.ColorBuffer(0, ShaderExportFormat::ABGR_32); }, {}, 0b10},
        {"8-bit unorm with the fix-up", {ExpMrt0, Srcs0123}, {Bits(0.5f), Bits(1.0f), Bits(0.0f), Bits(0.25f)},
         [](ExportFixture& f) {
             // The constant is subtracted from each of the four components without a clamp
             // afterwards, so an input of 0.0 is expected to come out slightly below zero.
             f.ColorBuffer(0, ShaderExportFormat::ABGR_32, DataFormat::Format8_8_8_8, NumberFormat::Unorm);
             f.profile.needs_unorm_fixup = true;
         },
         {{rt(0, 0), Bits(0.5f - fixup)},
          {rt(0, 1), Bits(1.0f - fixup)},
          {rt(0, 2), Bits(0.0f - fixup)},
          {rt(0, 3), Bits(0.25f - fixup)}},
         0b1},
        {"16-bit unorm takes no fix-up", {ExpMrt0, Srcs0123}, {Bits(0.5f), Bits(1.0f), Bits(0.0f), Bits(0.25f)},
         [](ExportFixture& f) {
             // The profile flag is on, as in the case above; the data format alone makes the
             // difference, and the values must pass through with their bits unchanged.
             f.ColorBuffer(0, ShaderExportFormat::ABGR_32, DataFormat::Format16_16_16_16, NumberFormat::Unorm);
             f.profile.needs_unorm_fixup = true;
         },
         {{rt(0, 0), Bits(0.5f)}, {rt(0, 1), Bits(1.0f)}, {rt(0, 2), Bits(0.0f)}, {rt(0, 3), Bits(0.25f)}}, 0b1},
        {"10_11_11 float clamps red, green and blue", {ExpMrt0, Srcs0123},
         {Bits(-1.0f), Bits(1e6f), Bits(nan), Bits(-5.0f)},
         [](ExportFixture& f) {
             // Red -1 is raised to 0, green 1e6 is cut to 65024 and the NaN in blue becomes 0.
             // 65024 = (2 - 1/64) * 32768 is the largest finite float with six mantissa bits and a
             // five-bit exponent. Alpha has no such limit and keeps -5.
             f.ColorBuffer(0, ShaderExportFormat::ABGR_32, DataFormat::Format10_11_11, NumberFormat::Float);
         },
         {{rt(0, 0), Bits(0.0f)}, {rt(0, 1), Bits(65024.0f)}, {rt(0, 2), Bits(0.0f)}, {rt(0, 3), Bits(-5.0f)}},
         0b1},
        {"the buffer's number conversion", {ExpMrt0, Srcs0123}, {Bits(0.5f), Bits(-1.0f), Bits(1.0f), Bits(0.0f)},
         [](ExportFixture& f) {
             // On export this conversion maps x to (x + 1) / 2: 0.5 gives 0.75, -1 gives 0, 1
             // gives 1 and 0 gives 0.5. It is the inverse of the 2x - 1 used when a fetch reads
             // such a format.
             f.ColorBuffer(0, ShaderExportFormat::ABGR_32).num_conversion =
                 static_cast<u32>(NumberConversion::UnormToUbnorm);
         },
         {{rt(0, 0), Bits(0.75f)}, {rt(0, 1), Bits(0.0f)}, {rt(0, 2), Bits(1.0f)}, {rt(0, 3), Bits(0.5f)}}, 0b1},
        {"compressed halves", {ExpMrt0Compr, Srcs0101}, {Halves(1.0f, 2.0f), Halves(3.0f, 4.0f)},
         [](ExportFixture& f) { f.ColorBuffer(0, ShaderExportFormat::ABGR_FP16); },
         {{rt(0, 0), Bits(1.0f)}, {rt(0, 1), Bits(2.0f)}, {rt(0, 2), Bits(3.0f)}, {rt(0, 3), Bits(4.0f)}}, 0b1},
        {"MRTZ depth and stencil", {ExpMrtz, Srcs0123}, {Bits(0.5f), Bits(7.0f)},
         [](ExportFixture& f) {
             f.runtime_info.hw.fs.z_export_format = static_cast<u32>(ShaderExportFormat::GR_32);
             // Bit 0 lets depth through and bit 1 stencil. The stencil value is expected with the
             // register's own bits, 7.0f, and not as the integer 7.
             f.runtime_info.hw.fs.mrtz_mask = 0b0011;
         },
         {{{Attribute::Depth, 0}, Bits(0.5f)}, {{Attribute::StencilRef, 0}, Bits(7.0f)}}, 0},
        {"MRTZ mask drops stencil", {ExpMrtz, Srcs0123}, {Bits(0.5f), Bits(7.0f)},
         [](ExportFixture& f) {
             f.runtime_info.hw.fs.z_export_format = static_cast<u32>(ShaderExportFormat::GR_32);
             // Export word and format match the previous case, so the cleared bit 1 alone removes
             // the stencil output.
             f.runtime_info.hw.fs.mrtz_mask = 0b0001;
         },
         {{{Attribute::Depth, 0}, Bits(0.5f)}}, 0},
        {"compressed MRTZ drops the last half", {ExpMrtzCompr, Srcs0101}, {Halves(0.25f, 7.0f), Halves(3.0f, 9.0f)},
         [](ExportFixture& f) {
             // v0 supplies depth 0.25 from its low half and stencil 7 from its high half; v1
             // supplies the sample mask 3 from its low half. The 9 in the high half of v1 must not
             // reach an output.
             f.runtime_info.hw.fs.z_export_format = static_cast<u32>(ShaderExportFormat::ABGR_FP16);
         },
         {{{Attribute::Depth, 0}, Bits(0.25f)},
          {{Attribute::StencilRef, 0}, Bits(7.0f)},
          {{Attribute::SampleMask, 0}, Bits(3.0f)}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture per case, because both the IR block and mrt_mask collect results across
        // translations.
        ExportFixture f;
        c.setup(f);
        f.Translate(c.words);
        // An ASSERT returns from the whole test, so one failed translation also keeps the later
        // cases from running.
        ASSERT_FALSE(f.info.translation_failed);
        f.Sources(c.sources);
        f.Run();
        EXPECT_EQ(f.Outputs(), c.expected);
        EXPECT_EQ(f.info.mrt_mask, c.mrt_mask);
    }
}

TEST(Export, UnreadComponentsAreNeverFetched) {
    ExportFixture f;
    // The export enables four components but this format takes two, which separates "enabled" from
    // "needed": fetching by the enable mask would give four register reads instead of two.
    f.ColorBuffer(0, ShaderExportFormat::GR_32);
    f.Translate({ExpMrt0, Srcs0123});
    u32 reads = 0;
    for (const IR::Inst& inst : *f.block) {
        reads += inst.GetOpcode() == IR::Opcode::GetVectorRegister ? 1 : 0;
    }
    EXPECT_EQ(reads, 2u);
}

TEST(Export, PositionsFollowTheOutputMapAndParametersAreWrittenAsIs) {
    ExportFixture f{HwStage::Vertex, SwStage::Vertex};
    // Entry 0 describes Position1, one output per component from x to w. Position0 has no entry
    // and goes straight to the position attribute.
    f.runtime_info.hw.vs.outputs[0] = {Output::ClipDist3, Output::None, Output::PointSize, Output::CullDist1};
    ::testing::internal::CaptureStderr();
    // The unmapped component is reported while translating, not while running, so the capture
    // needs to enclose just this call.
    f.Translate({ExpPos0, Srcs0123, ExpPos1, Srcs4567, ExpParam0, Srcs0123});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("The y component of Position1 isn't mapped, skipping"), std::string::npos) << log;
    EXPECT_NE(log.find("Render.Recompiler"), std::string::npos) << log;
    // Small integers serve as raw bit patterns: position and parameter exports are expected to
    // copy bits without a float conversion.
    f.Sources({1, 2, 3, 4});
    f.Sources({5, 6, 7, 8}, 4);
    f.Run();
    // v4 = 5 goes to clip distance 3, v5 = 6 is dropped as unmapped, v6 = 7 becomes the point size
    // and v7 = 8 cull distance 1. Param0 gets two components because its export has the enable
    // mask 0b0011.
    const Outputs expected{
        {{Attribute::Position0, 0}, 1}, {{Attribute::Position0, 1}, 2},   {{Attribute::Position0, 2}, 3},
        {{Attribute::Position0, 3}, 4}, {{Attribute::ClipDistance, 3}, 5}, {{Attribute::PointSize, 0}, 7},
        {{Attribute::CullDistance, 1}, 8}, {{Attribute::Param0, 0}, 1},   {{Attribute::Param0, 1}, 2},
    };
    EXPECT_EQ(f.Outputs(), expected);
    EXPECT_EQ(f.info.mrt_mask, 0);
}

TEST(Export, SpecialOutputsAreDroppedWhileTessellationEmulatesPrimitives) {
    ExportFixture f{HwStage::Vertex, SwStage::Vertex};
    f.runtime_info.hw.vs.outputs[0] = {Output::PointSize, Output::ViewportIndex, Output::RenderTargetIndex,
                                       Output::ClipDist0};
    // With this flag the three special outputs produce a message and no write, while the clip
    // distance mapped to w still passes, so v7 = 8 is the single output left.
    f.runtime_info.sw.vs.tess_emulated_primitive = true;
    ::testing::internal::CaptureStderr();
    f.Translate({ExpPos1, Srcs4567});
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const char* name : {"PointSize", "ViewportIndex", "RenderTargetIndex"}) {
        EXPECT_NE(log.find(std::string{name} + " is exported in vertex shader but tessellation-based primitive "
                                               "emulation is active. Not implemented yet."),
                  std::string::npos)
            << log;
    }
    f.Sources({5, 6, 7, 8}, 4);
    f.Run();
    EXPECT_EQ(f.Outputs(), (Outputs{{{Attribute::ClipDistance, 0}, 8}}));
}

TEST(Export, TheGeometryStagesOutputMapRoutesPositionsTheSameWay) {
    // The ring path calls the routing with the geometry stage's runtime info.
    TranslateFixture f{HwStage::Geometry, SwStage::Geometry};
    HwGeometryRuntimeInfo& gs = f.runtime_info.hw.gs;
    // Index 2 belongs to Position3, following the same "position number minus one" rule as the
    // vertex stage.
    gs.outputs[2] = {Output::ViewportIndex, Output::ClipDist7, Output::CullDist0, Output::RenderTargetIndex};
    IR::IREmitter ir{*f.block};
    for (u32 comp = 0; comp < 4; ++comp) {
        // The two positions are interleaved and use separate ranges, 1 to 4 and 10 to 13, so a
        // value routed through the wrong position's map can be told apart in the result.
        IR::ExportPosition(ir, gs, false, Attribute::Position3, comp, ir.Imm32(static_cast<f32>(comp + 1)));
        IR::ExportPosition(ir, gs, false, Attribute::Position0, comp, ir.Imm32(static_cast<f32>(comp + 10)));
    }
    f.Run();
    const Outputs expected{
        {{Attribute::ViewportIndex, 0}, Bits(1.0f)},  {{Attribute::ClipDistance, 7}, Bits(2.0f)},
        {{Attribute::CullDistance, 0}, Bits(3.0f)},   {{Attribute::RenderTargetIndex, 0}, Bits(4.0f)},
        {{Attribute::Position0, 0}, Bits(10.0f)},     {{Attribute::Position0, 1}, Bits(11.0f)},
        {{Attribute::Position0, 2}, Bits(12.0f)},     {{Attribute::Position0, 3}, Bits(13.0f)},
    };
    // Collected by hand because the plain TranslateFixture used here lacks the Outputs helper of
    // ExportFixture.
    std::map<std::pair<Attribute, u32>, u32> outputs;
    for (const auto& [key, lanes] : f.wave.outputs) {
        outputs[key] = lanes[0];
    }
    EXPECT_EQ(outputs, expected);
}

TEST(ExportDeathTest, UnsupportedFormatsOutputsAndCompressionStop) {
    struct Case {
        const char* what;
        HwStage stage;
        std::vector<u32> words;
        std::function<void(ExportFixture&)> setup;
        // EXPECT_EXIT matches this as a regular expression against stderr. The numbers 4 and 9 in
        // the messages below are the values of ABGR_FP16 and ABGR_32.
        const char* message;
    };
    const Case cases[] = {
        {"edge flag", HwStage::Vertex, {ExpPos1, Srcs4567},
         [](ExportFixture& f) { f.runtime_info.hw.vs.outputs[0][0] = Output::EdgeFlag; },
         "Unreachable code!\nUnhandled output EdgeFlag on attribute Position1"},
        {"compressed parameter", HwStage::Vertex, {0xF800060F, Srcs0101}, // exp param0 v0, v0, v1, v1 compr
         [](ExportFixture&) {}, "Assertion Failed!\nCompressed exports only supported for render targets"},
        {"16-bit format uncompressed", HwStage::Fragment, {ExpMrt0, Srcs0123},
         [](ExportFixture& f) { f.ColorBuffer(0, ShaderExportFormat::ABGR_FP16); },
         "Unreachable code!\nUnimplemented uncompressed export format 4"},
        {"32-bit format compressed", HwStage::Fragment, {ExpMrt0Compr, Srcs0101},
         [](ExportFixture& f) { f.ColorBuffer(0, ShaderExportFormat::ABGR_32); },
         "Unreachable code!\nUnimplemented compressed export format 9"},
    };
    for (const Case& c : cases) {
        // The fixture is built inside the lambda, so construction, setup and translation run in
        // the death test's child process and the stop does not end the test program.
        const auto translate = [&c] {
            ExportFixture f{c.stage, c.stage == HwStage::Vertex ? SwStage::Vertex : SwStage::Fragment};
            c.setup(f);
            f.Translate(c.words);
        };
        EXPECT_EXIT(translate(), testing::ExitedWithCode(23), c.message) << c.what;
    }
}

} // namespace export_test
} // namespace Shader::Gcn::Test
