// Guest epoll and select.
//
// Lock order (with guest_socket.cpp):
//   GuestEpoll::mutex -> GuestSocket::reg_mutex / ExternalObject::reg_mutex
//   GuestEpoll::mutex -> ObjectTable's lock (a brief lookup)
// SocketAbort, SocketClose and ReleaseExternalId take an epoll's mutex only after releasing the
// object's reg_mutex. A waiter's `aborted` is set before its wake handle is signalled, both under
// the epoll's mutex. `EpollWaitOn` holds the mutex only between host waits.
//
// Each waiter sleeps on the host set together with its own thread wake handle, which it drains
// itself: a wake-up meant for one waiter (an abort, a queued hang-up) never leaves a handle
// signalled for the others, so no waiter spins while another is slow to leave.
#include "core/net/guest_epoll.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>

namespace Core::Net {

namespace {

using Host::Error;
using Host::EventBits;

// A host tag holds the generation in the high 32 bits, kWritableBit in bit 31 and the id in the
// low 31 bits. For id 5 and generation 3 the tag is 0x0000000300000005, and the P2P writable flag
// uses 0x0000000380000005; masking gives id 5 for both.
constexpr std::uint64_t kIdMask = 0x7FFFFFFF;
constexpr std::uint64_t kWritableBit = 0x80000000;
// Upper bound on host events taken per wait. SocketSelect sizes its result buffer with it too, so
// larger sets are collected over several passes.
constexpr std::size_t kHostBatch = 64;

std::atomic<void (*)()> g_aborted_exit_hook{nullptr};

// The id is cast to unsigned first, since sign extension of a negative id would overwrite the
// generation bits.
std::uint64_t Tag(std::int32_t id, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(id);
}

NetResult FromError(Error e) {
    return e == Error::Ok ? NetOk(0) : NetFail(e);
}

// The entry of `id` among the first `written` events, or null.
GuestEpollEvent* EntryOf(std::span<GuestEpollEvent> out, std::size_t written, std::int32_t id) {
    const auto end = out.begin() + static_cast<std::ptrdiff_t>(written);
    const auto it = std::find_if(out.begin(), end, [id](const GuestEpollEvent& e) { return e.ident == id; });
    return it == end ? nullptr : &*it;
}

// ORs into the id's entry or appends one; false when there is no room.
bool Report(std::span<GuestEpollEvent> out, std::size_t& written, std::int32_t id, std::uint32_t events,
            std::uint64_t data) {
    // Merging comes before the room check, so a full buffer still accepts more bits for an id it
    // already holds. This is how the two flags of a P2P socket, or a hang-up and a readiness
    // event, end up in one entry; the entry keeps its first data value.
    if (GuestEpollEvent* entry = EntryOf(out, written, id)) {
        entry->events |= events;
        return true;
    }
    if (written == out.size()) {
        return false;
    }
    out[written++] = {events, id, data};
    return true;
}

// Call with the epoll's mutex held, which keeps the waiter pointers valid. A waiter passes itself
// as the exception, because signalling its own handle would only wake it again; null wakes all of
// them.
void WakeWaiters(GuestEpoll& epoll, const Waiter* except) {
    for (const Waiter* w : epoll.waiters) {
        if (w != except) {
            w->wake->Signal();
        }
    }
}

// Under the epoll's mutex. Pairs whose registration is gone or newer are dropped; pairs that find
// no room stay queued and the other waiters are told.
void ReportHangups(GuestEpoll& epoll, std::span<GuestEpollEvent> out, std::size_t& written, const Waiter* self) {
    std::vector<std::pair<std::int32_t, std::uint32_t>> kept;
    for (const auto& [id, generation] : epoll.pending_hups) {
        const auto reg = epoll.regs.find(id);
        // A differing generation means the id now belongs to a later object, which must not
        // inherit the old hang-up.
        if (reg == epoll.regs.end() || reg->second.generation != generation) {
            continue;
        }
        if (!Report(out, written, id, Host::EvHup, reg->second.data)) {
            kept.emplace_back(id, generation);
        }
    }
    // With room for one event and two valid pairs queued, the first is reported and the second
    // stays here. Another waiter is woken for it, or, if there is none, the next EpollWaitOn finds
    // it before sleeping.
    epoll.pending_hups.swap(kept);
    if (!epoll.pending_hups.empty()) {
        WakeWaiters(epoll, self);
    }
}

// An ordinary socket enters the host set directly with the guest's events. A P2P socket is
// represented by up to two flag sockets, both watched for EvIn: the readable flag in every case,
// the writable one only when EvOut is wanted. MapHostEvent later turns a raised flag into the real
// events.
Error HostRegister(GuestEpoll& epoll, std::int32_t id, GuestSocket& socket, std::uint32_t events,
                   std::uint32_t flags, Registration& reg) {
    const std::uint64_t tag = Tag(id, reg.generation);
    if (!socket.IsP2P()) {
        return epoll.host.Add(socket.native, tag, events, flags);
    }
    // Refused before anything is added, so there is nothing to roll back.
    if ((flags & Host::OneShot) != 0) {
        return Error::Inval;
    }
    P2P::Readiness& flags_of = socket.P2PFlags();
    if (const Error e = epoll.host.Add(flags_of.readable.ReadableSocket(), tag, Host::EvIn, 0); e != Error::Ok) {
        return e;
    }
    if ((events & Host::EvOut) != 0) {
        const Error e = epoll.host.Add(flags_of.writable.ReadableSocket(), tag | kWritableBit, Host::EvIn, 0);
        if (e != Error::Ok) {
            // The caller stores no registration on failure, so the readable flag added above has
            // to be taken out again or nobody would remove it.
            epoll.host.Remove(flags_of.readable.ReadableSocket());
            return e;
        }
        reg.has_writable = true;
    }
    return Error::Ok;
}

// For a P2P socket only the writable flag is added or removed here; the readable flag stays in the
// host set, and a changed EvIn interest takes effect through the events the caller stores in the
// registration.
Error HostModify(GuestEpoll& epoll, std::int32_t id, GuestSocket& socket, std::uint32_t events, std::uint32_t flags,
                 Registration& reg) {
    const std::uint64_t tag = Tag(id, reg.generation);
    if (!socket.IsP2P()) {
        // A silenced socket was taken out of the host set by MapHostEvent, so it needs an Add
        // instead of a Modify. If that fails it stays marked as silenced, matching the host set.
        if (reg.silenced) {
            const Error e = epoll.host.Add(socket.native, tag, events, flags);
            reg.silenced = e != Error::Ok;
            return e;
        }
        return epoll.host.Modify(socket.native, tag, events, flags);
    }
    if ((flags & Host::OneShot) != 0) {
        return Error::Inval;
    }
    const Host::NativeSocket writable = socket.P2PFlags().writable.ReadableSocket();
    const bool want = (events & Host::EvOut) != 0;
    if (want && !reg.has_writable) {
        if (const Error e = epoll.host.Add(writable, tag | kWritableBit, Host::EvIn, 0); e != Error::Ok) {
            return e;
        }
    } else if (!want && reg.has_writable) {
        epoll.host.Remove(writable);
    }
    // Reached only once the host set agrees with the wish; the early return above leaves
    // has_writable false when the add fails.
    reg.has_writable = want;
    return Error::Ok;
}

// A silenced socket is already out of the host set, so there is nothing to remove and the result
// is Ok. For P2P the result comes from the readable flag, the one that is registered in every
// case.
Error HostUnregister(GuestEpoll& epoll, const GuestSocket& socket, const Registration& reg) {
    if (!socket.IsP2P()) {
        return reg.silenced ? Error::Ok : epoll.host.Remove(socket.native);
    }
    P2P::Readiness& flags = socket.P2PFlags();
    if (reg.has_writable) {
        epoll.host.Remove(flags.writable.ReadableSocket());
    }
    return epoll.host.Remove(flags.readable.ReadableSocket());
}

// Registers an object that reports its completion once. The `armed` field records whether its flag
// is in the host set, and `reported` that the event has been delivered. Holding both mutexes
// across the closed check and the update keeps a close from slipping between them.
NetResult ControlExternal(const std::shared_ptr<GuestEpoll>& epoll, EpollOp op, std::int32_t id,
                          ExternalObject& object, std::uint32_t events, std::uint64_t data) {
    std::lock_guard lock(epoll->mutex);
    std::lock_guard reg_lock(object.reg_mutex);
    if (object.closed) {
        return NetFail(Error::BadF);
    }
    const Host::NativeSocket flag = object.done.ReadableSocket();
    const std::uint64_t tag = Tag(id, object.generation);
    const bool want_in = (events & Host::EvIn) != 0;
    const auto it = epoll->regs.find(id);
    switch (op) {
    case EpollOp::Add: {
        if (it != epoll->regs.end()) {
            return NetFail(Error::Exist);
        }
        // Added to the host set before anything is recorded, so a failure leaves neither a
        // registration nor a back reference. Without EvIn the registration exists but stays
        // unarmed until a modify asks for it.
        if (want_in) {
            if (const Error e = epoll->host.Add(flag, tag, Host::EvIn, 0); e != Error::Ok) {
                return NetFail(e);
            }
        }
        Registration reg;
        reg.generation = object.generation;
        reg.data = data;
        reg.events = events;
        reg.external = true;
        reg.armed = want_in;
        epoll->regs.emplace(id, reg);
        object.epolls.push_back(epoll);
        return NetOk(0);
    }
    case EpollOp::Modify: {
        if (it == epoll->regs.end()) {
            return NetFail(Error::NoEnt);
        }
        Registration& reg = it->second;
        // Once the completion has been reported, a modify still updates data and events but cannot
        // arm the flag again; that takes a delete followed by a new add.
        if (!want_in || reg.reported) {
            if (reg.armed) {
                epoll->host.Remove(flag);
            }
            reg.armed = false;
        } else if (!reg.armed) {
            if (const Error e = epoll->host.Add(flag, tag, Host::EvIn, 0); e != Error::Ok) {
                return NetFail(e);
            }
            reg.armed = true;
        }
        reg.data = data;
        reg.events = events;
        return NetOk(0);
    }
    case EpollOp::Delete: {
        if (it == epoll->regs.end()) {
            return NetFail(Error::NoEnt);
        }
        if (it->second.armed) {
            epoll->host.Remove(flag);
        }
        epoll->regs.erase(it);
        // The object holds its epolls weakly, so it does not keep them alive. Expired entries are
        // swept out in the same pass as the one being deleted.
        std::erase_if(object.epolls, [&](const std::weak_ptr<GuestEpoll>& w) {
            const auto e = w.lock();
            return !e || e == epoll;
        });
        return NetOk(0);
    }
    }
    return NetFail(Error::Inval);
}

// Follows the same locking and closed check as ControlExternal, but leaves the host set to the
// HostRegister, HostModify and HostUnregister helpers, which hide the difference between ordinary
// and P2P sockets.
NetResult ControlSocket(const std::shared_ptr<GuestEpoll>& epoll, EpollOp op, std::int32_t id, GuestSocket& socket,
                        std::uint32_t events, std::uint32_t flags, std::uint64_t data) {
    std::lock_guard lock(epoll->mutex);
    std::lock_guard reg_lock(socket.reg_mutex);
    if (socket.closed) {
        return NetFail(Error::BadF);
    }
    const auto it = epoll->regs.find(id);
    switch (op) {
    case EpollOp::Add: {
        if (it != epoll->regs.end()) {
            return NetFail(Error::Exist);
        }
        Registration reg;
        reg.generation = socket.generation;
        reg.data = data;
        reg.events = events;
        reg.p2p = socket.IsP2P();
        // The registration is filled in first because the helper reads its generation for the tag
        // and sets has_writable in it. It is stored, along with the back reference, only when the
        // host accepted it.
        const Error e = HostRegister(*epoll, id, socket, events, flags, reg);
        if (e == Error::Ok) {
            epoll->regs.emplace(id, reg);
            socket.epolls.push_back(epoll);
        }
        return FromError(e);
    }
    case EpollOp::Modify: {
        if (it == epoll->regs.end()) {
            return NetFail(Error::NoEnt);
        }
        const Error e = HostModify(*epoll, id, socket, events, flags, it->second);
        // On failure the old data and events stay, so later events are still reported under the
        // previous settings.
        if (e == Error::Ok) {
            it->second.data = data;
            it->second.events = events;
        }
        return FromError(e);
    }
    case EpollOp::Delete: {
        if (it == epoll->regs.end()) {
            return NetFail(Error::NoEnt);
        }
        const Error e = HostUnregister(*epoll, socket, it->second);
        // The registration goes away even if the host removal failed; the caller still receives
        // that error.
        epoll->regs.erase(it);
        std::erase_if(socket.epolls, [&](const std::weak_ptr<GuestEpoll>& w) {
            const auto e = w.lock();
            return !e || e == epoll;
        });
        return FromError(e);
    }
    }
    return NetFail(Error::Inval);
}

// The guest-visible events of one host event, or 0 to skip it. Under the epoll's mutex.
std::uint32_t MapHostEvent(GuestEpoll& epoll, const Host::EpollEvent& event, std::int32_t id, Registration& reg) {
    if (reg.external) {
        const auto object = Objects().Get<ExternalObject>(id);
        // Two waiters may return from the host with the same completion. The first to take the
        // mutex disarms the registration, and the second lands here and skips the event.
        if (!object || object->generation != reg.generation || !reg.armed) {
            return 0;
        }
        // Removing the flag before reporting is what makes an external object a one-time event: a
        // flag left in the set could wake further waits.
        epoll.host.Remove(object->done.ReadableSocket());
        reg.armed = false;
        reg.reported = true;
        return Host::EvIn | Host::EvDescId | (object->hangup ? Host::EvHup : 0u);
    }
    std::uint32_t bits = event.events;
    if ((reg.events & (Host::EvIn | Host::EvOut)) == 0 && !reg.p2p) {
        // Nothing can be reported for it (an error or hang-up shows as the interest), yet a hang-up
        // stays ready: take it out of the host set so no wait spins on it. A modify puts it back.
        if (const auto socket = Objects().Get<GuestSocket>(id); socket && socket->generation == reg.generation) {
            // Marked only after the host let go of the socket, because HostModify relies on the
            // mark to choose Add over Modify.
            if (epoll.host.Remove(socket->native) == Error::Ok) {
                reg.silenced = true;
            }
        }
        return 0;
    }
    if (reg.p2p) {
        const auto socket = Objects().Get<GuestSocket>(id);
        if (!socket || socket->generation != reg.generation) {
            return 0;
        }
        // The host event only says that one of the flags was raised, so its bits are replaced by
        // the socket's current state. If that state has changed since, the result may be 0 and the
        // event is skipped.
        bits = socket->P2PEvents() & (reg.events | Host::EvErr | Host::EvHup);
    }
    // The guest learns of an error or a closed peer by reading or writing.
    if ((bits & (Host::EvErr | Host::EvHup)) != 0) {
        // An error or hang-up is turned into the registered read and write interest. With interest
        // EvIn, a host EvHup becomes EvIn; with EvIn and EvOut it becomes both. Hang-ups queued by
        // EpollQueueHangup do not pass through here and reach the guest as EvHup.
        bits = (bits & ~std::uint32_t{Host::EvErr | Host::EvHup}) | (reg.events & (Host::EvIn | Host::EvOut));
    }
    return bits;
}

} // namespace

NetResult EpollCreate() {
    auto epoll = std::make_shared<GuestEpoll>();
    if (!epoll->host.Valid()) {
        return NetFail(Error::NoBufs);
    }
    return Objects().Insert(std::move(epoll));
}

NetResult EpollControl(std::int32_t epoll, EpollOp op, std::int32_t id, std::uint32_t events, std::uint32_t flags,
                       std::uint64_t data) {
    const auto e = Objects().Get<GuestEpoll>(epoll);
    if (!e) {
        return NetFail(Error::BadF);
    }
    return EpollControlOn(e, op, id, events, flags, data);
}

// Takes the epoll object instead of an id so that SocketSelect can use one that was never put in
// the object table. External objects are looked up first, and flags have no effect on them.
NetResult EpollControlOn(const std::shared_ptr<GuestEpoll>& epoll, EpollOp op, std::int32_t id,
                         std::uint32_t events, std::uint32_t flags, std::uint64_t data) {
    if (const auto external = Objects().Get<ExternalObject>(id)) {
        return ControlExternal(epoll, op, id, *external, events, data);
    }
    if (const auto socket = Objects().Get<GuestSocket>(id)) {
        return ControlSocket(epoll, op, id, *socket, events, flags, data);
    }
    return NetFail(Error::BadF);
}

// The shared pointer is held for the whole wait, so an EpollDestroy from another thread cannot
// free the epoll under a sleeping waiter.
NetResult EpollWait(std::int32_t epoll, std::span<GuestEpollEvent> out, std::int64_t timeout_us) {
    const auto e = Objects().Get<GuestEpoll>(epoll);
    if (!e) {
        return NetFail(Error::BadF);
    }
    return EpollWaitOn(*e, out, timeout_us);
}

// Returns the number of entries written, 0 on timeout, Intr after an abort, or BadF if the epoll
// was destroyed before the wait began. Each pass checks for aborts and queued hang-ups, sleeps in
// the host without the mutex, then translates what came back.
NetResult EpollWaitOn(GuestEpoll& epoll, std::span<GuestEpollEvent> out, std::int64_t timeout_us) {
    if (out.empty()) {
        return NetFail(Error::Inval);
    }
    const Host::WakeHandle* wake = ThreadWakeHandle();
    if (wake == nullptr) {
        return NetFail(Error::NoBufs);
    }
    // Fixed once as a point in time, so repeated passes share one limit. A negative timeout means
    // no deadline, and 0 gives one that is already due, which makes the call a poll.
    const Host::Deadline deadline =
        timeout_us < 0 ? Host::Deadline{}
                       : Host::Deadline{std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us)};
    Waiter self;
    self.wake = wake;
    {
        std::lock_guard lock(epoll.mutex);
        if (epoll.destroyed) {
            return NetFail(Error::BadF);
        }
        // An abort left by EpollAbort while nobody waited is used up by the first wait that finds
        // it.
        if (std::exchange(epoll.pending_abort, false)) {
            return NetFail(Error::Intr);
        }
        // Draining before joining the list, both under the mutex, loses nothing: this epoll
        // signals only listed waiters, so a signal meant for this wait can come only afterwards.
        wake->Drain(); // wake-ups meant for an earlier call
        epoll.waiters.push_back(&self);
    }
    // Every exit after joining the list must go through here, because the list holds a pointer to
    // `self` on this stack frame. The hook runs with the mutex free while the waiter is still
    // listed.
    auto leave = [&](NetResult result) {
        bool aborted;
        {
            std::lock_guard lock(epoll.mutex);
            aborted = self.aborted;
        }
        if (const auto hook = g_aborted_exit_hook.load(); aborted && hook != nullptr) {
            hook();
        }
        std::lock_guard lock(epoll.mutex);
        std::erase(epoll.waiters, &self);
        return result;
    };

