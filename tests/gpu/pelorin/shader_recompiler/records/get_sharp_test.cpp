// Descriptor assembly and the post-fetch edits, over fixed descriptors with hand-computed results.
#include <gtest/gtest.h>

#include "records_fixture.h"

namespace Shader {
namespace {

using namespace TestSupport;
using Dw4 = std::array<u32, 4>;
using Dw8 = std::array<u32, 8>;

// Runs GetSharp for buffers, images and samplers and compares the raw dwords of the result with
// expected values. Most tests are tables: each row gives a fetch or its source dwords, the edits
// to apply and the outcome, and gets a new ProgramFixture so nothing carries over. User data fills
// flat dwords 0 to 15, so test data starts at dword 16. The null descriptors here are what a
// buffer or image falls back to when its fetch is invalid, runs past the flat buffer or yields the
// wrong type.
constexpr Dw4 NullBuffer{1, 0, 0, 0};
// Dword 1 holds format 10 at bit 20, the value named Fmt8888 below, and dword 3 holds type 9 at
// bit 28, the same as Color2D.
constexpr Dw8 NullImage{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
// Differs from NullImage in dword 1 alone, so a comparison shows which of the two fallbacks was
// taken.
constexpr Dw8 NullDepthImage{0, 0x1C400000, 0, 0x90D00FAC, 0, 0, 0, 0};

// One row of the buffer table. The program base is not part of it: the loop sets 0x20 for all
// rows, and only the row that adds the base shows it.
struct BufferCase {
    const char* name;
    SharpFetch<AmdGpu::Buffer> fetch;
    std::vector<u32> flat_tail; // from dword 16 on
    SharpFetchPostOp post_op;
    u32 dw1_mask;
    u32 dw2_shift;
    Dw4 expected;
};

TEST(GetSharp, BufferDescriptorsAndTheirEdits) {
    auto mixed = Immediates<AmdGpu::Buffer>({0x11, 0x22, 0x33, 0x44});
    // Bits 1 and 3 are set, so dword 1 comes from flat[17] and dword 3 from flat[16], while 0 and
    // 2 keep their immediates. With a tail of {5, 6} the result is {0x11, 6, 0x33, 5}; the crossed
    // offsets would expose a load that ignored them.
    mixed.load_mask = 0b1010;
    mixed.offsets = {0, 17, 0, 16};
    // The less obvious rows: base 0xFFFFFFFFF0 plus 0x20 passes 40 bits and leaves 0x10, with the
    // stride bits above it untouched. Clearing the stride removes bits 16 to 29 of dword 1, giving
    // 0xC000FFFF. A shift of 33 acts as a shift by 1, so 3 records become 6. A single load at 17
    // needs dwords 17 to 20, but a tail of three ends at 18, so the null buffer comes back.
    const std::vector<BufferCase> cases{
        {"immediates only", Immediates<AmdGpu::Buffer>({0x1000, 0x20000, 64, 0x3FFFFFFF}), {}, SharpFetchPostOp::None,
         0, 0, {0x1000, 0x20000, 64, 0x3FFFFFFF}},
        {"mask picks flat dwords", mixed, {0x5, 0x6}, SharpFetchPostOp::None, 0, 0, {0x11, 0x6, 0x33, 0x5}},
        {"single load", SingleLoad<AmdGpu::Buffer>(16), {0xA, 0xB, 0xC, 0xD}, SharpFetchPostOp::None, 0, 0,
         {0xA, 0xB, 0xC, 0xD}},
        {"type field set", Immediates<AmdGpu::Buffer>({0x1000, 0, 64, 0x40000000}), {}, SharpFetchPostOp::None, 0, 0,
         NullBuffer},
        {"largest dword 3 kept", Immediates<AmdGpu::Buffer>({0x1000, 0, 64, 0x3FFFFFFF}), {}, SharpFetchPostOp::None,
         0, 0, {0x1000, 0, 64, 0x3FFFFFFF}},
        {"program base wraps in 40 bits", Immediates<AmdGpu::Buffer>({0xFFFFFFF0, 0x3FFF00FF, 8, 0}), {},
         SharpFetchPostOp::OffsetByProgramBase, 0, 0, {0x10, 0x3FFF0000, 8, 0}},
        {"stride cleared, records shifted", Immediates<AmdGpu::Buffer>({0, 0xFFFFFFFF, 3, 0}), {},
         SharpFetchPostOp::ClearStrideAndBitshiftDw2WithImm, 0, 33, {0, 0xC000FFFF, 6, 0}},
        {"dword 1 or-ed", Immediates<AmdGpu::Buffer>({0, 0x1, 0, 0}), {}, SharpFetchPostOp::BitwiseOrDw1WithImm,
         0x80000000, 0, {0, 0x80000001, 0, 0}},
        {"invalid", InvalidFetch<AmdGpu::Buffer>(), {}, SharpFetchPostOp::None, 0, 0, NullBuffer},
        {"single load past the flat buffer", SingleLoad<AmdGpu::Buffer>(17), {1, 2, 3}, SharpFetchPostOp::None, 0, 0,
         NullBuffer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFixture program;
        program.info.pgm_base = 0x20;
        program.SetFlat({});
        // Appending after SetFlat is what puts the tail at dword 16, where the rows' offsets
        // expect it.
        program.info.flattened_ud_buf.insert(program.info.flattened_ud_buf.end(), c.flat_tail.begin(),
                                             c.flat_tail.end());
        BufferResource buffer{};
        buffer.sharp_fetch = c.fetch;
        buffer.post_op = c.post_op;
        buffer.post_op_dw1_mask = c.dw1_mask;
        buffer.post_op_dw2_shift = c.dw2_shift;
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // comma between the template arguments.
        EXPECT_EQ((Dwords<AmdGpu::Buffer, 4>(buffer.GetSharp(program.info))), c.expected);
    }
}

// One row of the image table. The is_depth flag also decides which null image a rejected fetch
// turns into.
struct ImageCase {
    const char* name;
    SharpFetch<AmdGpu::Image> fetch;
    bool is_r128;
    bool is_depth;
    SharpFetchPostOp post_op;
    Dw8 expected;
};

TEST(GetSharp, ImageDescriptorsAndTheirEdits) {
    // dword 1: data format at bit 20; dword 3: type at bit 28.
    constexpr u32 Color2D = 9u << 28;
    constexpr u32 Cube = 11u << 28;
    constexpr u32 Fmt16 = 2u << 20;
    constexpr u32 Fmt8888 = 10u << 20;
    auto full = Immediates<AmdGpu::Image>({1, 2, 3, Color2D, 0x44, 0x55, 0x66, 0x77});
    // The cube rows change type 11 to 13 and turn the cube count in the low 13 bits of dword 4
    // into a layer count, both stored minus one: 0 becomes (0 + 1) * 6 - 1 = 5, and 1 becomes 11.
    // The bits above are kept, hence 0xFFFFE005. A depth image keeps Format16, while 8_8_8_8 is
    // replaced by the null depth image.
    const std::vector<ImageCase> cases{
        {"plain image", full, false, false, SharpFetchPostOp::None, {1, 2, 3, Color2D, 0x44, 0x55, 0x66, 0x77}},
        // Width field 0x2ABC in dword 2: pitch (dword 4 bits 13..26) becomes 0x2ABC, the rest is zero.
        {"128-bit form", Immediates<AmdGpu::Image>({1, 2, 0x2ABC, Color2D, 0x44, 0x55, 0x66, 0x77}), true, false,
         SharpFetchPostOp::None, {1, 2, 0x2ABC, Color2D, 0x2ABCu << 13, 0, 0, 0}},
        {"cube to 2D array", Immediates<AmdGpu::Image>({1, 2, 3, Cube | 0xFAC, 0xFFFFE000, 0, 0, 0}), false, false,
         SharpFetchPostOp::ConvertCubeTo2DArray, {1, 2, 3, 0xD0000FAC, 0xFFFFE005, 0, 0, 0}},
        {"cube array of two", Immediates<AmdGpu::Image>({0, 0, 0, Cube, 1, 0, 0, 0}), false, false,
         SharpFetchPostOp::ConvertCubeTo2DArray, {0, 0, 0, 0xD0000000, 11, 0, 0, 0}},
        {"not an image", Immediates<AmdGpu::Image>({1, 2, 3, 0x70000000, 0, 0, 0, 0}), false, false,
         SharpFetchPostOp::None, NullImage},
        {"depth of Format16", Immediates<AmdGpu::Image>({0, Fmt16, 0, Color2D, 0, 0, 0, 0}), false, true,
         SharpFetchPostOp::None, {0, Fmt16, 0, Color2D, 0, 0, 0, 0}},
        {"depth of Format8_8_8_8", Immediates<AmdGpu::Image>({0, Fmt8888, 0, Color2D, 0, 0, 0, 0}), false, true,
         SharpFetchPostOp::None, NullDepthImage},
        {"invalid", InvalidFetch<AmdGpu::Image>(), false, false, SharpFetchPostOp::None, NullImage},
        {"invalid depth", InvalidFetch<AmdGpu::Image>(), false, true, SharpFetchPostOp::None, NullDepthImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFixture program;
        program.SetFlat({});
        ImageResource image{};
        image.sharp_fetch = c.fetch;
        image.is_r128 = c.is_r128;
        image.is_depth = c.is_depth;
        image.post_op = c.post_op;
        EXPECT_EQ((Dwords<AmdGpu::Image, 8>(image.GetSharp(program.info))), c.expected);
    }
}

TEST(GetSharp, The128BitFormReadsOnlyFourDwords) {
    ProgramFixture program;
    program.SetFlat({1, 2, 0x10, 9u << 28}); // dwords 16..19; nothing beyond
    ImageResource image{};
    image.sharp_fetch = SingleLoad<AmdGpu::Image>(16);
    image.is_r128 = true;
    EXPECT_EQ((Dwords<AmdGpu::Image, 8>(image.GetSharp(program.info))), (Dw8{1, 2, 0x10, 9u << 28, 0x10u << 13, 0, 0, 0}));
    // The same fetch now needs dwords 16 to 23, but the buffer ends at 19, so the null image comes
    // back instead of a partly filled one.
    image.is_r128 = false;
    EXPECT_EQ((Dwords<AmdGpu::Image, 8>(image.GetSharp(program.info))), NullImage);
}

// One row of the sampler table: `fetched` goes to flat dwords 16 to 19 and `tsharp_dw3` to dword
// 20, where the single-level edit looks for it.
struct SamplerCase {
    const char* name;
    Dw4 fetched;
    u32 tsharp_dw3;
    SharpFetchPostOp post_op;
    CubeSampling cube;
    bool is_depth;
    Dw4 expected;
};

TEST(GetSharp, SamplerEditsAndCubeRules) {
    // dword 0: clamp x/y/z at 0/3/6, max_aniso at 9, depth compare at 12, aniso threshold at 16;
    // dword 3: border colour type at bits 30..31.
    constexpr u32 AllMirror = 0x49;           // clamp x, y, z = Mirror
    constexpr u32 Aniso16 = 4u << 9;
    constexpr u32 Threshold = 5u << 16;
    constexpr u32 Greater = 4u << 12;
    constexpr u32 Custom = 3u << 30;
    // The single-level edit looks at bits 12 to 19 of the image's dword 3: 0xFFF00FFF has them all
    // clear and loses the anisotropy ratio, while 0x00010000 keeps it. Forcing the last texel
    // turns clamps of 7, 7, 7 into 2, 2, 0, which is 0x12. Both cube modes leave clamp z alone and
    // reset the border colour; Face sets x and y to 2 and keeps anisotropy, Edge sets them to 6
    // and drops it. Border type 2 appears only for a depth sampler comparing with Greater.
    const std::vector<SamplerCase> cases{
        {"no edit", {AllMirror | Aniso16, 1, 2, Custom}, 0, SharpFetchPostOp::None, CubeSampling::None, false,
         {AllMirror | Aniso16, 1, 2, Custom}},
        {"single level drops aniso", {Aniso16 | Threshold, 0, 0, 0}, 0xFFF00FFF, SharpFetchPostOp::DisableAnisoIfSingleLod,
         CubeSampling::None, false, {Threshold, 0, 0, 0}},
        {"several levels keep aniso", {Aniso16, 0, 0, 0}, 0x00010000, SharpFetchPostOp::DisableAnisoIfSingleLod,
         CubeSampling::None, false, {Aniso16, 0, 0, 0}},
        {"repeat xyz", {AllMirror | Aniso16, 0, 0, 0}, 0, SharpFetchPostOp::ForceRepeatXyzClamp, CubeSampling::None,
         false, {Aniso16, 0, 0, 0}},
        {"last texel xy", {0x1FF, 0, 0, 0}, 0, SharpFetchPostOp::ForceLastTexelXyClamp, CubeSampling::None, false,
         {0x12, 0, 0, 0}},
        {"clear aniso ratio and threshold", {Aniso16 | Threshold | 0x7, 0, 0, 0}, 0,
         SharpFetchPostOp::ClearAnisoRatioAndThreshold, CubeSampling::None, false, {0x7, 0, 0, 0}},
        {"cube face", {AllMirror | Aniso16, 0, 0, Custom}, 0, SharpFetchPostOp::None, CubeSampling::Face, false,
         {(1u << 6) | (2u << 3) | 2u | Aniso16, 0, 0, 0}},
        {"cube edge", {AllMirror | Aniso16, 0, 0, Custom}, 0, SharpFetchPostOp::None, CubeSampling::Edge, false,
         {(1u << 6) | (6u << 3) | 6u, 0, 0, 0}},
        {"cube face, depth compare greater", {Greater, 0, 0, 0}, 0, SharpFetchPostOp::None, CubeSampling::Face, true,
         {Greater | (2u << 3) | 2u, 0, 0, 2u << 30}},
        {"cube face, greater without depth", {Greater, 0, 0, 0}, 0, SharpFetchPostOp::None, CubeSampling::Face,
         false, {Greater | (2u << 3) | 2u, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFixture program;
        program.SetFlat({c.fetched[0], c.fetched[1], c.fetched[2], c.fetched[3], c.tsharp_dw3});
        SamplerResource sampler{};
        sampler.sharp_fetch = SingleLoad<AmdGpu::Sampler>(16);
        sampler.post_op = c.post_op;
        // Set for all rows, though only DisableAnisoIfSingleLod rows have a result that depends on
        // it.
        sampler.post_op_tsharp_dw3_off = 20;
        sampler.cube = c.cube;
        sampler.is_depth = c.is_depth;
        EXPECT_EQ((Dwords<AmdGpu::Sampler, 4>(sampler.GetSharp(program.info))), c.expected);
    }
}

// Either edit on its own would set clamp x and y to 2, so an all-zero result shows that an invalid
// fetch returns before any edit is applied.
TEST(GetSharp, InvalidSamplerIsAllZeroWhateverItsEdits) {
    ProgramFixture program;
    program.SetFlat({});
    SamplerResource sampler{};
    sampler.sharp_fetch = InvalidFetch<AmdGpu::Sampler>();
    sampler.post_op = SharpFetchPostOp::ForceLastTexelXyClamp;
    sampler.cube = CubeSampling::Face;
    EXPECT_EQ((Dwords<AmdGpu::Sampler, 4>(sampler.GetSharp(program.info))), (Dw4{0, 0, 0, 0}));
}

} // namespace
} // namespace Shader
