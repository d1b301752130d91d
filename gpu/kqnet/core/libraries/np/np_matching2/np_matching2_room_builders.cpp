/*
 * Turns server replies, cached room state and incoming room messages into the guest records that a
 * matchmaking callback hands to the game. A create or join reply fills the payload and also
 * rewrites the room cache, the peer table and the context's current room; a leave reply clears
 * them again, and the two local queries answer from that cache without a server reply. The payload
 * owns the records and lists built here, and they point at each other by raw address, so it must
 * outlive the callback and its lists must not grow once an address has been taken. Cache and
 * context are touched under the handler's matching2 cache lock.
 */
#include "core/libraries/np/np_matching2/np_matching2_room_builders.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_ipv4_text.h"
#include "core/libraries/np/np_matching2/np_matching2_builder_util.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "pelonet/pelonet.pb.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpMatching2 {

namespace {

// Limits only the debug preview of a room message; the message itself is copied whole.
constexpr std::size_t kMessagePreviewBytes = 32;
// A requested member attribute the member lacks reads as this many zero bytes of size 0.
constexpr std::size_t kMissingAttrBytes = 64;

// The room's slot counts go to 16-bit guest fields: a value that does not fit refuses the reply.
bool RoomCountsFit(const pelonet::MatchingRoomDataInternal& room) {
    // Keeps the u16 casts further down lossless: 65535 passes, while 65536 is refused instead of
    // reaching the game as 0 slots.
    return FitsIn<u16>(room.max_slot()) && FitsIn<u16>(room.public_slots()) && FitsIn<u16>(room.private_slots()) &&
           FitsIn<u16>(room.open_public_slots()) && FitsIn<u16>(room.open_private_slots());
}

// Gives 0 both for an empty address and for text that cannot be parsed, and logs only the second.
// The member is kept either way, so code that uses the address must treat 0 as unknown.
u32 MemberAddress(const pelonet::MatchingRoomMemberData& member) {
    const u32 addr = ParseIpv4Nbo(member.addr());
    if (addr == 0 && !member.addr().empty()) {
        LOG_DEBUG(Lib_NpMatching2, "member {} address '{}' is not a dotted IPv4 address; stored as unknown",
                  member.member_id(), member.addr());
    }
    return addr;
}

// Clears the record first, so a label shorter than the guest field is followed by zeros.
void FillGroup(OrbisNpMatching2RoomGroup& out, const pelonet::MatchingRoomGroup& group) {
    out = {};
    out.id = static_cast<OrbisNpMatching2RoomGroupId>(group.group_id());
    out.hasPasswd = group.has_passwd();
    out.hasLabel = group.has_label();
    // A label longer than the field is cut at the field size, and one that fills it exactly has no
    // zero after it. Readers must therefore stop at the field's end.
    std::memcpy(out.label.data, group.label().data(), std::min(group.label().size(), sizeof(out.label.data)));
    out.slots = group.slot_count();
    out.groupMembers = group.num_members();
}

// Fills the fields both member forms share; the caller sets the user fields.
template <typename Record>
void FillMemberCommon(CallbackPayload& payload, Record& out, const pelonet::MatchingRoomMemberData& member,
                      OrbisNpMatching2Flags& flags_field, OrbisNpMatching2RoomMemberBinAttrInternal*& attrs_field,
                      u64& attrs_count_field) {
    // The flags, attribute pointer and attribute count arrive as references because the two record
    // forms name them differently, for example flagAttr in one and flags in the other. The ids are
    // narrowed to the guest types here, which is why later lookups narrow theirs too.
    out.memberId = static_cast<OrbisNpMatching2RoomMemberId>(member.member_id());
    out.teamId = static_cast<OrbisNpMatching2TeamId>(member.team_id());
    out.natType = static_cast<OrbisNpMatching2NatType>(member.nat_type());
    flags_field = member.flag_attr();
    // The owner bit is only ever added: a bit already present in flag_attr stays even when
    // is_owner is false.
    if (member.is_owner()) {
        flags_field |= ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER;
    }
    // Points into payload.room_groups, so the groups must be complete before the first member is
    // filled. A member whose group id matches no group gets null.
    out.roomGroup = FindPayloadGroup(payload, static_cast<OrbisNpMatching2RoomGroupId>(member.group_id()));
    attrs_field = AppendMemberBinAttrs(payload, member, attrs_count_field);
}

// Narrows the wanted id to the guest type before comparing, since the records hold narrowed ids.
// The result points into the list, so it is valid only while the list does not grow; an id that is
// not in the list gives null.
template <typename Record>
Record* FindMember(std::vector<Record>& list, u32 member_id) {
    const auto id = static_cast<OrbisNpMatching2RoomMemberId>(member_id);
    const auto it = std::find_if(list.begin(), list.end(), [id](const Record& r) { return r.memberId == id; });
    return it == list.end() ? nullptr : &*it;
}

} // namespace

