// The room cache of one matchmaking context: the rooms it sits in (settings, groups, internal
// attributes, members with their attributes and endpoints) and one signaling record per peer
// member. The reply thread, the signaling threads and game threads all change it, always through
// `NpHandler::LockMatching2Cache`, whose guard holds `mutex` (recursive: a thread holding a guard
// may lock again). Records handed to the game are copies made into a callback payload, never
// pointers into the cache.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_matching2/np_types2.h"

namespace Libraries::Np::NpMatching2 {

struct MemberBinCache {
    OrbisNpMatching2AttributeId id = 0;
    /// 0 for attributes received with the member's join.
    u64 update_date = 0;
    std::vector<u8> data;
};

struct MemberCache {
    /// Only the online-id text is filled (at most 16 characters), the rest is zero.
    OrbisNpId np_id{};
    OrbisNpAccountId account_id = 0;
    OrbisNpPlatformType platform = OrbisNpPlatformType::None;
    u64 join_date = 0;
    OrbisNpMatching2RoomMemberId member_id = 0;
    OrbisNpMatching2TeamId team_id = 0;
    /// 0: no group.
    OrbisNpMatching2RoomGroupId group_id = 0;
    OrbisNpMatching2NatType nat_type = 0;
    OrbisNpMatching2Flags flag_attr = 0;
    /// IPv4 address and UDP port as the server reported them, network order; 0 when unknown.
    u32 addr = 0;
    u16 port = 0;
    std::map<u16, MemberBinCache> bins;
};

struct RoomCache {
    u32 num_slots = 0;
    u64 mask_password = 0;
    OrbisNpMatching2SignalingType signaling_type = ORBIS_NP_MATCHING2_SIGNALING_TYPE_NONE;
    OrbisNpMatching2RoomMemberId signaling_main_member = 0;
    OrbisNpMatching2ServerId server_id = 0;
    OrbisNpMatching2WorldId world_id = 0;
    OrbisNpMatching2LobbyId lobby_id = 0;
    OrbisNpMatching2RoomId room_id = 0;
    u16 max_slot = 0;
    u16 public_slots = 0;
    u16 private_slots = 0;
    u16 open_public_slots = 0;
    u16 open_private_slots = 0;
    u64 passwd_slot_mask = 0;
    u64 joined_slot_mask = 0;
    OrbisNpMatching2Flags flags = 0;
    /// At most one record per attribute id; `binAttr.data` points into `bin_buffers`.
    std::vector<OrbisNpMatching2RoomBinAttrInternal> bin_attrs_internal;
    /// Owners of the attribute bytes, one per record of `bin_attrs_internal` (a list, so a new
    /// buffer never moves the bytes of the others).
    std::list<std::vector<u8>> bin_buffers;
    std::map<u8, OrbisNpMatching2RoomGroup> groups;
    std::map<u16, MemberCache> members;
    /// The local user owns the room.
    bool owner = false;

    /// Stores an internal room attribute: replaces the record of the same id, and its bytes, or
    /// appends one. The replaced bytes are released: the game's pointer to them was valid only
    /// during the callback that carried them, which has returned before the next update is
    /// applied. Without bytes the record's `data` is null.
    void StoreBinAttrInternal(OrbisNpMatching2AttributeId id, OrbisNpMatching2RoomMemberId member_id,
                              u64 last_update, std::span<const u8> bytes);
};

struct PeerInfo {
    /// Peer IPv4 address and UDP port, network order.
    u32 addr = 0;
    u16 port = 0;
    OrbisNpMatching2RoomMemberId member_id = 0;
    /// The peer transport serving this member (0: none).
    s32 conn_id = 0;
    /// 0 none or closed, 1 pending, 2 active.
    s32 status = 0;
    OrbisNpOnlineId online_id{};
    /// The matchmaking ESTABLISHED event was raised for this peer.
    bool sent_established = false;
    /// DEAD was raised for this peer since its transport was last opened.
    bool sent_dead = false;
    /// Signaling clock (microseconds) when the transport was first seen active; 0 otherwise.
    s64 active_since_us = 0;
    /// Mean round-trip time in microseconds; 0 without a sample.
    u32 ping_us = 0;
};

struct Matching2ContextCache {
    std::recursive_mutex mutex;
    /// Room members other than oneself, by member id.
    std::map<u16, PeerInfo> peers;
    std::map<u64, RoomCache> rooms;
};

} // namespace Libraries::Np::NpMatching2
