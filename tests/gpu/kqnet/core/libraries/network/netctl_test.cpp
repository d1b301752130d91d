// libSceNetCtl and the host network facts behind it, inside a private network namespace whose veth
// pair the test configures with `ip` (hardware addresses, an address and prefix, a default route),
// so the answers are known and nothing leaves the namespace: the local address is probed towards a
// documentation address that only the namespace's default route covers. Needs CAP_SYS_ADMIN, the
// veth driver and `ip`; those cases skip without them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <string>
#include <thread>

#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/netctl.h"
#include "gpu/kqnet/core/net/private_network.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace netctl_test {

using namespace Libraries::NetCtl;
using NetUtil::NetUtilInternal;

// The error codes compared in these tests have their top bit set and are negative as int; the cast
// lets them match literals such as 0x80412107u without a signed/unsigned comparison.
unsigned Code(int result) {
    return static_cast<unsigned>(result);
}

// True only when the shell reports exit status 0, so a chain joined with && fails at its first
// failing step. The child process inherits the calling thread's network namespace, which is why
// the `ip` commands of HostNetwork act on the private one.
bool Sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Registers the library once and finds exports by NID, as the import binder does.
template <typename F>
F* Export(const char* name) {
    // A static local of a function template exists once for each F, so the registration runs at
    // the first use of each function type and not again for that type.
    static const bool registered = [] {
        Core::Loader::SymbolsResolver symbols;
        RegisterLib(&symbols);
        return true;
    }();
    (void)registered;
    // The lookup goes through a new resolver object, so it relies on registered rows being visible
    // from every instance and not just from the one passed to RegisterLib.
    const auto address = Core::Loader::SymbolsResolver{}.Lookup(kq::Nid(name).data());
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void. A
    // missing name therefore comes back as a null pointer.
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<F*>(address);
}

TEST(NetCtlExports, NinetyEightRowsUnderTheirLibraries) {
    Core::Loader::SymbolsResolver symbols;
    const auto before = symbols.Size();
    RegisterLib(&symbols);
    // Only the growth is compared: rows registered earlier in the process may already be counted
    // in `before`.
    EXPECT_EQ(symbols.Size() - before, 98u);
    // The unnamed row and both registrations of a V6 entry point.
    EXPECT_NE(symbols.Lookup("2Ny2lzU3o9w"), 0u);
    EXPECT_NE(symbols.Lookup(kq::Nid("sceNetCtlGetInfoV6").data()), 0u);
    EXPECT_NE(symbols.Lookup(kq::Nid("sceNetCtlApRpUnregisterCallback").data()), 0u);

    // The capture has to start before the stubs are called; GetCapturedStderr ends it and hands
    // over what they logged.
    testing::internal::CaptureStderr();
    for (const char* stub : {"sceNetCtlInit", "sceNetCtlTerm", "sceNetBweGetInfoIpcInt", "sceNetCtlApGetState"}) {
        EXPECT_EQ(Export<int()>(stub)(), 0) << stub;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("sceNetCtlInit: (STUBBED) called"), std::string::npos) << log;
    EXPECT_NE(log.find("sceNetCtlApGetState: (STUBBED) called"), std::string::npos) << log;
}

class Offline : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a value left behind would reach the cases
    // that run later.
    void TearDown() override { ::unsetenv("KQ_ONLINE"); }
};

