// The matchmaking request builders on request records laid out as the game lays them out: each
// request body, its 4-byte length stripped, printed by protoc --decode and by python3-protobuf's
// own decoder, against text written by hand from the request rules (golden/np_matching2_requests.txt);
// then the conversions alone, and records pointing to memory that cannot be read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_matching2/np_matching2_requests.h"
#include "np_protoc.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_framing.h"

namespace np_matching2_requests {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;

// Copies exactly `size` bytes into a zeroed id. The size is passed instead of measured so that
// text with a zero inside, such as "ann\0zzz" with 7, arrives whole. Nothing checks it against the
// room in `data`, so callers stay at 16 or below.
OrbisNpOnlineId Oid(const char* text, std::size_t size) {
    OrbisNpOnlineId id{};
    std::memcpy(id.data, text, size);
    // `term` and `dummy` are never read: filled so that reading them would show.
    id.term = 'X';
    // With a 16-character name no zero is left in `data`, so a reader that runs past it picks up
    // the 'X' and 'Y' filler and the text no longer matches.
    std::memset(id.dummy, 'Y', sizeof(id.dummy));
    return id;
}

// The attribute borrows `text`, it does not copy it, so the text must outlive every build that
// uses it; the callers pass string literals or locals that do. The size leaves out the terminator:
// "int" gives 3, "" gives a non-null pointer with size 0, and nullptr gives a null pointer with
// size 0.
OrbisNpMatching2BinAttr Bin(OrbisNpMatching2AttributeId id, const char* text) {
    OrbisNpMatching2BinAttr attr{};
    attr.id = id;
    attr.data = reinterpret_cast<u8*>(const_cast<char*>(text));
    attr.dataSize = text == nullptr ? 0 : std::strlen(text);
    return attr;
}

// Every list and attribute of a create request, kept alive beside the record that points to it.
struct CreateLists {
    OrbisNpMatching2SessionPassword password{{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}};
    // Bits 63, 1 and 0 are set, so a mask cut to 32 bits or read from the wrong end shows in the
    // decoded text.
    OrbisNpMatching2RoomPasswordSlotMask mask = 0x8000000000000003ull;
    OrbisNpMatching2GroupLabel join_label{{'J', 'L', 'A', 'B', 'E', 'L', '0', '1'}};
    // Left empty here and filled by the constructor, which has to write one flag byte by hand.
    std::vector<OrbisNpMatching2RoomGroupConfig> groups;
    std::vector<OrbisNpOnlineId> allowed{Oid("abcdefghijklmnop", 16), Oid("ann", 3)};
    std::vector<OrbisNpOnlineId> blocked{Oid("bob", 3)};
    // The second id is 2^64 - 2: it would change if it were narrowed, or print as -2 if it were
    // taken as signed.
    std::vector<OrbisNpAccountId> allowed_accounts{1, 0xFFFFFFFFFFFFFFFEull};
    std::vector<OrbisNpAccountId> blocked_accounts{300};
    // The ids are chosen against the list they sit in: 0x55 is in the internal list but routes to
    // External, 0x57 stays Internal, and 0x59 is Dropped.
    std::vector<OrbisNpMatching2BinAttr> internal{Bin(0x55, "ext-from-int"), Bin(0x57, "int"), Bin(0x59, "gone")};
    std::vector<OrbisNpMatching2IntAttr> search_int{{0x4C, {}, 7}, {0x4D, {}, 0xFFFFFFFF}};
    std::vector<OrbisNpMatching2BinAttr> search_bin{Bin(0x54, "search"), Bin(0x59, "gone too")};
    // The mirror case of `internal`: 0x56 stays External while 0x58 routes to Internal although it
    // was given in the external list.
    std::vector<OrbisNpMatching2BinAttr> external{Bin(0x56, "ext"), Bin(0x58, "int-from-ext"), Bin(0x5A, "x")};
    // Reuses 0x59, an id the create routing drops from the room lists, to see what becomes of it
    // in the member list.
    std::vector<OrbisNpMatching2BinAttr> member{Bin(0x59, "member keeps 59"), Bin(0x5B, "")};
    OrbisNpMatching2SignalingOptParam signaling{ORBIS_NP_MATCHING2_SIGNALING_TYPE_MESH, 2, 0x0102, {}};

