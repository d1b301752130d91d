#include "video_core/renderer_vulkan/vk_bind_helper.h"

#include <chrono>
#include <cstdlib>
#include <x86intrin.h>

#include "common/thread.h"

namespace Vulkan {

BindHelper::BindHelper(bool wanted) {
    if (wanted) {
        thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
        running = true;
    }
}

BindHelper::~BindHelper() {
    if (thread.joinable()) {
        thread.request_stop();
        // The extra post wakes a sleeping helper, which then sees the stop request.
        posted.fetch_add(1, std::memory_order_seq_cst);
        posted.notify_one();
        thread.join();
    }
}

bool BindHelper::Wanted() {
    const char* value = std::getenv("KQ_TEXTURE_HELPER");
    return value != nullptr && value[0] == '1';
}

void BindHelper::Post(Task task_, void* context_) {
    task = task_;
    context = context_;
    // Active before the post: a thread that sees the new `posted` sees the task as active.
    active.store(true, std::memory_order_seq_cst);
    // Seq_cst on both sides: either this read sees `sleeping`, or the helper's check after
    // setting it sees the new `posted`.
    posted.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) {
        posted.notify_one();
    }
}

u64 BindHelper::WaitDone(u64 target) const {
    // `done` only grows: a later task posted meanwhile does not hold the wait up.
    if (done.load(std::memory_order_acquire) >= target) {
        return 0;
    }
    const u64 start = __rdtsc();
    while (done.load(std::memory_order_acquire) < target) {
        _mm_pause();
    }
    return __rdtsc() - start;
}

void BindHelper::Join() {
    if (on_helper || !active.load(std::memory_order_relaxed)) {
        return;
    }
    wait_cycles += WaitDone(posted.load(std::memory_order_relaxed));
    active.store(false, std::memory_order_release);
}

void BindHelper::JoinFromOutside() {
    if (on_helper) {
        return;
    }
    const u64 target = posted.load(std::memory_order_seq_cst);
    // Only the recording thread ends a task's active span: clearing it here could overwrite the
    // flag of a task posted after this thread read it.
    if (!active.load(std::memory_order_seq_cst)) {
        return;
    }
    WaitDone(target);
}

void BindHelper::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("kq:TexBind");
    on_helper = true;
    u64 seen = 0;
    const auto spin = std::chrono::microseconds{SpinMicros};
    while (!stop.stop_requested()) {
        const auto idle_since = std::chrono::steady_clock::now();
        u32 rounds = 0;
        u64 now_posted;
        while ((now_posted = posted.load(std::memory_order_acquire)) == seen) {
            _mm_pause();
            if ((++rounds & 255) != 0 || std::chrono::steady_clock::now() - idle_since < spin) {
                continue;
            }
            sleeping.exchange(true, std::memory_order_seq_cst);
            posted.wait(seen, std::memory_order_seq_cst);
            sleeping.store(false, std::memory_order_relaxed);
        }
        if (stop.stop_requested()) {
            return;
        }
        const u64 start = __rdtsc();
        task(context);
        task_cycles.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
        done.store(now_posted, std::memory_order_release);
        seen = now_posted;
    }
}

} // namespace Vulkan