// The export pointers are fetched once, before the variable first changes. Different answers
// through the same pointers then show that the variable is read on each call and not kept from
// registration.
TEST_F(Offline, KqOnlineDecidesAtEveryCall) {
    const auto get_info = Export<decltype(sceNetCtlGetInfo)>("sceNetCtlGetInfo");
    const auto get_state = Export<decltype(sceNetCtlGetState)>("sceNetCtlGetState");
    OrbisNetCtlInfo info;
    // None of these counts as online, while "1" and "1yes" below do: in these cases the first
    // character decides, so "01" is still offline.
    for (const char* value : {static_cast<const char*>(nullptr), "0", "", "01", "true"}) {
        if (value == nullptr) {
            ::unsetenv("KQ_ONLINE");
        } else {
            ::setenv("KQ_ONLINE", value, 1);
        }
        for (int code = 0; code <= 22; ++code) {
            // The fill makes a write visible: device must still read 0xABABABAB after the refused
            // call.
            std::memset(&info, 0xAB, sizeof(info));
            EXPECT_EQ(Code(get_info(code, &info)), 0x80412108u) << code;
            EXPECT_EQ(info.device, 0xABABABABu) << "nothing written";
        }
        // Starts at 9 so that the expected 0 must have been written. The state query succeeds
        // offline, where get_info returns an error.
        int state = 9;
        EXPECT_EQ(get_state(&state), 0);
        EXPECT_EQ(state, 0) << (value ? value : "unset");
    }
    for (const char* value : {"1", "1yes"}) {
        ::setenv("KQ_ONLINE", value, 1);
        int state = 0;
        EXPECT_EQ(get_state(&state), 0);
        EXPECT_EQ(state, 3);
        std::memset(&info, 0xAB, sizeof(info));
        ASSERT_EQ(get_info(3, &info), 0);
        EXPECT_EQ(info.mtu, 1500u);
        ASSERT_EQ(get_info(4, &info), 0);
        EXPECT_EQ(info.link, 1u);
        // Filled again because codes 3 and 4 have just written into the same union; the check
        // after the loop needs untouched bytes.
        std::memset(&info, 0xAB, sizeof(info));
        // While online, a code without an answer returns 0 and leaves the buffer alone, so the
        // return value by itself does not tell a caller that something was filled in.
        for (const int unsupported : {0, 5, 13, 22, -1}) {
            EXPECT_EQ(get_info(unsupported, &info), 0);
        }
        EXPECT_EQ(info.device, 0xABABABABu) << "unsupported codes write nothing";
        ASSERT_EQ(get_info(17, &info), 0);
        EXPECT_STREQ(info.primary_dns, Libraries::Net::kPublicDnsServerText);
        ASSERT_EQ(get_info(18, &info), 0);
        EXPECT_STREQ(info.secondary_dns, Libraries::Net::kPublicDnsServerText);
        std::memset(&info, 0xAB, sizeof(info));
        ASSERT_EQ(get_info(21, &info), 0);
        EXPECT_EQ(info.http_proxy_port, 0);
        // The port takes the first two bytes, now zero; byte 2 is the first one after it and must
        // keep the fill.
        EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&info)[2], 0xAB) << "only the member's bytes";
    }
    int error = 5;
    EXPECT_EQ(Export<decltype(sceNetCtlGetResult)>("sceNetCtlGetResult")(1, &error), 0);
    EXPECT_EQ(error, 0);
    // KQ_ONLINE is still "1yes" from the last pass of the loop, so these null pointers are refused
    // while online.
    EXPECT_EQ(Code(Export<decltype(sceNetCtlGetResult)>("sceNetCtlGetResult")(1, nullptr)), 0x80412107u);
    EXPECT_EQ(Code(get_state(nullptr)), 0x80412107u);
    EXPECT_EQ(Code(get_info(1, nullptr)), 0x80412107u);
}

// Serves both as the counter and as the registered argument: CountCall compares the pointer it
// receives with this address.
std::atomic<int> g_calls{0};

void CountCall(int event, void* arg) {
    EXPECT_EQ(event, ORBIS_NET_CTL_EVENT_TYPE_DISCONNECTED);
    EXPECT_EQ(arg, &g_calls);
    g_calls.fetch_add(1);
}

// Needs the exports' callback table to be empty at the start, as the first id must be 0. Nothing
// here frees a slot, so the table stays full for the rest of the process and a second run in the
// same process would not pass.
TEST(NetCtlCallbacks, EightSlotsPerKindNeverCalledByTheExports) {
    const auto reg = Export<decltype(sceNetCtlRegisterCallback)>("sceNetCtlRegisterCallback");
    const auto reg_np = Export<decltype(sceNetCtlRegisterCallbackForNpToolkit)>("sceNetCtlRegisterCallbackForNpToolkit");
    int cid = -1;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(reg(CountCall, &g_calls, &cid), 0);
        EXPECT_EQ(cid, i);
    }
    // A recognisable value: the refused ninth registration must leave the caller's id as it was.
    cid = 77;
    EXPECT_EQ(Code(reg(CountCall, &g_calls, &cid)), 0x80412103u) << "the ninth";
    EXPECT_EQ(cid, 77);
    EXPECT_EQ(Export<int()>("sceNetCtlUnregisterCallback")(), 0);
    EXPECT_EQ(Code(reg(CountCall, &g_calls, &cid)), 0x80412103u) << "unregistering frees nothing";
    ASSERT_EQ(reg_np(CountCall, &g_calls, &cid), 0);
    EXPECT_EQ(cid, 0) << "the NP Toolkit slots count apart";
    // The table is full here, yet the answer is the invalid-argument code and not 0x80412103, so
    // the null function is checked before a free slot is looked for.
    EXPECT_EQ(Code(reg(nullptr, &g_calls, &cid)), 0x80412107u);
    EXPECT_EQ(Code(reg_np(CountCall, &g_calls, nullptr)), 0x80412107u);
    EXPECT_EQ(Export<int()>("sceNetCtlCheckCallback")(), 0);
    EXPECT_EQ(Export<int()>("sceNetCtlCheckCallbackForNpToolkit")(), 0);
    // The argument is registered in nine slots by now (eight plain, one NP Toolkit), so a single
    // call from either check would show in the counter.
    EXPECT_EQ(g_calls.load(), 0) << "stored, never called";
}

