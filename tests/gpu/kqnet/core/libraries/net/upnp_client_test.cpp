// The UPnP client inside a private network namespace whose loopback carries the SSDP multicast
// group: against Debian's miniupnpd (port forwarding seen through upnpc) and against a small
// gateway of the tests (discovery, the external address, the finite lease and its renewal,
// refusals), and discovery without any gateway.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/libraries/net/upnp_client.h"
#include "eventually.h"
#include "fake_igd.h"
#include "gpu/kqnet/core/net/private_network.h"

namespace upnp_client_test {

using Libraries::Net::UPnPClient;
using Testing::FakeIgd;
using Clock = std::chrono::steady_clock;

// Skipping in SetUp also skips the test body, so no test here touches the real network when the
// namespace can't be entered.
class UPnP : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Core::Net::Testing::EnterPrivateNetwork()) {
            GTEST_SKIP() << "needs a private network namespace (CAP_SYS_ADMIN)";
        }
        // The loopback carries the SSDP group, so searches reach a gateway listening on it.
        ASSERT_EQ(std::system("ip link set lo multicast on && ip route add 239.255.255.250/32 dev lo"), 0);
    }
};

// Debian's miniupnpd as the gateway: its WAN side is one end of a veth pair, its LAN side the
// loopback; its forwarding rules go into an nftables table of the namespace.
class Miniupnpd {
public:
    // Builds the network, writes the configuration, starts the daemon and waits for its port. If a
    // step of the network setup fails, it returns early with pid at -1 and port empty, which makes
    // Ok() false and leaves the destructor no process to stop.
    Miniupnpd() {
        // The process id in the name keeps test processes running side by side out of each other's
        // files.
        dir = std::filesystem::temp_directory_path() / ("kq_miniupnpd_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // The base chains jump to empty miniupnpd chains, which the daemon fills with its rules.
        // Quoting EOF stops the shell from expanding anything in the rule text, and the && chain
        // makes any failed step show in the exit status.
        const std::string setup =
            "ip link add kqwan0 type veth peer name kqwan1 && ip link set kqwan1 up && "
            "ip addr add 100.70.0.2/24 dev kqwan0 && ip link set kqwan0 up && "
            "ip route add default via 100.70.0.1 dev kqwan0 && nft -f - <<'EOF'\n"
            "table inet filter {\n"
            "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
            "  chain miniupnpd { }\n"
            "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
            "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
            "  chain prerouting_miniupnpd { }\n"
            "  chain postrouting_miniupnpd { }\n"
            "}\n"
            "EOF\n";
        if (std::system(setup.c_str()) != 0) {
            return;
        }
        // With port=0 the daemon picks its own HTTP port, which is why the log has to be read
        // below. ext_ip makes it report kExternalIp instead of the veth's 100.70.0.2. The allow
        // rule covers loopback clients for ports from 1024 up, so 3658 and 3659 pass, and the deny
        // rule refuses the rest.
        std::ofstream{dir / "miniupnpd.conf"} << "ext_ifname=kqwan0\nlistening_ip=lo\nport=0\nenable_natpmp=no\n"
                                                  "enable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                                                  "ext_ip=" << FakeIgd::kExternalIp << "\nlease_file="
                                               << (dir / "leases").string()
                                               << "\nallow 1024-65535 127.0.0.0/8 1024-65535\n"
                                                  "deny 0-65535 0.0.0.0/0 0-65535\n";
        log = dir / "miniupnpd.log";
        pid = ::fork();
        // The child sends its output to the log and becomes the daemon; -d keeps it in the
        // foreground, so pid is the daemon's own. If exec fails, _exit leaves without running the
        // exit handlers copied from the test process.
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execlp("miniupnpd", "miniupnpd", "-d", "-f", (dir / "miniupnpd.conf").c_str(), "-P",
                     (dir / "miniupnpd.pid").c_str(), nullptr);
            ::_exit(127);
        }
        // Ready once it listens for HTTP; the port it chose is in that line.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        // The log is read afresh on each pass until the port is found or 20 seconds are over; in
        // the latter case port stays empty.
        while (std::chrono::steady_clock::now() < deadline && port.empty()) {
            std::ifstream in{log};
            const std::string text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
            const size_t at = text.find("HTTP listening on port ");
            // Waiting for the newline avoids taking half a number from a line that is still being
            // written.
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                // The searched text is 23 characters long, so the port is what lies between at +
                // 23 and the end of the line.
                port = text.substr(at + 23, text.find('\n', at) - at - 23);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds{50});
            }
        }
    }
    ~Miniupnpd() {
        // The guard matters because kill with -1 would signal every process it is allowed to
        // reach. Waiting for the child also means the daemon has gone before its directory is
        // removed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
    bool Ok() const { return !port.empty(); }

    // `upnpc -l` against the gateway's description, without a search of its own.
    std::string List() const {
        // The -u option names the description directly, using the port read from the log. Errors
        // are merged into the output so that a failed assertion prints them.
        const std::string command = "upnpc -u http://127.0.0.1:" + port + "/rootDesc.xml -l 2>&1";
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof(buffer), p) != nullptr) {
                out += buffer;
            }
            ::pclose(p);
        }
        return out;
    }