// ---- Create/join ----

void ReserveMemberBinAttrs(CallbackPayload& payload, const pelonet::CreateJoinRoomResponse& reply) {
    // The attributes of all members share one vector, and each member record keeps a raw pointer
    // to its own run in it. Reserving the sum before the first append keeps the vector from
    // reallocating and leaving earlier pointers dangling. Members with 2, 0 and 3 attributes
    // reserve 5 places.
    std::size_t total = 0;
    for (const auto& member : reply.members()) {
        total += static_cast<std::size_t>(member.bin_attrs_internal_size());
    }
    payload.member_bin_attrs.reserve(total);
}

// Appends the member's attributes as one consecutive run and returns the run's first record, with
// its length in `count`. If the vector already holds 2 records and this member has 3, the result
// is the address of record 2, the count is 3 and the vector ends at 5. A member without attributes
// gives null and 0. Call ReserveMemberBinAttrs first, or a later append may move the runs already
// handed out.
OrbisNpMatching2RoomMemberBinAttrInternal* AppendMemberBinAttrs(CallbackPayload& payload,
                                                                const pelonet::MatchingRoomMemberData& member,
                                                                u64& count) {
    count = static_cast<u64>(member.bin_attrs_internal_size());
    if (count == 0) {
        return nullptr;
    }
    const std::size_t first = payload.member_bin_attrs.size();
    for (const auto& attr : member.bin_attrs_internal()) {
        auto& record = payload.member_bin_attrs.emplace_back();
        record = {};
        record.lastUpdate.tick = attr.update_date();
        FillBinAttr(payload, record.binAttr, attr);
    }
    return &payload.member_bin_attrs[first];
}

// Searches from the front, so the first of two groups with the same id is returned; no match gives
// null. The pointer refers to the payload's own list.
OrbisNpMatching2RoomGroup* FindPayloadGroup(CallbackPayload& payload, OrbisNpMatching2RoomGroupId group_id) {
    const auto it = std::find_if(payload.room_groups.begin(), payload.room_groups.end(),
                                 [group_id](const OrbisNpMatching2RoomGroup& g) { return g.id == group_id; });
    return it == payload.room_groups.end() ? nullptr : &*it;
}

