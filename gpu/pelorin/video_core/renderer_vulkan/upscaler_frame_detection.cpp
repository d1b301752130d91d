/*
 * Decides, from the draws, dispatches and resolves of a frame, when the scene is to be
 * reconstructed, where the UI phase starts and which images serve as inputs. Callers report events
 * through the On... methods and act on the flags that come back. OnFrameStart forgets the images
 * and flags of the last frame, so it has to run before the other events. done_this_frame is shared
 * by the trigger paths, so that one of them uses up the frame's turn. reset asks for a history
 * restart and stays set across frames until OnReconstructed clears it.
 */
#include "video_core/renderer_vulkan/upscaler_frame_detection.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace Vulkan {

FrameDetection::FrameDetection(const Images& images_, Modes modes_)
    : images{images_}, modes{modes_}, hv_trace_left{modes_.hv_trace ? 12u : 0u} {}

void FrameDetection::OnFrameStart(bool settings_changed) {
    // Reads reconstructed before it is cleared below: a frame that passed without a reconstruction
    // breaks the history. In torquen mode that alone does not restart it, unless tq_reset_per_draw
    // is set.
    if (settings_changed || (!reconstructed && (!modes.torquen || modes.tq_reset_per_draw))) {
        reset = true;
    }
    reconstructed = false;
    done_this_frame = frame_gen_captured = hudless_pending = false;
    snapshot_taken = snapshot_valid = mask_ready = false;
    ldr_target = scene_color = Common::SlotId{};
    hv_velocity = tq_depth = tq_object_ids = tq_color = Common::SlotId{};
}

// Hands out the turn once; the next first resolve of a frame in OnTqResolve makes it due again.
bool FrameDetection::TakeTqJitterTurn() {
    return std::exchange(tq_jitter_due, false);
}

void FrameDetection::OnReconstructed(int used) {
    reset = false;
    reconstructed = true;
    backend = used;
}

// New resources hold no history, so the next reconstruction restarts, and MaskDue stays false
// while no valid snapshot exists. snapshot_taken is kept, so SnapshotDue does not grant a second
// one this frame.
void FrameDetection::ResourcesRebuilt() {
    reset = true;
    tq_fg_ready = false;
    snapshot_valid = false;
}

void FrameDetection::OnSceneColor(Common::SlotId color, bool camera_ready) {
    scene_color = color;
    if (modes.halvaris && hv_trace_left > 0) {
        --hv_trace_left;
        const Image image = images.Describe(color);
        std::printf("HV trace: scene color %ux%u, camera ready %d\n", image.width, image.height, camera_ready ? 1 : 0);
        std::fflush(stdout);
    }
}

void FrameDetection::OnColorTarget(Common::SlotId color, Common::SlotId camera_depth, bool ui_phase) {
    if (ui_phase || !camera_depth || !color) {
        return;
    }
    const Image image = images.Describe(color);
    const Image depth = images.Describe(camera_depth);
    // A target of this format and the camera depth's size is taken for the finished scene picture.
    // The last match wins, and OnDraw later compares the UI's target with it to choose between
    // reconstructing and scaling.
    if (image.format == vk::Format::eR8G8B8A8Unorm && image.width == depth.width && image.height == depth.height) {
        ldr_target = color;
    }
}

bool FrameDetection::IsTrigger(u64 hash, u64 trigger_hash) {
    // In torquen mode no dispatch is a trigger, as OnTqResolve takes that part; the hashes are
    // only printed while a scan runs.
    if (modes.torquen) {
        if (TqScanning()) {
            --tq_scan_left;
            std::printf("TQ scan: dispatch %016llx\n", static_cast<unsigned long long>(hash));
            std::fflush(stdout);
        }
        return false;
    }
    return hash == trigger_hash && !done_this_frame;
}

