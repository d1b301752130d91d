// The GPU register file: every register the guest can set through PM4 packets, indexed by the
// hardware register number, with named structures laid over the registers at their numbers.
// Layouts are the hardware's, bit for bit.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

#include "common/bit_field.h"
#include "common/types.h"
#include "video_core/amdgpu/regs_enums.h"
#include "video_core/amdgpu/types.h"

namespace AmdGpu {

struct AaConfig {
    // The same 32 bits seen two ways: raw is the whole register, and each BitField names a slice
    // of it by first bit, width and type. Writing one changes the other. Bits that no field
    // covers, here bit 3 for instance, still live in raw, so copy or compare registers through
    // raw.
    union {
        u32 raw;
        BitField<0, 3, u32> msaa_num_samples;
        BitField<4, 1, u32> aa_mask_centroid_dtmn;
        BitField<13, 4, u32> max_sample_dst;
        BitField<20, 3, u32> msaa_exposed_samples;
        BitField<24, 2, u32> detail_to_exposed_mode;
    };
};

// A one-register wrapper that keeps the value exactly as written; no shift or mask is applied
// here, so a reader has to bring it to bytes itself.
struct Address {
    u32 address;
};

struct BarycentricControl {
    union {
        u32 raw;
        BitField<24, 1, u32> front_face_all_bits;
    };
};

// Four consecutive registers holding floats, in R, G, B, A order. The order is the register order,
// so the members can't be rearranged.
struct BlendConstants {
    float red;
    float green;
    float blue;
    float alpha;
};

struct BlendControl {
    using BlendFactor = AmdGpu::BlendFactor;
    using BlendFunc = AmdGpu::BlendFunc;
    // Colour and alpha carry the same source factor, function and destination factor layout, the
    // alpha set starting 16 bits higher: the colour source is at bit 0 and the alpha source at bit
    // 16.
    union {
        u32 raw;
        BitField<0, 5, BlendFactor> color_src_factor;
        BitField<5, 3, BlendFunc> color_func;
        BitField<8, 5, BlendFactor> color_dst_factor;
        BitField<16, 5, BlendFactor> alpha_src_factor;
        BitField<21, 3, BlendFunc> alpha_func;
        BitField<24, 5, BlendFactor> alpha_dst_factor;
        BitField<29, 1, u32> separate_alpha_blend;
        BitField<30, 1, u32> enable;
        BitField<31, 1, u32> disable_rop3;
    };
};

// A register pair read as one 64-bit value, low register first. The address field keeps 40 bits;
// the upper 24 bits of the second register are reachable only through raw.
struct BorderColorBuffer {
    union {
        u64 raw;
        BitField<0, 40, u64> base_addr; // in 256-byte units
    };
};

struct ClipperControl {
    union {
        u32 raw;
        // Six enable bits, as many as there are entries in Regs::clip_user_data.
        BitField<0, 6, u32> user_clip_plane_enable;
        BitField<16, 1, u32> clip_disable;
        BitField<19, 1, ClipSpace> clip_space;
        BitField<21, 1, PrimKillCond> vtx_kill_or;
        BitField<22, 1, u32> dx_rasterization_kill;
        BitField<24, 1, u32> dx_linear_attr_clip_enable;
        // Near and far depth clipping are switched off by separate bits, so one plane may be
        // disabled while the other still clips. A set bit means disabled.
        BitField<26, 1, u32> zclip_near_disable;
        BitField<27, 1, u32> zclip_far_disable;
    };
};

// Four raw words, kept as u32 rather than float, so a reader that wants numbers has to reinterpret
// the bits instead of converting them.
struct ClipUserData {
    u32 data_x;
    u32 data_y;
    u32 data_z;
    u32 data_w;
};

// Fifteen consecutive registers describing one colour target. Regs holds eight of these back to
// back, so the size is also the stride between targets: a member added or dropped here would move
// every later target off its registers. The methods combine several of the registers, because
// linear_general changes what the view and tile mode mean.
struct ColorBuffer {
    u32 base_address; // in 256-byte units
    // Sizes are stored as a count of 8-pixel tiles less one, so zero is a valid smallest size and
    // not an empty target. Pitch() undoes this.
    union {
        u32 raw;
        BitField<0, 11, u32> tile_max;
        BitField<20, 11, u32> fmask_tile_max;
    } pitch;
    // The area of a slice in 64-pixel tiles, less one. There is no height register for a colour
    // target; Height() derives it from this and the pitch.
    union {
        u32 raw;
        BitField<0, 22, u32> tile_max;
    } slice;
    // Holds a slice range for most targets. With info.linear_general set, the low 8 bits are read
    // as a byte offset instead, which is why BaseSlice() and Address() both test that flag.
    union {
        u32 raw;
        BitField<0, 11, u32> slice_start;
        BitField<13, 11, u32> slice_max;
    } view;
    union {
        u32 raw;
        BitField<0, 2, EndianSwap> endian;
        BitField<2, 5, DataFormat> format;
        BitField<7, 1, u32> linear_general;
        // Left as a plain number, unlike the data format beside it; GetNumberFmt() is the typed
        // way to read it.
        BitField<8, 3, u32> number_type;
        BitField<11, 2, SwapMode> comp_swap;
        BitField<13, 1, u32> fast_clear;
        BitField<14, 1, u32> compression;
        BitField<15, 1, u32> blend_clamp;
        BitField<16, 1, u32> blend_bypass;
        BitField<17, 1, u32> simple_float;
        BitField<18, 1, RoundMode> round_mode;
        BitField<19, 1, u32> cmask_is_linear;
        BitField<20, 3, u32> blend_opt_dont_rd_dst;
        BitField<23, 3, u32> blend_opt_discard_pixel;
        BitField<26, 1, u32> fmask_compression_disable_ci;
        BitField<27, 1, u32> fmask_compress_1frag_only;
        BitField<28, 1, u32> dcc_enable;
        BitField<29, 2, u32> cmask_addr_type;
        BitField<31, 1, u32> alt_tile_mode;
    } info;
    union {
        u32 raw;
        // Not the final word on tiling: info.linear_general overrides it. Use GetTileMode() rather
        // than this field.
        BitField<0, 5, TileMode> tile_mode_index;
        BitField<5, 5, u32> fmask_tile_mode_index;
        BitField<10, 2, u32> fmask_bank_height;
        // Separate from num_fragments_log2, and the two may differ. NumSamples() uses the fragment
        // count, so a target with 3 here and 2 there reports 4 samples, not 8.
        BitField<12, 3, u32> num_samples_log2;
        BitField<15, 2, u32> num_fragments_log2;
        BitField<17, 1, u32> force_dst_alpha_1;
    } attrib;
    // Fills the seventh register of the block, so that cmask_base_address lands on the eighth. An
    // assertion at the end of the header pins this.
    u32 pad0;
    u32 cmask_base_address;
    union {
        u32 raw;
        BitField<0, 14, u32> tile_max;
    } cmask_slice;
    u32 fmask_base_address;
    union {
        u32 raw;
        BitField<0, 14, u32> tile_max;
    } fmask_slice;
    u32 clear_word0;
    u32 clear_word1;
    // The last two registers of the fifteen. Without them the next target in the array would start
    // two registers too early.
    std::array<u32, 2> pad1;

    /// Bound: both the base address and the format are non-zero.
    explicit operator bool() const { return base_address != 0 && info.format != DataFormat::FormatInvalid; }

