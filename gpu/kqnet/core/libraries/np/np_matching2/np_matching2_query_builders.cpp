/*
 * Turns the server's replies to world, room, member and user queries into the guest records a
 * request callback reads, in a plain and an A form for all but worlds. A builder resets the
 * payload, fills the record lists, then creates the response that points at them and publishes it
 * as `request_data`. Room replies are first counted and range-checked, which can refuse the whole
 * reply with null before the payload is touched. The returned pointer belongs to the payload, and
 * records point into its shared lists, so those lists must not grow past what was reserved.
 */
#include "core/libraries/np/np_matching2/np_matching2_query_builders.h"

#include <optional>
#include <type_traits>

#include "core/libraries/np/np_matching2/np_matching2_builder_util.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "pelonet/pelonet.pb.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpMatching2 {

namespace {

using ExternalRooms = google::protobuf::RepeatedPtrField<pelonet::MatchingRoomDataExternal>;

// What the external room records of one reply point into, counted in the pass that also checks
// that every room's counts fit their 16-bit guest fields.
struct ExternalRoomTotals {
    std::size_t groups = 0;
    // Attributes and groups of all rooms share one list per kind, so these are sums over the
    // reply, not per-room maxima.
    std::size_t int_attrs = 0;
    std::size_t bin_attrs = 0;
    // Only rooms with a non-empty owner name count. The A records hold their owner inline, so for
    // them this number only sizes a reservation.
    std::size_t owners = 0;
};

// Returns no value as soon as one room has a count that does not fit, so one bad room refuses the
// entire reply. An empty reply is not a refusal: it yields totals of zero.
std::optional<ExternalRoomTotals> CountExternalRooms(const ExternalRooms& rooms) {
    ExternalRoomTotals totals;
    for (const auto& room : rooms) {
        // The fill pass narrows these six counts with plain casts. A `max_slot` of 65535 passes;
        // 65536 would become 0 there, so it has to be stopped here. A further 16-bit field filled
        // by a cast needs its check added to this condition.
        if (!FitsIn<u16>(room.max_slot()) || !FitsIn<u16>(room.cur_members()) || !FitsIn<u16>(room.public_slots()) ||
            !FitsIn<u16>(room.private_slots()) || !FitsIn<u16>(room.open_public_slots()) ||
            !FitsIn<u16>(room.open_private_slots())) {
            LOG_WARNING(Lib_NpMatching2, "room list refused: room {} has counts beyond 16 bits", room.room_id());
            return std::nullopt;
        }
        totals.groups += static_cast<std::size_t>(room.groups_size());
        totals.int_attrs += static_cast<std::size_t>(room.external_search_int_attrs_size());
        // Searchable and ordinary binary attributes end up in the same `ext_bin_attrs` list, hence
        // one sum: a room with 2 searchable and 1 ordinary attribute adds 3.
        totals.bin_attrs += static_cast<std::size_t>(room.external_search_bin_attrs_size()) +
                            static_cast<std::size_t>(room.external_bin_attrs_size());
        // This must stay the same condition as the one that appends an owner in
        // `FillExternalRooms`; with fewer counted than appended, the list could reallocate and
        // leave earlier `ownerNpId` pointers dangling.
        totals.owners += room.owner_npid().empty() ? 0 : 1;
    }
    return totals;
}

// Sized once, so pointers taken into these lists stay valid while later rooms are added.
void ReserveExternalRoomPayloadStorage(CallbackPayload& payload, const ExternalRoomTotals& totals) {
    // Has to run after the payload's Reset, which replaces the lists and their reserved capacity,
    // and before the first room is filled.
    payload.ext_room_groups.reserve(totals.groups);
    payload.ext_int_attrs.reserve(totals.int_attrs);
    payload.ext_bin_attrs.reserve(totals.bin_attrs);
    payload.ext_owner_npids.reserve(totals.owners);
}

// Selects the debug lines of the fill pass: `None` silences them, `SearchA` uses the A labels and
// adds the owner, and the other two print the same plain form.
enum class RoomLog { None, Search, SearchA, ExternalList };

// One list of binary attributes into `ext_bin_attrs`: the first appended record and the count.
void AppendExternalBinAttrs(CallbackPayload& payload, const google::protobuf::RepeatedPtrField<pelonet::MatchingBinAttr>& attrs,
                            OrbisNpMatching2BinAttr*& first, u64& count, bool log, const char* label) {
    // The count is written even for an empty list, so a room without attributes gets the pair of
    // null and 0 rather than a pointer to another room's records.
    count = static_cast<u64>(attrs.size());
    first = nullptr;
    if (attrs.empty()) {
        return;
    }
    // The position is remembered as an index because the first record does not exist yet. If room
    // 0 has 2 searchable and 1 ordinary attribute, its calls start at 0 and 2, and the next room's
    // first call starts at 3.
    const std::size_t start = payload.ext_bin_attrs.size();
    for (int i = 0; i < attrs.size(); ++i) {
        const auto& attr = attrs.Get(i);
        if (log) {
            LOG_DEBUG(Lib_NpMatching2, "    {}[{}] id={:#x} size={} data={}", label, i, attr.attr_id(),
                      attr.data().size(), HexPreview(attr.data().data(), attr.data().size(), kAttrPreviewBytes));
        }
        auto& record = payload.ext_bin_attrs.emplace_back();
        record = {};
        FillBinAttr(payload, record, attr);
    }
    // Stays valid during later calls only because the reservation covers both attribute kinds of
    // all rooms.
    first = &payload.ext_bin_attrs[start];
}

// Fills one record per room, in reply order, and appends what it points to onto the payload's
// shared lists. The caller must have passed the reply through `CountExternalRooms` and reserved
// the totals: the casts below are unchecked, and the pointers taken here rely on the lists not
// reallocating.
template <typename Record>
void FillExternalRooms(CallbackPayload& payload, std::vector<Record>& records, const ExternalRooms& rooms,
                       RoomLog log) {
    // Decided at compile time because the two record types have different owner fields; the branch
    // for the other type would not compile.
    constexpr bool kA = std::is_same_v<Record, OrbisNpMatching2RoomDataExternalA>;
    // The level is asked once per reply, so without debug logging the loops skip the formatting
    // and the hex previews of attribute data.
    const bool logging = log != RoomLog::None && Common::Log::ShouldLog(spdlog::level::debug);
    const bool a_names = log == RoomLog::SearchA;
    // Final length at once: the records are written by index, and no later append can move them
    // after `LinkList` has run.
    records.resize(static_cast<std::size_t>(rooms.size()));
    for (int i = 0; i < rooms.size(); ++i) {
        const auto& room = rooms.Get(i);
        Record& out = records[static_cast<std::size_t>(i)];
        // Groups and integer attributes are only assigned when present, so this clearing is what
        // gives a room without them null pointers and zero counts.
        out = {};
        out.maxSlot = static_cast<u16>(room.max_slot());
        out.curMembers = static_cast<u16>(room.cur_members());
        out.flags = room.flags();
        out.serverId = static_cast<OrbisNpMatching2ServerId>(room.server_id());
        out.worldId = room.world_id();
        out.lobbyId = room.lobby_id();
        out.roomId = room.room_id();
        out.passwdSlotMask = room.passwd_slot_mask();
        out.joinedSlotMask = room.joined_slot_mask();
        out.publicSlots = static_cast<u16>(room.public_slots());
        out.privateSlots = static_cast<u16>(room.private_slots());
        out.openPublicSlots = static_cast<u16>(room.open_public_slots());
        out.openPrivateSlots = static_cast<u16>(room.open_private_slots());
        if constexpr (kA) {
            out.owner.accountId = room.owner_account_id();
            out.owner.platform = static_cast<OrbisNpPlatformType>(room.owner_platform());
            CopyOnlineIdText(out.ownerOnlineId, room.owner_npid());
        } else if (!room.owner_npid().empty()) {
            auto& owner = payload.ext_owner_npids.emplace_back();
            CopyOnlineIdText(owner, room.owner_npid());
            // Points into `ext_owner_npids`, which was reserved for exactly the rooms that reach
            // this branch.
            out.ownerNpId = &owner;
        }
        if (logging) {
            if (a_names) {
                LOG_DEBUG(Lib_NpMatching2,
                          "  roomA[{}] id={} max={} cur={} public/open={}/{} private/open={}/{} flags={:#x} groups={} "
                          "searchInt={} searchBin={} extBin={} owner='{}' account={} platform={}",
                          i, room.room_id(), room.max_slot(), room.cur_members(), room.public_slots(),
                          room.open_public_slots(), room.private_slots(), room.open_private_slots(), room.flags(),
                          room.groups_size(), room.external_search_int_attrs_size(),
                          room.external_search_bin_attrs_size(), room.external_bin_attrs_size(), room.owner_npid(),
                          room.owner_account_id(), room.owner_platform());
            } else {
                LOG_DEBUG(Lib_NpMatching2,
                          "  room[{}] id={} max={} cur={} public/open={}/{} private/open={}/{} flags={:#x} groups={} "
                          "searchInt={} searchBin={} extBin={}",
                          i, room.room_id(), room.max_slot(), room.cur_members(), room.public_slots(),
                          room.open_public_slots(), room.private_slots(), room.open_private_slots(), room.flags(),
                          room.groups_size(), room.external_search_int_attrs_size(),
                          room.external_search_bin_attrs_size(), room.external_bin_attrs_size());
            }
        }

        if (!room.groups().empty()) {
            // Start of this room's run in the shared list. With groups of 2, 0 and 3 in three
            // rooms, the first run starts at 0, the second room is skipped with a null pointer,
            // and the third starts at 2.
            const std::size_t start = payload.ext_room_groups.size();
            for (const auto& group : room.groups()) {
                auto& info = payload.ext_room_groups.emplace_back();
                info = {};
                info.id = static_cast<OrbisNpMatching2RoomGroupId>(group.group_id());
                info.hasPasswd = group.has_passwd();
                info.slots = group.slot_count();
                info.groupMembers = group.num_members();
            }
            // The pointer and the count together mark the run; the records behind it belong to the
            // following rooms, so a reader has to stop at `roomGroups`.
            out.roomGroup = &payload.ext_room_groups[start];
            out.roomGroups = static_cast<u64>(room.groups_size());
        }

        if (!room.external_search_int_attrs().empty()) {
            const std::size_t start = payload.ext_int_attrs.size();
            for (int k = 0; k < room.external_search_int_attrs_size(); ++k) {
                const auto& attr = room.external_search_int_attrs(k);
                if (logging) {
                    LOG_DEBUG(Lib_NpMatching2, "    {}[{}] id={:#x} value={}", a_names ? "searchIntA" : "searchInt", k,
                              attr.attr_id(), attr.attr_value());
                }
                auto& record = payload.ext_int_attrs.emplace_back();
                record = {};
                record.id = static_cast<OrbisNpMatching2AttributeId>(attr.attr_id());
                record.num = attr.attr_value();
            }
            // Same scheme as the groups: the start index becomes a pointer once the run is
            // complete, and the reservation keeps it valid for the rooms that follow.
            out.externalSearchIntAttr = &payload.ext_int_attrs[start];
            out.externalSearchIntAttrs = static_cast<u64>(room.external_search_int_attrs_size());
        }

        // The searchable run goes in first and the ordinary run directly behind it. Each call
        // returns its own start and count, so the two stay separate for the reader.
        AppendExternalBinAttrs(payload, room.external_search_bin_attrs(), out.externalSearchBinAttr,
                               out.externalSearchBinAttrs, logging, a_names ? "searchBinA" : "searchBin");
        AppendExternalBinAttrs(payload, room.external_bin_attrs(), out.externalBinAttr, out.externalBinAttrs, logging,
                               a_names ? "extBinA" : "extBin");
    }
    // Runs last, when the list has its final length and the per-record clearing is over; an
    // earlier call would have anything it wrote into the records wiped by that clearing.
    LinkList(records);
}

// Needs no payload, unlike the room and user passes: ids are stored inside the record, so there is
// no shared list to reserve and no pointer to keep valid.
template <typename Record>
void FillExternalMembers(std::vector<Record>& records,
                         const google::protobuf::RepeatedPtrField<pelonet::MatchingRoomMemberDataExternal>& members) {
    records.resize(static_cast<std::size_t>(members.size()));
    for (int i = 0; i < members.size(); ++i) {
        const auto& member = members.Get(i);
        Record& out = records[static_cast<std::size_t>(i)];
        out = {};
        // The A record identifies a member by account and platform and carries the online id
        // beside them; the plain record has only the `npId`, so account and platform are dropped.
        if constexpr (std::is_same_v<Record, OrbisNpMatching2RoomMemberDataExternalA>) {
            out.user.accountId = member.account_id();
            out.user.platform = static_cast<OrbisNpPlatformType>(member.platform());
            CopyOnlineIdText(out.onlineId, member.npid());
        } else {
            CopyOnlineIdText(out.npId, member.npid());
        }
        out.joinDate.tick = member.join_date();
        out.role = static_cast<OrbisNpMatching2Role>(member.role());
    }
    LinkList(records);
}

// Does its own counting and reserving, so callers only have to reset the payload first. It has no
// range check and cannot refuse a reply.
template <typename Record>
void FillUsers(CallbackPayload& payload, std::vector<Record>& records, const pelonet::GetUserInfoListReply& reply) {
    std::size_t total = 0;
    for (const auto& user : reply.users()) {
        total += static_cast<std::size_t>(user.user_bin_attrs_size());
    }
    // Must cover all users before the first pointer is taken. With 2, 0 and 3 attributes this
    // reserves 5; the runs start at 0 and 2, and the middle user keeps null and 0.
    payload.user_bin_attrs.reserve(total);
    records.resize(static_cast<std::size_t>(reply.users_size()));
    for (int i = 0; i < reply.users_size(); ++i) {
        const auto& user = reply.users(i);
        Record& out = records[static_cast<std::size_t>(i)];
        out = {};
        if constexpr (std::is_same_v<Record, OrbisNpMatching2UserInfoA>) {
            out.user.accountId = user.account_id();
            out.user.platform = static_cast<OrbisNpPlatformType>(user.platform());
            CopyOnlineIdText(out.userOnlineId, user.npid());
        } else {
            CopyOnlineIdText(out.npId, user.npid());
        }
        if (!user.user_bin_attrs().empty()) {
            const std::size_t start = payload.user_bin_attrs.size();
            for (const auto& attr : user.user_bin_attrs()) {
                auto& record = payload.user_bin_attrs.emplace_back();
                record = {};
                FillBinAttr(payload, record, attr);
            }
            // Taken after the user's run is complete, through the start index, and kept valid by
            // the reservation above.
            out.userBinAttr = &payload.user_bin_attrs[start];
            out.userBinAttrNum = static_cast<u64>(user.user_bin_attrs_size());
        }
    }
    LinkList(records);
}

} // namespace