FrameDetection::Trigger FrameDetection::OnTrigger(const TriggerFacts& facts) {
    Trigger trigger;
    // The capture is decided ahead of the early return below, so frame generation gets its inputs
    // even when the upscaler failed or the session is scaled.
    if (facts.frame_gen_wanted && !frame_gen_captured) {
        frame_gen_captured = true;
        trigger.capture_frame_gen = true;
    }
    if (facts.failed || facts.scaled) {
        return trigger;
    }
    // The turn is spent even when an input is missing; the frame then goes without reconstruction
    // and the history restarts.
    done_this_frame = true;
    if (scene_color && facts.camera_ready && facts.active) {
        trigger.reconstruct = true;
    } else {
        reset = true;
    }
    return trigger;
}

bool FrameDetection::RenderTarget(u32 w, u32 h, bool scaled_session, u32 render_width, u32 render_height) {
    if (scaled_session) {
        // Allows up to 7 extra pixels each way: a 1280x720 render size accepts widths 1280 to 1287
        // and heights 720 to 727.
        return w >= render_width && w < render_width + 8 && h >= render_height && h < render_height + 8;
    }
    return w == 1920 && h == 1080;
}

FrameDetection::Draw FrameDetection::OnDraw(const DrawFacts& facts) {
    Draw draw;
    // The picture under the UI at native output.
    if (!facts.scaled && facts.vs_hash == facts.ui_trigger_vs) {
        done_this_frame = true;
        hudless_pending = true;
    }
    // The trigger draw may have no colour target, so the request waits for the first draw that has
    // one, which can be the trigger itself.
    if (hudless_pending && facts.color) {
        hudless_pending = false;
        draw.hudless = facts.color;
    }
    // Depth-only draws of the UI phase.
    if (facts.ui_phase && !facts.color) {
        if (facts.depth && facts.depth != facts.ui_depth && facts.ui_color) {
            const Image depth = images.Describe(facts.depth);
            const Image target = images.Describe(facts.ui_color);
            // With no colour target to compare, equal size is what ties this depth image to the
            // UI.
            if (depth.width == target.width && depth.height == target.height) {
                draw.ui_depth = facts.depth;
            }
        }
        return draw;
    }
    if (!facts.scaled || !facts.color) {
        return draw;
    }
    // Draws of the UI phase.
    if (facts.ui_phase) {
        if (facts.color == facts.ui_color && facts.depth && facts.depth != facts.ui_depth) {
            draw.ui_depth = facts.depth;
        }
        return draw;
    }
    // The start of the UI phase.
    const bool candidate = facts.vs_hash == facts.ui_trigger_vs ||
                           std::ranges::find(UiHashes, facts.vs_hash) != UiHashes.end() ||
                           (facts.native_viewport && facts.scaled_session);
    if (!candidate) {
        return draw;
    }
    // Images are described only for candidates, and the format, display-buffer and size tests then
    // discard those that do not draw into a scene-sized target.
    const Image image = images.Describe(facts.color);
    if ((image.format != vk::Format::eR8G8B8A8Srgb && image.format != vk::Format::eR8G8B8A8Unorm) ||
        image.display_buffer ||
        !RenderTarget(image.width, image.height, facts.scaled_session, facts.render_width, facts.render_height)) {
        return draw;
    }
    // facts.color is set by this point, so an ldr_target that was never found cannot match and the
    // answer falls to Scale.
    const bool scene_ready = facts.camera_ready && facts.color == ldr_target;
    draw.ui_start = facts.active && scene_ready ? UiStart::Reconstruct : UiStart::Scale;
    return draw;
}

bool FrameDetection::SnapshotDue(bool active, bool reactive_on) {
    if (!scene_color || !active || !reactive_on) {
        return false;
    }
    // Only a call that passes the tests above uses up the frame's one snapshot; an earlier call
    // without a scene colour leaves it available.
    return !std::exchange(snapshot_taken, true);
}

