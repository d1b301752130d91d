/*
 * Builds small SPIR-V modules through Sirit::Module, passes the assembled words to IsGood and then
 * compares parsed instructions with the ids and literals that went in. Most tests start from a
 * ComputeModule: its constructor declares the scalar types, Begin opens main, the test emits its
 * code, and Finish closes main, adds the entry point and assembles. Tests that need more
 * functions, deferred phis or another execution mode do the closing steps themselves, in that same
 * order. Every test builds its own module, so no state passes between them. The final test covers
 * wrong use, where the process has to exit with a set code and message.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "sirit/sirit.h"
#include "spirv_tools.h"

namespace Sirit {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of Id.
// Failed comparisons then show %12 instead of the raw bytes, also for ids nested in pairs and
// vectors.
void PrintTo(const Id& id, std::ostream* os) {
    *os << "%" << id.value;
}
} // namespace Sirit

namespace sirit_test {

using Sirit::Id;
using SiritTest::Find;
using SiritTest::IsGood;
using SiritTest::Words;

constexpr auto kNone = spv::FunctionControlMask::MaskNone;

/// A compute module with the usual scalar types and an open "main" whose first block is placed.
struct ComputeModule {
    // The default version is 1.3; tests that depend on newer rules pass their own. Types are
    // declared here, so a test can use them before Begin. main and first_label are set only by
    // Begin.
    explicit ComputeModule(std::uint32_t version = 0x10300) : m{version} {
        m.AddCapability(spv::Capability::Shader);
        void_t = m.TypeVoid();
        bool_t = m.TypeBool();
        u32 = m.TypeUInt(32);
        f32 = m.TypeFloat(32);
    }
    // Leaves the first block open, so instructions can follow at once. first_label is kept because
    // phis need it as the parent for the edge from the entry block.
    void Begin() {
        main = m.OpFunction(void_t, kNone, m.TypeFunction(void_t));
        first_label = m.AddLabel();
    }
    // Needs an open block, as OpReturn has to terminate one. A test that already ended main must
    // add the entry point and assemble on its own.
    Words Finish(Sirit::Span<Id> interfaces = {}) {
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
        m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1u, 1u, 1u);
        return m.Assemble();
    }

    Sirit::Module m;
    Id void_t, bool_t, u32, f32, main, first_label;
};

/// Rank of an instruction's section in the logical layout.
int SectionRank(spv::Op op) {
    switch (op) {
    case spv::Op::OpCapability:
        return 0;
    case spv::Op::OpExtension:
        return 1;
    case spv::Op::OpExtInstImport:
        return 2;
    case spv::Op::OpMemoryModel:
        return 3;
    case spv::Op::OpEntryPoint:
        return 4;
    case spv::Op::OpExecutionMode:
    case spv::Op::OpExecutionModeId:
        return 5;
    case spv::Op::OpString:
    case spv::Op::OpSource:
    case spv::Op::OpSourceExtension:
        return 6;
    case spv::Op::OpName:
    case spv::Op::OpMemberName:
        return 7;
    case spv::Op::OpModuleProcessed:
        return 8;
    case spv::Op::OpDecorate:
    case spv::Op::OpMemberDecorate:
    case spv::Op::OpDecorateId:
    case spv::Op::OpDecorateString:
    case spv::Op::OpMemberDecorateString:
        return 9;
    case spv::Op::OpFunction:
        return 11;
    // Types, constants and global variables land here, but so does every instruction of a function
    // body. The rank therefore means something only up to the first OpFunction, and the caller has
    // to stop using it from there on.
    default:
        return 10;
    }
}

// Starts with the function and adds the earlier sections afterwards, so output in call order would
// fail at once. Only the sorting done by the module can give a valid layout.
TEST(SiritLayout, SectionsComeOutInLogicalOrderWhateverTheCallOrder) {
    Sirit::Module m{0x10300};
    const Id void_t = m.TypeVoid();
    const Id main = m.OpFunction(void_t, kNone, m.TypeFunction(void_t));
    m.AddLabel();
    // Types, constants and globals created inside the function go to module scope.
    const Id u32 = m.TypeUInt(32);
    // Created while the block is open, yet it must not end up between the instructions of that
    // block.
    const Id seven = m.Constant(u32, 7u);
    const Id array = m.TypeRuntimeArray(u32);
    const Id block = m.TypeStruct(array);
    const Id buffer = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                          spv::StorageClass::StorageBuffer);
    const Id zero = m.Constant(u32, 0u);
    const Id element = m.OpAccessChain(m.TypePointer(spv::StorageClass::StorageBuffer, u32), buffer, zero, zero);
    m.OpStore(element, m.OpIAdd(u32, m.OpLoad(u32, element), seven));
    m.OpReturn();
    m.OpFunctionEnd();
    // Everything of the earlier sections is added last, in reverse.
    m.Decorate(array, spv::Decoration::ArrayStride, 4u);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    m.Decorate(buffer, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(buffer, spv::Decoration::Binding, 0u);
    m.Name(buffer, "buf");
    m.MemberName(block, 0, "data");
    m.String("layout.comp");
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1u, 1u, 1u);
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main");
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    m.GetGLSLstd450();
    m.AddExtension("SPV_KHR_storage_buffer_storage_class");
    m.AddCapability(spv::Capability::Shader);

    const Words words = m.Assemble();
    ASSERT_TRUE(IsGood(words));
    // Header checks: word 0 is the SPIR-V magic number, word 1 the version given to the
    // constructor and word 4 the reserved word, which has to be 0.
    EXPECT_EQ(words[0], 0x07230203u);
    EXPECT_EQ(words[1], 0x10300u);
    EXPECT_EQ(words[4], 0u);
    int rank = 0;
    for (const auto& inst : SiritTest::Parse(words)) {
        // Once OpFunction has raised the rank to 11 it stays there. Without this, the OpLabel
        // after it would rank 10 and be reported as out of order, though it belongs to the
        // function.
        const int r = rank == 11 ? 11 : SectionRank(inst.op);
        EXPECT_GE(r, rank) << "opcode " << static_cast<int>(inst.op) << " out of layout order";
        rank = std::max(rank, r);
    }
    // Shows that the walk reached a function, so the loop cannot pass on a module that has none.
    EXPECT_EQ(rank, 11);
}

TEST(SiritDedup, TypesAndConstantsAreDeclaredOnce) {
    ComputeModule c;
    auto& m = c.m;
    m.AddCapability(spv::Capability::Int64);
    // An unsigned TypeInt and TypeUInt are the same declaration, while signedness makes a separate
    // type.
    EXPECT_EQ(m.TypeInt(32, false), c.u32);
    const Id s32 = m.TypeSInt(32);
    EXPECT_NE(s32, c.u32);
    const Id u64 = m.TypeUInt(64);
    const Id uvec2 = m.TypeVector(c.u32, 2);
    EXPECT_EQ(m.TypeVector(c.u32, 2), uvec2);
    EXPECT_NE(m.TypeVector(c.u32, 3), uvec2);
    const Id pair = m.TypeStruct(c.u32, c.u32);
    // A list in a vector and the same members as separate arguments must lead to one struct.
    EXPECT_EQ(m.TypeStruct(std::vector<Id>{c.u32, c.u32}), pair);
    EXPECT_NE(m.TypeStruct(c.u32), pair);
    EXPECT_EQ(m.TypePointer(spv::StorageClass::Private, c.u32), m.TypePointer(spv::StorageClass::Private, c.u32));
    EXPECT_EQ(m.TypeFunction(c.void_t), m.TypeFunction(c.void_t));

    // One constant per type and value, whatever literal type carried the value.
    const Id one = m.Constant(c.u32, 1u);
    EXPECT_EQ(m.Constant(c.u32, 1), one);
    // The type is part of the identity: 1 as s32 and 1 as u32 have equal words but need two
    // constants.
    EXPECT_NE(m.Constant(s32, 1), one);
    EXPECT_EQ(m.Constant(u64, 1u), m.Constant(u64, std::uint64_t{1}));
    // 0.5 is exact in both float and double, so both literals reach the same f32 value.
    EXPECT_EQ(m.Constant(c.f32, 0.5f), m.Constant(c.f32, 0.5));
    EXPECT_EQ(m.ConstantComposite(uvec2, one, one), m.ConstantComposite(uvec2, std::array{one, one}));
    EXPECT_EQ(m.ConstantTrue(c.bool_t), m.ConstantTrue(c.bool_t));
    EXPECT_NE(m.ConstantTrue(c.bool_t), m.ConstantFalse(c.bool_t));
    EXPECT_EQ(m.ConstantNull(uvec2), m.ConstantNull(uvec2));
    m.Name(pair, "pair");
    // Specialization constants carry their own SpecId, so they are never shared.
    const Id spec_a = m.SpecConstant(c.u32, 4u);
    const Id spec_b = m.SpecConstant(c.u32, 4u);
    EXPECT_NE(spec_a, spec_b);
    m.Decorate(spec_a, spv::Decoration::SpecId, 0u);
    m.Decorate(spec_b, spv::Decoration::SpecId, 1u);
    m.OpSpecConstantOp(c.u32, spv::Op::OpIAdd, std::array{spec_a, spec_b});

    c.Begin();
    const Words words = c.Finish();
    ASSERT_TRUE(IsGood(words));
    // The totals also cover declarations made inside the EXPECT lines. The integer types are u32,
    // s32 and u64; the structs are pair and the one with a single member; the constants are 1 as
    // u32, s32 and u64 plus 0.5 as f32. Begin asks for the void function type once more and must
    // get the existing one.
    EXPECT_EQ(Find(words, spv::Op::OpTypeInt).size(), 3u);
    EXPECT_EQ(Find(words, spv::Op::OpTypeStruct).size(), 2u);
    EXPECT_EQ(Find(words, spv::Op::OpConstant).size(), 4u);
    EXPECT_EQ(Find(words, spv::Op::OpConstantComposite).size(), 1u);
    EXPECT_EQ(Find(words, spv::Op::OpTypeFunction).size(), 1u);
    EXPECT_EQ(Find(words, spv::Op::OpSpecConstant).size(), 2u);
}

TEST(SiritSets, CapabilitiesExtensionsAndImportsAreDeclaredOnce) {
    ComputeModule c;
    auto& m = c.m;
    // The second pass repeats every request. Shader is requested three times in all, as the
    // constructor has already added it.
    for (int i = 0; i < 2; ++i) {
        m.AddCapability(spv::Capability::Shader);
        m.AddCapability(spv::Capability::Int64);
        m.AddExtension("SPV_KHR_storage_buffer_storage_class");
        m.AddExtension("SPV_KHR_shader_clock");
    }
    // The named getter and an import by string must share one id, otherwise the module would
    // import the set twice.
    const Id glsl = m.GetGLSLstd450();
    EXPECT_EQ(m.OpExtInstImport("GLSL.std.450"), glsl);
    c.Begin();
    const Id x = m.Constant(c.f32, 2.0f);
    const Id abs = m.OpFAbs(c.f32, x);
    // Same operation and operand as the OpFAbs above, but instructions in a block are not merged,
    // so two OpExtInst are expected.
    const Id by_number = m.OpExtInst(c.f32, glsl, 4, std::array{x}); // FAbs is 4 in GLSL.std.450
    const Words words = c.Finish();
    ASSERT_TRUE(IsGood(words));

    const auto capabilities = Find(words, spv::Op::OpCapability);
    ASSERT_EQ(capabilities.size(), 2u);
    // Capabilities keep the order of their first request: Shader from the constructor, then Int64.
    EXPECT_EQ(capabilities[0].operands[0], static_cast<std::uint32_t>(spv::Capability::Shader));
    EXPECT_EQ(capabilities[1].operands[0], static_cast<std::uint32_t>(spv::Capability::Int64));
    EXPECT_EQ(Find(words, spv::Op::OpExtension).size(), 2u);
    EXPECT_EQ(Find(words, spv::Op::OpExtInstImport).size(), 1u);
    const auto ext = Find(words, spv::Op::OpExtInst);
    ASSERT_EQ(ext.size(), 2u);
    // Operands of OpExtInst in order: result type, result id, set, instruction number, arguments.
    // Operand 1 is therefore the result id that the next check reads.
    EXPECT_EQ(ext[0].operands, (std::vector<std::uint32_t>{c.f32.value, abs.value, glsl.value, 4, x.value}));
    EXPECT_EQ(ext[1].operands[1], by_number.value);
}

// One literal, the type it is given to and the literal words expected in OpConstant, low word
// first. is_signed is read for integer types only.
struct ConstantCase {
    const char* what;
    bool is_float;
    bool is_signed;
    std::uint32_t width;
    Sirit::Literal literal;
    std::vector<std::uint32_t> words;
};

// Integers narrower than 32 bits fill a whole word, extended by the sign of the type: 0x8000
// becomes 0xFFFF8000 as s16, and 0x18000 is cut to 0x8000 as u16. Widening follows the sign of the
// literal instead, so s32 -1 fills both words of a u64. An integer literal for a float type is
// taken as its bit pattern.
TEST(SiritConstants, LiteralsAreEncodedAtTheWidthOfTheirType) {
    // The f16 ties round to the even neighbour. 65520 lies halfway between 65504 (0x7BFF) and
    // 65536, so it becomes infinity, 0x7C00. 2^-25 is half a denormal step and goes to 0, while 3
    // * 2^-25 is one and a half steps and goes to 2. 1 + 2^-11 lies between 0x3C00 and 0x3C01 and
    // goes to 0x3C00.
    const std::vector<ConstantCase> cases{
        {"u8 from s32 -1 keeps the low byte", false, false, 8, std::int32_t{-1}, {0xFF}},
        {"s16 from s32 -1 is sign-extended", false, true, 16, std::int32_t{-1}, {0xFFFFFFFF}},
        {"s16 from u32 0x8000 is sign-extended", false, true, 16, std::uint32_t{0x8000}, {0xFFFF8000}},
        {"u16 from u32 0x18000 is truncated", false, false, 16, std::uint32_t{0x18000}, {0x8000}},
        {"s32 -5", false, true, 32, std::int32_t{-5}, {0xFFFFFFFB}},
        {"u64 from s32 -1 is sign-extended", false, false, 64, std::int32_t{-1}, {0xFFFFFFFF, 0xFFFFFFFF}},
        {"u64 from u32 is zero-extended", false, false, 64, std::uint32_t{0x80000000}, {0x80000000, 0}},
        {"s64 low word first", false, true, 64, std::int64_t{0x123456789}, {0x23456789, 0x1}},
        {"f32 from f64 is rounded to f32", true, true, 32, 0.1, {std::bit_cast<std::uint32_t>(0.1f)}},
        {"f32 bit pattern from u32", true, true, 32, std::uint32_t{0x40C90FDB}, {0x40C90FDB}},
        {"f64 from f32", true, true, 64, 1.5f, {0, 0x3FF80000}},
        {"f16 1.0", true, true, 16, 1.0f, {0x3C00}},
        {"f16 -2.5", true, true, 16, -2.5f, {0xC100}},
        {"f16 largest finite", true, true, 16, 65504.0f, {0x7BFF}},
        {"f16 rounds up to infinity", true, true, 16, 65520.0f, {0x7C00}},
        {"f16 smallest denormal", true, true, 16, std::ldexp(1.0f, -24), {0x0001}},
        {"f16 half of the smallest denormal rounds to even zero", true, true, 16, std::ldexp(1.0f, -25), {0x0000}},
        {"f16 one and a half denormals round to even two", true, true, 16, std::ldexp(3.0f, -25), {0x0002}},
        {"f16 tie between normals rounds to even", true, true, 16, 1.0f + std::ldexp(1.0f, -11), {0x3C00}},
        {"f16 infinity", true, true, 16, std::numeric_limits<float>::infinity(), {0x7C00}},
        {"f16 NaN stays a NaN", true, true, 16, std::numeric_limits<float>::quiet_NaN(), {0x7E00}},
    };
    ComputeModule c{0x10300};
    auto& m = c.m;
    // Each of these widths needs its own capability for the module to be valid.
    for (const auto cap : {spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64,
                           spv::Capability::Float16, spv::Capability::Float64}) {
        m.AddCapability(cap);
    }
    std::vector<Id> ids;
    for (const auto& t : cases) {
        const Id type = t.is_float ? m.TypeFloat(t.width) : m.TypeInt(t.width, t.is_signed);
        ids.push_back(m.Constant(type, t.literal));
    }
    c.Begin();
    const Words words = c.Finish();
    ASSERT_TRUE(IsGood(words, "spv1.3"));
    // Results are looked up by id, not by position: cases that encode to the same words, such as
    // the two f16 infinities, may share one OpConstant. Operand 0 is the type, operand 1 the
    // result id, and the rest are the literal words.
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_id;
    for (const auto& inst : Find(words, spv::Op::OpConstant)) {
        by_id[inst.operands[1]] = {inst.operands.begin() + 2, inst.operands.end()};
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // An id that is missing from the module yields an empty vector here, so a lost constant
        // fails its case.
        EXPECT_EQ(by_id[ids[i].value], cases[i].words) << cases[i].what;
    }
}

TEST(SiritPhi, DeferredPhisArePatchedInCreationOrderAfterTheFunctionIsClosed) {
    // A loop summing its counter: both phis name values defined after them, and the continue
    // block ends under a label of its own selection, so the parents must be rewritten.
    ComputeModule c;
    auto& m = c.m;
    c.Begin();
    const Id entry = c.first_label;
    const Id zero = m.Constant(c.u32, 0u);
    const Id one = m.Constant(c.u32, 1u);
    const Id header = m.OpLabel();
    const Id body = m.OpLabel();
    const Id cont = m.OpLabel();
    const Id inner = m.OpLabel();
    const Id after = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpBranch(header);

    m.AddLabel(header);
    // Creation order matters: i is phi 0 and sum is phi 1 when the callback below picks its
    // values.
    const Id i = m.DeferredOpPhi(c.u32, std::array{entry, cont});
    const Id sum = m.DeferredOpPhi(c.u32, std::array{entry, cont});
    const Id more = m.OpULessThan(c.bool_t, i, m.Constant(c.u32, 10u));
    // Names cont as the continue target, although the branch back to header is issued later from
    // after.
    m.OpLoopMerge(merge, cont, spv::LoopControlMask::MaskNone);
    m.OpBranchConditional(more, body, merge);

    m.AddLabel(body);
    m.OpBranch(cont);

    m.AddLabel(cont);
    const Id next_sum = m.OpIAdd(c.u32, sum, i);
    const Id first_pass = m.OpIEqual(c.bool_t, i, zero);
    m.OpSelectionMerge(after, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(first_pass, inner, after);
    m.AddLabel(inner);
    m.OpBranch(after);
    m.AddLabel(after);
    const Id next_i = m.OpIAdd(c.u32, i, one);
    // The current block is after by now, so after is the real predecessor of header. A phi that
    // still named cont would be invalid.
    m.OpBranch(header);

    m.AddLabel(merge);
    // A local variable added in the last block lands in the first one, moving the phis' words.
    const Id result = m.AddLocalVariable(m.TypePointer(spv::StorageClass::Function, c.u32));
    m.OpStore(result, sum);
    m.OpReturn();
    m.OpFunctionEnd();

    // Maps the label given when the phi was created to the block that really branches to header:
    // entry stays entry, cont becomes after. at() throws on any other label.
    const std::map<std::uint32_t, Id> last_label{{entry.value, entry}, {cont.value, after}};
    // Indexed by phi, then by parent: i takes zero and next_i, sum takes zero and next_sum.
    const std::array<std::array<Id, 2>, 2> values{{{zero, next_i}, {zero, next_sum}}};
    std::vector<std::pair<std::size_t, Id>> calls;
    // The callback is told the parent index but not which phi it serves, so each index 0 marks the
    // next one. Over the four calls phi is 0, 0, 1, 1, which holds only if the parents of a phi
    // arrive together and in order.
    int phi = -1;
    m.PatchDeferredPhi([&](std::size_t index, Id parent) {
        calls.emplace_back(index, parent);
        phi += index == 0 ? 1 : 0;
        return Sirit::PhiOperand{values[phi][index], last_label.at(parent.value)};
    });
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, c.main, "main");
    m.AddExecutionMode(c.main, spv::ExecutionMode::LocalSize, 1u, 1u, 1u);
    const Words words = m.Assemble();
    ASSERT_TRUE(IsGood(words));

    // The callback must receive the parents as first given, cont and not after, because the
    // rewriting happens in its return value.
    const std::vector<std::pair<std::size_t, Id>> expected{{0, entry}, {1, cont}, {0, entry}, {1, cont}};
    EXPECT_EQ(calls, expected);
    const auto phis = Find(words, spv::Op::OpPhi);
    ASSERT_EQ(phis.size(), 2u);
    // An OpPhi holds the type, the result id and then value and parent pairs, here with the
    // rewritten parent of the second pair.
    EXPECT_EQ(phis[0].operands,
              (std::vector<std::uint32_t>{c.u32.value, i.value, zero.value, entry.value, next_i.value, after.value}));
    EXPECT_EQ(phis[1].operands[1], sum.value);
    // The variable opens the first block.
    const auto insts = SiritTest::Parse(words);
    // The module has one function, so its first OpLabel opens the entry block, and the variable
    // has to follow directly.
    const auto first = std::find_if(insts.begin(), insts.end(), [](const auto& x) { return x.op == spv::Op::OpLabel; });
    ASSERT_NE(first, insts.end());
    EXPECT_EQ(std::next(first)->op, spv::Op::OpVariable);
}

TEST(SiritForward, ReservedIdsMayBeUsedBeforeTheirDefinition) {
    ComputeModule c;
    auto& m = c.m;
    const Id fn_type = m.TypeFunction(c.u32);
    const Id helper = m.ForwardDeclarationId();
    c.Begin();
    // The call goes out while helper is only a reserved number with no definition behind it.
    m.OpFunctionCall(c.u32, helper);
    // Finish would assemble before helper exists, so main is closed by hand and the entry point is
    // added after the second function.
    m.OpReturn();
    m.OpFunctionEnd();
    // Hands the reserved id to the definition that follows. OpFunction must return helper, or the
    // call in main would refer to nothing.
    m.UseForwardDeclaration(helper);
    EXPECT_EQ(m.OpFunction(c.u32, kNone, fn_type), helper);
    m.AddLabel();
    m.OpReturnValue(m.Constant(c.u32, 3u));
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, c.main, "main");
    m.AddExecutionMode(c.main, spv::ExecutionMode::LocalSize, 1u, 1u, 1u);
    ASSERT_TRUE(IsGood(m.Assemble()));
}

TEST(SiritAnnotations, DecorationsAndModesPickTheirInstructionByOperandKind) {
    // Before SPIR-V 1.4 an entry point could list only Input and Output variables. The push
    // constant block in the interface list below needs a later version.
    ComputeModule c{0x10500};
    auto& m = c.m;
    m.AddExtension("SPV_GOOGLE_hlsl_functionality1");
    const Id uvec3 = m.TypeVector(c.u32, 3);
    const Id gid = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, uvec3), spv::StorageClass::Input);
    m.Decorate(gid, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);
    // The string operand must select OpDecorateString, whereas the enum above and the integers
    // below use the plain forms.
    m.Decorate(gid, spv::Decoration::UserSemantic, "SV_DispatchThreadID");
    const Id block = m.TypeStruct(c.u32, c.f32);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    m.MemberDecorate(block, 1, spv::Decoration::Offset, 4u);
    m.MemberName(block, 1, "scale");
    const Id push = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::PushConstant, block),
                                        spv::StorageClass::PushConstant);
    c.Begin();
    m.OpLoad(uvec3, gid);
    m.OpReturn();
    m.OpFunctionEnd();
    // The emitters keep their interface list in a small vector.
    const boost::container::small_vector<Id, 16> interfaces{gid, push};
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, c.main, "main", interfaces);
    const Id size = m.Constant(c.u32, 8u);
    // Ids instead of literals must select OpExecutionModeId, as LocalSizeId takes constants by id.
    m.AddExecutionMode(c.main, spv::ExecutionMode::LocalSizeId, size, size, m.Constant(c.u32, 1u));
    const Words words = m.Assemble();
    ASSERT_TRUE(IsGood(words, "spv1.5"));

    const auto builtin = Find(words, spv::Op::OpDecorate);
    ASSERT_FALSE(builtin.empty());
    // Decorations keep the order of the calls, so the first one is the BuiltIn on gid, ahead of
    // Block.
    EXPECT_EQ(builtin[0].operands, (std::vector<std::uint32_t>{gid.value, 11, 28})); // BuiltIn GlobalInvocationId
    EXPECT_EQ(Find(words, spv::Op::OpDecorateString).size(), 1u);
    EXPECT_EQ(Find(words, spv::Op::OpMemberDecorate).size(), 2u);
    EXPECT_EQ(Find(words, spv::Op::OpExecutionModeId).size(), 1u);
    EXPECT_TRUE(Find(words, spv::Op::OpExecutionMode).empty());
}

TEST(SiritGenerated, MethodsTakeTheGrammarsOperandForms) {
    ComputeModule c{0x10300};
    auto& m = c.m;
    const Id s32 = m.TypeSInt(32);
    const Id vec2 = m.TypeVector(c.f32, 2);
    const Id vec4 = m.TypeVector(c.f32, 4);
    const Id ivec2 = m.TypeVector(s32, 2);
    const Id image = m.TypeImage(c.f32, spv::Dim::Dim2D, 0, false, false, 1, spv::ImageFormat::Unknown);
    const Id sampled = m.TypeSampledImage(image);
    const Id texture = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::UniformConstant, sampled),
                                           spv::StorageClass::UniformConstant);
    m.Decorate(texture, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(texture, spv::Decoration::Binding, 1u);
    // The result type of OpFrexpStruct: the significand as a float first, then the exponent as an
    // integer.
    const Id frexp = m.TypeStruct(c.f32, s32);
    const Id fptr = m.TypePointer(spv::StorageClass::Function, c.f32);
    c.Begin();
    const Id local = m.AddLocalVariable(fptr);
    const Id half = m.Constant(c.f32, 0.5f);
    const Id one = m.Constant(c.f32, 1.0f);
    const std::vector<Id> xy{half, one};
    // Takes its components as a vector, while the shuffle below takes its literals as separate
    // arguments.
    const Id v = m.OpCompositeConstruct(vec2, xy);
    // v is (0.5, 1.0), and the component literals 1 and 0 swap it to (1.0, 0.5), so x is 1.0. The
    // clamp between min(1.0, 0.5) = 0.5 and 1.0 keeps 1.0, and its frexp has significand 0.5, the
    // value stored below.
    const Id w = m.OpVectorShuffle(vec2, v, v, 1u, 0u);
    const Id x = m.OpCompositeExtract(c.f32, w, 0u);
    const Id clamped = m.OpFClamp(c.f32, x, m.OpFMin(c.f32, x, half), one);
    const Id parts = m.OpFrexpStruct(frexp, clamped);
    // Aligned brings an extra literal, the alignment 4. The Volatile store further down has no
    // such operand, so both forms of the optional mask are covered.
    m.OpStore(local, m.OpCompositeExtract(c.f32, parts, 0u), spv::MemoryAccessMask::Aligned, 4u);
    // ConstOffset accepts only a constant, hence a constant composite and not a vector built in
    // the block.
    const Id offset = m.ConstantComposite(ivec2, m.Constant(s32, 1), m.Constant(s32, -1));
    // The operands after the mask follow its bits from low to high: Lod is 0x2 and ConstOffset
    // 0x8, so the mask is 0xA with half first and offset second.
    const Id texel = m.OpImageSampleExplicitLod(vec4, m.OpLoad(sampled, texture), v,
                                                spv::ImageOperandsMask::Lod | spv::ImageOperandsMask::ConstOffset,
                                                half, offset);
    m.OpStore(local, m.OpCompositeExtract(c.f32, texel, 3u), spv::MemoryAccessMask::Volatile);

    const Id merge = m.OpLabel();
    const Id a = m.OpLabel();
    const Id b = m.OpLabel();
    m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    // After the default label come pairs of literal and label: 0 goes to a, 7 to b. The selector 2
    // matches neither and takes merge.
    m.OpSwitch(m.Constant(c.u32, 2u), merge, 0u, a, 7u, b);
    m.AddLabel(a);
    m.OpBranch(merge);
    m.AddLabel(b);
    m.OpBranch(merge);
    m.AddLabel(merge);
    const Id end = m.OpLabel();
    const Id taken = m.OpLabel();
    const Id less = m.OpFOrdLessThan(c.bool_t, x, one);
    m.OpSelectionMerge(end, spv::SelectionControlMask::MaskNone);
    // The trailing 1 and 3 are branch weights. With the condition and two labels they make the
    // five operands checked below.
    m.OpBranchConditional(less, taken, end, 1, 3);
    m.AddLabel(taken);
    m.OpBranch(end);
    m.AddLabel(end);
    const Words words = c.Finish();
    ASSERT_TRUE(IsGood(words));

    const auto branch = Find(words, spv::Op::OpBranchConditional);
    ASSERT_EQ(branch.size(), 1u);
    EXPECT_EQ(branch[0].operands.size(), 5u);
    const auto sample = Find(words, spv::Op::OpImageSampleExplicitLod);
    ASSERT_EQ(sample.size(), 1u);
    // Operand 2 is the id of the loaded sampled image. It was not kept in a variable, so it is
    // compared with itself and the other operands carry the check.
    EXPECT_EQ(sample[0].operands,
              (std::vector<std::uint32_t>{vec4.value, texel.value, sample[0].operands[2], v.value, 0xA, half.value,
                                          offset.value}));
}

TEST(SiritExtendedSets, VendorAndNonSemanticSetsBringTheirExtension) {
    // A module version and the extensions expected for it, in order of first use.
    struct Case {
        std::uint32_t version;
        std::vector<std::string> extensions;
    };
    // SPIR-V 1.6 took the non-semantic extension into core, so from that version on it must not be
    // declared, while the two AMD ones remain.
    for (const Case& t : {Case{0x10500, {"SPV_AMD_shader_trinary_minmax", "SPV_AMD_gcn_shader", "SPV_KHR_non_semantic_info"}},
                          Case{0x10600, {"SPV_AMD_shader_trinary_minmax", "SPV_AMD_gcn_shader"}}}) {
        SCOPED_TRACE(t.version);
        ComputeModule c{t.version};
        auto& m = c.m;
        c.Begin();
        const Id x = m.Constant(c.f32, 1.0f);
        // The inner call is an argument and is emitted first. Both come from the same set, so they
        // share one import and one extension.
        m.OpFMax3AMD(c.f32, x, x, m.OpFMid3AMD(c.f32, x, x, x));
        m.OpCubeFaceIndexAMD(c.f32, m.ConstantComposite(m.TypeVector(c.f32, 3), x, x, x));
        m.OpDebugPrintf(c.void_t, m.String("x=%f y=%f"), x, x);
        const Words words = c.Finish();
        ASSERT_TRUE(IsGood(words));
        std::vector<std::string> extensions;
        for (const auto& inst : Find(words, spv::Op::OpExtension)) {
            // The operand words hold the name as a zero-terminated string with its first character
            // in the lowest byte, so on a little-endian host they can be read directly as
            // characters.
            extensions.emplace_back(reinterpret_cast<const char*>(inst.operands.data()));
        }
        EXPECT_EQ(extensions, t.extensions);
        // One import for each set used, in both versions; a missing extension line does not mean a
        // missing import.
        EXPECT_EQ(Find(words, spv::Op::OpExtInstImport).size(), 3u);
    }
}

// run performs the wrong use. message is a regular expression searched for in what the process
// writes to stderr.
struct MisuseCase {
    const char* what;
    std::function<void()> run;
    const char* message;
};

TEST(SiritMisuse, StopsWithAClearMessage) {
    // This style starts the test binary afresh for every check and runs the test again up to that
    // point, so the code before the checks must behave the same each time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<MisuseCase> cases{
        {"instruction outside a function",
         [] {
             Sirit::Module m;
             m.OpReturn();
         },
         "Sirit: OpReturn outside a block"},
        {"instruction after a terminator",
         [] {
             ComputeModule c;
             c.Begin();
             c.m.OpReturn();
             // OpReturn has ended the block. The constants are not what stops here, as they go to
             // module scope and need no block.
             c.m.OpIAdd(c.u32, c.m.Constant(c.u32, 1u), c.m.Constant(c.u32, 1u));
         },
         "Sirit: OpIAdd outside a block"},
        {"label placed twice",
         [] {
             ComputeModule c;
             c.Begin();
             const Id label = c.m.OpLabel();
             c.m.OpBranch(label);
             c.m.AddLabel(label);
             // Ends the reopened block first, so that the second AddLabel can fail only because
             // the label is already placed.
             c.m.OpBranch(label);
             c.m.AddLabel(label);
         },
         "is defined twice"},
        {"function closed inside a block",
         [] {
             ComputeModule c;
             c.Begin();
             c.m.OpFunctionEnd();
         },
         "OpFunctionEnd before the last block was terminated"},
        {"reserved id never defined",
         [] {
             ComputeModule c;
             c.m.ForwardDeclarationId();
             c.Begin();
             // The gap can be noticed only when the module is assembled, as a definition could
             // still arrive before that.
             c.Finish();
         },
         "was reserved but never defined"},
        {"deferred phi never patched",
         [] {
             ComputeModule c;
             c.Begin();
             // The phi gets a block of its own, since an entry block has no predecessor for it to
             // name.
             const Id next = c.m.OpLabel();
             c.m.OpBranch(next);
             c.m.AddLabel(next);
             c.m.DeferredOpPhi(c.u32, std::array{c.first_label});
             c.Finish();
         },
         "1 deferred phis not patched"},
        {"memory access without its alignment",
         [] {
             ComputeModule c;
             const Id var = c.m.AddGlobalVariable(c.m.TypePointer(spv::StorageClass::Private, c.u32),
                                                  spv::StorageClass::Private);
             c.Begin();
             // The mask promises an alignment but no literal follows, hence the count of 0 in the
             // message.
             c.m.OpLoad(c.u32, var, spv::MemoryAccessMask::Aligned);
         },
         "the 0 operands given to OpLoad do not match"},
        {"decoration with an id for a literal",
         [] {
             ComputeModule c;
             // Location takes a literal number. An Id is a separate type, so its value is not
             // quietly used as one.
             c.m.Decorate(c.u32, spv::Decoration::Location, c.u32);
         },
         "given to OpDecorate do not match"},
        {"float literal for an integer type",
         [] {
             ComputeModule c;
             c.m.Constant(c.u32, 1.0f);
         },
         "floating-point literal for an integer constant"},
        {"constant of a type that is not numeric",
         [] {
             ComputeModule c;
             c.m.Constant(c.bool_t, 1u);
         },
         "not a numeric scalar type"},
    };
    for (const auto& t : cases) {
        // Only an exit with code 23 and a matching message passes. A run that returns normally, or
        // one ended by a signal, fails and is reported under the name of its case.
        EXPECT_EXIT(t.run(), ::testing::ExitedWithCode(23), t.message) << t.what;
    }
}

} // namespace sirit_test
