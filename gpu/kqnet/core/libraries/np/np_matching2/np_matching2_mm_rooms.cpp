/*
 * Applies the server's room notifications to a context's cached rooms and turns them into
 * callbacks for the game. InstallMmRoomHandlers routes the client's notifications to
 * HandleRoomEvent and HandleRoomMessage, which find the context, work on its cache under the cache
 * lock and build the game's record inside a shared CallbackPayload. That payload travels with the
 * pending event, because the record and the pointers in it refer to its storage. Signaling calls
 * and scheduling are kept outside the cache lock, which comes last in the lock order. Events about
 * rooms or members not in the cache are dropped, except for a kickout.
 */
#include "core/libraries/np/np_matching2/np_matching2_mm_rooms.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/libraries/net/net_helpers.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_matching2/np_matching2_room_builders.h"
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"
#include "core/libraries/np/signaling_handler.h"
#include "pelonet/pelonet_client.h"
#include "pelonet/pelonet_notifications.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpMatching2 {

namespace {

/// A member left: its peer connection is gone.
constexpr s32 kSignalingErrorMemberLeft = static_cast<s32>(0x80550E10);
/// The room ended, or the player was kicked out of it: every peer connection of it is gone.
constexpr s32 kSignalingErrorRoomGone = static_cast<s32>(0x80550E18);

// Contexts of the A entry point receive these events in place of the plain ones.
constexpr std::pair<OrbisNpMatching2Event, OrbisNpMatching2Event> kAVariantRoomEvents[] = {
    {ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_JOINED, ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_JOINED_A},
    {ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_LEFT, ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_LEFT_A},
    {ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_ROOM_MEMBER_DATA_INTERNAL,
     ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_ROOM_MEMBER_DATA_INTERNAL_A},
};

// Translates by table, so an event without an entry passes through unchanged even for an A
// context: MEMBER_LEFT becomes MEMBER_LEFT_A, but ROOM_DESTROYED stays as it is.
OrbisNpMatching2Event DeliveredRoomEvent(OrbisNpMatching2Event event, bool a_variant) {
    if (a_variant) {
        for (const auto& [plain, a] : kAVariantRoomEvents) {
            if (plain == event) {
                return a;
            }
        }
    }
    return event;
}

template <typename Record>
void FillMemberRecord(Record& out, const MemberCache& member, CallbackPayload& payload) {
    // The record stands alone in its event, so the link to a next member ends here.
    out.next = nullptr;
    out.memberId = member.member_id;
    out.teamId = member.team_id;
    out.natType = member.nat_type;
    out.roomGroup = payload.room_groups.empty() ? nullptr : payload.room_groups.data();
}

// The new member as the notification describes it; its attributes carry no update date.
void FillJoinedMember(MemberCache& member, const PeloNet::NotifyRoomEvent& n) {
    // Starts from an empty entry, so a member id that is already cached keeps no attributes or
    // flags from its earlier use.
    member = MemberCache{};
    member.member_id = static_cast<OrbisNpMatching2RoomMemberId>(n.member_id);
    member.team_id = static_cast<OrbisNpMatching2TeamId>(n.member_team_id);
    member.nat_type = static_cast<OrbisNpMatching2NatType>(n.member_nat_type);
    member.group_id = static_cast<OrbisNpMatching2RoomGroupId>(n.member_group_id);
    member.flag_attr = n.member_flag_attr;
    member.join_date = n.member_join_date;
    member.addr = IpStringToAddr(n.member_addr);
    // The port is held in network byte order from here on, and the peer record takes it over
    // unconverted. On a little-endian host 3658 (0x0E4A) is stored as 0x4A0E.
    member.port = Libraries::Net::sceNetHtons(static_cast<u16>(n.member_port));
    CopyOnlineIdText(member.np_id, n.member_npid);
    member.account_id = n.member_account_id;
    member.platform = static_cast<OrbisNpPlatformType>(n.member_platform);
    for (const PeloNet::MatchingBinAttr& attr : n.member_bin_attrs) {
        const auto id = static_cast<OrbisNpMatching2AttributeId>(attr.attr_id);
        // The 0 is the update date. Bins are keyed by attribute id, so if an id came twice the
        // later entry would replace the earlier one.
        member.bins[id] = MemberBinCache{id, 0, attr.data};
    }
}

// Wraps a member record in the update record that adds the event cause. The record comes in
// untyped, as BuildMemberData returns it, so both calls must get the same a_variant; a mismatch
// would compile and reinterpret one layout as the other. The payload owns the result and has to
// outlive its use.
const void* MemberUpdate(CallbackPayload& payload, const void* record, bool a_variant, u32 cause) {
    if (a_variant) {
        payload.room_member_update_a = std::make_unique<OrbisNpMatching2RoomMemberUpdateA>();
        auto& update = *payload.room_member_update_a;
        std::memset(&update, 0, sizeof(update));
        update.roomMemberDataInternal =
            static_cast<OrbisNpMatching2RoomMemberDataInternalA*>(const_cast<void*>(record));
        update.eventCause = static_cast<OrbisNpMatching2EventCause>(cause);
        return &update;
    }
    payload.room_member_update = std::make_unique<OrbisNpMatching2RoomMemberUpdate>();
    auto& update = *payload.room_member_update;
    std::memset(&update, 0, sizeof(update));
    update.roomMemberDataInternal = static_cast<OrbisNpMatching2RoomMemberDataInternal*>(const_cast<void*>(record));
    update.eventCause = static_cast<OrbisNpMatching2EventCause>(cause);
    return &update;
}

// Serves the events that concern the room as a whole: kickout, destruction and change of owner. It
// reads nothing but the notification, so it also works when the room is not cached.
const void* RoomUpdate(CallbackPayload& payload, const PeloNet::NotifyRoomEvent& n) {
    payload.room_update = std::make_unique<OrbisNpMatching2RoomUpdate>();
    auto& update = *payload.room_update;
    std::memset(&update, 0, sizeof(update));
    update.eventCause = static_cast<OrbisNpMatching2EventCause>(n.event_cause);
    update.errorCode = n.error_code;
    return &update;
}

// Writes the change into the cached room first and then builds the record from the cache, so that
// the game sees the state after the change. The caller holds the cache lock; the result points
// into the payload only, never into the room, and so stays usable after the lock is released.
const void* RoomDataUpdate(CallbackPayload& payload, RoomCache& room, const PeloNet::NotifyRoomEvent& n) {
    // Both old values must be read before the assignments below overwrite them, because the update
    // record shows old and new side by side.
    const OrbisNpMatching2FlagAttr prev_flags = room.flags;
    const OrbisNpMatching2RoomPasswordSlotMask prev_mask = room.passwd_slot_mask;
    room.flags = n.flags;
    // A notification without a mask leaves the cached one alone; the previous and the changed mask
    // in the record are then equal.
    if (n.has_passwd_mask) {
        room.passwd_slot_mask = n.passwd_slot_mask;
    }
    payload.room_bin_attrs.reserve(n.bin_attrs.size());
    for (const PeloNet::MatchingBinAttr& attr : n.bin_attrs) {
        const auto id = static_cast<OrbisNpMatching2AttributeId>(attr.attr_id);
        const auto member = static_cast<OrbisNpMatching2RoomMemberId>(attr.update_member_id);
        // The cache gets the attribute with its date and author, while the copy below goes into
        // the payload for this one event.
        room.StoreBinAttrInternal(id, member, attr.update_date, attr.data);
        OrbisNpMatching2RoomBinAttrInternal changed{};
        changed.lastUpdate.tick = attr.update_date;
        changed.memberId = member;
        changed.binAttr.id = id;
        changed.binAttr.data = CopyBinBytes(payload, attr.data);
        changed.binAttr.dataSize = attr.data.size();
        payload.room_bin_attrs.push_back(changed);
    }
    // All groups of the room are listed, not just changed ones: nothing read from the notification
    // here says which group changed.
    payload.room_groups.reserve(room.groups.size());
    for (const auto& [id, group] : room.groups) {
        payload.room_groups.push_back(group);
    }
    // Addresses are taken in a second pass, once the vectors have their final size. An element
    // added after this point could move the storage and leave these pointers, and the ones in the
    // records below, dangling.
    for (auto& group : payload.room_groups) {
        payload.room_group_ptrs.push_back(&group);
    }
    for (auto& attr : payload.room_bin_attrs) {
        payload.room_bin_attr_ptrs.push_back(&attr);
    }

    payload.room_data = std::make_unique<OrbisNpMatching2RoomDataInternal>();
    auto& data = *payload.room_data;
    std::memset(&data, 0, sizeof(data));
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
    data.roomGroup = payload.room_groups.empty() ? nullptr : payload.room_groups.data();
    data.roomGroups = payload.room_groups.size();
    // Only the attributes this notification changed.
    data.internalBinAttr = payload.room_bin_attrs.empty() ? nullptr : payload.room_bin_attrs.data();
    data.internalBinAttrs = payload.room_bin_attrs.size();

    // The changed value is the complete new value, not the bits that differ: flags going from 0x1
    // to 0x3 give chg 0x3 and prev 0x1. Each value gets its own allocation in the payload because
    // the update record holds pointers to them.
    payload.event_chg_flag_attr = std::make_unique<u32>(room.flags);
    payload.event_prev_flag_attr = std::make_unique<u32>(prev_flags);
    payload.event_chg_passwd_slot_mask = std::make_unique<u64>(room.passwd_slot_mask);
    payload.event_prev_passwd_slot_mask = std::make_unique<u64>(prev_mask);

    payload.room_data_internal_update = std::make_unique<OrbisNpMatching2RoomDataInternalUpdate>();
    auto& update = *payload.room_data_internal_update;
    update.chgRoomDataInternal = &data;
    update.chgFlagAttr = payload.event_chg_flag_attr.get();
    update.prevFlagAttr = payload.event_prev_flag_attr.get();
    update.chgRoomPasswordSlotMask = payload.event_chg_passwd_slot_mask.get();
    update.prevRoomPasswordSlotMask = payload.event_prev_passwd_slot_mask.get();
    // The update record takes arrays of pointers, whereas the room record above points at the
    // elements themselves; both lead to the same payload storage.
    update.chgRoomGroup = payload.room_group_ptrs.empty() ? nullptr : payload.room_group_ptrs.data();
    update.chgRoomGroupNum = payload.room_group_ptrs.size();
    update.chgRoomBinAttrInternal = payload.room_bin_attr_ptrs.empty() ? nullptr : payload.room_bin_attr_ptrs.data();
    update.chgRoomBinAttrInternalNum = payload.room_bin_attr_ptrs.size();
    return &update;
}

// Brings the cached member up to date, builds its full record, and then picks out the attributes
// this notification changed. The full record lists each attribute the member has, while the
// pointer list in the update record names just the changed ones. With attributes 1, 2 and 3 cached
// and 2 in the notification, the record holds three entries and the list one.
const void* MemberDataUpdate(CallbackPayload& payload, const RoomCache& room, MemberCache& member,
                             const PeloNet::NotifyRoomEvent& n, bool a_variant) {
    // Needed twice after flag_attr has been overwritten: as the source of the owner bit and as the
    // previous value in the update record.
    const OrbisNpMatching2FlagAttr prev_flags = member.flag_attr;
    member.team_id = static_cast<OrbisNpMatching2TeamId>(n.member_team_id);
    // The owner bit is the cache's own mark (the room-data query finds the owner by it); the
    // server's member flags do not carry it.
    member.flag_attr = n.member_flag_attr | (prev_flags & ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER);
    member.group_id = static_cast<OrbisNpMatching2RoomGroupId>(n.member_group_id);
    // The ids are noted because the merged bins no longer show which entries are new.
    std::vector<OrbisNpMatching2AttributeId> changed;
    changed.reserve(n.member_bin_attrs.size());
    for (const PeloNet::MatchingBinAttr& attr : n.member_bin_attrs) {
        const auto id = static_cast<OrbisNpMatching2AttributeId>(attr.attr_id);
        member.bins[id] = MemberBinCache{id, attr.update_date, attr.data};
        changed.push_back(id);
    }
    // Has to stand between the two loops: it reads the member as updated above, and it fills
    // payload.member_bin_attrs, which the loop below searches.
    const void* record = BuildMemberData(payload, room, member, a_variant);
    payload.event_chg_flag_attr = std::make_unique<u32>(member.flag_attr);
    payload.event_prev_flag_attr = std::make_unique<u32>(prev_flags);
    payload.event_chg_team_id = std::make_unique<u8>(member.team_id);
    for (const OrbisNpMatching2AttributeId id : changed) {
        // The search runs over the payload's copies, not the cached bins, so that the pointers
        // stay good after the lock is released. The vector is not changed again after this, which
        // keeps &*it valid.
        const auto it = std::find_if(payload.member_bin_attrs.begin(), payload.member_bin_attrs.end(),
                                     [id](const auto& attr) { return attr.binAttr.id == id; });
        if (it != payload.member_bin_attrs.end()) {
            payload.member_bin_attr_ptrs.push_back(&*it);
        }
    }
    // With no changed attributes the game gets a null list and a count of 0, as when only the team
    // or the flags changed.
    auto** ptrs = payload.member_bin_attr_ptrs.empty() ? nullptr : payload.member_bin_attr_ptrs.data();
    // Both branches fill the same fields from the same values; only the record types differ, so a
    // field added to one belongs in the other too.
    if (a_variant) {
        payload.room_member_data_internal_update_a = std::make_unique<OrbisNpMatching2RoomMemberDataInternalUpdateA>();
        auto& update = *payload.room_member_data_internal_update_a;
        update.chgRoomMemberDataInternal =
            static_cast<OrbisNpMatching2RoomMemberDataInternalA*>(const_cast<void*>(record));
        update.chgFlagAttr = payload.event_chg_flag_attr.get();
        update.prevFlagAttr = payload.event_prev_flag_attr.get();
        update.chgTeamId = payload.event_chg_team_id.get();
        update.chgRoomMemberBinAttrInternal = ptrs;
        update.chgRoomMemberBinAttrInternalNum = payload.member_bin_attr_ptrs.size();
        return &update;
    }
    payload.room_member_data_internal_update = std::make_unique<OrbisNpMatching2RoomMemberDataInternalUpdate>();
    auto& update = *payload.room_member_data_internal_update;
    update.chgRoomMemberDataInternal = static_cast<OrbisNpMatching2RoomMemberDataInternal*>(const_cast<void*>(record));
    update.chgFlagAttr = payload.event_chg_flag_attr.get();
    update.prevFlagAttr = payload.event_prev_flag_attr.get();
    update.chgTeamId = payload.event_chg_team_id.get();
    update.chgRoomMemberBinAttrInternal = ptrs;
    update.chgRoomMemberBinAttrInternalNum = payload.member_bin_attr_ptrs.size();
    return &update;
}

// The owner mark moves to the new owner; the context learns whether it owns the room now. The
// event carries the room-update record (cause and error), as the other events of the room do.
const void* OwnerUpdate(CallbackPayload& payload, ContextObject& ctx, RoomCache& room,
                        const PeloNet::NotifyRoomEvent& n) {
    const auto new_owner = static_cast<OrbisNpMatching2RoomMemberId>(n.member_id);
    // The mark is cleared on all members before it is set on one, so two members can never hold it
    // at once. If the new owner is not cached, no member holds it afterwards.
    for (auto& [id, member] : room.members) {
        member.flag_attr &= ~ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER;
    }
    if (const auto it = room.members.find(new_owner); it != room.members.end()) {
        it->second.flag_attr |= ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER;
    }
    // The ownership flags change only when the context is in this very room; an event for another
    // cached room moves the mark on its members and nothing more.
    if (ctx.room_id == room.room_id) {
        // A my_member_id of 0 is what ForgetRoom leaves for a context with no place in a room. The
        // check keeps it from matching an owner id of 0 in the notification.
        room.owner = ctx.my_member_id != 0 && ctx.my_member_id == new_owner;
        ctx.is_room_owner = room.owner;
    }
    return RoomUpdate(payload, n);
}

// The room is gone, or the player is out of it: it leaves the cache with its members' peer
// records, and the context its place in it.
void ForgetRoom(Matching2ContextCache& cache, ContextObject& ctx, u64 room_id) {
    if (const auto room = cache.rooms.find(room_id); room != cache.rooms.end()) {
        // Peers are keyed by member id alone, so the room's member list is the only way to tell
        // which ones to remove. It must be walked before the room is erased, as the list goes with
        // it.
        for (const auto& [id, member] : room->second.members) {
            cache.peers.erase(id);
        }
        cache.rooms.erase(room);
    }
    // A context that has since entered another room keeps its place there.
    if (ctx.room_id == room_id) {
        ctx.room_id = 0;
        ctx.my_member_id = 0;
        ctx.is_room_owner = false;
    }
}

// Queues the event to fire at once. data must point into payload: payload_owner is what keeps the
// record alive until the event has been handled, and context_owner does the same for the context.
// Moving the shared_ptr does not move the payload, so data stays valid.
void ScheduleRoomEvent(const std::shared_ptr<ContextObject>& ctx, u64 room_id, OrbisNpMatching2Event event,
                       const void* data, std::shared_ptr<CallbackPayload> payload) {
    PendingEvent pending;
    pending.type = PendingEvent::Type::ROOM_EVENT_CB;
    pending.ctx_id = ctx->ctx_id;
    pending.context_owner = ctx;
    pending.fire_at = std::chrono::steady_clock::now();
    pending.room_id = room_id;
    pending.room_event = event;
    pending.room_event_data = data;
    pending.payload_owner = std::move(payload);
    ScheduleEvent(std::move(pending));
}

} // namespace

