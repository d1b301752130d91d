/*
 * Translates guest GPU state, given as AmdGpu enums and registers, into the matching Vulkan
 * values. Surface formats come from a compile-time list that is expanded into a two-dimensional
 * lookup table and checked by static_assert, while depth formats are found by searching a short
 * list. The enum translators are mostly plain switches; values outside their cases go either to a
 * usable default with a warning or to UNREACHABLE. WarnOnce holds the only mutable shared state, a
 * mutex-guarded set of values already reported. The clear colour path is the longest: it unpacks
 * two register words into four 32-bit lanes by format, then reorders them with the buffer's
 * swizzle.
 */
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

#include <array>
#include <bit>
#include <mutex>
#include <unordered_set>

#include "common/enum_names.h"
#include "common/number_utils.h"
#include "shim/common/assert.h"

namespace Vulkan::LiverpoolToVK {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using DF = AmdGpu::DataFormat;
using NF = AmdGpu::NumberFormat;
using F = vk::Format;
using Feat = vk::FormatFeatureFlagBits2;

// Feature sets attached to the rows of the format lists. This is the widest one: sampling, storage
// with and without a declared format, vertex fetch, colour attachment and transfers. The other
// sets leave out what their rows do not ask for.
constexpr vk::FormatFeatureFlags2 kSetA = Feat::eSampledImage | Feat::eStorageImage | Feat::eVertexBuffer |
                                          Feat::eColorAttachment | Feat::eTransferSrc | Feat::eTransferDst |
                                          Feat::eStorageReadWithoutFormat | Feat::eStorageWriteWithoutFormat;
// Sampling, vertex fetch and transfers, with no storage or attachment use. The three-channel
// 32-bit formats use it.
constexpr vk::FormatFeatureFlags2 kSetB =
    Feat::eSampledImage | Feat::eVertexBuffer | Feat::eTransferSrc | Feat::eTransferDst;
// Used by the sRGB rows of the uncompressed formats: they can be sampled and rendered to, but ask
// for neither storage nor vertex use.
constexpr vk::FormatFeatureFlags2 kSetC =
    Feat::eSampledImage | Feat::eColorAttachment | Feat::eTransferSrc | Feat::eTransferDst;
// Sample and copy only, as for the block-compressed formats and the shared-exponent format.
constexpr vk::FormatFeatureFlags2 kSetD = Feat::eSampledImage | Feat::eTransferSrc | Feat::eTransferDst;
// kSetA without vertex fetch, used by the packed 16-bit colour formats.
constexpr vk::FormatFeatureFlags2 kSetE = kSetA & ~vk::FormatFeatureFlags2{Feat::eVertexBuffer};
// Pins the exact bits of each set, so an edit to a flag list fails to compile until the expected
// mask is changed too. Here sampled 0x1, storage 0x2, vertex 0x40, colour 0x80, the transfers
// 0xC000 and the formatless storage bits 0x180000000 add up to 0x18000C0C3.
static_assert(static_cast<u64>(kSetA) == 0x18000C0C3ull);
static_assert(static_cast<u64>(kSetB) == 0xC041ull);
static_assert(static_cast<u64>(kSetC) == 0xC081ull);
static_assert(static_cast<u64>(kSetD) == 0xC001ull);
static_assert(static_cast<u64>(kSetE) == 0x18000C083ull);

// One row per supported pair of guest data format and number format, with the Vulkan format and
// the features wanted from it. Row order does not matter, but a pair must appear only once. The
// FormatInvalid rows map to eUndefined on purpose, so those pairs are listed without counting as a
// usable format. BC6 has no Float row: Unorm picks the unsigned float block and Snorm the signed
// one.
constexpr std::array<SurfaceFormatInfo, 80> kSurfaceFormats{{
    {DF::FormatInvalid, NF::Unorm, F::eUndefined, kSetA},
    {DF::FormatInvalid, NF::Snorm, F::eUndefined, kSetA},
    {DF::FormatInvalid, NF::Uscaled, F::eUndefined, kSetB},
    {DF::FormatInvalid, NF::Sscaled, F::eUndefined, kSetB},
    {DF::FormatInvalid, NF::Uint, F::eUndefined, kSetA},
    {DF::FormatInvalid, NF::Sint, F::eUndefined, kSetA},
    {DF::FormatInvalid, NF::SnormNz, F::eUndefined, kSetB},
    {DF::FormatInvalid, NF::Float, F::eUndefined, kSetA},
    {DF::FormatInvalid, NF::Srgb, F::eUndefined, kSetC},
    {DF::FormatInvalid, NF::Ubnorm, F::eUndefined, kSetD},
    {DF::FormatInvalid, NF::UbnormNz, F::eUndefined, kSetD},
    {DF::FormatInvalid, NF::Ubint, F::eUndefined, kSetD},
    {DF::FormatInvalid, NF::Ubscaled, F::eUndefined, kSetD},
    {DF::Format8, NF::Unorm, F::eR8Unorm, kSetA},
    {DF::Format8, NF::Snorm, F::eR8Snorm, kSetA},
    {DF::Format8, NF::Uint, F::eR8Uint, kSetA},
    {DF::Format8, NF::Sint, F::eR8Sint, kSetA},
    {DF::Format8, NF::Srgb, F::eR8Srgb, kSetC},
    {DF::Format16, NF::Unorm, F::eR16Unorm, kSetA},
    {DF::Format16, NF::Snorm, F::eR16Snorm, kSetA},
    {DF::Format16, NF::Uint, F::eR16Uint, kSetA},
    {DF::Format16, NF::Sint, F::eR16Sint, kSetA},
    {DF::Format16, NF::Float, F::eR16Sfloat, kSetA},
    {DF::Format8_8, NF::Unorm, F::eR8G8Unorm, kSetA},
    {DF::Format8_8, NF::Snorm, F::eR8G8Snorm, kSetA},
    {DF::Format8_8, NF::Uint, F::eR8G8Uint, kSetA},
    {DF::Format8_8, NF::Sint, F::eR8G8Sint, kSetA},
    {DF::Format8_8, NF::Srgb, F::eR8G8Srgb, kSetC},
    {DF::Format32, NF::Uint, F::eR32Uint, kSetA},
    {DF::Format32, NF::Sint, F::eR32Sint, kSetA},
    {DF::Format32, NF::Float, F::eR32Sfloat, kSetA},
    {DF::Format16_16, NF::Unorm, F::eR16G16Unorm, kSetA},
    {DF::Format16_16, NF::Snorm, F::eR16G16Snorm, kSetA},
    {DF::Format16_16, NF::Uint, F::eR16G16Uint, kSetA},
    {DF::Format16_16, NF::Sint, F::eR16G16Sint, kSetA},
    {DF::Format16_16, NF::Float, F::eR16G16Sfloat, kSetA},
    {DF::Format10_11_11, NF::Float, F::eB10G11R11UfloatPack32, kSetA},
    {DF::Format2_10_10_10, NF::Unorm, F::eA2B10G10R10UnormPack32, kSetA},
    {DF::Format2_10_10_10, NF::Snorm, F::eA2B10G10R10SnormPack32, kSetA},
    {DF::Format2_10_10_10, NF::Uint, F::eA2B10G10R10UintPack32, kSetA},
    {DF::Format2_10_10_10, NF::Sint, F::eA2B10G10R10SintPack32, kSetA},
    {DF::Format8_8_8_8, NF::Unorm, F::eR8G8B8A8Unorm, kSetA},
    {DF::Format8_8_8_8, NF::Snorm, F::eR8G8B8A8Snorm, kSetA},
    {DF::Format8_8_8_8, NF::Uint, F::eR8G8B8A8Uint, kSetA},
    {DF::Format8_8_8_8, NF::Sint, F::eR8G8B8A8Sint, kSetA},
    {DF::Format8_8_8_8, NF::Srgb, F::eR8G8B8A8Srgb, kSetC},
    {DF::Format32_32, NF::Uint, F::eR32G32Uint, kSetA},
    {DF::Format32_32, NF::Sint, F::eR32G32Sint, kSetA},
    {DF::Format32_32, NF::Float, F::eR32G32Sfloat, kSetA},
    {DF::Format16_16_16_16, NF::Unorm, F::eR16G16B16A16Unorm, kSetA},
    {DF::Format16_16_16_16, NF::Snorm, F::eR16G16B16A16Snorm, kSetA},
    {DF::Format16_16_16_16, NF::Uint, F::eR16G16B16A16Uint, kSetA},
    {DF::Format16_16_16_16, NF::Sint, F::eR16G16B16A16Sint, kSetA},
    {DF::Format16_16_16_16, NF::SnormNz, F::eR16G16B16A16Snorm, kSetB},
    {DF::Format16_16_16_16, NF::Float, F::eR16G16B16A16Sfloat, kSetA},
    {DF::Format32_32_32, NF::Uint, F::eR32G32B32Uint, kSetB},
    {DF::Format32_32_32, NF::Sint, F::eR32G32B32Sint, kSetB},
    {DF::Format32_32_32, NF::Float, F::eR32G32B32Sfloat, kSetB},
    {DF::Format32_32_32_32, NF::Uint, F::eR32G32B32A32Uint, kSetA},
    {DF::Format32_32_32_32, NF::Sint, F::eR32G32B32A32Sint, kSetA},
    {DF::Format32_32_32_32, NF::Float, F::eR32G32B32A32Sfloat, kSetA},
    {DF::Format5_6_5, NF::Unorm, F::eR5G6B5UnormPack16, kSetE},
    {DF::Format1_5_5_5, NF::Unorm, F::eA1R5G5B5UnormPack16, kSetE},
    {DF::Format5_5_5_1, NF::Unorm, F::eR5G5B5A1UnormPack16, kSetE},
    {DF::Format4_4_4_4, NF::Unorm, F::eB4G4R4A4UnormPack16, kSetE},
    {DF::Format5_9_9_9, NF::Float, F::eE5B9G9R9UfloatPack32, kSetD},
    {DF::FormatBc1, NF::Unorm, F::eBc1RgbaUnormBlock, kSetD},
    {DF::FormatBc1, NF::Srgb, F::eBc1RgbaSrgbBlock, kSetD},
    {DF::FormatBc2, NF::Unorm, F::eBc2UnormBlock, kSetD},
    {DF::FormatBc2, NF::Srgb, F::eBc2SrgbBlock, kSetD},
    {DF::FormatBc3, NF::Unorm, F::eBc3UnormBlock, kSetD},
    {DF::FormatBc3, NF::Srgb, F::eBc3SrgbBlock, kSetD},
    {DF::FormatBc4, NF::Unorm, F::eBc4UnormBlock, kSetD},
    {DF::FormatBc4, NF::Snorm, F::eBc4SnormBlock, kSetD},
    {DF::FormatBc5, NF::Unorm, F::eBc5UnormBlock, kSetD},
    {DF::FormatBc5, NF::Snorm, F::eBc5SnormBlock, kSetD},
    {DF::FormatBc6, NF::Unorm, F::eBc6HUfloatBlock, kSetD},
    {DF::FormatBc6, NF::Snorm, F::eBc6HSfloatBlock, kSetD},
    {DF::FormatBc7, NF::Unorm, F::eBc7UnormBlock, kSetD},
    {DF::FormatBc7, NF::Srgb, F::eBc7SrgbBlock, kSetD},
}};

// Depth rows share this single requirement; nothing here asks for sampling or transfers.
constexpr vk::FormatFeatureFlags2 kDepthFeatures = Feat::eDepthStencilAttachment;
using ZF = AmdGpu::DepthBuffer::ZFormat;
using SF = AmdGpu::DepthBuffer::StencilFormat;
// Pairs of depth and stencil format. Stencil without depth has no stencil-only row: it gets
// D32SfloatS8Uint, the same format as 32-bit float depth with stencil, so such a buffer also
// carries a depth aspect.
constexpr std::array<DepthFormatInfo, 6> kDepthFormats{{
    {ZF::Invalid, SF::Invalid, F::eUndefined, kDepthFeatures},
    {ZF::Invalid, SF::Stencil8, F::eD32SfloatS8Uint, kDepthFeatures},
    {ZF::Z16, SF::Invalid, F::eD16Unorm, kDepthFeatures},
    {ZF::Z16, SF::Stencil8, F::eD16UnormS8Uint, kDepthFeatures},
    {ZF::Z32Float, SF::Invalid, F::eD32Sfloat, kDepthFeatures},
    {ZF::Z32Float, SF::Stencil8, F::eD32SfloatS8Uint, kDepthFeatures},
}};

// Table dimensions. The enum values are used directly as indices, so each data format in the rows
// must be below 64 and each number format below 16.
constexpr u32 kDataFormats = 64;
constexpr u32 kNumberFormats = 16;
using SurfaceTable = std::array<std::array<vk::Format, kNumberFormats>, kDataFormats>;

// Expands the row list into a table indexed as [data format][number format]. It runs at compile
// time, where an index outside the arrays is not a constant expression and stops the build.
constexpr SurfaceTable BuildSurfaceTable() {
    SurfaceTable table{};
    for (auto& row : table) {
        // Pairs without a row keep eUndefined, which is how a lookup recognises an unsupported
        // combination.
        row.fill(F::eUndefined);
    }
    for (const auto& info : kSurfaceFormats) {
        // A later row with the same pair would overwrite an earlier one; TableMatchesRows turns
        // that into a build error.
        table[static_cast<u32>(info.data_format)][static_cast<u32>(info.number_format)] = info.vk_format;
    }
    return table;
}
constexpr SurfaceTable kSurfaceTable = BuildSurfaceTable();

// Every row lands at its own index and nothing else is set.
constexpr bool TableMatchesRows() {
    // Counts the table cells that hold a real format, to be compared with the number of rows that
    // define one.
    u32 set = 0;
    for (const auto& row : kSurfaceTable) {
        for (const auto format : row) {
            set += format != F::eUndefined ? 1 : 0;
        }
    }
    u32 defined_rows = 0;
    for (const auto& info : kSurfaceFormats) {
        // Reads each row back through its own index. Two rows with the same pair but different
        // formats fail here, because the first row finds the second row's format.
        if (kSurfaceTable[static_cast<u32>(info.data_format)][static_cast<u32>(info.number_format)] !=
            info.vk_format) {
            return false;
        }
        defined_rows += info.vk_format != F::eUndefined ? 1 : 0;
    }
    // Catches what the read-back cannot: two identical rows both read back correctly, yet they
    // fill one cell while counting as two rows, so the totals differ by one.
    return set == defined_rows;
}
static_assert(TableMatchesRows());
// Makes adding or removing a row a deliberate act, since the array size and this check must change
// together.
static_assert(kSurfaceFormats.size() == 80 && kDepthFormats.size() == 6);

// One warning per distinct guest value and kind, for values a game can write.
void WarnOnce(u32 kind, u64 value, const std::string& text) {
    // Function-local statics shared by all callers and threads. The set only grows, by one entry
    // per distinct value reported.
    static std::mutex mutex;
    static std::unordered_set<u64> seen;
    {
        // The lock covers only the lookup and insert. It is released before logging, so a slow log
        // write does not hold up other threads.
        std::scoped_lock lock{mutex};
        // The kind goes above bit 48 and the value below it, so equal numbers from different
        // translators stay apart. For example kind 2 (kWarnPrimitive) with value 5 gives the key
        // 0x0002000000000005. Values must therefore stay below 2^48. insert() reports false in
        // second when the key was already there.
        if (!seen.insert(static_cast<u64>(kind) << 48 | value).second) {
            return;
        }
    }
    LOG_WARNING(Render_Vulkan, "{}", text);
}

// Becomes the top part of the WarnOnce key, so each translator needs its own enumerator or its
// warnings would hide those of another. The numeric order has no other meaning.
enum WarnKind : u32 {
    kWarnSurfaceFormat,
    kWarnDepthFormat,
    kWarnPrimitive,
    kWarnPolygonMode,
    kWarnBlendFactor,
    kWarnBlendOp,
    kWarnLogicOp,
    kWarnFilterMode,
    kWarnMipFilter,
    kWarnSwizzle,
    kWarnDepthPromotion,
};

// Readable form of a data format for the error messages of ColorBufferClearValue.
std::string DataFormatText(DataFormat format) {
    return Common::EnumNameOrValue(format);
}

} // namespace

