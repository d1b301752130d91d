// The prologue of every stage, run through the evaluator against a table of system values.
#include <gtest/gtest.h>

#include <bit>

#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace prologue_test {

using IR::Attribute;

// Checks which registers a shader's prologue fills, and with what, for the fragment, compute,
// vertex, hull, evaluation and geometry stages. A test builds a fixture for a hardware and
// software stage pair, writes the runtime info that selects the inputs, fills the attribute table,
// then calls Emit, which translates and runs the block at once. Settings and attributes must
// therefore be in place before Emit, and registers are read after it. Vector registers start out
// holding this marker, so a register that still reads it was reserved or skipped and not written.
constexpr u32 Untouched = 0xDEADBEEF;

// Registers hold raw 32-bit words, so floats are compared by bit pattern: the match is exact, and
// 0.0 and -0.0 count as different.
u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

/// Every lane of the attribute reads `value` plus the lane number.
void SetAttr(Wave& wave, Attribute attr, u32 comp, u32 value, u32 lane_step = 1) {
    auto& lanes = wave.attributes[{attr, comp}];
    for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
        // With the default step, 0x100 reads 0x103 in lane 3; a step of 0 gives all lanes the same
        // value, for inputs that do not vary across the wave.
        lanes[lane] = value + lane * lane_step;
    }
}

void SetAttrF(Wave& wave, Attribute attr, u32 comp, f32 value) {
    wave.attributes[{attr, comp}].fill(Bits(value));
}

struct PrologueFixture : TranslateFixture {
    using TranslateFixture::TranslateFixture;

    // Overwrites all vector registers, so values a test puts there beforehand are lost. Scalar
    // registers are left alone, and a test that wants a marker in one must set it itself.
    void Emit() {
        for (auto& reg : wave.vgpr) {
            reg.fill(Untouched);
        }
        // Starting from an empty mask means that the full mask the fragment test expects has to be
        // set by the emitted block.
        wave.exec = 0;
        Translator translator{info, runtime_info, profile};
        translator.EmitPrologue(block);
        Run();
    }
};

// An address flag reserves registers for an input, and the enable flag decides whether they get
// its value. The centre barycentrics take V0 and V1, the pull model V2 to V4, line stipple V5,
// pos_x V6, pos_w V7, front face V8 and ancillary V9. The layout must come out the same whether or
// not the host profile supports barycentrics.
TEST(TranslatorPrologue, FragmentInputsKeepTheirPlacesWithAndWithoutBarycentrics) {
    for (const bool barycentrics : {false, true}) {
        SCOPED_TRACE(barycentrics ? "with barycentrics" : "without");
        PrologueFixture f{HwStage::Fragment, SwStage::Fragment};
        f.profile.supports_fragment_shader_barycentric = barycentrics;
        // persp_center, persp_pull_model, line_stipple, pos_x, pos_w, front_face, ancillary
        f.runtime_info.hw.fs.addr_flags = 0x2 | 0x8 | 0x80 | 0x100 | 0x800 | 0x1000 | 0x2000;
        // pos_x and front_face enabled; pos_w and ancillary read as zero.
        f.runtime_info.hw.fs.en_flags = 0x2 | 0x8 | 0x100 | 0x1000;
        SetAttrF(f.wave, Attribute::BaryCoordSmooth, 0, 0.25f);
        SetAttrF(f.wave, Attribute::BaryCoordSmooth, 1, 0.5f);
        for (u32 comp = 0; comp < 3; ++comp) {
            // The components are 2.0, 3.0 and 4.0, so V2 and V4 below pin both ends of the
            // three-register group.
            SetAttrF(f.wave, Attribute::BaryCoordPullModel, comp, 2.0f + comp);
        }
        SetAttrF(f.wave, Attribute::FragCoord, 0, 17.5f);
        SetAttr(f.wave, Attribute::IsFrontFace, 0, 0, 0);
        // Lane 3 alone faces front, so one run shows both results: 1.0 in lane 3 and -1.0 in lane
        // 4.
        f.wave.attributes[{Attribute::IsFrontFace, 0}][3] = 1;
        f.Emit();
        const auto v = [&](u32 reg) { return f.wave.vgpr[reg][3]; };
        // Read whatever the host: where it cannot, the interpolation's resolution leaves them
        // undefined.
        EXPECT_EQ(v(0), Bits(0.25f));
        EXPECT_EQ(v(1), Bits(0.5f));
        EXPECT_EQ(v(2), Bits(2.0f));
        EXPECT_EQ(v(4), Bits(4.0f));
        EXPECT_EQ(v(5), Untouched) << "line stipple reserves V5";
        EXPECT_EQ(v(6), Bits(17.5f));
        EXPECT_EQ(v(7), Bits(0.0f)) << "pos_w without its enable bit";
        EXPECT_EQ(v(8), Bits(1.0f)) << "front face";
        EXPECT_EQ(f.wave.vgpr[8][4], Bits(-1.0f)) << "back face";
        EXPECT_EQ(v(9), 0u) << "ancillary without its enable bit";
        EXPECT_EQ(f.wave.exec, ~u64{0});
    }
}

