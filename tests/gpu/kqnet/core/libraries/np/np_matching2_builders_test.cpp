// The matching2 payload builders on replies written as protobuf text and encoded by protoc itself:
// the guest records they return, field by field through the layouts, what create/join and leave
// leave in the room cache, the plain and A forms side by side, the edge cases as one table, and a
// walk of every pointer of every record returned.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_ipv4_text.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_matching2/np_matching2_query_builders.h"
#include "core/libraries/np/np_matching2/np_matching2_room_builders.h"
#include "np_matching2_walker.h"
#include "np_protoc.h"
#include "pelonet/pelonet.pb.h"

namespace np_matching2_builders {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
using Matching2Walk::PayloadWalker;

// Builds a message from protobuf text by way of its wire form: protoc turns the text into bytes
// and the generated class parses them, so a builder is given a message that was decoded just as a
// received one would be. A parse failure is only an EXPECT, so the half-filled message is still
// returned and the failure shows the text that caused it.
template <typename Message>
Message Encode(const std::string& text) {
    Message message;
    std::string type = message.GetTypeName();
    // GetTypeName gives the package-qualified name, so "pelonet.SearchRoomReply" becomes
    // "SearchRoomReply". A name without a dot would pass through whole, because npos + 1 wraps to
    // 0.
    type = type.substr(type.find('.') + 1);
    const std::string bytes = NpHandlerTest::ProtocEncode(type, text);
    EXPECT_TRUE(message.ParseFromString(bytes)) << text;
    return message;
}

// The length is bounded by the array, because an id of 16 characters fills data completely and its
// terminator sits in the separate term field. A plain strlen would have to rely on that field
// being zero, which is something the tests check for themselves.
std::string Id(const OrbisNpOnlineId& id) {
    return std::string(id.data, strnlen(id.data, sizeof(id.data)));
}

// A null pointer gives an empty string whatever the size says. That lets an empty attribute
// compare equal to "", but it also hides the difference between null and a pointer to nothing, so
// tests that care check the pointer separately.
std::string Bytes(const void* data, u64 size) {
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

// Looks at raw bytes, so padding and pointers inside a struct must be zero too. Some callers pass
// the summed size of two neighbouring fields to cover both in one go. A size of 0 counts as all
// zero.
bool AllZero(const void* p, std::size_t size) {
    const auto* bytes = static_cast<const u8*>(p);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Puts every error of the walk in the failure message, one per line. It is an EXPECT, so the rest
// of the calling test still runs.
void ExpectWalkOk(const PayloadWalker& walker) {
    EXPECT_TRUE(walker.Ok()) << fmt::format("{}", fmt::join(walker.Errors(), "\n"));
}

// ---- Create/join replies ----

// Member i (0-based) of a room of `n`: id i + 1, eight attributes (the last one empty), group
// (i % 3) + 1. Member 1 carries the owner flag whatever `owner_member_id` says.
std::string MemberNpid(int i) {
    // Member 0 gets 20 characters, four more than an online id holds, so each reply made here also
    // exercises the cut to 16. The others, such as "player03", are short enough to survive whole.
    return i == 0 ? "abcdefghijklmnopqrst" : fmt::format("player{:02}", i);
}
std::string AttrBytes(int i, int k) {
    // The payload names its member and attribute and grows by one x per attribute, so that a
    // mixed-up pointer or size shows at once: member 2, attribute 1 is "m2a1-x" and attribute 3 is
    // "m2a3-xxx". Attribute 7 is empty to cover the null data case in each member.
    return k == 7 ? std::string() : fmt::format("m{}a{}-{}", i, k, std::string(static_cast<std::size_t>(k), 'x'));
}
u32 OwnerMemberId(int n) {
    // With one member the owner id is 9, which no member has, so the owner pointer must come out
    // null. Otherwise it is the last member, who is not the one carrying the owner flag, so the
    // two sources of ownership can be told apart.
    return n == 1 ? 9 : static_cast<u32>(n);
}

// Writes a reply with n members in which several values are meant not to fit or not to match: a
// server id wider than 16 bits, a label of 12 bytes, has_label without a label and a label without
// has_label, and an attribute without data. ExpectRoom, ExpectMember and ExpectCacheHoldsOnly
// repeat these values, so a change here has to be made there as well. Doubled braces are literal
// braces for fmt.
std::string CreateJoinText(int n, u64 room_id = 0x1122334455ull, u32 me = 1) {
    std::string text = fmt::format(R"(room_data {{
  public_slots: 12 private_slots: 4 open_public_slots: 7 open_private_slots: 3 max_slot: 16
  server_id: 0x10005 world_id: 2 lobby_id: 3 room_id: {} passwd_slot_mask: 0x30 joined_slot_mask: 0xffff
  flags: 0x400
  groups {{ group_id: 1 has_passwd: true has_label: true label: "ABCDEFGHIJKL" slot_count: 8 num_members: 2 }}
  groups {{ group_id: 2 has_label: true slot_count: 4 num_members: 1 }}
  groups {{ group_id: 3 has_label: false label: "xy" slot_count: 4 }}
  bin_attrs_internal {{ attr_id: 0x4c data: "\336\255" update_date: 77 update_member_id: 1 }}
  bin_attrs_internal {{ attr_id: 0x4d update_date: 78 update_member_id: 2 }}
}}
me_member_id: {} owner_member_id: {}
)",
                                   room_id, me, OwnerMemberId(n));
    for (int i = 0; i < n; ++i) {
        text += fmt::format(R"(members {{
  npid: "{}" member_id: {} team_id: {} is_owner: {} join_date: {} nat_type: 2 flag_attr: {}
  addr: "10.0.{}.{}" port: {} group_id: {} account_id: {} platform: 3
)",
                            MemberNpid(i), i + 1, i % 4, i == 0 ? "true" : "false", 1000 + i, 0x10 + i, i / 200,
                            i % 200 + 1, 3658 + i, i % 3 + 1, 9000 + i);
        // The ids run from 0x50 to 0x57 and the update dates from 500 to 507, so the id alone
        // tells which k an attribute was made from.
        for (int k = 0; k < 8; ++k) {
            text += fmt::format("  bin_attrs_internal {{ attr_id: {} data: \"{}\" update_date: {} }}\n", 0x50 + k,
                                AttrBytes(i, k), 500 + k);
        }
        text += "}\n";
    }
    return text;
}

// One handler and one context per test, so no room or peer is carried over from another test. The
// create/join, leave and cache query builders take both, while the list builders need only a
// context.
struct Fixture {
    NpHandler handler;
    ContextObject ctx;
    Fixture() {
        // Cache() finds the cache by this id, so it has to be set before the first use of either.
        ctx.ctx_id = 1;
    }
    Matching2ContextCache& Cache() {
        // The object LockMatching2Cache returns lives only until the end of this statement, while
        // the reference goes on to the caller. This suits tests in which a single thread uses the
        // handler; the threaded test keeps the returned object in a local instead.
        return *handler.LockMatching2Cache(ctx.ctx_id);
    }
};

