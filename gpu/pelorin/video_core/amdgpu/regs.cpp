/*
 * Holds the register file's power-on values, decodes register and resource fields into swizzles,
 * formats, sizes and bank numbers, and finds the BinaryInfo block stored with a shader. The
 * decoders read the fields of their own object and change nothing. The shader search first follows
 * the literal of a leading move instruction and, when that leads nowhere, scans dword by dword for
 * the signature. An offset found through the literal can be kept and checked later by
 * TryBinaryInfoAt or TryBinaryInfosAt without another scan.
 */
#include "video_core/amdgpu/regs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "shim/common/assert.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

namespace {

// Context registers 0xA080..0xA0D4 at power-on: window offset and scissors, the four clip
// rectangles, the target masks, the 16 viewport scissors and depth ranges.
constexpr u32 DefaultsBase = 0xA080;
// Entry i belongs to register 0xA080 + i, so a[0x14], the first viewport scissor, is 0xA094;
// SetDefaults copies the table as one run.
constexpr std::array<u32, 85> REG_ARRAY_DEFAULT = [] {
    std::array<u32, 85> a{};
    a[0x00] = 0;
    a[0x01] = 0x80000000;
    a[0x02] = 0x40004000;
    a[0x03] = 0xDEADBEEF;
    for (u32 i = 0; i < 4; ++i) {
        a[0x04 + 2 * i] = 0;
        a[0x05 + 2 * i] = 0x40004000;
    }
    a[0x0C] = 0xAA99AAAA;
    a[0x0D] = 0;
    a[0x0E] = 0xDEADBEEF;
    a[0x0F] = 0xDEADBEEF;
    a[0x10] = 0x80000000;
    a[0x11] = 0x40004000;
    a[0x12] = 0;
    a[0x13] = 0;
    for (u32 i = 0; i < 16; ++i) {
        a[0x14 + 2 * i] = 0x80000000;
        a[0x15 + 2 * i] = 0x40004000;
    }
    for (u32 i = 0; i < 16; ++i) {
        a[0x34 + 2 * i] = 0;          // zmin 0.0
        a[0x35 + 2 * i] = 0x3F800000; // zmax 1.0
    }
    a[0x54] = 0x2A00161A;
    return a;
}();

struct SingleDefault {
    u32 reg;
    u32 value;
};
constexpr std::array<SingleDefault, 16> SINGLE_DEFAULTS = {{
    {0xA00D, 0x40004000}, // screen scissor bottom-right
    {0xA1B6, 2},
    {0xA204, 0x00090000}, // clipper control
    {0xA205, 4},          // polygon control
    {0xA295, 0x100},
    {0xA296, 0x80},
    {0xA297, 2},
    {0xA2AA, 0x1000},
    {0xA2F7, 0x1000},
    {0xA2F9, 5},
    {0xA2FA, 0x3F800000},
    {0xA2FB, 0x3F800000},
    {0xA2FC, 0x3F800000},
    {0xA2FD, 0x3F800000},
    {0xA316, 0xE},
    {0xA317, 0x10},
}};

using S = CompSwizzle;
// Export swizzle of a colour target by comp_swap (row) and component count - 1 (column).
constexpr std::array<std::array<std::array<CompSwizzle, 4>, 4>, 4> mrt_swizzles = {{
    {{{S::Red, S::Zero, S::Zero, S::Zero},
      {S::Red, S::Green, S::Zero, S::Zero},
      {S::Red, S::Green, S::Blue, S::Zero},
      {S::Red, S::Green, S::Blue, S::Alpha}}},
    {{{S::Green, S::Zero, S::Zero, S::Zero},
      {S::Red, S::Alpha, S::Zero, S::Zero},
      {S::Red, S::Green, S::Alpha, S::Zero},
      {S::Blue, S::Green, S::Red, S::Alpha}}},
    {{{S::Blue, S::Zero, S::Zero, S::Zero},
      {S::Green, S::Red, S::Zero, S::Zero},
      {S::Blue, S::Green, S::Red, S::Zero},
      {S::Alpha, S::Blue, S::Green, S::Red}}},
    {{{S::Alpha, S::Zero, S::Zero, S::Zero},
      {S::Alpha, S::Red, S::Zero, S::Zero},
      {S::Alpha, S::Green, S::Red, S::Zero},
      {S::Alpha, S::Red, S::Green, S::Blue}}},
}};

// The component order a data format stores, applied after the selectors were chosen.
CompMapping ApplyFormatOrder(DataFormat format, CompMapping m) {
    auto& c = m.array;
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // One-component formats have no alpha lane of their own: the swizzle row for comp_swap 3
        // selects Alpha, which becomes Red here.
        for (auto& sel : c) {
            if (sel == S::Alpha) {
                sel = S::Red;
            }
        }
        break;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        std::swap(c[0], c[2]);
        break;
    case DataFormat::Format10_10_10_2:
        // The right side is built in full before it is assigned, so no selector is read after
        // being overwritten; Red, Green, Blue, Alpha becomes Alpha, Blue, Green, Red.
        c = {c[3], c[2], c[1], c[0]};
        break;
    case DataFormat::Format4_4_4_4:
        c = {c[1], c[2], c[3], c[0]};
        break;
    default:
        break;
    }
    return m;
}

