// End to end: boot files of every version, their checks, relocation, protections and patches,
// on the real executable.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "guest_run.h"

namespace boot_file_test {

using kqboot::BootFile;
using kqboot::BuiltBoot;

// Writes the boot file out and runs the real executable on it without the GPU. The extra arguments
// follow the fixed ones, and env carries TQ_GAME_ARGS, which picks what the guest program does.
RunResult RunBoot(const BootFile& f, const std::vector<std::string>& extra = {},
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> args = {WriteTemp("boot.bin", f.serialize()), "--cpu-only"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQuenrow(args, env);
}

// Index of the first segment whose half-open range [address, address + size) holds the offset.
// When none does, the failure is recorded and 0 returned, so the caller goes on with the first
// segment.
size_t SegmentOf(const BootFile& f, uint64_t offset) {
    for (size_t i = 0; i < f.segments.size(); ++i) {
        if (offset >= f.segments[i].address && offset < f.segments[i].address + f.segments[i].size) {
            return i;
        }
    }
    ADD_FAILURE() << "no segment holds 0x" << std::hex << offset;
    return 0;
}

// Returns a reference into the file, so that a table row can spoil the binding in place. The
// fallback after a recorded failure is the first binding, which needs a file with at least one.
kqboot::Binding& BindingAt(BootFile& f, uint64_t address) {
    for (auto& b : f.bindings) {
        if (b.address == address) {
            return b;
        }
    }
    ADD_FAILURE() << "no binding at 0x" << std::hex << address;
    return f.bindings[0];
}

// The file must hold a relocation of this kind, since the search result is dereferenced directly.
// The rows below use kind 1 for a function import and kind 2 for a data import.
kqboot::Reloc& FirstReloc(BootFile& f, uint64_t kind) {
    return *std::find_if(f.relocs.begin(), f.relocs.end(), [&](const kqboot::Reloc& r) { return r.kind == kind; });
}

// One way to spoil a good boot file. change edits the structure before it is serialized; cut edits
// the finished bytes, for damage the structure can't express, such as a truncated header or a
// stray last byte. message leaves out the "ERROR: " prefix and the newline, which the loop adds.
struct BadBoot {
    const char* what;
    int version;
    std::function<void(BuiltBoot&)> change;
    const char* message;
    std::function<void(std::vector<uint8_t>&)> cut = nullptr;
};

TEST(BootFileChecks, EachMalformedFileGetsItsError) {
    // The counts ns, nr, nb and import_count are stored apart from the vectors, so a row can make
    // a count lie without touching the data, and a row that resizes a vector calls sync() to make
    // them agree again. The numeric rows sit just past a limit: 0x20000001 is 512 MiB plus one
    // byte, 0x100001 is 1 MiB plus one. The first row breaks two rules at once to pin down which
    // is reported.
    const BadBoot cases[] = {
        {"capabilities before limits", 2, [](BuiltBoot& b) { b.file.capabilities = 2; b.file.size = 0; },
         "unknown runtime capabilities"},
        {"size 0", 2, [](BuiltBoot& b) { b.file.size = 0; }, "boot file limits exceeded"},
        {"size past 512 MiB", 2, [](BuiltBoot& b) { b.file.size = 0x20000001; }, "boot file limits exceeded"},
        {"entry at the end", 2, [](BuiltBoot& b) { b.file.entry = b.file.size; }, "boot file limits exceeded"},
        {"no segment", 2, [](BuiltBoot& b) { b.file.ns = 0; }, "boot file limits exceeded"},
        {"65 segments", 2, [](BuiltBoot& b) { b.file.ns = 65; }, "boot file limits exceeded"},
        {"1000001 relocations", 2, [](BuiltBoot& b) { b.file.nr = 1000001; }, "boot file limits exceeded"},
        {"100001 imports", 2, [](BuiltBoot& b) { b.file.import_count = 100001; }, "boot file limits exceeded"},
        {"truncated header", 2, [](BuiltBoot&) {}, "truncated boot file", [](auto& bytes) { bytes.resize(30); }},
        {"no module", 5, [](BuiltBoot& b) { b.file.module_count = 0; }, "invalid module count"},
        {"17 modules", 5, [](BuiltBoot& b) { b.file.module_count = 17; }, "invalid module count"},
        {"main TLS too large", 4, [](BuiltBoot& b) { b.file.main_tls[2] = 0x100001; }, "invalid eboot TLS metadata"},
        {"main TLS alignment", 5, [](BuiltBoot& b) { b.file.main_tls[3] = 24; }, "invalid eboot TLS metadata"},
        {"main TLS filesz above memsz", 5, [](BuiltBoot& b) { b.file.main_tls[1] = b.file.main_tls[2] + 1; },
         "invalid eboot TLS metadata"},
        {"module TLS too large", 3, [](BuiltBoot& b) { b.file.modules[0].tls_memsz = 0x100001; },
         "invalid linked module metadata"},
        {"module TLS id 1", 5, [](BuiltBoot& b) { b.file.modules[0].tls_module = 1; },
         "invalid linked module metadata"},
        {"init past the module", 5,
         [](BuiltBoot& b) { b.file.modules[0].init = b.file.modules[0].base + b.file.modules[0].size; },
         "invalid linked module metadata"},
        {"more bindings than imports", 5, [](BuiltBoot& b) { b.file.nb = b.file.import_count + 1; },
         "invalid binding count"},
        {"binding outside the modules", 5, [](BuiltBoot& b) { b.file.bindings[0].address = 0x1000; },
         "invalid native binding"},
        {"binding kind 3", 5, [](BuiltBoot& b) { b.file.bindings[0].kind = 3; }, "invalid native binding"},
        {"binding index", 5, [](BuiltBoot& b) { b.file.bindings[0].index = b.file.import_count; },
         "invalid native binding"},
        {"two bindings of one import", 5,
         [](BuiltBoot& b) { b.file.bindings.push_back(b.file.bindings[0]); b.file.sync(); }, "invalid native binding"},
        {"segment not page aligned", 2, [](BuiltBoot& b) { b.file.segments[1].address += 16; }, "bad segment"},
        {"segment flags", 2, [](BuiltBoot& b) { b.file.segments[1].flags = 8; }, "bad segment"},
        {"segment past the image", 2, [](BuiltBoot& b) { b.file.segments.back().size += 0x10000; }, "bad segment"},
        {"truncated names", 2, [](BuiltBoot& b) { b.file.import_count += 1000; }, "truncated import names"},
        {"unterminated name", 2, [](BuiltBoot& b) { b.file.names[0] = std::string(128, 'A'); },
         "unterminated import name"},
        {"function import with an addend", 2, [](BuiltBoot& b) { FirstReloc(b.file, 1).addend = 1; },
         "bad relocation"},
        {"data import addend of a page", 2, [](BuiltBoot& b) { FirstReloc(b.file, 2).addend = 4096; },
         "bad relocation"},
        {"relocation kind 3", 2, [](BuiltBoot& b) { b.file.relocs[0].kind = 3; }, "bad relocation"},
        {"slot outside the segments", 2, [](BuiltBoot& b) { b.file.relocs[0].target = b.file.size - 4; },
         "bad relocation"},
        {"import index", 2, [](BuiltBoot& b) { FirstReloc(b.file, 1).value = b.file.import_count; },
         "bad relocation"},
        {"truncated relocations", 2, [](BuiltBoot& b) { b.file.nr += 5000; }, "truncated boot file"},
        {"module init in no segment", 5,
         [](BuiltBoot& b) {
             // init still lies within its module's range, so the earlier metadata check passes and
             // the fault shows up only when a segment is looked for. The vector got shorter, hence
             // the sync().
             b.file.segments.erase(b.file.segments.begin() + SegmentOf(b.file, b.file.modules[0].init));
             b.file.sync();
         },
         "unmapped module metadata"},
        {"process parameters past the segments", 5, [](BuiltBoot& b) { b.file.procparam = b.file.size - 8; },
         "unmapped procparam"},
        {"native export in no segment", 5,
         [](BuiltBoot& b) {
             // The segment is emptied instead of erased, which keeps the segment count right. The
             // binding at base + 8 is still inside the module, so it passes the range check and
             // fails only because no segment covers it.
             b.file.segments[SegmentOf(b.file, b.file.modules[0].base)].size = 0;
             b.file.bindings[0].address = b.file.modules[0].base + 8;
         },
         "unmapped native export"},
        {"native function not executable", 5,
         [](BuiltBoot& b) { BindingAt(b.file, b.symbols.at("lib_add")).address = b.symbols.at("lib_value"); },
         "native function is not executable"},
        {"one byte more image", 2, [](BuiltBoot&) {}, "incorrect memory image size",
         [](auto& bytes) { bytes.push_back(0); }},
        {"one byte less image", 2, [](BuiltBoot&) {}, "incorrect memory image size",
         [](auto& bytes) { bytes.pop_back(); }},
        {"native binding of another kind", 5, [](BuiltBoot& b) { BindingAt(b.file, b.symbols.at("lib_add")).kind = 2; },
         "native export kind/range mismatch"},
        {"entry not executable", 2, [](BuiltBoot& b) { b.file.entry = b.symbols.at("patch_target"); },
         "entry is not executable"},
        {"module init not executable", 5, [](BuiltBoot& b) { b.file.modules[0].init = b.symbols.at("lib_value"); },
         "module init is not executable"},
    };
    for (const BadBoot& c : cases) {
        // Built anew for each row, because change edits the file in place and one row's damage
        // must not reach the next.
        BuiltBoot built = ProbeBoot(c.version);
        c.change(built);
        std::vector<uint8_t> bytes = built.file.serialize();
        if (c.cut) {
            c.cut(bytes);
        }
        const RunResult r = RunQuenrow({WriteTemp("bad.bin", bytes), "--cpu-only"});
        // The whole of stderr is compared, so a second message would fail too, and the absence of
        // "Entering" shows that the file was refused before any guest code ran.
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, std::string("ERROR: ") + c.message + "\n") << c.what;
        EXPECT_EQ(r.out.find("Entering"), std::string::npos) << c.what;
    }
}

// What a first run gets wrong: each names the path, and the system's reason where there is one.
TEST(BootFileChecks, FilesThatAreNoBootFileAreNamedWithTheirPathAndWhy) {
    // The common end of these messages, newline included. The directory case goes without it and
    // has a hint of its own.
    constexpr const char* kMadeBy =
        "; a boot file is made from the game's executable modules by a preparation tool outside Quenrow\n";
    const std::string dir = TestDir();
    // A fixed seed gives the same bytes on every run. The top byte of the state is used because
    // the low bits of such a generator repeat quickly. The first byte comes out as 0x5B, not 'K',
    // so the signature can't match by chance.
    std::vector<uint8_t> random(4096);
    uint32_t seed = 196;
    for (uint8_t& byte : random) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 24);
    }
    std::vector<uint8_t> newer = ProbeBoot(2).file.serialize();
    // Byte 7 is the digit that ends the eight-character signature, so KQPROBE2 becomes KQPROBE6,
    // one past the last version known.
    newer[7] = '6';
    const std::string missing = dir + "/missing.bin";
    const std::string empty = WriteTemp("empty.bin", {});
    const std::string folder = dir + "/a_folder";
    // The folder may remain from an earlier run, so finding it there already counts as success.
    ASSERT_TRUE(mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
    // Removing a file needs write permission on its folder, not on the file, so this works even
    // though the mode is 0.
    unlink((dir + "/unreadable.bin").c_str()); // left unwritable by an earlier run
    const std::string unreadable = WriteTemp("unreadable.bin", ProbeBoot(2).file.serialize());
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    const bool root = geteuid() == 0; // root reads whatever the mode says
    const std::string not_a_boot_file =
        " is not a boot file (bad boot file signature: it does not begin with KQPROBE1 to KQPROBE5)";
    struct Case {
        std::string path, err;
    };
    // An empty err marks the files that must fail on their signature; the loop below fills in the
    // text, which contains each file's own path. short.bin holds a correct but incomplete start of
    // the signature.
    std::vector<Case> cases = {
        {missing, "ERROR: cannot open boot file " + missing + ": No such file or directory" + kMadeBy},
        {folder, "ERROR: boot file " + folder + " is a directory, not a file (the game folder goes to --app0)\n"},
        {empty, "ERROR: boot file " + empty + " is empty" + kMadeBy},
        {WriteTemp("random.bin", random), ""},
        {WriteTemp("short.bin", {'K', 'Q', 'P', 'R', 'O'}), ""},
        {WriteTemp("newer.bin", newer), ""},
    };
    for (Case& c : cases) {
        if (c.err.empty()) {
            c.err = "ERROR: " + c.path + not_a_boot_file + kMadeBy;
        }
    }
    // For root the file would open normally, so the case is added only for other users.
    if (!root) {
        cases.push_back({unreadable, "ERROR: cannot open boot file " + unreadable + ": Permission denied" + kMadeBy});
    }
    for (const Case& c : cases) {
        const RunResult r = RunQuenrow({c.path, "--cpu-only"});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Entering"), std::string::npos) << c.path;
    }
}

