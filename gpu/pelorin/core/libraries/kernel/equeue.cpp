/*
 * Implements the guest's event queues, reached through kernel-style calls or through kqueue and
 * kevent. A locked registry maps integer handles to shared queues, and each queue guards its
 * events with its own mutex. Ordinary timers run on boost timers whose callbacks look the queue up
 * again by handle and mark the event triggered; waiters sleep on a condition variable and collect
 * triggered records. Very short high-resolution timers live in a separate map that the waiting
 * thread checks by due time. Deletion takes the queue out of the registry before closing it, so
 * new lookups fail while current waiters wake.
 */
#include "core/libraries/kernel/equeue.h"
#include "runtime_gpu_services.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"
#include "shim/core/kernel_io_context.h"
#include "shim/core/symbols_resolver.h"

namespace Libraries::Kernel {

namespace {

using Clock = std::chrono::steady_clock;

// The low byte of each code is the guest errno: 0x02 here and 0x09 below match kErrnoNoEntry and
// kErrnoBadHandle. The kernel-style calls return these codes, while posix_kevent sets the bare
// errno.
constexpr s32 kErrorNoEntry = static_cast<s32>(0x80020002u);
constexpr s32 kErrorBadHandle = static_cast<s32>(0x80020009u);
constexpr s32 kErrorNoMemory = static_cast<s32>(0x8002000Cu);
constexpr s32 kErrorFault = static_cast<s32>(0x8002000Eu);
constexpr s32 kErrorInvalid = static_cast<s32>(0x80020016u);
constexpr s32 kErrorTimedOut = static_cast<s32>(0x8002003Cu);
constexpr s32 kErrorNameTooLong = static_cast<s32>(0x8002003Fu);

// Guest errno values (FreeBSD's, equal to Linux's for these four).
constexpr s32 kErrnoNoEntry = 2;
constexpr s32 kErrnoBadHandle = 9;
constexpr s32 kErrnoNoMemory = 12;
constexpr s32 kErrnoFault = 14;

// Counts characters without the terminator, so a name of exactly 32 is accepted.
constexpr std::size_t kMaxNameLength = 32;
constexpr u32 kUserTrigger = 0x01000000; // NOTE_TRIGGER
// Inclusive limit: a timer of 1,199,999 ns is served by the waiting thread, one of 1,200,000 ns by
// a boost timer.
constexpr s64 kSmallTimerLimitNs = 1'199'999;

// Filters are zero or negative, so the negated value is the index: -7 gives "Timer" and -15 gives
// "HrTimer". The range check keeps other guest values out of the array.
const char* FilterName(s16 filter) {
    static constexpr const char* names[] = {"None",  "Read",    "Write",    "Aio",          "Vnode",
                                            "Proc",  "Signal",  "Timer",    "(-8)",         "Fs",
                                            "Lio",   "User",    "Polling",  "VideoOut",     "GraphicsCore",
                                            "HrTimer"};
    return filter <= 0 && filter >= -15 ? names[-filter] : "(unknown)";
}

// Matches both timer filters with one test by ignoring bit 3: -7 is 0xFFF9 and -15 is 0xFFF1, and
// both become 0xFFF1 under the mask.
bool IsTimerFilter(s16 filter) {
    return (static_cast<u16>(filter) & 0xFFF7) == 0xFFF1;
}

// `frac` counts units of 2^-64 second. Only its upper 32 bits are used, which keeps the product
// within 64 bits. Half a second is 2^63: shifted it is 2^31, and 2^31 * 10^9 >> 32 gives
// 500,000,000. The result rounds down.
std::chrono::nanoseconds BintimeToNs(const OrbisKernelBintime& time) {
    const u64 frac_ns = ((time.frac >> 32) * 1'000'000'000ull) >> 32;
    return std::chrono::nanoseconds(time.sec * 1'000'000'000ll + static_cast<s64>(frac_ns));
}

// The fences keep the counter read from being reordered with the instructions around it. The
// counter arrives in two 32-bit halves.
u64 ReadTscFenced() {
    u32 lo, hi;
    asm volatile("lfence\n\trdtsc\n\tlfence" : "=a"(lo), "=d"(hi)::"memory");
    return (static_cast<u64>(hi) << 32) | lo;
}

// The registry; queues are shared so that a waiter keeps its queue alive through a delete.
std::mutex g_registry_mutex;
// Call with g_registry_mutex held. The map is allocated once and not freed, so no static
// destructor can destroy it while another thread still looks up a handle at exit.
std::unordered_map<int, std::shared_ptr<EqueueInternal>>& Registry() {
    static auto& kqueues = *new std::unordered_map<int, std::shared_ptr<EqueueInternal>>;
    return kqueues;
}
std::atomic<int> g_next_handle{0x40000};

// Relaxed order is enough because only uniqueness matters; the queue itself is published under the
// registry mutex.
int NextEqueueHandle() {
    return g_next_handle.fetch_add(1, std::memory_order_relaxed);
}

// Without a name the queue is called after its handle, so the first handle with the prefix
// "kqueue" gives "kqueue262144". Names longer than 32 bytes are cut. The queue is fully built
// before it enters the registry.
std::shared_ptr<EqueueInternal> CreateQueue(std::string_view name_format_prefix, const char* name) {
    const int handle = NextEqueueHandle();
    std::string queue_name = name ? std::string(name) : fmt::format("{}{}", name_format_prefix, handle);
    if (queue_name.size() > kMaxNameLength) {
        queue_name.resize(kMaxNameLength);
    }
    auto queue = std::make_shared<EqueueInternal>(handle, queue_name);
    std::scoped_lock lock{g_registry_mutex};
    Registry()[handle] = queue;
    return queue;
}

void TimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event);
void HrTimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event);

} // namespace

// Holds the boost timer of one event. Destroying it, or setting a new expiry, cancels a pending
// wait, whose handler then runs with operation_aborted.
class EqueueTimer {
public:
    boost::asio::steady_timer timer{io_context};
};

bool SupportedEqueueFilter(s16 filter) {
    switch (filter) {
    case OrbisKernelEvent::Timer:
    case OrbisKernelEvent::User:
    case OrbisKernelEvent::VideoOut:
    case OrbisKernelEvent::GraphicsCore:
    case OrbisKernelEvent::HrTimer:
        return true;
    default:
        return false;
    }
}

// ---- EqueueEvent ----

EqueueEvent::EqueueEvent() = default;
// Defined below EqueueTimer so that destroying or moving an event sees the complete type of the
// timer it holds.
EqueueEvent::~EqueueEvent() = default;
EqueueEvent::EqueueEvent(EqueueEvent&&) noexcept = default;
EqueueEvent& EqueueEvent::operator=(EqueueEvent&&) noexcept = default;

// Runs after a record was copied out to a waiter. The timer and its interval are left alone, so a
// periodic timer goes on and counts its expiries from 0 again.
void EqueueEvent::Clear() {
    is_triggered = false;
    event.fflags = 0;
    event.data = 0;
}

void EqueueEvent::Trigger(void* trigger_data) {
    is_triggered = true;
    event.data = reinterpret_cast<u64>(trigger_data);
}

// The trigger's pointer replaces the registered `udata`, and the waiter sees it there; `data` is
// not changed.
void EqueueEvent::TriggerUser(void* trigger_data) {
    is_triggered = true;
    event.udata = trigger_data;
}

// `data` counts the expiries since the last Clear, so a waiter that comes late gets one record
// with, say, 3 in it.
void EqueueEvent::TriggerTimer() {
    is_triggered = true;
    ++event.data;
}

// Packs `data` as counter bits 0 to 11, a trigger count in bits 12 to 15 and the hint's bits from
// 16 up. With ident 6, hint 0x1230006, an old count of 2 and counter bits 0xABC, the result is
// 0x1233ABC.
void EqueueEvent::TriggerDisplay(void* trigger_data) {
    is_triggered = true;
    const u64 hint = reinterpret_cast<u64>(trigger_data);
    // The event still counts as triggered here; only `data` keeps its old value. The low byte of
    // the hint must name this event's ident.
    if (hint == 0 || (hint & 0xFF) != event.ident || event.ident == 0xFE) {
        return;
    }
    // The count stops at 15, because a 16th trigger would spill out of its four bits into the
    // hint.
    const u64 count = std::min<u64>(((event.data >> 12) & 0xF) + 1, 15);
    event.data = (ReadTscFenced() & 0xFFF) | (count << 12) | (hint & ~u64{0xFFFF});
}

// ---- EqueueInternal ----

EqueueInternal::EqueueInternal(OrbisKernelEqueue handle, std::string_view name) : m_handle{handle}, m_name{name} {}

EqueueInternal::~EqueueInternal() = default;

// Returns false once the queue is closed, or when a timer event disappears before it can be armed.
// A new event is moved into the queue, so the caller's object must not be used afterwards.
bool EqueueInternal::AddEvent(EqueueEvent& event) {
    s16 filter = 0;
    u64 ident = 0;
    {
        std::scoped_lock lock{m_mutex};
        if (m_closed) {
            return false;
        }
        event.time_added = Clock::now();
        filter = event.event.filter;
        ident = event.event.ident;
        if (filter == OrbisKernelEvent::HrTimer) {
            // For this filter `data` arrives as a pointer to a bintime. It is read here, during
            // the call, and not kept.
            event.timer_interval = BintimeToNs(*reinterpret_cast<const OrbisKernelBintime*>(event.event.data));
        } else if (filter == OrbisKernelEvent::Timer) {
            // Below 1 ms the period would be 0 and fire back to back on the service thread.
            event.timer_interval = std::chrono::milliseconds(std::max<u64>(event.event.data, 1));
        }
        const auto existing = std::find(m_events.begin(), m_events.end(), event);
        if (existing != m_events.end()) {
            // Adding an event that is already there refreshes only its interval and `udata`. A
            // pending wait runs to its old expiry, and a periodic timer uses the new interval from
            // its next re-arm.
            existing->timer_interval = event.timer_interval;
            existing->event.udata = event.event.udata;
            return true;
        }
        event.event.flags &= ~OrbisKernelEvent::Add;
        // Other filters are reset after each report. A user event added without Clear stays
        // triggered and is reported by each following wait until it is deleted.
        if (filter != OrbisKernelEvent::User) {
            event.event.flags |= OrbisKernelEvent::Clear;
        }
        // Until here `data` held the requested period; from now on it is the result field, and
        // timers count up from 0.
        event.event.data = 0;
        m_events.push_back(std::move(event));
    }
    // ScheduleEvent takes m_mutex itself, so it is called after the block above released it.
    // `ident` and `filter` were copied because `event` may have been moved from.
    if (filter == OrbisKernelEvent::HrTimer) {
        return ScheduleEvent(ident, filter, HrTimerCallback);
    }
    if (filter == OrbisKernelEvent::Timer) {
        return ScheduleEvent(ident, filter, TimerCallback);
    }
    return true;
}

// Arms or re-arms the timer of a stored event. A false result means the event was removed in the
// meantime, which ends a periodic timer's chain.
bool EqueueInternal::ScheduleEvent(u64 ident, s16 filter, Callback callback) {
    std::scoped_lock lock{m_mutex};
    const auto it = std::find_if(m_events.begin(), m_events.end(), [&](const EqueueEvent& e) {
        return e.event.ident == ident && e.event.filter == filter;
    });
    if (it == m_events.end()) {
        return false;
    }
    ASSERT(IsTimerFilter(it->event.filter));
    // With a 10 ms period and a first expiry at 10 ms, the next one is set to 20 ms even if the
    // callback ran at 12 ms.
    if (it->timer) {
        // From the previous expiry, so that a periodic timer does not drift; cancels a pending wait.
        it->timer->timer.expires_at(it->timer->timer.expiry() + it->timer_interval);
    } else {
        it->timer = std::make_unique<EqueueTimer>();
        it->timer->timer.expires_after(it->timer_interval);
    }
    // The handler carries the handle and a copy of the record, not pointers into the queue, so it
    // can still run after the event or the whole queue is gone.
    it->timer->timer.async_wait(
        [handle = m_handle, event = it->event, callback](const boost::system::error_code& error) {
            if (!error) {
                callback(handle, event);
            } else if (error == boost::asio::error::operation_aborted) {
                LOG_DEBUG(Kernel_Event, "Timer cancelled");
            } else {
                LOG_ERROR(Kernel_Event, "Timer callback error: {}", error.message());
            }
        });
    KernelSignalRequest();
    return true;
}

bool EqueueInternal::RemoveEvent(u64 ident, s16 filter) {
    std::scoped_lock lock{m_mutex};
    const auto it = std::find_if(m_events.begin(), m_events.end(), [&](const EqueueEvent& e) {
        return e.event.ident == ident && e.event.filter == filter;
    });
    if (it == m_events.end()) {
        return false;
    }
    // Erasing the event destroys its timer too and so cancels the wait. A handler that was already
    // due finds the event missing in TimerCallback.
    m_events.erase(it);
    return true;
}

bool EqueueInternal::TriggerEvent(u64 ident, s16 filter, void* trigger_data) {
    bool matched = false;
    {
        std::scoped_lock lock{m_mutex};
        // The loop does not stop at the first match, and a repeated trigger before a wait updates
        // the same record instead of queueing a second one.
        for (auto& e : m_events) {
            if (e.event.ident != ident || e.event.filter != filter) {
                continue;
            }
            matched = true;
            if (filter == OrbisKernelEvent::User) {
                e.TriggerUser(trigger_data);
            } else if (filter == OrbisKernelEvent::VideoOut) {
                e.TriggerDisplay(trigger_data);
            } else if (IsTimerFilter(filter)) {
                e.TriggerTimer();
            } else {
                // Reached for the remaining filters, such as GraphicsCore, where the trigger's
                // value is reported in `data`.
                e.Trigger(trigger_data);
            }
        }
    }
    // Signalled after the lock is released, so the woken waiter can take it at once.
    m_cond.notify_one();
    return matched;
}

// Call with m_mutex held. Events are taken in the order they were added; triggered ones beyond
// `num` keep their state for the next wait.
int EqueueInternal::GetTriggeredEvents(std::vector<OrbisKernelEvent>& out, int num) {
    int count = 0;
    for (auto it = m_events.begin(); it != m_events.end() && count < num;) {
        if (!it->IsTriggered()) {
            ++it;
            continue;
        }
        // The copy must come before Clear, which would otherwise zero the `data` and `fflags` the
        // waiter is to see.
        out.push_back(it->event);
        ++count;
        if (it->event.flags & OrbisKernelEvent::Clear) {
            it->Clear();
        }
        // A one-shot event leaves the queue only when it is reported, not when it fires.
        if (it->event.flags & OrbisKernelEvent::OneShot) {
            it = m_events.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

// Returns the number of records written to `ev`, 0 on a timeout, or kDeleted. `ev` is written only
// if something was collected.
int EqueueInternal::WaitForEvents(OrbisKernelEvent* ev, int num, const OrbisKernelUseconds* timo) {
    // Collected under the lock into the thread's own memory, copied out after it is released.
    thread_local std::vector<OrbisKernelEvent> collected;
    collected.clear();
    const int count = Collect(collected, num, timo);
    if (count > 0) {
        std::memcpy(ev, collected.data(), collected.size() * sizeof(OrbisKernelEvent));
    }
    return count;
}

int EqueueInternal::Collect(std::vector<OrbisKernelEvent>& out, int num, const OrbisKernelUseconds* timo) {
    std::unique_lock lock{m_mutex};
    if (m_closed) {
        return kDeleted;
    }
    // A timeout of zero is a poll: whatever is triggered now is returned without sleeping.
    if (timo && *timo == 0) {
        return GetTriggeredEvents(out, num);
    }
    // Since a zero timeout has already returned, 0 from here on stands for "no timeout given" and
    // means an unbounded wait.
    const u32 micros = timo ? *timo : 0;
    if (!m_small_timers.empty()) {
        // WaitForSmallTimer locks m_mutex itself, so the lock is dropped first.
        lock.unlock();
        return WaitForSmallTimer(out, num, micros);
    }
    // Fixed once before the loop, so that wake-ups that bring no event do not extend the wait.
    const auto deadline = Clock::now() + std::chrono::microseconds(micros);
    while (true) {
        // Checked again after each wake-up, because Close may have been what woke the thread.
        if (m_closed) {
            return kDeleted;
        }
        const int count = GetTriggeredEvents(out, num);
        if (count > 0) {
            return count;
        }
        if (micros == 0) {
            m_cond.wait(lock);
        } else if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look after the timeout, so an event triggered right at the deadline is
            // still reported; otherwise the result is 0.
            return m_closed ? kDeleted : GetTriggeredEvents(out, num);
        }
    }
}

bool EqueueInternal::AddSmallTimer(EqueueEvent& event) {
    {
        std::scoped_lock lock{m_mutex};
        if (m_closed) {
            return false;
        }
        // The due time runs from this moment, not from when a thread starts to wait. The bintime
        // behind `data` is read here, before `data` is overwritten.
        SmallTimer small{event.event, Clock::now(),
                         BintimeToNs(*reinterpret_cast<const OrbisKernelBintime*>(event.event.data))};
        // The stored record is reported; its data counts the one expiry, as a timer's would.
        small.event.data = 1;
        small.event.flags &= ~OrbisKernelEvent::Add;
        // Adding the same ident again replaces the entry and so restarts its interval.
        m_small_timers.insert_or_assign(event.event.ident, small);
    }
    m_cond.notify_all(); // a waiter sleeping on an earlier due time recomputes it
    return true;
}

bool EqueueInternal::HasSmallTimer() {
    std::scoped_lock lock{m_mutex};
    return !m_small_timers.empty();
}

bool EqueueInternal::RemoveSmallTimer(u64 ident) {
    std::scoped_lock lock{m_mutex};
    return m_small_timers.erase(ident) != 0;
}

// Reports small timers only. Each pass collects the ones that are due, then sleeps until the
// earliest remaining due time or the deadline, whichever comes first.
int EqueueInternal::WaitForSmallTimer(std::vector<OrbisKernelEvent>& out, int num, u32 micros) {
    // With `num` 0 the scan below would not run and no due time would be found.
    ASSERT(num >= 1);
    const bool bounded = micros != 0;
    const auto deadline = Clock::now() + std::chrono::microseconds(micros);
    std::unique_lock lock{m_mutex};
    while (true) {
        if (m_closed) {
            return kDeleted;
        }
        const auto now = Clock::now();
        int count = 0;
        auto earliest = Clock::time_point::max();
        // The scan may stop early at `num`, leaving `earliest` incomplete, but then `count` is not
        // zero and the function returns before using it. Due timers left over are found by the
        // next wait.
        for (auto it = m_small_timers.begin(); it != m_small_timers.end() && count < num;) {
            const auto due = it->second.added + it->second.interval;
            if (now >= due) {
                out.push_back(it->second.event);
                ++count;
                it = m_small_timers.erase(it);
            } else {
                earliest = std::min(earliest, due);
                ++it;
            }
        }
        if (count > 0) {
            return count;
        }
        // Comes after the scan, so a timer due exactly at the deadline is reported instead of a
        // timeout.
        if (bounded && now >= deadline) {
            return 0;
        }
        const auto wake = bounded ? std::min(earliest, deadline) : earliest;
        // No deadline and no timer left, for instance because another waiter took the last one:
        // sleep until a new timer or Close notifies.
        if (wake == Clock::time_point::max()) {
            m_cond.wait(lock);
        } else {
            m_cond.wait_until(lock, wake);
        }
    }
}

bool EqueueInternal::EventExists(u64 ident, s16 filter) {
    std::scoped_lock lock{m_mutex};
    return std::any_of(m_events.begin(), m_events.end(), [&](const EqueueEvent& e) {
        return e.event.ident == ident && e.event.filter == filter;
    });
}

// After this, waits return kDeleted and adds fail. Waiters may still be inside the queue; their
// shared pointers keep it alive until they leave.
void EqueueInternal::Close() {
    std::vector<EqueueEvent> events;
    {
        std::scoped_lock lock{m_mutex};
        m_closed = true;
        events.swap(m_events);
        m_small_timers.clear();
        events.clear(); // the timers go with their events, under the lock that guards them
    }
    m_cond.notify_all();
}

// Returns an owning pointer, so the queue stays valid after the registry lock is released even if
// another thread deletes it. An unknown handle gives null.
std::shared_ptr<EqueueInternal> GetEqueue(OrbisKernelEqueue eq) {
    std::scoped_lock lock{g_registry_mutex};
    const auto it = Registry().find(static_cast<int>(eq));
    return it == Registry().end() ? nullptr : it->second;
}

namespace {

// Runs when a wait completes without error. The queue or the event may vanish at any step; then
// the trigger matches nothing and ScheduleEvent returns false, so the chain just ends.
void TimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event) {
    const auto queue = GetEqueue(handle);
    if (!queue || !queue->EventExists(event.ident, event.filter)) {
        return;
    }
    queue->TriggerEvent(event.ident, OrbisKernelEvent::Timer, nullptr);
    // Triggered first, then armed again from the old expiry; a one-shot timer gets no further
    // wait.
    if (!(event.flags & OrbisKernelEvent::OneShot)) {
        queue->ScheduleEvent(event.ident, event.filter, TimerCallback);
    }
}

void HrTimerCallback(OrbisKernelEqueue handle, const OrbisKernelEvent& event) {
    if (const auto queue = GetEqueue(handle)) {
        // No re-arm follows, so a high-resolution timer fires once for each time it is armed.
        queue->TriggerEvent(event.ident, OrbisKernelEvent::HrTimer, nullptr);
    }
}

// ---- Guest entry points ----

EqueueEvent MakeEvent(u64 ident, s16 filter, u16 flags, u32 fflags, u64 data, void* udata) {
    EqueueEvent event;
    event.event = {ident, filter, flags, fflags, data, udata};
    return event;
}

// Sign-extends, so id -1 becomes 0xFFFFFFFFFFFFFFFF. Adding, triggering and deleting must all go
// through this for their idents to match.
u64 Ident(int id) {
    return static_cast<u64>(static_cast<s64>(id));
}

int posix_kqueue() {
    const auto queue = CreateQueue("kqueue", nullptr);
    LOG_INFO(Kernel_Event, "kqueue created with name {}", queue->GetName());
    return static_cast<int>(queue->GetHandle());
}

s32 sceKernelCreateEqueue(OrbisKernelEqueue* eq, const char* name) {
    if (eq == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue is null!");
        return kErrorInvalid;
    }
    if (name == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue name is null!");
        return kErrorInvalid;
    }
    // Reads at most 33 bytes of the guest's string, enough to tell 32 from too long. The cut in
    // CreateQueue therefore does not apply to names from this call.
    if (strnlen(name, kMaxNameLength + 1) > kMaxNameLength) {
        LOG_ERROR(Kernel_Event, "Event queue name exceeds 32 bytes!");
        return kErrorNameTooLong;
    }
    LOG_INFO(Kernel_Event, "name = {}", name);
    *eq = CreateQueue("", name)->GetHandle();
    return 0;
}

s32 sceKernelDeleteEqueue(OrbisKernelEqueue eq) {
    std::shared_ptr<EqueueInternal> queue;
    {
        std::scoped_lock lock{g_registry_mutex};
        const auto it = Registry().find(static_cast<int>(eq));
        if (it == Registry().end()) {
            return kErrorBadHandle;
        }
        // Removed from the registry first, so that no new call or timer callback can find the
        // queue. Close then runs without the registry lock, and this pointer keeps the object
        // alive meanwhile.
        queue = std::move(it->second);
        Registry().erase(it);
    }
    queue->Close();
    return 0;
}

s32 sceKernelWaitEqueue(OrbisKernelEqueue eq, OrbisKernelEvent* ev, int num, int* out,
                                     OrbisKernelUseconds* timo) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return kErrorBadHandle;
    }
    LOG_TRACE(Kernel_Event, "equeue = {} num = {}", queue->GetName(), num);
    if (ev == nullptr) {
        return kErrorFault;
    }
    if (out == nullptr) {
        return kErrorInvalid;
    }
    if (num < 1) {
        *out = 0;
        return kErrorInvalid;
    }
    // Checked and made ready before the wait, so that no event is collected for an array that
    // cannot take it.
    if (runtime_guest_touch(ev, static_cast<u64>(num) * sizeof(OrbisKernelEvent), kGuestAccessWrite) == 0) {
        return kErrorFault;
    }
    const int count = queue->WaitForEvents(ev, num, timo);
    // The queue was deleted during the wait, which the guest sees as a bad handle, just as if it
    // had been gone before the call.
    if (count == EqueueInternal::kDeleted) {
        *out = 0;
        return kErrorBadHandle;
    }
    *out = count;
    // An empty result is a timeout even for a poll with a timeout of zero.
    return count == 0 ? kErrorTimedOut : 0;
}

OrbisKernelEvent* sceKernelGetEventUserData(const OrbisKernelEvent* ev) {
    ASSERT(ev != nullptr);
    return static_cast<OrbisKernelEvent*>(ev->udata);
}

u64 sceKernelGetEventId(const OrbisKernelEvent* ev) {
    return ev->ident;
}

int sceKernelGetEventFilter(const OrbisKernelEvent* ev) {
    return ev->filter;
}

u64 sceKernelGetEventData(const OrbisKernelEvent* ev) {
    return ev->data;
}

s32 AddUserEvent(OrbisKernelEqueue eq, int id, u16 flags) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return kErrorBadHandle;
    }
    EqueueEvent event = MakeEvent(Ident(id), OrbisKernelEvent::User, flags, 0, 0, nullptr);
    // For a user event the only failure of AddEvent is a queue closed since the lookup; it is
    // reported as out of memory.
    return queue->AddEvent(event) ? 0 : kErrorNoMemory;
}