// The caller must make sure that a whole signature can be read at `bytes`; nothing is checked
// here.
bool HasSignature(const u8* bytes) {
    return std::memcmp(bytes, BinaryInfo::Signature.data(), BinaryInfo::Signature.size()) == 0;
}

constexpr u32 LeadingLiteralMove = 0xBEEB03FF; // s_mov_b32 vcc_hi, literal

} // namespace

void Regs::SetDefaults() {
    // Registers outside both tables must end up as 0, so the fill comes first.
    reg_array.fill(0);
    std::copy(REG_ARRAY_DEFAULT.begin(), REG_ARRAY_DEFAULT.end(), reg_array.begin() + DefaultsBase);
    for (const auto& [reg, value] : SINGLE_DEFAULTS) {
        reg_array[reg] = value;
    }
}

u32 CompMapping::ApplySingle(const std::array<u32, 4>& lanes, CompSwizzle selector) {
    switch (selector) {
    case CompSwizzle::Zero:
        return 0;
    case CompSwizzle::One:
        return 0x3F800000; // 1.0f
    case CompSwizzle::Red:
    case CompSwizzle::Green:
    case CompSwizzle::Blue:
    case CompSwizzle::Alpha:
        // Relies on Red, Green, Blue and Alpha being consecutive values in this order: Blue is Red
        // + 2 and picks lanes[2].
        return lanes[static_cast<u32>(selector) - static_cast<u32>(CompSwizzle::Red)];
    }
    UNREACHABLE();
}

CompMapping ColorBuffer::Swizzle() const {
    const DataFormat format = info.format;
    const u32 components = NumComponents(format);
    // Without this exit, components - 1 would wrap and index far outside the table.
    if (components == 0) {
        return IdentityMapping();
    }
    CompMapping m{};
    // comp_swap 1 with two components picks row 1, column 1: Red, Alpha, Zero, Zero.
    m.array = mrt_swizzles[static_cast<u32>(info.comp_swap.Value())][components - 1];
    return ApplyFormatOrder(format, m);
}

CompMapping Image::DstSelect() const {
    CompMapping m{};
    m.array = {static_cast<CompSwizzle>(dst_sel_x.Value()), static_cast<CompSwizzle>(dst_sel_y.Value()),
               static_cast<CompSwizzle>(dst_sel_z.Value()), static_cast<CompSwizzle>(dst_sel_w.Value())};
    return ApplyFormatOrder(static_cast<DataFormat>(data_format.Value()), m);
}

NumberFormat Image::GetNumberFmt() const {
    const auto data = static_cast<DataFormat>(data_format.Value());
    const auto number = static_cast<NumberFormat>(num_format.Value());
    switch (number) {
    case NumberFormat::Srgb:
        // BC4, BC5 and BC6 have no sRGB form, so Unorm is reported for them instead.
        if (data == DataFormat::FormatBc4 || data == DataFormat::FormatBc5 || data == DataFormat::FormatBc6) {
            return NumberFormat::Unorm;
        }
        return number;
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return RemapNumberFormat(number, data);
    }
}

u8 Image::GetBankSwizzle(bool alt_tile_mode) const {
    const u32 format = static_cast<u32>(GetDataFmt());
    const u32 tiling = tiling_index.Value();
    const u32 samples = NumSamples();
    if (!alt_tile_mode || format >= NumDataFormats || BITS_PER_ELEMENT[format] == 0 || !IsValidTileMode(tiling) ||
        samples > 16) {
        return 0;
    }
    const TileMode tile_mode = GetTileMode();
    if (!IsMacroTiled(GetArrayMode(tile_mode))) {
        return 0;
    }
    const MacroTileMode macro_mode = CalculateMacrotileMode(tile_mode, BITS_PER_ELEMENT[format], samples);
    const u32 banks = GetAltNumBanks(macro_mode);
    // Takes the bank from the bits above the lowest four of the address field. With 8 banks and a
    // field value of 0x5B0, 0x5B & 7 gives 3. The mask needs the bank count to be a power of two.
    return static_cast<u8>((static_cast<u32>(base_address.Value()) >> 4) & (banks - 1));
}

