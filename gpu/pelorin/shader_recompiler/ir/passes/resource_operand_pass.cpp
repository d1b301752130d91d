// Resource operand rewriting: bound buffer and image instructions get the operands the SPIR-V
// back end uses directly (element addresses, host coordinates, levels and samples), and accesses
// to the global data share become accesses of its buffer binding.
#include <array>
#include <vector>

#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/resource_operands.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/ir/write_conversion.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// Component 0 is the index, 1 the offset and 2 the scalar offset. Taking the construct's operand
// directly, instead of emitting an extract, keeps constants visible as immediates, which the short
// path of CalculateBufferAddress tests for.
U32 GetBufferAddressComponent(const Inst* inst, u32 comp) {
    const Inst* const address = inst->Arg(1).TryInst();
    ASSERT_MSG(address != nullptr && address->GetOpcode() == Opcode::CompositeConstructU32x3,
               "Buffer address of {} is not an (index, offset, scalar offset) vector", inst->GetOpcode());
    return U32{address->Arg(comp)};
}

// Computes the byte address and scales it down to an index of elements of 1 << shift bytes. With
// stride 16, index 3, an instruction offset of 4 and 32-bit elements: 3 * 16 + 4 = 52 bytes, which
// is element 13.
U32 CalculateBufferAddress(IREmitter& ir, const Inst* inst, const Info& info, const AmdGpu::Buffer& buffer,
                           u32 stride) {
    const auto flags = inst->Flags<BufferInstInfo>();
    // Log2 of the element size in bytes. Zero leaves a byte address, as for ReadConstBuffer and
    // for formats the switch below does not list.
    u32 shift = 0;
    switch (inst->GetOpcode()) {
    case Opcode::ReadConstBuffer:
        break;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32: {
        // A format given by the instruction takes precedence over the one in the descriptor.
        const AmdGpu::DataFormat format = AmdGpu::RemapDataFormat(
            flags.inst_data_fmt != AmdGpu::DataFormat::FormatInvalid
                ? flags.inst_data_fmt.Value()
                : static_cast<AmdGpu::DataFormat>(buffer.data_format.Value()));
        // Formats of four bytes and more are addressed in dwords, even the 16-byte one; the
        // two-byte formats in halfwords.
        switch (format) {
        case AmdGpu::DataFormat::Format32:
        case AmdGpu::DataFormat::Format16_16:
        case AmdGpu::DataFormat::Format10_11_11:
        case AmdGpu::DataFormat::Format2_10_10_10:
        case AmdGpu::DataFormat::Format8_8_8_8:
        case AmdGpu::DataFormat::Format32_32:
        case AmdGpu::DataFormat::Format16_16_16_16:
        case AmdGpu::DataFormat::Format32_32_32:
        case AmdGpu::DataFormat::Format32_32_32_32:
            shift = 2;
            break;
        case AmdGpu::DataFormat::Format16:
        case AmdGpu::DataFormat::Format8_8:
            shift = 1;
            break;
        default:
            break;
        }
        break;
    }
    default:
        shift = Optimization::RawBufferShift(inst->GetOpcode());
        break;
    }
    const u32 mask = (1u << shift) - 1;
    const U32 c0 = GetBufferAddressComponent(inst, 0);
    const U32 c1 = GetBufferAddressComponent(inst, 1);
    const U32 c2 = GetBufferAddressComponent(inst, 2);
    const bool swizzled = buffer.swizzle_enable != 0;
    const bool thread_id = buffer.add_tid_enable != 0;
    // Short path: when only the index varies, the whole sum can be formed in elements, with no
    // shift at run time. It needs a stride that is a multiple of the element size, else dividing
    // the stride first would lose bytes.
    if (flags.index_enable && !flags.voffset_enable && c2.IsImmediate() && !swizzled && !thread_id &&
        (stride & mask) == 0) {
        // The two constants are tested as a sum, so 2 + 2 passes for 32-bit elements although
        // neither does alone. For the example above this path emits 3 * 4 + 1 = 13; an unaligned
        // sum falls through to the general path.
        const u32 fixed = flags.inst_offset + c2.U32();
        if ((fixed & mask) == 0) {
            return U32{ir.IAdd(ir.IMul(c0, ir.Imm32(stride >> shift)), ir.Imm32(fixed >> shift))};
        }
    }
    // Without index_enable component 0 means nothing for the address and counts as zero.
    U32 index = flags.index_enable ? U32{ir.IAdd(ir.Imm32(0u), c0)} : ir.Imm32(0u);
    if (thread_id) {
        ASSERT_MSG(info.hw_stage == HwStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        // The lane number is added to the index and so is multiplied by the stride: each lane gets
        // a record of its own.
        index = U32{ir.IAdd(index, ir.LaneId())};
    }
    const U32 inst_offset = ir.Imm32(static_cast<u32>(flags.inst_offset));
    U32 address;
    if (!swizzled) {
        U32 offset = U32{ir.IAdd(inst_offset, c2)};
        if (flags.voffset_enable) {
            offset = U32{ir.IAdd(offset, c1)};
        }
        address = U32{ir.IAdd(ir.IMul(index, ir.Imm32(stride)), offset)};
    } else {
        // Records are interleaved in groups of index_stride, element_size bytes at a time; the
        // scalar offset moves the whole pattern and is added after it, unscaled.
        const U32 offset = flags.voffset_enable ? U32{ir.IAdd(inst_offset, c1)} : inst_offset;
        // Both descriptor fields are exponents: 0 stands for groups of 8 records and elements of 2
        // bytes, and each step doubles them.
        const U32 index_stride = ir.Imm32(8u << buffer.index_stride);
        const U32 element_size = ir.Imm32(2u << buffer.element_size);
        // Example with stride 16, groups of 8, elements of 4 bytes, index 10 and offset 6: the
        // index splits into group 1, record 2, and the offset into element 1, byte 2. The block is
        // 1 * 16 + 1 * 4 = 20, and the address 20 * 8 + 2 * 4 + 2 = 170.
        const U32 index_msb = ir.IDiv(index, index_stride);
        const U32 index_lsb = ir.IMod(index, index_stride);
        const U32 offset_msb = ir.IDiv(offset, element_size);
        const U32 offset_lsb = ir.IMod(offset, element_size);
        const U32 block = U32{ir.IAdd(ir.IMul(index_msb, ir.Imm32(stride)), ir.IMul(offset_msb, element_size))};
        const U32 swizzled_offset{
            ir.IAdd(ir.IAdd(ir.IMul(block, index_stride), ir.IMul(index_lsb, element_size)), offset_lsb)};
        address = U32{ir.IAdd(swizzled_offset, c2)};
    }
    if (shift != 0) {
        // Comes last, on the complete byte address, so that the low bits of every term take part
        // in the sum before they are dropped.
        address = U32{ir.ShiftRightLogical(address, ir.Imm32(shift))};
    }
    return address;
}

// Alpha is linear already and passes through unchanged.
Value ApplyForceDegamma(IREmitter& ir, const Value& color) {
    std::array<Value, 4> components;
    for (u32 i = 0; i < 3; ++i) {
        components[i] = Gcn::ApplyGammaToLinear(ir, F32{ir.CompositeExtract(color, i)});
    }
    components[3] = ir.CompositeExtract(color, 3);
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

} // namespace Shader::IR

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using AmdGpu::ImageType;

// New instructions go directly in front of `inst`, so they follow the definitions of its operands
// and precede the users of its result.
IR::IREmitter EmitterBefore(IR::Inst& inst) {
    return IR::IREmitter{*inst.GetParent(), IR::Block::InstructionList::s_iterator_to(inst)};
}

/// Component `i` of a vector operand: the construct's operand when it is one, else an extract.
IR::Value Component(IR::IREmitter& ir, const IR::Value& vector, u32 i) {
    // Besides saving an extract, this lets callers see constants: packed sample offsets and a zero
    // mip level are recognised by being immediates. `i` must lie within the construct.
    if (const IR::Inst* const inst = vector.TryInst()) {
        switch (inst->GetOpcode()) {
        case Opcode::CompositeConstructU32x2:
        case Opcode::CompositeConstructU32x3:
        case Opcode::CompositeConstructU32x4:
        case Opcode::CompositeConstructF32x2:
        case Opcode::CompositeConstructF32x3:
        case Opcode::CompositeConstructF32x4:
            return inst->Arg(i);
        default:
            break;
        }
    }
    return ir.CompositeExtract(vector, i);
}

// A composite needs at least two components, so a single value is passed on as a scalar.
IR::Value Vector(IR::IREmitter& ir, std::span<const IR::Value> values) {
    return values.size() == 1 ? values[0] : ir.CompositeConstruct(values);
}

/// (0.0, 1.0, 0.0, 0.0): what the Zero and One selectors pick from a shuffle.
IR::Value SelectorConstants(IR::IREmitter& ir) {
    return ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
}

// The shuffle numbers its sources in one row: 0 to 3 pick from the constants and 4 to 7 from the
// texel. Selector 1 therefore gives 1.0 and selector 4 the texel's first component.
IR::Value Swizzle(IR::IREmitter& ir, const IR::Value& texel, AmdGpu::CompMapping mapping) {
    return ir.CompositeShuffle(SelectorConstants(ir), texel, static_cast<u32>(mapping.r), static_cast<u32>(mapping.g),
                               static_cast<u32>(mapping.b), static_cast<u32>(mapping.a));
}

bool IsMsaa(ImageType view) {
    return view == ImageType::Color2DMsaa || view == ImageType::Color2DMsaaArray;
}

// Color2DMsaaArray is absent because PatchImageSampleArgs, the one caller, stops at that view
// before it asks.
bool IsArray(ImageType view) {
    return view == ImageType::Color1DArray || view == ImageType::Color2DArray;
}

// Turns a raw sample into a host image operation. The address registers are packed: an operand
// that is not present takes no register, so each position depends on those before it. `n` is the
// next unread register, and the order must stay offsets, bias, depth reference, derivatives,
// coordinates, then level or level clamp. Moving a read, or skipping an increment, shifts
// everything behind it.
void PatchImageSampleArgs(IR::Inst& inst, const Info& info, const ImageResource& res, const AmdGpu::Image& image) {
    IR::IREmitter ir = EmitterBefore(inst);
    auto flags = inst.Flags<IR::TextureInstInfo>();
    const IR::Value binding = inst.Arg(0);
    // The binding operand holds two indices: the sampler in the high 16 bits and the image in the
    // low 16. 0x00020005 is sampler 2 with image 5.
    const AmdGpu::Sampler sampler = info.samplers[binding.U32() >> 16].GetSharp(info);
    const ImageType view = image.GetViewType(res.is_array);

    const auto reg = [&](u32 i) -> IR::Value {
        // Registers 0 to 11 lie four each in operands 2 to 4, and register 12 is operand 5 by
        // itself. Register 6 is component 2 of operand 3.
        if (i < 12) {
            return Component(ir, inst.Arg(2 + i / 4), i % 4);
        }
        ASSERT_MSG(i == 12, "Image address register {} past the last", i);
        return inst.Arg(5);
    };
    u32 n = 0;

    IR::Value offsets{};
    if (flags.has_offset) {
        // Offsets apply to the axes within a layer or face, so array views take no more than their
        // plain counterparts.
        u32 count = 0;
        switch (view) {
        case ImageType::Color1D:
        case ImageType::Color1DArray:
            count = 1;
            break;
        case ImageType::Color2D:
        case ImageType::Cube:
        case ImageType::Color2DArray:
        case ImageType::Color2DMsaa:
            count = 2;
            break;
        case ImageType::Color3D:
            count = 3;
            break;
        default:
            UNREACHABLE_MSG("Sample offsets on image view type {}", ImageTypeName(view));
        }
        const IR::Value packed_reg = reg(0);
        std::array<IR::Value, 3> parts;
        if (packed_reg.IsImmediate()) {
            const u32 packed = static_cast<u32>(packed_reg.RawPayload());
            for (u32 c = 0; c < count; ++c) {
                // Each offset is a signed six-bit field at the start of its own byte. The left
                // shift brings the field's sign bit to bit 31 and the arithmetic right shift
                // extends it: for a packed value of 0x3F, the first field becomes 0xFC000000 and
                // then -1.
                const s32 field = static_cast<s32>(packed << (26 - 8 * c)) >> 26;
                parts[c] = ir.Imm32(field);
            }
        } else {
            // Address registers are floats here, so an offset word known only at run time arrives
            // behind a bit cast; the integer under it is what holds the fields.
            IR::Inst* const cast = packed_reg.Inst();
            ASSERT_MSG(cast->GetOpcode() == Opcode::BitCastF32U32, "Packed sample offsets made by {}",
                       cast->GetOpcode());
            const IR::U32 packed{cast->Arg(0)};
            for (u32 c = 0; c < count; ++c) {
                // Same fields as in the constant case; the final argument asks for sign extension.
                parts[c] = ir.BitFieldExtract(packed, ir.Imm32(8 * c), ir.Imm32(6u), true);
            }
        }
        offsets = Vector(ir, std::span<const IR::Value>{parts.data(), count});
        // However many axes there are, the offsets share one register.
        n = 1;
    }
    // Bias is read before the depth reference because both advance `n`. A value left empty marks
    // an operand the sample does not have.
    const IR::F32 bias = flags.has_bias ? IR::F32{reg(n++)} : IR::F32{};
    const IR::F32 dref = flags.is_depth ? IR::F32{reg(n++)} : IR::F32{};
    IR::Value dx{};
    IR::Value dy{};
    if (flags.has_derivatives) {
        // Derivatives exist per axis of the surface: array layers have none, and a cube has two.
        const u32 dims = view == ImageType::Color1D || view == ImageType::Color1DArray ? 1
                         : view == ImageType::Color3D                                   ? 3
                                                                                        : 2;
        std::array<IR::Value, 3> x;
        std::array<IR::Value, 3> y;
        for (u32 d = 0; d < dims; ++d) {
            // All x derivatives come before the y ones. For a 2D view with nothing in front,
            // registers 0 and 1 are dx, 2 and 3 are dy, and the coordinates start at 4.
            x[d] = reg(n + d);
            y[d] = reg(n + dims + d);
        }
        dx = Vector(ir, std::span<const IR::Value>{x.data(), dims});
        dy = Vector(ir, std::span<const IR::Value>{y.data(), dims});
        n += 2 * dims;
    }

    const bool msaa = IsMsaa(view);
    // Either the sampler or the instruction can ask for texel coordinates.
    const bool unnormalized = sampler.force_unnormalized || flags.is_unnormalized;
    IR::Value dimensions{};
    // The size is needed only to convert between the two kinds of coordinate. A multisampled image
    // is fetched by texel and must scale normalized ones up; any other is sampled with normalized
    // ones and must scale texel ones down. When both flags agree there is nothing to convert, and
    // `dimensions` stays empty.
    if (msaa != unnormalized) {
        dimensions = ir.ImageQueryDimension(binding, ir.Imm32(0u), ir.Imm1(false), flags);
    }
    u32 num_coords = 0;
    switch (view) {
    case ImageType::Color3D:
    case ImageType::Cube:
    case ImageType::Color2DArray:
        num_coords = 3;
        break;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa:
        num_coords = 2;
        break;
    case ImageType::Color1D:
        num_coords = 1;
        break;
    default:
        UNREACHABLE_MSG("Sampling image view type {}", ImageTypeName(view));
    }
    std::array<IR::Value, 3> coords;
    for (u32 d = 0; d < num_coords; ++d) {
        const IR::F32 coord{reg(n + d)};
        // The layer of an array view is an index in every mode.
        const bool layer = IsArray(view) && d == num_coords - 1;
        // Already in texels: only the conversion to an integer for the fetch remains.
        if (msaa && unnormalized) {
            coords[d] = ir.ConvertFToU(32, coord);
        } else if (msaa) {
            const IR::F32 size{ir.ConvertUToF(32, 32, Component(ir, dimensions, d))};
            // A coordinate of 0.25 on an axis of 1920 texels becomes texel 480.
            coords[d] = ir.ConvertFToU(32, ir.FPMul(coord, size));
        } else if (unnormalized && !layer) {
            const IR::F32 size{ir.ConvertUToF(32, 32, Component(ir, dimensions, d))};
            // The reverse: texel position 480 of 1920 becomes 0.25.
            coords[d] = ir.FPDiv(coord, size);
        } else {
            coords[d] = coord;
        }
    }
    const IR::Value coordinates = Vector(ir, std::span<const IR::Value>{coords.data(), num_coords});
    n += num_coords;

    // Level and level clamp are read from the same place behind the coordinates, so at most one
    // may be present.
    ASSERT_MSG(!(flags.has_lod && flags.has_lod_clamp), "Sample with both an explicit level and a level clamp");
    bool explicit_lod = false;
    IR::F32 lod{};
    // An explicit level takes a register, while a forced level 0 is a constant and takes none.
    if (flags.has_lod) {
        lod = IR::F32{reg(n++)};
        explicit_lod = true;
    } else if (flags.force_level0) {
        lod = ir.Imm32(0.0f);
        explicit_lod = true;
    }
    const IR::F32 lod_clamp = flags.has_lod_clamp ? IR::F32{reg(n)} : IR::F32{};

    IR::Value texel;
    // Must be tested first: SPIR-V has no sampling of multisampled images, and the coordinates are
    // integers by now, fit only for a fetch. Sample 0 is read.
    if (msaa) {
        texel = ir.ImageRead(binding, coordinates, {}, ir.Imm32(0u), flags);
    } else if (flags.is_gather) {
        texel = flags.is_depth ? ir.ImageGatherDref(binding, coordinates, offsets, dref, flags)
                               : ir.ImageGather(binding, coordinates, offsets, flags);
    } else if (flags.has_derivatives) {
        texel = ir.ImageGradient(binding, coordinates, dx, dy, offsets, lod_clamp, flags);
    } else if (flags.is_depth) {
        // Explicit and implicit level are separate host operations; a bias goes only with the
        // implicit one.
        texel = explicit_lod ? ir.ImageSampleDrefExplicitLod(binding, coordinates, dref, lod, offsets, flags)
                             : ir.ImageSampleDrefImplicitLod(binding, coordinates, dref, bias, offsets, flags);
    } else {
        texel = explicit_lod ? ir.ImageSampleExplicitLod(binding, coordinates, lod, offsets, flags)
                             : ir.ImageSampleImplicitLod(binding, coordinates, bias, offsets, flags);
    }
    // The number conversion precedes the gamma step, which expects the component values the guest
    // format stands for.
    texel = Gcn::ApplyReadNumberConversionVec4(ir, texel, image.GetNumberConversion());
    if (sampler.force_degamma) {
        const AmdGpu::DataFormat format = image.GetDataFmt();
        // Sampling an sRGB format already yields linear values, and a second conversion would
        // darken them. The three block formats have no sRGB variant, so for them the number format
        // alone does not count as one.
        const bool stored_srgb = image.GetNumberFmt() == AmdGpu::NumberFormat::Srgb &&
                                 format != AmdGpu::DataFormat::FormatBc4 && format != AmdGpu::DataFormat::FormatBc5 &&
                                 format != AmdGpu::DataFormat::FormatBc6;
        if (!stored_srgb) {
            texel = IR::ApplyForceDegamma(ir, texel);
        }
    }
    inst.ReplaceUsesWith(texel);
}

/// The lane count a shader adds to an append or consume result: the set bits of one half of the
/// ballot of `exec` below the current lane, plus an addend. `exec` empty skips the ballot check.
const IR::Inst* LaneCount(const IR::Value& value, bool high, const IR::Value& exec) {
    // Walks from the count back to the ballot: MaskedBitCount32 over one half of the unpacked
    // 64-bit mask. The half extracted and the count's own `high` operand must agree. Null means
    // that some link differs.
    const IR::Inst* const count = value.TryInst();
    if (count == nullptr || count->GetOpcode() != Opcode::MaskedBitCount32 || !count->Arg(2).IsImmediate() ||
        count->Arg(2).U1() != high) {
        return nullptr;
    }
    const IR::Inst* const extract = count->Arg(0).TryInst();
    if (extract == nullptr || extract->GetOpcode() != Opcode::CompositeExtractU32x2 || !extract->Arg(1).IsImmediate() ||
        extract->Arg(1).U32() != (high ? 1u : 0u)) {
        return nullptr;
    }
    const IR::Inst* const unpack = extract->Arg(0).TryInst();
    if (unpack == nullptr || unpack->GetOpcode() != Opcode::UnpackUint2x32) {
        return nullptr;
    }
    const IR::Inst* const ballot = unpack->Arg(0).TryInst();
    if (ballot == nullptr || ballot->GetOpcode() != Opcode::Ballot) {
        return nullptr;
    }
    // `exec` is compared only for the low half; for the high half the argument plays no part.
    if (!high && ballot->Arg(0) != exec) {
        return nullptr;
    }
    return count;
}

bool IsAddOrSub(const IR::Inst* inst) {
    return inst->GetOpcode() == Opcode::IAdd32 || inst->GetOpcode() == Opcode::ISub32;
}

/// The only IAdd32/ISub32 among the users of `inst`.
IR::Inst* SingleAddUser(const IR::Inst& inst) {
    // Users of other kinds are passed over. Two additions are refused because the lane count could
    // then sit in either of them.
    IR::Inst* found = nullptr;
    for (const IR::Use& use : inst.Uses()) {
        if (IsAddOrSub(use.user)) {
            ASSERT_MSG(found == nullptr, "Append or consume offset used by several additions");
            found = use.user;
        }
    }
    ASSERT_MSG(found != nullptr, "Append or consume offset without the lane count added");
    return found;
}

/// The append or consume result already is the lane's own slot on the host, where the atomic runs
/// once per lane: the count of lanes below the current one that the shader adds is taken out.
void RemoveAppendBufferLaneOffset(IR::Inst& inst) {
    // Handles the lane count in three places: added to the result, added after a constant step, or
    // with the result itself fed in as the starting value of the count. Each recognised shape
    // loses the count, and users of any other kind are left alone. An addition of unknown shape
    // fails an assertion, as leaving it would count lanes twice.
    const bool append = inst.GetOpcode() == Opcode::DataAppend;
    const IR::Value exec = inst.Arg(1);
    const IR::Value result{&inst};
    // A copy, because the edits below alter use lists: replacing a count by the result adds uses
    // to the very list being walked.
    const std::vector<IR::Use> uses{inst.Uses().begin(), inst.Uses().end()};
    for (const IR::Use& use : uses) {
        IR::Inst* const user = use.user;
        if (IsAddOrSub(user)) {
            const u32 other = use.operand == 0 ? 1 : 0;
            IR::Inst* checked_inst = user;
            u32 checked = other;
            const IR::Value w = user->Arg(other);
            // A constant means the program first steps the result by one, so the lane count is to
            // be found in the next addition down the chain.
            if (w.IsImmediate()) {
                const u32 constant = w.U32();
                ASSERT_MSG(constant == 1 || (!append && constant == 0xFFFFFFFFu),
                           "Unexpected constant offset {} to DataConsume result", static_cast<s32>(constant));
                checked_inst = SingleAddUser(*user);
                // In that addition, the operand that is not the stepped result must be the lane
                // count.
                checked = checked_inst->Arg(0) == IR::Value{user} ? 1 : 0;
            }
            // A full lane count is two counts chained: the low half takes the high half's count as
            // its addend, and the high half starts from 0. Both links are verified before anything
            // changes.
            const IR::Inst* const low = LaneCount(checked_inst->Arg(checked), false, exec);
            ASSERT_MSG(low != nullptr, "Append or consume result offset by something other than the lane count");
            const IR::Inst* const high = LaneCount(low->Arg(1), true, {});
            ASSERT_MSG(high != nullptr && high->Arg(1).IsImmediate() && high->Arg(1).U32() == 0,
                       "Append or consume lane count of an unexpected form");
            // Zeroing the operand keeps the addition or subtraction and its other users' view of
            // it: for lane 3, slot + 3 becomes slot + 0. Only this use of the count changes.
            checked_inst->SetArg(checked, IR::Value{0u});
        } else if (user->GetOpcode() == Opcode::MaskedBitCount32) {
            // The third shape: the result is the addend of the high count, whose value is in turn
            // the addend of the low count.
            ASSERT_MSG(append, "Lane count over a DataConsume result");
            ASSERT_MSG(LaneCount(IR::Value{user}, true, {}) != nullptr && user->Arg(1) == result,
                       "DataAppend result counted by an unexpected lane count");
            IR::Inst* low = nullptr;
            // The high count must lead to exactly one low count, else it would be unclear which
            // value is the final slot.
            u32 counts = 0;
            for (const IR::Use& count_use : user->Uses()) {
                if (count_use.user->GetOpcode() == Opcode::MaskedBitCount32) {
                    low = count_use.user;
                    ++counts;
                }
            }
            ASSERT_MSG(counts == 1, "DataAppend high lane count used by {} lane counts", counts);
            ASSERT_MSG(LaneCount(IR::Value{low}, false, exec) == low && low->Arg(1) == IR::Value{user},
                       "DataAppend lane count of an unexpected form");
            // The low count is the result plus the lanes below, so without the lanes it is the
            // result itself.
            low->ReplaceUsesWith(result);
        }
    }
}

} // namespace

