// CPU cost of recording one draw on a state-stable frame: 10,000 identical textured draws (the
// triangle of data/pipeline_programs.txt handing its position on, scene b's pixel program sampling
// two textures through one sampler from its resource table) through DrawRecord, against a replay
// that records only the commands those draws leave in the command buffer (the pipeline's resources
// with their image and sampler descriptors, the pipeline and the draw), in alternating
// blocks of each (the ratio is the median of adjacent blocks' ratios, which drift of a shared machine
// moves together), with the heap allocations per recorded draw (aim: 0) and how the images were
// bound (every draw after the first replays the last draw whole or its images, or hits its texture
// set); a changing frame, as a game's, whose draws take another pair of textures and another blend
// state (another pipeline, the blend register written and marked as the command processor marks
// it) every few draws, against the replay of the same commands in the same way; the same draws
// without the replay of the whole draw, and, through the memos, recording their
// unchanged vertex input each time, binding their images afresh from their sets or from the
// texture cache, building their pass afresh, looking their sampler up in the texture cache,
// rebuilding their viewports and scissors, setting the rest of their dynamic state from the
// registers and comparing every memo's registers unmarked (each saving switched off in turn, in
// blocks alternating with blocks that keep it, with what it saves), in the same rounds;
// and the same draws with the scene targets registered with the transfer runtime against without
// (every native access then reports to them first); and the instructions a draw of either frame
// executes on the recording thread, recorded and replayed, single-stepped (their difference, the
// recording's own work, is a figure the driver's two speeds and the machine's load do not move),
// with the profile of that difference by function (aims for the recording's own: 1,200 on the
// state-stable frame, 1,800 on the changing one).
// Under callgrind (--collect-atstart=no), one DrawRecord loop and one replay loop are counted, each
// in a dump of its own named after it, for instruction counts per draw that load does not change.
// Valgrind 3.19 keeps its own mappings from 64 GiB up, where the guest range lies: it needs a build
// whose amd64 address-space limit (aspacem_maxAddr) is raised above 1 TiB.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "bench_blocks.h"
#include "bench_main.h"
#include "bench_rig.h"
#include "scene_b_draw.h"
#include "shim/core/memory.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "bench_needs.h"
#include "instruction_count.h"
#include "instruction_profile.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define DRAW_RECORD_BENCH_CALLGRIND 1
#endif

namespace draw_record_bench {

namespace {

constexpr int Draws = 10000;

/// Draws of one timed block of the recording-against-replay comparison.
constexpr int Block = 1000;

/// The changing frame: its draws take another variant every `ChangeEvery` draws, one of
/// `TextureSets` texture pairs (each `TextureSpacing` bytes after the last) with one of the blend
/// states (off; source alpha over the target).
constexpr int ChangeEvery = 4;
constexpr u32 TextureSets = 3;
constexpr u32 TextureSpacing = 64u << 10;
constexpr std::array<u32, 2> BlendStates = {0, 0x40000504};

/// Draws single-stepped for an instruction count: one round of the changing frame's variants
/// (a single step costs microseconds).
constexpr int CountedDraws = 24;
/// Alternating counts of each, the fewest kept.
constexpr int CountRounds = 3;
/// Profiles of each, the one with the fewest instructions kept (a profile steps slower than a
/// count, so that a worker's allocation lands in more of them).
constexpr int ProfileRounds = 6;

/// What the recording of a state-stable draw saves, each switched off in turn.
struct Saving {
    u32 toggle;
    const char* name;
    const char* without;
};
constexpr std::array Savings = {
    // First: the others are measured with it off.
    Saving{AmdGpu::OptDrawMemo, "the draw replay", "every draw recorded through each memo in turn"},
    Saving{AmdGpu::OptVertexInputMemo, "the vertex-input memo", "its unchanged vertex input recorded on every draw"},
    Saving{AmdGpu::OptTextureMemo, "the texture replay", "the last draw's images and samplers bound afresh from their sets"},
    Saving{AmdGpu::OptTextureSets, "texture sets", "each image looked up in the texture cache on every draw"},
    Saving{AmdGpu::OptBeginMemo, "the rendering-pass memo", "the pass built afresh on every draw"},
    Saving{AmdGpu::OptSamplerMemo, "the sampler memo", "the S# looked up in the texture cache, under its lock, on every draw"},
    Saving{AmdGpu::OptViewportMemo, "the viewport memo", "the viewports and scissors rebuilt from the registers on every draw"},
    Saving{AmdGpu::OptFixedFunctionMemo, "the fixed-function memo",
           "the depth, stencil, primitive and blend state set from the registers on every draw"},
    Saving{AmdGpu::OptRegisterMarks, "the register marks", "every memo comparing its registers on every draw"},
};

template <typename F>
double NanosecondsEach(F&& step) {
    return KqBench::NanosecondsEach(step, Draws);
}

/// The commands a recorded draw left: its descriptor writes (with copies of the infos they point
/// at, which the rasterizer's next draw rewrites), its push data, then the pipeline and the draw.
struct Replay {
    Vulkan::Pipeline::DescriptorWrites writes;
    std::vector<vk::DescriptorImageInfo> image_infos;
    std::vector<vk::DescriptorBufferInfo> buffer_infos;
    Shader::PushData push{};

