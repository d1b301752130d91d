// GCN resource descriptors read from shader user data: buffers (V#), images (T#), samplers (S#).
#pragma once

#include "common/bit_field.h"
#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

namespace AmdGpu {

/// 16-byte buffer descriptor.
struct Buffer {
    // The fields overlay raw0, so writing either changes the other. BitField takes the first bit
    // and the width; bits 40 to 47 have no field and show only through raw0.
    union {
        u64 raw0;
        BitField<0, 40, u64> base_address;
        BitField<48, 14, u32> stride;
        BitField<62, 1, u32> cache_swizzle;
        BitField<63, 1, u32> swizzle_enable;
    };
    // Positions restart at zero for this half, so bit 0 here is bit 64 of the descriptor.
    union {
        u64 raw1;
        BitField<0, 32, u32> num_records;
        BitField<32, 3, u32> dst_sel_x;
        BitField<35, 3, u32> dst_sel_y;
        BitField<38, 3, u32> dst_sel_z;
        BitField<41, 3, u32> dst_sel_w;
        BitField<44, 3, u32> num_format;
        BitField<47, 4, u32> data_format;
        BitField<51, 2, u32> element_size;
        BitField<53, 2, u32> index_stride;
        BitField<55, 1, u32> add_tid_enable;
        BitField<56, 1, u32> atc;
        BitField<57, 1, u32> hash_enable;
        BitField<58, 1, u32> heap;
        BitField<59, 3, u32> mtype;
        BitField<62, 2, u32> type; // non-zero: not a buffer
    };

    /// Base address 1, every other bit zero.
    static Buffer Null() {
        // The empty braces zero both halves, which leaves num_records and type at 0.
        Buffer buffer{};
        buffer.base_address = 1;
        return buffer;
    }

    // Returns the selectors in x, y, z, w order exactly as stored, before the format-dependent
    // reordering that DstSelect applies.
    CompMapping RawDstSelect() const {
        CompMapping m{};
        m.array = {static_cast<CompSwizzle>(dst_sel_x.Value()), static_cast<CompSwizzle>(dst_sel_y.Value()),
                   static_cast<CompSwizzle>(dst_sel_z.Value()), static_cast<CompSwizzle>(dst_sel_w.Value())};
        return m;
    }
    // RemapSwizzle gets the data format as stored in the descriptor, not the remapped one from
    // GetDataFmt.
    CompMapping DstSelect() const { return RemapSwizzle(static_cast<DataFormat>(data_format.Value()), RawDstSelect()); }
    DataFormat GetDataFmt() const { return RemapDataFormat(static_cast<DataFormat>(data_format.Value())); }
    // The result depends on both stored formats, so the number format field alone is not enough to
    // tell how the data is read.
    NumberFormat GetNumberFmt() const {
        return RemapNumberFormat(static_cast<NumberFormat>(num_format.Value()),
                                 static_cast<DataFormat>(data_format.Value()));
    }
    NumberConversion GetNumberConversion() const {
        return MapNumberConversion(static_cast<NumberFormat>(num_format.Value()),
                                   static_cast<DataFormat>(data_format.Value()));
    }
    // The field is a power-of-two code: 0, 1, 2, 3 give 8, 16, 32, 64.
    u32 GetIndexStride() const { return 8u << index_stride.Value(); }
    // Same kind of code with a base of 2: 0, 1, 2, 3 give 2, 4, 8, 16.
    u32 GetElementSize() const { return 2u << element_size.Value(); }
};
// The struct is laid over descriptor words, so an extra member or a wider BitField would break the
// layout; this stops the build instead.
static_assert(sizeof(Buffer) == 16);

/// 32-byte image descriptor.
struct Image {
    union {
        u64 raw0;
        BitField<0, 40, u64> base_address; // in 256-byte units
        BitField<40, 12, u32> min_lod;
        BitField<52, 6, u32> data_format;
        BitField<58, 4, u32> num_format;
        BitField<62, 2, u32> mtype;
    };
    // Width and height hold the size less one, so a stored 0 means one texel and 14 bits reach
    // 16384. For multisampled types last_level holds the base-2 logarithm of the sample count
    // instead of a mip level.
    union {
        u64 raw1;
        BitField<0, 14, u32> width;  // size - 1
        BitField<14, 14, u32> height; // size - 1
        BitField<28, 3, u32> perf_modulation;
        BitField<31, 1, u32> interlaced;
        BitField<32, 3, u32> dst_sel_x;
        BitField<35, 3, u32> dst_sel_y;
        BitField<38, 3, u32> dst_sel_z;
        BitField<41, 3, u32> dst_sel_w;
        BitField<44, 4, u32> base_level;
        BitField<48, 4, u32> last_level;
        BitField<52, 5, u32> tiling_index;
        BitField<57, 1, u32> pow2pad;
        BitField<58, 1, u32> mtype2;
        BitField<59, 1, u32> atc;
        BitField<60, 4, ImageType> type;
    };
    // Depth and pitch are also stored less one; NumLayers and Pitch add it back.
    union {
        u64 raw2;
        BitField<0, 13, u32> depth;
        BitField<13, 14, u32> pitch;
        BitField<32, 13, u32> base_array;
        BitField<45, 13, u32> last_array;
    };
    union {
        u64 raw3;
        BitField<0, 12, u32> min_lod_warn;
        BitField<12, 8, u32> counter_bank_id;
        BitField<20, 1, u32> lod_hw_cnt_en;
    };