// A pure query: it keeps answering true until mask_ready is set or another condition ends.
bool FrameDetection::MaskDue(bool failed, bool reactive_on) const {
    return snapshot_valid && !mask_ready && !failed && reactive_on && scene_color;
}

FrameDetection::Trigger FrameDetection::OnHvDisplayDraw(const HvDisplayFacts& facts) {
    Trigger trigger;
    if (!modes.halvaris || done_this_frame || facts.failed) {
        return trigger;
    }
    // With an output size given, a display draw that comes before the scene colour leaves the turn
    // unspent, so a later one can still take it.
    if (facts.output_width != 0 && !scene_color) {
        return trigger;
    }
    done_this_frame = true;
    if (facts.frame_gen_wanted && !frame_gen_captured) {
        frame_gen_captured = true;
        trigger.capture_frame_gen = true;
    }
    if (facts.output_width != 0) {
        const Image color = images.Describe(scene_color);
        // One smaller dimension is enough: a 1920x1080 scene for a 2560x1440 output is deferred.
        if (color.width < facts.output_width || color.height < facts.output_height) {
            // Reconstructed at present time, from the finished display picture.
            hv_display_pending = facts.camera_ready;
            // Kept as a separate record because OnFrameStart clears hv_velocity and the scene
            // colour.
            hv_display = {facts.camera_depth, hv_velocity, facts.jitter, color.width};
            return trigger;
        }
    }
    if (scene_color && facts.camera_ready && facts.active) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Halvaris): upscaling the scene before the tonemap\n");
            std::fflush(stdout);
        }
        trigger.reconstruct = true;
        return trigger;
    }
    if (facts.active) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Halvaris): frame without %s\n",
                        scene_color ? "camera or scene depth" : "scene color");
            std::fflush(stdout);
        }
    }
    // Reached only when this frame's turn was spent without a reconstruction or a deferred one.
    reset = true;
    return trigger;
}

void FrameDetection::OnTqGBuffer(Common::SlotId depth, Common::SlotId object_ids) {
    if (tq_depth && tq_depth != depth) {
        const Image known = images.Describe(tq_depth);
        const Image next = images.Describe(depth);
        // A smaller depth image never replaces a larger one, so 960x540 after 1920x1080 is
        // ignored, while an equal size does replace it. The products are 64-bit to avoid overflow,
        // and depth and object ids change together so they stay a pair.
        if (u64{next.width} * next.height < u64{known.width} * known.height) {
            return;
        }
    }
    tq_depth = depth;
    tq_object_ids = object_ids;
}

bool FrameDetection::OnTqResolve(const TqResolveFacts& facts) {
    // Why resolves were not taken over, every 300 of them.
    ResolveStats& r = resolve_stats;
    // Printing comes before this call is sorted, so the 300th resolve's own reasons count towards
    // the next batch.
    if (modes.tq_resolve_stats && ++r.calls == 300) {
        std::printf("Upscaler (Torquen): of 300 resolves: %u after another this frame, %u inactive, missing depth %u, "
                    "object ids %u, scene color %u\n",
                    r.after_another, r.inactive, r.missing_depth, r.missing_ids, r.missing_color);
        std::fflush(stdout);
        r = {};
    }
    // The first resolve of a frame.
    if (!modes.torquen || done_this_frame) {
        r.after_another += modes.torquen ? 1 : 0;
        return false;
    }
    done_this_frame = true;
    tq_jitter_due = true;
    // Judges the previous resolve, so it must run before tq_late and tq_output are overwritten
    // below. Pending without done means that no draw took the composite.
    if (tq_late.pending && !tq_late.done) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf(
                "Upscaler (Torquen): no draw scaled the %ux%u scene to %ux%u; the game's own scaling showed it\n",
                tq_scene[0], tq_scene[1], tq_output[0], tq_output[1]);
            std::fflush(stdout);
        }
    }
    tq_late = TqLate{};
    tq_output = {facts.display_width, facts.display_height};

    // Taken over with an active upscaler other than TAA and the three targets known.
    if (!facts.active || facts.taa || !tq_depth || !tq_object_ids || !tq_color) {
        // One resolve can raise several of these counters, so they need not add up to the number
        // of resolves.
        r.inactive += facts.active ? 0 : 1;
        r.missing_depth += tq_depth ? 0 : 1;
        r.missing_ids += tq_object_ids ? 0 : 1;
        r.missing_color += tq_color ? 0 : 1;
        if (facts.chosen) {
            static bool not_running = false;
            static bool skipped = false;
            if (facts.failed || !facts.active) {
                if (!std::exchange(not_running, true)) {
                    std::printf("Upscaler (Torquen): not running (%s)\n",
                                facts.failed ? "it failed earlier" : "upscaler not active");
                    std::fflush(stdout);
                }
            } else if ((!tq_depth || !tq_object_ids || !tq_color) && !std::exchange(skipped, true)) {
                std::printf("Upscaler (Torquen): skipped a resolve: scene targets not found (depth %d, object ids %d, "
                            "scene color %d)\n",
                            tq_depth ? 1 : 0, tq_object_ids ? 1 : 0, tq_color ? 1 : 0);
                std::fflush(stdout);
            }
        }
        reset = true;
        return false;
    }
    return true;
}

