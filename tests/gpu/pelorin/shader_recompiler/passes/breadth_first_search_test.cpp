// The backward breadth-first search over producers that the divergence and tessellation passes
// use: the start first, then level by level, arguments from the last to the first, each
// instruction once, phi operands included.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "pass_fixture.h"
#include "shader_recompiler/ir/breadth_first_search.h"

namespace Shader::IR::Test {
namespace breadth_first_search_test {

class Bfs : public PassFixture {};

TEST_F(Bfs, VisitsLevelByLevelLastArgumentFirstAndEachOnce) {
    MakeBlocks(2);
    Link(0, {1});
    IREmitter ir = At(0);
    const U32 a = ir.GetUserData(ScalarReg::S0);
    const U32 b = ir.GetUserData(ScalarReg::S1);
    const U32 sum = ir.IAdd(a, b);
    Inst* const phi = &*B(1)->PrependNewInst(B(1)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    phi->AddPhiOperand(B(0), sum);
    IREmitter next = At(1);
    // top = (phi + a) * sum: a and sum are reached twice but visited once.
    const U32 top = next.IMul(next.IAdd(U32{Value{phi}}, a), sum);

    std::vector<const Inst*> order;
    const std::optional<int> none = BreadthFirstSearch(Value{top}, [&](const Inst* inst) -> std::optional<int> {
        order.push_back(inst);
        return std::nullopt;
    });
    EXPECT_FALSE(none.has_value());
    const Inst* const add = top.Inst()->Arg(0).Inst();
    EXPECT_EQ(order, (std::vector<const Inst*>{top.Inst(), sum.Inst(), add, b.Inst(), a.Inst(), phi}));
}

TEST_F(Bfs, ReturnsTheFirstHitAndNothingForAnImmediate) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    const U32 lane = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
    const U32 value = ir.IAdd(ir.IAdd(lane, ir.GetUserData(ScalarReg::S2)), ir.Imm32(1u));
    const auto find_attribute = [](const Inst* inst) -> std::optional<const Inst*> {
        if (inst->GetOpcode() == Opcode::GetAttributeU32) {
            return inst;
        }
        return std::nullopt;
    };
    EXPECT_EQ(BreadthFirstSearch(Value{value}, find_attribute), lane.Inst());
    EXPECT_FALSE(BreadthFirstSearch(IREmitter::Imm32(3u), find_attribute).has_value());
}

} // namespace breadth_first_search_test
} // namespace Shader::IR::Test
