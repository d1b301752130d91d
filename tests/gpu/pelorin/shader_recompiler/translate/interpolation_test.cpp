// Fragment input interpolation, assembled by llvm-mc-15 -arch=amdgcn -mcpu=bonaire (attribute and
// channel fields varied in place): qualifiers, default inputs, manual interpolation on the wave
// evaluator, the MOV selectors by the device's capabilities, and what a pair becomes by where its
// i and j come from: the rasteriser's value only for the prologue's barycentrics, else the GPU's
// arithmetic over the vertices where the host has per-vertex inputs, else a stop.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace interpolation_test {

using IR::Attribute;
using Qualifier = Info::Interpolation::Qualifier;

// v_interp_p1_f32 v2, v0, attr3.y; v_interp_p2_f32 v2, v1, attr3.y; v_interp_mov_f32 v2, p0, attr3.y
constexpr u32 P1 = 0xC8080D00;
constexpr u32 P2 = 0xC8090D01;
constexpr u32 Mov = 0xC80A0D02;

/// The instruction word with another attribute and channel.
u32 WithAttr(u32 word, u32 attr, u32 chan) {
    return (word & ~0xFF00u) | (attr << 10) | (chan << 8);
}

/// The word with another VGPR (or MOV selector) in its source field.
u32 WithSource(u32 word, u32 source) {
    return (word & ~0xFFu) | source;
}

u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

struct InterpFixture : TranslateFixture {
    InterpFixture() : TranslateFixture{HwStage::Fragment, SwStage::Fragment} {}

    HwFragmentRuntimeInfo& Fs() {
        return runtime_info.hw.fs;
    }

    void Translate(const std::vector<u32>& words) {
        const std::vector<GcnInst> code = DecodeWords(words);
        Translator translator{info, runtime_info, profile};
        translator.Translate(block, 0, IR::Condition::True, code);
    }

    /// Translate, then the prologue, SSA form and the resolution of the interpolation.
    void Resolve(const std::vector<u32>& words) {
        const std::vector<GcnInst> code = DecodeWords(words);
        Translator translator{info, runtime_info, profile};
        translator.Translate(block, 0, IR::Condition::True, code);
        ResolveInterpolation(translator, code);
    }

    u32 Count(IR::Opcode op) const {
        u32 n = 0;
        for (const IR::Inst& inst : *block) {
            n += inst.GetOpcode() == op ? 1 : 0;
        }
        return n;
    }

    /// Reads of `attribute` left in the block.
    u32 Reads(Attribute attribute) const {
        u32 n = 0;
        for (const IR::Inst& inst : *block) {
            n += inst.GetOpcode() == IR::Opcode::GetAttribute && inst.Arg(0).Attribute() == attribute ? 1 : 0;
        }
        return n;
    }

    /// Per-vertex values of Param3.y, and the interpolated value read without a vertex.
    void Vertices(f32 p0, f32 p1, f32 p2) {
        wave.vertex_attributes[{Attribute::Param3, 1, 0}].fill(Bits(p0));
        wave.vertex_attributes[{Attribute::Param3, 1, 1}].fill(Bits(p1));
        wave.vertex_attributes[{Attribute::Param3, 1, 2}].fill(Bits(p2));
    }
};

TEST(Interpolation, APairBecomesOneReadQualifiedByItsBarycentric) {
    // One barycentric input enabled: its VGPRs start at v0, so v0 and v1 carry its i and j.
    struct Case {
        u32 addr_bit;
        Qualifier primary;
        Qualifier auxiliary;
    };
    const Case cases[] = {
        {0, Qualifier::Smooth, Qualifier::Sample},        {1, Qualifier::Smooth, Qualifier::None},
        {2, Qualifier::Smooth, Qualifier::Centroid},      {3, Qualifier::Smooth, Qualifier::None},
        {4, Qualifier::NoPerspective, Qualifier::Sample}, {5, Qualifier::NoPerspective, Qualifier::None},
        {6, Qualifier::NoPerspective, Qualifier::Centroid},
    };
    for (const bool vertex_inputs : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.addr_bit << (vertex_inputs ? " with" : " without")
                                            << " per-vertex inputs");
            InterpFixture f;
            f.profile.supports_fragment_shader_barycentric = vertex_inputs;
            f.Fs().addr_flags = 1u << c.addr_bit;
            f.Resolve({P1, P2});
            ASSERT_FALSE(f.info.translation_failed);
            EXPECT_EQ(f.Reads(Attribute::Param3), 1u);
            EXPECT_EQ(f.Count(IR::Opcode::FPFma32), 0u);
            EXPECT_EQ(f.Count(IR::Opcode::InterpolateP1) + f.Count(IR::Opcode::InterpolateP2), 0u);
            // A host without barycentrics reads none: what the prologue read of them is undefined.
            EXPECT_EQ(f.Count(IR::Opcode::GetAttribute), vertex_inputs ? 1u + (c.addr_bit == 3 ? 3u : 2u) : 1u);
            EXPECT_EQ(f.info.fs_interpolation[3].primary, c.primary);
            EXPECT_EQ(f.info.fs_interpolation[3].auxiliary, c.auxiliary);
            f.wave.attributes[{Attribute::Param3, 1}].fill(Bits(0.75f));
            for (const Attribute bary : {Attribute::BaryCoordSmoothSample, Attribute::BaryCoordSmooth,
                                         Attribute::BaryCoordSmoothCentroid, Attribute::BaryCoordPullModel,
                                         Attribute::BaryCoordNoPerspSample, Attribute::BaryCoordNoPersp,
                                         Attribute::BaryCoordNoPerspCentroid}) {
                for (u32 comp = 0; comp < 3; ++comp) {
                    f.wave.attributes[{bary, comp}].fill(Bits(0.5f));
                }
            }
            f.Run();
            EXPECT_EQ(f.wave.vgpr[2][0], Bits(0.75f));
        }
    }
}

