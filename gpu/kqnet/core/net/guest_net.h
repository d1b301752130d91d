// The guest's network objects: every socket, guest epoll and external object (a resolver handle,
// for one) that the guest names by a small integer lives in one process-wide table. The table
// hands out ids (the lowest free one, from 1), allows at most 128 sockets and external objects at
// once (epolls are not counted), and keeps each object alive while its id exists; an operation
// running on another thread keeps its own reference, so closing an id never frees an object in
// use.
//
// Locks: the table's two locks are never held together, and no callback or object lock runs
// under either. Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/net/host_socket.h"
#include "core/net/p2p_types.h"

namespace Core::Net {

// The outcome of every operation: `value` is the result when `error` is Ok, else -1.
struct NetResult {
    std::int64_t value;
    Host::Error error;

    bool operator==(const NetResult&) const = default;
};

inline NetResult NetOk(std::int64_t value) {
    return {value, Host::Error::Ok};
}
inline NetResult NetFail(Host::Error error) {
    return {-1, error};
}

enum class NetObjectKind { Socket = 0, Epoll = 1, External = 2 };

class GuestSocket;
class GuestEpoll;

// The next value of the process-wide generation counter (from 1). Sockets and external objects
// take one, so a guest epoll registration that outlived its object never applies to a newer object
// under the same id.
std::uint32_t NextGeneration();

// An object whose readiness is driven from outside the socket layer; `done` is readable while the
// outside party has signalled it.
struct ExternalObject {
    std::uint32_t generation = NextGeneration();
    P2P::ReadinessFlag done;
    std::atomic<bool> signaled{false};
    std::atomic<bool> hangup{false};
    std::mutex reg_mutex; // guards the two fields below
    bool closed = false;
    std::vector<std::weak_ptr<GuestEpoll>> epolls;
};

struct IdAllocator {
    std::function<std::int32_t()> allocate;
    std::function<void(std::int32_t)> release;
};

class ObjectTable {
public:
    using Object =
        std::variant<std::shared_ptr<GuestSocket>, std::shared_ptr<GuestEpoll>, std::shared_ptr<ExternalObject>>;

    static constexpr std::int32_t kMaxCounted = 128;

    // The new id; `MFile` past 128 sockets and external objects, `NFile` when an installed
    // allocator gives a negative id. A failed insert changes nothing and drops the object.
    NetResult Insert(Object object);
    // Returns an id to the allocator.
    void Release(std::int32_t id);
    std::optional<NetObjectKind> Kind(std::int32_t id) const;
    // The object when `id` names one of kind T (GuestSocket, GuestEpoll or ExternalObject).
    template <typename T>
    std::shared_ptr<T> Get(std::int32_t id) const;
    // Takes the entry of that kind out and frees its id; `BadF` when there is none. The object
    // lives on in `out` for the caller's teardown.
    Host::Error Remove(std::int32_t id, NetObjectKind kind, Object& out);
    // Socket ids, ascending.
    std::vector<std::int32_t> ListSockets() const;
    void SetIdAllocator(IdAllocator allocator);

private:
    struct Entry {
        Object object;
        bool counted;
    };

    mutable std::mutex mutex_; // guards objects_ and counted_
    std::unordered_map<std::int32_t, Entry> objects_;
    std::int32_t counted_ = 0;
    std::mutex alloc_mutex_; // guards allocator_ and used_
    IdAllocator allocator_;
    std::vector<bool> used_ = std::vector<bool>(1, true); // id 0 is never handed out
};

// The process's table.
ObjectTable& Objects();

std::optional<NetObjectKind> GetObjectKind(std::int32_t id);
// An epoll id is destroyed, a socket id closed; an external id or an unknown one gives `BadF`.
NetResult CloseObject(std::int32_t id);
// A new external object, counted like a socket; `NoBufs` when its flag has no wake handle.
NetResult ReserveExternalId();
// Removes an external object and its guest epoll registrations.
NetResult ReleaseExternalId(std::int32_t id);
// Marks an external object finished (again: only `hangup` changes); its flag becomes readable.
NetResult SignalExternal(std::int32_t id, bool hangup);
void SetIdAllocator(IdAllocator allocator);
// The guest's return value: 0x80410100 | error on failure, else the low 32 bits of the value.
std::int32_t ToOrbisReturn(const NetResult& result);

// Built by the guest socket and guest epoll operations.
NetResult SocketClose(std::int32_t id);
NetResult EpollDestroy(std::int32_t id);
// Drops `epoll`'s registration of the external object `id` of `generation`, whose flag's readable
// socket is `flag`. Takes the epoll's own lock.
void EpollForgetExternal(GuestEpoll& epoll, std::int32_t id, std::uint32_t generation, Host::NativeSocket flag);

} // namespace Core::Net
