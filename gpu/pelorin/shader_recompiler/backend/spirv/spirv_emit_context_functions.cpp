// The helper functions of the emit context: packed 10/11-bit float conversions, the guest page
// table lookup for direct memory access and the constant reads built on it.
#include <cmath>

#include <fmt/format.h>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Shader::Backend::SPIRV {

namespace {

// The read kinds are bit flags, so one shader can have both, and DefineFunctions then declares
// both helpers.
bool HasReadConst(const Info& info, Info::ReadConstType type) {
    return (static_cast<u32>(info.readconst_types) & static_cast<u32>(type)) != 0;
}

} // namespace

// Emits a function that computes the denormal, normal and special encodings side by side and picks
// one with selects, so it has no branches. The result has five exponent bits above the mantissa
// bits and no sign: with 6 mantissa bits, 1.0 becomes 15 << 6 = 960.
Id EmitContext::DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name) {
    const u32 m = mantissa_bits;
    const Id func = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, TypeFunction(U32[1], F32[1]));
    Name(func, name);
    const Id value = OpFunctionParameter(F32[1]);
    AddLabel();

    const Id bits = OpBitcast(U32[1], value);
    const Id biased_f32 = OpBitcast(S32[1], OpBitFieldUExtract(U32[1], bits, ConstU32(23), ConstU32(8)));
    const Id exponent = OpISub(S32[1], biased_f32, ConstS32(127));
    const Id sign = OpBitFieldUExtract(U32[1], bits, ConstU32(31), ConstU32(1));
    // Every negative input, -0 and negative infinity included, becomes 0.
    const Id is_zero = OpLogicalOr(U1[1], OpIEqual(U1[1], bits, u32_zero_value), OpIEqual(U1[1], sign, u32_one_value));
    const Id is_nan = OpIsNan(U1[1], value);
    const Id is_inf = OpIsInf(U1[1], value);
    // The smallest normal result is 2^-14, so exponents from -15 down take the denormal path. Zero
    // has the raw exponent 0 and also lands here.
    const Id is_denorm = OpSLessThanEqual(U1[1], exponent, ConstS32(-15));
    // The largest finite value, 2^15 * (2 - 2^-M): larger finite inputs saturate to it, as the
    // packed-float formats of the graphics APIs require, instead of wrapping the 5-bit exponent.
    const f32 max_finite = std::ldexp(2.0f - std::ldexp(1.0f, -static_cast<int>(m)), 15);
    // With 6 mantissa bits the limit is 65024 and its encoding is 1983; with 5 they are 64512 and
    // 991. The ordered compare is false for NaN but true for positive infinity, which a later
    // select has to correct.
    const Id is_large = OpFOrdGreaterThan(U1[1], value, ConstF32(max_finite));
    const Id max_finite_bits = ConstU32((30u << m) | ((1u << m) - 1));

    // Denormals count in steps of 2^-(m + 14), so scaling by the inverse gives the mantissa
    // directly: with m = 6, 2^-15 becomes 32. For larger inputs the value is meaningless and the
    // selects below drop it.
    const Id d = OpConvertFToU(U32[1], OpRoundEven(F32[1], OpFMul(F32[1], value, ConstF32(std::ldexp(1.0f, m + 14)))));
    // A value just under 2^-14 can round up to 2^m. Those bits read as exponent 1 with mantissa 0,
    // which is exactly 2^-14, so the carry into the normal range needs no further step.
    const Id d_carry = OpINotEqual(U1[1], OpShiftRightLogical(U32[1], d, ConstU32(m)), u32_zero_value);
    const Id denorm = OpSelect(U32[1], d_carry, ConstU32(1u << m), d);

    // Scales the value into the range from 2^m up to 2^(m + 1), so the integer holds the implicit
    // leading one and the mantissa. With m = 6, 1.5 becomes 96; masking off the leading one leaves
    // 32, and the result is 15 << 6 | 32 = 992.
    const Id shift = OpISub(S32[1], ConstS32(static_cast<s32>(m)), exponent);
    const Id n = OpConvertFToU(U32[1], OpRoundEven(F32[1], OpLdexp(F32[1], value, shift)));
    // Rounding can reach the next power of two: with m = 6, 1.999 scales to about 127.9 and rounds
    // to 128. The mantissa is then halved and the exponent raised by one, which gives 2.0.
    const Id overflow = OpUGreaterThanEqual(U1[1], n, ConstU32(2u << m));
    const Id mantissa =
        OpBitwiseAnd(U32[1], OpSelect(U32[1], overflow, OpShiftRightLogical(U32[1], n, u32_one_value), n),
                     ConstU32((1u << m) - 1));
    const Id biased = OpIAdd(S32[1], OpSelect(S32[1], overflow, OpIAdd(S32[1], exponent, ConstS32(1)), exponent),
                             ConstS32(15));
    const Id normal = OpBitFieldInsert(U32[1], mantissa, OpBitcast(U32[1], biased), ConstU32(m), ConstU32(5));

    // The order of the selects matters, because a later one overrides an earlier one. Positive
    // infinity also counts as large, so its select must follow that one, and the zero case comes
    // last so that negative infinity and NaN with the sign bit set end as 0.
    Id result = OpSelect(U32[1], is_denorm, denorm, normal);
    result = OpSelect(U32[1], is_large, max_finite_bits, result);
    result = OpSelect(U32[1], is_inf, ConstU32(31u << m), result);
    // Any nonzero mantissa under exponent 31 means NaN; a zero mantissa would read back as
    // infinity.
    result = OpSelect(U32[1], is_nan, ConstU32((31u << m) | 1), result);
    result = OpSelect(U32[1], is_zero, u32_zero_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return func;
}

