// The module emission without a device: execution modes per stage, the fragment loop bound's
// variable, the syntax-list walk's branches, the dispatch's aliases and results, fatal inputs,
// and the two stand-alone helper shaders. Every module goes through spirv-val.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "emit_fixture.h"
#include "program_builder.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "spirv_tools.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_spirv_test {

using IR::Attribute;
using SiritTest::Find;

/// Execution modes of the module's entry point: mode and literal operands.
std::vector<std::vector<u32>> Modes(const Words& words) {
    // Operand 0 of OpExecutionMode is the entry point's id. It is dropped, so each row starts with
    // the mode, followed by its literals: {LocalSize, 8, 4, 2}.
    std::vector<std::vector<u32>> out;
    for (const auto& inst : Find(words, spv::Op::OpExecutionMode)) {
        out.emplace_back(inst.operands.begin() + 1, inst.operands.end());
    }
    return out;
}

// Matches whole rows, so the literals must agree in number, order and value. Asking for LocalSize
// without literals does not find a LocalSize 8 4 2, and a mode that takes none is asked for with
// the default empty list.
bool HasMode(const Words& words, spv::ExecutionMode mode, std::vector<u32> literals = {}) {
    std::vector<u32> want{static_cast<u32>(mode)};
    want.insert(want.end(), literals.begin(), literals.end());
    const auto modes = Modes(words);
    return std::find(modes.begin(), modes.end(), want) != modes.end();
}

/// The interface ids of the entry point (after model, function and the name's words).
std::vector<u32> Interfaces(const Words& words) {
    // More than one entry point is a failed expectation, not a stop; a module without one makes
    // at() throw.
    const auto entries = Find(words, spv::Op::OpEntryPoint);
    EXPECT_EQ(entries.size(), 1u);
    const auto& ops = entries.at(0).operands;
    // The name starts at operand 2 and packs four characters to a word, the first in the lowest
    // byte. The terminating zero is padded with zeros to the end of its word, so the last name
    // word is the first whose top byte is zero. "main" fills one word and needs a second, all-zero
    // one. The ids start one past that last word, hence the + 1 below.
    size_t at = 2;
    while (at < ops.size() && (ops[at] >> 24) != 0) {
        ++at;
    }
    return {ops.begin() + at + 1, ops.end()};
}

size_t CountPrivateVariables(const Words& words) {
    // The operands here include the result type and the result id, which puts the storage class at
    // index 2.
    const auto variables = Find(words, spv::Op::OpVariable);
    return std::count_if(variables.begin(), variables.end(), [](const SiritTest::Inst& inst) {
                             return inst.operands[2] == static_cast<u32>(spv::StorageClass::Private);
                         });
}

/// One block that returns: enough for the stage's declarations and modes.
Words EmitEmpty(StageFixture& s) {
    // Takes the fixture by reference and builds a new program on each call, so a caller can change
    // a runtime field and emit again from the same fixture.
    ProgramBuilder p{s.info};
    IR::Block* block = p.NewBlock();
    IR::IREmitter{*block}.Prologue();
    p.Block(block);
    p.Return();
    return EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
}