s32 sceKernelAddUserEvent(OrbisKernelEqueue eq, int id) {
    return AddUserEvent(eq, id, OrbisKernelEvent::Add);
}

// With Clear set, one trigger is reported once; the plain form above goes on reporting it.
s32 sceKernelAddUserEventEdge(OrbisKernelEqueue eq, int id) {
    return AddUserEvent(eq, id, OrbisKernelEvent::Add | OrbisKernelEvent::Clear);
}

s32 sceKernelTriggerUserEvent(OrbisKernelEqueue eq, int id, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return kErrorBadHandle;
    }
    // Fails with "no entry" when no user event with this id was added; the trigger is not
    // remembered for a later add.
    return queue->TriggerEvent(Ident(id), OrbisKernelEvent::User, udata) ? 0 : kErrorNoEntry;
}

s32 RemoveEvent(OrbisKernelEqueue eq, int id, s16 filter) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return kErrorBadHandle;
    }
    return queue->RemoveEvent(Ident(id), filter) ? 0 : kErrorNoEntry;
}

s32 sceKernelDeleteUserEvent(OrbisKernelEqueue eq, int id) {
    return RemoveEvent(eq, id, OrbisKernelEvent::User);
}

s32 sceKernelDeleteTimerEvent(OrbisKernelEqueue eq, int id) {
    return RemoveEvent(eq, id, OrbisKernelEvent::Timer);
}

