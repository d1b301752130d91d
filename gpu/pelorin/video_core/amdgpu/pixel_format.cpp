/*
 * Holds the per-format size tables and decides how a guest pixel format is read on the host. The
 * tables are built by constexpr functions and indexed by the numeric value of the data format. The
 * remapping functions work in pairs: RemapDataFormat with RemapSwizzle for the component order,
 * RemapNumberFormat with MapNumberConversion for the value. Both halves of a pair must be given
 * the guest's original format, because an already remapped one matches no case and the second half
 * would then do nothing. Nothing here changes after start-up, so the functions keep no state
 * between calls.
 */
#include "video_core/amdgpu/pixel_format.h"

#include "shim/common/assert.h"

namespace AmdGpu {

namespace {

// The array starts as zeros, so a format without a line here reports no components. The shared
// exponent of Format5_9_9_9 counts as a component, which makes four.
constexpr std::array<u32, NumDataFormats> MakeComponents() {
    std::array<u32, NumDataFormats> n{};
    using F = DataFormat;
    const auto set = [&n](F f, u32 count) { n[static_cast<u32>(f)] = count; };
    set(F::Format8, 1);
    set(F::Format16, 1);
    set(F::Format8_8, 2);
    set(F::Format32, 1);
    set(F::Format16_16, 2);
    set(F::Format10_11_11, 3);
    set(F::Format11_11_10, 3);
    set(F::Format10_10_10_2, 4);
    set(F::Format2_10_10_10, 4);
    set(F::Format8_8_8_8, 4);
    set(F::Format32_32, 2);
    set(F::Format16_16_16_16, 4);
    set(F::Format32_32_32, 3);
    set(F::Format32_32_32_32, 4);
    set(F::Format5_6_5, 3);
    set(F::Format1_5_5_5, 4);
    set(F::Format5_5_5_1, 4);
    set(F::Format4_4_4_4, 4);
    set(F::Format8_24, 2);
    set(F::Format24_8, 2);
    set(F::FormatX24_8_32, 2); // the X24 part holds no component
    set(F::FormatGB_GR, 3);
    set(F::FormatBG_RG, 3);
    set(F::Format5_9_9_9, 4);
    set(F::FormatBc1, 4);
    set(F::FormatBc2, 4);
    set(F::FormatBc3, 4);
    set(F::FormatBc4, 1);
    set(F::FormatBc5, 2);
    set(F::FormatBc6, 3);
    set(F::FormatBc7, 4);
    set(F::Format4_4, 2);
    set(F::Format6_5_5, 3);
    set(F::Format1, 1);
    set(F::Format1_Reversed, 1);
    set(F::Format32_As_8, 1);
    set(F::Format32_As_8_8, 2);
    set(F::Format32_As_32_32_32_32, 4);
    return n;
}

// These are storage sizes, so padding counts: FormatX24_8_32 takes 64 bits for its two components.
// The 32_As formats stay at 32 bits whatever their component count. The two subsampled formats are
// entered per texel, 16 bits each, although a pair of texels shares its 32 bits. A new data format
// needs a line here as well as in MakeComponents.
constexpr std::array<u32, NumDataFormats> MakeBitsPerBlock() {
    std::array<u32, NumDataFormats> n{};
    using F = DataFormat;
    const auto set = [&n](F f, u32 bits) { n[static_cast<u32>(f)] = bits; };
    set(F::Format8, 8);
    set(F::Format16, 16);
    set(F::Format8_8, 16);
    set(F::Format32, 32);
    set(F::Format16_16, 32);
    set(F::Format10_11_11, 32);
    set(F::Format11_11_10, 32);
    set(F::Format10_10_10_2, 32);
    set(F::Format2_10_10_10, 32);
    set(F::Format8_8_8_8, 32);
    set(F::Format32_32, 64);
    set(F::Format16_16_16_16, 64);
    set(F::Format32_32_32, 96);
    set(F::Format32_32_32_32, 128);
    set(F::Format5_6_5, 16);
    set(F::Format1_5_5_5, 16);
    set(F::Format5_5_5_1, 16);
    set(F::Format4_4_4_4, 16);
    set(F::Format8_24, 32);
    set(F::Format24_8, 32);
    set(F::FormatX24_8_32, 64);
    set(F::FormatGB_GR, 16);
    set(F::FormatBG_RG, 16);
    set(F::Format5_9_9_9, 32);
    set(F::FormatBc1, 64);
    set(F::FormatBc2, 128);
    set(F::FormatBc3, 128);
    set(F::FormatBc4, 64);
    set(F::FormatBc5, 128);
    set(F::FormatBc6, 128);
    set(F::FormatBc7, 128);
    set(F::FormatFmask8_S2_F1, 8);
    set(F::FormatFmask8_S4_F1, 8);
    set(F::FormatFmask8_S8_F1, 8);
    set(F::FormatFmask8_S2_F2, 8);
    set(F::FormatFmask8_S4_F2, 8);
    set(F::FormatFmask8_S4_F4, 8);
    set(F::FormatFmask16_S16_F1, 16);
    set(F::FormatFmask16_S8_F2, 16);
    set(F::FormatFmask32_S16_F2, 32);
    set(F::FormatFmask32_S8_F4, 32);
    set(F::FormatFmask32_S8_F8, 32);
    set(F::FormatFmask64_S16_F4, 64);
    set(F::FormatFmask64_S16_F8, 64);
    set(F::Format4_4, 8);
    set(F::Format6_5_5, 16);
    set(F::Format1, 1);
    set(F::Format1_Reversed, 1);
    set(F::Format32_As_8, 32);
    set(F::Format32_As_8_8, 32);
    set(F::Format32_As_32_32_32_32, 32);
    return n;
}

// Starts from the block sizes and corrects only the block-coded entries; for the other formats an
// element and a block are the same thing.
constexpr std::array<u32, NumDataFormats> MakeBitsPerElement() {
    auto n = MakeBitsPerBlock();
    using F = DataFormat;
    // The loop relies on the BC enumerators being consecutive, as IsBlockCoded does.
    for (u32 f = static_cast<u32>(F::FormatBc1); f <= static_cast<u32>(F::FormatBc7); ++f) {
        // A 128-bit block covers 4x4 texels: 128 / 16 = 8 bits each.
        n[f] = 8;
    }
    // BC1 and BC4 use 64-bit blocks: 64 / 16 = 4 bits per texel. This has to come after the loop,
    // which sets them to 8.
    n[static_cast<u32>(F::FormatBc1)] = 4;
    n[static_cast<u32>(F::FormatBc4)] = 4;
    return n;
}

// Shared by RemapNumberFormat and MapNumberConversion, so that a Unorm format read as Uint also
// gets the conversion back to Unorm. Mixed layouts such as Format8_24 do not count.
constexpr bool Is32BitPerComponent(DataFormat f) {
    return f == DataFormat::Format32 || f == DataFormat::Format32_32 || f == DataFormat::Format32_32_32 ||
           f == DataFormat::Format32_32_32_32;
}

} // namespace

// The initialisers are constant expressions, so the tables are filled before any dynamic
// initialisation runs and static objects elsewhere can read them.
const std::array<u32, NumDataFormats> NUM_COMPONENTS = MakeComponents();
const std::array<u32, NumDataFormats> BITS_PER_BLOCK = MakeBitsPerBlock();
const std::array<u32, NumDataFormats> BITS_PER_ELEMENT = MakeBitsPerElement();

// A value past the table gives 0, the same as a format of unknown size, so check the result before
// dividing by it.
u32 NumBitsPerBlock(DataFormat format) {
    const u32 index = static_cast<u32>(format);
    return index < NumDataFormats ? BITS_PER_BLOCK[index] : 0;
}

// Changing the data format alone would exchange the components; RemapSwizzle makes up for it on
// the same original format.
DataFormat RemapDataFormat(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    default:
        return format;
    }
}

