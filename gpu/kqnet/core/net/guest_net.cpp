/*
 * Keeps the map from guest ids to shared objects and the free functions that act on it through the
 * single table that Objects() returns. An object goes in through Insert, is borrowed as a shared
 * pointer through Get, and leaves through Remove, which hands it to the caller so that teardown
 * runs outside the table. Ids and entries have separate locks, so inserting and removing work in
 * steps whose order matters. Releasing an external object also tells the guest epolls that watched
 * it, while signalling one only raises its flag.
 */
#include "core/net/guest_net.h"

#include <algorithm>
#include <utility>

#include "core/net/guest_epoll.h"
#include "core/net/guest_socket.h"

namespace Core::Net {

namespace {

// Relaxed order is enough, since callers need distinct numbers and nothing else is published
// through the counter.
std::atomic<std::uint32_t> g_generation{1};

// The cast relies on the variant listing its alternatives in the order of the enum's values:
// socket 0, epoll 1, external 2. Reordering either one alone breaks this.
NetObjectKind KindOf(const ObjectTable::Object& object) {
    return static_cast<NetObjectKind>(object.index());
}

} // namespace

std::uint32_t NextGeneration() {
    return g_generation.fetch_add(1, std::memory_order_relaxed);
}

NetResult ObjectTable::Insert(Object object) {
    const bool counted = KindOf(object) != NetObjectKind::Epoll;
    {
        std::lock_guard lock(mutex_);
        if (counted) {
            if (counted_ >= kMaxCounted) {
                return NetFail(Host::Error::MFile);
            }
            // The place is taken before an id exists, so racing inserts cannot pass the limit: at
            // 127, one of two gets the last place and the other `MFile`.
            ++counted_;
        }
    }
    std::int32_t id;
    {
        std::unique_lock lock(alloc_mutex_);
        if (allocator_.allocate) {
            // Copied so that the callback runs without the lock and may itself use the table.
            auto allocate = allocator_.allocate;
            lock.unlock();
            id = allocate();
        } else {
            const auto free = std::find(used_.begin() + 1, used_.end(), false);
            // With slots 0, 1 and 3 taken this gives 2. When no slot is free, the offset equals
            // the size, which is the index push_back then creates; it is computed first because
            // push_back invalidates the iterator.
            id = static_cast<std::int32_t>(free - used_.begin());
            if (free == used_.end()) {
                used_.push_back(true);
            } else {
                *free = true;
            }
        }
    }
    std::lock_guard lock(mutex_);
    if (id < 0) {
        // Gives back the place reserved above.
        counted_ -= counted ? 1 : 0;
        return NetFail(Host::Error::NFile);
    }
    objects_.insert_or_assign(id, Entry{std::move(object), counted});
    return NetOk(id);
}

void ObjectTable::Release(std::int32_t id) {
    std::unique_lock lock(alloc_mutex_);
    if (allocator_.release) {
        auto release = allocator_.release;
        lock.unlock();
        release(id);
        return;
    }
    if (id >= 0 && static_cast<std::size_t>(id) < used_.size() && id != 0) {
        used_[id] = false;
    }
}

std::optional<NetObjectKind> ObjectTable::Kind(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(id);
    if (it == objects_.end()) {
        return std::nullopt;
    }
    return KindOf(it->second.object);
}

template <typename T>
std::shared_ptr<T> ObjectTable::Get(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(id);
    const auto* p = it == objects_.end() ? nullptr : std::get_if<std::shared_ptr<T>>(&it->second.object);
    return p != nullptr ? *p : nullptr;
}

// The template's body is in this source file, so the kinds used elsewhere must be instantiated
// here.
template std::shared_ptr<GuestSocket> ObjectTable::Get<GuestSocket>(std::int32_t) const;
template std::shared_ptr<GuestEpoll> ObjectTable::Get<GuestEpoll>(std::int32_t) const;
template std::shared_ptr<ExternalObject> ObjectTable::Get<ExternalObject>(std::int32_t) const;

Host::Error ObjectTable::Remove(std::int32_t id, NetObjectKind kind, Object& out) {
    {
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(id);
        if (it == objects_.end() || KindOf(it->second.object) != kind) {
            return Host::Error::BadF;
        }
        out = std::move(it->second.object);
        counted_ -= it->second.counted ? 1 : 0;
        objects_.erase(it);
    }
    // Freed only after the entry is erased; otherwise a concurrent Insert could get the id while
    // the old entry still stood under it.
    Release(id);
    return Host::Error::Ok;
}

std::vector<std::int32_t> ObjectTable::ListSockets() const {
    std::vector<std::int32_t> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : objects_) {
            if (KindOf(entry.object) == NetObjectKind::Socket) {
                ids.push_back(id);
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void ObjectTable::SetIdAllocator(IdAllocator allocator) {
    // Declared before the lock so that it is destroyed after the unlock: the old callbacks'
    // destructors then run with no table lock held.
    IdAllocator previous;
    std::lock_guard lock(alloc_mutex_);
    previous = std::exchange(allocator_, std::move(allocator));
}

ObjectTable& Objects() {
    // Never destroyed: threads that outlive main (a resolver's lookup, for one) may still signal.
    static ObjectTable* const table = new ObjectTable;
    return *table;
}

std::optional<NetObjectKind> GetObjectKind(std::int32_t id) {
    return Objects().Kind(id);
}

NetResult CloseObject(std::int32_t id) {
    // An unknown id is treated as a socket, and SocketClose then reports `BadF` for it.
    switch (GetObjectKind(id).value_or(NetObjectKind::Socket)) {
    case NetObjectKind::Epoll:
        return EpollDestroy(id);
    case NetObjectKind::External:
        return NetFail(Host::Error::BadF);
    case NetObjectKind::Socket:
        break;
    }
    return SocketClose(id);
}

NetResult ReserveExternalId() {
    auto object = std::make_shared<ExternalObject>();
    if (!object->done.Valid()) {
        return NetFail(Host::Error::NoBufs);
    }
    return Objects().Insert(std::move(object));
}

NetResult ReleaseExternalId(std::int32_t id) {
    ObjectTable::Object removed;
    if (const Host::Error e = Objects().Remove(id, NetObjectKind::External, removed); e != Host::Error::Ok) {
        return NetFail(e);
    }
    const auto& object = std::get<std::shared_ptr<ExternalObject>>(removed);
    std::vector<std::weak_ptr<GuestEpoll>> epolls;
    {
        std::lock_guard lock(object->reg_mutex);
        object->closed = true;
        // The list is moved out so that the epolls can be told without `reg_mutex`, which ranks
        // after an epoll's mutex.
        epolls.swap(object->epolls);
    }
    for (const auto& weak : epolls) {
        if (const auto epoll = weak.lock()) {
            EpollForgetExternal(*epoll, id, object->generation, object->done.ReadableSocket());
        }
    }
    return NetOk(0);
}

NetResult SignalExternal(std::int32_t id, bool hangup) {
    const auto object = Objects().Get<ExternalObject>(id);
    if (!object) {
        return NetFail(Host::Error::BadF);
    }
    // Both values are stored before the flag is raised, so a thread woken by the flag finds them
    // set.
    object->hangup.store(hangup);
    object->signaled.store(true);
    object->done.Set(true);
    return NetOk(0);
}

void SetIdAllocator(IdAllocator allocator) {
    Objects().SetIdAllocator(std::move(allocator));
}

std::int32_t ToOrbisReturn(const NetResult& result) {
    if (result.error != Host::Error::Ok) {
        // An error numbered 9 gives 0x80410109, which is negative as a signed 32-bit value.
        return static_cast<std::int32_t>(0x80410100u | static_cast<std::uint32_t>(result.error));
    }
    return static_cast<std::int32_t>(result.value);
}

} // namespace Core::Net