// Does the part both reply forms share: the payload's groups, room attributes and room data, then
// the cache entry, the context and the peers. The caller must have reset the payload beforehand
// and adds the member records and the response afterwards. A refusal comes before anything is
// changed.
bool BuildCreateJoinRoomPayloadCommon(NpHandler& handler, ContextObject& ctx, CallbackPayload& payload,
                                      const pelonet::CreateJoinRoomResponse& reply) {
    // An absent room reads as the all-zero default instance.
    const pelonet::MatchingRoomDataInternal& room = reply.room_data();
    if (!RoomCountsFit(room)) {
        LOG_WARNING(Lib_NpMatching2, "create/join reply refused: room {} has slot counts beyond 16 bits",
                    room.room_id());
        return false;
    }
    // Held to the end of the function, so the room entry, the peer table and the context's room
    // fields change together for others that take the same lock.
    auto cache = handler.LockMatching2Cache(ctx.ctx_id);
    LOG_DEBUG(Lib_NpMatching2,
              "Room payload: room={} me={} owner={} max={} public/open={}/{} private/open={}/{} flags={:#x} "
              "passwdMask={:#x} joinedMask={:#x} groups={} internalBinAttrs={} members={}",
              room.room_id(), reply.me_member_id(), reply.owner_member_id(), room.max_slot(), room.public_slots(),
              room.open_public_slots(), room.private_slots(), room.open_private_slots(), room.flags(),
              room.passwd_slot_mask(), room.joined_slot_mask(), room.groups_size(), room.bin_attrs_internal_size(),
              reply.members_size());

    // Sized once to its final length, because the room data and the member records later keep
    // addresses of these elements.
    payload.room_groups.resize(static_cast<std::size_t>(room.groups_size()));
    for (int i = 0; i < room.groups_size(); ++i) {
        const auto& group = room.groups(i);
        LOG_DEBUG(Lib_NpMatching2, "  roomGroup[{}] id={} slots={} members={} hasPasswd={} hasLabel={} labelSize={}",
                  i, group.group_id(), group.slot_count(), group.num_members(), group.has_passwd(), group.has_label(),
                  group.label().size());
        FillGroup(payload.room_groups[static_cast<std::size_t>(i)], group);
    }

    payload.room_bin_attrs.resize(static_cast<std::size_t>(room.bin_attrs_internal_size()));
    for (int i = 0; i < room.bin_attrs_internal_size(); ++i) {
        const auto& attr = room.bin_attrs_internal(i);
        LOG_DEBUG(Lib_NpMatching2, "  roomInternalBin[{}] id={:#x} updateMember={} updateDate={} size={} data={}", i,
                  attr.attr_id(), attr.update_member_id(), attr.update_date(), attr.data().size(),
                  HexPreview(attr.data().data(), attr.data().size(), kAttrPreviewBytes));
        auto& record = payload.room_bin_attrs[static_cast<std::size_t>(i)];
        record = {};
        record.lastUpdate.tick = attr.update_date();
        record.memberId = static_cast<OrbisNpMatching2RoomMemberId>(attr.update_member_id());
        FillBinAttr(payload, record.binAttr, attr);
    }

    payload.room_data = std::make_unique<OrbisNpMatching2RoomDataInternal>();
    auto& data = *payload.room_data;
    data = {};
    // The slot count casts cannot lose bits, since RoomCountsFit has passed.
    data.publicSlots = static_cast<u16>(room.public_slots());
    data.privateSlots = static_cast<u16>(room.private_slots());
    data.openPublicSlots = static_cast<u16>(room.open_public_slots());
    data.openPrivateSlots = static_cast<u16>(room.open_private_slots());
    data.maxSlot = static_cast<u16>(room.max_slot());
    data.serverId = static_cast<OrbisNpMatching2ServerId>(room.server_id());
    data.worldId = room.world_id();
    data.lobbyId = room.lobby_id();
    data.roomId = room.room_id();
    data.passwdSlotMask = room.passwd_slot_mask();
    data.joinedSlotMask = room.joined_slot_mask();
    data.flags = room.flags();
    // An empty list is handed over as a null pointer with a count of 0. Neither list may grow
    // after this point.
    data.roomGroup = FirstOrNull(payload.room_groups);
    data.roomGroups = payload.room_groups.size();
    data.internalBinAttr = FirstOrNull(payload.room_bin_attrs);
    data.internalBinAttrs = payload.room_bin_attrs.size();

    // A context keeps one current room. Moving from room 5 to room 9 drops the entry of room 5; a
    // reply for the same room skips this and has its entry overwritten below. A room id of 0 means
    // the context was in no room.
    if (ctx.room_id != 0 && ctx.room_id != data.roomId) {
        cache->rooms.erase(ctx.room_id);
    }
    // The peer table is not kept per room, so it is emptied and rebuilt from this reply's members.
    // Otherwise peers of the previous room would remain.
    cache->peers.clear();
    RoomCache& entry = cache->rooms[data.roomId];
    // Resetting the entry drops members, groups and attributes left from an earlier reply for the
    // same room; the code below only adds to them.
    entry = RoomCache{};
    // The slot count and the password mask are each stored twice in the entry, here and again as
    // max_slot and passwd_slot_mask, so both copies must be kept equal.
    entry.num_slots = data.maxSlot;
    entry.mask_password = data.passwdSlotMask;
    // The signaling type is fixed here rather than taken from the reply, and the room owner
    // becomes the main member.
    entry.signaling_type = ORBIS_NP_MATCHING2_SIGNALING_TYPE_MESH;
    entry.signaling_main_member = static_cast<OrbisNpMatching2RoomMemberId>(reply.owner_member_id());
    entry.server_id = data.serverId;
    entry.world_id = data.worldId;
    entry.lobby_id = data.lobbyId;
    entry.room_id = data.roomId;
    entry.max_slot = data.maxSlot;
    entry.public_slots = data.publicSlots;
    entry.private_slots = data.privateSlots;
    entry.open_public_slots = data.openPublicSlots;
    entry.open_private_slots = data.openPrivateSlots;
    entry.passwd_slot_mask = data.passwdSlotMask;
    entry.joined_slot_mask = data.joinedSlotMask;
    entry.flags = data.flags;
    const auto me = static_cast<OrbisNpMatching2RoomMemberId>(reply.me_member_id());
    // A yes or no for this context's own member, not the owner's id: with me 3 and owner 1 it is
    // false.
    entry.owner = me == static_cast<OrbisNpMatching2RoomMemberId>(reply.owner_member_id());
    // Fed from the payload records instead of the reply, so the cache holds the same narrowed ids
    // and sizes that the game receives.
    for (const auto& attr : payload.room_bin_attrs) {
        entry.StoreBinAttrInternal(attr.binAttr.id, attr.memberId, attr.lastUpdate.tick,
                                   {attr.binAttr.data, static_cast<std::size_t>(attr.binAttr.dataSize)});
    }
    for (const auto& group : payload.room_groups) {
        // Keyed by id, so of two groups with the same id the last one stays in the cache, while
        // the payload list keeps both.
        entry.groups[group.id] = group;
    }

    // Must come before the member loop, which compares each member with ctx.my_member_id to keep
    // this member out of the peer table.
    ctx.room_id = data.roomId;
    ctx.my_member_id = me;
    ctx.is_room_owner = entry.owner;

    for (int i = 0; i < reply.members_size(); ++i) {
        const auto& member = reply.members(i);
        const u32 addr = MemberAddress(member);
        // Stored in network byte order, ready for a socket address. Port 9000 is 0x2328, which a
        // little-endian host then reads back as 0x2823, or 10275. Convert it with ntohs before
        // showing or comparing it.
        const auto port = htons(static_cast<u16>(member.port()));
        LOG_DEBUG(Lib_NpMatching2,
                  "  member[{}] id={} npid='{}' owner={} team={} nat={} flags={:#x} group={} addr={}:{} account={} "
                  "platform={} bins={}",
                  i, member.member_id(), member.npid(), member.is_owner(), member.team_id(), member.nat_type(),
                  member.flag_attr(), member.group_id(), member.addr(), member.port(), member.account_id(),
                  member.platform(), member.bin_attrs_internal_size());
        const auto member_id = static_cast<OrbisNpMatching2RoomMemberId>(member.member_id());
        // A member id that occurs twice in the reply ends up with the data of its last occurrence,
        // because the slot is reset before it is filled.
        MemberCache& cached = entry.members[member_id];
        cached = MemberCache{};
        cached.member_id = member_id;
        cached.team_id = static_cast<OrbisNpMatching2TeamId>(member.team_id());
        cached.nat_type = static_cast<OrbisNpMatching2NatType>(member.nat_type());
        // With the owner bit, as the member records carry it: the room-data query finds the owner by it.
        cached.flag_attr = member.flag_attr();
        if (member.is_owner()) {
            cached.flag_attr |= ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER;
        }
        cached.group_id = static_cast<OrbisNpMatching2RoomGroupId>(member.group_id());
        cached.join_date = member.join_date();
        cached.account_id = member.account_id();
        cached.platform = static_cast<OrbisNpPlatformType>(member.platform());
        CopyOnlineIdText(cached.np_id, member.npid());
        cached.addr = addr;
        cached.port = port;
        for (const auto& attr : member.bin_attrs_internal()) {
            LOG_DEBUG(Lib_NpMatching2, "    memberBin id={:#x} updateDate={} size={} data={}", attr.attr_id(),
                      attr.update_date(), attr.data().size(),
                      HexPreview(attr.data().data(), attr.data().size(), kAttrPreviewBytes));
            const auto id = static_cast<OrbisNpMatching2AttributeId>(attr.attr_id());
            // Copies the bytes, so the cached attribute does not depend on the reply message
            // staying alive. A repeated attribute id replaces the earlier one.
            cached.bins[id] = MemberBinCache{id, attr.update_date(), {attr.data().begin(), attr.data().end()}};
        }
        // Peers are the other members only. Address and port are the same converted values as in
        // the member cache, and an unknown address is still entered, as 0.
        if (member_id != ctx.my_member_id) {
            PeerInfo& peer = cache->peers[member_id];
            peer = PeerInfo{};
            peer.addr = addr;
            peer.port = port;
            peer.member_id = member_id;
            CopyOnlineIdText(peer.online_id, member.npid());
        }
    }
    return true;
}

