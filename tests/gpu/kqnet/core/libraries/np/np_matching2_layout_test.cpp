// The matching2 guest records as the compiler laid them out, read back from this unit's own debug
// information with pahole (the unit is built with full debug information), against a table written
// from the console's record definitions: name, size, then every field with its offset.
#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/libraries/np/np_matching2/np_types2.h"
#include "pahole.h"

namespace np_matching2_layout {

// One object holding every record keeps each of them in the debug information.
struct AllRecords {
    // The members run from r0 to r74, one for each of the 75 rows in kTable. A new record needs a
    // member here, a row there and a higher count in the test. Their order is free, because the
    // test looks records up by type name and never reads the member names or the layout of
    // AllRecords itself.
    OrbisNpMatching2CreateJoinRoomResponse r0;
    OrbisNpMatching2CreateJoinRoomResponseA r1;
    OrbisNpMatching2RoomDataInternal r2;
    OrbisNpMatching2RoomMemberDataInternal r3;
    // The A form keeps the plain record's 88 bytes although the identity fields differ. The plain
    // row has npId from 0x10 to 0x34, which is 36 bytes, and this one has user (16) plus onlineId
    // (20) in the same span, so everything from pad at 0x34 onwards stays at the same offsets.
    OrbisNpMatching2RoomMemberDataInternalA r4;
    OrbisNpMatching2RoomMemberDataInternalList r5;
    OrbisNpMatching2RoomMemberDataInternalListA r6;
    OrbisNpMatching2RoomGroup r7;
    OrbisNpMatching2GroupLabel r8;
    OrbisNpMatching2RoomGroupInfo r9;
    OrbisNpMatching2BinAttr r10;
    OrbisNpMatching2RoomBinAttrInternal r11;
    OrbisNpMatching2RoomMemberBinAttrInternal r12;
    OrbisNpMatching2IntAttr r13;
    OrbisNpMatching2RoomDataExternal r14;
    // Here the A form does grow. ownerNpId takes 8 bytes at 0x40 in the plain row, while owner
    // takes 16 and ownerOnlineId 24 in this one. The 32 extra bytes push roomGroup from 0x48 to
    // 0x68 and the total from 136 to 168, so the two rows can't share offsets past 0x40.
    OrbisNpMatching2RoomDataExternalA r15;
    OrbisNpMatching2RoomMemberDataExternal r16;
    OrbisNpMatching2RoomMemberDataExternalA r17;
    OrbisNpMatching2UserInfo r18;
    OrbisNpMatching2UserInfoA r19;
    OrbisNpMatching2JoinedSessionInfo r20;
    OrbisNpMatching2World r21;
    OrbisNpMatching2Range r22;
    OrbisNpMatching2SearchRoomResponse r23;
    OrbisNpMatching2SearchRoomResponseA r24;
    OrbisNpMatching2GetRoomDataExternalListResponse r25;
    OrbisNpMatching2GetRoomDataExternalListResponseA r26;
    OrbisNpMatching2GetRoomMemberDataExternalListResponse r27;
    OrbisNpMatching2GetRoomMemberDataExternalListResponseA r28;
    OrbisNpMatching2GetRoomMemberDataInternalResponse r29;
    OrbisNpMatching2GetRoomMemberDataInternalResponseA r30;
    OrbisNpMatching2GetUserInfoListResponse r31;
    OrbisNpMatching2GetUserInfoListResponseA r32;
    OrbisNpMatching2GetWorldInfoListResponse r33;
    OrbisNpMatching2LeaveRoomResponse r34;
    OrbisNpMatching2RoomMessageInfo r35;
    // The field order changes as well as the widths: dst precedes srcMember in the plain record
    // but follows srcMemberOnlineId in this one. The test compares fields in order, so copying the
    // plain row and adjusting offsets would not pass.
    OrbisNpMatching2RoomMessageInfoA r36;
    // Both fields of this record sit at offset 0x00, and the test accepts it as a union as well as
    // a struct, with a separate size check for the union case.
    OrbisNpMatching2RoomMessageDestination r37;
    OrbisNpMatching2PresenceOptionData r38;
    OrbisNpMatching2RoomUpdate r39;
    OrbisNpMatching2RoomMemberUpdate r40;
    OrbisNpMatching2RoomMemberUpdateA r41;
    OrbisNpMatching2RoomDataInternalUpdate r42;
    OrbisNpMatching2RoomMemberDataInternalUpdate r43;
    OrbisNpMatching2RoomMemberDataInternalUpdateA r44;
    OrbisNpMatching2SignalingGetPingInfoResponse r45;
    OrbisNpMatching2CreateJoinRoomRequest r46;
    OrbisNpMatching2CreateJoinRoomRequestA r47;
    OrbisNpMatching2JoinRoomRequest r48;
    OrbisNpMatching2JoinRoomRequestA r49;
    OrbisNpMatching2LeaveRoomRequest r50;
    OrbisNpMatching2SearchRoomRequest r51;
    OrbisNpMatching2IntSearchFilter r52;
    OrbisNpMatching2BinSearchFilter r53;
    OrbisNpMatching2RangeFilter r54;
    OrbisNpMatching2SetUserInfoRequest r55;
    OrbisNpMatching2SendRoomMessageRequest r56;
    OrbisNpMatching2SetRoomDataExternalRequest r57;
    OrbisNpMatching2SetRoomDataInternalRequest r58;
    OrbisNpMatching2SetRoomMemberDataInternalRequest r59;
    OrbisNpMatching2GetRoomDataExternalListRequest r60;
    OrbisNpMatching2GetRoomMemberDataExternalListRequest r61;
    OrbisNpMatching2GetUserInfoListRequest r62;
    OrbisNpMatching2GetWorldInfoListRequest r63;
    OrbisNpMatching2KickoutRoomMemberRequest r64;
    OrbisNpMatching2GetRoomDataInternalRequest r65;
    OrbisNpMatching2GetRoomMemberDataInternalRequest r66;
    OrbisNpMatching2SignalingGetPingInfoRequest r67;
    OrbisNpMatching2RequestOptParam r68;
    OrbisNpMatching2SessionPassword r69;
    // The label starts at the odd offset 0x05 and hasPassword follows at 0x0d, exactly 8 bytes
    // later, so the label must keep byte alignment. A wider alignment would move it to a later
    // offset and shift the rest of the row.
    OrbisNpMatching2RoomGroupConfig r70;
    OrbisNpMatching2SignalingOptParam r71;
    OrbisNpMatching2InitializeParameter r72;
    OrbisNpMatching2CreateContextParameter r73;
    OrbisNpMatching2CreateContextParameterA r74;
};
// Defining an object, rather than just the type, makes the compiler need the complete definition
// of each member type. The attribute silences the unused-variable warning, since no code reads the
// object.
[[maybe_unused]] AllRecords g_records;

// Each row is the record name, its size in decimal, then name@offset words with the offset in hex,
// all split on whitespace. Padding members are listed like other fields, because the test compares
// the full list. Array bounds are left out of the names, so a three-byte pad is written as plain
// pad. The literal opens with a newline, which gives the parser a blank first line.
constexpr const char* kTable = R"(
OrbisNpMatching2CreateJoinRoomResponse 40 roomData@0x00 members@0x08
OrbisNpMatching2CreateJoinRoomResponseA 40 roomData@0x00 members@0x08
OrbisNpMatching2RoomDataInternal 88 publicSlots@0x00 privateSlots@0x02 openPublicSlots@0x04 openPrivateSlots@0x06 maxSlot@0x08 serverId@0x0a worldId@0x0c lobbyId@0x10 roomId@0x18 passwdSlotMask@0x20 joinedSlotMask@0x28 roomGroup@0x30 roomGroups@0x38 flags@0x40 pad@0x44 internalBinAttr@0x48 internalBinAttrs@0x50
OrbisNpMatching2RoomMemberDataInternal 88 next@0x00 joinDate@0x08 npId@0x10 pad@0x34 memberId@0x38 teamId@0x3a natType@0x3b flagAttr@0x3c roomGroup@0x40 roomMemberBinAttrInternal@0x48 roomMemberBinAttrInternalNum@0x50
OrbisNpMatching2RoomMemberDataInternalA 88 next@0x00 joinDateTicks@0x08 user@0x10 onlineId@0x20 pad@0x34 memberId@0x38 teamId@0x3a natType@0x3b flags@0x3c roomGroup@0x40 roomMemberInternalBinAttr@0x48 roomMemberInternalBinAttrs@0x50
OrbisNpMatching2RoomMemberDataInternalList 32 members@0x00 membersNum@0x08 me@0x10 owner@0x18
OrbisNpMatching2RoomMemberDataInternalListA 32 members@0x00 membersNum@0x08 me@0x10 owner@0x18
OrbisNpMatching2RoomGroup 20 id@0x00 hasPasswd@0x01 hasLabel@0x02 pad@0x03 label@0x04 slots@0x0c groupMembers@0x10
OrbisNpMatching2GroupLabel 8 data@0x00
OrbisNpMatching2RoomGroupInfo 12 id@0x00 hasPasswd@0x01 pad@0x02 slots@0x04 groupMembers@0x08
OrbisNpMatching2BinAttr 24 id@0x00 pad@0x02 data@0x08 dataSize@0x10
OrbisNpMatching2RoomBinAttrInternal 40 lastUpdate@0x00 memberId@0x08 pad@0x0a binAttr@0x10
OrbisNpMatching2RoomMemberBinAttrInternal 32 lastUpdate@0x00 binAttr@0x08
OrbisNpMatching2IntAttr 8 id@0x00 padding@0x02 num@0x04
OrbisNpMatching2RoomDataExternal 136 next@0x00 maxSlot@0x08 curMembers@0x0a flags@0x0c serverId@0x10 pad@0x12 worldId@0x14 lobbyId@0x18 roomId@0x20 passwdSlotMask@0x28 joinedSlotMask@0x30 publicSlots@0x38 privateSlots@0x3a openPublicSlots@0x3c openPrivateSlots@0x3e ownerNpId@0x40 roomGroup@0x48 roomGroups@0x50 externalSearchIntAttr@0x58 externalSearchIntAttrs@0x60 externalSearchBinAttr@0x68 externalSearchBinAttrs@0x70 externalBinAttr@0x78 externalBinAttrs@0x80
OrbisNpMatching2RoomDataExternalA 168 next@0x00 maxSlot@0x08 curMembers@0x0a flags@0x0c serverId@0x10 pad@0x12 worldId@0x14 lobbyId@0x18 roomId@0x20 passwdSlotMask@0x28 joinedSlotMask@0x30 publicSlots@0x38 privateSlots@0x3a openPublicSlots@0x3c openPrivateSlots@0x3e owner@0x40 ownerOnlineId@0x50 roomGroup@0x68 roomGroups@0x70 externalSearchIntAttr@0x78 externalSearchIntAttrs@0x80 externalSearchBinAttr@0x88 externalSearchBinAttrs@0x90 externalBinAttr@0x98 externalBinAttrs@0xa0
OrbisNpMatching2RoomMemberDataExternal 64 next@0x00 npId@0x08 joinDate@0x30 role@0x38 padding@0x39
OrbisNpMatching2RoomMemberDataExternalA 64 next@0x00 user@0x08 onlineId@0x18 joinDate@0x30 role@0x38 padding@0x39
OrbisNpMatching2UserInfo 104 next@0x00 npId@0x08 userBinAttr@0x30 userBinAttrNum@0x38 joinedSessionInfo@0x40 joinedSessionInfoNum@0x60
OrbisNpMatching2UserInfoA 104 next@0x00 user@0x08 userOnlineId@0x18 userBinAttr@0x30 userBinAttrNum@0x38 joinedSessionInfo@0x40 joinedSessionInfoNum@0x60
OrbisNpMatching2JoinedSessionInfo 32 sessionType@0x00 padding@0x01 serverId@0x02 worldId@0x04 lobbyId@0x08 roomId@0x10 joinDate@0x18
OrbisNpMatching2World 40 next@0x00 worldId@0x08 lobbiesNum@0x0c maxLobbyMembersNum@0x10 lobbyMembersNum@0x14 roomsNum@0x18 roomMembersNum@0x1c pad@0x20
OrbisNpMatching2Range 16 start@0x00 total@0x04 results@0x08 pad@0x0c
OrbisNpMatching2SearchRoomResponse 24 range@0x00 roomDataExt@0x10
OrbisNpMatching2SearchRoomResponseA 24 range@0x00 roomDataExt@0x10
OrbisNpMatching2GetRoomDataExternalListResponse 16 roomDataExternal@0x00 roomDataExternalNum@0x08
OrbisNpMatching2GetRoomDataExternalListResponseA 16 roomDataExternal@0x00 roomDataExternalNum@0x08
OrbisNpMatching2GetRoomMemberDataExternalListResponse 16 roomMemberDataExternal@0x00 roomMemberDataExternalNum@0x08
OrbisNpMatching2GetRoomMemberDataExternalListResponseA 16 roomMemberDataExternal@0x00 roomMemberDataExternalNum@0x08
OrbisNpMatching2GetRoomMemberDataInternalResponse 8 roomMemberDataInternal@0x00
OrbisNpMatching2GetRoomMemberDataInternalResponseA 8 roomMemberDataInternal@0x00
OrbisNpMatching2GetUserInfoListResponse 16 userInfo@0x00 userInfoNum@0x08
OrbisNpMatching2GetUserInfoListResponseA 16 userInfo@0x00 userInfoNum@0x08
OrbisNpMatching2GetWorldInfoListResponse 16 world@0x00 worldNum@0x08
OrbisNpMatching2LeaveRoomResponse 8 roomId@0x00
OrbisNpMatching2RoomMessageInfo 40 filtered@0x00 castType@0x01 padding@0x02 dst@0x08 srcMember@0x10 msg@0x18 msgLen@0x20
OrbisNpMatching2RoomMessageInfoA 72 filtered@0x00 castType@0x01 padding@0x02 srcMember@0x08 srcMemberOnlineId@0x18 dst@0x30 msg@0x38 msgLen@0x40
OrbisNpMatching2RoomMessageDestination 16 unicastTarget@0x00 multicastTarget@0x00
OrbisNpMatching2PresenceOptionData 24 data@0x00 len@0x10
OrbisNpMatching2RoomUpdate 32 eventCause@0x00 padding@0x01 errorCode@0x04 optData@0x08
OrbisNpMatching2RoomMemberUpdate 40 roomMemberDataInternal@0x00 eventCause@0x08 padding@0x09 optData@0x10
OrbisNpMatching2RoomMemberUpdateA 40 roomMemberDataInternal@0x00 eventCause@0x08 padding@0x09 optData@0x10
OrbisNpMatching2RoomDataInternalUpdate 72 chgRoomDataInternal@0x00 chgFlagAttr@0x08 prevFlagAttr@0x10 chgRoomPasswordSlotMask@0x18 prevRoomPasswordSlotMask@0x20 chgRoomGroup@0x28 chgRoomGroupNum@0x30 chgRoomBinAttrInternal@0x38 chgRoomBinAttrInternalNum@0x40
OrbisNpMatching2RoomMemberDataInternalUpdate 48 chgRoomMemberDataInternal@0x00 chgFlagAttr@0x08 prevFlagAttr@0x10 chgTeamId@0x18 chgRoomMemberBinAttrInternal@0x20 chgRoomMemberBinAttrInternalNum@0x28
OrbisNpMatching2RoomMemberDataInternalUpdateA 48 chgRoomMemberDataInternal@0x00 chgFlagAttr@0x08 prevFlagAttr@0x10 chgTeamId@0x18 chgRoomMemberBinAttrInternal@0x20 chgRoomMemberBinAttrInternalNum@0x28
OrbisNpMatching2SignalingGetPingInfoResponse 40 serverId@0x00 pad@0x02 worldId@0x04 roomId@0x08 rtt@0x10 reserved@0x14
OrbisNpMatching2CreateJoinRoomRequest 184 maxSlot@0x00 teamId@0x02 pad@0x03 flags@0x08 worldId@0x0c lobbyId@0x10 roomPasswd@0x18 passwdSlotMask@0x20 groupConfig@0x28 groupConfigs@0x30 joinGroupLabel@0x38 allowedUser@0x40 allowedUsers@0x48 blockedUser@0x50 blockedUsers@0x58 internalBinAttr@0x60 internalBinAttrs@0x68 externalSearchIntAttr@0x70 externalSearchIntAttrs@0x78 externalSearchBinAttr@0x80 externalSearchBinAttrs@0x88 externalBinAttr@0x90 externalBinAttrs@0x98 memberInternalBinAttr@0xa0 memberInternalBinAttrs@0xa8 signalingParam@0xb0
OrbisNpMatching2CreateJoinRoomRequestA 184 maxSlot@0x00 teamId@0x02 pad@0x03 flags@0x08 worldId@0x0c lobbyId@0x10 roomPasswd@0x18 passwdSlotMask@0x20 groupConfig@0x28 groupConfigs@0x30 joinGroupLabel@0x38 allowedUser@0x40 allowedUsers@0x48 blockedUser@0x50 blockedUsers@0x58 internalBinAttr@0x60 internalBinAttrs@0x68 externalSearchIntAttr@0x70 externalSearchIntAttrs@0x78 externalSearchBinAttr@0x80 externalSearchBinAttrs@0x88 externalBinAttr@0x90 externalBinAttrs@0x98 memberInternalBinAttr@0xa0 memberInternalBinAttrs@0xa8 signalingParam@0xb0
OrbisNpMatching2JoinRoomRequest 88 roomId@0x00 roomPasswd@0x08 joinGroupLabel@0x10 roomMemberBinInternalAttr@0x18 roomMemberBinInternalAttrNum@0x20 optData@0x28 teamId@0x40 pad@0x41 flags@0x44 blockedUser@0x48 blockedUsers@0x50
OrbisNpMatching2JoinRoomRequestA 88 roomId@0x00 roomPasswd@0x08 joinGroupLabel@0x10 roomMemberBinInternalAttr@0x18 roomMemberBinInternalAttrNum@0x20 optData@0x28 teamId@0x40 pad@0x41 flags@0x44 blockedUser@0x48 blockedUsers@0x50
OrbisNpMatching2LeaveRoomRequest 32 roomId@0x00 optData@0x08
OrbisNpMatching2SearchRoomRequest 80 option@0x00 worldId@0x04 lobbyId@0x08 rangeFilter@0x10 flags1@0x18 flags2@0x1c intFilter@0x20 intFilters@0x28 binFilter@0x30 binFilters@0x38 attr@0x40 attrs@0x48
OrbisNpMatching2IntSearchFilter 16 searchOperator@0x00 padding@0x01 attr@0x08
OrbisNpMatching2BinSearchFilter 32 searchOperator@0x00 padding@0x01 attr@0x08
OrbisNpMatching2RangeFilter 8 start@0x00 max@0x04
OrbisNpMatching2SetUserInfoRequest 24 serverId@0x00 padding@0x02 userBinAttr@0x08 userBinAttrs@0x10
OrbisNpMatching2SendRoomMessageRequest 48 roomId@0x00 castType@0x08 padding@0x09 dst@0x10 msg@0x20 msgLen@0x28 option@0x2c
OrbisNpMatching2SetRoomDataExternalRequest 56 roomId@0x00 roomSearchableIntAttrExternal@0x08 roomSearchableIntAttrExternalNum@0x10 roomSearchableBinAttrExternal@0x18 roomSearchableBinAttrExternalNum@0x20 roomBinAttrExternal@0x28 roomBinAttrExternalNum@0x30
OrbisNpMatching2SetRoomDataInternalRequest 72 roomId@0x00 flagFilter@0x08 flagAttr@0x0c roomBinAttrInternal@0x10 roomBinAttrInternalNum@0x18 passwordConfig@0x20 passwordConfigNum@0x28 passwordSlotMask@0x30 ownerPrivilegeRank@0x38 ownerPrivilegeRankNum@0x40
OrbisNpMatching2SetRoomMemberDataInternalRequest 40 roomId@0x00 memberId@0x08 teamId@0x0a padding@0x0b flagFilter@0x10 flagAttr@0x14 roomMemberBinAttrInternal@0x18 roomMemberBinAttrInternalNum@0x20
OrbisNpMatching2GetRoomDataExternalListRequest 32 roomId@0x00 roomIdNum@0x08 attrId@0x10 attrIdNum@0x18
OrbisNpMatching2GetRoomMemberDataExternalListRequest 8 roomId@0x00
OrbisNpMatching2GetUserInfoListRequest 48 serverId@0x00 padding@0x02 npId@0x08 npIdNum@0x10 attrId@0x18 attrIdNum@0x20 option@0x28
OrbisNpMatching2GetWorldInfoListRequest 2 serverId@0x00
OrbisNpMatching2KickoutRoomMemberRequest 40 roomId@0x00 memberId@0x08 blockKickFlag@0x0a padding@0x0b optData@0x10
OrbisNpMatching2GetRoomDataInternalRequest 24 roomId@0x00 attrId@0x08 attrIdNum@0x10
OrbisNpMatching2GetRoomMemberDataInternalRequest 32 roomId@0x00 memberId@0x08 padding@0x0a attrId@0x10 attrIdNum@0x18
OrbisNpMatching2SignalingGetPingInfoRequest 24 roomId@0x00 pad@0x08
OrbisNpMatching2RequestOptParam 24 callback@0x00 arg@0x08 timeout@0x10 appId@0x14 padding@0x16
OrbisNpMatching2SessionPassword 8 data@0x00
OrbisNpMatching2RoomGroupConfig 16 slots@0x00 hasLabel@0x04 label@0x05 hasPassword@0x0d pad@0x0e
OrbisNpMatching2SignalingOptParam 8 type@0x00 flag@0x01 memberId@0x02 padding@0x04
OrbisNpMatching2InitializeParameter 48 poolSize@0x00 unknown@0x08 priority@0x10 padding@0x14 stackSize@0x18 size@0x20 sslPoolSize@0x28
OrbisNpMatching2CreateContextParameter 40 npId@0x00 npCommunicationId@0x08 npPassphrase@0x10 serviceLabel@0x18 size@0x20
OrbisNpMatching2CreateContextParameterA 16 userId@0x00 serviceLabel@0x04 size@0x08
)";

