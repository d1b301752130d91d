// Test access to the runtime's guest exports the way a game reaches them: the import of a symbol
// is resolved by the import binder, and the test calls the handler it bound.
#pragma once

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "runtime.h"
#include "runtime_libc.h"
#include "runtime_nid.h"

// The handler bound to the game's import of `symbol` (with the given library codes), as F.
template <typename F>
F Bound(const char* symbol, const char* codes = "p#J") {
    static const bool started = [] {
        runtime_start(1);
        return true;
    }();
    (void)started;
    const std::string name = std::string(kq::Nid(symbol).data()) + "#" + codes;
    const uint64_t address = runtime_resolve(name.c_str(), false);
    EXPECT_NE(address, 0u) << symbol << " is not bound";
    return reinterpret_cast<F>(address);
}

// Sets the host time zone for the scope of a test.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
            had_ = true;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};
