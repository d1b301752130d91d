#include "shim/core/kernel.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <time.h>

#include "common/thread.h"
#include "runtime_gpu_services.h"
#include "shim/core/kernel_io_context.h"

namespace Libraries::Kernel {

namespace {

// Never destroyed: the service thread may still run the context while the process exits.
struct Service {
    std::mutex m_asio_req;
    std::condition_variable_any cv_asio_req;
    u64 asio_requests = 0; // guarded by m_asio_req
    std::mutex thread_mutex;
    std::jthread service_thread; // guarded by thread_mutex
};
Service& g_service = *new Service;

void KernelServiceThread(std::stop_token stop) {
    Common::SetCurrentThreadName("kq:kernel_service");
    while (true) {
        {
            std::unique_lock lock{g_service.m_asio_req};
            if (!g_service.cv_asio_req.wait(lock, stop, [] { return g_service.asio_requests != 0; })) {
                return; // stop requested
            }
            // Taken before running: a request that arrives while the context runs stays counted
            // and runs the context once more, so work scheduled just as `run` ran out of work is
            // not left waiting for a later request.
            g_service.asio_requests = 0;
        }
        // Returns once no work is pending (timers included), or when stopped.
        io_context.run();
        io_context.restart();
    }
}

// thread_mutex held.
void StopLocked() {
    if (g_service.service_thread.joinable()) {
        g_service.service_thread.request_stop();
        io_context.stop(); // leaves a `run` that waits for a timer
        g_service.service_thread.join();
    }
    io_context.restart();
}

} // namespace

boost::asio::io_context& io_context = *new boost::asio::io_context;

void StartKernelService() {
    std::scoped_lock lock{g_service.thread_mutex};
    StopLocked();
    g_service.service_thread = std::jthread{KernelServiceThread};
    // Work the stopped thread left pending (a timer it was waiting for) runs on this one.
    KernelSignalRequest();
}

void StopKernelService() {
    std::scoped_lock lock{g_service.thread_mutex};
    StopLocked();
}

void KernelSignalRequest() {
    {
        std::scoped_lock lock{g_service.m_asio_req};
        ++g_service.asio_requests;
    }
    g_service.cv_asio_req.notify_all();
}

u64 sceKernelGetTscFrequency() {
    return runtime_tsc_frequency();
}

u64 sceKernelReadTsc() {
    return runtime_read_tsc();
}

u64 sceKernelGetProcessTime() {
    return runtime_process_time_us();
}

u64 sceKernelGetProcessTimeCounter() {
    return runtime_process_time_counter();
}

u64 sceKernelGetProcessTimeCounterFrequency() {
    return 1'000'000'000;
}

bool sceKernelIsNeoMode() {
    return runtime_neo_mode() != 0;
}

s32 sceKernelUsleep(u32 microseconds) {
    if (microseconds != 0) {
        timespec remaining{static_cast<time_t>(microseconds / 1'000'000),
                           static_cast<long>(microseconds % 1'000'000) * 1000};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
        }
    }
    return 0;
}

s32* __Error() {
    return runtime_errno();
}

} // namespace Libraries::Kernel
