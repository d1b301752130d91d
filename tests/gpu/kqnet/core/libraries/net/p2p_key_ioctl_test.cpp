// The P2P key commands of sceNetIoctl on a keyring of their own: command decoding, the key record,
// reference counting, and the log lines (run with KQ_GPU_LOG=trace so every line can be seen).
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/net/p2p_key_ioctl.h"

namespace Libraries::Net {
namespace p2p_key_ioctl_test {

using Core::Net::P2P::Endpoint;
using Core::Net::P2P::Keyring;
using Core::Net::P2P::P2PKey;
using Record = std::array<std::uint8_t, 36>;

// The guest's ioctl number: input direction, a 36-byte argument, group 0x50.
constexpr std::uint64_t Cmd(std::uint8_t number) {
    // The number fills just the low byte, so Cmd(0xCB) is 0x802450CB and the group and size above
    // it stay as they are.
    return 0x80245000u | number;
}

// Each seed gives a recognisable run of bytes: KeyOf(1) is 0xD1, 0xD2, 0xD3 and so on. With the
// seeds used here no byte is zero, so a key cannot be mistaken for the zeros reported when none is
// set.
P2PKey KeyOf(std::uint8_t seed) {
    P2PKey key;
    for (std::size_t i = 0; i < key.value.size(); ++i) {
        key.value[i] = static_cast<std::uint8_t>(0xD0 + seed + i);
    }
    return key;
}

// Builds the 36-byte record: a 16-byte IPv4 guest address (length, family, port, address, eight
// zero bytes), the key at 16, the local port at 32, flags at 34 and id at 35. The peer's port is
// given in host order and swapped here, but local_port_be is stored as it comes, so callers pass
// it through htons first.
Record MakeRecord(const char* ip, std::uint16_t port, const P2PKey& key, std::uint16_t local_port_be = 0,
                  std::uint8_t flags = 0, std::uint8_t id = 0, std::uint8_t family = 2) {
    Record r{};
    r[0] = 16;
    r[1] = family;
    const std::uint16_t port_be = htons(port);
    std::memcpy(&r[2], &port_be, 2);
    ::inet_pton(AF_INET, ip, &r[4]);
    std::memcpy(&r[16], key.value.data(), 16);
    std::memcpy(&r[32], &local_port_be, 2);
    r[34] = flags;
    r[35] = id;
    return r;
}

// Sends records through P2PKeyIoctl and reads the effect from the keyring. googletest builds a new
// fixture for each test, so keys installed by one test are gone in the next.
class P2PKeyIoctlTest : public ::testing::Test {
protected:
    int Run(std::uint64_t cmd, Record* record) { return P2PKeyIoctl(keyring, np_port, cmd, record); }

