// The recompiler driver: one GCN program through decoding, translation, the passes before
// structuring, structuring and the passes after it, into an IR program and a filled Info.
#pragma once

#include <span>
#include <string_view>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/pass_runner.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {
class CFG;
}

namespace Shader {

/// Translates `code` (at least one dword) on the calling thread. `pools` is emptied first and
/// then holds every block and instruction of the result, which stays valid until the next
/// translation with the same pools; translations sharing pools must not overlap. `info` is
/// filled and `runtime_info` may be amended. An untranslatable opcode stops the process after
/// every such opcode was logged. With shader dumps on, writes four program dumps. A repeat of a
/// pass that no step gave anything to change since its last run is skipped.
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile);

/// The same, calling `observer` (when set) after each step. With step checks on (builds with
/// assertions, or KQ_SHADER_CHECKS) the program has passed the IR validator by then: a broken
/// program stops the process with a message naming the step, followed by the program.
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile,
                                           const PassObserver& observer);

/// Translates every block of `cfg` into a new IR block of `pools`, in address order, adds the
/// prologue and the edges, and sets the program's blocks and post order.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg, const RuntimeInfo& runtime_info,
                          const Profile& profile);

/// The block of every Block node of `syntax_list`, in list order.
[[nodiscard]] IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);

} // namespace Shader