    Host::EpollEvent host_events[kHostBatch];
    // Never larger than the caller's buffer: room for 10 entries gives a batch of 10, room for 200
    // gives 64.
    const std::span<Host::EpollEvent> batch(host_events, std::min(out.size(), kHostBatch));
    std::size_t written = 0;
    for (;;) {
        {
            // Checked before each sleep, so an abort or a hang-up that arrived between two passes,
            // or was left over by another waiter, is seen without relying on the host.
            std::lock_guard lock(epoll.mutex);
            if (self.aborted) {
                break;
            }
            if (!epoll.pending_hups.empty()) {
                ReportHangups(epoll, out, written, &self);
            }
        }
        if (written > 0) {
            return leave(NetOk(static_cast<std::int64_t>(written)));
        }
        const Host::EpollWaitResult r = epoll.host.Wait(batch, deadline, *wake);
        if (r.error != Error::Ok) {
            return leave(NetFail(r.error));
        }
        if (r.woken) {
            // The handle must be emptied, or the next host wait would return at once. The reason
            // for the wake-up is then read from the aborted flag and the hang-up queue.
            wake->Drain();
        }
        {
            std::lock_guard lock(epoll.mutex);
            for (int i = 0; i < r.count; ++i) {
                const Host::EpollEvent& event = host_events[i];
                const auto id = static_cast<std::int32_t>(event.tag & kIdMask);
                const auto generation = static_cast<std::uint32_t>(event.tag >> 32);
                const auto reg = epoll.regs.find(id);
                // The socket may have been deleted, or its id reused, between the host wait and
                // taking the mutex; such events are dropped.
                if (reg == epoll.regs.end() || reg->second.generation != generation) {
                    continue;
                }
                const std::uint32_t bits = MapHostEvent(epoll, event, id, reg->second);
                if (bits != 0) {
                    // The result can be ignored: nothing has been written when this loop starts,
                    // and the batch is no larger than the buffer, so there is room for each event.
                    Report(out, written, id, bits, reg->second.data);
                }
            }
            if (!epoll.pending_hups.empty()) {
                ReportHangups(epoll, out, written, &self);
            }
        }
        // Tested before the next look at the aborted flag, so events already collected are
        // returned even if an abort came in during the sleep.
        if (written > 0) {
            return leave(NetOk(static_cast<std::int64_t>(written)));
        }
        // Events that mapped to nothing do not extend the wait past its deadline.
        if ((r.count == 0 && !r.woken) || Host::Expired(deadline)) {
            return leave(NetOk(0));
        }
    }
    return leave(NetFail(Error::Intr));
}

