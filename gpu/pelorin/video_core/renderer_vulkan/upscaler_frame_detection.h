// The temporal upscaler's frame detection: from the events of one frame (draws and their colour
// targets, the scene colour, compute dispatches, the game paths' passes, the composite of the scene)
// it recognises the trigger of the reconstruction, the LDR target, the start of the UI phase, the
// pictures frame generation is handed and the points of the reactive mask, and says at each what the
// upscaler records there. It keeps what those decisions need across frames: whether the last frame
// was reconstructed and with which back end, when the history restarts, Halvaris's display
// reconstruction, Torquen's late resolve, pacing and restart count.
//
// Pure: an event brings its facts (settings, camera, frame generator) as values and names images by
// slot, which the caller's `Images` describes; nothing here reaches the device, the texture cache,
// the settings or the environment. It prints the diagnostics of its own decisions.
//
// Threads: the upscaler's recording thread (the GPU command thread, or "kq:DrawRec" while the draw
// pipe is on); no lock. The const queries `TqComposites` and `TqScanning` may also run on the
// texture-binding helper thread while the recording thread binds the same draw, when no event runs.
// Nothing is called back except `Images::Describe`, synchronously from within the event that asks.
#pragma once

#include <array>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class FrameDetection {
public:
    /// What the detection needs to know of one image.
    struct Image {
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
        /// The image has storage usage.
        bool storage = false;
        /// The image is one of the video-out display buffers.
        bool display_buffer = false;
    };
    /// Describes the images that events name. Called only from within an event, on its thread, for
    /// a valid slot; it must not call back into the detection.
    class Images {
    public:
        virtual Image Describe(Common::SlotId id) const = 0;

    protected:
        ~Images() = default;
    };
    /// The game mode and diagnostics chosen at start.
    struct Modes {
        bool halvaris = false;
        bool torquen = false;
        /// Torquen restarts the history at every frame start, resolved or not.
        bool tq_reset_per_draw = false;
        /// Halvaris prints its first 12 scene colours.
        bool hv_trace = false;
        /// Torquen prints why resolves were not taken over, every 300 of them.
        bool tq_resolve_stats = false;
    };
    /// Vertex programs of the game's UI draws.
    static constexpr std::array<u64, 10> UiHashes{0x09957251, 0x24042a9b, 0x34e8a281, 0x44072322, 0x81d336ce,
                                                  0x9951d199, 0xa334a845, 0xa400228b, 0xbb4d5f8c, 0xe94b5b06};

    /// `images` must outlive the detection. The history starts out to be restarted.
    FrameDetection(const Images& images, Modes modes);

    // The frame.
    /// The reconstruction of this frame ran or was due (the trigger, the UI phase, a resolve):
    /// later draws render at full size and without jitter.
    bool Done() const {
        return done_this_frame;
    }
    /// The next reconstruction restarts the history.
    bool HistoryReset() const {
        return reset;
    }
    /// A reconstruction was recorded since the last frame start, and its back end (a
    /// `KqSettings::Upscaler`).
    bool Reconstructed() const {
        return reconstructed;
    }
    int Backend() const {
        return backend;
    }
    /// Starts a frame. The history restarts when the settings changed, or when the frame that ends
    /// was not reconstructed (in the Torquen mode only with `tq_reset_per_draw`: a resolve that is
    /// not taken over restarts it itself). Clears the frame's targets and decisions; the UI phase
    /// and its redirection belong to the UI images.
    void OnFrameStart(bool settings_changed);
    /// Torquen's jitter moves on only after a resolve was taken over: true once per such resolve.
    bool TakeTqJitterTurn();

    // What the upscaler reports back.
    /// A reconstruction with `backend` was recorded: the history goes on from it.
    void OnReconstructed(int backend);
    void RestartHistory() {
        reset = true;
    }
    /// The scene of this frame is over without a reconstruction (one that failed, or the plain scaling).
    void EndScene() {
        done_this_frame = true;
    }
    /// The working images were made again: the history restarts, the snapshot is gone and Torquen's
    /// frame generation waits for its next resolve.
    void ResourcesRebuilt();

    // The scene's targets.
    /// A draw on the camera's depth with an RGBA16F first target: its colour is the scene colour.
    /// `camera_ready`: for the Halvaris trace.
    void OnSceneColor(Common::SlotId color, bool camera_ready);
    Common::SlotId SceneColor() const {
        return scene_color;
    }
    /// The first colour target of a draw: outside the UI phase an R8G8B8A8_UNORM target of the size
    /// of the camera's depth `camera_depth` is the LDR target.
    void OnColorTarget(Common::SlotId color, Common::SlotId camera_depth, bool ui_phase);
    Common::SlotId LdrTarget() const {
        return ldr_target;
    }

    // The trigger dispatch.
    /// Whether the compute program `hash` is the trigger of a frame not yet reconstructed. Never in
    /// the Torquen mode, where a scan in progress prints the dispatch instead.
    bool IsTrigger(u64 hash, u64 trigger_hash);
    struct TriggerFacts {
        bool frame_gen_wanted = false;
        /// The configuration failed, or the output is scaled (the UI phase reconstructs instead).
        bool failed = false;
        bool scaled = false;
        bool camera_ready = false;
        bool active = false;
    };
    struct Trigger {
        /// Hand this frame's depth, motion and camera to frame generation (once per frame).
        bool capture_frame_gen = false;
        bool reconstruct = false;
    };
    /// At the trigger: unless failed or scaled the scene is over, reconstructed with a scene colour,
    /// a ready camera and an active upscaler, else the history restarts.
    Trigger OnTrigger(const TriggerFacts& facts);

    // Draws and the UI phase.
    struct DrawFacts {
        u64 vs_hash = 0;
        Common::SlotId color{};
        Common::SlotId depth{};
        /// The draw's viewport is the game's 1920x1080.
        bool native_viewport = false;
        /// `UpscalerConfig`: the output is scaled, the game renders small itself, its render size,
        /// the UI trigger program.
        bool scaled = false;
        bool scaled_session = false;
        u32 render_width = 0;
        u32 render_height = 0;
        u64 ui_trigger_vs = 0;
        bool active = false;
        bool camera_ready = false;
        /// The UI phase as the UI images hold it.
        bool ui_phase = false;
        Common::SlotId ui_color{};
        Common::SlotId ui_depth{};
    };
    enum class UiStart {
        None,
        /// Reconstruct the scene into the UI image, and scale the picture when that does not start
        /// the UI phase.
        Reconstruct,
        /// Scale the finished picture into the UI image.
        Scale,
    };
    /// The decisions of one draw, carried out in this order.
    struct Draw {
        /// Hand this target to frame generation as the picture before the UI.
        Common::SlotId hudless{};
        /// The UI depth becomes a copy of this depth target.
        Common::SlotId ui_depth{};
        UiStart ui_start = UiStart::None;
    };
    /// Before every draw with one colour target. At native output the UI trigger program ends the
    /// scene and the next draw with a colour target is the picture before the UI. With a scaled
    /// output the first UI draw into the game's render target (an RGBA8 target of its size, not a
    /// display buffer) starts the UI phase, reconstructed when the LDR target is its target and the
    /// camera is ready; UI-phase draws with a new depth take it as the UI depth.
    Draw OnDraw(const DrawFacts& facts);
    /// A colour target of w x h is the game's render target at its current size.
    static bool RenderTarget(u32 w, u32 h, bool scaled_session, u32 render_width, u32 render_height);

    // The reactive mask.
    /// At a blended draw into the scene: the snapshot of the opaque scene is due at the first of the
    /// frame that finds a scene colour, an active upscaler and the mask on (the turn is taken then,
    /// whether or not the snapshot can be recorded).
    bool SnapshotDue(bool active, bool reactive_on);
    /// The snapshot was recorded; it stays valid until the frame ends or the working images change.
    void SnapshotTaken() {
        snapshot_valid = true;
    }
    bool SnapshotValid() const {
        return snapshot_valid;
    }
    /// At a full-screen composite: the mask is due at the first after a snapshot while it is on.
    bool MaskDue(bool failed, bool reactive_on) const;
    void MaskMade(bool made) {
        mask_ready = made;
    }
    bool MaskReady() const {
        return mask_ready;
    }

    // Halvaris.
    void OnHvVelocity(Common::SlotId velocity) {
        hv_velocity = velocity;
    }
    Common::SlotId HvVelocity() const {
        return hv_velocity;
    }
    struct HvDisplayFacts {
        bool failed = false;
        /// `KQ_HV_OUTPUT_RES`, 0 x 0 when unset.
        u32 output_width = 0;
        u32 output_height = 0;
        bool frame_gen_wanted = false;
        bool camera_ready = false;
        Common::SlotId camera_depth{};
        std::array<float, 2> jitter{};
        bool active = false;
    };
    /// At the game's display (tonemap) draw, once per frame: with an output larger than the scene
    /// the inputs are kept for the display reconstruction at present time; else the scene is
    /// reconstructed when it can be, or the history restarts.
    Trigger OnHvDisplayDraw(const HvDisplayFacts& facts);
    /// The inputs kept at the display draw for the display reconstruction.
    struct HvDisplay {
        Common::SlotId depth{};
        Common::SlotId velocity{};
        std::array<float, 2> jitter{};
        /// The scene's width (0 before the first display draw).
        u32 width = 0;
    };
    const HvDisplay& KeptHvDisplay() const {
        return hv_display;
    }
    /// A display reconstruction is due, until it is taken.
    bool HvDisplayPending() const {
        return hv_display_pending;
    }
    void TakeHvDisplay() {
        hv_display_pending = false;
    }

    // Torquen.
    /// The g-buffer pass: its depth (unless smaller than the one already known) and object ids.
    void OnTqGBuffer(Common::SlotId depth, Common::SlotId object_ids);
    void OnTqSceneColor(Common::SlotId color) {
        tq_color = color;
    }
    Common::SlotId TqDepth() const {
        return tq_depth;
    }
    Common::SlotId TqObjectIds() const {
        return tq_object_ids;
    }
    Common::SlotId TqColor() const {
        return tq_color;
    }
    struct TqResolveFacts {
        bool active = false;
        bool taa = false;
        /// The setting names an upscaler, and the configuration failed.
        bool chosen = false;
        bool failed = false;
        /// The display buffers' size (the composite's output).
        u32 display_width = 0;
        u32 display_height = 0;
    };
    /// Torquen's TAA resolve: the first of a frame ends the scene, closes the last late resolve and
    /// takes the display size; it goes on to be taken over when the upscaler is active (not TAA) and
    /// the three targets are known, else the history restarts.
    bool OnTqResolve(const TqResolveFacts& facts);
    /// The taken resolve's scene is w x h.
    void OnTqScene(u32 w, u32 h) {
        tq_scene = {w, h};
    }
    std::array<u32, 2> TqScene() const {
        return tq_scene;
    }
    std::array<u32, 2> TqOutput() const {
        return tq_output;
    }
    /// A scene of w x h is reconstructed late, at the display size.
    bool TqUpscaling(u32 w, u32 h) const {
        return modes.torquen && tq_output[0] != 0 && (w < tq_output[0] || h < tq_output[1]);
    }
    /// The last resolve's scene is reconstructed late.
    bool TqUpscaling() const {
        return TqUpscaling(tq_scene[0], tq_scene[1]);
    }
    /// The resolve handed its depth and motion to frame generation: the second draw into a display
    /// buffer after it is the picture before the UI.
    void OnTqFrameGenInputs() {
        tq_fg_ready = true;
        tq_fg_display_draws = 0;
    }
    /// A draw into the display buffer `display`: true at the one that hands the picture before the UI.
    bool OnTqDisplayDraw(Common::SlotId display, bool frame_gen_wanted);
    /// The resolve is kept for the composite draw, with its jitter and frame time.
    void KeepTqForComposite(std::array<float, 2> jitter, float frame_ms);
    struct TqLate {
        bool pending = false;
        /// The draw being recorded writes a display buffer while `pending`.
        bool composite = false;
        /// The composite reconstruction was attempted, and whether it succeeded.
        bool done = false;
        bool ok = false;
        Common::SlotId depth{};
        std::array<float, 2> jitter{};
        float frame_ms = 16.6f;
    };
    const TqLate& KeptTqResolve() const {
        return tq_late;
    }
    /// Before every draw while a late resolve waits: whether it writes a display buffer.
    void OnTqDraw(VAddr color_address, bool display_buffer);
    /// A sampled image is the scene the composite draw reads after a late resolve.
    bool TqComposites(Common::SlotId image) const;
    /// At the composite's first read: true when its reconstruction is due (once per late resolve).
    bool TakeTqComposite();
    void TqCompositeRan(bool ok) {
        tq_late.ok = ok;
    }
    /// A reconstruction of Torquen's: counts the restarts, printed every 1200.
    void CountTqReconstruction();
    /// `KQ_TQ_UPSCALE_SCAN`: the reads and dispatches after a late resolve are printed.
    bool TqScanning() const {
        return tq_scan_left != 0 && tq_late.pending;
    }
    void StartTqScan(u32 w, u32 h);
    bool TqScanIdle() const {
        return tq_scan_left == 0;
    }
    /// The reconstructions and restarts counted since the last restart line.
    std::array<u32, 2> TqReconstructionCounts() const {
        return {tq_dispatches, tq_resets};
    }

