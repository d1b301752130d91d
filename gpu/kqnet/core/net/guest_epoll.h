// Guest epoll and select over one host readiness set per guest epoll. Ordinary guest sockets are
// registered by their host socket; P2P sockets and external objects, which have none, by the
// readable socket of a level flag their owner raises, and their real readiness is read from the
// object when that fires. Every host registration carries the tag (generation << 32) | id, so a
// registration that outlived its object is never applied to a newer object under the same id.
//
// Aborts, destroys and hang-ups reach the threads inside `EpollWait` through each waiter's own
// thread wake handle (`ThreadWakeHandle`), so a waiter that was not aborted never sees another
// waiter's wake-up.
//
// Locks: an epoll's `mutex` before an object's `reg_mutex`; under `mutex` the object table's lock
// may be taken briefly, never the other way round. No lock is held while a thread waits. Every
// function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/net/guest_net.h"
#include "core/net/guest_socket.h"
#include "core/net/host_socket.h"

namespace Core::Net {

enum class EpollOp { Add = 0, Modify = 1, Delete = 2 };

struct GuestEpollEvent {
    std::uint32_t events; // Host::EventBits
    std::int32_t ident;   // object id
    std::uint64_t data;   // given at registration
};
static_assert(sizeof(GuestEpollEvent) == 16);

struct SelectEntry {
    std::int32_t id;
    std::uint32_t interest; // Host::EventBits asked for
    std::uint32_t ready;    // Host::EventBits found
};

struct Registration {
    std::uint32_t generation = 0;
    std::uint64_t data = 0;
    std::uint32_t events = 0;
    bool p2p = false;
    bool has_writable = false; // a P2P socket's writable flag is registered too
    bool external = false;
    bool armed = false;    // an external object's flag is in the host set
    bool reported = false; // an external object's completion was reported
    bool silenced = false; // a host socket that can report nothing was taken out of the host set
};

class GuestEpoll {
public:
    Host::HostEpoll host;
    std::mutex mutex; // guards every field below
    std::unordered_map<std::int32_t, Registration> regs;
    std::vector<Waiter*> waiters; // threads inside EpollWait now
    bool pending_abort = false;
    bool destroyed = false;
    std::vector<std::pair<std::int32_t, std::uint32_t>> pending_hups; // (id, generation)
};

// `NoBufs` when the host set cannot be created. Epolls do not count towards the socket limit.
NetResult EpollCreate();
// flags: Host::EpollFlags. `Exist` for a second add, `NoEnt` to modify or delete what is not
// registered, `BadF` for an object that is not a socket or external object or is closed.
NetResult EpollControl(std::int32_t epoll, EpollOp op, std::int32_t id, std::uint32_t events, std::uint32_t flags,
                       std::uint64_t data);
NetResult EpollControlOn(const std::shared_ptr<GuestEpoll>& epoll, EpollOp op, std::int32_t id, std::uint32_t events,
                         std::uint32_t flags, std::uint64_t data);
// Value: events written, one entry per id. A negative timeout waits without limit; 0 polls once.
// `Intr` when aborted or destroyed while waiting, or for an abort kept by EpollAbort.
NetResult EpollWait(std::int32_t epoll, std::span<GuestEpollEvent> out, std::int64_t timeout_us);
NetResult EpollWaitOn(GuestEpoll& epoll, std::span<GuestEpollEvent> out, std::int64_t timeout_us);
// flags 1 keeps the abort for the next wait when nobody waits; `NotBlk` otherwise.
NetResult EpollAbort(std::int32_t epoll, std::uint32_t flags);
// SocketClose's and EpollDestroy's declarations live with the object table.

// Value: the number of set `ready` bits over all entries. Uses a private epoll; the same id may
// appear in several entries.
NetResult SocketSelect(std::span<SelectEntry> entries, std::int64_t timeout_us);

// For SocketAbort, with no socket lock held: when a thread waits in `epoll` and `epoll` watches
// `id` of `generation`, queue a hang-up for it and wake the waiters. True when queued.
bool EpollQueueHangup(GuestEpoll& epoll, std::int32_t id, std::uint32_t generation);
// For SocketClose, with no socket lock held: drop `epoll`'s registration of `socket` under `id`.
void EpollForgetSocket(GuestEpoll& epoll, std::int32_t id, const GuestSocket& socket);

// Test seam: called by a waiter that was aborted, just before it leaves EpollWait (still listed
// among the waiters). Null for none.
void SetEpollAbortedExitHookForTesting(void (*hook)());

} // namespace Core::Net
