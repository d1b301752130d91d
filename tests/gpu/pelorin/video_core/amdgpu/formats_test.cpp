/*
 * Checks how register and descriptor bits turn into formats, swizzles and stage settings, and how
 * a shader's header is found. Most tests fill raw words by hand, ask the decoding helpers for an
 * answer and compare it with a table or a worked value. The header tests build a shader in host
 * memory and map it through FakeGuestMemory, because the search reads through the installed guest
 * memory. Inputs that the helpers refuse are checked as process exits with code 23.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_guest_memory.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"

namespace AmdGpu {
namespace formats_test {

using S = CompSwizzle;
using Sw = std::array<CompSwizzle, 4>;

// Builds a color buffer with just the two fields that Swizzle depends on here: the format from bit
// 2 and the component swap from bit 11. Everything else stays zero.
ColorBuffer Target(DataFormat format, u32 comp_swap) {
    ColorBuffer cb{};
    cb.info.raw = (static_cast<u32>(format) << 2) | (comp_swap << 11);
    return cb;
}

TEST(ColorBufferSwizzle, EveryCompSwapForEachComponentCount) {
    // One format per component count whose own order adds nothing, except that the one-component
    // formats all read Alpha as Red.
    const std::array<DataFormat, 4> by_count = {DataFormat::Format8, DataFormat::Format8_8,
                                                DataFormat::Format10_11_11, DataFormat::Format8_8_8_8};
    // Indexed by swap, then by component count minus one. For example, expected[1][3] is swap 1
    // with four components and gives Blue, Green, Red, Alpha. In expected[3][0] the lone component
    // reads Red where the swap alone would give Alpha.
    const std::array<std::array<Sw, 4>, 4> expected = {{
        {{{S::Red, S::Zero, S::Zero, S::Zero}, {S::Red, S::Green, S::Zero, S::Zero},
          {S::Red, S::Green, S::Blue, S::Zero}, {S::Red, S::Green, S::Blue, S::Alpha}}},
        {{{S::Green, S::Zero, S::Zero, S::Zero}, {S::Red, S::Alpha, S::Zero, S::Zero},
          {S::Red, S::Green, S::Alpha, S::Zero}, {S::Blue, S::Green, S::Red, S::Alpha}}},
        {{{S::Blue, S::Zero, S::Zero, S::Zero}, {S::Green, S::Red, S::Zero, S::Zero},
          {S::Blue, S::Green, S::Red, S::Zero}, {S::Alpha, S::Blue, S::Green, S::Red}}},
        {{{S::Red, S::Zero, S::Zero, S::Zero}, {S::Alpha, S::Red, S::Zero, S::Zero},
          {S::Alpha, S::Green, S::Red, S::Zero}, {S::Alpha, S::Red, S::Green, S::Blue}}},
    }};
    for (u32 swap = 0; swap < 4; ++swap) {
        for (u32 count = 0; count < 4; ++count) {
            EXPECT_EQ(Target(by_count[count], swap).Swizzle().array, expected[swap][count])
                << "comp_swap " << swap << ", " << count + 1 << " components";
        }
    }
}

TEST(ColorBufferSwizzle, FormatsWithTheirOwnComponentOrder) {
    struct Case {
        DataFormat format;
        u32 comp_swap;
        Sw expected;
    };
    // Apart from the first and last rows the swap is 0, so any departure from plain R, G, B, A
    // order comes from the format itself.
    const Case cases[] = {
        {DataFormat::Format8, 3, {S::Red, S::Zero, S::Zero, S::Zero}},   // A -> R
        {DataFormat::Format32, 0, {S::Red, S::Zero, S::Zero, S::Zero}},
        {DataFormat::Format5_6_5, 0, {S::Blue, S::Green, S::Red, S::Zero}},
        {DataFormat::Format1_5_5_5, 0, {S::Blue, S::Green, S::Red, S::Alpha}},
        {DataFormat::Format11_11_10, 0, {S::Blue, S::Green, S::Red, S::Zero}},
        {DataFormat::Format10_10_10_2, 0, {S::Alpha, S::Blue, S::Green, S::Red}},
        {DataFormat::Format4_4_4_4, 0, {S::Green, S::Blue, S::Alpha, S::Red}},
        {DataFormat::FormatInvalid, 2, {S::Red, S::Green, S::Blue, S::Alpha}}, // no column: identity
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Target(c.format, c.comp_swap).Swizzle().array, c.expected) << NameOf(c.format);
    }
    // Format values without a name have no components either; still read inside the table.
    ColorBuffer odd{};
    odd.info.raw = 31u << 2;
    EXPECT_EQ(odd.Swizzle(), IdentityMapping());
}

TEST(ImageDescriptor, DstSelectAndNullDescriptors) {
    Image image{};
    image.raw0 = u64{static_cast<u32>(DataFormat::Format10_10_10_2)} << 52;
    // Selectors are three bits each from bit 32, and 4 to 7 stand for Red to Alpha.
    image.raw1 = (u64{4} | u64{5} << 3 | u64{6} << 6 | u64{7} << 9) << 32; // R, G, B, A
    // The descriptor asks for identity, so the reversed order is what the format adds. It matches
    // the color buffer result for the same format with swap 0.
    EXPECT_EQ(image.DstSelect().array, (Sw{S::Alpha, S::Blue, S::Green, S::Red}));

    u32 dw[8];
    const Image color = Image::Null(false);
    std::memcpy(dw, &color, sizeof(dw));
    // The data format starts at bit 20 of this dword, so 0x00A00000 holds 10 there.
    EXPECT_EQ(dw[1], 0x00A00000u);
    // The low 12 bits, 0xFAC, are the selectors 4, 5, 6, 7, which is identity. From bit 20 comes
    // 0x0D, the tiling index 13 checked below, and the top four bits, 9, are the type Color2D.
    EXPECT_EQ(dw[3], 0x90D00FACu);
    EXPECT_EQ(color.GetType(), ImageType::Color2D);
    EXPECT_EQ(color.DstSelect(), IdentityMapping());
    EXPECT_EQ(color.tiling_index.Value(), 13u);
    const Image depth = Image::Null(true);
    std::memcpy(dw, &depth, sizeof(dw));
    // Bits 20 to 25 hold 4, Format32, and the number format from bit 26 is 7, Float.
    EXPECT_EQ(dw[1], 0x1C400000u);
    EXPECT_EQ(depth.GetDataFmt(), DataFormat::Format32);
    EXPECT_EQ(depth.GetNumberFmt(), NumberFormat::Float);
    EXPECT_EQ(color.GetViewType(false), ImageType::Color2D);

    Image array{};
    array.raw1 = u64{static_cast<u32>(ImageType::Color2DArray)} << 60;
    // An array image is viewed as plain 2D unless the caller asks for an array view.
    EXPECT_EQ(array.GetViewType(false), ImageType::Color2D);
    EXPECT_EQ(array.GetViewType(true), ImageType::Color2DArray);

    const Buffer null_buffer = Buffer::Null();
    // A null buffer is not an all-zero descriptor: the lowest bit of `raw0` is set.
    EXPECT_EQ(null_buffer.raw0, 1u);
    EXPECT_EQ(null_buffer.raw1, 0u);
}

TEST(FormatVocabulary, RemappingsAndConversions) {
    using D = DataFormat;
    using N = NumberFormat;
    EXPECT_EQ(RemapDataFormat(D::Format11_11_10), D::Format10_11_11);
    EXPECT_EQ(RemapDataFormat(D::Format10_10_10_2), D::Format2_10_10_10);
    EXPECT_EQ(RemapDataFormat(D::Format8_8), D::Format8_8);
    // Remapping and conversion belong together: a 32-bit Unorm is fetched as Uint, and
    // MapNumberConversion then names the step that restores the normalized value, Uint32ToUnorm
    // below. Changing one without the other would give shaders raw integers.
    EXPECT_EQ(RemapNumberFormat(N::Unorm, D::Format32_32), N::Uint);
    EXPECT_EQ(RemapNumberFormat(N::Unorm, D::Format16), N::Unorm);
    EXPECT_EQ(RemapNumberFormat(N::SnormNz, D::Format8), N::Sint);
    EXPECT_EQ(RemapNumberFormat(N::Float, D::Format8), N::Uint);
    EXPECT_EQ(MapNumberConversion(N::SnormNz, D::Format16_16), NumberConversion::Sint16ToSnormNz);
    EXPECT_EQ(MapNumberConversion(N::SnormNz, D::Format8_8_8_8), NumberConversion::Sint8ToSnormNz);
    EXPECT_EQ(MapNumberConversion(N::Srgb, D::FormatBc6), NumberConversion::SrgbToNorm);
    EXPECT_EQ(MapNumberConversion(N::Unorm, D::Format32), NumberConversion::Uint32ToUnorm);
    EXPECT_EQ(MapNumberConversion(N::Float, D::Format32), NumberConversion::None);

    CompMapping m{};
    m.array = {S::Alpha, S::Green, S::Blue, S::Red};
    // For Format32 only the Alpha selector changes, to Red; the other three pass through.
    EXPECT_EQ(RemapSwizzle(D::Format32, m).array, (Sw{S::Red, S::Green, S::Blue, S::Red}));
    // Here positions 0 and 2 trade places, not the names Red and Blue: Alpha, Green, Blue, Red
    // becomes Blue, Green, Alpha, Red.
    EXPECT_EQ(RemapSwizzle(D::Format11_11_10, m).array, (Sw{S::Blue, S::Green, S::Alpha, S::Red}));
    // Inverse: where each of R, G, B, A is first selected, or Zero.
    CompMapping sel{};
    sel.array = {S::Blue, S::Red, S::Red, S::One};
    // Red is selected at positions 1 and 2 and the first wins, giving Green. Blue sits at position
    // 0, giving Red. Green and Alpha are never selected, so they give Zero, and the constant One
    // plays no part.
    EXPECT_EQ(sel.Inverse().array, (Sw{S::Green, S::Zero, S::Red, S::Zero}));

    EXPECT_EQ(NumComponents(D::FormatX24_8_32), 2u);
    EXPECT_EQ(NumComponents(D::FormatBG_RG), 3u);
    EXPECT_EQ(NumComponents(static_cast<D>(15)), 0u);
    EXPECT_EQ(NumBitsPerBlock(D::FormatBc1), 64u);
    EXPECT_EQ(BITS_PER_ELEMENT[static_cast<u32>(D::FormatBc7)], 8u);
    EXPECT_TRUE(IsBlockCoded(D::FormatBc7));
    EXPECT_TRUE(IsFmask(D::FormatFmask64_S16_F8));
    EXPECT_FALSE(IsFmask(D::FormatBc7));
}

TEST(FormatVocabulary, NamesForLogMessages) {
    EXPECT_EQ(NameOf(DataFormat::FormatX24_8_32), "FormatX24_8_32");
    EXPECT_EQ(NameOf(DataFormat::FormatBc7), "FormatBc7");
    EXPECT_EQ(NameOf(NumberFormat::Ubscaled), "Unscaled");
    EXPECT_EQ(fmt::format("{}/{}", DataFormat::Format8_8, NumberFormat::Srgb), "Format8_8/Srgb");
    EXPECT_EXIT(NameOf(static_cast<NumberFormat>(8)), ::testing::ExitedWithCode(23), "Unreachable code!");
    // Being an enumerator is not enough: this one has no log name and stops just like the
    // out-of-range value above.
    EXPECT_EXIT(NameOf(DataFormat::FormatFmask8_S2_F1), ::testing::ExitedWithCode(23), "Unreachable code!");
}

TEST(StageQueries, GeometryStreamsAndStageEnables) {
    GsOutPrimitiveType prim{};
    // Six bits per stream from bit 0: stream 0 is 1 (LineStrip), stream 1 is 2 (TriangleStrip),
    // stream 2 is 0 (PointList) and stream 3 is 1.
    prim.raw = 1 | 2u << 6 | 0u << 12 | 1u << 18;
    EXPECT_EQ(prim.GetPrimitiveType(3), GsOutputPrimitiveType::LineStrip); // not unique: stream 0's type
    // With bit 27 set, each stream answers with its own field.
    prim.raw |= 1u << 27;
    EXPECT_EQ(prim.GetPrimitiveType(1), GsOutputPrimitiveType::TriangleStrip);
    EXPECT_EQ(prim.GetPrimitiveType(2), GsOutputPrimitiveType::PointList);
    EXPECT_EXIT(prim.GetPrimitiveType(4), ::testing::ExitedWithCode(23), "Unreachable code!");

    ShaderStageEnable stages{};
    stages.raw = VgtStages::LsHs; // ls_en 1, hs_en 1
    // Stages 4 and 5 are on through the two enable bits. Stages 0 and 1 report enabled as well,
    // and 2 and 3 do not.
    const std::array<bool, 6> want = {true, true, false, false, true, true};
    for (u32 stage = 0; stage < 6; ++stage) {
        EXPECT_EQ(stages.IsStageEnabled(stage), want[stage]) << stage;
    }
    EXPECT_EXIT(stages.IsStageEnabled(6), ::testing::ExitedWithCode(23), "Unreachable code!");
}

// A shader followed by its header, as the guest compiler lays it out.
std::vector<u32> ShaderWithHeader(u32 code_dwords, bool leading_literal, u32 literal) {
    // Seven dwords are kept for the header, so BinaryInfo must not outgrow 28 bytes or the copy
    // below would run past the vector.
    std::vector<u32> words(code_dwords + 7, 0xBF810000); // s_endpgm filler
    if (leading_literal) {
        // The search takes the dword after this one as its literal. Callers that ask for it need
        // at least two dwords of code.
        words[0] = 0xBEEB03FF;
        words[1] = literal;
    }
    BinaryInfo info{};
    std::memcpy(info.signature.data(), "OrbShdr", 7);
    info.shader_hash = 0x1122334455667788ull;
    // The length field starts at bit 8, so it reads back as 0x1234.
    info.raw = 0x1234u << 8;
    std::memcpy(words.data() + code_dwords, &info, sizeof(info));
    return words;
}

TEST(BinaryInfoSearch, FastPathAndScanFindTheHeader) {
    TestSupport::FakeGuestMemory memory;
    // Fast path: the literal says the header is at dword 2 * 5 + 2.
    auto fast = ShaderWithHeader(12, true, 5);
    // Map takes bytes, hence the factor of four.
    memory.Map(fast.data(), fast.size() * 4);
    EXPECT_EQ(SearchBinaryInfo(fast.data()).shader_hash, 0x1122334455667788ull);
    EXPECT_EQ(SearchBinaryInfo(fast.data()).length.Value(), 0x1234u);

    // A literal that points far outside any mapping falls back to the scan.
    auto far = ShaderWithHeader(40, true, 0x7FFFFFFF);
    memory.Map(far.data(), far.size() * 4);
    EXPECT_EQ(SearchBinaryInfo(far.data()).shader_hash, 0x1122334455667788ull);

    BinaryInfo out{};
    EXPECT_TRUE(FindBinaryInfo(fast, out));
    // The header fills dwords 12 to 18, so keeping 14 leaves just its first two. The signature
    // alone must not count as a match.
    EXPECT_FALSE(FindBinaryInfo(std::span<const u32>(fast).first(14), out)); // header cut off
}

TEST(BinaryInfoSearch, MissingHeaderStopsWithoutReadingPastTheMapping) {
    // The statement runs in a child process, so the fake memory and the global pointer it sets
    // exist only there. The 64 filler dwords are all that is mapped, so the scan has to end with
    // the message and not with a fault.
    EXPECT_EXIT(
        {
            TestSupport::FakeGuestMemory memory;
            std::vector<u32> code(64, 0xBF810000);
            memory.Map(code.data(), code.size() * 4);
            SearchBinaryInfo(code.data());
        },
        ::testing::ExitedWithCode(23), "Shader binary info not found");
}

} // namespace formats_test
} // namespace AmdGpu