// Each stage gets a program with one empty block, so the modes can come from nothing but the
// profile and the runtime info. Where a fixture is emitted twice, the second call shows that the
// mode follows the changed field.
TEST(EmitSpirv, ExecutionModesPerStage) {
    StageFixture cs{HwStage::Compute, SwStage::Compute};
    cs.runtime.hw.cs.workgroup_size = {8, 4, 2};
    Words w = EmitEmpty(cs);
    ASSERT_TRUE(SiritTest::Validates(w));
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::LocalSize, {8, 4, 2}));

    StageFixture fs{HwStage::Fragment, SwStage::Fragment};
    w = EmitEmpty(fs);
    ASSERT_TRUE(SiritTest::Validates(w));
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::OriginUpperLeft));
    // Both fields change together because they drive independent modes: the origin comes from the
    // profile, early fragment tests from the runtime info. The program exports no depth, which
    // early tests require; StageFacts covers the combination that stops.
    fs.profile.lower_left_origin_mode = true;
    fs.runtime.hw.fs.depth_before_shader = 1;
    w = EmitEmpty(fs);
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::OriginLowerLeft));
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::EarlyFragmentTests));

    StageFixture tcs{HwStage::Hull, SwStage::TessellationControl};
    auto& hs = tcs.runtime.sw.tcs;
    // With one thread the output patch takes its size from the three input control points. With
    // four threads, set further down, the thread count becomes the size, so OutputVertices goes
    // from 3 to 4.
    hs.num_input_control_points = 3;
    hs.hs_output_base = 0;
    hs.ls_stride = hs.hs_output_cp_stride = 16;
    hs.num_threads = 1;
    w = EmitEmpty(tcs);
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::OutputVertices, {3})) << "pass-through hull";
    hs.num_threads = 4;
    w = EmitEmpty(tcs);
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::OutputVertices, {4}));
    EXPECT_TRUE(HasCapability(w, spv::Capability::Tessellation));

    StageFixture tes{HwStage::Vertex, SwStage::TessellationEval};
    tes.runtime.sw.tes.tess_type = AmdGpu::TessellationType::Quad;
    // Pow2 has no SPIR-V spacing mode of its own and comes out as SpacingEqual. The Point topology
    // still needs a vertex order and gets the clockwise one.
    tes.runtime.sw.tes.tess_partitioning = AmdGpu::TessellationPartitioning::Pow2;
    tes.runtime.sw.tes.tess_topology = AmdGpu::TessellationTopology::Point;
    w = EmitEmpty(tes);
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::Quads));
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::SpacingEqual)) << "Pow2 falls back with a warning";
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::VertexOrderCw));
    // The second pair of values takes the other way through both choices: fractional odd spacing
    // and counter-clockwise order.
    tes.runtime.sw.tes.tess_partitioning = AmdGpu::TessellationPartitioning::FracOdd;
    tes.runtime.sw.tes.tess_topology = AmdGpu::TessellationTopology::TriangleCcw;
    w = EmitEmpty(tes);
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::SpacingFractionalOdd));
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::VertexOrderCcw));

    StageFixture gs{HwStage::Geometry, SwStage::Geometry};
    // A rectangle list reaches the geometry stage as three vertices per primitive, so the input
    // mode is Triangles.
    gs.runtime.hw.gs.in_primitive = AmdGpu::PrimitiveType::RectList;
    gs.runtime.hw.gs.out_primitive = {AmdGpu::GsOutputPrimitiveType::LineStrip};
    gs.runtime.hw.gs.output_vertices = 6;
    gs.runtime.hw.gs.num_invocations = 2;
    w = EmitEmpty(gs);
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::Triangles));
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::OutputLineStrip));
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::OutputVertices, {6}));
    EXPECT_TRUE(HasMode(w, spv::ExecutionMode::Invocations, {2}));
}

TEST(EmitSpirvDeathTest, StageFacts) {
    StageFixture fs{HwStage::Fragment, SwStage::Fragment};
    // Early tests would settle depth before the shader runs, which contradicts a shader that
    // writes its own depth. The emission ends the process with exit code 23, hence a death test;
    // the expected text is matched against stderr.
    fs.runtime.hw.fs.depth_before_shader = 1;
    fs.info.stores.Set(Attribute::Depth, 0);
    EXPECT_EXIT(EmitEmpty(fs), testing::ExitedWithCode(23),
                "DEPTH_BEFORE_SHADER enabled with depth exporting shader");
}

/// `loops` endless loops one after another; each header counts its back edges in a phi.
IR::Program& EndlessLoops(ProgramBuilder& p, u32 loops) {
    // The entry block stays outside the loops, so the first header has a predecessor other than
    // its back edge. From then on the merge block of one loop leads into the header of the next.
    IR::Block* entry = p.NewBlock();
    IR::IREmitter{*entry}.Prologue();
    p.Block(entry);
    for (u32 l = 0; l < loops; ++l) {
        IR::Block* header = p.NewBlock();
        IR::Block* body = p.NewBlock();
        IR::Block* merge = p.NewBlock();
        p.Block(header);
        // The body is passed twice because it is also the continue target: the loop has no
        // separate tail block.
        p.Loop(body, body, merge);
        p.Block(body);
        // The repeat condition is the constant true, so nothing in the IR ends the loop. Any exit
        // taken at run time has to come from what the emitter adds.
        p.Repeat(IR::U1{IR::Value{true}}, header, merge);
        p.Block(merge);
    }
    p.Return();
    return p.program;
}