    CreateLists() {
        OrbisNpMatching2RoomGroupConfig labelled{};
        labelled.slots = 4;
        labelled.hasLabel = true;
        std::memcpy(labelled.label.data, "GROUP-01", 8);
        OrbisNpMatching2RoomGroupConfig odd_flag{};
        odd_flag.slots = 2;
        // A flag byte of 2: counted as set, but the label is sent only for exactly 1.
        const u8 two = 2;
        // Copied in as a raw byte because assigning 2 to a boolean would store 1 and lose the case
        // being tested.
        std::memcpy(&odd_flag.hasLabel, &two, 1);
        std::memcpy(odd_flag.label.data, "NOTSENT!", 8);
        odd_flag.hasPassword = true;
        groups = {labelled, odd_flag};
        // This points into the object itself, so a copied or moved CreateLists would still refer
        // to the old `mask`. Keep it in one place and pass it by reference.
        member[1].data = reinterpret_cast<u8*>(&mask); // non-null pointer, size 0
    }

    // A template because both create records share these field names. The allowed and blocked
    // users are left to the caller, since their element type differs: online ids in one record,
    // account ids in the other. The record only borrows the lists, so this object must outlive it
    // and the vectors must not grow afterwards.
    template <typename Record>
    void Point(Record& r) {
        r.maxSlot = 8;
        r.teamId = 1;
        r.flags = 0x80000000;
        r.worldId = 3;
        // This is 2^32 + 7, so a lobby id cut to 32 bits would come out as 7.
        r.lobbyId = 0x100000007ull;
        r.roomPasswd = &password;
        r.passwdSlotMask = &mask;
        r.groupConfig = groups.data();
        r.groupConfigs = groups.size();
        r.joinGroupLabel = &join_label;
        r.internalBinAttr = internal.data();
        r.internalBinAttrs = internal.size();
        r.externalSearchIntAttr = search_int.data();
        r.externalSearchIntAttrs = search_int.size();
        r.externalSearchBinAttr = search_bin.data();
        r.externalSearchBinAttrs = search_bin.size();
        r.externalBinAttr = external.data();
        r.externalBinAttrs = external.size();
        r.memberInternalBinAttr = member.data();
        r.memberInternalBinAttrs = member.size();
        r.signalingParam = &signaling;
    }
};

// One built request, ready for both decoders. `name` must equal a "# " heading in the golden file,
// and `type` is the message name without its package.
struct Case {
    std::string name;
    std::string type;
    std::string body; // request body: u32 length, message
};

// Turns a builder's result into a Case. The body is serialised here, so the record and its lists
// may go away once this returns.
template <typename Message>
Case Body(const std::string& name, const std::optional<Message>& message) {
    // A builder that returns nothing is recorded as a failure but does not stop the run: an empty
    // message takes its place below, so the remaining cases still get checked.
    EXPECT_TRUE(message.has_value()) << name;
    const auto body = PeloNet::MakeProtoPayload(message.value_or(Message{}));
    std::string type = Message{}.GetTypeName();
    // Cuts the name after its first dot, so "pkg.Name" becomes "Name". Without a dot, find gives
    // npos, npos + 1 wraps to 0, and the whole name is kept.
    return {name, type.substr(type.find('.') + 1), std::string(body.begin(), body.end())};
}

// For builders that return a message directly. Passing an optional picks the overload above, which
// is the more specialised one, so this call does not recurse.
template <typename Message>
Case Body(const std::string& name, const Message& message) {
    return Body(name, std::optional<Message>(message));
}

// Every golden case, built from records as the game lays them out.
std::vector<Case> BuildCases() {
    std::vector<Case> cases;
    // Declared outside the blocks because most of the records below borrow from it.
    CreateLists lists;
    {
        OrbisNpMatching2CreateJoinRoomRequest r{};
        lists.Point(r);
        r.allowedUser = lists.allowed.data();
        r.allowedUsers = lists.allowed.size();
        r.blockedUser = lists.blocked.data();
        r.blockedUsers = lists.blocked.size();
        cases.push_back(Body("create every list and route", BuildCreateRoomRequest(1, 0x11, r)));
    }
    {
        OrbisNpMatching2CreateJoinRoomRequestA r{};
        lists.Point(r);
        r.roomPasswd = nullptr;
        r.passwdSlotMask = nullptr;
        r.joinGroupLabel = nullptr;
        // Point left `groupConfigs` at 2, so this is a null list with a non-zero count, like the
        // internal attributes below; the other attribute lists have their counts cleared as well.
        r.groupConfig = nullptr;
        r.internalBinAttr = nullptr; // null list with a count: not read, its count still sent
        r.externalSearchBinAttr = nullptr;
        r.externalSearchBinAttrs = 0;
        r.externalBinAttr = nullptr;
        r.externalBinAttrs = 0;
        r.externalSearchIntAttr = nullptr;
        r.externalSearchIntAttrs = 0;
        r.memberInternalBinAttr = nullptr;
        r.memberInternalBinAttrs = 0;
        r.signalingParam = nullptr;
        r.allowedUser = lists.allowed_accounts.data();
        r.allowedUsers = lists.allowed_accounts.size();
        r.blockedUser = lists.blocked_accounts.data();
        r.blockedUsers = lists.blocked_accounts.size();
        cases.push_back(Body("create A with account ids", BuildCreateRoomRequestA(2, 0x12, r)));
    }
    {
        OrbisNpMatching2JoinRoomRequest r{};
        r.roomId = 0x0123456789ABCDEFull;
        r.roomPasswd = &lists.password;
        r.joinGroupLabel = &lists.join_label;
        r.roomMemberBinInternalAttr = lists.member.data();
        // Only the first of the two member attributes is offered; the zero-sized one is covered by
        // the last case.
        r.roomMemberBinInternalAttrNum = 1;
        // Filler that should not reach the message: if a builder copied it, the 0xEE bytes would
        // upset the golden comparison.
        std::memset(&r.optData, 0xEE, sizeof(r.optData));
        r.teamId = 2;
        r.flags = 0x10;
        r.blockedUser = lists.allowed.data();
        r.blockedUsers = lists.allowed.size();
        cases.push_back(Body("join with a password", BuildJoinRoomRequest(0x13, r)));
    }
    {
        // Everything but the room and the blocked users stays zero, which covers a join with no
        // password, no label and no attributes.
        OrbisNpMatching2JoinRoomRequestA r{};
        r.roomId = 77;
        r.blockedUser = lists.allowed_accounts.data();
        r.blockedUsers = lists.allowed_accounts.size();
        cases.push_back(Body("join A with account ids", BuildJoinRoomRequestA(0x14, r)));
    }
    {
        OrbisNpMatching2LeaveRoomRequest r{};
        r.roomId = 77;
        std::memset(&r.optData, 0xEE, sizeof(r.optData));
        cases.push_back(Body("leave", BuildLeaveRoomRequest(0x15, r)));
    }
    const std::vector<OrbisNpMatching2IntSearchFilter> int_filters{{3, {}, {0x4C, {}, 7}}, {1, {}, {0x4D, {}, 0}}};
    // The second filter has null data and size 0, and the second integer filter compares with 0:
    // both must survive as filters although they carry no content.
    const std::vector<OrbisNpMatching2BinSearchFilter> bin_filters{{1, {}, Bin(0x54, "key")}, {2, {}, Bin(0x55, nullptr)}};
    const std::vector<OrbisNpMatching2AttributeId> attr_ids{0x4C, 0x54, 0xFFFF};
    {
        OrbisNpMatching2SearchRoomRequest r{};
        r.option = 5;
        r.worldId = 3;
        r.lobbyId = 0x100000007ull;
        r.rangeFilter = {1, 20};
        r.flags1 = 0x4;
        r.flags2 = 0x8;
        r.intFilter = int_filters.data();
        r.intFilters = int_filters.size();
        r.binFilter = bin_filters.data();
        r.binFilters = bin_filters.size();
        r.attr = attr_ids.data();
        r.attrs = attr_ids.size();
        cases.push_back(Body("search with the lobby id above 2^32", BuildSearchRoomRequest(r)));
    }
    {
        OrbisNpMatching2SetUserInfoRequest r{};
        r.serverId = 1;
        r.userBinAttr = lists.search_bin.data();
        r.userBinAttrs = lists.search_bin.size();
        cases.push_back(Body("set user info", BuildSetUserInfoRequest(r)));
    }
    {
        OrbisNpMatching2SetRoomDataInternalRequest r{};
        r.roomId = 77;
        // The filter and the value differ on purpose, so swapping the two fields would show.
        r.flagFilter = 0x3;
        r.flagAttr = 0x1;
        r.roomBinAttrInternal = lists.internal.data();
        r.roomBinAttrInternalNum = lists.internal.size();
        r.passwordConfig = reinterpret_cast<const OrbisNpMatching2RoomGroupPasswordConfig*>(0x10); // never read
        // A non-zero count, so an empty list cannot be the reason the bad pointer above is left
        // alone.
        r.passwordConfigNum = 9;
        r.passwordSlotMask = &lists.mask;
        cases.push_back(Body("set room data internal", BuildSetRoomDataInternalRequest(1, 0x16, r)));
    }
    {
        OrbisNpMatching2SetRoomDataExternalRequest r{};
        r.roomId = 77;
        r.roomSearchableIntAttrExternal = lists.search_int.data();
        r.roomSearchableIntAttrExternalNum = lists.search_int.size();
        r.roomSearchableBinAttrExternal = lists.search_bin.data();
        // One of two entries, so the 0x59 attribute lies past the end of the list and must not
        // appear.
        r.roomSearchableBinAttrExternalNum = 1;
        r.roomBinAttrExternal = lists.external.data();
        r.roomBinAttrExternalNum = lists.external.size();
        cases.push_back(Body("set room data external", BuildSetRoomDataExternalRequest(1, 0x17, r)));
    }
    {
        OrbisNpMatching2KickoutRoomMemberRequest r{};
        r.roomId = 77;
        r.memberId = 0x1002;
        r.blockKickFlag = 1;
        std::memset(&r.optData, 0xEE, sizeof(r.optData));
        cases.push_back(Body("kickout", BuildKickoutRoomMemberRequest(0x18, r)));
    }
    cases.push_back(Body("world info list", BuildGetWorldInfoListRequest({1})));
    // The second id has all 64 bits set, the largest value the field can hold.
    const std::vector<OrbisNpMatching2RoomId> rooms{77, 0xFFFFFFFFFFFFFFFFull};
    {
        OrbisNpMatching2GetRoomDataExternalListRequest r{};
        r.roomId = rooms.data();
        r.roomIdNum = rooms.size();
        r.attrId = attr_ids.data();
        r.attrIdNum = attr_ids.size();
        cases.push_back(Body("room data external list", BuildGetRoomDataExternalListRequest(r)));
    }
    std::vector<OrbisNpId> np_ids(2);
    np_ids[0].handle = Oid("abcdefghijklmnop", 16);
    np_ids[1].handle = Oid("ann", 3);
    std::memset(np_ids[0].opt, 'Z', sizeof(np_ids[0].opt));
    {
        OrbisNpMatching2GetUserInfoListRequest r{};
        r.serverId = 1;
        r.npId = np_ids.data();
        r.npIdNum = np_ids.size();
        r.attrId = attr_ids.data();
        r.attrIdNum = 1;
        // Negative, so that a change of signedness on the way into the message is visible.
        r.option = -2;
        cases.push_back(Body("user info list", BuildGetUserInfoListRequest(r)));
    }
    cases.push_back(Body("room member data external list", BuildGetRoomMemberDataExternalListRequest({77})));
    const std::vector<OrbisNpMatching2RoomMemberId> targets{0x1001, 0x1003};
    const char text[] = "hello room";
    for (const OrbisNpMatching2CastType cast : {1, 2, 3}) {
        OrbisNpMatching2SendRoomMessageRequest r{};
        r.roomId = 77;
        r.castType = cast;
        // Cast 3 is the one that follows the pointer to a list of member ids. For the others, the
        // little-endian bytes of 0xAAAA00001005 begin 05 10, so a two-byte read gives member
        // 0x1005 and the 0xAAAA part must not leak in.
        if (cast == 3) {
            r.dst.multicastTarget = {const_cast<OrbisNpMatching2RoomMemberId*>(targets.data()), targets.size()};
        } else {
            // Unicast reads the first two bytes alone; broadcast none: the rest must not matter.
            r.dst.multicastTarget = {reinterpret_cast<OrbisNpMatching2RoomMemberId*>(0xAAAA00001005ull), 0xFFFF};
        }
        r.msg = text;
        // The array is 11 bytes with its terminator, so 10 are sent.
        r.msgLen = sizeof(text) - 1;
        r.option = 1;
        cases.push_back(Body("message cast " + std::to_string(cast), BuildSendRoomMessageRequest(r)));
    }
    {
        OrbisNpMatching2SetRoomMemberDataInternalRequest r{};
        r.roomId = 77;
        r.memberId = 0x1001;
        r.teamId = 3;
        r.flagFilter = 0x80000000;
        r.flagAttr = 0x80000000;
        r.roomMemberBinAttrInternal = lists.member.data();
        r.roomMemberBinAttrInternalNum = lists.member.size();
        cases.push_back(Body("set room member data internal", BuildSetRoomMemberDataInternalRequest(1, 0x19, r)));
    }
    // A case added above needs its own heading and text in the golden file, in the same position,
    // or both golden tests fail.
    return cases;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The golden file: "# <case>" lines, each followed by the message as text.
std::map<std::string, std::string> GoldenTexts() {
    std::map<std::string, std::string> out;
    std::ifstream file(KQ_SOURCE_DIR "/tests/gpu/kqnet/core/libraries/np/golden/np_matching2_requests.txt");
    std::string current;
    for (std::string line; std::getline(file, line);) {
        // With a start position of 0, rfind matches only at the beginning of the line, so this is
        // a prefix test.
        if (line.rfind("# ", 0) == 0) {
            current = line.substr(2);
            // Creates the entry even if no text follows, so a message that prints as nothing still
            // counts as a case.
            out[current];
        } else if (!current.empty()) {
            // getline strips the newline, so it is put back to match the decoder's output byte for
            // byte. Lines before the first heading are skipped because `current` is still empty.
            out[current] += line + "\n";
        }
    }
    return out;
}

TEST(Matching2Requests, BodiesCarryTheirLengthAndDecodeByProtocAsTheGoldenText) {
    const auto golden = GoldenTexts();
    const auto cases = BuildCases();
    // Together with the lookup by name below, equal counts catch a golden entry that no case
    // builds any more.
    ASSERT_EQ(golden.size(), cases.size());
    for (const auto& c : cases) {
        // Must stop the test here: the substr(4) and the four-byte read below both rely on those
        // bytes being there.
        ASSERT_GE(c.body.size(), 4u) << c.name;
        const std::string message = c.body.substr(4);
        // The prefix counts the message alone, not itself: a 10-byte message makes a 14-byte body
        // that starts 0A 00 00 00.
        EXPECT_EQ(PeloNet::GetLE32(reinterpret_cast<const u8*>(c.body.data())), message.size()) << c.name;
        ASSERT_TRUE(golden.count(c.name)) << c.name;
        EXPECT_EQ(NpHandlerTest::Protoc(c.type, message), golden.at(c.name)) << c.name;
    }
}

TEST(Matching2Requests, PythonProtobufDecodesTheSameBodiesAsTheGoldenText) {
    // A non-zero status means the interpreter or the module is absent, and the test is skipped,
    // not failed.
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    // The process id keeps test runs going on at the same time out of each other's files.
    const std::string dir = testing::TempDir() + "m2_requests_py_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    {
        // The enclosing block closes the stream, which flushes the file before Python opens it.
        std::ofstream bodies(dir + "/bodies.txt");
        for (const auto& c : BuildCases()) {
            std::string hex;
            for (const unsigned char byte : c.body) {
                static constexpr char kHex[] = "0123456789abcdef";
                // High half first: 0x1C becomes "1c". The byte is unsigned, so the shift cannot
                // give a negative index.
                hex += kHex[byte >> 4];
                hex += kHex[byte & 0xF];
            }
            // Tabs separate the fields because the case names contain spaces.
            bodies << c.name << '\t' << c.type << '\t' << hex << '\n';
        }
    }
    const std::string command = "/usr/bin/python3 " KQ_SOURCE_DIR
                                "/tests/gpu/kqnet/core/libraries/np/golden/np_matching2_requests.py " KQ_PELONET_PYTHON_DIR
                                " < " + dir + "/bodies.txt > " + dir + "/out.txt";
    // On failure the test ends here, before the clean-up, so the directory and its files stay
    // behind for inspection.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Compares the whole output at once, so the order of the cases counts here, while the protoc
    // test looks each one up by name.
    EXPECT_EQ(ReadFile(dir + "/out.txt"),
              ReadFile(KQ_SOURCE_DIR "/tests/gpu/kqnet/core/libraries/np/golden/np_matching2_requests.txt"));
    std::filesystem::remove_all(dir);
}

// Checks the routing function directly, including the ids on both sides of the routed range.
// 0x0155 shares its low byte with 0x55 but is dropped, which proves the whole id is compared.
TEST(Matching2Requests, CreateRoomRoutesBinaryAttributesByIdAlone) {
    const std::vector<std::pair<OrbisNpMatching2AttributeId, CreateRoomAttrRoute>> table{
        {0x54, CreateRoomAttrRoute::SearchExternal}, {0x55, CreateRoomAttrRoute::External},
        {0x56, CreateRoomAttrRoute::External},       {0x57, CreateRoomAttrRoute::Internal},
        {0x58, CreateRoomAttrRoute::Internal},       {0x59, CreateRoomAttrRoute::Dropped},
        {0x53, CreateRoomAttrRoute::Dropped},        {0x0155, CreateRoomAttrRoute::Dropped},
    };
    for (const auto& [id, route] : table) {
        EXPECT_EQ(RouteCreateRoomBinAttr(id), route) << std::hex << id;
    }
}

TEST(Matching2Requests, LoggedAttributeDataIsCutAtNinetySixBytes) {
    std::vector<u8> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The product wraps at 256, for example 37 * 7 = 259 is stored as 3, so the bytes cover
        // both small and large hex values.
        bytes[i] = static_cast<u8>(i * 7);
    }
    std::string expected;
    for (std::size_t i = 0; i < 96; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        // The space goes between pairs, not after them: 96 pairs take 96 * 2 + 95 = 287
        // characters.
        expected += (i == 0 ? "" : " ") + std::string(pair);
    }
    // The cut text is 287 + 4 = 291 characters, which is 96 * 3 + 3, the upper limit the fuzzer
    // enforces.
    EXPECT_EQ(BinAttrDataText(bytes, bytes.size()), expected + " ...");
    // Exactly 96 bytes is still complete, so no dots follow; the mark appears only when something
    // was left out.
    EXPECT_EQ(BinAttrDataText(std::span(bytes).first(96), 96), expected);
    EXPECT_EQ(BinAttrDataText(std::span(bytes).first(2), 2), "00 07");
    EXPECT_EQ(BinAttrDataText({}, 0), "");
}

