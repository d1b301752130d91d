// The render targets of a draw and the pass that keeps them. Each colour slot's image and the depth
// buffer's are found through two memos in front of the texture cache's lookups: the slot's last
// target, and a table of recent targets by key, each holding while the cache's registry
// generation stands (a lookup that registered or dropped an image holds for its draw only). The
// begin memo keeps the pass the last draw began while nothing that shapes it changed (its
// targets, their views and the draw's shape beyond them), so that the next draw takes it instead
// of building one, and opening it again costs nothing while the scheduler's pass is still it.
//
// Threads: the recording thread (the GPU command thread, or the draw pipe's stage B), one draw at a
// time; the texture cache's slots are read as that thread may. Nothing is called back.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_upscaler_ui.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

class Scheduler;

class RenderTargets {
public:
    using Target = std::pair<VideoCore::ImageId, VideoCore::TextureCache::ImageDesc>;
    /// The depth buffer's slot after the eight colour slots.
    static constexpr u32 DepthSlot = 8;
    /// Colour slots a draw examines: up to the highest bit of its key's mask.
    static u32 SlotCount(u32 mrt_mask) {
        return static_cast<u32>(std::bit_width(mrt_mask));
    }

    /// Everything that shapes a pass: its targets with their views, and the draw's shape beyond
    /// them, which the rasterizer computes.
    struct Signature {
        std::array<VideoCore::ImageId, 9> ids{};
        /// The default view where `ids` holds no image.
        std::array<VideoCore::ImageViewInfo, 9> views{};
        struct Shape {
            u32 mrt_mask = 0;
            u32 num_samples = 0;
            std::array<u8, 8> color_samples{};
            bool motion = false;
            bool scene_started = false;
            bool raster_scaling = false;
            bool scene_attachments_only = false;
            UpscalerUi::Redirection upscaler_state{};
            u64 generation = 0;
            /// A new raster size drops the proxy views a kept pass holds.
            u64 scene_generation = 0;
            // The inputs of the native-UI test of a redirected pass.
            float viewport_xscale = 0.0f;
            float viewport_yscale = 0.0f;
            bool clip_disable = false;
            bool rect_list = false;
            bool xscale_enable = false;
            bool yscale_enable = false;
            u32 depth_control = 0;
            bool depth_valid = false;
            bool stencil_valid = false;

            bool operator==(const Shape&) const = default;
        };
        Shape shape{};