// Checks one member record of either form against the values CreateJoinText wrote for index i. The
// room is passed in because the member's group must point into that room's own group array. An
// ASSERT in here ends this helper only, and the caller goes on with the next member.
template <typename Member>
void ExpectMember(const Member& m, int i, const OrbisNpMatching2RoomDataInternal& room) {
    SCOPED_TRACE(fmt::format("member {}", i));
    EXPECT_EQ(m.memberId, i + 1);
    EXPECT_EQ(m.teamId, i % 4);
    EXPECT_EQ(m.natType, 2);
    // The owner flag of member 0 arrives as is_owner and has to be merged into the top bit of the
    // flags: member 0 reads 0x80000010, member 3 plain 0x13.
    const u32 owner_bit = i == 0 ? 0x80000000u : 0;
    // The two forms name their fields differently, so the branch for the other type must be
    // discarded at compile time; an ordinary if would not compile.
    if constexpr (std::is_same_v<Member, OrbisNpMatching2RoomMemberDataInternal>) {
        EXPECT_EQ(m.joinDate, 1000u + i);
        EXPECT_EQ(Id(m.npId.handle), MemberNpid(i).substr(0, 16));
        EXPECT_EQ(m.npId.handle.term, 0);
        // One range covers opt and reserved together, which relies on reserved following opt
        // directly in the layout.
        EXPECT_TRUE(AllZero(m.npId.opt, sizeof(m.npId.opt) + sizeof(m.npId.reserved)));
        EXPECT_EQ(m.flagAttr, (0x10u + i) | owner_bit);
        ASSERT_EQ(m.roomMemberBinAttrInternalNum, 8u);
        for (int k = 0; k < 8; ++k) {
            const auto& a = m.roomMemberBinAttrInternal[k];
            EXPECT_EQ(a.lastUpdate.tick, 500u + k);
            EXPECT_EQ(a.binAttr.id, 0x50 + k);
            EXPECT_EQ(Bytes(a.binAttr.data, a.binAttr.dataSize), AttrBytes(i, k));
        }
        // Bytes turns null into an empty string, so the loop above would accept a non-null pointer
        // of size 0. This line pins the null.
        EXPECT_EQ(m.roomMemberBinAttrInternal[7].binAttr.data, nullptr);
    } else {
        EXPECT_EQ(m.joinDateTicks.tick, 1000u + i);
        EXPECT_EQ(m.user.accountId, 9000u + i);
        EXPECT_EQ(m.user.platform, OrbisNpPlatformType::PS4);
        EXPECT_EQ(Id(m.onlineId), MemberNpid(i).substr(0, 16));
        EXPECT_EQ(m.onlineId.term, 0);
        EXPECT_EQ(m.flags, (0x10u + i) | owner_bit);
        ASSERT_EQ(m.roomMemberInternalBinAttrs, 8u);
        for (int k = 0; k < 8; ++k) {
            const auto& a = m.roomMemberInternalBinAttr[k];
            EXPECT_EQ(a.binAttr.id, 0x50 + k);
            EXPECT_EQ(Bytes(a.binAttr.data, a.binAttr.dataSize), AttrBytes(i, k));
        }
    }
    ASSERT_NE(m.roomGroup, nullptr);
    // The address is compared, not the content: a member shares the room's group record instead of
    // having a copy. Group ids are i % 3 + 1 and stand in id order, so member index 4 has group id
    // 2, found at index 1.
    EXPECT_EQ(m.roomGroup, &room.roomGroup[i % 3]);
}

// Serves both a record built from a reply and one built from the cache. The memberId of the room
// attributes is left out for that reason: it is 1 and 2 after a join but 0 from a cache query, so
// each caller checks its own value.
void ExpectRoom(const OrbisNpMatching2RoomDataInternal& room, u64 room_id) {
    EXPECT_EQ(room.publicSlots, 12);
    EXPECT_EQ(room.privateSlots, 4);
    EXPECT_EQ(room.openPublicSlots, 7);
    EXPECT_EQ(room.openPrivateSlots, 3);
    EXPECT_EQ(room.maxSlot, 16);
    // 0x10005 & 0xffff is 5.
    EXPECT_EQ(room.serverId, 5) << "cut to 16 bits";
    EXPECT_EQ(room.worldId, 2u);
    EXPECT_EQ(room.lobbyId, 3u);
    EXPECT_EQ(room.roomId, room_id);
    EXPECT_EQ(room.passwdSlotMask, 0x30u);
    EXPECT_EQ(room.joinedSlotMask, 0xffffu);
    EXPECT_EQ(room.flags, 0x400u);
    ASSERT_EQ(room.roomGroups, 3u);
    const auto& g1 = room.roomGroup[0];
    EXPECT_EQ(g1.id, 1);
    EXPECT_TRUE(g1.hasPasswd);
    EXPECT_TRUE(g1.hasLabel);
    // The label fills all 8 bytes and has no terminator, so the string is built with an explicit
    // length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g1.label.data), 8), "ABCDEFGH") << "label cut to 8 bytes";
    EXPECT_EQ(g1.slots, 8u);
    EXPECT_EQ(g1.groupMembers, 2u);
    EXPECT_TRUE(room.roomGroup[1].hasLabel) << "hasLabel comes from the reply, not the label";
    EXPECT_TRUE(AllZero(room.roomGroup[1].label.data, 8));
    EXPECT_FALSE(room.roomGroup[2].hasLabel);
    // This group has a label but has_label is false. The bytes are copied all the same, so the
    // flag and the label are independent in both directions.
    EXPECT_EQ(room.roomGroup[2].label.data[0], 'x');
    ASSERT_EQ(room.internalBinAttrs, 2u);
    EXPECT_EQ(room.internalBinAttr[0].binAttr.id, 0x4c);
    // The reply text holds the octal escapes \336\255 inside a raw string, so protoc is the one
    // that decodes them, to the bytes 0xde 0xad.
    EXPECT_EQ(Bytes(room.internalBinAttr[0].binAttr.data, room.internalBinAttr[0].binAttr.dataSize), "\xde\xad");
    EXPECT_EQ(room.internalBinAttr[0].lastUpdate.tick, 77u);
    EXPECT_EQ(room.internalBinAttr[1].binAttr.data, nullptr);
    EXPECT_EQ(room.internalBinAttr[1].binAttr.dataSize, 0u);
}