    /// The component mapping of the target's export: `comp_swap` by the format's component count,
    /// then the format's own component order. A format without components maps R, G, B, A.
    CompMapping Swizzle() const;
    // The linear_general bit wins over the tile-mode index. Value() is needed so that both arms of
    // the conditional have the enum type.
    TileMode GetTileMode() const {
        return info.linear_general ? TileMode::DisplayLinearGeneral : attrib.tile_mode_index.Value();
    }
    // Tiled is decided by exclusion: whatever isn't one of the two linear modes counts, including
    // raw indices that name no tile mode. Code that switches on the mode afterwards still has to
    // handle those.
    bool IsTiled() const {
        const TileMode mode = GetTileMode();
        return mode != TileMode::DisplayLinearAligned && mode != TileMode::DisplayLinearGeneral;
    }
    // The field is two bits wide, so the result is 1, 2, 4 or 8.
    u32 NumSamples() const { return 1u << attrib.num_fragments_log2; }
    // Pixels per row. A tile_max of 239 gives (239 + 1) * 8 = 1920. The result is at least 8, so
    // Height() can divide by it without a zero check.
    u32 Pitch() const { return (pitch.tile_max + 1) << 3; }
    // Rows, from the slice area divided by the pitch. With a slice tile_max of 32639 and a pitch
    // of 1920, 32640 * 64 / 1920 = 1088. The largest 22-bit value gives 2^28 pixels, which still
    // fits in 32 bits. The division truncates if the area isn't a whole number of rows.
    u32 Height() const { return (slice.tile_max + 1) * 64 / Pitch(); }
    // Counts from slice 0 up to the last slice in view, not from slice_start: a view of slices 2
    // to 5 gives 6. Subtract BaseSlice() to get the number of slices actually viewed.
    u32 NumSlices() const { return view.slice_max + 1; }
    // A linear general target has a byte offset in these bits, which would be misread as a slice
    // number, so it reports slice 0.
    u32 BaseSlice() const { return info.linear_general ? 0 : view.slice_start.Value(); }
    VAddr Address() const {
        // The base is widened before the shift because it can need 40 bits: 0x01000000 becomes
        // 0x100000000. The shift leaves the low 8 bits zero, so the OR adds the linear byte
        // offset: base 0x1234 with offset 0x40 gives 0x123440.
        return (VAddr{base_address} << 8) | (info.linear_general ? (view.raw & 0xFF) : 0);
    }
    // Returns 0 unless fast_clear is set, whatever the base register holds, so a stale CMASK
    // address left from an earlier target isn't picked up. Callers can take 0 as "no CMASK".
    VAddr CmaskAddress() const { return info.fast_clear ? VAddr{cmask_base_address} << 8 : 0; }
    // Follows the same pattern as CmaskAddress(), but is gated by the compression bit.
    VAddr FmaskAddress() const { return info.compression ? VAddr{fmask_base_address} << 8 : 0; }
    /// Raw tile-mode index (27 to 30 are not tile modes), or DisplayLinearGeneral.
    u32 RawTileMode() const { return static_cast<u32>(GetTileMode()); }
    DataFormat GetDataFmt() const;
    NumberFormat GetNumberFmt() const;
    /// Bytes of one slice of a tiled target, from its slice register.
    u64 GetColorSliceSize() const;
};

// Eight 4-bit masks in one register, target 0 in the lowest bits. With raw 0xF3, GetMask(0) is 0x3
// and GetMask(1) is 0xF. The index must be below 8, since a shift by 32 or more is undefined.
struct ColorBufferMask {
    u32 raw;
    /// The 4-bit component mask of colour target `index`.
    u32 GetMask(u32 index) const { return (raw >> (index * 4)) & 0xF; }
};

struct ColorControl {
    using LogicOp = AmdGpu::LogicOp;
    union {
        u32 raw;
        BitField<0, 1, u32> disable_dual_quad;
        BitField<3, 1, u32> degamma_enable;
        BitField<4, 3, OperationMode> mode;
        BitField<16, 8, LogicOp> rop3;
    };
};

// Packed like ColorBufferMask, one nibble per target with the same limit of 8 on the index. The
// nibble is cast without a check, so a value with no enumerator comes out as an unnamed enum
// value.
struct ColorExportFormat {
    u32 raw;
    /// The 4-bit export format of colour target `index`.
    ShaderExportFormat GetFormat(u32 index) const { return static_cast<ShaderExportFormat>((raw >> (index * 4)) & 0xF); }
};

// The register block of one graphics stage: address pair, settings pair, then sixteen user data
// words, 20 registers in all. Six stages in Regs share this layout. The group table relies on the
// user data being last, since it splits each block into "before user_data" and user_data itself.
struct ShaderProgram {
    union {
        u64 raw;
        BitField<0, 40, u64> address; // in 256-byte units
    };
    // Two settings registers joined into one 64-bit value: positions below 32 are in the first
    // register, positions from 32 up are bits of the second. So num_user_regs at 33 is bit 1 of
    // the second register.
    union {
        u64 raw;
        BitField<0, 6, u32> num_vgprs;
        BitField<6, 4, u32> num_sgprs;
        BitField<10, 2, u32> priority;
        BitField<12, 2, FpRoundMode> fp_round_mode32;
        BitField<14, 2, FpRoundMode> fp_round_mode64;
        BitField<16, 2, FpDenormMode> fp_denorm_mode32;
        BitField<18, 2, FpDenormMode> fp_denorm_mode64;
        BitField<21, 1, u32> dx10_clamp;
        BitField<22, 1, u32> debug_mode;
        BitField<23, 1, u32> ieee_mode;
        BitField<24, 2, u32> vgpr_comp_cnt;
        BitField<32, 1, u32> scratch_en;
        BitField<33, 5, u32> num_user_regs;
        BitField<39, 1, u32> oc_lds_en;
    } settings;
    // Starts at the fifth register of the block; for the pixel stage, at 0x2C08, that is 0x2C0C.
    std::array<u32, 16> user_data;

    // The register counts in 256-byte units, so a 40-bit value becomes a 48-bit byte address. The
    // field is already 64 bits wide and no bits are lost in the shift.
    VAddr Address() const { return address.Value() << 8; }
};

// The compute stage's 80 registers. The layout differs from ShaderProgram: dispatch sizes come
// first, the code address is at register 12, the settings at 18 and the user data at 64, so the
// two types can't stand in for each other.
struct ComputeProgram {
    u32 dispatch_initiator;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 start_x;
    u32 start_y;
    u32 start_z;
    // One register per axis, split into halves: full in the low 16 bits and partial in the high 16
    // bits. The three are consecutive, in X, Y, Z order.
    struct {
        u16 full;
        u16 partial;
    } num_thread_x, num_thread_y, num_thread_z;
    u32 pad0;
    // The union has no name, so its raw is ComputeProgram::raw and covers just this one register.
    // The address pair below uses address_raw to avoid a clash with it.
    union {
        u32 raw;
        BitField<0, 12, u32> max_wave_id;
    };
    union {
        u64 address_raw;
        BitField<0, 40, u64> address; // in 256-byte units
    };
    // Registers 14 to 17 of the block, between the address pair and the settings.
    std::array<u32, 4> pad1;
    union {
        u64 raw;
        BitField<0, 6, u32> num_vgprs;
        BitField<6, 4, u32> num_sgprs;
        BitField<12, 2, FpRoundMode> fp_round_mode32;
        BitField<14, 2, FpRoundMode> fp_round_mode64;
        BitField<16, 2, FpDenormMode> fp_denorm_mode32;
        BitField<18, 2, FpDenormMode> fp_denorm_mode64;
        BitField<21, 1, u32> dx10_clamp;
        BitField<22, 1, u32> debug_mode;
        BitField<23, 1, u32> ieee_mode;
        BitField<32, 1, u32> scratch_en;
        BitField<33, 5, u32> num_user_regs;
        // Bits from 32 up belong to the second settings register, so this field is bits 7 to 9
        // there and lds_dwords is bits 15 to 23.
        BitField<39, 3, u32> tgid_enable;
        BitField<47, 9, u32> lds_dwords;
    } settings;
    u32 pad2;
    u32 resource_limits;
    // Registers 22 to 63. The count of 42 is what puts user_data at register 64, and an assertion
    // checks that.
    std::array<u32, 42> pad3;
    std::array<u32, 16> user_data;

    // As for the graphics stages: 256-byte units to bytes.
    VAddr Address() const { return address.Value() << 8; }
};

// Eight consecutive registers for the depth and stencil target. Unlike a colour target, the height
// has a field of its own, so Pitch() and Height() are independent of the slice register.
struct DepthBuffer {
    using ZFormat = AmdGpu::ZFormat;
    using StencilFormat = AmdGpu::StencilFormat;
    union {
        u32 raw;
        BitField<0, 2, ZFormat> format;
        BitField<2, 2, u32> num_samples;
        BitField<13, 3, u32> tile_split;
        BitField<20, 3, u32> tile_mode_index;
        BitField<23, 4, u32> decompress_on_n_zplanes;
        BitField<27, 1, u32> allow_expclear;
        BitField<28, 1, u32> read_size;
        BitField<29, 1, u32> tile_surface_enable;
        BitField<30, 1, u32> clear_disallowed;
        BitField<31, 1, u32> zrange_precision;
    } z_info;
    // Stencil has a one-bit format of its own and is described apart from depth: either plane can
    // be absent while the other is in use.
    union {
        u32 raw;
        BitField<0, 1, StencilFormat> format;
    } stencil_info;
    // Read and write addresses are separate registers for each plane, so they may differ. These
    // are raw register values; no method here turns them into byte addresses.
    u32 z_read_base;
    u32 stencil_read_base;
    u32 z_write_base;
    u32 stencil_write_base;
    union {
        u32 raw;
        BitField<0, 11, u32> pitch_tile_max;
        BitField<11, 11, u32> height_tile_max;
    } depth_size;
    union {
        u32 raw;
        BitField<0, 22, u32> tile_max;
    } depth_slice;

