// Conventions the payload builders share: guest field widths and binary attribute copies.
#pragma once

#include <concepts>
#include <cstring>
#include <string_view>
#include <limits>

#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "pelonet/pelonet.pb.h"

namespace Libraries::Np::NpMatching2 {

/// Attribute bytes in diagnostic lines: short, and only at debug level (they may carry game data).
inline constexpr std::size_t kAttrPreviewBytes = 128;

/// The online-id text of a record, up to its first zero.
inline std::string_view OnlineIdView(const OrbisNpOnlineId& id) {
    return {id.data, strnlen(id.data, sizeof(id.data))};
}

/// A count from a reply fits the guest field it goes to (counts are never cut: a cut count beside
/// a longer list would misdescribe it).
template <std::unsigned_integral Field>
constexpr bool FitsIn(u64 value) {
    return value <= std::numeric_limits<Field>::max();
}

/// Records placed in one list in reply order: each `next` is the following record, the last null.
template <typename Record>
void LinkList(std::vector<Record>& list) {
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        list[i].next = &list[i + 1];
    }
    if (!list.empty()) {
        list.back().next = nullptr;
    }
}

template <typename Record>
Record* FirstOrNull(std::vector<Record>& list) {
    return list.empty() ? nullptr : list.data();
}

/// A protocol attribute as a guest record: `id` cut to 16 bits, the bytes copied into the payload
/// (null when there are none), `dataSize` their count.
inline void FillBinAttr(CallbackPayload& payload, OrbisNpMatching2BinAttr& out, const pelonet::MatchingBinAttr& attr) {
    out.id = static_cast<OrbisNpMatching2AttributeId>(attr.attr_id());
    const std::string& bytes = attr.data();
    out.data = CopyBinBytes(payload, {reinterpret_cast<const u8*>(bytes.data()), bytes.size()});
    out.dataSize = bytes.size();
}

} // namespace Libraries::Np::NpMatching2
