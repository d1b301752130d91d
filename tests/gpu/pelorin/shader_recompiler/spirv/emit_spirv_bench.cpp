// Cost of the module emission per IR instruction (dispatch, argument lookup and emitter, plus
// the module's set-up and assembly spread over the program) against the module builder's raw
// rate of appending the same SPIR-V instructions, measured in the same run.
#include <chrono>
#include <cstdio>

#include "bench_main.h"
#include "emit_fixture.h"
#include "program_builder.h"

namespace emit_spirv_bench {

using namespace Shader;
using namespace Shader::Backend::SPIRV;
using Clock = std::chrono::steady_clock;

namespace {

constexpr u32 NumInsts = 20'000;
constexpr int Rounds = 5;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// One block of chained integer arithmetic and compares feeding a select.
double EmitNsPerInst() {
    double best = 1e30;
    for (int round = 0; round < Rounds; ++round) {
        Test::StageFixture s{HwStage::Compute, SwStage::Compute};
        s.runtime.hw.cs.workgroup_size = {64, 1, 1};
        s.info.loads.Set(IR::Attribute::LocalInvocationId, 0);
        Test::ProgramBuilder p{s.info};
        IR::Block* block = p.NewBlock();
        IR::IREmitter ir{*block};
        ir.Prologue();
        IR::U32 value = ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
        for (u32 i = 0; i < NumInsts / 4; ++i) {
            const IR::U32 sum{ir.IAdd(value, ir.Imm32(i))};
            const IR::U32 product{ir.IMul(sum, value)};
            const IR::U1 less = ir.ILessThan(product, sum, false);
            value = IR::U32{ir.Select(less, product, sum)};
        }
        p.Block(block);
        p.Return();
        const auto start = Clock::now();
        const auto words = EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
        const double seconds = Seconds(start);
        if (words.empty()) {
            std::abort();
        }
        best = std::min(best, seconds * 1e9 / NumInsts);
    }
    return best;
}

/// The same four SPIR-V instructions appended straight to a builder, then assembled.
double AppendNsPerInst() {
    double best = 1e30;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        Sirit::Module module{0x10500};
        module.AddCapability(spv::Capability::Shader);
        const Id void_id = module.TypeVoid();
        const Id u32_id = module.TypeInt(32, false);
        const Id bool_id = module.TypeBool();
        const Id main = module.OpFunction(void_id, spv::FunctionControlMask::MaskNone, module.TypeFunction(void_id));
        module.AddLabel();
        Id value = module.Constant(u32_id, 1u);
        for (u32 i = 0; i < NumInsts / 4; ++i) {
            const Id sum = module.OpIAdd(u32_id, value, module.Constant(u32_id, i));
            const Id product = module.OpIMul(u32_id, sum, value);
            const Id less = module.OpULessThan(bool_id, product, sum);
            value = module.OpSelect(u32_id, less, product, sum);
        }
        module.OpReturn();
        module.OpFunctionEnd();
        module.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main");
        const auto words = module.Assemble();
        const double seconds = Seconds(start);
        if (words.empty()) {
            std::abort();
        }
        best = std::min(best, seconds * 1e9 / NumInsts);
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(shader_spirv_emit_bench) {
    // A first pass of each grows the heap, so neither side pays for the other's warm-up.
    EmitNsPerInst();
    AppendNsPerInst();
    const double emit = EmitNsPerInst();
    const double raw = AppendNsPerInst();
    std::printf("SPIR-V emission: %.1f ns per IR instruction; builder append: %.1f ns per instruction; "
                "ratio %.2f\n",
                emit, raw, emit / raw);
    return 0;
}

} // namespace emit_spirv_bench
