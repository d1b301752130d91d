#include "core/libraries/np/np_matching2/np_matching2_payload.h"

#include <algorithm>
#include <cstring>

namespace Libraries::Np::NpMatching2 {

void CopyOnlineIdText(OrbisNpOnlineId& out, std::string_view npid) {
    out = {};
    std::memcpy(out.data, npid.data(), std::min(npid.size(), sizeof(out.data)));
}

void CopyOnlineIdText(OrbisNpId& out, std::string_view npid) {
    out = {};
    CopyOnlineIdText(out.handle, npid);
}

u8* CopyBinBytes(CallbackPayload& payload, std::span<const u8> bytes) {
    if (bytes.empty()) {
        return nullptr;
    }
    return payload.bin_buffers.emplace_back(bytes.begin(), bytes.end()).data();
}

} // namespace Libraries::Np::NpMatching2
