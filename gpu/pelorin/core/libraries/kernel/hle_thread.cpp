/*
 * Runs a work function on a host thread that can be stopped, restarted or destroyed, even from
 * inside that work. Restarting and destroying both request a stop and then join, so they block
 * until the work notices its stop token and returns.
 */
#include "core/libraries/kernel/hle_thread.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "runtime_gpu_services.h"

namespace Libraries::Kernel {

Thread::~Thread() {
    if (thread.joinable()) {
        thread.request_stop();
        Join();
    }
}

void Thread::Run(std::function<void(std::stop_token)> work) {
    if (thread.joinable()) {
        thread.request_stop();
        Join();
    }
    finished = std::make_shared<std::atomic<bool>>(false);
    // The work starts once the wrapper holds the new thread: work that joins its own wrapper must
    // find itself there, not the empty object being replaced.
    auto held = std::make_shared<std::atomic<bool>>(false);
    // The lambda shares ownership of both flags, so a detached thread can still set its own after
    // the wrapper is destroyed or given new work.
    thread = std::jthread([work = std::move(work), done = finished, held](std::stop_token stop) {
        held->wait(false, std::memory_order_acquire);
        runtime_thread_attach_host("kq:hle");
        work(stop);
        done->store(true, std::memory_order_release);
    });
    held->store(true, std::memory_order_release);
    held->notify_one();
}

void Thread::RequestStop() {
    thread.request_stop();
}

bool Thread::Joinable() const {
    return thread.joinable();
}

void Thread::Join() {
    if (!thread.joinable()) {
        return;
    }
    // A thread cannot join itself, so work that gets here is detached and runs on to its end.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    try {
        thread.join();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n", e.what());
        // 5000 sleeps of 1 ms bound the wait to roughly five seconds or more; after that the
        // thread is detached even if unfinished.
        for (int poll = 0; poll < 5000 && finished && !finished->load(std::memory_order_acquire); ++poll) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        if (thread.joinable()) {
            thread.detach();
        }
    }
}

} // namespace Libraries::Kernel
