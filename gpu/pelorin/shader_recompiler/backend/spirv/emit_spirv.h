// The SPIR-V module emission: one finished IR program becomes one module, its steps (dispatch,
// phi completion, capabilities and float controls) exposed for the back end's own use. All run
// on the emitting thread; the once-only warnings they log are process-wide and thread-safe.
#pragma once

#include <vector>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Backend::SPIRV {

/// Turns one finished program (structured, in SSA form, every pass run) into the words of a
/// SPIR-V module with the single entry point "main". Writes the label id of every block and the
/// result id of every instruction into their `definition`; advances `bindings` past the
/// resources it declares. Runs wholly on the calling thread; malformed input stops the process.
std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info, const IR::Program& program,
                           Bindings& bindings);

/// Emits one instruction through its emitter and stores the result id in its `definition`.
void EmitInst(EmitContext& ctx, IR::Inst* inst);

/// Completes the deferred phis after the function is closed (the second phase of the phis).
void PatchPhiNodes(const IR::Program& program, EmitContext& ctx);

/// Capabilities and extensions from the record's usage flags, the stage and the profile. Stops
/// the process when the shader needs 64-bit atomics the host lacks.
void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info,
                       EmitContext& ctx);

/// The float-controls extension and the denorm, rounding and signed-zero/inf/nan execution
/// modes of `main_func`; a mode the host cannot honour is skipped with a warning.
void SetupFloatControls(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                        Id main_func);

} // namespace Shader::Backend::SPIRV