// With just these three inputs present, front face lands in V0, ancillary in V1 and coverage in
// V2.
TEST(TranslatorPrologue, FragmentFrontFaceBitsAncillaryAndCoverage) {
    struct Case {
        u32 num_samples;
        u32 expected_coverage;
    };
    // Expected coverage is one low bit per sample, so 4 samples give 0xF and 16 give 0xFFFF. A
    // count of 0 behaves as a single sample and gives 1.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4, 0xF}, Case{16, 0xFFFF}}) {
        SCOPED_TRACE(c.num_samples);
        PrologueFixture f{HwStage::Fragment, SwStage::Fragment};
        f.runtime_info.hw.fs.addr_flags = 0x1000 | 0x2000 | 0x4000;
        f.runtime_info.hw.fs.en_flags = 0x1000 | 0x2000 | 0x4000;
        // With this set, front face arrives as the integer 1 and not as the float 1.0 of the
        // previous test.
        f.runtime_info.hw.fs.front_face_all_bits = 1;
        f.runtime_info.hw.fs.num_samples = c.num_samples;
        SetAttr(f.wave, Attribute::IsFrontFace, 0, 1, 0);
        SetAttr(f.wave, Attribute::PackedAncillary, 0, 0x100);
        // The host mask has all its bits set, so the narrower values expected below come from the
        // sample count.
        SetAttr(f.wave, Attribute::SampleMask, 0, 0xFFFFFFFF, 0);
        SetAttr(f.wave, Attribute::IsHelperInvocation, 0, 0, 0);
        // Lane 2 becomes the one helper lane; its coverage must be 0 while lane 3 keeps the full
        // value.
        f.wave.attributes[{Attribute::IsHelperInvocation, 0}][2] = 1;
        f.Emit();
        EXPECT_EQ(f.wave.vgpr[0][3], 1u);
        EXPECT_EQ(f.wave.vgpr[1][3], 0x103u);
        EXPECT_EQ(f.wave.vgpr[2][3], c.expected_coverage);
        EXPECT_EQ(f.wave.vgpr[2][2], 0u) << "helper lanes cover nothing";
    }
}

// Three user data words fill S0 to S2. The enabled workgroup ids follow directly: x (7) goes to
// S3, the disabled y takes no register, and z (9) goes to S4.
TEST(TranslatorPrologue, UserDataAndComputeWorkgroupIdsPackWithoutGaps) {
    PrologueFixture f;
    f.runtime_info.props.num_user_data = 3;
    f.runtime_info.hw.cs.tgid_enable = {true, false, true};
    f.wave.user_data[0] = 10;
    f.wave.user_data[1] = 11;
    f.wave.user_data[2] = 12;
    // Emit does not reset scalar registers, so the marker that shows S5 is not written is placed
    // by hand.
    f.wave.sgpr[5] = Untouched;
    for (u32 comp = 0; comp < 3; ++comp) {
        // Each component has its own hundred and each lane its own unit: lane 6 reads 6, 106 and
        // 206.
        SetAttr(f.wave, Attribute::LocalInvocationId, comp, 100 * comp);
        SetAttr(f.wave, Attribute::WorkgroupId, comp, 7 + comp, 0);
    }
    f.Emit();
    EXPECT_EQ(f.wave.sgpr[0], 10u);
    EXPECT_EQ(f.wave.sgpr[2], 12u);
    EXPECT_EQ(f.wave.sgpr[3], 7u);
    EXPECT_EQ(f.wave.sgpr[4], 9u);
    EXPECT_EQ(f.wave.sgpr[5], Untouched);
    EXPECT_EQ(f.wave.vgpr[0][6], 6u);
    EXPECT_EQ(f.wave.vgpr[1][6], 106u);
    EXPECT_EQ(f.wave.vgpr[2][6], 206u);
}

