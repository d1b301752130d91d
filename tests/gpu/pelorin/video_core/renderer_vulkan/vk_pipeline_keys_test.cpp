// Pipeline keys from register fixtures, as bytes against goldens: depth and raster words, target
// descriptions with their format remaps, write masks through the swizzle, sample reconciliation by
// the device's mixed-sample support, unwritten targets, the object-motion selection by vertex
// buffer size, and the compute key by permutation. Programs live in guest memory of the runtime's
// memory manager and compile on lavapipe.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "graphics_guest_fixture.h"
#include "kq_test_paths.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_pipeline_copy.h"

namespace GraphicsTest {
namespace {

using AmdGpu::DataFormat;
using Vulkan::GraphicsPipelineKey;

// Sets up register fixtures, refreshes the graphics key from them and compares the key's bytes,
// the runtime information and the state of the memos with expected values. Keys supplies the
// registers, the program arena and Refresh, which writes into the shared selection, so a test that
// compares two keys copies the first. Several tests repeat a refresh with the key memo on and off
// and require equal results, since a memo may save work but must not change an answer. Motion adds
// a draw that qualifies for object motion. The last tests compare whole-key hashes with a data
// file and check the compute key.
u32 WordAt(const GraphicsPipelineKey& key, size_t offset) {
    u32 word;
    std::memcpy(&word, reinterpret_cast<const u8*>(&key) + offset, sizeof(word));
    return word;
}

/// Byte offsets of the key's fields (the file format).
constexpr size_t NumColorAttachmentsAt = 180;
// Eight entries of 8 bytes: the packed description in the first word and the swizzle in the
// second. They end at 248, where the blend words start.
constexpr size_t ColorBuffersAt = 184;
// Eight 4-byte words, one per target, as are the write masks after them: 248 + 32 = 280 and 280 +
// 32 = 312.
constexpr size_t BlendControlsAt = 248;
constexpr size_t WriteMasksAt = 280;
constexpr size_t CbShaderMaskAt = 312;
constexpr size_t LogicOpAt = 316;
// Ten single bytes: the overall sample count, the depth count and eight colour counts. Bytes 330
// and 331 are padding before the mask at 332.
constexpr size_t SamplesAt = 320;
constexpr size_t MrtMaskAt = 332;
constexpr size_t MotionAt = 336;
constexpr size_t DepthWordAt = 340;
constexpr size_t RasterWordAt = 344;

// Fixture for the graphics key tests. Its helpers work on the one register file, cache and
// selection of the guest fixture, so state set by one step of a test stays for the next unless the
// test restores it.
class Keys : public GuestGraphics {
protected:
    void TearDown() override {
        // The address is global, so it is cleared here to keep object motion from staying active
        // in the next test.
        Shader::MotionVectors::positions_address = 0;
        GuestGraphics::TearDown();
    }

