#include "shim/kq_threads.h"

#include <algorithm>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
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
    // Linux keeps a nice value per thread: PRIO_PROCESS with a thread id sets that thread's alone.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19) == 0;
}
