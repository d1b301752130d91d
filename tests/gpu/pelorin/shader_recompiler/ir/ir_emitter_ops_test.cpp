// The builder's arithmetic, comparison, composite, conversion, image and debug methods: opcode and
// result type per operand type, operand order, flags, and the stops that leave the block untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/shim/common/stop_capture.h"
#include "ir_test_util.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR::Test {
namespace ir_emitter_ops_test {

using ::testing::HasSubstr;
using Build = std::function<Value(IREmitter&)>;

// Tests builder methods by emitting into a block of their own and then reading that block back.
// SetUp fills `src` with operands of each type, ExpectSingle and ExpectStop swap in a fresh
// `block` and run one builder call on it, and Opcodes and Args turn what was emitted into vectors
// that one comparison can check. The operands live in `src`, so they stay usable while `block` is
// replaced many times within a test. A test that replaces `block` by hand must also rebind its
// emitter, because the emitter keeps writing to the block it was made with.
class IrOps : public IrFixture {
protected:
    void SetUp() override {
        // This block is a valid starting target only; Fresh and some of the tests put another in
        // its place before anything is emitted.
        block = NewBlock();
        // Operands are instruction results built in another block, so each case's block holds only
        // what the method under test emitted. Three distinct values of each type.
        src = NewBlock();
        // Within each pass f32[i] and u32[i] must come first, since the F64, F16, U8 and U16
        // values are conversions of the value with the same index. For example f64[2] is
        // ConvertF64F32 of f32[2], so the three results of a converted type are separate
        // instructions with separate sources.
        for (std::size_t i = 0; i < 3; ++i) {
            f32[i] = Make(Opcode::UndefF32);
            u32[i] = Make(Opcode::UndefU32);
            u64[i] = Make(Opcode::UndefU64);
            u1[i] = Make(Opcode::UndefU1);
            f64[i] = Make(Opcode::ConvertF64F32, f32[i]);
            f16[i] = Make(Opcode::ConvertF16F32, f32[i]);
            u8[i] = Make(Opcode::ConvertU8U32, u32[i]);
            u16[i] = Make(Opcode::ConvertU16U32, u32[i]);
        }
        // This emitter is bound to `src`, so the two pairs built through it do not appear in the
        // block that the tests inspect.
        IREmitter ir{*src};
        u32x2 = ir.CompositeConstruct(u32[0], u32[1]);
        f32x2 = ir.CompositeConstruct(f32[0], f32[1]);
        u32x3 = Make(Opcode::UndefU32x3);
        f32x3 = Make(Opcode::CompositeConstructF32x3, f32[0], f32[1], f32[2]);
        u32x4 = Make(Opcode::UndefU32x4);
        // Joins the same pair twice, which gives the elements f32[0], f32[1], f32[0], f32[1]. The
        // shuffle and element access tests rely on the result having type F32x4.
        f32x4 = Make(Opcode::CompositeConstructF32x2x2, f32x2, f32x2);
    }

    // Appends directly to `src` and bypasses the builder, so the operands do not depend on the
    // methods being tested. Each argument is wrapped in a Value, which lets callers mix Values and
    // typed wrappers; with no arguments the operand list is empty, as the Undef opcodes need.
    template <typename... Args>
    Value Make(Opcode op, const Args&... args) {
        return Value{src->AppendNewInst(op, {Value{args}...})};
    }

    /// Three distinct values of a scalar type.
    const std::array<Value, 3>& Of(Type type) const {
        // Returns a reference into the fixture, so a caller that wants to change an element has to
        // copy the array first, as the width table does for its mixed operands. The default branch
        // stands for U16 but also takes any type not listed: a vector type passed here would
        // quietly yield the U16 values, so a new scalar type needs its own case.
        switch (type) {
        case Type::F32:
            return f32;
        case Type::F64:
            return f64;
        case Type::U32:
            return u32;
        case Type::U64:
            return u64;
        case Type::U1:
            return u1;
        case Type::F16:
            return f16;
        case Type::U8:
            return u8;
        default:
            return u16;
        }
    }

    /// A fresh block with the emitter at its end.
    IREmitter Fresh() {
        // Repointing the member is what makes Opcodes, `block->back()` and `block->empty()` look
        // at the new block. An emitter returned earlier still writes to the earlier block.
        block = NewBlock();
        return IREmitter{*block};
    }

    // Lists the opcodes in block order, so one comparison against an expected vector checks the
    // number of instructions, their kinds and their sequence together. An empty block gives an
    // empty vector.
    std::vector<Opcode> Opcodes() const {
        std::vector<Opcode> ops;
        for (const Inst& inst : *block) {
            ops.push_back(inst.GetOpcode());
        }
        return ops;
    }

    // Copies out exactly NumArgs() operands in index order. Comparing the result with an expected
    // vector therefore fails on a missing or an extra operand as well as on a swapped one, and an
    // instruction without operands compares equal to an empty vector.
    static std::vector<Value> Args(const Inst& inst) {
        std::vector<Value> args;
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            args.push_back(inst.Arg(i));
        }
        return args;
    }

    /// Runs `build` on a fresh block and checks that it emitted exactly `op` with `flags`, and
    /// that the returned value is that instruction's, typed as the opcode table says. Returns the
    /// instruction, or null when something else was emitted.
    const Inst* ExpectSingle(const Build& build, Opcode op, const std::string& what, ::u32 flags = 0) {
        IREmitter ir = Fresh();
        const Value result = build(ir);
        EXPECT_EQ(Opcodes(), std::vector<Opcode>{op}) << what;
        // `back()` needs a non-empty block, and with several instructions it would be unclear
        // which one to judge. Only the count decides here: a single instruction with the wrong
        // opcode has already been reported above and is still returned, so the caller's operand
        // check also runs. Callers must test the pointer before using it.
        if (block->size() != 1) {
            return nullptr;
        }
        // The lookup uses the expected opcode. Instructions of type Void, such as ImageWrite, have
        // no result to compare, and their build lambdas return an empty Value just to fit the
        // Build signature.
        if (TypeOf(op) != Type::Void) {
            // Compares by address, so returning an operand or some other instruction fails even if
            // its type happens to be right.
            EXPECT_EQ(result.TryInst(), &block->back()) << what;
            EXPECT_EQ(result.Type(), TypeOf(op)) << what;
        }
        // `flags` defaults to 0, so each case that passes none also checks that the method left
        // the flag word clear.
        EXPECT_EQ(block->back().Flags<::u32>(), flags) << what;
        return &block->back();
    }

    /// Runs `build` on a fresh block and checks that it stopped with `prefix` and `message` in
    /// the log and emitted nothing.
    void ExpectStop(const Build& build, const std::string& message, const std::string& what = {},
                    const std::string& prefix = "Unreachable code!\n") {
        IREmitter ir = Fresh();
        // The capture returns control here after the stop, which is what allows the block to be
        // inspected afterwards. The built value is discarded because a stopped build has none to
        // offer.
        const Kq::Test::StopResult stop = Kq::Test::CaptureStop([&] { (void)build(ir); });
        EXPECT_TRUE(stop.stopped) << what;
        // Prefix and message are joined before the search, so the message must directly follow the
        // prefix in the log. It may be just the beginning of the real text, as with "Invalid type
        // = U16", where the log goes on with the function name. An empty prefix looks for the
        // message anywhere.
        EXPECT_THAT(stop.log, HasSubstr(prefix + message)) << what;
        // An empty block means that the method checked its operands before it emitted anything; a
        // stop halfway through a sequence of instructions would fail here.
        EXPECT_TRUE(block->empty()) << what;
    }

    // Both pointers are null until SetUp has run. `block` is the one under inspection and changes
    // often; `src` stays the same for the whole test.
    Block* block{};
    Block* src{};
    // These members hide the global type names of the same spelling inside the fixture and its
    // tests. That is why the integer type is written `::u32` there; a bare `u32` means this array.
    std::array<Value, 3> f32, f64, f16, u32, u64, u1, u8, u16;
    // One value per vector type. Tests use them as operands whose types differ from each other, so
    // that a swapped operand cannot go unnoticed.
    Value u32x2, f32x2, u32x3, f32x3, u32x4, f32x4;
};

/// A method over up to three operands of one width family, with the opcode per width (Void where
/// the width stops) and whether it checks that the operands agree.
struct WidthRow {
    const char* name;
    // Number of leading values that `build` reads from its pointer, at most the three that Of
    // supplies. It also sets which operand is replaced for the agreement check: arity 2 replaces
    // index 1, arity 3 replaces index 2.
    int arity;
    // A plain function pointer, not a Build, so that the tables can be `static constexpr`. The
    // lambdas in them must therefore capture nothing and take their operands through `ops`.
    Value (*build)(IREmitter&, const Value* ops);
    // Opcode expected for F32 or U32 operands; `wide` is the one for F64 or U64. The result type
    // is not part of the row because ExpectSingle looks it up from the opcode, which lets
    // comparisons and predicates share a table with arithmetic.
    Opcode narrow;
    Opcode wide;
    // Set only on rows with two or three operands, since a single operand has nothing to agree
    // with and Mismatch has no text for it.
    bool checked;
};

/// The agreement message when the last of `arity` operands has `odd` type and the others `type`.
std::string Mismatch(int arity, Type type, Type odd) {
    // The wording changes with the number of operands: arity 2 with F32 and F64 gives "Mismatching
    // types F32 and F64", while arity 3 gives "Mismatching types F32, F32, and F64" with a comma
    // before "and". The default branch writes the form for four operands, so arity 1 must not get
    // here.
    switch (arity) {
    case 2:
        return fmt::format("Mismatching types {} and {}", type, odd);
    case 3:
        return fmt::format("Mismatching types {}, {}, and {}", type, type, odd);
    default:
        return fmt::format("Mismatching types {}, {}, {}, and {}", type, type, type, odd);
    }
}