// Gives RegisterFromCallback the instance under test. It points at a local of the test below, so
// it is valid only while that test runs.
NetCtlInternal* g_checked = nullptr;
std::atomic<int> g_registered_inside{-1};

void RegisterFromCallback(int, void*) {
    g_registered_inside = g_checked->RegisterCallback(CountCall, &g_calls);
}

// The slots are copied before the callbacks run, so a callback that registers does not deadlock;
// it takes a slot that this round does not call.
TEST(NetCtlCallbacks, CallbackMayRegisterDuringACheck) {
    // A separate instance with its own slots, so the ids start at 0 although the exports' table
    // may be full.
    NetCtlInternal netctl;
    g_checked = &netctl;
    g_calls = 0;
    ASSERT_EQ(netctl.RegisterCallback(RegisterFromCallback, nullptr), 0);
    ASSERT_EQ(netctl.RegisterCallback(CountCall, &g_calls), 1);
    std::thread check([&] { netctl.CheckCallback(); });
    check.join();
    EXPECT_EQ(g_registered_inside.load(), 2);
    // The first round calls slots 0 and 1: slot 0 registers slot 2, slot 1 counts once. The second
    // round calls slots 0, 1 and 2: slot 0 registers slot 3, the other two count, which gives 1 +
    // 2 = 3.
    EXPECT_EQ(g_calls.load(), 1);
    netctl.CheckCallback();
    EXPECT_EQ(g_calls.load(), 3) << "the new slot is called from the next round";
    EXPECT_EQ(g_registered_inside.load(), 3);
    netctl.CheckNpToolkitCallback(); // no slots: nothing happens
}

// Packets an interface of the calling thread's namespace has sent.
std::uint64_t SentPackets(const char* name) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        // All bits set stands for "unknown", both when the list cannot be read and when no entry
        // matches. Callers must rule it out before comparing counts, or two failures would look
        // equal.
        return ~0ull;
    }
    std::uint64_t packets = ~0ull;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // getifaddrs lists an interface once for each address. Only the AF_PACKET entry carries
        // link statistics in ifa_data, so the family must be checked before the cast; ifa_addr may
        // be null.
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET && a->ifa_data != nullptr &&
            std::strcmp(a->ifa_name, name) == 0) {
            packets = static_cast<const rtnl_link_stats*>(a->ifa_data)->tx_packets;
        }
    }
    ::freeifaddrs(list);
    return packets;
}

// A namespace with a veth pair kqv0/kqv1: kqv0 carries 10.77.0.2/24 and the default route via
// 10.77.0.1; the probe address 198.51.100.7 is reached only through that route.
class HostNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("KQ_NET_PROBE", "198.51.100.7:80", 1);
        // Must come before any `ip` command, which would otherwise change the interfaces and
        // routes of the host itself.
        if (!Core::Net::Testing::EnterPrivateNetwork()) {
            skip_ = "needs a private network namespace (CAP_SYS_ADMIN)";
            return;
        }
        // No IPv6 link-local addresses: the interfaces then send nothing of their own.
        if (!Sh("ip link add kqv0 type veth peer name kqv1") ||
            !Sh("ip link set kqv0 addrgenmode none && ip link set kqv1 addrgenmode none") ||
            !Sh("ip link set kqv0 address 02:11:22:33:44:55 && ip link set kqv1 address 02:11:22:33:44:66") ||
            !Sh("ip addr add 10.77.0.2/24 dev kqv0 && ip link set kqv0 up && ip link set kqv1 up") ||
            !Sh("ip route add default via 10.77.0.1 dev kqv0")) {
            skip_ = "needs the veth driver and ip";
        }
    }
    void SetUp() override {
        // The suite set-up only records the reason; each test turns it into a skip here, before
        // KQ_ONLINE is set.
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
        ::setenv("KQ_ONLINE", "1", 1);
    }
    void TearDown() override { ::unsetenv("KQ_ONLINE"); }

    // Static because gtest creates a new fixture object for each test while the namespace is set
    // up once for the suite. Empty means the interfaces are ready.
    static inline std::string skip_;
};