// Builds the regular form of the reply. The returned response belongs to the payload and is also
// published as its request_data; null means the reply was refused and neither cache nor context
// was changed.
OrbisNpMatching2CreateJoinRoomResponse* BuildCreateJoinRoomPayload(NpHandler& handler, ContextObject& ctx,
                                                                   CallbackPayload& payload,
                                                                   const pelonet::CreateJoinRoomResponse& reply) {
    // Checked before the reset, so that a refused reply leaves the payload's previous contents
    // alone. The same check in the common step would come too late for that.
    if (!RoomCountsFit(reply.room_data())) {
        LOG_WARNING(Lib_NpMatching2, "create/join reply refused: slot counts beyond 16 bits");
        return nullptr;
    }
    payload.Reset();
    if (!BuildCreateJoinRoomPayloadCommon(handler, ctx, payload, reply)) {
        return nullptr;
    }
    payload.member_data.resize(static_cast<std::size_t>(reply.members_size()));
    // Has to run before the loop, where each member appends its attributes to the shared vector.
    ReserveMemberBinAttrs(payload, reply);
    for (int i = 0; i < reply.members_size(); ++i) {
        const auto& member = reply.members(i);
        auto& out = payload.member_data[static_cast<std::size_t>(i)];
        out = {};
        out.joinDate = member.join_date();
        CopyOnlineIdText(out.npId, member.npid());
        FillMemberCommon(payload, out, member, out.flagAttr, out.roomMemberBinAttrInternal,
                         out.roomMemberBinAttrInternalNum);
    }
    // Linked only after the loop: clearing a record with `out = {}` would wipe a link set earlier,
    // and the vector has its final size by now.
    LinkList(payload.member_data);
    payload.create_join_response = std::make_unique<OrbisNpMatching2CreateJoinRoomResponse>();
    auto& response = *payload.create_join_response;
    response = {};
    response.roomData = payload.room_data.get();
    response.members.members = FirstOrNull(payload.member_data);
    response.members.membersNum = payload.member_data.size();
    // Both pointers refer to records of the list above, not to copies. An id that no listed member
    // carries leaves the pointer null.
    response.members.me = FindMember(payload.member_data, reply.me_member_id());
    response.members.owner = FindMember(payload.member_data, reply.owner_member_id());
    payload.request_data = &response;
    return &response;
}