// One parsed row of kTable. The fields stay in declaration order, and that order is part of what
// the test compares.
struct Layout {
    std::string name;
    unsigned size = 0;
    std::vector<std::pair<std::string, unsigned>> fields;
};

// Turns kTable into one Layout per row, in table order. Rows are parsed on their own, so a
// malformed one doesn't disturb its neighbours.
std::vector<Layout> ReadTable() {
    std::vector<Layout> out;
    std::istringstream lines(kTable);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Layout layout;
        // The blank line at the start of the raw string fails this extraction and is skipped. So
        // is a row whose size is missing or not a number, without any message here; the row count
        // asserted in the test is what exposes that.
        if (!(words >> layout.name >> layout.size)) {
            continue;
        }
        for (std::string field; words >> field;) {
            const auto at = field.find('@');
            // Each word must contain an @. The part before it is the name, and the rest is read in
            // base 16, where stoul accepts the 0x prefix: roomGroup@0x30 becomes the pair
            // roomGroup and 48. Text that isn't a number makes stoul throw.
            layout.fields.emplace_back(field.substr(0, at), static_cast<unsigned>(std::stoul(field.substr(at + 1), nullptr, 16)));
        }
        // The layout is declared inside the loop, so moving it out is fine: the next row starts
        // with an empty one.
        out.push_back(std::move(layout));
    }
    return out;
}