    // The depth index has three bits where the colour one has five, so only tile modes 0 to 7 can
    // come out of here. It is cast to the same TileMode enum.
    TileMode GetTileMode() const { return static_cast<TileMode>(z_info.tile_mode_index.Value()); }
    u32 NumSamples() const { return 1u << z_info.num_samples; }
    // Everything but Z32Float reports 16, and that includes an invalid format. Test the format
    // first when the target may be unbound.
    u32 NumBits() const { return z_info.format == ZFormat::Z32Float ? 32 : 16; }
    // Tiles of 8 pixels, stored less one: 239 gives 1920.
    u32 Pitch() const { return (depth_size.pitch_tile_max + 1) << 3; }
    // Uses the same encoding as the pitch: 135 gives 136 * 8 = 1088. A cleared register reads as
    // 8, not 0.
    u32 Height() const { return (depth_size.height_tile_max + 1) << 3; }
    /// Bytes of one slice of the depth plane; the Z format must be valid.
    u64 GetDepthSliceSize() const;
};

// Front and back faces have separate stencil functions, stencil_ref_func and stencil_bf_func, with
// backface_enable beside them. Enable bits for depth test and depth write are separate too, so a
// draw can test without writing.
struct DepthControl {
    union {
        u32 raw;
        BitField<0, 1, u32> stencil_enable;
        BitField<1, 1, u32> depth_enable;
        BitField<2, 1, u32> depth_write_enable;
        BitField<3, 1, u32> depth_bounds_enable;
        BitField<4, 3, CompareFunc> depth_func;
        BitField<7, 1, u32> backface_enable;
        BitField<8, 3, CompareFunc> stencil_ref_func;
        BitField<20, 3, CompareFunc> stencil_bf_func;
        BitField<30, 1, u32> enable_color_writes_on_depth_fail;
        BitField<31, 1, u32> disable_color_writes_on_depth_pass;
    };
};

struct DepthRenderControl {
    union {
        u32 raw;
        BitField<0, 1, u32> depth_clear_enable;
        BitField<1, 1, u32> stencil_clear_enable;
        BitField<2, 1, u32> depth_copy;
        BitField<3, 1, u32> stencil_copy;
        BitField<4, 1, u32> resummarize_enable;
        BitField<5, 1, u32> stencil_compress_disable;
        BitField<6, 1, u32> depth_compress_disable;
        BitField<7, 1, u32> copy_centroid;
        BitField<8, 1, u32> copy_sample;
        BitField<9, 1, u32> decompress_enable;
    };
};

// Fields typed ForceEnable are two bits wide because they hold more than on and off; the
// single-bit ones are plain switches. Testing a ForceEnable field as a boolean would lose that
// difference.
struct DepthRenderOverride {
    union {
        u32 raw;
        BitField<0, 2, ForceEnable> force_hiz_enable;
        BitField<2, 2, ForceEnable> force_his_enable0;
        BitField<4, 2, ForceEnable> force_his_enable1;
        BitField<6, 1, u32> force_shader_z_order;
        BitField<7, 1, u32> fast_z_disable;
        BitField<8, 1, u32> fast_stencil_disable;
        BitField<9, 1, u32> noop_cull_disable;
        BitField<10, 1, u32> force_color_kill;
        BitField<11, 1, u32> force_z_read;
        BitField<12, 1, u32> force_stencil_read;
        BitField<13, 2, ForceEnable> force_full_z_range;
        BitField<15, 1, u32> force_qc_smask_conflict;
        BitField<16, 1, u32> disable_viewport_clamp;
        BitField<17, 1, u32> ignore_sc_zrange;
        BitField<18, 1, u32> disable_fully_covered;
        BitField<19, 2, ForceSumm> force_z_limit_summ;
        BitField<21, 5, u32> max_tiles_in_dtt;
        BitField<26, 1, u32> disable_tile_rate_tiles;
        BitField<27, 1, u32> force_z_dirty;
        BitField<28, 1, u32> force_stencil_dirty;
        BitField<29, 1, u32> force_z_valid;
        BitField<30, 1, u32> force_stencil_valid;
        BitField<31, 1, u32> preserve_compression;
    };
};

struct DepthShaderControl {
    union {
        u32 raw;
        BitField<0, 1, u32> z_export_enable;
        BitField<1, 1, u32> stencil_test_val_export_enable;
        BitField<2, 1, u32> stencil_op_val_export_enable;
        BitField<4, 2, ZOrder> z_order;
        BitField<6, 1, u32> kill_enable;
        BitField<7, 1, u32> coverage_to_mask_enable;
        BitField<8, 1, u32> mask_export_enable;
        BitField<9, 1, u32> exec_on_hier_fail;
        BitField<10, 1, u32> exec_on_noop;
        BitField<11, 1, u32> alpha_to_mask_disable;
        BitField<12, 1, u32> depth_before_shader;
        BitField<13, 2, ConservativeDepth> conservative_z_export;
    };
};

// The slice range sits at the same bits as in ColorBuffer::view, and slice_max is likewise the
// last slice rather than a count. Depth and stencil have separate read-only bits.
struct DepthView {
    union {
        u32 raw;
        BitField<0, 11, u32> slice_start;
        BitField<13, 11, u32> slice_max;
        BitField<24, 1, u32> z_read_only;
        BitField<25, 1, u32> stencil_read_only;
    };
};

// The count starts at bit 2, above the enable field, and is six bits wide, so it can't exceed 63.
struct GsInstances {
    union {
        u32 raw;
        BitField<0, 2, u32> enable;
        BitField<2, 6, u32> count;
    };
};

struct GsMode {
    union {
        u32 raw;
        BitField<0, 3, GsScenario> mode;
        BitField<4, 2, u32> cut_mode;
        BitField<11, 1, u32> gs_c_pack_en;
        BitField<13, 1, u32> es_passthru;
        BitField<14, 1, u32> compute_mode;
        BitField<15, 1, u32> fast_compute_mode;
        BitField<16, 1, u32> element_info_en;
        BitField<17, 1, u32> partial_thd_at_eoi;
        BitField<18, 1, u32> suppress_cuts;
        BitField<19, 1, u32> es_write_optimize;
        BitField<20, 1, u32> gs_write_optimize;
        BitField<21, 2, u32> onchip;
    };
};

struct GsOnchip {
    union {
        u32 raw;
        BitField<0, 11, u32> es_verts_per_subgroup;
        BitField<11, 11, u32> gs_prims_per_subgroup;
    };
};

// Four 6-bit types, one per geometry stream, at bits 0, 6, 12 and 18. GetPrimitiveType() chooses
// among them by stream number.
struct GsOutPrimitiveType {
    union {
        u32 raw;
        BitField<0, 6, GsOutputPrimitiveType> outprim_type;
        BitField<6, 6, GsOutputPrimitiveType> outprim_type1;
        BitField<12, 6, GsOutputPrimitiveType> outprim_type2;
        BitField<18, 6, GsOutputPrimitiveType> outprim_type3;
        BitField<24, 3, u32> reserved;
        BitField<27, 1, u32> unique_type_per_stream;
    };

    /// The output primitive of geometry stream 0..3; any other stream stops the process.
    GsOutputPrimitiveType GetPrimitiveType(u32 stream) const;
};

// The high register comes first here, the reverse of the other address pairs, so the two can't be
// overlaid with a single 64-bit value. Address() joins them by hand.
struct IndexBufferBase {
    union {
        u32 raw;
        BitField<0, 8, u32> base_addr_hi;
    };
    u32 base_addr_lo;

    // The high part must be widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. High 0x02 and low 0x10000000 give 0x210000000. The address is in bytes already,
    // without the 256-byte scaling used elsewhere.
    VAddr Address() const { return (VAddr{base_addr_hi} << 32) | base_addr_lo; }
};

struct IndexBufferType {
    union {
        u32 raw;
        BitField<0, 2, IndexType> index_type;
        BitField<2, 2, IndexSwapMode> swap_mode;
    };
};

// Kept as the raw fixed-point register value; a reader has to scale it before using it as a width.
struct LineControl {
    u32 width_fixed_point;
};

// Patch and control point counts packed in one register: 8 bits for the patches, so up to 255, and
// 6 bits for each control point count, so up to 63.
struct LsHsConfig {
    union {
        u32 raw;
        BitField<0, 8, u32> num_patches;
        BitField<8, 6, u32> hs_input_control_points;
        BitField<14, 6, u32> hs_output_control_points;
    };
};

struct ModeControl {
    union {
        u32 raw;
        BitField<0, 1, u32> msaa_enable;
        BitField<1, 1, u32> vport_scissor_enable;
        BitField<2, 1, u32> line_stripple_enable;
        BitField<3, 1, u32> send_unlit_stiles_to_pkr;
    };
};

struct PolygonControl {
    union {
        u32 raw;
        // This bit and cull_back must stay the two lowest, because CullingMode() reads them
        // together as one number.
        BitField<0, 1, u32> cull_front;
        BitField<1, 1, u32> cull_back;
        BitField<2, 1, FrontFace> front_face;
        BitField<3, 2, u32> enable_polygon_mode;
        BitField<5, 3, PolygonMode> polygon_mode_front;
        BitField<8, 3, PolygonMode> polygon_mode_back;
        BitField<11, 1, u32> enable_polygon_offset_front;
        BitField<12, 1, u32> enable_polygon_offset_back;
        BitField<13, 1, u32> enable_polygon_offset_para;
        BitField<16, 1, u32> enable_window_offset;
        BitField<19, 1, ProvokingVtxLast> provoking_vtx_last;
        BitField<20, 1, u32> persp_corr_dis;
        BitField<21, 1, u32> multi_prim_ib_ena;
    };

    // Takes both cull bits at once: 0 for neither, 1 for front, 2 for back, 3 for both. It is
    // correct only while CullMode numbers its values the same way.
    CullMode CullingMode() const { return static_cast<CullMode>(raw & 3); }
};

// One bias followed by a scale and offset pair for each face. The members are five consecutive
// registers, so their order is fixed.
struct PolygonOffset {
    float depth_bias;
    float front_scale;
    float front_offset;
    float back_scale;
    float back_offset;
};

// Used for two registers in Regs, ps_input_ena and ps_input_addr, which have the same bit for each
// input but are written separately and may hold different sets.
struct PsInput {
    union {
        u32 raw;
        BitField<0, 1, u32> persp_sample_ena;
        BitField<1, 1, u32> persp_center_ena;
        BitField<2, 1, u32> persp_centroid_ena;
        BitField<3, 1, u32> persp_pull_model_ena;
        BitField<4, 1, u32> linear_sample_ena;
        BitField<5, 1, u32> linear_center_ena;
        BitField<6, 1, u32> linear_centroid_ena;
        BitField<7, 1, u32> line_stipple_tex_ena;
        BitField<8, 1, u32> pos_x_float_ena;
        BitField<9, 1, u32> pos_y_float_ena;
        BitField<10, 1, u32> pos_z_float_ena;
        BitField<11, 1, u32> pos_w_float_ena;
        BitField<12, 1, u32> front_face_ena;
        BitField<13, 1, u32> ancillary_ena;
        BitField<14, 1, u32> sample_coverage_ena;
        BitField<15, 1, u32> pos_fixed_pt_ena;
    };
};

// One register for each pixel shader input; Regs holds 32 of them.
struct PsInputControl {
    union {
        u32 raw;
        BitField<0, 5, u32> input_offset;
        BitField<5, 1, u32> use_default;
        BitField<8, 2, u32> default_value;
        BitField<10, 1, u32> flat_shade;
    };
};

struct RingOffset {
    union {
        u32 raw;
        BitField<0, 15, u32> offset;
    };
};

// Corners are signed 16-bit values, so they may be negative: a halfword of 0xFFFF is -1.
// ViewportScissor looks alike but has unsigned 15-bit corners, so the two must not be
// interchanged.
struct Scissor {
    union {
        u32 raw0;
        BitField<0, 16, s16> top_left_x;
        BitField<16, 16, s16> top_left_y;
    };
    union {
        u32 raw1;
        BitField<0, 16, s16> bottom_right_x;
        BitField<16, 16, s16> bottom_right_y;
    };
};

// One nibble for each of four position exports, export 0 in the lowest bits.
struct ShaderPosFormat {
    union {
        u32 raw;
        BitField<0, 4, ShaderExportComp> pos0;
        BitField<4, 4, ShaderExportComp> pos1;
        BitField<8, 4, ShaderExportComp> pos2;
        BitField<12, 4, ShaderExportComp> pos3;
    };
};

struct ShaderStageEnable {
    using VgtStages = AmdGpu::VgtStages;
    union {
        // The raw value has an enum type here, so a whole stage configuration can be compared with
        // a named one, while the fields below give the stages one by one.
        VgtStages raw;
        BitField<0, 2, u32> ls_en;
        BitField<2, 1, u32> hs_en;
        BitField<3, 2, u32> es_en;
        BitField<5, 1, u32> gs_en;
        BitField<6, 2, u32> vs_en;
        BitField<8, 1, u32> dynamic_hs;
    };

