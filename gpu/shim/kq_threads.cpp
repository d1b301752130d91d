#include "shim/kq_threads.h"

#include <algorithm>
#include <pthread.h>
#include <sched.h>
#include <thread>

u32 KqThreads::Available() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) {
            return static_cast<u32>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool KqThreads::MakeBackground() {
    sched_param param{};
    param.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
}
