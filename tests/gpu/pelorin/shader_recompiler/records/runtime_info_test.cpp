// Runtime-info and profile equality: what may and may not let two draws share a module.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {
namespace {

// The whole object is filled with a nonzero pattern first, so a byte that Initialize leaves alone
// reads as 0x5A and cannot pass for a cleared one. The tests below start from such a record and
// change single fields, which works only if two fresh records of the same stages agree.
RuntimeInfo Make(HwStage hw, SwStage sw) {
    RuntimeInfo info;
    std::memset(static_cast<void*>(&info), 0x5A, sizeof(info)); // stale bytes Initialize must clear
    info.Initialize(hw, sw);
    return info;
}

TEST(RuntimeInfo, InitializeClearsEveryByteButTheStages) {
    const RuntimeInfo info = Make(HwStage::Compute, SwStage::Compute);
    EXPECT_EQ(info.hw_stage, HwStage::Compute);
    EXPECT_EQ(info.sw_stage, SwStage::Compute);
    const auto* bytes = reinterpret_cast<const u8*>(&info);
    // The scan starts at props, so it relies on the two stage fields lying before that member.
    // Reading raw bytes also covers padding and bits that have no name.
    for (size_t i = offsetof(RuntimeInfo, props); i < sizeof(info); ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
}

/// Writes bits no named field reaches.
template <typename T>
void Poke(void* at, T value) {
    // The full width of T is overwritten, named bits included. Poke<u16> with 0xFE00 writes zeros
    // to the low nine bits, which matches the cleared record, so the high bits are the sole
    // difference. Callers spell out T because a bare literal would deduce a different width.
    std::memcpy(at, &value, sizeof(value));
}

// One row of the hardware-stage table: `change` edits a copy of a fresh record for `stage`, and
// `same` is the answer HasSameHwInfo must give afterwards.
struct HwCase {
    const char* name;
    HwStage stage;
    std::function<void(RuntimeInfo&)> change;
    bool same;
};

TEST(RuntimeInfo, HardwareStageEquality) {
    // The arrays differ in length and content while the hash field stays equal, so the row that
    // swaps them shows that the hash decides and the code does not. Static storage lets the
    // captureless lambda name copy_b.
    static const u32 copy_a[2]{1, 2}, copy_b[3]{3, 4, 5};
    const std::vector<HwCase> cases{
        {"compute: shared memory size", HwStage::Compute, [](auto& r) { r.hw.cs.shared_memory_size = 32768; }, false},
        {"compute: workgroup size", HwStage::Compute, [](auto& r) { r.hw.cs.workgroup_size[2] = 2; }, false},
        {"compute: workgroup id delivery", HwStage::Compute, [](auto& r) { r.hw.cs.tgid_enable[1] = true; }, false},
        {"geometry: copy code, same hash", HwStage::Geometry, [](auto& r) { r.hw.gs.vs_copy = copy_b; }, true},
        {"geometry: ring sizes and mode", HwStage::Geometry,
         [](auto& r) {
             // Three ignored fields change in one row: if the comparison starts reading one of
             // them, this row fails without telling which.
             r.hw.gs.in_vertex_data_size = 9;
             r.hw.gs.out_vertex_data_size = 9;
             r.hw.gs.mode = AmdGpu::GsScenario::ScenarioC;
         },
         true},
        {"geometry: copy hash", HwStage::Geometry, [](auto& r) { r.hw.gs.vs_copy_hash = 8; }, false},
        {"geometry: stream 3 primitive", HwStage::Geometry,
         [](auto& r) { r.hw.gs.out_primitive[3] = AmdGpu::GsOutputPrimitiveType::LineStrip; }, false},
        {"vertex: clip plane mask", HwStage::Vertex, [](auto& r) { r.hw.vs.user_clip_plane_mask = 1; }, false},
        {"vertex: one output slot", HwStage::Vertex, [](auto& r) { r.hw.vs.outputs[2][3] = Output::ClipDist7; }, false},
        {"fragment: input beyond num_inputs", HwStage::Fragment, [](auto& r) { r.hw.fs.inputs[3].param_index = 0x1F; }, true},
        {"fragment: input within num_inputs", HwStage::Fragment, [](auto& r) { r.hw.fs.inputs[2].param_index = 4; },
         false},
        {"fragment: unused input bits", HwStage::Fragment, [](auto& r) { Poke<u16>(&r.hw.fs.inputs[0], 0xFE00); }, true},
        {"fragment: colour buffer swizzle", HwStage::Fragment,
         [](auto& r) { r.hw.fs.color_buffers[7].swizzle.a = AmdGpu::CompSwizzle::One; }, false},
        {"fragment: colour buffer unused bits", HwStage::Fragment,
         [](auto& r) { Poke<u32>(&r.hw.fs.color_buffers[7], 0xFFFC0000); }, true},
        {"fragment: blend self scale", HwStage::Fragment,
         [](auto& r) { r.hw.fs.color_buffers[0].blend_self_scale = 1; }, false},
        {"fragment: motion vectors", HwStage::Fragment, [](auto& r) { r.hw.fs.motion_vectors = 1; }, false},
        {"fragment: unused flag bits", HwStage::Fragment, [](auto& r) { Poke<u32>(reinterpret_cast<u8*>(&r.hw.fs) + 140, 0xFFE00000); }, true},
        {"fragment: address flags upper half", HwStage::Fragment, [](auto& r) { r.hw.fs.addr_flags = 0x10000; },
         true},
        {"fragment: enable flags", HwStage::Fragment, [](auto& r) { r.hw.fs.en_flags = 0x2; }, false},
        {"fragment: inputs past the array", HwStage::Fragment, [](auto& r) { r.hw.fs.num_inputs = 1000; }, false},
        {"export: vertex data size", HwStage::Export, [](auto& r) { r.hw.es.vertex_data_size = 4; }, false},
        {"local: stride", HwStage::Local, [](auto& r) { r.hw.ls.ls_stride = 4; }, false},
        {"hull: anything", HwStage::Hull, [](auto& r) { r.hw.cs.shared_memory_size = 4; }, true},
        {"other hardware stage", HwStage::Hull, [](auto& r) { r.hw_stage = HwStage::Compute; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeInfo a = Make(c.stage, SwStage::Vertex);
        // With three inputs, index 2 is the last one compared and index 3 the first one ignored,
        // which is the boundary the two param_index rows test.
        if (c.stage == HwStage::Fragment) {
            a.hw.fs.num_inputs = 3;
        } else if (c.stage == HwStage::Geometry) {
            a.hw.gs.vs_copy = copy_a;
        }
        // The copy is taken after the stage setup, so whatever `change` does is the whole
        // difference between the two records.
        RuntimeInfo b = a;
        c.change(b);
        // Both directions are checked because the comparison may take its stage or input count
        // from one side. In the row with 1000 inputs, one order puts 3 on the left and the other
        // puts 1000 there.
        EXPECT_EQ(a.HasSameHwInfo(b), c.same);
        EXPECT_EQ(b.HasSameHwInfo(a), c.same);
    }
}

TEST(RuntimeInfo, LogicalStageEquality) {
    RuntimeInfo tcs = Make(HwStage::Hull, SwStage::TessellationControl);
    RuntimeInfo other = tcs;
    other.sw.tcs.offchip_lds_enable = true;
    EXPECT_FALSE(tcs.HasSameSwInfo(other));
    // Starting again from tcs undoes the offchip change, so the next result rests on
    // hs_output_base alone.
    other = tcs;
    other.sw.tcs.hs_output_base = 4;
    EXPECT_FALSE(tcs.HasSameSwInfo(other));

    RuntimeInfo vs = Make(HwStage::Vertex, SwStage::Vertex);
    other = vs;
    other.sw.vs.tess_emulated_primitive = true;
    EXPECT_FALSE(vs.HasSameSwInfo(other));

    RuntimeInfo fs = Make(HwStage::Fragment, SwStage::Fragment);
    other = fs;
    other.sw.vs.step_rate_0 = 2; // a fragment stage has no logical-stage record
    EXPECT_TRUE(fs.HasSameSwInfo(other));
    // The changed step rate is still in place, but the check above showed that it does not count
    // here, so the mismatch comes from the stage.
    other.sw_stage = SwStage::Compute;
    EXPECT_FALSE(fs.HasSameSwInfo(other));
}

TEST(RuntimeInfo, TessConstantsSetTheStridesOfTheTessellationStagesOnly) {
    // The three values differ from each other, so a constant stored in the wrong field fails a
    // check.
    const TessellationDataConstantBuffer constants{.ls_stride = 16, .hs_cp_stride = 32, .hs_output_base = 64};
    RuntimeInfo tcs = Make(HwStage::Hull, SwStage::TessellationControl);
    // One thread against three input control points makes the source of NumOutputControlPoints
    // visible: 1 comes from num_threads, 3 from the input count.
    tcs.sw.tcs.num_threads = 1;
    tcs.sw.tcs.num_input_control_points = 3;
    tcs.InitFromTessConstants(constants);
    EXPECT_EQ(tcs.sw.tcs.hs_output_cp_stride, 32u);
    EXPECT_EQ(tcs.sw.tcs.ls_stride, 16u);
    EXPECT_EQ(tcs.sw.tcs.hs_output_base, 64u);
    EXPECT_FALSE(tcs.sw.tcs.IsPassthrough());
    EXPECT_EQ(tcs.sw.tcs.NumOutputControlPoints(), 1u);
    // Both strides are now 32 and the output base is 0, which makes the stage a passthrough. Its
    // output count then follows the three input control points although num_threads is still 1.
    tcs.InitFromTessConstants({.ls_stride = 32, .hs_cp_stride = 32, .hs_output_base = 0});
    EXPECT_TRUE(tcs.sw.tcs.IsPassthrough());
    EXPECT_EQ(tcs.sw.tcs.NumOutputControlPoints(), 3u);

    RuntimeInfo tes = Make(HwStage::Vertex, SwStage::TessellationEval);
    tes.InitFromTessConstants(constants);
    EXPECT_EQ(tes.sw.tes.hs_output_cp_stride, 32u);

    RuntimeInfo vs = Make(HwStage::Vertex, SwStage::Vertex);
    const RuntimeInfo before = vs;
    vs.InitFromTessConstants(constants);
    // A byte comparison catches a write to any field, including those that HasSameSwInfo would
    // ignore for this stage.
    EXPECT_EQ(std::memcmp(&vs, &before, sizeof(vs)), 0);
}

TEST(RuntimeInfo, StageNamesInMessages) {
    EXPECT_EQ(fmt::format("{}", HwStage::Local), "Local");
    // A value outside the named stages must still format, so that a message about a bad stage can
    // be printed.
    EXPECT_EQ(fmt::format("{}", static_cast<HwStage>(9)), "Unknown");
}

TEST(Profile, EqualityIgnoresOnlyThePaddingByte) {
    Profile a{}, b{};
    a.supported_spirv = b.supported_spirv = 0x10600;
    // This depends on the layout of Profile: byte 63 has to stay padding. If a new member comes to
    // cover it, the expected equality no longer holds and the offset here must change.
    reinterpret_cast<u8*>(&b)[63] = 0xFF;
    EXPECT_TRUE(a == b);
    // The padding byte still differs at this point, so the one flag is what turns the result.
    b.supports_shader_stencil_export = true;
    EXPECT_FALSE(a == b);
}

} // namespace
} // namespace Shader