// Three loops in a fragment shader must share a single guard variable, while a fragment shader
// without loops and a compute shader with loops get none. Counting variables of Private storage
// class tells the cases apart.
TEST(EmitSpirv, LoopBoundOnlyInFragmentShadersWithOneVariable) {
    StageFixture fs{HwStage::Fragment, SwStage::Fragment};
    ProgramBuilder p{fs.info};
    const Words w = EmitSPIRV(fs.profile, fs.runtime, EndlessLoops(p, 3), fs.bindings);
    ASSERT_TRUE(SiritTest::Validates(w)) << SiritTest::Disassemble(w);
    EXPECT_EQ(CountPrivateVariables(w), 1u);
    const auto names = Find(w, spv::Op::OpName);
    const auto guard = std::find_if(names.begin(), names.end(), [](const SiritTest::Inst& inst) {
        // Operand 0 of OpName is the named id and the name's words follow. They are read in place
        // as a C string, which works because SPIR-V literals are zero-terminated and the host is
        // little-endian.
        return std::string(reinterpret_cast<const char*>(&inst.operands[1])) == "loop_guard";
    });
    ASSERT_NE(guard, names.end());
    // From SPIR-V 1.4 on, an entry point has to list the private variables it uses as well as its
    // inputs and outputs, and no id may appear twice. The count must therefore be exactly 1
    // however many loops use the guard.
    const auto interfaces = Interfaces(w);
    EXPECT_EQ(std::count(interfaces.begin(), interfaces.end(), guard->operands[0]), 1);
    // One counter per loop, each cleared in its merge block.
    const std::string text = SiritTest::Disassemble(w);
    EXPECT_NE(text.find("4096"), std::string::npos);

    // Without this case a guard declared for all fragment shaders would pass the checks above.
    StageFixture fs_straight{HwStage::Fragment, SwStage::Fragment};
    EXPECT_EQ(CountPrivateVariables(EmitEmpty(fs_straight)), 0u) << "no Repeat, no guard";

    // The same kind of loops in a compute shader stay unbounded: the module is validated here but
    // not run.
    StageFixture cs{HwStage::Compute, SwStage::Compute};
    cs.runtime.hw.cs.workgroup_size = {64, 1, 1};
    ProgramBuilder q{cs.info};
    const Words c = EmitSPIRV(cs.profile, cs.runtime, EndlessLoops(q, 2), cs.bindings);
    ASSERT_TRUE(SiritTest::Validates(c));
    EXPECT_EQ(CountPrivateVariables(c), 0u);
}

TEST(EmitSpirv, WalkBranchesAndDispatchResults) {
    StageFixture cs{HwStage::Compute, SwStage::Compute};
    cs.runtime.hw.cs.workgroup_size = {64, 1, 1};
    cs.info.loads.Set(Attribute::LocalInvocationId, 0);
    // This is the buffer that the store below addresses with handle 0.
    cs.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    ProgramBuilder p{cs.info};
    IR::Block* first = p.NewBlock();
    IR::Block* second = p.NewBlock();
    IR::IREmitter ir{*first};
    ir.Prologue();
    const IR::U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
    const IR::U1 small = ir.ILessThan(id, ir.Imm32(5u), false);
    // The reference is used by the select in the second block, so its alias has to hold across
    // blocks as well as inside the one that defines it.
    const IR::U1 ref = ir.ConditionRef(small);
    // An addition that is invalidated before the emission stays in the block's list. The walk has
    // to pass over it without giving it an id, which the definition of 0 checks below.
    IR::Inst* dead = first->AppendNewInst(IR::Opcode::IAdd32, {IR::Value{id}, IR::Value{1u}});
    dead->Invalidate();
    IR::IREmitter ir2{*second};
    const IR::U32 chosen = IR::U32{ir2.Select(ref, id, ir2.Imm32(9u))};
    ir2.StoreBufferU32(1, ir2.Imm32(0u), id, chosen, {});
    // The store was appended last, so it is the element just before end(). Its pointer is kept
    // because a store hands back no value through which to reach it.
    IR::Inst* store = &*std::prev(second->end());
    p.Block(first);
    p.Block(second);
    p.Return();
    // Definitions are written into the IR while the module is emitted, so the checks below can
    // read them only after this call.
    const Words w = EmitSPIRV(cs.profile, cs.runtime, p.program, cs.bindings);
    ASSERT_TRUE(SiritTest::Validates(w)) << SiritTest::Disassemble(w);

    EXPECT_EQ(ref.Inst()->Definition(), small.Inst()->Definition())
        << "a condition reference aliases its operand";
    // Needed beside the comparison above, which would also hold if both ids had been left at 0.
    EXPECT_NE(small.Inst()->Definition(), 0u);
    EXPECT_EQ(dead->Definition(), 0u);
    EXPECT_EQ(store->Definition(), 0u);
    // Consecutive blocks fall through with one branch; the walk adds no block of its own.
    EXPECT_EQ(Find(w, spv::Op::OpBranch).size(), 1u);
    EXPECT_EQ(Find(w, spv::Op::OpLabel).size(), 2u);
    // The block's definition is the id of its label, so this shows that the one branch goes from
    // the first block to the second.
    EXPECT_EQ(Find(w, spv::Op::OpBranch)[0].operands[0], second->definition);
}