/// For each row: operands of the narrow and the wide type in order give the row's opcode (or the
/// invalid-type stop), and a checked row given a differing last operand stops with the agreement
/// message.
#define KQ_RUN_WIDTH_TABLE(rows, narrow_type, wide_type)                                           \
    for (const WidthRow& row : rows) {                                                             \
        for (const auto& [type, op] : {std::pair{narrow_type, row.narrow}, std::pair{wide_type, row.wide}}) { \
            const Value* ops = Of(type).data();                                                    \
            const std::string what = fmt::format("{} on {}", row.name, type);                      \
            if (op == Opcode::Void) {                                                              \
                ExpectStop([&](IREmitter& ir) { return row.build(ir, ops); },                      \
                           fmt::format("Invalid type = {}, functionName = ", type), what);          \
                continue;                                                                          \
            }                                                                                      \
            if (const Inst* inst = ExpectSingle([&](IREmitter& ir) { return row.build(ir, ops); }, op, what)) { \
                EXPECT_EQ(Args(*inst), std::vector<Value>(ops, ops + row.arity)) << what;          \
            }                                                                                      \
        }                                                                                          \
        if (row.checked) {                                                                         \
            std::array<Value, 3> mixed = Of(narrow_type);                                          \
            mixed[row.arity - 1] = Of(wide_type)[0];                                               \
            ExpectStop([&](IREmitter& ir) { return row.build(ir, mixed.data()); },                  \
                       Mismatch(row.arity, narrow_type, wide_type), row.name);                     \
        }                                                                                          \
    }

// Runs each floating-point method at both widths through the shared table. FPSub is the row where
// the widths differ in kind: its F64 entry is Void, so F32 operands must give FPSub32 and F64
// operands must stop.
TEST_F(IrOps, FloatArithmeticChoosesTheOpcodeByWidth) {
    // To add a method, give its name, arity, call, narrow opcode, wide opcode and agreement flag,
    // in that order. The call must use as many operands as the arity says, since the table
    // compares exactly that many with the emitted ones.
    static constexpr WidthRow rows[] = {
        {"FPAdd", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.FPAdd(o[0], o[1]); }, Opcode::FPAdd32, Opcode::FPAdd64, true},
        {"FPSub", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.FPSub(o[0], o[1]); }, Opcode::FPSub32, Opcode::Void, true},
        {"FPMul", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.FPMul(o[0], o[1]); }, Opcode::FPMul32, Opcode::FPMul64, true},
        {"FPDiv", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.FPDiv(o[0], o[1]); }, Opcode::FPDiv32, Opcode::FPDiv64, true},
        {"FPFma", 3, [](IREmitter& ir, const Value* o) -> Value { return ir.FPFma(o[0], o[1], o[2]); }, Opcode::FPFma32, Opcode::FPFma64, true},
        {"FPClamp", 3, [](IREmitter& ir, const Value* o) -> Value { return ir.FPClamp(o[0], o[1], o[2]); }, Opcode::FPClamp32, Opcode::FPClamp64, true},
        {"FPMax", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.FPMax(o[0], o[1]); }, Opcode::FPMax32, Opcode::FPMax64, true},
        {"FPMin", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.FPMin(o[0], o[1]); }, Opcode::FPMin32, Opcode::FPMin64, true},
        {"FPAbs", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPAbs(o[0]); }, Opcode::FPAbs32, Opcode::FPAbs64, false},
        {"FPNeg", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPNeg(o[0]); }, Opcode::FPNeg32, Opcode::FPNeg64, false},
        {"FPRecip", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPRecip(o[0]); }, Opcode::FPRecip32, Opcode::FPRecip64, false},
        {"FPRecipSqrt", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPRecipSqrt(o[0]); }, Opcode::FPRecipSqrt32, Opcode::FPRecipSqrt64, false},
        {"FPSaturate", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPSaturate(o[0]); }, Opcode::FPSaturate32, Opcode::FPSaturate64, false},
        {"FPRoundEven", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPRoundEven(o[0]); }, Opcode::FPRoundEven32, Opcode::FPRoundEven64, false},
        {"FPFloor", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPFloor(o[0]); }, Opcode::FPFloor32, Opcode::FPFloor64, false},
        {"FPCeil", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPCeil(o[0]); }, Opcode::FPCeil32, Opcode::FPCeil64, false},
        {"FPTrunc", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPTrunc(o[0]); }, Opcode::FPTrunc32, Opcode::FPTrunc64, false},
        {"FPFract", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPFract(o[0]); }, Opcode::FPFract32, Opcode::FPFract64, false},
        {"FPFrexpSig", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPFrexpSig(o[0]); }, Opcode::FPFrexpSig32, Opcode::FPFrexpSig64, false},
        {"FPFrexpExp", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPFrexpExp(o[0]); }, Opcode::FPFrexpExp32, Opcode::FPFrexpExp64, false},
        {"FPIsNan", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPIsNan(o[0]); }, Opcode::FPIsNan32, Opcode::FPIsNan64, false},
        {"FPIsInf", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FPIsInf(o[0]); }, Opcode::FPIsInf32, Opcode::FPIsInf64, false},
        // The three-operand forms are always 32-bit.
        {"FPMinTri", 3, [](IREmitter& ir, const Value* o) -> Value { return ir.FPMinTri(o[0], o[1], o[2]); }, Opcode::FPMinTri32, Opcode::FPMinTri32, false},
        {"FPMaxTri", 3, [](IREmitter& ir, const Value* o) -> Value { return ir.FPMaxTri(o[0], o[1], o[2]); }, Opcode::FPMaxTri32, Opcode::FPMaxTri32, false},
        {"FPMedTri", 3, [](IREmitter& ir, const Value* o) -> Value { return ir.FPMedTri(o[0], o[1], o[2]); }, Opcode::FPMedTri32, Opcode::FPMedTri32, false},
    };
    // For FPFma this makes three runs: f32[0..2] must give FPFma32 with those operands in order,
    // f64[0..2] must give FPFma64, and f32[0], f32[1], f64[0] must stop with "Mismatching types
    // F32, F32, and F64".
    KQ_RUN_WIDTH_TABLE(rows, Type::F32, Type::F64);
    // The empty prefix drops the requirement that the text follows the "Unreachable code!" line,
    // which the table run has already checked for this method.
    ExpectStop([&](IREmitter& ir) { return ir.FPSub(f64[0], f64[1]); }, "Invalid type = F64, functionName = ", "FPSub",
               "");
    // Looks for the qualified name with its opening parenthesis, so the log has to name the public
    // method that was called.
    ExpectStop([&](IREmitter& ir) { return ir.FPSub(f64[0], f64[1]); }, "IREmitter::FPSub(", "FPSub name", "");
}

// Covers the methods that have one opcode and take no width variants. The lambdas read fixture
// members and so need captures, which is why this table holds Build objects and not the function
// pointers of WidthRow.
TEST_F(IrOps, SingleWidthFloatOperations) {
    const std::pair<Opcode, Build> cases[] = {
        {Opcode::FPCos, [&](IREmitter& ir) -> Value { return ir.FPCos(f32[0]); }},
        {Opcode::FPSin, [&](IREmitter& ir) -> Value { return ir.FPSin(f32[0]); }},
        {Opcode::FPExp2, [&](IREmitter& ir) -> Value { return ir.FPExp2(f32[0]); }},
        {Opcode::FPLog2, [&](IREmitter& ir) -> Value { return ir.FPLog2(f32[0]); }},
        {Opcode::FPSqrt, [&](IREmitter& ir) -> Value { return ir.FPSqrt(f32[0]); }},
        {Opcode::FPPow, [&](IREmitter& ir) -> Value { return ir.FPPow(f32[0], f32[1]); }},
        {Opcode::FPLdexp, [&](IREmitter& ir) -> Value { return ir.FPLdexp(f32[0], u32[1]); }},
        {Opcode::FPCmpClass32, [&](IREmitter& ir) -> Value { return ir.FPCmpClass32(f32[0], u32[1]); }},
    };
    // The opcode's own name labels a failure. Operand 0 is compared for every row because all of
    // them start with f32[0]; the second operand is an F32 for FPPow, a U32 for FPLdexp and
    // FPCmpClass32, and absent elsewhere.
    for (const auto& [op, build] : cases) {
        if (const Inst* inst = ExpectSingle(build, op, std::string{NameOf(op)})) {
            EXPECT_EQ(inst->Arg(0), f32[0]);
        }
    }
    // Nothing is folded: immediates still make an instruction.
    ExpectSingle([](IREmitter& ir) -> Value { return ir.FPMul(ir.Imm32(2.0f), ir.Imm32(3.0f)); }, Opcode::FPMul32,
                 "immediates");
}

// Each comparison method chooses between four opcodes, by operand width and by the `ordered`
// argument. The argument must show up in the opcode alone: the emitted instruction has just the
// two compared values as operands and a zero flag word.
TEST_F(IrOps, FloatComparisonsByWidthAndOrdering) {
    using Method = U1 (IREmitter::*)(const F32F64&, const F32F64&, bool);
    struct Row {
        // A pointer to member lets one loop drive all the methods, but a call through it cannot
        // use default arguments, so `ordered` is spelled out in the loop.
        Method method;
        // ordered F32, ordered F64, unordered F32, unordered F64
        std::array<Opcode, 4> ops;
    };
    const Row rows[] = {
        {&IREmitter::FPEqual, {Opcode::FPOrdEqual32, Opcode::FPOrdEqual64, Opcode::FPUnordEqual32, Opcode::FPUnordEqual64}},
        {&IREmitter::FPNotEqual, {Opcode::FPOrdNotEqual32, Opcode::FPOrdNotEqual64, Opcode::FPUnordNotEqual32, Opcode::FPUnordNotEqual64}},
        {&IREmitter::FPLessThan, {Opcode::FPOrdLessThan32, Opcode::FPOrdLessThan64, Opcode::FPUnordLessThan32, Opcode::FPUnordLessThan64}},
        {&IREmitter::FPGreaterThan, {Opcode::FPOrdGreaterThan32, Opcode::FPOrdGreaterThan64, Opcode::FPUnordGreaterThan32, Opcode::FPUnordGreaterThan64}},
        {&IREmitter::FPLessThanEqual, {Opcode::FPOrdLessThanEqual32, Opcode::FPOrdLessThanEqual64, Opcode::FPUnordLessThanEqual32, Opcode::FPUnordLessThanEqual64}},
        {&IREmitter::FPGreaterThanEqual, {Opcode::FPOrdGreaterThanEqual32, Opcode::FPOrdGreaterThanEqual64, Opcode::FPUnordGreaterThanEqual32, Opcode::FPUnordGreaterThanEqual64}},
    };
    for (const Row& row : rows) {
        // The index encodes both choices in the order of the `ops` array: its parity picks the
        // width and its half picks the ordering. For example i = 2 is even and not below 2, so it
        // means unordered F32, and for FPEqual that is FPUnordEqual32.
        for (std::size_t i = 0; i < 4; ++i) {
            const auto& ops = i % 2 == 0 ? f32 : f64;
            const bool ordered = i < 2;
            if (const Inst* inst = ExpectSingle([&](IREmitter& ir) -> Value { return (ir.*row.method)(ops[0], ops[1], ordered); },
                                                row.ops[i], std::string{NameOf(row.ops[i])})) {
                EXPECT_EQ(Args(*inst), (std::vector<Value>{ops[0], ops[1]}));
            }
        }
        // The wide operand comes first here, the reverse of the width table, which shows that the
        // message lists the types in call order and not in a fixed one.
        ExpectStop([&](IREmitter& ir) -> Value { return (ir.*row.method)(f64[0], f32[0], true); },
                   "Mismatching types F64 and F32", std::string{NameOf(row.ops[0])});
    }
    // Called by name, since the default value of the third argument can only take effect in a
    // direct call.
    ExpectSingle([&](IREmitter& ir) -> Value { return ir.FPGreaterThan(f32[0], f32[1]); }, Opcode::FPOrdGreaterThan32,
                 "ordered by default");
}

