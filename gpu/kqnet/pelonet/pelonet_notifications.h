// Decoded server notifications: plain records handed to the client's notification callbacks, so the
// NP layer never sees the protocol's message classes. Strings are byte strings; every field starts
// zero or empty.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

namespace PeloNet {

struct NotifyFriendQuery {
    std::string fromNpid;
};

struct NotifyFriendNew {
    std::string npid;
    bool online = false;
};

struct NotifyFriendLost {
    std::string npid;
};

struct NotifyFriendStatus {
    std::string npid;
    bool online = false;
    u64 timestamp = 0;
};

struct NotifyServiceUnavailable {
    u32 service = 0;
    u32 reason = 0;
    u32 inUse = 0;
    u32 limit = 0;
};

struct NotifyClientRejected {
    u32 reason = 0;
    std::string message;
    std::string version;
};

struct NotifyWebApiPushEvent {
    std::string npServiceName;
    u32 npServiceLabel = 0;
    std::string dataType;
    std::string data;
    std::string fromNpid;
    std::string toNpid;
    std::vector<std::pair<std::string, std::string>> extdData;
    u64 fromAccountId = 0;
    u64 toAccountId = 0;
};

struct MatchingBinAttr {
    u32 attr_id = 0;
    u64 update_date = 0;
    u32 update_member_id = 0;
    std::vector<u8> data;
};

struct NotifyRoomEvent {
    u32 ctx_id = 0;
    u64 room_id = 0;
    u32 event = 0;
    u32 event_cause = 0;
    s32 error_code = 0;
    u32 flags = 0;
    bool has_passwd_mask = false;
    u64 passwd_slot_mask = 0;
    std::string member_npid;
    u64 member_account_id = 0;
    u32 member_platform = 0;
    u32 member_id = 0;
    u32 member_team_id = 0;
    bool member_is_owner = false;
    u64 member_join_date = 0;
    u32 member_nat_type = 0;
    u32 member_flag_attr = 0;
    u32 member_group_id = 0;
    std::string member_addr;
    u32 member_port = 0;
    std::vector<MatchingBinAttr> member_bin_attrs;
    std::vector<MatchingBinAttr> bin_attrs;
};

struct NotifyRoomMessage {
    u32 ctx_id = 0;
    u64 room_id = 0;
    u32 src_member_id = 0;
    u32 event = 0;
    u32 cast_type = 0;
    std::vector<u32> dst_member_ids;
    std::string src_npid;
    u64 src_account_id = 0;
    u32 src_platform = 0;
    std::vector<u8> msg;
};

/// Reads the binary payload of a web-API push event (not a protobuf message). Never fails: items
/// that are missing read as empty or 0, and reading stops at the first item whose length word does
/// not fit, so later fields are never taken from shifted bytes. Pure; any thread.
NotifyWebApiPushEvent ReadWebApiPushEvent(std::span<const u8> payload);

} // namespace PeloNet