// Each case has a scope and a fixture of its own, and the emission runs in the death test's child
// process. The message is matched along with the exit code, since all four cases end with the same
// code.
TEST(EmitSpirvDeathTest, MalformedPrograms) {
    {
        StageFixture cs{HwStage::Compute, SwStage::Compute};
        // Doubles are declared as used, so what stops the program is the phi's type and not a lack
        // of 64-bit float support.
        cs.info.uses_fp64 = true;
        ProgramBuilder p{cs.info};
        IR::Block* entry = p.NewBlock();
        IR::Block* merge = p.NewBlock();
        p.Block(entry);
        p.Block(merge);
        p.Phi(merge, IR::Type::F64)->AddPhiOperand(entry, IR::Value{1.0});
        p.Return();
        EXPECT_EXIT(EmitSPIRV(cs.profile, cs.runtime, p.program, cs.bindings), testing::ExitedWithCode(23),
                    "Phi node type F64");
    }
    {
        // A condition whose definition the walk reaches only later: the structuring's open
        // problem must not become an invalid module.
        StageFixture cs{HwStage::Compute, SwStage::Compute};
        cs.info.loads.Set(Attribute::LocalInvocationId, 0);
        ProgramBuilder p{cs.info};
        IR::Block* entry = p.NewBlock();
        IR::Block* body = p.NewBlock();
        IR::Block* merge = p.NewBlock();
        // The compare is placed in the merge block, but the If after the entry block uses it. The
        // walk goes entry, If, body, merge, so the condition has no id yet when the branch needs
        // one.
        IR::IREmitter late{*merge};
        const IR::U1 cond = late.ILessThan(late.GetAttributeU32(Attribute::LocalInvocationId, 0), late.Imm32(3u),
                                           false);
        p.Block(entry);
        p.If(cond, body, merge);
        p.Block(body);
        p.EndIf(merge);
        p.Block(merge);
        p.Return();
        EXPECT_EXIT(EmitSPIRV(cs.profile, cs.runtime, p.program, cs.bindings), testing::ExitedWithCode(23),
                    "If condition is used before its definition is emitted");
    }
    {
        // Defined on one side of an if and used after its merge.
        StageFixture cs{HwStage::Compute, SwStage::Compute};
        cs.info.loads.Set(Attribute::LocalInvocationId, 0);
        ProgramBuilder p{cs.info};
        IR::Block* entry = p.NewBlock();
        IR::Block* side = p.NewBlock();
        IR::Block* merge = p.NewBlock();
        IR::Block* body = p.NewBlock();
        IR::Block* merge2 = p.NewBlock();
        IR::IREmitter ir{*entry};
        const IR::U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
        const IR::U1 first = ir.ILessThan(id, ir.Imm32(3u), false);
        IR::IREmitter side_ir{*side};
        // The walk visits the side block before the second If, so this compare already has an id
        // by then. A check for a missing id would not catch it; the side block has to be found not
        // to dominate the merge, since the path where the first condition is false goes round it.
        const IR::U1 moved = side_ir.IEqual(id, side_ir.Imm32(1u));
        p.Block(entry);
        p.If(first, side, merge);
        p.Block(side);
        p.EndIf(merge);
        p.Block(merge);
        p.If(moved, body, merge2);
        p.Block(body);
        p.EndIf(merge2);
        p.Block(merge2);
        p.Return();
        EXPECT_EXIT(EmitSPIRV(cs.profile, cs.runtime, p.program, cs.bindings), testing::ExitedWithCode(23),
                    "If condition is defined in a block that does not dominate its use");
    }
    {
        StageFixture cs{HwStage::Compute, SwStage::Compute};
        ProgramBuilder p{cs.info};
        IR::Block* entry = p.NewBlock();
        // The instruction is appended straight to the block, without the IR emitter. The dispatch
        // has no SPIR-V to emit for this opcode and stops when it meets it.
        entry->AppendNewInst(IR::Opcode::GetScc, {});
        p.Block(entry);
        p.Return();
        EXPECT_EXIT(EmitSPIRV(cs.profile, cs.runtime, p.program, cs.bindings), testing::ExitedWithCode(23),
                    "Unreachable instruction");
    }
}

// ---- Helper shaders ----