using KqTest::Pahole;

// Compares what pahole reports for each record with its kTable row: field names, their order,
// their offsets and the total size. The table drives the loop, so a record that has a member in
// AllRecords but no row is not compared.
TEST(Matching2Layouts, EveryRecordHasTheConsolesSizeAndFieldOffsets) {
    // access returns 0 when the file exists and may be executed. Without the tool there is nothing
    // to compare against, so the test is reported as skipped and ends here instead of failing.
    if (::access("/usr/bin/pahole", X_OK) != 0) {
        GTEST_SKIP() << "pahole is not installed (tools/setup.sh installs dwarves)";
    }
    const std::vector<Layout> layouts = ReadTable();
    // Catches rows that ReadTable dropped and rows added or removed without updating the count.
    // Without it, a lost row would simply go unchecked.
    ASSERT_EQ(layouts.size(), 75u);
    std::string names;
    for (const Layout& layout : layouts) {
        // Builds a comma-separated list with no leading comma, so that a single pahole query
        // covers all the records.
        names += (names.empty() ? "" : ",") + layout.name;
    }
    const std::string all = Pahole(names);
    // "\ttype name[n];\t/* offset size */" at the record's own level (one tab), and "/* size: N, ...".
    const std::regex field(R"(^\t\S.*?\b(\w+)(?:\[\d+\])*;\s*/\*\s*(\d+)\s+(\d+)\s*\*/)");
    const std::regex size(R"(/\* size: (\d+),)");
    for (const Layout& layout : layouts) {
        // The trailing " {" matters twice. It stops a name from matching its A form, which has the
        // plain name as a prefix, and it finds the definition rather than a place where the record
        // is used as a member type.
        std::size_t start = all.find("struct " + layout.name + " {");
        const bool is_union = start == std::string::npos;
        if (is_union) {
            start = all.find("union " + layout.name + " {");
        }
        // Reached with npos only when neither spelling was found. It is an ASSERT because the
        // substr below would throw on such a start.
        ASSERT_NE(start, std::string::npos) << layout.name << "\n" << all;
        // A closing brace in the first column ends the record, while braces of nested types are
        // indented and don't match. Cutting here keeps the field walk and the size search from
        // running into the next record's text.
        const std::size_t end = all.find("\n}", start);
        const std::string text = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::vector<std::pair<std::string, unsigned>> found;
        unsigned extent = 0;
        std::smatch m;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_search(line, m, field)) {
                // pahole prints offsets in decimal, so the default base is right here, unlike in
                // ReadTable. A table offset of 0x30 matches a printed 48.
                const auto offset = static_cast<unsigned>(std::stoul(m[2].str()));
                found.emplace_back(m[1].str(), offset);
                // Tracks the furthest byte any member reaches, offset plus size. Only the union
                // check below uses it; for a struct it could miss padding after the last member.
                extent = std::max(extent, offset + static_cast<unsigned>(std::stoul(m[3].str())));
            }
        }
        // A vector comparison, so a missing, extra, renamed or reordered field fails just like a
        // wrong offset. EXPECT lets the loop go on, so one run reports all the records that differ
        // here.
        EXPECT_EQ(found, layout.fields) << layout.name << "\n" << text;
        if (is_union) {
            // pahole gives no size line for a union: its widest member sets it.
            EXPECT_EQ(extent, layout.size) << layout.name;
            // Skipping ahead is required: the ASSERT below would fail for want of a size line and
            // end the test, leaving the later records unchecked.
            continue;
        }
        // The match refers into text, which must therefore stay alive and unchanged until the
        // captured number has been read on the next line.
        ASSERT_TRUE(std::regex_search(text, m, size)) << layout.name << "\n" << text;
        // Offsets alone can't show how wide the last field is or whether padding follows it, and
        // the total size covers both.
        EXPECT_EQ(std::stoul(m[1].str()), layout.size) << layout.name;
    }
}

} // namespace np_matching2_layout