TEST(Interpolation, DefaultInputsTakeTheirRowWithoutReadingAnAttribute) {
    const std::array<std::array<f32, 4>, 4> rows{{{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 0}, {1, 1, 1, 1}}};
    for (u32 row = 0; row < 4; ++row) {
        for (u32 chan = 0; chan < 4; ++chan) {
            for (const bool manual : {false, true}) {
                InterpFixture f;
                f.profile.needs_manual_interpolation = manual;
                f.Fs().inputs[5].is_default = 1;
                f.Fs().inputs[5].default_value = row;
                f.Translate({WithAttr(P1, 5, chan), WithAttr(P2, 5, chan)});
                EXPECT_EQ(f.Count(IR::Opcode::GetAttribute), 0u);
                f.Run();
                EXPECT_EQ(f.wave.vgpr[2][0], Bits(rows[row][chan])) << row << "." << chan;
                EXPECT_EQ(f.wave.vgpr_writes, (std::vector<u32>{2})) << "P1 writes nothing";
            }
        }
    }
}

TEST(Interpolation, ManualInterpolationIsTwoFusedMultiplyAddsOverTheVertices) {
    InterpFixture f;
    f.profile.needs_manual_interpolation = true;
    f.Translate({P1, P2});
    EXPECT_EQ(f.Count(IR::Opcode::FPFma32), 2u);
    EXPECT_EQ(f.info.fs_interpolation[3].primary, Qualifier::PerVertex);
    // Dyadic values: every product and sum is exact, so both sides compare bit for bit.
    f.Vertices(0.5f, 2.25f, -1.5f);
    for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
        f.wave.vgpr[0][lane] = Bits(static_cast<f32>(lane) / 64.0f);
        f.wave.vgpr[1][lane] = Bits(static_cast<f32>(63 - lane) / 128.0f);
    }
    f.Run();
    for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
        const f32 i = static_cast<f32>(lane) / 64.0f;
        const f32 j = static_cast<f32>(63 - lane) / 128.0f;
        const f32 expected = 0.5f + (2.25f - 0.5f) * i + (-1.5f - 0.5f) * j;
        EXPECT_EQ(f.wave.vgpr[2][lane], Bits(expected)) << "lane " << lane;
    }
}

