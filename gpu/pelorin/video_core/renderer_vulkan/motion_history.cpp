/*
 * Matches each draw with its equal of the frame before, gives it room in a two-halved positions
 * buffer, and finds which vertices an index buffer references. Prepare reads the previous map and
 * fills the current one, and NextFrame swaps them between frames. Lookup answers from cached scans
 * and calls Scan when one is missing or too old.
 */
#define XXH_INLINE_ALL
#include "video_core/renderer_vulkan/motion_history.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <xxhash.h>

namespace Vulkan::Motion {

History::Allocation History::Prepare(const Draw& draw) {
    ++stats.draws;
    u32& seen = occurrences.Insert(Key{draw, 0}).first->value;
    // Equal draws are told apart by order: the first gets occurrence 0, the second 1, so each
    // pairs with the one at the same position last frame.
    const Key key{draw, seen++};

    const u64 vertices = u64{draw.instances} * draw.vertices.count;
    // The zero test comes first, so count is at least 1 when the last vertex is computed.
    if (vertices == 0 || u64{draw.vertices.first} + draw.vertices.count - 1 > 0x7FFFFFFFull ||
        u64{draw.first_instance} + draw.instances > 0xFFFFFFFFull) {
        ++stats.invalid;
        return {};
    }
    Allocation allocation{.vertices = draw.vertices.count,
                          .instances = draw.instances,
                          .first_vertex = draw.vertices.first,
                          .first_instance = draw.first_instance};
    if (const u32* stored = previous.find(key)) {
        allocation.load = *stored;
        ++stats.loaded;
    } else {
        ++stats.unmatched;
    }
    if (capacity - used < vertices) {
        // No room to store, but the positions of last frame can still be read.
        ++stats.exhausted;
        return allocation;
    }
    // Entry numbers start at 1 because 0 means store nothing. With capacity 1000 and 200 used, an
    // even frame stores from 201 and an odd one from 1201.
    allocation.store = used + 1 + ((frame & 1) != 0 ? capacity : 0);
    used += static_cast<u32>(vertices);
    const auto [slot, inserted] = current.Insert(key);
    if (inserted) {
        slot->value = allocation.store;
    }
    ++stats.stored;
    return allocation;
}

void History::NextFrame() {
    previous.swap(current);
    current.clear();
    occurrences.clear();
    gate_previous.swap(gate_current);
    gate_current.clear();
    gate_occurrences.clear();
    ++frame;
    used = 0;
}

IndexRangeCache::Result IndexRangeCache::Lookup(const Key& key, u64 frame, const Reader& read) {
    Entry& entry = entries[key];
    entry.last_use = frame;
    // A hit leaves verified alone, so a scan made at frame 100 serves through 131 and is redone at
    // 132.
    if (entry.valid && frame - entry.verified <= ReuseFrames) {
        ++stats.hits;
        return entry.result;
    }
    ++stats.scans;
    const Result result = Scan(key, read);
    if (entry.valid && (result.topology != entry.result.topology || result.range != entry.result.range)) {
        ++stats.stale;
    }
    entry.result = result;
    entry.verified = frame;
    entry.valid = true;
    return result;
}

void IndexRangeCache::Prune(u64 frame) {
    if (frame % PruneInterval != 0) {
        return;
    }
    std::erase_if(entries, [frame](const auto& item) { return frame - item.second.last_use >= PruneInterval + 1; });
}

IndexRangeCache::Result IndexRangeCache::Scan(const Key& key, const Reader& read) {
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    // The chunk size is a multiple of both index sizes, so no index straddles two chunks.
    alignas(8) std::array<u8, 16384> chunk;
    const u32 size = key.index_size == 4 ? 4 : 2;
    const u64 total = u64{key.count} * size;
    const u32 restart_index = size == 4 ? 0xFFFFFFFFu : 0xFFFFu;
    u32 lo = std::numeric_limits<u32>::max();
    u32 hi = 0;
    bool any = false;
    for (u64 done = 0; done < total;) {
        const u64 part = std::min<u64>(chunk.size(), total - done);
        read(done, chunk.data(), part);
        XXH3_64bits_update(&state, chunk.data(), part);
        for (u64 i = 0; i < part; i += size) {
            u32 index;
            if (size == 4) {
                std::memcpy(&index, chunk.data() + i, 4);
            } else {
                u16 half;
                std::memcpy(&half, chunk.data() + i, 2);
                index = half;
            }
            // Restart indices are already in the hash, but must not widen the range.
            if (key.restart && index == restart_index) {
                continue;
            }
            lo = std::min(lo, index);
            hi = std::max(hi, index);
            any = true;
        }
        done += part;
    }
    Result result{.topology = XXH3_64bits_digest(&state)};
    const s64 first = s64{key.base_vertex} + lo;
    const s64 last = s64{key.base_vertex} + hi;
    // Base 100 with indices 5 to 9 gives first 105, count 5. The 64-bit bounds also keep hi - lo +
    // 1 from wrapping.
    if (any && hi >= lo && first >= 0 && last <= 0x7FFFFFFF) {
        result.range = {.first = static_cast<u32>(first), .count = hi - lo + 1};
    }
    return result;
}

} // namespace Vulkan::Motion
