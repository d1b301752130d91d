// The registry behind guest synchronisation handles: objects live in slots of one reserved host
// range that is never unmapped, so any address can be checked for membership without touching it,
// and a slot address stays readable as a T for the life of the process (a stale handle reads a
// freed or reused slot, never freed memory). The caller keeps its own liveness word in T.
//
// Trivially destructible and constant-initialised, so it may be used before and after static
// construction and destruction (guest threads may outlive both).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <type_traits>

template <typename T, size_t Capacity>
class GuestObjectPool {
public:
    static constexpr size_t kSlot = (sizeof(T) + alignof(T) - 1) / alignof(T) * alignof(T);

    constexpr GuestObjectPool() = default;

    // A slot holding a value-initialised T, or null when the pool is full or the host refuses
    // memory. Freed slots are reused oldest first, and only once kReuseAfter later ones wait
    // behind them, which keeps a stale handle (and a thread still backing out of one) off a new
    // object for as long as possible. Any thread.
    T* Allocate() {
        std::lock_guard guard(lock_);
        if (!Reserve()) {
            return nullptr;
        }
        size_t index;
        if (free_tail_ - free_head_ > kReuseAfter ||
            (free_head_ != free_tail_ && handed_.load(std::memory_order_relaxed) == Capacity)) {
            index = free_[free_head_++ % Capacity];
        } else {
            if (handed_.load(std::memory_order_relaxed) == Capacity || !Commit(handed_.load() + 1)) {
                return nullptr;
            }
            index = handed_.load(std::memory_order_relaxed) - 1;
        }
        void* slot = slots_ + index * kSlot;
        std::memset(slot, 0, kSlot);
        return new (slot) T{};
    }

    // Returns a slot that Allocate handed out; the caller has torn its object down. Any thread.
    void Free(T* object) {
        std::lock_guard guard(lock_);
        free_[free_tail_++ % Capacity] = static_cast<uint32_t>((reinterpret_cast<uint8_t*>(object) - slots_) / kSlot);
    }

    // True when `address` is the start of a slot handed out at some time (live or not). Lock-free;
    // reads nothing at `address`.
    bool Contains(const void* address) const {
        const uintptr_t base = reinterpret_cast<uintptr_t>(published_.load(std::memory_order_acquire));
        const uintptr_t at = reinterpret_cast<uintptr_t>(address);
        if (base == 0 || at < base) {
            return false;
        }
        const uintptr_t offset = at - base;
        return offset < handed_.load(std::memory_order_acquire) * kSlot && offset % kSlot == 0;
    }

private:
    static_assert(Capacity <= UINT32_MAX);
    static constexpr size_t kReuseAfter = 256;
    static constexpr size_t kCommitStep = 64 * 1024;
    static constexpr size_t kSpan = (Capacity * kSlot + kCommitStep - 1) / kCommitStep * kCommitStep;

