// The guest-write log: what each mode records, the entries, the pattern scan, the ring's wrap and
// the dump's sections.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>
#include <x86intrin.h>

#include "runtime_gpu_services.h"
#include "shim/dellmast_write_log.h"

namespace write_log_test {

using KqWriteLog::Recorder;
using KqWriteLog::Source;

// A counter frequency far above the real one, so the time between a record and the dump vanishes
// in the printed precision.
constexpr uint64_t kHz = 1000000000000;

// The dump as text, with the fault's rax and other registers, one second after "now".
std::string DumpText(const Recorder& log, uint64_t rax, uint64_t others = 0x10) {
    // Zeroed first, so registers the loop and the rax line leave alone read as 0. The default 0x10
    // in the others lies far from the addresses the tests log, so matches come from rax unless a
    // test passes another value.
    ucontext_t uc{};
    for (int reg : {REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_R14, REG_R15}) {
        uc.uc_mcontext.gregs[reg] = static_cast<greg_t>(others);
    }
    uc.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(rax);
    FILE* file = std::tmpfile();
    // The dump time is one second's worth of ticks ahead, so a fresh entry prints as 1.000 s. On a
    // 3 GHz counter, a real delay of 1 ms adds only 3,000,000 ticks, or 3 microseconds at this
    // frequency.
    log.Dump(fileno(file), &uc, __rdtsc() + kHz, kHz);
    // Dump writes to the descriptor, bypassing the stream's buffer. The two share one file offset,
    // so ftell gives the number of bytes written, provided nothing else has used the stream.
    std::string text(static_cast<size_t>(ftell(file)), '\0');
    std::rewind(file);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
    return text;
}

// Returns whole lines in dump order without their newlines, so a caller can compare complete lines
// or just count them.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(WriteLog, ModesRecordWritesOrIntents) {
    // Both counts are running totals: after_intent covers the Note before it as well. Mode 1 thus
    // stays at 1 because the intent adds nothing, while mode 2 goes from 0 to 1.
    struct Case {
        int mode;
        uint64_t after_note, after_intent;
    };
    // Modes outside 1 and 2, here 3 and -1, must behave like 0 and record nothing.
    const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 0, 1}, {3, 0, 0}, {-1, 0, 0}};
    const uint64_t value = 7;
    for (const Case& c : cases) {
        Recorder log(c.mode);
        log.Note(0x1000, &value, 8, Source::Backing);
        EXPECT_EQ(log.Count(), c.after_note) << c.mode;
        log.NoteIntent(0x1000, &value, 8, Source::FenceIntent);
        EXPECT_EQ(log.Count(), c.after_intent) << c.mode;
    }
    Recorder off(0);
    // A log that is off prints nothing at all, not even the register lines.
    EXPECT_EQ(DumpText(off, 0x1000), "");
}

TEST(WriteLog, EntriesAndPatternHits) {
    auto log = std::make_unique<Recorder>(1);
    const uint8_t three[] = {0x11, 0x22, 0x33};
    log->Note(0x2000, three, 3, Source::WriteData);
    // 16 bytes 4 past an 8-byte boundary: only the word at 0x3008 lies wholly inside.
    uint8_t sixteen[16] = {};
    // The copy puts the pattern at 0x3004 + 4 = 0x3008. The write's first word then holds four
    // zero bytes and the pattern's low half, 0x53, which reads little-endian as 0x5300000000.
    const uint64_t pattern = Recorder::kPattern;
    std::memcpy(sixteen + 4, &pattern, 8);
    log->Note(0x3004, sixteen, 16, Source::Fence);
    std::memset(sixteen, 0, sizeof(sixteen));
    std::memcpy(sixteen, &pattern, 8); // unaligned in guest memory: no hit
    log->Note(0x4004, sixteen, 16, Source::Fence);
    uint8_t large[72] = {};
    std::memcpy(large, &pattern, 8); // aligned, but the write is longer than 64 bytes
    log->Note(0x5000, large, sizeof(large), Source::Fence);

    const std::string text = DumpText(*log, 0x2010);
    // The address is that of the matching word, but the size and first value describe the whole
    // write.
    EXPECT_EQ(LinesWith(text, "pattern"),
              std::vector<std::string>{"Write log: pattern fence 0x3008 +16 first 0x5300000000 tid " +
                                       std::to_string(gettid()) + ", 1.000 s before the fault"});
    // A write shorter than a word is zero-extended: bytes 11 22 33 give 0x332211. It is listed
    // although its three bytes end before rax.
    EXPECT_EQ(LinesWith(text, "in block"),
              std::vector<std::string>{"Write log: in block WriteData 0x2000 +3 first 0x332211 tid " +
                                       std::to_string(gettid()) + ", 1.000 s before the fault"});
    EXPECT_EQ(LinesWith(text, "value 0x53").size(), 2u); // the writes whose first word is the pattern
    // From rax 0x2010, 0x3004 is 0xFF4 away and just inside 4 KiB, while 0x4004 is 0x1FF4 away and
    // outside.
    EXPECT_EQ(LinesWith(text, "near").size(), 2u);       // the writes at 0x3004 and 0x2000, within 4 KiB of rax
    EXPECT_EQ(LinesWith(text, "writes logged"), std::vector<std::string>{"Write log: 4 writes logged"});
}

