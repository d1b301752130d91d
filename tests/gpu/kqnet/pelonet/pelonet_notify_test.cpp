// The notification decoder: the push event's own binary layout, and each protobuf notification
// turned into its record, or dropped when it does not parse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_peer.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_client.h"
#include "pelonet/pelonet_framing.h"

namespace PeloNet {
namespace {

using Bytes = std::vector<u8>;

/// Builds a push-event payload item by item.
struct Push {
    // Bytes built so far. Every method appends here and returns the object, so a payload is
    // written as one chain whose order is the wire order.
    Bytes bytes;
    // The old size is where the new word starts. Growing first is needed because PutLE32 writes at
    // a given position in existing bytes, and the word ends up little-endian: 7 becomes 07 00 00
    // 00.
    Push& U32(u32 v) {
        const std::size_t at = bytes.size();
        bytes.resize(at + 4);
        PutLE32(bytes, at, v);
        return *this;
    }
    // Same as U32 with eight bytes, used for the account ids.
    Push& U64(u64 v) {
        const std::size_t at = bytes.size();
        bytes.resize(at + 8);
        PutLE64(bytes, at, v);
        return *this;
    }
    // A string is a 32-bit byte count followed by the raw bytes, with no terminator. "svc" becomes
    // 03 00 00 00 73 76 63, and an empty string is just four zero bytes.
    Push& Str(std::string_view s) {
        U32(static_cast<u32>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
};

// The fixed leading part of a push event: service name, label, data type, data, sender and
// receiver. It stops just before the pair count, so a test case can go on with its own count,
// pairs and account ids, or cut them short.
Push FullHead() {
    Push p;
    p.Str("svc").U32(7).Str("type").Str("payload-data").Str("from").Str("to");
    return p;
}

// Cases differ in where the payload ends. The rule they share is that items read before the end
// keep their values and later ones stay empty or zero, with no error reported to the caller.
TEST(PeloNetPushEvent, LayoutCasesFromCompleteToTruncated) {
    {
        SCOPED_TRACE("complete");
        Push p = FullHead();
        // The second pair has an empty value, which still counts as a complete pair. The eight
        // bytes of the first account id all differ, so a wrong byte order or a swap with the
        // second id would show.
        p.U32(2).Str("k1").Str("v1").Str("k2").Str("").U64(0x1122334455667788ull).U64(9);
        const auto r = ReadWebApiPushEvent(p.bytes);
        EXPECT_EQ(r.npServiceName, "svc");
        EXPECT_EQ(r.npServiceLabel, 7u);
        EXPECT_EQ(r.dataType, "type");
        EXPECT_EQ(r.data, "payload-data");
        EXPECT_EQ(r.fromNpid, "from");
        EXPECT_EQ(r.toNpid, "to");
        ASSERT_EQ(r.extdData.size(), 2u);
        EXPECT_EQ(r.extdData[0], (std::pair<std::string, std::string>{"k1", "v1"}));
        EXPECT_EQ(r.extdData[1], (std::pair<std::string, std::string>{"k2", ""}));
        EXPECT_EQ(r.fromAccountId, 0x1122334455667788ull);
        EXPECT_EQ(r.toAccountId, 9u);
    }
    {
        SCOPED_TRACE("ends after the first string");
        Push p;
        // The payload stops after 8 bytes, where the label's word would begin, so the label falls
        // back to 0 rather than to bytes from elsewhere.
        p.Str("only");
        const auto r = ReadWebApiPushEvent(p.bytes);
        EXPECT_EQ(r.npServiceName, "only");
        EXPECT_EQ(r.npServiceLabel, 0u);
        EXPECT_TRUE(r.dataType.empty());
        EXPECT_TRUE(r.extdData.empty());
        EXPECT_EQ(r.fromAccountId, 0u);
        EXPECT_EQ(r.toAccountId, 0u);
    }
    {
        SCOPED_TRACE("300 announced, 300 complete pairs");
        Push p = FullHead();
        // The reader keeps at most 256 pairs. After pair 255 the next bytes are the length word of
        // "k256" and not the account ids, so the ids have to stay zero although 16 bytes of ids do
        // end the payload.
        p.U32(300);
        for (int i = 0; i < 300; ++i) {
            p.Str("k" + std::to_string(i)).Str("v" + std::to_string(i));
        }
        p.U64(5).U64(6);
        const auto r = ReadWebApiPushEvent(p.bytes);
        ASSERT_EQ(r.extdData.size(), 256u);
        EXPECT_EQ(r.extdData[255].first, "k255");
        EXPECT_EQ(r.fromAccountId, 0u);
        EXPECT_EQ(r.toAccountId, 0u);
    }
    {
        SCOPED_TRACE("zero bytes");
        const auto r = ReadWebApiPushEvent({});
        EXPECT_TRUE(r.npServiceName.empty());
        EXPECT_TRUE(r.extdData.empty());
        EXPECT_EQ(r.npServiceLabel, 0u);
    }
    {
        SCOPED_TRACE("a pair whose value length word is missing");
        Push p = FullHead();
        // The key "k2" is readable but its value has no length word. Half a pair is dropped whole,
        // so one pair remains out of the two announced.
        p.U32(2).Str("k1").Str("v1").Str("k2");
        const auto r = ReadWebApiPushEvent(p.bytes);
        ASSERT_EQ(r.extdData.size(), 1u);
        EXPECT_EQ(r.extdData[0].first, "k1");
        EXPECT_EQ(r.fromAccountId, 0u);
    }
    {
        SCOPED_TRACE("account ids need all 16 bytes");
        Push p = FullHead();
        // After the zero pair count come 8 + 4 = 12 bytes. The first id alone would fit, yet both
        // stay zero: the two are taken together or not at all.
        p.U32(0).U64(1).U32(2);
        const auto r = ReadWebApiPushEvent(p.bytes);
        EXPECT_EQ(r.fromNpid, "from");
        EXPECT_EQ(r.fromAccountId, 0u);
        EXPECT_EQ(r.toAccountId, 0u);
    }
}

TEST(PeloNetPushEvent, AnItemThatDoesNotFitStopsTheReadInsteadOfShiftingIt) {
    // dataType announces 1000 bytes. Reading on from the next 4 bytes would take the "data" item's
    // length word as the next string's and fill the later fields with shifted bytes.
    Push p;
    // Only 52 bytes follow the length word of 1000, so that string cannot fit. The items after it
    // are well formed on purpose: a reader that went on would find plausible values for them, and
    // the empty fields below prove it stopped.
    p.Str("svc").U32(3).U32(1000).Str("AAAA").Str("from").Str("to").U32(1).Str("k").Str("v").U64(1).U64(2);
    const auto r = ReadWebApiPushEvent(p.bytes);
    EXPECT_EQ(r.npServiceName, "svc");
    EXPECT_EQ(r.npServiceLabel, 3u);
    EXPECT_TRUE(r.dataType.empty());
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(r.fromNpid.empty());
    EXPECT_TRUE(r.toNpid.empty());
    EXPECT_TRUE(r.extdData.empty());
    EXPECT_EQ(r.fromAccountId, 0u);
    EXPECT_EQ(r.toAccountId, 0u);
}

// Valid messages are framed by the same helper the client code offers, so these payloads have the
// length word the decoder expects.
Bytes Payload(const google::protobuf::MessageLite& message) {
    return MakeProtoPayload(message);
}

// Takes bytes already serialized, so a test can wrap malformed protobuf in a correct length word.
// The fault is then met by the protobuf parser and not by the length check in front of it.
Bytes Payload(const std::string& serialized) {
    Bytes out(4);
    PutLE32(out, 0, static_cast<u32>(serialized.size()));
    out.insert(out.end(), serialized.begin(), serialized.end());
    return out;
}

/// Counts every callback of a client.
struct Seen {
    // One counter shared by all nine callbacks. A notification delivered to the wrong callback
    // still raises it, so zero means that nothing at all was called.
    int calls = 0;
    NotifyRoomEvent room_event;
    NotifyRoomMessage room_message;
    NotifyFriendStatus friend_status;
    // The callbacks keep a pointer to this object, so it must stay in place and alive for as long
    // as the client may deliver notifications. For three kinds the latest record is copied out,
    // because the reference is used only during the call.
    void Install(PeloNetClient& c) {
        c.onFriendQuery = [this](const NotifyFriendQuery&) { ++calls; };
        c.onFriendNew = [this](const NotifyFriendNew&) { ++calls; };
        c.onFriendLost = [this](const NotifyFriendLost&) { ++calls; };
        c.onFriendStatus = [this](const NotifyFriendStatus& r) {
            ++calls;
            friend_status = r;
        };
        c.onRoomEvent = [this](const NotifyRoomEvent& r) {
            ++calls;
            room_event = r;
        };
        c.onRoomMessage = [this](const NotifyRoomMessage& r) {
            ++calls;
            room_message = r;
        };
        c.onWebApiPushEvent = [this](const NotifyWebApiPushEvent&) { ++calls; };
        c.onServiceUnavailable = [this](const NotifyServiceUnavailable&) { ++calls; };
        c.onClientRejected = [this](const NotifyClientRejected&) { ++calls; };
    }
};

TEST(PeloNetNotifications, MalformedEmptyAndUnknownNotificationsCallNothing) {
    PeloNetClient client;
    Seen seen;
    seen.Install(client);
    // Tag 0x0A is field 1 with a length, here 2. Byte 0xC3 opens a two-byte UTF-8 sequence, but
    // 0x28 cannot continue it.
    const std::string bad_utf8 = std::string("\x0A\x02\xC3\x28", 4); // string field 1, invalid UTF-8
    // Tag 0x08 is field 1 as a varint. Byte 0x96 has its high bit set, which promises another byte
    // that never comes.
    const std::string truncated = std::string("\x08\x96", 2);         // varint cut short
    struct Case {
        u16 type;
        Bytes payload;
    };
    // An empty serialized message is valid protobuf with every field at its default, so the
    // FriendStatus case is not stopped by parsing: the decoder has to reject it by its content. In
    // the type 11 case the length word says 9 while a single byte follows.
    const Case cases[] = {
        {5, Payload(bad_utf8)},  {6, Payload(bad_utf8)},  {7, Payload(bad_utf8)},   {8, Payload(bad_utf8)},
        {10, Payload(truncated)}, {11, Payload(truncated)}, {18, Payload(truncated)}, {19, Payload(std::string("\x12\x02\xC3\x28", 4))}, // its message
        {8, Payload(std::string())}, // empty FriendStatus
        {10, Bytes{1, 0}},           // length word cut short
        {11, Bytes{9, 0, 0, 0, 1}},  // length beyond the payload
        {9, Payload(std::string("\x0A\x01x", 3))}, // no such type
        {200, Bytes{}},
    };
    // The counter is not reset between cases, so the first type named in a failure is the one that
    // called back; later cases repeat the failure.
    for (const Case& c : cases) {
        PeloNetClientTestPeer::Notify(client, c.type, c.payload);
        EXPECT_EQ(seen.calls, 0) << "type " << c.type;
    }
    // Every callback may be missing.
    PeloNetClient bare;
    // This query parses, so decoding gets as far as the callback, which is not set here. The
    // decoder has to test for it before calling.
    pelonet::NotifyFriendQuery query;
    query.set_from_npid("x");
    PeloNetClientTestPeer::Notify(bare, 5, Payload(query));
    PeloNetClientTestPeer::Notify(bare, 17, {});
}

// The event carries a room attribute but no member, so the member fields must keep their defaults
// and the attribute must not land in the member's list.
TEST(PeloNetNotifications, RoomEventWithoutMemberLeavesMemberFieldsZeroAndKeepsRoomAttrs) {
    PeloNetClient client;
    Seen seen;
    seen.Install(client);
    pelonet::NotifyRoomEvent event;
    event.set_ctx_id(1);
    event.set_room_id(0x100000002ull);
    // Above 32 bits on purpose: cut to 32 bits it would read 2.
    event.set_event(0x1101);
    event.set_error_code(-5);
    auto* attr = event.add_bin_attrs();
    attr->set_attr_id(0x55);
    // The explicit length keeps both bytes; without it the leading zero would end the string at
    // once.
    attr->set_data(std::string("\x00\xFF", 2));
    PeloNetClientTestPeer::Notify(client, 10, Payload(event));
    ASSERT_EQ(seen.calls, 1);
    const NotifyRoomEvent& r = seen.room_event;
    EXPECT_EQ(r.room_id, 0x100000002ull);
    EXPECT_EQ(r.error_code, -5);
    EXPECT_TRUE(r.member_npid.empty());
    EXPECT_EQ(r.member_account_id, 0u);
    EXPECT_EQ(r.member_id, 0u);
    EXPECT_FALSE(r.member_is_owner);
    EXPECT_TRUE(r.member_addr.empty());
    EXPECT_TRUE(r.member_bin_attrs.empty());
    ASSERT_EQ(r.bin_attrs.size(), 1u);
    EXPECT_EQ(r.bin_attrs[0].attr_id, 0x55u);
    EXPECT_EQ(r.bin_attrs[0].data, (Bytes{0x00, 0xFF}));
}

} // namespace
} // namespace PeloNet
