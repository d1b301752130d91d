// A fragment shader that only removes fragments outside the clip planes, for pipelines without a
// fragment shader of their own on hosts that emulate clip distances. Callable from any thread.
#pragma once

#include <vector>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

/// The SPIR-V words of the discard shader for the vertex stage's export map. The emulating
/// vertex shader packs clip distance n into component n of one vec4 at Location 0, whatever
/// export group the map puts it in; clip distances in more than two export groups stop.
std::vector<u32> EmitDiscardFragmentShader(const OutputMap& outputs);

} // namespace Shader::Backend::SPIRV