// One row of the vertex input table; num_inputs counts the registers after V0 that the stage may
// receive, and an expected value of Untouched means the prologue must not write that register.
struct VertexCase {
    const char* name;
    HwStage hw;
    u32 num_inputs;
    u32 step_rate_0;
    u32 step_rate_1;
    bool indirect;
    std::array<u32, 4> expected; // lane 0: vertex 40, instance 9, base vertex 30
};

TEST(TranslatorPrologue, VertexInputsByStageStepRateAndIndirectDraw) {
    // Instance 9 is divided by the step rates, rounding down: 9 / 2 = 4 in V1 and 9 / 4 = 2 in V2,
    // with the plain 9 in V3. A rate of 0 yields 0. The local stage has a different layout, with 0
    // in V1 and V2 left alone. The indirect row subtracts the bases first: 40 - 30 = 10 and 9 - 5
    // = 4.
    const VertexCase cases[] = {
        {"step rates", HwStage::Vertex, 3, 2, 4, false, {40, 4, 2, 9}},
        {"zero step rate", HwStage::Vertex, 2, 0, 3, false, {40, 0, 3, Untouched}},
        {"one input", HwStage::Export, 1, 2, 3, false, {40, 4, Untouched, Untouched}},
        {"local stage", HwStage::Local, 3, 2, 3, false, {40, 0, Untouched, 9}},
        {"indirect without fetch offsets", HwStage::Vertex, 3, 1, 1, true, {10, 4, 4, 4}},
    };
    for (const VertexCase& c : cases) {
        SCOPED_TRACE(c.name);
        PrologueFixture f{c.hw, SwStage::Vertex};
        f.runtime_info.props.num_input_vgprs = c.num_inputs;
        f.runtime_info.sw.vs.step_rate_0 = c.step_rate_0;
        f.runtime_info.sw.vs.step_rate_1 = c.step_rate_1;
        f.runtime_info.sw.vs.is_indirect = c.indirect;
        SetAttr(f.wave, Attribute::VertexId, 0, 40);
        SetAttr(f.wave, Attribute::InstanceId, 0, 9, 0);
        SetAttr(f.wave, Attribute::BaseVertex, 0, 30, 0);
        SetAttr(f.wave, Attribute::BaseInstance, 0, 5, 0);
        f.Emit();
        for (u32 reg = 0; reg < 4; ++reg) {
            EXPECT_EQ(f.wave.vgpr[reg][0], c.expected[reg]) << "V" << reg;
        }
    }
}

TEST(TranslatorPrologue, IndirectDrawBasesGoToTheirUserDataRegisters) {
    // Each stage is paired with the offset at which its user data registers begin; the register
    // index is the distance from it, so 0x4C + 6 = 0x52 means S6 for the vertex stage.
    const std::pair<HwStage, u16> stages[] = {{HwStage::Vertex, 0x4C}, {HwStage::Export, 0xCC},
                                              {HwStage::Local, 0x14C}};
    for (const auto& [hw, first] : stages) {
        PrologueFixture f{hw, SwStage::Vertex};
        f.runtime_info.sw.vs.vertex_sgpr_offset = first + 6;
        f.runtime_info.sw.vs.instance_sgpr_offset = first + 15;
        SetAttr(f.wave, Attribute::VertexId, 0, 0);
        SetAttr(f.wave, Attribute::InstanceId, 0, 0);
        SetAttr(f.wave, Attribute::BaseVertex, 0, 30, 0);
        SetAttr(f.wave, Attribute::BaseInstance, 0, 5, 0);
        f.Emit();
        EXPECT_EQ(f.wave.sgpr[6], 30u);
        EXPECT_EQ(f.wave.sgpr[15], 5u);
    }
    // Offset 0 names no register and maps to 0xFF. Index 15, used above, is still accepted, while
    // 16 stops the process, which EXPECT_EXIT observes in a child process.
    EXPECT_EQ(UdRegFromShOffset(0, HwStage::Vertex), 0xFF);
    EXPECT_EXIT(UdRegFromShOffset(0x4C + 16, HwStage::Vertex), testing::ExitedWithCode(23),
                "Out of bounds indirect SGPR copy");
}

