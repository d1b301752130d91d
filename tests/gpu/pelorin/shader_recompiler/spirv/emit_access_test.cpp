// Context access without a device: what lavapipe cannot run (the AMD explicit-vertex and
// generic barycentrics, patch constants, stencil export, the user-data names) checked through spirv-val and the disassembly, and the fatal
// attributes and opcodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <regex>
#include <string>

#include "emit_fixture.h"
#include "program_builder.h"
#include "spirv_tools.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_access_test {

using IR::Attribute;
using SiritTest::Find;

/// Emits the program that `body` writes into one block, with prologue and epilogue.
Words EmitBody(StageFixture& s, const std::function<void(IR::IREmitter&)>& body) {
    // The builder writes into `s.info`, so every profile, runtime and info setting a test needs
    // has to be on the fixture before this call. The prologue must come before the instructions of
    // `body` and the epilogue after them.
    ProgramBuilder p{s.info};
    IR::Block* block = p.NewBlock();
    IR::IREmitter ir{*block};
    ir.Prologue();
    body(ir);
    ir.Epilogue();
    p.Block(block);
    p.Return();
    // `body` has run by now and is not kept, so a test's lambda may capture its locals by
    // reference.
    return EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
}

// A plain substring search. A needle that ends in "\n" pins the end of the line, so "%u32_id_1\n"
// does not also match "%u32_id_10".
bool Has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Marks all four components of render target 0 as stored, whichever of them the body writes. The
// fixture is returned by value, so each caller can change its own copy.
StageFixture Fragment() {
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    for (u32 c = 0; c < 4; ++c) {
        s.info.stores.Set(Attribute::RenderTarget0, c);
    }
    return s;
}

// Emits the same reads twice, with exactly one of the two barycentric extensions on each time.
// BaryCoordNoPerspCentroid is left out of the list because reading it stops the emission, as the
// fatal rows below check.
TEST(EmitAccess, BarycentricsOfEitherExtensionValidate) {
    const Attribute kinds[] = {Attribute::BaryCoordNoPersp,        Attribute::BaryCoordNoPerspSample,
                               Attribute::BaryCoordSmooth,         Attribute::BaryCoordSmoothCentroid,
                               Attribute::BaryCoordSmoothSample,   Attribute::BaryCoordPullModel};
    for (const bool amd : {false, true}) {
        SCOPED_TRACE(amd ? "explicit vertex parameter" : "fragment shader barycentric");
        StageFixture s = Fragment();
        s.profile.supports_amd_shader_explicit_vertex_parameter = amd;
        s.profile.supports_fragment_shader_barycentric = !amd;
        // Both components of each kind are declared as loaded before the body that reads them is
        // emitted.
        for (const Attribute kind : kinds) {
            s.info.loads.Set(kind, 0);
            s.info.loads.Set(kind, 1);
        }
        const Words code = EmitBody(s, [&](IR::IREmitter& ir) {
            // All twelve reads, six kinds with two components each, are added into one stored
            // value, so each read contributes to the output.
            IR::F32 sum = ir.Imm32(0.0f);
            for (const Attribute kind : kinds) {
                for (u32 comp = 0; comp < 2; ++comp) {
                    sum = ir.FPAdd(sum, ir.GetAttribute(kind, comp));
                }
            }
            ir.SetAttribute(Attribute::RenderTarget0, sum, 0);
        });
        // An assertion rather than an expectation: the text checks below mean something only for a
        // valid module.
        ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
        const std::string text = SiritTest::Disassemble(code);
        if (amd) {
            EXPECT_TRUE(Has(text, "BuiltIn BaryCoordSmoothAMD"));
            // The interpolation functions are extended instructions, which the disassembly shows
            // by name inside an OpExtInst line, without an "Op" prefix. With the AMD extension the
            // centroid weights must come from a built-in instead.
            EXPECT_FALSE(Has(text, "OpInterpolateAtCentroid") || Has(text, "InterpolateAtCentroid"));
        } else {
            // The generic weights put the first one in front: AMD's component 0 is component 1.
            EXPECT_TRUE(Has(text, "InterpolateAtCentroid"));
            EXPECT_TRUE(Has(text, "InterpolateAtSample"));
            // Rules out each AMD name at once, whether of a built-in, a capability or an
            // extension.
            EXPECT_FALSE(Has(text, "AMD"));
        }
    }
}

/// The disassembly's name of the variable decorated with `builtin`.
std::string BuiltinName(const std::string& text, const std::string& builtin) {
    // The newline after the name keeps a built-in from matching a longer one that starts the same
    // way, as BaryCoordSmooth would match BaryCoordSmoothAMD.
    const std::regex decoration{"OpDecorate (%[A-Za-z0-9_]+) BuiltIn " + builtin + "\n"};
    std::smatch match;
    // Ids start with a percent sign, so "(none)" put into a needle as an operand matches nothing
    // and the caller's check fails with the text printed.
    return std::regex_search(text, match, decoration) ? match[1].str() : std::string{"(none)"};
}

