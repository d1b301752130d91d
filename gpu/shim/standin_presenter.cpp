// STAND-IN (see standin_presenter.h).
#include "shim/standin_presenter.h"

#include "shim/common/assert.h"
#include "shim/core/emulator_settings.h"
#include "shim/standin_gpu_services.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

struct Presenter::Impl {
    Instance instance;
    vk::SurfaceKHR surface;
    Rasterizer rasterizer;

    explicit Impl(Frontend::WindowSDL& window)
        : instance{window, EmulatorSettingsImpl::GetGpuId(), EmulatorSettingsImpl::IsVkValidationEnabled(), false},
          surface{CreateSurface(instance.GetInstance(), window)} {
        const auto [result, supported] = instance.GetPhysicalDevice().getSurfaceSupportKHR(
            instance.GetPresentQueueFamilyIndex(), surface);
        ASSERT_MSG(result == vk::Result::eSuccess && supported, "The Vulkan device cannot present to the window");
    }

    ~Impl() {
        instance.GetInstance().destroySurfaceKHR(surface);
    }
};

Presenter::Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool*) : impl{std::make_unique<Impl>(window)} {}

Presenter::~Presenter() = default;

Rasterizer& Presenter::GetRasterizer() {
    return impl->rasterizer;
}

} // namespace Vulkan