// Some methods are built out of several instructions. For each width this checks the exact
// sequence, how the results are wired into later operands, and that the value returned belongs to
// the last instruction of the sequence.
TEST_F(IrOps, ComposedFloatOperationsEmitTheirRowsInOrder) {
    // The braces make an initializer list that holds copies of the two arrays. The Values in the
    // copies refer to the same instructions in `src`, so comparing operands with them still works.
    for (const auto& ops : {f32, f64}) {
        const bool wide = ops[0].Type() == Type::F64;
        const Opcode abs = wide ? Opcode::FPAbs64 : Opcode::FPAbs32;
        const Opcode neg = wide ? Opcode::FPNeg64 : Opcode::FPNeg32;
        const Opcode is_nan = wide ? Opcode::FPIsNan64 : Opcode::FPIsNan32;

        IREmitter ir = Fresh();
        // With both flags off the input itself comes back and nothing is emitted, so a caller can
        // pass its modifier bits through without a test of its own.
        EXPECT_EQ(ir.FPAbsNeg(ops[0], false, false), ops[0]);
        EXPECT_TRUE(block->empty());
        // These three calls share one block on purpose. They contribute one, one and two
        // instructions, and the last call makes its own absolute value although an equal one is
        // already in the block, hence abs, neg, abs, neg.
        const Value only_abs = ir.FPAbsNeg(ops[0], true, false);
        const Value only_neg = ir.FPAbsNeg(ops[0], false, true);
        const Value both = ir.FPAbsNeg(ops[0], true, true);
        // An ASSERT and not an EXPECT, because the code below indexes four instructions and would
        // run past the end of a shorter list.
        ASSERT_EQ(Opcodes(), (std::vector<Opcode>{abs, neg, abs, neg}));
        // Collects pointers in block order, so that an instruction can be picked by its position.
        const auto insts = [&] {
            std::vector<const Inst*> list;
            for (const Inst& inst : *block) {
                list.push_back(&inst);
            }
            return list;
        }();
        EXPECT_EQ(only_abs.Inst(), insts[0]);
        EXPECT_EQ(only_neg.Inst(), insts[1]);
        EXPECT_EQ(insts[1]->Arg(0), ops[0]);
        // The negation takes the result of the absolute value, so both flags together give -|x|;
        // in the other order the sign would be lost and the result would be |x|. The cast is there
        // because a Value is made from a non-const instruction pointer, while the list holds const
        // ones.
        EXPECT_EQ(insts[3]->Arg(0), Value{const_cast<Inst*>(insts[2])});
        EXPECT_EQ(both.Inst(), insts[3]);
        EXPECT_EQ(both.Type(), ops[0].Type());

        // Both assignments are needed. `ir` still points at the previous block, so without the
        // second one the next instructions would be appended there while Opcodes looked at an
        // empty block.
        block = NewBlock();
        ir = IREmitter{*block};
        const U1 ordered = ir.FPOrdered(ops[0], ops[1]);
        // Ordered means that neither operand is NaN, built as !isnan(a) && !isnan(b). The test and
        // the inversion of the first operand are complete before the second operand is touched, so
        // the NaN tests sit at positions 0 and 2 and the inversions at 1 and 3.
        ASSERT_EQ(Opcodes(), (std::vector<Opcode>{is_nan, Opcode::LogicalNot, is_nan, Opcode::LogicalNot,
                                                  Opcode::LogicalAnd}));
        std::vector<Inst*> row;
        for (Inst& inst : *block) {
            row.push_back(&inst);
        }
        EXPECT_EQ(row[0]->Arg(0), ops[0]);
        EXPECT_EQ(row[1]->Arg(0), Value{row[0]});
        EXPECT_EQ(row[2]->Arg(0), ops[1]);
        EXPECT_EQ(row[3]->Arg(0), Value{row[2]});
        EXPECT_EQ(Args(*row[4]), (std::vector<Value>{Value{row[1]}, Value{row[3]}}));
        EXPECT_EQ(ordered.Inst(), row[4]);

        block = NewBlock();
        ir = IREmitter{*block};
        const U1 unordered = ir.FPUnordered(ops[0], ops[1]);
        // Unordered means that at least one operand is NaN, so it needs no inversions: two NaN
        // tests joined by an OR. This assertion also ensures that the second instruction, reached
        // through `std::next`, exists.
        ASSERT_EQ(Opcodes(), (std::vector<Opcode>{is_nan, is_nan, Opcode::LogicalOr}));
        EXPECT_EQ(Args(block->back()), (std::vector<Value>{Value{&block->front()}, Value{&*std::next(block->begin())}}));
        EXPECT_EQ(std::next(block->begin())->Arg(0), ops[1]);
        EXPECT_EQ(unordered.Inst(), &block->back());
    }
    // ExpectStop demands an empty block, so the agreement check has to run before the first NaN
    // test is emitted. A check that came only with the final AND or OR would leave instructions
    // behind.
    ExpectStop([&](IREmitter& ir) -> Value { return ir.FPOrdered(f32[0], f64[0]); }, "Mismatching types F32 and F64");
    ExpectStop([&](IREmitter& ir) -> Value { return ir.FPUnordered(f64[0], f32[0]); }, "Mismatching types F64 and F32");
}

// Vectors can be built from a span or from separate elements, and both ways must reach the same
// opcode. The element type picks the table row and the count picks the column.
TEST_F(IrOps, CompositeConstructionByElementTypeAndCount) {
    const std::pair<Type, std::array<Opcode, 3>> cases[] = {
        {Type::U32, {Opcode::CompositeConstructU32x2, Opcode::CompositeConstructU32x3, Opcode::CompositeConstructU32x4}},
        {Type::F32, {Opcode::CompositeConstructF32x2, Opcode::CompositeConstructF32x3, Opcode::CompositeConstructF32x4}},
    };
    for (const auto& [type, ops] : cases) {
        // The fixture has three distinct values per type, so the fourth element repeats the first.
        // Neighbouring elements still differ, which is enough to show a swap of any two adjacent
        // ones.
        const Value e[4] = {Of(type)[0], Of(type)[1], Of(type)[2], Of(type)[0]};
        for (std::size_t count = 2; count <= 4; ++count) {
            const std::string what = fmt::format("{} x{}", type, count);
            // The smallest vector has two elements, so the opcode for `count` is at index count -
            // 2: three U32 elements select ops[1], CompositeConstructU32x3.
            if (const Inst* inst = ExpectSingle([&](IREmitter& ir) { return ir.CompositeConstruct(std::span{e, count}); },
                                                ops[count - 2], what)) {
                EXPECT_EQ(Args(*inst), std::vector<Value>(e, e + count)) << what;
            }
        }
        ExpectSingle([&](IREmitter& ir) { return ir.CompositeConstruct(e[0], e[1], e[2]); }, ops[1], "three");
        ExpectSingle([&](IREmitter& ir) { return ir.CompositeConstruct(e[0], e[1], e[2], e[3]); }, ops[2], "four");
    }
    // All three elements agree, so the call gets past the agreement check and stops on an element
    // type that has no vector opcode.
    ExpectStop([&](IREmitter& ir) { return ir.CompositeConstruct(u16[0], u16[1], u16[2]); }, "Invalid type = U16");
    ExpectStop([&](IREmitter& ir) { return ir.CompositeConstruct(f64[0], f64[1], f64[2], f64[0]); },
               "Invalid type = F64");
    // The message lists every element's type, not just the pair that differs, so the odd one can
    // be found by its position. Here it is the last of three, in the next case the second of four.
    ExpectStop([&](IREmitter& ir) { return ir.CompositeConstruct(u32[0], u32[1], f32[2]); },
               "Mismatching types U32, U32, and F32");
    ExpectStop([&](IREmitter& ir) { return ir.CompositeConstruct(f32[0], u32[1], f32[2], f32[0]); },
               "Mismatching types F32, U32, F32, and F32");
    const Value five[5] = {u32[0], u32[1], u32[2], u32[0], u32[1]};
    // Tries the counts just outside the accepted range as well as the empty span. All the elements
    // are valid U32 values of one type, so nothing but the count can cause the stop.
    for (const std::size_t count : {0u, 1u, 5u}) {
        ExpectStop([&](IREmitter& ir) { return ir.CompositeConstruct(std::span{five, count}); },
                   fmt::format("Composite construct with {} elements, only 2-4 are supported", count));
    }
}

