// Names of the GPU registers as the command processor's register file (AmdGpu::Regs) calls them:
// the member a register lies in, its element for arrays, and its dword within the member.
#pragma once

#include <string>

#include "common/types.h"

namespace Pm4Tool {

/// "ps_program.user_data[3]", "viewport_scissors[2]+1", "depth_view"; empty for a register no
/// member holds.
std::string RegisterName(u32 reg);

} // namespace Pm4Tool
