// Steps of the SPIR-V module emission that declare what a module needs of the Vulkan
// implementation. Called on the emitting thread once the entry point exists; the once-only
// warnings they log are process-wide and thread-safe.
#pragma once

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

/// Capabilities and extensions from the record's usage flags, the stage and the profile. Stops
/// the process when the shader needs 64-bit atomics the host lacks.
void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info,
                       EmitContext& ctx);

/// The float-controls extension and the denorm, rounding and signed-zero/inf/nan execution
/// modes of `main_func`; a mode the host cannot honour is skipped with a warning.
void SetupFloatControls(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                        Id main_func);

} // namespace Shader::Backend::SPIRV
