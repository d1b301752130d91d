// Atomics on the local data share, on buffers and on storage images: each returns the value the memory held
// before. Device scope with relaxed semantics; ordering comes from the barriers.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

#include "shim/common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {

using PointerType = EmitContext::PointerType;
using PointerSize = EmitContext::PointerSize;

/// An atomic taking one value operand.
using AtomicOp = Id (Sirit::Module::*)(Id, Id, Id, Id, Id);
/// An atomic without a value operand (increment, decrement).
using AtomicNoValueOp = Id (Sirit::Module::*)(Id, Id, Id, Id);

// SPIR-V takes scope and semantics operands as ids of constants, not as literals, hence the
// constant. Each atomic built in this file gets its scope here, so a change reaches shared memory,
// buffers and images alike.
Id DeviceScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
}

// Relaxed semantics are the value 0 in SPIR-V, so the context's existing zero constant serves.
// Such an atomic is indivisible but orders no other memory access around it.
Id RelaxedSemantics(EmitContext& ctx) {
    return ctx.u32_zero_value;
}

// ---- Pointers ----

Id SharedPointer(EmitContext& ctx, Id offset, bool is_64) {
    // The offset arrives in bytes and becomes an element index: byte 24 is element 3 of the 64-bit
    // view and element 6 of the 32-bit one. The low bits are dropped, so byte 6 of a 32-bit access
    // lands on element 1.
    const u32 shift = is_64 ? 3 : 2;
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], offset, ctx.ConstU32(shift));
    // Pointer type, memory view and shift must all be of one width, because the index has already
    // been scaled for that view.
    return is_64 ? ctx.EmitSharedMemoryAccess(ctx.shared_u64, ctx.shared_memory_u64, index)
                 : ctx.EmitSharedMemoryAccess(ctx.shared_u32, ctx.shared_memory_u32, index);
}

/// Element `address` of the buffer's alias, the buffer's start offset of that width added once.
Id BufferPointer(EmitContext& ctx, u32 handle, Id address, PointerType type) {
    // The whole handle indexes the buffers, unlike an image handle, of which only the low 16 bits
    // are used.
    const auto& buffer = ctx.buffers[handle];
    // Anything but U64 takes the 32-bit start offset. That fits U32 and F32, the other two types
    // passed here; a type of another width would need its own case.
    const PointerSize size = type == PointerType::U64 ? PointerSize::B64 : PointerSize::B32;
    // An empty id means there is no start offset, and no addition is emitted. Address and offset
    // both count elements of the chosen width, so no shift is needed: address 5 with offset 4
    // reaches element 9.
    if (const Id offset = buffer.Offset(size)) {
        address = ctx.OpIAdd(ctx.U32[1], address, offset);
    }
    const auto& alias = buffer[type];
    // The first index, 0, picks the block's first member, the array itself, and the second picks
    // the element within it.
    return ctx.OpAccessChain(alias.pointer_type, alias.id, ctx.u32_zero_value, address);
}

/// One-dimensional images are declared two-dimensional: their coordinates gain a y of 0.
Id ImageCoords(EmitContext& ctx, const EmitContext::TextureDefinition& texture, Id coords) {
    // The y goes before the layer, as the layer is the last coordinate of an arrayed image: x 7 in
    // layer 2 becomes (7, 0, 2), while a plain x of 7 becomes (7, 0).
    switch (texture.view_type) {
    case AmdGpu::ImageType::Color1D:
        return ctx.OpCompositeConstruct(ctx.U32[2], coords, ctx.u32_zero_value);
    case AmdGpu::ImageType::Color1DArray:
        return ctx.OpCompositeConstruct(ctx.U32[3], ctx.OpCompositeExtract(ctx.U32[1], coords, 0u), ctx.u32_zero_value,
                                        ctx.OpCompositeExtract(ctx.U32[1], coords, 1u));
    default:
        return coords;
    }
}

// Only the low 16 bits of the handle select the image. Every image access in this file looks its
// definition up here, so the type choice and the pointer always agree on the same image.
const EmitContext::TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    return ctx.images[handle & 0xFFFF];
}