    /// Whether hardware stage `stage` (Fragment 0, Vertex 1, Geometry 2, Export 3, Hull 4,
    /// Local 5) runs in this configuration; any other value stops the process.
    bool IsStageEnabled(u32 stage) const;
};

struct StencilControl {
    union {
        u32 raw;
        BitField<0, 4, StencilFunc> stencil_fail_front;
        BitField<4, 4, StencilFunc> stencil_zpass_front;
        BitField<8, 4, StencilFunc> stencil_zfail_front;
        BitField<12, 4, StencilFunc> stencil_fail_back;
        BitField<16, 4, StencilFunc> stencil_zpass_back;
        BitField<20, 4, StencilFunc> stencil_zfail_back;
    };
};

// Four whole bytes in one register. Regs has one of these for the front face and another for the
// back, so the two faces can differ in reference value and masks.
struct StencilRefMask {
    union {
        u32 raw;
        BitField<0, 8, u8> stencil_test_val;
        BitField<8, 8, u8> stencil_mask;
        BitField<16, 8, u8> stencil_write_mask;
        BitField<24, 8, u8> stencil_op_val;
    };
};

// One nibble for each of four streams, stream 0 in the lowest bits.
struct StreamOutBufferConfig {
    union {
        u32 raw;
        BitField<0, 4, u32> stream_0_buf_en;
        BitField<4, 4, u32> stream_1_buf_en;
        BitField<8, 4, u32> stream_2_buf_en;
        BitField<12, 4, u32> stream_3_buf_en;
    };
};

struct StreamOutConfig {
    union {
        u32 raw;
        BitField<0, 1, u32> streamout_0_en;
        BitField<1, 1, u32> streamout_1_en;
        BitField<2, 1, u32> streamout_2_en;
        BitField<3, 1, u32> streamout_3_en;
        BitField<4, 3, u32> rast_stream;
        BitField<8, 4, u32> rast_stream_mask;
        // The mask and the single stream number are both present at once; this bit is the only
        // field here that concerns which of them applies.
        BitField<31, 1, u32> use_rast_stream_mask;
    };
};

struct StreamOutControl {
    union {
        u32 raw;
        BitField<0, 1, u32> offset_update_done;
    };
};

struct TessellationConfig {
    union {
        u32 raw;
        BitField<0, 2, TessellationType> type;
        BitField<2, 3, TessellationPartitioning> partitioning;
        BitField<5, 3, TessellationTopology> topology;
    };
};

// The maximum comes before the minimum in register order, so initialising this as a {min, max}
// pair would swap them.
struct TessFactorClamp {
    float hs_max_tess;
    float hs_min_tess;
};

struct TessFactorMemoryBase {
    u32 base;
};

using UserData = std::array<u32, 16>;

struct VgtNumInstances {
    u32 num_instances;
};

// Scale and offset alternate for each axis, rather than three scales and then three offsets.
// Sixteen of these fill the 96 registers from 0xA10F to 0xA16E.
struct ViewportBounds {
    float xscale;
    float xoffset;
    float yscale;
    float yoffset;
    float zscale;
    float zoffset;
};

// Each scale and offset of ViewportBounds has its own enable bit, in the same order as the members
// there: bit 0 for xscale up to bit 5 for zoffset.
struct ViewportControl {
    union {
        u32 raw;
        BitField<0, 1, u32> xscale_enable;
        BitField<1, 1, u32> xoffset_enable;
        BitField<2, 1, u32> yscale_enable;
        BitField<3, 1, u32> yoffset_enable;
        BitField<4, 1, u32> zscale_enable;
        BitField<5, 1, u32> zoffset_enable;
        BitField<8, 1, u32> xy_transformed;
        BitField<9, 1, u32> z_transformed;
        BitField<10, 1, u32> w_transformed;
        BitField<11, 1, u32> perfcounter_ref;
    };
};

struct ViewportDepth {
    float zmin;
    float zmax;
};

// Corners are unsigned and 15 bits wide, up to 32767. The top bit of the first register is a flag,
// so the halves can't be read as plain 16-bit values: 0x80000010 is x = 16, y = 0 with
// window_offset_disable set.
struct ViewportScissor {
    union {
        u32 raw0;
        BitField<0, 15, u16> top_left_x;
        BitField<16, 15, u16> top_left_y;
        BitField<31, 1, u16> window_offset_disable;
    };
    union {
        u32 raw1;
        BitField<0, 15, u16> bottom_right_x;
        BitField<16, 15, u16> bottom_right_y;
    };
};

// The fields begin at bit 1; bit 0 belongs to neither and is visible only in raw.
struct VsOutputConfig {
    union {
        u32 raw;
        BitField<1, 5, u32> export_count_min_one;
        BitField<6, 1, u32> half_pack;
    };
};

// The two low bytes are per-distance masks, eight bits each for clip and cull distances, so the
// same distance number is bit n in one and bit n + 8 in the other.
struct VsOutputControl {
    union {
        u32 raw;
        BitField<0, 8, u32> clip_distance_enable;
        BitField<8, 8, u32> cull_distance_enable;
        BitField<16, 1, u32> use_vtx_point_size;
        BitField<17, 1, u32> use_vtx_edge_flag;
        BitField<18, 1, u32> use_vtx_render_target_idx;
        BitField<19, 1, u32> use_vtx_viewport_idx;
        BitField<20, 1, u32> use_vtx_kill_flag;
        BitField<21, 1, u32> vs_out_misc_enable;
        BitField<22, 1, u32> vs_out_ccdist0_enable;
        BitField<23, 1, u32> vs_out_ccdist1_enable;
        BitField<24, 1, u32> vs_out_misc_side_bus_ena;
        BitField<25, 1, u32> use_vtx_gs_cut_flag;
    };
};

// Two signed 16-bit offsets in one register, widened to s32 when read so that arithmetic on them
// keeps the sign.
struct WindowOffset {
    union {
        u32 raw;
        BitField<0, 16, s32> window_x_offset;
        BitField<16, 16, s32> window_y_offset;
    };
};

// 53248 is 0xD000, one past the highest register number held. It divides evenly by both the
// 8-register granule and the 32-register block, so neither table needs a partial last entry.
inline constexpr u32 NumRegs = 53248;
// These four bases turn the relative offset in a register packet into a register number. Context
// offset 0x200, for example, is 0xA000 + 0x200 = 0xA200, which is depth_control.
inline constexpr u32 ConfigRegWordOffset = 0x2000;
inline constexpr u32 ShRegWordOffset = 0x2C00;
inline constexpr u32 ContextRegWordOffset = 0xA000;
inline constexpr u32 UconfigRegWordOffset = 0xC000;
/// The compute block (0x2E00..0x2E4F) as SET_SH_REG offsets.
inline constexpr u32 ComputeShRegBegin = 0x200;
// One past the last compute register: 0x250 + 0x2C00 = 0x2E50, where the padding after cs_program
// starts.
inline constexpr u32 ComputeShRegEnd = 0x250;
// Equal to ComputeShRegEnd - ComputeShRegBegin (0x50) and to the size of ComputeProgram in
// registers. The three have to change together.
inline constexpr u32 ComputeProgramDwords = 80;

// Packet handling can write any register by number through reg_array, and draw code reads the same
// memory through the named members. A pad is named after its first register and sized as "next
// named register minus that one". To name a register inside a pad, split the pad in two and add an
// assertion for the new member.
struct Regs {
    union {
        // Indexed by absolute register number, which must be below NumRegs. It also reaches the
        // registers that lie under a pad.
        std::array<u32, NumRegs> reg_array;
        struct {
            // The named part starts at the pixel program, so the whole config space, from 0x2000,
            // is reachable only by number.
            u32 pad_0000[0x2C08 - 0x0000];
            ShaderProgram ps_program;
            u32 pad_2C1C[0x2C48 - 0x2C1C];
            ShaderProgram vs_program;
            u32 pad_2C5C[0x2C88 - 0x2C5C];
            ShaderProgram gs_program;
            u32 pad_2C9C[0x2CC8 - 0x2C9C];
            ShaderProgram es_program;
            u32 pad_2CDC[0x2D08 - 0x2CDC];
            ShaderProgram hs_program;
            u32 pad_2D1C[0x2D48 - 0x2D1C];
            ShaderProgram ls_program;
            u32 pad_2D5C[0x2E00 - 0x2D5C];
            ComputeProgram cs_program;
            // The jump from the shader registers to the context registers at 0xA000.
            u32 pad_2E50[0xA000 - 0x2E50];
            DepthRenderControl depth_render_control;
            u32 pad_A001[0xA002 - 0xA001];
            DepthView depth_view;
            DepthRenderOverride depth_render_override;
            u32 pad_A004[0xA005 - 0xA004];
            Address depth_htile_data_base;
            u32 pad_A006[0xA008 - 0xA006];
            float depth_bounds_min;
            float depth_bounds_max;
            u32 stencil_clear;
            float depth_clear;
            Scissor screen_scissor;
            u32 pad_A00E[0xA010 - 0xA00E];
            DepthBuffer depth_buffer;
            u32 pad_A018[0xA020 - 0xA018];
            BorderColorBuffer ta_bc_base;
            u32 pad_A022[0xA080 - 0xA022];
            WindowOffset window_offset;
            ViewportScissor window_scissor;
            u32 pad_A083[0xA08E - 0xA083];
            ColorBufferMask color_target_mask;
            ColorBufferMask color_shader_mask;
            ViewportScissor generic_scissor;
            u32 pad_A092[0xA094 - 0xA092];
            // Two registers for each of 16 viewports, so this ends at 0xA0B3 and the depth ranges
            // follow at 0xA0B4 without a gap.
            std::array<ViewportScissor, 16> viewport_scissors;
            std::array<ViewportDepth, 16> viewport_depths;
            u32 pad_A0D4[0xA102 - 0xA0D4];
            u32 index_offset;
            u32 primitive_restart_index;
            u32 pad_A104[0xA105 - 0xA104];
            BlendConstants blend_constants;
            u32 pad_A109[0xA10B - 0xA109];
            StencilControl stencil_control;
            StencilRefMask stencil_ref_front;
            StencilRefMask stencil_ref_back;
            u32 pad_A10E[0xA10F - 0xA10E];
            std::array<ViewportBounds, 16> viewports;
            std::array<ClipUserData, 6> clip_user_data;
            u32 pad_A187[0xA191 - 0xA187];
            std::array<PsInputControl, 32> ps_inputs;
            VsOutputConfig vs_output_config;
            u32 pad_A1B2[0xA1B3 - 0xA1B2];
            PsInput ps_input_ena;
            PsInput ps_input_addr;
            u32 pad_A1B5[0xA1B6 - 0xA1B5];
            // The field shares its register with a plain u32. The raw member gives access to the
            // full value and a simple name for offsetof in the assertions.
            union {
                BitField<0, 6, u32> num_interp;
                u32 num_interp_raw;
            };
            u32 pad_A1B7[0xA1B8 - 0xA1B7];
            BarycentricControl barycentric_control;
            u32 pad_A1B9[0xA1C3 - 0xA1B9];
            ShaderPosFormat shader_pos_format;
            // An enum stored straight in the register, so its underlying type must be 32 bits
            // wide. A narrower one would shift what follows or leave bytes of the register
            // uncovered.
            ShaderExportFormat z_export_format;
            ColorExportFormat color_export_format;
            u32 pad_A1C6[0xA1E0 - 0xA1C6];
            // One register per colour target, with the same index as color_buffers and the mask
            // nibbles.
            std::array<BlendControl, 8> blend_control;
            u32 pad_A1E8[0xA1F9 - 0xA1E8];
            IndexBufferBase index_base_address;
            u32 pad_A1FB[0xA1FC - 0xA1FB];
            u32 draw_initiator;
            u32 pad_A1FD[0xA200 - 0xA1FD];
            DepthControl depth_control;
            u32 pad_A201[0xA202 - 0xA201];
            ColorControl color_control;
            DepthShaderControl depth_shader_control;
            ClipperControl clipper_control;
            PolygonControl polygon_control;
            ViewportControl viewport_control;
            VsOutputControl vs_output_control;
            u32 pad_A208[0xA282 - 0xA208];
            LineControl line_control;
            u32 pad_A283[0xA287 - 0xA283];
            TessFactorClamp hs_clamp;
            u32 pad_A289[0xA290 - 0xA289];
            GsMode vgt_gs_mode;
            GsOnchip vgt_gs_onchip_control;
            ModeControl mode_control;
            u32 pad_A293[0xA298 - 0xA293];
            RingOffset vgt_gsvs_ring_offset_1;
            RingOffset vgt_gsvs_ring_offset_2;
            RingOffset vgt_gsvs_ring_offset_3;
            GsOutPrimitiveType vgt_gs_out_prim_type;
            u32 pad_A29C[0xA29D - 0xA29C];
            u32 index_size;
            u32 max_index_size;
            IndexBufferType index_buffer_type;
            u32 pad_A2A0[0xA2A1 - 0xA2A0];
            u32 enable_primitive_id;
            u32 pad_A2A2[0xA2A5 - 0xA2A2];
            u32 enable_primitive_restart;
            u32 pad_A2A6[0xA2A8 - 0xA2A6];
            u32 vgt_instance_step_rate_0;
            u32 vgt_instance_step_rate_1;
            u32 pad_A2AA[0xA2AB - 0xA2AA];
            u32 vgt_esgs_ring_itemsize;
            u32 vgt_gsvs_ring_itemsize;
            u32 pad_A2AD[0xA2CE - 0xA2AD];
            union {
                BitField<0, 11, u32> vgt_gs_max_vert_out;
                u32 vgt_gs_max_vert_out_raw;
            };
            u32 pad_A2CF[0xA2D5 - 0xA2CF];
            ShaderStageEnable stage_enable;
            LsHsConfig ls_hs_config;
            std::array<u32, 4> vgt_gs_vert_itemsize;
            TessellationConfig tess_config;
            u32 pad_A2DC[0xA2DF - 0xA2DC];
            PolygonOffset poly_offset;
            GsInstances vgt_gs_instance_cnt;
            StreamOutConfig vgt_strmout_config;
            StreamOutBufferConfig vgt_strmout_buffer_config;
            u32 pad_A2E7[0xA2F8 - 0xA2E7];
            AaConfig aa_config;
            u32 pad_A2F9[0xA318 - 0xA2F9];
            // Eight targets of 15 registers, 0xA318 to 0xA38F. Target 2, for instance, starts at
            // 0xA318 + 30 = 0xA336.
            std::array<ColorBuffer, 8> color_buffers;
            // Spans the rest of the context space and the start of the space at 0xC000; the
            // registers named after it are outside the context block.
            u32 pad_A390[0xC03F - 0xA390];
            StreamOutControl cp_strmout_cntl;
            u32 pad_C040[0xC240 - 0xC040];
            u32 vgt_esgs_ring_size;
            u32 vgt_gsvs_ring_size;
            // Another bare enum that has to fill exactly one register.
            PrimitiveType primitive_type;
            u32 pad_C243[0xC24C - 0xC243];
            u32 num_indices;
            VgtNumInstances num_instances;
            u32 pad_C24E[0xC250 - 0xC24E];
            TessFactorMemoryBase vgt_tf_memory_base;
            // Pads up to NumRegs so that the struct and reg_array have the same size.
            u32 pad_C251[NumRegs - 0xC251];
        };
    };