TEST(EmitAccess, PatchComponentsAndLevels) {
    StageFixture s{HwStage::Hull, SwStage::TessellationControl};
    s.runtime.sw.tcs.num_input_control_points = 3;
    s.runtime.sw.tcs.num_threads = 3;
    s.runtime.sw.tcs.hs_output_base = 0x100;
    s.info.stores_tess_level_outer = true;
    s.info.stores_tess_level_inner = true;
    // Bit 1 stands for the second patch variable. Patch component 5 falls there, since 5 / 4 = 1
    // picks the variable and 5 % 4 = 1 its component.
    s.info.uses_patches = 1u << 1;
    const Words code = EmitBody(s, [](IR::IREmitter& ir) {
        ir.SetPatch(IR::Patch::TessellationLodInteriorV, ir.Imm32(2.0f));
        ir.SetPatch(IR::Patch::TessellationLodBottom, ir.Imm32(3.0f));
        // Reads and writes the same component, which gives two access chains of the same form; the
        // count at the end of the test relies on it.
        ir.SetPatch(IR::PatchComponent(5), ir.FPAdd(ir.GetPatch(IR::PatchComponent(5)), ir.Imm32(1.0f)));
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    const std::string text = SiritTest::Disassemble(code);
    // Inner level 1, outer level 3, and component 1 of the second patch variable, read and written.
    EXPECT_TRUE(Has(text, "OpAccessChain %output_f32 " + BuiltinName(text, "TessLevelInner") + " %u32_id_1\n"))
        << text;
    EXPECT_TRUE(Has(text, "OpAccessChain %output_f32 " + BuiltinName(text, "TessLevelOuter") + " %u32_id_3\n"))
        << text;
    const std::regex component{"OpAccessChain %output_f32 %patch_out1 %u32_id_1\n"};
    // The distance from the first match to the end iterator is the number of matches: one for the
    // read and one for the write.
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), component), std::sregex_iterator()), 2)
        << text;
}

// The module must validate either way. Without the extension the write has to leave no trace, so
// the comparison checks both that the conversion appears when supported and that it is absent
// otherwise.
TEST(EmitAccess, StencilReferenceNeedsTheExportExtension) {
    for (const bool export_supported : {false, true}) {
        StageFixture s = Fragment();
        s.info.stores.Set(Attribute::StencilRef, 0);
        s.profile.supports_shader_stencil_export = export_supported;
        const Words code = EmitBody(s, [](IR::IREmitter& ir) {
            // Attributes are written as f32, so the integer 7 travels as its bit pattern; the
            // export then needs a bitcast to a signed integer, which is what the check below looks
            // for.
            ir.SetAttribute(Attribute::StencilRef, ir.BitCast<IR::F32>(ir.Imm32(7u)), 0);
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
        const std::string text = SiritTest::Disassemble(code);
        EXPECT_EQ(Has(text, "OpBitcast %i32_id"), export_supported);
    }
}

// The guest buffer is added first, which makes it the buffer 0 that the stores of the tests name.
StageFixture ComputeWithFlatBuffer() {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    s.AddBuffer(BufferType::Flatbuf, IR::Type::U32, false);
    return s;
}

/// A ReadConst of a two-dword base and dword offset 3, with the recorded flat-buffer dword.
IR::U32 ReadConst(IR::IREmitter& ir, u32 recorded) {
    const IR::Value base = ir.CompositeConstruct(ir.Imm32(0x1000u), ir.Imm32(0u));
    const IR::U32 value = ir.ReadConst(base, ir.Imm32(3u));
    // The recorded dword is kept in the flags of the instruction behind the value, so it can be
    // set only once the instruction exists. A value of 0 counts as unrecorded in the direct-memory
    // test below.
    value.Inst()->SetFlags(recorded);
    return value;
}

// Each value is stored to its own dword of the guest buffer, so both loads have a use.
TEST(EmitAccess, UserDataAndRecordedConstantsAreFlatBufferLoads) {
    StageFixture s = ComputeWithFlatBuffer();
    const Words code = EmitBody(s, [](IR::IREmitter& ir) {
        ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), ir.GetUserData(IR::ScalarReg::S5), {});
        ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(1u), ReadConst(ir, 77), {});
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    const std::string text = SiritTest::Disassemble(code);
    EXPECT_TRUE(Has(text, "%ud_5 = OpLoad %u32_id"));
    // The recorded dword 77 must be the index, not the dword offset 3 given to the ReadConst.
    EXPECT_TRUE(Has(text, "%u32_id_0 %u32_id_77\n")) << text;
    // A call would mean that the constant was read at run time instead of from the flat buffer.
    EXPECT_FALSE(Has(text, "OpFunctionCall"));
}

TEST(EmitAccessDeathTest, DirectMemoryReadsUnrecordedConstantsThroughThePageTable) {
    // A fresh process, so that the setting is read with the variable set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process and reports through its exit code: 10 for a valid module that
    // calls the dynamic read, 11 for a valid one without the call, 12 for an invalid one.
    const auto emit = [](u32 recorded) {
        setenv("KQ_DIRECT_MEMORY_ACCESS", "1", 1);
        StageFixture s = ComputeWithFlatBuffer();
        s.info.uses_dma = true;
        s.info.readconst_types = Info::ReadConstType::Dynamic;
        // Both direct-memory buffers are added after the guest buffer, which therefore stays
        // buffer 0 for the store.
        s.AddBuffer(BufferType::BdaPagetable, IR::Type::U64, false);
        s.AddBuffer(BufferType::FaultBuffer, IR::Type::U32, true);
        const Words code = EmitBody(s, [&](IR::IREmitter& ir) {
            ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(1u), ReadConst(ir, recorded), {});
        });
        const std::string text = SiritTest::Disassemble(code);
        const bool called = Has(text, "OpFunctionCall %u32_id %read_const_dynamic");
        std::exit(SiritTest::Validates(code) ? (called ? 10 : 11) : 12);
    };
    EXPECT_EXIT(emit(0), testing::ExitedWithCode(10), "");
    // A recorded offset keeps the flat-buffer copy.
    EXPECT_EXIT(emit(77), testing::ExitedWithCode(11), "");
}

