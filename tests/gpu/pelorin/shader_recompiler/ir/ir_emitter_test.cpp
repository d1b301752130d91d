/*
 * Checks what the emitter puts into a block for each call: opcode, operands, result type, flag
 * word and order, and that bad arguments stop the process. The fixture hands each test an empty
 * block with an emitter bound to it; a test makes calls, then walks the block or follows a
 * returned value back to its instruction. Rejected calls sit in EXPECT_DEATH, whose statement runs
 * in a child process, so they leave the test's own block unchanged. The last test links three
 * blocks into a loop and compares the dump of the whole program.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ir_test_util.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {
namespace ir_emitter_test {

// Keeps the block and its emitter as a pair. A test that moves to a new block has to rebuild the
// emitter too, because the emitter goes on writing to the block it was constructed with.
class IrEmitter : public IrFixture {
protected:
    void SetUp() override {
        block = NewBlock();
        ir = IREmitter{*block};
    }

    // Walks the block in instruction order, so comparing the result checks order and count as well
    // as kind; one extra instruction fails the test.
    std::vector<Opcode> Opcodes() const {
        std::vector<Opcode> ops;
        for (const Inst& inst : *block) {
            ops.push_back(inst.GetOpcode());
        }
        return ops;
    }

    // Yields one word per instruction at the same index as in Opcodes(), including instructions
    // whose flags are zero.
    std::vector<u32> FlagWords() const {
        std::vector<u32> flags;
        for (const Inst& inst : *block) {
            flags.push_back(inst.Flags<u32>());
        }
        return flags;
    }

    Block* block{};
    // Bound to no block until SetUp assigns it.
    IREmitter ir;
};

TEST_F(IrEmitter, CallsLandInOrderBeforeTheInsertionPoint) {
    Inst* end = block->AppendNewInst(Opcode::Epilogue, {});
    // begin() is the Epilogue here, as it is the sole instruction. The emitter holds on to that
    // position, so each call lands just before Epilogue and after the earlier calls.
    IREmitter front{*block, block->begin()};
    front.Prologue();
    (void)front.GetScc();
    front.Barrier();
    EXPECT_EQ(Opcodes(), (std::vector<Opcode>{Opcode::Prologue, Opcode::GetScc, Opcode::Barrier, Opcode::Epilogue}));
    // Neither the existing instruction nor the insertion point has moved: both still refer to the
    // same Epilogue object.
    EXPECT_EQ(&block->back(), end);
    EXPECT_EQ(&*front.insertion_point, end);
}

TEST_F(IrEmitter, ImmediatesCreateNothing) {
    // Signed and unsigned overloads meet in one representation: -1 equals 0xFFFFFFFF, and the
    // 64-bit -2 equals 0xFFFFFFFFFFFFFFFE. Floats keep their own type instead.
    EXPECT_EQ(IREmitter::Imm32(s32{-1}), IREmitter::Imm32(u32{0xFFFFFFFF}));
    EXPECT_EQ(IREmitter::Imm64(s64{-2}), IREmitter::Imm64(u64{0xFFFFFFFFFFFFFFFE}));
    EXPECT_EQ(IREmitter::Imm32(1.5f).Type(), Type::F32);
    EXPECT_EQ(IREmitter::Imm64(1.5).Type(), Type::F64);
    EXPECT_EQ(IREmitter::Imm1(true).U1(), true);
    EXPECT_EQ(IREmitter::Imm8(u8{9}).U8(), 9);
    EXPECT_EQ(IREmitter::Imm16(u16{9}).U16(), 9);
    EXPECT_TRUE(block->empty());
}

TEST_F(IrEmitter, FloatsTravelThroughRegistersAsBitPatterns) {
    const F32 value = ir.GetAttribute(Attribute::Param0);
    ir.SetVectorReg(VectorReg::V3, value);
    const F32 read = ir.GetVectorReg<F32>(VectorReg::V4);
    // A U32 goes into the register directly, so this write adds a single instruction, while the
    // float write above needs a bit cast first.
    ir.SetScalarReg(ScalarReg::S103, ir.Imm32(7u));
    const F32 scalar = ir.GetScalarReg<F32>(ScalarReg::S0);
    // Registers hold U32. Writing a float casts before the set, reading one casts after the get,
    // and the caller receives the cast's result rather than the raw register read.
    EXPECT_EQ(Opcodes(), (std::vector<Opcode>{Opcode::GetAttribute, Opcode::BitCastU32F32, Opcode::SetVectorRegister,
                                              Opcode::GetVectorRegister, Opcode::BitCastF32U32,
                                              Opcode::SetScalarRegister, Opcode::GetScalarRegister,
                                              Opcode::BitCastF32U32}));
    EXPECT_EQ(read.Type(), Type::F32);
    EXPECT_EQ(scalar.Type(), Type::F32);
    // Index 2 is SetVectorRegister, after GetAttribute and the cast. Its operands are the
    // register, then the cast value.
    const Inst& set = *std::next(block->begin(), 2);
    EXPECT_EQ(set.Arg(0), Value{VectorReg::V3});
    EXPECT_EQ(set.Arg(1).Inst()->GetOpcode(), Opcode::BitCastU32F32);
    EXPECT_EQ(ir.GetUserData(ScalarReg::S2).Inst()->Arg(0), Value{ScalarReg::S2});
}

// The bound is checked when the instruction is emitted. S103 and V255 are still accepted; S103 + 1
// and both Max values are not, for reads and writes alike.
TEST_F(IrEmitter, RegisterNumbersPastTheFileStop) {
    (void)ir.GetScalarReg<U32>(ScalarReg::S103);
    (void)ir.GetVectorReg<U32>(VectorReg::V255);
    EXPECT_DEATH((void)ir.GetScalarReg<U32>(ScalarReg::Max), "Assertion Failed!");
    EXPECT_DEATH(ir.SetScalarReg(ScalarReg::S103 + 1, ir.Imm32(0u)), "Assertion Failed!");
    EXPECT_DEATH((void)ir.GetUserData(ScalarReg::Max), "Assertion Failed!");
    EXPECT_DEATH(ir.SetVectorReg(VectorReg::Max, ir.Imm32(0u)), "Assertion Failed!");
}

TEST_F(IrEmitter, SelectAndCompositeChooseTheOpcodeByType) {
    const U1 cond = ir.GetScc();
    EXPECT_EQ(ir.Select(cond, ir.Imm1(true), ir.Imm1(false)).Inst()->GetOpcode(), Opcode::SelectU1);
    EXPECT_EQ(ir.Select(cond, ir.Imm64(u64{1}), ir.Imm64(u64{2})).Inst()->GetOpcode(), Opcode::SelectU64);
    EXPECT_EQ(ir.Select(cond, ir.Imm32(1.0f), ir.Imm32(2.0f)).Type(), Type::F32);
    // A U1 has no bit pattern of its own to reinterpret, so the cast becomes a select between 1
    // and 0. It is emitted even for the constant condition used here; nothing is folded.
    const U32 as_int = ir.BitCast<U32, U1>(ir.Imm1(true));
    const Inst* select = as_int.Inst();
    EXPECT_EQ(select->GetOpcode(), Opcode::SelectU32);
    EXPECT_EQ(select->Arg(0), IREmitter::Imm1(true));
    EXPECT_EQ(select->Arg(1), IREmitter::Imm32(1u));
    EXPECT_EQ(select->Arg(2), IREmitter::Imm32(0u));

    const Value u2 = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
    const Value f2 = ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f));
    EXPECT_EQ(u2.Type(), Type::U32x2);
    EXPECT_EQ(f2.Type(), Type::F32x2);
    // Two pairs join into a four-component vector: U32x2 with U32x2 gives U32x4. The float form
    // has its own opcode, F32x2x2.
    EXPECT_EQ(ir.CompositeConstruct(u2, u2).Type(), Type::U32x4);
    EXPECT_EQ(ir.CompositeConstruct(f2, f2).Inst()->GetOpcode(), Opcode::CompositeConstructF32x2x2);

    // Operand types must match exactly, so U32 and F32 are refused although both are 32 bits wide.
    // Matching is not enough either: two U16 values agree but have no select.
    EXPECT_DEATH((void)ir.Select(cond, ir.Imm32(1u), ir.Imm32(1.0f)), "Mismatching types U32 and F32");
    EXPECT_DEATH((void)ir.Select(cond, ir.Imm16(u16{1}), ir.Imm16(u16{2})), "Invalid type U16");
    EXPECT_DEATH((void)ir.CompositeConstruct(ir.Imm32(1u), ir.Imm64(u64{1})), "Mismatching types U32 and U64");
    // The message also carries the function name and line number, whose text depends on the
    // compiler and the source, so the pattern leaves both open.
    EXPECT_DEATH((void)ir.CompositeConstruct(ir.Imm64(u64{1}), ir.Imm64(u64{1})),
                 "Invalid type = U64, functionName = .*CompositeConstruct.*, line = [0-9]+");
}

// The guest's EXEC branches decide for the whole wave (any lane of the ballot); LaneExec is the
// current lane's bit.
TEST_F(IrEmitter, ConditionsTestTheCurrentLaneOrTheWave) {
    using Ops = std::vector<Opcode>;
    // Each zero form is its non-zero form plus a final LogicalNot. The mask is 64 bits wide, so
    // both halves are ORed before the test: if only lane 40 is set, the low word is 0 and the high
    // word is 0x100.
    const std::pair<Condition, Ops> cases[] = {
        {Condition::False, {}},
        {Condition::True, {}},
        {Condition::Scc0, {Opcode::GetScc, Opcode::LogicalNot}},
        {Condition::Scc1, {Opcode::GetScc}},
        // VCC decides for the wave: whether any lane's bit is set.
        {Condition::Vccz, {Opcode::GetVccLo, Opcode::GetVccHi, Opcode::BitwiseOr32, Opcode::INotEqual32, Opcode::LogicalNot}},
        {Condition::Vccnz, {Opcode::GetVccLo, Opcode::GetVccHi, Opcode::BitwiseOr32, Opcode::INotEqual32}},
        {Condition::Execz,
         {Opcode::GetExec, Opcode::Ballot, Opcode::UnpackUint2x32, Opcode::CompositeExtractU32x2,
          Opcode::CompositeExtractU32x2, Opcode::BitwiseOr32, Opcode::INotEqual32, Opcode::LogicalNot}},
        {Condition::Execnz,
         {Opcode::GetExec, Opcode::Ballot, Opcode::UnpackUint2x32, Opcode::CompositeExtractU32x2,
          Opcode::CompositeExtractU32x2, Opcode::BitwiseOr32, Opcode::INotEqual32}},
        {Condition::LaneExec, {Opcode::GetExec}},
    };
    for (const auto& [cond, ops] : cases) {
        // A fresh block per case, so that Opcodes() sees this condition's instructions alone.
        block = NewBlock();
        ir = IREmitter{*block};
        const U1 result = ir.Condition(cond);
        EXPECT_EQ(Opcodes(), ops) << static_cast<int>(cond);
        EXPECT_EQ(result.Type(), Type::U1);
        // False and True come back as immediates and leave the block empty, so there is no
        // instruction to ask for.
        if (ops.empty()) {
            EXPECT_EQ(result, IREmitter::Imm1(cond == Condition::True));
        } else {
            // The caller must get the last instruction of the sequence; returning an earlier one
            // would lose, for example, the closing LogicalNot.
            EXPECT_EQ(result.Inst(), &block->back());
        }
    }
    // 9 matches none of the conditions in the table above.
    EXPECT_DEATH((void)ir.Condition(static_cast<Condition>(9)), "Unreachable code!");
}

TEST_F(IrEmitter, SharedMemorySelectsByWidthAndCarriesTheGdsFlag) {
    const U32 offset = ir.GetM0();
    const auto load16 = ir.LoadShared(16, true, offset);
    EXPECT_EQ(load16.Type(), Type::U16);
    // The call takes the value before the offset, but the instruction stores the offset as
    // argument 0 and the value as argument 1, as checked below.
    ir.WriteShared(64, ir.Imm64(u64{5}), offset, true);
    (void)ir.SharedAtomicIMin(offset, ir.Imm64(u64{1}), false);
    (void)ir.SharedAtomicIMax(offset, ir.Imm32(1u), true, true);
    (void)ir.SharedAtomicCmpSwap(offset, ir.Imm64(u64{1}), ir.Imm64(u64{2}));
    EXPECT_EQ(ir.SharedAtomicInc<U64>(offset).Type(), Type::U64);
    (void)ir.SharedAtomicDec<U32>(offset, true);
    EXPECT_EQ(Opcodes(),
              (std::vector<Opcode>{Opcode::GetM0, Opcode::LoadSharedU16, Opcode::WriteSharedU64,
                                   Opcode::SharedAtomicUMin64, Opcode::SharedAtomicSMax32,
                                   Opcode::SharedAtomicCmpSwap64, Opcode::SharedAtomicInc64,
                                   Opcode::SharedAtomicDec32}));
    // One word per opcode above. Only the write, the SMax32 and the Dec32 were called with the
    // last flag set, so indices 2, 4 and 7 hold 1. Signedness shows in the opcode (UMin against
    // SMax), not in this word.
    EXPECT_EQ(FlagWords(), (std::vector<u32>{0, 0, 1, 0, 1, 0, 0, 1}));
    const Inst& write = *std::next(block->begin(), 2);
    EXPECT_EQ(write.Arg(0).Inst(), offset.Inst());
    EXPECT_EQ(write.Arg(1), IREmitter::Imm64(u64{5}));

    EXPECT_DEATH((void)ir.LoadShared(8, false, offset), "Invalid bit size 8");
    EXPECT_DEATH(ir.WriteShared(128, offset, offset), "Invalid bit size 128");
}

TEST_F(IrEmitter, BufferAccessSelectsByCountAndKeepsTheLowFlagWord) {
    const Value handle = ir.CompositeConstruct(ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u)),
                                               ir.CompositeConstruct(ir.Imm32(3u), ir.Imm32(4u)));
    const Value address = ir.GetVccLo();
    BufferInstInfo info;
    info.index_enable.Assign(true);
    info.inst_offset.Assign(0xABC);
    info.typed.Assign(true);
    info.inst_data_fmt.Assign(AmdGpu::DataFormat::Format32_32_32);
    info.inst_num_fmt.Assign(AmdGpu::NumberFormat::Float);
    // These two fields get non-zero values so that their loss on the way into the instruction can
    // be seen below.
    info.pc.Assign(0x4321);
    info.flatbuf_off_dw.Assign(0x55);

    // The operands stay in the first block and the accesses go to a second one; handle and address
    // remain usable because they refer to instructions, not to the emitter that made them.
    block = NewBlock();
    ir = IREmitter{*block};
    const Value load = ir.LoadBufferU32(3, handle, address, info);
    EXPECT_EQ(load.Type(), Type::U32x3);
    EXPECT_EQ(ir.LoadBufferF32(1, handle, address, info).Type(), Type::F32);
    EXPECT_EQ(ir.LoadBufferFormat(handle, address, info).Type(), Type::F32x4);
    ir.StoreBufferF32(4, handle, address, ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f)), info);
    // The operand's type picks the width and the bool picks signedness: an Imm64 gives a U64
    // result, while Imm32 with false gives UMax32.
    EXPECT_EQ(ir.BufferAtomicIMin(handle, address, ir.Imm64(u64{1}), true, info).Type(), Type::U64);
    EXPECT_EQ(ir.BufferAtomicIMax(handle, address, ir.Imm32(1u), false, info).Inst()->GetOpcode(),
              Opcode::BufferAtomicUMax32);
    EXPECT_EQ(ir.BufferAtomicIAdd(handle, address, ir.Imm64(u64{1}), info).Inst()->GetOpcode(),
              Opcode::BufferAtomicIAdd64);
    const Inst* cmp = ir.BufferAtomicCmpSwap(handle, address, ir.Imm32(1u), ir.Imm32(2u), info).Inst();
    EXPECT_EQ(cmp->Arg(2), IREmitter::Imm32(1u));
    EXPECT_EQ(cmp->Arg(3), IREmitter::Imm32(2u));

    // An instruction does not carry the whole info struct. Addressing, offset and format fields
    // survive, but pc and flatbuf_off_dw read back as 0, so later code cannot get them from the
    // flags.
    const auto arrived = load.Inst()->Flags<BufferInstInfo>();
    EXPECT_EQ(arrived.pc.Value(), 0u);
    EXPECT_EQ(arrived.flatbuf_off_dw.Value(), 0u);
    EXPECT_TRUE(arrived.index_enable.Value());
    EXPECT_EQ(arrived.inst_offset.Value(), 0xABCu);
    EXPECT_TRUE(arrived.typed.Value());
    EXPECT_EQ(arrived.inst_data_fmt.Value(), AmdGpu::DataFormat::Format32_32_32);
    EXPECT_EQ(arrived.inst_num_fmt.Value(), AmdGpu::NumberFormat::Float);
    EXPECT_EQ(load.Inst()->Arg(0), handle);
    EXPECT_EQ(load.Inst()->Arg(1), address);

    // Counts 1, 3 and 4 are used above; 0 and 5 fall just outside the range and are refused by
    // loads, as 5 is by stores.
    EXPECT_DEATH((void)ir.LoadBufferU32(5, handle, address, info), "Invalid number of dwords 5");
    EXPECT_DEATH((void)ir.LoadBufferF32(0, handle, address, info), "Invalid number of dwords 0");
    EXPECT_DEATH(ir.StoreBufferU32(5, handle, address, ir.Imm32(1u), info), "Invalid number of dwords 5");
    EXPECT_DEATH((void)ir.BufferAtomicIAdd(handle, address, ir.Imm32(1.0f), info),
                 "Invalid type = F32, functionName = .*BufferAtomicIAdd");
}

TEST_F(IrEmitter, AppendReadsExecFirstAndLaneOpsTakeTheirOperands) {
    // DataAppend takes one argument from the caller but emits two instructions: it reads EXEC
    // itself and passes that as the second operand.
    const U32 count = ir.DataAppend(ir.Imm32(4u));
    const Inst* append = count.Inst();
    EXPECT_EQ(Opcodes(), (std::vector<Opcode>{Opcode::GetExec, Opcode::DataAppend}));
    EXPECT_EQ(append->Arg(0), IREmitter::Imm32(4u));
    EXPECT_EQ(append->Arg(1).Inst(), &block->front());

    const U32 lane = ir.LaneId();
    const U32 written = ir.WriteLane(lane, ir.Imm32(9u), ir.Imm32(3u));
    EXPECT_EQ(written.Inst()->Arg(0), lane);
    EXPECT_EQ(ir.Ballot(ir.GetExec()).Type(), Type::U64);
    EXPECT_EQ(ir.BallotFindLsb(ir.Ballot(ir.Imm1(true))).Type(), Type::U32);
    EXPECT_EQ(ir.GroupAny(ir.Imm1(false)).Type(), Type::U1);
    EXPECT_TRUE(UseListsAreExact({block}));
}

// A three-block loop built through the emitter, dumped as a whole program.
TEST_F(IrEmitter, ProgramDumpShowsPhisUseCountsAndTypeErrors) {
    Block* entry = block;
    Block* header = NewBlock();
    Block* body = NewBlock();
    // The edge from body back to header gives header two predecessors, which is why its phi needs
    // two operands.
    entry->AddBranch(header);
    header->AddBranch(body);
    body->AddBranch(header);

    IREmitter e0{*entry};
    const F32 start = e0.GetVectorReg<F32>(VectorReg::V0);

    IREmitter e1{*header};
    // The phi goes in while header is still empty, so it stays ahead of everything e1 emits. Its
    // result type travels in the flags argument. Operands wait until the body's value exists.
    Inst* phi = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, static_cast<u32>(Type::F32));
    e1.SetVectorReg(VectorReg::V1, F32{Value{phi}});
    // ReadConst expects a U32x2 base and gets a U32 on purpose. Emission accepts it, and the dump
    // marks the operand with a type error.
    const U32 constant = e1.ReadConst(e1.Imm32(4u), e1.Imm32(8u));
    e1.SetScc(e1.Condition(Condition::Scc0));
    // back() is the SetScc just emitted, its argument the LogicalNot, and that one's argument the
    // GetScc that gets the tag. This must come before ConditionRef is appended, or back() would be
    // a different instruction.
    header->back().Arg(0).Inst()->Arg(0).Inst()->SetRegTag(RegTag{RegType::Scc});
    // Storing the value in branch_cond does not count as a use, so the dump shows ConditionRef
    // with 0 uses.
    header->branch_cond = e1.ConditionRef(e1.Imm1(true));

    IREmitter e2{*body};
    const F32 next = e2.GetAttribute(Attribute::Param0, 1);
    e2.SetScalarReg(ScalarReg::S3, U32{e2.LoadShared(32, false, constant)});
    e2.SetAttribute(Attribute::Position0, e2.Imm32(0.5f), 2);
    // The dump has no text for an F64 immediate and prints a placeholder in its place.
    e2.SetVirtualReg(VirtualReg{5, Type::F64}, e2.Imm64(2.0));
    phi->AddPhiOperand(entry, start);
    phi->AddPhiOperand(body, next);

    Program program;
    program.blocks = {entry, header, body};
    // Value numbers are given at first mention, not at definition: the phi names the body's
    // GetAttribute before that block is printed, so it becomes %7 and the cast after the phi is
    // %8. Instructions without a result get neither a number nor a use count.
    EXPECT_EQ(StripAddresses(DumpProgram(program)),
              "Block $0 predecessors []\n"
              "%4     = GetVectorRegister VGPR0 (uses: 1)\n"
              "%5     = BitCastF32U32 %4 (uses: 1)\n"
              "\n"
              "Block $1 predecessors [$0, $2]\n"
              "%6     = Phi [ %5, {Block $0} ], [ %7, {Block $2} ] (uses: 1) (scc0)\n"
              "%8     = BitCastU32F32 %6 (uses: 1)\n"
              "         SetVectorRegister VGPR1, %8\n"
              "%9     = ReadConst (flags=0x0)  #4<type error: U32 != U32x2>, #8 (uses: 1)\n"
              "%10    = GetScc (uses: 1) (tag: SCC)\n"
              "%11    = LogicalNot %10 (uses: 1)\n"
              "         SetScc %11\n"
              "%12    = ConditionRef #true (uses: 0)\n"
              "\n"
              "Block $2 predecessors [$1]\n"
              "%7     = GetAttribute Param0, #1, #0 (uses: 1)\n"
              "%13    = LoadSharedU32 %9 (uses: 1)\n"
              "         SetScalarRegister SGPR3, %13\n"
              "         SetAttribute Position0, #0.5, #2\n"
              "         SetVirtualRegister REG5_F64, <unknown immediate type>\n"
              "\n");
    EXPECT_TRUE(UseListsAreExact(program.blocks));
}

} // namespace ir_emitter_test
} // namespace Shader::IR::Test