    /// Resets the file to the power-on state.
    void SetDefaults();
};

/// The state groups a draw derives from registers, each a bit: a register write marks the groups
/// whose registers it touched (RegDirty::groups), so that a draw re-derives only those.
enum RegGroup : u32 {
    /// Every register the graphics pipeline key and its stages' runtime information read.
    GroupPipelineKey = 1u << 0,
    /// The colour and depth targets: their registers, views, masks and modes.
    GroupTargets = 1u << 1,
    /// Viewports, scissors, the window offset and the clip, viewport and mode controls.
    GroupViewport = 1u << 2,
    /// Depth, stencil, polygon, primitive, line and blend-constant state.
    GroupFixedFunction = 1u << 3,
    /// Instance step rates, the index buffer and the draw's counts.
    GroupVertexInput = 1u << 4,
    /// The user data of each hardware stage: pixel, vertex, geometry, export, hull, local.
    GroupUserDataPs = 1u << 5,
    // The user data bits follow the stage numbers used by ShaderStageEnable::IsStageEnabled: stage
    // n has bit 5 + n, so Geometry, stage 2, is bit 7. Keep the two orders in step.
    GroupUserDataVs = 1u << 6,
    GroupUserDataGs = 1u << 7,
    GroupUserDataEs = 1u << 8,
    GroupUserDataHs = 1u << 9,
    GroupUserDataLs = 1u << 10,
    // Bits 0 to 10, which is 2047. A new group needs this shift raised as well, or MarkAll() would
    // leave it unmarked. The table stores groups as u16, so there is room for bits up to 15.
    GroupAll = (1u << 11) - 1,
};

namespace Detail {

/// Registers per entry of the group table.
inline constexpr u32 GroupGranule = 8;

// A run of registers in bytes, as offsetof and sizeof give it, with the groups it belongs to. The
// size must not be zero, because the last register is found from offset + bytes - 1.
struct GroupRange {
    std::size_t byte_offset;
    std::size_t bytes;
    u32 groups;
};

// Local to the table below and undefined right after it. It takes the size from the member, so a
// range follows its field when the type changes.
#define KQ_GROUP_RANGE(field, groups) GroupRange{offsetof(Regs, field), sizeof(Regs::field), groups}
// Makes two entries from one program block: the address and settings (16 bytes) go to the pipeline
// key, the user data (64 bytes) to the stage's own group. This lets a draw that changes only user
// data often avoid touching the key. The split isn't exact, though: see MakeGroupTable for what
// sharing a granule does.
#define KQ_GROUP_PROGRAM(field, group)                                                                        \
    GroupRange{offsetof(Regs, field), offsetof(ShaderProgram, user_data), GroupPipelineKey},                 \
        GroupRange{offsetof(Regs, field) + offsetof(ShaderProgram, user_data), sizeof(ShaderProgram::user_data), group}

/// Which registers each group holds. A register may belong to several groups.
inline constexpr GroupRange GroupRanges[] = {
    KQ_GROUP_PROGRAM(ps_program, GroupUserDataPs),
    KQ_GROUP_PROGRAM(vs_program, GroupUserDataVs),
    KQ_GROUP_PROGRAM(gs_program, GroupUserDataGs),
    KQ_GROUP_PROGRAM(es_program, GroupUserDataEs),
    KQ_GROUP_PROGRAM(hs_program, GroupUserDataHs),
    KQ_GROUP_PROGRAM(ls_program, GroupUserDataLs),
    KQ_GROUP_RANGE(depth_render_control, GroupTargets | GroupFixedFunction),
    KQ_GROUP_RANGE(depth_view, GroupTargets),
    KQ_GROUP_RANGE(depth_render_override, GroupPipelineKey | GroupTargets),
    KQ_GROUP_RANGE(depth_htile_data_base, GroupTargets),
    KQ_GROUP_RANGE(depth_bounds_min, GroupFixedFunction),
    KQ_GROUP_RANGE(depth_bounds_max, GroupFixedFunction),
    KQ_GROUP_RANGE(screen_scissor, GroupViewport),
    KQ_GROUP_RANGE(depth_buffer, GroupPipelineKey | GroupTargets | GroupFixedFunction),
    KQ_GROUP_RANGE(ta_bc_base, GroupPipelineKey),
    KQ_GROUP_RANGE(window_offset, GroupViewport),
    KQ_GROUP_RANGE(window_scissor, GroupViewport),
    KQ_GROUP_RANGE(color_target_mask, GroupPipelineKey | GroupTargets),
    KQ_GROUP_RANGE(color_shader_mask, GroupPipelineKey),
    KQ_GROUP_RANGE(generic_scissor, GroupViewport),
    KQ_GROUP_RANGE(viewport_scissors, GroupViewport),
    KQ_GROUP_RANGE(viewport_depths, GroupViewport),
    KQ_GROUP_RANGE(index_offset, GroupVertexInput),
    KQ_GROUP_RANGE(primitive_restart_index, GroupFixedFunction),
    KQ_GROUP_RANGE(blend_constants, GroupFixedFunction),
    KQ_GROUP_RANGE(stencil_control, GroupFixedFunction),
    KQ_GROUP_RANGE(stencil_ref_front, GroupFixedFunction),
    KQ_GROUP_RANGE(stencil_ref_back, GroupFixedFunction),
    KQ_GROUP_RANGE(viewports, GroupViewport | GroupTargets),
    KQ_GROUP_RANGE(clip_user_data, GroupFixedFunction),
    GroupRange{offsetof(Regs, ps_inputs), offsetof(Regs, barycentric_control) + 4 - offsetof(Regs, ps_inputs),
               GroupPipelineKey},
    GroupRange{offsetof(Regs, shader_pos_format), offsetof(Regs, color_export_format) + 4 - offsetof(Regs, shader_pos_format),
               GroupPipelineKey},
    KQ_GROUP_RANGE(blend_control, GroupPipelineKey),
    KQ_GROUP_RANGE(index_base_address, GroupVertexInput),
    KQ_GROUP_RANGE(draw_initiator, GroupVertexInput),
    GroupRange{offsetof(Regs, depth_control), offsetof(Regs, vs_output_control) + 4 - offsetof(Regs, depth_control),
               GroupPipelineKey | GroupTargets | GroupViewport | GroupFixedFunction},
    KQ_GROUP_RANGE(line_control, GroupFixedFunction),
    KQ_GROUP_RANGE(mode_control, GroupViewport),
    KQ_GROUP_RANGE(index_size, GroupVertexInput),
    KQ_GROUP_RANGE(max_index_size, GroupVertexInput),
    KQ_GROUP_RANGE(index_buffer_type, GroupVertexInput),
    KQ_GROUP_RANGE(enable_primitive_restart, GroupFixedFunction),
    KQ_GROUP_RANGE(vgt_instance_step_rate_0, GroupPipelineKey | GroupVertexInput),
    KQ_GROUP_RANGE(vgt_instance_step_rate_1, GroupPipelineKey | GroupVertexInput),
    KQ_GROUP_RANGE(stage_enable, GroupPipelineKey),
    KQ_GROUP_RANGE(ls_hs_config, GroupPipelineKey),
    KQ_GROUP_RANGE(poly_offset, GroupFixedFunction),
    KQ_GROUP_RANGE(aa_config, GroupPipelineKey),
    KQ_GROUP_RANGE(color_buffers, GroupPipelineKey | GroupTargets),
    KQ_GROUP_RANGE(primitive_type, GroupPipelineKey | GroupViewport | GroupFixedFunction),
    KQ_GROUP_RANGE(num_indices, GroupVertexInput),
    KQ_GROUP_RANGE(num_instances, GroupVertexInput),
};

#undef KQ_GROUP_RANGE
#undef KQ_GROUP_PROGRAM

// Runs at compile time and spreads the ranges over granules of 8 registers. Neighbours in a
// granule share their groups: ps_program's settings and user_data[0..3] are all in 0x2C08..0x2C0F,
// so writing user_data[0] marks the pipeline key too, while user_data[4] at 0x2C10 doesn't.
// Sharing can only mark too much, which costs repeated work but never misses a change.
constexpr std::array<u16, NumRegs / GroupGranule> MakeGroupTable() {
    // Starts at zero, so granules outside all ranges mark no group. The compute program is one
    // such case: its writes show up in RegDirty::blocks only.
    std::array<u16, NumRegs / GroupGranule> table{};
    for (const GroupRange& range : GroupRanges) {
        const std::size_t first = range.byte_offset / 4;
        // The last register is inclusive. blend_constants starts at 0xA105 and has 16 bytes, so it
        // ends at 0xA108 and reaches into a second granule; using the plain end would add a
        // granule whenever a range stops exactly on a boundary.
        const std::size_t last = (range.byte_offset + range.bytes - 1) / 4;
        for (std::size_t granule = first / GroupGranule; granule <= last / GroupGranule; ++granule) {
            // Ranges are combined with OR because they overlap or share granules; an assignment
            // would drop the groups of an earlier entry. The cast is only for the integer
            // promotion, since all group bits fit in 16.
            table[granule] = static_cast<u16>(table[granule] | range.groups);
        }
    }
    return table;
}

} // namespace Detail

/// The groups of every register granule (GroupGranule registers each).
inline constexpr std::array<u16, NumRegs / Detail::GroupGranule> RegGroupTable = Detail::MakeGroupTable();

/// Whether every register of [first_reg, first_reg + count) marks all of `groups` when written.
constexpr bool RegistersMark(u32 first_reg, u32 count, u32 groups) {
    // An empty range gives true. The range must end within NumRegs, as the table is indexed
    // without a check.
    for (u32 reg = first_reg; reg < first_reg + count; ++reg) {
        // Compares with the full set, so a register that marks only some of the groups fails.
        // Testing for non-zero would accept a partial match. The answer is per granule, so a
        // register may pass because of its neighbours.
        if ((RegGroupTable[reg / Detail::GroupGranule] & groups) != groups) {
            return false;
        }
    }
    return true;
}

/// The readers of RegDirty's groups, each with marks of its own.
enum class GroupReader : u32 {
    /// The draw recorder's memos.
    Recording,
    /// The pipeline cache's key memo.
    PipelineKey,
    // Not a reader; it gives the number of them and must stay last. When a reader is added,
    // RegDirty::groups needs one more GroupAll in its initialiser, or the new reader would start
    // with nothing marked and miss its first derivation.
    Count,
};

/// Register blocks changed since a reader last cleared them; block i covers registers 32i..32i+31.
/// The same writes by state group for each GroupReader, taken by that reader alone.
struct RegDirty {
    // Coarser than the group granule: four granules to a block. Blocks say where registers
    // changed, groups say what has to be derived again.
    static constexpr u32 BlockWords = 32;
    // 53248 / 32 = 1664 blocks, with no remainder.
    static constexpr u32 NumBlocks = NumRegs / BlockWords;
    static constexpr u32 NumReaders = static_cast<u32>(GroupReader::Count);