// The inverse conversion: it decodes the bits as denormal, special and normal, then selects by the
// exponent field. With 6 mantissa bits, 992 splits into exponent 15 and mantissa 32 and gives 1 +
// 32/64 = 1.5. Bits above the exponent field are ignored.
Id EmitContext::DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name) {
    const u32 m = mantissa_bits;
    const Id func = OpFunction(F32[1], spv::FunctionControlMask::MaskNone, TypeFunction(F32[1], U32[1]));
    Name(func, name);
    const Id bits = OpFunctionParameter(U32[1]);
    AddLabel();

    const Id e = OpBitFieldUExtract(U32[1], bits, ConstU32(m), ConstU32(5));
    const Id mant = OpBitFieldUExtract(U32[1], bits, u32_zero_value, ConstU32(m));
    const Id mf = OpConvertUToF(F32[1], mant);
    const Id mant_nonzero = OpINotEqual(U1[1], mant, u32_zero_value);

    const Id denorm = OpSelect(F32[1], mant_nonzero, OpFMul(F32[1], mf, ConstF32(std::ldexp(1.0f, -static_cast<int>(m + 14)))),
                               f32_zero_value);
    // Puts the mantissa under a full 32-bit float exponent: zero gives positive infinity, anything
    // else stays a NaN.
    const Id special = OpBitcast(F32[1], OpBitwiseOr(U32[1], mant, ConstU32(0x7F800000u)));

    // The power of two comes from an integer shift, with a reciprocal for negative exponents:
    // field 14 gives x = -1 and a scale of 1/2. Both directions are computed, and the one whose
    // shift count is negative has no meaningful value, so the select must discard it.
    const Id x = OpISub(S32[1], OpBitcast(S32[1], e), ConstS32(15));
    const Id negative = OpSLessThan(U1[1], x, ConstS32(0));
    const Id down = OpFDiv(F32[1], f32_one_value,
                           OpConvertUToF(F32[1], OpShiftLeftLogical(U32[1], u32_one_value, OpSNegate(S32[1], x))));
    const Id up = OpConvertUToF(F32[1], OpShiftLeftLogical(U32[1], u32_one_value, x));
    const Id scale = OpSelect(F32[1], negative, down, up);
    const Id normal = OpFMul(F32[1], scale,
                             OpFAdd(F32[1], f32_one_value, OpFMul(F32[1], mf, ConstF32(std::ldexp(1.0f, -static_cast<int>(m))))));

    const Id result = OpSelect(F32[1], OpIEqual(U1[1], e, u32_zero_value), denorm,
                               OpSelect(F32[1], OpIEqual(U1[1], e, ConstU32(31)), special, normal));
    OpReturnValue(result);
    OpFunctionEnd();
    return func;
}

