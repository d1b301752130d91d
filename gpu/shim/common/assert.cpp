/*
 * Ends the process after a failed assertion, or hands control to a test's hook. The failure
 * message is logged before `assert_fail_impl` is reached, which adds only the stop line.
 */
#include "shim/common/assert.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace {
std::atomic<Common::Assert::StopHook> g_stop_hook{nullptr};
} // namespace

void Common::Assert::SetStopHookForTests(StopHook hook) {
    g_stop_hook.store(hook);
}

void assert_fail_impl() {
    if (const Common::Assert::StopHook hook = g_stop_hook.load()) {
        hook();
    }
    // `_exit` does not flush stdio buffers, so pending output is pushed out by hand.
    std::fflush(stdout);
    static constexpr char kStop[] = "STOP: GPU library assertion failed (see GPU log above)\n";
    std::fwrite(kStop, 1, sizeof(kStop) - 1, stderr);
    std::fflush(stderr);
    // At once: no exit handlers, no static destructors while other threads still run.
    _exit(23);
}

void unreachable_impl() {
    assert_fail_impl();
}

// Takes a finished message, not a format string, so braces in `msg` are harmless.
void assert_fail_debug_msg(const char* msg) {
    if (Common::Log::ShouldLog(spdlog::level::critical)) {
        Common::Log::Write(Common::Log::Class::Debug, spdlog::level::critical, __FILE__, 20,
                           "assert_fail_debug_msg", std::string{"Assertion Failed!\n"} + msg);
    }
    assert_fail_impl();
}
