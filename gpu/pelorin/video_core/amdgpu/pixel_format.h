// Properties of the GCN data and number formats, and the remappings the host needs of them.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "video_core/amdgpu/types.h"

namespace AmdGpu {

/// Components counted by each data format's name (0 for formats without a name and for FMasks).
extern const std::array<u32, NumDataFormats> NUM_COMPONENTS;
/// Bits per element, or per 4x4 block for block-coded formats (0 where unknown).
extern const std::array<u32, NumDataFormats> BITS_PER_BLOCK;
/// Bits per texel (block-coded formats: BC1 and BC4 4, the others 8).
extern const std::array<u32, NumDataFormats> BITS_PER_ELEMENT;

constexpr u32 NumComponents(DataFormat format) {
    return static_cast<u32>(format) < NumDataFormats ? NUM_COMPONENTS[static_cast<u32>(format)] : 0;
}
u32 NumBitsPerBlock(DataFormat format);

constexpr bool IsBlockCoded(DataFormat format) {
    return format >= DataFormat::FormatBc1 && format <= DataFormat::FormatBc7;
}
constexpr bool IsFmask(DataFormat format) {
    return format >= DataFormat::FormatFmask8_S2_F1 && format <= DataFormat::FormatFmask64_S16_F8;
}
constexpr bool IsInteger(NumberFormat format) {
    return format == NumberFormat::Uint || format == NumberFormat::Sint;
}

/// Formats stored in the reverse component order read as their forward twins.
DataFormat RemapDataFormat(DataFormat format);
/// Number formats the host cannot sample as such, mapped to what it reads instead.
NumberFormat RemapNumberFormat(NumberFormat format, DataFormat data_format);
/// Selectors of a buffer's formats reordered for the remapped data format.
CompMapping RemapSwizzle(DataFormat format, CompMapping swizzle);
/// The shader-side conversion that completes RemapNumberFormat.
NumberConversion MapNumberConversion(NumberFormat format, DataFormat data_format);

/// The enumerator's name; a value without a name stops the process.
std::string_view NameOf(DataFormat format);
std::string_view NameOf(NumberFormat format);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::DataFormat value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::NumberFormat value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
