// Inside the resource patching pass: the view of the Info's lists that adds bindings, and the
// per-instruction operand rewrites of its second loop. Compiling thread only.
#pragma once

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

/// Adds entries to the Info's four resource lists. An entry equal to an existing one (by the
/// fields that make a binding) returns that one's index, with the usage bits merged into it.
/// A full list stops the process with a message naming the program and the list.
struct Descriptors {
    explicit Descriptors(Info& info);

    u32 Add(const BufferResource& desc);
    u32 Add(const ImageResource& desc);
    u32 Add(const SamplerResource& desc);
    u32 Add(const FMaskResource& desc);

    Info& info;

private:
    template <typename List, typename Entry, typename Same, typename Merge>
    u32 AddTo(List& list, const Entry& entry, Same&& same, Merge&& merge, const char* list_name);
};

/// The element size of a raw buffer access as a power of two, by opcode: 0, 1 and 3 for the 8-,
/// 16- and 64-bit loads, stores and atomics, 2 for every other (typed accesses take their
/// format's instead).
u32 RawBufferShift(IR::Opcode op);

/// The image type's enumerator name, for messages.
const char* ImageTypeName(AmdGpu::ImageType type);

/// Operand 1 of a bound buffer instruction becomes its element address.
void PatchBufferArgs(IR::Inst& inst, const Info& info);
/// A bound image instruction gets host coordinates, level and sample; a raw sample becomes the
/// specific sample, gather, gradient or read.
void PatchImageArgs(IR::Inst& inst, const Info& info);
/// A global-data-share access or an append/consume becomes an access of the GDS buffer binding.
void PatchGlobalDataShareAccess(IR::Inst& inst, Descriptors& descriptors);

} // namespace Shader::Optimization
