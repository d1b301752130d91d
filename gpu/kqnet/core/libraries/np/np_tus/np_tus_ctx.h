// The completion object of one libSceNpTus or TSS operation, shared by reference count between the
// request table, the running export, the NP session's parked record and every waiter. Each
// operation started on a request gets a new one.
//
// Threads: the game's threads start, poll, wait, abort and delete; the reader thread of the user's
// protocol client claims and completes an operation from its reply; the NP worker completes it when
// the user's connection drops. Lock order: the TUS table's mutex, then the NP session's parked-TUS
// mutex, then `mutex`. Waiters are woken after `mutex` is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace Libraries::Np::NpTus {

inline constexpr std::chrono::microseconds kDefaultTusTimeout{20'000'000};

struct TusRequestCtx {
    using Clock = std::chrono::steady_clock;

    TusRequestCtx() = default;
    explicit TusRequestCtx(std::chrono::microseconds operation_timeout) : timeout(operation_timeout) {}

    std::mutex mutex;
    std::condition_variable cv;
    /// Empty while the operation runs; the final code once completed.
    std::optional<std::int32_t> result;
    /// When the operation started; its deadline is `start` + `timeout`.
    const Clock::time_point start = Clock::now();
    const std::chrono::microseconds timeout{kDefaultTusTimeout};
    /// A reply handler is writing the game's buffers of this operation.
    bool writing = false;

    Clock::time_point Deadline() const {
        return start + timeout;
    }
    bool HasResult();
    /// Completes the operation unless it already has a result (the first completion wins) and
    /// wakes every waiter. Waits while a reply handler writes, so that nothing is written into the
    /// game's buffers after a cancellation returned.
    void SetResult(std::int32_t code);
    /// The reply handler's claim before it writes: false when the operation was completed
    /// meanwhile (the reply then writes nothing).
    bool Claim();
    /// Ends a claim: stores `code` unless a result is there and wakes every waiter.
    void Finish(std::int32_t code);
};

} // namespace Libraries::Np::NpTus
