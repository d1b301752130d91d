// End to end: the runtime executable runs a guest program that faults, or stalls its main thread.
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>

#include "probe_fault_report.h"
#include "src/startup/guest_run.h"

namespace guest_fault_test {

struct GuestRun {
    RunResult result;
    kqboot::BuiltBoot built;
};

GuestRun RunFaultGuest(const std::string& mode, std::vector<std::pair<std::string, std::string>> env = {}) {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_FAULT_GUEST;
    spec.version = 2;
    GuestRun run{{}, kqboot::build_boot(spec)};
    const std::string boot = WriteTemp("boot.bin", run.built.file.serialize());
    env.emplace_back("TQ_GAME_ARGS", mode);
    run.result = RunQuenrow({boot, "--cpu-only"}, env);
    return run;
}

// The guest symbol whose code holds the image offset written in `text` after `prefix` ("guest
// offset 0x..."), or "" when the prefix is not found.
std::string SymbolAfter(const GuestRun& run, const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) {
        return "";
    }
    const uint64_t offset = std::strtoull(text.c_str() + at + prefix.size(), nullptr, 16);
    std::string best;
    uint64_t best_offset = 0;
    for (const auto& [name, value] : run.built.symbols) {
        if (value <= offset && value >= best_offset) {
            best = name;
            best_offset = value;
        }
    }
    return best;
}

TEST(FaultGuest, FatalFaultsEndWithTheReport) {
    struct Case {
        const char* mode;
        const char* first_line; // up to "at "
        const char* where;      // the symbol holding the faulting instruction, or "" outside the image
    };
    const Case cases[] = {
        {"read", "Fault: read access to 0x10 at guest offset 0x", "fault_leaf"},
        {"write", "Fault: write access to 0x18 at guest offset 0x", "fault_leaf"},
        {"execute", "Fault: execute access to 0x30 at 0x30 (thread ", ""},
        {"extrq-memory", "Fault: exception 0xc000001d at guest offset 0x", "fault_leaf"},
    };
    for (const Case& c : cases) {
        const GuestRun run = RunFaultGuest(c.mode);
        const std::string& err = run.result.err;
        EXPECT_EQ(run.result.status, 3) << c.mode << "\n" << err;
        ASSERT_EQ(err.find(c.first_line), 0u) << c.mode << "\n" << err;
        if (*c.where != '\0') {
            EXPECT_EQ(SymbolAfter(run, err, c.first_line), c.where) << err;
        }
        EXPECT_TRUE(std::regex_search(err, std::regex("\n  rax=[0-9a-f]{16} rbx=[0-9a-f]{16} rcx=[0-9a-f]{16} "
                                                      "rdx=[0-9a-f]{16}\n  rsi=.*\n  r8=[0-9a-f]{16} .*\n  r12=")))
            << err;
        // The leaf's return address, then the frame-pointer chain of its callers.
        EXPECT_NE(SymbolAfter(run, err, "\n  unwound #0 guest offset 0x"), "") << err;
        EXPECT_NE(err.find("\n  [rsp+0x"), std::string::npos) << err;
        EXPECT_EQ(SymbolAfter(run, err, "\n  #0 guest offset 0x"), "fault_outer") << err;
        EXPECT_EQ(err.find("unwound #1 guest"), std::string::npos) << "guest code has no unwind information\n" << err;
    }
}

// A thread that keeps the loader's lock (the preloaded library's, stopped inside a library's
// initialiser while others wait to load it): the report names modules without asking the loader,
// and whatever it still waits for, the watchdog ends it.
TEST(FaultGuest, AFaultWhileAnotherThreadHoldsTheLoaderLockEndsWithStatus3) {
    const auto start = std::chrono::steady_clock::now();
    const GuestRun run = RunFaultGuest("read-late", {{"LD_PRELOAD", KQ_DLOPEN_LOOP}});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string& err = run.result.err;
    EXPECT_EQ(run.result.status, 3) << err;
    EXPECT_EQ(err.find("Fault: read access to 0x10 at guest offset 0x"), 0u) << err;
    EXPECT_NE(err.find("\n  #0 guest offset 0x"), std::string::npos) << err;
    // The guest runs 2 s before it faults, then the watchdog's bound; the rest is room for a loaded
    // machine (a hang runs into the runner's 60 s).
    EXPECT_LT(seconds, 2 + kFaultReportSeconds + 15.0) << err;
}

TEST(FaultGuest, StallReportShowsTheGameThread) {
    const GuestRun run = RunFaultGuest("stall", {{"KQ_STALL_REPORT", "1"}});
    const std::string& err = run.result.err;
    EXPECT_EQ(run.result.status, 0) << err;
    EXPECT_NE(run.result.out.find("guest: stalled\n"), std::string::npos) << run.result.out;
    ASSERT_NE(err.find("Stall: 0 flips after 1 s; where every thread is:\nFreeze: no frame for "), std::string::npos)
        << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(" ms; game threads:\n  thread [0-9]+ at guest offset 0x[0-9a-f]+\n")))
        << err;
    EXPECT_EQ(SymbolAfter(run, err, "\n    #0 guest offset 0x"), "stall_outer") << err;
    // The kernel service thread, which runs also with "--cpu-only".
    EXPECT_NE(err.find("\nFreeze: 1 other threads (host only)\n"), std::string::npos) << err;
}

} // namespace guest_fault_test
