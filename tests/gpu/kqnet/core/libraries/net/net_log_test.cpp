// The network diagnostics: names, formats, the failure log's limits and the traffic lines. Runs
// with KQ_GPU_LOG=trace, so every line the module writes can be seen.
#include <arpa/inet.h>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/kqnet/core/libraries/net/guest_address.h"
#include "core/libraries/net/net_log.h"

namespace Libraries::Net {
namespace net_log_test {

using Testing::Generic;
using Testing::GuestIn;
// Stand-ins for entry points: the failure log names the function that reported.
void sceNetFakeConnectImpl(int error) {
    // The log is expected to name this function as sceNetFakeConnect, so the Impl suffix is
    // dropped, and to give this file and line, which NET_HERE supplies.
    LogFailure(error, NET_HERE);
}
void sceNetFakeSendImpl(int error) {
    LogFailure(error, NET_HERE);
}

// Returns the lines of text that contain needle, without their newlines. Other output captured
// from stderr is filtered out, so callers can assert an exact count.
std::vector<std::string> Lines(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a further newline, find gives npos and min turns it into the text's size. An
        // unterminated last line is therefore still examined, and end + 1 then ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        if (line.find(needle) != std::string::npos) {
            lines.push_back(line);
        }
        at = end + 1;
    }
    return lines;
}

// Of 2500 identical failures, numbers 1 to 16, 1000 and 2000 are written, which makes 18 lines.
// The count belongs to the pair of function name and error, so these figures need a pair that
// nothing else in the process has used.
TEST(NetLog, RepeatedFailureLogsTheFirstSixteenThenEveryThousandth) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2500; ++i) {
        sceNetFakeConnectImpl(22);
    }
    const auto lines = Lines(testing::internal::GetCapturedStderr(), "sceNetFakeConnect failed");
    ASSERT_EQ(lines.size(), 18u);
    // The closing $ right after the line number requires that the first sixteen lines carry no
    // "times so far" suffix.
    const std::regex plain(R"(<Warning> .*sceNetFakeConnect failed: EINVAL \(net_log_test\.cpp:\d+\)$)");
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], plain)) << lines[i];
    }
    EXPECT_THAT(lines[16], testing::EndsWith(", 1000 times so far)"));
    EXPECT_THAT(lines[17], testing::EndsWith(", 2000 times so far)"));
    // CountFailure counts the call itself, so after 2500 failures it returns 2501.
    EXPECT_EQ(CountFailure("sceNetFakeConnect", 22), 2501u);
}

// Reports through the second fake entry point, so each counted error here is the first for its
// pair and must give exactly one line. The level in that line has to agree with the severity.
TEST(NetLog, SeverityDecidesLevelAndRoutineFailuresAreNotCounted) {
    struct Case {
        int error;
        const char* level; // empty: trace
        Severity severity;
    };
    const Case cases[] = {
        {35, "<Trace>", Severity::Routine},     {36, "<Trace>", Severity::Routine},
        {54, "<Debug>", Severity::Network},     {61, "<Debug>", Severity::Network},
        {225, "<Debug>", Severity::Network},    {22, "<Warning>", Severity::Suspicious},
        {204, "<Warning>", Severity::Suspicious},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SeverityOf(c.error), c.severity) << c.error;
        testing::internal::CaptureStderr();
        sceNetFakeSendImpl(c.error);
        const auto lines = Lines(testing::internal::GetCapturedStderr(), "sceNetFakeSend failed: " + ErrnoName(c.error));
        ASSERT_EQ(lines.size(), 1u) << c.error;
        EXPECT_THAT(lines[0], testing::HasSubstr(c.level));
    }
    for (int i = 0; i < 3; ++i) {
        sceNetFakeSendImpl(35);
    }
    EXPECT_EQ(CountFailure("sceNetFakeSend", 35), 1u); // the five EWOULDBLOCKs were never counted
}

TEST(NetLog, Names) {
    EXPECT_EQ(ErrnoName(35), "EWOULDBLOCK");
    EXPECT_EQ(ErrnoName(92), "EPROTO");
    EXPECT_EQ(ErrnoName(236), "RESOLVER_ENOTINIT");
    EXPECT_EQ(ErrnoName(1), "EPERM");
    // A number without a name becomes E followed by its decimal value.
    EXPECT_EQ(ErrnoName(86), "E86");
    EXPECT_EQ(ErrnoName(500), "E500");
    // The low byte 0x23 is 35, hence EWOULDBLOCK. The next value has other upper digits, so it is
    // printed whole in hex although its low byte is a small number too.
    EXPECT_EQ(ErrorCodeName(static_cast<int>(0x80410123u)), "EWOULDBLOCK");
    EXPECT_EQ(ErrorCodeName(static_cast<int>(0x80412108u)), "0x80412108");
    EXPECT_EQ(ErrorCodeName(0), "0x0");
    // ShortName cuts the return type, the namespaces and the parameter list from a full signature,
    // and then a trailing Impl. A name that is nothing but Impl ends up empty.
    EXPECT_EQ(ShortName("int Libraries::Net::sceNetResolverCreate(const char*, int, int)"), "sceNetResolverCreate");
    EXPECT_EQ(ShortName("int sceNetConnectImpl(int)"), "sceNetConnect");
    EXPECT_EQ(ShortName("Impl"), "");
    EXPECT_EQ(ShortName("plain"), "plain");
    EXPECT_EQ(SocketTypeName(10), "STREAM_P2P");
    EXPECT_EQ(SocketTypeName(4), "unknown");
    EXPECT_EQ(OptionName(0xFFFF, 0x1005), "SOL_SOCKET/SO_SNDTIMEO (BSD)");
    EXPECT_EQ(OptionName(0, 67), "IPPROTO_IP/IP_DONTFRAG");
    // A known level with an unknown option keeps the level's name. In the next case both are
    // unknown and both are printed in hex, 41 as 0x29.
    EXPECT_EQ(OptionName(6, 5), "IPPROTO_TCP/option 0x5");
    EXPECT_EQ(OptionName(41, 1), "level 0x29/option 0x1");
    EXPECT_EQ(EpollEventsName(0x10003), "IN|OUT|DESCID");
    EXPECT_EQ(EpollEventsName(0x44), "0x44");
    // Bits without a name are gathered into one hex remainder after the named ones: 0x45 is IN
    // (0x1) plus 0x44.
    EXPECT_EQ(EpollEventsName(0x45), "IN|0x44");
    EXPECT_EQ(EpollEventsName(0), "0");
}

