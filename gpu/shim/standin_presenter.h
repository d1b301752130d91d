// STAND-IN for the presenter, until the real one (the renderer's swapchain, frames and present
// step) lands and replaces this unit: builds the Vulkan instance and device for the window and
// the window's surface, checks that the device's queue can present to it, and owns the
// rasterizer. It prepares and presents no frames.
#pragma once

#include <memory>

namespace Frontend {
class WindowSDL;
}
namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {

class Rasterizer;

class Presenter {
public:
    /// Stops the process (status 23) when Vulkan cannot present to the window. Main thread.
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    ~Presenter();
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    Rasterizer& GetRasterizer();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
