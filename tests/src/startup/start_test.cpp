// Start-up pieces: the processor check, param.sfo values, the window size and the relaunch.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "eventually.h"
#include "guest_run.h"
#include "probe_cpu.h"
#include "probe_start.h"

namespace start_test {

// Checks start-up helpers inside the test process, without a guest. FakeCpu feeds made-up CPUID
// answers to evaluate_cpu and check_cpu, MakeSfo builds files for sfo_value, and the last tests
// cover window_size, split_command_line and runtime_restart. Several of these read environment
// variables, which the whole process shares, so the tests that set them clear them again. Calls
// that end the process are wrapped in EXPECT_EXIT, which runs them in a child.
constexpr uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28, kMovbe = 1u << 22, kPopcnt = 1u << 23, kSse42 = 1u << 20;

// By default a processor with every checked feature. A test takes away bits or lowers a highest
// leaf to make one feature disappear.
struct FakeCpu final : CpuidSource {
    uint32_t max_basic = 7;
    uint32_t max_ext = 0x80000004;
    uint32_t leaf1_ecx = kOsxsave | kAvx | kMovbe | kPopcnt | kSse42;
    // Bit 3 of EBX in leaf 7 reports BMI1, and bit 5 of ECX in leaf 0x80000001 below reports
    // LZCNT.
    uint32_t leaf7_ebx = 1u << 3;
    uint32_t ext1_ecx = 1u << 5;
    // The low three bits stand for x87, SSE and AVX state enabled by the operating system. The
    // value 3 in a case below drops the AVX bit.
    uint64_t xcr0 = 7;
    // The padding on both sides checks that the name is trimmed before it is shown.
    char brand[48] = "   Test CPU 9000   ";