        /// Views are compared only where an image is: equal ids leave the others default on both sides.
        bool operator==(const Signature& other) const {
            if (shape != other.shape || ids != other.ids) {
                return false;
            }
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (ids[i] && !(views[i] == other.views[i])) {
                    return false;
                }
            }
            return true;
        }
    };

    /// What a kept pass was begun with beside its state.
    struct KeptPass {
        u32 scene_size = 0;
        std::array<float, 2> target_scale{1.0f, 1.0f};
    };

    /// Looks targets up in `texture_cache` and asks `scheduler` about its open pass; both must
    /// outlive the targets.
    RenderTargets(VideoCore::TextureCache& texture_cache, Scheduler& scheduler);
    RenderTargets(const RenderTargets&) = delete;
    RenderTargets& operator=(const RenderTargets&) = delete;

    // ---- Targets ----

    /// The image of colour slot `slot` with registers `cb` and extent hint `extent` (its
    /// `AmdGpu::CbDbExtent::raw`), into `cb_descs[slot]` with its request. Marks the image found
    /// in the texture cache. Inline, as the memo hits of every draw are.
    [[gnu::always_inline]] VideoCore::ImageId FindColor(u32 slot, const AmdGpu::ColorBuffer& cb, u32 extent) {
        auto& [id, desc] = cb_descs[slot];
        TargetKey target_key;
        target_key.Add(u32{1}).Add(cb).Add(extent);
        id = FindMemoized(desc, last_targets[slot], target_key,
                          [&](VideoCore::TextureCache::ImageDesc& request) { ColorRequest(request, cb, extent); });
        return id;
    }
    /// The depth target of `regs` (whose depth or stencil is enabled and valid) with extent hint
    /// `extent`, into `db_desc`.
    [[gnu::always_inline]] VideoCore::ImageId FindDepth(const AmdGpu::Regs& regs, u32 extent) {
        TargetKey target_key;
        target_key.Add(u32{2})
            .Add(regs.depth_buffer)
            .Add(regs.depth_view.raw)
            .Add(regs.depth_control.raw)
            .Add(VAddr{regs.depth_htile_data_base.address} << 8)
            .Add(extent);
        db_desc.first =
            FindMemoized(db_desc.second, last_targets[DepthSlot], target_key,
                         [&](VideoCore::TextureCache::ImageDesc& request) { DepthRequest(request, regs, extent); });
        return db_desc.first;
    }
    /// The colour slot's request looked up again in the texture cache (its image is to be
    /// rebound), forgetting the slot's last target and the draw's.
    VideoCore::ImageId FindColorAgain(u32 slot);

    /// Whether `cb_descs` (to the highest slot of `mrt_mask`) and `db_desc` still hold what the
    /// last draw found for registers that have not been written since, in registry generation
    /// `generation`: NoteTargets recorded them for that mask and generation, no target was looked
    /// up again since, and OptTargetMemo is clear.
    bool Repeats(u32 mrt_mask, u64 generation) const {
        return repeat_generation == generation && repeat_mrt_mask == mrt_mask &&
               !AmdGpu::OptimizationDisabled(AmdGpu::OptTargetMemo);
    }
    /// The draw's targets were found for `mrt_mask` in registry generation `generation` (all
    /// ones: in none that stands).
    void NoteTargets(u32 mrt_mask, u64 generation) {
        repeat_mrt_mask = mrt_mask;
        repeat_generation = generation;
    }

    /// The draw's targets: each colour slot's image id and request, and the depth target's.
    std::array<Target, 8> cb_descs{};
    Target db_desc{};
    /// Texture-cache lookups made for render targets.
    u64 target_lookups = 0;

    // ---- The begin memo ----

    /// Writes the draw's signature over `signature`, with `shape` (views only where an image is).
    void FillSignature(const GraphicsPipelineKey& key, const Signature::Shape& shape, Signature& signature) const;
    /// Whether the draw's signature, with `shape`, would equal `signature`, without writing it.
    /// Inline: every draw's kept pass is checked so.
    bool SignatureMatches(const GraphicsPipelineKey& key, const Signature::Shape& shape,
                          const Signature& signature) const {
        if (!(shape == signature.shape)) {
            return false;
        }
        const u32 slots = SlotCount(key.mrt_mask);
        for (u32 i = 0; i < slots; ++i) {
            const auto& [id, desc] = cb_descs[i];
            if (signature.ids[i] != id || (id && !(signature.views[i] == desc.view_info))) {
                return false;
            }
        }
        for (u32 i = slots; i < DepthSlot; ++i) {
            if (signature.ids[i]) {
                return false;
            }
        }
        return signature.ids[DepthSlot] == db_desc.first &&
               (!db_desc.first || signature.views[DepthSlot] == db_desc.second.view_info);
    }

    /// Whether the memo holds a pass that is the scheduler's open one.
    bool KeptPassOpen() {
        if (!memo.valid) {
            return false;
        }
        if (memo.pass_serial == scheduler.PassSerial()) {
            return scheduler.IsRendering();
        }
        return KeptPassFoundOpen();
    }
    /// The kept pass's signature; while the memo is valid.
    const Signature& KeptSignature() const {
        return memo.signature;
    }
    /// Whether no target of the kept pass is bound or to be rebound (each touched), for the draw
    /// of `key` whose signature matched the kept one.
    bool KeptTargetsUnchanged(const GraphicsPipelineKey& key) {
        const auto target_unchanged = [&](VideoCore::ImageId id) {
            if (!id) {
                return true;
            }
            VideoCore::Image& image = texture_cache.GetImage(id);
            texture_cache.TouchImage(image);
            return !image.binding.is_bound && !image.binding.needs_rebind;
        };
        // The signature matched: it holds no colour target past the draw's slots.
        const u32 slots = SlotCount(key.mrt_mask);
        for (u32 i = 0; i < slots; ++i) {
            if (!target_unchanged(memo.signature.ids[i])) {
                return false;
            }
        }
        return target_unchanged(memo.signature.ids[DepthSlot]);
    }
    /// The kept pass's state and what it was begun with; while the memo is valid.
    const RenderState& KeptState() const {
        return memo.state;
    }
    const KeptPass& KeptSizes() const {
        return memo.sizes;
    }
    /// Keeps `state`, begun for the draw of `key` and `shape` with `sizes`, and returns the kept
    /// copy; null (nothing kept) when the pass clears a target, since the next draw would load what
    /// this one cleared.
    const RenderState* Keep(const GraphicsPipelineKey& key, const Signature::Shape& shape, const RenderState& state,
                            const KeptPass& sizes);
    /// Forgets the kept pass.
    void Forget() {
        memo.valid = false;
    }
    /// Opens `state` with the scheduler, unless it is the kept pass and the scheduler's open pass
    /// is still the one last found to be it (its pass serial).
    void Open(const RenderState& state) {
        if (&state == &memo.state && memo.valid && scheduler.IsRendering() &&
            memo.pass_serial == scheduler.PassSerial()) {
            return;
        }
        scheduler.BeginRendering(state);
    }

    u64 begin_memo_hits = 0;
    u64 begin_memo_misses = 0;