// The lambdas capture nothing, so they depend on no object's lifetime; the handlers look the
// context up anew for each notification.
void InstallMmRoomHandlers(PeloNet::PeloNetClient& client) {
    client.onRoomEvent = [](const PeloNet::NotifyRoomEvent& n) { HandleRoomEvent(n); };
    client.onRoomMessage = [](const PeloNet::NotifyRoomMessage& n) { HandleRoomMessage(n); };
}

// Builds the member's full record in the payload, in the layout a_variant selects. It clears and
// refills the payload's group and attribute vectors, so a second call on the same payload breaks
// the pointers of the first record. The caller holds the cache lock while room and member are
// read.
const void* BuildMemberData(CallbackPayload& payload, const RoomCache& room, const MemberCache& member,
                            bool a_variant) {
    payload.room_groups.clear();
    // Group 0 means that the member is in no group. That and a group id the room does not know
    // both leave the vector empty, which gives the record a null roomGroup.
    if (member.group_id != 0) {
        if (const auto it = room.groups.find(member.group_id); it != room.groups.end()) {
            payload.room_groups.push_back(it->second);
        }
    }
    payload.member_bin_attrs.clear();
    payload.member_bin_attrs.reserve(member.bins.size());
    for (const auto& [id, bin] : member.bins) {
        OrbisNpMatching2RoomMemberBinAttrInternal attr{};
        attr.lastUpdate.tick = bin.update_date;
        attr.binAttr.id = bin.id;
        attr.binAttr.data = CopyBinBytes(payload, bin.data);
        attr.binAttr.dataSize = bin.data.size();
        payload.member_bin_attrs.push_back(attr);
    }
    // Taken only after the loop, when the vector has stopped growing; null when the member has no
    // attributes.
    auto* attrs = payload.member_bin_attrs.empty() ? nullptr : payload.member_bin_attrs.data();
    // The A record identifies the member by account id, platform and online id, the plain one by
    // its npId. The flags, join date and attribute fields carry the same values under different
    // names.
    if (a_variant) {
        payload.event_member_a = std::make_unique<OrbisNpMatching2RoomMemberDataInternalA>();
        auto& record = *payload.event_member_a;
        std::memset(&record, 0, sizeof(record));
        FillMemberRecord(record, member, payload);
        record.flags = member.flag_attr;
        record.joinDateTicks.tick = member.join_date;
        record.user.accountId = member.account_id;
        record.user.platform = member.platform;
        // Copies just the leading bytes of np_id, as many as an online id has, and so relies on
        // np_id beginning with the online id.
        std::memcpy(&record.onlineId, &member.np_id, sizeof(record.onlineId));
        record.roomMemberInternalBinAttr = attrs;
        record.roomMemberInternalBinAttrs = payload.member_bin_attrs.size();
        return &record;
    }
    payload.event_member = std::make_unique<OrbisNpMatching2RoomMemberDataInternal>();
    auto& record = *payload.event_member;
    std::memset(&record, 0, sizeof(record));
    FillMemberRecord(record, member, payload);
    record.flagAttr = member.flag_attr;
    record.joinDate = member.join_date;
    record.npId = member.np_id;
    record.roomMemberBinAttrInternal = attrs;
    record.roomMemberBinAttrInternalNum = payload.member_bin_attrs.size();
    return &record;
}