// Exported copy of the table, indexed [data format][number format]. constinit guarantees it is
// filled before any dynamic initialisation runs, so initialisers in other translation units can
// read it. The literal 16 and 64 have to agree with kNumberFormats and kDataFormats, or the copy
// does not compile.
constinit const std::array<std::array<vk::Format, 16>, 64> surface_format_table = kSurfaceTable;

// A view of the static row list, valid for the whole run. It includes the FormatInvalid rows, so a
// caller that walks it meets entries whose format is eUndefined.
std::span<const SurfaceFormatInfo> SurfaceFormats() {
    return kSurfaceFormats;
}

std::span<const DepthFormatInfo> DepthFormats() {
    return kDepthFormats;
}

// Reports a pair that has no usable table entry. The table itself yields eUndefined silently, so
// the report is a separate call.
void WarnUnknownSurfaceFormat(DataFormat data_format, NumberFormat num_format) {
    const u32 data = static_cast<u32>(data_format);
    const u32 number = static_cast<u32>(num_format);
    // Packs both numbers into one value, data format above bit 32, so each distinct pair is logged
    // once. The data format must stay below 65536 to keep clear of the kind bits.
    WarnOnce(kWarnSurfaceFormat, u64{data} << 32 | number,
             fmt::format("Unknown data_format={} and num_format={}", data, number));
}