    /// What the rasterizer's last draw recorded.
    static Replay Take(const Vulkan::Rasterizer& rasterizer) {
        Replay replay{rasterizer.set_writes,
                      {rasterizer.image_infos.begin(), rasterizer.image_infos.end()},
                      {rasterizer.buffer_infos.begin(), rasterizer.buffer_infos.end()},
                      rasterizer.push_data};
        for (vk::WriteDescriptorSet& write : replay.writes) {
            if (write.pImageInfo != nullptr) {
                write.pImageInfo = replay.image_infos.data() + (write.pImageInfo - rasterizer.image_infos.data());
            }
            if (write.pBufferInfo != nullptr) {
                write.pBufferInfo = replay.buffer_infos.data() + (write.pBufferInfo - rasterizer.buffer_infos.data());
            }
        }
        return replay;
    }

    void Record(const Vulkan::GraphicsPipeline& pipeline, Vulkan::Scheduler& scheduler) {
        pipeline.BindResources(writes, push);
        scheduler.Record([handle = pipeline.Handle()](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            cmdbuf.draw(3, 1, 0, 0);
        });
    }
};

/// Under callgrind: `Draws` steps collected alone and dumped as `name`.
template <typename F>
void CountInstructions([[maybe_unused]] const char* name, [[maybe_unused]] F&& step) {
#ifdef DRAW_RECORD_BENCH_CALLGRIND
    if (RUNNING_ON_VALGRIND == 0) {
        return;
    }
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < Draws; ++i) {
        step();
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(name);
#endif
}

} // namespace

KQ_BENCH_MAIN(draw_record_bench) {
    KqBench::NeedVulkan();
    // More rounds from the command line, for a profile of the recording loop.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const VAddr address = RasterizerBench::MapGuest(u64{2} << 20);
    if (address == 0) {
        return 1;
    }
    Core::InstallGpuGuestMemory();
    if (!SceneB::PlaceSceneB(address)) {
        std::fprintf(stderr, "the triangle program is missing\n");
        return 1;
    }
    double record_ns = 0, replay_ns = 0, ratio = 0, allocations_per_draw = 0, scene_set_ns = 0, scene_unset_ns = 0;
    std::array<std::vector<double>, Savings.size()> without_ratios;
    std::size_t blocks = 0;
    double changing_record_ns = 0, changing_replay_ns = 0, changing_ratio = 0, changing_allocations = 0;
    u64 changing_hits = 0, changing_misses = 0;
    u32 num_variants = 0, num_pipelines = 0;
    u64 set_hits = 0, set_misses = 0, fill_misses = 0, memo_replays = 0, changing_replays = 0;
    u64 draw_replays = 0, changing_draw_replays = 0;
    u32 image_writes = 0, sampler_writes = 0;
    // Instructions per draw on the recording thread: DrawRecord, then the replay.
    std::array<double, 2> stable_instructions{}, changing_instructions{};
    // Where the recording's own instructions go, by function (the replay's subtracted).
    std::vector<std::pair<std::string, double>> stable_profile, changing_profile;
    {
        RasterizerBench::Rig rig{false};
        Vulkan::Rasterizer rasterizer{rig.instance, rig.scheduler, rig.runtime, &rig.gpu};
        AmdGpu::Regs& regs = rig.gpu.GetRegs();
        SceneB::SetSceneBRegs(regs, address);

        const Vulkan::GraphicsPipeline* pipeline = rasterizer.GetPipelineCache().GetGraphicsPipeline({});
        if (pipeline == nullptr || !pipeline->IsValid()) {
            std::fprintf(stderr, "no pipeline for the triangle programs\n");
            return 1;
        }
        for (int i = 0; i < 8; ++i) {
            rasterizer.Draw(false, 0, nullptr); // settles the target, the pass and every memo
        }
        rig.scheduler.Finish();

        // The pixel stage as draw preparation hands it over (its descriptors read ahead), which is
        // what lets its images come from a texture set.
        const Shader::Info* fs_info = pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Fragment)];
        if (fs_info == nullptr || fs_info->images.size() != 2 || fs_info->samplers.size() != 1) {
            std::fprintf(stderr, "the pixel stage does not read two images and a sampler\n");
            return 1;
        }
        SceneB::PreparedPixelStage pixel{*pipeline};
        Vulkan::PreparedDraw& prepared = pixel.draw;
        const Vulkan::PreparedStage& stage = prepared.stages[0];
        const std::vector<AmdGpu::Image>& image_sharps = pixel.images;

