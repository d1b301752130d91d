// The recompiler driver over one 5,000-instruction compute program, 1,000 times with the same
// pools: the pool chunks allocated after the first translation (0 expected: the pools are rebuilt
// large enough), the translation time per instruction against decoding alone, and the whole
// recompile (translation and SPIR-V) per instruction with its heap allocations.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "allocation_counter.h"
#include "bench_main.h"
#include "gpu/pelorin/shader_recompiler/bench_timing.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/recompiler.h"

namespace recompiler_bench {

using namespace Shader;

namespace {

/// Moves between scalar and vector registers, with a forward branch over one move every 50
/// instructions so the program has many blocks.
std::vector<u32> MakeProgram(u32 instructions) {
    // One instruction in two words, the move to vcc_hi and its literal. The recompiler warns when
    // a program starts with anything else.
    std::vector<u32> code{0xBEEB03FF, 0x1234};
    // The loop adds two fewer than asked, since the opening move and the final s_endpgm count as
    // well: 4998 + 2 = 5000.
    for (u32 i = 0; i + 2 < instructions; ++i) {
        if (i % 50 == 49) {
            code.push_back(0xBF880001); // s_cbranch_execz over the next move
        } else if (i % 2 == 0) {
            // Here i is even, so i = 2 gives v2 from s6.
            code.push_back(0x7E000200 | ((i % 8) << 17) | (4 + i % 4)); // v_mov_b32 v(i%8), s(4+i%4)
        } else {
            // Here i is odd, so i = 3 gives s7 from s5.
            code.push_back(0xBE800300 | ((4 + i % 4) << 16) | (5 + i % 3)); // s_mov_b32
        }
    }
    code.push_back(0xBF810000);
    return code;
}

} // namespace

KQ_BENCH_MAIN(recompiler_bench) {
    // The final 0 keeps a level already set in the environment.
    setenv("KQ_GPU_LOG", "critical", 0);
    constexpr u32 Instructions = 5000;
    const u32 Rounds = std::getenv("KQ_BENCH_ROUNDS") ? std::atoi(std::getenv("KQ_BENCH_ROUNDS")) : 1000;
    const std::vector<u32> code = MakeProgram(Instructions);

    // The baseline for the ratios printed below. Each instruction takes at least one word, so
    // reserving one entry per word means the list never regrows while it is timed.
    const double decode_ns = Bench::NsPerCall(Rounds, [&](u32) {
        std::vector<Gcn::GcnInst> list;
        list.reserve(code.size());
        Gcn::GcnCodeSlice slice{code.data(), code.data() + code.size()};
        Gcn::GcnDecodeContext context;
        while (!slice.atEnd()) {
            list.push_back(context.decodeInstruction(slice));
        }
        Bench::g_sink = static_cast<u32>(list.size());
    });

    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 0x1}};
    RuntimeInfo runtime_info;
    runtime_info.Initialize(HwStage::Compute, SwStage::Compute);
    runtime_info.hw.cs.workgroup_size = {64, 1, 1};
    Profile profile{};
    profile.supported_spirv = 0x00010500;
    profile.subgroup_size = 32;
    // Lives outside the lambdas, so each translation inherits the capacity reached by the one
    // before.
    Pools pools;
    std::size_t decoded = 0;
    const auto translate = [&](u32) {
        const IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
        decoded = program.ins_list.size();
        Bench::g_sink = static_cast<u32>(program.blocks.size());
    };
    // Starts with fresh pools. The chunk counts must be read before the next translation, which
    // rebuilds an overflowed pool as one chunk.
    translate(0);
    const std::size_t block_chunks = pools.block_pool.NumChunks();
    const std::size_t inst_chunks = pools.inst_pool.NumChunks();
    const std::size_t block_capacity = pools.block_pool.Capacity();
    const std::size_t inst_capacity = pools.inst_pool.Capacity();
    // Brings the pools to their steady size; the capacities taken after it are the reference for
    // growth during the timed rounds.
    translate(0);
    const std::size_t steady_blocks = pools.block_pool.Capacity();
    const std::size_t steady_insts = pools.inst_pool.Capacity();
    const double translate_ns = Bench::NsPerCall(Rounds, translate);
    // Adds one for each pool whose capacity changed, however often it did.
    const std::size_t grown = (pools.block_pool.Capacity() != steady_blocks ? 1 : 0) +
                              (pools.inst_pool.Capacity() != steady_insts ? 1 : 0);

    // Read after the translation rounds, so their allocations stay out of the figure for the whole
    // recompile.
    const std::size_t allocations_before = g_allocations.load();
    const auto recompile = [&](u32) {
        const IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
        // Made anew each round, so every emission starts from the same binding numbers.
        Backend::Bindings bindings{};
        const std::vector<u32> spirv = Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
        Bench::g_sink = static_cast<u32>(spirv.size());
    };
    const double recompile_ns = Bench::NsPerCall(Rounds, recompile);
    const double allocations =
        static_cast<double>(g_allocations.load() - allocations_before) / (static_cast<double>(Rounds) * decoded);

    std::printf("Recompiler: %zu instructions, first translation used %zu block and %zu instruction chunks "
                "(%zu and %zu slots)\n",
                decoded, block_chunks, inst_chunks, block_capacity, inst_capacity);
    // Each pool is expected to hold one chunk, which is subtracted: 1 - 1 + 1 - 1 + 0 = 0.
    std::printf("Recompiler: pool chunks allocated after the first translation: %zu (0 expected)\n",
                pools.block_pool.NumChunks() - 1 + pools.inst_pool.NumChunks() - 1 + grown);
    // The times are per whole program. Dividing by the instruction count gives the first two
    // figures; in the ratio that count cancels out.
    std::printf("Recompiler: %.1f ns per instruction translated, %.1f ns decoded: %.1fx decoding alone\n",
                translate_ns / decoded, decode_ns / decoded, translate_ns / decode_ns);
    std::printf("Recompiler: %.2f heap allocations per instruction recompiled\n", allocations);
    std::printf("Recompiler: %.1f ns per instruction recompiled (translation and SPIR-V): %.1fx decoding alone "
                "(goal <= 15x)\n",
                recompile_ns / decoded, recompile_ns / decode_ns);
    // The expected values are printed for the reader and not enforced: the result is 0 even when
    // they are missed.
    return 0;
}

} // namespace recompiler_bench
