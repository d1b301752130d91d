// V_INTERP_P1_F32 and V_INTERP_P2_F32 in SSA form, where their i and j are values. Only the
// prologue's own barycentrics, unmodified, stand for what the host rasteriser interpolates at: a
// pair over them becomes one read of the interpolated input. Anything else (barycentrics the
// program moved to an offset or a sample, a pair taken apart) is the GPU's arithmetic over the
// three vertices' values, which needs per-vertex inputs on the host.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "shader_recompiler/frontend/disassembler.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;
using Qualifier = Info::Interpolation::Qualifier;

bool IsBarycentric(IR::Attribute attribute) {
    switch (attribute) {
    case IR::Attribute::BaryCoordNoPersp:
    case IR::Attribute::BaryCoordNoPerspCentroid:
    case IR::Attribute::BaryCoordNoPerspSample:
    case IR::Attribute::BaryCoordSmooth:
    case IR::Attribute::BaryCoordSmoothCentroid:
    case IR::Attribute::BaryCoordSmoothSample:
    case IR::Attribute::BaryCoordPullModel:
        return true;
    default:
        return false;
    }
}

Info::Interpolation GetInterpolation(IR::Attribute barycentric) {
    switch (barycentric) {
    case IR::Attribute::BaryCoordNoPersp:
        return {Qualifier::NoPerspective, Qualifier::None};
    case IR::Attribute::BaryCoordNoPerspCentroid:
        return {Qualifier::NoPerspective, Qualifier::Centroid};
    case IR::Attribute::BaryCoordNoPerspSample:
        return {Qualifier::NoPerspective, Qualifier::Sample};
    case IR::Attribute::BaryCoordSmooth:
    case IR::Attribute::BaryCoordPullModel:
        return {Qualifier::Smooth, Qualifier::None};
    case IR::Attribute::BaryCoordSmoothCentroid:
        return {Qualifier::Smooth, Qualifier::Centroid};
    case IR::Attribute::BaryCoordSmoothSample:
        return {Qualifier::Smooth, Qualifier::Sample};
    default:
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", barycentric);
    }
}

/// `value` without the bit casts of a trip through a register.
Value Unwrapped(Value value) {
    while (const Inst* const cast = value.TryInst()) {
        const Inst* const inner = cast->GetOpcode() == Opcode::BitCastF32U32 ? cast->Arg(0).TryInst() : nullptr;
        if (inner == nullptr || inner->GetOpcode() != Opcode::BitCastU32F32) {
            break;
        }
        value = inner->Arg(0);
    }
    return value;
}

/// The barycentric whose component `comp` `value` is, as the prologue read it.
std::optional<IR::Attribute> PrologueBarycentric(const Value& value, u32 comp) {
    const Inst* const read = Unwrapped(value).TryInst();
    if (read == nullptr || read->GetOpcode() != Opcode::GetAttribute || !IsBarycentric(read->Arg(0).Attribute()) ||
        read->Arg(1).U32() != comp || read->Arg(2).U32() != 0) {
        return std::nullopt;
    }
    return read->Arg(0).Attribute();
}

/// Whether anything that matters reads `inst`'s value, other than `consumer`: an instruction with
/// side effects, directly or through instructions without. Register writes do not count: in SSA
/// form their reads are gone, and a later read of a register comes from a phi, which does.
bool IsRead(const Inst& inst, const Inst* consumer = nullptr) {
    std::vector<const Inst*> pending{&inst};
    std::unordered_set<const Inst*> seen{&inst};
    while (!pending.empty()) {
        const Inst* const value = pending.back();
        pending.pop_back();
        for (const IR::Use& use : value->Uses()) {
            const Inst* const user = use.user;
            const Opcode op = user->GetOpcode();
            if (user == consumer || op == Opcode::SetVectorRegister || op == Opcode::SetScalarRegister ||
                !seen.insert(user).second) {
                continue;
            }
            if (user->MayHaveSideEffects()) {
                return true;
            }
            pending.push_back(user);
        }
    }
    return false;
}

u32 InputOf(const Inst& inst) {
    return static_cast<u32>(inst.Arg(0).Attribute()) - static_cast<u32>(IR::Attribute::Param0);
}

/// For a P2 over the prologue's barycentrics with the P1 of the same ones before it, whose value
/// nothing else reads: the barycentric.
std::optional<IR::Attribute> RasterisedPair(const Inst& p2) {
    const std::optional<IR::Attribute> j = PrologueBarycentric(p2.Arg(2), 1);
    const Inst* const p1 = Unwrapped(p2.Arg(3)).TryInst();
    if (!j || p1 == nullptr || p1->GetOpcode() != Opcode::InterpolateP1 || p1->Arg(0) != p2.Arg(0) ||
        p1->Arg(1) != p2.Arg(1) || PrologueBarycentric(p1->Arg(2), 0) != j || IsRead(*p1, &p2)) {
        return std::nullopt;
    }
    return j;
}

IR::Block::iterator At(Inst& inst) {
    return IR::Block::InstructionList::s_iterator_to(inst);
}

