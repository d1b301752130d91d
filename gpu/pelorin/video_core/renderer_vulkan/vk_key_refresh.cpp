// The key refresh: the graphics key of the current draw from its registers, with the stage binding
// on the way, the key memo in front of it, and the object-motion selection.
#include "video_core/renderer_vulkan/vk_key_refresh.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "shim/common/assert.h"
#include "shim/core/emulator_settings.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_program_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_copy.h"

namespace Vulkan {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

constexpr u32 MotionTarget = Shader::MotionVectors::Output;

/// Colour formats stored in the reverse component order are described by their forward twins.
DataFormat KeyDataFormat(DataFormat format) {
    return format == DataFormat::Format5_5_5_1 ? DataFormat::Format1_5_5_5 : AmdGpu::RemapDataFormat(format);
}

Shader::PsColorBuffer DescribeTarget(const AmdGpu::Regs& regs, u32 index) {
    const AmdGpu::ColorBuffer& cb = regs.color_buffers[index];
    const DataFormat raw_format = cb.info.format;
    // The target's number type 6 is sRGB.
    const u32 type = cb.info.number_type;
    const NumberFormat number = type == 6 ? NumberFormat::Srgb : static_cast<NumberFormat>(type);
    Shader::PsColorBuffer out{};
    out.data_format = static_cast<u32>(KeyDataFormat(raw_format));
    out.num_format = static_cast<u32>(AmdGpu::RemapNumberFormat(number, raw_format));
    out.num_conversion = static_cast<u32>(AmdGpu::MapNumberConversion(number, raw_format));
    out.export_format = static_cast<u32>(regs.color_export_format.GetFormat(index));
    out.swizzle = cb.Swizzle();
    const AmdGpu::BlendControl& blend = regs.blend_control[index];
    out.blend_self_scale = blend.enable && blend.color_src_factor == AmdGpu::BlendFactor::SrcColor &&
                           (blend.color_func == AmdGpu::BlendFunc::Min || blend.color_func == AmdGpu::BlendFunc::Max) &&
                           blend.color_dst_factor == AmdGpu::BlendFactor::DstColor && !cb.info.blend_bypass;
    return out;
}

/// The colour write mask after the target's swizzle: a channel the swizzle sends to another
/// component writes that component.
vk::ColorComponentFlags WriteMask(u32 mask, AmdGpu::CompMapping swizzle) {
    u32 bits = 0;
    for (u32 channel = 0; channel < 4; ++channel) {
        if ((mask & (1u << channel)) == 0) {
            continue;
        }
        const u32 select = static_cast<u32>(swizzle.array[channel]);
        const u32 red = static_cast<u32>(AmdGpu::CompSwizzle::Red);
        bits |= select >= red && select < red + 4 ? 1u << (select - red) : 1u << channel;
    }
    return vk::ColorComponentFlags{bits};
}

/// A vertex-shader constant buffer of stride 16 that carries object transforms, which the
/// object-motion shaders can follow.
bool IsMotionBuffer(u64 size) {
    if (size > 0xFFFFFFFFull) {
        return false;
    }
    return Motion::ClassifyBuffer(static_cast<u32>(size)) != Motion::BufferRole::Other;
}

struct MotionSelectLog {
    std::mutex mutex;
    std::unordered_set<u64> logged;