// Searches the six depth rows for an exact match of both parts. eUndefined has two meanings for
// the caller: the pair Invalid and Invalid returns it silently as a listed row, while an unlisted
// pair returns it after a warning.
vk::Format DepthFormat(ZF z_format, SF stencil_format) {
    for (const auto& row : kDepthFormats) {
        if (row.z_format == z_format && row.stencil_format == stencil_format) {
            return row.vk_format;
        }
    }
    const u32 z = static_cast<u32>(z_format);
    const u32 s = static_cast<u32>(stencil_format);
    WarnOnce(kWarnDepthFormat, u64{z} << 32 | s, fmt::format("Unknown z_format={} and stencil_format={}", z, s));
    return F::eUndefined;
}

// Gives the depth format with the same texel size as a single-channel colour format, for data that
// is to be used as depth. Both 32-bit inputs become D32Sfloat, because Vulkan has no 32-bit
// integer depth format. Anything else comes back unchanged with a warning, so the result is not
// guaranteed to be a depth format.
vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case F::eR16Unorm:
        return F::eD16Unorm;
    case F::eR32Uint:
    case F::eR32Sfloat:
        return F::eD32Sfloat;
    default:
        WarnOnce(kWarnDepthPromotion, static_cast<u32>(format),
                 fmt::format("Unexpected depth format {}", vk::to_string(format)));
        return format;
    }
}

// Maps guest stencil operations to the eight that Vulkan offers. Operations without a counterpart
// are approximated and logged on every call, not once per value as with WarnOnce.
vk::StencilOp StencilOp(AmdGpu::StencilFunc op) {
    using S = AmdGpu::StencilFunc;
    switch (op) {
    case S::Keep:
        return vk::StencilOp::eKeep;
    case S::Zero:
        return vk::StencilOp::eZero;
    case S::Ones:
        LOG_WARNING(Render_Vulkan, "Unsupported stencil op {}, using Replace.", static_cast<u32>(op));
        // Replace writes the stencil reference, so the result equals Ones only when the reference
        // has all its bits set.
        return vk::StencilOp::eReplace;
    case S::ReplaceTest:
    // Vulkan has a single reference value per face, so both guest variants of replace end in the
    // same operation.
    case S::ReplaceOp:
        return vk::StencilOp::eReplace;
    case S::AddClamp:
        return vk::StencilOp::eIncrementAndClamp;
    case S::SubClamp:
        return vk::StencilOp::eDecrementAndClamp;
    case S::Invert:
        return vk::StencilOp::eInvert;
    case S::AddWrap:
        return vk::StencilOp::eIncrementAndWrap;
    case S::SubWrap:
        return vk::StencilOp::eDecrementAndWrap;
    case S::And:
    case S::Or:
    case S::Xor:
    case S::Nand:
    case S::Nor:
    case S::Xnor:
        LOG_WARNING(Render_Vulkan, "Unsupported bitwise stencil op {}, using Keep.", static_cast<u32>(op));
        // Vulkan has no bitwise stencil operations besides invert; Keep leaves the stored stencil
        // value untouched.
        return vk::StencilOp::eKeep;
    }
    UNREACHABLE();
}

