// Typed buffer accesses become raw loads and stores of their bytes, with the unpacking or packing,
// number conversion and swizzle of the format done in the shader: the back end only needs raw
// storage-buffer access.
#include <array>

#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/ir/write_conversion.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Optimization {

/// The format of one typed access, remapped for the host.
struct FormatInfo {
    // The remapped format picks the width of the raw access and the matching unpack or pack
    // operation in the two switches below.
    AmdGpu::DataFormat data_format;
    AmdGpu::NumberFormat num_format;
    AmdGpu::CompMapping swizzle;
    // Applied in the shader one component at a time: after unpacking on a load, before packing on
    // a store.
    AmdGpu::NumberConversion num_conversion;
    // Counted from the remapped data format. Positions past it read as 0.0 ahead of the swizzle on
    // a load and are left out on a store.
    u32 num_components;
};

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using IR::Opcode;

// The pass hands over just the two typed opcodes, so false here means a store.
bool IsBufferFormatLoad(const IR::Inst& inst) {
    return inst.GetOpcode() == Opcode::LoadBufferFormatF32;
}

// Components of 32 bits are moved as whole words, with no unpack or pack step that could apply a
// number format. Integer and float words need no decoding; a normalized or scaled format would, so
// it must not get this far.
void CheckWholeWords(const FormatInfo& format) {
    ASSERT_MSG(format.num_format == NumberFormat::Uint || format.num_format == NumberFormat::Sint ||
                   format.num_format == NumberFormat::Float,
               "{} buffer access with number format {}", format.data_format, format.num_format);
}

// Builds the four-component result in three steps: a raw load unpacked by data format, the number
// conversion on the components present, then the swizzle. The order matters, because the selectors
// refer to converted components in format order.
IR::Value LoadBufferFormat(IR::IREmitter& ir, const IR::Inst& inst, const FormatInfo& format) {
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const NumberFormat nf = format.num_format;
    IR::Value unpacked;
    switch (format.data_format) {
    case DataFormat::FormatInvalid:
        unpacked = ir.Imm32(0.0f);
        break;
    case DataFormat::Format8:
        // The byte is widened to 32 bits so that the four-byte unpack can decode it; the three
        // upper bytes are zero and just component 0 is kept, as a scalar.
        unpacked = ir.CompositeExtract(
            ir.Unpack4x8(nf, IR::U32{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))}), 0);
        break;
    case DataFormat::Format16:
        unpacked = ir.CompositeExtract(
            ir.Unpack2x16(nf, IR::U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))}), 0);
        break;
    case DataFormat::Format8_8: {
        // Two bytes are read as one 16-bit value, so the unpack yields real data in components 0
        // and 1 and decoded zero padding in 2 and 3, which is dropped.
        const IR::Value all = ir.Unpack4x8(nf, IR::U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))});
        unpacked = ir.CompositeConstruct(ir.CompositeExtract(all, 0), ir.CompositeExtract(all, 1));
        break;
    }
    case DataFormat::Format16_16:
        unpacked = ir.Unpack2x16(nf, IR::U32{ir.LoadBufferU32(1, handle, address, flags)});
        break;
    case DataFormat::Format10_11_11:
        unpacked = ir.Unpack10_11_11(nf, IR::U32{ir.LoadBufferU32(1, handle, address, flags)});
        break;
    case DataFormat::Format2_10_10_10:
        unpacked = ir.Unpack2_10_10_10(nf, IR::U32{ir.LoadBufferU32(1, handle, address, flags)});
        break;
    case DataFormat::Format8_8_8_8:
        unpacked = ir.Unpack4x8(nf, IR::U32{ir.LoadBufferU32(1, handle, address, flags)});
        break;
    case DataFormat::Format16_16_16_16: {
        // The first dword holds components 0 and 1, the second 2 and 3. The store case has to keep
        // the same split.
        const IR::Value words = ir.LoadBufferU32(2, handle, address, flags);
        const IR::Value xy = ir.Unpack2x16(nf, IR::U32{ir.CompositeExtract(words, 0)});
        const IR::Value zw = ir.Unpack2x16(nf, IR::U32{ir.CompositeExtract(words, 1)});
        unpacked = ir.CompositeConstruct(ir.CompositeExtract(xy, 0), ir.CompositeExtract(xy, 1),
                                         ir.CompositeExtract(zw, 0), ir.CompositeExtract(zw, 1));
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32:
        CheckWholeWords(format);
        // With one component this is a scalar, not a composite, just as in the 8-bit and 16-bit
        // cases; the loop below relies on that.
        unpacked = ir.LoadBufferF32(static_cast<int>(format.num_components), handle, address, flags);
        break;
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", format.data_format);
    }
    std::array<IR::Value, 4> components;
    for (u32 i = 0; i < 4; ++i) {
        // Missing components are filled so that the shuffle gets a full vector. A two-component
        // format gives (x, y, 0.0, 0.0) here, whatever the swizzle later selects.
        if (i >= format.num_components) {
            components[i] = ir.Imm32(0.0f);
            continue;
        }
        // A single component arrives as a scalar, from which nothing can be extracted.
        const IR::F32 value{format.num_components == 1 ? unpacked : ir.CompositeExtract(unpacked, i)};
        components[i] = Gcn::ApplyReadNumberConversion(ir, value, format.num_conversion);
    }
    const IR::Value loaded = ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
    // The selector values index this vector followed by the loaded one: 0 picks 0.0, 1 picks 1.0,
    // and 4 to 7 pick loaded components 0 to 3. Selectors 4, 5, 0, 1 therefore return (x, y, 0.0,
    // 1.0). Reordering these constants or the shuffle operands would break that mapping.
    const IR::Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    const AmdGpu::CompMapping s = format.swizzle;
    return ir.CompositeShuffle(constants, loaded, static_cast<u32>(s.r), static_cast<u32>(s.g), static_cast<u32>(s.b),
                               static_cast<u32>(s.a));
}