// Worlds point to no attributes or ids, so one list and the response make up the whole answer. The
// context is not used, and a reply without worlds still gives a response, with `worldNum` 0.
OrbisNpMatching2GetWorldInfoListResponse* BuildGetWorldInfoListPayload(const ContextObject&, CallbackPayload& payload,
                                                                       const pelonet::GetWorldInfoListReply& reply) {
    // Drops whatever an earlier build left, so pointers from that build end here.
    payload.Reset();
    payload.world_list.resize(static_cast<std::size_t>(reply.worlds_size()));
    for (int i = 0; i < reply.worlds_size(); ++i) {
        const auto& world = reply.worlds(i);
        auto& out = payload.world_list[static_cast<std::size_t>(i)];
        out = {};
        out.worldId = world.world_id();
        out.lobbiesNum = world.lobbies_num();
        out.maxLobbyMembersNum = world.max_lobby_members();
        out.lobbyMembersNum = world.lobby_members_num();
        out.roomsNum = world.rooms_num();
        out.roomMembersNum = world.room_members_num();
    }
    LinkList(payload.world_list);
    payload.world_info_response = std::make_unique<OrbisNpMatching2GetWorldInfoListResponse>();
    auto& response = *payload.world_info_response;
    response = {};
    response.world = FirstOrNull(payload.world_list);
    response.worldNum = payload.world_list.size();
    // The response is a heap allocation of its own, so this pointer survives a move of the
    // payload; Reset clears both together.
    payload.request_data = &response;
    return &response;
}

