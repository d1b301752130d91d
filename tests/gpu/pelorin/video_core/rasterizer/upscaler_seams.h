// The temporal upscaler's state as its tests reach it: each function names the state it returns
// (a reference, so a test may set it up), wherever in the upscaler's parts that state lives.
#pragma once

#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace Vulkan {

// Hands tests writable references into a live upscaler, with no copy, check or lock in between.
// Some of the state sits on the upscaler itself and the rest in its config, passes, ui, hv and tq
// members; callers see one flat set of functions, so when a field moves between those parts only
// its function here has to follow. A write through a reference changes that one field and nothing
// else, so a test that forces a state must also set the fields that belong with it. The references
// dangle once the upscaler is gone.
struct UpscalerTestSeams {
    using U = TemporalUpscaler;
    using ViewEntry = TemporalUpscaler::ViewEntry;

    // The frame and the references the upscaler was made with.
    static bool& reset(U& u) {
        return u.reset;
    }
    static bool& dispatched_last_frame(U& u) {
        return u.dispatched_last_frame;
    }
    static bool& done_this_frame(U& u) {
        return u.done_this_frame;
    }
    static u64& frame_id(U& u) {
        return u.frame_id;
    }
    static std::chrono::steady_clock::time_point& last_frame(U& u) {
        return u.last_frame;
    }
    static Common::SlotId& scene_color(U& u) {
        return u.scene_color;
    }
    static Common::SlotId& ldr_target(U& u) {
        return u.ldr_target;
    }
    static bool& frame_gen_captured(U& u) {
        return u.frame_gen_captured;
    }
    static bool& hudless_pending(U& u) {
        return u.hudless_pending;
    }
    // The return type is deduced so the container's type need not be spelled here. The ampersand
    // matters: plain auto would return a copy, and a test's edits would never reach the upscaler.
    static auto& view_cache(U& u) {
        return u.view_cache;
    }
    static u32& views_created(U& u) {
        return u.views_created;
    }
    // Unlike the plain counter above, this one is reached through a pointer-like member, so that
    // member must hold a counter when this is called. The reference is to the counter itself, not
    // to its holder, and being atomic it is read with load().
    static std::atomic<u32>& views_destroyed(U& u) {
        return *u.views_destroyed;
    }
    static Runtime& runtime(U& u) {
        return u.runtime;
    }
    static CameraMotion& camera_motion(U& u) {
        return u.camera_motion;
    }
    static Scheduler& scheduler(U& u) {
        return u.scheduler;
    }
    static FrameDumps& dumps(U& u) {
        return u.dumps;
    }

    // Settings and sizes.
    static std::array<float, 2>& jitter(U& u) {
        // Both components come as one array, so a test can set the pair in a single assignment,
        // such as jitter(u) = {0.25f, -0.25f}.
        return u.config.jitter;
    }
    static u32& jitter_index(U& u) {
        return u.config.jitter_index;
    }
    // This flag and the two that follow are separate fields: setting one leaves the others as they
    // were.
    static bool& failed(U& u) {
        return u.config.failed;
    }
    static bool& fsr4_failed(U& u) {
        return u.config.fsr4_failed;
    }
    static bool& dlss_failed(U& u) {
        return u.config.dlss_failed;
    }
    static bool& enabled(U& u) {
        return u.config.enabled;
    }
    static bool& tq_mode(U& u) {
        return u.config.tq_mode;
    }
    static bool& hv_mode(U& u) {
        return u.config.hv_mode;
    }
    // Width and height are set one at a time, here and for the render size. Changing them does not
    // resize images that already exist.
    static u32& target_width(U& u) {
        return u.config.target_width;
    }
    static u32& target_height(U& u) {
        return u.config.target_height;
    }
    static u32& render_width(U& u) {
        return u.config.render_width;
    }
    static u32& render_height(U& u) {
        return u.config.render_height;
    }
    static bool& scaled_session(U& u) {
        return u.config.scaled_session;
    }
    static u64& trigger_hash(U& u) {
        return u.config.trigger_hash;
    }
    static u64& ui_trigger_vs(U& u) {
        return u.config.ui_trigger_vs;
    }
    static u32& hv_output_width(U& u) {
        return u.config.hv_output_width;
    }
    static u32& hv_output_height(U& u) {
        return u.config.hv_output_height;
    }
    static int& applied_preset(U& u) {
        return u.config.applied_preset;
    }

