// STAND-IN (see standin_presenter.h).
#include "shim/standin_presenter.h"

#include "core/libraries/videoout/driver.h"
#include "shim/common/assert.h"
#include "shim/core/emulator_settings.h"
#include "shim/standin_gpu_services.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

// Member order matters: the surface is created from the instance, so the instance must be
// declared, and therefore built, first.
struct Presenter::Impl {
    Instance instance;
    vk::SurfaceKHR surface;
    Rasterizer rasterizer;

    explicit Impl(Frontend::WindowSDL& window)
        : instance{window, EmulatorSettingsImpl::GetGpuId(), EmulatorSettingsImpl::IsVkValidationEnabled(), false},
          surface{CreateSurface(instance.GetInstance(), window)} {
        const auto [result, supported] = instance.GetPhysicalDevice().getSurfaceSupportKHR(
            instance.GetPresentQueueFamilyIndex(), surface);
        // The query can succeed and still answer no, so both the call's result and the support
        // flag have to be good.
        ASSERT_MSG(result == vk::Result::eSuccess && supported, "The Vulkan device cannot present to the window");
    }

    ~Impl() {
        // The destructor body runs before the members are destroyed, so the instance that owns the
        // surface is still alive here.
        instance.GetInstance().destroySurfaceKHR(surface);
    }
};

Presenter::Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool*)
    : impl{std::make_unique<Impl>(window)}, frames{std::make_unique<Frame[]>(NumFrames)} {}

// Leaves `impl` null, which is what makes GetRasterizer assert; the frame ring exists either way,
// so the frame calls work.
Presenter::Presenter() : frames{std::make_unique<Frame[]>(NumFrames)} {}

// Defined here because the unique_ptr members need the complete Impl and Frame types to delete
// them, and the header only declares those.
Presenter::~Presenter() = default;

Rasterizer& Presenter::GetRasterizer() {
    ASSERT_MSG(impl != nullptr, "A presenter without a window has no rasterizer");
    return impl->rasterizer;
}

// Appends under the lock, then calls the observer after releasing it, so an observer may call
// Calls() or another frame call without deadlocking on the non-recursive mutex.
void Presenter::Record(Call call) {
    {
        std::scoped_lock lock{calls_mutex};
        // At 65536 entries the oldest 32768 go in one erase, so the cost of shifting the list is
        // not paid on each call.
        if (calls.size() == MaxCalls) {
            calls.erase(calls.begin(), calls.begin() + MaxCalls / 2);
        }
        calls.push_back(call);
    }
    if (observer) {
        observer(call);
    }
}

// Hands out slots in turn: after slot 63 comes 0, so the 65th request overwrites the first frame.
// The id is the slot number, which lets Present and PrepareLastFrame find the address again.
Frame* Presenter::NewFrame(VAddr address, u32 width, u32 height) {
    std::scoped_lock lock{calls_mutex};
    const size_t slot = next_frame;
    next_frame = (next_frame + 1) % NumFrames;
    Frame& frame = frames[slot];
    frame = Frame{};
    frame.width = width;
    frame.height = height;
    frame.id = static_cast<u8>(slot);
    frame_addresses[slot] = address;
    return &frame;
}

Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) {
    Frame* const frame = NewFrame(address, group.attrib.width, group.attrib.height);
    {
        // A second, separate lock, because NewFrame takes the same mutex itself.
        std::scoped_lock lock{calls_mutex};
        last_frame = frame;
    }
    Record({.kind = Call::Kind::PrepareFrame, .address = address, .frame = frame});
    return frame;
}

Frame* Presenter::PrepareBlankFrame(bool present_thread) {
    Frame* const frame = NewFrame(0, 0, 0);
    Record({.kind = Call::Kind::PrepareBlankFrame, .frame = frame, .flag = present_thread});
    return frame;
}

Frame* Presenter::PrepareLastFrame() {
    Frame* frame;
    VAddr address = 0;
    {
        std::scoped_lock lock{calls_mutex};
        frame = last_frame;
        if (frame) {
            address = frame_addresses[frame->id];
        }
    }
    Record({.kind = Call::Kind::PrepareLastFrame, .address = address, .frame = frame});
    return frame;
}

void Presenter::SetHDR(bool hdr) {
    Record({.kind = Call::Kind::SetHDR, .flag = hdr});
}

// A null frame is still recorded, with address 0.
void Presenter::Present(Frame* frame, bool is_reusing_frame, bool is_game_frame) {
    VAddr address = 0;
    if (frame) {
        std::scoped_lock lock{calls_mutex};
        address = frame_addresses[frame->id];
    }
    Record({.kind = Call::Kind::Present,
            .address = address,
            .frame = frame,
            .flag = is_reusing_frame,
            .game_frame = is_game_frame});
}

void Presenter::RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup&, VAddr address) {
    Record({.kind = Call::Kind::RegisterSurface, .address = address});
}

std::vector<Presenter::Call> Presenter::Calls() const {
    std::scoped_lock lock{calls_mutex};
    return calls;
}

} // namespace Vulkan