GsOutputPrimitiveType GsOutPrimitiveType::GetPrimitiveType(u32 stream) const {
    // All streams share one type, so `stream` is ignored here, even when it is above 3.
    if (unique_type_per_stream == 0) {
        return outprim_type;
    }
    switch (stream) {
    case 0:
        return outprim_type;
    case 1:
        return outprim_type1;
    case 2:
        return outprim_type2;
    case 3:
        return outprim_type3;
    default:
        UNREACHABLE_MSG("Geometry stream {} out of range", stream);
    }
}

bool ShaderStageEnable::IsStageEnabled(u32 stage) const {
    switch (stage) {
    case 0: // Fragment
    case 1: // Vertex
        return true;
    case 2: // Geometry
        return gs_en != 0;
    case 3: // Export
        return es_en != 0;
    case 4: // Hull
        return hs_en != 0;
    case 5: // Local
        return ls_en != 0;
    default:
        UNREACHABLE_MSG("Hardware stage {} out of range", stage);
    }
}

// Searches code already in memory. `out` is written only when true is returned.
bool FindBinaryInfo(std::span<const u32> code, BinaryInfo& out) {
    const auto bytes = std::as_bytes(code);
    const auto fits = [&](u64 dword) { return dword * 4 + sizeof(BinaryInfo) <= bytes.size(); };
    const auto take = [&](u64 dword) {
        std::memcpy(static_cast<void*>(&out), bytes.data() + dword * 4, sizeof(BinaryInfo));
    };
    if (code.size() >= 2 && code[0] == LeadingLiteralMove) {
        // The literal counts pairs of dwords from dword 2 on: 16 gives dword 34, or byte 136. The
        // 64-bit arithmetic keeps a large literal from wrapping into a small offset.
        const u64 candidate = u64{code[1]} * 2 + 2;
        if (fits(candidate) && HasSignature(reinterpret_cast<const u8*>(bytes.data()) + candidate * 4)) {
            take(candidate);
            return true;
        }
    }
    const u64 positions = std::min<u64>(code.size(), BinaryInfoScanDwords);
    for (u64 pos = 0; pos < positions; ++pos) {
        // Later positions need still more bytes, so the first that does not fit ends the scan.
        if (!fits(pos)) {
            break;
        }
        if (HasSignature(reinterpret_cast<const u8*>(bytes.data()) + pos * 4)) {
            take(pos);
            return true;
        }
    }
    return false;
}

BinaryInfo SearchBinaryInfo(const u32* code) {
    const std::optional<BinaryInfo> info = TrySearchBinaryInfo(code);
    if (!info) {
        UNREACHABLE_MSG("Shader binary info not found.");
    }
    return *info;
}

// Checks that a known place holds the info, without a scan. The literal has to lead to exactly
// `named_offset`, and the stored length has to equal `length`. An offset of 0 is always turned
// down, since the smallest one a literal can give is 8 bytes.
std::optional<BinaryInfo> TryBinaryInfoAt(const u32* code, u64 named_offset, u32 length) {
    const VAddr base = reinterpret_cast<VAddr>(code);
    std::array<u32, 2> head{};
    BinaryInfo info{};
    const GuestPiece pieces[] = {
        {base, head.data(), sizeof(head)},
        {base + named_offset, &info, sizeof(info)},
        {base, nullptr, length},
    };
    if (!ReadGuestPieces(pieces) || head[0] != LeadingLiteralMove || (u64{head[1]} * 2 + 2) * 4 != named_offset ||
        !HasSignature(info.signature.data()) || info.length.Value() != length) {
        return std::nullopt;
    }
    return info;
}

// Does the checks of TryBinaryInfoAt for two shaders with a single ReadGuestPieces call. The
// result is both infos or nothing: one mismatch discards the other too.
std::optional<std::array<BinaryInfo, 2>> TryBinaryInfosAt(const BinaryInfoPlace& first, const BinaryInfoPlace& second) {
    std::array<std::array<u32, 2>, 2> heads{};
    std::array<BinaryInfo, 2> infos{};
    const BinaryInfoPlace* const places[] = {&first, &second};
    std::array<GuestPiece, 6> pieces;
    for (u32 i = 0; i < 2; ++i) {
        const VAddr base = reinterpret_cast<VAddr>(places[i]->code);
        pieces[i * 3] = {base, heads[i].data(), sizeof(heads[i])};
        pieces[i * 3 + 1] = {base + places[i]->named_offset, &infos[i], sizeof(BinaryInfo)};
        pieces[i * 3 + 2] = {base, nullptr, places[i]->length};
    }
    if (!ReadGuestPieces(pieces)) {
        return std::nullopt;
    }
    for (u32 i = 0; i < 2; ++i) {
        const BinaryInfoPlace& place = *places[i];
        if (heads[i][0] != LeadingLiteralMove || (u64{heads[i][1]} * 2 + 2) * 4 != place.named_offset ||
            !HasSignature(infos[i].signature.data()) || infos[i].length.Value() != place.length) {
            return std::nullopt;
        }
    }
    return infos;
}

