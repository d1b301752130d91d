/*
 * Copies id text and attribute bytes into guest-facing storage and measures what a payload holds.
 * Id text is cut to the fixed guest field, while attribute bytes go into buffers the payload owns,
 * so a pointer to them lasts until the payload is reset or destroyed. The footprint is the sum
 * over the payload object, its records, its lists and those buffers.
 */
#include "core/libraries/np/np_matching2/np_matching2_payload.h"

#include <algorithm>
#include <cstring>

namespace Libraries::Np::NpMatching2 {

void CopyOnlineIdText(OrbisNpOnlineId& out, std::string_view npid) {
    out = {};
    // The clearing above leaves zeros behind a short id. A 20-byte text is cut to the 16 bytes of
    // `data`; a 5-byte one leaves 11 zeros there.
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
    // A list never moves its nodes, so this pointer stays good however many buffers are appended
    // later.
    return payload.bin_buffers.emplace_back(bytes.begin(), bytes.end()).data();
}

namespace {

template <typename T>
std::size_t Held(const std::unique_ptr<T>& record) {
    return record ? sizeof(T) : 0;
}

template <typename T>
std::size_t Held(const std::vector<T>& list) {
    // Capacity, not size: a list reserved for 10 records but holding 4 still occupies the memory
    // of 10.
    return list.capacity() * sizeof(T);
}

} // namespace

std::size_t CallbackPayload::Footprint() const {
    // Every record and list of the payload; a field added above belongs here too.
    std::size_t bytes = sizeof(CallbackPayload);
    for (const std::size_t held : {
             Held(room_data), Held(create_join_response), Held(create_join_response_a),
             Held(leave_room_response), Held(search_room_response),
             Held(search_room_response_a), Held(room_data_external_list_response),
             Held(room_data_external_list_response_a),
             Held(room_member_data_external_list_response),
             Held(room_member_data_external_list_response_a),
             Held(room_member_data_internal_response),
             Held(room_member_data_internal_response_a), Held(user_info_list_response),
             Held(user_info_list_response_a), Held(world_info_response),
             Held(ping_info_response), Held(room_message_info), Held(room_message_info_a),
             Held(room_message_dst), Held(room_message_src_npid), Held(room_member_update),
             Held(room_member_update_a), Held(room_member_data_internal_update),
             Held(room_member_data_internal_update_a), Held(room_update),
             Held(room_data_internal_update), Held(event_chg_flag_attr),
             Held(event_prev_flag_attr), Held(event_chg_team_id),
             Held(event_chg_passwd_slot_mask), Held(event_prev_passwd_slot_mask),
             Held(event_member), Held(event_member_a), Held(world_list), Held(member_data),
             Held(member_data_a), Held(member_data_external), Held(member_data_external_a),
             Held(room_groups), Held(room_group_ptrs), Held(room_bin_attrs),
             Held(room_bin_attr_ptrs), Held(member_bin_attrs), Held(member_bin_attr_ptrs),
             Held(room_data_external), Held(room_data_external_a), Held(user_info),
             Held(user_info_a), Held(user_bin_attrs), Held(ext_int_attrs),
             Held(ext_bin_attrs), Held(ext_room_groups), Held(ext_owner_npids),
             Held(room_message_multicast_members), Held(room_message_data)}) {
        bytes += held;
    }
    for (const std::vector<u8>& buffer : bin_buffers) {
        // A buffer costs its vector object, the two links of its list node and its bytes: with a
        // 24-byte vector and 8-byte pointers, a capacity of 100 counts as 140.
        bytes += sizeof(buffer) + 2 * sizeof(void*) + buffer.capacity();
    }
    return bytes;
}

} // namespace Libraries::Np::NpMatching2