TEST(TranslatorPrologue, TessellationStages) {
    {
        // The two system values follow the user data in S2 and S3, off-chip base first. Lane 1 is
        // read, hence 3 + 1 = 4 and 0x40 + 1 = 0x41.
        PrologueFixture f{HwStage::Hull, SwStage::TessellationControl};
        f.runtime_info.props.num_user_data = 2;
        f.runtime_info.sw.tcs.offchip_lds_enable = true;
        SetAttr(f.wave, Attribute::PrimitiveId, 0, 3);
        SetAttr(f.wave, Attribute::PackedHullInvocationInfo, 0, 0x40);
        SetAttr(f.wave, Attribute::OffChipLdsBase, 0, 0x1000, 0);
        SetAttr(f.wave, Attribute::TessFactorsBufferBase, 0, 0x2000, 0);
        f.Emit();
        EXPECT_EQ(f.wave.vgpr[0][1], 4u);
        EXPECT_EQ(f.wave.vgpr[1][1], 0x41u);
        EXPECT_EQ(f.wave.sgpr[2], 0x1000u);
        EXPECT_EQ(f.wave.sgpr[3], 0x2000u);
    }
    {
        PrologueFixture f{HwStage::Hull, SwStage::TessellationControl};
        f.runtime_info.props.num_user_data = 2;
        SetAttr(f.wave, Attribute::PrimitiveId, 0, 3);
        SetAttr(f.wave, Attribute::PackedHullInvocationInfo, 0, 0x40);
        SetAttr(f.wave, Attribute::TessFactorsBufferBase, 0, 0x2000, 0);
        f.Emit();
        EXPECT_EQ(f.wave.sgpr[2], 0x2000u) << "no off-chip base: the factors buffer moves up";
    }
    {
        PrologueFixture f{HwStage::Vertex, SwStage::TessellationEval};
        SetAttrF(f.wave, Attribute::TessellationEvaluationPointU, 0, 0.25f);
        SetAttrF(f.wave, Attribute::TessellationEvaluationPointV, 0, 0.75f);
        SetAttr(f.wave, Attribute::PrimitiveId, 0, 8);
        f.Emit();
        EXPECT_EQ(f.wave.vgpr[0][2], Bits(0.25f));
        EXPECT_EQ(f.wave.vgpr[1][2], Bits(0.75f));
        // Emit left the marker in V2, so reading 0 proves that the prologue clears it. The
        // primitive id then goes to V3, 8 + 2 = 10 in lane 2.
        EXPECT_EQ(f.wave.vgpr[2][2], 0u);
        EXPECT_EQ(f.wave.vgpr[3][2], 10u);
    }
}

TEST(TranslatorPrologue, GeometryVertexOffsetsPerInputPrimitive) {
    using AmdGpu::PrimitiveType;
    constexpr u32 U = Untouched;
    // V2 is the primitive id (77) in all rows, so vertex offsets run through V0 and V1 and resume
    // at V3. As many are written as the primitive has vertices: six for a triangle with adjacency,
    // four for a line with adjacency, then three, two and one.
    const std::pair<PrimitiveType, std::array<u32, 7>> cases[] = {
        {PrimitiveType::AdjTriangleList, {0, 1, 77, 2, 3, 4, 5}},
        {PrimitiveType::AdjLineStrip, {0, 1, 77, 2, 3, U, U}},
        {PrimitiveType::RectList, {0, 1, 77, 2, U, U, U}},
        {PrimitiveType::LineList, {0, 1, 77, U, U, U, U}},
        {PrimitiveType::PointList, {0, U, 77, U, U, U, U}},
    };
    for (const auto& [primitive, expected] : cases) {
        SCOPED_TRACE(static_cast<u32>(primitive));
        PrologueFixture f{HwStage::Geometry, SwStage::Geometry};
        f.runtime_info.hw.gs.in_primitive = primitive;
        SetAttr(f.wave, Attribute::PrimitiveId, 0, 77, 0);
        f.Emit();
        for (u32 reg = 0; reg < 7; ++reg) {
            EXPECT_EQ(f.wave.vgpr[reg][5], expected[reg]) << "V" << reg;
        }
    }
}

TEST(TranslatorPrologueDeathTest, UnknownStageStops) {
    // The fixture is built inside the lambda as well, so setup and prologue both run in the child
    // process that is expected to exit.
    const auto emit = [] {
        PrologueFixture f{HwStage::Vertex, static_cast<SwStage>(SwStage::NumLogicalStages)};
        f.Emit();
    };
    EXPECT_EXIT(emit(), testing::ExitedWithCode(23), "Unknown shader stage");
}

} // namespace prologue_test
} // namespace Shader::Gcn::Test