    // Returns a reference into the selection, which the next refresh overwrites. A failed refresh
    // is reported but does not stop the test.
    const GraphicsPipelineKey& Refresh() {
        EXPECT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
        return Sel().graphics_key;
    }
    /// The key bytes at [offset, offset + size).
    std::vector<u8> Bytes(size_t offset, size_t size) {
        // Copies from the key of the latest refresh without refreshing again.
        const auto* bytes = reinterpret_cast<const u8*>(&Sel().graphics_key);
        return {bytes + offset, bytes + offset + size};
    }
    // The hash is what the program map is keyed by, so tests can find this program again with
    // Map().at(0x200).
    void Fragment(const std::string& name, u64 hash = 0x200) {
        state->SetProgram(HwStage::Fragment, arena.Program(name, hash));
    }
    // Binds a depth buffer; a base address and a valid format are both needed for it to count. The
    // sample count is a logarithm: 2 means 4 samples.
    void Depth(u32 num_samples_log2) {
        Regs().depth_buffer.z_read_base = 0x100;
        Regs().depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
        Regs().depth_buffer.z_info.num_samples.Assign(num_samples_log2);
    }
};

// What `f` returns with the key register memo turned off.
template <typename F>
auto WithoutKeyMemo(F&& f) {
    // A set bit disables the optimisation. Only this bit is touched, so other toggles keep their
    // state, and it is left clear afterwards whatever it was before.
    const u64 memo_off = AmdGpu::ToggleBit(AmdGpu::OptKeyRegisterMemo);
    runtime_disabled_optimizations.fetch_or(memo_off);
    // Plain auto takes a copy, so a callable that returns a reference to the selection's key still
    // yields a value that later refreshes cannot change.
    auto result = f();
    runtime_disabled_optimizations.fetch_and(~memo_off);
    return result;
}

// In the depth word the clamp contributes 0x8, stencil 0x4 and Z32Float 0x3. In the raster word
// the low bits are the primitive type, the polygon mode sits at bit 5, and bit 9 is set while
// neither near nor far clipping is disabled: 0x244 is 4 for a triangle list, 2 << 5 for Fill and 1
// << 9.
TEST_F(Keys, DepthAndRasterWords) {
    struct Case {
        const char* name;
        void (*setup)(AmdGpu::Regs&);
        u32 depth_word;
        u32 raster_word;
        u8 depth_samples;
    };
    const Case cases[] = {
        {"nothing bound", [](AmdGpu::Regs&) {}, 0x8, 0x244, 1},
        {"depth and stencil, 4 samples, no clamp",
         [](AmdGpu::Regs& r) {
             // Depth 0x3 and stencil 0x4 give 0x7; the clamp's 0x8 is missing because it is
             // disabled. The sample field 2 gives 4 samples.
             r.depth_buffer.z_read_base = 1;
             r.depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
             r.depth_buffer.z_info.num_samples.Assign(2);
             r.depth_buffer.stencil_read_base = 1;
             r.depth_buffer.stencil_info.format.Assign(AmdGpu::StencilFormat::Stencil8);
             r.depth_render_override.disable_viewport_clamp.Assign(1);
         },
         0x7, 0x244, 4},
        {"stencil only",
         [](AmdGpu::Regs& r) {
             // A format without a base address is no depth buffer, so the depth bits stay clear:
             // 0x8 for the clamp and 0x4 for stencil make 0xC. The sample count is still taken
             // from z_info.
             r.depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Z16);
             r.depth_buffer.z_info.num_samples.Assign(1);
             r.depth_buffer.stencil_read_base = 1;
             r.depth_buffer.stencil_info.format.Assign(AmdGpu::StencilFormat::Stencil8);
         },
         0xC, 0x244, 2},
        {"depth base with an invalid format",
         [](AmdGpu::Regs& r) {
             // The opposite of the case above: a base without a valid format. The sample field 3
             // would mean 8 samples, but without depth or stencil it is ignored and the count is
             // 1.
             r.depth_buffer.z_read_base = 1;
             r.depth_buffer.z_info.num_samples.Assign(3);
         },
         0x8, 0x244, 1},
        {"lines, zero-to-w, last vertex, rect list, no near clip",
         [](AmdGpu::Regs& r) {
             // Line is 1 at bit 5, and bits 7 and 8 come from the clip space and the provoking
             // vertex. Disabling near clipping alone clears bit 9.
             r.polygon_control.enable_polygon_mode.Assign(1);
             r.polygon_control.polygon_mode_front.Assign(AmdGpu::PolygonMode::Line);
             r.polygon_control.provoking_vtx_last.Assign(AmdGpu::ProvokingVtxLast::Last);
             r.clipper_control.clip_space.Assign(AmdGpu::ClipSpace::ZeroToW);
             r.clipper_control.zclip_near_disable.Assign(1);
             r.primitive_type = AmdGpu::PrimitiveType::RectList;
         },
         0x8, 0x11 | (1 << 5) | (1 << 7) | (1 << 8), 1},
        {"polygon mode disabled is Fill whatever the front mode",
         [](AmdGpu::Regs& r) {
             // The front mode counts only while polygon mode is enabled, so this Point still
             // yields Fill, 2 << 5.
             r.polygon_control.polygon_mode_front.Assign(AmdGpu::PolygonMode::Point);
             r.clipper_control.zclip_far_disable.Assign(1);
         },
         0x8, 0x4 | (2 << 5), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from zeroed registers, so nothing set by an earlier case carries over.
        Regs().reg_array.fill(0);
        Regs().primitive_type = AmdGpu::PrimitiveType::TriangleList;
        c.setup(Regs());
        // Set after the case's own setup, so these two key words are the same in each case.
        Regs().color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
        Regs().color_shader_mask.raw = 0xF0F0;
        const GraphicsPipelineKey& key = Refresh();
        EXPECT_EQ(WordAt(key, DepthWordAt), c.depth_word);
        EXPECT_EQ(WordAt(key, RasterWordAt), c.raster_word);
        // With no colour targets the overall sample count equals the depth count.
        EXPECT_EQ(Bytes(SamplesAt, 2), (std::vector<u8>{c.depth_samples, c.depth_samples}));
        EXPECT_EQ(WordAt(key, LogicOpAt), 0xCCu);
        EXPECT_EQ(WordAt(key, CbShaderMaskAt), 0xF0F0u);
        // Every refresh starts from zero bytes: nothing else is set without programs or targets.
        EXPECT_EQ(WordAt(key, 348), 0u);
        EXPECT_EQ(Bytes(330, 2), (std::vector<u8>{0, 0}));
    }
}

// Eight targets cover the format remaps: the first two columns go into the registers, the last
// three are what the key must hold. Formats without a direct counterpart are described by another
// number format plus a conversion, which the shader has to apply.
TEST_F(Keys, TargetDescriptionsRemapFormats) {
    struct Target {
        DataFormat format;
        u32 number_type;
        u32 data_format, num_format, num_conversion;
    };
    const Target targets[8] = {
        {DataFormat::Format11_11_10, 7, 6, 7, 0},     {DataFormat::Format5_5_5_1, 0, 17, 0, 0},
        {DataFormat::Format10_10_10_2, 0, 9, 0, 0},   {DataFormat::Format8_8_8_8, 6, 10, 9, 0},
        {DataFormat::Format32, 0, 4, 4, 6},           {DataFormat::Format16_16, 2, 5, 4, 1},
        {DataFormat::Format16_16_16_16, 3, 12, 5, 2}, {DataFormat::Format8, 7, 1, 4, 0},
    };
    for (u32 i = 0; i < 8; ++i) {
        state->BindTarget(i, targets[i].format, targets[i].number_type);
    }
    // One nibble per target, lowest first: target i gets i + 1, so a nibble taken from the wrong
    // target would show.
    Regs().color_export_format.raw = 0x87654321;
    Regs().color_buffers[3].info.comp_swap.Assign(AmdGpu::SwapMode::Alternate);
    // Target 0 scales by itself: src colour, min, dst colour.
    AmdGpu::BlendControl& blend = Regs().blend_control[0];
    blend.enable.Assign(1);
    blend.color_src_factor.Assign(AmdGpu::BlendFactor::SrcColor);
    blend.color_func.Assign(AmdGpu::BlendFunc::Min);
    blend.color_dst_factor.Assign(AmdGpu::BlendFactor::DstColor);
    // Target 1 gets the same blend word as target 0 but bypasses blending, so the self-scale bit
    // must appear for target 0 alone.
    Regs().blend_control[1].raw = blend.raw;
    Regs().color_buffers[1].info.blend_bypass.Assign(1);

    const GraphicsPipelineKey& key = Refresh();
    EXPECT_EQ(WordAt(key, NumColorAttachmentsAt), 0u) << "no fragment program: the entries keep their description";
    for (u32 i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const Target& t = targets[i];
        const u32 self_scale = i == 0 ? 1u << 17 : 0;
        // The word packs the data format from bit 0, number format from bit 6, conversion from bit
        // 10, export format from bit 13 and self-scale at bit 17. Target 4 is 4 | 4 << 6 | 6 << 10
        // | 5 << 13 = 0xB904.
        EXPECT_EQ(WordAt(key, ColorBuffersAt + 8 * i),
                  t.data_format | (t.num_format << 6) | (t.num_conversion << 10) | ((i + 1) << 13) | self_scale);
    }
    // Read from the low byte up, the selects are 6, 5, 4, 7, where 4 to 7 stand for R, G, B and A.
    EXPECT_EQ(WordAt(key, ColorBuffersAt + 8 * 3 + 4), 0x07040506u) << "B, G, R, A";
    EXPECT_EQ(WordAt(key, ColorBuffersAt + 8 + 4), 0x07060504u) << "R, G, B, A";
}

// The guest's write mask names shader components, while the key's mask names the channels of the
// host image, so each bit moves through the target's swizzle.
TEST_F(Keys, WrittenTargetsBlendAndMaskThroughTheSwizzle) {
    Fragment("fs_mrt0123");
    for (u32 i = 0; i < 4; ++i) {
        state->BindTarget(i, DataFormat::Format8_8_8_8);
    }
    Regs().color_buffers[0].info.comp_swap.Assign(AmdGpu::SwapMode::Alternate);
    // One nibble per target, lowest first. The digits read from target 3 down to target 0.
    Regs().color_target_mask.raw = 0xF'3'A'1; // target 0: red only; 1: G and A; 2: R and G; 3: all
    Regs().color_buffers[2].info.format.Assign(DataFormat::Format32); // R, 0, 0, 0
    // Targets 1 and 3 get the same blend word; only the bypass on target 3 makes their key entries
    // differ.
    Regs().blend_control[1].raw = 0x40000000 | 0x0504;
    Regs().blend_control[3].raw = 0x40000000 | 0x0504;
    Regs().color_buffers[3].info.blend_bypass.Assign(1);
    Regs().color_buffers[1].attrib.num_fragments_log2.Assign(0);

    const GraphicsPipelineKey& key = Refresh();
    EXPECT_EQ(WordAt(key, MrtMaskAt), 0b1111u);
    // The count is the highest written target plus one, here 3 + 1.
    EXPECT_EQ(WordAt(key, NumColorAttachmentsAt), 4u);
    // Bit 0 (red) moves to bit 2, since Alternate stores red in the third component.
    EXPECT_EQ(WordAt(key, WriteMasksAt + 0), 0b0100u) << "red through B, G, R, A writes blue";
    EXPECT_EQ(WordAt(key, WriteMasksAt + 4), 0b1010u);
    EXPECT_EQ(WordAt(key, WriteMasksAt + 8), 0b0011u) << "green selects Zero: it keeps its own bit";
    EXPECT_EQ(WordAt(key, WriteMasksAt + 12), 0b1111u);
    EXPECT_EQ(WordAt(key, BlendControlsAt + 4), 0x40000504u);
    EXPECT_EQ(WordAt(key, BlendControlsAt + 12), 0u) << "blend bypass";
    EXPECT_EQ(WordAt(key, BlendControlsAt + 0), 0u) << "blending off";
    EXPECT_EQ(Bytes(SamplesAt, 10), (std::vector<u8>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
}

// All ten sample bytes are compared. Without the needed device support every count is made equal,
// even those of unused slots; with it, each target keeps its own count and unused slots stay zero.
TEST_F(Keys, SampleCountsAreReconciledByMixedSampleSupport) {
    struct Case {
        const char* name;
        std::array<u32, 4> target_log2;
        int depth_log2; // -1: no depth buffer
        bool mixed_depth;
        bool mixed_any;
        std::vector<u8> samples; // num_samples, depth_samples, eight colour counts
    };
    // Depth raises the common count: 2-sample targets with 4-sample depth become 4 throughout.
    // Without depth, unequal targets fall to 1 unless mixed attachments are supported, which gives
    // an overall 2 with 1, 2, 1, 2 kept. In the last case mixed depth support does not help,
    // because the targets differ among themselves.
    const Case cases[] = {
        {"2-sample targets, 4-sample depth, no mixed samples", {1, 1, 1, 1}, 2, false, false,
         {4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
        {"the same with mixed depth samples", {1, 1, 1, 1}, 2, true, false, {4, 4, 2, 2, 2, 2, 0, 0, 0, 0}},
        {"equal targets without depth", {1, 1, 1, 1}, -1, false, false, {2, 1, 2, 2, 2, 2, 0, 0, 0, 0}},
        {"1 and 2 samples without depth, no mixed attachments", {0, 1, 0, 1}, -1, true, false,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"1 and 2 samples with mixed attachments", {0, 1, 0, 1}, -1, false, true, {2, 1, 1, 2, 1, 2, 0, 0, 0, 0}},
        {"1 and 2 samples with 4-sample depth", {0, 1, 0, 1}, 2, true, false, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
    };
    Fragment("fs_mrt0123");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the depth buffer of the previous case; a case with depth_log2 -1 relies on it.
        std::memset(static_cast<void*>(&Regs().depth_buffer), 0, sizeof(AmdGpu::DepthBuffer));
        if (c.depth_log2 >= 0) {
            Depth(static_cast<u32>(c.depth_log2));
        }
        for (u32 i = 0; i < 4; ++i) {
            state->BindTarget(i, DataFormat::Format8_8_8_8);
            // The colour count comes from the fragment count, again a logarithm.
            Regs().color_buffers[i].attrib.num_fragments_log2.Assign(c.target_log2[i]);
        }
        // Device answers are changed between refreshes of one selection, so the key memo has to
        // notice them as well as the registers.
        Cache().caps.mixed_depth_samples = c.mixed_depth;
        Cache().caps.mixed_any_samples = c.mixed_any;
        Refresh();
        EXPECT_EQ(Bytes(SamplesAt, 10), c.samples);
    }
}

TEST_F(Keys, ColourModeDisableLeavesEveryColourFieldZero) {
    Fragment("fs_mrt0123");
    Depth(1);
    // An object-motion address, a depth buffer and a fifth target are all present, yet the motion
    // choice must stay off once colour output is disabled.
    Shader::MotionVectors::positions_address = 0x1000;
    for (u32 i = 0; i < 5; ++i) {
        state->BindTarget(i, DataFormat::Format8_8_8_8);
        Regs().blend_control[i].raw = 0x40000504;
    }
    Regs().color_control.mode.Assign(AmdGpu::OperationMode::Disable);
    const GraphicsPipelineKey& key = Refresh();
    // 312 - 184 = 128 bytes: the target descriptions, blend words and write masks.
    EXPECT_EQ(Bytes(ColorBuffersAt, CbShaderMaskAt - ColorBuffersAt), std::vector<u8>(CbShaderMaskAt - ColorBuffersAt, 0));
    // The counts come from the depth buffer alone: a logarithm of 1 gives 2 samples, and the
    // colour counts stay zero.
    EXPECT_EQ(Bytes(SamplesAt, 10), (std::vector<u8>{2, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(Sel().motion);
    EXPECT_EQ(WordAt(key, MotionAt), 0u);
}

TEST_F(Keys, UnwrittenTargetsMatterOnlyFromTheAttachmentCountOn) {
    Fragment("fs_mrt2"); // mrt_mask 0b100: three attachments
    state->BindTarget(2, DataFormat::Format8_8_8_8);
    // Binds one extra target, takes the key and unbinds the target again, so the next call differs
    // from this one only in its own target.
    const auto key_with = [&](u32 target, DataFormat format) {
        state->BindTarget(target, format);
        // A copy, because the two keys compared later come from refreshes of the same selection.
        const GraphicsPipelineKey key = Refresh();
        std::memset(static_cast<void*>(&Regs().color_buffers[target]), 0, sizeof(AmdGpu::ColorBuffer));
        Regs().color_target_mask.raw &= ~(0xFu << (target * 4));
        return key;
    };
    // The fragment program's runtime information sees every bound target, so its permutation
    // (the stage hash) follows target 1 as well; the rest of the key does not.
    const auto past_stages = [](const GraphicsPipelineKey& key) {
        const auto* bytes = reinterpret_cast<const u8*>(&key);
        // The stage hashes fill the first 48 bytes, six of 8 bytes each; the comparison starts
        // after them.
        return std::vector<u8>(bytes + 48, bytes + sizeof(key));
    };
    const GraphicsPipelineKey below_a = key_with(1, DataFormat::Format8_8_8_8);
    const GraphicsPipelineKey below_b = key_with(1, DataFormat::Format16_16_16_16);
    // Target 2 is the only one written, which makes three attachments: 0, 1 and 2.
    EXPECT_EQ(WordAt(below_a, NumColorAttachmentsAt), 3u);
    EXPECT_EQ(past_stages(below_a), past_stages(below_b)) << "target 1 lies below the attachment count and is zeroed";
    EXPECT_EQ(WordAt(below_a, ColorBuffersAt + 8), 0u);
    const GraphicsPipelineKey beyond_a = key_with(5, DataFormat::Format8_8_8_8);
    const GraphicsPipelineKey beyond_b = key_with(5, DataFormat::Format16_16_16_16);
    EXPECT_NE(past_stages(beyond_a), past_stages(beyond_b)) << "target 5 keeps its description";
    // The low six bits are the data format, 10 for Format8_8_8_8. Target 5 lies past the three
    // attachments, so its description is not cleared.
    EXPECT_EQ(WordAt(beyond_a, ColorBuffersAt + 8 * 5) & 0x3F, 10u);
    EXPECT_NE(beyond_a.Hash(), beyond_b.Hash());
}

TEST_F(Keys, PatchControlPointsOnlyForTessellatedDraws) {
    Fragment("fs_mrt2");
    Regs().ls_hs_config.hs_input_control_points.Assign(3);
    Regs().stage_enable.raw = AmdGpu::VgtStages::LsHs;
    // Gives the three hardware stages of a tessellated draw a program each. Hull and vertex are
    // also preloaded under the software stage they play here: the vertex hardware stage runs the
    // evaluation program.
    for (const HwStage hw : {HwStage::Hull, HwStage::Vertex, HwStage::Local}) {
        const VAddr address = arena.Program("stage_end", 0x600 + static_cast<u32>(hw));
        state->SetProgram(hw, address);
        if (hw != HwStage::Local) {
            PreloadStage(0x600 + static_cast<u32>(hw), address, hw,
                         hw == HwStage::Hull ? SwStage::TessellationControl : SwStage::TessellationEval);
        }
    }
    Regs().stage_enable.raw = AmdGpu::VgtStages::Vs;
    // The control point register still says 3; without a hull stage the key must hold 0 all the
    // same. The vertex program is removed so that this refresh has no stage to look up there.
    Regs().vs_program.address.Assign(0);
    EXPECT_EQ(WordAt(Refresh(), 176), 0u) << "no hull stage";
    // Program registers hold the address divided by 256.
    Regs().vs_program.address.Assign(arena.Program("stage_end", 0x601) >> 8);
    Regs().stage_enable.raw = AmdGpu::VgtStages::LsHs;
    const GraphicsPipelineKey& key = Refresh();
    EXPECT_EQ(WordAt(key, 176), 3u);
    EXPECT_NE(key.stage_hashes[Index(SwStage::TessellationControl)], 0u);
}

// A repeated lookup whose runtime information comes from the key memo's record that its last
// search saw (the same serial) takes that search's permutation without comparing the bytes. Over
// changes of what the fragment and vertex records hold, and back, the command thread's lookups
// through the memos find what lookups without the key memo (bytes compared) find, and a record
// gets a new serial exactly when it is built again.
TEST_F(Keys, RuntimeRecordSerialsFollowEveryChangeOfTheRecords) {
    Fragment("fs_mrt0123");
    state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x300));
    for (u32 i = 0; i < 4; ++i) {
        state->BindTarget(i, DataFormat::Format8_8_8_8);
    }
    // The runtime records are compared as raw bytes, so a difference in a field that the key does
    // not reflect is found too.
    struct Result {
        GraphicsPipelineKey key;
        std::array<Shader::RuntimeInfo, 6> runtime_infos;
        bool operator==(const Result& other) const {
            return key == other.key &&
                   std::memcmp(runtime_infos.data(), other.runtime_infos.data(), sizeof(runtime_infos)) == 0;
        }
    };
    const auto refresh = [&] {
        EXPECT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
        return Result{Sel().graphics_key, Sel().runtime_infos};
    };
    // The reference answer: the same refresh on the same selection, with the records built anew
    // and not taken from the memo.
    const auto unmemoised = [&] { return WithoutKeyMemo(refresh); };
    // Record 0 belongs to the fragment stage and record 1 to the vertex stage, as the
    // indirect-draw check below relies on.
    const auto serials = [&] {
        return std::array<u64, 2>{Sel().key_memo.runtime[0].serial, Sel().key_memo.runtime[1].serial};
    };
    // Compiling is not a search, so the search memos are filled only by the second refresh.
    refresh(); // compiles
    const Result base = refresh();
    const std::array<u64, 2> base_serials = serials();
    EXPECT_NE(base_serials[0], 0u);
    EXPECT_NE(base_serials[1], 0u);
    EXPECT_NE(base_serials[0], base_serials[1]);
    EXPECT_TRUE(refresh() == base);
    EXPECT_EQ(serials(), base_serials) << "unchanged records keep their serials";

    struct Case {
        const char* name;
        void (*change)(AmdGpu::Regs&);
    };
    // Each change touches registers that the fragment or the vertex record is built from. Sample
    // coverage and clip distances need several registers set together before they have an effect.
    const Case cases[] = {
        {"interpolants", [](AmdGpu::Regs& r) { r.num_interp.Assign(2); }},
        {"a flat input", [](AmdGpu::Regs& r) { r.ps_inputs[0].flat_shade.Assign(1); }},
        {"sample coverage",
         [](AmdGpu::Regs& r) {
             r.ps_input_ena.sample_coverage_ena.Assign(1);
             r.ps_input_addr.sample_coverage_ena.Assign(1);
             r.aa_config.msaa_num_samples.Assign(2);
         }},
        {"depth export", [](AmdGpu::Regs& r) { r.depth_shader_control.z_export_enable.Assign(1); }},
        {"fragment float modes", [](AmdGpu::Regs& r) { r.ps_program.settings.dx10_clamp.Assign(1); }},
        {"clipping off", [](AmdGpu::Regs& r) { r.clipper_control.clip_disable.Assign(1); }},
        {"clip distances",
         [](AmdGpu::Regs& r) {
             r.vs_output_control.clip_distance_enable.Assign(0x3);
             r.vs_output_control.vs_out_ccdist0_enable.Assign(1);
         }},
        {"step rate", [](AmdGpu::Regs& r) { r.vgt_instance_step_rate_0 = 3; }},
        {"vertex float modes", [](AmdGpu::Regs& r) { r.vs_program.settings.dx10_clamp.Assign(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = std::make_unique<std::array<u32, AmdGpu::NumRegs>>(Regs().reg_array);
        c.change(Regs());
        const Result changed = refresh();
        // Compared as a pair: at least one of the two records must have been rebuilt, whichever
        // the change belongs to.
        EXPECT_NE(serials(), base_serials) << "a record built again";
        const std::array<u64, 2> changed_serials = serials();
        EXPECT_TRUE(refresh() == changed) << "found again through the memos";
        EXPECT_EQ(serials(), changed_serials);
        // The order matters: this lookup compares bytes, and the one after it goes back to the
        // memos, which must still lead to the same permutation.
        EXPECT_TRUE(unmemoised() == changed);
        EXPECT_TRUE(refresh() == changed) << "after a search that compared bytes";
        Regs().reg_array = *saved;
        // The first refresh rebuilds the records for the restored registers; the second is
        // answered from them.
        EXPECT_TRUE(refresh() == base);
        EXPECT_TRUE(refresh() == base);
        EXPECT_TRUE(unmemoised() == base);
    }
    // The draw parameters are the vertex record's alone.
    refresh();
    const std::array<u64, 2> settled = serials();
    // These parameters are not registers, so comparing register words would miss the change. Only
    // the vertex record depends on them, and the fragment serial must stay.
    Sel().draw_indirect_params = {.vertex_sgpr_offset = 0x4C + 4, .instance_sgpr_offset = 0x4C + 5, .is_indirect = true};
    const Result indirect = refresh();
    EXPECT_EQ(serials()[0], settled[0]);
    EXPECT_NE(serials()[1], settled[1]);
    EXPECT_TRUE(refresh() == indirect);
    EXPECT_TRUE(unmemoised() == indirect);
    Sel().draw_indirect_params = {};
    EXPECT_TRUE(refresh() == base);
}

// A key register that neither runtime record reads (a blend word), changed and set back, builds
// both records again: equal bytes under new serials. The programs' search memos take the new
// serials at the first lookup that finds the bytes equal, so the lookups after it compare serials
// alone; switched off, the memos keep the serials they were searched with. Either way the lookups
// find what they found before.
TEST_F(Keys, PermutationMemosTakeTheSerialOfEqualRuntimeRecords) {
    Fragment("fs_mrt0123", 0x200);
    state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x300));
    for (u32 i = 0; i < 4; ++i) {
        state->BindTarget(i, DataFormat::Format8_8_8_8);
    }
    const auto refresh = [&] {
        EXPECT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
        return Sel().graphics_key;
    };
    const auto records = [&] {
        return std::array<u64, 2>{Sel().key_memo.runtime[0].serial, Sel().key_memo.runtime[1].serial};
    };
    // The serial that each program's last search was answered for; equal to the record's serial,
    // it lets the next lookup skip the byte comparison.
    const auto searched = [&] {
        return std::array<u64, 2>{Cache().programs.Map().at(0x200)->memo.runtime_serial,
                                  Cache().programs.Map().at(0x300)->memo.runtime_serial};
    };
    refresh(); // compiles
    const GraphicsPipelineKey base = refresh();
    ASSERT_EQ(searched(), records());
    // Runs once with adoption on and once with it switched off.
    for (const bool adopt : {true, false}) {
        SCOPED_TRACE(adopt ? "adopting" : "switched off");
        const u64 off = AmdGpu::ToggleBit(AmdGpu::OptSearchSerialAdopt);
        if (!adopt) {
            runtime_disabled_optimizations.fetch_or(off);
        }
        const std::array<u64, 2> before = searched();
        const u32 blend = Regs().blend_control[0].raw;
        // Two refreshes with a different blend word rebuild both records twice. In the end their
        // bytes equal the first ones, while their serials are new.
        Regs().blend_control[0].raw = 0x40000504;
        refresh();
        Regs().blend_control[0].raw = blend;
        EXPECT_TRUE(refresh() == base);
        const std::array<u64, 2> rebuilt = records();
        EXPECT_NE(rebuilt[0], before[0]);
        EXPECT_NE(rebuilt[1], before[1]);
        // With adoption the memos move to the new serials; without it they keep the old ones, and
        // each lookup compares bytes again.
        EXPECT_EQ(searched(), adopt ? rebuilt : before);
        EXPECT_TRUE(refresh() == base);
        EXPECT_EQ(records(), rebuilt);
        EXPECT_TRUE(WithoutKeyMemo(refresh) == base);
        // Clears only the adoption bit; in the first round it was not set and this changes
        // nothing.
        runtime_disabled_optimizations.fetch_and(~off);
        // Whatever the memos hold, the next lookups find the same permutations.
        EXPECT_TRUE(refresh() == base);
    }
    // One module per program after all rounds: no lookup mistook equal records for new ones.
    EXPECT_EQ(Cache().programs.Map().at(0x200)->modules.size(), 1u) << "no new permutation";
    EXPECT_EQ(Cache().programs.Map().at(0x300)->modules.size(), 1u);
}

TEST_F(Keys, RuntimeRecordsWrittenOutsideARefreshAreTakenAgain) {
    Fragment("fs_mrt0123");
    state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x300));
    for (u32 i = 0; i < 4; ++i) {
        state->BindTarget(i, DataFormat::Format8_8_8_8);
    }
    using Records = std::array<Shader::RuntimeInfo, 6>;
    const auto same = [](const Records& a, const Records& b) {
        return std::memcmp(a.data(), b.data(), sizeof(Records)) == 0;
    };
    const auto refresh = [&] {
        EXPECT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
        return Sel().runtime_infos;
    };
    const auto unmemoised = [&] { return WithoutKeyMemo(refresh); };
    refresh(); // compiles
    const Records base = refresh();
    ASSERT_TRUE(same(refresh(), base));
    ASSERT_TRUE(same(unmemoised(), base));
    // The refresh before it ran without the memo, so this one brings the memo back into use before
    // the entries are disturbed.
    refresh();
    // The entries BuildRuntimeInfo hands out are the caller's to change; the memo's records are
    // unchanged, so the next refresh takes them again.
    for (const auto& [hw, sw] : {std::pair{HwStage::Fragment, SwStage::Fragment}, std::pair{HwStage::Vertex, SwStage::Vertex}}) {
        SCOPED_TRACE(static_cast<u32>(sw));
        // Returns a reference to the selection's own entry for the stage, so the Initialize below
        // overwrites what the last refresh left there.
        Shader::RuntimeInfo& entry = Cache().programs.BuildRuntimeInfo(Sel(), hw, sw);
        entry.Initialize(hw, sw);
        // Makes sure the entry really changed; otherwise the checks after it would prove nothing.
        ASSERT_FALSE(same(Sel().runtime_infos, base));
        // The registers have not changed, so the memo holds. The refresh must still copy the
        // record out again and not assume that the selection's entry is intact.
        EXPECT_TRUE(same(refresh(), base));
        EXPECT_TRUE(same(refresh(), base));
    }
    EXPECT_TRUE(same(unmemoised(), base));
    EXPECT_TRUE(same(refresh(), base));
}

TEST_F(Keys, WorkersPrepareOnlyWhatTheCommandThreadCompiled) {
    Fragment("fs_mrt0123");
    state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x700));
    for (u32 i = 0; i < 4; ++i) {
        state->BindTarget(i, DataFormat::Format8_8_8_8);
    }
    Vulkan::PrepWorker worker;
    Vulkan::PipelineSelection worker_sel;
    // A selection with a worker looks programs up but does not compile them; a missing one sets
    // the worker's failed flag and the refresh returns false.
    worker_sel.worker = &worker;
    // The worker reads a copy of the registers, so the change made to the copy below does not
    // touch the command thread's state.
    const auto snapshot = std::make_unique<AmdGpu::Regs>(Regs());
    worker_sel.regs = snapshot.get();
    EXPECT_FALSE(Cache().PrepareGraphicsPipeline(worker_sel)) << "nothing compiled yet";
    EXPECT_TRUE(worker.failed);
    EXPECT_TRUE(Cache().programs.Map().empty()) << "workers never compile";

    // The command thread compiles both programs here; the same worker selection can then find
    // them.
    const GraphicsPipelineKey expected = Refresh();
    // The flag and the stage list outlast an attempt, so they are cleared before the next one.
    worker.failed = false;
    worker.stages.clear();
    ASSERT_TRUE(Cache().PrepareGraphicsPipeline(worker_sel));
    EXPECT_TRUE(worker_sel.graphics_key == expected);
    // One entry each for the fragment and the vertex program.
    EXPECT_EQ(worker.stages.size(), 2u);

    // Tessellated draws are left to the command thread.
    snapshot->stage_enable.raw = AmdGpu::VgtStages::LsHs;
    worker.stages.clear();
    EXPECT_FALSE(Cache().PrepareGraphicsPipeline(worker_sel));
    EXPECT_TRUE(worker.stages.empty());
}

// A repeated lookup answers from the words its last search read (runtime information, binding
// start, program base, flat user data); a change of any of them searches again.
TEST_F(Keys, RepeatedLookupsSearchAgainWhenAWordTheyReadChanges) {
    Fragment("fs_mrt2");
    state->SetProgram(HwStage::Vertex, arena.Program("vs_buffer", 0x300));
    state->BindTarget(2, DataFormat::Format8_8_8_8);
    state->SetVertexBuffer(640);
    const GraphicsPipelineKey first = Refresh();
    // The map owns programs through unique_ptr, so this reference stays good while permutations
    // are added.
    const Vulkan::Program& vs = *Cache().programs.Map().at(0x300);
    EXPECT_FALSE(vs.memo.valid) << "a compilation is no search";
    EXPECT_TRUE(Refresh() == first);
    EXPECT_TRUE(vs.memo.valid);
    EXPECT_TRUE(Refresh() == first) << "answered by the memo";

    struct Case {
        const char* name;
        void (*change)(AmdGpu::Regs&);
    };
    // The first case changes a word of the buffer descriptor in user data, the second changes the
    // runtime information; each needs a vertex permutation of its own.
    const Case cases[] = {
        {"buffer stride (flat user data)", [](AmdGpu::Regs& r) { r.vs_program.user_data[9] = 32u << 16; }},
        {"clipping off (runtime information)", [](AmdGpu::Regs& r) { r.clipper_control.clip_disable.Assign(1); }},
    };
    const u32 vertex = Index(SwStage::Vertex);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = std::make_unique<std::array<u32, AmdGpu::NumRegs>>(Regs().reg_array);
        c.change(Regs());
        const u64 changed = Refresh().stage_hashes[vertex];
        EXPECT_NE(changed, first.stage_hashes[vertex]);
        EXPECT_EQ(Refresh().stage_hashes[vertex], changed) << "the new permutation, found again";
        Regs().reg_array = *saved;
        EXPECT_TRUE(Refresh() == first);
    }
    // The original permutation and one for each case. Restoring the registers finds the first
    // again and compiles nothing.
    EXPECT_EQ(vs.modules.size(), 3u);
}

/// What one key refresh of a worker's selection produced: its answer, key, motion choice and
/// runtime information of every stage.
struct RefreshResult {
    // Part of the comparison, so a refresh that fails must fail both with the memo and without it.
    bool ok;
    bool motion;
    GraphicsPipelineKey key;
    std::array<Shader::RuntimeInfo, 6> runtime_infos;

    bool operator==(const RefreshResult& other) const {
        return ok == other.ok && motion == other.motion && key == other.key &&
               std::memcmp(runtime_infos.data(), other.runtime_infos.data(), sizeof(runtime_infos)) == 0;
    }
};

/// Every register word, flipped in turn, refreshed through a warm key memo and without one: both
/// give the same key, motion choice and runtime information. A word the memo does not compare but
/// the refresh reads would hand back the previous decisions. Workers' selections never compile,
/// so any register value is safe to refresh.
void ExpectMemoFollowsEveryRegisterWord(Vulkan::PipelineCache& cache, AmdGpu::Regs& regs) {
    // Both selections share one worker and one register file. The memoised one is refreshed with
    // the key memo on, the plain one only with it off, so the plain result does not depend on
    // earlier refreshes.
    Vulkan::PrepWorker worker;
    Vulkan::PipelineSelection memoised;
    Vulkan::PipelineSelection plain;
    memoised.worker = &worker;
    plain.worker = &worker;
    memoised.regs = &regs;
    plain.regs = &regs;
    const auto refresh = [&](Vulkan::PipelineSelection& sel) {
        // A failure or stage list left by one flipped word must not affect the next refresh.
        worker.stages.clear();
        worker.failed = false;
        RefreshResult result{};
        result.ok = Vulkan::RefreshGraphicsKey(cache.programs, sel);
        result.motion = sel.motion;
        result.key = sel.graphics_key;
        result.runtime_infos = sel.runtime_infos;
        return result;
    };
    const auto unmemoised = [&] { return WithoutKeyMemo([&] { return refresh(plain); }); };
    const RefreshResult base = refresh(memoised);
    ASSERT_TRUE(base.ok);
    ASSERT_TRUE(refresh(memoised) == base) << "the memo's answer for unchanged words";
    ASSERT_TRUE(unmemoised() == base);
    // Program addresses are the stage lookup's, never memoised; a flipped one is unreadable and
    // spends the process's few warnings about unreadable programs.
    const auto is_program_address = [&](u32 word) {
        for (const HwStage stage : {HwStage::Fragment, HwStage::Vertex, HwStage::Geometry, HwStage::Export,
                                    HwStage::Hull, HwStage::Local}) {
            // The address takes two consecutive words; its place in the register file is found by
            // pointer distance, so no offsets are written down here.
            const auto* address = reinterpret_cast<const u32*>(&Vulkan::GraphicsProgramOf(regs, stage).address);
            const auto first = static_cast<u32>(address - regs.reg_array.data());
            if (word == first || word == first + 1) {
                return true;
            }
        }
        return false;
    };
    u32 differing = 0;
    for (u32 word = 0; word < AmdGpu::NumRegs; ++word) {
        if (is_program_address(word)) {
            continue;
        }
        // Without this step the memo could still hold the previous flipped word, and the next
        // change would be measured from the wrong state.
        refresh(memoised); // the memo holds the base words
        const u32 saved = regs.reg_array[word];
        // All 32 bits are flipped, so whichever fields the word holds, they change.
        regs.reg_array[word] = ~saved;
        const RefreshResult with_memo = refresh(memoised);
        const RefreshResult without = unmemoised();
        // Restored before the check, so a failing word is reported and the loop goes on from the
        // base state.
        regs.reg_array[word] = saved;
        EXPECT_TRUE(with_memo == without) << fmt::format("register {:#x}", word);
        // Counts words that changed the result. If none did, the comparison would pass without
        // testing anything.
        differing += with_memo == base ? 0 : 1;
    }
    EXPECT_GT(differing, 0u) << "no register moved the key";
    EXPECT_TRUE(refresh(memoised) == base);
}

TEST_F(Keys, KeyMemoFollowsEveryRegisterWordTheRefreshReads) {
    Fragment("fs_mrt0123");
    state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x300));
    Depth(0);
    for (u32 i = 0; i < 4; ++i) {
        state->BindTarget(i, DataFormat::Format8_8_8_8);
        Regs().blend_control[i].raw = 0x40000504;
    }
    Refresh(); // compiles both stages for the workers' lookups
    ExpectMemoFollowsEveryRegisterWord(Cache(), Regs());