// Converts by plain cast, which holds only while the guest numbering equals Vulkan's, from eNever
// as 0 to eAlways as 7. For example 3 becomes eLessOrEqual. The range check keeps larger numbers
// from turning into invalid Vulkan enums.
vk::CompareOp CompareOp(AmdGpu::CompareFunc func) {
    if (static_cast<u32>(func) > 7) {
        UNREACHABLE();
    }
    return static_cast<vk::CompareOp>(static_cast<u32>(func));
}

// Same cast and same numbering requirement as CompareOp, for the separate guest enum of the depth
// test.
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp) {
    if (static_cast<u32>(comp) > 7) {
        UNREACHABLE();
    }
    return static_cast<vk::CompareOp>(static_cast<u32>(comp));
}

// True for exactly the types that PrimitiveType handles with a case of its own. Keep the two
// switches in step: a type added only here would reach the PointList fallback there.
bool IsPrimitiveTypeSupported(AmdGpu::PrimitiveType type) {
    using P = AmdGpu::PrimitiveType;
    switch (type) {
    case P::PointList:
    case P::LineList:
    case P::LineStrip:
    case P::TriangleList:
    case P::TriangleFan:
    case P::TriangleStrip:
    case P::PatchPrimitive:
    case P::AdjLineList:
    case P::AdjLineStrip:
    case P::AdjTriangleList:
    case P::AdjTriangleStrip:
    case P::RectList:
    case P::QuadList:
    case P::QuadStrip:
    case P::Polygon:
        return true;
    default:
        return false;
    }
}

// Tells whether face culling applies to a primitive type, that is, whether it yields faces with a
// front and a back. Rectangles are left out although PrimitiveType gives them the same patch
// topology as quads, so the answer cannot be derived from the Vulkan topology.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type) {
    using P = AmdGpu::PrimitiveType;
    switch (type) {
    case P::TriangleList:
    case P::TriangleFan:
    case P::TriangleStrip:
    case P::PatchPrimitive:
    case P::AdjTriangleList:
    case P::AdjTriangleStrip:
    case P::QuadList:
    case P::QuadStrip:
    case P::Polygon:
        return true;
    default:
        // Points, lines, rectangles and types no draw can use (such draws are skipped).
        return false;
    }
}

// Chooses the Vulkan topology for a guest primitive type. Several guest types share one topology,
// so the guest type cannot be recovered from the result, and code that needs to tell a quad list
// from a rectangle list must keep it.
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type) {
    using P = AmdGpu::PrimitiveType;
    switch (type) {
    case P::PointList:
        return vk::PrimitiveTopology::ePointList;
    case P::LineList:
        return vk::PrimitiveTopology::eLineList;
    case P::LineStrip:
        return vk::PrimitiveTopology::eLineStrip;
    case P::TriangleList:
        return vk::PrimitiveTopology::eTriangleList;
    case P::TriangleFan:
    // A fan around the first vertex covers a convex polygon: vertices 0 to 4 give the triangles
    // 0-1-2, 0-2-3 and 0-3-4.
    case P::Polygon:
        return vk::PrimitiveTopology::eTriangleFan;
    case P::TriangleStrip:
        return vk::PrimitiveTopology::eTriangleStrip;
    case P::QuadStrip:
        LOG_WARNING(Render_Vulkan, "Unimplemented primitive type, using TriangleStrip.");
        return vk::PrimitiveTopology::eTriangleStrip;
    case P::PatchPrimitive:
    case P::RectList:
    case P::QuadList:
        // Rectangles and quads are expanded by tessellation shaders of the graphics pipeline.
        return vk::PrimitiveTopology::ePatchList;
    case P::AdjLineList:
        return vk::PrimitiveTopology::eLineListWithAdjacency;
    case P::AdjLineStrip:
        return vk::PrimitiveTopology::eLineStripWithAdjacency;
    case P::AdjTriangleList:
        return vk::PrimitiveTopology::eTriangleListWithAdjacency;
    case P::AdjTriangleStrip:
        return vk::PrimitiveTopology::eTriangleStripWithAdjacency;
    default:
        WarnOnce(kWarnPrimitive, static_cast<u32>(type),
                 fmt::format("Unimplemented primitive type: {}", static_cast<u32>(type)));
        // Fallback for types that IsPrimitiveTypeSupported rejects; it returns a valid enum but
        // not an equivalent topology.
        return vk::PrimitiveTopology::ePointList;
    }
}

vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode) {
    switch (mode) {
    case AmdGpu::PolygonMode::Point:
        return vk::PolygonMode::ePoint;
    case AmdGpu::PolygonMode::Line:
        return vk::PolygonMode::eLine;
    case AmdGpu::PolygonMode::Fill:
        return vk::PolygonMode::eFill;
    }
    // Reached for a number without an enumerator, which a register field can still hold. Fill is
    // the ordinary mode, so drawing goes on.
    WarnOnce(kWarnPolygonMode, static_cast<u32>(mode),
             fmt::format("Unknown polygon mode {}, using Fill.", static_cast<u32>(mode)));
    return vk::PolygonMode::eFill;
}

// Converts by cast, as the two low bits mean the same in Vulkan: 1 is front, 2 is back, 3 is both
// and 0 is no culling.
vk::CullModeFlags CullMode(AmdGpu::CullMode mode) {
    if (static_cast<u32>(mode) > 3) {
        UNREACHABLE();
    }
    return static_cast<vk::CullModeFlags>(static_cast<u32>(mode));
}

vk::FrontFace FrontFace(AmdGpu::FrontFace mode) {
    switch (mode) {
    case AmdGpu::FrontFace::CounterClockwise:
        return vk::FrontFace::eCounterClockwise;
    case AmdGpu::FrontFace::Clockwise:
        return vk::FrontFace::eClockwise;
    }
    UNREACHABLE();
}

