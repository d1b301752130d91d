// Reading a geometry pipeline's copy shader: which GS-VS ring offset feeds which output.
#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader {

/// Parses the copy shader's code and maps every ring offset it loads and exports to the output
/// attribute and component it feeds. Runs on the calling thread, touches no shared state and
/// reads only the given words. Code that is not a copy shader as the compiler writes them (no
/// leading vcc_hi move, a ring load into a VGPR past 63, a shift of an unknown register, an offset
/// register never set) stops the process through the assertion path: there is no partial result.
CopyShaderData ParseCopyShader(std::span<const u32> code);

} // namespace Shader