// Expects operand 0 to be the binding's index already. Run it once per instruction: it replaces
// the address vector in operand 1 with a scalar, and GetBufferAddressComponent would fail on that
// the next time.
void PatchBufferArgs(IR::Inst& inst, const Info& info) {
    const u32 binding = inst.Arg(0).U32();
    const AmdGpu::Buffer buffer = info.buffers[binding].GetSharp(info);
    // Constant buffer reads keep the address operand they have.
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    IR::IREmitter ir = EmitterBefore(inst);
    inst.SetArg(1, IR::CalculateBufferAddress(ir, &inst, info, buffer, buffer.stride));
}

// Queries stay as they are and samples go to PatchImageSampleArgs. For reads, writes and atomics
// the address vector is split by view type into coordinates and one further component, which is a
// sample number for multisampled views and otherwise a possible mip level.
void PatchImageArgs(IR::Inst& inst, const Info& info) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::ImageQueryDimensions || op == Opcode::ImageQueryLod) {
        return;
    }
    // The low half of the binding operand is the image index; the mask matters for samples, which
    // keep a sampler index above it.
    const ImageResource& res = info.images[inst.Arg(0).U32() & 0xFFFF];
    const AmdGpu::Image image = res.GetSharp(info);
    if (op == Opcode::ImageSampleRaw) {
        PatchImageSampleArgs(inst, info, res, image);
        return;
    }
    IR::IREmitter ir = EmitterBefore(inst);
    auto flags = inst.Flags<IR::TextureInstInfo>();
    const ImageType view = image.GetViewType(res.is_array);
    const IR::Value body = inst.Arg(1);
    const auto v = [&](u32 i) { return Component(ir, body, i); };
    IR::Value coords;
    IR::Value fourth;
    bool is_sample = false;
    switch (view) {
    // In each case `fourth` is the component right behind the coordinates, so its position moves
    // with their number.
    case ImageType::Color1D:
        coords = v(0);
        fourth = v(1);
        break;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
        coords = ir.CompositeConstruct(v(0), v(1));
        fourth = v(2);
        break;
    case ImageType::Color3D:
    case ImageType::Cube:
    case ImageType::Color2DArray:
        coords = ir.CompositeConstruct(v(0), v(1), v(2));
        fourth = v(3);
        break;
    case ImageType::Color2DMsaaArray:
        ASSERT_MSG(!flags.has_lod, "Level given for a multisampled array image");
        coords = ir.CompositeConstruct(v(0), v(1), v(2));
        fourth = v(3);
        is_sample = true;
        break;
    case ImageType::Color2DMsaa:
        coords = ir.CompositeConstruct(v(0), v(1));
        is_sample = true;
        if (flags.has_lod) {
            // With a level given, it sits between the coordinates and the sample number, which
            // moves from component 2 to 3. Multisampled images have a single level, so only a
            // constant 0 can be accepted.
            const IR::Value level = v(2);
            if (!level.IsImmediate() || level.U32() != 0) {
                UNREACHABLE_MSG("Encountered a _mip instruction with MSAA image, and mipid is non-zero");
            }
            LOG_WARNING(Render_Recompiler, "Encountered a _mip instruction with MSAA image, and mipid is 0, skipping LoD");
            // Cleared so that the flags no longer announce a level operand that is not passed on.
            flags.has_lod.Assign(false);
            fourth = v(3);
        } else {
            fourth = v(2);
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown image type {}", ImageTypeName(view));
    }
    // In the ConstantIndex mode the level is not passed as an operand, even when the instruction
    // gives one. An empty value stands for no level.
    const IR::U32 level = !is_sample && flags.has_lod && res.mip_fallback_mode != MipStorageFallbackMode::ConstantIndex
                              ? IR::U32{fourth}
                              : IR::U32{};
    const IR::U32 sample = is_sample ? IR::U32{fourth} : IR::U32{};

    if (op == Opcode::ImageRead) {
        IR::Value texel = ir.ImageRead(inst.Arg(0), coords, level, sample, flags);
        // For an image the program also writes, the descriptor's component mapping is applied here
        // in the shader, before the number conversion works on the components.
        if (res.is_written) {
            texel = Swizzle(ir, texel, image.DstSelect());
        }
        texel = Gcn::ApplyReadNumberConversionVec4(ir, texel, image.GetNumberConversion());
        inst.ReplaceUsesWith(texel);
        return;
    }
    // Writes and atomics are edited in place, unlike reads, so the local copy of the flags has to
    // be stored back for the cleared level flag to take effect.
    inst.SetFlags(flags);
    inst.SetArg(1, coords);
    // Atomics need no more than the coordinates; their data operands are left as they are.
    if (op != Opcode::ImageWrite) {
        return;
    }
    // Either operand may be empty: a multisampled view never has a level, and other views have no
    // sample.
    inst.SetArg(2, level);
    inst.SetArg(3, sample);
    IR::Value texel = inst.Arg(4);
    if (res.is_written) {
        // The inverse mapping puts each component where a later read through DstSelect finds it
        // again. With red and blue exchanged by the descriptor, they are exchanged on the way in
        // too.
        texel = Swizzle(ir, texel, image.DstSelect().Inverse());
    }
    inst.SetArg(4, IR::ApplyWriteNumberConversionVec4(ir, texel, image.GetNumberConversion()));
}

