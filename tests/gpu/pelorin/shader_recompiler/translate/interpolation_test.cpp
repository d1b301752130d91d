// Fragment input interpolation, assembled by llvm-mc-15 -arch=amdgcn -mcpu=bonaire (attribute and
// channel fields varied in place): qualifiers, default inputs, manual interpolation on the wave
// evaluator, and the MOV selectors by the device's capabilities.
#include <gtest/gtest.h>

#include <bit>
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

    u32 Count(IR::Opcode op) const {
        u32 n = 0;
        for (const IR::Inst& inst : *block) {
            n += inst.GetOpcode() == op ? 1 : 0;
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

TEST(Interpolation, APairBecomesOneReadQualifiedByItsBarycentricRegisters) {
    // One barycentric input enabled: its VGPRs start at v0, so v1 carries its j.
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr_bit);
        InterpFixture f;
        f.Fs().addr_flags = 1u << c.addr_bit;
        f.Translate({P1, P2});
        ASSERT_FALSE(f.info.translation_failed);
        EXPECT_EQ(f.Count(IR::Opcode::GetAttribute), 1u);
        EXPECT_EQ(f.Count(IR::Opcode::FPFma32), 0u);
        EXPECT_EQ(f.info.fs_interpolation[3].primary, c.primary);
        EXPECT_EQ(f.info.fs_interpolation[3].auxiliary, c.auxiliary);
        f.wave.attributes[{Attribute::Param3, 1}].fill(Bits(0.75f));
        f.Run();
        EXPECT_EQ(f.wave.vgpr[2][0], Bits(0.75f));
        EXPECT_EQ(f.wave.vgpr_writes, (std::vector<u32>{2}));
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
        {"j in v20", WithSource(P2, 20), false,
         "Assertion Failed!\nV_INTERP_P2_F32 takes its barycentric from v20, past the 16 that hold them"},
        {"selector 3", WithSource(Mov, 3), false, "Assertion Failed!\nInvalid V_INTERP_MOV_F32 selector 3"},
        {"P10 of a smooth input without capabilities", WithSource(Mov, 0), false, "Assertion Failed!"},
        {"a register without a barycentric", WithSource(P2, 5), false,
         "Unreachable code!\nUnhandled barycentric attribute"},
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