// Runs in three steps whose order matters: peer connections of a lost room are declared dead, the
// cache is changed and the record built under the lock, and the events are queued once the lock is
// gone. A case that cannot find its room or member leaves data null, which drops the event.
void HandleRoomEvent(const PeloNet::NotifyRoomEvent& n) {
    const auto ctx_id = static_cast<u16>(n.ctx_id);
    const auto event = static_cast<OrbisNpMatching2Event>(n.event);
    // Holding the shared_ptr keeps the context alive to the end of the function, even if it is
    // removed from the manager meanwhile.
    const std::shared_ptr<ContextObject> ctx = NpHandler::GetInstance().GetMatching2ContextManager().Get(ctx_id);
    if (ctx == nullptr) {
        LOG_WARNING(Lib_NpMatching2, "no context {}; room {} event {:#x} dropped", n.ctx_id,
                    n.room_id, n.event);
        return;
    }
    const bool a_variant = ctx->a_variant;
    if (event == ORBIS_NP_MATCHING2_ROOM_EVENT_ROOM_DESTROYED || event == ORBIS_NP_MATCHING2_ROOM_EVENT_KICKEDOUT) {
        // Outside the cache lock: closing the room's transports takes the signaling mutex, which
        // comes before a cache's.
        QueueMatching2DeadForRoomPeers(*ctx, n.room_id, kSignalingErrorRoomGone);
    }
    auto payload = std::make_shared<CallbackPayload>();
    // Doubles as the result flag: it stays null unless a case below has built a record.
    const void* data = nullptr;
    // The member who left; its DEAD is queued after the cache is released (queueing asks the
    // context table, whose lock comes before a cache's) and before the room event.
    std::optional<OrbisNpMatching2RoomMemberId> dead_member;
    {
        // The lock lasts to the end of this block. The room and member pointers found here lead
        // into the cache, so they must not be used beyond it; what is needed later is carried out
        // in data and dead_member.
        auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx_id);
        const auto room_it = cache->rooms.find(n.room_id);
        RoomCache* room = room_it == cache->rooms.end() ? nullptr : &room_it->second;
        const auto member_id = static_cast<OrbisNpMatching2RoomMemberId>(n.member_id);
        MemberCache* member = nullptr;
        if (room != nullptr) {
            const auto it = room->members.find(member_id);
            member = it == room->members.end() ? nullptr : &it->second;
        }
        switch (event) {
        case ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_JOINED: {
            if (room == nullptr) {
                break;
            }
            // Creates the entry, or reuses the one already there if the same id joins again;
            // FillJoinedMember resets it in either case.
            MemberCache& joined = room->members[member_id];
            FillJoinedMember(joined, n);
            PeerInfo peer;
            peer.addr = joined.addr;
            peer.port = joined.port;
            peer.member_id = member_id;
            CopyOnlineIdText(peer.online_id, n.member_npid);
            // Stored before StartMatching2 runs at the end of the function, so the newcomer's
            // address is in the cache by then.
            cache->peers[member_id] = peer;
            // The inner call runs first and makes the member record, which the outer one wraps;
            // both get the same a_variant.
            data = MemberUpdate(*payload, BuildMemberData(*payload, *room, joined, a_variant), a_variant,
                                n.event_cause);
            break;
        }
        case ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_LEFT:
            if (member == nullptr) {
                break;
            }
            // The record must be built before the erase below, which destroys the entry that
            // member points to.
            data = MemberUpdate(*payload, BuildMemberData(*payload, *room, *member, a_variant), a_variant,
                                n.event_cause);
            // Set only for a member who was cached, so a repeated notice about the same departure
            // queues no second DEAD.
            dead_member = member_id;
            room->members.erase(member_id);
            cache->peers.erase(member_id);
            break;
        case ORBIS_NP_MATCHING2_ROOM_EVENT_KICKEDOUT:
            // Out of the room as if it had ended (its peers heard DEAD above), so a later join
            // connects only to the new room's members. The game hears it also for a room no
            // longer cached.
            data = RoomUpdate(*payload, n);
            // Does nothing to the cache if the room is already gone, but still resets the context
            // if it is recorded as being in that room.
            ForgetRoom(*cache, *ctx, n.room_id);
            break;
        case ORBIS_NP_MATCHING2_ROOM_EVENT_ROOM_DESTROYED:
            // Unlike a kickout, the end of a room that is not cached is not passed on to the game.
            if (room == nullptr) {
                break;
            }
            data = RoomUpdate(*payload, n);
            ForgetRoom(*cache, *ctx, n.room_id);
            break;
        case ORBIS_NP_MATCHING2_ROOM_EVENT_ROOM_OWNER_CHANGED:
            if (room != nullptr) {
                data = OwnerUpdate(*payload, *ctx, *room, n);
            }
            break;
        case ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_ROOM_DATA_INTERNAL:
            if (room != nullptr) {
                data = RoomDataUpdate(*payload, *room, n);
            }
            break;
        case ORBIS_NP_MATCHING2_ROOM_EVENT_UPDATED_ROOM_MEMBER_DATA_INTERNAL:
            // A member can be found only in a cached room, so this one check also covers the use
            // of *room below.
            if (member != nullptr) {
                data = MemberDataUpdate(*payload, *room, *member, n, a_variant);
            }
            break;
        // Leaves the function from inside the block: the lock is released, the cache has not been
        // changed and nothing is queued.
        default:
            LOG_WARNING(Lib_NpMatching2, "unhandled room event {:#x}", n.event);
            return;
        }
    }
    if (data == nullptr) {
        LOG_DEBUG(Lib_NpMatching2, "ctx={} room={} event={:#x} member={}: not cached; dropped",
                  ctx_id, n.room_id, n.event, n.member_id);
        return;
    }
    LOG_DEBUG(Lib_NpMatching2, "RoomEvent ctx={} room={} event={:#x} cause={}", ctx_id, n.room_id, n.event,
              n.event_cause);
    // Queued ahead of the room event, so the connection's end comes before the notice that the
    // member left.
    if (dead_member) {
        QueueMatching2SignalingEvent(*ctx, n.room_id, *dead_member, ORBIS_NP_MATCHING2_SIGNALING_EVENT_DEAD,
                                     kSignalingErrorMemberLeft);
    }
    // The switch above works on plain event codes; the A code is put in only here, on the way to
    // the game.
    ScheduleRoomEvent(ctx, n.room_id, DeliveredRoomEvent(event, a_variant), data, std::move(payload));
    // Comes after the block because signaling must not start under the cache lock, and after the
    // join event has been queued.
    if (event == ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_JOINED) {
        SignalingHandler::StartMatching2(*ctx);
    }
}