    // A single set of marks, not one per reader like the groups: clearing it clears it for
    // everyone. No method here clears it, so its user does that directly.
    std::bitset<NumBlocks> blocks;
    // None of the methods below sets or clears this, MarkAll() included; the code that resets the
    // file has to do it.
    bool reset = false; // a CLEAR_STATE reset the whole file
    /// Everything is marked until a reader first takes its groups.
    std::array<u32, NumReaders> groups{GroupAll, GroupAll};

    /// The groups marked since `reader` last took them, cleared for it.
    u32 TakeGroups(GroupReader reader) {
        // A reference, so that the store below clears the mark itself and not a copy. Other
        // readers keep theirs: a take by Recording leaves the marks of PipelineKey as they were.
        u32& marked = groups[static_cast<u32>(reader)];
        const u32 taken = marked;
        // Once taken, the marks are gone for this reader, so the caller must act on all the
        // returned groups or keep them. Nothing here is atomic; marking and taking must not run at
        // the same time on different threads.
        marked = 0;
        return taken;
    }

    /// `first_reg` <= `last_reg` < NumRegs. A packet's range mostly spans one or two blocks: those
    /// are marked without a loop.
    void MarkRange(u32 first_reg, u32 last_reg) {
        // For the 32 viewport scissor registers, 0xA094 to 0xA0B3, these are blocks 0x504 and
        // 0x505. Both ends are set directly and the loop below has nothing to do.
        const u32 first = first_reg / BlockWords;
        const u32 last = last_reg / BlockWords;
        // The bitset's index operator does no bounds check, which is why the range must be within
        // the file. When both ends are in one block, the second store simply repeats the first.
        blocks[first] = true;
        blocks[last] = true;
        // Visits only blocks strictly between the two ends; for one or two blocks it doesn't run.
        for (u32 block = first + 1; block < last; ++block) {
            blocks[block] = true;
        }
        const u32 first_granule = first_reg / Detail::GroupGranule;
        const u32 last_granule = last_reg / Detail::GroupGranule;
        // The groups are worked out in the same way as the blocks: both ends first, then whatever
        // lies between. They are gathered in a local, so each reader's word is updated once
        // however long the range is.
        u32 marked = RegGroupTable[first_granule] | RegGroupTable[last_granule];
        for (u32 granule = first_granule + 1; granule < last_granule; ++granule) {
            marked |= RegGroupTable[granule];
        }
        // Harmless when the range touches no group: ORing zero changes nothing, and the blocks
        // have been marked regardless.
        MarkGroups(marked);
    }
    // The one-register form. It marks what MarkRange(reg, reg) would, but bitset::set checks its
    // position and throws std::out_of_range for a block past the end.
    void Mark(u32 reg) {
        blocks.set(reg / BlockWords);
        MarkGroups(RegGroupTable[reg / Detail::GroupGranule]);
    }
    /// Everything changed: a reset, or registers written by something that does not mark them.
    void MarkAll() {
        // Sets all 1664 blocks and every group for each reader, so the next use derives everything
        // afresh. Use it when registers were written around Mark() and MarkRange().
        blocks.set();
        MarkGroups(GroupAll);
    }
    void MarkGroups(u32 marked) {
        // Marks are added for each reader separately, so one that takes its groups rarely still
        // sees all that changed since its last take. The loop variable must be a reference for the
        // marks to be stored.
        for (u32& reader : groups) {
            reader |= marked;
        }
    }
};

/// The header the guest's shader compiler places after every shader program.
#pragma pack(push, 4)
struct BinaryInfo {
    // Seven bytes with no terminating zero, so compare them by length and not as a C string. The
    // version byte follows at once and completes the first eight bytes.
    static constexpr std::array<u8, 7> Signature = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};