    // Registers read only under others: sample coverage, interpolants, clip distances, user clip
    // planes, vertex outputs, a stencil buffer, polygon modes.
    Regs().ps_input_ena.sample_coverage_ena.Assign(1);
    Regs().ps_input_addr.sample_coverage_ena.Assign(1);
    Regs().ps_input_ena.persp_center_ena.Assign(1);
    Regs().ps_input_addr.persp_center_ena.Assign(1);
    Regs().num_interp.Assign(3);
    Regs().vs_output_control.clip_distance_enable.Assign(0x3);
    Regs().vs_output_control.vs_out_ccdist0_enable.Assign(1);
    Regs().vs_output_control.vs_out_misc_enable.Assign(1);
    Regs().vs_output_control.use_vtx_point_size.Assign(1);
    Regs().clipper_control.user_clip_plane_enable.Assign(1);
    Regs().polygon_control.enable_polygon_mode.Assign(1);
    Regs().depth_buffer.stencil_read_base = 0x200;
    Regs().depth_buffer.stencil_info.format.Assign(AmdGpu::StencilFormat::Stencil8);
    // The new settings select other permutations, which the command thread must compile first
    // because the workers' selections cannot.
    Refresh();
    ExpectMemoFollowsEveryRegisterWord(Cache(), Regs());
}

// The memo compares its words range by range in wide chunks, overlapping at a range's end: each
// register word, flipped in turn, must count as a change exactly when the memo copies it.
TEST(KeyMemoWords, EveryCopiedWordAndNoOtherCountsAsAChange) {
    const auto regs = std::make_unique<AmdGpu::Regs>();
    for (u32 word = 0; word < AmdGpu::NumRegs; ++word) {
        // The multiplier gives neighbouring words different values, so comparing a register with
        // the memo word next to it would be noticed.
        regs->reg_array[word] = word * 0x9E3779B9u;
    }
    const auto memo = std::make_unique<Vulkan::KeyMemo>();
    // Holds does two things on a mismatch: it answers false and copies the registers' words into
    // the memo.
    ASSERT_FALSE(memo->Holds(*regs, 0)) << "a new memo takes the words";
    // Set by hand, as no refresh runs here to mark the memo's decisions as made.
    memo->valid = true;
    ASSERT_TRUE(memo->Holds(*regs, 0));
    u32 copied = 0;
    for (u32 word = 0; word < AmdGpu::NumRegs; ++word) {
        const u32 saved = regs->reg_array[word];
        // The lowest and the highest bit, to catch a comparison that looks at only part of a word.
        for (const u32 flip : {1u, 0x80000000u}) {
            regs->reg_array[word] = saved ^ flip;
            // A fresh memo copies the flipped registers; if its words differ from the first
            // memo's, the flipped word is one that the memo copies. This finds the expected answer
            // without a second list of registers.
            const auto fresh = std::make_unique<Vulkan::KeyMemo>();
            fresh->Holds(*regs, 0);
            const bool copies = fresh->words != memo->words;
            // Counted for one of the two flips only, so each word counts once against NumWords.
            copied += copies && flip == 1 ? 1 : 0;
            for (const bool wide : {false, true}) {
                EXPECT_EQ(Vulkan::KeyMemoWordsEqual(*regs, *memo, wide), !copies)
                    << fmt::format("register {:#x}, bit {:#x}, {} chunks", word, flip, wide ? "wide" : "narrow");
            }
        }
        regs->reg_array[word] = saved;
    }
    EXPECT_EQ(copied, Vulkan::KeyMemo::NumWords);
    EXPECT_TRUE(memo->Holds(*regs, 0));
    // The second argument stands for the device answers: equal registers are not enough when these
    // differ.
    EXPECT_FALSE(memo->Holds(*regs, 1)) << "other device answers";
}

// The last pipeline's key is compared in 16- or 32-byte chunks: any bit of any byte flipped is a
// different key, in both, as the key's operator== says.
TEST(KeyBytes, EveryBitOfEveryByteCountsInBothChunkSizes) {
    GraphicsPipelineKey a;
    a.Clear();
    auto* const bytes = reinterpret_cast<u8*>(&a);
    for (u32 i = 0; i < sizeof(a); ++i) {
        // 37 is odd, so any 256 consecutive bytes get distinct values, and comparing a chunk at
        // the wrong offset would show.
        bytes[i] = static_cast<u8>(i * 37 + 11);
    }
    GraphicsPipelineKey b = a;
    for (const bool wide : {false, true}) {
        EXPECT_TRUE(Vulkan::SameKeyBytes(a, b, wide));
    }
    // The form without a width chooses the chunk size itself and must agree with both explicit
    // ones.
    EXPECT_TRUE(Vulkan::SameKeyBytes(a, b));
    auto* const other = reinterpret_cast<u8*>(&b);
    for (u32 i = 0; i < sizeof(b); ++i) {
        for (const u8 flip : {u8{1}, u8{0x80}}) {
            other[i] ^= flip;
            // Asserts that the flip makes a different key by the key's own operator, the reference
            // for the chunked comparisons.
            ASSERT_FALSE(a == b);
            for (const bool wide : {false, true}) {
                EXPECT_FALSE(Vulkan::SameKeyBytes(a, b, wide))
                    << fmt::format("byte {}, bit {:#x}, {} chunks", i, flip, wide ? "wide" : "narrow");
            }
            EXPECT_FALSE(Vulkan::SameKeyBytes(a, b));
            // The same flip again restores the byte, so exactly one bit differs in each round.
            other[i] ^= flip;
        }
    }
    EXPECT_TRUE(Vulkan::SameKeyBytes(a, b));
}

// A search memo's resource-table words are compared in 16-byte chunks and a word-wise rest: at
// every length, any bit of any word flipped is a difference, and no word past the length counts.
TEST(SearchMemoWords, EveryBitOfEveryWordCountsAtEveryLength) {
    std::array<u32, 13> a{};
    for (u32 i = 0; i < a.size(); ++i) {
        a[i] = 0x9E3779B9u * (i + 1);
    }
    // Lengths 0 to 12 cover no chunk at all, one to three chunks of four words, and rests of one
    // to three words. The array has 13 words, so b[count] exists even at length 12.
    for (size_t count = 0; count < a.size(); ++count) {
        std::array<u32, 13> b = a;
        // The word just past the length differs, which must not count; it is put back before the
        // words inside are tested.
        b[count] ^= 1; // past the length
        EXPECT_TRUE(Vulkan::SameWords(a.data(), b.data(), count)) << count;
        b[count] ^= 1;
        for (size_t i = 0; i < count; ++i) {
            for (const u32 flip : {1u, 0x80000000u}) {
                b[i] ^= flip;
                EXPECT_FALSE(Vulkan::SameWords(a.data(), b.data(), count))
                    << fmt::format("length {}, word {}, bit {:#x}", count, i, flip);
                b[i] ^= flip;
            }
        }
    }
}

TEST_F(Keys, KeyMemoFollowsTheDeviceAnswersItsDecisionsRead) {
    Fragment("fs_mrt0123");
    state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x300));
    // 4-sample depth over a single-sample target, so the target's count depends on whether mixed
    // samples are supported.
    Depth(2);
    state->BindTarget(0, DataFormat::Format8_8_8_8);
    // The vertex record has to emulate this clip space when the device lacks depth clip control,
    // so the capability shows up in the record.
    Regs().clipper_control.clip_space.Assign(AmdGpu::ClipSpace::MinusWToW);
    Cache().caps.mixed_depth_samples = false;
    Cache().caps.depth_clip_control = true;
    const GraphicsPipelineKey reconciled = Refresh();
    // A copy, since the next refresh overwrites the selection's entry.
    const Shader::RuntimeInfo vertex = Sel().runtime_infos[Index(SwStage::Vertex)];
    EXPECT_EQ(reconciled.color_samples[0], 4u) << "the target takes the depth buffer's samples";
    // Only device answers change here, no register; a memo that compared registers alone would
    // return the old key and record.
    Cache().caps.mixed_depth_samples = true;
    Cache().caps.depth_clip_control = false;
    EXPECT_EQ(Refresh().color_samples[0], 1u) << "mixed samples keep the target's own";
    EXPECT_NE(Sel().runtime_infos[Index(SwStage::Vertex)].hw.vs.emulate_depth_negative_one_to_one,
              vertex.hw.vs.emulate_depth_negative_one_to_one);
}