// For each vector type, each legal index must give an instruction and the first index past the end
// must stop, for reading as well as for replacing an element.
TEST_F(IrOps, CompositeElementAccessIsBoundedByTheVectorType) {
    struct Row {
        Value vector;
        // The scalar to insert is element 2 of its array, which the two-element vectors were not
        // built from.
        Value object;
        Opcode extract;
        Opcode insert;
        // Serves twice: indices 0 to count - 1 are the legal ones, and `count` itself is the
        // smallest index that must be refused.
        std::size_t count;
    };
    const Row rows[] = {
        {u32x2, u32[2], Opcode::CompositeExtractU32x2, Opcode::CompositeInsertU32x2, 2},
        {u32x3, u32[2], Opcode::CompositeExtractU32x3, Opcode::CompositeInsertU32x3, 3},
        {u32x4, u32[2], Opcode::CompositeExtractU32x4, Opcode::CompositeInsertU32x4, 4},
        {f32x2, f32[2], Opcode::CompositeExtractF32x2, Opcode::CompositeInsertF32x2, 2},
        {f32x3, f32[2], Opcode::CompositeExtractF32x3, Opcode::CompositeInsertF32x3, 3},
        {f32x4, f32[2], Opcode::CompositeExtractF32x4, Opcode::CompositeInsertF32x4, 4},
    };
    for (const Row& row : rows) {
        const std::string what{NameOf(row.extract)};
        for (std::size_t i = 0; i < row.count; ++i) {
            // The index reaches the instruction as an immediate U32 operand and not through the
            // flag word. For u32x3 and i = 2 the extract's operands are the vector and Imm32(2).
            const Value index = IREmitter::Imm32(static_cast<::u32>(i));
            if (const Inst* inst = ExpectSingle([&](IREmitter& ir) { return ir.CompositeExtract(row.vector, i); },
                                                row.extract, what)) {
                EXPECT_EQ(Args(*inst), (std::vector<Value>{row.vector, index})) << what;
            }
            // An insert takes the vector, then the new element, then the index, so the index moves
            // from operand 1 in an extract to operand 2 here.
            if (const Inst* inst = ExpectSingle([&](IREmitter& ir) { return ir.CompositeInsert(row.vector, row.object, i); },
                                                row.insert, what)) {
                EXPECT_EQ(Args(*inst), (std::vector<Value>{row.vector, row.object, index})) << what;
            }
        }
        // For a three-element vector this is "Out of bounds element 3", the lowest index that can
        // fail, so a check that is off by one is caught.
        const std::string bound = fmt::format("Out of bounds element {}", row.count);
        ExpectStop([&](IREmitter& ir) { return ir.CompositeExtract(row.vector, row.count); }, bound, what);
        ExpectStop([&](IREmitter& ir) { return ir.CompositeInsert(row.vector, row.object, row.count); }, bound, what);
    }
    // The type is judged before the bound.
    ExpectStop([&](IREmitter& ir) { return ir.CompositeExtract(u64[0], 9); }, "Invalid type = U64");
    ExpectStop([&](IREmitter& ir) { return ir.CompositeInsert(f32[0], f32[1], 0); }, "Invalid type = F32");
}

// A shuffle's indices run over both source vectors together, so the limit is twice the element
// count: 0 to 3 for two elements, 0 to 5 for three and 0 to 7 for four.
TEST_F(IrOps, CompositeShufflesCheckTypesThenIndicesThenTheSourceType) {
    // Uses indices from both halves of the range and out of order. They become four separate
    // immediate operands after the two vectors, six operands in all.
    if (const Inst* inst = ExpectSingle([&](IREmitter& ir) { return ir.CompositeShuffle(u32x4, u32x4, 0, 5, 2, 7); },
                                        Opcode::CompositeShuffleU32x4, "u32x4")) {
        EXPECT_EQ(Args(*inst), (std::vector<Value>{u32x4, u32x4, IREmitter::Imm32(0u), IREmitter::Imm32(5u),
                                                   IREmitter::Imm32(2u), IREmitter::Imm32(7u)}));
    }
    // Index 7 is the highest allowed for four elements; the cases below do the same with 3 for two
    // elements and 5 for three.
    ExpectSingle([&](IREmitter& ir) { return ir.CompositeShuffle(f32x4, f32x4, 7, 6, 5, 4); },
                 Opcode::CompositeShuffleF32x4, "f32x4");
    ExpectSingle([&](IREmitter& ir) { return ir.CompositeShuffle(u32x2, u32x2, 3, 0); }, Opcode::CompositeShuffleU32x2,
                 "u32x2");
    ExpectSingle([&](IREmitter& ir) { return ir.CompositeShuffle(f32x3, f32x3, 5, 0, 3); },
                 Opcode::CompositeShuffleF32x3, "f32x3");

    // A single bad index is enough to stop, and the message repeats all of them in call order. The
    // value 8 is exactly one past the limit for four elements; the next two cases use 4 for two
    // elements and 6 for three.
    ExpectStop([&](IREmitter& ir) { return ir.CompositeShuffle(u32x4, u32x4, 0, 5, 2, 8); },
               "One or more out of bounds elements 0, 5, 2, 8");
    ExpectStop([&](IREmitter& ir) { return ir.CompositeShuffle(u32x2, u32x2, 4, 0); },
               "One or more out of bounds elements 4, 0");
    ExpectStop([&](IREmitter& ir) { return ir.CompositeShuffle(f32x3, f32x3, 0, 6, 1); },
               "One or more out of bounds elements 0, 6, 1");
    // This call is wrong in two ways, with differing types and with index 9. The expected text
    // shows that type agreement is reported first.
    ExpectStop([&](IREmitter& ir) { return ir.CompositeShuffle(u32x4, f32x4, 0, 9, 0, 0); },
               "Mismatching types U32x4 and F32x4");
    // The indices fit, but four of them ask for a four-element result and there is no such shuffle
    // for two-element sources, so it is the source type that is refused.
    ExpectStop([&](IREmitter& ir) { return ir.CompositeShuffle(u32x2, u32x2, 0, 1, 2, 3); }, "Invalid type = U32x2");
    ExpectStop([&](IREmitter& ir) { return ir.CompositeShuffle(u32x4, u32x4, 0, 9, 0, 0); },
               "One or more out of bounds elements 0, 9, 0, 0");
}

// These operations reinterpret a 64-bit value as a pair of 32-bit words or the reverse. They have
// one opcode each, so the opcode, the result type and the absence of flags are all that varies.
TEST_F(IrOps, WholeWordPacking) {
    if (const Inst* inst = ExpectSingle([&](IREmitter& ir) { return ir.UnpackUint2x32(u64[0]); },
                                        Opcode::UnpackUint2x32, "UnpackUint2x32")) {
        EXPECT_EQ(inst->Arg(0), u64[0]);
    }
    ExpectSingle([&](IREmitter& ir) -> Value { return ir.PackDouble2x32(u32x2); }, Opcode::PackDouble2x32,
                 "PackDouble2x32");
    ExpectSingle([&](IREmitter& ir) { return ir.UnpackDouble2x32(f64[0]); }, Opcode::UnpackDouble2x32,
                 "UnpackDouble2x32");
}

// Each packed layout supports its own subset of number formats, and the format chooses the opcode.
// The table gives both directions for each layout, and every format outside the subset must stop
// with a message that names the layout and the format.
TEST_F(IrOps, PackedFormatsTakeOneOpcodePerNumberFormat) {
    using AmdGpu::NumberFormat;
    using PackMethod = U32 (IREmitter::*)(NumberFormat, const Value&);
    using UnpackMethod = Value (IREmitter::*)(NumberFormat, const U32&);
    struct Row {
        // Appears verbatim in the expected stop message, so it has to match the builder's spelling
        // of the layout.
        const char* layout;
        PackMethod pack;
        UnpackMethod unpack;
        // Pack and unpack opcodes for Unorm, Snorm, Uint, Sint, Float; Void stops.
        std::array<std::pair<Opcode, Opcode>, 5> ops;
    };
    const Row rows[] = {
        {"2x16", &IREmitter::Pack2x16, &IREmitter::Unpack2x16,
         {{{Opcode::PackUnorm2x16, Opcode::UnpackUnorm2x16},
           {Opcode::PackSnorm2x16, Opcode::UnpackSnorm2x16},
           {Opcode::PackUint2x16, Opcode::UnpackUint2x16},
           {Opcode::PackSint2x16, Opcode::UnpackSint2x16},
           {Opcode::PackHalf2x16, Opcode::UnpackHalf2x16}}}},
        {"4x8", &IREmitter::Pack4x8, &IREmitter::Unpack4x8,
         {{{Opcode::PackUnorm4x8, Opcode::UnpackUnorm4x8},
           {Opcode::PackSnorm4x8, Opcode::UnpackSnorm4x8},
           {Opcode::PackUint4x8, Opcode::UnpackUint4x8},
           {Opcode::PackSint4x8, Opcode::UnpackSint4x8},
           {Opcode::Void, Opcode::Void}}}},
        {"2_10_10_10", &IREmitter::Pack2_10_10_10, &IREmitter::Unpack2_10_10_10,
         {{{Opcode::PackUnorm2_10_10_10, Opcode::UnpackUnorm2_10_10_10},
           {Opcode::PackSnorm2_10_10_10, Opcode::UnpackSnorm2_10_10_10},
           {Opcode::PackUint2_10_10_10, Opcode::UnpackUint2_10_10_10},
           {Opcode::PackSint2_10_10_10, Opcode::UnpackSint2_10_10_10},
           {Opcode::Void, Opcode::Void}}}},
        {"10_11_11", &IREmitter::Pack10_11_11, &IREmitter::Unpack10_11_11,
         {{{Opcode::Void, Opcode::Void},
           {Opcode::Void, Opcode::Void},
           {Opcode::Void, Opcode::Void},
           {Opcode::Void, Opcode::Void},
           {Opcode::PackUfloat10_11_11, Opcode::UnpackUfloat10_11_11}}}},
    };
    // Same order as the opcode pairs in each row, because the loop uses one index for both arrays.
    // Reordering or extending one means changing the other and the loop's bound.
    constexpr NumberFormat formats[] = {NumberFormat::Unorm, NumberFormat::Snorm, NumberFormat::Uint,
                                        NumberFormat::Sint, NumberFormat::Float};
    // No layout accepts any of these, so they are tried against every row.
    constexpr NumberFormat unsupported[] = {NumberFormat::Uscaled, NumberFormat::Sscaled, NumberFormat::SnormNz,
                                            NumberFormat::Srgb, NumberFormat::Ubnorm, NumberFormat::UbnormNz,
                                            NumberFormat::Ubint};
    for (const Row& row : rows) {
        // Returns a callable for ExpectSingle or ExpectStop to run later. `format` is captured by
        // value because it is a parameter that is gone once this lambda returns; a reference would
        // dangle. `row` outlives the callable, so a reference is enough for it.
        const auto pack = [&](NumberFormat format) {
            // Each layout gets the same f32x4, whatever its component count, so the number format
            // alone decides the outcome. Unpacking likewise always starts from u32[0].
            return [&, format](IREmitter& ir) -> Value { return (ir.*row.pack)(format, f32x4); };
        };
        const auto unpack = [&](NumberFormat format) {
            return [&, format](IREmitter& ir) -> Value { return (ir.*row.unpack)(format, u32[0]); };
        };
        const auto stop_text = [&](NumberFormat format) {
            return fmt::format("Unsupported {} number format: {}", row.layout, format);
        };
        for (std::size_t i = 0; i < 5; ++i) {
            const auto [pack_op, unpack_op] = row.ops[i];
            const std::string what = fmt::format("{} {}", row.layout, formats[i]);
            // Only the pack entry is tested, so the table must mark an unsupported format with
            // Void in both places. For example 4x8 with Float must stop in both directions with
            // "Unsupported 4x8 number format: Float".
            if (pack_op == Opcode::Void) {
                ExpectStop(pack(formats[i]), stop_text(formats[i]), what);
                ExpectStop(unpack(formats[i]), stop_text(formats[i]), what);
                continue;
            }
            if (const Inst* inst = ExpectSingle(pack(formats[i]), pack_op, what)) {
                EXPECT_EQ(inst->Arg(0), f32x4);
            }
            if (const Inst* inst = ExpectSingle(unpack(formats[i]), unpack_op, what)) {
                EXPECT_EQ(inst->Arg(0), u32[0]);
            }
        }
        for (const NumberFormat format : unsupported) {
            ExpectStop(pack(format), stop_text(format), row.layout);
            ExpectStop(unpack(format), stop_text(format), row.layout);
        }
    }
    // The loop builds its expected text by formatting the enumerator; this case writes the name
    // out, so a change in how SnormNz is printed is noticed.
    ExpectStop([&](IREmitter& ir) -> Value { return ir.Pack2x16(NumberFormat::SnormNz, f32x2); },
               "Unsupported 2x16 number format: SnormNz");
}

