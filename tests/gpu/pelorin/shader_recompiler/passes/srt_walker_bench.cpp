// The generated resource-table walker over three levels of tables and 256 gathered dwords, against
// memcpy of 1 KiB and against an interpreted walk of the same description, in the same run.
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_main.h"
#include "gpu/pelorin/shader_recompiler/bench_timing.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace srt_walker_bench {

using namespace Shader;

namespace {

constexpr u32 TableDwords = 96;
constexpr u32 ReadsPerTable = 84; // with the two pointer dwords of the first two tables: 256 slots

/// One table of the description: where its pointer sits in its parent (none for the root) and
/// the dwords read from it, in slot order.
struct Level {
    int parent;
    u32 pointer_dword;
    std::vector<u32> reads;
};

/// The CPU's walk of the same description, as a table interpreter would do it.
__attribute__((noinline)) void InterpretedWalk(const std::vector<Level>& levels, const u32* user_data, u32* flat) {
    std::array<const u32*, 3> tables{};
    u32 slot = 16;
    for (size_t i = 0; i < levels.size(); ++i) {
        const Level& level = levels[i];
        const u32* parent = level.parent < 0 ? user_data : tables[level.parent];
        u64 address;
        std::memcpy(&address, parent + level.pointer_dword, 8);
        tables[i] = reinterpret_cast<const u32*>(address & 0x0000FFFFFFFFFFFFull);
        for (const u32 dword : level.reads) {
            flat[slot++] = tables[i][dword];
        }
    }
}

} // namespace

KQ_BENCH_MAIN(srt_walker_bench) {
    std::array<std::vector<u32>, 3> tables;
    for (u32 t = 0; t < 3; ++t) {
        tables[t].resize(TableDwords);
        for (u32 i = 0; i < TableDwords; ++i) {
            tables[t][i] = t * 0x1000 + i;
        }
    }
    const auto point = [](u32* at, const void* target) {
        const u64 address = reinterpret_cast<u64>(target);
        at[0] = static_cast<u32>(address);
        at[1] = static_cast<u32>(address >> 32);
    };
    point(&tables[0][0], tables[1].data());
    point(&tables[1][0], tables[2].data());

    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    point(&user_data[0], tables[0].data());
    std::array<u32, 4> code{};
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 1}};
    Pools pools;
    IR::Program program;
    program.info = &info;
    program.blocks.push_back(pools.block_pool.Create(pools.inst_pool));
    IR::IREmitter ir{*program.blocks[0]};
    const auto nested = [&](const IR::Value& base) {
        return ir.CompositeConstruct(ir.ReadConst(base, ir.Imm32(0u)), ir.ReadConst(base, ir.Imm32(1u)));
    };
    std::array<IR::Value, 3> bases;
    bases[0] = ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg::S0), ir.GetUserData(IR::ScalarReg::S1));
    bases[1] = nested(bases[0]);
    bases[2] = nested(bases[1]);
    u32 sink = 0;
    for (u32 i = 2; i < 2 + ReadsPerTable; ++i) {
        for (const IR::Value& base : bases) {
            ir.SetVectorReg(static_cast<IR::VectorReg>(sink++ % 256), ir.ReadConst(base, ir.Imm32(i)));
        }
    }
    program.post_order_blocks = IR::PostOrder(program.blocks[0]);
    Optimization::FlattenExtendedUserdataPass(program);

    // The same layout: the root's reads (its pointer dwords first), then the next table's.
    std::vector<Level> levels{{-1, 0, {}}, {0, 0, {}}, {1, 0, {}}};
    for (u32 t = 0; t < 3; ++t) {
        if (t < 2) {
            levels[t].reads = {0, 1};
        }
        for (u32 i = 2; i < 2 + ReadsPerTable; ++i) {
            levels[t].reads.push_back(i);
        }
    }
    const u32 flat_dwords = info.srt_info.flattened_bufsize_dw;
    std::vector<u32> walked(flat_dwords), interpreted(flat_dwords);
    info.srt_info.walker_func(user_data.data(), walked.data());
    InterpretedWalk(levels, user_data.data(), interpreted.data());
    if (!std::equal(walked.begin() + 16, walked.end(), interpreted.begin() + 16)) {
        std::printf("srt_walker_bench: the walker and the interpreted walk disagree\n");
        return 1;
    }

    constexpr u32 Iterations = 200'000;
    const double walker_ns = Bench::NsPerCall(Iterations, [&](u32) {
        info.srt_info.walker_func(user_data.data(), walked.data());
        Bench::g_sink = walked[17];
    });
    const double interpreted_ns = Bench::NsPerCall(Iterations, [&](u32) {
        InterpretedWalk(levels, user_data.data(), interpreted.data());
        Bench::g_sink = interpreted[17];
    });
    std::array<u8, 1024> from{}, to{};
    const double memcpy_ns = Bench::NsPerCall(Iterations, [&](u32 i) {
        from[i % from.size()] = static_cast<u8>(i);
        // Opaque to the compiler, so the whole copy happens on every call.
        asm volatile("" : : "r"(from.data()), "r"(to.data()) : "memory");
        std::memcpy(to.data(), from.data(), to.size());
        asm volatile("" : : "r"(to.data()) : "memory");
        Bench::g_sink = to[i % to.size()];
    });
    std::printf("srt_walker_bench: %u slots over 3 levels: walker %.1f ns, memcpy 1 KiB %.1f ns, interpreted %.1f ns\n",
                flat_dwords - 16, walker_ns, memcpy_ns, interpreted_ns);
    std::printf("srt_walker_bench: walker / memcpy %.2f, walker / interpreted %.2f\n", walker_ns / memcpy_ns,
                walker_ns / interpreted_ns);
    return 0;
}

} // namespace srt_walker_bench