// Same steps and same order as the regular form, but the member records go to member_data_a. They
// carry the account id and platform, and an online id in place of the regular form's np id. A
// change to the sequence in one function is usually needed in the other as well.
OrbisNpMatching2CreateJoinRoomResponseA* BuildCreateJoinRoomPayloadA(NpHandler& handler, ContextObject& ctx,
                                                                     CallbackPayload& payload,
                                                                     const pelonet::CreateJoinRoomResponse& reply) {
    if (!RoomCountsFit(reply.room_data())) {
        LOG_WARNING(Lib_NpMatching2, "create/join reply refused: slot counts beyond 16 bits");
        return nullptr;
    }
    payload.Reset();
    if (!BuildCreateJoinRoomPayloadCommon(handler, ctx, payload, reply)) {
        return nullptr;
    }
    payload.member_data_a.resize(static_cast<std::size_t>(reply.members_size()));
    ReserveMemberBinAttrs(payload, reply);
    for (int i = 0; i < reply.members_size(); ++i) {
        const auto& member = reply.members(i);
        auto& out = payload.member_data_a[static_cast<std::size_t>(i)];
        out = {};
        out.joinDateTicks.tick = member.join_date();
        out.user.accountId = member.account_id();
        out.user.platform = static_cast<OrbisNpPlatformType>(member.platform());
        CopyOnlineIdText(out.onlineId, member.npid());
        FillMemberCommon(payload, out, member, out.flags, out.roomMemberInternalBinAttr,
                         out.roomMemberInternalBinAttrs);
    }
    LinkList(payload.member_data_a);
    payload.create_join_response_a = std::make_unique<OrbisNpMatching2CreateJoinRoomResponseA>();
    auto& response = *payload.create_join_response_a;
    response = {};
    response.roomData = payload.room_data.get();
    response.members.members = FirstOrNull(payload.member_data_a);
    response.members.membersNum = payload.member_data_a.size();
    response.members.me = FindMember(payload.member_data_a, reply.me_member_id());
    response.members.owner = FindMember(payload.member_data_a, reply.owner_member_id());
    payload.request_data = &response;
    return &response;
}

// ---- Leave ----

OrbisNpMatching2LeaveRoomResponse* BuildLeaveRoomPayload(NpHandler& handler, ContextObject& ctx,
                                                         CallbackPayload& payload,
                                                         const pelonet::LeaveRoomReply& reply) {
    payload.Reset();
    payload.leave_room_response = std::make_unique<OrbisNpMatching2LeaveRoomResponse>();
    payload.leave_room_response->roomId = reply.room_id();
    {
        // The inner block releases the cache lock before the payload is published.
        auto cache = handler.LockMatching2Cache(ctx.ctx_id);
        // Only a reply for the current room clears the state. If the context is already in room 9
        // when the reply for room 5 arrives, room 9 and its peers stay, and the game still gets
        // its response for room 5.
        if (reply.room_id() == ctx.room_id) {
            // Erased before ctx.room_id is set to 0, because that field is the key.
            cache->rooms.erase(ctx.room_id);
            cache->peers.clear();
            ctx.room_id = 0;
            ctx.my_member_id = 0;
            ctx.is_room_owner = false;
        }
    }
    payload.request_data = payload.leave_room_response.get();
    return payload.leave_room_response.get();
}

