/*
 * Drives the translation of one shader: a block's instructions are walked in order and, fetch
 * calls aside, handed to the emitter of their category, which builds IR through the shared `ir`
 * and can read the shared `pc`. Construction first records which interpolant each fragment input
 * VGPR holds. An opcode reported missing only sets a flag, so translation runs on until
 * `CheckTranslated`, called last, stops the process.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/regs.h"

namespace Shader::Gcn {

namespace {

struct BaryInput {
    u32 bit;
    u32 count;
    IR::Attribute attribute;
};

// Barycentric inputs in VGPR order: enable bit of the input-address word, VGPRs taken.
constexpr std::array<BaryInput, 7> BaryInputs{{
    {0, 2, IR::Attribute::BaryCoordSmoothSample},
    {1, 2, IR::Attribute::BaryCoordSmooth},
    {2, 2, IR::Attribute::BaryCoordSmoothCentroid},
    {3, 3, IR::Attribute::BaryCoordPullModel},
    {4, 2, IR::Attribute::BaryCoordNoPerspSample},
    {5, 2, IR::Attribute::BaryCoordNoPersp},
    {6, 2, IR::Attribute::BaryCoordNoPerspCentroid},
}};

} // namespace

// The three references are kept, not copied, so their objects must outlive the translator. Enabled
// fragment inputs are packed without gaps: flags 0xA (bits 1 and 3) give entries 0-1 to smooth and
// 2-4 to the pull model.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_vgpr_num{runtime_info_.props.num_allocated_vgprs} {
    if (runtime_info.hw_stage != HwStage::Fragment) {
        return;
    }
    const u32 addr_flags = runtime_info.hw.fs.addr_flags;
    u32 dst = 0;
    for (const BaryInput& input : BaryInputs) {
        if ((addr_flags >> input.bit) & 1) {
            // All seven inputs together take 15 of the 16 entries, so the size check matters only
            // if the table grows.
            for (u32 i = 0; i < input.count && dst < vgpr_to_interp.size(); ++i) {
                vgpr_to_interp[dst++] = input.attribute;
            }
        }
    }
}

void Translator::Translate(IR::Block* block, u32 start_pc, IR::Condition cond,
                           std::span<const GcnInst> inst_list) {
    const bool branches = cond != IR::Condition::False && cond != IR::Condition::True;
    // A block may be empty but for its branch: the guard of a region that starts at a label.
    if (inst_list.empty() && !branches) {
        return;
    }
    ir = IR::IREmitter{*block, block->begin()};
    pc = start_pc;
    for (const GcnInst& inst : inst_list) {
        // Advanced before the instruction is translated, because S_GETPC_B64 needs the offset of
        // the next one: a 4-byte instruction at 0x100 is translated with `pc` at 0x104.
        pc += inst.length;
        if (inst.opcode == Opcode::S_SWAPPC_B64) {
            // The call of a vertex fetch subroutine; only vertex-like stages make one.
            ASSERT(info.hw_stage == HwStage::Vertex || info.hw_stage == HwStage::Export ||
                   info.hw_stage == HwStage::Local);
            EmitFetch(inst);
            continue;
        }
        TranslateInstruction(inst);
    }
    // Built after the loop so that the condition reads the registers as the block's instructions
    // leave them.
    if (branches) {
        block->branch_cond = ir.ConditionRef(ir.Condition(cond));
    }
}

void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        return EmitScalarAlu(inst);
    case InstCategory::ScalarMemory:
        return EmitScalarMemory(inst);
    case InstCategory::VectorALU:
        return EmitVectorAlu(inst);
    case InstCategory::VectorMemory:
        return EmitVectorMemory(inst);
    case InstCategory::FlowControl:
        return EmitFlowControl(inst);
    case InstCategory::DataShare:
        return EmitDataShare(inst);
    case InstCategory::VectorInterpolation:
        return EmitVectorInterpolation(inst);
    case InstCategory::Export:
        return EmitExport(inst);
    case InstCategory::DebugProfile:
        return;
    default:
        UNREACHABLE();
    }
}

// A key keeps its register across blocks, since the map lives as long as the translator. With 24
// allocated VGPRs the first key gets 24, the next 25, and the first again 24.
u32 Translator::GetScratchVgpr(u32 key) {
    const auto it = vgpr_map.find(key);
    if (it != vgpr_map.end()) {
        return static_cast<u32>(it->second);
    }
    ASSERT_MSG(next_vgpr_num < static_cast<u32>(IR::VectorReg::Max), "Out of VGPRs");
    const auto reg = static_cast<IR::VectorReg>(next_vgpr_num++);
    vgpr_map.emplace(key, reg);
    return static_cast<u32>(reg);
}

void Translator::LogMissingOpcode(const GcnInst& inst) {
    LOG_ERROR(Render_Recompiler, "Unknown opcode {} ({}, category = {})", NameOf(inst.opcode),
              static_cast<u32>(inst.opcode), NameOf(inst.category));
    opcode_missing = true;
    info.translation_failed = true;
}

namespace {

template <typename T>
T RegAddChecked(T reg, int n, s64 last) {
    // Widened to signed 64 bits so that a negative sum is caught instead of wrapping: register 3
    // with n = -5 gives -2 and stops.
    const s64 value = static_cast<s64>(reg) + n;
    ASSERT_MSG(value <= last, "Overflow on register arithmetic");
    ASSERT_MSG(value >= 0, "Underflow on register arithmetic");
    return static_cast<T>(value);
}

} // namespace

IR::ScalarReg RegAdd(IR::ScalarReg reg, int n) {
    return RegAddChecked(reg, n, static_cast<s64>(IR::ScalarReg::Max) - 1);
}

IR::VectorReg RegAdd(IR::VectorReg reg, int n) {
    return RegAddChecked(reg, n, static_cast<s64>(IR::VectorReg::Max) - 1);
}

IR::Attribute RegAdd(IR::Attribute attribute, int n) {
    // Param31 is itself valid, so it serves as the inclusive limit, whereas `Max` above lies one
    // past the last register.
    return RegAddChecked(attribute, n, static_cast<s64>(IR::Attribute::Param31));
}

void CheckTranslated(const Info& info) {
    ASSERT_MSG(!info.translation_failed, "Shader translation has failed");
}

} // namespace Shader::Gcn
