// Runs test code on a guest-like thread: one with the runtime's fault-handling state, whose
// accesses to protected guest pages fault through the runtime's SIGSEGV path.
#pragma once

#include <thread>

#include <gtest/gtest.h>

#include "probe_fault.h"

namespace KqTest {

/// Runs `access` on such a thread and waits for it.
template <typename Access>
void OnGuestThread(Access&& access) {
    std::thread thread{[&] {
        ASSERT_TRUE(runtime_fault_thread_init());
        access();
    }};
    thread.join();
}

} // namespace KqTest