        const u64 misses_before_fill = rasterizer.texture_set_misses;
        rasterizer.DrawRecord(pipeline, &prepared, false, 0); // reopen the pass, fill the texture set
        fill_misses = rasterizer.texture_set_misses - misses_before_fill;
        const u64 hits_before = rasterizer.texture_set_hits;
        const u64 replays_before = rasterizer.texture_memo_hits;
        const u64 misses_before = rasterizer.texture_set_misses;

        const u64 memo_hits = rasterizer.Targets().begin_memo_hits;
        const u64 draw_replays_before = rasterizer.draw_memo_hits;
        const std::size_t allocations = g_allocations.load();
        NanosecondsEach([&] { rasterizer.DrawRecord(pipeline, &prepared, false, 0); });
        allocations_per_draw = static_cast<double>(g_allocations.load() - allocations) / Draws;
        set_hits = rasterizer.texture_set_hits - hits_before;
        memo_replays = rasterizer.texture_memo_hits - replays_before;
        set_misses = rasterizer.texture_set_misses - misses_before;
        draw_replays = rasterizer.draw_memo_hits - draw_replays_before;
        // A replayed draw keeps the pass without asking the pass memo.
        if (rasterizer.Targets().begin_memo_hits + draw_replays != memo_hits + Draws) {
            std::fprintf(stderr, "the pass was not kept across the frame: %llu hits, %llu draws replayed\n",
                         static_cast<unsigned long long>(rasterizer.Targets().begin_memo_hits - memo_hits),
                         static_cast<unsigned long long>(draw_replays));
            return 1;
        }
        // Every native access reports to the scene targets while they are registered with the
        // runtime: the same draws with them registered and not, in alternating rounds (best of each).
        Vulkan::SceneTargetAccess* const scene_targets = rig.runtime.scene_targets;
        for (int round = 0; round < 5; ++round) {
            rig.runtime.scene_targets = nullptr;
            const double unset = NanosecondsEach([&] { rasterizer.DrawRecord(pipeline, &prepared, false, 0); });
            rig.runtime.scene_targets = scene_targets;
            const double set = NanosecondsEach([&] { rasterizer.DrawRecord(pipeline, &prepared, false, 0); });
            scene_unset_ns = round == 0 ? unset : std::min(scene_unset_ns, unset);
            scene_set_ns = round == 0 ? set : std::min(scene_set_ns, set);
            rig.scheduler.Finish();
        }
        rig.scheduler.Finish();

