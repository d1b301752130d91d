// The entry through which the guest calls a host export. The guest's calling convention is the
// host's (System V), so the adapter only keeps exceptions out of guest code: one escaping an
// export is reported on stderr and turned into the kernel's generic failure code.
//
// Any thread; the adapter holds no state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>

namespace Core::Loader {

/// Result an export with an integral result returns when an exception escaped it.
inline constexpr std::uint32_t kGuestEntryFailure = 0x80020005u;

/// One whole line "HLE: exception escaped from <signature>[: <what>]" on stderr.
inline void ReportEscapedException(const char* signature, const char* what) {
    std::string line = "HLE: exception escaped from ";
    line += signature;
    if (what != nullptr) {
        line += ": ";
        line += what;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

template <auto F>
struct GuestEntry;

/// `&GuestEntry<F>::Call` is the address registered for export F: it has F's signature, returns
/// F's result unchanged, and never lets an exception through. An integral result becomes
/// 0x80020005 after an escape, a pointer result null, and a void export simply returns.
template <typename R, typename... Args, R (*F)(Args...)>
struct GuestEntry<F> {
    static R Call(Args... args) noexcept {
        try {
            return F(args...);
        } catch (const std::exception& e) {
            ReportEscapedException(__PRETTY_FUNCTION__, e.what());
        } catch (...) {
            ReportEscapedException(__PRETTY_FUNCTION__, nullptr);
        }
        if constexpr (std::is_integral_v<R>) {
            return static_cast<R>(kGuestEntryFailure);
        } else if constexpr (!std::is_void_v<R>) {
            return R{};
        }
    }
};

} // namespace Core::Loader
