#pragma once
// KQ_THREAD_SANITIZER: 1 in a build with the thread sanitizer (gcc names it one way, clang another).
#if defined(__SANITIZE_THREAD__)
#define KQ_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KQ_THREAD_SANITIZER 1
#endif
#endif
#ifndef KQ_THREAD_SANITIZER
#define KQ_THREAD_SANITIZER 0
#endif