        // The replay: the same resources and commands, without any of the recording's decisions.
        Replay stable = Replay::Take(rasterizer);
        image_writes = 0;
        sampler_writes = 0;
        for (const vk::WriteDescriptorSet& write : stable.writes) {
            image_writes += write.descriptorType == vk::DescriptorType::eSampledImage ? write.descriptorCount : 0;
            sampler_writes += write.descriptorType == vk::DescriptorType::eSampler ? write.descriptorCount : 0;
        }
        const auto record_step = [&] { rasterizer.DrawRecord(pipeline, &prepared, false, 0); };
        const auto replay_step = [&] { stable.Record(*pipeline, rig.scheduler); };
        rasterizer.DrawRecord(pipeline, &prepared, false, 0); // reopen the pass
        CountInstructions("draw_record", record_step);
        rig.scheduler.Finish();
        rasterizer.DrawRecord(pipeline, &prepared, false, 0); // reopen the pass
        CountInstructions("replay", replay_step);
        rig.scheduler.Finish();
        // Recording and replay in alternating blocks: on a shared machine the cost of either drifts
        // over a run by more than their difference, but adjacent blocks drift together.
        KqBench::AlternatingBlocks stable_blocks;
        for (int round = 0; round < rounds; ++round) {
            rasterizer.DrawRecord(pipeline, &prepared, false, 0); // reopen the pass
            stable_blocks.Run(Draws / Block, Block, record_step, replay_step);
            rig.scheduler.Finish();
            // The same draws with each saving of the recording switched off in turn, in blocks
            // alternating with blocks that keep it: a block against its neighbour is what the
            // saving is worth, as the machine drifts.
            // The draw replay rests on every other saving: each of those is measured on draws
            // recorded through the memos, the replay off in both blocks.
            const u64 replay_bit = AmdGpu::ToggleBit(AmdGpu::OptDrawMemo);
            for (std::size_t k = 0; k < Savings.size(); ++k) {
                const u64 bit = AmdGpu::ToggleBit(Savings[k].toggle);
                const u64 both = bit == replay_bit ? 0 : replay_bit;
                runtime_disabled_optimizations.fetch_or(both);
                for (int pair = 0; pair < Draws / Block / 2; ++pair) {
                    runtime_disabled_optimizations.fetch_or(bit);
                    record_step(); // reopen the pass
                    const double without = KqBench::NanosecondsEach(record_step, Block);
                    runtime_disabled_optimizations.fetch_and(~bit);
                    record_step(); // the memo filled again
                    const double with = KqBench::NanosecondsEach(record_step, Block);
                    without_ratios[k].push_back(without / with);
                }
                runtime_disabled_optimizations.fetch_and(~both);
                rig.scheduler.Finish();
            }
        }
        record_step(); // reopen the pass
        stable_instructions = KqBench::FewestInstructionsEach(record_step, replay_step, CountedDraws, CountRounds);
        stable_profile = KqBench::ProfileDifference(KqBench::ProfileInstructions(record_step, CountedDraws, ProfileRounds),
                                                    KqBench::ProfileInstructions(replay_step, CountedDraws, ProfileRounds),
                                                    1.0);
        rig.scheduler.Finish();
        record_ns = stable_blocks.Measured();
        replay_ns = stable_blocks.Reference();
        ratio = stable_blocks.Ratio();
        blocks = stable_blocks.Blocks();

