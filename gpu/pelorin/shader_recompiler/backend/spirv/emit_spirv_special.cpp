// Instructions at the start and the end of a shader's main function: the context's definitions that
// must be emitted there, and the vertex output corrections at the end.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

#include "shim/common/assert.h"

namespace Shader::Backend::SPIRV {

void EmitPrologue(EmitContext& ctx) {
    if (ctx.info.hw_stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (ctx.info.loads.Get(IR::Attribute::WorkgroupIndex, 0)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

void EmitEpilogue(EmitContext& ctx) {
    const bool vertex_fixups = ctx.info.hw_stage == HwStage::Vertex &&
                               (ctx.runtime_info.hw.vs.emulate_depth_negative_one_to_one ||
                                ctx.runtime_info.hw.vs.clip_disable);
    if (ctx.motion_out_cur || ctx.motion_frag_out || vertex_fixups) {
        UNIMPLEMENTED_MSG("EmitEpilogue: motion-vector outputs and vertex depth or clip corrections are not emitted yet");
    }
}

} // namespace Shader::Backend::SPIRV
