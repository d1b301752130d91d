// Reinterpretation between types, and the packing and unpacking of halves, bytes and 10-, 11- and
// 2-bit fields. The IR carries packed integer vectors as F32 vectors holding integer bit
// patterns: unpack emitters deliver F32 vectors and pack emitters bitcast their operand first.
#include <array>
#include <span>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

/// A bit field of a packed u32.
struct R {
    // Counted from the lowest bit of the word.
    u32 offset;
    u32 size;
};

// The Fields tables leave out the first component, which InsertBitFields takes as its starting
// word; the Unpack tables list every field, starting at bit 0.
constexpr std::array<R, 1> Fields2x16{{{16, 16}}};
constexpr std::array<R, 2> Unpack2x16{{{0, 16}, {16, 16}}};
constexpr std::array<R, 3> Fields4x8{{{8, 8}, {16, 8}, {24, 8}}};
constexpr std::array<R, 4> Unpack4x8{{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
constexpr std::array<R, 3> Fields2_10_10_10{{{10, 10}, {20, 10}, {30, 2}}};
constexpr std::array<R, 4> Unpack2_10_10_10{{{0, 10}, {10, 10}, {20, 10}, {30, 2}}};
constexpr std::array<R, 3> Unpack10_11_11{{{0, 11}, {11, 11}, {22, 10}}};

/// Starts from the first component and inserts each further one with its field. Fields after
/// the first cover every bit above it, so no masking is needed.
Id InsertBitFields(EmitContext& ctx, std::span<const Id> components, std::span<const R> fields) {
    // There must be one more component than fields. Excess high bits of the first are overwritten:
    // packing (0xFFFFFFFF, 1) as 2x16 starts from 0xFFFFFFFF, and inserting 1 at bit 16 gives
    // 0x0001FFFF.
    Id result = components[0];
    for (size_t i = 0; i < fields.size(); ++i) {
        result = ctx.OpBitFieldInsert(ctx.U32[1], result, components[i + 1], ctx.ConstU32(fields[i].offset),
                                      ctx.ConstU32(fields[i].size));
    }
    return result;
}

template <size_t N>
std::array<Id, N> ExtractBitFields(EmitContext& ctx, Id value, const std::array<R, N>& fields, bool is_signed) {
    std::array<Id, N> out;
    for (size_t i = 0; i < N; ++i) {
        const Id offset = ctx.ConstU32(fields[i].offset);
        const Id size = ctx.ConstU32(fields[i].size);
        // Signed extraction copies the field's top bit upward: a 10-bit 0x3FF becomes 0xFFFFFFFF
        // (-1), where the unsigned one gives 1023. Both results are typed u32, so only the bits
        // carry the sign.
        out[i] = is_signed ? ctx.OpBitFieldSExtract(ctx.U32[1], value, offset, size)
                           : ctx.OpBitFieldUExtract(ctx.U32[1], value, offset, size);
    }
    return out;
}

/// Packs the N components of an F32 vector holding integers.
template <size_t N>
Id PackFields(EmitContext& ctx, Id value, const std::array<R, N - 1>& fields) {
    // The cast recovers the integers from their F32 carrier; a numeric conversion would destroy
    // them.
    const Id words = ctx.OpBitcast(ctx.U32[N], value);
    std::array<Id, N> components;
    for (u32 i = 0; i < N; ++i) {
        components[i] = ctx.OpCompositeExtract(ctx.U32[1], words, i);
    }
    return InsertBitFields(ctx, components, fields);
}

/// Splits a u32 into an F32 vector holding the fields' integers.
template <size_t N>
Id UnpackFields(EmitContext& ctx, Id value, const std::array<R, N>& fields, bool is_signed) {
    const auto parts = ExtractBitFields(ctx, value, fields, is_signed);
    // The floats returned are only carriers: an integer 1 comes out as the pattern 0x00000001, not
    // as 1.0.
    return ctx.OpBitcast(ctx.F32[N], ctx.OpCompositeConstruct(ctx.U32[N], std::span<const Id>(parts)));
}

} // namespace

Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U16, value);
}

Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[1], value);
}

Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F16[1], value);
}

Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F32[1], value);
}

Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    // Component 0 supplies the low 32 bits, so (1, 2) becomes 0x0000000200000001. The double and
    // unpacking casts keep the same order.
    return ctx.OpBitcast(ctx.U64, value);
}

Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F64[1], value);
}

Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

Id EmitPackUnorm2x16(EmitContext& ctx, Id value) {
    // Unlike the integer packers, the normalized and half emitters take and return real float
    // values, and the extended instruction itself does the scaling and rounding.
    return ctx.OpPackUnorm2x16(ctx.U32[1], value);
}

Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm2x16(ctx.F32[2], value);
}

Id EmitPackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm2x16(ctx.U32[1], value);
}

Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm2x16(ctx.F32[2], value);
}

Id EmitPackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackHalf2x16(ctx.U32[1], value);
}

Id EmitUnpackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackHalf2x16(ctx.F32[2], value);
}

Id EmitPackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm4x8(ctx.U32[1], value);
}

Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm4x8(ctx.F32[4], value);
}