// Null means the reply was refused, and `request_data` must then not be taken as this reply's
// answer: the payload still holds what it held before.
OrbisNpMatching2SearchRoomResponse* BuildSearchRoomPayload(const ContextObject&, CallbackPayload& payload,
                                                           const pelonet::SearchRoomReply& reply) {
    // Counted before the Reset below, which is why a refusal leaves the payload unchanged.
    const auto totals = CountExternalRooms(reply.rooms());
    if (!totals) {
        return nullptr;
    }
    payload.Reset();
    LOG_INFO(Lib_NpMatching2, "Search response rooms={}", reply.rooms_size());
    ReserveExternalRoomPayloadStorage(payload, *totals);
    FillExternalRooms(payload, payload.room_data_external, reply.rooms(), RoomLog::Search);
    payload.search_room_response = std::make_unique<OrbisNpMatching2SearchRoomResponse>();
    auto& response = *payload.search_room_response;
    response = {};
    // The range comes from the server as sent and is not compared with the number of rooms in the
    // reply; this response has no separate room count.
    response.range.start = reply.range_start();
    response.range.total = reply.range_total();
    response.range.results = reply.range_result();
    response.roomDataExt = FirstOrNull(payload.room_data_external);
    payload.request_data = &response;
    return &response;
}

// Same steps and same refusal as the plain search, but into the A list, with owners stored in the
// records instead of in `ext_owner_npids`.
OrbisNpMatching2SearchRoomResponseA* BuildSearchRoomPayloadA(const ContextObject&, CallbackPayload& payload,
                                                             const pelonet::SearchRoomReply& reply) {
    const auto totals = CountExternalRooms(reply.rooms());
    if (!totals) {
        return nullptr;
    }
    payload.Reset();
    LOG_INFO(Lib_NpMatching2, "Search response rooms={} range start={} total={} results={}", reply.rooms_size(),
             reply.range_start(), reply.range_total(), reply.range_result());
    ReserveExternalRoomPayloadStorage(payload, *totals);
    FillExternalRooms(payload, payload.room_data_external_a, reply.rooms(), RoomLog::SearchA);
    payload.search_room_response_a = std::make_unique<OrbisNpMatching2SearchRoomResponseA>();
    auto& response = *payload.search_room_response_a;
    response = {};
    response.range.start = reply.range_start();
    response.range.total = reply.range_total();
    response.range.results = reply.range_result();
    response.roomDataExt = FirstOrNull(payload.room_data_external_a);
    payload.request_data = &response;
    return &response;
}

