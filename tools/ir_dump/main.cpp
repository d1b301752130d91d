// ir_dump: builds a sample shader loop through the IR emitter and prints the program's dump,
// followed by its post order. Usage: ir_dump
#include <cstdio>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

using namespace Shader::IR;

int main() {
    Shader::Pools pools;
    Block* entry = pools.block_pool.Create(pools.inst_pool);
    Block* header = pools.block_pool.Create(pools.inst_pool);
    Block* body = pools.block_pool.Create(pools.inst_pool);
    Block* exit = pools.block_pool.Create(pools.inst_pool);
    entry->AddBranch(header);
    header->AddBranch(body);
    header->AddBranch(exit);
    body->AddBranch(header);

    // entry: the loop counter starts at the first user-data register.
    IREmitter ir{*entry};
    ir.Prologue();
    const U32 start = ir.GetUserData(ScalarReg::S0);

    // header: counter = phi(start, next); leave when VCC is clear for this lane.
    ir = IREmitter{*header};
    Inst* counter = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    ir.SetVectorReg(VectorReg::V0, U32{Value{counter}});
    header->branch_cond = ir.ConditionRef(ir.Condition(Condition::Vccz));

    // body: read the next value from shared memory and publish a lane's attribute.
    ir = IREmitter{*body};
    const U32 next = U32{ir.LoadShared(32, false, U32{Value{counter}})};
    ir.SetAttribute(Attribute::Param0, ir.GetVectorReg<F32>(VectorReg::V1));
    counter->AddPhiOperand(entry, start);
    counter->AddPhiOperand(body, next);

    // exit
    ir = IREmitter{*exit};
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(1.0f), 3);
    ir.Epilogue();

    Program program;
    program.blocks = {entry, header, body, exit};
    program.post_order_blocks = PostOrder(entry);

    std::fputs(DumpProgram(program).c_str(), stdout);
    std::fputs("post order:", stdout);
    for (const Block* block : program.post_order_blocks) {
        for (std::size_t i = 0; i < program.blocks.size(); ++i) {
            if (program.blocks[i] == block) {
                std::printf(" $%zu", i);
            }
        }
    }
    std::fputs("\n", stdout);
    return 0;
}
