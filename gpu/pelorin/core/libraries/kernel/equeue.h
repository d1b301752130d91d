// The guest kernel's event queues: the libkernel/libScePosix exports the game calls, and the
// queue type through which the GPU-side libraries (video out, the GPU driver) deliver events.
//
// Threads: guest threads call every operation concurrently; timer completions run on the kernel
// service thread "kq:kernel_service" and the GPU side's interrupts (end of pipe, flips) on the
// command processor's or the draw pipe's threads. Each queue's own mutex guards its events and
// small timers; no operation calls back into the caller, nor touches guest memory, with that
// mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/command_processor_lock.h"
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {

using OrbisKernelEqueue = s64;
using OrbisKernelUseconds = u32;

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};

struct OrbisKernelBintime {
    s64 sec;
    u64 frac; // units of 2^-64 s
};

struct OrbisKernelEvent {
    enum Filter : s16 {
        None = 0,
        Read = -1,
        Write = -2,
        Aio = -3,
        Vnode = -4,
        Proc = -5,
        Signal = -6,
        Timer = -7,
        Fs = -9,
        Lio = -10,
        User = -11,
        Polling = -12,
        VideoOut = -13,
        GraphicsCore = -14,
        HrTimer = -15,
    };
    enum Flags : u16 {
        Add = 0x1,
        Delete = 0x2,
        Enable = 0x4,
        Disable = 0x8,
        OneShot = 0x10,
        Clear = 0x20,
        Receipt = 0x40,
        Dispatch = 0x80,
        Flag1 = 0x2000,
        System = 0xF000,
    };

    u64 ident;
    s16 filter;
    u16 flags;
    u32 fflags;
    u64 data;
    void* udata;
};
static_assert(sizeof(OrbisKernelEvent) == 32);
static_assert(offsetof(OrbisKernelEvent, ident) == 0);
static_assert(offsetof(OrbisKernelEvent, filter) == 8);
static_assert(offsetof(OrbisKernelEvent, flags) == 10);
static_assert(offsetof(OrbisKernelEvent, fflags) == 12);
static_assert(offsetof(OrbisKernelEvent, data) == 16);
static_assert(offsetof(OrbisKernelEvent, udata) == 24);

/// Timer, User, VideoOut, GraphicsCore and HrTimer.
bool SupportedEqueueFilter(s16 filter);

class EqueueTimer; // a steady timer on the kernel service thread's context

/// One registered event of a queue.
struct EqueueEvent {
    OrbisKernelEvent event{};
    void* data = nullptr; // the adder's; never read here
    std::chrono::steady_clock::time_point time_added{};
    std::chrono::nanoseconds timer_interval{0};
    std::unique_ptr<EqueueTimer> timer; // destroying it cancels its pending wait
    bool is_triggered = false;

    EqueueEvent();
    ~EqueueEvent();
    EqueueEvent(EqueueEvent&&) noexcept;
    EqueueEvent& operator=(EqueueEvent&&) noexcept;

    void Clear();
    void Trigger(void* trigger_data);
    void TriggerUser(void* trigger_data);
    void TriggerTimer();
    /// Video-out data word: TSC low 12 bits, a count held at 15, the hint's bits 16-63.
    void TriggerDisplay(void* trigger_data);
    bool IsTriggered() const {
        return is_triggered;
    }
    bool operator==(const EqueueEvent& other) const {
        return event.ident == other.event.ident && event.filter == other.event.filter;
    }
};

class EqueueInternal {
public:
    using Callback = void (*)(OrbisKernelEqueue, const OrbisKernelEvent&);

    struct SmallTimer {
        OrbisKernelEvent event;
        std::chrono::steady_clock::time_point added;
        std::chrono::nanoseconds interval;
    };

    /// WaitForEvents/WaitForSmallTimer result when the queue was deleted during the wait.
    static constexpr int kDeleted = -1;

    EqueueInternal(OrbisKernelEqueue handle, std::string_view name);
    ~EqueueInternal();
    EqueueInternal(const EqueueInternal&) = delete;
    EqueueInternal& operator=(const EqueueInternal&) = delete;

    const std::string& GetName() const {
        return m_name;
    }
    OrbisKernelEqueue GetHandle() const {
        return m_handle;
    }

    /// Registers the event (moved from), or updates period and udata of an equal one; schedules timers.
    bool AddEvent(EqueueEvent& event);
    /// (Re)arms the timer of a Timer or HrTimer event from its previous expiry.
    bool ScheduleEvent(u64 ident, s16 filter, Callback callback);
    bool RemoveEvent(u64 ident, s16 filter);
    /// Triggers every matching event and wakes one waiter; true when one matched.
    bool TriggerEvent(u64 ident, s16 filter, void* trigger_data);
    /// Blocks (up to *timo µs; not at all for 0; without bound for null) for triggered events and
    /// copies them to `ev` after releasing m_mutex: the write may fault into the GPU side's service,
    /// which can wait for the command processor, whose interrupts take m_mutex (TriggerEvent).
    int WaitForEvents(OrbisKernelEvent* ev, int num, const OrbisKernelUseconds* timo);
    /// The waiting of WaitForEvents, collecting into `out`.
    int Collect(std::vector<OrbisKernelEvent>& out, int num, const OrbisKernelUseconds* timo);
    /// m_mutex held. Appends at most `num` events to `out` (the caller's own memory).
    int GetTriggeredEvents(std::vector<OrbisKernelEvent>& out, int num);

    bool AddSmallTimer(EqueueEvent& event);
    bool HasSmallTimer();
    bool RemoveSmallTimer(u64 ident);
    /// Serves the small timers on the calling thread, sleeping until the earliest is due; the
    /// events are collected into `out` as GetTriggeredEvents collects.
    int WaitForSmallTimer(std::vector<OrbisKernelEvent>& out, int num, u32 micros);

    bool EventExists(u64 ident, s16 filter);

    /// Drops every event and timer and wakes all waiters, which return kDeleted.
    void Close();

private:
    const OrbisKernelEqueue m_handle;
    const std::string m_name;
    // Taken by the command processor's interrupts: never held while guest memory is touched.
    Common::CommandProcessorMutex m_mutex;
    std::vector<EqueueEvent> m_events;
    std::condition_variable_any m_cond;
    std::unordered_map<u64, SmallTimer> m_small_timers;
    bool m_closed = false;
};

/// The queue registered under the handle (low 32 bits), or null.
std::shared_ptr<EqueueInternal> GetEqueue(OrbisKernelEqueue eq);

/// Adds the 17 event-queue exports to the GPU side's symbol table. Main thread, at start-up.
void RegisterEventQueue(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