    // Working images and passes.
    static VideoCore::UniqueImage& output_image(U& u) {
        return u.passes.output_image;
    }
    static VideoCore::UniqueImage& motion_image(U& u) {
        return u.passes.motion_image;
    }
    static VideoCore::UniqueImage& reactive_image(U& u) {
        return u.passes.reactive_image;
    }
    static VideoCore::UniqueImage& opaque_image(U& u) {
        return u.passes.opaque_image;
    }
    // An owning handle. Assigning to it or resetting it destroys the view it held, so the GPU must
    // be done with that view; read it through get() to leave ownership in place.
    static vk::UniqueImageView& motion_view(U& u) {
        return u.passes.motion_view;
    }
    static vk::UniqueImageView& output_view(U& u) {
        return u.passes.output_view;
    }
    static vk::UniqueImageView& reactive_view(U& u) {
        return u.passes.reactive_view;
    }
    static auto& taa_history(U& u) {
        return u.passes.taa_history;
    }
    static auto& taa_history_views(U& u) {
        return u.passes.taa_history_views;
    }
    static u32& taa_next(U& u) {
        return u.passes.taa_next;
    }
    // To measure a change, copy the count into a value first. A reference kept as "before" moves
    // with the counter, so going from 5 to 6 would show a difference of 0 instead of 1.
    static u32& resource_builds(U& u) {
        return u.passes.resource_builds;
    }
    static u32& resource_waits(U& u) {
        return u.passes.resource_waits;
    }
    // For the passes only widths are reachable by name, here and in the output and extra
    // sharpening widths. Heights are set through passes().
    static u32& width(U& u) {
        return u.passes.width;
    }
    static u32& out_width(U& u) {
        return u.passes.out_width;
    }
    // A reference to the raw pointer, so a test can swap the pointer as well as read it.
    // Overwriting it, with null for example, does not destroy the context it pointed to.
    static FfxVkPortableUpscaleContext*& context(U& u) {
        return u.passes.context;
    }
    static u32& extra_sharpen_width(U& u) {
        return u.passes.extra_sharpen_width;
    }
    // Like the other unique handles, it converts to false while empty, which lets a test tell
    // whether the pipeline has been built.
    static vk::UniquePipeline& taa_pipeline(U& u) {
        return u.passes.taa_pipeline;
    }
    static vk::UniquePipeline& taa_sharpen_ldr_pipeline(U& u) {
        return u.passes.taa_sharpen_ldr_pipeline;
    }
    static vk::UniquePipeline& merge_pipeline(U& u) {
        return u.passes.merge_pipeline;
    }
    static vk::UniquePipeline& reactive_pipeline(U& u) {
        return u.passes.reactive_pipeline;
    }
    static vk::UniquePipeline& hv_motion_pipeline(U& u) {
        return u.passes.hv_motion_pipeline;
    }
    static vk::UniqueSampler& taa_sampler(U& u) {
        return u.passes.taa_sampler;
    }
    static bool& opaque_valid(U& u) {
        return u.passes.opaque_valid;
    }
    static bool& mask_ready(U& u) {
        return u.passes.mask_ready;
    }
    static bool& snapshot_taken(U& u) {
        return u.passes.snapshot_taken;
    }
    // The whole part, for fields that have no function of their own; the functions of this group
    // return members of this same object.
    static UpscalerPasses& passes(U& u) {
        return u.passes;
    }

    // The UI at the output size.
    static bool& ui_phase(U& u) {
        return u.ui.ui_phase;
    }
    static bool& display_redirect(U& u) {
        return u.ui.display_redirect;
    }
    static bool& ui_read_barrier(U& u) {
        return u.ui.ui_read_barrier;
    }
    // Holds an id, not the image: writing it changes only which id is stored here.
    static Common::SlotId& ui_color(U& u) {
        return u.ui.ui_color;
    }
    static Common::SlotId& ui_depth(U& u) {
        return u.ui.ui_depth;
    }
    static VideoCore::UniqueImage& ui_image(U& u) {
        return u.ui.ui_image;
    }
    static vk::UniqueImageView& ui_depth_view(U& u) {
        return u.ui.ui_depth_view;
    }
    static vk::UniqueImageView& ui_storage_view(U& u) {
        return u.ui.ui_storage_view;
    }
    static vk::Format& ui_depth_format(U& u) {
        return u.ui.ui_depth_format;
    }
    static u32& ui_width(U& u) {
        return u.ui.ui_width;
    }
    static u32& ui_builds(U& u) {
        return u.ui.ui_builds;
    }
    static u32& display_builds(U& u) {
        return u.ui.display_builds;
    }

    // The game paths.
    static Common::SlotId& hv_velocity(U& u) {
        // The prefix in these names stands for the part, whose own members go without it. It is
        // not a sure guide to where a field lives: hv_output_width is in the config and
        // hv_motion_pipeline in the passes.
        return u.hv.velocity;
    }
    static bool& hv_display_pending(U& u) {
        return u.hv.display_pending;
    }
    static bool& hv_final_ready(U& u) {
        return u.hv.final_ready;
    }
    static u32& hv_display_width(U& u) {
        return u.hv.display_width;
    }
    static u32& tq_dispatches(U& u) {
        return u.tq.dispatches;
    }
    static u32& tq_resets(U& u) {
        return u.tq.resets;
    }
    static float& tq_vertical_fov(U& u) {
        return u.tq.vertical_fov;
    }
    // The shorter name returns the member near_plane.
    static float& tq_near(U& u) {
        return u.tq.near_plane;
    }
    static u32& tq_scene_width(U& u) {
        return u.tq.scene_width;
    }
    static Common::SlotId& tq_object_ids(U& u) {
        return u.tq.object_ids;
    }
};

} // namespace Vulkan

using Seams = Vulkan::UpscalerTestSeams;
