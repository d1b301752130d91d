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

template <typename T, size_t Capacity>
class GuestObjectPool {
public:
    static constexpr size_t kSlot = (sizeof(T) + alignof(T) - 1) / alignof(T) * alignof(T);

    constexpr GuestObjectPool() = default;

    // A slot holding a value-initialised T, or null when the pool is full or the host refuses
    // memory. Freed slots are reused oldest first, which keeps a stale handle off a new object
    // for as long as possible. Any thread.
    T* Allocate() {
        std::lock_guard guard(lock_);
        if (!Reserve()) {
            return nullptr;
        }
        size_t index;
        if (free_head_ != free_tail_) {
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
