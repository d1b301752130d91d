/*
 * Checks the driver's export table and the simple functions behind it. The first test compares
 * every row's NID, name, library and address, then registers the table and looks the handlers up
 * again. The others call exports by NID and check their answers, and for the stubs also the log
 * line. Counts and positions are fixed numbers, so adding, removing or reordering rows means
 * updating them here.
 */
#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "driver_fixture.h"
#include "runtime_nid.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"

namespace GnmDriverTest {
namespace registration_test {

using Libraries::GnmDriver::ExportRow;
using Libraries::GnmDriver::Exports;

TEST(GnmExports, TheTableHoldsEveryRowWithItsOwnNid) {
    const auto rows = Exports();
    ASSERT_EQ(rows.size(), 254u);
    std::set<std::string> nids;
    std::map<std::string, std::set<std::string>> libraries;
    std::map<std::string, u64> handlers;
    u32 by_nid_only = 0;
    for (const ExportRow& row : rows) {
        nids.insert(row.nid);
        libraries[row.nid].insert(row.library);
        const std::string name = row.name;
        // A Func_ name must spell its own NID in hex: "Bj0GWi1jWcM" starts with the digits 1, 35,
        // 52 and 6, whose bits read 063D06, as in Func_063D065A2D6359C3. Any other name must yield
        // its NID through kq::Nid.
        if (name.rfind("Func_", 0) == 0) {
            ++by_nid_only;
            EXPECT_EQ(name, fmt::format("Func_{:016X}", NidValue(row.nid))) << row.nid;
        } else {
            EXPECT_STREQ(row.nid, kq::Nid(name).data()) << name;
        }
        // emplace keeps the address from the first row with this NID, so a later row under another
        // library is compared with that one.
        const auto [it, fresh] = handlers.emplace(row.nid, row.address);
        EXPECT_EQ(it->second, row.address) << row.nid << ": one handler under both libraries";
        EXPECT_NE(row.address, 0u);
    }
    // Three NIDs are listed under two libraries each, so 254 rows hold 251 different NIDs.
    EXPECT_EQ(nids.size(), 251u);
    EXPECT_EQ(by_nid_only, 41u);
    for (const char* twice : {"Fwvh++m9IQI", "R3TYO7Tdv5o", "ut57TBmRQN0"}) {
        EXPECT_EQ(libraries[twice].size(), 2u) << twice;
        EXPECT_EQ(libraries[twice].count("libSceGnmDriver"), 1u) << twice;
    }
    EXPECT_EQ(libraries["xMMot887QXE"], std::set<std::string>{"libSceGnmDebugReset"});
    EXPECT_EQ(libraries["Fwvh++m9IQI"].count("libSceGnmGetGpuCoreClockFrequency"), 1u);
    EXPECT_STREQ(rows[0].nid, "b0xyllnVY-I") << "registration order";
    EXPECT_STREQ(rows[253].nid, "ut57TBmRQN0");

    // Through the symbol table, as the import binder finds them.
    Core::Loader::SymbolsResolver symbols;
    // The table may already hold symbols from earlier registrations, so the growth is checked and
    // not the total. It grows by all 254 rows, those with a repeated NID included.
    const u32 before = symbols.Size();
    Libraries::GnmDriver::RegisterExports(&symbols);
    EXPECT_EQ(symbols.Size(), before + 254);
    for (const auto& [nid, address] : handlers) {
        EXPECT_EQ(symbols.Lookup(nid), address) << nid;
    }
}

/// Calls the export of `nid` as a function without arguments (none of the stubs reads any) and
/// returns its log output.
template <typename R>
std::string CallStub(const char* nid, u64& result, R) {
    // The unnamed last parameter only lets the caller choose R by passing a value such as s32{}.
    testing::internal::CaptureStderr();
    const R answer = Export<R()>(nid)();
    // bool needs its own branch because std::make_unsigned does not accept it.
    if constexpr (std::is_same_v<R, bool>) {
        result = answer;
    } else {
        // Going through the unsigned type avoids sign extension: the s32 0x8EEE00FF would
        // otherwise widen to 0xFFFFFFFF8EEE00FF and miss the expected value.
        result = static_cast<std::make_unsigned_t<R>>(answer);
    }
    return testing::internal::GetCapturedStderr();
}
// A void call yields no value to store, so the caller's result keeps its initial 0, which is what
// the table lists for this kind.
std::string CallVoidStub(const char* nid) {
    testing::internal::CaptureStderr();
    Export<void()>(nid)();
    return testing::internal::GetCapturedStderr();
}

TEST(GnmExports, EachStubFamilyLogsItsLineAndAnswersItsValue) {
    struct Case {
        const char* nid;
        const char* function;
        Common::Log::Level level;
        const char* text;
        u64 result;
        // Selects the return type for the call, since a function pointer must be called with the
        // type its function really has.
        int kind; // 0 s32, 1 u32, 2 bool, 3 void
    };
    using L = Common::Log::Level;
    const Case cases[] = {
        {"nvEwfYAImTs", "sceGnmRegisterResource", L::trace, "called", 0x8EEE00FF, 0},
        {"X6yCBYPP7HA", "sceGnmSqttInit", L::trace, "called", 0x8EEE00FF, 0},
        {"y+iI2lkX+qI", "sceGnmSetWaveLimitMultiplier", L::err, "(STUBBED) called", 0, 0},
        {"Bj0GWi1jWcM", "Func_063D065A2D6359C3", L::err, "(STUBBED) called", 0, 0},
        {"TLV4mswiZ4A", "sceGnmDriverCaptureInProgress", L::trace, "called", 0, 2},
        {"fzJdEihTFV4", "sceGnmGetProtectionFaultTimeStamp", L::trace, "called", 0, 1},
        {"iCO804ZgzdA", "sceGnmValidateCommandBuffers", L::trace, "called", 0x80D13FFF, 0},
        {"ODEeJ1GfDtE", "sceGnmDriverInternalRetrieveGnmInterface", L::trace, "called", 0x80000000, 1},
        {"u9YKpRRHe-M", "sceRazorCaptureImmediate", L::trace, "called", 0x80D1500F, 0},
        {"d88anrgNoKY", "sceGnmDriverTriggerCapture", L::trace, "called", 0x80D15001, 0},
        {"QLdG7G-PBZo", "sceGnmGpuPaDebugEnter", L::trace, "called", 0, 3},
        {"iBt3Oe00Kvc", "sceGnmFlushGarlic", L::trace, "(STUBBED) called", 0, 3},
    };
    for (const Case& c : cases) {
        std::string log;
        u64 result = 0;
        switch (c.kind) {
        case 0:
            log = CallStub(c.nid, result, s32{});
            break;
        case 1:
            log = CallStub(c.nid, result, u32{});
            break;
        case 2:
            log = CallStub(c.nid, result, bool{});
            break;
        default:
            log = CallVoidStub(c.nid);
        }
        EXPECT_EQ(result, c.result) << c.function;
        // A level that is filtered out prints nothing, so in that case the returned value alone is
        // checked.
        if (Common::Log::ShouldLog(c.level)) {
            const char* level = c.level == L::err ? "<Error>" : "<Trace>";
            // The prefix and the message are searched for separately, which leaves whatever the
            // logger puts between them open.
            EXPECT_NE(log.find(fmt::format("[Lib.GnmDriver] {}", level)), std::string::npos) << c.function << log;
            EXPECT_NE(log.find(fmt::format("{}: {}", c.function, c.text)), std::string::npos) << c.function << log;
        }
    }
}

TEST(GnmExports, QueriesAndWorkloads) {
    const u32 clock = Export<u32()>("Fwvh++m9IQI")();
    EXPECT_EQ(clock, Libraries::Kernel::sceKernelIsNeoMode() ? 911000000u : 800000000u);
    EXPECT_EQ(Export<int()>("FFVZcCu3zWU")(), 0x800000);
    EXPECT_EQ(Export<int()>("bSJFzejYrJI")(), -1);

    auto begin = Export<int(u32, u64*)>("ihxrbsoSKWc");
    // Starting from 7 shows that both calls write the output: 15 is accepted and gives 1, while 16
    // is refused and still resets it to 0. A null output is reported as 3.
    u64 workload = 7;
    EXPECT_EQ(begin(15, &workload), 0);
    EXPECT_EQ(workload, 1u);
    EXPECT_EQ(begin(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
    EXPECT_EQ(begin(0, nullptr), 3);

    auto create = Export<int(u64, u32*)>("5udAm+6boVg");
    // Unlike the call above, a refused creation leaves the output alone, so the 9 must survive
    // both failures.
    u32 stream = 9;
    EXPECT_EQ(create(0, &stream), 3);
    EXPECT_EQ(create(1, nullptr), 3);
    EXPECT_EQ(stream, 9u);
    EXPECT_EQ(create(1, &stream), 0);
    EXPECT_EQ(stream, 1u);

    auto end = Export<int(u64)>("Fa3x75OOLRA");
    EXPECT_EQ(end(0), 2);
    EXPECT_EQ(end(1), 0);
    // Valid values are nonzero and fit in the low 60 bits. This is the largest, accepted although
    // no such workload was begun; the next value up sets bit 60 and is refused, as zero is.
    EXPECT_EQ(end(0x0FFFFFFFFFFFFFFF), 0);
    EXPECT_EQ(end(0x1000000000000000), 2);
}

} // namespace registration_test
} // namespace GnmDriverTest