// Mirrors the load backwards: undo the swizzle, convert the numbers, then pack and write. The
// caller removes the typed store afterwards.
void StoreBufferFormat(IR::IREmitter& ir, const IR::Inst& inst, const FormatInfo& format) {
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const NumberFormat nf = format.num_format;
    // The swizzle describes memory to register, so a store needs the opposite direction to put
    // register components back in their memory positions.
    const AmdGpu::CompMapping inverse = format.swizzle.Inverse();
    const IR::Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
    const IR::Value texel =
        ir.CompositeShuffle(constants, inst.Arg(2), static_cast<u32>(inverse.r), static_cast<u32>(inverse.g),
                            static_cast<u32>(inverse.b), static_cast<u32>(inverse.a));
    std::array<IR::Value, 4> c;
    // Entries past the component count stay empty values, so the cases below must not use them and
    // pad with zero instead.
    for (u32 i = 0; i < format.num_components && i < 4; ++i) {
        c[i] = IR::ApplyWriteNumberConversion(ir, IR::F32{ir.CompositeExtract(texel, i)}, format.num_conversion);
    }
    const IR::Value zero = ir.Imm32(0.0f);
    switch (format.data_format) {
    case DataFormat::FormatInvalid:
        return;
    case DataFormat::Format8:
        // The pack operation wants four components; the zeros land in upper bytes that the
        // narrowing to 8 bits discards, and one byte is written, leaving its neighbours alone.
        ir.StoreBufferU8(handle, address,
                         IR::U8{ir.UConvert(8, ir.Pack4x8(nf, ir.CompositeConstruct(c[0], zero, zero, zero)))}, flags);
        return;
    case DataFormat::Format16:
        ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, ir.Pack2x16(nf, ir.CompositeConstruct(c[0], zero)))},
                          flags);
        return;
    case DataFormat::Format8_8:
        ir.StoreBufferU16(handle, address,
                          IR::U16{ir.UConvert(16, ir.Pack4x8(nf, ir.CompositeConstruct(c[0], c[1], zero, zero)))},
                          flags);
        return;
    case DataFormat::Format16_16:
        ir.StoreBufferU32(1, handle, address, ir.Pack2x16(nf, ir.CompositeConstruct(c[0], c[1])), flags);
        return;
    case DataFormat::Format10_11_11:
        ir.StoreBufferU32(1, handle, address, ir.Pack10_11_11(nf, ir.CompositeConstruct(c[0], c[1], c[2])), flags);
        return;
    case DataFormat::Format2_10_10_10:
        ir.StoreBufferU32(1, handle, address, ir.Pack2_10_10_10(nf, ir.CompositeConstruct(c[0], c[1], c[2], c[3])),
                          flags);
        return;
    case DataFormat::Format8_8_8_8:
        ir.StoreBufferU32(1, handle, address, ir.Pack4x8(nf, ir.CompositeConstruct(c[0], c[1], c[2], c[3])), flags);
        return;
    case DataFormat::Format16_16_16_16: {
        const IR::U32 xy = ir.Pack2x16(nf, ir.CompositeConstruct(c[0], c[1]));
        const IR::U32 zw = ir.Pack2x16(nf, ir.CompositeConstruct(c[2], c[3]));
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(xy, zw), flags);
        return;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32: {
        CheckWholeWords(format);
        const u32 n = format.num_components;
        // The span stops at n so that no empty entry of c enters the composite; a single component
        // is passed as the bare scalar.
        const IR::Value value = n == 1 ? c[0] : ir.CompositeConstruct(std::span<const IR::Value>{c.data(), n});
        ir.StoreBufferF32(static_cast<int>(n), handle, address, value, flags);
        return;
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", format.data_format);
    }
}