TEST_F(HostNetwork, InfoCodesReportTheConfiguredInterface) {
    const auto get_info = Export<decltype(sceNetCtlGetInfo)>("sceNetCtlGetInfo");
    OrbisNetCtlInfo info{};
    ASSERT_EQ(get_info(2, &info), 0);
    // The first adapter with a hardware address in the host's order (the loopback has none).
    const bool kqv0_first = if_nametoindex("kqv0") < if_nametoindex("kqv1");
    const std::uint8_t expected_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<std::uint8_t>(kqv0_first ? 0x55 : 0x66)};
    EXPECT_EQ(std::memcmp(info.ether_addr.data, expected_mac, 6), 0);

    // The local address is learnt without a packet leaving: no handshake with anyone.
    const std::uint64_t sent = SentPackets("kqv0");
    ASSERT_NE(sent, ~0ull);
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(get_info(14, &info), 0);
    EXPECT_STREQ(info.ip_address, "10.77.0.2");
    OrbisNetCtlNatInfo nat{16, 0, 0, 0};
    ASSERT_EQ(sceNetCtlGetNatInfo(&nat), 0);
    EXPECT_EQ(SentPackets("kqv0"), sent);
    EXPECT_EQ(info.ip_address[15], 0) << "the rest of the 16 bytes padded with NUL";
    ASSERT_EQ(get_info(15, &info), 0);
    EXPECT_STREQ(info.netmask, "255.255.255.0");
    ASSERT_EQ(get_info(16, &info), 0);
    EXPECT_STREQ(info.default_route, "10.77.0.1");

    // The later adapter's address wins the netmask; the gateway stays that of the first.
    ASSERT_TRUE(Sh("ip addr add 10.88.0.1/16 dev kqv1"));
    ASSERT_EQ(get_info(15, &info), 0);
    // With kqv0 first, kqv1 is the later adapter and its /16 gives 255.255.0.0. The other way
    // round kqv0 comes last and its /24 stays in force.
    EXPECT_STREQ(info.netmask, kqv0_first ? "255.255.0.0" : "255.255.255.0");
    // The namespace is shared by the whole suite, so the address goes away again before the next
    // case.
    ASSERT_TRUE(Sh("ip addr del 10.88.0.1/16 dev kqv1"));
}

