/*
 * Pins the exact bytes of packets and of the protobuf messages inside them, then checks how the
 * client numbers its requests. Expected bytes are written by hand and compared with what the
 * framing functions, the generated classes or a fresh client's send queue produce. Many of them
 * also go through an external protoc process, and some messages are encoded a second time by
 * Python, so the schema is not checked against its own generated code alone. The helpers for those
 * processes write to a temporary directory named after the process id and reuse the same file
 * names, so decodes within one process must run one after another.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kq_test_paths.h"
#include "client_peer.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_client.h"
#include "pelonet/pelonet_framing.h"

namespace PeloNet {
namespace {

using Bytes = std::vector<u8>;

// Takes ints so that hex values and character literals can share one list without a cast on each;
// the conversion keeps the low eight bits.
Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<u8>(v));
    }
    return out;
}

// The first argument is a copy that grows and is returned, so calls can be nested and the caller's
// vector stays as it was.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

/// Reads frames from memory as the reader thread reads them from its socket.
struct MemoryStream {
    // Held by reference, so the bytes must live as long as the stream that reads them.
    const Bytes& data;
    std::size_t pos = 0;
    bool operator()(u8* dst, std::size_t n) {
        // A short read fails and leaves pos where it was. As pos moves by lengths that fit, the
        // subtraction cannot wrap.
        if (data.size() - pos < n) {
            return false;
        }
        std::copy_n(data.begin() + pos, n, dst);
        pos += n;
        return true;
    }
};

// Builds a bare 15-byte header: type at 0, command at 1, total size at 3 and packet id at 7. The
// total counts the header too, so 15 means an empty payload. No payload is appended; the caller
// adds as much as its case needs.
Bytes HeaderWithTotal(u32 total) {
    Bytes h(15);
    h[0] = static_cast<u8>(PacketType::Reply);
    PutLE16(h, 1, 41);
    PutLE32(h, 3, total);
    PutLE64(h, 7, 0x0102030405060708ull);
    return h;
}

TEST(PeloNetFraming, LittleEndianFieldsAndTheEmptyRequest) {
    const Bytes frame = BuildPacket(CommandType::GetToken, 0x1122334455667788ull, {});
    // After the type byte come command 39 as 27 00, the total of 15 as 0F 00 00 00, and the eight
    // id bytes with the lowest first.
    EXPECT_EQ(frame, B({0x00, 0x27, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    const FrameHeader h = DecodeHeader(frame.data());
    EXPECT_EQ(h.type, PacketType::Request);
    EXPECT_EQ(h.command, 39);
    EXPECT_EQ(h.total_size, 15u);
    EXPECT_EQ(h.packet_id, 0x1122334455667788ull);
    EXPECT_EQ(GetLE16(frame.data() + 1), 0x27);

    const Bytes with_payload = BuildPacket(CommandType::SyncTrophies, 2, B({0xAA, 0xBB}));
    // Command 302 is 0x012E, so it fills both bytes of its field as 2E 01. The total is 15 + 2 =
    // 17, or 0x11, and the payload follows the id unchanged.
    EXPECT_EQ(with_payload, B({0x00, 0x2E, 0x01, 0x11, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}));
}

TEST(PeloNetFraming, TotalSizesOutsideHeaderAndEightMebibytesAreCorrupt) {
    struct Case {
        u32 total;
        FrameReadResult expected;
    };
    // Values sit on both sides of each limit: 14 and 15 around the bare header, 8388608 (8 * 1024
    // * 1024) and one more around the maximum.
    const Case cases[] = {
        {15, FrameReadResult::Ok},
        {14, FrameReadResult::CorruptSize},
        {0, FrameReadResult::CorruptSize},
        {8388608, FrameReadResult::Ok},
        {8388609, FrameReadResult::CorruptSize},
        {0xFFFFFFFF, FrameReadResult::CorruptSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        Bytes stream = HeaderWithTotal(c.total);
        // A rejected size gets no payload bytes at all. The reader therefore has to refuse it from
        // the header; trying to read the payload first would end in PayloadIncomplete instead of
        // CorruptSize.
        if (c.expected == FrameReadResult::Ok) {
            stream.resize(c.total, 0x5A);
        }
        Frame frame;
        MemoryStream in{stream};
        EXPECT_EQ(ReadFrame(in, frame), c.expected);
        if (c.expected == FrameReadResult::Ok) {
            EXPECT_EQ(frame.payload.size(), c.total - 15);
            EXPECT_EQ(frame.header.packet_id, 0x0102030405060708ull);
        } else {
            EXPECT_TRUE(frame.payload.empty());
        }
    }
    Bytes truncated = HeaderWithTotal(20);
    // The header announces 20 bytes, which is 5 of payload, but just 4 follow it.
    truncated.resize(19);
    Frame frame;
    MemoryStream in{truncated};
    EXPECT_EQ(ReadFrame(in, frame), FrameReadResult::PayloadIncomplete);
    // Brace initialisation of this aggregate binds the temporary vector to the reference member
    // and extends its life to that of short_header. A constructor taking a reference would not do
    // that, and the stream would dangle.
    MemoryStream short_header{B({1, 2, 3})};
    EXPECT_EQ(ReadFrame(short_header, frame), FrameReadResult::HeaderIncomplete);
}

TEST(PeloNetFraming, BlobsNeedTheirWholeLength) {
    struct Case {
        Bytes payload;
        s32 pos;
        std::string expected;
    };
    // An empty result stands both for a blob of length zero and for one that does not fit. Bytes
    // after the blob are ignored, so length 2 before "abc" gives "ab". The lengths 0x7FFFFFFF,
    // 0x80000000 and 0xFFFFFFFF would turn negative or overflow in a signed 32-bit bounds sum, and
    // must give an empty string too. The last case starts exactly at the end of the payload.
    const Case cases[] = {
        {{}, 0, ""},
        {B({3}), 0, ""},
        {B({3, 0, 0}), 0, ""},
        {B({0, 0, 0, 0}), 0, ""},
        {B({3, 0, 0, 0, 'a', 'b'}), 0, ""},
        {B({2, 0, 0, 0, 'a', 'b', 'c'}), 0, "ab"},
        {B({0, 2, 0, 0, 0, 'x', 'y'}), 1, "xy"},
        {B({0, 2, 0, 0, 0, 'x'}), 1, ""},
        {B({0, 0xFF, 0xFF, 0xFF, 0x7F, 'x'}), 1, ""},
        {B({0, 0x00, 0x00, 0x00, 0x80, 'x'}), 1, ""},
        {B({0, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}), 1, ""},
        {B({0}), 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractBlob(c.payload, c.pos), c.expected);
    }
}

TEST(PeloNetFraming, PayloadFormsOfEmptyMessagesAndIds) {
    // A message with no fields set has no bytes, yet its four-byte length is still written, so the
    // payload is four zeros.
    EXPECT_EQ(MakeProtoPayload(pelonet::SetAppearOfflineRequest{}), B({0, 0, 0, 0}));
    EXPECT_EQ(MakeComIdPayload("", "\x08\x01"), B({2, 0, 0, 0, 0x08, 0x01}));
    // The id goes in as bare text with neither a length nor a terminator; the length word that
    // follows covers the message alone. A reader has to know the id's size beforehand.
    EXPECT_EQ(MakeComIdPayload("NPWR1", ""), Cat(Text("NPWR1"), B({0, 0, 0, 0})));
}

// ---- Messages: golden bytes, read back by protoc itself ----

/// protoc's text form of `bytes` decoded as `type`, or without the schema when `type` is empty.
std::string ProtocDecode(const std::string& type, const Bytes& bytes) {
    // The process id keeps test processes that run at the same time out of each other's files.
    // Later calls in this process overwrite in.bin and out.txt.
    const std::string dir = testing::TempDir() + "pelonet_decode_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string in = dir + "/in.bin";
    const std::string out = dir + "/out.txt";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before protoc opens it; a named stream would still be holding bytes in its buffer.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string mode = type.empty() ? std::string(" --decode_raw")
                                          : " --proto_path=" KQ_SOURCE_DIR "/gpu/kqnet --decode=pelonet." + type +
                                                " pelonet/pelonet.proto";
    // Standard error joins the output file, so a protoc complaint shows up in the text the caller
    // compares. The order matters: 2>&1 has to follow the redirection to the file.
    const std::string command = std::string(KQ_PROTOC) + mode + " < " + in + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

/// The frames a fresh client queues for a sender call.
template <typename Send>
Bytes QueuedFrame(Send&& send) {
    PeloNetClient client;
    const u64 id = send(client);
    // The client is new for each call, so its first request has id 1 and its queue holds that one
    // frame. The header check in the sender test relies on this id.
    EXPECT_EQ(id, 1u);
    const auto queued = PeloNetClientTestPeer::Queued(client);
    EXPECT_EQ(queued.size(), 1u);
    // The size expectation above records a failure without stopping, so an empty queue must not be
    // indexed here.
    return queued.empty() ? Bytes{} : queued[0];
}

// Cuts the serialised message out of a frame by skipping the 15-byte header, `prefix` bytes of id
// text and the four-byte length. With the 12-character "NPWR01234_00" the message starts at byte
// 31. The frame must be at least that long.
Bytes Message(const Bytes& frame, std::size_t prefix) {
    return Bytes(frame.begin() + 15 + prefix + 4, frame.end());
}

TEST(PeloNetMessages, SendersFrameGoldenBytesThatProtocReadsBack) {
    const Bytes friend_msg = B({0x0A, 0x03, 'b', 'o', 'b'});
    struct Case {
        const char* name;
        std::function<u64(PeloNetClient&)> send;
        u16 command;
        std::string com_id;
        Bytes message;
        const char* type;
        const char* text;
    };
    // Varints carry seven bits a byte, lowest first: timestamp 300 is AC 02, that is 44 + 2 * 128.
    // A negative trophyid is sign-extended to 64 bits and takes ten bytes, so the second
    // SyncTrophies entry has length 0x0D: tag, ten bytes, tag, one byte.
    const Case cases[] = {
        {"AddFriend", [](PeloNetClient& c) { return c.AddFriend("bob"); }, 8, "", friend_msg, "FriendCommandRequest",
         "npid: \"bob\"\n"},
        {"RemoveFriend", [](PeloNetClient& c) { return c.RemoveFriend("bob"); }, 9, "", friend_msg,
         "FriendCommandRequest", "npid: \"bob\"\n"},
        {"AddBlock", [](PeloNetClient& c) { return c.AddBlock("bob"); }, 10, "", friend_msg, "FriendCommandRequest",
         "npid: \"bob\"\n"},
        {"RemoveBlock", [](PeloNetClient& c) { return c.RemoveBlock("bob"); }, 11, "", friend_msg,
         "FriendCommandRequest", "npid: \"bob\"\n"},
        {"LookupOnlineId", [](PeloNetClient& c) { return c.LookupOnlineId("carol"); }, 41, "",
         B({0x0A, 0x05, 'c', 'a', 'r', 'o', 'l'}), "LookupOnlineIdRequest", "npid: \"carol\"\n"},
        {"UnlockTrophy", [](PeloNetClient& c) { return c.UnlockTrophy("NPWR01234_00", 7, 300); }, 301, "NPWR01234_00",
         B({0x08, 0x07, 0x10, 0xAC, 0x02}), "UnlockTrophyRequest", "trophyid: 7\ntimestamp: 300\n"},
        {"SyncTrophies", [](PeloNetClient& c) { return c.SyncTrophies("NPWR01234_00", {{1, 5}, {-1, 6}}); }, 302,
         "NPWR01234_00",
         B({0x0A, 0x04, 0x08, 0x01, 0x10, 0x05, 0x0A, 0x0D, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0x01, 0x10, 0x06}),
         "SyncTrophiesRequest",
         "trophies {\n  trophyid: 1\n  timestamp: 5\n}\ntrophies {\n  trophyid: -1\n  timestamp: 6\n}\n"},
        {"ReportClientVersion", [](PeloNetClient& c) { return c.ReportClientVersion(); }, 13, "",
         Cat(B({0x0A, 0x1A}), Text("Pelorin Brightwell/v0.20.0")), "SetClientVersionRequest",
         "version: \"Pelorin Brightwell/v0.20.0\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = QueuedFrame(c.send);
        // The expected frame is put together from the table rather than with BuildPacket or
        // MakeComIdPayload, so a mistake in those cannot cancel itself out. An empty com_id adds
        // nothing, leaving the length word first.
        Bytes expected_payload = Text(c.com_id);
        Bytes size(4);
        PutLE32(size, 0, static_cast<u32>(c.message.size()));
        expected_payload = Cat(Cat(expected_payload, size), c.message);
        // Byte 0 stays zero, which is the request type.
        Bytes expected_header(15);
        PutLE16(expected_header, 1, c.command);
        PutLE32(expected_header, 3, static_cast<u32>(15 + expected_payload.size()));
        PutLE64(expected_header, 7, 1);
        EXPECT_EQ(frame, Cat(expected_header, expected_payload));
        EXPECT_EQ(ProtocDecode(c.type, Message(frame, c.com_id.size())), c.text);
    }
}

// A plain proto3 bool set to false equals its default and is not written, so a false flag and an
// untouched one give the same bytes.
TEST(PeloNetMessages, AppearOfflineFalseIsAnEmptyMessageAndLoginFieldsFollowTheirNumbers) {
    pelonet::SetAppearOfflineRequest offline;
    offline.set_appear_offline(false);
    EXPECT_EQ(MakeProtoPayload(offline), B({0, 0, 0, 0}));
    offline.set_appear_offline(true);
    EXPECT_EQ(MakeProtoPayload(offline), B({2, 0, 0, 0, 0x08, 0x01}));

    pelonet::LoginRequest login;
    login.set_npid("alice");
    login.set_password("pw");
    login.set_title_id("CUSA12345");
    login.set_title_name("Halvaris");
    const Bytes no_token = Text(login.SerializeAsString());
    // The tag byte is the field number times 8 plus 2 for a length-delimited value: 0A, 12, 22 and
    // 2A are fields 1, 2, 4 and 5. Field 3, the token, is unset and leaves no trace.
    EXPECT_EQ(no_token, Cat(Cat(Cat(Cat(B({0x0A, 5}), Text("alice")), Cat(B({0x12, 2}), Text("pw"))),
                                Cat(B({0x22, 9}), Text("CUSA12345"))),
                            Cat(B({0x2A, 8}), Text("Halvaris"))));
    EXPECT_EQ(ProtocDecode("LoginRequest", no_token),
              "npid: \"alice\"\npassword: \"pw\"\ntitle_id: \"CUSA12345\"\ntitle_name: \"Halvaris\"\n");
    // Set last, yet protoc prints it third: fields are written by number and not in the order of
    // the setter calls.
    login.set_token("tk");
    login.set_appear_offline(true);
    EXPECT_EQ(ProtocDecode("LoginRequest", Text(login.SerializeAsString())),
              "npid: \"alice\"\npassword: \"pw\"\ntoken: \"tk\"\ntitle_id: \"CUSA12345\"\ntitle_name: "
              "\"Halvaris\"\nappear_offline: true\n");
}

TEST(PeloNetMessages, LoginReplyWithInvalidUtf8FailsWholeAndPresenceIsIgnored) {
    pelonet::LoginReply reply;
    reply.set_user_id(42);
    auto* good = reply.add_friends();
    good->set_npid("dave");
    good->set_online(true);
    // These bytes are not valid UTF-8 and include a zero, hence the explicit length. The parse
    // below still succeeds, so presence is not held to the UTF-8 rule that npid is.
    good->set_presence(std::string("\xFF\x00\x01", 3));
    std::string bytes = reply.SerializeAsString();
    pelonet::LoginReply parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.friends(0).npid(), "dave");
    EXPECT_EQ(parsed.user_id(), 42u);

    // The same reply with the friend's npid bytes replaced by a lone continuation byte.
    const std::size_t at = bytes.find("dave");
    ASSERT_NE(at, std::string::npos);
    // One byte is swapped for another, so the lengths around it still add up. The parse can
    // therefore fail on the text check alone, and a single bad friend name costs the whole reply.
    bytes[at] = static_cast<char>(0x80);
    EXPECT_FALSE(parsed.ParseFromString(bytes));
}


// ---- The schema of the room, score, storage and notification messages ----

Bytes Serialized(const google::protobuf::MessageLite& message) {
    return Text(message.SerializeAsString());
}

TEST(PeloNetSchema, GoldenBytesAreExactAndProtocReadsThemBack) {
    struct Case {
        const char* name;
        std::function<Bytes()> build;
        Bytes bytes;
        const char* type;
        const char* text;
    };
    // A null type marks payloads that carry a length word, an id or raw data around the message;
    // protoc cannot decode those as one message, so their bytes alone are compared.
    const Case cases[] = {
        {"context start payload",
         [] {
             pelonet::ContextStartRequest m;
             m.set_ctx_id(1);
             return MakeProtoPayload(m);
         },
         B({0x02, 0, 0, 0, 0x08, 0x01}), nullptr, nullptr},
        {"room password present",
         [] {
             pelonet::CreateRoomRequest m;
             m.set_room_password_present(true);
             return Serialized(m);
         },
         B({0x80, 0x01, 0x01}), "CreateRoomRequest", "room_password_present: true\n"},
        {"account-id form",
         [] {
             pelonet::CreateRoomRequest m;
             m.set_user_id_kind(pelonet::MATCHING_USER_ID_ACCOUNT_ID);
             return Serialized(m);
         },
         B({0xA8, 0x01, 0x01}), "CreateRoomRequest", "user_id_kind: MATCHING_USER_ID_ACCOUNT_ID\n"},
        {"allowed account ids packed",
         [] {
             pelonet::CreateRoomRequest m;
             m.add_allowed_account_ids(1);
             m.add_allowed_account_ids(300);
             return Serialized(m);
         },
         B({0xC2, 0x01, 0x03, 0x01, 0xAC, 0x02}), "CreateRoomRequest", "allowed_account_ids: 1\nallowed_account_ids: 300\n"},
        {"64-bit lobby of a search",
         [] {
             pelonet::SearchRoomRequest m;
             m.set_lobby_id(0x100000000ull);
             return Serialized(m);
         },
         B({0x10, 0x80, 0x80, 0x80, 0x80, 0x10}), "SearchRoomRequest", "lobby_id: 4294967296\n"},
        {"room message addressees packed",
         [] {
             pelonet::SendRoomMessageRequest m;
             m.add_dst_member_ids(1);
             m.add_dst_member_ids(2);
             return Serialized(m);
         },
         B({0x1A, 0x02, 0x01, 0x02}), "SendRoomMessageRequest", "dst_member_ids: 1\ndst_member_ids: 2\n"},
        {"negative slot id inside the packed block",
         [] {
             pelonet::TusGetMultiSlotVariableRequest m;
             m.add_slotids(-1);
             m.add_slotids(2);
             return Serialized(m);
         },
         B({0x12, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}),
         "TusGetMultiSlotVariableRequest", "slotids: -1\nslotids: 2\n"},
        {"negative score and pc id",
         [] {
             pelonet::RecordScoreRequest m;
             m.set_boardid(3);
             m.set_pcid(-1);
             m.set_score(-2);
             return Serialized(m);
         },
         B({0x08, 0x03, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x18, 0xFE, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         "RecordScoreRequest", "boardid: 3\npcid: -1\nscore: -2\n"},
        {"friend offline at time 0 is its npid alone",
         [] {
             pelonet::NotifyFriendStatus m;
             m.set_npid("gus");
             return Serialized(m);
         },
         B({0x0A, 0x03, 'g', 'u', 's'}), "NotifyFriendStatus", "npid: \"gus\"\n"},
        {"room event with an empty member present",
         [] {
             pelonet::NotifyRoomEvent m;
             m.mutable_member();
             return Serialized(m);
         },
         B({0x32, 0x00}), "NotifyRoomEvent", "member {\n}\n"},
        {"storage read with offset 0 asked for",
         [] {
             pelonet::TssGetDataRequest m;
             m.set_hasoffset(true);
             m.set_hasifparam(true);
             m.set_iflastmodified(9);
             return Serialized(m);
         },
         B({0x10, 0x01, 0x30, 0x01, 0x40, 0x09}), "TssGetDataRequest", "hasoffset: true\nhasifparam: true\niflastmodified: 9\n"},
        {"record score data: message, then raw game data",
         [] {
             pelonet::RecordScoreGameDataRequest m;
             m.set_boardid(1);
             const std::vector<u8> out = MakeComIdPayload("NPWR00001_00", m.SerializeAsString());
             return Cat(out, B({0xDE, 0xAD}));
         },
         Cat(Text("NPWR00001_00"), B({0x02, 0, 0, 0, 0x08, 0x01, 0xDE, 0xAD})), nullptr, nullptr},
        {"board infos: the board id as a raw word",
         [] { return MakeComIdPayload("NPWR00001_00", std::string("\x05\x00\x00\x00", 4)); },
         Cat(Text("NPWR00001_00"), B({0x04, 0, 0, 0, 0x05, 0, 0, 0})), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.build();
        EXPECT_EQ(bytes, c.bytes);
        if (c.type != nullptr) {
            EXPECT_EQ(ProtocDecode(c.type, bytes), c.text);
            // Decoding without the schema has to yield some text as well, so the bytes are well
            // formed in their own right.
            EXPECT_NE(ProtocDecode("", bytes), "");
        }
    }
    // The raw reader agrees on the wire form: field 16 as a varint, field 24 as one length-delimited block.
    EXPECT_EQ(ProtocDecode("", B({0x80, 0x01, 0x01})), "16: 1\n");
    EXPECT_EQ(ProtocDecode("", B({0xC2, 0x01, 0x03, 0x01, 0xAC, 0x02})), "24: \"\\001\\254\\002\"\n");
}

TEST(PeloNetSchema, DefaultMessagesAreEmptyAndEmptyInputParsesToThem) {
    // Filled by push_back inside a lambda because unique_ptr cannot be copied out of an
    // initialiser list; the lambda still lets the vector be const.
    const std::vector<std::unique_ptr<google::protobuf::MessageLite>> messages = [] {
        std::vector<std::unique_ptr<google::protobuf::MessageLite>> m;
        m.push_back(std::make_unique<pelonet::MatchingBinAttr>());
        m.push_back(std::make_unique<pelonet::CreateRoomRequest>());
        m.push_back(std::make_unique<pelonet::JoinRoomRequest>());
        m.push_back(std::make_unique<pelonet::RecordScoreRequest>());
        m.push_back(std::make_unique<pelonet::TssGetDataRequest>());
        m.push_back(std::make_unique<pelonet::NotifyRoomMessage>());
        m.push_back(std::make_unique<pelonet::SetUserInfoReply>());
        return m;
    }();
    for (const auto& m : messages) {
        SCOPED_TRACE(m->GetTypeName());
        EXPECT_EQ(m->SerializeAsString(), "");
        EXPECT_TRUE(m->ParseFromString(""));
    }
}

TEST(PeloNetSchema, WireFormsThatParseAsProtobufRequires) {
    // Packed repeated scalars also arrive unpacked, one tag each.
    pelonet::SendRoomMessageRequest send;
    // 0x18 is field 3 as a varint, whereas the packed form written by the golden case has tag
    // 0x1A. A parser must take both.
    ASSERT_TRUE(send.ParseFromString(std::string("\x18\x01\x18\x02", 4)));
    EXPECT_THAT(send.dst_member_ids(), testing::ElementsAre(1u, 2u));
    pelonet::NotifyRoomMessage note;
    ASSERT_TRUE(note.ParseFromString(std::string("\x30\x01\x30\x03", 4)));
    EXPECT_THAT(note.dst_member_ids(), testing::ElementsAre(1u, 3u));

    // A varint wider than a 32-bit field keeps its low 32 bits; the 64-bit forms keep all of it.
    const std::string wide_lobby = std::string("\x28\x81\x80\x80\x80\x10", 6); // field 5 = 0x100000001
    pelonet::CreateRoomRequest create;
    // The value is 1 + 0x10 * 2^28 = 0x100000001. Parsing does not fail on the excess bits;
    // lobby_id drops them and becomes 1.
    ASSERT_TRUE(create.ParseFromString(wide_lobby));
    EXPECT_EQ(create.lobby_id(), 1u);
    const std::string wide_mask = std::string("\x58\x81\x80\x80\x80\x10", 6); // field 11
    pelonet::MatchingRoomDataInternal internal;
    ASSERT_TRUE(internal.ParseFromString(wide_mask));
    EXPECT_EQ(internal.joined_slot_mask(), 1u);
    const std::string wide_external = std::string("\x48\x81\x80\x80\x80\x10", 6); // field 9
    pelonet::MatchingRoomDataExternal external;
    ASSERT_TRUE(external.ParseFromString(wide_external));
    EXPECT_EQ(external.joined_slot_mask(), 0x100000001ull);

    // An absent group differs from a present, empty one.
    pelonet::MatchingRoomMemberData member;
    ASSERT_TRUE(member.ParseFromString(std::string("\x10\x04", 2)));
    EXPECT_FALSE(member.has_group());
    // ParseFromString clears the message first, so the group seen here comes from these bytes: tag
    // 2A for field 5, then length 0. Serialising must keep that empty group, or presence would be
    // lost on the way back.
    ASSERT_TRUE(member.ParseFromString(std::string("\x10\x04\x2A\x00", 4)));
    EXPECT_TRUE(member.has_group());
    EXPECT_EQ(member.SerializeAsString(), std::string("\x10\x04\x2A\x00", 4));

    // The open enumeration keeps numbers it has no name for.
    pelonet::JoinRoomRequest join;
    // 0x48 is field 9 as a varint. Value 7 has no name in the enumeration but must come through
    // parsing and serialising unchanged.
    ASSERT_TRUE(join.ParseFromString(std::string("\x48\x07", 2)));
    EXPECT_EQ(static_cast<int>(join.user_id_kind()), 7);
    EXPECT_EQ(join.SerializeAsString(), std::string("\x48\x07", 2));
}

TEST(PeloNetSchema, UserIdKindNames) {
    pelonet::MatchingUserIdKind kind = pelonet::MATCHING_USER_ID_ONLINE_ID;
    EXPECT_TRUE(pelonet::MatchingUserIdKind_Parse("MATCHING_USER_ID_ACCOUNT_ID", &kind));
    EXPECT_EQ(kind, pelonet::MATCHING_USER_ID_ACCOUNT_ID);
    // Names are matched with their case. A failed parse leaves the output alone, so kind still
    // holds the value from the successful call before it.
    EXPECT_FALSE(pelonet::MatchingUserIdKind_Parse("matching_user_id_online_id", &kind));
    EXPECT_EQ(kind, pelonet::MATCHING_USER_ID_ACCOUNT_ID);
    EXPECT_EQ(pelonet::MatchingUserIdKind_Name(pelonet::MATCHING_USER_ID_ONLINE_ID), "MATCHING_USER_ID_ONLINE_ID");
    EXPECT_EQ(pelonet::MatchingUserIdKind_Name(static_cast<pelonet::MatchingUserIdKind>(2)), "");
}

TEST(PeloNetSchema, UnknownFieldsSurviveAfterTheKnownOnes) {
    // Field 40 (varint 7) before field 1: written back after the known field, unchanged.
    const std::string unknown = std::string("\xC0\x02\x07", 3);
    const std::string known = std::string("\x0A\x02hi", 4);
    pelonet::MatchingRoomMemberData member;
    ASSERT_TRUE(member.ParseFromString(unknown + known));
    EXPECT_EQ(member.npid(), "hi");
    EXPECT_EQ(member.SerializeAsString(), known + unknown);
    pelonet::TssGetDataResponse response;
    // A message made up of nothing but an unknown field still parses. The known fields read as
    // defaults and the unknown bytes are written back.
    ASSERT_TRUE(response.ParseFromString(unknown));
    EXPECT_EQ(response.statuscodetype(), 0);
    EXPECT_EQ(response.SerializeAsString(), unknown);
}

TEST(PeloNetSchema, InvalidUtf8FailsInStringFieldsOnly) {
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
    const std::string bad = std::string("\xC3\x28", 2);
    // Builds one length-delimited field holding the two bad bytes. The tag is a single byte, which
    // works for field numbers up to 15: field 10 gives 10 * 8 + 2 = 0x52.
    const auto field = [&](int number) { return std::string(1, static_cast<char>(number << 3 | 2)) + "\x02" + bad; };
    struct Case {
        const char* name;
        std::unique_ptr<google::protobuf::MessageLite> message;
        std::string bytes;
        bool parses;
    };
    // The same bytes are refused in string fields and accepted in bytes fields, so changing a
    // field's type in the schema changes which replies parse at all.
    Case cases[] = {
        {"member npid", std::make_unique<pelonet::MatchingRoomMemberData>(), field(1), false},
        {"member addr", std::make_unique<pelonet::MatchingRoomMemberData>(), field(10), false},
        {"score comment", std::make_unique<pelonet::GetScoreResponse>(), field(2), false},
        {"friend query", std::make_unique<pelonet::NotifyFriendQuery>(), field(1), false},
        {"attribute data", std::make_unique<pelonet::MatchingBinAttr>(), field(2), true},
        {"group label", std::make_unique<pelonet::MatchingRoomGroup>(), field(4), true},
        {"score game info", std::make_unique<pelonet::ScoreInfo>(), field(1), true},
        {"room message body", std::make_unique<pelonet::NotifyRoomMessage>(), field(10), true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message->ParseFromString(c.bytes), c.parses);
    }
    // The owner's online id inside a room as outsiders see it fails the whole reply.
    pelonet::SearchRoomReply reply;
    reply.set_range_total(3);
    auto* room = reply.add_rooms();
    room->set_owner_npid("ok");
    std::string bytes = reply.SerializeAsString();
    ASSERT_TRUE(reply.ParseFromString(bytes));
    // C3 is now followed by 'k', which cannot continue the sequence. The failure in the nested
    // room is passed up to the reply, even though range_total is intact.
    bytes[bytes.find("ok")] = static_cast<char>(0xC3);
    EXPECT_FALSE(reply.ParseFromString(bytes));
}

TEST(PeloNetSchema, PythonProtobufEncodesTheSameBytes) {
    // The interpreter is probed first, so a machine without the Python package skips the test
    // rather than failing it.
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    // The same messages built by the Python classes compiled from the same schema, one hex line each.
    const std::string script = R"(
import sys
sys.path.insert(0, sys.argv[1])
from pelonet import pelonet_pb2 as p
m = []
x = p.CreateRoomRequest(lobby_id=7, room_password_present=True, user_id_kind=1, allowed_account_ids=[1, 300])
x.internal_bin_attrs.add(attr_id=0x4C, data=b'\x00\xff', update_date=5)
m.append(x)
m.append(p.SearchRoomRequest(world_id=2, lobby_id=1 << 32, attr_ids=[1, 2]))
m.append(p.TusGetMultiSlotVariableRequest(ownerNpId='ann', slotids=[-1, 2], owneraccountid=-3))
e = p.NotifyRoomEvent(room_id=9, error_code=-1, passwd_slot_mask=1 << 63)
e.member.npid = 'hal'
e.member.group.SetInParent()
m.append(e)
r = p.GetScoreResponse(commentArray=['c'], totalrecord=2)
r.rankarray.add(npId='x', score=-5, accountid=6)
m.append(r)
for msg in m:
    print(msg.SerializeToString().hex())
)";
    const std::string dir = testing::TempDir() + "pelonet_py_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/encode.py") << script;
    // The directory of generated Python classes is passed as the first argument; the script puts
    // it at the front of its search path before importing them.
    const std::string command = "/usr/bin/python3 " + dir + "/encode.py " KQ_PELONET_PYTHON_DIR " > " + dir + "/out.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(dir + "/out.txt");
    std::vector<std::string> python;
    for (std::string line; std::getline(file, line);) {
        python.push_back(line);
    }

    std::vector<std::string> ours;
    // Appends one line to ours per call, so the calls below must follow the order in which the
    // script appends its messages. Reading the bytes as unsigned char keeps values from 0x80 up at
    // two hex digits.
    const auto hex = [&](const google::protobuf::MessageLite& m) {
        std::string out;
        for (const unsigned char c : m.SerializeAsString()) {
            out += fmt::format("{:02x}", c);
        }
        ours.push_back(out);
    };
    pelonet::CreateRoomRequest create;
    create.set_lobby_id(7);
    create.set_room_password_present(true);
    create.set_user_id_kind(pelonet::MATCHING_USER_ID_ACCOUNT_ID);
    create.add_allowed_account_ids(1);
    create.add_allowed_account_ids(300);
    auto* attr = create.add_internal_bin_attrs();
    attr->set_attr_id(0x4C);
    attr->set_data(std::string("\x00\xFF", 2));
    attr->set_update_date(5);
    hex(create);
    pelonet::SearchRoomRequest search;
    search.set_world_id(2);
    search.set_lobby_id(1ull << 32);
    search.add_attr_ids(1);
    search.add_attr_ids(2);
    hex(search);
    pelonet::TusGetMultiSlotVariableRequest slots;
    slots.set_ownernpid("ann");
    slots.add_slotids(-1);
    slots.add_slotids(2);
    slots.set_owneraccountid(-3);
    hex(slots);
    pelonet::NotifyRoomEvent event;
    event.set_room_id(9);
    event.set_error_code(-1);
    event.set_passwd_slot_mask(1ull << 63);
    event.mutable_member()->set_npid("hal");
    // Touching the group without setting a field makes it present but empty, as SetInParent does
    // in the script.
    event.mutable_member()->mutable_group();
    hex(event);
    pelonet::GetScoreResponse scores;
    scores.add_commentarray("c");
    scores.set_totalrecord(2);
    auto* rank = scores.add_rankarray();
    rank->set_npid("x");
    rank->set_score(-5);
    rank->set_accountid(6);
    hex(scores);
    // Comparing whole vectors also catches a missing or extra line, not just a differing one.
    EXPECT_EQ(python, ours);
}

TEST(PeloNetClientIds, IdsStartAtOneAndStayDistinctAcrossThreads) {
    PeloNetClient client;
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    // Sized before the threads start, so each thread appends to its own inner vector and the outer
    // one does not change; no lock is needed.
    std::vector<std::vector<u64>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ids[t].push_back(client.SubmitRequest(CommandType::GetScoreRange, {}));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<u64> all;
    for (const auto& list : ids) {
        // Within one thread later requests get higher ids, though ids of other threads may fall in
        // between.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
        // After sorting, the 800 ids must be exactly 1 to 800. A duplicate or a gap shifts some
        // entry away from i + 1.
        ASSERT_EQ(all[i], i + 1);
    }
    // Every queued frame carries the id it was returned with.
    std::vector<u64> queued;
    for (const auto& frame : PeloNetClientTestPeer::Queued(client)) {
        queued.push_back(DecodeHeader(frame.data()).packet_id);
    }
    // Sorted before comparing, so the test requires matching ids but not that frames of different
    // threads are queued in id order.
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, all);
}

} // namespace
} // namespace PeloNet