// Scaled formats are read as plain integers and turned into floats in the shader. A format
// returned unchanged may still need a conversion: Ubnorm passes through here, yet
// MapNumberConversion answers UnormToUbnorm.
NumberFormat RemapNumberFormat(NumberFormat format, DataFormat data_format) {
    switch (format) {
    case NumberFormat::Unorm:
        return Is32BitPerComponent(data_format) ? NumberFormat::Uint : format;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data_format == DataFormat::Format8 ? NumberFormat::Uint : format;
    default:
        return format;
    }
}

CompMapping RemapSwizzle(DataFormat format, CompMapping swizzle) {
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // A one-component format has its value in red, so a selector asking for alpha is pointed
        // there. Other selectors are left as they are.
        for (auto& sel : swizzle.array) {
            if (sel == CompSwizzle::Alpha) {
                sel = CompSwizzle::Red;
            }
        }
        return swizzle;
    case DataFormat::Format11_11_10:
        // The three-component order is reversed and the fourth slot stays: red, green, blue, alpha
        // becomes blue, green, red, alpha.
        std::swap(swizzle.array[0], swizzle.array[2]);
        return swizzle;
    case DataFormat::Format10_10_10_2:
        // Two swaps reverse all four slots: red, green, blue, alpha becomes alpha, blue, green,
        // red.
        std::swap(swizzle.array[0], swizzle.array[3]);
        std::swap(swizzle.array[1], swizzle.array[2]);
        return swizzle;
    default:
        return swizzle;
    }
}