    /// A 2D RGBA8 unorm image (depth: 32-bit float), identity swizzle, tiling index 13.
    static Image Null(bool is_depth) {
        Image image{};
        // Only the upper 32 bits are set, so the address stays 0. Shifted into place, 0x00A00000
        // puts 10 in data_format and 0 in num_format, while 0x1C400000 puts 4 and 7 there.
        image.raw0 = u64{is_depth ? 0x1C400000u : 0x00A00000u} << 32;
        // The low 12 bits of the constant, 0xFAC, are the selectors 4, 5, 6, 7 at three bits each.
        // The lower half of raw1 stays zero, which makes the image 1 by 1.
        image.raw1 = u64{0x90D00FACu} << 32;
        return image;
    }

    ImageType GetType() const { return type; }
    /// Array, cube and multisample kinds folded into their 1D or 2D base.
    ImageType GetBaseType() const {
        // Cube folds to 2D because its faces are 2D layers. Color3D and types that are already
        // plain pass through the default.
        switch (type) {
        case ImageType::Cube:
        case ImageType::Color2DArray:
        case ImageType::Color2DMsaa:
        case ImageType::Color2DMsaaArray:
            return ImageType::Color2D;
        case ImageType::Color1DArray:
            return ImageType::Color1D;
        default:
            return type;
        }
    }
    bool IsMsaa() const { return type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray; }
    /// Raw tiling index; 27 to 30 are not tile modes (check with IsValidTileMode before lookups).
    TileMode GetTileMode() const { return static_cast<TileMode>(tiling_index.Value()); }
    // Anything but the two linear modes counts as tiled, including the indices 27 to 30 that are
    // not tile modes, so a true result does not prove that the mode can be looked up.
    bool IsTiled() const {
        const TileMode mode = GetTileMode();
        return mode != TileMode::DisplayLinearAligned && mode != TileMode::DisplayLinearGeneral;
    }
    u32 Pitch() const { return pitch + 1; }
    // Counts from level 0 and ignores base_level: a last_level of 10 gives 11. Multisampled images
    // have a single level, and their last_level must not be read as a mip index.
    u32 NumLevels() const { return IsMsaa() ? 1 : last_level + 1; }
    // Counts the layers of the whole resource, not of the view: base_array and last_array play no
    // part. For a 3D image depth counts slices, which are not layers, hence 1.
    u32 NumLayers() const {
        if (type == ImageType::Color3D) {
            return 1;
        }
        u32 layers = depth + 1;
        // For cubes the depth field counts whole cubes, so a stored 1 means two cubes, or 12
        // layers.
        if (type == ImageType::Cube) {
            layers *= 6;
        }
        // Rounds up to the next power of two after the cube multiplication, so 12 layers become
        // 16; 8 stays 8.
        if (pow2pad) {
            u32 pow2 = 1;
            while (pow2 < layers) {
                pow2 <<= 1;
            }
            layers = pow2;
        }
        return layers;
    }
    // A last_level of 2 on a multisampled image gives 4 samples.
    u32 NumSamples() const { return IsMsaa() ? 1u << last_level : 1; }
    // The field is read as u64, so the shift keeps the upper bits: 0x12345 becomes 0x1234500.
    VAddr Address() const { return base_address << 8; }
    /// The type of a view: array types become their single-layer twins unless `is_array`.
    ImageType GetViewType(bool is_array) const {
        // Unlike GetBaseType, this keeps the multisample property and leaves Cube and Color3D
        // alone. With `is_array` set, a non-array type is returned as it is, not promoted to an
        // array.
        const ImageType t = type;
        if (!is_array) {
            switch (t) {
            case ImageType::Color1DArray:
                return ImageType::Color1D;
            case ImageType::Color2DArray:
                return ImageType::Color2D;
            case ImageType::Color2DMsaaArray:
                return ImageType::Color2DMsaa;
            default:
                break;
            }
        }
        return t;
    }
    DataFormat GetDataFmt() const { return RemapDataFormat(static_cast<DataFormat>(data_format.Value())); }
    NumberFormat GetNumberFmt() const;
    NumberConversion GetNumberConversion() const {
        return MapNumberConversion(static_cast<NumberFormat>(num_format.Value()),
                                   static_cast<DataFormat>(data_format.Value()));
    }
    /// The destination selectors, reordered for data formats stored in reverse order.
    CompMapping DstSelect() const;
    /// The bank swizzle of an alternate-tiled (Neo) texture: address bits 12 and up masked with
    /// the alternate bank count of its macro-tile mode. 0 unless `alt_tile_mode` is set, the data
    /// format has a texel size and the tiling index names a macro-tiled mode with a sample count
    /// of 16 or fewer. The descriptor's own alternate-tile flag has no publicly documented
    /// position, so the caller supplies it.
    u8 GetBankSwizzle(bool alt_tile_mode) const;
};
static_assert(sizeof(Image) == 32);

// Each odd value is the mirrored form of the even value before it.
enum class ClampMode : u32 {
    Wrap = 0,
    Mirror = 1,
    ClampLastTexel = 2,
    MirrorOnceLastTexel = 3,
    ClampHalfBorder = 4,
    MirrorOnceHalfBorder = 5,
    ClampBorder = 6,
    MirrorOnceBorder = 7,
};

// The ratio is 1 shifted left by the value, so 3 means 8. The three-bit field can also hold 5 to
// 7, which have no name.
enum class AnisoRatio : u32 { One = 0, Two = 1, Four = 2, Eight = 3, Sixteen = 4 };

// Same numbering as CompareFunc but a separate type, so passing one as the other needs an explicit
// cast.
enum class DepthCompare : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

enum class FilterMode : u32 { Blend = 0, Min = 1, Max = 2 };
enum class Filter : u32 { Point = 0, Bilinear = 1, AnisoPoint = 2, AnisoLinear = 3 };
enum class MipFilter : u32 { None = 0, Point = 1, Linear = 2 };
enum class BorderColor : u32 { TransparentBlack = 0, OpaqueBlack = 1, White = 2, Custom = 3 };

/// 16-byte sampler descriptor.
struct Sampler {
    // The enum-typed fields return whatever bits are stored, without a range check.
    union {
        u64 raw0;
        BitField<0, 3, ClampMode> clamp_x;
        BitField<3, 3, ClampMode> clamp_y;
        BitField<6, 3, ClampMode> clamp_z;
        BitField<9, 3, AnisoRatio> max_aniso;
        BitField<12, 3, DepthCompare> depth_compare_func;
        BitField<15, 1, u32> force_unnormalized;
        BitField<16, 3, u32> aniso_threshold;
        BitField<19, 1, u32> mc_coord_trunc;
        BitField<20, 1, u32> force_degamma;
        BitField<21, 6, u32> aniso_bias;
        BitField<27, 1, u32> trunc_coord;
        BitField<28, 1, u32> disable_cube_wrap;
        BitField<29, 2, FilterMode> filter_mode;
        BitField<32, 12, u32> min_lod;
        BitField<44, 12, u32> max_lod;
        BitField<56, 4, u32> perf_mip;
        BitField<60, 4, u32> perf_z;
    };
    union {
        u64 raw1;
        // Both biases are signed because they can shift the level either way; 14 bits span -8192
        // to 8191 in raw steps.
        BitField<0, 14, s32> lod_bias;
        BitField<14, 6, s32> lod_bias_sec;
        BitField<20, 2, Filter> xy_mag_filter;
        BitField<22, 2, Filter> xy_min_filter;
        BitField<24, 2, u32> z_filter;
        BitField<26, 2, MipFilter> mip_filter;
        BitField<28, 1, u32> mip_point_preclamp;
        BitField<29, 1, u32> disable_lsb_ceil;
        BitField<30, 1, u32> filter_prec_fix;
        // Matters only when border_color_type is Custom; the other types name a fixed colour.
        BitField<32, 12, u32> border_color_ptr;
        BitField<62, 2, BorderColor> border_color_type;
    };
};
static_assert(sizeof(Sampler) == 16);

} // namespace AmdGpu
