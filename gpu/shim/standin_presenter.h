// STAND-IN for the presenter, until the real one (the renderer's swapchain, frames and present
// step) lands and replaces this unit: builds the Vulkan instance and device for the window and
// the window's surface, checks that the device's queue can present to it, and owns the
// rasterizer. Its frame calls draw nothing: each is recorded (what was asked, with which buffer)
// and the frames it hands out are plain records.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"

namespace Frontend {
class WindowSDL;
}
namespace AmdGpu {
class Liverpool;
}
namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Vulkan {

class Rasterizer;
struct Frame;

class Presenter {
public:
    /// One recorded call.
    struct Call {
        enum class Kind { PrepareFrame, PrepareBlankFrame, PrepareLastFrame, SetHDR, Present, RegisterSurface };
        Kind kind;
        VAddr address = 0;         // the display buffer of the frame (0: blank or none)
        const Frame* frame = nullptr;
        bool flag = false;         // SetHDR: hdr; PrepareBlankFrame: present_thread; Present: is_reusing_frame
        bool game_frame = false;   // Present: is_game_frame
    };

    /// Stops the process (status 23) when Vulkan cannot present to the window. Main thread.
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    /// Without a window: only records (tests).
    Presenter();
    ~Presenter();
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    /// Stops the process without a window.
    Rasterizer& GetRasterizer();

    // Frame calls; any thread. Frames live as long as the presenter.
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address);
    Frame* PrepareBlankFrame(bool present_thread);
    /// The last frame PrepareFrame made, or null.
    Frame* PrepareLastFrame();
    void SetHDR(bool hdr);
    void Present(Frame* frame, bool is_reusing_frame, bool is_game_frame);
    void RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address);

    /// The gamma of the post-processing pass (1.0: plain sRGB), applied to every presented image;
    /// the video-out library sets it. Any thread.
    void SetGamma(float gamma) { pp_gamma.store(gamma, std::memory_order_relaxed); }
    float Gamma() const { return pp_gamma.load(std::memory_order_relaxed); }
    /// Whether the window's swapchain offers HDR10 output. There is no swapchain here: false
    /// unless a test says otherwise.
    bool SupportsHdr() const { return supports_hdr.load(std::memory_order_relaxed); }
    std::atomic<bool> supports_hdr{false};

    /// The latest calls (at most MaxCalls), in order.
    std::vector<Call> Calls() const;
    /// Test-only: runs on the calling thread after each call is recorded, with no lock held.
    /// Set before the calls begin.
    std::function<void(const Call&)> observer;

private:
    struct Impl;
    void Record(Call call);
    Frame* NewFrame(VAddr address, u32 width, u32 height);

    std::unique_ptr<Impl> impl;
    mutable std::mutex calls_mutex;
    std::vector<Call> calls;
    // A ring of frames, reused in turn: more than the flips that can be pending plus the one on
    // screen and the last one prepared.
    static constexpr size_t NumFrames = 64;
    static constexpr size_t MaxCalls = 1 << 16;
    std::unique_ptr<Frame[]> frames;               // under calls_mutex
    std::array<VAddr, NumFrames> frame_addresses{}; // of `frames`
    size_t next_frame = 0;
    Frame* last_frame = nullptr;
    std::atomic<float> pp_gamma{1.0f};
};

} // namespace Vulkan