// Aborts the waiters present now. With none, bit 0 of flags chooses between leaving the abort for
// the next wait and failing with NotBlk.
NetResult EpollAbort(std::int32_t id, std::uint32_t flags) {
    const auto epoll = Objects().Get<GuestEpoll>(id);
    if (!epoll) {
        return NetFail(Error::BadF);
    }
    std::lock_guard lock(epoll->mutex);
    if (!epoll->waiters.empty()) {
        AbortWaiters(epoll->waiters);
        return NetOk(0);
    }
    if ((flags & 1) != 0) {
        epoll->pending_abort = true;
        return NetOk(0);
    }
    return NetFail(Error::NotBlk);
}

NetResult EpollDestroy(std::int32_t id) {
    // Declared ahead of the lock so that it is destroyed after it: this may be the last reference,
    // and the mutex has to be unlocked before the epoll that contains it is freed.
    ObjectTable::Object removed;
    if (const Error e = Objects().Remove(id, NetObjectKind::Epoll, removed); e != Error::Ok) {
        return NetFail(e);
    }
    GuestEpoll& epoll = *std::get<std::shared_ptr<GuestEpoll>>(removed);
    std::lock_guard lock(epoll.mutex);
    // The id is already gone from the table, but a call that looked it up earlier may still hold
    // the object; this flag makes a wait starting now fail with BadF. Waiters already sleeping are
    // aborted and return Intr.
    epoll.destroyed = true;
    AbortWaiters(epoll.waiters);
    return NetOk(0);
}