// ---- Local queries ----

OrbisNpMatching2CreateJoinRoomResponse* BuildGetRoomDataInternalPayload(NpHandler& handler, ContextObject& ctx,
                                                                        CallbackPayload& payload, u64 room_id) {
    // Held for the whole build, since `room` is a reference into the cache. What the game gets is
    // copied into the payload, so it stays valid when the room is erased later.
    auto cache = handler.LockMatching2Cache(ctx.ctx_id);
    const auto found = cache->rooms.find(room_id);
    // A room that is not cached gives null before the reset, which leaves the payload untouched.
    if (found == cache->rooms.end()) {
        return nullptr;
    }
    const RoomCache& room = found->second;
    payload.Reset();
    payload.room_groups.reserve(room.groups.size());
    for (const auto& [id, group] : room.groups) {
        payload.room_groups.push_back(group);
    }
    payload.room_bin_attrs.reserve(room.bin_attrs_internal.size());
    for (const auto& cached : room.bin_attrs_internal) {
        auto& record = payload.room_bin_attrs.emplace_back();
        record = {};
        record.lastUpdate = cached.lastUpdate;
        record.binAttr.id = cached.binAttr.id;
        // The bytes go through the payload too, as the cached attribute's own storage may change
        // once the lock is released.
        record.binAttr.data =
            CopyBinBytes(payload, {cached.binAttr.data, static_cast<std::size_t>(cached.binAttr.dataSize)});
        // Keeps pointer and size consistent: an attribute without data is reported with size 0.
        record.binAttr.dataSize = cached.binAttr.data == nullptr ? 0 : cached.binAttr.dataSize;
    }

    payload.room_data = std::make_unique<OrbisNpMatching2RoomDataInternal>();
    auto& data = *payload.room_data;
    data = {};
    data.publicSlots = room.public_slots;
    data.privateSlots = room.private_slots;
    data.openPublicSlots = room.open_public_slots;
    data.openPrivateSlots = room.open_private_slots;
    data.maxSlot = room.max_slot;
    data.serverId = room.server_id;
    data.worldId = room.world_id;
    data.lobbyId = room.lobby_id;
    data.roomId = room.room_id;
    data.passwdSlotMask = room.passwd_slot_mask;
    data.joinedSlotMask = room.joined_slot_mask;
    data.flags = room.flags;
    data.roomGroup = FirstOrNull(payload.room_groups);
    data.roomGroups = payload.room_groups.size();
    data.internalBinAttr = FirstOrNull(payload.room_bin_attrs);
    data.internalBinAttrs = payload.room_bin_attrs.size();

    payload.member_data.reserve(room.members.size());
    // Records follow the cache's iteration order, which need not be the order of the server's
    // reply. The reserve above keeps them in place while they are added.
    for (const auto& [id, member] : room.members) {
        auto& out = payload.member_data.emplace_back();
        out = {};
        out.joinDate = member.join_date;
        out.npId = member.np_id;
        out.memberId = member.member_id;
        out.teamId = member.team_id;
        out.natType = member.nat_type;
        out.flagAttr = member.flag_attr;
    }
    LinkList(payload.member_data);

    payload.create_join_response = std::make_unique<OrbisNpMatching2CreateJoinRoomResponse>();
    auto& response = *payload.create_join_response;
    response = {};
    response.roomData = &data;
    response.members.members = FirstOrNull(payload.member_data);
    response.members.membersNum = payload.member_data.size();
    response.members.me = FindMember(payload.member_data, ctx.my_member_id);
    // The owner is recognised by the flag bit that the create/join step stored with each member.
    // If no member has it, owner stays null; if several do, the last one in the list is taken.
    for (auto& member : payload.member_data) {
        if ((member.flagAttr & ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER) != 0) {
            response.members.owner = &member;
        }
    }
    payload.request_data = &response;
    return &response;
}