// A refresh reads each program's header again, where its last one was, both programs' in one
// gathered read; the bytes decide, never what was read before: a new hash in place, a header the
// leading literal move now names elsewhere, a new length, for either program while the other
// stays.
TEST_F(Keys, ProgramHeadersAreReadAgainWhereverTheProgramNamesThem) {
    struct Case {
        HwStage stage;
        const char* program;
        const char* other;
        u64 hash;
    };
    const Case cases[] = {
        {HwStage::Fragment, "fs_mrt0123", "vs_position", 0x200},
        {HwStage::Vertex, "vs_position", "fs_mrt0123", 0x300},
    };
    state->BindTarget(0, DataFormat::Format8_8_8_8);
    for (const Case& c : cases) {
        SCOPED_TRACE(Shader::HwStageShortName(c.stage));
        const std::vector<u32> words = PipelineCacheTest::Programs().at(c.program);
        // Room for the program, for a header moved a few words further, and some to spare.
        const u64 room = (words.size() + 16) * 4 + 2 * sizeof(AmdGpu::BinaryInfo);
        const std::vector<u8> zeros(room, 0);
        // Reserves the space once. The test then rewrites the program at this address, so the
        // program register stays the same while the bytes behind it change.
        const VAddr at = arena.Data(zeros.data(), room);
        const auto place = [&](u64 header_dword, u64 hash, u32 length) {
            std::vector<u32> program = words;
            // The literal names the header at dword (literal + 1) * 2, so a header at dword 10 is
            // stored as 4.
            program[1] = static_cast<u32>((header_dword - 2) / 2);
            // Clears the earlier header, so a read at the old place cannot find a valid one.
            std::memset(reinterpret_cast<void*>(at), 0, room);
            std::memcpy(reinterpret_cast<void*>(at), program.data(), program.size() * 4);
            AmdGpu::BinaryInfo info{};
            std::memcpy(info.signature.data(), AmdGpu::BinaryInfo::Signature.data(), info.signature.size());
            info.length.Assign(length);
            info.shader_hash = hash;
            std::memcpy(reinterpret_cast<void*>(at + header_dword * 4), &info, sizeof(info));
        };
        // Rounded up to an even dword, as the literal can name only even ones: 7 words put the
        // header at 8, and 8 words also at 8.
        const u64 header_dword = (words.size() + 1) & ~u64{1};
        const u32 length = static_cast<u32>(words.size() * 4);
        place(header_dword, c.hash, length);
        const HwStage other = c.stage == HwStage::Fragment ? HwStage::Vertex : HwStage::Fragment;
        // The other stage's program stays in place throughout, under a hash of its own, to show
        // that rereading one header does not disturb the other.
        state->SetProgram(other, arena.Program(c.other, 0x400 + c.hash));
        state->SetProgram(c.stage, at);
        const u32 sw = Index(c.stage == HwStage::Fragment ? SwStage::Fragment : SwStage::Vertex);
        const u32 other_sw = Index(c.stage == HwStage::Fragment ? SwStage::Vertex : SwStage::Fragment);
        // The stage hash combines the program's hash with the permutation index, 0 for the first
        // one compiled.
        EXPECT_EQ(Refresh().stage_hashes[sw], HashCombine(c.hash, 0));
        EXPECT_EQ(Refresh().stage_hashes[sw], HashCombine(c.hash, 0)) << "read where the hint says";
        EXPECT_EQ(Sel().graphics_key.stage_hashes[other_sw], HashCombine(0x400 + c.hash, 0));

        place(header_dword, c.hash + 1, length);
        EXPECT_EQ(Refresh().stage_hashes[sw], HashCombine(c.hash + 1, 0)) << "a new hash in place";
        // Four dwords further, with the literal patched to match. The place remembered from the
        // last read now holds zeros.
        place(header_dword + 4, c.hash + 2, length);
        EXPECT_EQ(Refresh().stage_hashes[sw], HashCombine(c.hash + 2, 0)) << "the header moved";
        EXPECT_EQ(Refresh().stage_hashes[sw], HashCombine(c.hash + 2, 0)) << "read where it moved to";
        // A new length is checked readable as a whole: here it reaches past the mapped window.
        place(header_dword + 4, c.hash + 2, 2u << 20);
        EXPECT_FALSE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
        place(header_dword + 4, c.hash + 2, length);
        // A failed refresh must leave nothing behind: with the length put back, the same program
        // is found again.
        EXPECT_EQ(Refresh().stage_hashes[sw], HashCombine(c.hash + 2, 0));
        EXPECT_EQ(Sel().graphics_key.stage_hashes[other_sw], HashCombine(0x400 + c.hash, 0));
    }
}

