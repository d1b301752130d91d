// Assertions of the GPU library: one "Critical" line of class Debug, then the stop line and status 23.
#pragma once

#include "shim/common/log.h"

[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();
[[noreturn]] void assert_fail_debug_msg(const char* msg);

namespace Common::Assert {

/// Test-only. While a hook is set, assert_fail_impl calls it after the failure was logged instead
/// of ending the process; the hook throws, so the failing call unwinds into the test. A hook that
/// returns gets the normal stop. Set and cleared by a test while no other thread can fail.
using StopHook = void (*)();
void SetStopHookForTests(StopHook hook);

} // namespace Common::Assert

#define KQ_ASSERT_FAIL_LOG(...)                                                                    \
    do {                                                                                           \
        LOG_CRITICAL(Debug, __VA_ARGS__);                                                          \
        assert_fail_impl();                                                                        \
    } while (0)

#define ASSERT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            KQ_ASSERT_FAIL_LOG("Assertion Failed!");                                               \
        }                                                                                          \
    } while (0)

#define ASSERT_MSG(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            KQ_ASSERT_FAIL_LOG("Assertion Failed!\n{}", ::fmt::format(__VA_ARGS__));               \
        }                                                                                          \
    } while (0)

#define UNIMPLEMENTED() KQ_ASSERT_FAIL_LOG("Assertion Failed!\nUnimplemented code!")

#define UNIMPLEMENTED_MSG(...)                                                                     \
    KQ_ASSERT_FAIL_LOG("Assertion Failed!\nUnimplemented code!\n{}", ::fmt::format(__VA_ARGS__))

#define UNREACHABLE()                                                                              \
    do {                                                                                           \
        LOG_CRITICAL(Debug, "Unreachable code!");                                                  \
        unreachable_impl();                                                                        \
    } while (0)

#define UNREACHABLE_MSG(...)                                                                       \
    do {                                                                                           \
        LOG_CRITICAL(Debug, "Unreachable code!\n{}", ::fmt::format(__VA_ARGS__));                 \
        unreachable_impl();                                                                        \
    } while (0)

#ifdef NDEBUG
#define DEBUG_ASSERT(cond) ((void)0)
#define DEBUG_ASSERT_MSG(cond, ...) ((void)0)
#else
#define DEBUG_ASSERT(cond) ASSERT(cond)
#define DEBUG_ASSERT_MSG(cond, ...) ASSERT_MSG(cond, __VA_ARGS__)
#endif