// Shares the `room_data_external` list with the plain search, so one payload can hold only one of
// the two answers at a time.
OrbisNpMatching2GetRoomDataExternalListResponse* BuildGetRoomDataExternalListPayload(
    const ContextObject&, CallbackPayload& payload, const pelonet::GetRoomDataExternalListReply& reply) {
    const auto totals = CountExternalRooms(reply.rooms());
    if (!totals) {
        return nullptr;
    }
    payload.Reset();
    LOG_INFO(Lib_NpMatching2, "getRoomDataExternalList response rooms={}", reply.rooms_size());
    ReserveExternalRoomPayloadStorage(payload, *totals);
    FillExternalRooms(payload, payload.room_data_external, reply.rooms(), RoomLog::ExternalList);
    payload.room_data_external_list_response = std::make_unique<OrbisNpMatching2GetRoomDataExternalListResponse>();
    auto& response = *payload.room_data_external_list_response;
    response = {};
    response.roomDataExternal = FirstOrNull(payload.room_data_external);
    // Taken from the filled list, so the count always matches the records behind the pointer;
    // unlike a search answer, there is no range.
    response.roomDataExternalNum = payload.room_data_external.size();
    payload.request_data = &response;
    return &response;
}

OrbisNpMatching2GetRoomDataExternalListResponseA* BuildGetRoomDataExternalListPayloadA(
    const ContextObject&, CallbackPayload& payload, const pelonet::GetRoomDataExternalListReply& reply) {
    const auto totals = CountExternalRooms(reply.rooms());
    if (!totals) {
        return nullptr;
    }
    payload.Reset();
    ReserveExternalRoomPayloadStorage(payload, *totals);
    // `None` keeps this variant free of per-room debug lines, whatever the log level; a refused
    // reply is still logged by the counting pass.
    FillExternalRooms(payload, payload.room_data_external_a, reply.rooms(), RoomLog::None);
    payload.room_data_external_list_response_a =
        std::make_unique<OrbisNpMatching2GetRoomDataExternalListResponseA>();
    auto& response = *payload.room_data_external_list_response_a;
    response = {};
    response.roomDataExternal = FirstOrNull(payload.room_data_external_a);
    response.roomDataExternalNum = payload.room_data_external_a.size();
    payload.request_data = &response;
    return &response;
}