        // A frame as a game's: every few draws another pair of textures and another blend state
        // (hence another pipeline). Its replay records the same pipelines and descriptors in the
        // same order.
        struct Variant {
            const Vulkan::GraphicsPipeline* pipeline = nullptr;
            u32 blend = 0;
            std::vector<AmdGpu::Image> sharps;
            std::vector<u64> hashes;
            Vulkan::PreparedDraw prepared;
            Replay replay;
        };
        std::vector<std::unique_ptr<Variant>> variants;
        // A write the command processor would make, marked as it marks its own.
        const auto set_blend = [&](u32 blend) {
            regs.blend_control[0].raw = blend;
            rig.gpu.GetPipeDirty().Mark(offsetof(AmdGpu::Regs, blend_control) / 4);
        };
        for (u32 v = 0; v < TextureSets * BlendStates.size(); ++v) {
            auto variant = std::make_unique<Variant>();
            variant->blend = BlendStates[v % BlendStates.size()];
            set_blend(variant->blend);
            variant->pipeline = rasterizer.GetPipelineCache().GetGraphicsPipeline({});
            if (variant->pipeline == nullptr || !variant->pipeline->IsValid()) {
                std::fprintf(stderr, "no pipeline for blend state %#x\n", variant->blend);
                return 1;
            }
            const Shader::Info& info = *variant->pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Fragment)];
            for (std::size_t i = 0; i < image_sharps.size(); ++i) {
                AmdGpu::Image sharp = image_sharps[i];
                sharp.base_address.Assign(sharp.base_address + (v % TextureSets) * (TextureSpacing >> 8));
                variant->sharps.push_back(sharp);
                variant->hashes.push_back(Vulkan::Rasterizer::ImageHash(sharp, info.images[i]));
            }
            variant->prepared.num_stages = 1;
            Vulkan::PreparedStage& variant_stage = variant->prepared.stages[0];
            variant_stage = stage;
            variant_stage.program = SceneB::ProgramOf(info);
            variant_stage.image_sharps = variant->sharps.data();
            variant_stage.image_hashes = variant->hashes.data();
            variants.push_back(std::move(variant));
        }
        for (const std::unique_ptr<Variant>& variant : variants) {
            set_blend(variant->blend);
            rasterizer.DrawRecord(variant->pipeline, &variant->prepared, false, 0); // its images and texture set
            variant->replay = Replay::Take(rasterizer);
        }
        rig.scheduler.Finish();
        const auto variant_of = [&](u32 draw) -> Variant& {
            return *variants[(draw / ChangeEvery) % variants.size()];
        };
        u32 recorded = 0, replayed = 0;
        const auto changing_record = [&] {
            Variant& variant = variant_of(recorded++);
            set_blend(variant.blend);
            rasterizer.DrawRecord(variant.pipeline, &variant.prepared, false, 0);
        };
        const auto changing_replay = [&] {
            Variant& variant = variant_of(replayed++);
            variant.replay.Record(*variant.pipeline, rig.scheduler);
        };
        changing_record(); // reopen the pass
        const u64 changing_hits_before = rasterizer.texture_set_hits;
        const u64 changing_replays_before = rasterizer.texture_memo_hits;
        const u64 changing_misses_before = rasterizer.texture_set_misses;
        const u64 changing_draw_replays_before = rasterizer.draw_memo_hits;
        const std::size_t changing_allocations_before = g_allocations.load();
        NanosecondsEach(changing_record);
        changing_allocations = static_cast<double>(g_allocations.load() - changing_allocations_before) / Draws;
        changing_hits = rasterizer.texture_set_hits - changing_hits_before;
        changing_replays = rasterizer.texture_memo_hits - changing_replays_before;
        changing_misses = rasterizer.texture_set_misses - changing_misses_before;
        changing_draw_replays = rasterizer.draw_memo_hits - changing_draw_replays_before;
        rig.scheduler.Finish();
        KqBench::AlternatingBlocks changing_blocks;
        for (int round = 0; round < rounds; ++round) {
            changing_record(); // reopen the pass
            changing_blocks.Run(Draws / Block, Block, changing_record, changing_replay);
            rig.scheduler.Finish();
        }
        changing_record(); // reopen the pass
        changing_instructions =
            KqBench::FewestInstructionsEach(changing_record, changing_replay, CountedDraws, CountRounds);
        changing_record(); // reopen the pass
        changing_profile = KqBench::ProfileDifference(
            KqBench::ProfileInstructions(changing_record, CountedDraws, ProfileRounds),
            KqBench::ProfileInstructions(changing_replay, CountedDraws, ProfileRounds), 1.0);
        rig.scheduler.Finish();
        changing_record_ns = changing_blocks.Measured();
        changing_replay_ns = changing_blocks.Reference();
        changing_ratio = changing_blocks.Ratio();
        std::vector<const Vulkan::GraphicsPipeline*> pipelines;
        for (const std::unique_ptr<Variant>& variant : variants) {
            pipelines.push_back(variant->pipeline);
        }
        std::sort(pipelines.begin(), pipelines.end());
        num_pipelines = static_cast<u32>(std::unique(pipelines.begin(), pipelines.end()) - pipelines.begin());
        num_variants = static_cast<u32>(variants.size());
    }
    std::printf("State-stable frame of %d textured draws (%u image and %u sampler descriptors each): DrawRecord %.1f "
                "ns per draw, replay of its commands %.1f ns (medians of %zu blocks of %d draws); ratio %.2f (median of "
                "the blocks' ratios; aim <= 1.3); heap allocations per draw %.3f (aim 0); images replayed from the "
                "last draw %llu, texture-set hits %llu, misses %llu (the frame's first draw: %llu miss); draws "
                "replayed whole %llu\n",
                Draws, image_writes, sampler_writes, record_ns, replay_ns, blocks, Block, ratio, allocations_per_draw,
                static_cast<unsigned long long>(memo_replays), static_cast<unsigned long long>(set_hits),
                static_cast<unsigned long long>(set_misses), static_cast<unsigned long long>(fill_misses),
                static_cast<unsigned long long>(draw_replays));
    std::printf("Changing frame of %d draws (every %d draws another of %u texture pairs and blend states, %u "
                "pipelines): DrawRecord %.1f ns per draw, replay %.1f ns (medians of %zu blocks); ratio %.2f (aim <= "
                "1.5); heap allocations per draw %.3f (aim 0); images replayed from the last draw %llu, texture-set "
                "hits %llu, misses %llu; draws replayed whole %llu\n",
                Draws, ChangeEvery, num_variants, num_pipelines, changing_record_ns, changing_replay_ns, blocks,
                changing_ratio, changing_allocations, static_cast<unsigned long long>(changing_replays),
                static_cast<unsigned long long>(changing_hits), static_cast<unsigned long long>(changing_misses),
                static_cast<unsigned long long>(changing_draw_replays));
    std::printf("Instructions per draw on the recording thread, driver included (the fewest of %d counts of %d "
                "draws single-stepped): "
                "state-stable frame DrawRecord %.0f, replay %.0f, the recording's own %.0f; changing frame DrawRecord "
                "%.0f, replay %.0f, the recording's own %.0f\n",
                CountRounds, CountedDraws, stable_instructions[0], stable_instructions[1],
                stable_instructions[0] - stable_instructions[1], changing_instructions[0], changing_instructions[1],
                changing_instructions[0] - changing_instructions[1]);
    std::printf("Draw recording profile, instructions per draw by function beyond the replay's (single-stepped, the "
                "fewest of %d profiles of %d draws): state-stable frame: %s; changing frame: %s\n",
                ProfileRounds, CountedDraws, KqBench::ProfileLine(stable_profile, 12).c_str(), KqBench::ProfileLine(changing_profile, 12).c_str());
    for (std::size_t k = 0; k < Savings.size(); ++k) {
        const double without = KqBench::Median(without_ratios[k]);
        if (k == 0) {
            std::printf("Without %s (%s): %.2fx the recording that keeps it, so a ratio of about %.2f to the replay "
                        "(median of %zu pairs of blocks); it saves %.0f ns per draw\n",
                        Savings[k].name, Savings[k].without, without, without * ratio, without_ratios[k].size(),
                        (without - 1.0) * record_ns);
            continue;
        }
        std::printf("Without %s (%s), the draw replay off: %.2fx the recording through the memos that keeps it "
                    "(median of %zu pairs of blocks)\n",
                    Savings[k].name, Savings[k].without, without, without_ratios[k].size());
    }
    std::printf("DrawRecord with the scene targets registered with the runtime %.1f ns per draw, without %.1f ns; "
                "ratio %.3f\n",
                scene_set_ns, scene_unset_ns, scene_set_ns / scene_unset_ns);
    if (set_hits + memo_replays + draw_replays != Draws || set_misses != 0 || fill_misses != 1) {
        std::fprintf(stderr, "the frame's draws did not all bind their images from the last draw or the texture set\n");
        return 1;
    }
    return 0;
}

} // namespace draw_record_bench