s32 sceKernelAddTimerEvent(OrbisKernelEqueue eq, int id, u32 usec, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return kErrorBadHandle;
    }
    // The period is kept in whole milliseconds: 1500 us becomes 1 ms, and 500 us becomes 0, which
    // AddEvent raises to 1.
    EqueueEvent event = MakeEvent(Ident(id), OrbisKernelEvent::Timer, OrbisKernelEvent::Add, 0, usec / 1000, udata);
    return queue->AddEvent(event) ? 0 : kErrorNoMemory;
}

s32 sceKernelAddHRTimerEvent(OrbisKernelEqueue eq, int id, OrbisKernelTimespec* ts, void* udata) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return kErrorBadHandle;
    }
    if (ts == nullptr) {
        return kErrorInvalid;
    }
    // 18446744073 is 2^64 / 10^9 rounded down, the bintime fraction of one nanosecond. Because of
    // the rounding, 1,000,000 ns comes back from BintimeToNs as 999,999.
    OrbisKernelBintime time{ts->tv_sec, static_cast<u64>(ts->tv_nsec) * 18446744073ull};
    // `data` points at the local `time`. That works because AddEvent and AddSmallTimer read it
    // before they return and do not store the pointer.
    EqueueEvent event = MakeEvent(Ident(id), OrbisKernelEvent::HrTimer,
                                  OrbisKernelEvent::Add | OrbisKernelEvent::OneShot, 0,
                                  reinterpret_cast<u64>(&time), udata);
    // A 1 ms timer takes this path and fires from the waiting thread; a 2 ms timer goes to
    // AddEvent and a boost timer.
    if (ts->tv_sec * 1'000'000'000ll + ts->tv_nsec <= kSmallTimerLimitNs) {
        return queue->AddSmallTimer(event) ? 0 : kErrorNoMemory;
    }
    return queue->AddEvent(event) ? 0 : kErrorNoMemory;
}