// ---- Fatal attributes and opcodes ----

TEST(EmitAccessDeathTest, ImpossibleAccessesStop) {
    using Make = std::function<StageFixture()>;
    // The rows hold functions that build a fixture, not fixtures, so each row starts from a fresh
    // one.
    const Make compute = [] { return StageFixture{HwStage::Compute, SwStage::Compute}; };
    const Make fragment = [] { return Fragment(); };
    // `message` is a pattern searched for in the standard error of the child process, so it needs
    // to hold only part of the output.
    const struct {
        const char* what;
        Make stage;
        std::function<void(IR::IREmitter&)> body;
        const char* message;
    } rows[] = {
        {"position outside geometry", compute, [](IR::IREmitter& ir) { (void)ir.GetAttribute(Attribute::Position0, 0, 0); },
         "Assertion Failed!"},
        {"pull-model w component", fragment,
         [](IR::IREmitter& ir) { (void)ir.GetAttribute(Attribute::BaryCoordPullModel, 3); },
         "Invalid BaryCoordPullModel component 3"},
        {"no-perspective centroid", fragment,
         [](IR::IREmitter& ir) { (void)ir.GetAttribute(Attribute::BaryCoordNoPerspCentroid, 0); },
         "Unreachable code!\nRead attribute BaryCoordNoPerspCentroid"},
        {"global invocation id", compute,
         [](IR::IREmitter& ir) { (void)ir.GetAttributeU32(Attribute::GlobalInvocationId); },
         "Unreachable code!\nRead U32 attribute GlobalInvocationId"},
        {"invocation id in compute", compute,
         [](IR::IREmitter& ir) { (void)ir.GetAttributeU32(Attribute::InvocationId); }, "Assertion Failed!"},
        {"boolean position", fragment,
         [](IR::IREmitter& ir) { (void)ir.GetAttributeU1(Attribute::Position0); },
         "Unreachable code!\nUnsupported U1 attribute Position0"},
        {"boolean component 1", fragment,
         [](IR::IREmitter& ir) { (void)ir.GetAttributeU1(Attribute::IsFrontFace, 1); }, "Assertion Failed!"},
        {"write of the fragment coordinate", fragment,
         [](IR::IREmitter& ir) { ir.SetAttribute(Attribute::FragCoord, ir.Imm32(1.0f), 0); },
         "Unreachable code!\nWrite attribute FragCoord"},
        {"parameter without components", compute,
         [](IR::IREmitter& ir) { ir.SetAttribute(Attribute::Param3, ir.Imm32(1.0f), 0); }, "Assertion Failed!"},
        {"formatted buffer load", compute,
         [](IR::IREmitter& ir) {
             // Appended straight to the block, so that the opcode reaches the emission with just
             // these two arguments.
             ir.block->AppendNewInst(IR::Opcode::LoadBufferFormatF32, {ir.Imm32(0u), ir.Imm32(0u)});
         },
         "Unreachable code!\nSPIR-V instruction"},
    };
    for (const auto& row : rows) {
        StageFixture s = row.stage();
        s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
        // The emission runs in a child process that has to exit with code 23 and print the row's
        // message; ending by a signal, or returning normally, fails the row.
        EXPECT_EXIT(EmitBody(s, row.body), testing::ExitedWithCode(23), row.message) << row.what;
    }
}

} // namespace emit_access_test
} // namespace Shader::Backend::SPIRV::Test
