// End to end: the runtime executable runs a guest program that calls the kernel time, miscellany
// and clock exports through its bound imports.
#include <cstdlib>
#include <gtest/gtest.h>

#include "src/startup/guest_run.h"

namespace ktime_guest_test {

// Starts the runtime as a child process on a small guest program and judges it from outside, by
// exit status and printed text. RunKernelGuest writes a boot file that names the guest, appends
// the mode as TQ_GAME_ARGS to the caller's variables and hands back the child's result. The guest
// turns the mode into calls and prints labelled lines, which the tests search with Has or compare
// whole. Lines expected in one string must be adjacent and in that order, so a change to the
// guest's output has to be made here too.
RunResult RunKernelGuest(const std::string& mode, std::vector<std::pair<std::string, std::string>> env = {}) {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_KERNEL_GUEST;
    spec.version = 2;
    spec.codes = {{"gettimeofday", "I#J"}}; // libkernel's own import, answered before the kernel table
    const std::string boot = WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
    unsetenv("TZ"); // the child's zone is only the one given here
    env.emplace_back("TQ_GAME_ARGS", mode);
    return RunQuenrow({boot, "--cpu-only"}, env);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(KernelGuest, TimeZoneOfTheHost) {
    struct Case {
        const char* tz;
        const char* west;
        const char* suffix;
    };
    // A POSIX zone string counts hours west of Greenwich, so "IST-5:30" lies east: -(5 * 60 + 30)
    // = -330 minutes west, yet +0530 in the text.
    const Case cases[] = {
        {"IST-5:30", "-330", " +0530\n"},
        {"<-03>3", "180", " -0300\n"},
        {"UTC0", "0", " +0000\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = RunKernelGuest("zone", {{"TZ", c.tz}});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string west = std::string("minuteswest=") + c.west + "\n";
        EXPECT_TRUE(Has(r.out, "sceKernelGettimezone=0\n" + west + "dsttime=0\ngettimeofday=0\n" + west)) << r.out;
        EXPECT_TRUE(Has(r.out, "sceRtcGetCurrentTick=0\nsceRtcFormatRFC2822LocalTime=0\ntext=")) << r.out;
        const size_t text = r.out.find("text=");
        ASSERT_NE(text, std::string::npos);
        const size_t end = r.out.find('\n', text);
        EXPECT_EQ(end - text, 5 + 31u) << r.out; // "Www, DD Mon YYYY hh:mm:ss +hhmm"
        // The newline is at end, so starting 6 before it and taking 7 characters yields the space,
        // the sign, four digits and the newline.
        EXPECT_EQ(r.out.substr(end - 6, 7), c.suffix) << r.out;
    }
}

TEST(KernelGuest, ClocksAndSleeps) {
    const RunResult r = RunKernelGuest("clock");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "bad clock=0x0000000080020016\nnanosleep=0\nslept enough\n")) << r.out;
}

TEST(KernelGuest, ConsoleModelFromTheEnvironment) {
    // Exactly "1" turns the mode on; a trailing space, a second digit or a word leaves it off.
    const std::pair<const char*, const char*> cases[] = {
        {"1", "neo=1\n"}, {"1 ", "neo=0\n"}, {"true", "neo=0\n"}, {"11", "neo=0\n"}, {"0", "neo=0\n"}, {"", "neo=0\n"},
    };
    for (const auto& [value, answer] : cases) {
        const RunResult r = RunKernelGuest("neo", {{"KQ_NEO", value}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Has(r.out, answer)) << "KQ_NEO=" << value << "\n" << r.out;
    }
    EXPECT_TRUE(Has(RunKernelGuest("neo").out, "neo=0\n"));
}

TEST(KernelGuest, EndingTheProcess) {
    const RunResult quick = RunKernelGuest("exit");
    EXPECT_EQ(quick.status, 7);
    EXPECT_TRUE(Has(quick.out, "guest: _exit\nRuntime: guest requested _exit(7)\nRuntime: _init_env=")) << quick.out;
    EXPECT_FALSE(Has(quick.out, "guest requested exit(")); // no exit handlers

    const RunResult debug = RunKernelGuest("debug");
    EXPECT_EQ(debug.status, 23);
    // The whole error stream is compared, so an extra line from the runtime fails the test.
    EXPECT_EQ(debug.err, "STOP: guest raised debug exception code=0xdead argument=0x123456789\n");
    EXPECT_TRUE(Has(debug.out, "Runtime: _init_env=")) << debug.out;

    const RunResult sysctl = RunKernelGuest("sysctl");
    EXPECT_EQ(sysctl.status, 21);
    EXPECT_EQ(sysctl.err, "STOP: unsupported sysctl mib 1 2\n");
    // The guest prints this line right after the call, so its absence shows that the call did not
    // return.
    EXPECT_FALSE(Has(sysctl.out, "sysctl returned"));
}

} // namespace ktime_guest_test