bool FrameDetection::OnTqDisplayDraw(Common::SlotId display, bool frame_gen_wanted) {
    if (!modes.torquen || !display || !tq_fg_ready || !frame_gen_wanted) {
        return false;
    }
    // Only draws that pass the test above are counted, and the answer is true at a count of
    // exactly two; a third gets false.
    return ++tq_fg_display_draws == 2;
}

void FrameDetection::KeepTqForComposite(std::array<float, 2> jitter, float frame_ms) {
    // Has to follow OnTqResolve, which empties tq_late. The depth is copied because OnFrameStart
    // clears tq_depth, while tq_late lasts until the next first resolve.
    tq_late.pending = true;
    tq_late.depth = tq_depth;
    tq_late.jitter = jitter;
    tq_late.frame_ms = frame_ms;
}

void FrameDetection::OnTqDraw(VAddr color_address, bool display_buffer) {
    // Worked out anew for every draw, so TqComposites answers for the latest draw reported here.
    tq_late.composite = tq_late.pending && color_address != 0 && display_buffer;
    if (tq_scan_left != 0) {
        --tq_scan_left;
        std::printf("TQ scan: draw into MRT0 at %#llx\n", static_cast<unsigned long long>(color_address));
        std::fflush(stdout);
    }
}

bool FrameDetection::TqComposites(Common::SlotId image) const {
    if (!image || !tq_late.composite) {
        return false;
    }
    const Image sampled = images.Describe(image);
    return sampled.width == tq_scene[0] && sampled.height == tq_scene[1] &&
           sampled.format == vk::Format::eB10G11R11UfloatPack32;
}

// True once per resolve; done also keeps OnTqResolve from reporting that no draw scaled the scene.
bool FrameDetection::TakeTqComposite() {
    return !std::exchange(tq_late.done, true);
}

void FrameDetection::CountTqReconstruction() {
    ++tq_dispatches;
    // Counts a restart only while reset is still set, so this must run before OnReconstructed.
    tq_resets += reset ? 1 : 0;
    if (tq_dispatches == 1200) {
        std::printf("Upscaler (Torquen): %u history restarts in the last 1200 scenes\n", tq_resets);
        std::fflush(stdout);
        tq_dispatches = tq_resets = 0;
    }
}

void FrameDetection::StartTqScan(u32 w, u32 h) {
    // Dispatches and draws share this budget, one step for each line printed.
    tq_scan_left = 5000;
    std::printf("TQ scan: resolve of a %ux%u scene\n", w, h);
    std::fflush(stdout);
}

} // namespace Vulkan
