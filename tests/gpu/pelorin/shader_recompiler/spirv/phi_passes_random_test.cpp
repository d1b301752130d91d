// Readlane elimination and phi simplification on seeded random structured programs: nested loops
// and branches over registers holding counters, bit casts, extracts, lane masks, lane writes and
// copies, built into SSA form. What the wave evaluator computes stays the same after each pass,
// the IR verifier holds after each, and the emitted module passes spirv-val.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../passes/ir_verifier.h"
#include "../passes/path_runner.h"
#include "emit_fixture.h"
#include "program_builder.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "spirv_tools.h"

namespace Shader::Backend::SPIRV::Test {
namespace phi_passes_random_test {

using IR::IREmitter;
using IR::Opcode;
using IR::U32;
using IR::Value;
using IR::VirtualReg;

/// Registers of the generated programs. Lane writes take uniform values only, as
/// v_writelane takes a scalar register.
enum Reg : u32 {
    Plain0,
    Plain1,
    Uniform,
    Cast,
    Extract,
    Mask,
    Lanes,
    Copy0,
    Copy1,
    NumRegs,
    // Loop counters start here: a loop takes FirstCounter plus the number of loops around it, so
    // three nested loops use 16, 17 and 18, and loops side by side share an index.
    FirstCounter = 16,
};

class RandomProgram {
public:
    // Builds the whole program at once. The entry block writes each register first, so a read
    // further on finds a definition on whichever path leads to it.
    RandomProgram(Info& info, u32 seed) : p{info}, rng{seed} {
        cur = p.NewBlock();
        IREmitter ir{*cur};
        ir.Prologue();
        Set(ir, Plain0, ir.LaneId());
        Set(ir, Plain1, ir.Imm32(Next(100)));
        Set(ir, Uniform, ir.Imm32(Next(100)));
        Set(ir, Cast, ir.BitCast<U32>(IR::F32{ir.ConvertUToF(32, 32, ir.LaneId())}));
        Set(ir, Extract, ir.Imm32(3u));
        Set(ir, Mask, ir.Ballot(ir.IEqual(ir.BitwiseAnd(ir.LaneId(), ir.Imm32(1u)), ir.Imm32(0u))));
        // Starts undefined, then lanes 0 to 3 get 0, 11, 22 and 33. Later lane writes and reads
        // pick lanes below 4 too, so no read meets a lane that was never written.
        Value lanes{cur->AppendNewInst(Opcode::UndefU32, {})};
        for (u32 lane = 0; lane < 4; ++lane) {
            lanes = ir.WriteLane(U32{lanes}, ir.Imm32(lane * 11), ir.Imm32(lane));
        }
        Set(ir, Lanes, lanes);
        // Both copies start equal and case 7 of Statement writes them together, so their values
        // agree at every merge.
        Set(ir, Copy0, ir.LaneId());
        Set(ir, Copy1, ir.LaneId());
        Sequence(0);
        // Sequence leaves its last block open; it has to enter the program before the Return node.
        Close();
        p.Return();
        // Needs all branches in place. The front block is the entry, since the first Close,
        // wherever it happens, is on that block.
        p.program.post_order_blocks = IR::PostOrder(p.program.blocks.front());
    }

    // The reference points into the builder, which also holds the block pools, so this object must
    // outlive its use.
    IR::Program& Program() {
        return p.program;
    }

private:
    // The bound must not be 0. Taking the engine's raw output, which the standard fixes, gives a
    // seed the same draws with any standard library; the distributions don't promise that.
    u32 Next(u32 bound) {
        return static_cast<u32>(rng() % bound);
    }

    static VirtualReg R(u32 reg) {
        return VirtualReg{reg, reg == Mask ? IR::Type::U64 : IR::Type::U32};
    }
    static void Set(IREmitter& ir, u32 reg, const Value& value) {
        ir.SetVirtualReg(R(reg), value);
    }
    // For the 32-bit registers only; Mask is U64 and is read through U64Reg.
    static U32 Get(IREmitter& ir, u32 reg) {
        return U32{ir.GetVirtualReg(R(reg))};
    }