// The integer counterpart of the floating-point width table, followed by the operations whose
// operands may differ in width and so cannot use it.
TEST_F(IrOps, IntegerArithmeticChoosesTheOpcodeByWidth) {
    static constexpr WidthRow rows[] = {
        {"IAdd", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.IAdd(o[0], o[1]); }, Opcode::IAdd32, Opcode::IAdd64, true},
        {"ISub", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.ISub(o[0], o[1]); }, Opcode::ISub32, Opcode::ISub64, true},
        {"IMul", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.IMul(o[0], o[1]); }, Opcode::IMul32, Opcode::IMul64, true},
        {"BitwiseAnd", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.BitwiseAnd(o[0], o[1]); }, Opcode::BitwiseAnd32, Opcode::BitwiseAnd64, true},
        {"BitwiseOr", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.BitwiseOr(o[0], o[1]); }, Opcode::BitwiseOr32, Opcode::BitwiseOr64, true},
        {"BitwiseXor", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.BitwiseXor(o[0], o[1]); }, Opcode::BitwiseXor32, Opcode::BitwiseXor64, true},
        {"IEqual", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.IEqual(o[0], o[1]); }, Opcode::IEqual32, Opcode::IEqual64, true},
        {"INotEqual", 2, [](IREmitter& ir, const Value* o) -> Value { return ir.INotEqual(o[0], o[1]); }, Opcode::INotEqual32, Opcode::INotEqual64, true},
        {"INeg", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.INeg(o[0]); }, Opcode::INeg32, Opcode::INeg64, false},
        {"BitwiseNot", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.BitwiseNot(o[0]); }, Opcode::BitwiseNot32, Opcode::BitwiseNot64, false},
        {"BitCount", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.BitCount(o[0]); }, Opcode::BitCount32, Opcode::BitCount64, false},
        {"FindUMsb", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FindUMsb(o[0]); }, Opcode::FindUMsb32, Opcode::FindUMsb64, false},
        {"FindILsb", 1, [](IREmitter& ir, const Value* o) -> Value { return ir.FindILsb(o[0]); }, Opcode::FindILsb32, Opcode::FindILsb64, false},
    };
    // For IAdd this runs u32[0] and u32[1] into IAdd32, u64[0] and u64[1] into IAdd64, and the mix
    // of u32[0] and u64[0] into the stop "Mismatching types U32 and U64". No row is Void here, so
    // both widths must succeed throughout.
    KQ_RUN_WIDTH_TABLE(rows, Type::U32, Type::U64);

    // Shifts: the base's width decides; the count is always U32 and is not compared with it.
    const std::pair<Opcode, Opcode (*)(IREmitter&, const Value&, const Value&)> shifts[] = {
        {Opcode::ShiftLeftLogical32, [](IREmitter& ir, const Value& b, const Value& s) { return Value{ir.ShiftLeftLogical(b, s)}.Inst()->GetOpcode(); }},
        {Opcode::ShiftRightLogical32, [](IREmitter& ir, const Value& b, const Value& s) { return Value{ir.ShiftRightLogical(b, s)}.Inst()->GetOpcode(); }},
        {Opcode::ShiftRightArithmetic32, [](IREmitter& ir, const Value& b, const Value& s) { return Value{ir.ShiftRightArithmetic(b, s)}.Inst()->GetOpcode(); }},
    };
    for (const auto& [op32, shift] : shifts) {
        // Both shifts go into the same block, the 64-bit one second, which is why `back()` below
        // refers to the U64 shift.
        IREmitter ir = Fresh();
        EXPECT_EQ(shift(ir, u32[0], u32[1]), op32);
        // Relies on the opcode list placing each 64-bit shift directly after its 32-bit form.
        // Inserting an opcode between the two would break this expectation even with a correct
        // builder.
        EXPECT_EQ(shift(ir, u64[0], u32[1]), static_cast<Opcode>(static_cast<::u32>(op32) + 1));
        // A U64 base with a U32 count goes through unchanged: the count is neither widened nor
        // rejected, and the result takes the base's type.
        EXPECT_EQ(Args(block->back()), (std::vector<Value>{u64[0], u32[1]}));
        EXPECT_EQ(block->back().Type(), Type::U64);
    }

    // Bit-field insert checks base against insert only; offset and count are U32 at either width.
    if (const Inst* inst = ExpectSingle([&](IREmitter& ir) -> Value { return ir.BitFieldInsert(u64[0], u64[1], u32[0], u32[1]); },
                                        Opcode::BitFieldInsert64, "BitFieldInsert64")) {
        EXPECT_EQ(Args(*inst), (std::vector<Value>{u64[0], u64[1], u32[0], u32[1]}));
    }
    ExpectSingle([&](IREmitter& ir) -> Value { return ir.BitFieldInsert(u32[0], u32[1], u32[2], u32[0]); },
                 Opcode::BitFieldInsert32, "BitFieldInsert32");
    // The two values differ in width while offset and count are fine, so the message names two
    // types and not four.
    ExpectStop([&](IREmitter& ir) -> Value { return ir.BitFieldInsert(u32[0], u64[1], u32[2], u32[0]); },
               "Mismatching types U32 and U64");
}