// The last key looked up skips the hash and the probe; emptying the map forgets it.
TEST_F(Keys, TheLastPipelineIsForgottenWhenTheMapLosesEntries) {
    Fragment("fs_mrt2");
    state->SetProgram(HwStage::Vertex, arena.Program("vs_buffer", 0x300));
    state->BindTarget(2, DataFormat::Format8_8_8_8);
    state->SetVertexBuffer(640);
    Vulkan::GraphicsPipeline* const first = Cache().GetGraphicsPipeline({});
    ASSERT_NE(first, nullptr);
    // The same key again: the remembered pipeline is returned.
    EXPECT_EQ(Cache().GetGraphicsPipeline({}), first);
    // Destroys the pipelines. The remembered pointer now dangles and must not be returned.
    Cache().graphics_pipelines.clear();
    Vulkan::GraphicsPipeline* const second = Cache().GetGraphicsPipeline({});
    ASSERT_NE(second, nullptr);
    // Checked by the map's size and not by comparing pointers, because the new pipeline may be
    // placed at the freed address.
    EXPECT_EQ(Cache().graphics_pipelines.size(), 1u) << "created again, not the destroyed one";
    EXPECT_EQ(Cache().graphics_pipelines.at(Sel().graphics_key).get(), second);
    EXPECT_EQ(Cache().GetGraphicsPipeline({}), second);
}