    /// A uniform value: the enclosing counters, the uniform register or an immediate.
    U32 UniformValue(IREmitter& ir) {
        // With two enclosing loops the pick is 0 to 3: 0 and 1 take a counter, 2 the uniform
        // register, 3 an immediate. Outside loops only the last two remain.
        const u32 pick = Next(static_cast<u32>(counters.size()) + 2);
        if (pick < counters.size()) {
            return Get(ir, counters[pick]);
        }
        return pick == counters.size() ? Get(ir, Uniform) : ir.Imm32(Next(50));
    }

    // Must run once per block, before the syntax node that follows it. The program keeps a
    // pointer, so branches can still be added afterwards.
    void Close() {
        p.Block(cur);
    }

    // The lane id is the index, so lanes don't overwrite each other's element.
    void Store(IREmitter& ir, const U32& value) {
        ir.StoreBufferU32(1, ir.Imm32(0u), ir.LaneId(), value, {});
    }

    void Statement(IREmitter& ir) {
        switch (Next(10)) {
        case 0:
            Set(ir, Plain0, ir.IAdd(Get(ir, Plain0), ir.Imm32(Next(5) + 1)));
            break;
        case 1:
            Set(ir, Plain1, ir.BitwiseXor(Get(ir, Plain0), Get(ir, Plain1)));
            break;
        case 2:
            // Adds uniform values only, which keeps the register fit for lane writes and branch
            // conditions.
            Set(ir, Uniform, ir.IAdd(Get(ir, Uniform), UniformValue(ir)));
            break;
        case 3: {
            // A cast of a float, sometimes of the register's own value cast back and forth.
            const IR::F32 f = Next(2) ? IR::F32{ir.ConvertUToF(32, 32, Get(ir, Plain0))} : ir.BitCast<IR::F32>(Get(ir, Cast));
            Set(ir, Cast, ir.BitCast<U32>(f));
            break;
        }
        case 4: {
            const Value vector = ir.CompositeConstruct(Get(ir, Plain1), Get(ir, Plain0));
            // Three times in four this takes element 1, which is Plain0, otherwise element 0,
            // Plain1.
            Set(ir, Extract, U32{ir.CompositeExtract(vector, Next(4) == 0 ? 0 : 1)});
            break;
        }
        case 5:
            // A bound of 5 sets bits 0 to 4 of the mask.
            Set(ir, Mask, ir.Ballot(ir.ILessThan(ir.LaneId(), UniformValue(ir), false)));
            break;
        case 6:
            Set(ir, Lanes, ir.WriteLane(Get(ir, Lanes), UniformValue(ir), ir.Imm32(Next(4))));
            break;
        case 7: {
            const U32 value = ir.IMul(Get(ir, Plain0), ir.Imm32(3u));
            Set(ir, Copy0, value);
            Set(ir, Copy1, value);
            break;
        }
        case 8:
            Store(ir, ir.ReadLane(Get(ir, Lanes), ir.Imm32(Next(4))));
            break;
        default: {
            // Cast, Extract, Mask and the two copies reach a store only in this case; without it
            // their values would never leave the program.
            const U32 mask_low{ir.CompositeExtract(ir.UnpackUint2x32(U64Reg(ir)), 0)};
            Store(ir, ir.IAdd(ir.IAdd(Get(ir, Cast), Get(ir, Extract)), ir.IAdd(mask_low, Get(ir, Copy1))));
            Store(ir, ir.BitwiseXor(Get(ir, Copy0), Get(ir, Plain1)));
            break;
        }
        }
    }

    IR::U64 U64Reg(IREmitter& ir) {
        return IR::U64{ir.GetVirtualReg(R(Mask))};
    }

    void Sequence(u32 depth) {
        const u32 count = 2 + Next(4);
        for (u32 i = 0; i < count; ++i) {
            // Kinds 0 to 3 are plain statements, 4 a branch, 5 a loop. From depth 3 on only
            // statements are made, which ends the recursion.
            const u32 kind = depth < 3 ? Next(6) : 0;
            if (kind == 4) {
                If(depth);
            } else if (kind == 5) {
                Loop(depth);
            } else {
                // A new emitter each time, because If and Loop move cur to another block.
                IREmitter ir{*cur};
                Statement(ir);
            }
        }
    }