// Emits the function that turns a guest address into a host address, or 0 if its page is unmapped,
// in which case it also marks the page in the fault buffer. Both buffers must already be declared
// and their indices set, with a 64-bit alias for the table and a 32-bit one for the fault words.
Id EmitContext::DefineGetBdaPointer() {
    ASSERT(bda_pagetable_index < buffers.size() && fault_buffer_index < buffers.size());
    const auto& pagetable = buffers[bda_pagetable_index];
    const auto& fault = buffers[fault_buffer_index];
    ASSERT(pagetable.buffer_type == BufferType::BdaPagetable && fault.buffer_type == BufferType::FaultBuffer);
    const BufferSpv& table = pagetable[PointerType::U64];
    const BufferSpv& fault_words = fault[PointerType::U32];
    ASSERT(table.id && fault_words.id);
    const u32 page_shift = profile.sparse_page_shift;

    const Id func = OpFunction(U64, spv::FunctionControlMask::MaskNone, TypeFunction(U64, U64));
    Name(func, "get_bda_pointer");
    const Id address = OpFunctionParameter(U64);
    const Id entry_label = AddLabel();

    // The page stays 64 bits wide: a cut to 32 bits would alias far pages onto mapped ones.
    const Id page = OpShiftRightLogical(U64, address, ConstU32(page_shift));
    // The length is the number of entries in the bound table. A page past the end skips the load
    // and is handled as unmapped.
    const Id table_length = OpUConvert(U64, OpArrayLength(U32[1], table.id, 0));
    const Id in_table = OpULessThan(U1[1], page, table_length);
    const Id load_label = OpLabel();
    const Id check_label = OpLabel();
    OpSelectionMerge(check_label, spv::SelectionControlMask::MaskNone);
    // This must be a real branch: a select would still execute the load with an index outside the
    // table.
    OpBranchConditional(in_table, load_label, check_label);

    AddLabel(load_label);
    const Id loaded = OpLoad(U64, OpAccessChain(table.pointer_type, table.id, u32_zero_value, page));
    OpBranch(check_label);

    AddLabel(check_label);
    // A zero entry and a page outside the table merge into the same value here, so one test covers
    // both. The phi must name the blocks that actually branch here, hence the saved entry label.
    const Id base = OpPhi(U64, loaded, load_label, u64_zero_value, entry_label);
    const Id unmapped = OpIEqual(U1[1], base, u64_zero_value);
    const Id fault_label = OpLabel();
    const Id mapped_label = OpLabel();
    const Id merge_label = OpLabel();
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(unmapped, fault_label, mapped_label);

    // Invocations that fault together must not lose each other's bits: the host maps every page
    // it finds marked.
    AddLabel(fault_label);
    // The fault buffer holds one bit per page, 32 to a word: page 37 is bit 5 of word 1.
    const Id word = OpShiftRightLogical(U64, page, ConstU32(5));
    const Id bit = OpShiftLeftLogical(U32[1], u32_one_value,
                                      OpBitwiseAnd(U32[1], OpUConvert(U32[1], page), ConstU32(31)));
    const Id word_pointer = OpAccessChain(fault_words.pointer_type, fault_words.id, u32_zero_value, word);
    OpAtomicOr(U32[1], word_pointer, ConstU32(static_cast<u32>(spv::Scope::Device)),
               ConstU32(static_cast<u32>(spv::MemorySemanticsMask::MaskNone)), bit);
    OpBranch(merge_label);

    AddLabel(mapped_label);
    // The mask keeps the offset inside the page. With a page shift of 16 it is 0xFFFF, so address
    // 0x12345678 uses page 0x1234 and adds 0x5678 to that page's base.
    const Id mask = OpUConvert(U64, OpNot(U32[1], OpShiftLeftLogical(U32[1], ConstU32(0xFFFFFFFFu), ConstU32(page_shift))));
    const Id pointer = OpIAdd(U64, base, OpBitwiseAnd(U64, address, mask));
    OpBranch(merge_label);

    AddLabel(merge_label);
    const Id result = OpPhi(U64, u64_zero_value, fault_label, pointer, mapped_label);
    OpReturnValue(result);
    OpFunctionEnd();
    return func;
}

// Emits a function that reads one constant at a base address, given as low and high words, plus an
// offset counted in dwords. The static form takes an extra index into the flattened buffer for its
// fallback; the dynamic form has none and yields 0 on an unmapped page.
Id EmitContext::DefineReadConst(bool dynamic) {
    const Id uvec2 = U32[2];
    const Id func_type = dynamic ? TypeFunction(U32[1], uvec2, U32[1]) : TypeFunction(U32[1], uvec2, U32[1], U32[1]);
    const Id func = OpFunction(U32[1], spv::FunctionControlMask::MaskNone, func_type);
    Name(func, dynamic ? "read_const_dynamic" : "read_const");
    const Id base = OpFunctionParameter(uvec2);
    const Id offset = OpFunctionParameter(U32[1]);
    const Id flat_offset = dynamic ? Id{} : OpFunctionParameter(U32[1]);
    AddLabel();

    const Id low = OpUConvert(U64, OpCompositeExtract(U32[1], base, 0u));
    const Id high = OpUConvert(U64, OpCompositeExtract(U32[1], base, 1u));
    // Both halves are widened first, since shifting the high word by 32 needs a 64-bit operand.
    const Id base_address = OpBitwiseOr(U64, low, OpShiftLeftLogical(U64, high, ConstU32(32)));
    const Id address = OpIAdd(U64, base_address, OpUConvert(U64, OpShiftLeftLogical(U32[1], offset, ConstU32(2))));
    const Id result = EmitDwordMemoryRead(address, [&] {
        // The flattened buffer holds a copy of the same constant.
        return dynamic ? u32_zero_value : EmitFlatbufferLoad(flat_offset);
    });
    OpReturnValue(result);
    OpFunctionEnd();
    return func;
}