    // Caller holds lock_.
    bool Reserve() {
        if (slots_ != nullptr) {
            return true;
        }
        void* slots = mmap(nullptr, kSpan, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (slots == MAP_FAILED) {
            return false;
        }
        void* ring = mmap(nullptr, Capacity * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (ring == MAP_FAILED) {
            munmap(slots, kSpan);
            return false;
        }
        slots_ = static_cast<uint8_t*>(slots);
        free_ = static_cast<uint32_t*>(ring);
        published_.store(slots_, std::memory_order_release);
        return true;
    }

    // Makes the first `slots` slots read-write and counts them as handed out. Caller holds lock_.
    bool Commit(size_t slots) {
        const size_t need = (slots * kSlot + kCommitStep - 1) / kCommitStep * kCommitStep;
        if (need > committed_) {
            if (mprotect(slots_ + committed_, need - committed_, PROT_READ | PROT_WRITE) != 0) {
                return false;
            }
            committed_ = need;
        }
        handed_.store(slots, std::memory_order_release);
        return true;
    }

    std::mutex lock_;
    uint8_t* slots_ = nullptr;
    uint32_t* free_ = nullptr; // ring of freed slot indices, FIFO
    size_t free_head_ = 0, free_tail_ = 0;
    size_t committed_ = 0;
    std::atomic<uint8_t*> published_{nullptr};
    std::atomic<size_t> handed_{0};
};

// Opaque 64-bit handles that are never handed out twice, each naming one record in a fixed table
// of slots (a never-freed zeroed array, so a stale handle reads a retired or reused slot, never
// freed memory). A handle holds a serial number above the slot index; a slot remembers the handle
// it was last published under, so a handle of a retired record names nothing, also once a later
// record took the slot. Handles are at least 2^IndexBits (never 0 or 1).
//
// Objects are constructed once, when the table is; a reused slot keeps what its last owner left,
// and the owner re-initialises it between Reserve and Publish. Constant-initialised and trivially
// destructible like GuestObjectPool.
template <typename T, unsigned IndexBits>
class GuestHandleTable {
public:
    static constexpr size_t kCapacity = size_t{1} << IndexBits;

    constexpr GuestHandleTable() = default;

    // A slot not reachable by any handle, or null when all are in use. Retired slots are reused
    // oldest first. Any thread.
    T* Reserve() {
        std::lock_guard guard(lock_);
        size_t index;
        if (free_head_ != free_tail_) {
            index = free_[free_head_++ % kCapacity];
        } else if (handed_.load(std::memory_order_relaxed) < kCapacity) {
            index = handed_.load(std::memory_order_relaxed);
            handed_.store(index + 1, std::memory_order_release);
        } else {
            return nullptr;
        }
        return &slots_[index].object;
    }

    // Makes a reserved slot reachable under a new handle and returns the handle. Any thread.
    uint64_t Publish(T* object) {
        Slot* slot = SlotOf(object);
        const size_t index = static_cast<size_t>(slot - slots_);
        std::lock_guard guard(lock_);
        const uint64_t handle = (++serial_ << IndexBits) | index;
        slot->handle.store(handle);
        return handle;
    }

    // Makes a published slot unreachable (its handle names nothing from now on) and queues it for
    // reuse. Any thread; a lookup racing with it may still return the object.
    void Retire(T* object) {
        Slot* slot = SlotOf(object);
        slot->handle.store(0);
        std::lock_guard guard(lock_);
        free_[free_tail_++ % kCapacity] = static_cast<uint32_t>(slot - slots_);
    }

    // Returns the slot a reserved one (not yet published) came from to the table. Any thread.
    void Unreserve(T* object) {
        std::lock_guard guard(lock_);
        free_[free_tail_++ % kCapacity] = static_cast<uint32_t>(SlotOf(object) - slots_);
    }

    // The object `handle` names, or null. Lock-free; the answer may be stale by the time it is used
    // unless the caller's own protocol (Names after a reference is taken) rules that out.
    T* Find(uint64_t handle) const {
        const size_t index = static_cast<size_t>(handle & (kCapacity - 1));
        if (index >= handed_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        Slot& slot = const_cast<Slot&>(slots_[index]);
        return handle != 0 && slot.handle.load() == handle ? &slot.object : nullptr;
    }

    // True while `object` is published under `handle`.
    bool Names(const T* object, uint64_t handle) const {
        return SlotOf(const_cast<T*>(object))->handle.load() == handle;
    }

private:
    static_assert(IndexBits < 32);
    struct Slot {
        std::atomic<uint64_t> handle{0};
        T object{};
    };
    static_assert(std::is_standard_layout_v<Slot>);

    static Slot* SlotOf(T* object) {
        return reinterpret_cast<Slot*>(reinterpret_cast<uint8_t*>(object) - offsetof(Slot, object));
    }

    std::mutex lock_;
    uint64_t serial_ = 0;
    std::atomic<size_t> handed_{0};
    size_t free_head_ = 0, free_tail_ = 0;
    uint32_t free_[kCapacity] = {};
    Slot slots_[kCapacity] = {};
};
