// The bytes of a graphics key: its hash (also its disk record's name) and the chunked compare.
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "video_core/renderer_vulkan/vk_pipeline_copy.h"

namespace Vulkan {

namespace {

template <typename Chunk>
[[gnu::always_inline]] inline bool KeyBytesEqual(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b) {
    constexpr u32 Words = sizeof(GraphicsPipelineKey) / 4;
    static_assert(sizeof(GraphicsPipelineKey) % sizeof(Chunk) == 0);
    Chunk difference{};
    // There is no early exit: all chunks are read before the result is formed. The key's 88 words
    // make 11 chunks of 32 bytes or 22 of 16, so no short run is left over and `folded` stays 0
    // until the lanes are ORed in.
    u64 folded = 0;
    AddRangeDifference<Chunk, Words>(difference, folded, reinterpret_cast<const u32*>(&a),
                                     reinterpret_cast<const u32*>(&b));
    for (u32 lane = 0; lane < sizeof(Chunk) / 8; ++lane) {
        folded |= difference[lane];
    }
    return folded == 0;
}

bool KeyBytesEqualNarrow(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b) {
    return KeyBytesEqual<Chunk16>(a, b);
}

// Uses AVX2 instructions, which fault on a processor without them, so callers must test
// HasWideVectors first.
[[gnu::target("avx2")]] bool KeyBytesEqualWide(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b) {
    return KeyBytesEqual<Chunk32>(a, b);
}

} // namespace

bool SameKeyBytes(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b) {
    return HasWideVectors ? KeyBytesEqualWide(a, b) : KeyBytesEqualNarrow(a, b);
}

// `wide` can only turn the wide compare off; asking for it on a processor without AVX2 still takes
// the narrow one.
bool SameKeyBytes(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b, bool wide) {
    return wide && HasWideVectors ? KeyBytesEqualWide(a, b) : KeyBytesEqualNarrow(a, b);
}

u64 GraphicsPipelineKey::Hash() const {
    return XXH3_64bits(this, sizeof(*this));
}


} // namespace Vulkan