// Returns true only if the hang-up was queued, which requires a waiter to be present and the
// registration to be of the same generation. All waiters are woken, as whichever takes the mutex
// first can report it.
bool EpollQueueHangup(GuestEpoll& epoll, std::int32_t id, std::uint32_t generation) {
    std::lock_guard lock(epoll.mutex);
    const auto reg = epoll.regs.find(id);
    if (epoll.destroyed || epoll.waiters.empty() || reg == epoll.regs.end() || reg->second.generation != generation) {
        return false;
    }
    epoll.pending_hups.emplace_back(id, generation);
    WakeWaiters(epoll, nullptr);
    return true;
}

void EpollForgetSocket(GuestEpoll& epoll, std::int32_t id, const GuestSocket& socket) {
    std::lock_guard lock(epoll.mutex);
    const auto reg = epoll.regs.find(id);
    // The id may already be registered again for a newer socket; comparing generations keeps that
    // registration intact.
    if (reg != epoll.regs.end() && reg->second.generation == socket.generation) {
        HostUnregister(epoll, socket, reg->second);
        epoll.regs.erase(reg);
    }
}

// The flag socket is passed in by the caller, so no table lookup is needed. It is removed from the
// host set only if armed, since a reported or never armed object is not in it.
void EpollForgetExternal(GuestEpoll& epoll, std::int32_t id, std::uint32_t generation, Host::NativeSocket flag) {
    std::lock_guard lock(epoll.mutex);
    const auto reg = epoll.regs.find(id);
    if (reg != epoll.regs.end() && reg->second.generation == generation) {
        if (reg->second.armed) {
            epoll.host.Remove(flag);
        }
        epoll.regs.erase(reg);
    }
}