    void If(u32 depth) {
        IREmitter ir{*cur};
        // The condition tests the parity of a uniform value, so all lanes take the same side.
        const IR::U1 cond = ir.IEqual(ir.BitwiseAnd(UniformValue(ir), ir.Imm32(1u)), ir.Imm32(0u));
        IR::Block* const body = p.NewBlock();
        IR::Block* const merge = p.NewBlock();
        Close();
        p.If(cond, body, merge);
        cur->AddBranch(body);
        cur->AddBranch(merge);
        cur = body;
        Sequence(depth + 1);
        Close();
        p.EndIf(merge);
        // Nested constructs may have moved cur, so the edge leaves the block where the body ended,
        // not the one where it began.
        cur->AddBranch(merge);
        cur = merge;
    }

    void Loop(u32 depth) {
        const u32 counter = FirstCounter + static_cast<u32>(counters.size());
        IREmitter pre{*cur};
        // Set ahead of the header, so each entry into the loop restarts at 0, also when an
        // enclosing loop repeats it.
        Set(pre, counter, pre.Imm32(0u));
        IR::Block* const header = p.NewBlock();
        IR::Block* const body = p.NewBlock();
        IR::Block* const latch = p.NewBlock();
        IR::Block* const merge = p.NewBlock();
        Close();
        cur->AddBranch(header);
        p.Block(header);
        p.Loop(body, latch, merge);
        header->AddBranch(body);
        cur = body;
        // Offered as a uniform value only while the body is generated; popping it frees the index
        // for the next loop at this level.
        counters.push_back(counter);
        Sequence(depth + 1);
        counters.pop_back();
        Close();
        cur->AddBranch(latch);
        cur = latch;
        IREmitter ir{*latch};
        const U32 next = ir.IAdd(Get(ir, counter), ir.Imm32(1u));
        Set(ir, counter, next);
        // The test sits at the end, so the body runs at least once, and the bound of 1 to 3 keeps
        // loops finite. With bound 2, next is 1 and repeats, then 2 and leaves: two rounds.
        const IR::U1 more = ir.ILessThan(next, ir.Imm32(1 + Next(3)), false);
        Close();
        p.Repeat(more, header, merge);
        latch->AddBranch(header);
        latch->AddBranch(merge);
        cur = merge;
    }

    ProgramBuilder p;
    std::mt19937 rng;
    // The open block that receives instructions; it isn't in the program until Close.
    IR::Block* cur;
    std::vector<u32> counters;
};

StageFixture Compute() {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.runtime.hw.cs.workgroup_size = {64, 1, 1};
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    return s;
}

TEST(PhiPassesRandom, ProgramsComputeTheSameAfterEachPassAndEmitValidModules) {
    // Totals over all seeds. The checks after the loop fail if a change to the generator leaves
    // either pass with too little to do.
    u32 folded = 0;
    u32 lanes_read = 0;
    for (u32 seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE(seed);
        StageFixture s = Compute();
        RandomProgram random{s.info, seed};
        IR::Program& program = random.Program();
        Optimization::SsaRewritePass(program);
        // The register writes have no readers left; the structured programs of the driver get
        // here without them.
        for (IR::Block* const block : program.blocks) {
            for (IR::Inst& inst : *block) {
                if (inst.GetOpcode() == Opcode::SetVirtualRegister) {
                    inst.Invalidate();
                }
            }
        }
        ASSERT_TRUE(IR::Test::VerifyProgram(program, {.ssa = true, .no_register_access = true}));
        // Taken on the SSA form before either pass, so a later mismatch points to the pass that
        // just ran.
        const auto expected = IR::Test::RunPaths(program);

        lanes_read += Optimization::ReadLaneEliminationPass(program);
        ASSERT_TRUE(IR::Test::VerifyProgram(program, {.ssa = true, .no_register_access = true}));
        ASSERT_EQ(IR::Test::RunPaths(program), expected) << "after readlane elimination";

        folded += Optimization::PhiSimplificationPass(program);
        ASSERT_TRUE(IR::Test::VerifyProgram(program, {.ssa = true, .no_register_access = true}));
        ASSERT_EQ(IR::Test::RunPaths(program), expected) << "after phi simplification";

        // Comes after both rewrites, so it looks at the same IR that is emitted.
        Optimization::CollectShaderInfoPass(program, s.profile);
        const Words code = EmitSPIRV(s.profile, s.runtime, program, s.bindings);
        ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    }
    // The seeds exercise both passes.
    EXPECT_GT(folded, 20u);
    EXPECT_GT(lanes_read, 20u);
}

} // namespace phi_passes_random_test
} // namespace Shader::Backend::SPIRV::Test
