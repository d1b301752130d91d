// Some hosts interpolate a fragment input that the vertex stage wrote as a whole number to just
// below it; the guest then truncates it to the integer below. Scaling the input up by 1 + 2^-16
// before each truncation restores the intended integer.
#include <atomic>
#include <bit>
#include <cstdio>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

/// The float with bits 0x3F800080.
constexpr f32 InterpolationBias = 1.0000152587890625f;
static_assert(std::bit_cast<u32>(InterpolationBias) == 0x3F800080u);

constexpr u32 MaxReports = 32;

/// Reports made by this process; translations run on several threads.
std::atomic<u32> g_reports{0};

bool IsTruncation(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::FPFloor32:
    case IR::Opcode::FPTrunc32:
    case IR::Opcode::ConvertS32F32:
    case IR::Opcode::ConvertU32F32:
        return true;
    default:
        return false;
    }
}

bool IsInterpolatedInput(const IR::Value& value) {
    const IR::Inst* const producer = value.TryInst();
    if (producer == nullptr || producer->GetOpcode() != IR::Opcode::GetAttribute) {
        return false;
    }
    const IR::Attribute attribute = producer->Arg(0).Attribute();
    return attribute >= IR::Attribute::Param0 && attribute <= IR::Attribute::Param31;
}

} // namespace

bool InterpolatedIntegerPass(IR::Program& program) {
    u32 patched = 0;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (!IsTruncation(it->GetOpcode()) || !IsInterpolatedInput(it->Arg(0))) {
                continue;
            }
            IR::IREmitter ir{*block, it};
            it->SetArg(0, ir.FPMul(IR::F32{it->Arg(0)}, ir.Imm32(InterpolationBias)));
            ++patched;
        }
    }
    if (patched != 0 && g_reports.fetch_add(1, std::memory_order_relaxed) < MaxReports) {
        std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", patched,
                    static_cast<unsigned long long>(program.info->pgm_hash));
        std::fflush(stdout);
    }
    return patched != 0;
}

} // namespace Shader::Optimization