TEST(Interpolation, MovSelectorsReadTheVerticesTheDeviceOffers) {
    enum Caps { None, Explicit, Barycentric };
    struct Case {
        const char* what;
        u32 selector;
        Caps caps;
        bool flat;
        bool passthrough;
        f32 expected;
        Qualifier qualifier;
    };
    // Vertices 0, 1 and 2 hold 1.0, 4.0 and 16.0.
    const Case cases[] = {
        {"P0 without capabilities", 2, None, false, false, 1.0f, Qualifier::Flat},
        {"P10 of a flat input without capabilities", 0, None, true, false, 1.0f, Qualifier::Flat},
        {"P0 with explicit vertex parameters", 2, Explicit, false, false, 1.0f, Qualifier::PerVertex},
        {"P10 with explicit vertex parameters", 0, Explicit, false, false, 3.0f, Qualifier::PerVertex},
        {"P20 with barycentrics", 1, Barycentric, false, false, 15.0f, Qualifier::PerVertex},
        {"P10 of a passthrough input", 0, Barycentric, true, true, 4.0f, Qualifier::PerVertex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InterpFixture f;
        f.profile.supports_amd_shader_explicit_vertex_parameter = c.caps == Explicit;
        f.profile.supports_fragment_shader_barycentric = c.caps == Barycentric;
        f.Fs().inputs[3].is_flat = c.flat;
        f.Fs().inputs[3].is_default = c.passthrough;
        f.Translate({WithSource(Mov, c.selector)});
        f.Vertices(1.0f, 4.0f, 16.0f);
        f.Run();
        EXPECT_EQ(f.wave.vgpr[2][0], Bits(c.expected));
        EXPECT_EQ(f.info.fs_interpolation[3].primary, c.qualifier);
    }
}

// v_mov_b32 v20, v0; v_mov_b32 v21, v1; v_add_f32 v1, 0.5, v1; v_add_f32 v3, 0.5, v1;
// v_add_f32 v2, 0.5, v2
constexpr u32 MovV20V0 = 0x7E280300;
constexpr u32 MovV21V1 = 0x7E2A0301;
constexpr u32 AddV1 = 0x060202F0;
constexpr u32 AddV3 = 0x060602F0;
constexpr u32 AddV2 = 0x060404F0;

/// Where a program's pair takes its i and j from, and what the GPU computes for lane `lane` of
/// Param3.y at vertices 0.5, 2.25 and -1.5 with the prologue's i = lane / 64, j = (63 - lane) / 128.
struct Source {
    const char* what;
    std::vector<u32> words;
    /// Whether the pair is the rasteriser's value; else what the GPU computes.
    bool rasterised;
    f32 (*expected)(f32 i, f32 j);
    /// The stop's text on a host without per-vertex inputs.
    const char* refusal;
};

f32 Gpu(f32 i, f32 j, f32 partial_offset = 0.0f) {
    const f32 p1 = std::fma(2.25f - 0.5f, i, 0.5f) + partial_offset;
    return std::fma(-1.5f - 0.5f, j, p1);
}

const std::vector<Source>& Sources() {
    static const std::vector<Source> sources = {
        {"the prologue's v0 and v1", {P1, P2}, true, nullptr, nullptr},
        {"copies of them in v20 and v21", {MovV20V0, MovV21V1, WithSource(P1, 20), WithSource(P2, 21)}, true,
         nullptr, nullptr},
        {"j moved in its own register", {AddV1, P1, P2}, false, [](f32 i, f32 j) { return Gpu(i, j + 0.5f); },
         "v_interp_p2_f32 v2, v1, attr3.y at 0x8: interpolation at barycentrics the program computed"},
        {"j moved into v3", {AddV3, P1, WithSource(P2, 3)}, false, [](f32 i, f32 j) { return Gpu(i, j + 0.5f); },
         "v_interp_p2_f32 v2, v3, attr3.y at 0x8: interpolation at barycentrics the program computed"},
        // The prologue leaves v5 alone: j is undefined (zero on the evaluator).
        {"j in a register no barycentric is in", {P1, WithSource(P2, 5)}, false,
         [](f32 i, f32) { return Gpu(i, 0.0f); },
         "v_interp_p2_f32 v2, v5, attr3.y at 0x4: interpolation at barycentrics the program computed"},
        {"P1's partial value changed before P2", {P1, AddV2, P2}, false,
         [](f32 i, f32 j) { return Gpu(i, j, 0.5f); },
         "v_interp_p2_f32 v2, v1, attr3.y at 0x8: interpolation the program takes apart between its two steps"},
    };
    return sources;
}

/// Lane `lane`'s prologue barycentrics.
f32 LaneI(u32 lane) {
    return static_cast<f32>(lane) / 64.0f;
}
f32 LaneJ(u32 lane) {
    return static_cast<f32>(63 - lane) / 128.0f;
}

TEST(Interpolation, OnlyTheProloguesBarycentricsGiveTheRasterisersValueElseTheVerticesGiveTheGpus) {
    for (const Source& source : Sources()) {
        SCOPED_TRACE(source.what);
        InterpFixture f;
        f.profile.supports_fragment_shader_barycentric = true;
        f.Fs().addr_flags = 0b10; // v0 and v1
        f.Resolve(source.words);
        for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
            f.wave.attributes[{Attribute::BaryCoordSmooth, 0}][lane] = Bits(LaneI(lane));
            f.wave.attributes[{Attribute::BaryCoordSmooth, 1}][lane] = Bits(LaneJ(lane));
        }
        if (source.rasterised) {
            // No vertex values: a read of one fails the evaluation.
            f.wave.attributes[{Attribute::Param3, 1}].fill(Bits(0.75f));
        } else {
            f.Vertices(0.5f, 2.25f, -1.5f);
        }
        f.Run();
        EXPECT_EQ(f.info.fs_interpolation[3].primary, source.rasterised ? Qualifier::Smooth : Qualifier::PerVertex);
        EXPECT_EQ(f.Reads(Attribute::Param3), source.rasterised ? 1u : 4u) << "one read, or p0 and p1, p0 and p2";
        for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
            const f32 expected = source.rasterised ? 0.75f : source.expected(LaneI(lane), LaneJ(lane));
            EXPECT_EQ(f.wave.vgpr[2][lane], Bits(expected)) << "lane " << lane;
        }
    }
}

