// The surfaces the tiling tests walk: every micro-tile mode, thin, thick and extra-thick, 1D, 2D and
// 3D array modes, the partially resident modes, every element size, block-coded surfaces with
// chains whose small levels are micro-tiled, 1 to 8 samples and all sixteen bank swizzles.
#pragma once

#include <string>
#include <vector>

#include "gcn_layout_reference.h"
#include "video_core/texture_cache/image_info.h"

namespace GcnReference {

// Builds the list of surfaces that the tiling tests walk, pairing a readable name with the
// description a reference layout is made from. TilingSurfaces() begins with a fixed table and then
// appends one entry for each bank swizzle, so a caller gets a fresh vector it may change freely.
// IsBijective() takes the ImageInfo of a surface and says whether a test may treat tiling as a
// one-to-one move of whole elements. There is no shared state, and the functions can be called in
// any order.
struct NamedSurface {
    std::string name;
    SurfaceDesc desc;
};

inline std::vector<NamedSurface> TilingSurfaces() {
    using TM = AmdGpu::TileMode;
    // The initialisers are positional: tile mode, bits per element, width, height, depth, layers,
    // levels, samples, block-coded flag, bank swizzle. Fields left off the end keep the defaults
    // of SurfaceDesc. Thin1DThin_8_Layers is thus 8 bits, 40x24, depth 1, 3 layers and 2 levels,
    // while Thick2DXThick_32_VolumeChain is 64x64 with depth 16, 1 layer and 3 levels. Reordering
    // the fields of SurfaceDesc would change what these rows mean.
    std::vector<NamedSurface> out{
        {"Display1DThin_32", {TM::Display1DThin, 32, 64, 40}},
        {"Display1DThin_96", {TM::Display1DThin, 96, 32, 16}},
        {"Display2DThin_32_Chain", {TM::Display2DThin, 32, 256, 128, 1, 1, 4}},
        {"Display2DThin_8", {TM::Display2DThin, 8, 256, 128}},
        {"Display2DThin_16_2Samples", {TM::Display2DThin, 16, 128, 128, 1, 1, 1, 2}},
        {"Display2DThin_128", {TM::Display2DThin, 128, 64, 64}},
        {"Thin1DThin_8_Layers", {TM::Thin1DThin, 8, 40, 24, 1, 3, 2}},
        {"Thin1DThin_16", {TM::Thin1DThin, 16, 64, 32, 1, 1, 3}},
        {"Thin1DThin_32_4Samples", {TM::Thin1DThin, 32, 32, 32, 1, 1, 1, 4}},
        {"Thin1DThin_64", {TM::Thin1DThin, 64, 48, 16}},
        {"Thin1DThin_96", {TM::Thin1DThin, 96, 32, 32, 1, 1, 2}},
        {"Thin1DThin_128", {TM::Thin1DThin, 128, 32, 16}},
        {"Thin1DThin_Bc7Chain", {TM::Thin1DThin, 128, 64, 64, 1, 1, 7, 1, true}},
        {"Thin2DThin_8_Chain", {TM::Thin2DThin, 8, 256, 256, 1, 1, 5}},
        {"Thin2DThin_16", {TM::Thin2DThin, 16, 256, 128, 1, 2}},
        {"Thin2DThin_32_Chain", {TM::Thin2DThin, 32, 256, 256, 1, 1, 9}},
        {"Thin2DThin_32_2Samples", {TM::Thin2DThin, 32, 128, 64, 1, 1, 1, 2}},
        {"Thin2DThin_32_4Samples", {TM::Thin2DThin, 32, 128, 128, 1, 1, 1, 4}},
        {"Thin2DThin_32_8Samples", {TM::Thin2DThin, 32, 64, 64, 1, 1, 1, 8}},
        {"Thin2DThin_64_Layers", {TM::Thin2DThin, 64, 128, 64, 1, 3}},
        {"Thin2DThin_96", {TM::Thin2DThin, 96, 128, 64}},
        {"Thin2DThin_128_Chain", {TM::Thin2DThin, 128, 128, 128, 1, 1, 4}},
        {"Thin2DThin_Bc1Chain", {TM::Thin2DThin, 64, 512, 256, 1, 1, 4, 1, true}},
        {"Thin2DThin_Bc7", {TM::Thin2DThin, 128, 256, 256, 1, 1, 2, 1, true}},
        {"Thin3DThin_32_Layers", {TM::Thin3DThin, 32, 128, 64, 1, 5}},
        {"Thin3DThin_16_Volume", {TM::Thin3DThin, 16, 128, 128, 6, 1, 2}},
        {"Depth1DThin_16_4Samples", {TM::Depth1DThin, 16, 64, 32, 1, 1, 1, 4}},
        {"Depth2DThin64_32", {TM::Depth2DThin64, 32, 256, 128}},
        {"Depth2DThin256_32_2Samples", {TM::Depth2DThin256, 32, 128, 128, 1, 1, 1, 2}},
        {"Depth2DThin512_16_4Samples", {TM::Depth2DThin512, 16, 128, 128, 1, 1, 1, 4}},
        {"Depth2DThin1K_32_8Samples", {TM::Depth2DThin1K, 32, 64, 64, 1, 1, 1, 8}},
        {"Depth2DThin1K_32_Layers", {TM::Depth2DThin1K, 32, 128, 64, 1, 3}},
        {"Depth2DThinPrt256_32", {TM::Depth2DThinPrt256, 32, 256, 256}},
        {"Depth2DThinPrt1K_16", {TM::Depth2DThinPrt1K, 16, 256, 256}},
        {"DisplayThinPrt_32", {TM::DisplayThinPrt, 32, 256, 256}},
        {"Display2DThinPrt_32", {TM::Display2DThinPrt, 32, 256, 256}},
        {"ThinThinPrt_64", {TM::ThinThinPrt, 64, 256, 128}},
        {"Thin2DThinPrt_8", {TM::Thin2DThinPrt, 8, 512, 256}},
        {"Thin3DThinPrt_32_Layers", {TM::Thin3DThinPrt, 32, 256, 128, 1, 3}},
        {"Thick1DThick_32_Volume", {TM::Thick1DThick, 32, 32, 32, 6}},
        {"Thick1DThick_8_Volume", {TM::Thick1DThick, 8, 64, 16, 4, 1, 2}},
        {"Thick1DThick_96_Volume", {TM::Thick1DThick, 96, 16, 16, 4}},
        {"Thick2DThick_32_Volume", {TM::Thick2DThick, 32, 64, 64, 8, 1, 2}},
        {"Thick2DThick_128_Volume", {TM::Thick2DThick, 128, 64, 32, 5}},
        {"Thick3DThick_16_Volume", {TM::Thick3DThick, 16, 128, 64, 8}},
        {"ThickThickPrt_32_Volume", {TM::ThickThickPrt, 32, 128, 64, 4}},
        {"Thick2DThickPrt_64_Volume", {TM::Thick2DThickPrt, 64, 64, 64, 4}},
        {"Thick3DThickPrt_32_Volume", {TM::Thick3DThickPrt, 32, 128, 64, 8}},
        {"Thick2DXThick_32_VolumeChain", {TM::Thick2DXThick, 32, 64, 64, 16, 1, 3}},
        {"Thick3DXThick_8_Volume", {TM::Thick3DXThick, 8, 128, 64, 16}},
    };
    // Only the swizzle varies between these entries, so a mismatch in just some of them points at
    // the bank swizzle and not at size or format. Two layers are used so that each swizzle is also
    // tried on a slice other than the first.
    for (u8 swizzle = 0; swizzle < 16; ++swizzle) {
        // The u8 is promoted to int for std::to_string, so the suffix is a decimal number,
        // Swizzle0 to Swizzle15, and not a character.
        out.push_back({"Thin2DThin_32_Swizzle" + std::to_string(swizzle),
                       {TM::Thin2DThin, 32, 128, 128, 1, 2, 1, 1, false, swizzle}});
    }
    return out;
}

/// Surfaces whose sample-0 elements map one to one onto distinct tiled elements: all but the
/// 96-bit macro-tiled ones, whose 256-byte interleave puts elements at byte offsets that are not
/// multiples of 12.
inline bool IsBijective(const VideoCore::ImageInfo& info) {
    // A 96-bit element is 12 bytes and 256 = 21 * 12 + 4, so the second interleave starts at byte
    // 256, which is no whole element index. Both conditions are needed: 96-bit surfaces that are
    // only micro-tiled still map one to one.
    return !(info.num_bits == 96 && AmdGpu::IsMacroTiled(info.array_mode));
}

} // namespace GcnReference