// Tries the literal before the costlier scan. `named_offset`, if given, receives the byte offset
// only when the literal led straight to the info; 0 means there is no offset to keep for
// TryBinaryInfoAt.
std::optional<BinaryInfo> TrySearchBinaryInfo(const u32* code, u64* named_offset) {
    const VAddr base = reinterpret_cast<VAddr>(code);
    BinaryInfo info{};
    std::array<u32, 2> head{};
    if (named_offset != nullptr) {
        *named_offset = 0;
    }
    if (ReadGuest(base, head.data(), sizeof(head)) && head[0] == LeadingLiteralMove) {
        const u64 offset = (u64{head[1]} * 2 + 2) * 4;
        if (ReadGuest(base + offset, &info, sizeof(info)) && HasSignature(info.signature.data())) {
            if (named_offset != nullptr) {
                *named_offset = offset;
            }
            return info;
        }
    }
    // The scan reads page by page so that it stops where the mapping ends instead of faulting.
    constexpr u64 Page = 4096;
    // The last position tried is BinaryInfoScanDwords - 1, and a whole info must fit there, hence
    // one dword less than the plain sum.
    const u64 wanted = u64{BinaryInfoScanDwords} * 4 + sizeof(BinaryInfo) - 4;
    std::vector<u32> window;
    window.reserve(wanted / 4 + Page / 4);
    VAddr at = base;
    while (window.size() * 4 < wanted) {
        // A chunk never crosses a page: from page offset 0xF00 the first is at most 256 bytes, the
        // next at most 4096. The mask keeps whole dwords.
        const u64 chunk = std::min<u64>(Page - (at % Page), wanted - window.size() * 4) & ~u64{3};
        const size_t old = window.size();
        window.resize(old + chunk / 4);
        if (chunk != 0 && IsGuestReadable(at, chunk) && ReadGuest(at, window.data() + old, chunk)) {
            at += chunk;
            continue;
        }
        // The mapping ends inside this chunk: keep the dwords before its end.
        window.resize(old);
        for (u64 i = 0; i < chunk / 4 && IsGuestReadable(at, 4); ++i, at += 4) {
            ReadGuest(at, &window.emplace_back(), 4);
        }
        break;
    }
    // A window cut short is still searched, as the info may lie before the end of the mapping.
    if (!FindBinaryInfo(window, info)) {
        return std::nullopt;
    }
    return info;
}

// tile_max is one less than the count of tiles, each of 64 texels, and num_samples is the base-2
// logarithm of the sample count. With tile_max 99, Z32Float and num_samples 2, the size is 100 *
// 64 * 4 << 2, or 102400 bytes.
u64 DepthBuffer::GetDepthSliceSize() const {
    ASSERT(z_info.format != ZFormat::Invalid);
    const u32 bytes_per_texel = z_info.format == ZFormat::Z32Float ? 4 : 2;
    return (u64{depth_slice.tile_max + 1u} * 64 * bytes_per_texel) << z_info.num_samples;
}

DataFormat ColorBuffer::GetDataFmt() const {
    return RemapDataFormat(info.format);
}

NumberFormat ColorBuffer::GetNumberFmt() const {
    // The target's number type 6 is sRGB.
    const u32 type = info.number_type;
    const NumberFormat fixed = type == 6 ? NumberFormat::Srgb : static_cast<NumberFormat>(type);
    return RemapNumberFormat(fixed, info.format);
}

u64 ColorBuffer::GetColorSliceSize() const {
    const u32 format = static_cast<u32>(info.format.Value());
    // A tile has 64 elements, so 32 bits each make 32 * 8 = 256 bytes; with tile_max 99 and 4
    // samples the slice takes 102400. A format outside the table yields 0, and with it a slice
    // size of 0.
    const u64 bytes_per_tile = format < BITS_PER_BLOCK.size() ? (u64{BITS_PER_BLOCK[format]} * 8) & ~u64{63} : 0;
    return bytes_per_tile * (slice.tile_max + 1u) * NumSamples();
}

} // namespace AmdGpu