    Keyring keyring;
    // Kept in network byte order, the same form as an entry's local_port, so the two can be
    // compared directly.
    const std::uint16_t np_port = htons(3659);
    const Endpoint peer = Endpoint::IPv4("10.1.2.3", 4000);
};

TEST_F(P2PKeyIoctlTest, RefusedForms) {
    Record r = MakeRecord("10.1.2.3", 4000, KeyOf(1));
    EXPECT_EQ(Run(0x802451CB, &r), 22) << "group 0x51";
    EXPECT_EQ(Run(0x802451CB, nullptr), 22) << "the group is checked before the argument";
    EXPECT_EQ(Run(Cmd(0xCB), nullptr), 14);
    EXPECT_EQ(Run(0x402450C8, &r), 22) << "0xC8 with the output bit in place of the input bit";
    // Family 28 in the record is refused both when adding and when releasing, and the lookup below
    // shows that no refused call left a key behind.
    Record v6 = MakeRecord("10.1.2.3", 4000, KeyOf(1), 0, 0, 0, 28);
    EXPECT_EQ(Run(Cmd(0xCB), &v6), 22);
    EXPECT_EQ(Run(Cmd(0xCC), &v6), 22);
    EXPECT_FALSE(keyring.FindPeerEntry(peer));

    testing::internal::CaptureStderr();
    // These numbers lie between the known commands 0xD0 and 0xD8. They must fail with 22 and also
    // leave a warning that names the full command.
    for (std::uint8_t n = 0xD1; n <= 0xD7; ++n) {
        EXPECT_EQ(Run(Cmd(n), &r), 22) << std::hex << int{n};
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("<Warning>"));
    EXPECT_THAT(log, testing::HasSubstr("P2PKeyIoctl: P2P ioctl 0x802450d1: unknown command"));
    EXPECT_THAT(log, testing::HasSubstr("P2P ioctl 0x802450d7: unknown command"));
}

// Adding the same record twice takes two references. A release must match the id and the key as
// well as the peer; otherwise it returns 2 and uses up no reference, which is why two good
// releases still succeed after the two failed ones. The third finds no entry and returns 2.
TEST_F(P2PKeyIoctlTest, PeerKeysAreReferenceCounted) {
    Record r = MakeRecord("10.1.2.3", 4000, KeyOf(1), 0, 0x05, 7);
    ASSERT_EQ(Run(Cmd(0xCB), &r), 0);
    ASSERT_EQ(Run(Cmd(0xCB), &r), 0);
    Record other_id = r;
    other_id[35] = 8;
    EXPECT_EQ(Run(Cmd(0xCC), &other_id), 2) << "another id releases nothing";
    Record other_key = MakeRecord("10.1.2.3", 4000, KeyOf(2), 0, 0x05, 7);
    EXPECT_EQ(Run(Cmd(0xCC), &other_key), 2);
    EXPECT_EQ(Run(Cmd(0xCC), &r), 0);
    EXPECT_EQ(keyring.Find(peer), KeyOf(1)) << "one reference left";
    EXPECT_EQ(Run(Cmd(0xCC), &r), 0);
    EXPECT_FALSE(keyring.FindPeerEntry(peer));
    EXPECT_EQ(Run(Cmd(0xCC), &r), 2);
}

TEST_F(P2PKeyIoctlTest, PeerEntriesKeepTheGivenLocalPortOrTakeTheTransports) {
    // A local port of 0 in the record means the transport's own port, so the entry ends up with
    // np_port. The second record gives 1234 and keeps it.
    Record zero = MakeRecord("10.1.2.3", 4000, KeyOf(1), 0, 0x81, 3);
    ASSERT_EQ(Run(Cmd(0xCB), &zero), 0);
    auto entry = keyring.FindPeerEntry(peer);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->local_port, np_port);
    EXPECT_EQ(entry->flags, 0x81);
    EXPECT_EQ(entry->id, 3);
    const Endpoint second = Endpoint::IPv4("10.1.2.4", 4000);
    Record given = MakeRecord("10.1.2.4", 4000, KeyOf(1), htons(1234), 0, 3);
    ASSERT_EQ(Run(Cmd(0xCB), &given), 0);
    EXPECT_EQ(keyring.FindPeerEntry(second)->local_port, htons(1234));

    // 0x802450C8 removes every key with the record's id, as does its 52-byte form.
    Record remove{};
    // Just the id is filled in: removal goes by byte 35 and ignores peer and key, so both peers
    // added with id 3 disappear in one call.
    remove[35] = 3;
    EXPECT_EQ(Run(0x802450C8, &remove), 0);
    EXPECT_FALSE(keyring.FindPeerEntry(peer));
    EXPECT_FALSE(keyring.FindPeerEntry(second));
    // Put back so that the 52-byte form, 0x34 in the command's size field, has something to
    // remove.
    ASSERT_EQ(Run(Cmd(0xCB), &zero), 0);
    EXPECT_EQ(Run(0x803450C8, &remove), 0);
    EXPECT_FALSE(keyring.FindPeerEntry(peer));
    // The argument-less enable changes nothing.
    ASSERT_EQ(Run(Cmd(0xCB), &zero), 0);
    // Shares its low 16 bits, 0x50C8, with the removing command, so the whole number has to be
    // compared, not just the group and the number.
    EXPECT_EQ(Run(0x200050C8, nullptr), 0);
    EXPECT_TRUE(keyring.FindPeerEntry(peer));
}

TEST_F(P2PKeyIoctlTest, DefaultAndWildcardKeysAndTheLoopbackPeer) {
    Record out{};
    // Filled with a non-zero value so that the zeros found afterwards must have been written by
    // the command.
    out.fill(0xEE);
    ASSERT_EQ(Run(Cmd(0xCA), &out), 0);
    EXPECT_EQ(std::count(out.begin() + 16, out.begin() + 32, 0), 16) << "no default key: zeros";
    ASSERT_EQ(Run(Cmd(0xCE), &out), 0);
    EXPECT_EQ(std::count(out.begin() + 16, out.begin() + 32, 0), 16);

    Record set = MakeRecord("0.0.0.0", 0, KeyOf(4), htons(77), 0x02, 9);
    ASSERT_EQ(Run(Cmd(0xC9), &set), 0);
    EXPECT_EQ(keyring.GetDefaultKey(), KeyOf(4));
    const auto loopback = keyring.FindPeerEntry(Endpoint::IPv4("127.0.0.1", 3658));
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->key, KeyOf(4));
    EXPECT_EQ(loopback->local_port, htons(77));
    EXPECT_EQ(loopback->flags, 0x02);
    EXPECT_EQ(loopback->id, 9);
    ASSERT_EQ(Run(Cmd(0xCA), &out), 0);
    EXPECT_TRUE(std::equal(out.begin() + 16, out.begin() + 32, KeyOf(4).value.begin()));

