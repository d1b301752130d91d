// The epoll entry points: guest operation codes, event bits and the guest's 24-byte event record
// over the guest epoll of core/net, which owns every registration and wait.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/libraries/net/net.h"
#include "core/libraries/net/net_socket.h"
#include "core/net/guest_epoll.h"
#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

using Core::Net::NetObjectKind;
using Core::Net::NetResult;
using Core::Net::Host::Error;

// Guest errno numbers follow BSD, not the Linux host: ENAMETOOLONG is 63 here but 36 on Linux, so
// the host's macros cannot stand in for these. SetErrno combines them with 0x80410100, so EBADF
// reaches the guest as 0x80410109.
constexpr int kEPERM = 1;
constexpr int kEBADF = 9;
constexpr int kEINVAL = 22;
constexpr int kENAMETOOLONG = 63;

// Bounds the temporary array that WaitEvents allocates, however large a maxevents the guest
// passes.
constexpr int kMaxWaitEvents = 256;

// Also false for an id that names no object, because an empty kind compares unequal to Epoll.
bool IsEpoll(OrbisNetId id) {
    return Core::Net::GetObjectKind(id) == NetObjectKind::Epoll;
}

// Used for logging before the operation is validated, so an unknown code must still give a
// printable name.
const char* OpName(int op) {
    switch (op) {
    case ORBIS_NET_EPOLL_CTL_ADD:
        return "ADD";
    case ORBIS_NET_EPOLL_CTL_MOD:
        return "MOD";
    case ORBIS_NET_EPOLL_CTL_DEL:
        return "DEL";
    default:
        return "invalid";
    }
}

// Gives the number of records written, 0 on a timeout, or the error code from SetErrno. It is kept
// apart from the export so that every outcome passes through the trace there.
int WaitEvents(OrbisNetId eid, OrbisNetEpollEvent* events, int maxevents, int timeout_us) {
    if (!IsEpoll(eid)) {
        return SetErrno(kEBADF, NET_HERE);
    }
    // Rejecting zero and negative counts here matters for the casts to size_t below, where -1
    // would turn into a huge length.
    if (events == nullptr || maxevents <= 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // A larger request is shortened, not refused: maxevents 1000 waits for at most 256 records.
    const int n = std::min(maxevents, kMaxWaitEvents);
    const auto records = std::make_unique<Core::Net::GuestEpollEvent[]>(static_cast<std::size_t>(n));
    // Every negative timeout becomes -1, while 0 and positive microsecond counts pass through
    // unchanged.
    const std::int64_t timeout = timeout_us >= 0 ? timeout_us : -1;
    const NetResult r = Core::Net::EpollWait(eid, {records.get(), static_cast<std::size_t>(n)}, timeout);
    if (r.error != Error::Ok) {
        return Return(r, NET_HERE);
    }
    const auto count = static_cast<int>(r.value);
    for (int i = 0; i < count; ++i) {
        // Clearing the record first keeps leftovers of the guest's buffer out of the fields not
        // assigned below.
        events[i] = OrbisNetEpollEvent{};
        events[i].events = ToOrbisEpollEvents(records[i].events);
        // Widened through a signed type, matching the trace in sceNetEpollWait, which reads the
        // ident back as signed.
        events[i].ident = static_cast<std::uint64_t>(static_cast<std::int64_t>(records[i].ident));
        events[i].data.data_u64 = records[i].data;
    }
    return count;
}

} // namespace

