// The local data share as workgroup memory, through its u16, u32 and u64 views. The element index is the byte
// offset shifted down, so an unaligned offset reads the element holding it.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

Id SharedPointer(EmitContext& ctx, Id pointer_type, Id view, Id offset, u32 shift) {
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], offset, ctx.ConstU32(shift));
    return ctx.EmitSharedMemoryAccess(pointer_type, view, index);
}

} // namespace

Id EmitLoadSharedU16(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U16, SharedPointer(ctx, ctx.shared_u16, ctx.shared_memory_u16, offset, 1));
}

Id EmitLoadSharedU32(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U32[1], SharedPointer(ctx, ctx.shared_u32, ctx.shared_memory_u32, offset, 2));
}

Id EmitLoadSharedU64(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U64, SharedPointer(ctx, ctx.shared_u64, ctx.shared_memory_u64, offset, 3));
}

void EmitWriteSharedU16(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(SharedPointer(ctx, ctx.shared_u16, ctx.shared_memory_u16, offset, 1), value);
}

void EmitWriteSharedU32(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(SharedPointer(ctx, ctx.shared_u32, ctx.shared_memory_u32, offset, 2), value);
}

void EmitWriteSharedU64(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(SharedPointer(ctx, ctx.shared_u64, ctx.shared_memory_u64, offset, 3), value);
}

} // namespace Shader::Backend::SPIRV