// Checks that the cache has this room and no other, with a peer for each member except the caller.
// It assumes that the caller is member 1 and that the text came from CreateJoinText, so it does
// not suit a reply made with another me_member_id.
void ExpectCacheHoldsOnly(Fixture& f, u64 room_id, int n) {
    auto& cache = f.Cache();
    ASSERT_EQ(cache.rooms.size(), 1u);
    ASSERT_EQ(cache.rooms.count(room_id), 1u);
    const RoomCache& room = cache.rooms.at(room_id);
    EXPECT_EQ(room.members.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(room.max_slot, 16);
    EXPECT_EQ(room.signaling_type, ORBIS_NP_MATCHING2_SIGNALING_TYPE_MESH);
    EXPECT_EQ(room.groups.size(), 3u);
    EXPECT_EQ(room.bin_attrs_internal.size(), 2u);
    EXPECT_EQ(cache.peers.size(), static_cast<std::size_t>(n - 1));
    // Starts at 1 to skip the caller, whose member id is 1 and who must not be among the peers.
    for (int i = 1; i < n; ++i) {
        const auto id = static_cast<u16>(i + 1);
        ASSERT_EQ(cache.peers.count(id), 1u) << id;
        const PeerInfo& peer = cache.peers.at(id);
        const u8 expect[4] = {10, 0, static_cast<u8>(i / 200), static_cast<u8>(i % 200 + 1)};
        EXPECT_EQ(std::memcmp(&peer.addr, expect, 4), 0);
        EXPECT_EQ(peer.port, htons(static_cast<u16>(3658 + i)));
        EXPECT_EQ(Id(peer.online_id), MemberNpid(i));
        EXPECT_EQ(peer.conn_id, 0);
        const MemberCache& m = room.members.at(id);
        EXPECT_EQ(m.bins.size(), 8u);
        EXPECT_EQ(m.flag_attr, 0x10u + i);
        EXPECT_EQ(m.addr, peer.addr);
    }
    EXPECT_EQ(cache.peers.count(1), 0u) << "never a peer for oneself";
    EXPECT_EQ(room.members.at(1).flag_attr, 0x10u | ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER)
        << "the member flagged owner keeps the bit in the cache";
}

// The parameter is the number of members in the reply.
class CreateJoinMembers : public testing::TestWithParam<int> {};

// Runs the same encoded reply through both forms and then checks the record, the context and the
// cache. The two forms differ in the record only, so the checks after the branch are shared.
TEST_P(CreateJoinMembers, RecordsHoldTheReplysValuesAndTheCacheHoldsExactlyTheNewRoom) {
    const int n = GetParam();
    const auto reply = Encode<pelonet::CreateJoinRoomResponse>(CreateJoinText(n));
    // Each form starts from a fresh Fixture. With a shared one, the second pass would find the
    // room already cached by the first and could pass without storing anything.
    for (const bool a_form : {false, true}) {
        SCOPED_TRACE(a_form ? "A form" : "plain form");
        Fixture f;
        CallbackPayload payload;
        const OrbisNpMatching2RoomDataInternal* room = nullptr;
        // The member list of either form: n members in reply order, the first one the caller.
        const auto ExpectMembers = [n](const auto* r, const OrbisNpMatching2RoomDataInternal& in_room) {
            // This ASSERT leaves the lambda only. It stands before the walk because the later
            // lines index the array by n.
            ASSERT_EQ(r->members.membersNum, static_cast<u64>(n));
            int i = 0;
            // The members are an array and a linked list at once. Walking by next and counting
            // with i shows that the links visit n records in reply order; the pointer comparisons
            // below then rely on the same records being contiguous.
            for (auto* m = r->members.members; m != nullptr; m = m->next, ++i) {
                ExpectMember(*m, i, in_room);
            }
            EXPECT_EQ(i, n);
            EXPECT_EQ(r->members.me, &r->members.members[0]);
            // The owner pointer follows owner_member_id, not the member carrying the owner flag.
            EXPECT_EQ(r->members.owner, n == 1 ? nullptr : &r->members.members[n - 1]);
        };
        if (!a_form) {
            auto* r = BuildCreateJoinRoomPayload(f.handler, f.ctx, payload, reply);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(payload.request_data, r);
            room = r->roomData;
            ASSERT_NE(room, nullptr);
            ExpectRoom(*room, 0x1122334455ull);
            // Only a record built from the reply carries who last updated an attribute, so this is
            // checked here and not in ExpectRoom.
            EXPECT_EQ(room->internalBinAttr[0].memberId, 1);
            EXPECT_EQ(room->internalBinAttr[1].memberId, 2);
            ExpectMembers(r, *room);
            // The walker is given the payload that owns the memory, so it can tell whether each
            // pointer reached from the record stays inside it.
            PayloadWalker walker(payload);
            walker.CreateJoin(r);
            ExpectWalkOk(walker);
        } else {
            auto* r = BuildCreateJoinRoomPayloadA(f.handler, f.ctx, payload, reply);
            ASSERT_NE(r, nullptr);
            room = r->roomData;
            ASSERT_NE(room, nullptr);
            ExpectRoom(*room, 0x1122334455ull);
            ExpectMembers(r, *room);
            PayloadWalker walker(payload);
            walker.CreateJoinA(r);
            ExpectWalkOk(walker);
        }
        EXPECT_EQ(f.ctx.room_id, 0x1122334455ull);
        EXPECT_EQ(f.ctx.my_member_id, 1);
        // The caller is member 1, whereas owner_member_id is 9, 4 or 16 for the three sizes. The
        // context stays a non-owner even though member 1 carries the owner flag.
        EXPECT_EQ(f.ctx.is_room_owner, false);
        ExpectCacheHoldsOnly(f, 0x1122334455ull, n);
    }
}

// One member covers the owner id that matches nobody, four make the groups wrap round so that two
// members share group 1, and sixteen fill the room up to its max_slot.
INSTANTIATE_TEST_SUITE_P(Matching2Builders, CreateJoinMembers, testing::Values(1, 4, 16));

// Both rooms use overlapping member ids, so stale peers cannot be spotted by a missing id alone.
// The first join leaves peers 2 to 16; had they been kept, 3 and 5 to 16 would still be there
// after the second join, in which the caller is member 3 of 4.
TEST(Matching2Builders, JoiningASecondRoomDropsTheFirstRoomAndItsPeers) {
    Fixture f;
    CallbackPayload payload;
    ASSERT_NE(BuildCreateJoinRoomPayload(f.handler, f.ctx, payload, Encode<pelonet::CreateJoinRoomResponse>(
                                                                           CreateJoinText(16, 100))),
              nullptr);
    ASSERT_EQ(f.Cache().peers.size(), 15u);
    CallbackPayload second;
    ASSERT_NE(BuildCreateJoinRoomPayload(f.handler, f.ctx, second,
                                         Encode<pelonet::CreateJoinRoomResponse>(CreateJoinText(4, 200, 3))),
              nullptr);
    EXPECT_EQ(f.ctx.room_id, 200u);
    EXPECT_EQ(f.ctx.my_member_id, 3);
    auto& cache = f.Cache();
    ASSERT_EQ(cache.rooms.size(), 1u);
    EXPECT_EQ(cache.rooms.count(200), 1u);
    std::vector<u16> peers;
    for (const auto& [id, peer] : cache.peers) {
        peers.push_back(id);
    }
    // Comparing with a sorted vector relies on the peers being iterated in ascending id order.
    EXPECT_EQ(peers, (std::vector<u16>{1, 2, 4})) << "the new room's members other than oneself";
}

// A first, valid join supplies state that could be damaged. Each refused build must then return
// null and leave the payload, the context and the cache as that join left them, so the range check
// has to come before any write.
TEST(Matching2Builders, AReplyWhoseSlotCountsDoNotFitIsRefusedAndChangesNothing) {
    Fixture f;
    CallbackPayload payload;
    ASSERT_NE(BuildCreateJoinRoomPayload(f.handler, f.ctx, payload,
                                         Encode<pelonet::CreateJoinRoomResponse>(CreateJoinText(4, 100))),
              nullptr);
    // Kept as a bare address for comparison and never read through.
    const void* before = payload.request_data;
    // 65537 would be written as 1 beside a room of 65537 slots.
    std::string text = CreateJoinText(2, 300);
    // The 12 is the length of "max_slot: 16". The text must keep that exact wording, since replace
    // throws when find comes back with npos.
    text.replace(text.find("max_slot: 16"), 12, "max_slot: 65537");
    const auto reply = Encode<pelonet::CreateJoinRoomResponse>(text);
    EXPECT_EQ(BuildCreateJoinRoomPayload(f.handler, f.ctx, payload, reply), nullptr);
    EXPECT_EQ(BuildCreateJoinRoomPayloadA(f.handler, f.ctx, payload, reply), nullptr);
    EXPECT_EQ(payload.request_data, before) << "payload untouched";
    EXPECT_EQ(f.ctx.room_id, 100u);
    EXPECT_EQ(f.Cache().rooms.count(100), 1u);
    EXPECT_EQ(f.Cache().peers.size(), 3u);

    // max_slot is small here, so the refusal has to come from cur_members: 70000 is above 65535,
    // the most that 16 bits hold. The same text serves both message types because each has a rooms
    // field with these names.
    std::string search = "rooms { room_id: 1 cur_members: 70000 max_slot: 4 }";
    const auto rooms = Encode<pelonet::SearchRoomReply>(search);
    EXPECT_EQ(BuildSearchRoomPayload(f.ctx, payload, rooms), nullptr);
    EXPECT_EQ(BuildSearchRoomPayloadA(f.ctx, payload, rooms), nullptr);
    const auto list = Encode<pelonet::GetRoomDataExternalListReply>(search);
    EXPECT_EQ(BuildGetRoomDataExternalListPayload(f.ctx, payload, list), nullptr);
    EXPECT_EQ(BuildGetRoomDataExternalListPayloadA(f.ctx, payload, list), nullptr);
    // One check after all the refusals is enough, as a builder that had started on its record
    // would have moved this pointer.
    EXPECT_EQ(payload.request_data, before);
}

// A leave reply always gets its record here, but the context and cache are cleared only if the
// room id in the reply is the one the context is in. The foreign room comes first so that the
// joined state is still there to be preserved.
TEST(Matching2Builders, LeaveEmptiesOnlyTheContextsOwnRoom) {
    Fixture f;
    CallbackPayload payload;
    ASSERT_NE(BuildCreateJoinRoomPayload(f.handler, f.ctx, payload,
                                         Encode<pelonet::CreateJoinRoomResponse>(CreateJoinText(4, 100))),
              nullptr);
    CallbackPayload leave;
    auto* other = BuildLeaveRoomPayload(f.handler, f.ctx, leave, Encode<pelonet::LeaveRoomReply>("room_id: 55"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->roomId, 55u);
    EXPECT_EQ(leave.request_data, other);
    EXPECT_EQ(f.ctx.room_id, 100u);
    EXPECT_EQ(f.ctx.my_member_id, 1);
    EXPECT_EQ(f.Cache().rooms.size(), 1u);
    // Three peers, the four members less the caller.
    EXPECT_EQ(f.Cache().peers.size(), 3u);

    // The same payload is used again, so the record for room 55 must not be read after this call.
    auto* own = BuildLeaveRoomPayload(f.handler, f.ctx, leave, Encode<pelonet::LeaveRoomReply>("room_id: 100"));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->roomId, 100u);
    PayloadWalker walker(leave);
    walker.Leave(own);
    ExpectWalkOk(walker);
    EXPECT_EQ(f.ctx.room_id, 0u);
    EXPECT_EQ(f.ctx.my_member_id, 0);
    EXPECT_FALSE(f.ctx.is_room_owner);
    EXPECT_TRUE(f.Cache().rooms.empty());
    EXPECT_TRUE(f.Cache().peers.empty());
}

// With room_data missing, the builder still has to supply a room record, because the guest follows
// roomData without being told that it is absent. The single member is both caller and owner, which
// is the one case here where is_room_owner becomes true.
TEST(Matching2Builders, AnAbsentRoomReadsAsAllZeroAndTheOwnerOfTheRoomIsMarked) {
    Fixture f;
    CallbackPayload payload;
    const auto reply = Encode<pelonet::CreateJoinRoomResponse>(
        R"(members { npid: "solo" member_id: 7 addr: "1.2.3.4" port: 1 } me_member_id: 7 owner_member_id: 7)");
    ASSERT_FALSE(reply.has_room_data());
    auto* r = BuildCreateJoinRoomPayload(f.handler, f.ctx, payload, reply);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(AllZero(r->roomData, sizeof(*r->roomData)));
    EXPECT_EQ(r->members.owner, r->members.me);
    EXPECT_TRUE(f.ctx.is_room_owner);
    // The absent room has room id 0, and that is the key it is cached under.
    EXPECT_TRUE(f.Cache().rooms.at(0).owner);
    EXPECT_TRUE(f.Cache().peers.empty());
}

// These queries send nothing and are answered from what the join left in the cache. The payload of
// the join is a different object from those of the queries, so the walker would report a pointer
// that still led into it.
TEST(Matching2Builders, LocalRoomAndMemberQueriesCopyTheCacheIntoThePayload) {
    Fixture f;
    CallbackPayload joined;
    ASSERT_NE(BuildCreateJoinRoomPayload(f.handler, f.ctx, joined,
                                         Encode<pelonet::CreateJoinRoomResponse>(CreateJoinText(4, 100, 2))),
              nullptr);
    CallbackPayload payload;
    // The miss comes first, while the payload is still new, so a null request_data proves that
    // nothing was written.
    EXPECT_EQ(BuildGetRoomDataInternalPayload(f.handler, f.ctx, payload, 999), nullptr);
    EXPECT_EQ(payload.request_data, nullptr) << "a miss leaves the payload as it was";
    auto* r = BuildGetRoomDataInternalPayload(f.handler, f.ctx, payload, 100);
    ASSERT_NE(r, nullptr);
    ExpectRoom(*r->roomData, 100);
    EXPECT_EQ(r->roomData->internalBinAttr[0].memberId, 0) << "not kept by the cache";
    ASSERT_EQ(r->members.membersNum, 4u);
    // The caller joined as member 2, which is index 1 in the list.
    EXPECT_EQ(r->members.me, &r->members.members[1]);
    // The join reply named member 4 as owner_member_id, yet the query answers member 1. The cache
    // query goes by the owner bit in the cached member flags, unlike the record built straight
    // from a reply.
    EXPECT_EQ(r->members.owner, &r->members.members[0]) << "the member flagged owner";
    EXPECT_EQ(Id(r->members.members[0].npId.handle), "abcdefghijklmnop");
    PayloadWalker walker(payload);
    walker.CreateJoin(r);
    ExpectWalkOk(walker);

    // Three different outcomes in the order requested: 0x51 exists with data, 0x99 is not an
    // attribute of the member, and 0x57 exists but is empty. The answer keeps one record for each
    // request, including the one that is not found.
    const u16 wanted[] = {0x51, 0x99, 0x57};
    OrbisNpMatching2GetRoomMemberDataInternalRequest request{};
    request.roomId = 100;
    request.memberId = 3;
    request.attrId = wanted;
    request.attrIdNum = 3;
    CallbackPayload member;
    // The builder returns an untyped pointer, and the type behind it depends on ctx.a_variant. The
    // cast must agree with that flag, which is still false here.
    auto* m = static_cast<const OrbisNpMatching2GetRoomMemberDataInternalResponse*>(
        BuildGetRoomMemberDataInternalPayload(f.handler, f.ctx, member, request));
    ASSERT_NE(m, nullptr);
    const auto& record = *m->roomMemberDataInternal;
    EXPECT_EQ(record.memberId, 3);
    ASSERT_NE(record.roomGroup, nullptr);
    // Member 3 has index 2, so its group id is 2 % 3 + 1 = 3. In this answer the group has to be
    // reachable without a room record beside it.
    EXPECT_EQ(record.roomGroup->id, 3);
    ASSERT_EQ(record.roomMemberBinAttrInternalNum, 3u);
    EXPECT_EQ(Bytes(record.roomMemberBinAttrInternal[0].binAttr.data, record.roomMemberBinAttrInternal[0].binAttr.dataSize),
              AttrBytes(2, 1));
    EXPECT_EQ(record.roomMemberBinAttrInternal[2].binAttr.data, nullptr) << "an empty attribute";
    PayloadWalker member_walker(member);
    member_walker.MemberInternal(m);
    ExpectWalkOk(member_walker);

    // From here on the same builder answers with the A record, so the cast below changes with it.
    f.ctx.a_variant = true;
    // A count of 0 asks for all attributes, even though attrId still points to the three ids.
    request.attrIdNum = 0;
    auto* a = static_cast<const OrbisNpMatching2GetRoomMemberDataInternalResponseA*>(
        BuildGetRoomMemberDataInternalPayload(f.handler, f.ctx, member, request));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->roomMemberDataInternal->user.accountId, 9002u);
    EXPECT_EQ(Id(a->roomMemberDataInternal->onlineId), "player02");
    EXPECT_EQ(a->roomMemberDataInternal->roomMemberInternalBinAttrs, 8u) << "every cached attribute";
    PayloadWalker a_walker(member);
    a_walker.MemberInternalA(a);
    ExpectWalkOk(a_walker);
    request.memberId = 77;
    EXPECT_EQ(BuildGetRoomMemberDataInternalPayload(f.handler, f.ctx, member, request), nullptr);
}