// Translates one blend factor. An unknown number is reported once and becomes One, which leaves
// that operand unscaled.
vk::BlendFactor BlendFactor(AmdGpu::BlendFactor factor) {
    using B = AmdGpu::BlendFactor;
    switch (factor) {
    case B::Zero:
        return vk::BlendFactor::eZero;
    case B::One:
        return vk::BlendFactor::eOne;
    case B::SrcColor:
        return vk::BlendFactor::eSrcColor;
    case B::OneMinusSrcColor:
        return vk::BlendFactor::eOneMinusSrcColor;
    case B::SrcAlpha:
        return vk::BlendFactor::eSrcAlpha;
    case B::OneMinusSrcAlpha:
        return vk::BlendFactor::eOneMinusSrcAlpha;
    case B::DstAlpha:
        return vk::BlendFactor::eDstAlpha;
    case B::OneMinusDstAlpha:
        return vk::BlendFactor::eOneMinusDstAlpha;
    case B::DstColor:
        return vk::BlendFactor::eDstColor;
    case B::OneMinusDstColor:
        return vk::BlendFactor::eOneMinusDstColor;
    case B::SrcAlphaSaturate:
        return vk::BlendFactor::eSrcAlphaSaturate;
    case B::ConstantColor:
        return vk::BlendFactor::eConstantColor;
    case B::OneMinusConstantColor:
        return vk::BlendFactor::eOneMinusConstantColor;
    case B::Src1Color:
        return vk::BlendFactor::eSrc1Color;
    case B::InvSrc1Color:
        return vk::BlendFactor::eOneMinusSrc1Color;
    case B::Src1Alpha:
        return vk::BlendFactor::eSrc1Alpha;
    case B::InvSrc1Alpha:
        return vk::BlendFactor::eOneMinusSrc1Alpha;
    case B::ConstantAlpha:
        return vk::BlendFactor::eConstantAlpha;
    case B::OneMinusConstantAlpha:
        return vk::BlendFactor::eOneMinusConstantAlpha;
    }
    WarnOnce(kWarnBlendFactor, static_cast<u32>(factor),
             fmt::format("Unknown blend factor: {}", static_cast<u32>(factor)));
    return vk::BlendFactor::eOne;
}

// Finds the factors that read the second colour output of the fragment shader. In Vulkan these
// need the dualSrcBlend feature, so a pipeline has to know about them beforehand. The four names
// match the Src1 cases in BlendFactor.
bool IsDualSourceBlendFactor(AmdGpu::BlendFactor factor) {
    using B = AmdGpu::BlendFactor;
    return factor == B::Src1Color || factor == B::InvSrc1Color || factor == B::Src1Alpha ||
           factor == B::InvSrc1Alpha;
}

vk::BlendOp BlendOp(AmdGpu::BlendFunc func) {
    using B = AmdGpu::BlendFunc;
    switch (func) {
    case B::Add:
        return vk::BlendOp::eAdd;
    case B::Subtract:
        return vk::BlendOp::eSubtract;
    case B::Min:
        return vk::BlendOp::eMin;
    case B::Max:
        return vk::BlendOp::eMax;
    case B::ReverseSubtract:
        return vk::BlendOp::eReverseSubtract;
    }
    WarnOnce(kWarnBlendOp, static_cast<u32>(func), fmt::format("Unknown blend op: {}", static_cast<u32>(func)));
    return vk::BlendOp::eAdd;
}

// Vulkan ignores the blend factors for Min and Max, so factors that are not both One would be
// lost. Where the outcome can be worked out in advance, this rewrites the operation as an Add with
// the same result, changing the arguments in place. In every other case they are left as they
// were.
void NormalizeMinMaxBlend(vk::BlendOp& op, vk::BlendFactor& src, vk::BlendFactor& dst, NumberFormat format) {
    // The rewrite relies on colours never being below zero, which holds for these two formats.
    // With a signed or float format, min(-0.5, 0) is -0.5 and not 0.
    if (format != NumberFormat::Unorm && format != NumberFormat::Srgb) {
        return;
    }
    if (op != vk::BlendOp::eMin && op != vk::BlendOp::eMax) {
        return;
    }
    const auto zero_or_one = [](vk::BlendFactor f) { return f == vk::BlendFactor::eZero || f == vk::BlendFactor::eOne; };
    // One with One already is what Vulkan computes, and factors other than Zero and One have no
    // simple equivalent. After this test at least one of the two factors is Zero.
    if (!zero_or_one(src) || !zero_or_one(dst) || (src == vk::BlendFactor::eOne && dst == vk::BlendFactor::eOne)) {
        return;
    }
    // One operand is zero and none is negative, so the minimum is 0, which is Add with both
    // factors Zero. For Max the factors stay: max(src * 1, dst * 0) is src, the same as src * 1 +
    // dst * 0.
    if (op == vk::BlendOp::eMin) {
        src = vk::BlendFactor::eZero;
        dst = vk::BlendFactor::eZero;
    }
    // Has to come after the Min test above, which still reads the original operation.
    op = vk::BlendOp::eAdd;
}

// Translates the logic operation of the colour output. BrushXor has no Vulkan counterpart and
// becomes Xor with a warning on each call; an unknown number becomes Copy, which writes the source
// unchanged.
vk::LogicOp LogicOp(AmdGpu::LogicOp op) {
    using L = AmdGpu::LogicOp;
    switch (op) {
    case L::Clear:
        return vk::LogicOp::eClear;
    case L::Nor:
        return vk::LogicOp::eNor;
    case L::AndInverted:
        return vk::LogicOp::eAndInverted;
    case L::CopyInverted:
        return vk::LogicOp::eCopyInverted;
    case L::AndReverse:
        return vk::LogicOp::eAndReverse;
    case L::Invert:
        return vk::LogicOp::eInvert;
    case L::BrushXor:
        LOG_WARNING(Render_Vulkan, "Unimplemented logic op {:#x}, using closest equivalent", static_cast<u32>(op));
        return vk::LogicOp::eXor;
    case L::Xor:
        return vk::LogicOp::eXor;
    case L::Nand:
        return vk::LogicOp::eNand;
    case L::And:
        return vk::LogicOp::eAnd;
    case L::Equiv:
        return vk::LogicOp::eEquivalent;
    case L::Noop:
        return vk::LogicOp::eNoOp;
    case L::OrInverted:
        return vk::LogicOp::eOrInverted;
    case L::Copy:
        return vk::LogicOp::eCopy;
    case L::OrReverse:
        return vk::LogicOp::eOrReverse;
    case L::Or:
        return vk::LogicOp::eOr;
    case L::Set:
        return vk::LogicOp::eSet;
    }
    WarnOnce(kWarnLogicOp, static_cast<u32>(op), fmt::format("Unknown logic op {}", static_cast<u32>(op)));
    return vk::LogicOp::eCopy;
}