Id EmitPackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm4x8(ctx.U32[1], value);
}

Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm4x8(ctx.F32[4], value);
}

// Bit insertion is the same for signed and unsigned components.
Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    // Insertion takes only the low 16 bits of the second component, so -1 (0xFFFFFFFF) packs as
    // 0xFFFF.
    return PackFields<2>(ctx, value, Fields2x16);
}

Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    return EmitPackUint2x16(ctx, value);
}

Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, Unpack2x16, false);
}

Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, Unpack2x16, true);
}

Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    return PackFields<4>(ctx, value, Fields4x8);
}

Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return EmitPackUint4x8(ctx, value);
}

Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, Unpack4x8, false);
}

Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, Unpack4x8, true);
}

Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    // Values too large for their field lose their high bits rather than saturate: a fourth
    // component of 5 is stored in two bits as 1.
    return PackFields<4>(ctx, value, Fields2_10_10_10);
}

Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    return EmitPackUint2_10_10_10(ctx, value);
}

Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, Unpack2_10_10_10, false);
}

Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    // The two-bit field is sign-extended as well, so it ranges from -2 to 1 and a stored 3 reads
    // as -1.
    return UnpackFields(ctx, value, Unpack2_10_10_10, true);
}

Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id x = ctx.OpCompositeExtract(ctx.F32[1], value, 0u);
    const Id y = ctx.OpCompositeExtract(ctx.F32[1], value, 1u);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], value, 2u);
    // The helper functions return each small float's bits in a u32; x and y use the 11-bit format
    // and z the 10-bit one, matching the field widths.
    const std::array<Id, 3> small{ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, x),
                                  ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, y),
                                  ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, z)};
    // x is already the starting word, so its field is skipped; passing all three would ask for a
    // fourth component.
    return InsertBitFields(ctx, small, std::span<const R>(Unpack10_11_11).subspan(1));
}

Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    // Unsigned extraction is right because these small floats have no sign bit. The fields are
    // still encoded bits until the helpers turn them into floats.
    const auto fields = ExtractBitFields(ctx, value, Unpack10_11_11, false);
    return ctx.OpCompositeConstruct(ctx.F32[3], ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, fields[0]),
                                    ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, fields[1]),
                                    ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32, fields[2]));
}

Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    // Clamping must come before the conversion: a float outside the integer's range converts to an
    // undefined value, and an oversized integer would be cut to its low bits.
    const Id clamped = ctx.OpFClamp(ctx.F32[4], value, ctx.ConstF32(0.0f, 0.0f, 0.0f, 0.0f),
                                    ctx.ConstF32(1.0f, 1.0f, 1.0f, 1.0f));
    // The scales are the largest field values, 2^10 - 1 and 2^2 - 1. An input of 0.5 gives 511.5,
    // which rounds to the even 512, and in the last component 1.5, which rounds to 2.
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, ctx.ConstF32(1023.0f, 1023.0f, 1023.0f, 3.0f));
    const Id rounded = ctx.OpRoundEven(ctx.F32[4], scaled);
    const Id words = ctx.OpConvertFToU(ctx.U32[4], rounded);
    // The integer packer expects its words in an F32 carrier and casts them back at once, so this
    // cast changes no bits.
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], words));
}

Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id clamped = ctx.OpFClamp(ctx.F32[4], value, ctx.ConstF32(-1.0f, -1.0f, -1.0f, -1.0f),
                                    ctx.ConstF32(1.0f, 1.0f, 1.0f, 1.0f));
    // The scales are the largest signed values of 10 and 2 bits. An input of -1.0 becomes -511
    // (0xFFFFFE01), of which insertion keeps the low ten bits, 0x201.
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, ctx.ConstF32(511.0f, 511.0f, 511.0f, 1.0f));
    const Id rounded = ctx.OpRoundEven(ctx.F32[4], scaled);
    // The conversion must be the signed one although the result is typed u32, since negative
    // inputs have no unsigned conversion.
    const Id words = ctx.OpConvertFToS(ctx.U32[4], rounded);
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], words));
}

Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const auto fields = ExtractBitFields(ctx, value, Unpack2_10_10_10, false);
    const Id words = ctx.OpCompositeConstruct(ctx.U32[4], std::span<const Id>(fields));
    // Dividing by the scale used in packing makes the ends exact: 1023 returns 1.0 and 0 returns
    // 0.0.
    return ctx.OpFDiv(ctx.F32[4], ctx.OpConvertUToF(ctx.F32[4], words),
                      ctx.ConstF32(1023.0f, 1023.0f, 1023.0f, 3.0f));
}

Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const auto fields = ExtractBitFields(ctx, value, Unpack2_10_10_10, true);
    const Id words = ctx.OpCompositeConstruct(ctx.U32[4], std::span<const Id>(fields));
    // The fields were sign-extended and are converted as signed, so 0x201 reads as -511 and yields
    // -1.0.
    return ctx.OpFDiv(ctx.F32[4], ctx.OpConvertSToF(ctx.F32[4], words), ctx.ConstF32(511.0f, 511.0f, 511.0f, 1.0f));
}

} // namespace Shader::Backend::SPIRV