// One thread replaces the room again and again while the other queries both ids. The caller is
// member 3 in one room and 16 in the other, so a mix shows: the new room 200 with the old id 3
// would name the wrong member, and room 100 with id 16 would find none.
TEST(Matching2BuildersThreads, AQueryNeverSeesARoomHalfReplacedByAJoin) {
    Fixture f;
    const auto small = Encode<pelonet::CreateJoinRoomResponse>(CreateJoinText(4, 100, 3));
    const auto large = Encode<pelonet::CreateJoinRoomResponse>(CreateJoinText(16, 200, 16));
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread reader{[&] {
        // The reply thread: joins alternate between the two rooms, at least 300 of them and until
        // the queries have seen a room 100 times (a loaded machine may run this thread alone for a
        // while); the last join is into the small room.
        CallbackPayload payload;
        // An odd i keeps the loop going, so it can end only at an even i, after an odd one has
        // joined the small room. With enough queries seen, i = 300 stops it and 299 was the last
        // join. If seen is still too low at 300, joins 300 and 301 both run before the next chance
        // to stop.
        for (int i = 0; i < 300 || seen < 100 || i % 2 == 1; ++i) {
            BuildCreateJoinRoomPayload(f.handler, f.ctx, payload, i % 2 == 0 ? large : small);
        }
        // Set after the last join, so the query loop keeps raising seen for as long as this thread
        // is waiting for it.
        done = true;
    }};
    CallbackPayload payload;
    while (!done) {
        // At most one of the two rooms is cached at a time, so a null for the other is normal and
        // is not counted.
        for (const u64 room : {u64{100}, u64{200}}) {
            if (const auto* r = BuildGetRoomDataInternalPayload(f.handler, f.ctx, payload, room)) {
                ++seen;
                EXPECT_EQ(r->members.membersNum, room == 100 ? 4u : 16u);
                EXPECT_EQ(r->roomData->roomId, room);
                ASSERT_NE(r->members.me, nullptr) << "the context's member id belongs to the room seen";
                EXPECT_EQ(r->members.me->memberId, room == 100 ? 3 : 16);
            }
        }
    }
    reader.join();
    // Guards against a run in which each query missed and nothing was compared.
    EXPECT_GE(seen, 100);
    auto cache = f.handler.LockMatching2Cache(f.ctx.ctx_id);
    EXPECT_EQ(cache->rooms.size(), 1u);
    // The last join was into the four-member room, which leaves three peers.
    EXPECT_EQ(cache->peers.size(), 3u);
}

