// The video-out driver with its threads running, on the real command processor and a presenter
// that only records, reached by the GPU driver library's flip forms as the game reaches it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "gpu/pelorin/core/libraries/gnmdriver/driver_fixture.h"
#include "core/libraries/videoout/video_out.h"
#include "recording_presenter.h"

namespace VideoOutTest {

using namespace Libraries::VideoOut;
using Call = RecordingPresenter::Call;

/// Polls `done` until it holds or 30 s pass; waits on events, never on the scheduler's timing.
template <typename Pred>
bool WaitFor(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

inline BufferAttribute Attribute(u32 width = 1280, u32 height = 720) {
    return BufferAttribute{.pixel_format = PixelFormat::A8R8G8B8Srgb,
                           .tiling_mode = TilingMode::Tile,
                           .aspect_ratio = 0,
                           .width = width,
                           .height = height,
                           .pitch_in_pixel = width,
                           .option = 0,
                           .reserved0 = 0,
                           .reserved1 = 0};
}

/// An event queue of the game's, made through the kernel's own exports.
class EventQueue {
public:
    EventQueue() {
        auto create = GnmDriverTest::Export<s32(Libraries::Kernel::OrbisKernelEqueue*, const char*)>("D0OdFMjp46I");
        EXPECT_EQ(create(&handle, "videoout"), 0);
    }
    ~EventQueue() { GnmDriverTest::Export<s32(Libraries::Kernel::OrbisKernelEqueue)>("jpFjmgAC5AE")(handle); }
    /// Adds the video-out event `ident` to the queue.
    void Add(u64 ident) {
        Libraries::Kernel::EqueueEvent event;
        event.event.ident = ident;
        event.event.filter = Libraries::Kernel::OrbisKernelEvent::Filter::VideoOut;
        event.event.flags = Libraries::Kernel::OrbisKernelEvent::Flags::Add;
        ASSERT_TRUE(Libraries::Kernel::GetEqueue(handle)->AddEvent(event));
    }
    /// The next triggered event (up to 30 s), or ident 0.
    Libraries::Kernel::OrbisKernelEvent Wait() {
        Libraries::Kernel::OrbisKernelEvent event{};
        Libraries::Kernel::OrbisKernelUseconds timeout = 30'000'000;
        int count = 0;
        auto wait = GnmDriverTest::Export<s32(Libraries::Kernel::OrbisKernelEqueue, Libraries::Kernel::OrbisKernelEvent*,
                                              int, int*, Libraries::Kernel::OrbisKernelUseconds*)>("fzyMKs9kim0");
        if (wait(handle, &event, 1, &count, &timeout) != 0 || count != 1) {
            return {};
        }
        return event;
    }
    bool Has(u64 ident) {
        return Libraries::Kernel::GetEqueue(handle)->EventExists(ident,
                                                                 Libraries::Kernel::OrbisKernelEvent::Filter::VideoOut);
    }
    Libraries::Kernel::OrbisKernelEqueue handle = 0;
};

class VideoOutFixture : public GnmDriverTest::DriverFixture {
protected:
    explicit VideoOutFixture(bool gpu_thread = true) : DriverFixture(gpu_thread) {}
    ~VideoOutFixture() override { Stop(); }

    /// Stops the driver's threads; after it returns no observer call is running or to come.
    /// Fixtures whose observer uses their own members call it in their destructor, and tests
    /// whose observer uses their locals hold a `StopAtScopeEnd` declared after those locals.
    void Stop() {
        SetDriverForTests(nullptr);
        driver.reset();
        presenter.observer = {};
    }
    struct [[nodiscard]] StopGuard {
        VideoOutFixture* fixture;
        ~StopGuard() { fixture->Stop(); }
    };
    StopGuard StopAtScopeEnd() { return StopGuard{this}; }

    /// Builds the driver as the library does (the internal display size, 1920 x 1080 unless set);
    /// `observe` sees every presenter call on its calling thread.
    void Start(std::function<void(const Call&)> observe = {}) {
        presenter.observer = std::move(observe);
        driver = MakeDriver(presenter, *gpu);
        SetDriverForTests(driver.get());
        port = driver->GetPort(MainPortHandle);
    }
    /// Opens the port and registers `count` buffers at slot 0 (group 0).
    void OpenWithBuffers(u32 count) {
        ASSERT_EQ(driver->Open(nullptr), MainPortHandle);
        addresses.clear();
        for (u32 i = 0; i < count; ++i) {
            addresses.push_back(0x10'0000'0000ull + i * 0x80'0000ull);
        }
        const BufferAttribute attribute = Attribute();
        ASSERT_EQ(driver->RegisterBuffers(port, 0, addresses.data(), static_cast<s32>(count), &attribute), 0);
    }
    bool WaitForFlips(u64 count) {
        return WaitFor([&] { return port->GetFlipStatus().count >= count; });
    }
    std::vector<Call> Calls(Call::Kind kind) const {
        std::vector<Call> out;
        for (const Call& call : presenter.Calls()) {
            if (call.kind == kind) {
                out.push_back(call);
            }
        }
        return out;
    }

    RecordingPresenter presenter;
    std::unique_ptr<VideoOutDriver> driver;
    VideoOutPort* port = nullptr;
    std::vector<VAddr> addresses;
};

} // namespace VideoOutTest