// Runs a select on a temporary epoll: it registers each distinct socket, waits, copies the ready
// bits into the entries and unregisters again. An empty set returns 0 at once, without waiting for
// the timeout.
NetResult SocketSelect(std::span<SelectEntry> entries, std::int64_t timeout_us) {
    if (entries.empty()) {
        return NetOk(0);
    }
    for (SelectEntry& e : entries) {
        e.ready = 0;
    }
    const auto epoll = std::make_shared<GuestEpoll>();
    if (!epoll->host.Valid()) {
        return NetFail(Error::NoBufs);
    }
    std::vector<std::int32_t> registered;
    // Used by each exit once sockets may be registered, so that they do not keep back references
    // to the temporary epoll.
    auto finish = [&](NetResult result) {
        for (const std::int32_t id : registered) {
            EpollControlOn(epoll, EpollOp::Delete, id, 0, 0, 0);
        }
        return result;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::int32_t id = entries[i].id;
        if (!Objects().Get<GuestSocket>(id)) {
            return finish(NetFail(Error::BadF));
        }
        // An id listed twice gets one registration carrying the union of the interests, since a
        // second Add would fail with Exist. One entry asking for EvIn and another for EvOut thus
        // share one registration, and each later gets only its own bits.
        if (std::find(registered.begin(), registered.end(), id) != registered.end()) {
            continue;
        }
        std::uint32_t interest = 0;
        for (const SelectEntry& e : entries) {
            interest |= e.id == id ? e.interest : 0;
        }
        const NetResult r = EpollControlOn(epoll, EpollOp::Add, id, interest, 0, i);
        if (r.error != Error::Ok) {
            return finish(r);
        }
        registered.push_back(id);
    }
    GuestEpollEvent events[kHostBatch];
    // Reported sockets are unregistered, so each pass covers only the remaining ones. With 100
    // ready sockets the first pass can deliver 64 and the second the other 36.
    while (!registered.empty()) {
        const NetResult r = EpollWaitOn(*epoll, events, timeout_us);
        if (r.error != Error::Ok) {
            return finish(r);
        }
        if (r.value == 0) {
            break;
        }
        for (std::int64_t i = 0; i < r.value; ++i) {
            std::uint32_t bits = events[i].events;
            // An error or hang-up counts as ready in both directions; the mask below then cuts
            // this down to what each entry asked for.
            if ((bits & (Host::EvErr | Host::EvHup)) != 0) {
                bits |= Host::EvIn | Host::EvOut;
            }
            for (SelectEntry& e : entries) {
                e.ready |= e.id == events[i].ident ? bits & e.interest : 0;
            }
            // Without this, a socket that stays ready would be reported again on the next pass and
            // the loop might not end.
            EpollControlOn(epoll, EpollOp::Delete, events[i].ident, 0, 0, 0);
            std::erase(registered, events[i].ident);
        }
        timeout_us = 0; // later passes only collect what is already ready
    }
    std::int64_t count = 0;
    for (const SelectEntry& e : entries) {
        // Counts ready bits, not sockets: an entry ready for both reading and writing adds 2.
        count += std::popcount(e.ready);
    }
    return finish(NetOk(count));
}

void SetEpollAbortedExitHookForTesting(void (*hook)()) {
    g_aborted_exit_hook.store(hook);
}

} // namespace Core::Net