TEST(WriteLog, SourceNames) {
    const char* expected[] = {"backing", "WriteData", "fence", "EOP (decoded)", "WriteData (decoded)", "EOS (decoded)",
                              "?"};
    // The last value, 6, lies past the named sources and must give the fallback text.
    for (uint32_t source = 0; source < 7; ++source) {
        EXPECT_STREQ(KqWriteLog::SourceName(source), expected[source]);
    }
}

TEST(WriteLog, DumpScansTheNewestWritesOnly) {
    auto log = std::make_unique<Recorder>(1);
    const uint64_t value = 1;
    for (int i = 0; i < 10; ++i) {
        log->Note(0x8000, &value, 8, Source::Backing); // overwritten by the wrap below
    }
    // A full ring of writes displaces the ten at 0x8000. The addresses cycle through 300 words,
    // 0x100000 to 0x100958, all within 4 KiB of the 0x100800 used below.
    for (uint64_t i = 0; i < Recorder::kRingSize; ++i) {
        log->Note(0x100000 + 8 * (i % 300), &value, 8, Source::Backing);
    }
    for (int i = 0; i < 250; ++i) {
        log->Note(0x9000, &value, 8, Source::Backing);
    }
    // The total still counts the displaced writes, but their entries can no longer be found.
    EXPECT_EQ(LinesWith(DumpText(*log, 0x8000), "in block").size(), 0u);
    const std::string text = DumpText(*log, 0x9000, 0x100800);
    // 250 writes match, so 200 is the dump's limit for these lines; the near lines stop at 64 in
    // the same way.
    EXPECT_EQ(LinesWith(text, "in block").size(), 200u);
    EXPECT_EQ(LinesWith(text, "near").size(), 64u);
    // The count does not wrap with the ring: 10 + 1048576 + 250 = 1048836.
    EXPECT_EQ(LinesWith(text, "writes logged"), std::vector<std::string>{"Write log: 1048836 writes logged"});
}

TEST(WriteLog, DumpSkipsUnreadableWords) {
    auto* pages = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    const uint64_t word = 0x1234;
    std::memcpy(pages + 4096 - 16, &word, sizeof(word));
    // With the second page inaccessible, rax points at the first unreadable byte, and the dump has
    // to pass over the words from there on without faulting.
    mprotect(pages + 4096, 4096, PROT_NONE);
    Recorder log(1);
    const uint64_t rax = reinterpret_cast<uint64_t>(pages) + 4096; // 6 readable words before it
    const std::vector<std::string> words = LinesWith(DumpText(log, rax), "] = ");
    // Must stop the test on a mismatch, since words[4] is read below. The words run upwards from
    // rax - 48, so index 4 is rax - 48 + 32 = rax - 16.
    ASSERT_EQ(words.size(), 6u);
    char expected[80];
    std::snprintf(expected, sizeof(expected), "Write log: [%#llx] = 0x1234", static_cast<unsigned long long>(rax - 16));
    EXPECT_EQ(words[4], expected);
    munmap(pages, 8192);
}

TEST(WriteLog, RegisterLinesFirst) {
    Recorder log(2);
    const std::string text = DumpText(log, 0xAB, 0);
    // Searching backwards from position 0 can only match at the start, so this checks a prefix.
    // Zero prints without the 0x.
    EXPECT_EQ(text.rfind("Write log: rax=0xab\nWrite log: rbx=0\nWrite log: rcx=0\nWrite log: rdx=0\n"
                         "Write log: rsi=0\nWrite log: rdi=0\nWrite log: r14=0\nWrite log: r15=0\n",
                         0),
              0u)
        << text;
}

// The process's log (KQ_WRITE_LOG=1 in this test's environment) dates its entries with the
// measured counter frequency.
TEST(WriteLog, ProcessLogUsesTheMeasuredFrequency) {
    const char* mode = std::getenv("KQ_WRITE_LOG");
    if (mode == nullptr || std::strcmp(mode, "1") != 0) {
        GTEST_SKIP() << "needs KQ_WRITE_LOG=1";
    }
    ASSERT_TRUE(KqWriteLog::Enabled());
    const uint64_t hz = runtime_tsc_frequency();
    const uint64_t value = 5;
    // Counter readings on both sides of the note, and later of the dump, bound the age that the
    // dump may print.
    const uint64_t before_note = __rdtsc();
    KqWriteLog::Note(0x7000, &value, 8, Source::Backing);
    const uint64_t after_note = __rdtsc();
    // A long enough gap makes a wrong frequency show: one off by a factor of two would print about
    // 0.1 or 0.4 s, far outside the 1 ms tolerance.
    usleep(200000);
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RAX] = 0x7000;
    testing::internal::CaptureStderr();
    const uint64_t before_dump = __rdtsc();
    KqWriteLog::DumpForFault(&uc);
    const uint64_t after_dump = __rdtsc();
    const std::string text = testing::internal::GetCapturedStderr();
    const std::vector<std::string> lines = LinesWith(text, "in block backing 0x7000");
    ASSERT_EQ(lines.size(), 1u) << text;
    // The age follows the line's last comma, and strtod stops at the text after the number.
    const double seconds = std::strtod(lines[0].c_str() + lines[0].rfind(", ") + 2, nullptr);
    // The shortest possible age runs from after the note to before the dump, the longest from
    // before the note to after the dump. The extra 0.001 absorbs rounding to three decimals.
    EXPECT_GE(seconds, static_cast<double>(before_dump - after_note) / hz - 0.001) << lines[0];
    EXPECT_LE(seconds, static_cast<double>(after_dump - before_note) / hz + 0.001) << lines[0];
}

} // namespace write_log_test