// Chooses how coordinates outside the texture are handled. Vulkan has no half-border modes and no
// mirror-once mode that ends in the border, so those three are approximated and logged on each
// call. The mirror-once results need Vulkan's samplerMirrorClampToEdge support.
vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode) {
    using C = AmdGpu::ClampMode;
    switch (mode) {
    case C::Wrap:
        return vk::SamplerAddressMode::eRepeat;
    case C::Mirror:
        return vk::SamplerAddressMode::eMirroredRepeat;
    case C::ClampLastTexel:
        return vk::SamplerAddressMode::eClampToEdge;
    case C::MirrorOnceLastTexel:
        return vk::SamplerAddressMode::eMirrorClampToEdge;
    case C::ClampHalfBorder:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.", static_cast<u32>(mode));
        return vk::SamplerAddressMode::eClampToBorder;
    case C::MirrorOnceHalfBorder:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.", static_cast<u32>(mode));
        return vk::SamplerAddressMode::eMirrorClampToEdge;
    case C::ClampBorder:
        return vk::SamplerAddressMode::eClampToBorder;
    case C::MirrorOnceBorder:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.", static_cast<u32>(mode));
        return vk::SamplerAddressMode::eMirrorClampToEdge;
    }
    UNREACHABLE();
}

// Keeps only the point or linear part of the filter. Anisotropy is a separate sampler setting in
// Vulkan, so the caller has to take it from the guest filter itself.
vk::Filter Filter(AmdGpu::Filter filter) {
    switch (filter) {
    case AmdGpu::Filter::Point:
    case AmdGpu::Filter::AnisoPoint:
        return vk::Filter::eNearest;
    case AmdGpu::Filter::Bilinear:
    case AmdGpu::Filter::AnisoLinear:
        return vk::Filter::eLinear;
    }
    UNREACHABLE();
}

// Selects whether the sampled texels are averaged or reduced to their minimum or maximum. Numbers
// up to 3 fit a two-bit field, so one without an enumerator is warned about and averaged, while a
// larger one is treated as impossible.
vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode) {
    switch (mode) {
    case AmdGpu::FilterMode::Blend:
        return vk::SamplerReductionMode::eWeightedAverage;
    case AmdGpu::FilterMode::Min:
        return vk::SamplerReductionMode::eMin;
    case AmdGpu::FilterMode::Max:
        return vk::SamplerReductionMode::eMax;
    }
    if (static_cast<u32>(mode) > 3) {
        UNREACHABLE();
    }
    WarnOnce(kWarnFilterMode, static_cast<u32>(mode),
             fmt::format("Unknown filter mode {}, using weighted average.", static_cast<u32>(mode)));
    return vk::SamplerReductionMode::eWeightedAverage;
}

vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter) {
    switch (filter) {
    case AmdGpu::MipFilter::None:
    // Vulkan has no mip mode that means off, so None shares nearest. Holding sampling to one level
    // has to be done through the sampler's LOD range.
    case AmdGpu::MipFilter::Point:
        return vk::SamplerMipmapMode::eNearest;
    case AmdGpu::MipFilter::Linear:
        return vk::SamplerMipmapMode::eLinear;
    }
    if (static_cast<u32>(filter) > 3) {
        UNREACHABLE();
    }
    WarnOnce(kWarnMipFilter, static_cast<u32>(filter),
             fmt::format("Unknown mip filter {}, using nearest.", static_cast<u32>(filter)));
    return vk::SamplerMipmapMode::eNearest;
}

// Uses the floating-point variants throughout. eFloatCustomEXT only announces a custom colour: the
// extension expects the colour itself in a SamplerCustomBorderColorCreateInfoEXT structure chained
// to the sampler.
vk::BorderColor BorderColor(AmdGpu::BorderColor color) {
    switch (color) {
    case AmdGpu::BorderColor::TransparentBlack:
        return vk::BorderColor::eFloatTransparentBlack;
    case AmdGpu::BorderColor::OpaqueBlack:
        return vk::BorderColor::eFloatOpaqueBlack;
    case AmdGpu::BorderColor::White:
        return vk::BorderColor::eFloatOpaqueWhite;
    case AmdGpu::BorderColor::Custom:
        return vk::BorderColor::eFloatCustomEXT;
    }
    UNREACHABLE();
}

// Translates one channel selector. A cast would not work, because Vulkan's value 0 is eIdentity
// and not eZero. eIdentity is never returned, so the result does not depend on which channel it is
// assigned to.
vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle) {
    using C = AmdGpu::CompSwizzle;
    switch (comp_swizzle) {
    case C::Zero:
        return vk::ComponentSwizzle::eZero;
    case C::One:
        return vk::ComponentSwizzle::eOne;
    case C::Red:
        return vk::ComponentSwizzle::eR;
    case C::Green:
        return vk::ComponentSwizzle::eG;
    case C::Blue:
        return vk::ComponentSwizzle::eB;
    case C::Alpha:
        return vk::ComponentSwizzle::eA;
    }
    const u32 value = static_cast<u32>(comp_swizzle);
    if (value > 7) {
        UNREACHABLE();
    }
    // 2 and 3 select nothing; a descriptor can still hold them.
    WarnOnce(kWarnSwizzle, value, fmt::format("Unknown component swizzle {}, using Zero.", value));
    return vk::ComponentSwizzle::eZero;
}

// Translates the four selectors independently. A straight red, green, blue, alpha mapping comes
// out as eR, eG, eB and eA, which acts like a default ComponentMapping but does not compare equal
// to one.
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping) {
    return vk::ComponentMapping{
        .r = ComponentSwizzle(comp_mapping.r),
        .g = ComponentSwizzle(comp_mapping.g),
        .b = ComponentSwizzle(comp_mapping.b),
        .a = ComponentSwizzle(comp_mapping.a),
    };
}

namespace {

// Takes count bits of a word, starting at bit first. Bits(0x12345678, 8, 8) shifts to 0x123456 and
// masks to 0x56. Counts of 32 or more skip the mask, as shifting 1u by 32 is undefined. A count
// that runs past the top of the word just gets the bits that are left.
u32 Bits(u32 word, u32 first, u32 count) {
    return count >= 32 ? word >> first : (word >> first) & ((1u << count) - 1);
}

// An n-bit two's complement field as a signed number.
s32 SignExtend(u32 field, u32 bits) {
    // Moves the field's sign bit to bit 31, then the signed right shift copies it down. For ten
    // bits, 0x3FF shifted left by 22 is 0xFFC00000, and shifting back gives -1. Bits above the
    // field fall out on the left. The width must be 1 to 32, since 0 would shift by 32.
    const u32 shift = 32 - bits;
    return static_cast<s32>(field << shift) >> shift;
}

// The raw bits of a float, not its converted value: 1.0f gives 0x3F800000.
u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

} // namespace

