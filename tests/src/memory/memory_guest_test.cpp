// End to end: a guest program calls the memory exports through its imports on the real runtime.
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

#include "runtime_memory.h"
#include "src/startup/guest_run.h"

namespace memory_guest_test {

// Builds a boot file around the guest program, writes it to a temporary path and runs the runtime
// on it. The mode travels in an environment variable and reaches the guest as its argument. `env`
// is taken by value, so adding to it leaves the caller's table of cases alone.
RunResult RunMemoryGuest(const std::string& mode, std::vector<std::pair<std::string, std::string>> env = {}) {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_MEMORY_GUEST;
    spec.version = 2;
    const std::string boot = WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
    env.emplace_back("TQ_GAME_ARGS", mode);
    return RunQuenrow({boot, "--cpu-only"}, env);
}

// Sixteen digits with leading zeros, the form in which the guest's hex_line values appear.
std::string Hex(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(v));
    return text;
}

// The parameter is signed, so a code such as 0x8002000c becomes "-2147352564", as the guest prints
// it.
std::string Code(int32_t code) {
    return std::to_string(code);
}

// The permissions of the /proc/self/maps line that starts at `address` in the guest's dump.
std::string PermsAt(const std::string& out, uint64_t address) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        // Only an exact start counts, so a result also shows that the host mapping really begins
        // at that address. Lines of other output do not parse as a range and are skipped.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 && start == address) {
            return perms;
        }
    }
    return "";
}

TEST(MemoryGuest, DirectMemorySizeFollowsTheEnvironment) {
    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        uint64_t mib;
    } cases[] = {
        {{}, 5056},
        {{{"KQ_DMEM_MB", "8192"}}, 8192},
        {{{"KQ_DMEM_MB", "20000"}}, 5056},
        {{{"KQ_NEO", "1"}}, 5568},
        {{{"KQ_NEO", "1"}, {"KQ_DMEM_MB", "5000"}}, 5568},
    };
    // A setting counts only when it is larger than the default of the mode: 5000 stays below 5568
    // and changes nothing. The size is checked twice, in hex as the guest got it and in decimal as
    // the runtime reports it.
    for (const auto& c : cases) {
        const RunResult r = RunMemoryGuest("size", c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("direct=" + Hex(c.mib << 20) + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("budget=" + std::to_string(c.mib << 20) + "\n"), std::string::npos) << r.out;
    }
}

TEST(MemoryGuest, DirectMemoryAsAGameUsesIt) {
    const RunResult r = RunMemoryGuest("direct");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const uint64_t a = 0x1000000000;
    // Each string is matched as one piece, so lines inside it must follow each other directly; the
    // strings themselves may appear in any order. Values printed in decimal: prot 51 is 0x33, and
    // the budget 5301600256 is 5056 MiB.
    const std::string expected[] = {
        "Runtime: direct allocation offset=0x0, size=65536 bytes, type=3\n",
        "allocate=0\noffset=" + Hex(0) + "\n",
        "Runtime: mapped direct memory 0x1000000000, size=65536, prot=0x33\n",
        "map=0\naddress=" + Hex(a) + "\nread=26796\n",
        "query=0\nquery.start=" + Hex(a) + "\nquery.end=" + Hex(a + 0x10000) + "\nquery.offset=" + Hex(0) +
            "\nquery.type=3\nquery.flags=18\nquery.name=direct\n",
        "protect=0\nprotection=0\nprotection.end=" + Hex(0x4000) + "\nprotection.prot=51\n",
        "batch=" + Code(kGuestEinval) + "\nbatch.processed=1\n",
        "munmap.unaligned=" + Code(kGuestEinval) + "\nmunmap=0\nquery.after=" + Code(kGuestEacces) +
            "\nrelease=0\nrelease.again=" + Code(kGuestEinval) + "\n",
        "Runtime: direct memory allocations=1, maps=1, live=0, budget=5301600256\n"
        "Runtime: flexible maps=0, in use=0, protects=2, queries=2, regions=0\n",
    };
    for (const std::string& text : expected) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n---\n" << r.out;
    }
    // What the host made of the guest's protections, as the guest saw it before unmapping.
    EXPECT_EQ(PermsAt(r.out, a), "rw-s");
    // Pages two and four were made read-only, by the single protect call and by the first batch
    // entry. The last line checked is the reservation behind the mapping, private and without
    // access.
    EXPECT_EQ(PermsAt(r.out, a + 0x4000), "r--s");
    EXPECT_EQ(PermsAt(r.out, a + 0x8000), "rw-s");
    EXPECT_EQ(PermsAt(r.out, a + 0xC000), "r--s");
    EXPECT_EQ(PermsAt(r.out, a + 0x10000), "---p");
}

TEST(MemoryGuest, FlexibleMemoryAndItsBudget) {
    const RunResult r = RunMemoryGuest("flexible");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The budget is 448 MiB (0x1C000000). Two pages lower it by 0x8000, the refused map takes
    // nothing, and the unmap brings it back to the full amount.
    const std::string expected[] = {
        "available=0\navailable.before=" + Hex(0x1C000000) + "\n",
        "Runtime: mapped flexible memory 0x1000000000, size=32768, prot=0x3\nmap=0\nread=7\navailable.used=" +
            Hex(0x8000) + "\nmap.too_big=" + Code(kGuestEnomem) + "\nmunmap=0\navailable.after=" + Hex(0x1C000000) +
            "\n",
        "Runtime: flexible maps=1, in use=0, protects=0, queries=0, regions=0\n",
    };
    for (const std::string& text : expected) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n---\n" << r.out;
    }
    // 536870912 is the 0x20000000 asked for, and 32768 is the first mapping, still live at that
    // moment.
    EXPECT_NE(r.err.find("Runtime: flexible map of 536870912 bytes failed (0x8002000c), in use=32768\n"),
              std::string::npos)
        << r.err;
}

} // namespace memory_guest_test
