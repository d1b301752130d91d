/*
 * Maps element coordinates of a tiled surface to byte offsets and copies whole surfaces through
 * that mapping. Describe turns an ImageInfo into a Layout, and TiledOffset then chooses per level
 * between MicroOffset, which needs just the tile grid, and MacroOffset, which also asks Pipe and
 * Bank for a channel. The address equations are strings evaluated by NamedBit and XorOf on each
 * call. Detile and Tile walk the same elements through ForEachElement and differ in copy
 * direction. No state is kept between calls, so a Layout must be complete, pipe configuration
 * included, before an offset is requested.
 */
#include "gcn_layout_reference.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "video_core/texture_cache/image_info.h"

namespace GcnReference {

namespace {

using AmdGpu::ArrayMode;
using AmdGpu::MicroTileMode;
using AmdGpu::PipeConfig;

// Value of a coordinate bit named like "x4", "y0" or "z2" ("0": clear).
u32 NamedBit(std::string_view name, u32 x, u32 y, u32 z) {
    if (name == "0") {
        return 0;
    }
    // One letter and one digit: "y3" with y = 8 gives (8 >> 3) & 1 = 1. A letter other than x or y
    // reads z.
    const u32 n = static_cast<u32>(name[1] - '0');
    const u32 value = name[0] == 'x' ? x : name[0] == 'y' ? y : z;
    return (value >> n) & 1;
}

// XOR of the bits named in "x4^y3^x5".
u32 XorOf(std::string_view terms, u32 x, u32 y) {
    u32 result = 0;
    while (!terms.empty()) {
        // With no '^' left, find returns npos, and the clamp makes the last term the whole rest.
        const std::size_t end = std::min(terms.find('^'), terms.size());
        result ^= NamedBit(terms.substr(0, end), x, y, 0);
        // Drops the term and its '^': "x4^y3^x5" leaves "y3^x5". The last term has no '^' after
        // it, so the clamp keeps remove_prefix within the view.
        terms.remove_prefix(std::min(end + 1, terms.size()));
    }
    return result;
}

// Pipe bits from bit 0 up, in pixel-coordinate bits (x3 is bit 0 of the micro-tile column).
std::span<const std::string_view> PipeEquations(PipeConfig config) {
    // Static storage, because the returned span points into these arrays after the call ends. The
    // number of equations is log2 of the pipe count.
    static constexpr std::string_view p2[] = {"x3^y3"};
    static constexpr std::string_view p8_8x16[] = {"x4^y3^x5", "x3^y4", "x5^y5"};
    static constexpr std::string_view p8_16x16[] = {"x3^y3^x4", "x4^y4", "x5^y5"};
    switch (config) {
    case PipeConfig::P2:
        return p2;
    case PipeConfig::P8_32x32_8x16:
        return p8_8x16;
    case PipeConfig::P8_32x32_16x16:
        return p8_16x16;
    default:
        // Other configurations have no equations, so Pipe starts from 0 for them.
        return {};
    }
}

// Bank bits from bit 0 up; x3 is bit 0 of the bank column, y3 bit 0 of the bank row.
std::span<const std::string_view> BankEquations(u32 banks) {
    static constexpr std::string_view b16[] = {"x3^y6", "x4^y5^y6", "x5^y4", "x6^y3"};
    static constexpr std::string_view b8[] = {"x3^y5", "x4^y4^y5", "x5^y3"};
    static constexpr std::string_view b4[] = {"x3^y4", "x4^y3"};
    static constexpr std::string_view b2[] = {"x3^y3"};
    switch (banks) {
    case 16:
        return b16;
    case 8:
        return b8;
    case 4:
        return b4;
    case 2:
        return b2;
    default:
        return {};
    }
}

bool Is2D(ArrayMode mode) {
    // PRT modes are left out on purpose of the result: Bank gives them no slice rotation.
    return mode == ArrayMode::Array2DTiledThin1 || mode == ArrayMode::Array2DTiledThick ||
           mode == ArrayMode::Array2DTiledXThick;
}
bool Is3D(ArrayMode mode) {
    return mode == ArrayMode::Array3DTiledThin1 || mode == ArrayMode::Array3DTiledThick ||
           mode == ArrayMode::Array3DTiledXThick;
}
bool RotatesBySplit(ArrayMode mode) {
    // Thin modes only, since MacroOffset splits tiles of thickness 1 and passes split slice 0 for
    // thicker ones.
    return mode == ArrayMode::Array2DTiledThin1 || mode == ArrayMode::Array3DTiledThin1 ||
           mode == ArrayMode::ArrayPrt2DTiledThin1 || mode == ArrayMode::ArrayPrt3DTiledThin1;
}

u32 Blocks(u32 texels) {
    // Rounds up to whole 4x4 blocks: 5 texels need 2 blocks, and 0 still gives 1.
    return std::max<u32>((texels + 3) >> 2, 1);
}

// Byte of sample 0 of the element at `pixel_index` within its micro tile.
u64 SampleZeroByte(const Layout& layout, u32 pixel_index) {
    // Depth keeps the samples of a pixel next to each other, other modes store all of sample 0
    // first. With 4 bytes and 4 samples, pixel 5 starts at byte 80 for depth and at 20 otherwise.
    const u64 stride = layout.micro_mode == MicroTileMode::Depth ? layout.element_bytes * layout.samples
                                                                 : layout.element_bytes;
    return pixel_index * stride;
}

u64 MicroOffset(const Layout& layout, const Level& level, u32 x, u32 y, u32 slice) {
    // Small levels of a macro-tiled surface also come here, and its thickness may be 8;
    // micro-tiled levels use tiles at most 4 slices deep.
    const u32 thickness = std::min(layout.thickness, 4u);
    const u64 tile_bytes = 64ull * thickness * layout.element_bytes * layout.samples;
    const u64 tiles_per_row = level.pitch / 8;
    const u64 tiles_per_slice = tiles_per_row * (level.height / 8);
    // Tiles run along a row, then down, then by tile slice. In a thin 64x64 level of 4-byte,
    // single-sample elements, (9, 17) lies in tile 2 * 8 + 1 = 17, at byte 4352; pixel index 3 in
    // thin order adds 12.
    const u64 tile = (slice / thickness) * tiles_per_slice + (y / 8) * tiles_per_row + x / 8;
    const u32 bits = layout.element_bytes * 8;
    return tile * tile_bytes + SampleZeroByte(layout, PixelIndex(layout.micro_mode, bits, thickness, x, y, slice));
}

u64 MacroOffset(const Layout& layout, const Level& level, u32 x, u32 y, u32 slice) {
    const u32 bits = layout.element_bytes * 8;
    u64 element = SampleZeroByte(layout, PixelIndex(layout.micro_mode, bits, layout.thickness, x, y, slice));
    u64 tile_bytes = 64ull * layout.thickness * layout.element_bytes * layout.samples;
    u64 splits = 1;
    u32 split_slice = 0;
    // A tile larger than the split size is cut into pieces stored in separate planes. A 4-byte
    // depth tile with 8 samples has 2048 bytes; with a 512-byte split that makes 4 pieces, and
    // pixel 40, at byte 1280, lands in piece 2 at byte 256.
    if (layout.thickness == 1 && tile_bytes > layout.tile_split) {
        splits = tile_bytes / layout.tile_split;
        split_slice = static_cast<u32>(element / layout.tile_split);
        element %= layout.tile_split;
        tile_bytes = layout.tile_split;
    }
    // With bank width and height 1, 8 pipes, 16 banks and aspect 2, a macro tile is 128x64
    // elements.
    const u32 macro_width = 8 * layout.bank_width * layout.pipes * layout.aspect;
    const u32 macro_height = 8 * layout.bank_height * layout.banks / layout.aspect;
    // What one pipe and bank hold of a macro tile: bank_width x bank_height micro tiles.
    const u64 channel_bytes = tile_bytes * layout.bank_width * layout.bank_height;
    // Pitch and height must be whole multiples of the macro tile, or the division drops the
    // remainder and the index no longer covers the level.
    const u64 tiles_x = level.pitch / macro_width;
    const u64 tiles_y = level.height / macro_height;
    // All split pieces of a tile slice come before the next one: with 4 splits, piece 3 of tile
    // slice 2 is plane 11.
    const u64 plane = split_slice + splits * (slice / layout.thickness);
    const u64 macro_index = plane * tiles_x * tiles_y + (y / macro_height) * tiles_x + x / macro_width;
    // Neighbouring tiles in x belong to different pipes, so the column is divided by the pipe
    // count before it counts tiles within this channel.
    const u64 micro_index = ((y / 8) % layout.bank_height) * layout.bank_width +
                            ((x / 8) / layout.pipes) % layout.bank_width;
    // Offset within a single pipe and bank, spread over the channels below. For total 700, pipe 3
    // of 8 and bank 5 of 16, the piece is 2 and the result 188 + 256 * (3 + 8 * (5 + 16 * 2)) =
    // 76732.
    const u64 total = macro_index * channel_bytes + micro_index * tile_bytes + element;

    const bool prt = AmdGpu::IsPrt(layout.array_mode);
    // PRT macro tiles all repeat the same pipe and bank pattern, so the coordinates are taken
    // relative to the macro tile.
    const u32 px = prt ? x % macro_width : x;
    const u32 py = prt ? y % macro_height : y;
    const u64 pipe = Pipe(layout, px, py, slice);
    const u64 bank = Bank(layout, px, py, slice, split_slice);
    // 256-byte interleave: pipe, then bank, select the channel of each 256-byte piece.
    return total % 256 + 256 * (pipe + layout.pipes * (bank + layout.banks * (total / 256)));
}

} // namespace

VideoCore::ImageInfo MakeSurface(const SurfaceDesc& desc) {
    VideoCore::ImageInfo info;
    info.tile_mode = desc.tile_mode;
    info.array_mode = AmdGpu::GetArrayMode(desc.tile_mode);
    info.props.is_tiled = 1;
    info.props.is_block = desc.block ? 1 : 0;
    info.props.is_volume = desc.depth > 1 ? 1 : 0;
    info.type = desc.depth > 1 ? AmdGpu::ImageType::Color3D : AmdGpu::ImageType::Color2D;
    info.size = {desc.width, desc.height, desc.depth};
    info.pitch = desc.width;
    info.resources = {static_cast<u16>(desc.levels), static_cast<u16>(desc.layers)};
    info.num_bits = desc.num_bits;
    info.num_samples = desc.samples;
    info.bank_swizzle = desc.bank_swizzle;
    // Must come after the fields above, as it computes the mip layout and guest size from them;
    // Describe reads both.
    info.UpdateSize();
    return info;
}

Layout Describe(const VideoCore::ImageInfo& info) {
    using namespace AmdGpu;
    // Zeroed, so a surface that is not macro-tiled keeps 0 for pipes and banks. Bank divides by
    // these fields and must not be called on such a layout.
    Layout layout{};
    layout.element_bytes = info.num_bits / 8;
    layout.samples = info.num_samples;
    layout.array_mode = info.array_mode;
    layout.micro_mode = GetMicroTileMode(info.tile_mode);
    layout.thickness = GetMicroTileThickness(info.array_mode);
    layout.macro = IsMacroTiled(info.array_mode);
    layout.bank_swizzle = info.bank_swizzle;
    layout.size = info.guest_size;
    if (layout.macro) {
        const MacroTileMode mode = CalculateMacrotileMode(info.tile_mode, info.num_bits, info.num_samples);
        SetPipeConfig(layout, GetPipeConfig(info.tile_mode));
        layout.bank_width = GetBankWidth(mode);
        layout.bank_height = GetBankHeight(mode);
        layout.banks = GetNumBanks(mode);
        layout.aspect = GetMacrotileAspect(mode);
        layout.tile_split = CalculateTileSplit(info.tile_mode, info.array_mode, layout.micro_mode, info.num_bits);
    }
    for (u32 m = 0; m < info.resources.levels; ++m) {
        const VideoCore::MipInfo& mip = info.mips_layout[m];
        // Block-coded levels are converted from texels to blocks here, so later code counts in
        // elements alone. Bit m of micro_tiled_mips marks level m as micro-tiled.
        Level level{.offset = mip.offset,
                    .size = mip.size,
                    .pitch = info.props.is_block ? Blocks(mip.pitch) : mip.pitch,
                    .height = info.props.is_block ? Blocks(mip.height) : mip.height,
                    .slices = 0,
                    .micro = !layout.macro || ((info.micro_tiled_mips >> m) & 1) != 0};
        // Derived from the size, which includes padding slices: 65536 bytes at 64x64 elements of 4
        // bytes and one sample give 4 slices. The u64 factor keeps the product from wrapping at 32
        // bits.
        level.slices = static_cast<u32>(level.size / (u64{level.pitch} * level.height * layout.element_bytes *
                                                      layout.samples));
        layout.levels.push_back(level);
    }
    return layout;
}

void SetPipeConfig(Layout& layout, AmdGpu::PipeConfig config) {
    // Both fields change together, because Pipe takes its equations from one and its mask from the
    // other. Level sizes and bank parameters stay as they are.
    layout.pipe_config = config;
    layout.pipes = AmdGpu::GetPipeCount(config);
}

std::string MicroTileOrder(MicroTileMode mode, u32 bits_per_element, u32 thickness) {
    if (mode == MicroTileMode::Thin || mode == MicroTileMode::Depth) {
        return "x0 y0 x1 y1 x2 y2";
    }
    if (mode == MicroTileMode::Display) {
        switch (bits_per_element) {
        case 8:
            return "x0 x1 x2 y1 y0 y2";
        case 16:
            return "x0 x1 x2 y0 y1 y2";
        case 32:
            return "x0 x1 y0 x2 y1 y2";
        case 64:
            return "x0 y0 x1 x2 y1 y2";
        default: // 128, and 96, which has no order of its own
            return "x0 y0 x1 y1 x2 y2";
        }
    }
    // What remains are the thick orders: 8 bits for 4 slices (256 pixels), or 9 bits with z2 on
    // top for 8 slices (512 pixels). Wider elements bring z0 in earlier.
    const bool deep = thickness == 8;
    if (bits_per_element <= 16) {
        return deep ? "x0 y0 x1 y1 z0 z1 x2 y2 z2" : "x0 y0 x1 y1 z0 z1 x2 y2";
    }
    if (bits_per_element == 32) {
        return deep ? "x0 y0 x1 z0 y1 z1 x2 y2 z2" : "x0 y0 x1 z0 y1 z1 x2 y2";
    }
    return deep ? "x0 y0 z0 x1 y1 z1 x2 y2 z2" : "x0 y0 z0 x1 y1 z1 x2 y2";
}

u32 PixelIndex(MicroTileMode mode, u32 bits_per_element, u32 thickness, u32 x, u32 y, u32 z) {
    const std::string order = MicroTileOrder(mode, bits_per_element, thickness);
    u32 index = 0;
    u32 position = 0;
    // Each term is two characters and a space, hence the step of 3; coordinates need no masking,
    // as the names pick single low bits.
    for (std::size_t at = 0; at < order.size(); at += 3, ++position) {
        // For 32-bit Display, "x0 x1 y0 x2 y1 y2", x = 5 and y = 2 set positions 0, 3 and 4,
        // giving 25.
        index |= NamedBit(std::string_view{order}.substr(at, 2), x, y, z) << position;
    }
    return index;
}

u32 Pipe(const Layout& layout, u32 x, u32 y, u32 slice) {
    u32 pipe = 0;
    u32 position = 0;
    for (std::string_view equation : PipeEquations(layout.pipe_config)) {
        // With P8_32x32_8x16, (24, 8) gives bits 0, 1, 0 from the lowest up, so pipe 2.
        pipe |= XorOf(equation, x, y) << position++;
    }
    if (Is3D(layout.array_mode)) {
        // 3D modes shift the pipe from one tile slice to the next: 8 pipes step by 3, while 2
        // pipes would step by 0 without the max. The mask keeps the result a valid pipe.
        pipe ^= (std::max(1u, layout.pipes / 2 - 1) * (slice / layout.thickness)) & (layout.pipes - 1);
    }
    return pipe;
}

u32 Bank(const Layout& layout, u32 x, u32 y, u32 slice, u32 split_slice) {
    const u32 column = (x / 8) / (layout.bank_width * layout.pipes);
    const u32 row = (y / 8) / layout.bank_height;
    u32 bank = 0;
    u32 position = 0;
    for (std::string_view equation : BankEquations(layout.banks)) {
        // The equations call bit 0 of column and row x3 and y3, so both are shifted up by 3 to
        // match.
        bank |= XorOf(equation, column << 3, row << 3) << position++;
    }
    const u32 tile_slice = slice / layout.thickness;
    u32 slice_rotation = 0;
    if (Is2D(layout.array_mode)) {
        // With 16 banks the step is 7: tile slice 3 gives 21, which the final mask reduces to 5.
        slice_rotation = (layout.banks / 2 - 1) * tile_slice;
    } else if (Is3D(layout.array_mode)) {
        // Multiplied before dividing, so the bank moves on as the pipe rotation wraps: with 8
        // pipes, tile slice 3 gives 9 / 8 = 1.
        slice_rotation = std::max(1u, layout.pipes / 2 - 1) * tile_slice / layout.pipes;
    }
    const u32 split_rotation = RotatesBySplit(layout.array_mode) ? (layout.banks / 2 + 1) * split_slice : 0;
    // The swizzle is added to the slice rotation before the XOR, while the split rotation is XORed
    // separately; the order matters because carries change the bits. Masking last wraps oversized
    // terms.
    return ((bank ^ (layout.bank_swizzle + slice_rotation)) ^ split_rotation) & (layout.banks - 1);
}

u64 TiledOffset(const Layout& layout, u32 x, u32 y, u32 slice, u32 level) {
    const Level& l = layout.levels[level];
    return l.offset + (l.micro ? MicroOffset(layout, l, x, y, slice) : MacroOffset(layout, l, x, y, slice));
}

u64 LinearElement(const Layout& layout, u32 x, u32 y, u32 slice, u32 level) {
    const Level& l = layout.levels[level];
    // Widened to u64 before multiplying, so large surfaces do not wrap at 32 bits.
    return l.offset / layout.element_bytes + x + u64{l.pitch} * (y + u64{l.height} * slice);
}

void Detile(const Layout& layout, std::span<const u8> tiled, std::span<u8> linear) {
    const u32 bytes = layout.element_bytes;
    ForEachElement(layout, [&](u64 linear_element, u64 tiled_element) {
        // Elements that do not fit wholly in both spans are skipped, so a short span gives a
        // partial copy rather than an out-of-range access.
        if ((tiled_element + 1) * bytes <= tiled.size() && (linear_element + 1) * bytes <= linear.size()) {
            std::memcpy(&linear[linear_element * bytes], &tiled[tiled_element * bytes], bytes);
        }
    });
}

void Tile(const Layout& layout, std::span<const u8> linear, std::span<u8> tiled) {
    const u32 bytes = layout.element_bytes;
    ForEachElement(layout, [&](u64 linear_element, u64 tiled_element) {
        // Same limits as in Detile. Padding up to the full pitch, height and slice count is copied
        // too, so `linear` needs the padded form.
        if ((tiled_element + 1) * bytes <= tiled.size() && (linear_element + 1) * bytes <= linear.size()) {
            std::memcpy(&tiled[tiled_element * bytes], &linear[linear_element * bytes], bytes);
        }
    });
}

} // namespace GcnReference
