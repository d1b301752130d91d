// What lavapipe cannot run, checked through spirv-val and the emitted instructions: barrier scopes
// per stage, 64-lane ballots, several shared element types at once, image atomics, geometry
// emission and debug printing; and the opcodes that stop compilation.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "body_program.h"
#include "spirv_tools.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_special_test {

using Op = IR::Opcode;
using SiritTest::Find;
using SiritTest::Inst;

/// The module's instructions that define a result, by result id (types and constants included).
class Defs {
public:
    // Only instructions whose opcode ResultId knows get an entry, so an id defined by another
    // opcode cannot be looked up later. SPIR-V gives each result id a single definition, so
    // emplace has no duplicates to settle.
    explicit Defs(const Words& words) {
        for (const Inst& inst : SiritTest::Parse(words)) {
            if (const auto id = ResultId(inst)) {
                by_id.emplace(*id, inst);
            }
        }
    }

    // Throws std::out_of_range for an id that was not recorded, which gtest reports as a failed
    // test. A new check that follows an operand to another kind of instruction needs that opcode
    // in ResultId first.
    const Inst& At(u32 id) const {
        return by_id.at(id);
    }
    /// The literal of a 32-bit OpConstant.
    u32 Constant(u32 id) const {
        // OpConstant's operands are result type, result id, then the literal, hence index 2.
        const Inst& inst = At(id);
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void. After a mismatch the function still returns whatever operand 2
        // holds, or at() throws if there is none.
        EXPECT_EQ(inst.op, spv::Op::OpConstant) << "id " << id;
        return inst.operands.at(2);
    }
    // Joins a 64-bit literal, which SPIR-V stores as two words with the low one first. For 1 << 40
    // the words are 0 and 0x100, and 0x100 << 32 restores the value; the u64 cast has to come
    // before the shift.
    u64 Constant64(u32 id) const {
        const Inst& inst = At(id);
        EXPECT_EQ(inst.op, spv::Op::OpConstant) << "id " << id;
        return inst.operands.at(2) | u64{inst.operands.at(3)} << 32;
    }
    /// The component count of a vector type, 1 for a scalar.
    u32 Components(u32 type) const {
        // Takes the id of a type, not of a value: callers pass operand 0 of the instruction that
        // made the value. OpTypeVector holds its result id, component type and count, so the count
        // is at index 2. Any type other than a vector counts as 1.
        const Inst& inst = At(type);
        return inst.op == spv::Op::OpTypeVector ? inst.operands.at(2) : 1;
    }

private:
    static std::optional<u32> ResultId(const Inst& inst) {
        // Types, labels, imports and strings have no result type, so their id is the first
        // operand. Values start with their type, which moves the id to the second. An opcode put
        // in the wrong group would be filed under its type's id or under an unrelated word.
        switch (inst.op) {
        case spv::Op::OpTypeVoid:
        case spv::Op::OpTypeBool:
        case spv::Op::OpTypeInt:
        case spv::Op::OpTypeFloat:
        case spv::Op::OpTypeVector:
        case spv::Op::OpTypePointer:
        case spv::Op::OpTypeArray:
        case spv::Op::OpTypeStruct:
        case spv::Op::OpTypeRuntimeArray:
        case spv::Op::OpTypeImage:
        case spv::Op::OpTypeFunction:
        case spv::Op::OpLabel:
        case spv::Op::OpExtInstImport:
        case spv::Op::OpString:
            return inst.operands.at(0);
        case spv::Op::OpConstant:
        case spv::Op::OpConstantComposite:
        case spv::Op::OpConstantTrue:
        case spv::Op::OpConstantFalse:
        case spv::Op::OpVariable:
        case spv::Op::OpLoad:
        case spv::Op::OpAccessChain:
        case spv::Op::OpBitcast:
        case spv::Op::OpCompositeExtract:
        case spv::Op::OpCompositeConstruct:
        case spv::Op::OpVectorShuffle:
        case spv::Op::OpGroupNonUniformBallot:
        case spv::Op::OpFDiv:
        case spv::Op::OpShiftRightLogical:
        case spv::Op::OpUndef:
            return inst.operands.at(1);
        default:
            // Covers instructions without a result as well as results that no check here looks up,
            // such as those of the atomics.
            return std::nullopt;
        }
    }

    std::map<u32, Inst> by_id;
};

// Streamed into assertions as the failure message; gtest evaluates it only when the assertion
// fails, so passing tests don't pay for the disassembly.
std::string Text(const Words& code) {
    return SiritTest::Disassemble(code);
}

// Builds a new program around the caller's fixture, lets the body append instructions, then emits.
// The fixture is taken by reference and read here, so its info, runtime and profile fields must be
// set before the call. The same fixture can be changed and emitted again.
Words Emit(StageFixture& s, const std::function<void(BodyProgram&)>& body) {
    BodyProgram b{s};
    body(b);
    return b.Emit();
}