    // Begins the 28-byte layout: 8 bytes of signature and version, 4 of packed flags and length, 4
    // single bytes, then the hash at offset 16 and the checksum at 24. Members can't be reordered,
    // because the header is read straight from guest memory.
    std::array<u8, 7> signature;
    u8 version;
    union {
        u32 raw;
        BitField<0, 1, u32> pssl_or_cg;
        BitField<1, 1, u32> cached;
        BitField<2, 4, u32> type;
        BitField<6, 2, u32> source_type;
        // The upper 24 bits of the word, so the length stays below 16 MiB.
        BitField<8, 24, u32> length;
    };
    u8 chunk_usage_base_offset_in_dw;
    u8 num_input_usage_slots;
    // One byte with three flags and five reserved bits; the fields are typed u8 so that the union
    // stays one byte wide.
    union {
        u8 flags;
        BitField<0, 1, u8> is_srt;
        BitField<1, 1, u8> is_srt_used_info_valid;
        BitField<2, 1, u8> is_extended_usage_info;
        BitField<3, 5, u8> reserved2;
    };
    u8 reserved3;
    u64 shader_hash;
    u32 crc32;
};
#pragma pack(pop)
// Guards the packing: with the usual 8-byte alignment of the hash the struct would be padded to 32
// bytes, and reading one header would run 4 bytes past its end.
static_assert(sizeof(BinaryInfo) == 28);

/// Dwords the binary-info scan looks at (64 KiB).
inline constexpr u32 BinaryInfoScanDwords = 0x4000;

/// The binary-info header of the shader program at `code`, read through the guarded guest-memory
/// view: first where the program's leading literal move says it is, else the first signature at a
/// dword position within 64 KiB. Not found (or not readable) stops the process.
BinaryInfo SearchBinaryInfo(const u32* code);

/// The same search for program addresses taken from guest registers: nullopt when no header is
/// found or the memory is not readable. Never faults. Any thread. When the leading literal move
/// named the header's place, `named_offset` (if given) gets its byte offset from `code`, else 0.
std::optional<BinaryInfo> TrySearchBinaryInfo(const u32* code, u64* named_offset = nullptr);

/// The header where the program's leading literal move names it, when that is `named_offset`
/// bytes from `code` and the header's length is `length`: one gathered guest-memory read of the
/// leading words and the header that also checks `length` bytes of words readable. Nullopt when
/// anything differs (the full search then decides). Never faults. Any thread.
std::optional<BinaryInfo> TryBinaryInfoAt(const u32* code, u64 named_offset, u32 length);

/// Where TryBinaryInfoAt looks for one program's header.
struct BinaryInfoPlace {
    // The three members are the arguments of TryBinaryInfoAt for one program. The pointer is a
    // guest program address and is not owned.
    const u32* code;
    u64 named_offset;
    u32 length;
};

/// TryBinaryInfoAt for two programs in one gathered read: both headers, or nullopt when either
/// differs from its place (each program is then looked at on its own).
std::optional<std::array<BinaryInfo, 2>> TryBinaryInfosAt(const BinaryInfoPlace& first, const BinaryInfoPlace& second);

/// The same search over a bounded view of the program; nothing is read outside `code`.
/// Returns false when no header lies inside the view.
bool FindBinaryInfo(std::span<const u32> code, BinaryInfo& out);