HwFragmentRuntimeInfo FragmentInputs(std::initializer_list<std::pair<u32, bool>> inputs) {
    // The inputs are filled in list order from index 0, and num_inputs ends as the length of the
    // list. The other fields keep their zero values.
    HwFragmentRuntimeInfo fs{};
    for (const auto& [param, is_default] : inputs) {
        auto& in = fs.inputs[fs.num_inputs++];
        in.param_index = param;
        in.is_default = is_default;
    }
    return fs;
}

// Returns the Location values in the order of the decorations, for inputs and outputs alike, so
// the caller's expected list depends on the order in which the helper shaders declare them.
std::vector<u32> Locations(const Words& words) {
    std::vector<u32> out;
    for (const auto& inst : Find(words, spv::Op::OpDecorate)) {
        if (inst.operands[1] == static_cast<u32>(spv::Decoration::Location)) {
            out.push_back(inst.operands[2]);
        }
    }
    return out;
}

TEST(AuxTessShaders, ValidateAndForwardTheFragmentInputs) {
    // Input 1 is a default value; input 3 is past the vertex exports.
    const auto fs = FragmentInputs({{0, false}, {5, true}, {2, false}, {7, false}});
    for (const auto type : {AuxShaderType::RectListTCS, AuxShaderType::QuadListTCS, AuxShaderType::PassthroughTES}) {
        const Words w = EmitAuxilaryTessShader(type, 3, fs);
        ASSERT_TRUE(SiritTest::Validates(w)) << static_cast<u32>(type) << "\n" << SiritTest::Disassemble(w);
        // Word 1 of a module's header is its version, here SPIR-V 1.5.
        EXPECT_EQ(w[1], 0x10500u);
        // One input and one output per forwarded attribute.
        EXPECT_EQ(Locations(w), (std::vector<u32>{0, 2, 0, 2})) << static_cast<u32>(type);
    }
    // The modes do not depend on the attributes: they are expected with no vertex exports as well.
    EXPECT_TRUE(HasMode(EmitAuxilaryTessShader(AuxShaderType::QuadListTCS, 0, fs),
                        spv::ExecutionMode::OutputVertices, {4}));
    const Words tes = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, 0, fs);
    EXPECT_TRUE(HasMode(tes, spv::ExecutionMode::Quads));
    EXPECT_TRUE(HasMode(tes, spv::ExecutionMode::VertexOrderCw));
}

TEST(DiscardShader, ReadsEveryClipDistanceWhereTheVertexShaderWritesIt) {
    OutputMap none{};
    // A cull distance is not a clip distance, so the shader reads no input and has no demote.
    none[0][0] = Output::CullDist0;
    Words w = EmitDiscardFragmentShader(none);
    ASSERT_TRUE(SiritTest::Validates(w));
    EXPECT_TRUE(Interfaces(w).empty());
    EXPECT_TRUE(Find(w, spv::Op::OpDemoteToHelperInvocation).empty());

    OutputMap group1{};
    // The clip distances sit in the second export group. The first has none, so they arrive at
    // Location 0, while the plane names still count from the export position: group 1 times 4 plus
    // components 0 to 3 gives plane4 to plane7.
    group1[1] = {Output::ClipDist0, Output::ClipDist1, Output::ClipDist2, Output::ClipDist3};
    w = EmitDiscardFragmentShader(group1);
    ASSERT_TRUE(SiritTest::Validates(w)) << SiritTest::Disassemble(w);
    EXPECT_EQ(Interfaces(w).size(), 1u);
    EXPECT_EQ(Locations(w), std::vector<u32>{0});
    // One demote for each of the four distances; the single interface id above shows that they
    // share one input.
    EXPECT_EQ(Find(w, spv::Op::OpDemoteToHelperInvocation).size(), 4u);
    const std::string text = SiritTest::Disassemble(w);
    for (const char* name : {"%ccdist0_in", "%plane4", "%plane7"}) {
        EXPECT_NE(text.find(name), std::string::npos) << name;
    }
}

TEST(DiscardShaderDeathTest, ThreeExportGroupsStop) {
    // One clip distance in each group is enough: the limit of two counts the groups that hold clip
    // distances, not the distances themselves.
    OutputMap all{};
    all[0][0] = Output::ClipDist0;
    all[1][0] = Output::ClipDist1;
    all[2][0] = Output::ClipDist2;
    EXPECT_EXIT(EmitDiscardFragmentShader(all), testing::ExitedWithCode(23),
                "Assertion Failed!\nmore than 2 clip planes locations");
}

} // namespace emit_spirv_test
} // namespace Shader::Backend::SPIRV::Test