/// The image's own component type: a texel pointer must point to exactly the image's sampled
/// type, so a signed-integer image is reached through an s32 pointer.
Id TexelType(EmitContext& ctx, const EmitContext::TextureDefinition& texture) {
    // The test compares addresses, as `data_types` points at one of the context's own type tables.
    // Everything that is not S32 yields u32, a float image included, which is why ImageFloatMinMax
    // tests for F32 before it asks here.
    return texture.data_types == &ctx.S32 ? ctx.S32[1] : ctx.U32[1];
}

// The caller chooses `type` and must pass the image's own component type, then use the same type
// for the atomic's result.
Id ImagePointer(EmitContext& ctx, u32 handle, Id coords, Id type) {
    const auto& texture = Texture(ctx, handle);
    // The context holds ready pointer types for u32 and f32; any other type, here s32, has its
    // pointer type requested on the spot.
    const Id pointer_type = type == ctx.U32[1]   ? ctx.image_u32
                            : type == ctx.F32[1] ? ctx.image_f32
                                                 : ctx.TypePointer(spv::StorageClass::Image, type);
    // The instruction takes the image variable itself, not a loaded image, so no load comes first.
    // The final 0 is the sample index, which must be 0 for an image that is not multisampled.
    return ctx.OpImageTexelPointer(pointer_type, texture.id, ImageCoords(ctx, texture, coords), ctx.u32_zero_value);
}

// ---- Operations ----

Id Atomic(EmitContext& ctx, Id type, Id pointer, Id value, AtomicOp op) {
    // The operation comes in as a member function pointer, so one call fixes scope and semantics
    // for all operations with a value. `type` must be both the type `pointer` points to and the
    // type of `value`; nothing here converts.
    return (ctx.*op)(type, pointer, DeviceScope(ctx), RelaxedSemantics(ctx), value);
}

Id AtomicNoValue(EmitContext& ctx, Id type, Id pointer, AtomicNoValueOp op) {
    // Same operand order as Atomic without the trailing value; the step of one is implied by the
    // operation.
    return (ctx.*op)(type, pointer, DeviceScope(ctx), RelaxedSemantics(ctx));
}

Id CompareExchange(EmitContext& ctx, Id type, Id pointer, Id value, Id cmp_value) {
    // Semantics are given twice, for the equal and the unequal outcome. The new value comes before
    // the comparand, and swapping the two would still be valid SPIR-V. Memory changes only if it
    // equals `cmp_value`, but the old value is returned either way, so a shader detects success by
    // comparing the result with its comparand.
    return ctx.OpAtomicCompareExchange(type, pointer, DeviceScope(ctx), RelaxedSemantics(ctx), RelaxedSemantics(ctx),
                                       value, cmp_value);
}