// A U32 value carries no sign, so signedness has to come from the caller, either as a flag or
// through a method that fixes it. Both routes must end in the same opcodes.
TEST_F(IrOps, IntegerSignednessComesFromTheMethodOrTheFlag) {
    using Flagged2 = U32 (IREmitter::*)(const U32&, const U32&, bool);
    using Flagged3 = U32 (IREmitter::*)(const U32&, const U32&, const U32&, bool);
    // Each entry holds the method, then the signed opcode, then the unsigned one. Swapping the
    // last two would invert the expectation for both values of the flag.
    const std::tuple<Flagged2, Opcode, Opcode> two[] = {
        {&IREmitter::IMulHi, Opcode::SMulHi, Opcode::UMulHi}, {&IREmitter::IDiv, Opcode::SDiv32, Opcode::UDiv32},
        {&IREmitter::IMod, Opcode::SMod32, Opcode::UMod32},   {&IREmitter::IMin, Opcode::SMin32, Opcode::UMin32},
        {&IREmitter::IMax, Opcode::SMax32, Opcode::UMax32},
    };
    for (const auto& [method, signed_op, unsigned_op] : two) {
        for (const bool is_signed : {true, false}) {
            const Opcode op = is_signed ? signed_op : unsigned_op;
            // The operands are compared as a whole vector of two, so the flag must be used up in
            // choosing the opcode and must not become a third operand.
            if (const Inst* inst = ExpectSingle([&](IREmitter& ir) -> Value { return (ir.*method)(u32[0], u32[1], is_signed); },
                                                op, std::string{NameOf(op)})) {
                EXPECT_EQ(Args(*inst), (std::vector<Value>{u32[0], u32[1]}));
            }
        }
    }
    const std::tuple<Flagged3, Opcode, Opcode> three[] = {
        {&IREmitter::IMinTri, Opcode::SMinTri32, Opcode::UMinTri32},
        {&IREmitter::IMaxTri, Opcode::SMaxTri32, Opcode::UMaxTri32},
        {&IREmitter::IMedTri, Opcode::SMedTri32, Opcode::UMedTri32},
    };
    for (const auto& [method, signed_op, unsigned_op] : three) {
        for (const bool is_signed : {true, false}) {
            const Opcode op = is_signed ? signed_op : unsigned_op;
            if (const Inst* inst = ExpectSingle(
                    [&](IREmitter& ir) -> Value { return (ir.*method)(u32[0], u32[1], u32[2], is_signed); }, op,
                    std::string{NameOf(op)})) {
                EXPECT_EQ(Args(*inst), (std::vector<Value>{u32[0], u32[1], u32[2]}));
            }
        }
    }
    // Offset and count do not depend on the sign; the flag only chooses between sign extension and
    // zero extension of the extracted field.
    for (const bool is_signed : {true, false}) {
        ExpectSingle([&](IREmitter& ir) -> Value { return ir.BitFieldExtract(u32[0], u32[1], u32[2], is_signed); },
                     is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, "BitFieldExtract");
    }
    // These methods take no flag. Where the sign matters it is fixed by the method, so SMin must
    // reach the same SMin32 that IMin gives with its flag set.
    const std::pair<Opcode, Build> fixed[] = {
        {Opcode::IAbs32, [&](IREmitter& ir) -> Value { return ir.IAbs(u32[0]); }},
        {Opcode::BitReverse32, [&](IREmitter& ir) -> Value { return ir.BitReverse(u32[0]); }},
        {Opcode::FindSMsb32, [&](IREmitter& ir) -> Value { return ir.FindSMsb(u32[0]); }},
        {Opcode::SMin32, [&](IREmitter& ir) -> Value { return ir.SMin(u32[0], u32[1]); }},
        {Opcode::UMin32, [&](IREmitter& ir) -> Value { return ir.UMin(u32[0], u32[1]); }},
        {Opcode::SMax32, [&](IREmitter& ir) -> Value { return ir.SMax(u32[0], u32[1]); }},
        {Opcode::UMax32, [&](IREmitter& ir) -> Value { return ir.UMax(u32[0], u32[1]); }},
        {Opcode::SMinTri32, [&](IREmitter& ir) -> Value { return ir.SMinTri(u32[0], u32[1], u32[2]); }},
        {Opcode::UMinTri32, [&](IREmitter& ir) -> Value { return ir.UMinTri(u32[0], u32[1], u32[2]); }},
        {Opcode::SMaxTri32, [&](IREmitter& ir) -> Value { return ir.SMaxTri(u32[0], u32[1], u32[2]); }},
        {Opcode::UMaxTri32, [&](IREmitter& ir) -> Value { return ir.UMaxTri(u32[0], u32[1], u32[2]); }},
        {Opcode::SMedTri32, [&](IREmitter& ir) -> Value { return ir.SMedTri(u32[0], u32[1], u32[2]); }},
        {Opcode::UMedTri32, [&](IREmitter& ir) -> Value { return ir.UMedTri(u32[0], u32[1], u32[2]); }},
        {Opcode::SClamp32, [&](IREmitter& ir) -> Value { return ir.SClamp(u32[0], u32[1], u32[2]); }},
        {Opcode::UClamp32, [&](IREmitter& ir) -> Value { return ir.UClamp(u32[0], u32[1], u32[2]); }},
    };
    for (const auto& [op, build] : fixed) {
        if (const Inst* inst = ExpectSingle(build, op, std::string{NameOf(op)})) {
            EXPECT_EQ(inst->Arg(0), u32[0]);
        }
    }
    // The flag is the only argument that becomes an operand: an immediate U1.
    for (const bool hi : {true, false}) {
        // Both values of `hi` must give the same opcode and a zero flag word, so the choice is
        // visible only in the third operand. This is the opposite of the signedness flags above,
        // which change the opcode and add no operand.
        if (const Inst* inst = ExpectSingle([&](IREmitter& ir) -> Value { return ir.MaskedBitCount(u32[0], u32[1], hi); },
                                            Opcode::MaskedBitCount32, "MaskedBitCount")) {
            EXPECT_EQ(Args(*inst), (std::vector<Value>{u32[0], u32[1], IREmitter::Imm1(hi)}));
        }
    }
}

// The integer form of the comparison test, with signedness in the place of ordering. Width and
// sign together select one of four opcodes, and the operands stay in call order, so a greater-than
// is not rewritten as a swapped less-than.
TEST_F(IrOps, IntegerComparisonsByWidthAndSignedness) {
    using Method = U1 (IREmitter::*)(const U32U64&, const U32U64&, bool);
    // signed U32, signed U64, unsigned U32, unsigned U64
    const std::pair<Method, std::array<Opcode, 4>> rows[] = {
        {&IREmitter::ILessThan, {Opcode::SLessThan32, Opcode::SLessThan64, Opcode::ULessThan32, Opcode::ULessThan64}},
        {&IREmitter::ILessThanEqual, {Opcode::SLessThanEqual32, Opcode::SLessThanEqual64, Opcode::ULessThanEqual32, Opcode::ULessThanEqual64}},
        {&IREmitter::IGreaterThan, {Opcode::SGreaterThan32, Opcode::SGreaterThan64, Opcode::UGreaterThan32, Opcode::UGreaterThan64}},
        {&IREmitter::IGreaterThanEqual, {Opcode::SGreaterThanEqual32, Opcode::SGreaterThanEqual64, Opcode::UGreaterThanEqual32, Opcode::UGreaterThanEqual64}},
    };
    for (const auto& [method, ops] : rows) {
        // Uses the same encoding as the float comparisons: i = 3 is odd and not below 2, so it
        // stands for unsigned U64, and for ILessThan that is ULessThan64.
        for (std::size_t i = 0; i < 4; ++i) {
            const auto& operands = i % 2 == 0 ? u32 : u64;
            const bool is_signed = i < 2;
            if (const Inst* inst = ExpectSingle(
                    [&](IREmitter& ir) -> Value { return (ir.*method)(operands[0], operands[1], is_signed); }, ops[i],
                    std::string{NameOf(ops[i])})) {
                EXPECT_EQ(Args(*inst), (std::vector<Value>{operands[0], operands[1]}));
            }
        }
        // Width agreement is required even where both values are integers; neither side is widened
        // to match the other.
        ExpectStop([&](IREmitter& ir) -> Value { return (ir.*method)(u32[0], u64[0], true); },
                   "Mismatching types U32 and U64", std::string{NameOf(ops[0])});
    }
}