private:
    std::filesystem::path dir;
    std::filesystem::path log;
    pid_t pid = -1;
    std::string port;
};

bool Installed(const char* tool) {
    // command -v is a shell builtin that exits with 0 when the tool is found on the path.
    return std::system(("command -v " + std::string{tool} + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(UPnP, MiniupnpdEndsWithOnlyTheLatestPortForwarded) {
    for (const char* tool : {"miniupnpd", "nft", "upnpc"}) {
        if (!Installed(tool)) {
            GTEST_SKIP() << tool << " is not installed (tools/setup.sh installs it)";
        }
    }
    Miniupnpd gateway;
    ASSERT_TRUE(gateway.Ok());
    ::testing::internal::CaptureStderr();
    UPnPClient client;
    client.Start();
    ASSERT_TRUE(client.WaitReady(20000));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string("UPNP: IGD found - external IP=") + FakeIgd::kExternalIp + " lan=127.0.0.1"),
              std::string::npos)
        << log;

    const auto forwarded = [&](int port) {
        return gateway.List().find(" UDP  " + std::to_string(port) + "->127.0.0.1:" + std::to_string(port) +
                                   "  'Pelorin'") != std::string::npos;
    };
    client.MapPortAsync(3658);
    // MapPortAsync returns before the gateway has answered, so the listing is polled. The test for
    // 3659 also waits for 3658 to disappear, since adding and removing are separate requests.
    ASSERT_TRUE(Eventually([&] { return forwarded(3658); })) << gateway.List();
    client.MapPortAsync(3659);
    ASSERT_TRUE(Eventually([&] { return forwarded(3659) && !forwarded(3658); })) << gateway.List();
    // A finite lease: the last column counts down from at most an hour.
    const std::string list = gateway.List();
    // Reading starts at the quoted description, so the first word is the description, the second
    // the remote host and the third the seconds left. The wait above has already shown that such a
    // row exists.
    std::istringstream rows{list.substr(list.find("'Pelorin'"))};
    std::string description, remote;
    long remaining = 0;
    rows >> description >> remote >> remaining;
    EXPECT_GT(remaining, 0) << list;
    EXPECT_LE(remaining, 3600) << list;

    // Unmapping finishes before it returns, so the listing can be checked straight away.
    client.UnmapPort(3659);
    EXPECT_FALSE(forwarded(3659)) << gateway.List();
}

TEST_F(UPnP, DiscoversTheGatewayAndForwardsOnlyTheLatestPort) {
    // Declared outside the client's block so that the gateway outlives the client and can show
    // what its destructor removed.
    FakeIgd igd;
    ASSERT_TRUE(igd.Ok());
    ::testing::internal::CaptureStderr();
    {
        UPnPClient client;
        client.Start();
        client.Start(); // once
        ASSERT_TRUE(client.WaitReady(20000));
        EXPECT_TRUE(client.IsAvailable());
        EXPECT_EQ(client.GetExternalIpString(), FakeIgd::kExternalIp);
        // Both sides hold the address in network byte order, as inet_addr returns it.
        EXPECT_EQ(client.GetExternalIp(), inet_addr(FakeIgd::kExternalIp));

        client.MapPortAsync(3658);
        ASSERT_TRUE(Eventually([&] { return igd.Mappings().count(3658) == 1; }));
        client.MapPortAsync(3659);
        ASSERT_TRUE(Eventually([&] { return igd.Mappings().count(3659) == 1 && igd.Mappings().size() == 1; }))
            << "3658 removed, only 3659 forwarded";
        const FakeIgd::Mapping m = igd.Mappings().at(3659);
        EXPECT_EQ(m.lease, std::to_string(UPnPClient::kDefaultLeaseSeconds)) << "a finite lease";
        EXPECT_EQ(m.client, "127.0.0.1");
        // The client records the port once the gateway's answer is back, after the gateway holds it.
        EXPECT_TRUE(Eventually([&] { return client.GetExternalPort() == 3659; })) << client.GetExternalPort();

        client.UnmapPort(3658); // not the current port: nothing happens
        EXPECT_EQ(igd.Mappings().count(3659), 1u);
        client.UnmapPort(3659);
        EXPECT_TRUE(igd.Mappings().empty());
        EXPECT_EQ(client.GetMappedPort(), 0);

        // A mapping still held when the client goes is removed.
        client.MapPortAsync(3660);
        // The mapping must have reached the gateway before the block ends, or the empty table
        // checked afterwards would prove nothing about the destructor.
        ASSERT_TRUE(Eventually([&] { return igd.Mappings().count(3660) == 1; }));
    }
    EXPECT_TRUE(igd.Mappings().empty());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("UPNP: starting discovery thread"), std::string::npos) << log;
    // The first and the last occurrence are at the same position only if the message was logged
    // once, so the second Start began no new search.
    EXPECT_EQ(log.find("starting discovery thread"), log.rfind("starting discovery thread")) << "one discovery";
    EXPECT_NE(log.find(std::string("UPNP: IGD found - external IP=") + FakeIgd::kExternalIp + " lan=127.0.0.1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("UPNP: removed UDP port mapping 3658"), std::string::npos) << log;
}

TEST_F(UPnP, TheLeaseIsRenewedWhileThePortStaysMapped) {
    FakeIgd igd;
    ASSERT_TRUE(igd.Ok());
    UPnPClient client;
    // Renewal at half of a two-second lease comes about every second, so the third request is due
    // some two seconds after the first.
    client.SetLeaseSeconds(2);
    client.Start();
    ASSERT_TRUE(client.WaitReady(20000));
    client.MapPortAsync(3658);
    ASSERT_TRUE(Eventually([&] { return igd.AddRequests(3658) >= 3; })) << "renewed at half the lease";
    EXPECT_EQ(igd.Mappings().at(3658).lease, "2");
    client.UnmapPort(3658);
    // Counted only after the unmapping. The 2.5 seconds that follow are longer than two renewal
    // intervals, so a timer still running would raise the number.
    const int after = igd.AddRequests(3658);
    std::this_thread::sleep_for(std::chrono::milliseconds{2500});
    EXPECT_EQ(igd.AddRequests(3658), after) << "no renewal once unmapped";
    EXPECT_TRUE(igd.Mappings().empty());
}

TEST_F(UPnP, RefusedMappingsAreReported) {
    {
        FakeIgd igd{FakeIgd::Refusal::Conflict};
        ASSERT_TRUE(igd.Ok());
        UPnPClient client;
        client.Start();
        ASSERT_TRUE(client.WaitReady(20000));
        ::testing::internal::CaptureStderr();
        // AddMapping does its work on the calling thread, so the log and the gateway's table can
        // be checked without polling. Capture starts after WaitReady to keep the discovery
        // messages out.
        client.AddMapping(3658);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("UPNP: failed to map port 3658 (ConflictInMappingEntry)"), std::string::npos) << log;
        EXPECT_EQ(client.GetExternalPort(), 3658) << "the requested port, whatever the answer";
        EXPECT_TRUE(igd.Mappings().empty());
    }
    {
        // A gateway that keeps only permanent mappings still gets the port forwarded.
        FakeIgd igd{FakeIgd::Refusal::OnlyPermanent};
        ASSERT_TRUE(igd.Ok());
        UPnPClient client;
        client.Start();
        ASSERT_TRUE(client.WaitReady(20000));
        client.AddMapping(3658);
        ASSERT_EQ(igd.Mappings().count(3658), 1u);
        // A lease of 0 means permanent in UPnP, so the client has accepted that in place of its
        // usual finite lease.
        EXPECT_EQ(igd.Mappings().at(3658).lease, "0");
    }
}

TEST_F(UPnP, DisabledClientNeitherDiscoversNorMaps) {
    // A working gateway is present, so only the disabled flag can explain that nothing is found or
    // mapped.
    FakeIgd igd;
    ASSERT_TRUE(igd.Ok());
    UPnPClient client;
    client.SetP2PFeaturesEnabled(false);
    ::testing::internal::CaptureStderr();
    client.Start();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("UPNP: skipped because Matching2 is disabled"),
              std::string::npos);
    // A timeout of 0 asks for the present state without waiting.
    EXPECT_FALSE(client.WaitReady(0));
    // A refused start does not count: enabled later, it discovers.
    client.SetP2PFeaturesEnabled(true);
    client.Start();
    ASSERT_TRUE(client.WaitReady(20000));
    // Switched off again after a successful discovery, to show that mapping checks the flag itself
    // and doesn't rely on Start having been refused.
    client.SetP2PFeaturesEnabled(false);
    client.AddMapping(3658);
    EXPECT_TRUE(igd.Mappings().empty());
}

TEST_F(UPnP, WithoutAGatewayDiscoveryEndsUnavailable) {
    UPnPClient client;
    const auto start = Clock::now();
    client.Start();
    EXPECT_FALSE(client.WaitReady(30000));
    // The bound sits 100 ms under the two-second search to leave room for timer rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds{1900}) << "the search waits its 2 s for answers";
    // The second wait is timed separately: discovery has already ended, so it must not use up its
    // 10 seconds.
    const auto again = Clock::now();
    EXPECT_FALSE(client.WaitReady(10000));
    EXPECT_LT(Clock::now() - again, std::chrono::seconds{5}) << "returns at once once discovery ended";
    EXPECT_EQ(client.GetExternalIpString(), "");

    ::testing::internal::CaptureStderr();
    client.MapPortAsync(3658);
    client.UnmapPort(3658); // joins the mapping thread, which found discovery over
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("UPNP: no IGD, UDP port 3658 is not forwarded"), std::string::npos) << log;
}

} // namespace upnp_client_test