s32 sceKernelDeleteHRTimerEvent(OrbisKernelEqueue eq, int id) {
    const auto queue = GetEqueue(eq);
    if (!queue) {
        return kErrorBadHandle;
    }
    if (queue->HasSmallTimer()) {
        return queue->RemoveSmallTimer(Ident(id)) ? 0 : kErrorNoEntry;
    }
    return queue->RemoveEvent(Ident(id), OrbisKernelEvent::HrTimer) ? 0 : kErrorNoEntry;
}

// The kevent form of failure: the guest's errno is set and -1 returned, in place of a 0x8002 code.
int ErrnoFailure(s32 error) {
    *__Error() = error;
    return -1;
}

// Applies the changes in order, then waits if the caller gave room for results. The first failing
// change ends the call at once, with the changes before it still in force.
int posix_kevent(int kq, const OrbisKernelEvent* changelist, u64 nchanges, OrbisKernelEvent* eventlist,
                              u64 nevents, const OrbisKernelTimespec* timeout) {
    LOG_INFO(Kernel_Event, "called, eq = {}, nchanges = {}, nevents = {}", kq, nchanges, nevents);
    const auto queue = GetEqueue(kq);
    if (!queue) {
        return ErrnoFailure(kErrnoBadHandle);
    }
    for (u64 i = 0; i < nchanges; ++i) {
        const OrbisKernelEvent& change = changelist[i];
        if (!SupportedEqueueFilter(change.filter)) {
            LOG_ERROR(Kernel_Event, "Unsupported event filter {}", FilterName(change.filter));
            // An unsupported filter is logged and skipped, so it does not stop the changes after
            // it.
            continue;
        }
        if (change.flags & OrbisKernelEvent::Add) {
            EqueueEvent event =
                MakeEvent(change.ident, change.filter, change.flags, change.fflags, change.data, change.udata);
            if (!queue->AddEvent(event)) {
                return ErrnoFailure(kErrnoNoMemory);
            }
        }
        if ((change.flags & OrbisKernelEvent::Delete) && !queue->RemoveEvent(change.ident, change.filter)) {
            return ErrnoFailure(kErrnoNoEntry);
        }
        // Checked after the add, so one change can both add a user event and trigger it. The
        // comparison is exact: fflags with further bits set count as unhandled.
        if (change.filter == OrbisKernelEvent::User && change.fflags == kUserTrigger) {
            if (!queue->TriggerEvent(change.ident, OrbisKernelEvent::User, change.udata)) {
                return ErrnoFailure(kErrnoNoEntry);
            }
        } else if (change.fflags != 0) {
            LOG_ERROR(Kernel_Event, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      FilterName(change.filter));
        }
    }
    // Without room for results the call only applies changes; `eventlist` is not touched and
    // nothing waits.
    if (nevents == 0) {
        return 0;
    }
    // WaitForEvents takes an int, so a larger guest count is capped at its maximum instead of
    // turning negative.
    const int num = static_cast<int>(std::min<u64>(nevents, 0x7FFFFFFF));
    if (runtime_guest_touch(eventlist, static_cast<u64>(num) * sizeof(OrbisKernelEvent), kGuestAccessWrite) == 0) {
        return ErrnoFailure(kErrnoFault);
    }
    int count = 0;
    if (timeout) {
        // 1 s and 500,000,000 ns give 1,500,000 us. A timeout under 1000 ns becomes 0 and so a
        // poll.
        const OrbisKernelUseconds micros =
            static_cast<OrbisKernelUseconds>(timeout->tv_sec * 1'000'000 + timeout->tv_nsec / 1000);
        count = queue->WaitForEvents(eventlist, num, &micros);
    } else {
        // A null timeout waits until an event arrives or the queue is deleted.
        count = queue->WaitForEvents(eventlist, num, nullptr);
    }
    // Unlike in sceKernelWaitEqueue, a timeout is no error here: the result is simply 0 events.
    return count == EqueueInternal::kDeleted ? ErrnoFailure(kErrnoBadHandle) : count;
}

