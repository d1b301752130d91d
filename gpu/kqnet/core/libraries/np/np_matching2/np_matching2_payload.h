// What one matching2 answer hands the game: every record and byte buffer its pointers lead into.
// A payload is filled by one builder before it is queued, read only by the dispatcher afterwards,
// and kept alive by its event until the callback returned; the game's pointers are valid only
// while that callback runs.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_types2.h"

namespace Libraries::Np::NpMatching2 {

struct CallbackPayload {
    std::unique_ptr<OrbisNpMatching2RoomDataInternal> room_data;
    std::unique_ptr<OrbisNpMatching2CreateJoinRoomResponse> create_join_response;
    std::unique_ptr<OrbisNpMatching2CreateJoinRoomResponseA> create_join_response_a;
    std::unique_ptr<OrbisNpMatching2LeaveRoomResponse> leave_room_response;
    std::unique_ptr<OrbisNpMatching2SearchRoomResponse> search_room_response;
    std::unique_ptr<OrbisNpMatching2SearchRoomResponseA> search_room_response_a;
    std::unique_ptr<OrbisNpMatching2GetRoomDataExternalListResponse> room_data_external_list_response;
    std::unique_ptr<OrbisNpMatching2GetRoomDataExternalListResponseA> room_data_external_list_response_a;
    std::unique_ptr<OrbisNpMatching2GetRoomMemberDataExternalListResponse> room_member_data_external_list_response;
    std::unique_ptr<OrbisNpMatching2GetRoomMemberDataExternalListResponseA> room_member_data_external_list_response_a;
    std::unique_ptr<OrbisNpMatching2GetRoomMemberDataInternalResponse> room_member_data_internal_response;
    std::unique_ptr<OrbisNpMatching2GetRoomMemberDataInternalResponseA> room_member_data_internal_response_a;
    std::unique_ptr<OrbisNpMatching2GetUserInfoListResponse> user_info_list_response;
    std::unique_ptr<OrbisNpMatching2GetUserInfoListResponseA> user_info_list_response_a;
    std::unique_ptr<OrbisNpMatching2GetWorldInfoListResponse> world_info_response;
    std::unique_ptr<OrbisNpMatching2SignalingGetPingInfoResponse> ping_info_response;
    // Lists that records point into are sized to their final length before the first pointer into
    // them is taken.
    std::vector<OrbisNpMatching2World> world_list;
    std::vector<OrbisNpMatching2RoomMemberDataInternal> member_data;
    std::vector<OrbisNpMatching2RoomMemberDataInternalA> member_data_a;
    std::vector<OrbisNpMatching2RoomMemberDataExternal> member_data_external;
    std::vector<OrbisNpMatching2RoomMemberDataExternalA> member_data_external_a;
    std::vector<OrbisNpMatching2RoomGroup> room_groups;
    std::vector<OrbisNpMatching2RoomGroup*> room_group_ptrs;
    std::vector<OrbisNpMatching2RoomBinAttrInternal> room_bin_attrs;
    std::vector<OrbisNpMatching2RoomBinAttrInternal*> room_bin_attr_ptrs;
    std::vector<OrbisNpMatching2RoomMemberBinAttrInternal> member_bin_attrs;
    std::vector<OrbisNpMatching2RoomMemberBinAttrInternal*> member_bin_attr_ptrs;
    std::vector<OrbisNpMatching2RoomDataExternal> room_data_external;
    std::vector<OrbisNpMatching2RoomDataExternalA> room_data_external_a;
    std::vector<OrbisNpMatching2UserInfo> user_info;
    std::vector<OrbisNpMatching2UserInfoA> user_info_a;
    std::vector<OrbisNpMatching2BinAttr> user_bin_attrs;
    /// Separate allocations: growing the list never moves attribute bytes.
    std::list<std::vector<u8>> bin_buffers;
    std::vector<OrbisNpMatching2IntAttr> ext_int_attrs;
    std::vector<OrbisNpMatching2BinAttr> ext_bin_attrs;
    std::vector<OrbisNpMatching2RoomGroupInfo> ext_room_groups;
    std::vector<OrbisNpId> ext_owner_npids;
    /// The record a request callback receives (one of the responses above).
    const void* request_data = nullptr;
    std::unique_ptr<OrbisNpMatching2RoomMessageInfo> room_message_info;
    std::unique_ptr<OrbisNpMatching2RoomMessageInfoA> room_message_info_a;
    std::unique_ptr<OrbisNpMatching2RoomMessageDestination> room_message_dst;
    std::unique_ptr<OrbisNpId> room_message_src_npid;
    std::vector<u16> room_message_multicast_members;
    std::vector<u8> room_message_data;
    const void* room_message_callback_data = nullptr;
    std::unique_ptr<OrbisNpMatching2RoomMemberUpdate> room_member_update;
    std::unique_ptr<OrbisNpMatching2RoomMemberUpdateA> room_member_update_a;
    std::unique_ptr<OrbisNpMatching2RoomMemberDataInternalUpdate> room_member_data_internal_update;
    std::unique_ptr<OrbisNpMatching2RoomMemberDataInternalUpdateA> room_member_data_internal_update_a;
    std::unique_ptr<OrbisNpMatching2RoomUpdate> room_update;
    std::unique_ptr<OrbisNpMatching2RoomDataInternalUpdate> room_data_internal_update;
    std::unique_ptr<u32> event_chg_flag_attr;
    std::unique_ptr<u32> event_prev_flag_attr;
    std::unique_ptr<u8> event_chg_team_id;
    std::unique_ptr<u64> event_chg_passwd_slot_mask;
    std::unique_ptr<u64> event_prev_passwd_slot_mask;
    std::unique_ptr<OrbisNpMatching2RoomMemberDataInternal> event_member;
    std::unique_ptr<OrbisNpMatching2RoomMemberDataInternalA> event_member_a;
    /// The record a room-event callback receives.
    const void* room_event_data = nullptr;

    /// Releases every record and buffer; the data pointers become null.
    void Reset() {
        *this = CallbackPayload{};
    }
    /// The bytes this payload holds: itself, its records and its buffers (what a queued event
    /// costs the game's pool).
    std::size_t Footprint() const;
};

/// Online-id text from the server into a record: its first min(length, 16) bytes, the rest of
/// `data`, `term` and `dummy` zero. Into an NpId the same goes into `handle`; `opt` and `reserved`
/// are zero.
void CopyOnlineIdText(OrbisNpOnlineId& out, std::string_view npid);
void CopyOnlineIdText(OrbisNpId& out, std::string_view npid);

/// A copy of `bytes` in a buffer of its own appended to `payload.bin_buffers`; null for no bytes.
u8* CopyBinBytes(CallbackPayload& payload, std::span<const u8> bytes);

/// The first min(size, max_bytes) bytes as lower-case hex pairs separated by blanks, then " ..."
/// when there were more; empty for null data or size 0.
std::string HexPreview(const void* data, std::size_t size, std::size_t max_bytes);

} // namespace Libraries::Np::NpMatching2