    MotionSelectLog() { logged.max_load_factor(1.0f); }
};

/// One line per vertex program and set of buffer sizes, whichever thread asks.
void LogMotionSelection(const Shader::Info& vs, bool motion) {
    static MotionSelectLog log;
    std::string text;
    for (const Shader::BufferResource& buffer : vs.buffers) {
        if (buffer.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = buffer.GetSharp(vs);
        const u32 stride = sharp.stride;
        fmt::format_to(std::back_inserter(text), " {}/{}", u64{sharp.num_records} * std::max(stride, 1u), stride);
    }
    const u64 key = std::hash<std::string>{}(text) ^ vs.pgm_hash;
    std::scoped_lock lock{log.mutex};
    if (log.logged.insert(key).second) {
        std::printf("Motion select: vs %016llx %s, buffers (size/stride):%s\n",
                    static_cast<unsigned long long>(vs.pgm_hash), motion ? "ON " : "off", text.c_str());
        std::fflush(stdout);
    }
}

/// A run of register words, by register number.
struct KeyWordRange {
    u32 first;
    u32 count;
};

constexpr KeyWordRange RangeOf(std::size_t byte_offset, std::size_t bytes) {
    return {static_cast<u32>(byte_offset / 4), static_cast<u32>(bytes / 4)};
}

/// Every register word the key and the fragment and vertex runtime information read, for the
/// register configurations they are memoised for.
constexpr std::array<KeyWordRange, 14> KeyWordRanges{{
    RangeOf(offsetof(AmdGpu::Regs, ps_program), 16), // address and settings
    RangeOf(offsetof(AmdGpu::Regs, vs_program), 16),
    RangeOf(offsetof(AmdGpu::Regs, depth_render_override), 4),
    RangeOf(offsetof(AmdGpu::Regs, depth_buffer), sizeof(AmdGpu::DepthBuffer)),
    RangeOf(offsetof(AmdGpu::Regs, color_target_mask), 8), // and color_shader_mask
    // ps_inputs to barycentric_control: vs_output_config, ps_input_ena, ps_input_addr, num_interp.
    RangeOf(offsetof(AmdGpu::Regs, ps_inputs), offsetof(AmdGpu::Regs, barycentric_control) + 4 -
                                                   offsetof(AmdGpu::Regs, ps_inputs)),
    RangeOf(offsetof(AmdGpu::Regs, z_export_format), 8), // and color_export_format
    RangeOf(offsetof(AmdGpu::Regs, blend_control), sizeof(AmdGpu::Regs::blend_control)),
    // color_control to vs_output_control: depth_shader_control, clipper_control, polygon_control.
    RangeOf(offsetof(AmdGpu::Regs, color_control),
            offsetof(AmdGpu::Regs, vs_output_control) + 4 - offsetof(AmdGpu::Regs, color_control)),
    RangeOf(offsetof(AmdGpu::Regs, vgt_instance_step_rate_0), 8),
    RangeOf(offsetof(AmdGpu::Regs, stage_enable), 8), // and ls_hs_config
    RangeOf(offsetof(AmdGpu::Regs, aa_config), 4),
    RangeOf(offsetof(AmdGpu::Regs, color_buffers), sizeof(AmdGpu::Regs::color_buffers)),
    RangeOf(offsetof(AmdGpu::Regs, primitive_type), 4),
}};

constexpr u32 KeyWordsBefore(std::size_t range) {
    u32 words = 0;
    for (std::size_t i = 0; i < range; ++i) {
        words += KeyWordRanges[i].count;
    }
    return words;
}
static_assert(KeyWordsBefore(KeyWordRanges.size()) == KeyMemo::NumWords);

constexpr bool KeyWordsMarked() {
    for (const KeyWordRange& range : KeyWordRanges) {
        if (!AmdGpu::RegistersMark(range.first, range.count, AmdGpu::GroupPipelineKey)) {
            return false;
        }
    }
    return true;
}
// A write to any of them marks the key's group, which is what lets the memo skip the comparison.
static_assert(KeyWordsMarked());


// Every range in one pass without a call or an early exit: the words are equal far more often
// than not, so the whole comparison is the common case.
template <typename Chunk, std::size_t... I>
[[gnu::always_inline]] inline bool KeyWordsEqual(const u32* regs, const u32* words, std::index_sequence<I...>) {
    Chunk difference{};
    u64 folded = 0;
    (AddRangeDifference<Chunk, KeyWordRanges[I].count>(difference, folded, regs + KeyWordRanges[I].first,
                                                        words + KeyWordsBefore(I)),
     ...);
    for (u32 lane = 0; lane < sizeof(Chunk) / 8; ++lane) {
        folded |= difference[lane];
    }
    return folded == 0;
}

constexpr auto KeyRanges = std::make_index_sequence<KeyWordRanges.size()>{};

bool KeyWordsEqualNarrow(const u32* regs, const u32* words) {
    return KeyWordsEqual<Chunk16>(regs, words, KeyRanges);
}

[[gnu::target("avx2")]] bool KeyWordsEqualWide(const u32* regs, const u32* words) {
    return KeyWordsEqual<Chunk32>(regs, words, KeyRanges);
}

template <std::size_t... I>
void CopyKeyWords(const u32* regs, u32* words, std::index_sequence<I...>) {
    (std::memcpy(words + KeyWordsBefore(I), regs + KeyWordRanges[I].first, KeyWordRanges[I].count * 4), ...);
}

/// Clears the memo's `current` flag however the refresh ends.
struct CurrentRefresh {
    KeyMemo& memo;
    ~CurrentRefresh() { memo.current = false; }
};

/// The tail of the key the memo keeps: everything the stages do not write.
constexpr std::size_t KeyTail = offsetof(GraphicsPipelineKey, patch_control_points);
static_assert(offsetof(GraphicsPipelineKey, vertex_buffer_formats) + sizeof(GraphicsPipelineKey::vertex_buffer_formats) ==
              KeyTail);

/// The tail of `from` into `key` in whole 32-byte stores at the key's own 32-byte offsets, the
/// first one keeping the key's bytes before the tail: a comparison of the key in such chunks right
/// after the refresh takes each chunk from a single store instead of waiting for the stores.
constexpr std::size_t FirstTailChunk = KeyTail / 32 * 32;
static_assert(KeyTail - FirstTailChunk == 16 && sizeof(GraphicsPipelineKey) % 32 == 0);

[[gnu::target("avx2")]] void CopyKeyTailWide(GraphicsPipelineKey& key, const GraphicsPipelineKey& from) {
    auto* const out = reinterpret_cast<std::byte*>(&key);
    const auto* const in = reinterpret_cast<const std::byte*>(&from);
    const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + FirstTailChunk));
    const __m128i taken = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + KeyTail));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + FirstTailChunk), _mm256_set_m128i(taken, kept));