// ---- Member addresses ----

TEST(Matching2Builders, DottedAddressesAreParsedStrictly) {
    struct Case {
        const char* text;
        u32 expected;  // bytes in memory a, b, c, d
    };
    const auto nbo = [](u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; };
    // A refused text gives 0. Leading zeros are read as decimal, so "001" is 1, while an octet
    // above 255, a wrong number of parts, an empty part, a trailing space, a sign or a number too
    // long for an integer refuses the whole address.
    const Case cases[] = {
        {"10.0.0.1", nbo(10, 0, 0, 1)},   {"255.255.255.255", nbo(255, 255, 255, 255)},
        {"1.2.3.4", nbo(1, 2, 3, 4)},      {"001.2.3.4", nbo(1, 2, 3, 4)},
        {"300.1.2.3", 0},                  {"256.1.1.1", 0},
        {"1.2.3", 0},                      {"1.2.3.4.5", 0},
        {"1..2.3", 0},                     {"", 0},
        {"1.2.3.4 ", 0},                   {"a.b.c.d", 0},
        {"-1.2.3.4", 0},                   {"1.2.3.99999999999999999999", 0},
        {".1.2.3", 0},                     {"1.2.3.", 0},
        {"::1", 0},                        {"example.org", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseIpv4Nbo(c.text), c.expected) << c.text;
    }
    const u32 parsed = ParseIpv4Nbo("10.0.0.1");
    // Ties the table to the platform's byte order, since nbo and the parser could otherwise share
    // the same mistake.
    EXPECT_EQ(parsed, inet_addr("10.0.0.1")) << "the host's own parser agrees";

    // A member whose address is refused is stored as unknown rather than with a wrapped octet.
    Fixture f;
    // Members 2 and 3 are peers because the caller is member 1. A refused address does not drop
    // the member: member 2 keeps its port 9 beside an address of 0.
    CallbackPayload payload;
    const auto reply = Encode<pelonet::CreateJoinRoomResponse>(R"(
        members { member_id: 1 addr: "1.1.1.1" } members { member_id: 2 addr: "300.1.2.3" port: 9 }
        members { member_id: 3 addr: "1.2.3.4.5" } me_member_id: 1)");
    ASSERT_NE(BuildCreateJoinRoomPayload(f.handler, f.ctx, payload, reply), nullptr);
    EXPECT_EQ(f.Cache().peers.at(2).addr, 0u);
    EXPECT_EQ(f.Cache().peers.at(2).port, htons(9));
    EXPECT_EQ(f.Cache().peers.at(3).addr, 0u);
}

// ---- List queries ----

const char* kTwoRooms = R"(
rooms {
  max_slot: 8 cur_members: 3 flags: 0x20 server_id: 1 world_id: 2 lobby_id: 0x100000003 room_id: 41
  passwd_slot_mask: 1 joined_slot_mask: 0x100000007 public_slots: 6 private_slots: 2 open_public_slots: 4
  open_private_slots: 1
  groups { group_id: 1 has_passwd: true has_label: true label: "ignored" slot_count: 3 num_members: 1 }
  groups { group_id: 2 slot_count: 3 num_members: 2 }
  groups { group_id: 3 slot_count: 2 }
  external_search_int_attrs { attr_id: 0x4c attr_value: 77 }
  external_search_int_attrs { attr_id: 0x4d attr_value: 0xffffffff }
  external_search_bin_attrs { attr_id: 0x55 data: "map-7" }
  external_bin_attrs { attr_id: 0x56 data: "" }
  external_bin_attrs { attr_id: 0x57 data: "desc" }
  owner_npid: "hostplayer" owner_account_id: 4242 owner_platform: 3
}
rooms {
  max_slot: 4 cur_members: 1 room_id: 42 owner_account_id: 77 owner_platform: 3
}
range_start: 1 range_total: 9 range_result: 2
)";

// Checks the two rooms of kTwoRooms in either form. Room 41 has each list filled, while room 42
// has hardly any fields, so its lists must be null pointers with a count of 0. The user fields
// differ between the forms and are handled at the end.
template <typename Room>
void ExpectExternalRooms(const Room* first) {
    ASSERT_NE(first, nullptr);
    const Room& r = *first;
    EXPECT_EQ(r.maxSlot, 8);
    EXPECT_EQ(r.curMembers, 3);
    EXPECT_EQ(r.flags, 0x20u);
    EXPECT_EQ(r.serverId, 1);
    EXPECT_EQ(r.worldId, 2u);
    // 0x100000003 would read as 3 if it were cut to 32 bits.
    EXPECT_EQ(r.lobbyId, 0x100000003u) << "64 bits in the external room";
    EXPECT_EQ(r.roomId, 41u);
    EXPECT_EQ(r.passwdSlotMask, 1u);
    EXPECT_EQ(r.joinedSlotMask, 0x100000007u);
    EXPECT_EQ(r.publicSlots, 6);
    EXPECT_EQ(r.privateSlots, 2);
    EXPECT_EQ(r.openPublicSlots, 4);
    EXPECT_EQ(r.openPrivateSlots, 1);
    ASSERT_EQ(r.roomGroups, 3u);
    EXPECT_EQ(r.roomGroup[0].id, 1);
    EXPECT_TRUE(r.roomGroup[0].hasPasswd);
    EXPECT_EQ(r.roomGroup[0].slots, 3u);
    EXPECT_EQ(r.roomGroup[1].groupMembers, 2u);
    EXPECT_EQ(r.roomGroup[2].id, 3);
    ASSERT_EQ(r.externalSearchIntAttrs, 2u);
    EXPECT_EQ(r.externalSearchIntAttr[0].id, 0x4c);
    EXPECT_EQ(r.externalSearchIntAttr[0].num, 77u);
    EXPECT_EQ(r.externalSearchIntAttr[1].num, 0xffffffffu);
    ASSERT_EQ(r.externalSearchBinAttrs, 1u);
    EXPECT_EQ(Bytes(r.externalSearchBinAttr[0].data, r.externalSearchBinAttr[0].dataSize), "map-7");
    ASSERT_EQ(r.externalBinAttrs, 2u);
    EXPECT_EQ(r.externalBinAttr[0].id, 0x56);
    // The attribute is present with empty data, so it still takes a place in the list and keeps
    // its id, but its pointer is null.
    EXPECT_EQ(r.externalBinAttr[0].data, nullptr);
    EXPECT_EQ(r.externalBinAttr[0].dataSize, 0u);
    EXPECT_EQ(Bytes(r.externalBinAttr[1].data, r.externalBinAttr[1].dataSize), "desc");
    ASSERT_NE(r.next, nullptr);
    const Room& second = *r.next;
    EXPECT_EQ(second.next, nullptr);
    EXPECT_EQ(second.roomId, 42u);
    EXPECT_EQ(second.roomGroup, nullptr);
    EXPECT_EQ(second.roomGroups, 0u);
    EXPECT_EQ(second.externalSearchIntAttr, nullptr);
    EXPECT_EQ(second.externalBinAttr, nullptr);
    // The plain form points to the owner's id and can leave the pointer null. The A form holds the
    // online id inside the record, so a missing name can show only as zero bytes, while the
    // account id and platform are still filled in.
    if constexpr (std::is_same_v<Room, OrbisNpMatching2RoomDataExternal>) {
        ASSERT_NE(r.ownerNpId, nullptr);
        EXPECT_EQ(Id(r.ownerNpId->handle), "hostplayer");
        EXPECT_EQ(second.ownerNpId, nullptr) << "an empty owner_npid";
    } else {
        EXPECT_EQ(Id(r.ownerOnlineId), "hostplayer");
        EXPECT_EQ(r.owner.accountId, 4242u);
        EXPECT_TRUE(AllZero(&second.ownerOnlineId, sizeof(second.ownerOnlineId)));
        EXPECT_EQ(second.owner.accountId, 77u);
        EXPECT_EQ(second.owner.platform, OrbisNpPlatformType::PS4);
    }
}

