/*
 * Checks how ProbeServer classifies a server by its first bytes, and what it reports when none can
 * be reached. For each case a thread accepts one loopback connection, sends fixed bytes and holds
 * the socket open while the main thread probes; the result and version are compared after the
 * join.
 */
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "pelonet/pelonet_probe.h"
#include "refusing_port.h"

namespace PeloNet {
namespace {

using namespace PeloNetTest;

TEST(PeloNetProbe, AnswersFollowWhatTheServerSends) {
    struct Case {
        const char* name;
        std::string first_bytes; // what the server sends after accepting
        ProbeResult result;
        u32 version;
    };
    // A ServerInfo payload too short for a version still counts as Ok, with version 0. The total
    // 8388609 is 8 * 1024 * 1024 + 1, the first value past the limit.
    const Case cases[] = {
        {"silent", "", ProbeResult::ProtocolError, 0},
        {"another packet type", Packet(kReply, 0, 0, Le(1, 4)), ProbeResult::ProtocolError, 0},
        {"version 1", Packet(kServerInfo, 0, 0, Le(1, 4)), ProbeResult::Ok, 1},
        {"version 3", Packet(kServerInfo, 0, 0, Le(3, 4)), ProbeResult::VersionMismatch, 3},
        {"empty ServerInfo", Packet(kServerInfo, 0, 0, ""), ProbeResult::Ok, 0},
        {"short ServerInfo", Packet(kServerInfo, 0, 0, "ab"), ProbeResult::Ok, 0},
        {"total below the header", Header(kServerInfo, 0, 14, 0), ProbeResult::ProtocolError, 0},
        {"total above 8 MiB", Header(kServerInfo, 0, 8388609, 0), ProbeResult::ProtocolError, 0},
        {"payload cut short", Header(kServerInfo, 0, 19, 0) + "ab", ProbeResult::ProtocolError, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        // Because this end stays open, a silent or cut-short server gives the probe no end of
        // stream; it has to give up by itself.
        std::thread server([&] {
            const int fd = listener.Accept();
            ASSERT_GE(fd, 0);
            SendRaw(fd, c.first_bytes);
            // Holds the connection until the probe has closed its end.
            EXPECT_TRUE(SeesEnd(fd));
            ::close(fd);
        });
        // The join must follow the probe, since the thread waits for the probe to close.
        const ProbeInfo info = ProbeServer("127.0.0.1", listener.port(), 300);
        server.join();
        EXPECT_EQ(info.result, c.result);
        EXPECT_EQ(info.server_version, c.version);
    }
}

TEST(PeloNetProbe, NoServerOrNoHostIsUnreachable) {
    // The object holds the port for the whole test, so no other server can take it.
    const KqTest::RefusingPort closed;
    ASSERT_NE(closed.Port(), 0);
    EXPECT_EQ(ProbeServer("127.0.0.1", closed.Port(), 2500).result, ProbeResult::Unreachable);
    EXPECT_EQ(ProbeServer("", 31313, 2500).result, ProbeResult::Unreachable);
}

} // namespace
} // namespace PeloNet
