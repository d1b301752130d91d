/*
 * Does the work left over when the inline memo checks do not settle a draw. A target missed by
 * both memo levels gets a request built from its registers, which Look resolves through the
 * texture cache and remembers if the registry generation held still. Once `cb_descs` and `db_desc`
 * hold the draw's targets, FillSignature captures them and Keep stores that signature beside the
 * pass state for later draws to match.
 */
#include "video_core/renderer_vulkan/vk_render_targets.h"

#include <algorithm>
#include <cstring>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using ImageDesc = VideoCore::TextureCache::ImageDesc;
using BindingType = VideoCore::TextureCache::BindingType;

constexpr u64 NoGeneration = ~u64{0};

// Both structs are copied whole into target keys; a colour key takes 4 + 60 + 4 = 68 of the 256
// bytes.
static_assert(sizeof(AmdGpu::ColorBuffer) == 60 && sizeof(AmdGpu::DepthBuffer) == 32);

} // namespace

RenderTargets::RenderTargets(VideoCore::TextureCache& texture_cache_, Scheduler& scheduler_)
    : texture_cache{texture_cache_}, scheduler{scheduler_} {}

ImageId RenderTargets::Look(ImageDesc& desc, LastTarget& last, TargetMemo& entry, const TargetKey& k, u64 generation) {
    ++target_lookups;
    const ImageId id = texture_cache.FindImage(desc, false);
    // A lookup that registered or dropped an image moved the generation: its result holds for
    // this draw only.
    if (texture_cache.RegistryGeneration() == generation) {
        std::memcpy(entry.key.data(), k.bytes.data(), k.size);
        entry.key_size = k.size;
        entry.generation = generation;
        entry.image_id = id;
        entry.desc = desc;
        // A last-target hit returns without writing `desc`, so `last` must name the key that
        // `desc` was filled for.
        Remember(last, k, generation, id);
    } else {
        last.generation = NoGeneration;
    }
    return id;
}

void RenderTargets::ColorRequest(ImageDesc& request, const AmdGpu::ColorBuffer& cb, u32 extent) {
    const AmdGpu::CbDbExtent hint{.raw = extent};
    request = ImageDesc{.info = VideoCore::ImageInfo{cb, hint},
                        .view_info = VideoCore::ImageViewInfo{cb},
                        .type = BindingType::RenderTarget};
}

void RenderTargets::DepthRequest(ImageDesc& request, const AmdGpu::Regs& regs, u32 extent) {
    const AmdGpu::CbDbExtent hint{.raw = extent};
    // The register counts in 256-byte units: 0x1234 stands for address 0x123400.
    const VAddr htile_address = VAddr{regs.depth_htile_data_base.address} << 8;
    request = ImageDesc{.info = VideoCore::ImageInfo{regs.depth_buffer, regs.depth_view.slice_max + 1, htile_address,
                                                     hint, false},
                        .view_info = VideoCore::ImageViewInfo{regs.depth_buffer, regs.depth_view, regs.depth_control},
                        .type = BindingType::DepthTarget};
}

ImageId RenderTargets::FindColorAgain(u32 slot) {
    auto& [id, desc] = cb_descs[slot];
    // Drops what would let the slot's old result be reused, then repeats the lookup with the
    // request already in the slot. The table entry for the key stays.
    last_targets[slot].generation = NoGeneration;
    repeat_generation = NoGeneration;
    ++target_lookups;
    id = texture_cache.FindImage(desc, false);
    return id;
}

void RenderTargets::FillSignature(const GraphicsPipelineKey& key, const Signature::Shape& shape,
                                  Signature& signature) const {
    // Rewritten in place: a view is written only where an image is, and only those are compared.
    signature.shape = shape;
    const u32 slots = SlotCount(key.mrt_mask);
    for (u32 i = 0; i < slots; ++i) {
        signature.ids[i] = cb_descs[i].first;
        if (cb_descs[i].first) {
            signature.views[i] = cb_descs[i].second.view_info;
        }
    }
    // `signature` may still hold ids from a draw with more slots. Mask 0b101 copies slots 0 to 2
    // and resets 3 to 7.
    for (u32 i = slots; i < DepthSlot; ++i) {
        signature.ids[i] = {};
    }
    signature.ids[DepthSlot] = db_desc.first;
    if (db_desc.first) {
        signature.views[DepthSlot] = db_desc.second.view_info;
    }
}

bool RenderTargets::KeptPassFoundOpen() {
    if (!scheduler.IsRenderingWith(memo.state)) {
        return false;
    }
    // Records the match so that the next check needs only the serial.
    memo.pass_serial = scheduler.PassSerial();
    return true;
}

const RenderState* RenderTargets::Keep(const GraphicsPipelineKey& key, const Signature::Shape& shape,
                                       const RenderState& state, const KeptPass& sizes) {
    bool clears = state.depth_stencil_attachment.depth_clear || state.depth_stencil_attachment.stencil_clear;
    for (u32 i = 0; i < state.num_color_attachments; ++i) {
        clears |= state.color_attachments[i].is_clear != 0;
    }
    if (clears) {
        // The memo stays as it was, `valid` included.
        return nullptr;
    }
    memo.valid = true;
    FillSignature(key, shape, memo.signature);
    memo.state = state;
    // No open pass has been matched to this state yet, so the next KeptPassOpen has to compare
    // states.
    memo.pass_serial = ~u64{0};
    memo.sizes = sizes;
    // Open recognises the kept pass by this address, so a copy of the state would not take its
    // shortcut.
    return &memo.state;
}

} // namespace Vulkan