// Checks the conversions pair by pair. The rows cover the supported pairs along with near misses,
// such as a source of the right size with an unsupported destination, and each unsupported pair
// must stop with the sizes or types it was given.
TEST_F(IrOps, ConversionsServeOnlyTheirWidthTables) {
    struct Row {
        const char* what;
        Build build;
        // Also picks the kind of check: with Void the row must stop and `message` applies,
        // otherwise the row must emit this opcode and `message` is left empty.
        Opcode op;            // Void: stops
        std::string message;  // the stop's message
    };
    // The first argument is the destination size in bits; conversions from integer to float also
    // take the source size, and their message quotes the two sizes. Float to integer reports the
    // size before the type: F64 to unsigned complains about the type at 32 bits and about the size
    // at 16. Signed sources have no type of their own, so SConvert from U8 expects ConvertS32S8.
    const Row rows[] = {
        {"FToS 32 F32", [&](IREmitter& ir) -> Value { return ir.ConvertFToS(32, f32[0]); }, Opcode::ConvertS32F32, ""},
        {"FToS 32 F64", [&](IREmitter& ir) -> Value { return ir.ConvertFToS(32, f64[0]); }, Opcode::ConvertS32F64, ""},
        {"FToS 64 F32", [&](IREmitter& ir) -> Value { return ir.ConvertFToS(64, f32[0]); }, Opcode::Void, "Invalid destination bitsize 64"},
        {"FToU 32 F32", [&](IREmitter& ir) -> Value { return ir.ConvertFToU(32, f32[0]); }, Opcode::ConvertU32F32, ""},
        {"FToU 32 F64", [&](IREmitter& ir) -> Value { return ir.ConvertFToU(32, f64[0]); }, Opcode::Void, "Invalid type = F64"},
        {"FToU 16 F64", [&](IREmitter& ir) -> Value { return ir.ConvertFToU(16, f64[0]); }, Opcode::Void, "Invalid destination bitsize 16"},
        {"FToI signed", [&](IREmitter& ir) -> Value { return ir.ConvertFToI(32, true, f64[0]); }, Opcode::ConvertS32F64, ""},
        {"FToI unsigned", [&](IREmitter& ir) -> Value { return ir.ConvertFToI(32, false, f32[0]); }, Opcode::ConvertU32F32, ""},
        {"SToF 32 32", [&](IREmitter& ir) -> Value { return ir.ConvertSToF(32, 32, u32[0]); }, Opcode::ConvertF32S32, ""},
        {"SToF 64 32", [&](IREmitter& ir) -> Value { return ir.ConvertSToF(64, 32, u32[0]); }, Opcode::ConvertF64S32, ""},
        {"SToF 32 16", [&](IREmitter& ir) -> Value { return ir.ConvertSToF(32, 16, u16[0]); }, Opcode::Void, "Invalid bit size combination dst=32 src=16"},
        {"SToF 32 64", [&](IREmitter& ir) -> Value { return ir.ConvertSToF(32, 64, u64[0]); }, Opcode::Void, "Invalid bit size combination dst=32 src=64"},
        {"UToF 32 32", [&](IREmitter& ir) -> Value { return ir.ConvertUToF(32, 32, u32[0]); }, Opcode::ConvertF32U32, ""},
        {"UToF 32 16", [&](IREmitter& ir) -> Value { return ir.ConvertUToF(32, 16, u16[0]); }, Opcode::ConvertF32U16, ""},
        {"UToF 64 32", [&](IREmitter& ir) -> Value { return ir.ConvertUToF(64, 32, u32[0]); }, Opcode::ConvertF64U32, ""},
        {"UToF 32 8", [&](IREmitter& ir) -> Value { return ir.ConvertUToF(32, 8, u8[0]); }, Opcode::Void, "Invalid bit size combination dst=32 src=8"},
        {"UToF 64 64", [&](IREmitter& ir) -> Value { return ir.ConvertUToF(64, 64, u64[0]); }, Opcode::Void, "Invalid bit size combination dst=64 src=64"},
        {"UToF 16 32", [&](IREmitter& ir) -> Value { return ir.ConvertUToF(16, 32, u32[0]); }, Opcode::Void, "Invalid bit size combination dst=16 src=32"},
        {"IToF signed", [&](IREmitter& ir) -> Value { return ir.ConvertIToF(64, 32, true, u32[0]); }, Opcode::ConvertF64S32, ""},
        {"IToF unsigned", [&](IREmitter& ir) -> Value { return ir.ConvertIToF(32, 16, false, u16[0]); }, Opcode::ConvertF32U16, ""},
        {"U 8 U32", [&](IREmitter& ir) -> Value { return ir.UConvert(8, u32[0]); }, Opcode::ConvertU8U32, ""},
        {"U 16 U32", [&](IREmitter& ir) -> Value { return ir.UConvert(16, u32[0]); }, Opcode::ConvertU16U32, ""},
        {"U 32 U8", [&](IREmitter& ir) -> Value { return ir.UConvert(32, u8[0]); }, Opcode::ConvertU32U8, ""},
        {"U 32 U16", [&](IREmitter& ir) -> Value { return ir.UConvert(32, u16[0]); }, Opcode::ConvertU32U16, ""},
        {"U 64 U32", [&](IREmitter& ir) -> Value { return ir.UConvert(64, u32[0]); }, Opcode::ConvertU64U32, ""},
        {"U 8 U16", [&](IREmitter& ir) -> Value { return ir.UConvert(8, u16[0]); }, Opcode::Void, "Conversion from U16 to 8 bits"},
        {"U 32 U32", [&](IREmitter& ir) -> Value { return ir.UConvert(32, u32[0]); }, Opcode::Void, "Conversion from U32 to 32 bits"},
        {"U 32 U64", [&](IREmitter& ir) -> Value { return ir.UConvert(32, u64[0]); }, Opcode::Void, "Conversion from U64 to 32 bits"},
        {"U 16 U8", [&](IREmitter& ir) -> Value { return ir.UConvert(16, u8[0]); }, Opcode::Void, "Conversion from U8 to 16 bits"},
        {"U 64 U8", [&](IREmitter& ir) -> Value { return ir.UConvert(64, u8[0]); }, Opcode::Void, "Conversion from U8 to 64 bits"},
        {"U 24 U32", [&](IREmitter& ir) -> Value { return ir.UConvert(24, u32[0]); }, Opcode::Void, "Conversion from U32 to 24 bits"},
        {"S 32 U8", [&](IREmitter& ir) -> Value { return ir.SConvert(32, u8[0]); }, Opcode::ConvertS32S8, ""},
        {"S 32 U16", [&](IREmitter& ir) -> Value { return ir.SConvert(32, u16[0]); }, Opcode::ConvertS32S16, ""},
        {"S 16 U8", [&](IREmitter& ir) -> Value { return ir.SConvert(16, u8[0]); }, Opcode::Void, "Signed Conversion from U8 to 16 bits"},
        {"S 64 U32", [&](IREmitter& ir) -> Value { return ir.SConvert(64, u32[0]); }, Opcode::Void, "Signed Conversion from U32 to 64 bits"},
        {"S 32 U32", [&](IREmitter& ir) -> Value { return ir.SConvert(32, u32[0]); }, Opcode::Void, "Signed Conversion from U32 to 32 bits"},
        {"FP 16 F32", [&](IREmitter& ir) -> Value { return ir.FPConvert(16, f32[0]); }, Opcode::ConvertF16F32, ""},
        {"FP 32 F16", [&](IREmitter& ir) -> Value { return ir.FPConvert(32, f16[0]); }, Opcode::ConvertF32F16, ""},
        {"FP 32 F64", [&](IREmitter& ir) -> Value { return ir.FPConvert(32, f64[0]); }, Opcode::ConvertF32F64, ""},
        {"FP 64 F32", [&](IREmitter& ir) -> Value { return ir.FPConvert(64, f32[0]); }, Opcode::ConvertF64F32, ""},
        {"FP 32 F32", [&](IREmitter& ir) -> Value { return ir.FPConvert(32, f32[0]); }, Opcode::Void, "Conversion from F32 to 32 bits"},
        {"FP 16 F64", [&](IREmitter& ir) -> Value { return ir.FPConvert(16, f64[0]); }, Opcode::Void, "Conversion from F64 to 16 bits"},
        {"FP 64 F16", [&](IREmitter& ir) -> Value { return ir.FPConvert(64, f16[0]); }, Opcode::Void, "Conversion from F16 to 64 bits"},
        {"FP 8 F32", [&](IREmitter& ir) -> Value { return ir.FPConvert(8, f32[0]); }, Opcode::Void, "Conversion from F32 to 8 bits"},
    };
    for (const Row& row : rows) {
        if (row.op == Opcode::Void) {
            ExpectStop(row.build, row.message, row.what);
        } else if (const Inst* inst = ExpectSingle(row.build, row.op, row.what)) {
            // The bit sizes only select the opcode; the value to convert must be the sole operand.
            EXPECT_EQ(inst->NumArgs(), 1u) << row.what;
        }
    }
}

// The image description travels in the instruction's flag word and not as an operand. The table
// checks that each atomic method passes it on unchanged, next to the three operands in call order.
TEST_F(IrOps, ImageAtomicsCarryTheInfoWordAsFlags) {
    TextureInstInfo info{};
    // Sets several fields to non-zero values, so that a method that drops the word or rebuilds
    // only part of it fails the comparison.
    info.is_array.Assign(true);
    info.gather_comp.Assign(3);
    info.pc.Assign(0xBEEF);
    // Must be read after the last Assign, because it is a copy and would not follow later changes
    // to the fields.
    const ::u32 flags = info.raw;
    // The three operands have three different types, so a swap shows up in the comparison. They
    // are otherwise arbitrary values.
    const Value handle = u32x4;
    const Value coords = u32x2;
    const Value value = u32[0];
    using Atomic = Value (IREmitter::*)(const Value&, const Value&, const Value&, TextureInstInfo);
    const std::pair<Atomic, Opcode> atomics[] = {
        {&IREmitter::ImageAtomicIAdd, Opcode::ImageAtomicIAdd32}, {&IREmitter::ImageAtomicSMin, Opcode::ImageAtomicSMin32},
        {&IREmitter::ImageAtomicUMin, Opcode::ImageAtomicUMin32}, {&IREmitter::ImageAtomicSMax, Opcode::ImageAtomicSMax32},
        {&IREmitter::ImageAtomicUMax, Opcode::ImageAtomicUMax32}, {&IREmitter::ImageAtomicFMax, Opcode::ImageAtomicFMax32},
        {&IREmitter::ImageAtomicFMin, Opcode::ImageAtomicFMin32}, {&IREmitter::ImageAtomicInc, Opcode::ImageAtomicInc32},
        {&IREmitter::ImageAtomicDec, Opcode::ImageAtomicDec32},   {&IREmitter::ImageAtomicAnd, Opcode::ImageAtomicAnd32},
        {&IREmitter::ImageAtomicOr, Opcode::ImageAtomicOr32},     {&IREmitter::ImageAtomicXor, Opcode::ImageAtomicXor32},
        {&IREmitter::ImageAtomicExchange, Opcode::ImageAtomicExchange32},
    };
    for (const auto& [method, op] : atomics) {
        if (const Inst* inst = ExpectSingle([&](IREmitter& ir) { return (ir.*method)(handle, coords, value, info); }, op,
                                            std::string{NameOf(op)}, flags)) {
            EXPECT_EQ(Args(*inst), (std::vector<Value>{handle, coords, value}));
        }
    }
    // The sign flag chooses between the opcodes that the SMin, UMin, SMax and UMax methods give
    // directly, and the flag word must still be exactly the info word, without a trace of the
    // sign.
    for (const bool is_signed : {true, false}) {
        ExpectSingle([&](IREmitter& ir) { return ir.ImageAtomicIMin(handle, coords, value, is_signed, info); },
                     is_signed ? Opcode::ImageAtomicSMin32 : Opcode::ImageAtomicUMin32, "IMin", flags);
        ExpectSingle([&](IREmitter& ir) { return ir.ImageAtomicIMax(handle, coords, value, is_signed, info); },
                     is_signed ? Opcode::ImageAtomicSMax32 : Opcode::ImageAtomicUMax32, "IMax", flags);
    }
    // The only atomic here with four operands. The last two are both U32 but different values, so
    // exchanging them would be noticed.
    if (const Inst* inst = ExpectSingle([&](IREmitter& ir) { return ir.ImageAtomicCmpSwap(handle, coords, value, u32[1], info); },
                                        Opcode::ImageAtomicCmpSwap32, "CmpSwap", flags)) {
        EXPECT_EQ(Args(*inst), (std::vector<Value>{handle, coords, value, u32[1]}));
    }
}

