/*
 * Supplies what a tiling pipeline needs: the program words, the specialisation constants and the
 * per-dispatch record. The macro or micro choice rests on the array mode throughout, so that the
 * program picked and the number of constants passed to it agree. Constants are fixed per pipeline,
 * while bank swizzle and mip layouts travel in the record and may differ between dispatches of one
 * pipeline.
 */
#include "video_core/texture_cache/tiling_program.h"

#include <bit>

#include "video_core/amdgpu/tiling.h"
#include "video_core/texture_cache/image_info.h"

#include "tiling_macro_128_comp.h"
#include "tiling_macro_16_comp.h"
#include "tiling_macro_32_comp.h"
#include "tiling_macro_64_comp.h"
#include "tiling_macro_8_comp.h"
#include "tiling_macro_96_comp.h"
#include "tiling_micro_128_comp.h"
#include "tiling_micro_16_comp.h"
#include "tiling_micro_32_comp.h"
#include "tiling_micro_64_comp.h"
#include "tiling_micro_8_comp.h"
#include "tiling_micro_96_comp.h"

namespace VideoCore {

namespace {

// Each constant is a 32-bit word stored at its ID's index, so ID 5 is read from byte 20.
constexpr std::array<vk::SpecializationMapEntry, NumTilingConstants> BuildSpecEntries() {
    std::array<vk::SpecializationMapEntry, NumTilingConstants> entries{};
    for (u32 id = 0; id < NumTilingConstants; ++id) {
        entries[id] = vk::SpecializationMapEntry{id, 4 * id, 4};
    }
    return entries;
}

struct ProgramPair {
    u32 num_bits;
    std::span<const u32> macro;
    std::span<const u32> micro;
};

// Each row gives the macro program before the micro one, as ProgramPair declares them.
const std::array<ProgramPair, 6> kPrograms{{
    {8, TILING_MACRO_8_COMP, TILING_MICRO_8_COMP},
    {16, TILING_MACRO_16_COMP, TILING_MICRO_16_COMP},
    {32, TILING_MACRO_32_COMP, TILING_MICRO_32_COMP},
    {64, TILING_MACRO_64_COMP, TILING_MICRO_64_COMP},
    {96, TILING_MACRO_96_COMP, TILING_MICRO_96_COMP},
    {128, TILING_MACRO_128_COMP, TILING_MICRO_128_COMP},
}};

// Widening to 32 bits keeps the addition from wrapping: 65535 gives 16384. A width of 5 gives 2,
// and 0 is raised to 1.
u16 ToBlocks(u16 texels) {
    const u32 blocks = (u32{texels} + 3) >> 2;
    return static_cast<u16>(blocks == 0 ? 1 : blocks);
}

} // namespace

const std::array<vk::SpecializationMapEntry, NumTilingConstants> tiling_spec_entries = BuildSpecEntries();

// `count` trims both the entries and the data: 4 entries over 16 bytes for a micro program, 12
// over 48 for a macro one.
vk::SpecializationInfo TilingConstants::Info() const {
    return {.mapEntryCount = count,
            .pMapEntries = tiling_spec_entries.data(),
            .dataSize = 4 * count,
            .pData = values.data()};
}

bool UsesMacroTilingProgram(const ImageInfo& info) {
    return AmdGpu::IsMacroTiled(info.array_mode);
}

TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips) {
    TilingInfo out{};
    out.bank_swizzle = info.bank_swizzle;
    out.micro_tiled_mips = info.micro_tiled_mips;
    // Clamped to the capacity of `mips`, which also bounds the loop below.
    out.num_mips = num_mips < 16 ? num_mips : 16;
    for (u32 m = 0; m < out.num_mips; ++m) {
        // Works on a copy, so the image's own layout stays in texels. Only pitch and height are
        // rescaled: 256x256 texels become 64x64 blocks.
        MipInfo mip = info.mips_layout[m];
        if (info.props.is_block) {
            mip.pitch = ToBlocks(mip.pitch);
            mip.height = ToBlocks(mip.height);
        }
        out.mips[m] = mip;
    }
    return out;
}

TilingConstants MakeTilingConstants(const ImageInfo& info, bool is_tiler) {
    using namespace AmdGpu;
    TilingConstants out;
    const MicroTileMode micro_mode = GetMicroTileMode(info.tile_mode);
    out[TilingConstant::NumSamples] = info.num_samples;
    out[TilingConstant::MicroTileMode] = static_cast<u32>(micro_mode);
    out[TilingConstant::MicroTileThickness] = GetMicroTileThickness(info.array_mode);
    out[TilingConstant::IsTiler] = is_tiler ? 1 : 0;
    // Micro-tiled surfaces stop here with `count` still at its default of 4. The remaining values
    // stay zero and are not passed on.
    if (!IsMacroTiled(info.array_mode)) {
        return out;
    }
    const MacroTileMode macro_mode = CalculateMacrotileMode(info.tile_mode, info.num_bits, info.num_samples);
    out.count = NumTilingConstants;
    out[TilingConstant::ArrayMode] = static_cast<u32>(info.array_mode);
    out[TilingConstant::PipeConfig] = static_cast<u32>(GetPipeConfig(info.tile_mode));
    out[TilingConstant::BankWidth] = GetBankWidth(macro_mode);
    out[TilingConstant::BankHeight] = GetBankHeight(macro_mode);
    out[TilingConstant::NumBanks] = GetNumBanks(macro_mode);
    // Base-2 logarithm of the bank count, which is exact for powers of two: 16 banks give 4 bits.
    out[TilingConstant::NumBankBits] = static_cast<u32>(std::bit_width(GetNumBanks(macro_mode)) - 1);
    out[TilingConstant::TileSplitBytes] =
        CalculateTileSplit(info.tile_mode, info.array_mode, micro_mode, info.num_bits);
    out[TilingConstant::MacroTileAspect] = GetMacrotileAspect(macro_mode);
    return out;
}

// The span refers to embedded arrays, so it does not expire. Callers must check for an empty
// result.
std::span<const u32> TilingProgram(u32 num_bits, bool is_macro) {
    for (const ProgramPair& pair : kPrograms) {
        if (pair.num_bits == num_bits) {
            return is_macro ? pair.macro : pair.micro;
        }
    }
    return {};
}

} // namespace VideoCore