// Declares component 0 of the invocation id, which bodies read as a value unknown at compile time,
// and one guest buffer typed for U32, U64 and F32 access. Bodies reach that buffer as handle 0.
StageFixture Compute() {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.info.loads.Set(IR::Attribute::LocalInvocationId, 0);
    s.AddBuffer(BufferType::Guest, IR::Type::U32 | IR::Type::U64 | IR::Type::F32, true);
    return s;
}

StageFixture TessControl() {
    StageFixture s{HwStage::Hull, SwStage::TessellationControl};
    s.runtime.sw.tcs.num_input_control_points = 3;
    s.runtime.sw.tcs.num_threads = 3;
    s.runtime.sw.tcs.hs_output_base = 0x100;
    return s;
}

// Declares red of render target 0 as written, so a body built on this stage can store that
// component.
StageFixture Fragment() {
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    s.info.stores.Set(IR::Attribute::RenderTarget0, 0);
    return s;
}

// Adds both decoration forms, so one placed on a struct member shows up in the comparison just
// like one placed on an id.
size_t CountDecorations(const Words& code) {
    return Find(code, spv::Op::OpDecorate).size() + Find(code, spv::Op::OpMemberDecorate).size();
}

// ---- Barriers ----

TEST(EmitBarriers, ScopesAndSemanticsPerStageAndNoDecoration) {
    using Make = std::function<StageFixture()>;
    const Make compute = Compute;
    const Make tess_control = TessControl;
    // SPIR-V's own scope numbers. Scope 0 is CrossDevice, which no row expects, so the table can
    // use 0 to mean that there is no execution scope.
    constexpr u32 Device = 1, Workgroup = 2, Subgroup = 3, Invocation = 4;
    // The semantics are SPIR-V bit masks: 0x108 is AcquireRelease (0x8) with WorkgroupMemory
    // (0x100). 0xD48 adds UniformMemory (0x40), AtomicCounterMemory (0x400) and ImageMemory
    // (0x800). The tessellation control barrier expects 0: it only synchronizes execution and
    // orders no memory.
    const struct {
        const char* what;
        Make stage;
        Op op;
        spv::Op barrier;
        u32 execution; // 0 for a memory barrier
        u32 memory;
        u32 semantics;
    } rows[] = {
        {"compute barrier", compute, Op::Barrier, spv::Op::OpControlBarrier, Workgroup, Workgroup, 0x108},
        {"tessellation control barrier", tess_control, Op::Barrier, spv::Op::OpControlBarrier, Workgroup, Invocation,
         0},
        {"subgroup barrier", compute, Op::SubgroupBarrier, spv::Op::OpMemoryBarrier, 0, Subgroup, 0x108},
        {"workgroup memory barrier", compute, Op::WorkgroupMemoryBarrier, spv::Op::OpMemoryBarrier, 0, Workgroup,
         0xD48},
        {"device memory barrier", compute, Op::DeviceMemoryBarrier, spv::Op::OpMemoryBarrier, 0, Device, 0xD48},
        {"device memory barrier in tessellation control", tess_control, Op::DeviceMemoryBarrier,
         spv::Op::OpMemoryBarrier, 0, Device, 0xD48},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StageFixture plain = row.stage();
        // A module of the same stage with an empty body serves as the baseline. The stage itself
        // brings decorations for its interface, so only the difference between the two counts
        // shows whether the barrier added one.
        const Words without = Emit(plain, [](BodyProgram&) {});
        StageFixture s = row.stage();
        const Words code = Emit(s, [&](BodyProgram& b) { b.Op(row.op, {}); });
        ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
        EXPECT_EQ(CountDecorations(code), CountDecorations(without));
        const auto found = Find(code, row.barrier);
        ASSERT_EQ(found.size(), 1u) << Text(code);
        // The other barrier kind must be absent, so a subgroup barrier that also emitted an
        // OpControlBarrier would fail even though its memory barrier is right.
        EXPECT_EQ(Find(code, row.barrier == spv::Op::OpControlBarrier ? spv::Op::OpMemoryBarrier
                                                                       : spv::Op::OpControlBarrier)
                      .size(),
                  0u);
        const Defs defs{code};
        const auto& ops = found[0].operands;
        // OpControlBarrier takes execution scope, memory scope and semantics; OpMemoryBarrier
        // takes just the last two. Neither has a result, so operands start at 0 and the memory
        // scope is at index 1 or 0. All of them are ids of constants, hence the lookups through
        // defs.
        const size_t first = row.execution ? 1 : 0;
        if (row.execution) {
            EXPECT_EQ(defs.Constant(ops[0]), row.execution);
        }
        EXPECT_EQ(defs.Constant(ops[first]), row.memory);
        EXPECT_EQ(defs.Constant(ops[first + 1]), row.semantics);
    }
}

// ---- Fragment discard ----