// Describes the data share as a written buffer, registers it and re-expresses the access on that
// binding. The program has no descriptor for it, which is why the resource is filled in by hand.
// Accesses start out as 32-bit, and the cases for other widths add their type to the binding.
void PatchGlobalDataShareAccess(IR::Inst& inst, Descriptors& descriptors) {
    BufferResource gds{};
    gds.sharp_fetch.summary = SharpSummary::MultiLoad;
    gds.used_types = IR::Type::U32;
    gds.buffer_type = BufferType::GdsBuffer;
    gds.is_written = true;
    gds.post_op = SharpFetchPostOp::None;
    const u32 index = descriptors.Add(gds);
    // Taken after Add, which may change the list, and needed by the cases below to widen
    // `used_types`.
    BufferResource& binding = descriptors.info.buffers[index];
    const IR::Value handle{index};
    // No addressing flags are set, since the addresses formed below are element indices and do not
    // go through CalculateBufferAddress.
    const IR::BufferInstInfo none{};
    IR::IREmitter ir = EmitterBefore(inst);

    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        // Has to run while the instruction still has its uses: it finds the lane count through
        // them, and ReplaceUsesWith below moves them away.
        RemoveAppendBufferLaneOffset(inst);
        // Passed on unshifted, unlike the byte addresses of the shared accesses further down.
        const IR::Value counter = inst.Arg(0);
        // The counter's value before the atomic becomes the result. Starting from 7, two appending
        // lanes receive 7 and 8, distinct slots without any lane count.
        const IR::Value old = op == Opcode::DataAppend ? ir.BufferAtomicIAdd(handle, counter, ir.Imm32(1u), none)
                                                       : ir.BufferAtomicISub(handle, counter, ir.Imm32(1u), none);
        inst.ReplaceUsesWith(old);
        return;
    }

    const IR::U32 address{inst.Arg(0)};
    // Turns the byte address into an index for the access width: address 24 is halfword 12, dword
    // 6 or 64-bit element 3. The shift must match the width of the operation it is passed to.
    const auto at = [&](u32 shift) { return ir.ShiftRightLogical(address, ir.Imm32(shift)); };
    // A function rather than a value, so that operand 1 is read only in the cases that have data.
    const auto data = [&inst] { return inst.Arg(1); };
    switch (op) {
    case Opcode::LoadSharedU16:
        // Needed beside the U32 set at the start, so that the binding also offers a 16-bit view.
        binding.used_types |= IR::Type::U16;
        inst.ReplaceUsesWith(ir.LoadBufferU16(handle, at(1), none));
        return;
    case Opcode::LoadSharedU32:
        inst.ReplaceUsesWith(ir.LoadBufferU32(1, handle, at(2), none));
        return;
    case Opcode::LoadSharedU64:
        binding.used_types |= IR::Type::U64;
        inst.ReplaceUsesWith(ir.LoadBufferU64(handle, at(3), none));
        return;
    case Opcode::WriteSharedU16:
        binding.used_types |= IR::Type::U16;
        ir.StoreBufferU16(handle, at(1), IR::U16{data()}, none);
        // A write has no result to replace, so the old instruction is removed explicitly, and only
        // after its data operand has been taken for the store.
        inst.Invalidate();
        return;
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, at(2), data(), none);
        inst.Invalidate();
        return;
    case Opcode::WriteSharedU64:
        binding.used_types |= IR::Type::U64;
        ir.StoreBufferU64(handle, at(3), IR::U64{data()}, none);
        inst.Invalidate();
        return;
    case Opcode::SharedAtomicIAdd32:
        inst.ReplaceUsesWith(ir.BufferAtomicIAdd(handle, at(2), data(), none));
        return;
    case Opcode::SharedAtomicIAdd64:
        // The emitter declares a 64-bit view of the binding only for U64 users.
        binding.used_types |= IR::Type::U64;
        inst.ReplaceUsesWith(ir.BufferAtomicIAdd(handle, at(3), IR::U64{data()}, none));
        return;
    case Opcode::SharedAtomicISub32:
        inst.ReplaceUsesWith(ir.BufferAtomicISub(handle, at(2), data(), none));
        return;
    case Opcode::SharedAtomicAnd32:
        inst.ReplaceUsesWith(ir.BufferAtomicAnd(handle, at(2), data(), none));
        return;
    case Opcode::SharedAtomicOr32:
        inst.ReplaceUsesWith(ir.BufferAtomicOr(handle, at(2), data(), none));
        return;
    case Opcode::SharedAtomicXor32:
        inst.ReplaceUsesWith(ir.BufferAtomicXor(handle, at(2), data(), none));
        return;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
        // Signed and unsigned minimum share one operation, and the opcode decides the flag; the
        // maximum below works alike.
        inst.ReplaceUsesWith(ir.BufferAtomicIMin(handle, at(2), data(), op == Opcode::SharedAtomicSMin32, none));
        return;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
        inst.ReplaceUsesWith(ir.BufferAtomicIMax(handle, at(2), data(), op == Opcode::SharedAtomicSMax32, none));
        return;
    case Opcode::SharedAtomicInc32:
        // Increment and decrement pass no data operand.
        inst.ReplaceUsesWith(ir.BufferAtomicInc(handle, at(2), none));
        return;
    case Opcode::SharedAtomicDec32:
        inst.ReplaceUsesWith(ir.BufferAtomicDec(handle, at(2), none));
        return;
    case Opcode::SharedAtomicCmpSwap32:
        // Operands 1 and 2 are handed over in the order they have in the shared instruction.
        inst.ReplaceUsesWith(ir.BufferAtomicCmpSwap(handle, at(2), data(), inst.Arg(2), none));
        return;
    default:
        // IsDataRingInstruction selects shared accesses by opcode range, so an opcode in that
        // range without a case above ends here. Supporting one means adding its case with the
        // matching shift and, for widths other than 32 bits, its type.
        UNREACHABLE_MSG("Unexpected opcode {}", op);
    }
}

} // namespace Shader::Optimization