// The plain and A records of one room, compared field by field outside the user fields.
void ExpectSameOutsideUsers(const OrbisNpMatching2RoomDataExternal* plain, const OrbisNpMatching2RoomDataExternalA* a) {
    // The loop stops at the end of the shorter list; the two null checks after it then fail if the
    // other list goes on.
    for (; plain != nullptr && a != nullptr; plain = plain->next, a = a->next) {
        EXPECT_EQ(plain->maxSlot, a->maxSlot);
        EXPECT_EQ(plain->curMembers, a->curMembers);
        EXPECT_EQ(plain->flags, a->flags);
        EXPECT_EQ(plain->serverId, a->serverId);
        EXPECT_EQ(plain->worldId, a->worldId);
        EXPECT_EQ(plain->lobbyId, a->lobbyId);
        EXPECT_EQ(plain->roomId, a->roomId);
        EXPECT_EQ(plain->passwdSlotMask, a->passwdSlotMask);
        EXPECT_EQ(plain->joinedSlotMask, a->joinedSlotMask);
        EXPECT_EQ(plain->publicSlots, a->publicSlots);
        EXPECT_EQ(plain->privateSlots, a->privateSlots);
        EXPECT_EQ(plain->openPublicSlots, a->openPublicSlots);
        EXPECT_EQ(plain->openPrivateSlots, a->openPrivateSlots);
        ASSERT_EQ(plain->roomGroups, a->roomGroups);
        // With a count of 0 the arrays are null, and memcmp must not be given null pointers even
        // for a length of 0.
        if (plain->roomGroups != 0) {
            // A group record holds no pointers, so its bytes can be compared directly. This
            // includes any padding, which both builders have to leave the same.
            EXPECT_EQ(std::memcmp(plain->roomGroup, a->roomGroup, plain->roomGroups * sizeof(*a->roomGroup)), 0);
        }
        ASSERT_EQ(plain->externalSearchIntAttrs, a->externalSearchIntAttrs);
        if (plain->externalSearchIntAttrs != 0) {
            EXPECT_EQ(std::memcmp(plain->externalSearchIntAttr, a->externalSearchIntAttr,
                                  plain->externalSearchIntAttrs * sizeof(*a->externalSearchIntAttr)),
                      0);
        }
        ASSERT_EQ(plain->externalBinAttrs, a->externalBinAttrs);
        // These records hold pointers into two different payloads, so their bytes differ even when
        // the attributes agree. The id and the data pointed to are compared instead.
        for (u64 k = 0; k < a->externalBinAttrs; ++k) {
            EXPECT_EQ(plain->externalBinAttr[k].id, a->externalBinAttr[k].id);
            EXPECT_EQ(Bytes(plain->externalBinAttr[k].data, plain->externalBinAttr[k].dataSize),
                      Bytes(a->externalBinAttr[k].data, a->externalBinAttr[k].dataSize));
        }
    }
    EXPECT_EQ(plain, nullptr);
    EXPECT_EQ(a, nullptr);
}

// Builds both forms from one reply and compares them with the expected values and with each other.
// A search reads nothing from the room cache, so no handler is involved.
TEST(Matching2Builders, SearchRepliesGiveExternalRoomsInBothForms) {
    const ContextObject ctx;
    const auto reply = Encode<pelonet::SearchRoomReply>(kTwoRooms);
    CallbackPayload plain;
    auto* p = BuildSearchRoomPayload(ctx, plain, reply);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plain.request_data, p);
    EXPECT_EQ(p->range.start, 1u);
    EXPECT_EQ(p->range.total, 9u);
    EXPECT_EQ(p->range.results, 2u);
    ExpectExternalRooms(p->roomDataExt);
    PayloadWalker plain_walker(plain);
    plain_walker.Search(p);
    ExpectWalkOk(plain_walker);

    // A second payload is needed because the plain record must stay alive until the two forms are
    // compared below.
    CallbackPayload a_payload;
    auto* a = BuildSearchRoomPayloadA(ctx, a_payload, reply);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::memcmp(&a->range, &p->range, sizeof(p->range)), 0);
    ExpectExternalRooms(a->roomDataExt);
    PayloadWalker a_walker(a_payload);
    a_walker.SearchA(a);
    ExpectWalkOk(a_walker);
    ExpectSameOutsideUsers(p->roomDataExt, a->roomDataExt);

    CallbackPayload empty;
    auto* none = BuildSearchRoomPayload(ctx, empty,
                                        Encode<pelonet::SearchRoomReply>("range_start: 5 range_total: 0 range_result: 0"));
    // An empty result is still an answer: the record exists, its range is filled in and only the
    // room list is null. A null return would mean refusal.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->roomDataExt, nullptr);
    EXPECT_EQ(none->range.start, 5u);
    auto* none_a = BuildSearchRoomPayloadA(ctx, empty, Encode<pelonet::SearchRoomReply>("range_total: 3"));
    ASSERT_NE(none_a, nullptr);
    EXPECT_EQ(none_a->roomDataExt, nullptr);
    EXPECT_EQ(none_a->range.total, 3u);
}

TEST(Matching2Builders, ExternalRoomListsCarryTheirCount) {
    const ContextObject ctx;
    // Cuts the text just before the range fields, which belong to the search reply, so the same
    // two rooms can be encoded as a list reply and checked by the same helper.
    const auto reply = Encode<pelonet::GetRoomDataExternalListReply>(
        std::string(kTwoRooms).substr(0, std::string(kTwoRooms).find("range_start")));
    CallbackPayload plain;
    auto* p = BuildGetRoomDataExternalListPayload(ctx, plain, reply);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->roomDataExternalNum, 2u);
    ExpectExternalRooms(p->roomDataExternal);
    PayloadWalker plain_walker(plain);
    plain_walker.ExternalList(p);
    ExpectWalkOk(plain_walker);
    CallbackPayload a_payload;
    auto* a = BuildGetRoomDataExternalListPayloadA(ctx, a_payload, reply);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->roomDataExternalNum, 2u);
    ExpectExternalRooms(a->roomDataExternal);
    PayloadWalker a_walker(a_payload);
    a_walker.ExternalListA(a);
    ExpectWalkOk(a_walker);
    ExpectSameOutsideUsers(p->roomDataExternal, a->roomDataExternal);

    CallbackPayload empty;
    // A default message stands for an empty reply and needs no trip through protoc.
    auto* none = BuildGetRoomDataExternalListPayload(ctx, empty, pelonet::GetRoomDataExternalListReply{});
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->roomDataExternal, nullptr);
    EXPECT_EQ(none->roomDataExternalNum, 0u);
}