// Has no refusal path: the result is never null, and an empty member list gives a response with a
// count of 0.
OrbisNpMatching2GetRoomMemberDataExternalListResponse* BuildGetRoomMemberDataExternalListPayload(
    const ContextObject&, CallbackPayload& payload, const pelonet::GetRoomMemberDataExternalListReply& reply) {
    payload.Reset();
    FillExternalMembers(payload.member_data_external, reply.members());
    payload.room_member_data_external_list_response =
        std::make_unique<OrbisNpMatching2GetRoomMemberDataExternalListResponse>();
    auto& response = *payload.room_member_data_external_list_response;
    response = {};
    response.roomMemberDataExternal = FirstOrNull(payload.member_data_external);
    response.roomMemberDataExternalNum = payload.member_data_external.size();
    payload.request_data = &response;
    return &response;
}

// Differs from the plain form only in the record type, which makes `FillExternalMembers` keep the
// account and platform.
OrbisNpMatching2GetRoomMemberDataExternalListResponseA* BuildGetRoomMemberDataExternalListPayloadA(
    const ContextObject&, CallbackPayload& payload, const pelonet::GetRoomMemberDataExternalListReply& reply) {
    payload.Reset();
    FillExternalMembers(payload.member_data_external_a, reply.members());
    payload.room_member_data_external_list_response_a =
        std::make_unique<OrbisNpMatching2GetRoomMemberDataExternalListResponseA>();
    auto& response = *payload.room_member_data_external_list_response_a;
    response = {};
    response.roomMemberDataExternal = FirstOrNull(payload.member_data_external_a);
    response.roomMemberDataExternalNum = payload.member_data_external_a.size();
    payload.request_data = &response;
    return &response;
}