// The buffer argument must already be an immediate index into the shader's buffer list. The format
// is read from the descriptor now and fixed into the emitted code, so that code fits just
// descriptors with the same format and swizzle.
void LowerBufferFormatInst(IR::IREmitter& ir, IR::Inst& inst, const Info& info) {
    const AmdGpu::Buffer buffer = info.buffers[inst.Arg(0).U32()].GetSharp(info);
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    DataFormat data_format;
    NumberFormat num_format;
    AmdGpu::CompMapping swizzle{};
    // A format carried by the instruction takes precedence over the descriptor's, and its
    // components then map straight through, ignoring the descriptor's swizzle.
    if (flags.inst_data_fmt != DataFormat::FormatInvalid) {
        data_format = flags.inst_data_fmt;
        num_format = flags.inst_num_fmt;
        swizzle.array = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
                         AmdGpu::CompSwizzle::Alpha};
    } else {
        data_format = static_cast<DataFormat>(buffer.data_format.Value());
        num_format = static_cast<NumberFormat>(buffer.num_format.Value());
        swizzle = buffer.RawDstSelect();
    }
    FormatInfo format{};
    format.data_format = AmdGpu::RemapDataFormat(data_format);
    // This and the next two calls take the formats from before remapping, since they work out what
    // the remapping has to make up for. The component count below instead uses the remapped data
    // format, which the switches go by.
    format.num_format = AmdGpu::RemapNumberFormat(num_format, data_format);
    format.swizzle = AmdGpu::RemapSwizzle(data_format, swizzle);
    format.num_conversion = AmdGpu::MapNumberConversion(num_format, data_format);
    format.num_components = AmdGpu::NumComponents(format.data_format);

    // Without a format there is nothing to decode: a load becomes four zeros, even where a
    // selector would have asked for 1.0, and a store is dropped.
    if (format.data_format == DataFormat::FormatInvalid) {
        LOG_WARNING(Render_Recompiler, "Skipping lowering for null buffer sharp");
        if (IsBufferFormatLoad(inst)) {
            inst.ReplaceUsesWith(
                ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)));
        } else {
            inst.Invalidate();
        }
        return;
    }
    if (IsBufferFormatLoad(inst)) {
        inst.ReplaceUsesWith(LoadBufferFormat(ir, inst, format));
    } else {
        StoreBufferFormat(ir, inst, format);
        // Comes after the lowering, which still reads the handle, address, value and flags from
        // this instruction. A store has no uses to redirect, so it must be removed itself or the
        // typed access would remain.
        inst.Invalidate();
    }
}

} // namespace

bool LowerBufferFormatToRaw(IR::Program& program) {
    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadBufferFormatF32 && op != Opcode::StoreBufferFormatF32) {
                continue;
            }
            // New instructions are inserted at the typed access, so they keep its place among
            // other memory accesses and a loaded value is defined ahead of its users.
            IR::IREmitter ir{*block, IR::Block::InstructionList::s_iterator_to(inst)};
            LowerBufferFormatInst(ir, inst, *program.info);
            // Set for null buffers too, since their loads are replaced and their stores removed.
            changed = true;
        }
    }
    return changed;
}

} // namespace Shader::Optimization