// This variant's module returns 7 from its initializer. The progress lines belong on stdout and
// the error alone on stderr, and the run ends with status 1 like a rejected file.
TEST(BootFileChecks, FailingModuleInitializerStopsStartUp) {
    const RunResult r = RunBoot(ProbeBoot(5, "module_start_failing").file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Starting linked module 0 at image offset 0x"), std::string::npos);
    EXPECT_NE(r.out.find("Module 0 initializer returned 7\n"), std::string::npos);
    EXPECT_EQ(r.err, "ERROR: module initializer failed\n");
}

// Runs the versions that carry a linked module. The expected lines are joined into one string, so
// the test fixes their order and that nothing is printed between them: the module is announced,
// runs, returns 0, and only then is the entry reached.
TEST(BootFileVersions, LinkedModulesStartBeforeTheEntry) {
    for (int version : {3, 4, 5}) {
        const BuiltBoot built = ProbeBoot(version);
        const RunResult r = RunBoot(built.file, {}, {{"TQ_GAME_ARGS", "module"}});
        EXPECT_EQ(r.status, 0) << version << r.err;
        std::ostringstream start;
        // std::hex stays in force on the stream until changed, so the binding count needs std::dec
        // before it and the entry offset needs std::hex again.
        start << "Starting linked module 0 at image offset 0x" << std::hex << built.file.modules[0].init
              << "; native bindings=" << std::dec << built.file.nb << "\n"
              << "module: initializer ran\n"
              << "Module 0 initializer returned 0\n"
              << "Entering original x86-64 code at guest offset 0x" << std::hex << built.file.entry << "\n";
        EXPECT_NE(r.out.find(start.str()), std::string::npos) << version << "\n" << r.out;
        // Printed by the guest program itself, which shows that it reaches the module's function
        // and data and that the initializer's effect is visible to it.
        EXPECT_NE(r.out.find("module: add=5\nmodule: value=42\nmodule: started=1\n"), std::string::npos) << version;
    }
}

TEST(BootFileVersions, WithoutHostImplementationsEveryImportTraps) {
    // Version 1 has capability 0; version 5 with capability 0 starts no module either.
    for (int version : {1, 5}) {
        // Clearing the capabilities is what matters for version 5, whose module would otherwise be
        // started as in the test above.
        BuiltBoot built = ProbeBoot(version);
        built.file.capabilities = 0;
        const RunResult r = RunBoot(built.file);
        // Status 20 is the stop at an unsupported import, as opposed to the 1 of a file that is
        // refused: the boot file itself is accepted here and the guest gets as far as its first
        // call.
        EXPECT_EQ(r.status, 20) << version;
        EXPECT_EQ(r.out.find("Starting linked module"), std::string::npos) << version;
        EXPECT_NE(r.out.find("STOP: first unsupported PS4 import: FN4gaPmuFV8#p#J"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("API: write\n"), std::string::npos);
    }
}

// Checks both sides: the host reports exactly one redirected load, and the guest confirms that
// what it read through it is right.
TEST(BootFileVersions, ThreadPointerLoadsReachTheTcb) {
    const RunResult r = RunBoot(ProbeBoot(5).file, {}, {{"TQ_GAME_ARGS", "tcb"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Guest TCB loads redirected to the TEB TLS slot: 1\n"), std::string::npos);
    EXPECT_NE(r.out.find("tcb ok\n"), std::string::npos) << r.out;
}

TEST(Relocation, PointersImportsAndDataObjectsAreBound) {
    const BuiltBoot built = ProbeBoot(2);
    const RunResult r = RunBoot(built.file, {}, {{"TQ_GAME_ARGS", "relocs"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected numbers come from the built file, so the test keeps working when the guest
    // program grows.
    std::ostringstream mapped;
    mapped << "Mapped " << built.file.size << " bytes, " << built.file.segments.size() << " segments; applied "
           << built.file.relocs.size() << " relocations\n";
    EXPECT_NE(r.out.find(mapped.str()), std::string::npos) << r.out;
    // Each group of lines covers one kind of slot: pointers to strings, pointers to functions,
    // then imported data objects. With square(selector+6)=49 the selector must have read as 1,
    // since 7 times 7 is 49. The zero low byte of the canary matches what the binder seeds.
    EXPECT_NE(r.out.find("alpha\nbeta\ngamma\n"
                         "twice(21)=42\nsquare(selector+6)=49\n"
                         "canary set=1\ncanary low byte=0\nNeed_sceLibcInternal=1\n"
                         "xxxxxxx\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Runtime: memory operations=1\n"), std::string::npos);
}

TEST(Relocation, UnboundDataImportsFault) {
    const RunResult r = RunBoot(ProbeBoot(2).file, {}, {{"TQ_GAME_ARGS", "data-trap"}});
    EXPECT_NE(r.out.find("guest: reading an unbound object\n"), std::string::npos);
    // The blank after "read" matters: without it the search would also match "guest: reading",
    // which the guest prints just before the access.
    EXPECT_EQ(r.out.find("guest: read "), std::string::npos);
    // A fatal fault: the default signal action, or the fault report's status once installed.
    EXPECT_TRUE(r.signal == SIGSEGV || r.status == 3) << r.status << " " << r.signal;
}

// "start-end perms" of the maps lines that overlap [from, to).
std::vector<std::string> MapsOver(const std::string& maps, uint64_t from, uint64_t to) {
    std::vector<std::string> found;
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        uint64_t start = 0, end = 0;
        char perms[8] = {};
        // Lines that don't begin with an address range are skipped, so the guest's other output
        // may surround the maps. Both ranges are half-open, so a mapping that merely touches an
        // end isn't counted. perms has room for the 7 characters read and a terminator.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 && start < to && end > from) {
            std::ostringstream s;
            // The range is clipped to [from, to) and made relative to from, which removes the load
            // address that changes between runs. With from 0x10000 and to 0x14000, a line
            // f000-12000 r-xp gives "0-2000 r-xp".
            s << std::hex << std::max(start, from) - from << "-" << std::min(end, to) - from << " " << perms;
            found.push_back(s.str());
        }
    }
    return found;
}

TEST(Protection, SegmentsGetTheirFlags) {
    const BuiltBoot built = ProbeBoot(2);
    const RunResult r = RunBoot(built.file, {}, {{"TQ_GAME_ARGS", "maps"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("image=0x");
    ASSERT_NE(at, std::string::npos);
    // "image=0x" is 8 characters long and 16 hex digits are taken after it.
    const uint64_t image = std::stoull(r.out.substr(at + 8, 16), nullptr, 16);
    // Rounds up to whole pages, the unit of mapping: a size of 0x5001 gives 0x6000.
    const uint64_t span = (built.file.size + 4095) / 4096 * 4096;
    // The guest program's four segments: headers R, code RX, constants R, data RW.
    std::vector<std::string> expected;
    // Indexed by the segment flags, where 1 is execute, 2 is write and 4 is read: 5 gives r-xp and
    // 6 gives rw-p.
    const char* perms[] = {"", "--xp", "-w-p", "-wxp", "r--p", "r-xp", "rw-p", "rwxp"};
    for (const auto& s : built.file.segments) {
        std::ostringstream e;
        e << std::hex << s.address << "-" << std::min(span, (s.address + s.size + 4095) / 4096 * 4096) << " "
          << perms[s.flags];
        expected.push_back(e.str());
    }
    // Compares the complete list, so a stray mapping or a wrongly split one fails as well. It
    // relies on neighbouring segments having different permissions, because the kernel may merge
    // adjoining mappings that have the same ones.
    EXPECT_EQ(MapsOver(r.out, image, image + span), expected) << r.out;
}

// Copies the text byte for byte, zeros included, and adds no terminator.
kqboot::PatchRecord Record(uint64_t offset, const std::string& text) {
    return {offset, std::vector<uint8_t>(text.begin(), text.end())};
}
// The 8 bytes are stored in the host's order, which on x86-64 is also the guest's.
kqboot::PatchRecord Pointer(uint64_t offset, uint64_t value) {
    kqboot::PatchRecord r{offset, std::vector<uint8_t>(8)};
    std::memcpy(r.bytes.data(), &value, 8);
    return r;
}

// The address that pointers in a patch file are written against. A value of kPatchBase + 0x1234
// stands for image offset 0x1234 and is turned into the address where that offset was really
// loaded.
constexpr uint64_t kPatchBase = 0x400000;

TEST(Patches, WritesAndRebasesPointers) {
    const BuiltBoot built = ProbeBoot(2);
    kqboot::PatchFile patch;
    patch.base = kPatchBase;
    // The length 14 is given explicitly because a string built from the bare literal would stop at
    // the zero; it covers 13 characters and the terminator. With the 8 bytes of the pointer that
    // makes the 22 bytes reported.
    patch.records = {
        Record(built.symbols.at("patch_text"), std::string("patched text!\0", 14)),
        Pointer(built.symbols.at("patch_pointer"), kPatchBase + built.symbols.at("patch_target")),
    };
    const std::string path = WriteTemp("game.patch", patch.serialize());
    const RunResult r = RunBoot(built.file, {"--patches", path}, {{"TQ_GAME_ARGS", "patched maps"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Patches: 2 writes, 22 bytes applied, 1 pointers rebased\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("patched text!\nrebased pointer\n"), std::string::npos) << r.out;
}

TEST(Patches, TheWholeSpanIsWritableCodeWhenPatched) {
    const BuiltBoot built = ProbeBoot(2);
    kqboot::PatchFile patch;
    // With patches the mapping is the image rounded up to 16 KiB plus another 8 MiB. An image of
    // 0x5000 bytes gives 0x8000 + 0x800000 = 0x808000.
    const uint64_t span = (built.file.size + 0x3FFF) / 0x4000 * 0x4000 + 0x800000;
    patch.records = {Record(span - 4, "tail")}; // outside every segment, ending at the span's end
    const RunResult r =
        RunBoot(built.file, {"--patches", WriteTemp("p.patch", patch.serialize())}, {{"TQ_GAME_ARGS", "maps"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Patches: 1 writes, 4 bytes applied, 0 pointers rebased\n"), std::string::npos);
    const uint64_t image = std::stoull(r.out.substr(r.out.find("image=0x") + 8, 16), nullptr, 16);
    std::ostringstream whole;
    whole << "0-" << std::hex << span << " rwxp";
    // A single line over the entire span: the per-segment permissions seen without patches are
    // gone, and the extra 8 MiB has the same ones.
    EXPECT_EQ(MapsOver(r.out, image, image + span), std::vector<std::string>{whole.str()});
}

TEST(Patches, BadPatchFilesAreRejected) {
    const BuiltBoot built = ProbeBoot(2);
    const uint64_t span = (built.file.size + 0x3FFF) / 0x4000 * 0x4000 + 0x800000;
    const uint64_t text = built.symbols.at("patch_text");
    const uint64_t slot = built.symbols.at("patch_pointer");
    // The first function import's slot, which the loader fills itself and a patch therefore must
    // not touch.
    uint64_t import_slot = 0;
    for (const auto& rel : built.file.relocs) {
        if (rel.kind == 1) {
            import_slot = rel.target;
            break;
        }
    }
    // As with the malformed boot files, cut edits the serialized bytes. A row with a null err must
    // give out instead, because the accepted branch searches for it.
    struct Case {
        const char* what;
        std::vector<kqboot::PatchRecord> records;
        std::function<void(std::vector<uint8_t>&)> cut;
        const char* err; // null: accepted
        const char* out = nullptr;
    };
    std::ostringstream overlap;
    overlap << "Patch write at 0x" << std::hex << import_slot + 2 << " (2 bytes) overlaps relocation at 0x"
            << import_slot << " (kind 1)\nERROR: patch overlaps a relocation\n";
    // A named copy, because the table keeps only a pointer to the characters and they must live as
    // long as it does.
    const std::string overlap_text = overlap.str();
    // Four bytes at span - 3 end one byte past the span, while the same write at span - 4 is
    // accepted in the test above. The last two rows are accepted but not rebased: one write starts
    // halfway into a pointer slot, the other holds an address beyond the image, so both stay as
    // plain bytes.
    const Case cases[] = {
        {"length 0", {Record(text, "")}, nullptr, "ERROR: bad patch entry\n"},
        {"length 4097", {Record(text, std::string(4097, 'x'))}, nullptr, "ERROR: bad patch entry\n"},
        {"past the span", {Record(span - 3, "tail")}, nullptr, "ERROR: bad patch entry\n"},
        {"short data", {Record(text, "abcd")}, [](auto& b) { b.pop_back(); }, "ERROR: bad patch entry\n"},
        {"truncated record", {Record(text, "abcd")}, [](auto& b) { b.resize(b.size() - 8); },
         "ERROR: truncated boot file\n"},
        {"trailing byte", {Record(text, "abcd")}, [](auto& b) { b.push_back(0); },
         "ERROR: trailing data in patch file\n"},
        {"bad magic", {}, [](auto& b) { b[7] = '1'; }, "ERROR: invalid patch file\n"},
        {"over an import slot", {Record(import_slot + 2, "ab")}, nullptr, overlap_text.c_str()},
        {"half a pointer slot", {Pointer(slot + 4, kPatchBase)}, nullptr, nullptr,
         "Patches: 1 writes, 8 bytes applied, 0 pointers rebased\n"},
        {"a pointer outside the segments", {Pointer(slot, kPatchBase + built.file.size + 0x1000)}, nullptr, nullptr,
         "Patches: 1 writes, 8 bytes applied, 0 pointers rebased\n"},
    };
    for (const Case& c : cases) {
        kqboot::PatchFile patch;
        patch.base = kPatchBase;
        patch.records = c.records;
        std::vector<uint8_t> bytes = patch.serialize();
        if (c.cut) {
            c.cut(bytes);
        }
        const RunResult r = RunBoot(built.file, {"--patches", WriteTemp("p.patch", bytes)});
        // A refusal must match stderr completely; an accepted patch only has to show its summary
        // line among the rest of the output.
        if (c.err != nullptr) {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err, c.err) << c.what;
        } else {
            EXPECT_EQ(r.status, 0) << c.what << r.err;
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << r.out;
        }
    }
    // A file that can't be opened is reported with its path and the system's reason, unlike the
    // fixed texts for bad contents.
    const RunResult missing = RunBoot(built.file, {"--patches", TestDir() + "/missing.patch"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ERROR: patch file " + TestDir() + "/missing.patch: " + std::strerror(ENOENT) + "\n");
}

} // namespace boot_file_test