TEST_F(HostNetwork, WithoutARouteTheLoopbackStandsIn) {
    const auto get_info = Export<decltype(sceNetCtlGetInfo)>("sceNetCtlGetInfo");
    OrbisNetCtlInfo info{};
    // These queries succeed first so that the shared instance holds texts; the checks after the
    // route is gone can then tell a kept value from an empty one.
    ASSERT_EQ(get_info(14, &info), 0);
    ASSERT_STREQ(info.ip_address, "10.77.0.2");
    ASSERT_EQ(get_info(16, &info), 0);
    ASSERT_STREQ(info.default_route, "10.77.0.1");
    NetUtilInternal& host = *Common::Singleton<NetUtilInternal>::Instance();
    ASSERT_TRUE(Sh("ip route del default"));
    testing::internal::CaptureStderr();
    ASSERT_EQ(get_info(14, &info), 0);
    // Copied because the next line overwrites the buffer that holds the text.
    const std::string local(info.ip_address);
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(get_info(16, &info), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(local, "127.0.0.1");
    EXPECT_EQ(static_cast<std::uint8_t>(info.default_route[0]), 0xAB) << "nothing written";
    EXPECT_EQ(host.GetIp(), "10.77.0.2") << "a failed query keeps the previous text";
    EXPECT_EQ(host.GetDefaultGateway(), "10.77.0.1");

    OrbisNetCtlNatInfo nat{16, 7, 7, 7};
    ASSERT_EQ(sceNetCtlGetNatInfo(&nat), 0);
    EXPECT_EQ(nat.stun_status, 0);
    EXPECT_EQ(nat.mapped_addr, inet_addr("127.0.0.1"));
    // Put back for the cases that follow, which need the default route to learn the local address.
    ASSERT_TRUE(Sh("ip route add default via 10.77.0.1 dev kqv0"));
    EXPECT_NE(log.find("local ip: failed to retrieve"), std::string::npos) << log;
    EXPECT_NE(log.find("default gateway: failed to retrieve"), std::string::npos) << log;
}

TEST_F(HostNetwork, NatInfoWithAndWithoutAnExternalAddress) {
    const auto get_nat = Export<decltype(sceNetCtlGetNatInfo)>("sceNetCtlGetNatInfo");
    NetUtilInternal& host = *Common::Singleton<NetUtilInternal>::Instance();
    for (const char* online : {"1", "0"}) {
        ::setenv("KQ_ONLINE", online, 1);
        // Zero means that no external address is known. This also clears the one set by the
        // previous pass, since the instance is shared.
        host.SetExternalIp(0);
        OrbisNetCtlNatInfo nat{16, 7, 7, 7};
        ASSERT_EQ(get_nat(&nat), 0) << "the same answer online or not";
        EXPECT_EQ(nat.stun_status, 0);
        EXPECT_EQ(nat.nat_type, 0);
        EXPECT_EQ(nat.mapped_addr, inet_addr("10.77.0.2")) << "the local address";

        host.SetExternalIp(inet_addr("203.0.113.9"));
        ASSERT_EQ(get_nat(&nat), 0);
        EXPECT_EQ(nat.stun_status, 1);
        EXPECT_EQ(nat.mapped_addr, inet_addr("203.0.113.9"));
    }
    host.SetExternalIp(0);
    // The first field carries the structure's size: 16 is accepted, 20 is refused before anything
    // is written.
    OrbisNetCtlNatInfo wrong{20, 7, 7, 7};
    EXPECT_EQ(Code(get_nat(&wrong)), 0x80412111u);
    EXPECT_EQ(wrong.stun_status, 7) << "nothing written";
    EXPECT_EQ(Code(get_nat(nullptr)), 0x80412107u);
}

// Getters hand out copies taken under the lock, so a reader never sees a text being rewritten.
TEST_F(HostNetwork, GettersStayWholeWhileAnotherThreadRetrieves) {
    NetUtilInternal host;
    // Done before the writer starts, so the reader may demand the full address each time. Netmask
    // and gateway have not been retrieved yet, which is why their checks also accept an empty
    // text.
    ASSERT_TRUE(host.RetrieveIp());
    std::atomic<bool> done{false};
    // A new thread starts in the network namespace of the thread that creates it, so the writer
    // queries the same interfaces.
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            host.RetrieveIp();
            host.RetrieveNetmask();
            host.RetrieveDefaultGateway();
            host.RetrieveEthernetAddr();
        }
        done = true;
    });
    int reads = 0;
    while (!done) {
        EXPECT_EQ(host.GetIp(), "10.77.0.2");
        const std::string netmask = host.GetNetmask();
        EXPECT_TRUE(netmask.empty() || netmask == "255.255.255.0") << netmask;
        const std::string gateway = host.GetDefaultGateway();
        EXPECT_TRUE(gateway.empty() || gateway == "10.77.0.1") << gateway;
        ++reads;
    }
    writer.join();
    // At least one pass began before the writer had finished; without it the loop would have
    // checked nothing.
    EXPECT_GT(reads, 0);
}

TEST_F(HostNetwork, FreshInstanceAndHostNameResolution) {
    NetUtilInternal fresh;
    EXPECT_EQ(fresh.GetIp(), "");
    EXPECT_EQ(fresh.GetNetmask(), "");
    EXPECT_EQ(fresh.GetDefaultGateway(), "");
    EXPECT_EQ(fresh.GetEthernetAddr(), (std::array<std::uint8_t, 6>{}));
    EXPECT_EQ(fresh.GetExternalIp(), 0u);
    EXPECT_EQ(fresh.GetNatType(), 0u);

    // A netmask query that fails after one that worked keeps the earlier text.
    ASSERT_TRUE(fresh.RetrieveNetmask());
    // Taking the links down leaves the netmask query without an answer, and the kernel also drops
    // the routes that go through them, so the gateway query fails too.
    ASSERT_TRUE(Sh("ip link set kqv0 down && ip link set kqv1 down"));
    EXPECT_FALSE(fresh.RetrieveNetmask());
    EXPECT_FALSE(fresh.RetrieveDefaultGateway());
    EXPECT_EQ(fresh.GetNetmask(), "255.255.255.0");
    // Bringing the links up does not restore the default route, so it is set again. `replace`
    // works whether or not a route is present.
    ASSERT_TRUE(Sh("ip link set kqv0 up && ip link set kqv1 up && ip route replace default via 10.77.0.1 dev kqv0"));

    Libraries::Net::OrbisNetInAddr address{};
    EXPECT_EQ(fresh.ResolveHostname("localhost", &address), 0);
    EXPECT_EQ(address.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(fresh.ResolveHostname("", &address), 205);
}

} // namespace netctl_test
