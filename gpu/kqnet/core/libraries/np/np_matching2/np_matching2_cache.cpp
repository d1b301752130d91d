/*
 * Writes one internal attribute into a cached room, keeping the record table and the list that
 * owns the attribute bytes in step.
 */
#include "core/libraries/np/np_matching2/np_matching2_cache.h"

#include <algorithm>

namespace Libraries::Np::NpMatching2 {

void RoomCache::StoreBinAttrInternal(OrbisNpMatching2AttributeId id, OrbisNpMatching2RoomMemberId member_id,
                                     u64 last_update, std::span<const u8> bytes) {
    auto record = std::find_if(bin_attrs_internal.begin(), bin_attrs_internal.end(),
                               [id](const OrbisNpMatching2RoomBinAttrInternal& r) { return r.binAttr.id == id; });
    if (record != bin_attrs_internal.end() && record->binAttr.data != nullptr) {
        // The record holds only a pointer, so its buffer is found by address. This has to come
        // before the record is zeroed below, or the old bytes would stay in the list as long as
        // the room does.
        const u8* old = record->binAttr.data;
        bin_buffers.remove_if([old](const std::vector<u8>& buffer) { return buffer.data() == old; });
    }
    if (record == bin_attrs_internal.end()) {
        record = bin_attrs_internal.insert(bin_attrs_internal.end(), OrbisNpMatching2RoomBinAttrInternal{});
    }
    *record = {};
    record->lastUpdate.tick = last_update;
    record->memberId = member_id;
    record->binAttr.id = id;
    record->binAttr.dataSize = bytes.size();
    if (!bytes.empty()) {
        record->binAttr.data = bin_buffers.emplace_back(bytes.begin(), bytes.end()).data();
    }
}

} // namespace Libraries::Np::NpMatching2