// Answers for one cached member. The result is untyped because ctx.a_variant decides which of two
// response records it points to. An unknown room or member gives null, and the payload is reset
// only after both have been found.
const void* BuildGetRoomMemberDataInternalPayload(NpHandler& handler, const ContextObject& ctx,
                                                  CallbackPayload& payload,
                                                  const OrbisNpMatching2GetRoomMemberDataInternalRequest& request) {
    auto cache = handler.LockMatching2Cache(ctx.ctx_id);
    const auto room = cache->rooms.find(request.roomId);
    if (room == cache->rooms.end()) {
        return nullptr;
    }
    const auto found = room->second.members.find(request.memberId);
    if (found == room->second.members.end()) {
        return nullptr;
    }
    const MemberCache& member = found->second;
    payload.Reset();
    // Group id 0 stands for no group. The payload list therefore holds at most one group here, the
    // member's own.
    if (member.group_id != 0) {
        const auto group = room->second.groups.find(member.group_id);
        if (group != room->second.groups.end()) {
            payload.room_groups.push_back(group->second);
        }
    }

    std::vector<OrbisNpMatching2AttributeId> ids;
    // A list from the game is followed exactly, in its order and with its repeats. A zero count or
    // a null pointer selects every attribute cached for the member instead.
    if (request.attrIdNum != 0 && request.attrId != nullptr) {
        ids.assign(request.attrId, request.attrId + request.attrIdNum);
    } else {
        ids.reserve(member.bins.size());
        for (const auto& [id, bin] : member.bins) {
            ids.push_back(id);
        }
    }
    // One record is added per id, so this reserve is exact and the records do not move while the
    // list is filled.
    payload.member_bin_attrs.reserve(ids.size());
    for (const OrbisNpMatching2AttributeId id : ids) {
        auto& record = payload.member_bin_attrs.emplace_back();
        record = {};
        record.binAttr.id = id;
        const auto bin = member.bins.find(id);
        // Every requested id gets a record, found or not. With attributes 7 and 8 cached, a
        // request for 8 and 9 gives two records: 8 with its bytes and update time, and 9 with a
        // pointer to 64 zero bytes, size 0 and update time 0.
        if (bin != member.bins.end()) {
            record.lastUpdate.tick = bin->second.update_date;
            record.binAttr.data = CopyBinBytes(payload, bin->second.data);
            record.binAttr.dataSize = bin->second.data.size();
        } else {
            // Games read a fixed-size attribute without checking the size first.
            record.binAttr.data = payload.bin_buffers.emplace_back(kMissingAttrBytes, u8{0}).data();
        }
    }
    // Taken only now that both lists are complete; an empty list gives null.
    OrbisNpMatching2RoomGroup* group = FirstOrNull(payload.room_groups);
    OrbisNpMatching2RoomMemberBinAttrInternal* attrs = FirstOrNull(payload.member_bin_attrs);

    // Both branches describe the same member. The regular record carries the whole np id, while
    // the other carries only its handle together with the account id and platform.
    if (!ctx.a_variant) {
        auto& out = payload.member_data.emplace_back();
        out = {};
        out.joinDate = member.join_date;
        out.npId = member.np_id;
        out.memberId = member.member_id;
        out.teamId = member.team_id;
        out.natType = member.nat_type;
        out.flagAttr = member.flag_attr;
        out.roomGroup = group;
        out.roomMemberBinAttrInternal = attrs;
        out.roomMemberBinAttrInternalNum = payload.member_bin_attrs.size();
        payload.room_member_data_internal_response =
            std::make_unique<OrbisNpMatching2GetRoomMemberDataInternalResponse>();
        // Keeps the address of the record just appended, so nothing more may be added to
        // member_data afterwards.
        payload.room_member_data_internal_response->roomMemberDataInternal = &out;
        payload.request_data = payload.room_member_data_internal_response.get();
    } else {
        auto& out = payload.member_data_a.emplace_back();
        out = {};
        out.joinDateTicks.tick = member.join_date;
        out.user.accountId = member.account_id;
        out.user.platform = member.platform;
        out.onlineId = member.np_id.handle;
        out.memberId = member.member_id;
        out.teamId = member.team_id;
        out.natType = member.nat_type;
        out.flags = member.flag_attr;
        out.roomGroup = group;
        out.roomMemberInternalBinAttr = attrs;
        out.roomMemberInternalBinAttrs = payload.member_bin_attrs.size();
        payload.room_member_data_internal_response_a =
            std::make_unique<OrbisNpMatching2GetRoomMemberDataInternalResponseA>();
        payload.room_member_data_internal_response_a->roomMemberDataInternal = &out;
        payload.request_data = payload.room_member_data_internal_response_a.get();
    }
    return payload.request_data;
}

// ---- Room messages ----

