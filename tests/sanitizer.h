#pragma once
// Tests built in the thread-sanitizer tree (kq_test ... TSAN) run there too. A case that runs guest
// code or forks cannot. Guest memory works: there the memory manager's main range ends where the
// sanitizer's own memory begins.

// gcc names a thread-sanitizer build one way, clang another.
#if defined(__SANITIZE_THREAD__)
#define KQ_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KQ_UNDER_TSAN 1
#endif
#endif

#if KQ_UNDER_TSAN
#define KQ_SKIP_UNDER_TSAN(reason) GTEST_SKIP() << "not under the thread sanitizer: " << (reason)
#else
#define KQ_UNDER_TSAN 0
#define KQ_SKIP_UNDER_TSAN(reason) static_cast<void>(0)
#endif
