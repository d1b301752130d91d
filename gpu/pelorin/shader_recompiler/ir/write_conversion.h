// Number conversions of a value on its way to memory or a colour target: the inverse of the read
// conversions the translator applies to fetched and sampled values.
#pragma once

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/value.h"
#include "video_core/amdgpu/types.h"

namespace Shader::IR {

/// The F32 to store for `value` under `conversion`; the integer conversions return the integer's
/// bits as F32. `SrgbToNorm` has no write form and stops the process.
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conversion);

/// The same for each component of a four-component F32 vector; `None` returns `value` itself.
Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value, AmdGpu::NumberConversion conversion);

} // namespace Shader::IR