TEST(InterpolationDeathTest, BarycentricsTheProgramComputedStopWithoutPerVertexInputs) {
    for (const Source& source : Sources()) {
        const auto resolve = [&source] {
            InterpFixture f;
            f.Fs().addr_flags = 0b10;
            f.Resolve(source.words);
            std::exit(source.rasterised ? 0 : 1);
        };
        if (source.rasterised) {
            EXPECT_EXIT(resolve(), testing::ExitedWithCode(0), "") << source.what;
            continue;
        }
        EXPECT_EXIT(resolve(), testing::ExitedWithCode(23),
                    std::string{"Shader fs_0x0000000000001234: "} + source.refusal +
                        " needs per-vertex inputs, which this GPU lacks")
            << source.what;
    }
}

TEST(Interpolation, EachInputIsResolvedOnItsOwn) {
    // attr3.y at a moved j, then attr4.x and attr3.x at the prologue's barycentrics: input 3 is
    // declared per vertex, so its pair at the prologue's barycentrics is read from the vertices
    // too; input 4 stays the rasteriser's.
    InterpFixture f;
    f.profile.supports_fragment_shader_barycentric = true;
    f.Fs().addr_flags = 0b10;
    const u32 p1_attr4 = WithAttr(P1, 4, 0);
    const u32 p2_attr4 = WithAttr(P2, 4, 0);
    f.Resolve({AddV3, P1, WithSource(P2, 3), p1_attr4, p2_attr4, WithAttr(P1, 3, 0), WithAttr(P2, 3, 0)});
    EXPECT_EQ(f.info.fs_interpolation[3].primary, Qualifier::PerVertex);
    EXPECT_EQ(f.info.fs_interpolation[4].primary, Qualifier::Smooth);
    EXPECT_EQ(f.Reads(Attribute::Param3), 8u);
    EXPECT_EQ(f.Reads(Attribute::Param4), 1u);
    for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
        f.wave.attributes[{Attribute::BaryCoordSmooth, 0}][lane] = Bits(LaneI(lane));
        f.wave.attributes[{Attribute::BaryCoordSmooth, 1}][lane] = Bits(LaneJ(lane));
    }
    f.Vertices(0.5f, 2.25f, -1.5f);
    for (u32 vertex = 0; vertex < 3; ++vertex) {
        f.wave.vertex_attributes[{Attribute::Param3, 0, vertex}].fill(Bits(1.0f + static_cast<f32>(vertex)));
    }
    f.wave.attributes[{Attribute::Param4, 0}].fill(Bits(0.125f));
    f.Run();
    // The last pair (attr3.x at the centre) wrote v2: 1 + i + 2 j.
    for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
        EXPECT_EQ(f.wave.vgpr[2][lane], Bits(std::fma(2.0f, LaneJ(lane), std::fma(1.0f, LaneI(lane), 1.0f))))
            << "lane " << lane;
    }
}

TEST(InterpolationDeathTest, ReadsPastTheTablesAndUnservableSelectorsStop) {
    struct Case {
        const char* what;
        u32 word;
        bool manual;
        const char* message;
    };
    const Case cases[] = {
        {"attribute 32", WithAttr(P1, 32, 0), false,
         "Assertion Failed!\nV_INTERP_P1_F32 reads attribute 32, past the 32 fragment inputs"},
        {"attribute 63", WithAttr(Mov, 63, 3), false,
         "Assertion Failed!\nV_INTERP_MOV_F32 reads attribute 63, past the 32 fragment inputs"},
        {"selector 3", WithSource(Mov, 3), false, "Assertion Failed!\nInvalid V_INTERP_MOV_F32 selector 3"},
        {"P10 of a smooth input without capabilities", WithSource(Mov, 0), false, "Assertion Failed!"},
    };
    for (const Case& c : cases) {
        const auto translate = [&c] {
            InterpFixture f;
            f.Fs().addr_flags = 0b10; // v0 and v1 only
            f.profile.needs_manual_interpolation = c.manual;
            f.Translate({c.word});
        };
        EXPECT_EXIT(translate(), testing::ExitedWithCode(23), c.message) << c.what;
    }
    // A flat input has no P2.
    const auto flat = [] {
        InterpFixture f;
        f.Fs().inputs[3].is_flat = 1;
        f.Translate({P2});
    };
    EXPECT_EXIT(flat(), testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace interpolation_test
} // namespace Shader::Gcn::Test