/// The GPU's step over the vertices' values: P1 is p0 + (p1 - p0) i, P2 adds (p2 - p0) j.
IR::F32 VertexArithmetic(Inst& inst) {
    IR::IREmitter ir{*inst.GetParent(), At(inst)};
    const IR::Attribute attribute = inst.Arg(0).Attribute();
    const u32 chan = inst.Arg(1).U32();
    const bool first = inst.GetOpcode() == Opcode::InterpolateP1;
    const IR::F32 p0 = ir.GetAttribute(attribute, chan, 0);
    const IR::F32 pn = ir.GetAttribute(attribute, chan, first ? 1 : 2);
    const IR::F32 weight{inst.Arg(2)};
    return IR::F32{ir.FPFma(ir.FPSub(pn, p0), weight, first ? p0 : IR::F32{inst.Arg(3)})};
}

void Replace(Inst& inst, Opcode op) {
    const auto it = inst.GetParent()->PrependNewInst(At(inst), op);
    inst.ReplaceUsesWith(Value{&*it});
}

/// Whether the step's own i or j is the prologue's.
bool AtPrologueBarycentric(const Inst& step) {
    return PrologueBarycentric(step.Arg(2), step.GetOpcode() == Opcode::InterpolateP1 ? 0 : 1).has_value();
}

/// Stops for the steps a host without per-vertex inputs cannot run, naming the first that
/// interpolates at barycentrics of the program's own, else the first.
[[noreturn]] void Refuse(const IR::Program& program, const std::vector<const Inst*>& computed) {
    const auto moved = std::find_if(computed.begin(), computed.end(),
                                    [](const Inst* step) { return !AtPrologueBarycentric(*step); });
    const Inst& step = moved != computed.end() ? **moved : *computed.front();
    const u32 pc = step.Flags<u32>();
    std::string text = fmt::format("{}", step.GetOpcode());
    u32 at = 0;
    for (const Gcn::GcnInst& inst : program.ins_list) {
        if (at == pc) {
            text = Gcn::Disassemble(inst);
            break;
        }
        at += inst.length;
    }
    const Info& info = *program.info;
    KQ_ASSERT_FAIL_LOG("Assertion Failed!\n{}",
                       fmt::format("Shader {}_{:#018x}: {} at {:#x}: {} needs per-vertex inputs, which this GPU lacks",
                                   HwStageShortName(info.hw_stage), info.pgm_hash, text, pc,
                                   moved != computed.end()
                                       ? "interpolation at barycentrics the program computed"
                                       : "interpolation the program takes apart between its two steps"));
}

} // namespace

bool ResolveInterpolationPass(IR::Program& program, const Profile& profile) {
    ASSERT(program.info != nullptr);
    Info& info = *program.info;
    struct Step {
        Inst* inst;
        /// For a P2 of a rasterised pair, its barycentric.
        std::optional<IR::Attribute> barycentric;
    };
    std::vector<Step> steps;
    std::unordered_set<const Inst*> paired; // the P1s of rasterised pairs
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::InterpolateP2) {
                steps.push_back({&inst, RasterisedPair(inst)});
                if (steps.back().barycentric) {
                    paired.insert(Unwrapped(inst.Arg(3)).Inst());
                }
            } else if (inst.GetOpcode() == Opcode::InterpolateP1) {
                steps.push_back({&inst, std::nullopt});
            }
        }
    }
    const bool has_vertex_inputs =
        profile.supports_amd_shader_explicit_vertex_parameter || profile.supports_fragment_shader_barycentric;
    // The inputs with a step the rasteriser cannot give.
    std::array<bool, HwFragmentRuntimeInfo::MaxInputs> computed{};
    std::vector<const Inst*> refused;
    for (const Step& step : steps) {
        const bool rasterised = step.inst->GetOpcode() == Opcode::InterpolateP2
                                    ? step.barycentric.has_value()
                                    : paired.contains(step.inst) || !IsRead(*step.inst);
        if (!rasterised) {
            computed[InputOf(*step.inst)] = true;
            refused.push_back(step.inst);
        }
    }
    if (!refused.empty() && !has_vertex_inputs) {
        Refuse(program, refused);
    }
    // P2 first: a P1 of a rasterised pair feeds its P2 until the P2 is replaced.
    for (const Step& step : steps) {
        if (step.barycentric && !computed[InputOf(*step.inst)]) {
            IR::IREmitter ir{*step.inst->GetParent(), At(*step.inst)};
            info.fs_interpolation[InputOf(*step.inst)] = GetInterpolation(*step.barycentric);
            step.inst->ReplaceUsesWith(ir.GetAttribute(step.inst->Arg(0).Attribute(), step.inst->Arg(1).U32(), 0));
        }
    }
    for (const Step& step : steps) {
        Inst& inst = *step.inst;
        if (inst.GetOpcode() == Opcode::Void) {
            continue;
        }
        const u32 input = InputOf(inst);
        if (!computed[input]) {
            // A P1 whose value nothing reads (its P2 read the rasteriser's).
            Replace(inst, Opcode::UndefF32);
            continue;
        }
        info.fs_interpolation[input] = {Qualifier::PerVertex, Qualifier::None};
        inst.ReplaceUsesWith(VertexArithmetic(inst));
    }
    bool changed = !steps.empty();
    if (!has_vertex_inputs) {
        // The prologue's barycentrics the interpolation no longer reads: undefined, as the
        // registers are to a program on this host.
        for (IR::Block* const block : program.blocks) {
            for (Inst& inst : *block) {
                if (inst.GetOpcode() == Opcode::GetAttribute && IsBarycentric(inst.Arg(0).Attribute())) {
                    Replace(inst, Opcode::UndefF32);
                    changed = true;
                }
            }
        }
    }
    return changed;
}

} // namespace Shader::Optimization
