// A one-block program between the prologue and the epilogue, written instruction by instruction
// with the opcodes under test appended as they are, for the module emission of a stage fixture.
#pragma once

#include <initializer_list>

#include "emit_fixture.h"
#include "program_builder.h"

namespace Shader::Backend::SPIRV::Test {

class BodyProgram {
public:
    explicit BodyProgram(StageFixture& stage) : s{stage}, p{stage.info}, block{p.NewBlock()}, ir{*block} {
        ir.Prologue();
    }

    /// `op` appended with `args`; its result.
    IR::Value Op(IR::Opcode op, std::initializer_list<IR::Value> args) {
        return IR::Value{block->AppendNewInst(op, args)};
    }

    /// Dword `index` of buffer 0, and a store there.
    IR::U32 Load(const IR::U32& index) {
        return IR::U32{Op(IR::Opcode::LoadBufferU32, {ir.Imm32(0u), index})};
    }
    void Store(const IR::U32& index, const IR::Value& value) {
        Op(IR::Opcode::StoreBufferU32, {ir.Imm32(0u), index, value});
    }
    /// base + index * stride + offset, in u32 arithmetic.
    IR::U32 Index(const IR::U32& index, u32 stride, u32 offset = 0) {
        return IR::U32{ir.IAdd(IR::U32{ir.IMul(index, ir.Imm32(stride))}, ir.Imm32(offset))};
    }

    /// The module: the body, the epilogue and a return.
    Words Emit() {
        ir.Epilogue();
        p.Block(block);
        p.Return();
        return EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
    }

    StageFixture& s;
    ProgramBuilder p;
    IR::Block* block;
    IR::IREmitter ir;
};

} // namespace Shader::Backend::SPIRV::Test