// Passes a room message on to the game. It only reads the cache, to describe the sender, and so
// unlike a room event a message is not dropped when its room or sender is not cached.
void HandleRoomMessage(const PeloNet::NotifyRoomMessage& n) {
    const auto ctx_id = static_cast<u16>(n.ctx_id);
    const std::shared_ptr<ContextObject> ctx = NpHandler::GetInstance().GetMatching2ContextManager().Get(ctx_id);
    if (ctx == nullptr) {
        LOG_WARNING(Lib_NpMatching2, "no context {}; message of room {} from member {} dropped",
                    n.ctx_id, n.room_id, n.src_member_id);
        return;
    }
    const auto src_id = static_cast<OrbisNpMatching2RoomMemberId>(n.src_member_id);
    MemberCache source;
    bool cached = false;
    {
        auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx_id);
        if (const auto room = cache->rooms.find(n.room_id); room != cache->rooms.end()) {
            if (const auto member = room->second.members.find(src_id); member != room->second.members.end()) {
                // A copy, not a pointer, since the entry may change or vanish once the lock is
                // released and the payload is built after that.
                source = member->second;
                cached = true;
            }
        }
    }
    // Falls back on the identity in the notification: online id, account id, platform and member
    // id. Team, group and attributes are not filled in for such a sender.
    if (!cached) {
        CopyOnlineIdText(source.np_id, n.src_npid);
        source.account_id = n.src_account_id;
        source.platform = static_cast<OrbisNpPlatformType>(n.src_platform);
        source.member_id = src_id;
    }
    std::vector<u16> destinations;
    destinations.reserve(n.dst_member_ids.size());
    // Ids arrive as 32-bit values and are narrowed to 16 bits; order and count are kept.
    for (const u32 id : n.dst_member_ids) {
        destinations.push_back(static_cast<u16>(id));
    }
    auto payload = std::make_shared<CallbackPayload>();
    const void* data = BuildRoomMessagePayload(*payload, ctx->a_variant, static_cast<OrbisNpMatching2CastType>(n.cast_type),
                                               destinations, &source, n.msg);
    // A null result means that no record could be built for this message, so there is nothing to
    // hand to the game and the event is not queued.
    if (data == nullptr) {
        LOG_WARNING(Lib_NpMatching2, "ctx={} room={} message of {} bytes dropped", ctx_id,
                    n.room_id, n.msg.size());
        return;
    }
    // Filled here rather than through ScheduleRoomEvent because a message has its own event type
    // and fields: the sender's id, a message event code and message_data.
    PendingEvent pending;
    pending.type = PendingEvent::Type::ROOM_MESSAGE_CB;
    pending.ctx_id = ctx_id;
    pending.context_owner = ctx;
    pending.fire_at = std::chrono::steady_clock::now();
    pending.room_id = n.room_id;
    pending.src_member_id = src_id;
    // The code and the layout built by BuildRoomMessagePayload both follow ctx->a_variant; they
    // have to match for the game to read the record correctly.
    pending.msg_event = ctx->a_variant ? ORBIS_NP_MATCHING2_ROOM_MSG_EVENT_MESSAGE_A : ORBIS_NP_MATCHING2_ROOM_MSG_EVENT_MESSAGE;
    pending.message_data = data;
    // Hands over ownership so that message_data stays valid until the callback has run.
    pending.payload_owner = std::move(payload);
    ScheduleEvent(std::move(pending));
}

} // namespace Libraries::Np::NpMatching2
