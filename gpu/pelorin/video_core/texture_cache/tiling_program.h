// The fixed interface of the GCN tiling programs: twelve compute modules (one macro-tiled and one
// micro-tiled per element size of 8, 16, 32, 64, 96 and 128 bits) that move one element per
// invocation, 64 invocations per workgroup, between a surface's tiled guest layout and its
// pitch-linear form. Set 0 is a push-descriptor set: binding 0 the tiled buffer (always), binding 1
// the linear buffer, binding 2 the TilingInfo uniform; the direction and the layout parameters are
// specialisation constants. Only sample 0 of a multisampled surface is moved. Everything here is
// pure and callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/tile.h"

namespace VideoCore {

struct ImageInfo;

/// The per-dispatch record, laid out alike on the host and in the programs (scalar layout).
struct TilingInfo {
    u32 bank_swizzle;
    u32 micro_tiled_mips; ///< Bit m: mip m of a macro-tiled surface is laid out micro-tiled.
    u32 num_mips;         ///< Valid entries of `mips`; the others are zero.
    std::array<MipInfo, 16> mips;
};
static_assert(sizeof(TilingInfo) == 204);
static_assert(offsetof(TilingInfo, micro_tiled_mips) == 4 && offsetof(TilingInfo, num_mips) == 8 &&
              offsetof(TilingInfo, mips) == 12);
static_assert(sizeof(MipInfo) == 12 && offsetof(MipInfo, pitch) == 4 && offsetof(MipInfo, height) == 6 &&
              offsetof(MipInfo, offset) == 8);

/// Specialisation-constant IDs of the programs; the micro programs declare the first four.
enum class TilingConstant : u32 {
    NumSamples = 0,
    MicroTileMode = 1,
    MicroTileThickness = 2,
    IsTiler = 3,
    ArrayMode = 4,
    PipeConfig = 5,
    BankWidth = 6,
    BankHeight = 7,
    NumBanks = 8,
    NumBankBits = 9,
    TileSplitBytes = 10,
    MacroTileAspect = 11,
};
inline constexpr u32 NumTilingConstants = 12;
inline constexpr u32 NumMicroTilingConstants = 4;

/// Constant data (four bytes per ID, at 4 x ID) and how many entries the program takes.
struct TilingConstants {
    std::array<u32, NumTilingConstants> values{};
    u32 count = NumMicroTilingConstants;

    u32& operator[](TilingConstant id) {
        return values[static_cast<u32>(id)];
    }
    u32 operator[](TilingConstant id) const {
        return values[static_cast<u32>(id)];
    }
    /// The specialisation info over `values`; valid while this object lives.
    vk::SpecializationInfo Info() const;
};

/// The map entries {ID, 4 x ID, 4} of all twelve constants; a micro program uses the first four.
extern const std::array<vk::SpecializationMapEntry, NumTilingConstants> tiling_spec_entries;

/// Whether `info` is converted by a macro-tiled program.
bool UsesMacroTilingProgram(const ImageInfo& info);

/// The record for a conversion of the first `num_mips` levels of `info` (at most 16). Block-coded
/// surfaces are addressed in 4x4 blocks: pitch and height become (texels + 3) >> 2, at least 1.
TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips);

/// The constants for `info` in one direction, from its tile mode, element size and sample count
/// (the normal, not the alternate, pipe and bank parameters). `info` must be a tiled surface of a
/// supported element size.
TilingConstants MakeTilingConstants(const ImageInfo& info, bool is_tiler);

/// The embedded words of the program for `num_bits` per element; empty for an unsupported size.
std::span<const u32> TilingProgram(u32 num_bits, bool is_macro);

} // namespace VideoCore