/// Float minimum or maximum through integer atomics on the value's bits: for a negative operand
/// a larger unsigned pattern is a smaller float, for a positive one the signed order is the float
/// order. Exactly one of the two atomics runs; the old value comes back as a float. `type` is the
/// 32-bit integer type `pointer` points to.
Id FloatMinMaxFallback(EmitContext& ctx, Id pointer, Id type, Id value, bool is_max) {
    // For a maximum with -2.0 (0xC0000000) over a stored -1.0 (0xBF800000), the unsigned minimum
    // keeps 0xBF800000, the larger float. A stored 1.0 (0x3F800000) is a smaller pattern still and
    // is kept too. For a maximum with 2.0 (0x40000000) over -1.0, the signed maximum sees a
    // negative integer in memory and stores 2.0.
    const Id bits = ctx.OpBitcast(type, value);
    // The sign bit itself decides, not a float comparison with zero, so -0.0 (0x80000000) takes
    // the unsigned path. The extraction is unsigned, giving 0 or 1 even where `type` is s32.
    const Id sign = ctx.OpBitFieldUExtract(type, bits, ctx.ConstU32(31u), ctx.u32_one_value);
    const Id zero = type == ctx.U32[1] ? ctx.u32_zero_value : ctx.ConstS32(0);
    const Id negative = ctx.OpINotEqual(ctx.U1[1], sign, zero);
    // The labels are created before their blocks are placed, because the merge and branch
    // instructions below already name them.
    const Id unsigned_label = ctx.OpLabel();
    const Id signed_label = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    // Structured control flow requires the merge declaration directly before the conditional
    // branch; nothing may be emitted between the two.
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(negative, unsigned_label, signed_label);

    // `pointer` and `bits` were computed ahead of the branch, so both arms may use them. Computing
    // either inside one arm would leave it undefined in the other.
    ctx.AddLabel(unsigned_label);
    const Id unsigned_old =
        Atomic(ctx, type, pointer, bits, is_max ? &Sirit::Module::OpAtomicUMin : &Sirit::Module::OpAtomicUMax);
    // The phi must name the block that really branches to the merge, so it is read from the
    // context once the atomic has been emitted.
    const Id unsigned_end = ctx.last_label;
    ctx.OpBranch(merge);

    ctx.AddLabel(signed_label);
    const Id signed_old =
        Atomic(ctx, type, pointer, bits, is_max ? &Sirit::Module::OpAtomicSMax : &Sirit::Module::OpAtomicSMin);
    const Id signed_end = ctx.last_label;
    ctx.OpBranch(merge);

    // Whatever the caller emits next lands in this merge block, so an emitter using the fallback
    // ends in a different block from the one it began in.
    ctx.AddLabel(merge);
    // A phi must stand before the other instructions of its block, so the cast to float follows
    // it.
    const Id old = ctx.OpPhi(type, unsigned_old, unsigned_end, signed_old, signed_end);
    return ctx.OpBitcast(ctx.F32[1], old);
}

// The offset is in bytes, and the memory is seen as u32; whether the operation treats the value as
// signed depends on `op` alone.
Id Shared32(EmitContext& ctx, Id offset, Id value, AtomicOp op) {
    return Atomic(ctx, ctx.U32[1], SharedPointer(ctx, offset, false), value, op);
}

Id Shared64(EmitContext& ctx, Id offset, Id value, AtomicOp op) {
    return Atomic(ctx, ctx.U64, SharedPointer(ctx, offset, true), value, op);
}

// The address counts 32-bit elements here and 64-bit elements in Buffer64; neither helper shifts
// it.
Id Buffer32(EmitContext& ctx, u32 handle, Id address, Id value, AtomicOp op) {
    return Atomic(ctx, ctx.U32[1], BufferPointer(ctx, handle, address, PointerType::U32), value, op);
}

Id Buffer64(EmitContext& ctx, u32 handle, Id address, Id value, AtomicOp op) {
    return Atomic(ctx, ctx.U64, BufferPointer(ctx, handle, address, PointerType::U64), value, op);
}

Id BufferFloatMinMax(EmitContext& ctx, u32 handle, Id address, Id value, bool is_max) {
    // The choice is made from the profile while emitting, so the module contains either the float
    // atomic or the integer fallback, never both.
    if (ctx.profile.supports_buffer_fp32_atomic_min_max) {
        // The float atomic needs a float result type and a pointer to float, hence the F32 alias
        // of the buffer.
        return Atomic(ctx, ctx.F32[1], BufferPointer(ctx, handle, address, PointerType::F32), value,
                      is_max ? &Sirit::Module::OpAtomicFMaxEXT : &Sirit::Module::OpAtomicFMinEXT);
    }
    // Integer atomics cannot go through a float pointer, so the fallback addresses the same
    // element through the U32 alias; both aliases use the 32-bit start offset.
    return FloatMinMaxFallback(ctx, BufferPointer(ctx, handle, address, PointerType::U32), ctx.U32[1], value,
                               is_max);
}