/// The stages keep the programs they found; a map that lost entries is probed again. The lost
/// programs are kept alive here, so that a new program never takes a lost one's address.
TEST_F(Keys, StagesFindTheirProgramsAgainWhenTheProgramMapLosesEntries) {
    using ProgramMap = Vulkan::ProgramMap;
    using Held = std::vector<std::unique_ptr<Vulkan::Program>>;
    Fragment("fs_mrt2");
    state->SetProgram(HwStage::Vertex, arena.Program("vs_buffer", 0x300));
    state->BindTarget(2, DataFormat::Format8_8_8_8);
    state->SetVertexBuffer(640);
    const u32 vertex = Index(SwStage::Vertex);
    const u32 fragment = Index(SwStage::Fragment);
    Refresh(); // compiles
    // The first refresh compiles the programs; the later ones let each stage remember the program
    // it found.
    Refresh(); // keeps what it found
    Refresh();
    ASSERT_EQ(Sel().infos[vertex], &Cache().programs.Map().at(0x300)->info);

    struct Case {
        const char* what;
        void (*drop)(ProgramMap&, Held&);
    };
    // Each way of losing entries must make the stages give up what they remember. The owners are
    // moved to held first, so the old programs stay alive while the map loses them.
    const Case cases[] = {
        {"clear", [](ProgramMap& map, Held& held) {
             for (auto it = map.begin(); it != map.end(); ++it) {
                 held.push_back(std::move(it.value()));
             }
             map.clear();
         }},
        {"erase by hash", [](ProgramMap& map, Held& held) {
             held.push_back(std::move(map.at(0x300)));
             map.erase(u64{0x300});
         }},
        {"erase at a position", [](ProgramMap& map, Held& held) {
             held.push_back(std::move(map.at(0x300)));
             map.erase(map.find(0x300));
         }},
        {"swap", [](ProgramMap& map, Held& held) {
             ProgramMap other;
             // After the swap the cache's map is empty and the local one holds the old entries.
             map.swap(other);
             for (auto it = other.begin(); it != other.end(); ++it) {
                 held.push_back(std::move(it.value()));
             }
         }},
    };
    Held held;
    // The cases run one after another on the same cache; each starts with the programs that the
    // refreshes of the previous case created.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.drop(Cache().programs.Map(), held);
        Refresh();
        ASSERT_EQ(Cache().programs.Map().count(0x300), 1u) << "created again";
        // The old program is still alive in held, so an equal address means that the stage really
        // took the new one.
        EXPECT_EQ(Sel().infos[vertex], &Cache().programs.Map().at(0x300)->info);
        EXPECT_EQ(Sel().infos[fragment], &Cache().programs.Map().at(0x200)->info);
        Refresh();
        EXPECT_EQ(Sel().infos[vertex], &Cache().programs.Map().at(0x300)->info) << "the new program, kept";
        EXPECT_EQ(Sel().infos[fragment], &Cache().programs.Map().at(0x200)->info);
    }
}