private:
    /// A target key: its parts end to end, little-endian and unpadded, in uncleared storage.
    struct TargetKey {
        template <typename T>
        TargetKey& Add(const T& part) {
            static_assert(std::is_trivially_copyable_v<T>);
            std::memcpy(bytes.data() + size, &part, sizeof(T));
            size += sizeof(T);
            return *this;
        }
        bool Matches(const std::array<u8, 256>& other, u32 other_size) const {
            return other_size == size && std::memcmp(other.data(), bytes.data(), size) == 0;
        }
        /// FNV-style over the key's 64-bit words (the last one zero past the key); it only picks
        /// the memo slot.
        u64 Hash() const {
            u64 h = 0xcbf29ce484222325ull;
            for (u32 i = 0; i < size; i += 8) {
                u64 word = 0;
                std::memcpy(&word, bytes.data() + i, std::min<u32>(8, size - i));
                h ^= word;
                h *= 0x100000001b3ull;
                h ^= h >> 29;
            }
            return h;
        }

        /// Only the first `size` bytes are the key: the rest is never read, so never cleared.
        std::array<u8, 256> bytes;
        u32 size = 0;
    };
    /// One target-memo entry: the key it was found by and the registry generation then.
    struct TargetMemo {
        std::array<u8, 256> key{};
        u32 key_size = 0;
        u64 generation = 0;
        VideoCore::ImageId image_id{};
        VideoCore::TextureCache::ImageDesc desc{};
    };
    /// The last target of one slot (0-7 colour, 8 depth); generation all ones: unusable.
    struct LastTarget {
        std::array<u8, 256> key{};
        u32 key_size = 0;
        u64 generation = 0;
        VideoCore::ImageId image_id{};
    };
    struct BeginMemo {
        bool valid = false;
        Signature signature{};
        RenderState state{};
        /// The scheduler's pass serial when its open pass was last found to be `state`: while the
        /// serial is unchanged and a pass is open, it is that one, without comparing the states.
        u64 pass_serial = ~u64{0};
        KeptPass sizes{};
    };

    /// The image of a target through the two memo levels, FindImage on a miss. `k` holds the
    /// target's key bytes; `make_desc` fills `desc` on a miss.
    template <typename MakeDesc>
    [[gnu::always_inline]] VideoCore::ImageId FindMemoized(VideoCore::TextureCache::ImageDesc& desc, LastTarget& last,
                                                           const TargetKey& k, MakeDesc&& make_desc) {
        const u64 generation = texture_cache.RegistryGeneration();
        const bool memo_on = !AmdGpu::OptimizationDisabled(AmdGpu::OptTargetMemo);
        if (memo_on && last.generation == generation && k.Matches(last.key, last.key_size)) {
            texture_cache.MarkFound(last.image_id);
            return last.image_id;
        }
        TargetMemo& entry = target_memo[k.Hash() & (target_memo.size() - 1)];
        if (memo_on && entry.generation == generation && k.Matches(entry.key, entry.key_size)) {
            desc = entry.desc;
            texture_cache.MarkFound(entry.image_id);
            Remember(last, k, generation, entry.image_id);
            return entry.image_id;
        }
        make_desc(desc);
        return Look(desc, last, entry, k, generation);
    }
    /// The lookup of a target both memo levels missed, remembered in both when the registry
    /// generation still stands.
    VideoCore::ImageId Look(VideoCore::TextureCache::ImageDesc& desc, LastTarget& last, TargetMemo& entry,
                            const TargetKey& k, u64 generation);
    static void Remember(LastTarget& last, const TargetKey& k, u64 generation, VideoCore::ImageId id) {
        std::memcpy(last.key.data(), k.bytes.data(), k.size);
        last.key_size = k.size;
        last.generation = generation;
        last.image_id = id;
    }
    /// KeptPassOpen past its serial check: whether the scheduler's open pass is the kept state.
    bool KeptPassFoundOpen();
    /// The texture-cache requests of a colour and a depth target.
    static void ColorRequest(VideoCore::TextureCache::ImageDesc& request, const AmdGpu::ColorBuffer& cb, u32 extent);
    static void DepthRequest(VideoCore::TextureCache::ImageDesc& request, const AmdGpu::Regs& regs, u32 extent);

    VideoCore::TextureCache& texture_cache;
    Scheduler& scheduler;
    std::array<TargetMemo, 64> target_memo{};
    std::array<LastTarget, 9> last_targets{};
    BeginMemo memo{};
    u32 repeat_mrt_mask = 0;
    u64 repeat_generation = ~u64{0};
};

} // namespace Vulkan
