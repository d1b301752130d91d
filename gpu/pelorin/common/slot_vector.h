// Storage with stable ids and stable addresses for cached objects (images, views, samplers, queues).
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shim/common/assert.h"

namespace Common {

/// Reserves `size` bytes of address space with no access. Failure is a fatal assertion.
void* ReserveMemoryPages(std::size_t size);
/// Makes [address, address + size) inside a reservation readable and writable (zero-filled).
void CommitMemoryPages(void* address, std::size_t size);
/// Releases a whole reservation; a null base does nothing.
void ReleaseMemoryPages(void* base, std::size_t size);

struct SlotId {
    static constexpr u32 INVALID_INDEX = 0xFFFFFFFFu;

    constexpr auto operator<=>(const SlotId&) const noexcept = default;

    constexpr explicit operator bool() const noexcept {
        return index != INVALID_INDEX;
    }

    u32 index = INVALID_INDEX;
};

/// Slots of T whose ids and addresses never change while they hold an element. Either a
/// reservation of `max_chunks` x 2 MiB committed one chunk at a time, or (default-constructed)
/// heap storage of a fixed capacity set once by `reserve`. A fresh vector hands out the lowest
/// free index first; a freed index is the next one handed out. Running out is a fatal assertion
/// "Run out of space". Not thread-safe: the owner serialises use.
template <typename T>
class SlotVector {
public:
    static constexpr std::size_t CHUNK_SIZE = 2 * 1024 * 1024;
    static_assert(sizeof(T) <= CHUNK_SIZE, "element larger than a chunk");

    /// Small-vector mode: no storage until `reserve`.
    SlotVector() : small_vector{true} {}

    /// Reserves `max_chunks_` chunks of address space; the first chunk is committed on first use.
    explicit SlotVector(u32 max_chunks_) : max_chunks{max_chunks_} {
        values = static_cast<T*>(ReserveMemoryPages(std::size_t{max_chunks} * CHUNK_SIZE));
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    ~SlotVector() noexcept {
        if (values) {
            for (u32 i = 0; i < capacity; ++i) {
                if (IsStored(i)) {
                    std::destroy_at(values + i);
                }
            }
            if (small_vector) {
                ::operator delete(values, std::align_val_t{alignof(T)});
            } else {
                ReleaseMemoryPages(values, std::size_t{max_chunks} * CHUNK_SIZE);
            }
        }
        stored_bitset.clear();
        free_list.clear();
    }

    /// Small-vector mode only, once: gives the vector room for `new_capacity` elements.
    void reserve(u32 new_capacity) {
        ASSERT_MSG(small_vector && values == nullptr, "SlotVector storage is fixed once set");
        values = static_cast<T*>(::operator new(std::size_t{new_capacity} * sizeof(T), std::align_val_t{alignof(T)}));
        AddSlots(0, new_capacity);
    }

    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) {
        if (free_list.empty()) {
            AddChunk();
        }
        const u32 index = free_list.back();
        std::construct_at(values + index, std::forward<Args>(args)...);
        free_list.pop_back();
        stored_bitset[index / 64] |= u64{1} << (index % 64);
        return SlotId{index};
    }

    void erase(SlotId id) {
        ASSERT_MSG(id.index < capacity && IsStored(id.index), "SlotVector erase of an empty slot");
        std::destroy_at(values + id.index);
        stored_bitset[id.index / 64] &= ~(u64{1} << (id.index % 64));
        free_list.push_back(id.index);
    }

    /// Capitalised forms of insert and erase.
    template <typename... Args>
    [[nodiscard]] SlotId Insert(Args&&... args) {
        return insert(std::forward<Args>(args)...);
    }
    void Erase(SlotId id) {
        erase(id);
    }

    /// The element of a slot that holds one (not checked).
    [[nodiscard]] T& operator[](SlotId id) noexcept {
        return values[id.index];
    }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept {
        return values[id.index];
    }

    [[nodiscard]] bool is_stored(SlotId id) const noexcept {
        return id.index < capacity && IsStored(id.index);
    }

    /// Slots that can be used without committing more memory.
    [[nodiscard]] u32 Capacity() const noexcept {
        return capacity;
    }

    /// Elements currently stored.
    [[nodiscard]] std::size_t Size() const noexcept {
        std::size_t n = 0;
        for (const u64 word : stored_bitset) {
            n += static_cast<std::size_t>(std::popcount(word));
        }
        return n;
    }

private:
    bool IsStored(u32 index) const noexcept {
        return ((stored_bitset[index / 64] >> (index % 64)) & 1) != 0;
    }

    void AddChunk() {
        ASSERT_MSG(!small_vector && num_chunks < max_chunks, "Run out of space");
        CommitMemoryPages(reinterpret_cast<char*>(values) + std::size_t{num_chunks} * CHUNK_SIZE, CHUNK_SIZE);
        ++num_chunks;
        AddSlots(capacity, static_cast<u32>(std::size_t{num_chunks} * CHUNK_SIZE / sizeof(T)));
    }

    // Makes [old_capacity, new_capacity) free, the lowest index handed out first.
    void AddSlots(u32 old_capacity, u32 new_capacity) {
        capacity = new_capacity;
        stored_bitset.resize((std::size_t{capacity} + 63) / 64);
        free_list.reserve(free_list.size() + (new_capacity - old_capacity));
        for (u32 i = new_capacity; i > old_capacity; --i) {
            free_list.push_back(i - 1);
        }
    }

    T* values = nullptr;
    std::vector<u64> stored_bitset;
    std::vector<u32> free_list;
    u32 max_chunks = 0;
    u32 num_chunks = 0;
    u32 capacity = 0;
    bool small_vector = false;
};

} // namespace Common

template <>
struct std::hash<Common::SlotId> {
    std::size_t operator()(const Common::SlotId& id) const noexcept {
        return std::hash<u32>{}(id.index);
    }
};