/// A u32 atomic on a texel; on a signed-integer image the operands cross as s32.
Id Image32(EmitContext& ctx, u32 handle, Id coords, Id value, AtomicOp op, Id cmp_value = {}) {
    const Id type = TexelType(ctx, Texture(ctx, handle));
    const Id pointer = ImagePointer(ctx, handle, coords, type);
    // The cast is emitted only for a signed-integer image. It keeps the bits, so 0xFFFFFFFF
    // crosses as -1.
    const auto operand = [&](Id id) { return type == ctx.U32[1] ? id : ctx.OpBitcast(type, id); };
    // A non-empty `cmp_value` selects the compare-exchange, and `op` is then not read and may be
    // null. Without a comparand, `op` must be a valid operation.
    const Id old = cmp_value ? CompareExchange(ctx, type, pointer, operand(value), operand(cmp_value))
                             : Atomic(ctx, type, pointer, operand(value), op);
    // The result returns as u32 whatever the image's type, so users of the instruction see one
    // type.
    return type == ctx.U32[1] ? old : ctx.OpBitcast(ctx.U32[1], old);
}

/// A float image needs the device's float atomics; an integer image holding float bits takes the
/// integer fallback whatever the device offers, as its texels cannot be reached as floats.
Id ImageFloatMinMax(EmitContext& ctx, u32 handle, Id coords, Id value, bool is_max) {
    const auto& texture = Texture(ctx, handle);
    if (texture.data_types == &ctx.F32) {
        // Buffers can fall back to another alias, but a float image has no integer view here, so a
        // device without the float atomics stops the process instead of yielding an invalid
        // module.
        ASSERT_MSG(ctx.profile.supports_image_fp32_atomic_min_max,
                   "Float atomic minimum or maximum on a float image needs the device's float atomics");
        return Atomic(ctx, ctx.F32[1], ImagePointer(ctx, handle, coords, ctx.F32[1]), value,
                      is_max ? &Sirit::Module::OpAtomicFMaxEXT : &Sirit::Module::OpAtomicFMinEXT);
    }
    // From here on the image is an integer one, and `value` is still a float; the fallback casts
    // it to `type` and casts the old bits back.
    const Id type = TexelType(ctx, texture);
    return FloatMinMaxFallback(ctx, ImagePointer(ctx, handle, coords, type), type, value, is_max);
}

} // namespace

// ---- Shared memory ----