class Motion : public Keys {
protected:
    void SetUp() override {
        Keys::SetUp();
        // A skip in the base SetUp returns only from the base. Without this check the lines below
        // would go on with a fixture that was not set up.
        if (IsSkipped()) {
            return;
        }
        // A nonzero address makes object motion active; the base TearDown clears it again.
        Shader::MotionVectors::positions_address = 0x10000;
        state->MotionDraw(arena, 640);
    }
    void SetBufferSize(u32 bytes) { state->SetVertexBuffer(bytes); }
};

TEST_F(Motion, VertexBufferSizesSelectObjectMotion) {
    // Both accepted sizes lie between rejected ones, so the choice is not a simple threshold: 80
    // and 160 are refused around 144, and 864 above 640.
    const std::pair<u32, bool> sizes[] = {{864, false}, {640, true},  {144, true},
                                          {160, false}, {80, false},  {16400, false}};
    for (const auto& [size, selected] : sizes) {
        SCOPED_TRACE(size);
        SetBufferSize(size);
        const GraphicsPipelineKey& key = Refresh();
        EXPECT_EQ(Sel().motion, selected);
        EXPECT_EQ(WordAt(key, MotionAt), selected ? 1u : 0u);
        // The motion output goes to target 7, so bit 7 joins the four written targets: 0xF | 0x80
        // = 0x8F. The attachment count then becomes 8, although targets 4 to 6 are not written.
        EXPECT_EQ(WordAt(key, MrtMaskAt), selected ? 0x8Fu : 0xFu);
        EXPECT_EQ(WordAt(key, NumColorAttachmentsAt), selected ? 8u : 4u);
        if (selected) {
            // The low ten bits hold data format 14 and number format 7.
            EXPECT_EQ(WordAt(key, ColorBuffersAt + 8 * 7) & 0x3FF, 14u | (7u << 6)) << "four floats";
            EXPECT_EQ(WordAt(key, ColorBuffersAt + 8 * 7 + 4), 0x07060504u);
            EXPECT_EQ(WordAt(key, WriteMasksAt + 4 * 7), 0xFu);
            // Byte 320 + 2 + 7 = 329, the colour count of target 7, the last of the ten.
            EXPECT_EQ(Bytes(SamplesAt + 2 + 7, 1), std::vector<u8>{1});
            EXPECT_TRUE(Sel().runtime_infos[Index(SwStage::Vertex)].hw.vs.motion_vectors);
            EXPECT_TRUE(Sel().runtime_infos[Index(SwStage::Fragment)].hw.fs.motion_vectors);
        }
    }
    // The motion permutations are separate modules of the same programs.
    EXPECT_EQ(Cache().programs.Map().at(0x300)->modules.size(), 2u);
}

TEST_F(Motion, KeyMemoFollowsEveryRegisterWordOfAMotionDraw) {
    ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Sel()));
    // The fixture's draw must really select motion here, or the walk over the registers would only
    // repeat the ordinary one.
    ASSERT_TRUE(Sel().motion);
    ExpectMemoFollowsEveryRegisterWord(Cache(), Regs());
}

