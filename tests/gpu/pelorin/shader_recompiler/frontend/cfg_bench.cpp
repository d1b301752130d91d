// Control-flow graph plus structuring time of a generated shader against its decode time, and
// how structuring time grows from N to 2N blocks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_main.h"
#include "shader_recompiler/frontend/decode.h"
#include "structure_check.h"

namespace cfg_bench {

using namespace Shader;
using namespace Shader::Gcn;
using Clock = std::chrono::steady_clock;

namespace {

/// `units` repetitions of: a compare, a branch over two vector instructions, an execution-mask
/// scope, and in every fourth unit a branch back to the unit's start; then s_endpgm.
std::vector<u32> GenerateShader(int units) {
    std::vector<u32> words;
    for (int unit = 0; unit < units; ++unit) {
        const std::size_t start = words.size();
        words.insert(words.end(), {0x7c080080,                // v_cmp_gt_f32 vcc, 0, v0
                                   0xbf068000,                // s_cmp_eq_u32 s0, 0
                                   0xbf850002,                // s_cbranch_scc1 over the next two
                                   0x7e000280, 0x06020101,    // v_mov_b32, v_add_f32
                                   0xbe82246a,                // s_and_saveexec_b64 s[2:3], vcc
                                   0x7e000280, 0x06020101,    // v_mov_b32, v_add_f32
                                   0xbefe0402});              // s_mov_b64 exec, s[2:3]
        if (unit % 4 == 3) {
            const auto back = static_cast<s16>(static_cast<int>(start) - static_cast<int>(words.size()) - 1);
            words.push_back(0xbf840000 | static_cast<u16>(back)); // s_cbranch_scc0 to the unit's start
        }
    }
    words.push_back(0xbf810000);
    return words;
}

template <typename F>
double SecondsPerRun(int rounds, F&& run) {
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        run();
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

/// N blocks, each falling through to the next and, for most, branching to a random block too:
/// mostly forward, one in four backward.
std::vector<Test::BlockSpec> GenerateGraph(int n, u32 seed) {
    std::mt19937 engine{seed};
    std::vector<Test::BlockSpec> specs(n);
    for (int i = 0; i + 1 < n; ++i) {
        specs[i].target = i + 1;
        if (std::bernoulli_distribution{0.7}(engine)) {
            int other = std::bernoulli_distribution{0.25}(engine) ? std::uniform_int_distribution{0, i}(engine)
                                                                   : std::uniform_int_distribution{i + 1, n - 1}(engine);
            if (other != i + 1) {
                specs[i].on_false = other;
            }
        }
    }
    return specs;
}

/// Structuring time summed over eight generated graphs of `n` blocks, each the best of three runs
/// (the machine is shared; the best run is the least disturbed one).
double StructureSeconds(int n) {
    double total = 0;
    for (u32 seed = 1; seed <= 8; ++seed) {
        const auto specs = GenerateGraph(n, seed);
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            Test::Graph graph{specs};
            const auto start = Clock::now();
            const auto list = BuildASL(graph.pools, graph.cfg);
            best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
            asm volatile("" : : "r"(list.data()) : "memory");
        }
        total += best;
    }
    return total;
}

} // namespace

KQ_BENCH_MAIN(gcn_cfg_bench) {
    setenv("KQ_GPU_LOG", "critical", 0);
    const std::vector<u32> code = GenerateShader(64);
    GcnDecodeContext context;
    std::vector<GcnInst> insts;
    constexpr int Rounds = 400;
    const double decode_s = SecondsPerRun(Rounds, [&] {
        insts.clear();
        GcnCodeSlice slice{code.data(), code.data() + code.size()};
        while (!slice.atEnd()) {
            insts.push_back(context.decodeInstruction(slice));
        }
    });

    Pools pools;
    Common::ObjectPool<Block> block_pool{64};
    std::size_t num_blocks = 0;
    std::size_t num_nodes = 0;
    const double structure_s = SecondsPerRun(Rounds, [&] {
        pools.ReleaseContents();
        block_pool.ReleaseContents();
        CFG cfg{block_pool, insts};
        for (Block& block : cfg.blocks) {
            Test::Translate(block, pools);
        }
        num_blocks = std::distance(cfg.blocks.begin(), cfg.blocks.end());
        num_nodes = BuildASL(pools, cfg).size();
    });

    std::printf("GCN CFG: shader of %zu instructions, %zu blocks, %zu syntax-list nodes\n", insts.size(), num_blocks,
                num_nodes);
    std::printf("GCN CFG: decode %.1f us, CFG + structuring %.1f us: %.2fx the decode time\n", decode_s * 1e6,
                structure_s * 1e6, structure_s / decode_s);
    for (const int n : {64, 128, 256}) {
        const double t1 = StructureSeconds(n);
        const double t2 = StructureSeconds(2 * n);
        std::printf("GCN structuring, 8 graphs: %d blocks %.1f us, %d blocks %.1f us: t(2N)/t(N) = %.2f\n", n,
                    t1 * 1e6, 2 * n, t2 * 1e6, t2 / t1);
    }
    return 0;
}

} // namespace cfg_bench
