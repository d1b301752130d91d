// Hull and domain shaders that let the host draw the guest's rect and quad lists as patches of a
// tessellated quad domain. Stand-alone modules; callable from any thread.
#pragma once

#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

enum class AuxShaderType : u32 {
    /// Three vertices per rect: the fourth corner is extrapolated from the right-angle corner.
    RectListTCS = 0,
    /// Four vertices per quad, reordered into the quad domain's corner order.
    QuadListTCS = 1,
    /// Each of the quad domain's four corners takes one control point unchanged.
    PassthroughTES = 2,
};

/// The SPIR-V words of one helper shader. Fragment inputs among the first `num_vertex_exports`
/// that are not default values are forwarded at their parameter locations; any other `type`
/// gives a module with no entry point.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, u32 num_vertex_exports,
                                        const HwFragmentRuntimeInfo& fs_info);

} // namespace Shader::Backend::SPIRV
