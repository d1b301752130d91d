#include "video_core/renderer_vulkan/vk_master_semaphore.h"

#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {
namespace {

// Each device wait is cut into slices, so that a lost device is noticed and a stop request is
// seen instead of an endless wait.
constexpr u64 kWaitSliceNs = 50'000'000;

} // namespace

Semaphore::Semaphore(const Instance& instance_) : instance{instance_} {
    const vk::SemaphoreTypeCreateInfo type_ci{
        .semaphoreType = vk::SemaphoreType::eTimeline,
        .initialValue = 0,
    };
    const vk::SemaphoreCreateInfo semaphore_ci{.pNext = &type_ci};
    auto [result, handle] = instance.GetDevice().createSemaphoreUnique(semaphore_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create master semaphore: {}", vk::to_string(result));
    semaphore = std::move(handle);
}

Semaphore::~Semaphore() = default;

void Semaphore::Refresh() {
    u64 this_tick{};
    u64 counter{};
    do {
        this_tick = gpu_tick.load(std::memory_order_acquire);
        const auto [result, value] = instance.GetDevice().getSemaphoreCounterValue(*semaphore);
        if (result == vk::Result::eErrorDeviceLost) {
            instance.ReportDeviceLost("reading a semaphore");
        }
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to get master semaphore value: {}",
                   vk::to_string(result));
        counter = value;
        if (counter < this_tick) {
            return; // another thread stored a newer value
        }
    } while (!gpu_tick.compare_exchange_weak(this_tick, counter, std::memory_order_release,
                                             std::memory_order_relaxed));
}

void Semaphore::Wait(u64 tick) {
    Wait(tick, std::stop_token{});
}

bool Semaphore::Wait(u64 tick, std::stop_token stop) {
    if (IsFree(tick)) {
        return true;
    }
    Refresh();
    if (IsFree(tick)) {
        return true;
    }
    const vk::Semaphore handle = *semaphore;
    const vk::SemaphoreWaitInfo wait_info{
        .semaphoreCount = 1,
        .pSemaphores = &handle,
        .pValues = &tick,
    };
    while (true) {
        const vk::Result result = instance.GetDevice().waitSemaphores(wait_info, kWaitSliceNs);
        if (result == vk::Result::eSuccess) {
            break;
        }
        if (result == vk::Result::eTimeout) {
            // The tick may not even be submitted yet; an owner that is shutting down stops waiting.
            if (stop.stop_requested()) {
                return false;
            }
            continue;
        }
        if (result == vk::Result::eErrorDeviceLost) {
            instance.ReportDeviceLost("waiting for a tick");
        }
        ASSERT_MSG(false, "Failed to wait for tick {}: {}", tick, vk::to_string(result));
    }
    Refresh();
    return true;
}

} // namespace Vulkan