private:
    /// `tq_resolve_stats`: the resolves since the last line, and why they were not taken over.
    struct ResolveStats {
        u32 calls = 0;
        u32 after_another = 0;
        u32 inactive = 0;
        u32 missing_depth = 0;
        u32 missing_ids = 0;
        u32 missing_color = 0;
    };

    const Images& images;
    const Modes modes;

    bool done_this_frame = false;
    bool reconstructed = false;
    int backend = 0;
    bool reset = true;
    Common::SlotId scene_color{};
    Common::SlotId ldr_target{};
    bool frame_gen_captured = false;
    bool hudless_pending = false;
    bool snapshot_taken = false;
    bool snapshot_valid = false;
    bool mask_ready = false;

    Common::SlotId hv_velocity{};
    bool hv_display_pending = false;
    HvDisplay hv_display{};
    u32 hv_trace_left = 0;

    Common::SlotId tq_depth{};
    Common::SlotId tq_object_ids{};
    Common::SlotId tq_color{};
    std::array<u32, 2> tq_output{};
    std::array<u32, 2> tq_scene{};
    bool tq_jitter_due = false;
    u32 tq_scan_left = 0;
    u32 tq_resets = 0;
    u32 tq_dispatches = 0;
    TqLate tq_late{};
    bool tq_fg_ready = false;
    u32 tq_fg_display_draws = 0;
    ResolveStats resolve_stats{};
};

} // namespace Vulkan
