// The object-motion history's small hash map and the key of its per-draw motion gate. Flat slots,
// linear probing at a load factor of at most one half, and a generation counter that makes the
// per-frame clear constant-time. Not thread-safe: each map belongs to the thread recording draws.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Vulkan::Motion {

/// Open-addressing map; Hash is a functor giving a 64-bit hash of a Key.
/// Pointers into the map stay valid until the next Insert that grows it, or clear/swap.
template <typename Key, typename Value, typename Hash>
class FlatMap {
public:
    struct Slot {
        Key key{};
        Value value{};
        u32 generation = 0;
    };

    FlatMap() : slots(kInitialSlots) {}

    /// Null when `key` has no live entry.
    Value* find(const Key& key) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = Start(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.generation != generation) {
                return nullptr;
            }
            if (slot.key == key) {
                return &slot.value;
            }
        }
    }

    /// The entry of `key` and false, or a new entry (value 0) and true.
    std::pair<Slot*, bool> Insert(const Key& key) {
        if (slots.size() < 2 * size + 2) {
            Grow();
        }
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = Start(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.generation != generation) {
                slot.key = key;
                slot.value = Value{};
                slot.generation = generation;
                ++size;
                return {&slot, true};
            }
            if (slot.key == key) {
                return {&slot, false};
            }
        }
    }

    /// Drops every entry; sweeps the slots only when the generation counter wraps.
    void clear() {
        size = 0;
        if (++generation == 0) {
            for (Slot& slot : slots) {
                slot.generation = 0;
            }
            generation = 1;
        }
    }

    void swap(FlatMap& other) noexcept {
        slots.swap(other.slots);
        std::swap(size, other.size);
        std::swap(generation, other.generation);
    }

    std::size_t Size() const {
        return size;
    }
    std::size_t SlotCount() const {
        return slots.size();
    }
    u32 Generation() const {
        return generation;
    }

    /// Test hook: the state a map reaches after 2^32 - 2 clears.
    void SetGenerationForTests(u32 value) {
        for (Slot& slot : slots) {
            if (slot.generation == generation) {
                slot.generation = value;
            }
        }
        generation = value;
    }

    /// Hash of `key` mixed once more; the caller masks it with the slot count - 1.
    static std::size_t Start(const Key& key) {
        std::size_t x = Hash{}(key) * 0x9e3779b97f4a7c15ull;
        return x ^ (x >> 29);
    }

private:
    static constexpr std::size_t kInitialSlots = 64;

    void Grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const u32 old_generation = generation;
        generation = 1;
        size = 0;
        for (const Slot& slot : old) {
            if (slot.generation == old_generation) {
                Insert(slot.key).first->value = slot.value;
            }
        }
    }

    std::vector<Slot> slots;
    std::size_t size = 0;
    u32 generation = 1;
};

/// One draw of a frame as the motion gate tells draws apart.
struct GateKey {
    u64 shader;
    u64 geometry;
    u64 indices;
    u32 index_count;
    u32 instances;
    u32 first_instance;
    u32 occurrence; ///< Running number of otherwise equal draws in the frame.
    bool operator==(const GateKey&) const = default;
};
static_assert(sizeof(GateKey) == 40);

struct GateHash {
    static constexpr u64 Combine(u64 h, u64 v) {
        return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
    constexpr u64 operator()(const GateKey& key) const {
        u64 h = 0;
        h = Combine(h, key.shader);
        h = Combine(h, key.geometry);
        h = Combine(h, key.indices);
        h = Combine(h, key.index_count);
        h = Combine(h, key.instances);
        h = Combine(h, key.first_instance);
        h = Combine(h, key.occurrence);
        return h;
    }
};

} // namespace Vulkan::Motion