OrbisNpMatching2GetUserInfoListResponse* BuildGetUserInfoListPayload(const ContextObject&, CallbackPayload& payload,
                                                                     const pelonet::GetUserInfoListReply& reply) {
    payload.Reset();
    // The Reset has to come first, since this call reserves and fills `user_bin_attrs` as well as
    // the user list.
    FillUsers(payload, payload.user_info, reply);
    payload.user_info_list_response = std::make_unique<OrbisNpMatching2GetUserInfoListResponse>();
    auto& response = *payload.user_info_list_response;
    response = {};
    response.userInfo = FirstOrNull(payload.user_info);
    response.userInfoNum = payload.user_info.size();
    payload.request_data = &response;
    return &response;
}

// Uses its own record list but the same `user_bin_attrs` as the plain form, so a payload serves
// one of the two forms per build.
OrbisNpMatching2GetUserInfoListResponseA* BuildGetUserInfoListPayloadA(const ContextObject&, CallbackPayload& payload,
                                                                       const pelonet::GetUserInfoListReply& reply) {
    payload.Reset();
    FillUsers(payload, payload.user_info_a, reply);
    payload.user_info_list_response_a = std::make_unique<OrbisNpMatching2GetUserInfoListResponseA>();
    auto& response = *payload.user_info_list_response_a;
    response = {};
    response.userInfo = FirstOrNull(payload.user_info_a);
    response.userInfoNum = payload.user_info_a.size();
    payload.request_data = &response;
    return &response;
}

} // namespace Libraries::Np::NpMatching2