const void* BuildRoomMessagePayload(CallbackPayload& payload, bool a_variant, OrbisNpMatching2CastType cast_type,
                                    std::span<const u16> destinations, const MemberCache* source,
                                    std::span<const u8> message) {
    // Only the regular record has a 32-bit length. Without this check a message of 4294967296
    // bytes would be announced with length 0. It stands before the reset, so a refusal leaves the
    // payload as it was. The function takes no lock, so the caller must keep `source` valid during
    // the call; null means the sender is unknown.
    if (!a_variant && !FitsIn<u32>(message.size())) {
        LOG_WARNING(Lib_NpMatching2, "room message of {} bytes refused: beyond the 32-bit length", message.size());
        return nullptr;
    }
    payload.Reset();
    payload.room_message_dst = std::make_unique<OrbisNpMatching2RoomMessageDestination>();
    auto& dst = *payload.room_message_dst;
    // Cleared as raw bytes, so a cast type that sets no target below, or an empty destination
    // list, hands the game zeros.
    std::memset(&dst, 0, sizeof(dst));
    // For destinations 3 and 5, a multicast points to a payload copy of both ids with a count of
    // 2, while a unicast takes only the first, 3. The copy is needed because the span belongs to
    // the caller.
    if (cast_type == kMatching2CastMulticast && !destinations.empty()) {
        payload.room_message_multicast_members.assign(destinations.begin(), destinations.end());
        dst.multicastTarget.memberId = payload.room_message_multicast_members.data();
        dst.multicastTarget.memberIdNum = payload.room_message_multicast_members.size();
    } else if (cast_type == kMatching2CastUnicast && !destinations.empty()) {
        dst.unicastTarget = destinations.front();
    }
    // The callback data points at this copy, so the caller's buffer may go away after the call.
    payload.room_message_data.assign(message.begin(), message.end());
    // An empty message is reported as null with length 0, because data() of an empty vector need
    // not be null.
    const void* msg = payload.room_message_data.empty() ? nullptr : payload.room_message_data.data();

    LOG_INFO(Lib_NpMatching2, "variant={} cast={} dstN={} srcMember={} srcMid={} srcAccount={} srcPlatform={} msg={} "
             "msgLen={}",
             a_variant ? "A" : "regular", cast_type, destinations.size(), source != nullptr,
             source != nullptr ? source->member_id : 0, source != nullptr ? source->account_id : 0,
             source != nullptr ? static_cast<s32>(source->platform) : 0, msg, message.size());
    LOG_DEBUG(Lib_NpMatching2, "room message preview=[{}]",
              HexPreview(payload.room_message_data.data(), payload.room_message_data.size(), kMessagePreviewBytes));

    if (a_variant) {
        payload.room_message_info_a = std::make_unique<OrbisNpMatching2RoomMessageInfoA>();
        auto& info = *payload.room_message_info_a;
        info = {};
        info.filtered = false;
        info.castType = cast_type;
        // With an unknown sender the message is still delivered, with account id, platform and
        // online id left at zero.
        if (source != nullptr) {
            info.srcMember.accountId = source->account_id;
            info.srcMember.platform = source->platform;
            info.srcMemberOnlineId = source->np_id.handle;
        }
        info.dst = &dst;
        info.msg = msg;
        info.msgLen = payload.room_message_data.size();
        LOG_INFO(Lib_NpMatching2,
                 "RoomMessageInfoA: info={} dst={} srcMember={} msg={} msgLen={} account={} platform={} onlineId='{}'",
                 static_cast<const void*>(&info), static_cast<const void*>(info.dst),
                 static_cast<const void*>(&info.srcMember), info.msg, info.msgLen, info.srcMember.accountId,
                 static_cast<s32>(info.srcMember.platform), OnlineIdView(info.srcMemberOnlineId));
        payload.room_message_callback_data = &info;
    } else {
        // The regular record refers to the sender by pointer, so the np id needs storage of its
        // own in the payload. An unknown sender gets a zeroed id, which means srcMember is never
        // null and the log line below can read its handle.
        payload.room_message_src_npid = std::make_unique<OrbisNpId>();
        *payload.room_message_src_npid = source != nullptr ? source->np_id : OrbisNpId{};
        payload.room_message_info = std::make_unique<OrbisNpMatching2RoomMessageInfo>();
        auto& info = *payload.room_message_info;
        info = {};
        info.filtered = false;
        info.castType = cast_type;
        info.dst = &dst;
        info.srcMember = payload.room_message_src_npid.get();
        info.msg = msg;
        // Lossless, since the length check at the top has already refused larger messages for this
        // form.
        info.msgLen = static_cast<u32>(payload.room_message_data.size());
        LOG_DEBUG(Lib_NpMatching2, "Payload: info={} dst={} srcNpId={} msg={} msgLen={} onlineId='{}'",
                  static_cast<const void*>(&info), static_cast<const void*>(info.dst),
                  static_cast<const void*>(info.srcMember), info.msg, info.msgLen,
                  OnlineIdView(info.srcMember->handle));
        payload.room_message_callback_data = &info;
    }
    // Room messages are published through room_message_callback_data, not through the request_data
    // field that the other builders set.
    return payload.room_message_callback_data;
}

} // namespace Libraries::Np::NpMatching2
