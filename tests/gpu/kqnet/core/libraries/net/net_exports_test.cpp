/*
 * Checks the library's export table and its simpler exports (stubs, init, memory pools,
 * allocation, the error value), and the adapter that turns an escaping exception into an error
 * code. The fixture registers the library once for the suite and records how many rows that added;
 * its tests then look up addresses by NID, given literally or hashed from a name, and call through
 * them. The pool table and the error value outlive a single call, so tests preset the error value
 * before checking it, and the pool test destroys what it creates. The adapter test instantiates
 * GuestEntry itself and needs no registration.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/libraries/net/net.h"
#include "runtime_nid.h"
#include "shim/core/guest_entry.h"
#include "shim/core/symbols_resolver.h"

namespace net_exports_test {

using namespace Libraries::Net;

// Registers the library once and finds exports by NID, as the import binder does.
class NetExports : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Core::Loader::SymbolsResolver symbols;
        // The symbol table is shared between resolver objects, so the difference in size counts
        // this library's rows even if others were registered earlier.
        const auto before = symbols.Size();
        RegisterLib(&symbols);
        rows_added = symbols.Size() - before;
    }
    template <typename F>
    static F* Export(const char* nid) {
        Core::Loader::SymbolsResolver symbols;
        const auto address = symbols.Lookup(nid);
        EXPECT_NE(address, 0u) << nid;
        return reinterpret_cast<F*>(address);
    }
    template <typename F>
    static F* ExportNamed(const char* name) {
        return Export<F>(kq::Nid(name).data());
    }
    static inline unsigned rows_added = 0;
};

// "Func_<hex>" names carry the NID's 64-bit value.
std::string NidFromHex(const std::string& hex) {
    // The position of a character is its 6-bit digit value: 0 is 'A', 26 is 'a', 52 is '0' and 63
    // is '-'.
    constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    const std::uint64_t value = std::stoull(hex, nullptr, 16);
    std::string out;
    for (int i = 0; i < 10; ++i) {
        // The shifts run 58, 52, down to 4, so ten digits cover the upper 60 bits of the value.
        out += kDigits[(value >> (58 - 6 * i)) & 63];
    }
    // The last four bits are moved up by two to fill a 6-bit digit. For the value 1 the ten digits
    // before are 'A' and this one has index 4, giving "AAAAAAAAAAE".
    out += kDigits[(value & 15) << 2];
    return out;
}

TEST_F(NetExports, RegistersEveryRowUnderItsNid) {
    EXPECT_EQ(rows_added, 219u);
    const auto functions = FunctionExports();
    // Fatal on purpose: functions[0] is read further down and needs a list that is not empty.
    ASSERT_EQ(functions.size(), 211u);
    for (const ExportName& row : functions) {
        const std::string name = row.name;
        // A "Func_" name is no hash input: its hex digits after the five-character prefix are
        // encoded directly, while other names are hashed.
        const std::string expected = name.rfind("Func_", 0) == 0 ? NidFromHex(name.substr(5)) : kq::Nid(name).data();
        EXPECT_EQ(expected, row.nid) << name;
    }
    EXPECT_STREQ(functions[0].name, "sceNetGetMemoryPoolStats");
    // Data objects first: the addresses are the objects themselves.
    const auto* loopback = Export<const std::uint8_t>("P3AeWBvPrkg");
    const std::uint8_t expected_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(loopback, expected_loopback, 16), 0);
    const auto* allrouters = Export<const std::uint8_t>("2uSWyOKYc1M");
    // The bytes checked are those of ff02::2, the IPv6 link-local all-routers group; the
    // node-local address below differs in its scope byte, 0x01.
    EXPECT_EQ(allrouters[0], 0xFF);
    EXPECT_EQ(allrouters[1], 0x02);
    EXPECT_EQ(allrouters[15], 0x02);
    const auto* nodelocal = Export<const std::uint8_t>("PgNI+j4zxzM");
    EXPECT_EQ(nodelocal[1], 0x01);
    EXPECT_EQ(*Export<const std::uint32_t>("VZgoeBxPXUQ"), 0u);
    // Rows whose NID is not the hash of a listed name.
    EXPECT_NE(Export<int()>("DnB6WJ91HGg"), nullptr);
    EXPECT_NE(ExportNamed<int()>("sceNetEventCallbackGetError"), nullptr);
    // Exports are entered through their adapter, not directly.
    EXPECT_NE(reinterpret_cast<void*>(ExportNamed<int()>("sceNetInit")), reinterpret_cast<void*>(&sceNetInit));
}

TEST_F(NetExports, UnimplementedFamilyLogsAndSucceeds) {
    // The error value is preset to 7, a value a successful stub has no reason to write, so that
    // both setting and clearing it would show up after the loop.
    auto* errno_loc = ExportNamed<int*()>("sceNetErrnoLoc");
    *errno_loc() = 7;
    for (const char* name : {"sceNetInitParam", "sceNetSysctl", "sceNetEventCallbackGetError", "sceNetGetSockInfo6"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ExportNamed<int()>(name)(), 0) << name;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string(name) + ": (STUBBED) called"), std::string::npos) << log;
    }
    EXPECT_EQ(*errno_loc(), 7) << "stubs leave the error value alone";
    EXPECT_EQ(Export<int()>("DnB6WJ91HGg")(), 0);
}

TEST_F(NetExports, InitAndTermAlwaysSucceed) {
    auto* init = ExportNamed<int()>("sceNetInit");
    EXPECT_EQ(init(), 0);
    // A second init without a term in between has to succeed as well.
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(ExportNamed<int()>("sceNetTerm")(), 0);
}

TEST_F(NetExports, PoolTableLifecycle) {
    auto* create = ExportNamed<int(const char*, int, int)>("sceNetPoolCreate");
    auto* destroy = ExportNamed<int(int)>("sceNetPoolDestroy");
    auto* stats = ExportNamed<int(int, OrbisNetMemoryPoolStats*)>("sceNetGetMemoryPoolStats");
    auto* errno_loc = ExportNamed<int*()>("sceNetErrnoLoc");

    const std::string name31(31, 'p');
    const std::string name32(32, 'p');
    struct Refused {
        const char* name;
        int size;
        int flags;
        unsigned code;
    };
    // The low byte of a code is the error number: 0x3F is 63 and 0x16 is 22. The last case breaks
    // the name, size and flags rules together and still gets 63, so the name length is checked
    // first.
    for (const Refused& c : {Refused{name32.c_str(), 65536, 0, 0x8041013Fu}, Refused{"a", 4095, 0, 0x80410116u},
                             Refused{"a", 1 << 20, 1, 0x80410116u}, Refused{name32.c_str(), 0, 1, 0x8041013Fu}}) {
        EXPECT_EQ(static_cast<unsigned>(create(c.name, c.size, c.flags)), c.code) << c.size << " " << c.flags;
    }
    std::vector<int> ids;
    // These two sit on the accepted limits: 31 characters is the longest name, 4096 the smallest
    // size, and a null name is allowed.
    ids.push_back(create(name31.c_str(), 65536, 0));
    ids.push_back(create(nullptr, 4096, 0));
    // The table holds 31 pools, with ids 3000 to 3030 handed out in order; the next create is
    // refused.
    while (ids.size() < 31) {
        ids.push_back(create("pool", 8192, 0));
    }
    for (int i = 0; i < 31; ++i) {
        EXPECT_EQ(ids[i], 3000 + i);
    }
    *errno_loc() = 0;
    EXPECT_EQ(static_cast<unsigned>(create("full", 8192, 0)), 0x80410117u);
    EXPECT_EQ(*errno_loc(), 0) << "pool creation does not set the error value";

    OrbisNetMemoryPoolStats st;
    // The 0xAB fill makes a field that the call leaves unwritten differ from the zeros expected
    // below.
    std::memset(&st, 0xAB, sizeof(st));
    EXPECT_EQ(stats(3000, &st), 0);
    EXPECT_EQ(st.pool_size, 65536u);
    EXPECT_EQ(st.max_inuse_size, 0u);
    EXPECT_EQ(st.current_inuse_size, 0u);
    EXPECT_EQ(st.reserved, 0);
    EXPECT_EQ(st.padding, 0u);
    EXPECT_EQ(static_cast<unsigned>(stats(2999, nullptr)), 0x80410109u) << "the id is checked first";
    EXPECT_EQ(*errno_loc(), 9);
    EXPECT_EQ(static_cast<unsigned>(stats(3000, nullptr)), 0x80410116u);
    EXPECT_EQ(*errno_loc(), 22);

    EXPECT_EQ(destroy(3005), 0);
    // The table was full, so the slot just freed is the one place left and its id comes back.
    EXPECT_EQ(create("again", 4096, 0), 3005);

    ASSERT_TRUE(AttachResolverToPool(41, 3007));
    EXPECT_FALSE(AttachResolverToPool(41, 3008)) << "a resolver lives in one pool";
    EXPECT_FALSE(AttachResolverToPool(42, 2999));
    // An attached resolver keeps its pool from being destroyed. After the detach, which may be
    // repeated without harm, the loop below can destroy 3007.
    EXPECT_EQ(static_cast<unsigned>(destroy(3007)), 0x80410142u);
    DetachResolverFromPool(41);
    DetachResolverFromPool(41);

    *errno_loc() = 0;
    // These ids lie just outside the valid range on either side. Unlike the stats call, a failing
    // destroy leaves the error value at 0.
    for (int bad : {2999, 3031}) {
        EXPECT_EQ(static_cast<unsigned>(destroy(bad)), 0x80410109u) << bad;
    }
    for (int id : ids) {
        EXPECT_EQ(destroy(id), 0) << id;
    }
    EXPECT_EQ(static_cast<unsigned>(destroy(3000)), 0x80410109u) << "destroyed twice";
    EXPECT_EQ(*errno_loc(), 0);

    // CheckPoolId returns the bare error number, not the 0x804101xx form: 22 for id zero, 9 for an
    // id with no live pool.
    EXPECT_EQ(CheckPoolId(0, NET_HERE), 22);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CheckPoolId(3000, NET_HERE), 9);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown memory pool id 3000"), std::string::npos);
    EXPECT_EQ(create("p", 4096, 0), 3000);
    EXPECT_EQ(CheckPoolId(3000, NET_HERE), 0);
    EXPECT_EQ(destroy(3000), 0);
}

TEST_F(NetExports, MemoryAllocation) {
    auto* allocate = ExportNamed<void*(std::int64_t, int)>("sceNetMemoryAllocate");
    auto* release = ExportNamed<void(void*)>("sceNetMemoryFree");
    EXPECT_EQ(allocate(0, 0), nullptr);
    EXPECT_EQ(allocate(-1, 2), nullptr);
    auto* zeroed = static_cast<unsigned char*>(allocate(16, 2));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(zeroed[i], 0) << i;
    }
    release(zeroed);
    release(nullptr);
}

TEST_F(NetExports, ErrorValueIsPerThread) {
    auto* errno_loc = ExportNamed<int*()>("sceNetErrnoLoc");
    auto* stats = ExportNamed<int(int, OrbisNetMemoryPoolStats*)>("sceNetGetMemoryPoolStats");
    *errno_loc() = 0;
    int other = -1;
    std::thread([&] {
        // Pool id 1 does not exist, so this sets the error value to 9 on the new thread; the main
        // thread's value has to stay 0.
        stats(1, nullptr);
        other = *errno_loc();
    }).join();
    EXPECT_EQ(other, 9);
    EXPECT_EQ(*errno_loc(), 0);
    EXPECT_NE(errno_loc(), nullptr);
}

// Covers both kinds of exception: a positive value throws a std::exception whose text can be
// logged, other values throw a plain int that has none.
int Throwing(int value) {
    if (value > 0) {
        throw std::runtime_error("boom");
    }
    throw 5;
}

void ThrowingVoid() {
    throw std::runtime_error("void");
}

TEST(GuestEntry, EscapingExceptionBecomesTheKernelFailureCode) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<unsigned>(Core::Loader::GuestEntry<&Throwing>::Call(1)), 0x80020005u);
    std::string log = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches at the start of the text alone, so this checks the prefix; the
    // newline count below checks that the log is a single line.
    EXPECT_EQ(log.rfind("HLE: ", 0), 0u) << log;
    EXPECT_NE(log.find("exception escaped"), std::string::npos);
    EXPECT_NE(log.find(": boom\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<unsigned>(Core::Loader::GuestEntry<&Throwing>::Call(0)), 0x80020005u);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("HLE: ", 0), 0u);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    testing::internal::CaptureStderr();
    // A void entry has no result to carry the failure code, so the log is the evidence that the
    // exception was caught.
    Core::Loader::GuestEntry<&ThrowingVoid>::Call();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(": void"), std::string::npos);
}

} // namespace net_exports_test