// Image methods take many operands in orders that are easy to confuse. Each row spells out the
// full operand list for one method, with distinct values in it, and states whether the info word
// must appear in the flags.
TEST_F(IrOps, ImageAccessKeepsEachMethodsOperandOrder) {
    TextureInstInfo info{};
    info.is_depth.Assign(true);
    info.has_offset.Assign(true);
    info.pc.Assign(0x1234);
    const ::u32 flags = info.raw;
    const Value h = u32x4;
    const Value s = u32x3;
    const Value c = f32x2;
    const Value o = u32x2;
    // `d` and `l` are both F32 but different instructions, so a method that exchanges them is
    // caught even though the types would still fit.
    const F32 d{f32[0]};
    const F32 l{f32[1]};
    struct Row {
        Opcode op;
        Build build;
        // The complete expected operand list, compared in size and order; empty for the
        // instructions that take none.
        std::vector<Value> args;
        ::u32 flags;
    };
    // The orders are not uniform: with a depth reference the sample methods place `d` third,
    // before `l` and `o`, while ImageGatherDref places it last, after `o`. Rows that take no info
    // word expect flags of 0.
    const Row rows[] = {
        {Opcode::ImageHandle, [&](IREmitter& ir) { return ir.ImageHandle(u32x4, u32[0]); }, {u32x4, u32[0]}, 0},
        {Opcode::ImageSampleRaw, [&](IREmitter& ir) { return ir.ImageSampleRaw(h, s, f32x4, f32x3, f32x2, f32[2], info); },
         {h, s, f32x4, f32x3, f32x2, f32[2]}, flags},
        {Opcode::ImageSampleImplicitLod, [&](IREmitter& ir) { return ir.ImageSampleImplicitLod(h, c, l, o, info); },
         {h, c, l, o}, flags},
        {Opcode::ImageSampleExplicitLod, [&](IREmitter& ir) { return ir.ImageSampleExplicitLod(h, c, l, o, info); },
         {h, c, l, o}, flags},
        {Opcode::ImageSampleDrefImplicitLod,
         [&](IREmitter& ir) { return ir.ImageSampleDrefImplicitLod(h, c, d, l, o, info); }, {h, c, d, l, o}, flags},
        {Opcode::ImageSampleDrefExplicitLod,
         [&](IREmitter& ir) { return ir.ImageSampleDrefExplicitLod(h, c, d, l, o, info); }, {h, c, d, l, o}, flags},
        {Opcode::ImageGather, [&](IREmitter& ir) { return ir.ImageGather(h, c, o, info); }, {h, c, o}, flags},
        {Opcode::ImageGatherDref, [&](IREmitter& ir) { return ir.ImageGatherDref(h, c, o, d, info); }, {h, c, o, d},
         flags},
        {Opcode::ImageQueryDimensions, [&](IREmitter& ir) { return ir.ImageQueryDimension(h, u32[0], u1[0], info); },
         {h, u32[0], u1[0]}, flags},
        {Opcode::ImageQueryLod, [&](IREmitter& ir) { return ir.ImageQueryLod(h, c, info); }, {h, c}, flags},
        {Opcode::ImageGradient, [&](IREmitter& ir) { return ir.ImageGradient(h, c, f32x2, f32x3, o, l, info); },
         {h, c, f32x2, f32x3, o, l}, flags},
        {Opcode::ImageRead, [&](IREmitter& ir) { return ir.ImageRead(h, c, u32[0], u32[1], info); },
         {h, c, u32[0], u32[1]}, flags},
        {Opcode::ImageWrite,
         [&](IREmitter& ir) {
             // The method returns nothing, so the lambda supplies an empty Value. ExpectSingle
             // does not look at it for an instruction of type Void; the operands and flags are
             // still checked.
             ir.ImageWrite(h, c, u32[0], u32[1], f32x4, info);
             return Value{};
         },
         {h, c, u32[0], u32[1], f32x4}, flags},
        {Opcode::CubeFaceIndex, [&](IREmitter& ir) -> Value { return ir.CubeFaceIndex(f32[0], f32[1], f32[2]); },
         {f32[0], f32[1], f32[2]}, 0},
        {Opcode::CubeFaceCoordS, [&](IREmitter& ir) -> Value { return ir.CubeFaceCoordS(f32[0], f32[1], f32[2]); },
         {f32[0], f32[1], f32[2]}, 0},
        {Opcode::CubeFaceCoordT, [&](IREmitter& ir) -> Value { return ir.CubeFaceCoordT(f32[0], f32[1], f32[2]); },
         {f32[0], f32[1], f32[2]}, 0},
        {Opcode::CubeFaceMajorAxis, [&](IREmitter& ir) -> Value { return ir.CubeFaceMajorAxis(f32[0], f32[1], f32[2]); },
         {f32[0], f32[1], f32[2]}, 0},
        {Opcode::EmitVertex,
         [&](IREmitter& ir) {
             ir.EmitVertex();
             return Value{};
         },
         {}, 0},
        {Opcode::EmitPrimitive,
         [&](IREmitter& ir) {
             ir.EmitPrimitive();
             return Value{};
         },
         {}, 0},
        {Opcode::Memtime, [&](IREmitter& ir) -> Value { return ir.Memtime(); }, {}, 0},
    };
    for (const Row& row : rows) {
        const std::string what{NameOf(row.op)};
        if (const Inst* inst = ExpectSingle(row.build, row.op, what, row.flags)) {
            EXPECT_EQ(Args(*inst), row.args) << what;
        }
    }
}

// A debug print has five operands: the format string and four value slots. Slots without a value
// are filled with results of Void instructions emitted ahead of the print, and the real number of
// values is kept in the flags.
TEST_F(IrOps, DebugPrintFillsTheUnusedSlotsWithVoids) {
    for (std::size_t given = 0; given <= 4; given += 2) {
        IREmitter ir = Fresh();
        // The U32 array has only three values, so the copy is capped at three and the fourth one
        // is added below. With given = 4 the list becomes three U32 values and one F32, which also
        // shows that the types may be mixed.
        boost::container::small_vector<Value, 4> values(u32.begin(), u32.begin() + std::min<std::size_t>(given, 3));
        if (given == 4) {
            values.push_back(f32[0]);
        }
        ir.DebugPrint("x = {}", values);
        // With given = 2 the block must hold Void, Void, DebugPrint; with given = 4 it holds the
        // print alone.
        std::vector<Opcode> expected(4 - given, Opcode::Void);
        expected.push_back(Opcode::DebugPrint);
        ASSERT_EQ(Opcodes(), expected) << given;
        const Inst& print = block->back();
        // The filled slots are ordinary operands, so this count is what tells a reader of the
        // instruction how many of them belong to the format string.
        EXPECT_EQ(print.Flags<DebugPrintFlags>().num_args.Value(), given);
        EXPECT_EQ(print.Arg(0).Type(), Type::StringLiteral);
        EXPECT_STREQ(print.Arg(0).StringLiteral(), "x = {}");
        // Advances once per unused slot, which ties the fillers to the slots in order: with given
        // = 2, operand 3 must be the first Void and operand 4 the second. The assertion above
        // guarantees that there are enough of them.
        auto filler = block->begin();
        for (std::size_t slot = 0; slot < 4; ++slot) {
            if (slot < given) {
                // Operand 0 is the format string, so value slot n is operand n + 1.
                EXPECT_EQ(print.Arg(slot + 1), values[slot]) << slot;
            } else {
                EXPECT_EQ(print.Arg(slot + 1).TryInst(), &*filler++) << slot;
            }
        }
    }
    // One value more than the slots can hold. This limit is an assertion in the builder, so the
    // log starts with a different line than for the other stops, and the check must come before
    // any filler is emitted.
    ExpectStop(
        [&](IREmitter& ir) {
            ir.DebugPrint("x", {u32[0], u32[1], u32[2], u32[0], u32[1]});
            return Value{};
        },
        "DebugPrint only supports up to 4 format args", "five", "Assertion Failed!\n");
}

TEST_F(IrOps, LogicalConnectivesTakeTheirOperandsInOrder) {
    const std::pair<Opcode, U1 (IREmitter::*)(const U1&, const U1&)> cases[] = {
        {Opcode::LogicalAnd, &IREmitter::LogicalAnd},
        {Opcode::LogicalOr, &IREmitter::LogicalOr},
        {Opcode::LogicalXor, &IREmitter::LogicalXor},
    };
    for (const auto& [op, method] : cases) {
        // One operand is an instruction result and the other an immediate, so their order can be
        // told apart and both kinds are shown to pass through unchanged.
        if (const Inst* inst = ExpectSingle([&](IREmitter& ir) -> Value { return (ir.*method)(u1[0], IREmitter::Imm1(true)); },
                                            op, std::string{NameOf(op)})) {
            EXPECT_EQ(Args(*inst), (std::vector<Value>{u1[0], IREmitter::Imm1(true)}));
        }
    }
    // Nothing is folded: two immediates still make an instruction.
    ExpectSingle([](IREmitter& ir) -> Value { return ir.LogicalOr(ir.Imm1(false), ir.Imm1(false)); }, Opcode::LogicalOr,
                 "immediates");
}

// Checks the whole shape of a log entry and not just a part of it, so that a stop raised by shared
// checking code is still reported under the builder method that the caller used.
TEST_F(IrOps, StopsAreLoggedUnderTheCallingMethod) {
    IREmitter ir = Fresh();
    const Kq::Test::StopResult mismatch = Kq::Test::CaptureStop([&] { (void)ir.FPClamp(f32[0], f32[1], f64[0]); });
    EXPECT_TRUE(mismatch.stopped);
    // The entry must have the critical level, the source file with a line number, the method's
    // name and then the message. The final `$` rejects any text after the message, and the line
    // number is matched by a pattern so that edits to the builder do not break the test.
    EXPECT_THAT(mismatch.log, ::testing::ContainsRegex(
                                  "<Critical> ir_emitter.cpp:[0-9]+ [^\n]*IREmitter::FPClamp\\([^\n]*: Unreachable code!\n"
                                  "Mismatching types F32, F32, and F64\n$"));
    const Kq::Test::StopResult invalid = Kq::Test::CaptureStop([&] { (void)ir.CompositeExtract(u64[0], 0); });
    EXPECT_TRUE(invalid.stopped);
    // The method's name is required twice, once in the entry's heading and once in the
    // functionName part of the message itself.
    EXPECT_THAT(invalid.log, ::testing::ContainsRegex("IREmitter::CompositeExtract\\([^\n]*: Unreachable code!\n"
                                                      "Invalid type = U64, functionName = [^\n]*IREmitter::CompositeExtract\\("
                                                      "[^\n]*, line = [0-9]+\n$"));
    // Both captured stops used the same emitter and block, so this covers the two of them at once.
    EXPECT_TRUE(block->empty());
}

// The other tests intercept the stop; this one lets it happen. EXPECT_EXIT runs the statement in a
// child process, so the test program survives, and it matches the child's exit code and its
// standard error output.
TEST_F(IrOps, TheRealStopEndsTheProcessWithStatus23) {
    IREmitter ir = Fresh();
    EXPECT_EXIT((void)ir.FPAdd(f32[0], f64[0]), ::testing::ExitedWithCode(23),
                "Unreachable code!\nMismatching types F32 and F64\nSTOP: GPU library assertion failed");
}

} // namespace ir_emitter_ops_test
} // namespace Shader::IR::Test