// The three members cover an id that fills the 16 characters exactly, one that is four characters
// too long and one that is missing altogether. The plain records then serve as the reference for
// the A records.
TEST(Matching2Builders, ExternalMemberListsInBothForms) {
    const ContextObject ctx;
    const auto reply = Encode<pelonet::GetRoomMemberDataExternalListReply>(R"(
        members { npid: "sixteen_chars_id" member_id: 4 account_id: 11 platform: 3 join_date: 123 role: 2 }
        members { npid: "twenty_characters_id" member_id: 5 account_id: 12 platform: 2 join_date: 456 role: 0x101 }
        members { })");
    CallbackPayload plain;
    auto* p = BuildGetRoomMemberDataExternalListPayload(ctx, plain, reply);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->roomMemberDataExternalNum, 3u);
    const auto* m = p->roomMemberDataExternal;
    EXPECT_EQ(Id(m[0].npId.handle), "sixteen_chars_id");
    EXPECT_EQ(m[0].npId.handle.term, 0);
    EXPECT_EQ(m[0].joinDate.tick, 123u);
    EXPECT_EQ(m[0].role, ORBIS_NP_MATCHING2_ROLE_OWNER);
    EXPECT_EQ(Id(m[1].npId.handle), "twenty_character");
    // 0x101 & 0xff is 1.
    EXPECT_EQ(m[1].role, 1) << "cut to 8 bits";
    EXPECT_TRUE(AllZero(&m[2].npId, sizeof(m[2].npId)));
    PayloadWalker plain_walker(plain);
    plain_walker.MemberExternal(p);
    ExpectWalkOk(plain_walker);

    CallbackPayload a_payload;
    auto* a = BuildGetRoomMemberDataExternalListPayloadA(ctx, a_payload, reply);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->roomMemberDataExternalNum, 3u);
    const auto* ma = a->roomMemberDataExternal;
    EXPECT_EQ(Id(ma[0].onlineId), "sixteen_chars_id");
    EXPECT_EQ(ma[0].user.accountId, 11u);
    EXPECT_EQ(ma[1].user.platform, OrbisNpPlatformType::Vita);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ma[i].joinDate.tick, m[i].joinDate.tick);
        EXPECT_EQ(ma[i].role, m[i].role);
        // Both forms must store the id in the same bytes, including what follows the text, so this
        // compares the whole struct and not the visible string.
        EXPECT_EQ(std::memcmp(&ma[i].onlineId, &m[i].npId.handle, sizeof(OrbisNpOnlineId)), 0);
    }
    PayloadWalker a_walker(a_payload);
    a_walker.MemberExternalA(a);
    ExpectWalkOk(a_walker);
}

// The attributes of all users share one array in the payload. The first user takes places 0 and 1,
// the second takes none and gets a null pointer, and the third starts at place 2. The empty user
// in the middle would expose an offset that is advanced by user and not by attribute.
TEST(Matching2Builders, UserInfoWithAndWithoutAttributes) {
    const ContextObject ctx;
    const auto reply = Encode<pelonet::GetUserInfoListReply>(R"(
        users { npid: "first" account_id: 1 platform: 3
                user_bin_attrs { attr_id: 0x5f data: "one" } user_bin_attrs { attr_id: 0x60 } }
        users { npid: "second" account_id: 2 platform: 3 }
        users { npid: "third" account_id: 3 platform: 3 user_bin_attrs { attr_id: 0x61 data: "three" } })");
    CallbackPayload plain;
    auto* p = BuildGetUserInfoListPayload(ctx, plain, reply);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->userInfoNum, 3u);
    const auto* u = p->userInfo;
    EXPECT_EQ(Id(u[0].npId.handle), "first");
    ASSERT_EQ(u[0].userBinAttrNum, 2u);
    EXPECT_EQ(Bytes(u[0].userBinAttr[0].data, u[0].userBinAttr[0].dataSize), "one");
    EXPECT_EQ(u[0].userBinAttr[1].data, nullptr);
    EXPECT_EQ(u[1].userBinAttr, nullptr);
    EXPECT_EQ(u[1].userBinAttrNum, 0u);
    EXPECT_EQ(u[2].userBinAttr, u[0].userBinAttr + 2) << "right after the previous user's";
    EXPECT_EQ(Bytes(u[2].userBinAttr[0].data, u[2].userBinAttr[0].dataSize), "three");
    EXPECT_EQ(u[0].joinedSessionInfoNum, 0u);
    // The reply has no session data, so the count and the embedded record must both be zero and
    // not left over from earlier memory.
    EXPECT_TRUE(AllZero(&u[0].joinedSessionInfo, sizeof(u[0].joinedSessionInfo)));
    PayloadWalker plain_walker(plain);
    plain_walker.UserInfo(p);
    ExpectWalkOk(plain_walker);

    CallbackPayload a_payload;
    auto* a = BuildGetUserInfoListPayloadA(ctx, a_payload, reply);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->userInfoNum, 3u);
    EXPECT_EQ(Id(a->userInfo[2].userOnlineId), "third");
    EXPECT_EQ(a->userInfo[2].user.accountId, 3u);
    EXPECT_EQ(a->userInfo[1].userBinAttr, nullptr);
    EXPECT_EQ(a->userInfo[0].userBinAttrNum, 2u);
    PayloadWalker a_walker(a_payload);
    a_walker.UserInfoA(a);
    ExpectWalkOk(a_walker);
}

// Worlds are reachable by index and by next, and the two must agree. The second world leaves most
// counts out and has the largest 32-bit id, which must not be changed by a signed conversion.
TEST(Matching2Builders, WorldListInReplyOrder) {
    const ContextObject ctx;
    const auto reply = Encode<pelonet::GetWorldInfoListReply>(R"(
        worlds { world_id: 1 lobbies_num: 2 max_lobby_members: 3 lobby_members_num: 4 rooms_num: 5 room_members_num: 6 }
        worlds { world_id: 0xffffffff rooms_num: 7 })");
    CallbackPayload payload;
    auto* r = BuildGetWorldInfoListPayload(ctx, payload, reply);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->worldNum, 2u);
    const auto& w = r->world[0];
    EXPECT_EQ(w.worldId, 1u);
    EXPECT_EQ(w.lobbiesNum, 2u);
    EXPECT_EQ(w.maxLobbyMembersNum, 3u);
    EXPECT_EQ(w.lobbyMembersNum, 4u);
    EXPECT_EQ(w.roomsNum, 5u);
    EXPECT_EQ(w.roomMembersNum, 6u);
    EXPECT_EQ(w.next, &r->world[1]);
    EXPECT_EQ(r->world[1].worldId, 0xffffffffu);
    EXPECT_EQ(r->world[1].next, nullptr);
    PayloadWalker walker(payload);
    walker.World(r);
    ExpectWalkOk(walker);
    CallbackPayload empty;
    auto* none = BuildGetWorldInfoListPayload(ctx, empty, pelonet::GetWorldInfoListReply{});
    EXPECT_EQ(none->world, nullptr);
    EXPECT_EQ(none->worldNum, 0u);
}

// Tests the checker itself: each entry damages a good record in one way and the walk must then
// fail. Without this, a walker that checked nothing would let the other tests pass.
TEST(Matching2Builders, TheWalkerReportsPointersOutsideThePayloadAndMiscountedLists) {
    const ContextObject ctx;
    const auto reply = Encode<pelonet::GetUserInfoListReply>(
        R"(users { npid: "a" user_bin_attrs { attr_id: 1 data: "abc" } } users { npid: "b" })");
    CallbackPayload payload;
    auto* r = BuildGetUserInfoListPayload(ctx, payload, reply);
    ASSERT_NE(r, nullptr);
    // Static, so the pointer is valid memory and can be followed, but it does not belong to the
    // payload.
    static OrbisNpMatching2BinAttr outside{};
    // In order: a pointer out of the payload, a size of 4 for the three bytes "abc", a count of 3
    // for two users, and a next link that leads back to the first user. The last one also requires
    // that the walk ends on a cycle.
    const std::vector<std::function<void()>> breakages = {
        [&] { payload.user_info[0].userBinAttr = &outside; },
        [&] { payload.user_bin_attrs[0].dataSize = 4; },
        [&] { r->userInfoNum = 3; },
        [&] { payload.user_info[1].next = &payload.user_info[0]; },
    };
    for (std::size_t i = 0; i < breakages.size(); ++i) {
        SCOPED_TRACE(i);
        // Building again removes the previous damage, so each walk meets one fault. The lambdas
        // capture r by reference and therefore act on the new record.
        r = BuildGetUserInfoListPayload(ctx, payload, reply);
        breakages[i]();
        PayloadWalker walker(payload);
        walker.UserInfo(r);
        EXPECT_FALSE(walker.Ok());
    }
}

// ---- Room messages ----