// Declares just the helpers the shader's info asks for; the ids of the others stay unset. The
// order is fixed: the constant reads call the page lookup, so it has to exist before them.
void EmitContext::DefineFunctions() {
    if (info.uses_pack_10_11_11) {
        f32_to_uf11 = DefineFloat32ToUfloatM5(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloat32ToUfloatM5(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatM5ToFloat32(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatM5ToFloat32(5, "uf10_to_f32");
    }
    // EmitDwordMemoryRead asserts on this id, so a shader with either kind of constant read must
    // have this flag set too.
    if (info.uses_dma) {
        get_bda_pointer = DefineGetBdaPointer();
    }
    if (HasReadConst(info, Info::ReadConstType::Immediate)) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
        read_const = DefineReadConst(false);
    }
    if (HasReadConst(info, Info::ReadConstType::Dynamic)) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
        read_const_dynamic = DefineReadConst(true);
    }
}

Id EmitContext::EmitFlatbufferLoad(Id offset) {
    ASSERT(flatbuf_index < buffers.size() && buffers[flatbuf_index].buffer_type == BufferType::Flatbuf);
    const BufferDefinition& flatbuf = buffers[flatbuf_index];
    const BufferSpv& words = flatbuf[PointerType::U32];
    // The first index picks the block's array member, the second the dword in it.
    return OpLoad(U32[1], OpAccessChain(words.pointer_type, words.id, u32_zero_value, offset));
}

// Takes the 14-bit stride from bits 16 to 29 of the descriptor's second dword and the record count
// from the third. A stride of 0 means the count is already in bytes: 100 records of stride 16 give
// 1600, of stride 0 give 100.
Id EmitContext::GetBufferSize(u32 sharp_index) {
    const Id dword1 = EmitFlatbufferLoad(ConstU32(sharp_index + 1));
    const Id num_records = EmitFlatbufferLoad(ConstU32(sharp_index + 2));
    const Id stride = OpBitFieldUExtract(U32[1], dword1, ConstU32(16), ConstU32(14));
    const Id stride_zero = OpIEqual(U1[1], stride, u32_zero_value);
    return OpSelect(U32[1], stride_zero, num_records, OpIMul(U32[1], num_records, stride));
}

// Ends the caller's current block and leaves a new merge block open, so code emitted afterwards
// continues there. The callback runs once, while the fallback block is open, and must leave a
// block open for the branch that follows.
Id EmitContext::EmitDwordMemoryRead(Id address, const std::function<Id()>& fallback) {
    ASSERT(get_bda_pointer);
    const Id pointer = OpFunctionCall(U64, get_bda_pointer, address);
    const Id mapped = OpINotEqual(U1[1], pointer, u64_zero_value);
    const Id mapped_label = OpLabel();
    const Id fallback_label = OpLabel();
    const Id merge_label = OpLabel();
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(mapped, mapped_label, fallback_label);

    AddLabel(mapped_label);
    const Id host_pointer = OpConvertUToPtr(physical_pointer_type_u32, pointer);
    // The stated alignment of 4 is a promise to the driver, so the address must be a multiple of
    // four.
    const Id value = OpLoad(U32[1], host_pointer, spv::MemoryAccessMask::Aligned, 4u);
    OpBranch(merge_label);

    AddLabel(fallback_label);
    const Id fallback_value = fallback();
    // The callback may open blocks of its own, so the phi needs the block that is current
    // afterwards, not the label the fallback started with.
    const Id fallback_end = last_label;
    OpBranch(merge_label);

    AddLabel(merge_label);
    return OpPhi(U32[1], value, mapped_label, fallback_value, fallback_end);
}

} // namespace Shader::Backend::SPIRV
