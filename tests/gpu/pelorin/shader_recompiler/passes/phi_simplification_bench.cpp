// Phi simplification over a program of 10,000 phis in two nested loops (groups that fold a
// conversion, groups that merge, counters that stay): time of the whole pass against one run of
// the component search alone over the same phi graph.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_main.h"
#include "gpu/pelorin/shader_recompiler/bench_timing.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/phi_simplification.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace phi_simplification_bench {

using namespace Shader;
using Clock = std::chrono::steady_clock;

namespace {

// Pairs of one outer and one inner phi, so 10,000 phis in all; `j % 4` in Build gives each of the
// four kinds of value 1,250 pairs.
constexpr u32 Pairs = 5'000;

// Inserts at the end of the block, so phis keep the order of the calls. Call it before anything
// else is emitted into the block, or the phi would land behind an ordinary instruction.
IR::Inst* NewPhi(IR::Block* block) {
    return &*block->PrependNewInst(block->end(), IR::Opcode::Phi, {}, static_cast<u32>(IR::Type::U32));
}

/// Entry 0, outer header 1, inner header 2, inner latch 3, outer latch 4, exit 5. Each pair is an
/// outer phi and an inner phi carrying one value; returns every phi.
std::vector<IR::Inst*> Build(Pools& pools, IR::Program& program) {
    program.blocks.clear();
    for (u32 i = 0; i < 6; ++i) {
        program.blocks.push_back(pools.block_pool.Create(pools.inst_pool));
    }
    const auto b = [&](u32 i) { return program.blocks[i]; };
    b(0)->AddBranch(b(1));
    b(1)->AddBranch(b(2));
    b(2)->AddBranch(b(3));
    b(3)->AddBranch(b(2));
    b(3)->AddBranch(b(4));
    b(4)->AddBranch(b(1));
    b(4)->AddBranch(b(5));
    IR::IREmitter entry{*b(0)};
    const IR::U32 lane = entry.LaneId();
    const IR::F32 f = entry.ConvertUToF(32, 32, lane);
    std::vector<IR::Inst*> outer, inner;
    // All phis exist before operands are attached, because the outer and the inner phi of a pair
    // refer to each other.
    for (u32 j = 0; j < Pairs; ++j) {
        outer.push_back(NewPhi(b(1)));
        inner.push_back(NewPhi(b(2)));
    }
    IR::IREmitter latch{*b(3)};
    std::vector<IR::Inst*> phis;
    for (u32 j = 0; j < Pairs; ++j) {
        const IR::U32 carried{IR::Value{inner[j]}};
        IR::Value init;
        IR::Value next;
        // Case 0 carries a bit cast on both paths, and its different constants (0, 4, 8 and so on)
        // keep those groups distinct. Case 1 carries `lane` unchanged, so its groups are equal.
        // Case 2 gives each counter an add of its own, and the default starts each pair from its
        // own immediate.
        switch (j % 4) {
        case 0:
            init = entry.BitCast<IR::U32>(IR::F32{entry.FPAdd(f, entry.Imm32(static_cast<f32>(j)))});
            next = latch.BitCast<IR::U32>(IR::F32{latch.FPAdd(latch.BitCast<IR::F32>(carried), latch.Imm32(1.0f))});
            break;
        case 1:
            init = lane;
            next = carried;
            break;
        case 2:
            init = lane;
            next = latch.IAdd(carried, latch.Imm32(1u));
            break;
        default:
            init = IR::Value{j};
            next = latch.BitwiseXor(carried, lane);
            break;
        }
        outer[j]->AddPhiOperand(b(0), init);
        outer[j]->AddPhiOperand(b(4), IR::Value{inner[j]});
        inner[j]->AddPhiOperand(b(1), IR::Value{outer[j]});
        inner[j]->AddPhiOperand(b(3), next);
        phis.push_back(outer[j]);
    }
    phis.insert(phis.end(), inner.begin(), inner.end());
    program.post_order_blocks = IR::PostOrder(b(0));
    return phis;
}

} // namespace

KQ_BENCH_MAIN(phi_simplification_bench) {
    const u32 rounds = std::getenv("KQ_BENCH_ROUNDS") ? std::atoi(std::getenv("KQ_BENCH_ROUNDS")) : 20;
    double pass_ns = 0;
    double find_ns = 0;
    for (u32 round = 0; round < rounds; ++round) {
        {
            // The search and the pass each get a freshly built program, since the pass rewrites
            // its input. Building happens before the clock starts and is not timed. Pools is
            // declared before Program, so it outlives the blocks taken from it.
            Pools pools;
            IR::Program program;
            const std::vector<IR::Inst*> phis = Build(pools, program);
            const auto start = Clock::now();
            Optimization::PhiSccFinder finder{phis};
            // Storing the count in the sink keeps the search result observable, so the work is not
            // optimized away.
            Bench::g_sink = static_cast<u32>(finder.Sccs().size());
            find_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        }
        Pools pools;
        IR::Program program;
        Build(pools, program);
        const auto start = Clock::now();
        Bench::g_sink = Optimization::PhiSimplificationPass(program) ? 1 : 0;
        pass_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    // Mean per round in microseconds: 40,000,000 ns over 20 rounds gives 2,000 us.
    const double pass_us = pass_ns / rounds / 1000;
    const double find_us = find_ns / rounds / 1000;
    std::printf("PhiSimplificationPass: %u phis, %.1f us, component search alone %.1f us: %.1fx\n", 2 * Pairs,
                pass_us, find_us, pass_us / find_us);
    return 0;
}

} // namespace phi_simplification_bench