TEST(Matching2Builders, RoomMessagesCopyTheirDestinationsSourceAndBody) {
    // The source is made by hand, because the message builder takes a member record directly and
    // needs neither a handler nor a join.
    MemberCache source;
    source.member_id = 3;
    source.account_id = 77;
    source.platform = OrbisNpPlatformType::PS4;
    CopyOnlineIdText(source.np_id, "sender");
    const u16 dsts[] = {1, 2, 4};
    const u8 body[] = {1, 2, 3, 4, 5};
    CallbackPayload payload;
    auto* info = static_cast<const OrbisNpMatching2RoomMessageInfo*>(
        BuildRoomMessagePayload(payload, false, kMatching2CastMulticast, dsts, &source, body));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(payload.room_message_callback_data, info);
    EXPECT_FALSE(info->filtered);
    EXPECT_EQ(info->castType, kMatching2CastMulticast);
    ASSERT_EQ(info->dst->multicastTarget.memberIdNum, 3u);
    EXPECT_EQ(info->dst->multicastTarget.memberId[2], 4);
    // The record must not point to the caller's array, which may be gone by the time the guest
    // reads the message.
    EXPECT_NE(info->dst->multicastTarget.memberId, dsts) << "a copy";
    EXPECT_EQ(Id(info->srcMember->handle), "sender");
    // The length is given explicitly so that the comparison covers exactly five bytes and leaves
    // out the literal's terminator.
    EXPECT_EQ(Bytes(info->msg, info->msgLen), std::string("\1\2\3\4\5", 5));
    PayloadWalker walker(payload);
    walker.RoomMessage(info);
    ExpectWalkOk(walker);

    auto* a = static_cast<const OrbisNpMatching2RoomMessageInfoA*>(
        BuildRoomMessagePayload(payload, true, kMatching2CastUnicast, dsts, &source, body));
    ASSERT_NE(a, nullptr);
    // A unicast message has one destination, so of the three ids given the first is taken.
    EXPECT_EQ(a->dst->unicastTarget, 1);
    EXPECT_EQ(a->srcMember.accountId, 77u);
    EXPECT_EQ(Id(a->srcMemberOnlineId), "sender");
    EXPECT_EQ(a->msgLen, 5u);
    PayloadWalker a_walker(payload);
    a_walker.RoomMessageA(a);
    ExpectWalkOk(a_walker);

    // No source, no destinations and no body. The source pointer still leads to a zeroed id so
    // that the guest can read through it, whereas an empty body gives a null pointer and a length
    // of 0.
    auto* anonymous = static_cast<const OrbisNpMatching2RoomMessageInfo*>(
        BuildRoomMessagePayload(payload, false, 1, {}, nullptr, {}));
    ASSERT_NE(anonymous, nullptr);
    ASSERT_NE(anonymous->srcMember, nullptr) << "never null";
    EXPECT_TRUE(AllZero(anonymous->srcMember, sizeof(OrbisNpId)));
    EXPECT_EQ(anonymous->msg, nullptr);
    EXPECT_EQ(anonymous->msgLen, 0u);
}

// ---- Edge cases of both builder families ----

TEST(Matching2Builders, EdgeCases) {
    // Each entry is a self-contained check with its own state, so entries can be added or
    // reordered freely. The name becomes the trace of a failure.
    struct Edge {
        const char* name;
        std::function<void()> check;
    };
    const std::vector<Edge> table = {
        {"a 20-character npid keeps its first 16 characters and a zero term",
         [] {
             OrbisNpOnlineId id;
             // Filled with 0xAA first, so a byte the copy leaves unwritten shows up as non-zero.
             std::memset(&id, 0xAA, sizeof(id));
             CopyOnlineIdText(id, "abcdefghijklmnopqrst");
             EXPECT_EQ(std::string(id.data, 16), "abcdefghijklmnop");
             EXPECT_EQ(id.term, 0);
             EXPECT_TRUE(AllZero(id.dummy, sizeof(id.dummy)));
             OrbisNpId np;
             std::memset(&np, 0xAA, sizeof(np));
             CopyOnlineIdText(np, "abcdefghijklmnopqrst");
             EXPECT_EQ(np.handle.term, 0);
             EXPECT_TRUE(AllZero(np.opt, sizeof(np.opt) + sizeof(np.reserved)));
         }},
        {"a requested attribute the member lacks is 64 zero bytes of size 0",
         [] {
             Fixture f;
             // Writes the member straight into the cache without a join; operator[] creates both
             // entries. The member has no attributes, so the one requested is sure to be missing.
             f.Cache().rooms[5].members[2].member_id = 2;
             const u16 ids[] = {0x5c};
             OrbisNpMatching2GetRoomMemberDataInternalRequest request{};
             request.roomId = 5;
             request.memberId = 2;
             request.attrId = ids;
             request.attrIdNum = 1;
             CallbackPayload payload;
             auto* r = static_cast<const OrbisNpMatching2GetRoomMemberDataInternalResponse*>(
                 BuildGetRoomMemberDataInternalPayload(f.handler, f.ctx, payload, request));
             ASSERT_NE(r, nullptr);
             const auto& attr = r->roomMemberDataInternal->roomMemberBinAttrInternal[0];
             EXPECT_EQ(attr.binAttr.id, 0x5c);
             EXPECT_EQ(attr.binAttr.dataSize, 0u);
             // A missing attribute differs from an empty one: its pointer is not null but leads to
             // a zeroed buffer of 64 bytes, although the size says 0. The buffer belongs to the
             // payload, which the bin_buffers checks confirm.
             ASSERT_NE(attr.binAttr.data, nullptr);
             EXPECT_TRUE(AllZero(attr.binAttr.data, 64));
             ASSERT_EQ(payload.bin_buffers.size(), 1u);
             EXPECT_EQ(payload.bin_buffers.front().size(), 64u);
         }},
        {"an empty attribute gives a null pointer and size 0",
         [] {
             CallbackPayload payload;
             const auto reply = Encode<pelonet::GetUserInfoListReply>("users { user_bin_attrs { attr_id: 0x10005 } }");
             const ContextObject ctx;
             auto* r = BuildGetUserInfoListPayload(ctx, payload, reply);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->userInfo->userBinAttr->data, nullptr);
             EXPECT_EQ(r->userInfo->userBinAttr->dataSize, 0u);
             // 0x10005 & 0xffff is 5, the same cut as for the server id.
             EXPECT_EQ(r->userInfo->userBinAttr->id, 5) << "cut to 16 bits";
         }},
        {"a multicast message without destinations has an all-zero destination",
         [] {
             CallbackPayload payload;
             const u8 body[] = {9};
             auto* info = static_cast<const OrbisNpMatching2RoomMessageInfo*>(
                 BuildRoomMessagePayload(payload, false, kMatching2CastMulticast, {}, nullptr, body));
             ASSERT_NE(info, nullptr);
             // The cast type says multicast, but with no ids both the pointer and the count in the
             // destination have to be zero.
             EXPECT_TRUE(AllZero(info->dst, sizeof(*info->dst)));
         }},
        {"HexPreview of 200 bytes shows 128 and a trailer",
         [] {
             std::vector<u8> bytes(200, 0xAB);
             const std::string text = HexPreview(bytes.data(), bytes.size(), 128);
             // 128 bytes take two digits each with 127 spaces between them, 383 characters in all,
             // and the trailer " ..." adds 4 to make 387.
             EXPECT_EQ(text.size(), 128u * 3 - 1 + 4);
             EXPECT_EQ(text.substr(0, 6), "ab ab ");
             EXPECT_EQ(text.substr(text.size() - 9), "ab ab ...");
         }},
        {"HexPreview of three bytes",
         [] {
             const u8 bytes[] = {0x01, 0x02, 0xFF};
             EXPECT_EQ(HexPreview(bytes, 3, 128), "01 02 ff");
             // A null pointer gives an empty text even though the size claims 3 bytes, so the data
             // must not be read before that check.
             EXPECT_EQ(HexPreview(nullptr, 3, 128), "");
             EXPECT_EQ(HexPreview(bytes, 0, 128), "");
         }},
    };
    // An ASSERT inside a check returns from that lambda only, so the remaining entries still run
    // after a failure.
    for (const Edge& edge : table) {
        SCOPED_TRACE(edge.name);
        edge.check();
    }
}

} // namespace np_matching2_builders
