// Deferred destruction by frame: records of Vulkan objects the GPU may still be using (descriptor
// sets, staging buffers, constant blocks), each held until the caller reports that the frame which
// last used it has finished on the GPU.
//
// A record is held for a frame id, or held unassigned until `Assign` gives it the frame that first
// records work on it (an upload whose copy is not recorded yet); an unassigned record goes only
// with `Clear`. `Retire(completed)` destroys every record held for a frame id at most `completed`,
// in the order the records were added; the rest keep their order. Made with a storage and a lock
// policy (ffx_vk_storage.h): with `OwnedMutex` every call may come from any thread. The destroy
// functions run after the lock is released, so they may call other tables and this one; the
// functions given to `Assign`, `Find` and `ForEach` run under the lock and must not call this
// object.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "ffx_vk_storage.h"

namespace FfxVkResources {

/// When a held record goes: after frame `frame` is retired, or (unassigned) not before it is
/// given a frame.
struct Hold {
    uint64_t frame = 0;
    bool assigned = false;

    static constexpr Hold ForFrame(uint64_t frame) {
        return {frame, true};
    }
    static constexpr Hold Unassigned() {
        return {};
    }
};

template <typename T, typename Storage, typename Lock = NoLock>
class FrameRetirement {
public:
    using Owned = typename Storage::template Owned<T>;

    /// Holds `item` as `hold` says, after the records already held, and returns the record (valid
    /// as `Find`'s is); null, with `item` left to the caller, when the storage is full.
    T* Add(Owned&& item, Hold hold) {
        std::scoped_lock lock{lock_};
        if (held_.Full()) {
            return nullptr;
        }
        held_.Append(Entry{std::move(item), hold});
        return Storage::Address(held_[held_.Size() - 1].item);
    }

    bool Full() {
        std::scoped_lock lock{lock_};
        return held_.Full();
    }

    /// Calls `visit(T&, Hold&)` for every record in order; the visitor may assign a frame to an
    /// unassigned record through the `Hold`.
    template <typename Visit>
    void ForEach(Visit&& visit) {
        std::scoped_lock lock{lock_};
        for (uint32_t i = 0; i < held_.Size(); ++i) {
            visit(*Storage::Address(held_[i].item), held_[i].hold);
        }
    }

    /// Assigns `frame` to the unassigned records `match(const T&)` accepts.
    template <typename Match>
    void Assign(uint64_t frame, Match&& match) {
        ForEach([&](T& item, Hold& hold) {
            if (!hold.assigned && match(static_cast<const T&>(item))) {
                hold = Hold::ForFrame(frame);
            }
        });
    }

    /// The first record `match(const T&)` accepts; null when none does. The pointer stays valid
    /// until that record is retired (in `Fixed` storage, until any `Retire` or `Clear`).
    template <typename Match>
    T* Find(Match&& match) {
        std::scoped_lock lock{lock_};
        for (uint32_t i = 0; i < held_.Size(); ++i) {
            T* item = Storage::Address(held_[i].item);
            if (match(static_cast<const T&>(*item))) {
                return item;
            }
        }
        return nullptr;
    }

    uint32_t Count() {
        std::scoped_lock lock{lock_};
        return held_.Size();
    }

    /// Takes out the records held for a frame up to `completed` and calls `destroy(Owned&)` for
    /// each, in order, after the lock is released.
    template <typename Destroy>
    void Retire(uint64_t completed, Destroy&& destroy) {
        Release([completed](const Hold& hold) { return hold.assigned && hold.frame <= completed; }, destroy);
    }

    /// Takes out every record, assigned or not, and destroys each as `Retire` does.
    template <typename Destroy>
    void Clear(Destroy&& destroy) {
        Release([](const Hold&) { return true; }, destroy);
    }

private:
    struct Entry {
        Owned item{};
        Hold hold{};
    };

    template <typename Finished, typename Destroy>
    void Release(Finished finished, Destroy& destroy) {
        // The records taken out gather in the spare list (its capacity kept from the last call),
        // so a steady retirement allocates nothing; a call racing another starts an empty list.
        Items taken;
        {
            std::scoped_lock lock{lock_};
            taken.Swap(spare_);
            uint32_t kept = 0;
            for (uint32_t i = 0; i < held_.Size(); ++i) {
                Entry& entry = held_[i];
                if (finished(entry.hold)) {
                    taken.Append(std::move(entry.item));
                    continue;
                }
                if (kept != i) {
                    held_[kept] = std::move(entry);
                }
                ++kept;
            }
            held_.Truncate(kept);
        }
        for (uint32_t i = 0; i < taken.Size(); ++i) {
            destroy(taken[i]);
        }
        taken.Truncate(0);
        std::scoped_lock lock{lock_};
        spare_.Swap(taken);
    }

    using Items = typename Storage::template Cells<Owned>;

    typename Storage::template Cells<Entry> held_;
    Items spare_;
    Lock lock_;
};

} // namespace FfxVkResources