TEST_F(Motion, OnlyCandidateDrawsAreConsidered) {
    SetBufferSize(640);
    // Shows that the unchanged draw is selected, so each refusal below is due to the one thing its
    // case changes.
    ASSERT_TRUE(Refresh().motion_vectors);
    struct Case {
        const char* name;
        void (*spoil)(AmdGpu::Regs&);
    };
    // The first case clears the write mask of target 4, leaving four targets. The second occupies
    // target 7, the slot that the motion output needs.
    const Case cases[] = {
        {"four targets", [](AmdGpu::Regs& r) { r.color_target_mask.raw &= ~0xF0000u; }},
        {"target 7 bound",
         [](AmdGpu::Regs& r) {
             r.color_buffers[7].base_address = 1;
             r.color_buffers[7].info.format.Assign(DataFormat::Format8_8_8_8);
         }},
        {"multisampled depth", [](AmdGpu::Regs& r) { r.depth_buffer.z_info.num_samples.Assign(1); }},
        {"no depth", [](AmdGpu::Regs& r) { r.depth_buffer.z_read_base = 0; }},
        {"clipping off", [](AmdGpu::Regs& r) { r.clipper_control.clip_disable.Assign(1); }},
        {"rect list", [](AmdGpu::Regs& r) { r.primitive_type = AmdGpu::PrimitiveType::RectList; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = std::make_unique<std::array<u32, AmdGpu::NumRegs>>(Regs().reg_array);
        c.spoil(Regs());
        Refresh();
        EXPECT_FALSE(Sel().motion);
        Regs().reg_array = *saved;
    }
    // This input is no register, so the memo must follow it separately; the registers here are
    // again those of the selected draw.
    Shader::MotionVectors::positions_address = 0;
    Refresh();
    EXPECT_FALSE(Sel().motion) << "object motion is not active";
}

// Whole keys of a few scenes, stored as hashes: the key is the disk cache's record name and
// content, so a cache written by an earlier build must still be found. After a deliberate change
// of the key's format, regenerate with tools/gcn/regen_spirv_identity.sh.
TEST_F(Keys, WholeKeysOfTheTestScenesAreUnchanged) {
    const std::string path = KQ_SOURCE_DIR "/tests/gpu/pelorin/video_core/renderer_vulkan/data/pipeline_key_identity.txt";
    struct Scene {
        const char* name;
        void (*setup)(GraphicsState&, ProgramArena&);
    };
    const Scene scenes[] = {
        {"triangle_red",
         [](GraphicsState& s, ProgramArena& a) {
             s.SetProgram(HwStage::Vertex, a.Program("vs_triangle", 0x700));
             s.SetProgram(HwStage::Fragment, a.Program("fs_red", 0x701));
             s.BindTarget(0, DataFormat::Format8_8_8_8);
         }},
        {"motion_draw_blend_depth",
         [](GraphicsState& s, ProgramArena& a) {
             s.MotionDraw(a, 640);
             s.regs->blend_control[1].raw = 0x40000000 | 0x0504;
             s.regs->color_buffers[0].info.comp_swap.Assign(AmdGpu::SwapMode::Alternate);
         }},
        {"remapped_targets_no_programs",
         [](GraphicsState& s, ProgramArena&) {
             s.BindTarget(0, DataFormat::Format11_11_10, 7);
             s.BindTarget(3, DataFormat::Format16_16_16_16, 3);
             s.regs->color_export_format.raw = 0x87654321;
         }},
        {"lines_msaa_stencil",
         [](GraphicsState& s, ProgramArena& a) {
             s.SetProgram(HwStage::Vertex, a.Program("vs_triangle_uv", 0x702));
             s.SetProgram(HwStage::Fragment, a.Program("fs_mrt2", 0x703));
             s.BindTarget(2, DataFormat::Format8_8_8_8);
             s.regs->color_buffers[2].attrib.num_samples_log2.Assign(2);
             s.regs->color_buffers[2].attrib.num_fragments_log2.Assign(2);
             s.regs->depth_buffer.z_read_base = 1;
             s.regs->depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
             s.regs->depth_buffer.z_info.num_samples.Assign(2);
             s.regs->depth_buffer.stencil_read_base = 1;
             s.regs->depth_buffer.stencil_info.format.Assign(AmdGpu::StencilFormat::Stencil8);
             s.regs->polygon_control.enable_polygon_mode.Assign(1);
             s.regs->polygon_control.polygon_mode_front.Assign(AmdGpu::PolygonMode::Line);
             s.regs->primitive_type = AmdGpu::PrimitiveType::RectList;
         }},
    };
    std::map<std::string, std::string> actual;
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        // Scenes share one register file; each starts from zero with the same two defaults, so its
        // key does not depend on the scene before it.
        Regs().reg_array.fill(0);
        Regs().primitive_type = AmdGpu::PrimitiveType::TriangleList;
        Regs().color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
        scene.setup(*state, arena);
        const GraphicsPipelineKey& key = Refresh();
        actual[scene.name] = fmt::format("{:016x}", key.Hash());
    }
    // Any value of the variable switches to writing. The run then ends as skipped, so that a
    // regeneration does not pass for a successful comparison.
    if (std::getenv("KQ_REGENERATE_SPIRV_IDENTITY") != nullptr) {
        std::ofstream out{path};
        out << "# Written by tools/gcn/regen_spirv_identity.sh: SCENE XXH3-64-OF-THE-352-KEY-BYTES\n";
        // The map is sorted by name, so the file's order stays the same when the scenes are
        // reordered.
        for (const auto& [name, hash] : actual) {
            out << name << ' ' << hash << '\n';
        }
        GTEST_SKIP() << "regenerated " << path;
    }
    std::ifstream file{path};
    ASSERT_TRUE(file) << path;
    std::map<std::string, std::string> expected;
    for (std::string name, hash; file >> name;) {
        // The extraction has read only the first word of a comment line; the rest is read into
        // hash and dropped.
        if (name[0] == '#') {
            std::getline(file, hash);
            continue;
        }
        file >> hash;
        expected[name] = hash;
    }
    // Compares whole maps, so a scene missing from the file and a stale line in it fail as well as
    // a changed hash.
    EXPECT_EQ(actual, expected);
}

TEST_F(Keys, ComputeKeyFollowsThePermutation) {
    // No command thread is started: the test writes the compute registers itself and calls the
    // refresh directly.
    AmdGpu::Liverpool liverpool{AmdGpu::Liverpool::Options{.start_thread = false}};
    Vulkan::PipelineCache cache{GraphicsState::Instance(), state->scheduler,
                                PipelineCacheTest::LavapipeProfile(GraphicsState::Instance()), &liverpool};
    // A reference to the registers that the cache reads, so each change below takes effect at the
    // next refresh.
    AmdGpu::ComputeProgram& cs = liverpool.GetCsRegs();
    const VAddr program = arena.Program("copy_user_data", 0xC0);
    cs.address.Assign(program >> 8);
    cs.settings.num_user_regs.Assign(16);
    cs.settings.lds_dwords.Assign(2);
    cs.num_thread_x.full = 64;
    cs.num_thread_y.full = 1;
    cs.num_thread_z.full = 1;

    ASSERT_TRUE(cache.RefreshComputeKey());
    EXPECT_EQ(cache.compute_key.value, HashCombine(0xC0, 0));
    // Compute uses slot 0 of the selection's infos and modules, while its runtime information is
    // found by stage index.
    ASSERT_NE(cache.sel.infos[0], nullptr);
    EXPECT_EQ(cache.sel.infos[0]->pgm_hash, 0xC0u);
    EXPECT_TRUE(cache.sel.modules[0]);
    EXPECT_EQ(cache.sel.runtime_infos[Index(SwStage::Compute)].hw.cs.workgroup_size[0], 64u);
    ASSERT_TRUE(cache.RefreshComputeKey());
    EXPECT_EQ(cache.compute_key.value, HashCombine(0xC0, 0)) << "stable for one permutation";

    cs.num_thread_x.full = 32;
    ASSERT_TRUE(cache.RefreshComputeKey());
    // The second value is the permutation index, counting up in order of first use: 0 for 64
    // threads, 1 for 32 and 2 for the larger workgroup memory.
    EXPECT_EQ(cache.compute_key.value, HashCombine(0xC0, 1)) << "a new permutation, a new key";
    // Workgroup memory is compared too: a larger size gets a permutation of its own.
    cs.settings.lds_dwords.Assign(4);
    ASSERT_TRUE(cache.RefreshComputeKey());
    EXPECT_EQ(cache.compute_key.value, HashCombine(0xC0, 2));

    // A program address the guest left unreadable: the dispatch is refused, nothing stops.
    cs.address.Assign((Window + 2 * WindowSize) >> 8);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(cache.RefreshComputeKey());
    // The refusal must also be reported, in a message that names the compute stage.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cs program at"), std::string::npos);
}

} // namespace
} // namespace GraphicsTest
