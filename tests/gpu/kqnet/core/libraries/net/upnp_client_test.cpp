// The UPnP client against a small gateway of the tests inside a private network namespace, whose
// loopback carries the SSDP multicast group: discovery, the external address, port forwarding
// with a finite lease that is renewed, refusals, and discovery without any gateway.
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "core/libraries/net/upnp_client.h"
#include "fake_igd.h"
#include "gpu/kqnet/core/net/private_network.h"

namespace {

using Libraries::Net::UPnPClient;
using Testing::FakeIgd;
using Clock = std::chrono::steady_clock;

class UPnP : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Core::Net::Testing::EnterPrivateNetwork()) {
            GTEST_SKIP() << "needs a private network namespace (CAP_SYS_ADMIN)";
        }
        // The loopback carries the SSDP group, so searches reach a gateway listening on it.
        ASSERT_EQ(std::system("ip link set lo multicast on && ip route add 239.255.255.250/32 dev lo"), 0);
    }

    // Waits (seconds at most) until `done` holds.
    template <typename F>
    static bool Eventually(F done) {
        const auto deadline = Clock::now() + std::chrono::seconds{30};
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        return true;
    }
};

TEST_F(UPnP, DiscoversTheGatewayAndForwardsOnlyTheLatestPort) {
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
        EXPECT_EQ(client.GetExternalIp(), inet_addr(FakeIgd::kExternalIp));

        client.MapPortAsync(3658);
        ASSERT_TRUE(Eventually([&] { return igd.Mappings().count(3658) == 1; }));
        client.MapPortAsync(3659);
        ASSERT_TRUE(Eventually([&] { return igd.Mappings().count(3659) == 1 && igd.Mappings().size() == 1; }))
            << "3658 removed, only 3659 forwarded";
        const FakeIgd::Mapping m = igd.Mappings().at(3659);
        EXPECT_EQ(m.lease, std::to_string(UPnPClient::kDefaultLeaseSeconds)) << "a finite lease";
        EXPECT_EQ(m.client, "127.0.0.1");
        EXPECT_EQ(client.GetExternalPort(), 3659);

        client.UnmapPort(3658); // not the current port: nothing happens
        EXPECT_EQ(igd.Mappings().count(3659), 1u);
        client.UnmapPort(3659);
        EXPECT_TRUE(igd.Mappings().empty());
        EXPECT_EQ(client.GetMappedPort(), 0);

        // A mapping still held when the client goes is removed.
        client.MapPortAsync(3660);
        ASSERT_TRUE(Eventually([&] { return igd.Mappings().count(3660) == 1; }));
    }
    EXPECT_TRUE(igd.Mappings().empty());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("UPNP: starting discovery thread"), std::string::npos) << log;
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
    client.SetLeaseSeconds(2);
    client.Start();
    ASSERT_TRUE(client.WaitReady(20000));
    client.MapPortAsync(3658);
    ASSERT_TRUE(Eventually([&] { return igd.AddRequests(3658) >= 3; })) << "renewed at half the lease";
    EXPECT_EQ(igd.Mappings().at(3658).lease, "2");
    client.UnmapPort(3658);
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
        EXPECT_EQ(igd.Mappings().at(3658).lease, "0");
    }
}

TEST_F(UPnP, DisabledClientNeitherDiscoversNorMaps) {
    FakeIgd igd;
    ASSERT_TRUE(igd.Ok());
    UPnPClient client;
    client.SetP2PFeaturesEnabled(false);
    ::testing::internal::CaptureStderr();
    client.Start();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("UPNP: skipped because Matching2 is disabled"),
              std::string::npos);
    EXPECT_FALSE(client.WaitReady(0));
    // A refused start does not count: enabled later, it discovers.
    client.SetP2PFeaturesEnabled(true);
    client.Start();
    ASSERT_TRUE(client.WaitReady(20000));
    client.SetP2PFeaturesEnabled(false);
    client.AddMapping(3658);
    EXPECT_TRUE(igd.Mappings().empty());
}

TEST_F(UPnP, WithoutAGatewayDiscoveryEndsUnavailable) {
    UPnPClient client;
    const auto start = Clock::now();
    client.Start();
    EXPECT_FALSE(client.WaitReady(30000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds{1900}) << "the search waits its 2 s for answers";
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

} // namespace