Id EmitSharedAtomicIAdd32(EmitContext& ctx, Id offset, Id value) {
    // Two's complement addition gives the same bits for signed and unsigned operands, so one add
    // serves both and wraps on overflow.
    return Shared32(ctx, offset, value, &Sirit::Module::OpAtomicIAdd);
}
Id EmitSharedAtomicIAdd64(EmitContext& ctx, Id offset, Id value) {
    return Shared64(ctx, offset, value, &Sirit::Module::OpAtomicIAdd);
}
Id EmitSharedAtomicISub32(EmitContext& ctx, Id offset, Id value) {
    // The operand is subtracted from memory, not the reverse: memory 10 with value 3 leaves 7 and
    // returns 10.
    return Shared32(ctx, offset, value, &Sirit::Module::OpAtomicISub);
}
Id EmitSharedAtomicISub64(EmitContext& ctx, Id offset, Id value) {
    return Shared64(ctx, offset, value, &Sirit::Module::OpAtomicISub);
}
Id EmitSharedAtomicSMin32(EmitContext& ctx, Id offset, Id value) {
    // Signedness lies in the operation, as memory and operand are typed u32. Over a stored
    // 0xFFFFFFFF and a value of 1, this keeps 0xFFFFFFFF (-1), while the unsigned minimum stores
    // 1.
    return Shared32(ctx, offset, value, &Sirit::Module::OpAtomicSMin);
}
Id EmitSharedAtomicSMin64(EmitContext& ctx, Id offset, Id value) {
    return Shared64(ctx, offset, value, &Sirit::Module::OpAtomicSMin);
}
Id EmitSharedAtomicUMin32(EmitContext& ctx, Id offset, Id value) {
    return Shared32(ctx, offset, value, &Sirit::Module::OpAtomicUMin);
}
Id EmitSharedAtomicUMin64(EmitContext& ctx, Id offset, Id value) {
    return Shared64(ctx, offset, value, &Sirit::Module::OpAtomicUMin);
}
Id EmitSharedAtomicSMax32(EmitContext& ctx, Id offset, Id value) {
    return Shared32(ctx, offset, value, &Sirit::Module::OpAtomicSMax);
}
Id EmitSharedAtomicSMax64(EmitContext& ctx, Id offset, Id value) {
    return Shared64(ctx, offset, value, &Sirit::Module::OpAtomicSMax);
}
Id EmitSharedAtomicUMax32(EmitContext& ctx, Id offset, Id value) {
    return Shared32(ctx, offset, value, &Sirit::Module::OpAtomicUMax);
}
Id EmitSharedAtomicUMax64(EmitContext& ctx, Id offset, Id value) {
    return Shared64(ctx, offset, value, &Sirit::Module::OpAtomicUMax);
}
Id EmitSharedAtomicAnd32(EmitContext& ctx, Id offset, Id value) {
    return Shared32(ctx, offset, value, &Sirit::Module::OpAtomicAnd);
}
Id EmitSharedAtomicAnd64(EmitContext& ctx, Id offset, Id value) {
    return Shared64(ctx, offset, value, &Sirit::Module::OpAtomicAnd);
}
Id EmitSharedAtomicOr32(EmitContext& ctx, Id offset, Id value) {
    return Shared32(ctx, offset, value, &Sirit::Module::OpAtomicOr);
}
Id EmitSharedAtomicOr64(EmitContext& ctx, Id offset, Id value) {
    return Shared64(ctx, offset, value, &Sirit::Module::OpAtomicOr);
}
Id EmitSharedAtomicXor32(EmitContext& ctx, Id offset, Id value) {
    return Shared32(ctx, offset, value, &Sirit::Module::OpAtomicXor);
}
Id EmitSharedAtomicXor64(EmitContext& ctx, Id offset, Id value) {
    return Shared64(ctx, offset, value, &Sirit::Module::OpAtomicXor);
}
Id EmitSharedAtomicInc32(EmitContext& ctx, Id offset) {
    // A plain increment with no upper limit: 0xFFFFFFFF wraps to 0, and the result is the count
    // before the step.
    return AtomicNoValue(ctx, ctx.U32[1], SharedPointer(ctx, offset, false), &Sirit::Module::OpAtomicIIncrement);
}
Id EmitSharedAtomicInc64(EmitContext& ctx, Id offset) {
    return AtomicNoValue(ctx, ctx.U64, SharedPointer(ctx, offset, true), &Sirit::Module::OpAtomicIIncrement);
}
Id EmitSharedAtomicDec32(EmitContext& ctx, Id offset) {
    // The decrement has no floor: a stored 0 becomes 0xFFFFFFFF and 0 is returned.
    return AtomicNoValue(ctx, ctx.U32[1], SharedPointer(ctx, offset, false), &Sirit::Module::OpAtomicIDecrement);
}
Id EmitSharedAtomicDec64(EmitContext& ctx, Id offset) {
    return AtomicNoValue(ctx, ctx.U64, SharedPointer(ctx, offset, true), &Sirit::Module::OpAtomicIDecrement);
}
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id offset, Id value, Id cmp_value) {
    // The new value precedes the comparand in this signature as in CompareExchange, so the
    // arguments pass straight through.
    return CompareExchange(ctx, ctx.U32[1], SharedPointer(ctx, offset, false), value, cmp_value);
}
Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id offset, Id value, Id cmp_value) {
    return CompareExchange(ctx, ctx.U64, SharedPointer(ctx, offset, true), value, cmp_value);
}

// ---- Buffers ----

