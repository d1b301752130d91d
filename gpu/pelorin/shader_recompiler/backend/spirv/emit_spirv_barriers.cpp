// Execution and memory barriers. A tessellation control shader's invocations share no workgroup memory, so
// its barrier orders execution only.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

Id Scope(EmitContext& ctx, spv::Scope scope) {
    return ctx.ConstU32(static_cast<u32>(scope));
}

using Mask = spv::MemorySemanticsMask;

constexpr u32 Bits(Mask mask) {
    return static_cast<u32>(mask);
}

Id Semantics(EmitContext& ctx, u32 mask) {
    return ctx.ConstU32(mask);
}

// Acquire-release is 0x8 and workgroup memory 0x100, together 0x108.
constexpr u32 WorkgroupSemantics = Bits(Mask::AcquireRelease) | Bits(Mask::WorkgroupMemory);

/// 0xD48: every kind of memory a shader reaches, acquired and released.
constexpr u32 AllMemorySemantics = Bits(Mask::AcquireRelease) | Bits(Mask::UniformMemory) |
                                   Bits(Mask::WorkgroupMemory) | Bits(Mask::AtomicCounterMemory) |
                                   Bits(Mask::ImageMemory);
// The second sum is 0x8 + 0x40 + 0x100 + 0x400 + 0x800 = 0xD48. The check fails the build if a
// mask is dropped or added.
static_assert(WorkgroupSemantics == 0x108 && AllMemorySemantics == 0xD48);

} // namespace

void EmitBarrier(EmitContext& ctx) {
    const Id execution = Scope(ctx, spv::Scope::Workgroup);
    if (ctx.info.sw_stage == SwStage::TessellationControl) {
        // Semantics of 0 name no memory, so invocations wait for each other but no writes are
        // ordered by this instruction.
        ctx.OpControlBarrier(execution, Scope(ctx, spv::Scope::Invocation), Semantics(ctx, 0));
        return;
    }
    // Invocations wait here, and their earlier shared-memory writes become visible across the
    // workgroup.
    ctx.OpControlBarrier(execution, Scope(ctx, spv::Scope::Workgroup), Semantics(ctx, WorkgroupSemantics));
}

void EmitSubgroupBarrier(EmitContext& ctx) {
    // A memory barrier only orders accesses; unlike EmitBarrier, it makes no invocation wait.
    ctx.OpMemoryBarrier(SubgroupScope(ctx), Semantics(ctx, WorkgroupSemantics));
}

void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(Scope(ctx, spv::Scope::Workgroup), Semantics(ctx, AllMemorySemantics));
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    // Same memory kinds as the workgroup version; only the scope widens.
    ctx.OpMemoryBarrier(Scope(ctx, spv::Scope::Device), Semantics(ctx, AllMemorySemantics));
}

} // namespace Shader::Backend::SPIRV