// 53248 * 4 = 212992 bytes. It fails if the named struct has grown past reg_array, for instance
// through a pad of the wrong size.
static_assert(sizeof(Regs) == NumRegs * sizeof(u32));
// Lets the whole register file be copied or saved as plain bytes. A member with its own copy
// constructor or destructor would break this.
static_assert(std::is_trivially_copyable_v<Regs>);
// From here each named register is pinned to its number, times 4 for bytes. A wrong pad moves
// everything after it, so when many of these fail, the first failing one is nearest the mistake.
static_assert(offsetof(Regs, ps_program) == 0x2C08 * 4);
static_assert(offsetof(Regs, vs_program) == 0x2C48 * 4);
static_assert(offsetof(Regs, gs_program) == 0x2C88 * 4);
static_assert(offsetof(Regs, es_program) == 0x2CC8 * 4);
static_assert(offsetof(Regs, hs_program) == 0x2D08 * 4);
static_assert(offsetof(Regs, ls_program) == 0x2D48 * 4);
static_assert(offsetof(Regs, cs_program) == 0x2E00 * 4);
static_assert(offsetof(Regs, depth_render_control) == 0xA000 * 4);
static_assert(offsetof(Regs, depth_view) == 0xA002 * 4);
static_assert(offsetof(Regs, depth_render_override) == 0xA003 * 4);
static_assert(offsetof(Regs, depth_htile_data_base) == 0xA005 * 4);
static_assert(offsetof(Regs, depth_bounds_min) == 0xA008 * 4);
static_assert(offsetof(Regs, depth_bounds_max) == 0xA009 * 4);
static_assert(offsetof(Regs, stencil_clear) == 0xA00A * 4);
static_assert(offsetof(Regs, depth_clear) == 0xA00B * 4);
static_assert(offsetof(Regs, screen_scissor) == 0xA00C * 4);
static_assert(offsetof(Regs, depth_buffer) == 0xA010 * 4);
static_assert(offsetof(Regs, ta_bc_base) == 0xA020 * 4);
static_assert(offsetof(Regs, window_offset) == 0xA080 * 4);
static_assert(offsetof(Regs, window_scissor) == 0xA081 * 4);
static_assert(offsetof(Regs, color_target_mask) == 0xA08E * 4);
static_assert(offsetof(Regs, color_shader_mask) == 0xA08F * 4);
static_assert(offsetof(Regs, generic_scissor) == 0xA090 * 4);
static_assert(offsetof(Regs, viewport_scissors) == 0xA094 * 4);
static_assert(offsetof(Regs, viewport_depths) == 0xA0B4 * 4);
static_assert(offsetof(Regs, index_offset) == 0xA102 * 4);
static_assert(offsetof(Regs, primitive_restart_index) == 0xA103 * 4);
static_assert(offsetof(Regs, blend_constants) == 0xA105 * 4);
static_assert(offsetof(Regs, stencil_control) == 0xA10B * 4);
static_assert(offsetof(Regs, stencil_ref_front) == 0xA10C * 4);
static_assert(offsetof(Regs, stencil_ref_back) == 0xA10D * 4);
static_assert(offsetof(Regs, viewports) == 0xA10F * 4);
static_assert(offsetof(Regs, clip_user_data) == 0xA16F * 4);
static_assert(offsetof(Regs, ps_inputs) == 0xA191 * 4);
static_assert(offsetof(Regs, vs_output_config) == 0xA1B1 * 4);
static_assert(offsetof(Regs, ps_input_ena) == 0xA1B3 * 4);
static_assert(offsetof(Regs, ps_input_addr) == 0xA1B4 * 4);
// Checked through the raw member, which stands for the whole union; the field beside it starts at
// the same byte.
static_assert(offsetof(Regs, num_interp_raw) == 0xA1B6 * 4);
static_assert(offsetof(Regs, barycentric_control) == 0xA1B8 * 4);
static_assert(offsetof(Regs, shader_pos_format) == 0xA1C3 * 4);
static_assert(offsetof(Regs, z_export_format) == 0xA1C4 * 4);
static_assert(offsetof(Regs, color_export_format) == 0xA1C5 * 4);
static_assert(offsetof(Regs, blend_control) == 0xA1E0 * 4);
static_assert(offsetof(Regs, index_base_address) == 0xA1F9 * 4);
static_assert(offsetof(Regs, draw_initiator) == 0xA1FC * 4);
static_assert(offsetof(Regs, depth_control) == 0xA200 * 4);
static_assert(offsetof(Regs, color_control) == 0xA202 * 4);
static_assert(offsetof(Regs, depth_shader_control) == 0xA203 * 4);
static_assert(offsetof(Regs, clipper_control) == 0xA204 * 4);
static_assert(offsetof(Regs, polygon_control) == 0xA205 * 4);
static_assert(offsetof(Regs, viewport_control) == 0xA206 * 4);
static_assert(offsetof(Regs, vs_output_control) == 0xA207 * 4);
static_assert(offsetof(Regs, line_control) == 0xA282 * 4);
static_assert(offsetof(Regs, hs_clamp) == 0xA287 * 4);
static_assert(offsetof(Regs, vgt_gs_mode) == 0xA290 * 4);
static_assert(offsetof(Regs, vgt_gs_onchip_control) == 0xA291 * 4);
static_assert(offsetof(Regs, mode_control) == 0xA292 * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_offset_1) == 0xA298 * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_offset_2) == 0xA299 * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_offset_3) == 0xA29A * 4);
static_assert(offsetof(Regs, vgt_gs_out_prim_type) == 0xA29B * 4);
static_assert(offsetof(Regs, index_size) == 0xA29D * 4);
static_assert(offsetof(Regs, max_index_size) == 0xA29E * 4);
static_assert(offsetof(Regs, index_buffer_type) == 0xA29F * 4);
static_assert(offsetof(Regs, enable_primitive_id) == 0xA2A1 * 4);
static_assert(offsetof(Regs, enable_primitive_restart) == 0xA2A5 * 4);
static_assert(offsetof(Regs, vgt_instance_step_rate_0) == 0xA2A8 * 4);
static_assert(offsetof(Regs, vgt_instance_step_rate_1) == 0xA2A9 * 4);
static_assert(offsetof(Regs, vgt_esgs_ring_itemsize) == 0xA2AB * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_itemsize) == 0xA2AC * 4);
static_assert(offsetof(Regs, vgt_gs_max_vert_out_raw) == 0xA2CE * 4);
static_assert(offsetof(Regs, stage_enable) == 0xA2D5 * 4);
static_assert(offsetof(Regs, ls_hs_config) == 0xA2D6 * 4);
static_assert(offsetof(Regs, vgt_gs_vert_itemsize) == 0xA2D7 * 4);
static_assert(offsetof(Regs, tess_config) == 0xA2DB * 4);
static_assert(offsetof(Regs, poly_offset) == 0xA2DF * 4);
static_assert(offsetof(Regs, vgt_gs_instance_cnt) == 0xA2E4 * 4);
static_assert(offsetof(Regs, vgt_strmout_config) == 0xA2E5 * 4);
static_assert(offsetof(Regs, vgt_strmout_buffer_config) == 0xA2E6 * 4);
static_assert(offsetof(Regs, aa_config) == 0xA2F8 * 4);
static_assert(offsetof(Regs, color_buffers) == 0xA318 * 4);
static_assert(offsetof(Regs, cp_strmout_cntl) == 0xC03F * 4);
static_assert(offsetof(Regs, vgt_esgs_ring_size) == 0xC240 * 4);
static_assert(offsetof(Regs, vgt_gsvs_ring_size) == 0xC241 * 4);
static_assert(offsetof(Regs, primitive_type) == 0xC242 * 4);
static_assert(offsetof(Regs, num_indices) == 0xC24C * 4);
static_assert(offsetof(Regs, num_instances) == 0xC24D * 4);
static_assert(offsetof(Regs, vgt_tf_memory_base) == 0xC250 * 4);
// Checks inside the array element too: info is the fifth register of target 0, 0xA318 + 4.
static_assert(offsetof(Regs, color_buffers) + offsetof(ColorBuffer, info) == 0xA31C * 4);
// Checks the stride: the eighth target must start at 0xA318 + 105 = 0xA381.
static_assert(offsetof(Regs, color_buffers) + 7 * sizeof(ColorBuffer) == (0xA318 + 15 * 7) * 4);
// The sizes are checked as well as the offsets, since a BitField typed too wide could enlarge a
// one-register union, and an array would then spread the error over its elements.
static_assert(sizeof(AaConfig) == 1 * 4);
static_assert(sizeof(Address) == 1 * 4);
static_assert(sizeof(BarycentricControl) == 1 * 4);
static_assert(sizeof(BlendConstants) == 4 * 4);
static_assert(sizeof(BlendControl) == 1 * 4);
static_assert(sizeof(BorderColorBuffer) == 2 * 4);
static_assert(sizeof(ClipperControl) == 1 * 4);
static_assert(sizeof(ClipUserData) == 4 * 4);
static_assert(sizeof(ColorBuffer) == 15 * 4);
static_assert(sizeof(ColorBufferMask) == 1 * 4);
static_assert(sizeof(ColorControl) == 1 * 4);
static_assert(sizeof(ColorExportFormat) == 1 * 4);
static_assert(sizeof(ComputeProgram) == 80 * 4);
static_assert(sizeof(DepthBuffer) == 8 * 4);
static_assert(sizeof(DepthControl) == 1 * 4);
static_assert(sizeof(DepthRenderControl) == 1 * 4);
static_assert(sizeof(DepthRenderOverride) == 1 * 4);
static_assert(sizeof(DepthShaderControl) == 1 * 4);
static_assert(sizeof(DepthView) == 1 * 4);
static_assert(sizeof(GsInstances) == 1 * 4);
static_assert(sizeof(GsMode) == 1 * 4);
static_assert(sizeof(GsOnchip) == 1 * 4);
static_assert(sizeof(GsOutPrimitiveType) == 1 * 4);
static_assert(sizeof(IndexBufferBase) == 2 * 4);
static_assert(sizeof(IndexBufferType) == 1 * 4);
static_assert(sizeof(LineControl) == 1 * 4);
static_assert(sizeof(LsHsConfig) == 1 * 4);
static_assert(sizeof(ModeControl) == 1 * 4);
static_assert(sizeof(PolygonControl) == 1 * 4);
static_assert(sizeof(PolygonOffset) == 5 * 4);
static_assert(sizeof(PsInput) == 1 * 4);
static_assert(sizeof(PsInputControl) == 1 * 4);
static_assert(sizeof(RingOffset) == 1 * 4);
static_assert(sizeof(Scissor) == 2 * 4);
static_assert(sizeof(ShaderPosFormat) == 1 * 4);
static_assert(sizeof(ShaderProgram) == 20 * 4);
static_assert(sizeof(ShaderStageEnable) == 1 * 4);
static_assert(sizeof(StencilControl) == 1 * 4);
static_assert(sizeof(StencilRefMask) == 1 * 4);
static_assert(sizeof(StreamOutBufferConfig) == 1 * 4);
static_assert(sizeof(StreamOutConfig) == 1 * 4);
static_assert(sizeof(StreamOutControl) == 1 * 4);
static_assert(sizeof(TessellationConfig) == 1 * 4);
static_assert(sizeof(TessFactorClamp) == 2 * 4);
static_assert(sizeof(TessFactorMemoryBase) == 1 * 4);
static_assert(sizeof(VgtNumInstances) == 1 * 4);
static_assert(sizeof(ViewportBounds) == 6 * 4);
static_assert(sizeof(ViewportControl) == 1 * 4);
static_assert(sizeof(ViewportDepth) == 2 * 4);
static_assert(sizeof(ViewportScissor) == 2 * 4);
static_assert(sizeof(VsOutputConfig) == 1 * 4);
static_assert(sizeof(VsOutputControl) == 1 * 4);
static_assert(sizeof(WindowOffset) == 1 * 4);
// The remaining checks cover the inside of the blocks, where hand-counted pads decide the
// positions. The offsets here are register counts from the start of the block, not absolute
// register numbers.
static_assert(offsetof(ComputeProgram, settings) == 18 * 4);
static_assert(offsetof(ComputeProgram, address_raw) == 12 * 4);
static_assert(offsetof(ComputeProgram, resource_limits) == 21 * 4);
static_assert(offsetof(ComputeProgram, user_data) == 64 * 4);
static_assert(offsetof(ShaderProgram, user_data) == 4 * 4);
static_assert(offsetof(ColorBuffer, cmask_base_address) == 7 * 4);
static_assert(offsetof(ColorBuffer, clear_word1) == 12 * 4);
// depth_slice is the eighth and last register, so this also confirms that nothing before it has
// changed size.
static_assert(offsetof(DepthBuffer, depth_slice) == 7 * 4);

} // namespace AmdGpu