Id EmitBufferAtomicIAdd32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // The instruction parameter is unnamed throughout the buffer and image emitters: handle,
    // address and operands tell them all they need.
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicIAdd);
}
Id EmitBufferAtomicIAdd64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer64(ctx, handle, address, value, &Sirit::Module::OpAtomicIAdd);
}
Id EmitBufferAtomicISub32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicISub);
}
Id EmitBufferAtomicSMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicSMin);
}
Id EmitBufferAtomicSMin64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer64(ctx, handle, address, value, &Sirit::Module::OpAtomicSMin);
}
Id EmitBufferAtomicUMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicUMin);
}
Id EmitBufferAtomicUMin64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer64(ctx, handle, address, value, &Sirit::Module::OpAtomicUMin);
}
Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // The last argument picks the direction: false for the minimum, true for the maximum.
    return BufferFloatMinMax(ctx, handle, address, value, false);
}
Id EmitBufferAtomicSMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicSMax);
}
Id EmitBufferAtomicSMax64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer64(ctx, handle, address, value, &Sirit::Module::OpAtomicSMax);
}
Id EmitBufferAtomicUMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicUMax);
}
Id EmitBufferAtomicUMax64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer64(ctx, handle, address, value, &Sirit::Module::OpAtomicUMax);
}
Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, true);
}
Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return AtomicNoValue(ctx, ctx.U32[1], BufferPointer(ctx, handle, address, PointerType::U32),
                         &Sirit::Module::OpAtomicIIncrement);
}
Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return AtomicNoValue(ctx, ctx.U32[1], BufferPointer(ctx, handle, address, PointerType::U32),
                         &Sirit::Module::OpAtomicIDecrement);
}
Id EmitBufferAtomicAnd32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicAnd);
}
Id EmitBufferAtomicOr32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicOr);
}
Id EmitBufferAtomicXor32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicXor);
}
Id EmitBufferAtomicSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // Exchange writes unconditionally, needing no comparand, so it fits the ordinary one-value
    // path.
    return Buffer32(ctx, handle, address, value, &Sirit::Module::OpAtomicExchange);
}
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value, Id cmp_value) {
    return CompareExchange(ctx, ctx.U32[1], BufferPointer(ctx, handle, address, PointerType::U32), value, cmp_value);
}
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value, Id cmp_value) {
    const Id u32 = ctx.U32[1];
    // SPIR-V's compare-exchange works on integers only, so both floats cross as bits. Equality is
    // therefore that of bit patterns: 0.0 does not match a stored -0.0, while a NaN matches an
    // identical NaN.
    const Id old = CompareExchange(ctx, u32, BufferPointer(ctx, handle, address, PointerType::U32),
                                   ctx.OpBitcast(u32, value), ctx.OpBitcast(u32, cmp_value));
    return ctx.OpBitcast(ctx.F32[1], old);
}

// ---- Images ----

Id EmitImageAtomicIAdd32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return Image32(ctx, handle, coords, value, &Sirit::Module::OpAtomicIAdd);
}
Id EmitImageAtomicSMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    // The signed order comes from the operation even on an unsigned image, so the cast inside
    // Image32 serves typing only and does not change the outcome.
    return Image32(ctx, handle, coords, value, &Sirit::Module::OpAtomicSMin);
}
Id EmitImageAtomicUMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return Image32(ctx, handle, coords, value, &Sirit::Module::OpAtomicUMin);
}
Id EmitImageAtomicSMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return Image32(ctx, handle, coords, value, &Sirit::Module::OpAtomicSMax);
}
Id EmitImageAtomicUMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return Image32(ctx, handle, coords, value, &Sirit::Module::OpAtomicUMax);
}
Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}
Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}
Id EmitImageAtomicAnd32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return Image32(ctx, handle, coords, value, &Sirit::Module::OpAtomicAnd);
}
Id EmitImageAtomicOr32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return Image32(ctx, handle, coords, value, &Sirit::Module::OpAtomicOr);
}
Id EmitImageAtomicXor32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return Image32(ctx, handle, coords, value, &Sirit::Module::OpAtomicXor);
}
Id EmitImageAtomicExchange32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return Image32(ctx, handle, coords, value, &Sirit::Module::OpAtomicExchange);
}
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value, Id cmp_value) {
    // The null operation is never called, because the comparand sends Image32 down its
    // compare-exchange path.
    return Image32(ctx, handle, coords, value, nullptr, cmp_value);
}

// Image increments and decrements and the data-share counters are lowered before emission.
Id EmitImageAtomicInc32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
Id EmitImageAtomicDec32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
Id EmitDataAppend(EmitContext&, u32, u32) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
Id EmitDataConsume(EmitContext&, u32, u32) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

} // namespace Shader::Backend::SPIRV