#pragma GCC unroll 8
    for (std::size_t i = FirstTailChunk + 32; i < sizeof(GraphicsPipelineKey); i += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    }
}

void CopyKeyTail(GraphicsPipelineKey& key, const GraphicsPipelineKey& from) {
    if (HasWideVectors) {
        CopyKeyTailWide(key, from);
    } else {
        std::memcpy(reinterpret_cast<u8*>(&key) + KeyTail, reinterpret_cast<const u8*>(&from) + KeyTail,
                    sizeof(GraphicsPipelineKey) - KeyTail);
    }
}

} // namespace

bool KeyMemo::Holds(const AmdGpu::Regs& regs, u32 device_answers, AmdGpu::RegDirty* marks) {
    const u32* const live = regs.reg_array.data();
    const bool unmarked = marks != nullptr &&
                          (marks->TakeGroups(AmdGpu::GroupReader::PipelineKey) & AmdGpu::GroupPipelineKey) == 0 &&
                          !AmdGpu::OptimizationDisabled(AmdGpu::OptRegisterMarks);
    if (valid && answers == device_answers &&
        (unmarked ||
         (HasWideVectors ? KeyWordsEqualWide(live, words.data()) : KeyWordsEqualNarrow(live, words.data())))) {
        return true;
    }
    CopyKeyWords(live, words.data(), KeyRanges);
    answers = device_answers;
    valid = false;
    tail_valid = false;
    runtime[0].valid = false;
    runtime[1].valid = false;
    return false;
}

/// The comparison Holds makes, with the chunk size chosen: 32 bytes only where the processor has
/// them. The tests compare both with the words the memo copies.
bool KeyMemoWordsEqual(const AmdGpu::Regs& regs, const KeyMemo& memo, bool wide) {
    const u32* const live = regs.reg_array.data();
    return wide && HasWideVectors ? KeyWordsEqualWide(live, memo.words.data())
                                  : KeyWordsEqualNarrow(live, memo.words.data());
}


