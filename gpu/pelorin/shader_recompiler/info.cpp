/*
 * Turns a shader's user data into the resource descriptors it uses, and checks stored shader
 * information before it is relied on. The user data is copied into a flat buffer, which an
 * optional walker function then extends with further dwords. Each GetSharp fetches a descriptor's
 * raw dwords from flat user data, applies the adjustment recorded for that resource and returns a
 * null or zeroed descriptor if the fetch fails. CheckInfoPersistent tests raw bytes against the
 * same limits the readers depend on and reports the first fault as text.
 */
#include "shader_recompiler/info.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "shader_recompiler/walker_code.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/guest_memory.h"

namespace Shader {

namespace {

// Copies the bits instead of casting the pointer, which would break the aliasing rules. The
// assertion ties the dword count to the descriptor size, so a wrong array length fails to compile.
template <typename T, size_t N>
T FromDwords(const std::array<u32, N>& dw) {
    static_assert(sizeof(T) == N * sizeof(u32));
    T value;
    std::memcpy(static_cast<void*>(&value), dw.data(), sizeof(T));
    return value;
}

// The base address of a buffer descriptor spans 40 bits: dword 0 and the low byte of dword 1.
// Other fields share the rest of that qword and must be masked off before the value is used as an
// address.
constexpr u64 BaseAddressMask = (u64{1} << 40) - 1;
constexpr u64 TablePointerMask = (u64{1} << 48) - 1;

// Dword 3 of an image descriptor: type in bits 28..31; bit 31 set for every image type.
constexpr u32 ImageTypeMask = 0xF0000000u;
constexpr u32 ImageTypeColor2DArray = 0xD0000000u;
constexpr u32 ImageTypeIsImageBit = 0x80000000u;
constexpr u32 ImageDepthMask = 0x1FFFu;

} // namespace

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const {
    std::array<u32, 4> dw;
    if (!sharp_fetch.Fetch(info.FlatUserData(), dw.data())) {
        return AmdGpu::Buffer::Null();
    }
    switch (post_op) {
    case SharpFetchPostOp::ClearStrideAndBitshiftDw2WithImm:
        // Clears bits 16 to 29, the stride, and keeps the address bits below and the two bits
        // above.
        dw[1] &= 0xC000FFFFu;
        // The count is limited to 0..31 because shifting a 32-bit value by 32 or more is
        // undefined.
        dw[2] <<= (post_op_dw2_shift & 31);
        break;
    case SharpFetchPostOp::OffsetByProgramBase: {
        // Added in 64 bits so that a carry out of dword 0 reaches the high byte. A base of
        // 0x1FFFFFF00 plus a program base of 0x200 gives 0x200000100: dword 0 becomes 0x100 and
        // the low byte of dword 1 goes from 1 to 2.
        const u64 base = ((u64{dw[1] & 0xFF} << 32) | dw[0]) + info.ProgramBase();
        dw[0] = static_cast<u32>(base);
        dw[1] = (dw[1] & 0xFFFFFF00u) | static_cast<u32>((base >> 32) & 0xFF);
        break;
    }
    case SharpFetchPostOp::BitwiseOrDw1WithImm:
        dw[1] |= post_op_dw1_mask;
        break;
    default:
        break;
    }
    // A non-zero type field (bits 30..31) means the guest left something else here.
    if (dw[3] >= 0x40000000u) {
        return AmdGpu::Buffer::Null();
    }
    return FromDwords<AmdGpu::Buffer>(dw);
}

AmdGpu::Image ImageResource::GetSharp(const Info& info) const {
    std::array<u32, 8> dw;
    if (is_r128) {
        if (!sharp_fetch.Fetch(info.FlatUserData(), dw.data(), 4)) {
            return AmdGpu::Image::Null(is_depth);
        }
        // The short form has no pitch: it equals the width.
        dw[4] = (dw[2] << 13) & 0x07FFE000u;
        dw[5] = dw[6] = dw[7] = 0;
    } else if (!sharp_fetch.Fetch(info.FlatUserData(), dw.data())) {
        return AmdGpu::Image::Null(is_depth);
    }
    // The type is overwritten with one that has the image bit set, so the image-bit test applies
    // only to descriptors that are not converted.
    if (post_op == SharpFetchPostOp::ConvertCubeTo2DArray) {
        dw[3] = (dw[3] & ~ImageTypeMask) | ImageTypeColor2DArray;
        const u32 depth = dw[4] & ImageDepthMask;
        // The field holds the last index, not the count. One cube is stored as 0 and becomes 5,
        // for six layers; two cubes are stored as 1 and become 11. The mask keeps the product out
        // of the pitch bits above.
        dw[4] = (dw[4] & ~ImageDepthMask) | ((depth * 6 + 5) & ImageDepthMask);
    } else if ((dw[3] & ImageTypeIsImageBit) == 0) {
        return AmdGpu::Image::Null(is_depth);
    }
    // A depth binding accepts only the single-channel 16-bit and 32-bit formats; another format in
    // bits 20 to 25 of dword 1 yields the null depth image.
    if (is_depth) {
        const auto format = static_cast<AmdGpu::DataFormat>((dw[1] >> 20) & 0x3F);
        if (format != AmdGpu::DataFormat::Format16 && format != AmdGpu::DataFormat::Format32) {
            return AmdGpu::Image::Null(true);
        }
    }
    return FromDwords<AmdGpu::Image>(dw);
}

AmdGpu::Sampler SamplerResource::GetSharp(const Info& info) const {
    const std::span<const u32> flat = info.FlatUserData();
    std::array<u32, 4> dw;
    if (!sharp_fetch.Fetch(flat, dw.data())) {
        return FromDwords<AmdGpu::Sampler>(std::array<u32, 4>{});
    }
    auto sampler = FromDwords<AmdGpu::Sampler>(dw);
    switch (post_op) {
    case SharpFetchPostOp::DisableAnisoIfSingleLod: {
        // base_level and last_level of the paired T# both zero: a single level, no anisotropy.
        const u32 tsharp_dw3 = post_op_tsharp_dw3_off < flat.size() ? flat[post_op_tsharp_dw3_off] : 0;
        if (((tsharp_dw3 >> 12) & 0xFF) == 0) {
            sampler.max_aniso = AmdGpu::AnisoRatio::One;
        }
        break;
    }
    case SharpFetchPostOp::ForceRepeatXyzClamp:
        sampler.clamp_x = AmdGpu::ClampMode::Wrap;
        sampler.clamp_y = AmdGpu::ClampMode::Wrap;
        sampler.clamp_z = AmdGpu::ClampMode::Wrap;
        break;
    case SharpFetchPostOp::ForceLastTexelXyClamp:
        sampler.clamp_x = AmdGpu::ClampMode::ClampLastTexel;
        sampler.clamp_y = AmdGpu::ClampMode::ClampLastTexel;
        sampler.clamp_z = AmdGpu::ClampMode::Wrap;
        break;
    case SharpFetchPostOp::ClearAnisoRatioAndThreshold:
        sampler.max_aniso = AmdGpu::AnisoRatio::One;
        sampler.aniso_threshold = 0;
        break;
    default:
        break;
    }
    // Runs after the post-op and so overrides the x and y clamps it may have set; z is left as it
    // was.
    if (cube != CubeSampling::None) {
        const auto clamp =
            cube == CubeSampling::Face ? AmdGpu::ClampMode::ClampLastTexel : AmdGpu::ClampMode::ClampBorder;
        sampler.clamp_x = clamp;
        sampler.clamp_y = clamp;
        const AmdGpu::DepthCompare func = sampler.depth_compare_func;
        // Picks the border that makes a comparison fail outside the face. A reference of 0.5 is
        // not greater than a white border of 1, and not less than a black border of 0.
        const bool white = is_depth && (func == AmdGpu::DepthCompare::Greater ||
                                        func == AmdGpu::DepthCompare::GreaterEqual);
        sampler.border_color_type = white ? AmdGpu::BorderColor::White : AmdGpu::BorderColor::TransparentBlack;
        if (cube == CubeSampling::Edge) {
            sampler.max_aniso = AmdGpu::AnisoRatio::One;
        }
    }
    return sampler;
}

Info::Info(HwStage hw, SwStage sw, const ShaderParams& params)
    : InfoPersistent{}, user_data{params.user_data}, pgm_base{params.Base()} {
    pgm_hash = params.hash;
    hw_stage = hw;
    sw_stage = sw;
    // -1 means the program has no tessellation constants, and ScalarReg::Max below means their
    // descriptor is not reached through a table pointer. Zero could not serve for either, being a
    // valid position.
    tess_consts_dword_offset = -1;
    tess_consts_ptr_base = IR::ScalarReg::Max;
    srt_info.flattened_bufsize_dw = ShaderParams::NumShaderUserData;
}

// Prepares the flat data: size it, copy the user data to its start, then let the walker run. The
// size comes first because the walker receives a bare pointer and cannot check how much room there
// is.
void Info::RefreshFlatBufResized() {
    ASSERT_MSG(user_data.size() <= ShaderParams::NumShaderUserData, "{} user-data dwords, at most {} expected",
               user_data.size(), ShaderParams::NumShaderUserData);
    // The walker writes up to flattened_bufsize_dw; the user data always fits.
    flattened_ud_buf.resize(std::max<size_t>(srt_info.flattened_bufsize_dw, ShaderParams::NumShaderUserData));
    std::copy(user_data.begin(), user_data.end(), flattened_ud_buf.begin());
    if (srt_info.walker_func) {
        RunWalker();
    }
}

// Needs a walker function and a flat buffer that is already large enough; neither is tested here.
void Info::RunWalker() {
    srt_info.walker_func(user_data.data(), flattened_ud_buf.data());
    LogWalkerRepairs();
}

// Finds the constants through the first qword of their buffer descriptor, which lies either
// directly in the user data or in a guest table that the user data points to. Returns false if a
// position lies past the user data or a guest read fails. Calling it for a program without such
// constants is an error.
bool Info::ReadTessConstantBuffer(TessellationDataConstantBuffer& out) const {
    ASSERT_MSG(tess_consts_dword_offset >= 0, "Program {:#x} has no tessellation constants", pgm_hash);
    const std::span<const u32> ud = UserData();
    const auto read_ud64 = [&ud](u32 index, u64& value) {
        // Widened to 64 bits because a huge index plus 2 would wrap around in 32 bits and pass the
        // test.
        if (u64{index} + 2 > ud.size()) {
            return false;
        }
        value = ud[index] | (u64{ud[index + 1]} << 32);
        return true;
    };
    const u32 offset = static_cast<u32>(tess_consts_dword_offset);
    u64 vsharp_lo = 0;
    if (tess_consts_ptr_base != IR::ScalarReg::Max) {
        u64 table = 0;
        if (!read_ud64(static_cast<u32>(tess_consts_ptr_base), table)) {
            LOG_ERROR(Render_Recompiler, "Tessellation-constants table pointer in s{} lies past the user data",
                      static_cast<u32>(tess_consts_ptr_base));
            return false;
        }
        // The offset counts dwords, hence the factor 4: with pointer base 2 and offset 8 the table
        // address comes from user-data dwords 2 and 3, and the descriptor is read 32 bytes into
        // the table.
        if (!AmdGpu::ReadGuest((table & TablePointerMask) + u64{offset} * 4, vsharp_lo)) {
            return false;
        }
    } else if (!read_ud64(offset, vsharp_lo)) {
        LOG_ERROR(Render_Recompiler, "Tessellation-constants V# at dword {} lies past the user data", offset);
        return false;
    }
    return AmdGpu::ReadGuest(vsharp_lo & BaseAddressMask, out);
}

void PushData::AddOffset(u32 binding, u32 offset) {
    // Offsets are stored in one byte, so 0x100 would silently become 0 without this check.
    ASSERT_MSG(binding < NumBufOffsets && offset <= 0xFF, "Push-data buffer offset {} for binding {} out of range",
               offset, binding);
    buf_offsets[binding] = static_cast<u8>(offset);
}

namespace {

// Raw bytes copied into a bool may hold something other than 0 or 1, and reading such a bool is
// undefined. The flag is therefore taken by reference and examined as a byte.
bool IsFlag(const bool& flag) {
    u8 byte;
    std::memcpy(&byte, &flag, 1);
    return byte <= 1;
}

// Sets the StringLiteral bit and all bits below it; a top flag of 0x10 would give 0x1F. A type
// flag added above StringLiteral would be rejected until this is changed.
constexpr u32 AllIrTypes = (static_cast<u32>(IR::Type::StringLiteral) << 1) - 1;

// Like the other checks here, returns a description of the fault, or nothing if the binding
// passes. Enums are compared as plain integers because stored bytes can hold values that no
// enumerator has.
std::optional<std::string> CheckBuffer(const BufferResource& b, u32 flat_dw) {
    if (!b.sharp_fetch.FitsIn(flat_dw)) {
        return "fetch outside the flat buffer";
    }
    if ((static_cast<u32>(b.used_types) & ~AllIrTypes) != 0 || static_cast<u8>(b.buffer_type) >= NumBufferTypes ||
        static_cast<u8>(b.post_op) >= NumSharpFetchPostOps || !IsFlag(b.is_written) || !IsFlag(b.is_formatted)) {
        return "field out of range";
    }
    return std::nullopt;
}

std::optional<std::string> CheckImage(const ImageResource& i, u32 flat_dw) {
    if (!i.sharp_fetch.FitsIn(flat_dw)) {
        return "fetch outside the flat buffer";
    }
    if (!IsFlag(i.is_depth) || !IsFlag(i.is_atomic) || !IsFlag(i.is_array) || !IsFlag(i.is_written) ||
        !IsFlag(i.is_r128) || !IsFlag(i.needs_native) ||
        static_cast<u16>(i.mip_fallback_mode) >= NumMipStorageFallbackModes ||
        static_cast<u8>(i.post_op) >= NumSharpFetchPostOps) {
        return "field out of range";
    }
    return std::nullopt;
}

std::optional<std::string> CheckSampler(const SamplerResource& s, u32 flat_dw) {
    // 0xFFFF: the post-op reads no T# dword.
    if (!s.sharp_fetch.FitsIn(flat_dw) || (s.post_op_tsharp_dw3_off >= flat_dw && s.post_op_tsharp_dw3_off != 0xFFFF)) {
        return "fetch outside the flat buffer";
    }
    if (static_cast<u8>(s.post_op) >= NumSharpFetchPostOps || !IsFlag(s.is_depth) ||
        static_cast<u8>(s.cube) >= NumCubeSamplings) {
        return "field out of range";
    }
    return std::nullopt;
}

std::optional<std::string> CheckFMask(const FMaskResource& f, u32 flat_dw) {
    // An FMask descriptor is a whole T#.
    if (u32{f.sharp_idx} + sizeof(AmdGpu::Image) / sizeof(u32) > flat_dw) {
        return "fetch outside the flat buffer";
    }
    return std::nullopt;
}

template <typename List, typename Check>
std::optional<std::string> CheckList(const List& list, const char* name, u32 flat_dw, Check check) {
    // The count itself comes from the stored bytes, so it is tested before the loop relies on it;
    // a count above the capacity would index past the list's storage.
    if (list.RawCount() > List::capacity) {
        return fmt::format("{} {} bindings, at most {}", list.RawCount(), name, List::capacity);
    }
    for (u32 i = 0; i < list.size(); ++i) {
        if (auto fault = check(list[i], flat_dw)) {
            return fmt::format("{} binding {}: {}", name, i, *fault);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> CheckInfoPersistent(std::span<const u8> bytes, u32 flattened_bufsize_dw) {
    if (bytes.size() != sizeof(InfoPersistent)) {
        return fmt::format("{} bytes, {} expected", bytes.size(), sizeof(InfoPersistent));
    }
    // The flat buffer always has room for the full user data, as RefreshFlatBufResized ensures, so
    // a smaller stored size cannot be right.
    if (flattened_bufsize_dw < ShaderParams::NumShaderUserData) {
        return fmt::format("flat buffer of {} dwords, at least {} expected", flattened_bufsize_dw,
                           ShaderParams::NumShaderUserData);
    }
    InfoPersistent info;
    // Copied into a proper object because the incoming bytes need not be aligned for it. The exact
    // size test above keeps the copy within both sides.
    std::memcpy(static_cast<void*>(&info), bytes.data(), sizeof(info));
    const u32 flat_dw = flattened_bufsize_dw;
    if (auto fault = CheckList(info.buffers, "buffer", flat_dw, CheckBuffer)) {
        return fault;
    }
    if (auto fault = CheckList(info.images, "image", flat_dw, CheckImage)) {
        return fault;
    }
    if (auto fault = CheckList(info.samplers, "sampler", flat_dw, CheckSampler)) {
        return fault;
    }
    if (auto fault = CheckList(info.fmasks, "FMask", flat_dw, CheckFMask)) {
        return fault;
    }
    if (static_cast<u32>(info.hw_stage) >= NumHwStages ||
        static_cast<u32>(info.sw_stage) >= static_cast<u32>(SwStage::NumLogicalStages)) {
        return "stage out of range";
    }
    // Must precede the fetch-shader test below, which reads has_fetch_shader as an ordinary bool.
    if (!IsFlag(info.has_fetch_shader) || !IsFlag(info.has_bitwise_xor) || !IsFlag(info.uses_dma)) {
        return "flag out of range";
    }
    // The fetch-shader pointer is two user-data dwords.
    if (info.has_fetch_shader && u64{info.fetch_shader_sgpr_base} + 2 > ShaderParams::NumShaderUserData) {
        return "fetch-shader pointer past the user data";
    }
    const u32 ptr_base = static_cast<u32>(info.tess_consts_ptr_base);
    // -1 and ScalarReg::Max are the constructor's values for absent constants and no table, so
    // both must pass. Whether the positions lie within the actual user data is decided in
    // ReadTessConstantBuffer when they are used.
    if (info.tess_consts_dword_offset < -1 || ptr_base > static_cast<u32>(IR::ScalarReg::Max)) {
        return "tessellation constants out of range";
    }
    return std::nullopt;
}

} // namespace Shader
