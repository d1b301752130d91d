// The upscaler's frame detection without a device: frames of events over a table of images, and the
// decisions it takes at each (what is reconstructed, captured and restarted, and when).
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/upscaler_frame_clock.h"
#include "video_core/renderer_vulkan/upscaler_frame_detection.h"

namespace {

using Vulkan::FrameDetection;
using Id = Common::SlotId;
using F = vk::Format;

/// The images of a test, by slot.
struct Table final : FrameDetection::Images {
    // A slot that was not added fails the test but still returns an empty image, so the detection
    // can go on. EXPECT is used because ASSERT needs a function returning void.
    FrameDetection::Image Describe(Id id) const override {
        const auto it = images.find(id.index);
        EXPECT_NE(it, images.end()) << "slot " << id.index << " was never described";
        return it != images.end() ? it->second : FrameDetection::Image{};
    }
    // The new slot is the current size of the map, so slots run 0, 1, 2 and so on as long as
    // nothing is erased. A test can add images after it has built the detection, which looks them
    // up through `Describe`.
    Id Add(F format, u32 w, u32 h, bool display_buffer = false) {
        const Id id{static_cast<u32>(images.size())};
        images[id.index] = {.format = format, .width = w, .height = h, .storage = true, .display_buffer = display_buffer};
        return id;
    }
    std::map<u32, FrameDetection::Image> images;
};

/// A native-output session: the trigger at every frame with everything in place.
constexpr FrameDetection::TriggerFacts Ready{.camera_ready = true, .active = true};
constexpr u64 Trigger = 0x9a9cf8a9;
constexpr u64 UiVs = 0x34e8a281;

// Captures standard output while `body` runs, so messages can be compared word for word. Calls
// must not be nested, since googletest allows one stdout capture at a time. A failed EXPECT inside
// `body` also prints into the captured text.
std::string Printed(const auto& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

TEST(FrameDetection, TheTriggerReconstructsOncePerFrameAndOnlyWithASceneAReadyCameraAndAnActiveUpscaler) {
    struct Case {
        bool scene, camera, active;
        bool reconstruct;
    };
    for (const Case c : {Case{true, true, true, true}, Case{false, true, true, false}, Case{true, false, true, false},
                         Case{true, true, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.scene << c.camera << c.active);
        // Each case builds its own table and detection, because the frame's end and the history
        // state would otherwise carry over from the case before.
        Table table;
        FrameDetection frame{table, {}};
        frame.OnFrameStart(false);
        if (c.scene) {
            frame.OnSceneColor(table.Add(F::eR16G16B16A16Sfloat, 64, 32), c.camera);
        }
        // Asked before the real trigger: a dispatch with another hash must leave the frame open,
        // which the ASSERT after it confirms.
        EXPECT_FALSE(frame.IsTrigger(0x1234, Trigger)) << "another program";
        ASSERT_TRUE(frame.IsTrigger(Trigger, Trigger));
        const FrameDetection::Trigger first =
            frame.OnTrigger({.camera_ready = c.camera, .active = c.active});
        EXPECT_EQ(first.reconstruct, c.reconstruct);
        EXPECT_TRUE(frame.Done()) << "later passes render at full size either way";
        EXPECT_TRUE(frame.HistoryReset()) << "a new context starts with a new history";
        if (first.reconstruct) {
            // The decision to reconstruct leaves the restart pending; the caller's report that the
            // work was done clears it. The cases without a reconstruction skip the report, so
            // their restart is still pending at the next frame start.
            frame.OnReconstructed(1);
            EXPECT_FALSE(frame.HistoryReset());
        }
        EXPECT_FALSE(frame.IsTrigger(Trigger, Trigger)) << "the second trigger of the frame";
        frame.OnFrameStart(false);
        EXPECT_EQ(frame.HistoryReset(), !c.reconstruct) << "a frame without a reconstruction breaks the history";
        EXPECT_TRUE(frame.IsTrigger(Trigger, Trigger)) << "the next frame";
    }
}

TEST(FrameDetection, AFailedOrScaledSessionCapturesFrameGenerationOnceButLeavesTheSceneToTheUiPhase) {
    Table table;
    FrameDetection frame{table, {}};
    frame.OnFrameStart(false);
    frame.OnSceneColor(table.Add(F::eR16G16B16A16Sfloat, 64, 32), true);
    for (const FrameDetection::TriggerFacts facts :
         {FrameDetection::TriggerFacts{.frame_gen_wanted = true, .failed = true, .camera_ready = true, .active = true},
          FrameDetection::TriggerFacts{.frame_gen_wanted = true, .scaled = true, .camera_ready = true, .active = true}}) {
        // Starts a new frame for each set of facts, which makes the once-per-frame capture
        // available again. The two sets differ in one flag, `failed` or `scaled`, and either one
        // alone has to keep the frame open.
        frame.OnFrameStart(false);
        ASSERT_TRUE(frame.IsTrigger(Trigger, Trigger));
        const FrameDetection::Trigger first = frame.OnTrigger(facts);
        EXPECT_TRUE(first.capture_frame_gen);
        EXPECT_FALSE(first.reconstruct);
        EXPECT_FALSE(frame.Done());
        ASSERT_TRUE(frame.IsTrigger(Trigger, Trigger)) << "not over: the next trigger is looked at again";
        EXPECT_FALSE(frame.OnTrigger(facts).capture_frame_gen) << "once per frame";
    }
    // A normal frame captures at its trigger too, before the reconstruction.
    frame.OnFrameStart(false);
    // `Ready` leaves `frame_gen_wanted` unset, so a copy turns it on. With neither `failed` nor
    // `scaled`, this is the path that ends the frame at its trigger.
    FrameDetection::TriggerFacts wanted = Ready;
    wanted.frame_gen_wanted = true;
    const FrameDetection::Trigger trigger = frame.OnTrigger(wanted);
    EXPECT_TRUE(trigger.capture_frame_gen);
    EXPECT_FALSE(trigger.reconstruct) << "the frame start cleared the scene colour";
}

TEST(FrameDetection, TheHistoryRestartsWhenTheSettingsChangeOrAFrameWentWithoutAReconstruction) {
    struct Case {
        FrameDetection::Modes modes;
        bool changed, reconstructed;
        bool reset;
    };
    const FrameDetection::Modes torquen{.torquen = true};
    const FrameDetection::Modes per_draw{.torquen = true, .tq_reset_per_draw = true};
    // In the plain mode a settings change or a frame without a reconstruction restarts the
    // history. With `torquen` a skipped frame keeps it, unless `tq_reset_per_draw` brings the
    // plain rule back. A settings change restarts it in both of the modes tried with one.
    for (const Case c : {Case{{}, false, true, false}, Case{{}, true, true, true}, Case{{}, false, false, true},
                         Case{torquen, false, false, false}, Case{torquen, true, true, true},
                         Case{per_draw, false, false, true}, Case{per_draw, false, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.modes.torquen << c.modes.tq_reset_per_draw << c.changed
                                        << c.reconstructed);
        Table table;
        FrameDetection frame{table, c.modes};
        // Clears the restart a new detection begins with. For the plain case without a
        // reconstruction, the next frame start closes this reconstructed frame and keeps the
        // history; the frame start under test then closes an empty frame and must restart it.
        frame.OnReconstructed(3);
        if (!c.reconstructed) {
            frame.OnFrameStart(false); // the next frame, still going on with the history
        }
        // The restart must be off here, or the check after the last frame start could pass on a
        // restart left from the setup.
        ASSERT_FALSE(frame.HistoryReset());
        EXPECT_EQ(frame.Reconstructed(), c.reconstructed) << "what the overlay names for the frame that ends";
        frame.OnFrameStart(c.changed);
        EXPECT_EQ(frame.HistoryReset(), c.reset);
        EXPECT_FALSE(frame.Reconstructed());
    }
}

TEST(FrameDetection, TheLdrTargetIsAnRgba8TargetOfTheCameraDepthsSizeOutsideTheUiPhase) {
    Table table;
    const Id depth = table.Add(F::eD32Sfloat, 128, 64);
    const Id ldr = table.Add(F::eR8G8B8A8Unorm, 128, 64);
    const Id srgb = table.Add(F::eR8G8B8A8Srgb, 128, 64);
    const Id small = table.Add(F::eR8G8B8A8Unorm, 64, 64);
    const Id hdr = table.Add(F::eR16G16B16A16Sfloat, 128, 64);
    FrameDetection frame{table, {}};
    // Each of these differs from the accepted target in one respect: `srgb` and `hdr` in format,
    // `small` in width, 64 against 128. A refusal therefore points to one rule.
    for (const Id other : {srgb, small, hdr}) {
        frame.OnColorTarget(other, depth, false);
        EXPECT_FALSE(frame.LdrTarget()) << other.index;
    }
    frame.OnColorTarget(ldr, Id{}, false);
    EXPECT_FALSE(frame.LdrTarget()) << "no camera depth yet";
    frame.OnColorTarget(ldr, depth, true);
    EXPECT_FALSE(frame.LdrTarget()) << "in the UI phase";
    frame.OnColorTarget(ldr, depth, false);
    EXPECT_EQ(frame.LdrTarget(), ldr);
    // A refused target does not clear the one already found, so passes into other formats may
    // follow the LDR pass within the frame. The next frame start does clear it.
    frame.OnColorTarget(hdr, depth, false);
    EXPECT_EQ(frame.LdrTarget(), ldr) << "kept by a later target that is not one";
    frame.OnFrameStart(false);
    EXPECT_FALSE(frame.LdrTarget());
}

/// A scaled output (1280x720 from a 1920x1080 game) outside the UI phase.
FrameDetection::DrawFacts ScaledDraw(u64 vs, Id color, Id depth = {}) {
    // Facts not listed here keep their defaults, so the draw is outside the UI phase, not in a
    // fixed-size session and without the game's viewport. Tests copy the result and change one or
    // two fields to isolate a rule.
    return {.vs_hash = vs,
            .color = color,
            .depth = depth,
            .scaled = true,
            .render_width = 1280,
            .render_height = 720,
            .ui_trigger_vs = UiVs,
            .active = true,
            .camera_ready = true};
}

// Two questions are decided per draw: whether it starts the UI phase at all, and if so whether the
// scene is reconstructed or just scaled. Reconstruction needs the drawn target to be the LDR
// target, a ready camera and an active upscaler. If one of these is missing, the phase still
// starts, with `Scale`.
TEST(FrameDetection, TheFirstUiDrawIntoTheGamesRenderTargetStartsTheUiPhase) {
    Table table;
    const Id depth = table.Add(F::eD32Sfloat, 1920, 1080);
    const Id target = table.Add(F::eR8G8B8A8Unorm, 1920, 1080);
    const Id srgb = table.Add(F::eR8G8B8A8Srgb, 1920, 1080);
    const Id display = table.Add(F::eR8G8B8A8Unorm, 1920, 1080, true);
    const Id small = table.Add(F::eR8G8B8A8Unorm, 1280, 720);
    const Id hdr = table.Add(F::eR16G16B16A16Sfloat, 1920, 1080);
    using U = FrameDetection::UiStart;
    struct Case {
        const char* what;
        FrameDetection::DrawFacts draw;
        bool ldr_is_target;
        U start;
    };
    FrameDetection::DrawFacts camera_not_ready = ScaledDraw(UiVs, target);
    camera_not_ready.camera_ready = false;
    FrameDetection::DrawFacts inactive = ScaledDraw(UiVs, target);
    inactive.active = false;
    FrameDetection::DrawFacts native = ScaledDraw(UiVs, target);
    native.scaled = false;
    // Goes into the 1280x720 image with a program that is not a UI program. Either fact alone
    // gives `None` in other rows; the two session flags together are what make this draw start the
    // phase.
    FrameDetection::DrawFacts session_viewport = ScaledDraw(0x1234, small);
    session_viewport.scaled_session = true;
    session_viewport.native_viewport = true;
    FrameDetection::DrawFacts viewport_only = ScaledDraw(0x1234, target);
    viewport_only.native_viewport = true;
    // Worked example: `UiVs` drawn into `target` after `target` was taken as the LDR target gives
    // `Reconstruct`. The same draw with no LDR target found gives `Scale`, and with program 0x1234
    // it gives `None`.
    const Case cases[] = {
        {"the UI trigger program with the LDR target", ScaledDraw(UiVs, target), true, U::Reconstruct},
        {"another UI program", ScaledDraw(FrameDetection::UiHashes[0], target), true, U::Reconstruct},
        {"the scene is not the LDR target", ScaledDraw(UiVs, target), false, U::Scale},
        {"the camera is not ready", camera_not_ready, true, U::Scale},
        {"the upscaler is off", inactive, true, U::Scale},
        {"an sRGB render target", ScaledDraw(UiVs, srgb), false, U::Scale},
        {"not a UI program", ScaledDraw(0x1234, target), true, U::None},
        {"a display buffer", ScaledDraw(UiVs, display), true, U::None},
        {"another size", ScaledDraw(UiVs, small), true, U::None},
        {"an HDR target", ScaledDraw(UiVs, hdr), true, U::None},
        {"native output", native, true, U::None},
        {"a draw of the game's size in a fixed-size session, its render size 1280x720", session_viewport, false,
         U::Scale},
        {"the game's viewport alone outside such a session", viewport_only, true, U::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new detection per case, since an LDR target found for one row would still be known in
        // the next.
        FrameDetection frame{table, {}};
        // When the row wants no LDR target, the sRGB image is offered instead. It has the depth's
        // size but the wrong format, so it is refused and the detection holds none.
        frame.OnColorTarget(c.ldr_is_target ? target : srgb, depth, false);
        EXPECT_EQ(frame.OnDraw(c.draw).ui_start, c.start);
    }
}

TEST(FrameDetection, AtNativeOutputTheUiTriggerEndsTheSceneAndTheNextColourDrawIsThePictureBeforeTheUi) {
    Table table;
    const Id target = table.Add(F::eR8G8B8A8Unorm, 1920, 1080);
    FrameDetection frame{table, {}};
    // The trigger has no colour image, so it ends the scene but cannot supply the picture. The
    // wait passes to the following draw with a colour target, whatever its program, and is used up
    // there.
    FrameDetection::DrawFacts trigger = ScaledDraw(UiVs, Id{});
    trigger.scaled = false;
    const FrameDetection::Draw at_trigger = frame.OnDraw(trigger);
    EXPECT_TRUE(frame.Done());
    EXPECT_FALSE(at_trigger.hudless) << "a depth-only draw has no picture";
    FrameDetection::DrawFacts next = ScaledDraw(0x1234, target);
    next.scaled = false;
    EXPECT_EQ(frame.OnDraw(next).hudless, target);
    EXPECT_FALSE(frame.OnDraw(next).hudless) << "once";
    // With a scaled output the UI trigger starts the UI phase instead.
    FrameDetection scaled{table, {}};
    // The same two draws as above with `scaled` left on: the trigger must neither end the scene
    // nor leave a wait behind for the second draw.
    scaled.OnDraw(ScaledDraw(UiVs, Id{}));
    EXPECT_FALSE(scaled.Done());
    EXPECT_FALSE(scaled.OnDraw(ScaledDraw(0x1234, target)).hudless);
}

TEST(FrameDetection, UiPhaseDrawsWithANewDepthOfTheUiTargetsSizeTakeItAsTheUiDepth) {
    Table table;
    const Id ui_color = table.Add(F::eR8G8B8A8Unorm, 1920, 1080);
    const Id ui_depth = table.Add(F::eD32Sfloat, 1920, 1080);
    const Id other_depth = table.Add(F::eD32SfloatS8Uint, 1920, 1080);
    const Id small_depth = table.Add(F::eD32Sfloat, 960, 540);
    const Id other_color = table.Add(F::eR8G8B8A8Unorm, 1920, 1080);
    FrameDetection frame{table, {}};
    // The current UI depth is passed in with each draw and stays `ui_depth` throughout, although
    // the first call proposes `other_depth`. That is why the same image can be proposed again
    // later: the caller decides when to switch.
    const auto draw = [&](Id color, Id depth) {
        FrameDetection::DrawFacts facts = ScaledDraw(UiVs, color, depth);
        facts.ui_phase = true;
        facts.ui_color = ui_color;
        facts.ui_depth = ui_depth;
        return frame.OnDraw(facts);
    };
    // Size decides and format does not: the D32S8 image of 1920x1080 is accepted in place of a D32
    // one, while the 960x540 depth is refused.
    EXPECT_EQ(draw(Id{}, other_depth).ui_depth, other_depth) << "a depth-only draw";
    EXPECT_FALSE(draw(Id{}, small_depth).ui_depth) << "of another size";
    EXPECT_FALSE(draw(Id{}, ui_depth).ui_depth) << "the current one";
    EXPECT_EQ(draw(ui_color, other_depth).ui_depth, other_depth) << "a draw into the UI target";
    EXPECT_FALSE(draw(other_color, other_depth).ui_depth) << "a draw into another target";
    EXPECT_EQ(draw(ui_color, other_depth).ui_start, FrameDetection::UiStart::None) << "already in the phase";
}

// Snapshot and mask form a chain within a frame: scene colour, snapshot due, snapshot taken, mask
// due, mask made. Each step opens the next, and a frame start or a rebuild of the images takes the
// chain back to its beginning.
TEST(FrameDetection, TheSnapshotIsDueAtTheFirstBlendedDrawAndTheMaskAtTheFirstCompositeAfterIt) {
    Table table;
    FrameDetection frame{table, {}};
    EXPECT_FALSE(frame.SnapshotDue(true, true)) << "no scene colour yet";
    frame.OnSceneColor(table.Add(F::eR16G16B16A16Sfloat, 64, 32), true);
    // The refused questions come first on purpose of order: a refusal must not use up the frame's
    // one snapshot, whereas the first answer of true does, even before anything is recorded.
    EXPECT_FALSE(frame.SnapshotDue(false, true)) << "upscaler off";
    EXPECT_FALSE(frame.SnapshotDue(true, false)) << "mask off";
    EXPECT_FALSE(frame.MaskDue(false, true)) << "no snapshot";
    ASSERT_TRUE(frame.SnapshotDue(true, true));
    EXPECT_FALSE(frame.SnapshotDue(true, true)) << "once per frame, recorded or not";
    // Reports that the snapshot exists, which `MaskDue` waits for. The first argument of `MaskDue`
    // means a failed upscaler, the opposite sense to the first argument of `SnapshotDue`, so the
    // two must not be swapped.
    frame.SnapshotTaken();
    EXPECT_FALSE(frame.MaskDue(true, true)) << "failed";
    EXPECT_FALSE(frame.MaskDue(false, false)) << "mask off";
    ASSERT_TRUE(frame.MaskDue(false, true));
    frame.MaskMade(true);
    EXPECT_FALSE(frame.MaskDue(false, true)) << "the first composite made it";
    EXPECT_TRUE(frame.MaskReady());
    // New working images drop the snapshot and restart the history.
    frame.OnReconstructed(1);
    // The reconstruction reported just before cleared the initial restart, so the restart checked
    // below comes from the rebuild.
    frame.ResourcesRebuilt();
    EXPECT_FALSE(frame.SnapshotValid());
    EXPECT_TRUE(frame.HistoryReset());
    // The next frame takes both again.
    frame.OnFrameStart(false);
    EXPECT_FALSE(frame.MaskReady() || frame.SnapshotValid());
    frame.OnSceneColor(table.Add(F::eR16G16B16A16Sfloat, 64, 32), true);
    EXPECT_TRUE(frame.SnapshotDue(true, true));
}

FrameDetection::HvDisplayFacts HvFacts(u32 output_width, u32 output_height) {
    // Slot 7 is not in the table of the test that uses these facts. The depth must be kept by its
    // id alone, since describing it would fail the test.
    return {.output_width = output_width,
            .output_height = output_height,
            .frame_gen_wanted = true,
            .camera_ready = true,
            .camera_depth = Id{7},
            .jitter = {0.25f, -0.125f},
            .active = true};
}

TEST(FrameDetection, HalvarisDisplayDrawKeepsTheInputsForALargerOutputOrReconstructsBeforeTheTonemap) {
    Table table;
    const Id scene = table.Add(F::eR16G16B16A16Sfloat, 1280, 720);
    const Id velocity = table.Add(F::eR16G16Sfloat, 1280, 720);
    FrameDetection frame{table, {.halvaris = true}};
    // This refused draw must not use up the frame: the same call after the scene colour still
    // captures and keeps the inputs.
    EXPECT_FALSE(frame.OnHvDisplayDraw(HvFacts(1920, 1080)).capture_frame_gen)
        << "with an output size the display draw waits for a scene colour";
    EXPECT_FALSE(frame.Done());
    frame.OnSceneColor(scene, true);
    frame.OnHvVelocity(velocity);
    // The output of 1920x1080 is larger than the 1280x720 scene, so depth, velocity, jitter and
    // scene size are stored for later. The draw ends the frame all the same, and frame generation
    // is captured now.
    const FrameDetection::Trigger kept = frame.OnHvDisplayDraw(HvFacts(1920, 1080));
    EXPECT_TRUE(kept.capture_frame_gen);
    EXPECT_FALSE(kept.reconstruct) << "reconstructed at present time instead";
    EXPECT_TRUE(frame.Done());
    ASSERT_TRUE(frame.HvDisplayPending());
    EXPECT_EQ(frame.KeptHvDisplay().depth, Id{7});
    EXPECT_EQ(frame.KeptHvDisplay().velocity, velocity);
    EXPECT_EQ(frame.KeptHvDisplay().jitter, (std::array<float, 2>{0.25f, -0.125f}));
    EXPECT_EQ(frame.KeptHvDisplay().width, 1280u);
    // Taking the stored inputs clears the pending mark but does not reopen the frame, so another
    // display draw still does nothing.
    frame.TakeHvDisplay();
    EXPECT_FALSE(frame.HvDisplayPending());
    EXPECT_FALSE(frame.OnHvDisplayDraw(HvFacts(1920, 1080)).capture_frame_gen) << "once per frame";

    // An output the scene already has, or none: reconstructed at the draw.
    for (const u32 output : {1280u, 0u}) {
        frame.OnFrameStart(false);
        frame.OnSceneColor(scene, true);
        // Height follows from width at 16:9: 1280 gives 720, equal to the scene, and 0 gives 0, no
        // output size at all. Neither is larger than the scene, so nothing is left for present
        // time.
        const FrameDetection::Trigger trigger = frame.OnHvDisplayDraw(HvFacts(output, output * 9 / 16));
        EXPECT_TRUE(trigger.reconstruct) << output;
        EXPECT_FALSE(frame.HvDisplayPending());
    }
    // Without a ready camera the history restarts.
    frame.OnFrameStart(false);
    // Clears any restart still pending, so the one checked after the draw is caused by the camera
    // that was not ready.
    frame.OnReconstructed(1);
    frame.OnSceneColor(scene, false);
    FrameDetection::HvDisplayFacts no_camera = HvFacts(0, 0);
    no_camera.camera_ready = false;
    EXPECT_FALSE(frame.OnHvDisplayDraw(no_camera).reconstruct);
    EXPECT_TRUE(frame.HistoryReset());
    // Outside the mode nothing happens.
    FrameDetection other{table, {}};
    other.OnSceneColor(scene, true);
    EXPECT_FALSE(other.OnHvDisplayDraw(HvFacts(0, 0)).reconstruct);
    EXPECT_FALSE(other.Done());
}

/// A Torquen frame with its three targets known.
struct Torquen {
    // The order of members matters: the image ids are initialised by calls to `table.Add`, and
    // `frame` is built on the table, so `table` has to be declared first. The images get slots 0
    // to 3 in the order written.
    Table table;
    Id depth = table.Add(F::eD32Sfloat, 1280, 720);
    Id ids = table.Add(F::eR8G8B8A8Uint, 1280, 720);
    Id color = table.Add(F::eB10G11R11UfloatPack32, 1280, 720);
    Id display = table.Add(F::eR8G8B8A8Unorm, 1920, 1080, true);
    FrameDetection frame{table, {.torquen = true}};
    static constexpr FrameDetection::TqResolveFacts Active{.active = true, .display_width = 1920,
                                                           .display_height = 1080};

    // Supplies the depth, object ids and scene colour that a resolve needs before it can be taken
    // over. Call it after `OnFrameStart` and before `OnTqResolve`, as the tests do for each new
    // frame.
    void Targets() {
        frame.OnTqGBuffer(depth, ids);
        frame.OnTqSceneColor(color);
    }
};

TEST(FrameDetection, OnlyTheFirstResolveOfAFrameIsTakenOverAndOnlyWithItsTargetsAndAnActiveUpscaler) {
    Torquen t;
    EXPECT_FALSE(t.frame.IsTrigger(0x403f86d4, 0x403f86d4)) << "Torquen reconstructs at its resolve, not at a dispatch";
    // A refused resolve also counts as the frame's first and ends it. Each of the following
    // attempts therefore begins with a frame start, or it would be refused for coming second and
    // not for the reason tested.
    EXPECT_FALSE(t.frame.OnTqResolve(Torquen::Active)) << "no targets";
    EXPECT_TRUE(t.frame.HistoryReset());
    EXPECT_TRUE(t.frame.Done());
    t.frame.OnFrameStart(false);
    t.Targets();
    FrameDetection::TqResolveFacts taa = Torquen::Active;
    taa.taa = true;
    EXPECT_FALSE(t.frame.OnTqResolve(taa)) << "TAA";
    t.frame.OnFrameStart(false);
    t.Targets();
    // `chosen` together with `failed` gives the refusal its message. The facts left at their
    // defaults, used in the statistics test below, are refused without one.
    FrameDetection::TqResolveFacts failed{.chosen = true, .failed = true};
    EXPECT_EQ(Printed([&] { EXPECT_FALSE(t.frame.OnTqResolve(failed)); }),
              "Upscaler (Torquen): not running (it failed earlier)\n");
    t.frame.OnFrameStart(false);
    t.Targets();
    ASSERT_TRUE(t.frame.OnTqResolve(Torquen::Active));
    EXPECT_EQ(t.frame.TqOutput(), (std::array<u32, 2>{1920, 1080}));
    EXPECT_FALSE(t.frame.OnTqResolve(Torquen::Active)) << "the second resolve of the frame";
    // The resolve moves the jitter on once.
    EXPECT_TRUE(t.frame.TakeTqJitterTurn());
    // Asking takes the turn, so a second question about the same resolve gets false and the jitter
    // does not move twice.
    EXPECT_FALSE(t.frame.TakeTqJitterTurn());
}

TEST(FrameDetection, TheGBufferKeepsTheLargestDepthOfAFrame) {
    Torquen t;
    const Id half = t.table.Add(F::eD32Sfloat, 640, 360);
    const Id half_ids = t.table.Add(F::eR8G8B8A8Uint, 640, 360);
    // Both orders are tried, since the choice must depend on size and not on which pass came last.
    // The 1280x720 pass beats the 640x360 one, and the object ids stay paired with the depth of
    // their own pass.
    t.frame.OnTqGBuffer(t.depth, t.ids);
    t.frame.OnTqGBuffer(half, half_ids);
    EXPECT_EQ(t.frame.TqDepth(), t.depth) << "a smaller pass after it";
    EXPECT_EQ(t.frame.TqObjectIds(), t.ids);
    t.frame.OnFrameStart(false);
    t.frame.OnTqGBuffer(half, half_ids);
    t.frame.OnTqGBuffer(t.depth, t.ids);
    EXPECT_EQ(t.frame.TqDepth(), t.depth) << "a larger one";
}

TEST(FrameDetection, ALateResolveIsReconstructedOnceAtTheCompositeDrawsReadOfItsScene) {
    Torquen t;
    t.Targets();
    ASSERT_TRUE(t.frame.OnTqResolve(Torquen::Active));
    // The scene is 1280x720 and the resolve's output 1920x1080, so the reconstruction is put off
    // until a draw scales the scene up. `OnTqScene` must follow the accepted resolve and precede
    // the keeping of its inputs.
    t.frame.OnTqScene(1280, 720);
    ASSERT_TRUE(t.frame.TqUpscaling()) << "the display buffer is larger";
    t.frame.KeepTqForComposite({0.25f, 0.5f}, 20.0f);
    // Held as a reference on purpose of the later checks: `ok` and `pending` are read through it
    // after the composite and after the next resolve have changed them.
    const FrameDetection::TqLate& late = t.frame.KeptTqResolve();
    EXPECT_TRUE(late.pending);
    EXPECT_EQ(late.depth, t.depth);
    EXPECT_EQ(late.frame_ms, 20.0f);
    EXPECT_FALSE(t.frame.TqComposites(t.color)) << "before a draw into a display buffer";
    // Whether a read can be the composite follows the latest draw's target: this one is not a
    // display buffer, the next one is. The addresses are just two distinct values.
    t.frame.OnTqDraw(0x1000, false);
    EXPECT_FALSE(t.frame.TqComposites(t.color)) << "a draw into another target";
    t.frame.OnTqDraw(0x2000, true);
    EXPECT_TRUE(t.frame.TqComposites(t.color));
    // The image read must match the scene colour in both format and size. The depth has the size
    // but not the format, and the added image the format but not the size.
    EXPECT_FALSE(t.frame.TqComposites(t.depth)) << "another format";
    EXPECT_FALSE(t.frame.TqComposites(t.table.Add(F::eB10G11R11UfloatPack32, 640, 360))) << "another size";
    // Taking the composite uses it up, while the report after it records that it worked. The two
    // are separate steps, so a composite that was taken is not counted as successful until
    // reported.
    ASSERT_TRUE(t.frame.TakeTqComposite());
    t.frame.TqCompositeRan(true);
    EXPECT_FALSE(t.frame.TakeTqComposite()) << "once";
    EXPECT_TRUE(late.ok);
    // The next resolve closes it; one that was never composited says so once.
    t.frame.OnFrameStart(false);
    t.Targets();
    ASSERT_TRUE(t.frame.OnTqResolve(Torquen::Active));
    EXPECT_FALSE(late.pending);
    t.frame.OnTqScene(1280, 720);
    t.frame.KeepTqForComposite({}, 16.6f);
    t.frame.OnFrameStart(false);
    t.Targets();
    EXPECT_EQ(Printed([&] { t.frame.OnTqResolve(Torquen::Active); }),
              "Upscaler (Torquen): no draw scaled the 1280x720 scene to 1920x1080; the game's own scaling showed it\n");
}

TEST(FrameDetection, TheSecondDisplayDrawAfterATorquenResolveIsThePictureBeforeTheUi) {
    Torquen t;
    EXPECT_FALSE(t.frame.OnTqDisplayDraw(t.display, true)) << "no resolve yet";
    // Starts the count of display draws. A draw without frame generation is not counted, so of the
    // next calls the first `true` is draw one, the second is draw two and gives the picture, and
    // the third gives nothing.
    t.frame.OnTqFrameGenInputs();
    EXPECT_FALSE(t.frame.OnTqDisplayDraw(t.display, false)) << "no frame generation";
    EXPECT_FALSE(t.frame.OnTqDisplayDraw(t.display, true));
    EXPECT_TRUE(t.frame.OnTqDisplayDraw(t.display, true));
    EXPECT_FALSE(t.frame.OnTqDisplayDraw(t.display, true));
    t.frame.OnTqFrameGenInputs();
    EXPECT_FALSE(t.frame.OnTqDisplayDraw(t.display, true));
    EXPECT_TRUE(t.frame.OnTqDisplayDraw(t.display, true)) << "counted again from the next resolve";
    t.frame.ResourcesRebuilt();
    EXPECT_FALSE(t.frame.OnTqDisplayDraw(t.display, true)) << "new images wait for the next resolve";
}

TEST(FrameDetection, TorquensRestartsArePrintedEvery1200Reconstructions) {
    Torquen t;
    std::string printed = Printed([&] {
        for (u32 i = 0; i < 1199; ++i) {
            // Restarts at i = 0, 300, 600 and 900, four in all. The one at 0 falls together with
            // the restart a new detection begins with, and the two count as one.
            if (i % 300 == 0) {
                t.frame.RestartHistory();
            }
            // Counting has to come before `OnReconstructed`, which clears the pending restart that
            // the count looks at.
            t.frame.CountTqReconstruction();
            t.frame.OnReconstructed(1);
        }
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(t.frame.TqReconstructionCounts(), (std::array<u32, 2>{1199, 4})) << "the first one restarted too";
    // The 1200th call completes the period: it prints the four restarts and sets both counters
    // back to zero.
    printed = Printed([&] { t.frame.CountTqReconstruction(); });
    EXPECT_EQ(printed, "Upscaler (Torquen): 4 history restarts in the last 1200 scenes\n");
    EXPECT_EQ(t.frame.TqReconstructionCounts(), (std::array<u32, 2>{0, 0}));
}

TEST(FrameDetection, ATorquenScanPrintsTheDispatchesAndDrawsAfterALateResolve) {
    Torquen t;
    t.Targets();
    ASSERT_TRUE(t.frame.OnTqResolve(Torquen::Active));
    t.frame.OnTqScene(1280, 720);
    EXPECT_EQ(Printed([&] { t.frame.StartTqScan(1280, 720); }), "TQ scan: resolve of a 1280x720 scene\n");
    EXPECT_FALSE(t.frame.TqScanning()) << "only while a resolve is kept";
    // Starting the scan printed its heading, but dispatches and draws are listed once the
    // resolve's inputs are kept for a composite.
    t.frame.KeepTqForComposite({}, 16.6f);
    EXPECT_TRUE(t.frame.TqScanning());
    // `IsTrigger` lists the dispatch while a scan runs and still answers false for equal hashes,
    // since this mode does not reconstruct at a dispatch. The hash is padded to 16 hex digits.
    EXPECT_EQ(Printed([&] { EXPECT_FALSE(t.frame.IsTrigger(0xabc, 0xabc)); }), "TQ scan: dispatch 0000000000000abc\n");
    EXPECT_EQ(Printed([&] { t.frame.OnTqDraw(0x4000, true); }), "TQ scan: draw into MRT0 at 0x4000\n");
    EXPECT_FALSE(t.frame.TqScanIdle());
}

// KQ_FG_STATS also counts, per 300 resolves reaching the upscaler, why it did not take them over:
// a resolve after another in the same frame, an inactive upscaler, each missing target.
TEST(FrameDetection, EveryThreeHundredResolvesTellWhyTheUpscalerDidNotRunThem) {
    Table table;
    FrameDetection frame{table, {.torquen = true, .tq_resolve_stats = true}};
    const FrameDetection::TqResolveFacts off{}; // inactive, and nothing else printed
    const auto resolves = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // Three resolves make a frame, one first and two after another. The index restarts
            // with each call of `resolves`, so each call also opens a new frame.
            if (i % 3 == 0) {
                frame.OnFrameStart(false);
            }
            EXPECT_FALSE(frame.OnTqResolve(off));
        }
    };
    // These 299 calls open 100 frames, at i = 0, 3, up to 297, which leaves 199 later resolves.
    // The 300th call prints before it is counted itself, hence 199 and 100. A first resolve is
    // counted under each reason that applies, so the reasons add up to more than the resolves.
    EXPECT_EQ(Printed([&] { resolves(299); }), "");
    EXPECT_EQ(Printed([&] { resolves(1); }),
              "Upscaler (Torquen): of 300 resolves: 199 after another this frame, 100 inactive, missing depth "
              "100, object ids 100, scene color 100\n");
    // The counters start again with the call that printed (a frame's first resolve): 300 calls
    // later they hold 301 resolves.
    EXPECT_EQ(Printed([&] { resolves(300); }),
              "Upscaler (Torquen): of 300 resolves: 199 after another this frame, 101 inactive, missing depth "
              "101, object ids 101, scene color 101\n");
    // Without the statistics nothing is printed.
    FrameDetection quiet{table, {.torquen = true}};
    // 600 resolves would fill two reporting periods if the statistics were on.
    EXPECT_EQ(Printed([&] {
                  for (int i = 0; i < 600; ++i) {
                      quiet.OnFrameStart(false);
                      quiet.OnTqResolve(off);
                  }
              }),
              "");
}

TEST(FrameClock, FrameTimesOfZeroOrAbove200MillisecondsCountAs16Point6) {
    // The test moves time by hand. The variable is static so that the lambda can read it without a
    // capture.
    static std::chrono::steady_clock::time_point now{};
    Vulkan::FrameClock clock{[] { return now; }};
    bool paused = false;
    now += std::chrono::seconds{5};
    EXPECT_EQ(clock.Next(&paused), 16.6f) << "the first frame";
    EXPECT_TRUE(paused);
    // The accepted range is above 0 and up to 200 ms inclusive: 25 and 200 pass through, while
    // 201, 0 and -250 give 16.6. The pause flag is written in both directions, so one variable can
    // serve successive calls, and the pointer may be left out.
    now += std::chrono::milliseconds{25};
    EXPECT_FLOAT_EQ(clock.Next(&paused), 25.0f);
    EXPECT_FALSE(paused);
    now += std::chrono::milliseconds{200};
    EXPECT_FLOAT_EQ(clock.Next(), 200.0f) << "200 ms is not a pause";
    now += std::chrono::milliseconds{201};
    EXPECT_EQ(clock.Next(&paused), 16.6f);
    EXPECT_TRUE(paused);
    EXPECT_EQ(clock.Next(&paused), 16.6f) << "no time at all";
    now -= std::chrono::milliseconds{250};
    EXPECT_EQ(clock.Next(&paused), 16.6f) << "a clock behind the last frame";
}

} // namespace
