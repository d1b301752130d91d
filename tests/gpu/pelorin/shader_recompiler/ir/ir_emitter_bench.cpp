// Cost of building floating-point operations through the IR builder, per instruction, against
// the bare pool allocation that every instruction needs, with the heap allocations made once the
// pools have grown to size (none expected with immediate operands).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "allocation_counter.h"
#include "bench_main.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"

namespace ir_emitter_bench {

using namespace Shader::IR;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t Count = 1'000'000;

/// Five builder calls, five instructions; operands are immediates, or with `chain` the previous
/// results (each such operand adds an entry to its producer's use list).
void BuildFloatOps(Shader::Pools& pools, bool chain) {
    Block* const block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};
    F32 a = ir.Imm32(1.0f);
    F32 b = ir.Imm32(2.0f);
    for (std::size_t i = 0; i < Count; i += 5) {
        const F32 sum{ir.FPAdd(a, b)};
        const F32 product{ir.FPMul(chain ? sum : a, b)};
        const F32 fma{ir.FPFma(a, chain ? product : b, b)};
        const U1 less = ir.FPLessThan(chain ? fma : a, b);
        const F32 min{ir.FPMin(a, b)};
        asm volatile("" : : "r"(&less) : "memory");
        if (chain) {
            a = min;
        }
    }
}

void CreateBare(Shader::Pools& pools) {
    for (std::size_t i = 0; i < Count; ++i) {
        Inst* const inst = pools.inst_pool.Create(Opcode::FPAdd32, 0u);
        asm volatile("" : : "r"(inst) : "memory");
    }
}

struct Run {
    double ns_per_inst;
    std::size_t allocations;
};

/// Two warm-up runs: the first lets the pools grow to one chunk of the right size, the second
/// touches that chunk's pages. The best of three measured runs counts (the machine is shared);
/// allocations are summed over them.
template <typename Fn>
Run Measure(Shader::Pools& pools, Fn&& fn) {
    for (int i = 0; i < 2; ++i) {
        fn(pools);
        pools.ReleaseContents();
    }
    Run run{1e30, 0};
    for (int i = 0; i < 3; ++i) {
        const std::size_t allocations_before = g_allocations.load();
        const auto start = Clock::now();
        fn(pools);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.allocations += g_allocations.load() - allocations_before;
        run.ns_per_inst = std::min(run.ns_per_inst, seconds * 1e9 / Count);
        pools.ReleaseContents();
    }
    return run;
}

} // namespace

KQ_BENCH_MAIN(ir_emitter_bench) {
    setenv("KQ_GPU_LOG", "critical", 0);
    Shader::Pools pools;
    const Run bare = Measure(pools, CreateBare);
    const Run immediate = Measure(pools, [](Shader::Pools& p) { BuildFloatOps(p, false); });
    const Run chained = Measure(pools, [](Shader::Pools& p) { BuildFloatOps(p, true); });
    std::printf("IR builder: bare ObjectPool::Create %.1f ns per instruction\n", bare.ns_per_inst);
    std::printf("IR builder: float ops, immediate operands: %.1f ns per instruction, %.2fx pool creation, "
                "%zu heap allocations in three runs after warm-up\n",
                immediate.ns_per_inst, immediate.ns_per_inst / bare.ns_per_inst, immediate.allocations);
    std::printf("IR builder: float ops, chained operands: %.1f ns per instruction, %.2fx pool creation, "
                "%zu heap allocations in three runs after warm-up (%.2f per instruction)\n",
                chained.ns_per_inst, chained.ns_per_inst / bare.ns_per_inst, chained.allocations,
                static_cast<double>(chained.allocations) / (3 * Count));
    return 0;
}

} // namespace ir_emitter_bench