TEST(NetLog, AddressFormats) {
    const OrbisNetSockaddrIn plain = GuestIn("192.168.1.20", 3658, 0);
    const OrbisNetSockaddrIn p2p = GuestIn("10.0.0.1", 5000, 2);
    OrbisNetSockaddrUn un{};
    un.sun_family = ORBIS_NET_AF_UNIX;
    std::strcpy(un.sun_path, "/run/x");
    unsigned char six[28] = {28, 28};
    EXPECT_EQ(FormatSockaddr(nullptr, 16), "null");
    // One byte is too short to hold the family, so just the length is reported.
    EXPECT_EQ(FormatSockaddr(Generic(&plain), 1), "(length 1)");
    EXPECT_EQ(FormatSockaddr(Generic(&plain), 16), "192.168.1.20:3658");
    EXPECT_EQ(FormatSockaddr(Generic(&p2p), 16), "10.0.0.1:5000 vport 2");
    // One byte less than the full 16 still gives the family, but address and port are no longer
    // printed.
    EXPECT_EQ(FormatSockaddr(Generic(&plain), 15), "family 2 (length 15)");
    EXPECT_EQ(FormatSockaddr(Generic(&un), sizeof(un)), "unix:/run/x");
    // The given length bounds the path: 5 bytes less the 2 before sun_path leave "/ru".
    EXPECT_EQ(FormatSockaddr(Generic(&un), 5), "unix:/ru");
    EXPECT_EQ(FormatSockaddr(Generic(six), 28), "family 28 (length 28)");
}

TEST(NetLog, P2PPeersAreNotedOncePerDirectionUpToSixteen) {
    const OrbisNetSockaddrIn no_vport = GuestIn("10.0.0.1", 5000, 0);
    unsigned char six[28] = {28, 28, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    testing::internal::CaptureStderr();
    // The four calls before the loop must leave no line: a zero vport, a length one byte short,
    // another family and a null address. Had the first been noted, lines[0] would not end in vport
    // 1.
    NoteP2PPeer(70, true, Generic(&no_vport), 16);
    const OrbisNetSockaddrIn with_vport = GuestIn("10.0.0.1", 5000, 1);
    NoteP2PPeer(70, true, Generic(&with_vport), 15);
    NoteP2PPeer(70, true, Generic(six), 28);
    NoteP2PPeer(70, true, nullptr, 16);
    // Seventeen distinct peers, each noted twice, give sixteen lines: repeats are dropped, and so
    // is the peer after the sixteenth.
    for (int peer = 1; peer <= 17; ++peer) {
        const OrbisNetSockaddrIn a = GuestIn("10.0.0.1", 5000, static_cast<std::uint16_t>(peer));
        NoteP2PPeer(70, true, Generic(&a), 16);
        NoteP2PPeer(70, true, Generic(&a), 16); // seen already
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const auto lines = Lines(log, "socket 70: first P2P packet");
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_THAT(lines[0], testing::EndsWith("socket 70: first P2P packet to 10.0.0.1:5000 vport 1"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("vport 17")));
    LogSocketClosed(70);
}

// The flag selects the direction, true for sent: 100 + 20 bytes in 2 calls, and 7 received in 1.
// The first close also clears the totals, so the second reports zeros and a later socket with the
// same id does not inherit them.
TEST(NetLog, TrafficIsReportedAtCloseAndStartsOverForAReusedId) {
    testing::internal::CaptureStderr();
    CountTraffic(71, true, 100);
    CountTraffic(71, true, 20);
    CountTraffic(71, false, 7);
    LogSocketClosed(71);
    LogSocketClosed(71);
    const auto lines = Lines(testing::internal::GetCapturedStderr(), "socket 71 closed");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::EndsWith("sent 120 bytes in 2 calls, received 7 bytes in 1 calls"));
    EXPECT_THAT(lines[1], testing::EndsWith("sent 0 bytes in 0 calls, received 0 bytes in 0 calls"));
}

} // namespace net_log_test
} // namespace Libraries::Net
