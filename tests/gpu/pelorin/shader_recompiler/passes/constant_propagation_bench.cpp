// Constant propagation over a 50,000-instruction program of foldable and unfoldable integer,
// logic and composite operations in ten blocks: time per instruction against one linear walk
// over the same instructions (the pass looks at each instruction and its operands once).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_main.h"
#include "gpu/pelorin/shader_recompiler/bench_timing.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace constant_propagation_bench {

using namespace Shader;
using Clock = std::chrono::steady_clock;

namespace {

// Times constant propagation on a generated program and reports it as a multiple of a plain walk
// over the same instructions. Each round builds the program afresh in new pools, walks it first
// and runs the pass second, because the pass rewrites instructions in place. A fixed seed makes
// the rounds build the same program, so the last count stands for them all. Both times are summed
// over the rounds, then divided by rounds and instructions.
constexpr u32 Instructions = 50'000;
constexpr u32 Blocks = 10;

/// Builds the program into fresh blocks of `pools`; returns the instruction count.
std::size_t Build(Pools& pools, IR::Program& program) {
    program.blocks.clear();
    for (u32 i = 0; i < Blocks; ++i) {
        program.blocks.push_back(pools.block_pool.Create(pools.inst_pool));
        if (i != 0) {
            // The blocks form a straight chain, which lets PostOrder reach all ten from the first.
            program.blocks[i - 1]->AddBranch(program.blocks[i]);
        }
    }
    std::mt19937 engine{50};
    const auto rng = [&engine] { return static_cast<u32>(engine()); };
    std::size_t count = 0;
    for (IR::Block* const block : program.blocks) {
        IR::IREmitter ir{*block};
        // Values start again in each block, so no operand crosses a block boundary.
        std::vector<IR::U32> values{ir.GetVectorReg(IR::VectorReg::V0), ir.GetVectorReg(IR::VectorReg::V1)};
        // Operands come from the recent values, as in translated code, where each register read is
        // its own instruction and a value has a handful of users.
        const auto pick = [&] {
            // With 100 values the window covers indices 68 to 99; with the first two it covers
            // both, so the subtraction stays in range.
            const std::size_t window = std::min<std::size_t>(values.size(), 32);
            return values[values.size() - 1 - rng() % window];
        };
        // A step may add several instructions, so a block can end a little past 5,000 and the real
        // sizes are summed.
        while (block->size() < Instructions / Blocks) {
            switch (rng() % 8) {
            case 0:
                values.push_back(ir.IAdd(ir.IAdd(pick(), ir.Imm32(3u)), ir.Imm32(rng())));
                break;
            case 1:
                // Factors 0 and 1 fold away, while 2 and 3 leave a multiplication.
                values.push_back(ir.IMul(ir.Imm32(rng() % 4), pick()));
                break;
            case 2:
                values.push_back(ir.BitwiseAnd(ir.Imm32(rng()), ir.Imm32(rng())));
                break;
            case 3: {
                const IR::Value v = ir.CompositeConstruct(pick(), pick(), ir.Imm32(7u), pick());
                // Index 1 gives the inserted value, 2 gives 7, and 0 and 3 look through the insert
                // to the construct's operands.
                values.push_back(IR::U32{ir.CompositeExtract(ir.CompositeInsert(v, pick(), 1), rng() % 4)});
                break;
            }
            case 4:
                values.push_back(IR::U32{ir.Select(ir.LogicalAnd(ir.Imm1(true), ir.IEqual(pick(), pick())), pick(),
                                                   pick())});
                break;
            case 5:
                // Offset and count are at most 15 each, so the field ends at bit 29 at the latest
                // and fits the word.
                values.push_back(ir.BitFieldExtract(pick(), ir.Imm32(rng() % 16), ir.Imm32(rng() % 16)));
                break;
            case 6:
                values.push_back(ir.ISub(pick(), ir.Imm32(rng() % 2)));
                break;
            default:
                ir.SetVectorReg(IR::VectorReg::V2, pick());
                break;
            }
        }
        count += block->size();
    }
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
    return count;
}

} // namespace

KQ_BENCH_MAIN(constant_propagation_bench) {
    const u32 rounds = std::getenv("KQ_BENCH_ROUNDS") ? std::atoi(std::getenv("KQ_BENCH_ROUNDS")) : 50;
    double pass_ns = 0;
    double walk_ns = 0;
    std::size_t count = 0;
    for (u32 round = 0; round < rounds; ++round) {
        Pools pools;
        IR::Program program;
        count = Build(pools, program);

        auto start = Clock::now();
        u32 sum = 0;
        for (const IR::Block* const block : program.post_order_blocks) {
            for (const IR::Inst& inst : *block) {
                sum += static_cast<u32>(inst.GetOpcode()) + static_cast<u32>(inst.NumArgs());
            }
        }
        // Storing the sum keeps the walk from being optimised out.
        Bench::g_sink = sum;
        walk_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();

        start = Clock::now();
        Bench::g_sink = Optimization::ConstantPropagationPass(program.post_order_blocks) ? 1 : 0;
        pass_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    // For example, 25 ms in total over 50 rounds of 50,000 instructions comes to 10 ns.
    const double per_pass = pass_ns / rounds / static_cast<double>(count);
    const double per_walk = walk_ns / rounds / static_cast<double>(count);
    std::printf("ConstantPropagationPass: %zu instructions, %.2f ns per instruction, linear walk %.2f ns: %.1fx\n",
                count, per_pass, per_walk, per_pass / per_walk);
    return 0;
}

} // namespace constant_propagation_bench
