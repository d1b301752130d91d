// Clip-distance emulation, fragment side: the vertex stage passes up to four clip distances as
// one extra input; a fragment with a negative distance discards itself.
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/common/assert.h"

namespace Shader {

bool InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    // The fragment record is only valid for fragment programs: the stage is checked first.
    if (program.info->sw_stage != SwStage::Fragment || !runtime_info.hw.fs.clip_distance_emulation) {
        return false;
    }
    ASSERT_MSG(!program.blocks.empty(), "Fragment program without blocks");
    IR::Block& entry = *program.blocks.front();
    auto prologue = entry.begin();
    while (prologue != entry.end() && prologue->GetOpcode() != IR::Opcode::Prologue) {
        ++prologue;
    }
    ASSERT_MSG(prologue != entry.end(), "Fragment program without a prologue");
    auto first = std::next(prologue);
    ASSERT_MSG(first != entry.end(), "Nothing follows the fragment program's prologue");

    IR::IREmitter ir{entry, std::next(first)};
    u32& num_inputs = runtime_info.hw.fs.num_inputs;
    ASSERT_MSG(num_inputs < HwFragmentRuntimeInfo::MaxInputs,
               "Fragment program {:#x} reads {} inputs: no input is left for the clip distances",
               program.info->pgm_hash, num_inputs);
    const IR::Attribute distances = IR::Attribute::Param0 + num_inputs;
    for (u32 comp = 0; comp < 4; ++comp) {
        const IR::F32 distance = ir.GetAttribute(distances, comp);
        ir.Discard(ir.FPLessThan(distance, ir.Imm32(0.0f)));
    }
    ++num_inputs;
    return true;
}

} // namespace Shader
