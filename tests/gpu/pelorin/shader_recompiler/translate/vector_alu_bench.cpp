// Translation of register-relative writes: V_MOVRELD_B32 from VGPR 0 over 255 allocated
// registers expands to a compare and select per register, against plain V_MOV_B32 programs of
// the same instruction count. Prints IR size and translation time, and their ratios.
#include <cstdio>
#include <vector>

#include "../bench_timing.h"
#include "bench_main.h"
#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/pools.h"

namespace vector_alu_bench {

using Shader::Bench::g_sink;
using Shader::Bench::NsPerCall;

namespace {

struct Result {
    size_t ir_size = 0;
    double ns = 0.0;
};

Result Measure(const std::vector<Shader::Gcn::GcnInst>& code, u32 iterations) {
    using namespace Shader;
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> code_words{};
    Result result;
    result.ns = NsPerCall(iterations, [&](u32) {
        Info info{HwStage::Compute, SwStage::Compute, {user_data, code_words, 1}};
        RuntimeInfo runtime_info;
        runtime_info.Initialize(HwStage::Compute, SwStage::Compute);
        runtime_info.props.num_allocated_vgprs = 255; // the most the 8-bit field holds
        Profile profile{};
        Pools pools;
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        Gcn::Translator translator{info, runtime_info, profile};
        translator.Translate(block, 0, IR::Condition::True, code);
        size_t size = 0;
        for ([[maybe_unused]] const IR::Inst& inst : *block) {
            ++size;
        }
        result.ir_size = size;
        g_sink = static_cast<u32>(size);
    });
    return result;
}

} // namespace

KQ_BENCH_MAIN(vector_alu_bench) {
    constexpr u32 Count = 64;
    // llvm-mc -arch=amdgcn -mcpu=bonaire: v_movreld_b32 v0, v1 and v_mov_b32 v0, v1.
    const std::vector<u32> movreld(Count, 0x7E008501);
    const std::vector<u32> mov(Count, 0x7E000301);
    const Result rel = Measure(Shader::Gcn::Test::DecodeWords(movreld), 20);
    const Result plain = Measure(Shader::Gcn::Test::DecodeWords(mov), 2000);
    std::printf("%u instructions, 255 allocated VGPRs\n", Count);
    std::printf("v_mov_b32     %8zu IR instructions %12.0f ns\n", plain.ir_size, plain.ns);
    std::printf("v_movreld_b32 %8zu IR instructions %12.0f ns  (%.0fx the IR, %.0fx the time)\n", rel.ir_size, rel.ns,
                static_cast<double>(rel.ir_size) / plain.ir_size, rel.ns / plain.ns);
    return 0;
}

} // namespace vector_alu_bench
