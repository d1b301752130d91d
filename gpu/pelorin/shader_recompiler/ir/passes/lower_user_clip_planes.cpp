// User clip planes: the GPU clips against up to six planes set in a register, the host only
// against the clip distances the vertex stage writes. The planes come from a buffer the renderer
// fills per draw: plane i is the four floats (a, b, c, d) at dwords 4i to 4i + 3.
#include <algorithm>
#include <array>
#include <optional>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/common/log.h"

namespace Shader::Optimization {
namespace {

constexpr u32 NumUserClipPlanes = 6;

bool ExportsClipDistances(const HwVertexRuntimeInfo& vs) {
    const u32 num_outputs = std::min<u32>(vs.num_outputs, static_cast<u32>(vs.outputs.size()));
    for (u32 i = 0; i < num_outputs; ++i) {
        for (const Output output : vs.outputs[i]) {
            if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    if (runtime_info.hw_stage != HwStage::Vertex) {
        return false;
    }
    ASSERT_MSG(program.info != nullptr, "The clip plane buffer is a binding of the shader's record");
    Info& info = *program.info;
    // Bound for every vertex program, so that the pipeline layout does not depend on the mask.
    const u32 binding = AddInternalBuffer(info, BufferType::ClipPlanes, IR::Type::F32, false, "clip plane buffer");
    const u32 enabled_mask = runtime_info.hw.vs.user_clip_plane_mask;
    if (enabled_mask == 0) {
        return false;
    }
    if (ExportsClipDistances(runtime_info.hw.vs)) {
        LOG_WARNING(Render_Vulkan, "Skipping user clip plane lowering: shader {:#x} exports its own clip distances",
                    info.pgm_hash);
        return false;
    }

    // The last write of each position component, and the place after the last of them.
    std::array<std::optional<IR::F32>, 4> position;
    IR::Block* last_block = nullptr;
    IR::Block::iterator after_last;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (it->GetOpcode() != IR::Opcode::SetAttribute || it->Arg(0).Attribute() != IR::Attribute::Position0) {
                continue;
            }
            const u32 comp = it->Arg(2).U32();
            if (comp < position.size()) {
                position[comp] = IR::F32{it->Arg(1)};
            }
            last_block = block;
            after_last = std::next(it);
        }
    }
    if (last_block == nullptr || !std::ranges::all_of(position, [](const auto& c) { return c.has_value(); })) {
        return false;
    }

    IR::IREmitter ir{*last_block, after_last};
    const IR::Value handle{binding};
    for (u32 plane = 0; plane < NumUserClipPlanes; ++plane) {
        if ((enabled_mask & (1u << plane)) == 0) {
            continue;
        }
        const IR::Value equation = ir.LoadBufferF32(4, handle, ir.Imm32(4 * plane), IR::BufferInstInfo{});
        IR::F32 distance{ir.FPMul(IR::F32{ir.CompositeExtract(equation, 0)}, *position[0])};
        for (u32 comp = 1; comp < 4; ++comp) {
            distance = IR::F32{ir.FPFma(IR::F32{ir.CompositeExtract(equation, comp)}, *position[comp], distance)};
        }
        ir.SetAttribute(IR::Attribute::ClipDistance, distance, plane);
    }
    return true;
}

} // namespace Shader::Optimization