    Record wildcard = MakeRecord("0.0.0.0", 0, KeyOf(5));
    ASSERT_EQ(Run(Cmd(0xCD), &wildcard), 0);
    // This peer has no entry of its own, so Find has to fall back to the shared keys.
    EXPECT_EQ(keyring.Find(peer), KeyOf(5)) << "the wildcard key comes before the default key";
    ASSERT_EQ(Run(Cmd(0xCE), &out), 0);
    EXPECT_TRUE(std::equal(out.begin() + 16, out.begin() + 32, KeyOf(5).value.begin()));
}

TEST_F(P2PKeyIoctlTest, PortAndCommunicationId) {
    Record out{};
    ASSERT_EQ(Run(Cmd(0xCF), &out), 0);
    // 3659 is 0x0E4B, so the first two bytes are 0x0E and 0x4B.
    EXPECT_EQ(out[0], 3659 >> 8) << "high byte first";
    EXPECT_EQ(out[1], 3659 & 0xFF);
    // Cleared so that the bytes left by 0xCF cannot pass for the answer of 0xD0.
    out = {};
    ASSERT_EQ(Run(Cmd(0xD0), &out), 0);
    EXPECT_EQ(out[0], 3659 >> 8);

    Record id{};
    for (int i = 0; i < 16; ++i) {
        id[i] = static_cast<std::uint8_t>('a' + i);
    }
    ASSERT_EQ(Run(Cmd(0xD8), &id), 0);
    std::array<std::uint8_t, 16> input{};
    std::copy_n(id.begin(), 16, input.begin());
    // The keyring holds a value derived from the first 16 bytes of the record, not those bytes
    // themselves. Command 0xD9 then clears it and takes no argument, so null is accepted.
    EXPECT_EQ(keyring.GetCommunicationId(), Core::Net::P2P::DeriveCommunicationId(input));
    EXPECT_EQ(Run(Cmd(0xD9), nullptr), 0);
    EXPECT_FALSE(keyring.GetCommunicationId());
}

// Adds a key, releases it, releases it again when it is gone, then sets the default and wildcard
// keys, so that one capture holds a line for each outcome. The return values are left to the other
// tests.
TEST_F(P2PKeyIoctlTest, LogLinesNameTheCommandButNeverTheKey) {
    testing::internal::CaptureStderr();
    Record r = MakeRecord("10.1.2.3", 4000, KeyOf(1), 0, 0x05, 7);
    Run(Cmd(0xCB), &r);
    Run(Cmd(0xCC), &r);
    Run(Cmd(0xCC), &r);
    Run(Cmd(0xC9), &r);
    Run(Cmd(0xCD), &r);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("P2P ioctl 0x802450cb: key for peer 10.1.2.3:4000 added (id 7, flags 0x5)"));
    EXPECT_THAT(log, testing::HasSubstr("P2P ioctl 0x802450cc: key for peer 10.1.2.3:4000 (id 7) released"));
    EXPECT_THAT(log, testing::HasSubstr("P2P ioctl 0x802450cc: key for peer 10.1.2.3:4000 (id 7) not installed"));
    EXPECT_THAT(log, testing::HasSubstr("P2P ioctl 0x802450c9: default key set (id 7)"));
    EXPECT_THAT(log, testing::HasSubstr("P2P ioctl 0x802450cd: wildcard key set"));
    // The key's bytes (0xD1 ...) in any usual spelling.
    for (const char* spelling : {"d1d2d3", "d1 d2 d3", "D1D2D3", "209, 210", "209 210"}) {
        // All five commands carried KeyOf(1), so one search covers them. 209 and 210 are 0xD1 and
        // 0xD2 in decimal.
        EXPECT_THAT(log, testing::Not(testing::HasSubstr(spelling)));
    }
}

} // namespace p2p_key_ioctl_test
} // namespace Libraries::Net