bool RefreshGraphicsKey(ProgramCache& programs, PipelineSelection& sel) {
    static const bool select_log = EmulatorSettingsImpl::Flag("KQ_MOTION_SELECT_LOG", false);
    static const bool all_motion = EmulatorSettingsImpl::Flag("KQ_OBJECT_MOTION_ALL", false);

    const AmdGpu::Regs& regs = *sel.regs;
    GraphicsPipelineKey& key = sel.graphics_key;
    KeyMemo& memo = sel.key_memo;
    const PipelineCapabilities& caps = programs.caps;
    const u32 answers = (caps.mixed_depth_samples ? 1u : 0u) | (caps.mixed_any_samples ? 2u : 0u) |
                        (caps.depth_clip_control ? 4u : 0u) |
                        (programs.profile.needs_clip_distance_emulation ? 8u : 0u);
    const bool memoised = !AmdGpu::OptimizationDisabled(AmdGpu::OptKeyRegisterMemo);
    memo.current = false;
    if (!memoised) {
        memo.valid = false;
    } else if (memo.Holds(regs, answers, sel.marks)) {
        memo.current = true;
    }
    const CurrentRefresh current{memo};
    // Both program headers are read before the key is written: the guest-memory read waits for
    // the stores before it.
    const std::optional<ProgramCache::HintedPrograms> hinted = ProgramCache::ReadHintedPrograms(sel);

    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    const AmdGpu::ClipperControl& clipper = regs.clipper_control;
    const auto bound = [&](u32 index) {
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[index];
        return cb.base_address != 0 && cb.info.format != DataFormat::FormatInvalid &&
               regs.color_target_mask.GetMask(index) != 0;
    };
    if (memo.current) {
        CopyBytes<sizeof(GraphicsPipelineKey)>(&key, &memo.front);
    } else {
        key.Clear();
        const bool has_z = db.z_read_base != 0 && db.z_info.format != AmdGpu::ZFormat::Invalid;
        const bool has_stencil =
            db.stencil_read_base != 0 && db.stencil_info.format == AmdGpu::StencilFormat::Stencil8;
        const bool has_depth = has_z || has_stencil;
        key.depth.z_format = has_z ? static_cast<u32>(db.z_info.format.Value()) : 0;
        key.depth.stencil_format = has_stencil;
        key.depth.depth_clamp_enable = !regs.depth_render_override.disable_viewport_clamp;

        key.raster.depth_clip_enable = !(clipper.zclip_near_disable || clipper.zclip_far_disable);
        key.raster.clip_space = static_cast<u32>(clipper.clip_space.Value());
        key.raster.provoking_vtx_last = static_cast<u32>(regs.polygon_control.provoking_vtx_last.Value());
        key.raster.prim_type = static_cast<u32>(regs.primitive_type) & 0x1F;
        key.raster.polygon_mode = regs.polygon_control.enable_polygon_mode
                                      ? static_cast<u32>(regs.polygon_control.polygon_mode_front.Value()) & 3
                                      : static_cast<u32>(AmdGpu::PolygonMode::Fill);

        key.patch_control_points = regs.stage_enable.hs_en ? regs.ls_hs_config.hs_input_control_points.Value() : 0u;
        key.logic_op = regs.color_control.rop3;
        key.depth_samples = static_cast<u8>(has_depth ? 1u << db.z_info.num_samples : 1u);
        key.num_samples = key.depth_samples;
        key.cb_shader_mask = regs.color_shader_mask;

        const bool colour_disabled = regs.color_control.mode == AmdGpu::OperationMode::Disable;
        bool motion_registers = false;
        if (!colour_disabled) {
            u32 num_bound = 0;
            for (u32 i = 0; i < GraphicsPipelineKey::NumColorBuffers; ++i) {
                num_bound += bound(i) ? 1 : 0;
            }
            const AmdGpu::ColorBuffer& last = regs.color_buffers[MotionTarget];
            motion_registers = num_bound >= 5 &&
                               (last.base_address == 0 || last.info.format == DataFormat::FormatInvalid) && has_z &&
                               db.z_info.num_samples == 0 && !clipper.clip_disable &&
                               regs.primitive_type != AmdGpu::PrimitiveType::RectList &&
                               regs.stage_enable.raw == AmdGpu::VgtStages::Vs;
            for (u32 i = 0; i < GraphicsPipelineKey::NumColorBuffers; ++i) {
                if (bound(i)) {
                    key.color_buffers[i] = DescribeTarget(regs, i);
                }
            }
        }
        memo.colour_disabled = colour_disabled;
        memo.has_depth = has_depth;
        memo.motion_registers = motion_registers;
        if (memoised) {
            memo.front = key;
            memo.valid = true;
            memo.current = true;
        }
    }
    const bool has_depth = memo.has_depth;

    if (memo.colour_disabled) {
        sel.motion = false;
        return programs.BindGraphicsStages(sel, hinted);
    }

    const bool motion_candidate =
        Shader::MotionVectors::positions_address.load(std::memory_order_relaxed) != 0 && memo.motion_registers;
    sel.motion = false;

    if (!programs.BindGraphicsStages(sel, hinted)) {
        return false;
    }

    if (motion_candidate) {
        const Shader::Info* vs = sel.infos[static_cast<u32>(Shader::SwStage::Vertex)];
        if (vs != nullptr) {
            for (const Shader::BufferResource& buffer : vs->buffers) {
                if (buffer.buffer_type != Shader::BufferType::Guest) {
                    continue;
                }
                const AmdGpu::Buffer sharp = buffer.GetSharp(*vs);
                if (sharp.type == 0 && sharp.stride == 16 && IsMotionBuffer(u64{sharp.num_records} * 16)) {
                    sel.motion = true;
                    break;
                }
            }
            if (select_log) {
                LogMotionSelection(*vs, sel.motion);
            }
        }
        sel.motion = sel.motion || all_motion;
        // The vertex and fragment stages get their motion-vector permutations.
        if (sel.motion && !programs.RefreshGraphicsStages(sel)) {
            return false;
        }
    }

    if (memo.current && memo.tail_valid && memo.tail_mrt_mask == key.mrt_mask &&
        memo.tail_attachments == key.num_color_attachments && memo.tail_motion == sel.motion) {
        CopyKeyTail(key, memo.tail);
        return true;
    }
    const u32 stage_mrt_mask = key.mrt_mask;
    const u32 stage_attachments = key.num_color_attachments;

    bool counted = false;
    bool all_equal = true;
    u8 last_samples = 0;
    for (u32 cb = 0; cb < key.num_color_attachments; ++cb) {
        if (!bound(cb)) {
            continue;
        }
        if ((key.mrt_mask & (1u << cb)) == 0) {
            // Not written: the same pipeline serves whatever is bound there.
            key.color_buffers[cb] = Shader::PsColorBuffer{};
            continue;
        }
        const AmdGpu::ColorBuffer& target = regs.color_buffers[cb];
        const AmdGpu::BlendControl& blend = regs.blend_control[cb];
        if (blend.enable && !target.info.blend_bypass) {
            key.blend_controls[cb] = blend.raw;
        }
        key.write_masks[cb] = WriteMask(regs.color_target_mask.GetMask(cb), key.color_buffers[cb].swizzle);
        const u8 samples = static_cast<u8>(1u << target.attrib.num_fragments_log2);
        key.color_samples[cb] = samples;
        key.num_samples = std::max(key.num_samples, samples);
        all_equal = all_equal && (!counted || samples == last_samples);
        last_samples = samples;
        counted = true;
    }

    if (sel.motion) {
        key.motion_vectors = 1;
        key.mrt_mask |= 1u << MotionTarget;
        key.num_color_attachments = GraphicsPipelineKey::NumColorBuffers;
        // The motion program writes four floats: x and y motion, previous depth and depth.
        Shader::PsColorBuffer& motion = key.color_buffers[MotionTarget];
        motion.data_format = static_cast<u32>(DataFormat::Format32_32_32_32);
        motion.num_format = static_cast<u32>(NumberFormat::Float);
        motion.swizzle = AmdGpu::IdentityMapping();
        key.write_masks[MotionTarget] = vk::ColorComponentFlags{0xF};
        key.color_samples[MotionTarget] = 1;
    }

    if (counted) {
        const bool reconcile = all_equal ? has_depth && last_samples != key.depth_samples && !caps.mixed_depth_samples
                                         : !caps.mixed_any_samples;
        if (reconcile) {
            key.color_samples.fill(key.depth_samples);
            key.num_samples = key.depth_samples;
        }
    }
    if (memo.current) {
        memo.tail = key;
        memo.tail_mrt_mask = stage_mrt_mask;
        memo.tail_attachments = stage_attachments;
        memo.tail_motion = sel.motion;
        memo.tail_valid = true;
    }
    return true;
}

} // namespace Vulkan