// Decodes the guest's two clear words into a Vulkan clear colour. The format decides how the words
// are split into lanes, the number type how each field becomes a float or an integer, and the
// buffer's swizzle which lane reaches which output. An unsupported combination is logged and still
// produces a value, built from the default lanes.
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    const DataFormat data_format = color_buffer.info.format;
    const u32 number_type = color_buffer.info.number_type;
    // The colour buffer register uses its own code for sRGB, so 6 is translated first; the other
    // numbers are taken as NumberFormat values directly.
    const NumberFormat number_format = number_type == 6 ? NumberFormat::Srgb : static_cast<NumberFormat>(number_type);
    const u32 w0 = color_buffer.clear_word0;
    const u32 w1 = color_buffer.clear_word1;
    const bool integer = number_format == NumberFormat::Uint || number_format == NumberFormat::Sint;

    // Four raw 32-bit patterns, holding floats or integers depending on the number type. Fields
    // fill them from the lowest bits up. Lanes a format does not set keep 0, 0, 0 and one, where
    // one is the integer 1 or the bits of 1.0f to match. A two-channel format thus ends with 0 in
    // lane 2 and one in lane 3.
    std::array<u32, 4> lanes{0, 0, 0, integer ? 1u : FloatBits(1.0f)};
    const auto set_floats = [&](std::initializer_list<f32> values) {
        u32 i = 0;
        for (const f32 v : values) {
            lanes[i++] = FloatBits(v);
        }
    };
    // Signed integer fields are sign-extended from their width: a negative guest value zero-extended
    // would be out of range and clear to the format's largest value.
    const bool sint = number_format == NumberFormat::Sint;
    // Stores integer fields that share one width. With Sint and width 8, 0xFF becomes 0xFFFFFFFF,
    // which is -1; with Uint the value is stored as given and the width plays no part. Width 32
    // skips the extension, because the mask 1u << 32 would be undefined.
    const auto set_fields = [&](u32 width, std::initializer_list<u32> values) {
        u32 i = 0;
        for (const u32 v : values) {
            lanes[i++] = sint && width < 32 ? static_cast<u32>(SignExtend(v & ((1u << width) - 1), width)) : v;
        }
    };
    // Full 32-bit channels need no conversion. Float channels use it too, since their words
    // already hold the float's bits.
    const auto set_words = [&](std::initializer_list<u32> values) { set_fields(32, values); };
    // Views of the words as bytes and halves, lowest first: w0 = 0x44332211 gives b0 = 0x11 and b3
    // = 0x44. The third and fourth halves come from w1.
    const u8 b0 = Bits(w0, 0, 8), b1 = Bits(w0, 8, 8), b2 = Bits(w0, 16, 8), b3 = Bits(w0, 24, 8);
    const u16 h0 = Bits(w0, 0, 16), h1 = Bits(w0, 16, 16), h2 = Bits(w1, 0, 16), h3 = Bits(w1, 16, 16);
    // Signed normalised fields are sign-extended from their own width, so a negative guest value
    // clears to a negative colour.
    const auto snorm2 = [](u32 field) { return NumberUtils::S2ToSnorm(static_cast<s8>(SignExtend(field, 2))); };
    // An 8-bit or 16-bit field fills its type exactly, so the cast alone gives the sign; the 2-bit
    // and 10-bit fields need SignExtend first.
    const auto snorm8 = [](u32 field) { return NumberUtils::S8ToSnorm(static_cast<s8>(field)); };
    const auto snorm10 = [](u32 field) { return NumberUtils::S10ToSnorm(static_cast<s16>(SignExtend(field, 10))); };
    const auto snorm16 = [](u32 field) { return NumberUtils::S16ToSnorm(static_cast<s16>(field)); };
    using NumberUtils::U10ToUnorm;
    using NumberUtils::U16ToUnorm;
    using NumberUtils::U2ToUnorm;
    using NumberUtils::U4ToUnorm;
    using NumberUtils::U5ToUnorm;
    using NumberUtils::U6ToUnorm;
    using NumberUtils::U8ToUnorm;
    using NumberUtils::Uf10ToF32;
    using NumberUtils::Uf11ToF32;
    using NumberUtils::Uf16ToF32;

    const bool snorm = number_format == NumberFormat::Snorm || number_format == NumberFormat::SnormNz;
    // Also true for Srgb. Cases that compare with NumberFormat::Unorm directly do so to keep Srgb
    // out, and it then ends in the unsupported number type error.
    const bool unorm = number_format == NumberFormat::Unorm || number_format == NumberFormat::Srgb;
    const bool fp = number_format == NumberFormat::Float;
    // Cleared when the format is known but not with this number type, so that one message after
    // the switch serves all the cases.
    bool decoded = true;
    switch (data_format) {
    case DataFormat::Format8:
        if (integer) {
            set_fields(sint ? 8 : 32, {w0});
        } else if (snorm) {
            set_floats({snorm8(b0)});
        } else if (unorm) {
            set_floats({U8ToUnorm(b0)});
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format16:
        if (number_format == NumberFormat::Unorm) {
            set_floats({U16ToUnorm(h0)});
        } else if (snorm) {
            set_floats({snorm16(h0)});
        } else if (integer) {
            set_fields(sint ? 16 : 32, {w0});
        } else if (fp) {
            set_floats({Uf16ToF32(h0)});
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format8_8:
        if (integer) {
            set_fields(8, {b0, b1});
        } else if (snorm) {
            set_floats({snorm8(b0), snorm8(b1)});
        } else if (unorm) {
            set_floats({U8ToUnorm(b0), U8ToUnorm(b1)});
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format32:
        if (integer || fp) {
            set_words({w0});
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format16_16:
        if (number_format == NumberFormat::Unorm) {
            set_floats({U16ToUnorm(h0), U16ToUnorm(h1)});
        } else if (snorm) {
            set_floats({snorm16(h0), snorm16(h1)});
        } else if (integer) {
            set_fields(16, {h0, h1});
        } else if (fp) {
            set_floats({Uf16ToF32(h0), Uf16ToF32(h1)});
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format10_11_11:
        // Red and green take 11 bits each and blue the top 10. The count of 16 for blue is
        // harmless, as only bits 22 to 31 remain after the shift. The fields are decoded as
        // unsigned small floats whatever the number type says.
        set_floats({Uf11ToF32(Bits(w0, 0, 11)), Uf11ToF32(Bits(w0, 11, 11)), Uf10ToF32(Bits(w0, 22, 16))});
        break;
    case DataFormat::Format11_11_10:
        // The same idea with the 10-bit field lowest: bits 0 to 9, then 10 to 20, then 21 to 31.
        set_floats({Uf10ToF32(Bits(w0, 0, 10)), Uf11ToF32(Bits(w0, 10, 11)), Uf11ToF32(Bits(w0, 21, 16))});
        break;
    case DataFormat::Format10_10_10_2:
        if (number_format == NumberFormat::Unorm) {
            set_floats({U2ToUnorm(Bits(w0, 0, 2)), U10ToUnorm(Bits(w0, 2, 10)), U10ToUnorm(Bits(w0, 12, 10)),
                        U10ToUnorm(Bits(w0, 22, 10))});
        } else if (snorm) {
            set_floats({snorm2(Bits(w0, 0, 2)), snorm10(Bits(w0, 2, 10)), snorm10(Bits(w0, 12, 10)), snorm10(Bits(w0, 22, 10))});
        } else if (integer) {
            // set_fields handles one width per call, so the three 10-bit fields are first stored
            // in lanes 0 to 2 and then moved up to make room for the 2-bit field. For w0 =
            // 0xC02005 the lanes go from 1, 2, 3 to 1, 1, 2, 3.
            set_fields(10, {Bits(w0, 2, 10), Bits(w0, 12, 10), Bits(w0, 22, 10)});
            // The moves run from the top lane down; in the opposite order lane 0 would be copied
            // into all the others.
            lanes[3] = lanes[2];
            lanes[2] = lanes[1];
            lanes[1] = lanes[0];
            lanes[0] = sint ? static_cast<u32>(SignExtend(Bits(w0, 0, 2), 2)) : Bits(w0, 0, 2);
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format2_10_10_10:
        if (number_format == NumberFormat::Unorm) {
            set_floats({U10ToUnorm(Bits(w0, 0, 10)), U10ToUnorm(Bits(w0, 10, 10)), U10ToUnorm(Bits(w0, 20, 10)),
                        U2ToUnorm(Bits(w0, 30, 2))});
        } else if (snorm) {
            set_floats({snorm10(Bits(w0, 0, 10)), snorm10(Bits(w0, 10, 10)), snorm10(Bits(w0, 20, 10)), snorm2(Bits(w0, 30, 2))});
        } else if (integer) {
            set_fields(10, {Bits(w0, 0, 10), Bits(w0, 10, 10), Bits(w0, 20, 10)});
            // The 2-bit field has a different width, so it is extended by itself. With the top two
            // bits set it becomes -1 for Sint and 3 for Uint.
            lanes[3] = sint ? static_cast<u32>(SignExtend(Bits(w0, 30, 2), 2)) : Bits(w0, 30, 2);
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (integer) {
            set_fields(8, {b0, b1, b2, b3});
        } else if (snorm) {
            set_floats({snorm8(b0), snorm8(b1), snorm8(b2), snorm8(b3)});
        } else if (unorm) {
            set_floats({U8ToUnorm(b0), U8ToUnorm(b1), U8ToUnorm(b2), U8ToUnorm(b3)});
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format32_32:
        if (integer || fp) {
            set_words({w0, w1});
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (number_format == NumberFormat::Unorm) {
            set_floats({U16ToUnorm(h0), U16ToUnorm(h1), U16ToUnorm(h2), U16ToUnorm(h3)});
        } else if (snorm) {
            set_floats({snorm16(h0), snorm16(h1), snorm16(h2), snorm16(h3)});
        } else if (integer) {
            set_fields(16, {h0, h1, h2, h3});
        } else if (fp) {
            set_floats({Uf16ToF32(h0), Uf16ToF32(h1), Uf16ToF32(h2), Uf16ToF32(h3)});
        } else {
            decoded = false;
        }
        break;
    // Four 32-bit channels need 128 bits, but the two clear words hold only 64, so the colour
    // channels share a word.
    case DataFormat::Format32_32_32_32:
        if (integer || fp) {
            // The red word serves red, green and blue.
            set_words({w0, w0, w0, w1});
        } else {
            decoded = false;
        }
        break;
    case DataFormat::Format5_6_5:
        set_floats({U5ToUnorm(Bits(w0, 0, 5)), U6ToUnorm(Bits(w0, 5, 6)), U5ToUnorm(Bits(w0, 11, 8))});
        break;
    case DataFormat::Format1_5_5_5:
        set_floats({U5ToUnorm(Bits(w0, 0, 5)), U5ToUnorm(Bits(w0, 5, 5)), U5ToUnorm(Bits(w0, 10, 5)),
                    w0 >= 0x8000 ? 1.0f : 0.0f});
        break;
    case DataFormat::Format5_5_5_1:
        // Lane 0 gets the single low bit and the three 5-bit fields follow, in storage order. w0 =
        // 0x0001 gives 1.0, 0, 0, 0 before the swizzle.
        set_floats({(w0 & 1) != 0 ? 1.0f : 0.0f, U5ToUnorm(Bits(w0, 1, 5)), U5ToUnorm(Bits(w0, 6, 5)),
                    U5ToUnorm(Bits(w0, 11, 5))});
        break;
    case DataFormat::Format4_4_4_4:
        set_floats({U4ToUnorm(Bits(w0, 0, 4)), U4ToUnorm(Bits(w0, 4, 4)), U4ToUnorm(Bits(w0, 8, 4)),
                    U4ToUnorm(Bits(w0, 12, 8))});
        break;
    // decoded stays true here, so an unknown format logs this message alone, and the default lanes
    // go on to the swizzle.
    default:
        LOG_ERROR(Render_Vulkan, "Unsupported color buffer format: {}", DataFormatText(data_format));
        break;
    }
    if (!decoded) {
        LOG_ERROR(Render_Vulkan, "Unsupported number type {} for format {}", static_cast<u32>(number_format),
                  DataFormatText(data_format));
    }

    const AmdGpu::CompMapping swizzle = color_buffer.Swizzle();
    vk::ClearValue value{};
    for (u32 i = 0; i < 4; ++i) {
        // Runs for each output and picks the lane named by its selector. Writing through uint32
        // keeps the bits as they are, and because the Vulkan colour is a union, float formats read
        // the same bits back through float32.
        value.color.uint32[i] = swizzle.ApplySingle(lanes, swizzle.array[i]);
    }
    return value;
}

// Turns a sample count into its Vulkan flag. Only powers of two from 1 to 16 are accepted; any
// other number, 0 included, is treated as a programming error.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    default:
        UNREACHABLE_MSG("Unknown samples count = {}", num_samples);
    }
}

// Finds the requested sample count or, if the device lacks it, the next lower supported one. With
// 8 requested and only 1 and 4 supported, 8 fails and 4 is returned. The result can therefore be
// smaller than the request, and the caller must use it for everything that has to agree on the
// count.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported) {
    vk::SampleCountFlagBits flags = RawNumSamples(num_samples);
    // A request for one sample is returned without consulting the supported mask, as there is
    // nothing lower to fall back to.
    if ((supported & flags) || num_samples < 2) {
        return flags;
    }
    while (true) {
        const u32 before = num_samples;
        num_samples /= 2;
        flags = RawNumSamples(num_samples);
        // Once the count before halving was 2, it is now 1 and is returned whether or not the mask
        // lists it. This ends the loop and keeps 0 from reaching RawNumSamples. With 16 requested
        // and only 1 supported, the steps are 8, 4, 2 and 1.
        if ((supported & flags) || before < 4) {
            return flags;
        }
    }
}

} // namespace Vulkan::LiverpoolToVK