// One row of the export table: the guest-side symbol id, the library it is looked up in and the
// host function's address.
struct Export {
    const char* nid;
    const char* library;
    u64 address;
};

template <typename F>
u64 Address(F* function) {
    return reinterpret_cast<u64>(function);
}

} // namespace

void RegisterEventQueue(Core::Loader::SymbolsResolver* sym) {
    const Export exports[] = {
        {"nh2IFMgKTv8", "libScePosix", Address(posix_kqueue)},
        {"RW-GEfpnsqg", "libScePosix", Address(posix_kevent)},
        {"D0OdFMjp46I", "libkernel", Address(sceKernelCreateEqueue)},
        {"jpFjmgAC5AE", "libkernel", Address(sceKernelDeleteEqueue)},
        {"fzyMKs9kim0", "libkernel", Address(sceKernelWaitEqueue)},
        {"vz+pg2zdopI", "libkernel", Address(sceKernelGetEventUserData)},
        {"4R6-OvI2cEA", "libkernel", Address(sceKernelAddUserEvent)},
        {"WDszmSbWuDk", "libkernel", Address(sceKernelAddUserEventEdge)},
        {"R74tt43xP6k", "libkernel", Address(sceKernelAddHRTimerEvent)},
        {"J+LF6LwObXU", "libkernel", Address(sceKernelDeleteHRTimerEvent)},
        {"57ZK+ODEXWY", "libkernel", Address(sceKernelAddTimerEvent)},
        {"YWQFUyXIVdU", "libkernel", Address(sceKernelDeleteTimerEvent)},
        {"F6e0kwo4cnk", "libkernel", Address(sceKernelTriggerUserEvent)},
        {"LJDwdSNTnDg", "libkernel", Address(sceKernelDeleteUserEvent)},
        {"mJ7aghmgvfc", "libkernel", Address(sceKernelGetEventId)},
        {"23CPPI1tyBY", "libkernel", Address(sceKernelGetEventFilter)},
        {"kwGyyjohI50", "libkernel", Address(sceKernelGetEventData)},
    };
    for (const Export& e : exports) {
        // The library comes from the row, while the module name is "libkernel" for all rows, the
        // two libScePosix ones included.
        sym->AddSymbol(e.nid, e.library, "libkernel", Core::Loader::SymbolType::Function, e.address);
    }
}

} // namespace Libraries::Kernel
