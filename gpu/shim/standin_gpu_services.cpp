// STAND-IN (see standin_gpu_services.h).
#include "shim/standin_gpu_services.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <thread>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/videoout/driver.h"
#include "core/platform/platform.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "shim/core/memory.h"
#include "video_core/amdgpu/liverpool.h"

// ---- Graphics front end ----

namespace Libraries::AvPlayer {
void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::AvPlayer

namespace Libraries::VideoOut {

namespace {
VideoOutDriver* registered_driver = nullptr;
std::atomic<VideoOutDriver*> driver{nullptr};
AmdGpu::VoPortLabels* label_port = nullptr;
/// Flips raised before their label was set, reported on standard output.
constexpr u32 MaxEarlyFlipLines = 5;
std::atomic<u32> early_flip_lines{0};
} // namespace

void RegisterLib(Core::Loader::SymbolsResolver*) {
    Vulkan::Presenter* const presenter = GnmDriver::GetPresenter();
    AmdGpu::Liverpool* const gpu = GnmDriver::CommandProcessor();
    ASSERT_MSG(presenter != nullptr && gpu != nullptr, "Video out registered before the GPU driver");
    registered_driver = new VideoOutDriver(EmulatorSettingsImpl::GetInternalScreenWidth(),
                                           EmulatorSettingsImpl::GetInternalScreenHeight(), *presenter, *gpu);
    driver.store(registered_driver, std::memory_order_release);
    // Registered after the GPU driver library's objects were built, so at exit the driver's
    // threads stop before the presenter and the command processor they use go away.
    std::atexit([] {
        driver.store(nullptr, std::memory_order_release);
        delete std::exchange(registered_driver, nullptr);
    });
}

VideoOutDriver* Driver() {
    return driver.load(std::memory_order_acquire);
}

s32 sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_address) {
    if (label_address == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutDriver* const current = Driver();
    AmdGpu::VoPortLabels* const port = current ? current->GetPort(handle)
                                               : (handle == MainPortHandle ? label_port : nullptr);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *label_address = port->LabelsAddress();
    return static_cast<s32>(AmdGpu::VoPortLabels::NumLabels);
}

s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buf_idx, u32, s64 flip_arg, void**) {
    VideoOutDriver* const current = Driver();
    VideoOutPort* const port = current ? current->GetPort(handle) : nullptr;
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    auto handler = [current, port, buf_idx, flip_arg](Platform::InterruptId irq) {
        ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
        // The GPU writes the label just before it raises the interrupt; another thread may
        // still be on its way to that write.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{20};
        const auto label_set = [&] { return buf_idx >= MaxDisplayBuffers || port->Label(buf_idx) == 1; };
        while (!label_set() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        if (!label_set() && early_flip_lines.fetch_add(1) < MaxEarlyFlipLines) {
            std::printf("VideoOut: flip IRQ for buffer %u before its label was set; flipping anyway\n", buf_idx);
            std::fflush(stdout);
        }
        const bool submitted = current->SubmitFlip(port, static_cast<s32>(buf_idx), flip_arg, true);
        ASSERT_MSG(submitted, "EOP flip submission failed");
    };
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(Platform::InterruptId::GfxFlip,
                                                                          std::move(handler));
    return 0;
}

void SetDriverForTests(VideoOutDriver* test_driver) {
    driver.store(test_driver ? test_driver : registered_driver, std::memory_order_release);
}

void SetPortForTests(AmdGpu::VoPortLabels* port) {
    label_port = port;
}

} // namespace Libraries::VideoOut

// ---- Rasterizer ----

namespace Vulkan {

Rasterizer::Rasterizer() {
    Core::MemoryManager::Instance()->SetRasterizer(this);
}

Rasterizer::~Rasterizer() {
    Core::MemoryManager::Instance()->SetRasterizer(nullptr);
}

void Rasterizer::RegisterMemory(VAddr, u64) {}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    std::scoped_lock lock{mapped_mutex};
    mapped_ranges.add(boost::icl::interval<VAddr>::right_open(address, address + size));
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    std::scoped_lock lock{mapped_mutex};
    mapped_ranges.subtract(boost::icl::interval<VAddr>::right_open(address, address + size));
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool) {
    std::scoped_lock lock{mapped_mutex};
    if (!boost::icl::contains(mapped_ranges, boost::icl::interval<VAddr>::right_open(address, address + size))) {
        return false;
    }
    ++invalidations;
    return true;
}

bool Rasterizer::IsMapped(VAddr address, u64 size) const {
    std::scoped_lock lock{mapped_mutex};
    return boost::icl::contains(mapped_ranges, boost::icl::interval<VAddr>::right_open(address, address + size));
}

u64 Rasterizer::InvalidationCount() const {
    std::scoped_lock lock{mapped_mutex};
    return invalidations;
}

} // namespace Vulkan

// ---- Overlay ----

namespace KqOverlay {

bool BeginSaveList(const std::string&, std::vector<SaveEntry>, int, bool) {
    return false;
}

int PollSaveList(int* picked) {
    if (picked) {
        *picked = -1;
    }
    return 2;
}

void CancelSaveList() {}

void Notify(const std::string& text) {
    LOG_INFO(Frontend, "Notification: {}", text);
}

void Trophy(int id, const std::string& name, const std::string& grade, const void*, std::size_t) {
    LOG_INFO(Frontend, "Trophy {} ({}): {}", id, grade, name.empty() ? "Trophy " + std::to_string(id) : name);
}

} // namespace KqOverlay
