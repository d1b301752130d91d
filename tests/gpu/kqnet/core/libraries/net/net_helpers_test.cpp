// libSceNet's utilities through their registered entries, with glibc as the oracle for the address
// conversions and the runtime's guest threads behind the thread helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/libraries/net/net_helpers.h"
#include "core/libraries/net/net_system_hooks.h"
#include "net_guest.h"
#include "runtime_thread.h"
#include "sanitizer.h"

namespace {

using namespace Libraries::Net;
using NetGuest::Code;

// Reads the error value of the calling thread, through the registered export that hands out its
// address.
int Errno() {
    return *NET_ENTRY(sceNetErrnoLoc)();
}

TEST(NetHelpers, ByteOrderReversesEveryWidthBothWays) {
    // Swapping bytes is its own inverse, so both directions expect the same result; the last line
    // compares with the host's htonl.
    EXPECT_EQ(NET_ENTRY(sceNetHtons)(0x1234), 0x3412);
    EXPECT_EQ(NET_ENTRY(sceNetNtohs)(0x1234), 0x3412);
    EXPECT_EQ(NET_ENTRY(sceNetHtonl)(0x11223344u), 0x44332211u);
    EXPECT_EQ(NET_ENTRY(sceNetNtohl)(0x11223344u), 0x44332211u);
    EXPECT_EQ(NET_ENTRY(sceNetHtonll)(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(NET_ENTRY(sceNetNtohll)(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(NET_ENTRY(sceNetHtonl)(0x11223344u), htonl(0x11223344u));
}

// Random binary addresses to text and random (often malformed) texts to binary, both against glibc.
TEST(NetHelpers, InetConversionsMatchGlibcOnGeneratedInput) {
    // The fixed seed gives the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(84);
    const auto ntop = NET_ENTRY(sceNetInetNtop);
    const auto pton = NET_ENTRY(sceNetInetPton);
    for (int i = 0; i < 2000; ++i) {
        std::uint8_t bytes[16];
        for (auto& b : bytes) {
            // Runs of zero bytes exercise the IPv6 "::" compression.
            b = (rng() % 3 == 0) ? 0 : static_cast<std::uint8_t>(rng());
        }
        // IPv4 takes the first four of the 16 random bytes, IPv6 takes the whole array.
        for (const auto& [guest, host] : {std::pair{ORBIS_NET_AF_INET, AF_INET}, std::pair{ORBIS_NET_AF_INET6, AF_INET6}}) {
            char ours[64] = {};
            char theirs[64] = {};
            // On success the function returns the caller's own buffer, as inet_ntop does.
            ASSERT_EQ(ntop(guest, bytes, ours, sizeof(ours)), ours);
            ASSERT_NE(::inet_ntop(host, bytes, theirs, sizeof(theirs)), nullptr);
            ASSERT_STREQ(ours, theirs);
            std::uint8_t back[16] = {};
            ASSERT_EQ(pton(guest, ours, back), 1) << ours;
            ASSERT_EQ(std::memcmp(back, bytes, host == AF_INET ? 4 : 16), 0) << ours;
        }
    }
    // Mostly characters that occur in addresses, plus 'x' and a space, which make a text invalid.
    // The index below stops at sizeof minus one to leave out the terminating null.
    const char alphabet[] = "0123456789abcdef:.x ";
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        // Lengths run from 0 to 19, so the empty text is tried too.
        for (std::size_t n = rng() % 20; n > 0; --n) {
            text += alphabet[rng() % (sizeof(alphabet) - 1)];
        }
        for (const auto& [guest, host] : {std::pair{ORBIS_NET_AF_INET, AF_INET}, std::pair{ORBIS_NET_AF_INET6, AF_INET6}}) {
            std::uint8_t ours[16] = {};
            std::uint8_t theirs[16] = {};
            const int expected = ::inet_pton(host, text.c_str(), theirs);
            ASSERT_EQ(pton(guest, text.c_str(), ours), expected) << text;
            // Comparing the full 16 bytes, zeroed beforehand, also covers refused texts: whatever
            // glibc leaves in its output, the export must leave as well.
            ASSERT_EQ(std::memcmp(ours, theirs, sizeof(ours)), 0) << text;
        }
    }
}

TEST(NetHelpers, InetConversionErrors) {
    const auto ntop = NET_ENTRY(sceNetInetNtop);
    const auto pton = NET_ENTRY(sceNetInetPton);
    const std::uint8_t address[4] = {192, 168, 0, 1};
    char text[16];
    EXPECT_STREQ(ntop(ORBIS_NET_AF_INET, address, text, sizeof(text)), "192.168.0.1");
    EXPECT_EQ(ntop(ORBIS_NET_AF_INET, address, text, 4), nullptr);
    EXPECT_EQ(Errno(), 28) << "ENOSPC";
    EXPECT_EQ(ntop(ORBIS_NET_AF_UNIX, address, text, sizeof(text)), nullptr);
    EXPECT_EQ(Errno(), 47) << "EAFNOSUPPORT";
    EXPECT_EQ(ntop(ORBIS_NET_AF_INET, nullptr, text, sizeof(text)), nullptr);
    EXPECT_EQ(Errno(), 14) << "EFAULT";

    std::uint8_t out[16] = {};
    EXPECT_EQ(pton(ORBIS_NET_AF_INET6, "::1", out), 1);
    EXPECT_EQ(out[15], 1);
    *NET_ENTRY(sceNetErrnoLoc)() = 0;
    // Malformed text is an ordinary answer of 0 that leaves the error value alone. A null output
    // or an unknown family is an error: it returns a code whose low byte is the error number, such
    // as 0x2F for 47.
    EXPECT_EQ(pton(ORBIS_NET_AF_INET, "300.1.1.1", out), 0);
    EXPECT_EQ(Errno(), 0) << "text that is no address sets nothing";
    EXPECT_EQ(Code(pton(ORBIS_NET_AF_INET, "1.2.3.4", nullptr)), 0x8041010Eu);
    EXPECT_EQ(Code(pton(99, "1.2.3.4", out)), 0x8041012Fu);
    EXPECT_EQ(Errno(), 47);

    // The flags argument has no effect on the conversion, but a value other than zero is reported
    // in the log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(NET_ENTRY(sceNetInetPtonEx)(ORBIS_NET_AF_INET, "10.0.0.7", out, 4), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ignoring flags 0x4"), std::string::npos) << log;
    EXPECT_EQ(std::memcmp(out, "\x0a\x00\x00\x07", 4), 0);
}

TEST(NetHelpers, EtherTextBothWays) {
    const OrbisNetEtherAddr mac{{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
    // Six pairs of digits and five colons make 17 characters, and the null makes 18, so a length
    // of 17 is refused.
    char text[18];
    EXPECT_EQ(Code(NET_ENTRY(sceNetEtherNtostr)(&mac, text, 17)), 0x8041011Cu);
    EXPECT_EQ(NET_ENTRY(sceNetEtherNtostr)(&mac, text, 18), 0);
    EXPECT_STREQ(text, "01:23:45:67:89:ab");
    EXPECT_EQ(Code(NET_ENTRY(sceNetEtherNtostr)(nullptr, text, 18)), 0x8041010Eu);

    struct Case {
        const char* text;
        bool ok;
        std::array<std::uint8_t, 6> bytes;
    };
    // A group is one or two hex digits in either case, and ':' and '-' may be mixed. Three digits,
    // a dot, a missing group, or a separator at the start or end make the text invalid.
    const Case cases[] = {
        {"1:2:3:4:5:6", true, {1, 2, 3, 4, 5, 6}},
        {"A0-1f:C2-3e:E4-5d", true, {0xA0, 0x1F, 0xC2, 0x3E, 0xE4, 0x5D}},
        {"01:23:45:67:89:ab", true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
        {"01:23:45:67:89", false, {}},
        {"01:23:45:67:89:ab:", false, {}},
        {"012:34:56:78:9a:0c", false, {}},
        {"01.23.45.67.89.ab", false, {}},
        {"01:23:45:67:89:ag", false, {}},
        {":01:23:45:67:89", false, {}},
        {"", false, {}},
    };
    const auto strton = NET_ENTRY(sceNetEtherStrton);
    for (const Case& c : cases) {
        // The 0xEE fill shows whether a refused text wrote part of an address before failing.
        OrbisNetEtherAddr out{{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
        const int result = strton(c.text, &out);
        const std::array<std::uint8_t, 6> got{out.data[0], out.data[1], out.data[2], out.data[3], out.data[4], out.data[5]};
        if (c.ok) {
            EXPECT_EQ(result, 0) << c.text;
            EXPECT_EQ(got, c.bytes) << c.text;
        } else {
            EXPECT_EQ(Code(result), 0x80410116u) << c.text;
            EXPECT_EQ(got, (std::array<std::uint8_t, 6>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})) << "untouched: " << c.text;
        }
    }
    OrbisNetEtherAddr out{};
    EXPECT_EQ(Code(strton(nullptr, &out)), 0x8041010Eu);
}

// The override is process-wide, so the steps depend on their order: the first check needs a
// process where nothing has set one, and the test clears what it sets before it ends. The getters
// return the number of servers they report.
TEST(NetHelpers, DnsOverridesAndThePublicDefault) {
    const auto get = NET_ENTRY(sceNetGetDnsInfo);
    const auto set = NET_ENTRY(sceNetSetDnsInfo);
    std::uint32_t info[2] = {};
    ASSERT_EQ(get(info, 0), 2) << "a fresh process reports the public resolver twice";
    EXPECT_EQ(info[0], inet_addr(kPublicDnsServerText));
    EXPECT_EQ(info[1], info[0]);

    // A zero second address means there is one server, so the count is 1 and the second slot reads
    // back as zero.
    const std::uint32_t one[2] = {inet_addr("10.1.2.3"), 0};
    ASSERT_EQ(set(one, 0), 0);
    EXPECT_EQ(get(info, 0), 1);
    EXPECT_EQ(info[0], one[0]);
    EXPECT_EQ(info[1], 0u);
    // The first address must not be zero, even when a second one is given.
    const std::uint32_t zero_primary[2] = {0, inet_addr("10.9.9.9")};
    EXPECT_EQ(Code(set(zero_primary, 0)), 0x80410116u);
    EXPECT_EQ(get(info, 0), 1) << "a refused set keeps the override";
    const std::uint32_t two[2] = {inet_addr("10.1.2.3"), inet_addr("10.4.5.6")};
    // Flags other than zero are refused by both the setter and the getter; the same addresses with
    // flags 0 are accepted next.
    EXPECT_EQ(Code(set(two, 1)), 0x80410116u);
    ASSERT_EQ(set(two, 0), 0);
    EXPECT_EQ(get(info, 0), 2);
    EXPECT_EQ(info[1], two[1]);
    EXPECT_EQ(Code(get(nullptr, 0)), 0x80410116u);
    EXPECT_EQ(Code(get(info, 1)), 0x80410116u);

    // A null pointer removes the override. That has to come before the offline check, which
    // expects no server to be set.
    ASSERT_EQ(set(nullptr, 0), 0);
    SystemHooks offline;
    offline.is_online = [] { return false; };
    SetSystemHooks(offline);
    // The value 7 makes it visible that the call clears both slots even when it reports no
    // servers.
    info[0] = info[1] = 7;
    EXPECT_EQ(get(info, 0), 0) << "offline and nothing set";
    EXPECT_EQ(info[0], 0u);
    EXPECT_EQ(info[1], 0u);
    // Default hooks put back the online behaviour, so later tests are not left offline.
    SetSystemHooks({});
    EXPECT_EQ(get(info, 0), 2);

    const auto get6 = NET_ENTRY(sceNetGetDns6Info);
    const auto set6 = NET_ENTRY(sceNetSetDns6Info);
    // Two 16-byte addresses lie back to back, so index 0 starts the primary and index 16 the
    // secondary.
    std::uint8_t info6[32];
    std::memset(info6, 0xCC, sizeof(info6));
    EXPECT_EQ(get6(info6, 0), 0) << "no default IPv6 server";
    EXPECT_EQ(std::count(info6, info6 + 32, 0), 32);
    std::uint8_t servers[32] = {};
    servers[16] = 0x20;
    EXPECT_EQ(Code(set6(servers, 0)), 0x80410116u) << "zero primary";
    servers[0] = 0x20;
    ASSERT_EQ(set6(servers, 0), 0);
    EXPECT_EQ(get6(info6, 0), 2);
    EXPECT_EQ(std::memcmp(info6, servers, 32), 0);
    // This empties the secondary alone, since its other bytes were zero already; the count drops
    // from 2 to 1.
    servers[16] = 0;
    ASSERT_EQ(set6(servers, 0), 0);
    EXPECT_EQ(get6(info6, 0), 1);
    ASSERT_EQ(set6(nullptr, 0), 0);
    EXPECT_EQ(get6(info6, 0), 0);
}

TEST(NetHelpers, FixedAnswers) {
    EXPECT_STREQ(NET_ENTRY(sceNetGetIfName)(0), "lo0");
    // Index 9 is the last one with a name. Index 10 yields an empty string, not null, and sets
    // error 22.
    EXPECT_STREQ(NET_ENTRY(sceNetGetIfName)(9), "pppoe0");
    *NET_ENTRY(sceNetErrnoLoc)() = 0;
    const char* none = NET_ENTRY(sceNetGetIfName)(10);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, "");
    EXPECT_EQ(Errno(), 22);

    // Starting from nines proves that the zeros come from the call; the flags value 0xFF is
    // accepted.
    OrbisNetEtherAddr mac{{9, 9, 9, 9, 9, 9}};
    EXPECT_EQ(NET_ENTRY(sceNetGetMacAddress)(&mac, 0xFF), 0);
    EXPECT_EQ(std::count(mac.data, mac.data + 6, 0), 6) << "no hook: all zero";
    SystemHooks hooks;
    // The hook supplies the address; the final byte, 7, tells its answer from the zeros of the
    // default.
    hooks.mac_address = [](std::array<std::uint8_t, 6>& out) {
        out = {2, 0, 0, 0, 0, 7};
        return true;
    };
    SetSystemHooks(hooks);
    EXPECT_EQ(NET_ENTRY(sceNetGetMacAddress)(&mac, 0), 0);
    EXPECT_EQ(mac.data[5], 7);
    // The hooks are process-wide, so they are reset before the test ends.
    SetSystemHooks({});
    EXPECT_EQ(Code(NET_ENTRY(sceNetGetMacAddress)(nullptr, 0)), 0x80410116u);

    OrbisNetStatisticsInfo stats{};
    EXPECT_EQ(NET_ENTRY(sceNetGetStatisticsInfo)(&stats, 3), 0);
    EXPECT_EQ(stats.kernel_mem_free_size, 16777216);
    EXPECT_EQ(stats.libnet_mem_free_min, 16777216);
    EXPECT_EQ(stats.packet_count, 0);
    EXPECT_EQ(Code(NET_ENTRY(sceNetGetStatisticsInfo)(nullptr, 0)), 0x8041010Eu);

    EXPECT_EQ(Code(NET_ENTRY(sceNetEmulationGet)()), 0x8041012Du);
    EXPECT_EQ(Code(NET_ENTRY(sceNetEmulationSet)()), 0x8041012Du);
    EXPECT_EQ(Errno(), 45);
}

TEST(NetHelpers, ShowWithMemoryChecksThePool) {
    const int pool = NET_ENTRY(sceNetPoolCreate)("show", 4096, 0);
    ASSERT_GE(pool, 3000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(NET_ENTRY(sceNetShowRouteWithMemory)(pool), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("sceNetShowRouteWithMemory: (STUBBED) called, memid = " + std::to_string(pool)),
              std::string::npos)
        << log;
    // The five functions share one signature and the same pool rules: a live id succeeds, 0 is an
    // invalid argument (0x16), and 3031, just past the last slot, is an unknown id (0x09).
    for (const auto show : {NET_ENTRY(sceNetShowIfconfigWithMemory), NET_ENTRY(sceNetShowNetstatWithMemory),
                            NET_ENTRY(sceNetShowPolicyWithMemory), NET_ENTRY(sceNetShowRoute6WithMemory),
                            NET_ENTRY(sceNetShowRouteWithMemory)}) {
        EXPECT_EQ(show(pool), 0);
        EXPECT_EQ(Code(show(0)), 0x80410116u);
        EXPECT_EQ(Code(show(3031)), 0x80410109u);
    }
    ASSERT_EQ(NET_ENTRY(sceNetPoolDestroy)(pool), 0);
    // The id was accepted a moment ago, so the refusal shows that the table is consulted on each
    // call.
    EXPECT_EQ(Code(NET_ENTRY(sceNetShowRouteWithMemory)(pool)), 0x80410109u) << "a freed pool";
}

TEST(NetHelpers, RandomTimeAndSleep) {
    const auto random = NET_ENTRY(sceNetGetRandom);
    EXPECT_EQ(Code(random(nullptr)), 0x80410116u);
    std::set<std::uint32_t> seen;
    int ones = 0;
    for (int i = 0; i < 512; ++i) {
        std::uint32_t value = 0;
        ASSERT_EQ(random(&value), 0);
        seen.insert(value);
        ones += __builtin_popcount(value);
    }
    // Of 512 draws of 32 bits, two repeats are tolerated; a constant or short-cycled source fails.
    EXPECT_GE(seen.size(), 510u);
    // 16384 bits: a fair source lands within a few hundred of half.
    EXPECT_NEAR(ones, 8192, 600);

    // A null pointer is accepted and ignored; the call returns nothing to check, so it just has to
    // come back.
    NET_ENTRY(sceNetGetSystemTime)(nullptr);
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    NET_ENTRY(sceNetGetSystemTime)(&before);
    EXPECT_EQ(NET_ENTRY(sceNetUsleep)(20000), 0);
    NET_ENTRY(sceNetGetSystemTime)(&after);
    EXPECT_GE(after - before, 20000u) << "microseconds, and the sleep lasted at least as asked";
    EXPECT_EQ(NET_ENTRY(sceNetUsleep)(0), 0);
    EXPECT_EQ(Code(NET_ENTRY(sceNetUsleep)(-1)), 0x80410116u);
}

// Filled in by the started thread and read by the test, which waits for the count or joins the
// thread before it looks at the results.
struct ThreadProbe {
    std::atomic<int> calls{0};
    char name[32] = {};
};

void RecordThread(void* argument) {
    auto* probe = static_cast<ThreadProbe*>(argument);
    // The name is copied before the count goes up, so a reader that sees the new count also sees
    // the finished name.
    std::memcpy(probe->name, runtime_thread_current()->name, sizeof(probe->name));
    probe->calls.fetch_add(1);
}

TEST(NetHelpers, ThreadsRunTheParameterRecordAndJoin) {
    const auto create = NET_ENTRY(sceNetThreadCreate);
    const auto join = NET_ENTRY(sceNetThreadJoin);
    // Both flag values must run the entry once and leave a thread that can be joined.
    for (const std::uint32_t flags : {0u, 1u}) {
        // The probe and the record live on this stack frame; the join below is what keeps them
        // valid for as long as the thread uses them.
        ThreadProbe probe;
        OrbisNetThreadParam param{RecordThread, &probe, 0, flags, 0};
        Libraries::Kernel::PthreadT thread = nullptr;
        ASSERT_EQ(create(&thread, &param, nullptr), 0);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(join(thread), 0);
        EXPECT_EQ(probe.calls.load(), 1);
        EXPECT_STREQ(probe.name, "np") << "a null name";
    }
    ThreadProbe named;
    OrbisNetThreadParam param{RecordThread, &named, 0, 0, 0};
    Libraries::Kernel::PthreadT thread = nullptr;
    ASSERT_EQ(create(&thread, &param, "NpWorker"), 0);
    ASSERT_EQ(join(thread), 0);
    EXPECT_STREQ(named.name, "NpWorker");

    EXPECT_EQ(Code(create(&thread, nullptr, "x")), 0x80410116u);
    // A handle the runtime never gave out: the join primitive fails with ESRCH (3).
    int not_a_thread = 0;
    *NET_ENTRY(sceNetErrnoLoc)() = 0;
    // The returned code carries the join error 3 in its low byte, while the error value gets 205,
    // so the two have to be checked separately.
    EXPECT_EQ(Code(join(reinterpret_cast<Libraries::Kernel::PthreadT>(&not_a_thread))), 0x80020003u);
    EXPECT_EQ(Errno(), 205) << "ERETURN";
}

// Without a handle the thread still runs, and nobody can join it.
TEST(NetHelpers, ThreadWithoutAHandleStillRuns) {
    KQ_SKIP_UNDER_TSAN("a thread nobody can join is a leak to the sanitizer");
    const auto create = NET_ENTRY(sceNetThreadCreate);
    // The record is read again after the entry returns, so it outlives the test.
    static ThreadProbe detached;
    // Built like the records above, but with flags 1, and static for the same reason as the probe.
    static OrbisNetThreadParam unjoined{RecordThread, &detached, 0, 1, 0};
    ASSERT_EQ(create(nullptr, &unjoined, "unjoined"), 0);
    // With no handle to join, the test polls the counter every 5 ms. The 30 second deadline turns
    // a thread that does not start into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (detached.calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(detached.calls.load(), 1);
}

} // namespace