OrbisNetId sceNetEpollCreate(const char* name, int flags) {
    LOG_DEBUG(Lib_Net, "name = {}, flags = {:#x}", name != nullptr ? name : "", flags);
    if (flags != 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // The terminator has to fit in 32 bytes: 31 characters pass, 32 fail. The name is only checked
    // and logged, not handed to the epoll layer.
    if (name != nullptr && strnlen(name, 32) >= 32) {
        return SetErrno(kENAMETOOLONG, NET_HERE);
    }
    return Return(Core::Net::EpollCreate(), NET_HERE);
}

// The order of the checks decides which error the guest sees: operation, event pointer, the two
// ids, the target's kind, then the event mask. A bad operation on a bad eid therefore gives
// EINVAL, not EBADF.
int sceNetEpollControl(OrbisNetId eid, int op, OrbisNetId id, OrbisNetEpollEvent* event) {
    LOG_DEBUG(Lib_Net, "eid = {}, op = {}, id = {}, events = {}", eid, OpName(op), id,
              event != nullptr ? EpollEventsName(event->events) : std::string("none"));
    Core::Net::EpollOp mapped;
    switch (op) {
    case ORBIS_NET_EPOLL_CTL_ADD:
        mapped = Core::Net::EpollOp::Add;
        break;
    case ORBIS_NET_EPOLL_CTL_MOD:
        mapped = Core::Net::EpollOp::Modify;
        break;
    case ORBIS_NET_EPOLL_CTL_DEL:
        mapped = Core::Net::EpollOp::Delete;
        break;
    default:
        return SetErrno(kEINVAL, NET_HERE);
    }
    // DEL must come with a null event, ADD and MOD with a non-null one; either mismatch fails.
    if ((op == ORBIS_NET_EPOLL_CTL_DEL) != (event == nullptr)) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    const auto kind = Core::Net::GetObjectKind(id);
    if (!kind || !IsEpoll(eid)) {
        return SetErrno(kEBADF, NET_HERE);
    }
    // An epoll cannot be registered in an epoll, itself included.
    if (*kind == NetObjectKind::Epoll) {
        return SetErrno(kEPERM, NET_HERE);
    }
    std::uint32_t events = 0;
    std::uint64_t data = 0;
    if (event != nullptr) {
        // Tests the mask before it is filtered, so a non-zero mask without the readable or
        // writable bit is accepted and filtered to 0.
        if (event->events == 0) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        // Only readable and writable can be asked for; errors and hang-ups always come.
        events = ToHostEpollEvents(event->events & (ORBIS_NET_EPOLLIN | ORBIS_NET_EPOLLOUT));
        data = event->data.data_u64;
    }
    NetResult r = Core::Net::EpollControl(eid, mapped, id, events, 0, data);
    if (r.error == Error::NoEnt && op == ORBIS_NET_EPOLL_CTL_MOD) {
        // Modifying what is not registered registers it.
        r = Core::Net::EpollControl(eid, Core::Net::EpollOp::Add, id, events, 0, data);
    }
    // Reached when DEL names an unregistered id, or when the retried Add reports NoEnt too; the
    // guest gets EBADF for it.
    if (r.error == Error::NoEnt) {
        return SetErrno(kEBADF, NET_HERE);
    }
    return Return(r, NET_HERE);
}

int sceNetEpollWait(OrbisNetId eid, OrbisNetEpollEvent* events, int maxevents, int timeout_us) {
    const int result = WaitEvents(eid, events, maxevents, timeout_us);
    // events[0] may be read only for a positive result; otherwise nothing was written and the
    // pointer may be null.
    if (result > 0) {
        LOG_TRACE(Lib_Net, "eid = {}, timeout = {} us -> {} (first: id {} {})", eid, timeout_us, result,
                  static_cast<std::int64_t>(events[0].ident), EpollEventsName(events[0].events));
    } else {
        LOG_TRACE(Lib_Net, "eid = {}, timeout = {} us -> {}", eid, timeout_us,
                  result == 0 ? std::string("timed out") : ErrorCodeName(result));
    }
    return result;
}

int sceNetEpollDestroy(OrbisNetId eid) {
    LOG_DEBUG(Lib_Net, "eid = {}", eid);
    // A live object of another kind gives EPERM here, where wait and abort give EBADF. An id with
    // no object passes this test, and EpollDestroy decides its result.
    if (const auto kind = Core::Net::GetObjectKind(eid); kind && *kind != NetObjectKind::Epoll) {
        return SetErrno(kEPERM, NET_HERE);
    }
    return Return(Core::Net::EpollDestroy(eid), NET_HERE);
}

int sceNetEpollAbort(OrbisNetId eid, int flags) {
    LOG_DEBUG(Lib_Net, "eid = {}, flags = {:#x}", eid, flags);
    if (!IsEpoll(eid)) {
        return SetErrno(kEBADF, NET_HERE);
    }
    // The unsigned cast turns negative flags into large values, so this one comparison admits just
    // 0 and 1.
    if (static_cast<unsigned>(flags) >= 2) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    return Return(Core::Net::EpollAbort(eid, static_cast<std::uint32_t>(flags)), NET_HERE);
}

} // namespace Libraries::Net