TEST(Matching2Requests, OnlineIdTextStopsAtTheFirstZeroOrSixteenBytes) {
    // No zero among the 16 bytes, so the count alone has to stop the reader before the 'X' in
    // `term`.
    EXPECT_EQ(OnlineIdText(Oid("abcdefghijklmnop", 16)), "abcdefghijklmnop");
    // The bytes after the zero are really in the id and must still be ignored.
    EXPECT_EQ(OnlineIdText(Oid("ann\0zzz", 7)), "ann");
    EXPECT_EQ(OnlineIdText(Oid("", 0)), "");
}

// A page the process owned and gave back: reading it faults.
const void* UnmappedPage() {
    const long page = ::sysconf(_SC_PAGESIZE);
    void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    ::munmap(p, page);
    // Only the number is of use now. Nothing reserves the address after munmap, so it faults only
    // as long as no later mapping lands on it.
    return p;
}

// Each step spoils one pointer or count and expects no request. Where the same record is then
// repaired and builds, that shows the spoiled field was the cause.
TEST(Matching2Requests, UnreadableOrOversizedGameMemoryYieldsNoRequestInsteadOfAFault) {
    const void* gone = UnmappedPage();
    const char ok[] = "ok";
    // Attribute data, a list, an attribute list entry's data, a message body, a count beyond any packet.
    OrbisNpMatching2SetUserInfoRequest user{};
    OrbisNpMatching2BinAttr bad_data = Bin(0x54, ok);
    bad_data.data = static_cast<u8*>(const_cast<void*>(gone));
    user.userBinAttr = &bad_data;
    user.userBinAttrs = 1;
    EXPECT_FALSE(BuildSetUserInfoRequest(user).has_value());
    bad_data.data = reinterpret_cast<u8*>(const_cast<char*>(ok));
    // The pointer is readable again, but 2^40 bytes are claimed, so the size has to be refused
    // before anything is copied.
    bad_data.dataSize = 1ull << 40;
    EXPECT_FALSE(BuildSetUserInfoRequest(user).has_value());
    bad_data.dataSize = 2;
    EXPECT_TRUE(BuildSetUserInfoRequest(user).has_value());

    OrbisNpMatching2SearchRoomRequest search{};
    search.attr = static_cast<const OrbisNpMatching2AttributeId*>(gone);
    search.attrs = 4;
    EXPECT_FALSE(BuildSearchRoomRequest(search).has_value());
    const OrbisNpMatching2AttributeId one = 1;
    search.attr = &one;
    // Multiplying this count by an element size above 1 overflows 64 bits, so a limit checked only
    // on the product could be passed by a wrapped value.
    search.attrs = ~0ull; // readable start, a count no packet holds
    EXPECT_FALSE(BuildSearchRoomRequest(search).has_value());

    OrbisNpMatching2SendRoomMessageRequest message{};
    message.castType = 3;
    message.dst.multicastTarget = {static_cast<OrbisNpMatching2RoomMemberId*>(const_cast<void*>(gone)), 2};
    EXPECT_FALSE(BuildSendRoomMessageRequest(message).has_value());
    // Moves away from the target list, so the next failure has to come from the message body.
    message.castType = 1;
    message.msg = gone;
    message.msgLen = 16;
    EXPECT_FALSE(BuildSendRoomMessageRequest(message).has_value());

    CreateLists lists;
    OrbisNpMatching2CreateJoinRoomRequest create{};
    lists.Point(create);
    create.signalingParam = static_cast<const OrbisNpMatching2SignalingOptParam*>(gone);
    EXPECT_FALSE(BuildCreateRoomRequest(1, 1, create).has_value());
    // Cleared so that the unreadable user list is the only thing left to refuse.
    create.signalingParam = nullptr;
    create.allowedUser = static_cast<const OrbisNpOnlineId*>(gone);
    create.allowedUsers = 1;
    EXPECT_FALSE(BuildCreateRoomRequest(1, 1, create).has_value());
    // The count stays at 1: a null list is skipped whatever its count, so the request builds. This
    // also shows that the other lists set by Point were not behind the two refusals above.
    create.allowedUser = nullptr;
    EXPECT_TRUE(BuildCreateRoomRequest(1, 1, create).has_value());
}

} // namespace np_matching2_requests