// Takes the number format as the guest gave it. Passing the result of RemapNumberFormat would lose
// the conversion, since Uint and Sint map to None.
NumberConversion MapNumberConversion(NumberFormat format, DataFormat data_format) {
    using F = DataFormat;
    switch (format) {
    case NumberFormat::Unorm:
        return Is32BitPerComponent(data_format) ? NumberConversion::Uint32ToUnorm : NumberConversion::None;
    case NumberFormat::Uscaled:
        return NumberConversion::UintToUscaled;
    case NumberFormat::Sscaled:
        return NumberConversion::SintToSscaled;
    case NumberFormat::SnormNz:
        // The scale of a normalised value depends on the component width, which the remapped Sint
        // no longer tells, so 8-bit and 16-bit formats need separate conversions.
        if (data_format == F::Format8 || data_format == F::Format8_8 || data_format == F::Format8_8_8_8) {
            return NumberConversion::Sint8ToSnormNz;
        }
        if (data_format == F::Format16 || data_format == F::Format16_16 || data_format == F::Format16_16_16_16) {
            return NumberConversion::Sint16ToSnormNz;
        }
        return NumberConversion::None;
    case NumberFormat::Srgb:
        // Of the sRGB formats only BC6 needs a shader step; the others are left to the host's own
        // sRGB handling.
        return data_format == F::FormatBc6 ? NumberConversion::SrgbToNorm : NumberConversion::None;
    case NumberFormat::Ubnorm:
        return NumberConversion::UnormToUbnorm;
    default:
        return NumberConversion::None;
    }
}

// The views point at string literals and stay valid for good. FMask formats and the ones from
// Format4_4 on have sizes in the tables but no name here, so they must not be passed to the fmt
// formatter.
std::string_view NameOf(DataFormat format) {
    switch (format) {
// Case label and string come from the same token, so the two cannot drift apart when an enumerator
// is renamed.
#define KQ_NAME(x)                                                                                                     \
    case DataFormat::x:                                                                                                \
        return #x;
        KQ_NAME(FormatInvalid)
        KQ_NAME(Format8)
        KQ_NAME(Format16)
        KQ_NAME(Format8_8)
        KQ_NAME(Format32)
        KQ_NAME(Format16_16)
        KQ_NAME(Format10_11_11)
        KQ_NAME(Format11_11_10)
        KQ_NAME(Format10_10_10_2)
        KQ_NAME(Format2_10_10_10)
        KQ_NAME(Format8_8_8_8)
        KQ_NAME(Format32_32)
        KQ_NAME(Format16_16_16_16)
        KQ_NAME(Format32_32_32)
        KQ_NAME(Format32_32_32_32)
        KQ_NAME(Format5_6_5)
        KQ_NAME(Format1_5_5_5)
        KQ_NAME(Format5_5_5_1)
        KQ_NAME(Format4_4_4_4)
        KQ_NAME(Format8_24)
        KQ_NAME(Format24_8)
        KQ_NAME(FormatX24_8_32)
        KQ_NAME(FormatGB_GR)
        KQ_NAME(FormatBG_RG)
        KQ_NAME(Format5_9_9_9)
        KQ_NAME(FormatBc1)
        KQ_NAME(FormatBc2)
        KQ_NAME(FormatBc3)
        KQ_NAME(FormatBc4)
        KQ_NAME(FormatBc5)
        KQ_NAME(FormatBc6)
        KQ_NAME(FormatBc7)
#undef KQ_NAME
    default:
        break;
    }
    UNREACHABLE_MSG("Unknown data format {}", static_cast<u32>(format));
}

// A new number format needs a case here before it can be logged, because the fmt formatter goes
// through this function.
std::string_view NameOf(NumberFormat format) {
    switch (format) {
    case NumberFormat::Unorm:
        return "Unorm";
    case NumberFormat::Snorm:
        return "Snorm";
    case NumberFormat::Uscaled:
        return "Uscaled";
    case NumberFormat::Sscaled:
        return "Sscaled";
    case NumberFormat::Uint:
        return "Uint";
    case NumberFormat::Sint:
        return "Sint";
    case NumberFormat::SnormNz:
        return "SnormNz";
    case NumberFormat::Float:
        return "Float";
    case NumberFormat::Srgb:
        return "Srgb";
    case NumberFormat::Ubnorm:
        return "Ubnorm";
    case NumberFormat::UbnormNz:
        return "UbnormNz";
    case NumberFormat::Ubint:
        return "Ubint";
    case NumberFormat::Ubscaled:
        return "Unscaled";
    default:
        break;
    }
    UNREACHABLE_MSG("Unknown number format {}", static_cast<u32>(format));
}

} // namespace AmdGpu
