// STAND-IN (see standin_upscaler.h).
#include "shim/standin_upscaler.h"

#include <atomic>

namespace Vulkan {

namespace {
// One pointer for the whole process: every FrameGenerator forwards to it, whichever instance and
// scheduler it was built with. Null means no frame generation.
std::atomic<FrameGenerator::Double*> test_double{nullptr};
}

void FrameGenerator::SetDoubleForTests(Double* d) {
    // Only the pointer is stored and nothing here deletes it, so the caller keeps ownership and
    // must clear it before the double dies.
    test_double.store(d);
}

FrameGenerator::FrameGenerator(const Instance&, Scheduler&) {}

bool FrameGenerator::Wanted() const {
    return test_double.load() != nullptr;
}

u32 FrameGenerator::WantedCount() const {
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread swaps it in between. The methods below do likewise.
    Double* const d = test_double.load();
    return d != nullptr ? d->WantedCount() : 0;
}

vk::ImageView FrameGenerator::Hudless(vk::Format format, vk::Extent2D& size) {
    Double* const d = test_double.load();
    // Without a double the view is null and `size` is left as the caller passed it.
    return d != nullptr ? d->Hudless(format, size) : vk::ImageView{};
}

u32 FrameGenerator::Generate(vk::CommandBuffer cmdbuf, vk::Image frame, vk::ImageView frame_view,
                             vk::ImageUsageFlags, vk::Image hudless, vk::ImageView hudless_view, u32 width,
                             u32 height, std::span<const Output> outputs) {
    Double* const d = test_double.load();
    return d != nullptr ? d->Generate(cmdbuf, frame, frame_view, hudless, hudless_view, width, height, outputs) : 0;
}

void FrameGenerator::Skip() {
    if (Double* const d = test_double.load()) {
        d->Skip();
    }
}

vk::ImageView FrameGenerator::BeginCapture(vk::CommandBuffer cmdbuf, vk::ImageView depth, u32 width, u32 height) {
    Double* const d = test_double.load();
    // A missing depth view or an empty extent is refused here, so a double is never asked to
    // capture without usable input.
    if (d == nullptr || !depth || width == 0 || height == 0) {
        return {};
    }
    return d->BeginCapture(cmdbuf, depth, width, height);
}

void FrameGenerator::EndCapture(vk::CommandBuffer cmdbuf, std::array<float, 2> jitter, bool motion_valid,
                                const FrameGenCamera& camera) {
    if (Double* const d = test_double.load()) {
        d->EndCapture(cmdbuf, jitter, motion_valid, camera);
    }
}

void FrameGenerator::CaptureHudless(vk::CommandBuffer cmdbuf, vk::Image image, vk::Format format, u32 width,
                                    u32 height) {
    if (Double* const d = test_double.load()) {
        d->CaptureHudless(cmdbuf, image, format, width, height);
    }
}

void FrameGenerator::Release() {
    if (Double* const d = test_double.load()) {
        d->Release();
    }
}

} // namespace Vulkan
