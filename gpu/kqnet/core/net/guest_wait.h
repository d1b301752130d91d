// The blocking model shared by every kind of guest socket: a call that must wait lists its thread
// among the socket's waiters for its whole length, and waits on a host socket (the socket's own,
// or the readable socket of a P2P readiness flag) together with the thread's wake handle, so an
// abort or close on another thread ends the wait. No lock is held while waiting.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "core/net/guest_net.h"
#include "core/net/guest_socket.h"
#include "core/net/host_socket.h"

namespace Core::Net {

// A pending abort of one side, taken by a non-blocking attempt.
inline bool TakePendingAbort(GuestSocket& s, Side side) {
    std::lock_guard lock(s.wait_mutex);
    return std::exchange(s.pending_abort[static_cast<int>(side)], false);
}

// Held by a blocking operation while it may wait: lists the calling thread among the socket's
// waiters so an abort or close can end the wait.
class WaitScope {
public:
    WaitScope(GuestSocket& s, Side side) : s_(s) {
        waiter_.side = side;
        waiter_.wake = ThreadWakeHandle();
        if (waiter_.wake == nullptr) {
            entry_error_ = Host::Error::NoBufs;
            return;
        }
        std::lock_guard lock(s_.wait_mutex);
        waiter_.wake->Drain(); // wake-ups meant for an earlier call
        if (s_.closing) {
            entry_error_ = Host::Error::BadF;
        } else if (std::exchange(s_.pending_abort[static_cast<int>(side)], false)) {
            entry_error_ = Host::Error::Intr;
        } else {
            s_.waiters.push_back(&waiter_);
            registered_ = true;
        }
    }
    ~WaitScope() {
        if (registered_) {
            std::lock_guard lock(s_.wait_mutex);
            std::erase(s_.waiters, &waiter_);
        }
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

    Host::Error EntryError() const { return entry_error_; }
    bool Aborted() {
        std::lock_guard lock(s_.wait_mutex);
        return waiter_.aborted;
    }
    const Host::WakeHandle& Wake() const { return *waiter_.wake; }

private:
    GuestSocket& s_;
    Waiter waiter_;
    Host::Error entry_error_ = Host::Error::Ok;
    bool registered_ = false;
};

// Repeats `attempt` until it gives anything but `WouldBlock`, waiting for `interest` in between.
template <typename Attempt>
Host::IoResult BlockingLoop(WaitScope& scope, Host::NativeSocket waitable, std::uint32_t interest,
                            const Host::Deadline& deadline, Attempt&& attempt) {
    for (;;) {
        if (scope.Aborted()) {
            return {-1, Host::Error::Intr};
        }
        const Host::IoResult r = attempt();
        if (r.error != Host::Error::WouldBlock) {
            return r;
        }
        switch (Host::WaitOne(waitable, interest, scope.Wake(), deadline)) {
        case Host::WaitResult::TimedOut:
            return {-1, Host::Error::WouldBlock};
        case Host::WaitResult::Failed:
            return {-1, Host::LastError()};
        case Host::WaitResult::Woken:
            scope.Wake().Drain(); // the next pass reads `aborted`
            break;
        case Host::WaitResult::Ready:
            break;
        }
    }
}

// The waiting side of one guest call. A blocking call registers once for its whole length, so an
// abort that lands between two host attempts of a call in several parts (a long stream send, a
// wait-all receive) still finds it blocked.
class CallWait {
public:
    CallWait(GuestSocket& s, Side side, bool blocking) : s_(s), side_(side) {
        if (blocking) {
            scope_.emplace(s, side);
        }
    }

    // One host attempt when the call does not block, else attempts until done, aborted or timed
    // out.
    template <typename Attempt>
    Host::IoResult Run(Host::NativeSocket waitable, std::uint32_t interest, const Host::Deadline& deadline,
                       Attempt&& attempt) {
        if (!scope_) {
            return TakePendingAbort(s_, side_) ? Host::IoResult{-1, Host::Error::Intr} : attempt();
        }
        if (scope_->EntryError() != Host::Error::Ok) {
            return {-1, scope_->EntryError()};
        }
        return BlockingLoop(*scope_, waitable, interest, deadline, attempt);
    }

private:
    GuestSocket& s_;
    Side side_;
    std::optional<WaitScope> scope_;
};

// A send in attempts, each given the count sent so far; with `all` it goes on until `length` is
// sent, else one attempt is the call. An interruption re-arms a send-again abort once bytes went
// out; any failure after progress reports the progress.
template <typename Attempt>
NetResult SendInParts(GuestSocket& s, bool all, std::uint64_t length, Attempt&& attempt) {
    std::uint64_t total = 0;
    do {
        const Host::IoResult r = attempt(total);
        if (r.error == Host::Error::Intr) {
            std::lock_guard lock(s.wait_mutex);
            if (std::exchange(s.send_again, false) && total > 0) {
                s.pending_abort[static_cast<int>(Side::Send)] = true;
            }
            return total > 0 ? NetOk(static_cast<std::int64_t>(total)) : NetFail(Host::Error::Intr);
        }
        if (r.error != Host::Error::Ok) {
            return total > 0 ? NetOk(static_cast<std::int64_t>(total)) : NetFail(r.error);
        }
        total += static_cast<std::uint64_t>(r.value);
    } while (all && total < length);
    return NetOk(static_cast<std::int64_t>(total));
}

// One receive step at offset 0, or with `waitall` steps until `length` is filled, a step gives 0
// bytes (the peer closed) or a step fails (its error is the call's only when nothing came).
template <typename Step>
NetResult ReceiveInParts(bool waitall, std::uint64_t length, Step&& step) {
    if (!waitall) {
        const Host::IoResult r = step(0);
        return r.error == Host::Error::Ok ? NetOk(r.value) : NetFail(r.error);
    }
    std::uint64_t total = 0;
    while (total < length) {
        const Host::IoResult r = step(total);
        if (r.error != Host::Error::Ok) {
            if (total == 0) {
                return NetFail(r.error);
            }
            break;
        }
        if (r.value == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(r.value);
    }
    return NetOk(static_cast<std::int64_t>(total));
}

} // namespace Core::Net
