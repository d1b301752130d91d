// The builder's arithmetic, comparison, composite, conversion, image and debug methods: opcode and
// result type per operand type, operand order, flags, and the stops that leave the block untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gpu/shim/common/stop_capture.h"
#include "ir_test_util.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR::Test {
namespace {

using ::testing::HasSubstr;
using Build = std::function<Value(IREmitter&)>;

class IrOps : public IrFixture {
protected:
    void SetUp() override {
        block = NewBlock();
        // Operands are instruction results built in another block, so each case's block holds only
        // what the method under test emitted.
        Block* const src = NewBlock();
        const auto make = [src](Opcode op) { return Value{src->AppendNewInst(op, {})}; };
        f32 = make(Opcode::UndefF32);
        f64 = Value{src->AppendNewInst(Opcode::ConvertF64F32, {f32})};
        u32 = make(Opcode::UndefU32);
        u64 = make(Opcode::UndefU64);
        u1 = make(Opcode::UndefU1);
    }

    /// A fresh block with the emitter at its end.
    IREmitter Fresh() {
        block = NewBlock();
        return IREmitter{*block};
    }

    std::vector<Opcode> Opcodes() const {
        std::vector<Opcode> ops;
        for (const Inst& inst : *block) {
            ops.push_back(inst.GetOpcode());
        }
        return ops;
    }

    /// Runs `build` on a fresh block and checks that it emitted exactly `op`, whose result is
    /// returned with the opcode table's type.
    void ExpectSingle(const Build& build, Opcode op, const std::string& what) {
        IREmitter ir = Fresh();
        const Value result = build(ir);
        ASSERT_EQ(Opcodes(), std::vector<Opcode>{op}) << what;
        EXPECT_EQ(result.Inst(), &block->back()) << what;
        EXPECT_EQ(result.Type(), TypeOf(op)) << what;
        EXPECT_EQ(block->back().Flags<::u32>(), 0u) << what;
    }

    /// Runs `build` on a fresh block and checks that it stopped as unreachable code with `message`
    /// and emitted nothing.
    void ExpectStop(const Build& build, const std::string& message, const std::string& what = {}) {
        IREmitter ir = Fresh();
        const Kq::Test::StopResult stop = Kq::Test::CaptureStop([&] { (void)build(ir); });
        EXPECT_TRUE(stop.stopped) << what;
        EXPECT_THAT(stop.log, HasSubstr("Unreachable code!\n" + message)) << what;
        EXPECT_TRUE(block->empty()) << what;
    }

    Block* block{};
    F32 f32;
    F64 f64;
    U32 u32;
    U64 u64;
    U1 u1;
};

TEST_F(IrOps, LogicalConnectivesTakeTheirOperandsInOrder) {
    const std::pair<Opcode, U1 (IREmitter::*)(const U1&, const U1&)> cases[] = {
        {Opcode::LogicalAnd, &IREmitter::LogicalAnd},
        {Opcode::LogicalOr, &IREmitter::LogicalOr},
        {Opcode::LogicalXor, &IREmitter::LogicalXor},
    };
    for (const auto& [op, method] : cases) {
        ExpectSingle([&](IREmitter& ir) { return (ir.*method)(u1, IREmitter::Imm1(true)); }, op, std::string{NameOf(op)});
        EXPECT_EQ(block->back().Arg(0), u1);
        EXPECT_EQ(block->back().Arg(1), IREmitter::Imm1(true));
    }
    // Nothing is folded: two immediates still make an instruction.
    ExpectSingle([](IREmitter& ir) { return ir.LogicalOr(ir.Imm1(false), ir.Imm1(false)); }, Opcode::LogicalOr, "imm");
}

TEST_F(IrOps, StopsAreUnreachableCodeAndEmitNothing) {
    ExpectStop([&](IREmitter& ir) { return ir.CompositeConstruct(u32, f32); }, "Mismatching types U32 and F32");
    ExpectStop([&](IREmitter& ir) { return ir.CompositeConstruct(u64, u64); },
               "Invalid type = U64, functionName = ");
}

TEST_F(IrOps, TheRealStopEndsTheProcessWithStatus23) {
    IREmitter ir = Fresh();
    EXPECT_EXIT((void)ir.CompositeConstruct(u32, f32), ::testing::ExitedWithCode(23),
                "Unreachable code!\nMismatching types U32 and F32\nSTOP: GPU library assertion failed");
}

} // namespace
} // namespace Shader::IR::Test
