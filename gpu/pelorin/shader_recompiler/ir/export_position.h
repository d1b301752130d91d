// Position exports of the vertex-like stages: POS0 is the clip-space position, the further
// position vectors carry the special outputs the stage's output map assigns to their components.
#pragma once

#include <string_view>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader {
struct HwVertexRuntimeInfo;
struct HwGeometryRuntimeInfo;
enum class Output : u8;
} // namespace Shader

namespace Shader::IR {

/// Writes component `comp` of the position vector `attribute` (`Position0` to `Position3`).
/// For `Position1` and up, `stage.outputs` names the output the component carries; an unmapped
/// one, or one that cannot be written while primitives are emulated by tessellation, is logged
/// and dropped. Edge, kill and cut flags stop the process. Instantiated for the vertex and the
/// geometry runtime info.
template <typename StageRuntimeInfo>
void ExportPosition(IREmitter& ir, const StageRuntimeInfo& stage, bool tess_emulated_primitive,
                    Attribute attribute, u32 comp, const F32& value);

/// The output's enumerator name.
std::string_view NameOf(Output output);

} // namespace Shader::IR