TEST(EmitSpecial, DiscardDemotesAndAConstantConditionKeepsItsBlock) {
    for (const bool conditional : {false, true}) {
        SCOPED_TRACE(conditional ? "conditional" : "unconditional");
        StageFixture s = Fragment();
        s.info.has_discard = true;
        const Words code = Emit(s, [&](BodyProgram& b) {
            // The condition is a constant false, so the demotion could never run. The test still
            // wants the branch and the demotion in the module, which fails if the emitter folds
            // the condition away.
            if (conditional) {
                b.Op(Op::DiscardCond, {b.ir.Imm1(false)});
            } else {
                b.Op(Op::Discard, {});
            }
            // The colour is written after the discard on purpose. Demotion does not end the block,
            // so later instructions remain legal; OpKill and OpTerminateInvocation are block
            // terminators and could not be followed by this store in the same block.
            b.ir.SetAttribute(IR::Attribute::RenderTarget0, b.ir.Imm32(1.0f), 0);
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
        EXPECT_EQ(Find(code, spv::Op::OpDemoteToHelperInvocation).size(), 1u) << Text(code);
        EXPECT_EQ(Find(code, spv::Op::OpKill).size() + Find(code, spv::Op::OpTerminateInvocation).size(), 0u);
        const auto branches = Find(code, spv::Op::OpBranchConditional);
        // A conditional discard needs one structured selection around the demotion; an
        // unconditional one is emitted straight into the current block, with no merge and no
        // branch.
        EXPECT_EQ(Find(code, spv::Op::OpSelectionMerge).size(), conditional ? 1u : 0u);
        ASSERT_EQ(branches.size(), conditional ? 1u : 0u);
        if (conditional) {
            // Operand 0 of OpBranchConditional is the condition id. Finding OpConstantFalse there
            // shows that the immediate reached the branch unchanged.
            EXPECT_EQ(Defs{code}.At(branches[0].operands[0]).op, spv::Op::OpConstantFalse);
        }
    }
}

// ---- Geometry emission, debug printing, undefined values ----

TEST(EmitSpecial, GeometryEmissionDebugPrintAndUndefinedValuesValidate) {
    {
        StageFixture s{HwStage::Geometry, SwStage::Geometry};
        // A geometry entry point must declare its input primitive, output primitive and vertex
        // limit to be valid, so the fixture fills in all of them: triangles in, a strip of at most
        // 3 vertices out.
        s.runtime.hw.gs.in_primitive = AmdGpu::PrimitiveType::TriangleList;
        s.runtime.hw.gs.out_primitive = {AmdGpu::GsOutputPrimitiveType::TriangleStrip};
        s.runtime.hw.gs.output_vertices = 3;
        s.runtime.hw.gs.num_invocations = 1;
        const Words code = Emit(s, [](BodyProgram& b) {
            b.Op(Op::EmitVertex, {});
            b.Op(Op::EmitPrimitive, {});
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
        EXPECT_EQ(Find(code, spv::Op::OpEmitVertex).size(), 1u);
        EXPECT_EQ(Find(code, spv::Op::OpEndPrimitive).size(), 1u);
    }
    for (const u32 args : {0u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << args << " printed arguments");
        StageFixture s = Compute();
        const Words code = Emit(s, [&](BodyProgram& b) {
            const IR::U32 i = b.ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
            // All four slots are always filled, and the flags set next decide how many count. That
            // statement finds the print as the last instruction of the block, so nothing may be
            // appended between the two.
            b.ir.DebugPrint("values %u %u %u %u", {i, i, i, i});
            // The flags name how many of the four slots are printed.
            (--b.block->end())->SetFlags(IR::DebugPrintFlags{.raw = args});
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
        const auto prints = Find(code, spv::Op::OpExtInst);
        ASSERT_EQ(prints.size(), 1u) << Text(code);
        // Type, result, set, instruction, format, then the printed values.
        EXPECT_EQ(prints[0].operands.size(), 5u + args);
    }
    {
        StageFixture s = Compute();
        const Words code = Emit(s, [](BodyProgram& b) {
            // The order matters: the expected component counts below follow this list entry by
            // entry. The results go unused, so the test also relies on unused undefined values
            // still being emitted.
            const Op undefs[] = {Op::UndefU1,   Op::UndefU32,   Op::UndefU32x2, Op::UndefU32x3,
                                 Op::UndefU32x4, Op::UndefF32, Op::UndefU64};
            for (const Op op : undefs) {
                (void)b.Op(op, {});
            }
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
        const Defs defs{code};
        std::vector<u32> components;
        for (const Inst& undef : Find(code, spv::Op::OpUndef)) {
            // Operand 0 is the result type, so this gives the width of the undefined value: U32x3
            // yields 3, while U1, F32 and U64 are scalars and yield 1.
            components.push_back(defs.Components(undef.operands[0]));
        }
        EXPECT_EQ(components, (std::vector<u32>{1, 1, 2, 3, 4, 1, 1}));
    }
}

// ---- Warp ----

TEST(EmitWarp, BallotsCarryTheSixtyFourLaneMaskInWordsZeroAndOne) {
    StageFixture s = Compute();
    s.info.uses_lane_id = s.info.uses_group_ballot = true;
    const Words code = Emit(s, [](BodyProgram& b) {
        // Lane 33 is bit 1 of the ballot's second word (33 - 32), so the vote concerns both halves
        // of the 64-lane mask. Nothing runs here; the checks below look at how the instructions
        // are wired.
        const IR::U32 lane = IR::U32{b.Op(Op::LaneId, {})};
        // Lanes 0 and 33 vote.
        const IR::U1 vote = b.ir.LogicalOr(b.ir.IEqual(lane, b.ir.Imm32(0u)), b.ir.IEqual(lane, b.ir.Imm32(33u)));
        const IR::Value ballot = b.Op(Op::Ballot, {vote});
        b.Op(Op::StoreBufferU64, {b.ir.Imm32(0u), b.ir.Imm32(0u), ballot});
        // Bit 40 lies entirely in the upper half: the low word is 0 and the high word is 0x100. A
        // mask cut to 32 bits would be zero.
        const IR::Value bit40 = b.ir.Imm64(u64{1} << 40);
        b.Store(b.ir.Imm32(2u), b.Op(Op::BallotFindLsb, {bit40}));
        // The inverse ballot yields a boolean, which has no defined memory layout in SPIR-V, so
        // the select turns it into 1 or 0 before the store.
        b.Store(b.ir.Imm32(3u), b.Op(Op::SelectU32, {b.Op(Op::InverseBallot, {bit40}), b.ir.Imm32(1u), b.ir.Imm32(0u)}));
        b.Op(Op::GroupAny, {vote});
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
    const Defs defs{code};
    // The ballot's four words, words 0 and 1 shuffled out and read as one u64.
    const auto ballots = Find(code, spv::Op::OpGroupNonUniformBallot);
    ASSERT_EQ(ballots.size(), 1u);
    // Operands of the ballot are result type, result id, scope and predicate. The result has to be
    // the four-word vector SPIR-V prescribes, even though only 64 lanes are used.
    EXPECT_EQ(defs.Components(ballots[0].operands[0]), 4u);
    EXPECT_EQ(defs.Constant(ballots[0].operands[2]), 3u) << "subgroup scope";
    const auto shuffles = Find(code, spv::Op::OpVectorShuffle);
    ASSERT_EQ(shuffles.size(), 1u);
    // OpVectorShuffle lists type, result and two source vectors before its component literals, so
    // the first source is at index 2 and the selected components start at index 4. Selecting 0 and
    // 1 keeps lanes 0 to 63 in order.
    EXPECT_EQ(shuffles[0].operands[2], ballots[0].operands[1]);
    EXPECT_EQ(std::vector<u32>(shuffles[0].operands.begin() + 4, shuffles[0].operands.end()),
              (std::vector<u32>{0, 1}));
    // The mask of bit 40 reaches the find-LSB and the inverse ballot as (low, high, 0, 0).
    for (const spv::Op op : {spv::Op::OpGroupNonUniformBallotFindLSB, spv::Op::OpGroupNonUniformInverseBallot}) {
        const auto found = Find(code, op);
        ASSERT_EQ(found.size(), 1u);
        // Both instructions take type, result, scope and then the mask, so the mask vector is at
        // index 3 for either one.
        const Inst& vector = defs.At(found[0].operands[3]);
        ASSERT_EQ(vector.op, spv::Op::OpCompositeConstruct);
        // Six operands are the type, the result and four words. The first two words sit at indices
        // 2 and 3; indices 4 and 5 are the words for lanes 64 to 127, which must share one zero
        // constant.
        ASSERT_EQ(vector.operands.size(), 6u);
        const u32 zero = vector.operands[4];
        EXPECT_EQ(defs.Constant(zero), 0u);
        EXPECT_EQ(vector.operands[5], zero);
        // Follows each word back to its source: word w has to be component w of a bitcast whose
        // input is the 64-bit mask. This catches swapped halves, since w = 0 must be the low word
        // and w = 1 the high one.
        for (u32 w = 0; w < 2; ++w) {
            const Inst& extract = defs.At(vector.operands[2 + w]);
            ASSERT_EQ(extract.op, spv::Op::OpCompositeExtract);
            EXPECT_EQ(extract.operands[3], w);
            const Inst& words = defs.At(extract.operands[2]);
            ASSERT_EQ(words.op, spv::Op::OpBitcast);
            EXPECT_EQ(defs.Constant64(words.operands[2]), u64{1} << 40);
        }
    }
    // The vote capability belongs to the GroupAny at the end of the body; the ballot instructions
    // come under a different capability.
    EXPECT_TRUE(HasCapability(code, spv::Capability::GroupNonUniformVote));
}

// ---- Shared memory ----

TEST(EmitShared, OneElementTypeTakesOneIndexSeveralTakeTwo) {
    // The shift is the base-2 logarithm of the element size in bytes and turns a byte offset into
    // an element index. For U32 the shift is 2, so byte offset 12 becomes index 3; for U16 it is 1
    // and for U64 it is 3. It follows the load's type, not the widest type declared.
    const struct {
        IR::Type types;
        Op load;
        u32 shift;
    } rows[] = {
        {IR::Type::U32, Op::LoadSharedU32, 2},
        {IR::Type::U16, Op::LoadSharedU16, 1},
        {IR::Type::U16 | IR::Type::U32, Op::LoadSharedU32, 2},
        {IR::Type::U16 | IR::Type::U32 | IR::Type::U64, Op::LoadSharedU64, 3},
        {IR::Type::U32 | IR::Type::U64, Op::LoadSharedU16, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<u32>(row.types));
        // A 16-bit load needs U16 among the declared types, so it is added where the row omits it.
        // The last row thereby goes from two types to three.
        StageFixture s = ComputeShared(row.types | (row.load == Op::LoadSharedU16 ? IR::Type::U16 : IR::Type::Void));
        s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
        // Counts the types on the finished fixture, so a U16 added above is included. One bit
        // means a plain array, more mean one block per type.
        const bool several = std::popcount(static_cast<u32>(s.info.shared_types)) > 1;
        const Words code = Emit(s, [&](BodyProgram& b) {
            const IR::U32 offset = b.ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
            (void)b.Op(row.load, {offset});
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
        const Defs defs{code};
        const auto chains = Find(code, spv::Op::OpAccessChain);
        // The guest buffer is declared but never accessed, so the single access chain has to be
        // that of the shared load.
        ASSERT_EQ(chains.size(), 1u) << Text(code);
        const auto& ops = chains[0].operands;
        // Type, result, base and index make four operands. With several views the base is a block,
        // and the extra operand at index 3 selects its array member before the index.
        ASSERT_EQ(ops.size(), several ? 5u : 4u);
        if (several) {
            EXPECT_EQ(defs.Constant(ops[3]), 0u) << "member 0 of the view's block";
        }
        const Inst& index = defs.At(ops.back());
        ASSERT_EQ(index.op, spv::Op::OpShiftRightLogical);
        EXPECT_EQ(defs.Constant(index.operands[3]), row.shift);
    }
}

TEST(EmitShared, WorkgroupMemoryTheRegistersGiveNoneOfIsStillAValidArray) {
    for (const IR::Type type : {IR::Type::U16, IR::Type::U32, IR::Type::U64, IR::Type::U32 | IR::Type::U64}) {
        SCOPED_TRACE(static_cast<u32>(type));
        StageFixture s = ComputeShared(type);
        // With both sizes at zero there is nothing to derive an array length from, yet SPIR-V
        // requires a length of at least 1. Validation therefore fails if the zero reaches the
        // array type.
        s.runtime.hw.cs.shared_memory_size = 0;
        s.info.shared_memory_scratch_size = 0;
        s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
        // The combined U32 and U64 case matches neither comparison and falls through to the 32-bit
        // load, which is valid because U32 is among its types.
        const Op load = type == IR::Type::U16 ? Op::LoadSharedU16 : type == IR::Type::U64 ? Op::LoadSharedU64
                                                                                           : Op::LoadSharedU32;
        const Words code = Emit(s, [&](BodyProgram& b) {
            const IR::U32 offset = b.ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
            (void)b.Op(load, {offset});
        });
        EXPECT_TRUE(SiritTest::Validates(code)) << Text(code);
    }
}

// ---- Atomics ----

TEST(EmitAtomic, EveryFormIsDeviceScopedAndRelaxed) {
    // One program holds shared and buffer atomics, 32-bit and 64-bit, integer and float, so the
    // scope check below covers them together. The fixture has to declare each type and feature
    // that the body uses.
    StageFixture s = ComputeShared(IR::Type::U32 | IR::Type::U64);
    s.AddBuffer(BufferType::Guest, IR::Type::U32 | IR::Type::U64 | IR::Type::F32, true);
    s.info.uses_shared_int64_atomics = s.info.uses_buffer_int64_atomics = true;
    s.info.uses_buffer_atomic_float_min_max = true;
    const Words code = Emit(s, [](BodyProgram& b) {
        auto& ir = b.ir;
        const IR::U32 at = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
        const IR::Value h = ir.Imm32(0u);
        const IR::Value v32 = ir.Imm32(5u);
        const IR::Value v64 = ir.Imm64(u64{5});
        const IR::Value f = ir.Imm32(1.5f);
        for (const Op op : {Op::SharedAtomicIAdd32, Op::SharedAtomicISub32, Op::SharedAtomicSMin32,
                            Op::SharedAtomicUMin32, Op::SharedAtomicSMax32, Op::SharedAtomicUMax32,
                            Op::SharedAtomicAnd32, Op::SharedAtomicOr32, Op::SharedAtomicXor32}) {
            (void)b.Op(op, {at, v32});
        }
        (void)b.Op(Op::SharedAtomicCmpSwap64, {at, v64, v64});
        (void)b.Op(Op::SharedAtomicInc64, {at});
        for (const Op op : {Op::BufferAtomicIAdd64, Op::BufferAtomicUMax64}) {
            (void)b.Op(op, {h, at, v64});
        }
        (void)b.Op(Op::BufferAtomicCmpSwap32, {h, at, v32, v32});
        (void)b.Op(Op::BufferAtomicFCmpSwap32, {h, at, f, f});
        (void)b.Op(Op::BufferAtomicFMin32, {h, at, f});
        (void)b.Op(Op::BufferAtomicDec32, {h, at});
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
    const Defs defs{code};
    size_t count = 0;
    for (const Inst& inst : SiritTest::Parse(code)) {
        // The core atomic opcodes have consecutive numbers from OpAtomicLoad to OpAtomicXor; the
        // float minimum and maximum come from an extension, lie outside that range and are named
        // one by one.
        const auto op = static_cast<u32>(inst.op);
        const bool atomic = (op >= static_cast<u32>(spv::Op::OpAtomicLoad) &&
                             op <= static_cast<u32>(spv::Op::OpAtomicXor)) ||
                            inst.op == spv::Op::OpAtomicFMinEXT || inst.op == spv::Op::OpAtomicFMaxEXT;
        if (!atomic) {
            continue;
        }
        ++count;
        // These indices hold for atomics with a result: type, result, pointer, scope, semantics.
        // An OpAtomicStore has no type or result, so its scope would be at index 1; adding one to
        // the body would need separate handling.
        EXPECT_EQ(defs.Constant(inst.operands[3]), 1u) << "Device scope";
        EXPECT_EQ(defs.Constant(inst.operands[4]), 0u) << "relaxed";
        // Compare-exchange carries a second semantics operand for a failed comparison, at index 5
        // after the one for success.
        if (inst.op == spv::Op::OpAtomicCompareExchange) {
            EXPECT_EQ(defs.Constant(inst.operands[5]), 0u) << "relaxed when unequal";
        }
    }
    // Nine shared 32-bit operations, two shared 64-bit ones, two buffer 64-bit ones and four more
    // buffer operations make 17, one instruction each. The count keeps the loop from passing with
    // nothing to check. It also relies on the float minimum being native here, since the integer
    // fallback emits two atomics for it.
    EXPECT_EQ(count, 17u);
}

/// A compute stage with one atomically used storage image of `type`.
StageFixture ImageStage(AmdGpu::ImageType type, bool is_array, AmdGpu::NumberFormat format) {
    // Starts from Compute, so the guest buffer remains available. Images and buffers are numbered
    // separately: bodies use handle 0 for this image and handle 0 for the buffer.
    StageFixture s = Compute();
    s.AddImage(type, AmdGpu::DataFormat::Format32, format, is_array, true, true);
    s.info.has_storage_images = true;
    return s;
}

TEST(EmitAtomic, OneDimensionalImageCoordinatesGainAZeroRow) {
    const struct {
        const char* what;
        AmdGpu::ImageType type;
        bool is_array;
        u32 components; // of the texel pointer's coordinates
    } rows[] = {
        {"1D", AmdGpu::ImageType::Color1D, false, 2},
        {"1D array", AmdGpu::ImageType::Color1DArray, true, 3},
        {"2D", AmdGpu::ImageType::Color2D, false, 2},
        {"2D array", AmdGpu::ImageType::Color2DArray, true, 3},
        {"signed 2D", AmdGpu::ImageType::Color2D, false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The label decides the number format, so the word "signed" at its start is functional.
        // Renaming that row would silently turn it into a second unsigned 2D case.
        const bool is_signed = std::string_view{row.what}.starts_with("signed");
        StageFixture s =
            ImageStage(row.type, row.is_array, is_signed ? AmdGpu::NumberFormat::Sint : AmdGpu::NumberFormat::Uint);
        const Words code = Emit(s, [&](BodyProgram& b) {
            const IR::U32 x = b.ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
            // A 1D image takes the bare x. The pair (x, 3) serves both 1D arrays, where 3 is the
            // layer, and 2D images, where it is y. For 2D arrays the pair is replaced by (x, 2, 3)
            // and stays behind unused, which does no harm because the checks start from the texel
            // pointers.
            IR::Value coords = x;
            if (row.type != AmdGpu::ImageType::Color1D) {
                coords = b.Op(Op::CompositeConstructU32x2, {x, b.ir.Imm32(3u)});
            }
            if (row.type == AmdGpu::ImageType::Color2DArray) {
                coords = b.Op(Op::CompositeConstructU32x3, {x, b.ir.Imm32(2u), b.ir.Imm32(3u)});
            }
            (void)b.Op(Op::ImageAtomicIAdd32, {b.ir.Imm32(0u), coords, b.ir.Imm32(1u)});
            (void)b.Op(Op::ImageAtomicCmpSwap32, {b.ir.Imm32(0u), coords, b.ir.Imm32(1u), b.ir.Imm32(2u)});
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
        const Defs defs{code};
        const auto pointers = Find(code, spv::Op::OpImageTexelPointer);
        // One pointer for the add and one for the compare-exchange, so both paths are checked for
        // the same coordinates.
        ASSERT_EQ(pointers.size(), 2u);
        for (const Inst& pointer : pointers) {
            // OpImageTexelPointer has type, result, image, coordinate and sample, which puts the
            // coordinate at index 3 and the sample at index 4.
            EXPECT_EQ(defs.Constant(pointer.operands[4]), 0u) << "sample 0";
            const Inst& coords = defs.At(pointer.operands[3]);
            EXPECT_EQ(defs.Components(coords.operands[0]), row.components);
            if (row.type == AmdGpu::ImageType::Color1D || row.type == AmdGpu::ImageType::Color1DArray) {
                // (x, 0) and (x, 0, layer): the declared second dimension is row 0.
                ASSERT_EQ(coords.op, spv::Op::OpCompositeConstruct);
                // Index 3 is the second component, after type, result and x. For the 1D array the
                // input (x, 3) must become (x, 0, 3); if the row were not inserted, the layer 3
                // would be found here instead of 0.
                EXPECT_EQ(defs.Constant(coords.operands[3]), 0u);
            }
        }
    }
}

// The fallback compares floats through their bit patterns. It must emit both integer atomics for
// each operation, because which one is right depends on the operand's sign, known only at run
// time.
TEST(EmitAtomic, FloatMinMaxWithoutNativeSupportPicksTheIntegerAtomicBySign) {
    using Format = AmdGpu::NumberFormat;
    const struct {
        const char* what;
        bool image;
        Format format;
        bool native;
    } rows[] = {
        {"buffer", false, Format::Float, false},
        {"unsigned image", true, Format::Uint, false},
        {"signed image", true, Format::Sint, false},
        // Integer texels cannot be reached as floats: the fallback serves them on any device.
        {"unsigned image on a device with float atomics", true, Format::Uint, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StageFixture s = row.image ? ImageStage(AmdGpu::ImageType::Color2D, false, row.format) : Compute();
        s.profile.supports_buffer_fp32_atomic_min_max = row.native;
        s.profile.supports_image_fp32_atomic_min_max = row.native;
        s.info.uses_buffer_atomic_float_min_max = !row.image;
        s.info.uses_image_atomic_float_min_max = row.image;
        const bool image = row.image;
        const Words code = Emit(s, [&](BodyProgram& b) {
            const IR::U32 x = b.ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
            // Reinterpreting the invocation id's bits gives an operand that is not a constant, so
            // its sign cannot be settled while emitting.
            const IR::F32 value = b.ir.BitCast<IR::F32, IR::U32>(x);
            const IR::Value coords = b.Op(Op::CompositeConstructU32x2, {x, x});
            const IR::Value h = b.ir.Imm32(0u);
            const IR::Value min = b.Op(image ? Op::ImageAtomicFMin32 : Op::BufferAtomicFMin32,
                                       {h, image ? coords : IR::Value{x}, value});
            // The maximum takes the minimum's result as its operand and is itself stored, so the
            // value returned through each fallback is really used.
            const IR::Value max = b.Op(image ? Op::ImageAtomicFMax32 : Op::BufferAtomicFMax32,
                                       {h, image ? coords : IR::Value{x}, min});
            b.Op(Op::StoreBufferF32, {h, x, max});
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
        // Must be zero in the last row as well: there the device has float atomics, but the texels
        // are integers, so support alone may not select them.
        EXPECT_EQ(Find(code, spv::Op::OpAtomicFMinEXT).size() + Find(code, spv::Op::OpAtomicFMaxEXT).size(), 0u);
        // Minimum: UMax for negatives, SMin otherwise; maximum: UMin and SMax; one selection each.
        for (const spv::Op op : {spv::Op::OpAtomicUMax, spv::Op::OpAtomicSMin, spv::Op::OpAtomicUMin,
                                 spv::Op::OpAtomicSMax}) {
            // Unsigned order runs backwards for negative floats: -2.0 is 0xC0000000 and -1.0 is
            // 0xBF800000, so the unsigned maximum picks -2.0, the float minimum. For a
            // non-negative operand, signed order matches float order, and a negative stored value
            // also compares lower. The maximum mirrors this with UMin and SMax.
            EXPECT_EQ(Find(code, op).size(), 1u) << static_cast<u32>(op);
        }
        // The minimum and the maximum each branch once on the sign, and one phi per branch merges
        // the old value returned by whichever atomic ran.
        EXPECT_EQ(Find(code, spv::Op::OpSelectionMerge).size(), 2u);
        EXPECT_EQ(Find(code, spv::Op::OpPhi).size(), 2u);
    }
}

TEST(EmitAtomic, FloatImagesTakeTheNativeFloatAtomics) {
    StageFixture s = ImageStage(AmdGpu::ImageType::Color2D, false, AmdGpu::NumberFormat::Float);
    s.info.uses_image_atomic_float_min_max = true;
    // Kept as a lambda so the identical program can be emitted twice, with only the profile
    // changed in between.
    const auto body = [](BodyProgram& b) {
        const IR::U32 x = b.ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
        const IR::Value coords = b.Op(Op::CompositeConstructU32x2, {x, x});
        (void)b.Op(Op::ImageAtomicFMax32, {b.ir.Imm32(0u), coords, b.ir.Imm32(1.0f)});
    };
    const Words code = Emit(s, body);
    ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
    EXPECT_EQ(Find(code, spv::Op::OpAtomicFMaxEXT).size(), 1u);
    // Without them a float image has no atomic minimum or maximum at all.
    s.profile.supports_image_fp32_atomic_min_max = false;
    // EXPECT_EXIT runs the statement in a child process, so the exit leaves this test running.
    // Failed assertions and unreachable code both exit with 23 here, so the message is what tells
    // them apart.
    EXPECT_EXIT(Emit(s, body), testing::ExitedWithCode(23),
                "Assertion Failed!\nFloat atomic minimum or maximum on a float image needs the device's float atomics");
}

// ---- Fatal opcodes ----

TEST(EmitSpecialDeathTest, OpcodesThatNeverReachTheBackEndStop) {
    // Each message is a pattern searched for in the child's error output, so it need not cover the
    // whole text.
    const struct {
        const char* what;
        std::function<void(BodyProgram&)> body;
        const char* message;
    } rows[] = {
        {"warp id", [](BodyProgram& b) { b.Op(Op::WarpId, {}); }, "Unreachable code!"},
        {"undefined u8", [](BodyProgram& b) { b.Op(Op::UndefU8, {}); }, "Unreachable code!\nSPIR-V Instruction"},
        {"undefined u16", [](BodyProgram& b) { b.Op(Op::UndefU16, {}); }, "Unreachable code!\nSPIR-V Instruction"},
        {"image increment",
         [](BodyProgram& b) { b.Op(Op::ImageAtomicInc32, {b.ir.Imm32(0u), b.ir.Imm32(0u), b.ir.Imm32(1u)}); },
         "Unreachable code!\nSPIR-V Instruction"},
        {"image decrement",
         [](BodyProgram& b) { b.Op(Op::ImageAtomicDec32, {b.ir.Imm32(0u), b.ir.Imm32(0u), b.ir.Imm32(1u)}); },
         "Unreachable code!\nSPIR-V Instruction"},
        {"data append", [](BodyProgram& b) { b.Op(Op::DataAppend, {b.ir.Imm32(0u), b.ir.Imm32(0u)}); },
         "Unreachable code!\nSPIR-V Instruction"},
        {"data consume", [](BodyProgram& b) { b.Op(Op::DataConsume, {b.ir.Imm32(0u), b.ir.Imm32(0u)}); },
         "Unreachable code!\nSPIR-V Instruction"},
    };
    for (const auto& row : rows) {
        StageFixture s = Compute();
        EXPECT_EXIT(Emit(s, row.body), testing::ExitedWithCode(23), row.message) << row.what;
    }
}

TEST(EmitSpecialDeathTest, ClipSpaceConversionWithAViewportIndexStops) {
    // Disabled clipping, a stored position and a stored viewport index are enough to trigger the
    // stop. The body is empty, so the check comes from the stage's own code and not from an
    // opcode.
    StageFixture s{HwStage::Vertex, SwStage::Vertex};
    s.runtime.hw.vs.clip_disable = true;
    s.info.stores.Set(IR::Attribute::Position0, 0);
    s.info.stores.Set(IR::Attribute::ViewportIndex, 0);
    EXPECT_EXIT(Emit(s, [](BodyProgram&) {}), testing::ExitedWithCode(23),
                "Assertion Failed!\nMulti-viewport with shader clip space conversion not yet implemented.");
}

TEST(EmitSpecial, ClipSpaceDivisorIsHalfTheViewportLimitAtMost8192) {
    // Each divisor is min(limit / 2, 8192): 32768 halves to 16384 and is capped at 8192, 4096
    // gives 2048, and 1000 gives 500. Width and height differ in two rows, so exchanged axes would
    // be noticed.
    const struct {
        u32 max_width;
        u32 max_height;
        f32 x_divisor;
        f32 y_divisor;
    } rows[] = {
        {32768, 32768, 8192.0f, 8192.0f},
        {16384, 4096, 8192.0f, 2048.0f},
        {1000, 16385, 500.0f, 8192.0f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.max_width << " x " << row.max_height);
        StageFixture s{HwStage::Vertex, SwStage::Vertex};
        s.runtime.hw.vs.clip_disable = true;
        s.profile.max_viewport_width = row.max_width;
        s.profile.max_viewport_height = row.max_height;
        s.info.stores.Set(IR::Attribute::Position0, 0);
        const Words code = Emit(s, [](BodyProgram&) {});
        ASSERT_TRUE(SiritTest::Validates(code)) << Text(code);
        const Defs defs{code};
        const auto divisions = Find(code, spv::Op::OpFDiv);
        // The body is empty, so both divisions come from the position conversion itself, x first
        // and then y. A further OpFDiv added to that conversion would fail here.
        ASSERT_EQ(divisions.size(), 2u);
        // The divisor is operand 3, after type, result and dividend. Constant returns the raw
        // 32-bit word, so it has to be reinterpreted as a float, not converted.
        EXPECT_EQ(std::bit_cast<f32>(defs.Constant(divisions[0].operands[3])), row.x_divisor);
        EXPECT_EQ(std::bit_cast<f32>(defs.Constant(divisions[1].operands[3])), row.y_divisor);
    }
}

} // namespace emit_special_test
} // namespace Shader::Backend::SPIRV::Test
