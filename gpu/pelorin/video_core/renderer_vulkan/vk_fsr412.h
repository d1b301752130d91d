// FSR 4.1.2 through AMD's upscaler library "fsr24/amd_fidelityfx_upscaler_vk.so" beside the
// executable, loaded at run time (its five FidelityFX API entry points), with a prepare pass of our
// own in front: the frame's colour and depth copied into images of fixed formats, the depth
// inverted unless the game's already is. Where the library is absent (or does not load) the first
// `Record` fails for good with the loader's text and the facade falls back.
//
// One thread (the facade's recording thread) uses an object. `Wanted` and the loader decide once
// per process, under the language's thread-safe static initialisation.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_fsr4_upscaler.h"

namespace Vulkan {

class Instance;
class Scheduler;

class Fsr412 {
public:
    /// Whether the path should be tried: not when `KQ_FSR412` starts with '0', only for AMD's
    /// vendor id, and only when something is at `LibraryPath`. Decided on the first call; later
    /// calls return the same answer whatever the argument.
    static bool Wanted(u32 vendor_id);
    /// The library's absolute path in the executable's folder (or the test's); empty when unknown.
    static std::string LibraryPath();
    /// Makes `folder` stand for the executable's. Before the first `Wanted` or `Record`.
    static void SetFolderForTests(const std::string& folder);

    /// Loads nothing.
    Fsr412(const Instance& instance, Scheduler& scheduler);
    /// Waits for the GPU (`Scheduler::Finish`) when a context exists, and for the newest queued
    /// dispatch, then destroys everything; the library stays loaded.
    ~Fsr412();
    Fsr412(const Fsr412&) = delete;
    Fsr412& operator=(const Fsr412&) = delete;

    /// True when an upscale was recorded into `frame.cmdbuf`. Nothing is recorded when it fails
    /// before the prepare pass. May wait for the third-newest dispatch.
    bool Record(const Fsr4Upscaler::Frame& frame);
    /// From inside an open recording: waits for submitted work, destroys the library's context and
    /// forgets the queued ticks.
    void ReleaseWhileRecording();
    const std::string& Error() const;
    bool Fatal() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

/// The prepare pass: the frame's colour (any float format) and depth (first channel, inverted when
/// `reverse_depth`) copied by a compute pass into prepared storage images in GENERAL, one 8x8
/// workgroup per 8x8 pixels of the render size.
class Fsr412Prepare {
public:
    explicit Fsr412Prepare(const Instance& instance);
    ~Fsr412Prepare();
    Fsr412Prepare(const Fsr412Prepare&) = delete;
    Fsr412Prepare& operator=(const Fsr412Prepare&) = delete;

    /// Workgroups of the pass for a render size.
    static std::array<u32, 2> Groups(u32 width, u32 height);

    /// Records the pass from the views `color` and `depth` (in GENERAL) into the prepared images,
    /// remade when the render size changes (after `wait` has run: they may still be in use). The
    /// prepared images end in GENERAL.
    void Record(vk::CommandBuffer cmdbuf, vk::ImageView color, vk::ImageView depth, u32 width, u32 height,
                bool reverse_depth, const std::function<void()>& wait);

    /// The layout the caller moved the prepared images to after `Record` (the next barrier's source).
    void SetLayout(vk::ImageLayout layout);

    vk::Image Color() const;
    vk::Image Depth() const;
    vk::ImageView ColorView() const;
    vk::ImageView DepthView() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
