// The CPU side of object motion: which draw of the previous frame a draw continues, where in the
// positions buffer its vertices go, which constant buffers carry object transforms, and which
// vertices an index buffer references. Plain CPU code without GPU objects. Not thread-safe: every
// call comes from the thread that records draws.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "common/types.h"
#include "video_core/renderer_vulkan/motion_flat_map.h"

namespace Vulkan::Motion {

/// What a constant buffer of a vertex shader holds, judged by its size alone.
enum class BufferRole : u32 {
    Other = 0,
    Skeleton = 1,      ///< Many bone matrices: the draw is always followed.
    SmallSkeleton = 2, ///< A few 3x4 float matrices: the still-draw gate hashes them.
};

/// The one rule for constant buffers of 16-byte stride that a vertex shader reads. 864 bytes is the
/// game's camera block, which moves with the camera rather than the object.
constexpr BufferRole ClassifyBuffer(u32 size) {
    if (size == 864 || size > 16384) {
        return BufferRole::Other;
    }
    if (size > 639) {
        return BufferRole::Skeleton;
    }
    if (size < 96) {
        return BufferRole::Other;
    }
    return size % 48 == 0 ? BufferRole::SmallSkeleton : BufferRole::Other;
}

/// The hash step shared by every key here (64-bit, modulo 2^64).
constexpr u64 Combine(u64 seed, u64 value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

/// Frames in one cycle of the sub-pixel jitter for a scene rendered at `rendered` pixels across
/// and shown at `output`: ceil(8 r^2) with r = output / rendered, kept to 8..256; 8 when either is 0.
inline u32 JitterPhases(u32 output, u32 rendered) {
    if (output == 0 || rendered == 0) {
        return 8;
    }
    const double r = static_cast<double>(output) / static_cast<double>(rendered);
    const double phases = std::ceil(8.0 * r * r);
    return static_cast<u32>(std::clamp(phases, 8.0, 256.0));
}

/// Vertices [first, first + count) of a draw; count 0: unknown or empty.
struct VertexRange {
    u32 first = 0;
    u32 count = 0;
    bool operator==(const VertexRange&) const = default;
};

/// The identity of one draw, as the rasterizer builds it for a draw that writes motion.
struct Draw {
    u64 shader = 0;   ///< Program hash of the vertex shader.
    u64 geometry = 0; ///< XXH3-64 of the guest vertex-buffer descriptors, in binding order.
    u64 indices = 0;  ///< Guest address of the first index; 0 without indices.
    u64 topology = 0; ///< XXH3-64 of the index data as last scanned; 0 without indices.
    u32 index_count = 0;
    u32 instances = 0;
    u32 first_instance = 0;
    VertexRange vertices;
    bool operator==(const Draw&) const = default;
};

/// Pairs each draw with the same draw of the previous frame and hands out positions-buffer entries
/// from a per-frame vertex budget. Entries 1..capacity belong to even frames and capacity + 1..
/// 2 x capacity to odd ones, so a frame never overwrites the positions it reads; entry 0 is never
/// handed out.
class History {
public:
    struct Key {
        Draw draw;
        u32 occurrence = 0; ///< Equal draws earlier in the same frame.
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        constexpr u64 operator()(const Key& key) const {
            u64 h = 0;
            h = Combine(h, key.draw.shader);
            h = Combine(h, key.draw.geometry);
            h = Combine(h, key.draw.indices);
            h = Combine(h, key.draw.topology);
            h = Combine(h, key.draw.index_count);
            h = Combine(h, key.draw.instances);
            h = Combine(h, key.draw.first_instance);
            h = Combine(h, key.draw.vertices.first);
            h = Combine(h, key.draw.vertices.count);
            h = Combine(h, key.occurrence);
            return h;
        }
    };
    using GateKey = Motion::GateKey;
    using GateHash = Motion::GateHash;

    struct Allocation {
        u32 store = 0; ///< First entry to write this frame; 0: store nothing.
        u32 load = 0;  ///< First entry the matching draw wrote last frame; 0: nothing to read.
        u32 vertices = 0;
        u32 instances = 0;
        u32 first_vertex = 0;
        u32 first_instance = 0;
        bool operator==(const Allocation&) const = default;
    };

    struct Stats {
        u64 draws = 0;
        u64 stored = 0;
        u64 loaded = 0; ///< Draws with a previous-frame match.
        u64 unmatched = 0;
        u64 exhausted = 0; ///< Draws beyond the vertex budget.
        u64 invalid = 0;
        u64 still = 0; ///< Draws the still-draw gate found unchanged.
    };

    explicit History(u32 capacity) : capacity{capacity} {}

    /// Pairs `draw` with its counterpart of the previous frame and reserves its vertices.
    Allocation Prepare(const Draw& draw);

    /// Ends a frame: this frame's stores become the previous frame's. Twice in a row forgets all.
    void NextFrame();

    Stats stats;
    u32 capacity;
    u32 used = 0;
    u64 frame = 0;
    FlatMap<Key, u32, Hash> previous;
    FlatMap<Key, u32, Hash> current;
    FlatMap<Key, u32, Hash> occurrences;
    // The still-draw gate: the rasterizer reads and writes these itself.
    FlatMap<GateKey, u64, GateHash> gate_previous;
    FlatMap<GateKey, u64, GateHash> gate_current;
    FlatMap<GateKey, u32, GateHash> gate_occurrences;
};

/// Which vertices each index buffer references, scanned once and reused for 31 frames after.
class IndexRangeCache {
public:
    struct Key {
        u64 address = 0; ///< Guest address of the first index.
        u32 count = 0;
        u32 index_size = 2; ///< 2 or 4 bytes.
        s32 base_vertex = 0;
        bool restart = false;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            constexpr u64 G = 0x9e3779b97f4a7c15ull;
            u64 h = key.address * G;
            h ^= (u64{key.count} << 32) + u64{static_cast<u32>(key.base_vertex)} + (h << 6) + (h >> 2);
            h ^= (h << 6) + (u64{key.restart} + 2 * u64{key.index_size}) + (h >> 2);
            return static_cast<std::size_t>(h);
        }
    };
    struct Result {
        VertexRange range;
        u64 topology = 0; ///< XXH3-64 of the index data.
    };
    struct Entry {
        Result result;
        u64 verified = 0; ///< Frame of the last scan.
        u64 last_use = 0; ///< Frame of the last lookup.
        bool valid = false;
    };
    struct Stats {
        u64 hits = 0;
        u64 scans = 0;
        u64 stale = 0; ///< Rescans that found other indices than the cached ones.
    };

    /// Copies `size` bytes of index data from `offset` bytes past the key's address into `out`.
    using Reader = std::function<void(u64 offset, u8* out, u64 size)>;

    /// Frames a scan stays trusted after the frame that made it.
    static constexpr u64 ReuseFrames = 31;
    static constexpr u64 PruneInterval = 600;

    IndexRangeCache() {
        entries.max_load_factor(1.0f);
    }

    /// The range of `key` at `frame`: from the cache while its scan is recent, else read through
    /// `read` (only called then).
    Result Lookup(const Key& key, u64 frame, const Reader& read);

    /// Drops the entries unused for more than `PruneInterval` frames; a no-op unless `frame` is a
    /// multiple of `PruneInterval`.
    void Prune(u64 frame);

    /// The range and hash of `count` indices of `index_size` bytes (restart indices skipped when
    /// `restart`), shifted by `base_vertex`; empty when nothing is left or it leaves [0, 2^31).
    static Result Scan(const Key& key, const Reader& read);

    Stats stats;
    std::unordered_map<Key, Entry, KeyHash> entries;
};

} // namespace Vulkan::Motion
