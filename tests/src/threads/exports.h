// The guest exports of the thread, mutex, condition-variable and C runtime units, looked up as the
// import binder does.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <gtest/gtest.h>

#include "runtime_cond.h"
#include "runtime_libc.h"
#include "runtime_mutex.h"
#include "runtime_nid.h"
#include "runtime_thread.h"

template <typename F>
F* Export(const char* name) {
    uint64_t address = runtime_mutex_resolve(name);
    if (address == 0) address = runtime_cond_resolve(name);
    if (address == 0) address = runtime_thread_resolve(name);
    if (address == 0) address = runtime_libc_resolve(name, false);
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<F*>(address);
}

// An export looked up on first call (the units' tables are built during static initialisation).
template <typename F>
class LazyExport {
public:
    constexpr explicit LazyExport(const char* name) : name_(name) {}
    template <typename... Args>
    decltype(auto) operator()(Args&&... args) const {
        F* f = function_.load(std::memory_order_acquire);
        if (f == nullptr) {
            f = Export<F>(name_);
            function_.store(f, std::memory_order_release);
        }
        return f(std::forward<Args>(args)...);
    }

private:
    const char* name_;
    mutable std::atomic<F*> function_{nullptr};
};

// PS4 kernel codes and their POSIX errno numbers.
inline constexpr int32_t kSceEperm = static_cast<int32_t>(0x80020001);
inline constexpr int32_t kSceEsrch = static_cast<int32_t>(0x80020003);
inline constexpr int32_t kSceEdeadlk = static_cast<int32_t>(0x8002000B);
inline constexpr int32_t kSceEbusy = static_cast<int32_t>(0x80020010);
inline constexpr int32_t kSceEinval = static_cast<int32_t>(0x80020016);
inline constexpr int32_t kSceEtimedout = static_cast<int32_t>(0x8002003C);
