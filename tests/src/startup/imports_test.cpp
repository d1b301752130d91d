// End to end: the command line, the entry call, traps of unbound imports and their modes.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "kq_test_paths.h"
#include "guest_run.h"

namespace imports_test {

using kqboot::BuiltBoot;

// Starts the runtime executable as a child process on boot files that hold the probe guest, then
// checks its exit status and the exact text of its streams. RunProbe builds the boot file, and the
// words it puts in TQ_GAME_ARGS choose what the guest does. Tests that need an edited boot file,
// another working folder or a bare command line call RunQuenrow or RunQuenrowIn themselves. The
// exit status tells the outcomes apart: 1 for a refused start or a returning entry, 20 for a
// trapped import, 5 when a lenient run goes on past one.
RunResult RunProbe(int version, const std::string& game_args, const std::vector<std::string>& extra = {},
                   std::vector<std::pair<std::string, std::string>> env = {},
                   const std::string& init = "module_start") {
    std::vector<std::string> args = {WriteTemp("boot.bin", ProbeBoot(version, init).file.serialize()), "--cpu-only"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace_back("TQ_GAME_ARGS", game_args);
    return RunQuenrow(args, env);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(CommandLine, UsageAndUnknownOptions) {
    // With no arguments the program prints its usage and fails. All of standard error is compared,
    // so nothing else may be written there.
    const RunResult usage = RunQuenrow({});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "usage: " KQ_BINARY_DIR "/src/quenrow boot.bin [--cpu-only] [--strict-imports] [--app0 dir] "
                         "[--app0-update dir] [--user dir] [--patches file] [--timeout seconds] | --vulkan-only\n");
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // The --vulkan-only option stands alone in the usage line, so after a boot file it counts as
    // unknown. The last case gets as far as opening the boot file, which shows that --timeout and
    // --user were parsed with their values.
    const Case cases[] = {
        {{"boot.bin", "--bogus"}, "Unknown option: --bogus\n"},
        {{"boot.bin", "--vulkan-only"}, "Unknown option: --vulkan-only\n"},
        // Accepted: the timeout is ignored.
        {{"missing.bin", "--timeout", "30", "--user", TestDir() + "/u"},
         "ERROR: cannot open boot file missing.bin: No such file or directory; a boot file is made from the game's "
         "executable modules by a preparation tool outside Quenrow\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = RunQuenrow(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
}

// An option that names nothing usable stops the run before the game with one line that says
// which and why, and leaves the working folder as it was.
TEST(CommandLine, OptionsThatNameNothingUsableStopWithOneLine) {
    const std::string dir = TestDir() + "/options";
    const std::string work = dir + "/work";
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    // mkdir fails on a folder that exists and makes no parents, so the old tree is removed first
    // and dir is made before work.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string boot = WriteTemp("options_boot.bin", ProbeBoot(2).file.serialize());
    const std::string file = WriteTemp("options_file.txt", {'x'});
    const std::string missing = dir + "/missing";
    // Copied into a string at once, since a later strerror call may overwrite the buffer it
    // returned.
    const std::string no_such = std::strerror(ENOENT);
    const std::string not_folder = std::strerror(ENOTDIR);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The first five cases end the command line where a value is due. The path file + "/saves"
    // runs through a regular file, so the error is ENOTDIR and not ENOENT.
    const Case cases[] = {
        {{"--cpu-only", "--app0"}, "--app0 needs a folder\n"},
        {{"--app0-update"}, "--app0-update needs a folder\n"},
        {{"--user"}, "--user needs a folder\n"},
        {{"--patches"}, "--patches needs a file\n"},
        {{"--timeout"}, "--timeout needs a number of seconds\n"},
        {{"--app0-update", dir}, "--app0-update needs --app0 (the game folder it updates)\n"},
        {{"--app0", missing}, "ERROR: game folder " + missing + ": " + no_such + "\n"},
        {{"--app0", file}, "ERROR: game folder " + file + ": " + not_folder + "\n"},
        {{"--patches", missing}, "ERROR: patch file " + missing + ": " + no_such + "\n"},
        {{"--patches", dir}, "ERROR: patch file " + dir + ": " + std::strerror(EISDIR) + "\n"},
        {{"--user", file}, "ERROR: user folder " + file + ": " + not_folder + "\n"},
        {{"--user", file + "/saves"}, "ERROR: user folder " + file + "/saves: " + not_folder + "\n"},
    };
    for (const Case& c : cases) {
        // The boot file is a good one, so only the option under test can stop the run.
        std::vector<std::string> args = {boot, "--cpu-only"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The run starts inside the empty work folder, so a file made under a relative path would
        // show up in FolderEntries.
        const RunResult r = RunQuenrowIn(work, args, {{"TQ_GAME_ARGS", "hello"}});
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(Has(r.out, "Entering original x86-64 code")) << c.err;
        EXPECT_TRUE(FolderEntries(work).empty()) << c.err;
    }

    // An update folder that is not there is named and left out; the game runs on its own files.
    const RunResult r = RunQuenrowIn(work, {boot, "--cpu-only", "--app0", dir, "--app0-update", missing, "--user",
                                            dir + "/user"},
                                     {{"TQ_GAME_ARGS", "hello"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Runtime: game update folder " + missing + " not used (" + no_such + ")\n")) << r.out;
    EXPECT_TRUE(FolderEntries(work).empty());
    // The test never makes dir + "/user" itself, so its three entries come from this run.
    EXPECT_EQ(FolderEntries(dir + "/user").size(), 3u) << "temp0, download0 and data";
}

TEST(Entry, SampleProgramRunsAndExits) {
    const RunResult r = RunQuenrow({KQ_BINARY_DIR "/tools/guest/sample.bin", "--cpu-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Hello from a guest program running natively under Quenrow.\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "It was started as /app0/eboot.bin with 1 argument(s)"));
    // One string spans the guest's last line and the runtime's, so the test also fixes their order
    // in the stream.
    EXPECT_TRUE(Has(r.out, "Goodbye.\nRuntime: guest requested exit(0)\n"));
    EXPECT_EQ(r.err, "");
}

TEST(Entry, GameArgumentsReachTheEntry) {
    // Even numbers follow a space, a tab and a space, odd ones a single space: "args \t 2 3 \t 4"
    // and so on. A run of mixed blanks must therefore count as one separator.
    std::string words = "args";
    for (int i = 2; i <= 20; ++i) {
        words += (i % 2 ? " " : " \t ") + std::to_string(i);
    }
    const RunResult r = RunProbe(2, words);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ostringstream printed, seen;
    // Of the twenty words only sixteen are passed on. With the program path in front that makes
    // argc 17, and a null pointer ends the list.
    seen << "argc=17\nargv=/app0/eboot.bin\n";
    for (int i = 1; i <= 16; ++i) {
        const std::string word = i == 1 ? "args" : std::to_string(i);
        printed << "Game argument " << i << ": " << word << "\n";
        seen << "argv=" << word << "\n";
    }
    seen << "argv end=null\n";
    EXPECT_TRUE(Has(r.out, printed.str())) << r.out;
    EXPECT_FALSE(Has(r.out, "Game argument 17"));
    EXPECT_TRUE(Has(r.out, seen.str())) << r.out;
}

TEST(Entry, ReturningEntryAndTheFinalizer) {
    const RunResult returned = RunProbe(2, "return");
    EXPECT_EQ(returned.status, 1);
    EXPECT_TRUE(Has(returned.out, "guest: returning\n"));
    // A return from the entry is an error even though the guest ran, unlike the finalizer run
    // below, which ends with status 0.
    EXPECT_EQ(returned.err, "ERROR: entry unexpectedly returned\n");

    const RunResult finalizer = RunProbe(2, "finalizer");
    EXPECT_EQ(finalizer.status, 0);
    EXPECT_TRUE(Has(finalizer.out, "Runtime: process finalizer callback reached\n"));
}

TEST(Traps, FirstUnsupportedImportStopsWithAReport) {
    const BuiltBoot built = ProbeBoot(2);
    const std::string name = kqboot::import_name("sceKernelNotServed", {});
    // The index is looked up in a boot file built here, while RunProbe builds its own. The two
    // agree only if ProbeBoot gives the same name order each time for one version.
    size_t index = 0;
    while (built.file.names[index] != name) ++index;
    const RunResult r = RunProbe(2, "unbound");
    EXPECT_EQ(r.status, 20);
    std::ostringstream head;
    // The guest's line stands right before the report, which shows that a bound import still
    // worked before the unbound one stopped the run.
    head << "guest: bound call\n"
         << "STOP: first unsupported PS4 import: " << name << " (index " << index << ")\n"
         << "API: name not resolved; see analysis.json import_name_hints\n"
         << "Caller return offset: 0x";
    ASSERT_TRUE(Has(r.out, head.str())) << r.out;
    // The return offset lies in the guest's code, and the first argument is the game's.
    const size_t at = r.out.find("Caller return offset: 0x") + 24;
    // The label with its 0x is 24 characters long, so the text starts at the first hex digit. The
    // conversion stops by itself at the semicolon that follows the number.
    const uint64_t offset = std::stoull(r.out.substr(at), nullptr, 16);
    const auto& code = built.file.segments[1];
    // Guards the assumption that segments[1] is the code segment before its range is used.
    EXPECT_EQ(code.flags & 1, 1u);
    EXPECT_GE(offset, code.address);
    EXPECT_LT(offset, code.address + code.size);
    EXPECT_TRUE(Has(r.out, "; first argument: 0x1234\nRuntime: _init_env="));
    EXPECT_TRUE(Has(r.out, "Runtime: memory operations=0\n"
                           "Original guest entry instructions executed; game initialization is incomplete.\n"));
    // The trap ends the process, so the guest never gets a value back from the call.
    EXPECT_FALSE(Has(r.out, "unbound returned"));
}

TEST(Traps, LenientModeReturnsZeroAndReportsOnce) {
    const std::string name = kqboot::import_name("sceKernelNotServed", {});
    const RunResult r = RunProbe(2, "unbound", {}, {{"KQ_LENIENT_IMPORTS", "1"}});
    // Status 5 in place of 20 shows that the guest ran on after the unbound call.
    EXPECT_EQ(r.status, 5);
    // The string holds one report followed directly by two guest lines, so the second call
    // returned 0 without a report of its own.
    EXPECT_TRUE(Has(r.out, "Lenient import: " + name +
                               " (name not resolved; see analysis.json import_name_hints) returns 0; first argument "
                               "0x1234\nguest: unbound returned 0\nguest: unbound returned 0\n"))
        << r.out;
    // First and last position are equal only when the text occurs once. The check above has
    // already shown that it occurs.
    EXPECT_EQ(r.out.find("Lenient import"), r.out.rfind("Lenient import"));

    // Only exactly "1" is lenient.
    for (const char* value : {"11", "true", ""}) {
        // A set but empty variable is among the values tried, and like the others it leaves the
        // trap in force.
        EXPECT_EQ(RunProbe(2, "unbound", {}, {{"KQ_LENIENT_IMPORTS", value}}).status, 20) << value;
    }
}

// Import names are the boot file's bytes: the reports print them without what would steer a
// terminal, as the session back end's log does with a server's text.
TEST(Traps, ControlBytesOfAnImportNameAreLeftOutOfTheReports) {
    BuiltBoot built = ProbeBoot(2);
    const std::string name = kqboot::import_name("sceKernelNotServed", {});
    size_t index = 0;
    while (built.file.names[index] != name) ++index;
    // Wraps the name in a title sequence, a clear-screen sequence, a carriage return and the byte
    // 0x9b, which some terminals take as the start of a control sequence.
    built.file.names[index] = "\x1b]0;title\x07" + name + "\x1b[2J\r\x9b";
    const std::string boot = WriteTemp("hostile_names.bin", built.file.serialize());
    // The control bytes 0x1b, 0x07 and 0x0d vanish and 0x9b turns into a question mark. The
    // printable rest of each sequence stays, such as "[2J".
    const std::string shown = "]0;title" + name + "[2J?";

    // The edited file goes straight to RunQuenrow, because RunProbe would build an unedited one.
    const RunResult stop = RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", "unbound"}});
    EXPECT_EQ(stop.status, 20);
    EXPECT_TRUE(Has(stop.out, "STOP: first unsupported PS4 import: " + shown + " (index " + std::to_string(index) +
                                  ")\n"))
        << stop.out;
    const RunResult lenient = RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", "unbound"}, {"KQ_LENIENT_IMPORTS", "1"}});
    EXPECT_EQ(lenient.status, 5);
    EXPECT_TRUE(Has(lenient.out, "Lenient import: " + shown + " (name not resolved")) << lenient.out;
    for (const RunResult* r : {&stop, &lenient}) {
        EXPECT_EQ(r->out.find('\x1b'), std::string::npos);
        EXPECT_EQ(r->out.find('\r'), std::string::npos);
        EXPECT_EQ(r->out.find('\x07'), std::string::npos);
    }
}

TEST(Traps, StrictImportsTrapEverything) {
    // Version 5 has a linked module, so the missing "Starting linked module" line below shows that
    // the run stopped before that point.
    const RunResult r = RunProbe(5, "hello", {"--strict-imports"});
    EXPECT_EQ(r.status, 20);
    EXPECT_FALSE(Has(r.out, "Starting linked module"));
    EXPECT_FALSE(Has(r.out, "guest: hello"));
    EXPECT_TRUE(Has(r.out, "STOP: first unsupported PS4 import: " + kqboot::import_name("write", {})));
    // Unlike sceKernelNotServed, write has a resolved name, and the report gives it.
    EXPECT_TRUE(Has(r.out, "API: write\n"));
}

TEST(Traps, CallerInsideALinkedModule) {
    const BuiltBoot built = ProbeBoot(5);
    const RunResult r = RunProbe(5, "module-unbound");
    EXPECT_EQ(r.status, 20);
    const size_t at = r.out.find("Caller return offset: 0x");
    ASSERT_NE(at, std::string::npos) << r.out;
    const uint64_t offset = std::stoull(r.out.substr(at + 24), nullptr, 16);
    std::ostringstream line;
    // The reported offset counts from the start of the image, so the module's base is taken off.
    // An offset of 0x5123 with a base of 0x5000 would print as +0x123.
    line << "; first argument: 0xabcd\nCaller in linked module 0 (libc.prx): +0x" << std::hex
         << offset - built.file.modules[0].base << "\n";
    EXPECT_TRUE(Has(r.out, line.str())) << r.out;
}

TEST(Traps, BeforeTheEntryTheReportSaysSo) {
    // The replaced init function makes the unbound call itself, so the trap comes while the module
    // starts and before the game's entry.
    const RunResult r = RunProbe(5, "hello", {}, {}, "module_start_unbound");
    EXPECT_EQ(r.status, 20);
    // Each calling place passes its own argument, 0x1234 from the entry, 0xabcd from the module
    // and 0x77 here, so the report shows which call was caught.
    EXPECT_TRUE(Has(r.out, "first argument: 0x77\n"));
    EXPECT_TRUE(Has(r.out, "Native libc initialization is incomplete; game entry has not run.\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "Entering original"));
}

} // namespace imports_test