    // Leaves above the two maxima give zeros, so a feature beyond them reads as absent. The
    // subleaf is ignored.
    CpuidRegs Cpuid(uint32_t leaf, uint32_t) const override {
        CpuidRegs r{};
        if (leaf == 0) r.eax = max_basic;
        if (leaf == 1) r.ecx = leaf1_ecx;
        if (leaf == 7 && max_basic >= 7) r.ebx = leaf7_ebx;
        if (leaf == 0x80000000) r.eax = max_ext;
        if (leaf == 0x80000001 && max_ext >= 0x80000001) r.ecx = ext1_ecx;
        if (leaf >= 0x80000002 && leaf <= 0x80000004 && max_ext >= leaf) {
            // Each of the three brand leaves carries 16 bytes of the name, so leaf 0x80000003
            // starts at brand + 16.
            std::memcpy(&r, brand + 16 * (leaf - 0x80000002), sizeof(r));
        }
        return r;
    }
    uint64_t Xgetbv0() const override { return xcr0; }
};

TEST(CpuCheck, EvaluatesEachFeature) {
    struct Case {
        const char* what;
        void (*change)(FakeCpu&);
        bool compat;
        const char* missing;
        const char* translated;
    };
    // AVX counts only when its CPUID bit, OSXSAVE and the AVX bit of XCR0 are all there. With
    // compat set, BMI1, MOVBE and LZCNT move to the translated list, while AVX stays missing.
    const Case cases[] = {
        {"all present", [](FakeCpu&) {}, false, "", ""},
        {"no AVX", [](FakeCpu& c) { c.leaf1_ecx &= ~kAvx; }, false, "AVX", ""},
        {"AVX without OS support", [](FakeCpu& c) { c.leaf1_ecx &= ~kOsxsave; }, false, "AVX", ""},
        {"AVX state not enabled", [](FakeCpu& c) { c.xcr0 = 3; }, false, "AVX", ""},
        {"no leaf 7", [](FakeCpu& c) { c.max_basic = 6; }, false, "BMI1", ""},
        {"no extended leaf", [](FakeCpu& c) { c.max_ext = 0x80000000; }, false, "LZCNT", ""},
        {"three missing", [](FakeCpu& c) { c.leaf1_ecx &= ~(kMovbe | kPopcnt | kSse42); }, false,
         "MOVBE, POPCNT, SSE4.2", ""},
        {"translations", [](FakeCpu& c) { c.leaf1_ecx &= ~(kAvx | kMovbe); c.leaf7_ebx = 0; c.ext1_ecx = 0; }, true,
         "AVX", "BMI1, MOVBE, LZCNT"},
    };
    for (const Case& c : cases) {
        // A fresh processor for each case, so that one change does not carry over into the next.
        FakeCpu cpu;
        c.change(cpu);
        const CpuCheck result = evaluate_cpu(cpu, c.compat);
        EXPECT_EQ(result.missing, c.missing) << c.what;
        EXPECT_EQ(result.translated, c.translated) << c.what;
    }
    FakeCpu cpu;
    EXPECT_EQ(evaluate_cpu(cpu, false).brand, "Test CPU 9000");
    // The last byte is left at zero, so the name is 47 spaces and trims to nothing.
    std::memset(cpu.brand, ' ', sizeof(cpu.brand) - 1);
    EXPECT_EQ(evaluate_cpu(cpu, false).brand, "unknown processor");
    // Now the brand leaves lie above the highest extended leaf and are not available at all.
    cpu.max_ext = 0x80000001;
    EXPECT_EQ(evaluate_cpu(cpu, false).brand, "unknown processor");
}

TEST(CpuCheckDeathTest, StopsWithStatus24) {
    // Values inherited from the caller's environment would change the outcome.
    unsetenv("KQ_SKIP_CPU_CHECK");
    unsetenv("KQ_CPU_COMPAT");
    FakeCpu cpu;
    cpu.leaf1_ecx &= ~kAvx;
    cpu.leaf7_ebx = 0;
    // The expected text is a regular expression matched against standard error, hence the escaped
    // parentheses.
    EXPECT_EXIT(check_cpu(cpu), testing::ExitedWithCode(24),
                "STOP: unsupported CPU Test CPU 9000: missing AVX, BMI1 \\(needs Intel Core 4th generation or newer, "
                "or AMD Ryzen\\)\n");
    // With the translations allowed, AVX alone still stops the process.
    setenv("KQ_CPU_COMPAT", "1", 1);
    // BMI1 is still absent but now translated, so the parenthesis follows AVX directly.
    EXPECT_EXIT(check_cpu(cpu), testing::ExitedWithCode(24), "missing AVX \\(");
    unsetenv("KQ_CPU_COMPAT");
}

TEST(CpuCheck, TranslationsAndSkipLetStartUpContinue) {
    FakeCpu cpu;
    cpu.leaf7_ebx = 0;
    setenv("KQ_CPU_COMPAT", "1", 1);
    testing::internal::CaptureStdout();
    check_cpu(cpu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CPU: no BMI1; the Legacy CPU translations run instead (best effort)\n");
    unsetenv("KQ_CPU_COMPAT");

    cpu.leaf1_ecx = 0;
    // An empty value is enough to skip the check. Without it this processor, which now lacks AVX
    // too, would stop the process.
    setenv("KQ_SKIP_CPU_CHECK", "", 1);
    testing::internal::CaptureStdout();
    check_cpu(cpu); // returns: nothing is checked
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    unsetenv("KQ_SKIP_CPU_CHECK");
}

// A param.sfo with the given entries; `broken` adds an entry whose data lies past the file.
std::vector<uint8_t> MakeSfo(bool broken) {
    struct Entry {
        const char* key;
        uint16_t format;
        std::vector<uint8_t> data;
    };
    std::vector<Entry> entries = {
        {"ATTRIBUTE", 0x0404, {0x78, 0x56, 0x34, 0x12}},
        {"TITLE", 0x0204, {'H', 'a', 'l', 'v', 'a', 'r', 'i', 's', 0}},
        {"TITLE_ID", 0x0204, {'C', 'U', 'S', 'A', '0', '0', '0', '0', '1', 0}},
    };
    std::vector<uint8_t> keys, data, table;
    // Appends the low bytes of x, lowest first: 0x46535000 in four bytes becomes 00 50 53 46, the
    // file's magic.
    auto put = [](std::vector<uint8_t>& v, uint32_t x, int bytes) {
        for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    for (const Entry& e : entries) {
        // A table entry takes 16 bytes. Its offsets are the sizes before this entry's key and data
        // are appended: TITLE gets key offset 10, after "ATTRIBUTE" and its zero, and data offset
        // 4.
        put(table, static_cast<uint32_t>(keys.size()), 2);
        put(table, e.format, 2);
        put(table, static_cast<uint32_t>(e.data.size()), 4);
        put(table, static_cast<uint32_t>(e.data.size()), 4);
        put(table, static_cast<uint32_t>(data.size()), 4);
        keys.insert(keys.end(), e.key, e.key + std::strlen(e.key) + 1);
        data.insert(data.end(), e.data.begin(), e.data.end());
    }
    if (broken) {
        put(table, static_cast<uint32_t>(keys.size()), 2);
        put(table, 0x0204, 2);
        // Claims 64 bytes of data but appends none. The claimed range starts where the file ends,
        // at byte 139, and would run to 203.
        put(table, 64, 4);
        put(table, 64, 4);
        put(table, static_cast<uint32_t>(data.size()), 4);
        const char key[] = "BROKEN";
        keys.insert(keys.end(), key, key + sizeof(key));
    }
    const uint32_t count = static_cast<uint32_t>(entries.size()) + (broken ? 1 : 0);
    std::vector<uint8_t> file;
    put(file, 0x46535000, 4);
    put(file, 0x0101, 4);
    // The key offset follows the 20-byte header and the table. With four entries the keys start at
    // 84 and, being 32 bytes long, put the data at 116.
    put(file, 20 + 16 * count, 4);
    put(file, static_cast<uint32_t>(20 + 16 * count + keys.size()), 4);
    put(file, count, 4);
    file.insert(file.end(), table.begin(), table.end());
    file.insert(file.end(), keys.begin(), keys.end());
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

TEST(ParamSfo, ReadsTextAndIntegerValues) {
    const std::string path = WriteTemp("param.sfo", MakeSfo(true));
    char text[128];
    uint32_t number = 0;
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE", text, sizeof(text), nullptr), 1);
    EXPECT_STREQ(text, "Halvaris");
    // A buffer of five bytes holds four characters and the closing zero, so the longer value is
    // cut and still counts as found.
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", text, 5, nullptr), 1);
    EXPECT_STREQ(text, "CUSA");
    EXPECT_EQ(sfo_value(path.c_str(), "ATTRIBUTE", nullptr, 0, &number), 1);
    EXPECT_EQ(number, 0x12345678u);
    // A value the file does not hold, to show that a text entry leaves the number alone.
    number = 7;
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE", nullptr, 0, &number), 1) << "found, nothing stored";
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(sfo_value(path.c_str(), "APP_VER", text, sizeof(text), nullptr), 0);
    EXPECT_EQ(sfo_value(path.c_str(), "BROKEN", text, sizeof(text), nullptr), 0) << "data past the file";
    EXPECT_EQ(sfo_value(path.c_str(), "TITL", text, sizeof(text), nullptr), 0) << "a prefix is not a key";
}

TEST(ParamSfo, RejectsMalformedFiles) {
    std::vector<uint8_t> bad_magic = MakeSfo(false);
    bad_magic[1] = 'X';
    std::vector<uint8_t> short_file = MakeSfo(false);
    // One byte short of the 20-byte header.
    short_file.resize(19);
    char text[32];
    for (const auto& [name, bytes] : {std::pair{"magic.sfo", bad_magic}, std::pair{"short.sfo", short_file}}) {
        EXPECT_EQ(sfo_value(WriteTemp(name, bytes).c_str(), "TITLE", text, sizeof(text), nullptr), 0) << name;
    }
    EXPECT_EQ(sfo_value((TestDir() + "/missing.sfo").c_str(), "TITLE", text, sizeof(text), nullptr), 0);
}

TEST(WindowSize, TakesValidSizesOnly) {
    struct Case {
        const char* value;
        int32_t width, height;
    };
    // Both limits are inclusive. One side out of range rejects the whole value, so 7681x1080 does
    // not keep its valid height.
    const Case cases[] = {
        {"2560x1440", 2560, 1440}, {"640x360", 640, 360},    {"7680x4320", 7680, 4320},
        {"600x400", 1920, 1080},   {"7681x1080", 1920, 1080}, {"1280x359", 1920, 1080},
        {"1280", 1920, 1080},      {"wide", 1920, 1080},      {nullptr, 1920, 1080},
    };
    for (const Case& c : cases) {
        int32_t w = 0, h = 0;
        window_size(c.value, w, h);
        EXPECT_EQ(w, c.width) << (c.value ? c.value : "unset");
        EXPECT_EQ(h, c.height) << (c.value ? c.value : "unset");
    }
}

TEST(RestartCommand, SplitsWithoutAShell) {
    using Words = std::vector<std::string>;
    // Quotes and backslashes group words, while shell operators stay plain text. A quoted empty
    // string is one empty word, blanks alone give no words, and an open quote gives no result at
    // all.
    const std::pair<const char*, std::optional<Words>> cases[] = {
        {"run.py  --resume\t1", Words{"run.py", "--resume", "1"}},
        {"\"/opt/a game/run\" -x", Words{"/opt/a game/run", "-x"}},
        {"'it'\"'s\" a\\ b", Words{"it's", "a b"}},
        {"\"say \\\"hi\\\"\"", Words{"say \"hi\""}},
        {"x;y $(z) |w >f", Words{"x;y", "$(z)", "|w", ">f"}},
        {"\"\"", Words{""}},
        {"   ", Words{}},
        {"\"open", std::nullopt},
        {"'open", std::nullopt},
    };
    for (const auto& [line, words] : cases) {
        EXPECT_EQ(split_command_line(line), words) << line;
    }
}

TEST(RestartDeathTest, StartsTheCommandDirectly) {
    const std::string marker = TestDir() + "/started; not a shell";
    // A marker left from an earlier run would let the test pass without the command.
    unlink(marker.c_str());
    setenv("KQ_RESTART_COMMAND", ("touch '" + marker + "'").c_str(), 1);
    EXPECT_EXIT(runtime_restart(), testing::ExitedWithCode(0), "");
    // The command may still be running when the process that started it has exited, so the file is
    // waited for.
    const bool found = Eventually([&] { return access(marker.c_str(), F_OK) == 0; });
    EXPECT_TRUE(found) << "the command's single argument, metacharacters included, names the file";

    setenv("KQ_RESTART_COMMAND", "/nonexistent/quenrow-relaunch --now", 1);
    // The 2 is ENOENT, as the program does not exist.
    EXPECT_EXIT(runtime_restart(), testing::ExitedWithCode(1), "runtime_restart: CreateProcess failed \\(2\\)\n");
    setenv("KQ_RESTART_COMMAND", "", 1);
    EXPECT_EXIT(runtime_restart(), testing::ExitedWithCode(1), "runtime_restart: KQ_RESTART_COMMAND is not set\n");
    unsetenv("KQ_RESTART_COMMAND");
    // An unset variable is reported in the same way as an empty one.
    EXPECT_EXIT(runtime_restart(), testing::ExitedWithCode(1), "KQ_RESTART_COMMAND is not set");
}

} // namespace start_test
