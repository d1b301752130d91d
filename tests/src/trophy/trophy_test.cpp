// Trophies as the game reaches them through the services table: unlocks with their state file and
// log, the earliest time between state file and log, trophy info records, the test cards, the four
// user slots, the card with its name, grade and icon from a trophy package written here in the
// console's layout, and a state file that a process killed while writing it leaves whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "runtime_file.h"
#include "runtime_file_faults.h"
#include "runtime_nid.h"
#include "runtime_services.h"
#include "runtime_services_trophy.h"
#include "runtime_trophy.h"
#include "runtime_tq.h"
#include "sanitizer.h"
#include "shim/dellmast_overlay.h"

namespace trophy_test {

// The exports return int32_t, and these codes have the top bit set, so the tests cast a result to
// uint32_t before comparing it.
constexpr uint32_t kNullOutput = 0x80551604u;
constexpr uint32_t kBadId = 0x8055160Au;
constexpr uint32_t kAlreadyUnlocked = 0x8055160Cu;

using CreateContext = int32_t(int32_t*, int32_t, uint32_t, uint64_t);
using CreateHandle = int32_t(int32_t*);
using Unlock = int32_t(int32_t, int32_t, int32_t, int32_t*);
using TrophyInfo = int32_t(int32_t, int32_t, int32_t, void*, void*);
using GameInfo = int32_t(int32_t, int32_t, void*, void*);

// F is a function type, not a pointer type, so the result is called directly. The lookup goes to
// the trophy table itself and not through the binder's chain.
template <typename F>
F* Trophy(const char* symbol) {
    return GuestExport<F>(runtime_trophies_resolve, symbol);
}

// The guest's trophy data record.
struct TrophyData {
    // Set by the caller before the call: it tells the runtime how many bytes of the record it may
    // fill.
    uint64_t size;
    int32_t id;
    uint8_t unlocked;
    uint8_t reserved[3];
    // Microseconds counted from the start of the year 1, which lies 62,135,596,800 seconds before
    // the Unix epoch; 0 for a trophy not yet earned.
    uint64_t timestamp;
};
// 8 + 4 + 1 + 3 + 8 bytes. The reserved bytes bring the timestamp to offset 16, so the layout has
// no hidden gaps.
static_assert(sizeof(TrophyData) == 24);

// Overwrites four bytes in place, highest first: 0x01020304 becomes 01 02 03 04. The string must
// already reach past at + 3.
void Big32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<char>(v >> (24 - 8 * i));
    }
}
// The high half goes first, so 0x100000060 is stored as 00 00 00 01 00 00 00 60.
void Big64(std::string& out, size_t at, uint64_t v) {
    Big32(out, at, static_cast<uint32_t>(v >> 32));
    Big32(out, at + 4, static_cast<uint32_t>(v));
}

// The stored values let a test write a table entry that disagrees with the data behind it. Since 0
// asks for the true value, a stored size of 0 is had only by giving empty data.
struct PackageFile {
    std::string name;
    std::string data;
    uint64_t stored_size = 0; // 0: the data's size
    uint64_t stored_offset = 0; // 0: where the data is
};

// A trophy package in the console's layout: the 96-byte header (magic, version, file size, entry
// count, entry size), the entry table (name, offset, size, flags), then the files, 16-byte aligned.
std::string Package(const std::vector<PackageFile>& files, uint32_t entry_size = 64) {
    // Header and whole table exist as zeros before the first file is appended. Names shorter than
    // 32 bytes are therefore zero-terminated, and fields not written below, such as the flags,
    // stay 0.
    std::string out(96 + files.size() * entry_size, '\0');
    const std::string magic = "\xDC\xA2\x4D\x00";
    // The string is built from a literal that ends in a zero byte, so it holds three characters.
    // The length 4 takes in the terminating zero of data() as the fourth byte of the magic.
    out.replace(0, 4, magic.data(), 4);
    Big32(out, 4, 1);
    Big32(out, 16, static_cast<uint32_t>(files.size()));
    Big32(out, 20, entry_size);
    for (size_t i = 0; i < files.size(); ++i) {
        // Rounds the end up to a multiple of 16: after 13 bytes of data at 544 the end is 557, and
        // the next file starts at 560. The string may move when it grows, so the entry's address
        // is taken only afterwards.
        out.resize((out.size() + 15) & ~size_t{15}, '\0');
        const size_t entry = 96 + i * entry_size;
        std::memcpy(&out[entry], files[i].name.data(), std::min<size_t>(files[i].name.size(), 32));
        // The data is appended after this, so the current end of the string is the offset at which
        // it will start.
        Big64(out, entry + 32, files[i].stored_offset ? files[i].stored_offset : out.size());
        Big64(out, entry + 40, files[i].stored_size ? files[i].stored_size : files[i].data.size());
        out += files[i].data;
    }
    // The file size goes in last, when the full length is known.
    Big64(out, 8, out.size());
    return out;
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two. Tests that care about the
// last newline look at the text itself.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Gives each test its own game and user folder and a runtime that has forgotten the trophies of
// the test before. The trophy state, the environment variables and the overlay's card record all
// belong to the process, so they are put back on both sides of a test.
class Trophies : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        unsetenv("KQ_TQ_TROPHY_STATE");
        unsetenv("KQ_TROPHY_TEST");
        MakeDirs(Path("game"));
        // The folders are set before the resets, so that whatever is loaded afterwards comes from
        // this test's folder.
        runtime_file_configure(Path("game").c_str(), nullptr, Path("user").c_str());
        runtime_services_reset_for_test(nullptr, nullptr);
        runtime_trophies_reset_for_test();
        KqOverlay::RecordTrophyCards(true);
    }
    void TearDown() override {
        KqOverlay::RecordTrophyCards(false);
        // Cleared here and not in the tests, because a failed ASSERT leaves a test's body before
        // its own clean-up could run.
        unsetenv("KQ_TQ_TROPHY_STATE");
        unsetenv("KQ_TROPHY_TEST");
        runtime_services_reset_for_test(nullptr, nullptr);
        runtime_trophies_reset_for_test();
        TempFolder::TearDown();
    }
    int32_t Context(int32_t user) {
        int32_t context = 0;
        EXPECT_EQ(Trophy<CreateContext>("sceNpTrophyCreateContext")(&context, user, 0, 0), 0);
        return context;
    }
    // Cards shown since `before` cards had been shown.
    static std::vector<int> CardsSince(size_t before) {
        // The caller notes the number of cards first and gets only those added later, in the order
        // shown. `before` must not be larger than the list.
        const std::vector<int> all = KqOverlay::TrophyCardsShown();
        return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
};

// Case one has the variable unset: the second unlock is refused as a repeat, with no new card or
// log line. In case two the value "0" makes every unlock count as new, so there are two cards and
// two log lines. The state file ends up the same in both.
TEST_F(Trophies, AUnlockIsSavedLoggedAndShownOnce) {
    const struct {
        const char* state;
        uint32_t second;
        size_t cards;
        size_t log_lines;
    } cases[] = {{nullptr, kAlreadyUnlocked, 1, 1}, {"0", 0, 2, 2}};
    for (const auto& c : cases) {
        // Memory and disk are both cleared, so that the second case's counts do not include the
        // log line and the trophy of the first.
        runtime_services_reset_for_test(nullptr, nullptr);
        runtime_trophies_reset_for_test();
        (void)std::system(("rm -rf '" + Path("user") + "/trophies' '" + Path("user") + "/trophies.log'").c_str());
        if (c.state != nullptr) {
            setenv("KQ_TQ_TROPHY_STATE", c.state, 1);
        } else {
            unsetenv("KQ_TQ_TROPHY_STATE");
        }
        auto unlock = Trophy<Unlock>("sceNpTrophyUnlockTrophy");
        const int32_t context = Context(1);
        const size_t before = KqOverlay::TrophyCardsShown().size();
        // Starts at 7 so that the -1 afterwards shows the call wrote it; it means that no platinum
        // trophy came with this unlock.
        int32_t platinum = 7;
        const int64_t start = std::time(nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(unlock(context, 1, 3, &platinum), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: trophy 3 unlocked\n");
        EXPECT_EQ(platinum, -1);

        const std::vector<std::string> state = Lines(ReadFile(Path("user/trophies/1.txt")));
        ASSERT_EQ(state.size(), 1u);
        int id = -1;
        long long time = 0;
        ASSERT_EQ(std::sscanf(state[0].c_str(), "%d %lld", &id, &time), 2);
        EXPECT_EQ(id, 3);
        EXPECT_GE(time, start);
        EXPECT_LE(time, std::time(nullptr));
        // The state is written to a copy with this name and then renamed over the old file, so no
        // copy is left after a finished save.
        EXPECT_FALSE(Exists(Path("user/trophies/1.txt.new")));

        platinum = 7;
        testing::internal::CaptureStdout();
        EXPECT_EQ(static_cast<uint32_t>(unlock(context, 1, 3, &platinum)), c.second);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(platinum, -1);
        EXPECT_EQ(CardsSince(before), std::vector<int>(c.cards, 3)) << (c.state ? c.state : "unset");
        EXPECT_EQ(Lines(ReadFile(Path("user/trophies.log"))).size(), c.log_lines);
        // The repeat must not put a later time in place of the first one, not even when it was
        // answered as a new unlock.
        EXPECT_EQ(Lines(ReadFile(Path("user/trophies/1.txt"))), state);
    }
}

TEST_F(Trophies, BadIdsAndMissingOutputs) {
    auto unlock = Trophy<Unlock>("sceNpTrophyUnlockTrophy");
    auto info = Trophy<TrophyInfo>("sceNpTrophyGetTrophyInfo");
    const int32_t context = Context(1);
    // 128 is the first id past the range of 0 to 127. The platinum output is set to -1 even when
    // the unlock is refused.
    for (int32_t id : {128, -1, 0x7FFFFFFF}) {
        int32_t platinum = 0;
        EXPECT_EQ(static_cast<uint32_t>(unlock(context, 1, id, &platinum)), kBadId) << id;
        EXPECT_EQ(platinum, -1);
        // The id is refused although both records are null, so a caller that passes no outputs
        // still learns of a bad id.
        EXPECT_EQ(static_cast<uint32_t>(info(context, 1, id, nullptr, nullptr)), kBadId) << id;
    }
    EXPECT_EQ(static_cast<uint32_t>(Trophy<CreateContext>("sceNpTrophyCreateContext")(nullptr, 1, 0, 0)), kNullOutput);
    EXPECT_EQ(static_cast<uint32_t>(Trophy<CreateHandle>("sceNpTrophyCreateHandle")(nullptr)), kNullOutput);
    int32_t handle = 0;
    EXPECT_EQ(Trophy<CreateHandle>("sceNpTrophyCreateHandle")(&handle), 0);
    EXPECT_GT(handle, context);
    EXPECT_FALSE(Exists(Path("user/trophies.log")));
}

TEST_F(Trophies, TheEarliestTimeBetweenStateFileAndLogWins) {
    WriteFile(Path("user/trophies/1.txt"), "5 100\n"
                                           "7 30 9\n"   // a third item: skipped
                                           "8 0\n"      // time not positive
                                           "128 40\n"   // id out of range
                                           "-1 40\n"
                                           "9 abc\n"
                                           "  10\t60  \r\n"
                                           "11 " + std::string(130, '7') + "\n" // longer than 127
                                           "12 70\n12 65\n");
    // "3 1" looks like a valid line but has no newline, so its time may be the start of a longer
    // number. It is ignored, and trophy 3 stays locked.
    WriteFile(Path("user/trophies.log"), "5 50\n10 90\n3 1"); // the last line cut short
    const int32_t context = Context(0); // user ids below 2 are user 1
    // Trophy 5 has 100 in the state file and 50 in the log, so the log wins; trophy 10 has 60 and
    // 90, so the state file wins. Trophy 12 is in the state file twice, and the smaller time, 65,
    // counts. A time of 0 means not earned.
    const struct {
        int id;
        int64_t time;
    } expected[] = {{5, 50}, {7, 0}, {8, 0}, {9, 0}, {10, 60}, {11, 0}, {12, 65}, {0, 0}, {3, 0}};
    // Capturing starts after the context was made and still catches both messages: the files are
    // read at the first question about a trophy. Nine questions give one message per file, so they
    // are read once.
    testing::internal::CaptureStdout();
    for (const auto& e : expected) {
        EXPECT_EQ(runtime_trophy_time(context, e.id), e.time) << e.id;
    }
    // Each damaged file is named once, when it is read.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: damaged trophy file " + Path("user/trophies/1.txt") +
                  ": 6 line(s) not \"id time\" ignored (the first is line 2); 4 line(s) kept\n"
                  "Runtime: damaged trophy file " +
                  Path("user/trophies.log") + ": 1 line(s) not \"id time\" ignored (the first is line 3); 2 line(s) kept\n");
    // 128 trophies in four 32-bit words: trophy n is bit n % 32 of word n / 32. The return value
    // is the number of bits set, here for 5, 10 and 12.
    uint32_t flags[4];
    EXPECT_EQ(runtime_trophy_flags(context, flags), 3u);
    EXPECT_EQ(flags[0], (1u << 5) | (1u << 10) | (1u << 12));
    EXPECT_EQ(flags[1] | flags[2] | flags[3], 0u);

    // The game reads the same mask as 16 bytes, bit n for trophy n, and the number of trophies.
    const std::string name = std::string(kq::Nid("sceNpTrophyGetTrophyUnlockState").data()) + "#A#A";
    const auto unlock_state =
        reinterpret_cast<int32_t (*)(int32_t, int32_t, uint8_t*, uint32_t*)>(runtime_tq_resolve(name.c_str()));
    ASSERT_NE(unlock_state, nullptr);
    // One byte more than the mask, to show that exactly 16 are written.
    uint8_t mask[17];
    std::memset(mask, 0xEE, sizeof(mask));
    uint32_t count = 0;
    EXPECT_EQ(unlock_state(context, 1, mask, &count), 0);
    EXPECT_EQ(count, 128u);
    // Trophy n is bit n % 8 of byte n / 8: 5 falls in byte 0, while 10 and 12 are bits 2 and 4 of
    // byte 1.
    const uint8_t expected_mask[16] = {1u << 5, (1u << 2) | (1u << 4)};
    EXPECT_EQ(std::memcmp(mask, expected_mask, 16), 0);
    EXPECT_EQ(mask[16], 0xEE);
    EXPECT_EQ(unlock_state(context, 1, nullptr, nullptr), 0);

    // Another user never reads the log.
    const int32_t other = Context(2);
    // The log holds earned trophies, but they belong to user 1; user 2 has no state file and so
    // starts with none.
    EXPECT_EQ(runtime_trophy_flags(other, flags), 0u);

    // The variable takes effect at the next question, without a reset: trophies already loaded are
    // then reported as not earned.
    setenv("KQ_TQ_TROPHY_STATE", "0", 1);
    EXPECT_EQ(runtime_trophy_time(context, 5), 0);
    EXPECT_EQ(runtime_trophy_flags(context, flags), 0u);
    EXPECT_EQ(flags[0], 0u);
}

TEST_F(Trophies, TrophyInfoRecords) {
    auto info = Trophy<TrophyInfo>("sceNpTrophyGetTrophyInfo");
    const int32_t context = Context(1);
    // An earn answers 0 for a new trophy, 1 for one already earned and -1 for an id out of range.
    EXPECT_EQ(runtime_trophy_earn(context, 4, 1), 0);
    EXPECT_EQ(runtime_trophy_earn(context, 6, 0), 0); // below 2 counts as 1
    // The later time 500 is dropped: the file below still has 1 for trophy 4.
    EXPECT_EQ(runtime_trophy_earn(context, 4, 500), 1);
    EXPECT_EQ(runtime_trophy_earn(context, 128, 500), -1);
    EXPECT_EQ(ReadFile(Path("user/trophies/1.txt")), "4 1\n6 1\n");

    TrophyData data;
    // The pattern makes a field that was not written stand out; the size is set after it, as the
    // game would do.
    std::memset(&data, 0xAB, sizeof data);
    data.size = sizeof data;
    uint8_t details[64];
    std::memset(details, 0xAB, sizeof details);
    // The 8-byte size field plus the 4-byte id: the shortest details record that holds the whole
    // id. Byte 12 is the first that must keep the pattern.
    const uint64_t details_size = 12;
    std::memcpy(details, &details_size, 8);
    ASSERT_EQ(info(context, 1, 4, details, &data), 0);
    EXPECT_EQ(data.size, sizeof data);
    EXPECT_EQ(data.id, 4);
    EXPECT_EQ(data.unlocked, 1);
    EXPECT_EQ(data.reserved[0] | data.reserved[1] | data.reserved[2], 0);
    // Earned at Unix second 1, so 62,135,596,800 + 1 seconds, in microseconds.
    EXPECT_EQ(data.timestamp, 62'135'596'801'000'000ull);
    int32_t details_id = 0;
    std::memcpy(&details_id, details + 8, 4);
    EXPECT_EQ(details_id, 4);
    EXPECT_EQ(details[12], 0xAB); // past the record's size: untouched

    // The same record is used again without clearing, so the zeros have to overwrite the flag and
    // time left from trophy 4. The details record may be null.
    ASSERT_EQ(info(context, 1, 5, nullptr, &data), 0);
    EXPECT_EQ(data.id, 5);
    EXPECT_EQ(data.unlocked, 0);
    EXPECT_EQ(data.timestamp, 0u);

    // Records whose size lies outside 9 to 4095 are left alone (a data record of 24 bytes or more
    // still gets its fields); so are game-info records.
    const struct {
        uint64_t size;
        bool zeroed;
    } sizes[] = {{8, false}, {9, true}, {4095, true}, {4096, false}};
    for (const auto& s : sizes) {
        // The buffer is longer than every size tried, so a write past the declared size would be
        // seen and not land outside it.
        std::vector<uint8_t> record(4200, 0xAB);
        std::memcpy(record.data(), &s.size, 8);
        ASSERT_EQ(Trophy<GameInfo>("sceNpTrophyGetGameInfo")(context, 1, record.data(), nullptr), 0);
        // Byte 8 is the first after the size field, so 9 is the smallest size that covers a byte
        // to clear. The checks below find the last byte inside the size cleared and the first one
        // past it untouched.
        EXPECT_EQ(record[8] == 0, s.zeroed) << s.size;
        EXPECT_EQ(record[s.size < 4200 ? s.size : 4199], 0xAB) << s.size;
        if (s.zeroed) {
            EXPECT_EQ(record[s.size - 1], 0) << s.size;
        }
    }
}

// The list in the variable holds an id out of range, 200, which is passed over while the ones
// around it are shown. The cards are for looking at only: nothing is earned, saved or logged.
TEST_F(Trophies, TestCardsAtTheFirstContextOnly) {
    setenv("KQ_TROPHY_TEST", "1,200,2", 1);
    const size_t before = KqOverlay::TrophyCardsShown().size();
    Context(1);
    EXPECT_EQ(CardsSince(before), (std::vector<int>{1, 2}));
    Context(1);
    // The same two cards as before: the second context added none.
    EXPECT_EQ(CardsSince(before), (std::vector<int>{1, 2}));
    EXPECT_FALSE(Exists(Path("user/trophies")));
    EXPECT_FALSE(Exists(Path("user/trophies.log")));
}

TEST_F(Trophies, AFifthUserTakesSlotZeroAndItsOwnFiles) {
    for (int user = 2; user <= 6; ++user) {
        // Each user's file holds the trophy with the user's own number, so the answer to a
        // question shows whose file was loaded.
        WriteFile(Path("user/trophies/" + std::to_string(user) + ".txt"), std::to_string(user) + " 100\n");
    }
    int32_t contexts[7] = {};
    for (int user = 2; user <= 5; ++user) {
        // Users 2 to 5 fill slots 0 to 3 in this order; the question about a time makes sure that
        // each one's file has been read.
        contexts[user] = Context(user);
        EXPECT_EQ(runtime_trophy_time(contexts[user], user), 100) << user;
    }
    // Loaded users are served from memory: a changed file is not read again...
    WriteFile(Path("user/trophies/2.txt"), "2 40\n");
    EXPECT_EQ(runtime_trophy_time(contexts[2], 2), 100);
    // ...until a fifth user takes over slot 0, which held user 2.
    contexts[6] = Context(6);
    EXPECT_EQ(runtime_trophy_time(contexts[6], 6), 100);
    // Trophy 2 was earned by the slot's former user and must not show for user 6. User 3, in
    // another slot, keeps its state.
    EXPECT_EQ(runtime_trophy_time(contexts[6], 2), 0);
    EXPECT_EQ(runtime_trophy_time(contexts[3], 3), 100);
    // The context of user 2 stays valid after its slot was taken. The question loads the user's
    // file anew, which now says 40, and nothing of user 6 may remain in the answer.
    EXPECT_EQ(runtime_trophy_time(contexts[2], 2), 40);
    EXPECT_EQ(runtime_trophy_time(contexts[2], 6), 0);
}

TEST_F(Trophies, TheCardCarriesNameGradeAndIconFromThePackage) {
    std::string png = "\x89PNG\r\n\x1a\n";
    // The bytes include zeros, the first at i = 0, so an icon handled as zero-terminated text
    // would come out too short.
    for (int i = 0; i < 300; ++i) {
        png += static_cast<char>(i * 7);
    }
    // Each line is id, grade and name with tabs between. The first line for the id counts, the
    // carriage return is dropped, and the grade is cut to 15 characters: "Gold and then s".
    WriteFile(Path("user/trophy-names.txt"), "2\tSilver\tNot this one\n"
                                             "3\tGold and then some more\tThe Long Night\r\n"
                                             "3\tBronze\tA later line\n");
    const std::string package = Package({{"TROPCONF.SFM", "<trophyconf/>"},
                                         {"TROP000.PNG", "zero"},
                                         {"TROP003.PNG", png},
                                         {"TROP004.PNG", "four", 0, 0x100000000ull | 96}, // low 32 bits
                                         {"TROP005.PNG", "five", 0x800000},
                                         {"TROP006.PNG", "", 0},
                                         {"TROP007.PNG", "seven", 0, 1u << 30}});
    // Written before the unlock, which is what looks for the icon. The path lies under the game
    // folder set up by the fixture.
    WriteFile(Path("game/sce_sys/trophy/trophy00.trp"), package);

    auto unlock = Trophy<Unlock>("sceNpTrophyUnlockTrophy");
    const int32_t context = Context(1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(unlock(context, 1, 3, nullptr), 0);
    testing::internal::GetCapturedStdout();
    KqOverlay::TrophyCardRecord card = KqOverlay::LastTrophyCard();
    EXPECT_EQ(card.id, 3);
    EXPECT_EQ(card.grade, "Gold and then s");
    EXPECT_EQ(card.name, "The Long Night");
    EXPECT_EQ(std::string(card.icon.begin(), card.icon.end()), png);

    // Entry 4's offset has high bits set: only the low 32 bits count, pointing at the header.
    // Entries 5 (too large), 6 (empty) and 7 (past the file's end) give no icon.
    const struct {
        int id;
        // For trophy 4 the low 32 bits of 0x100000060 give offset 96, where the first table entry
        // begins, so its icon is the four bytes "TROP". Trophy 9 has no entry at all. The names
        // are empty because the names file lists only 2 and 3.
        std::string icon;
    } cases[] = {{4, package.substr(96, 4)}, {5, ""}, {6, ""}, {7, ""}, {9, ""}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(unlock(context, 1, c.id, nullptr), 0);
        testing::internal::GetCapturedStdout();
        card = KqOverlay::LastTrophyCard();
        EXPECT_EQ(card.id, c.id);
        EXPECT_EQ(card.name, "") << c.id;
        EXPECT_EQ(std::string(card.icon.begin(), card.icon.end()), c.icon) << c.id;
    }
}

// Whatever is wrong with the package, the unlock still succeeds and its card is still shown, only
// without a picture.
TEST_F(Trophies, ABrokenPackageLeavesTheCardWithoutIcon) {
    const std::string good = Package({{"TROP001.PNG", "icon"}});
    // Takes the text by value, so `good` stays whole for the next case. The fields are big-endian,
    // so bytes 19 and 23 are the low bytes of the entry count and the entry size. 47 and 65 lie
    // just outside the accepted 48 to 64, and byte 11 of the entry ends the name "TROP001.PNG".
    auto with = [](std::string text, size_t at, char byte) {
        text[at] = byte;
        return text;
    };
    const struct {
        const char* what;
        std::string package;
    } cases[] = {
        {"good", good},
        {"magic", with(good, 2, 'X')},
        {"no entries", with(good, 19, 0)},
        {"entry size 47", with(good, 23, 47)},
        {"entry size 65", with(good, 23, 65)},
        {"header cut", good.substr(0, 95)},
        {"table cut", good.substr(0, 96 + 40)},
        {"icon cut", good.substr(0, good.size() - 1)},
        {"name not terminated", with(good, 96 + 11, 'X')},
    };
    auto unlock = Trophy<Unlock>("sceNpTrophyUnlockTrophy");
    const int32_t context = Context(1);
    int id = 1;
    for (const auto& c : cases) {
        WriteFile(Path("game/sce_sys/trophy/trophy00.trp"), c.package);
        // The card is for trophy 1 each time: the state is forgotten between cases.
        runtime_services_reset_for_test(nullptr, nullptr);
        runtime_trophies_reset_for_test();
        (void)std::system(("rm -rf '" + Path("user") + "/trophies' '" + Path("user") + "/trophies.log'").c_str());
        testing::internal::CaptureStdout();
        ASSERT_EQ(unlock(context, 1, id, nullptr), 0) << c.what;
        testing::internal::GetCapturedStdout();
        const KqOverlay::TrophyCardRecord card = KqOverlay::LastTrophyCard();
        EXPECT_EQ(card.id, id);
        // The good package comes first, so an icon kept from an earlier card would show up in the
        // cases after it.
        EXPECT_EQ(std::string(card.icon.begin(), card.icon.end()), c.what == std::string("good") ? "icon" : "")
            << c.what;
    }
}

// The old state file stays whole whenever a write is cut short, and a copy left behind by a killed
// run does not stop later saves.
TEST_F(Trophies, AProcessKilledWhileWritingLeavesTheStateFileWhole) {
    KQ_SKIP_UNDER_TSAN("the child of a fork runs the runtime's code");
    const std::string folder = Path("user/trophies");
    // A fixed seed repeats the same delays in every run; where in the child's work a kill lands
    // still depends on the machine.
    std::mt19937 rng(12345);
    int kills_mid_run = 0;
    for (int round = 0; round < 12; ++round) {
        (void)std::system(("rm -rf '" + folder + "'").c_str());
        // Without this the child would inherit a copy of any output still waiting in the buffers
        // and could print it a second time.
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Users 2 to 40 earn every trophy in turn, each earn rewriting the user's whole file.
            for (int32_t user = 2; user <= 40; ++user) {
                runtime_trophy_context(user, user);
                for (int32_t id = 0; id < 128; ++id) {
                    // The time follows from the id, so the parent can foretell each line: trophy 3
                    // must read "3 1003".
                    runtime_trophy_earn(user, id, 1000 + id);
                }
            }
            // Leaves without running the test framework's exit code or flushing inherited buffers,
            // which belong to the parent.
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Counts only rounds in which the signal ended the child, not those in which it had
        // finished by itself. The check after the loop demands at least one, or the test would
        // have shown nothing.
        kills_mid_run += WIFSIGNALED(status) ? 1 : 0;

        for (int32_t user = 2; user <= 40; ++user) {
            const std::string path = folder + "/" + std::to_string(user) + ".txt";
            // The child had not yet saved anything for this user when it was killed.
            if (!Exists(path)) {
                continue;
            }
            const std::string text = ReadFile(path);
            ASSERT_FALSE(text.empty()) << path;
            ASSERT_EQ(text.back(), '\n') << path;
            const std::vector<std::string> lines = Lines(text);
            for (size_t id = 0; id < lines.size(); ++id) {
                ASSERT_EQ(lines[id], std::to_string(id) + " " + std::to_string(1000 + id)) << path;
            }
        }
    }
    EXPECT_GT(kills_mid_run, 0);

    // A stale copy with other content: the next save goes through it.
    runtime_services_reset_for_test(nullptr, nullptr);
    runtime_trophies_reset_for_test();
    WriteFile(folder + "/1.txt", "1 10\n");
    // Longer than the new state, so that its tail would show in the result if the copy were only
    // written over from the start.
    WriteFile(folder + "/1.txt.new", "garbage that is longer than the state\n");
    const int32_t context = Context(1);
    EXPECT_EQ(runtime_trophy_earn(context, 2, 20), 0);
    EXPECT_EQ(ReadFile(folder + "/1.txt"), "1 10\n2 20\n");
    EXPECT_FALSE(Exists(folder + "/1.txt.new"));
}

// Each write holds the whole state: unlocks racing on several threads all reach the file and the log.
TEST_F(Trophies, UnlocksFromManyThreadsAllReachTheStateFile) {
    auto unlock = Trophy<Unlock>("sceNpTrophyUnlockTrophy");
    const int32_t context = Context(1);
    constexpr int kThreads = 8;
    std::atomic<int> failures{0};
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes t, t + 8, t + 16 and so on: 16 ids each, 128 in all and none twice.
            // Every unlock must therefore answer 0, and any repeat would be a failure.
            for (int id = t; id < 128; id += kThreads) {
                failures.fetch_add(unlock(context, 1, id, nullptr) != 0 ? 1 : 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures.load(), 0);
    uint32_t flags[4];
    EXPECT_EQ(runtime_trophy_flags(context, flags), 128u);
    // The file is in id order whichever thread came first. The log grows in the order of the
    // unlocks, so only its number of lines is checked.
    const std::vector<std::string> lines = Lines(ReadFile(Path("user/trophies/1.txt")));
    ASSERT_EQ(lines.size(), 128u);
    for (size_t id = 0; id < lines.size(); ++id) {
        EXPECT_EQ(lines[id].substr(0, lines[id].find(' ')), std::to_string(id));
    }
    EXPECT_EQ(Lines(ReadFile(Path("user/trophies.log"))).size(), 128u);
}

// Copies a run killed while saving left behind go at the next load, whoever's they are.
TEST_F(Trophies, CopiesLeftByAKilledSaveAreRemovedAtTheNextLoad) {
    WriteFile(Path("user/trophies/1.txt"), "4 40\n");
    for (const char* name : {"1.txt.new", "2.txt.new"}) {
        WriteFile(Path("user/trophies/") + name, "4 40\n5 ");
    }
    // Ends like a copy but has no user number as its name, so the clean-up must leave it alone.
    WriteFile(Path("user/trophies/notes.new"), "not a copy of ours");
    const int32_t context = Context(1);
    testing::internal::CaptureStdout();
    // The first question loads user 1 and clears the folder on the way, including the copy of user
    // 2, who has not been loaded.
    EXPECT_EQ(runtime_trophy_time(context, 4), 40);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* name : {"1.txt.new", "2.txt.new"}) {
        EXPECT_FALSE(Exists(Path("user/trophies/") + name)) << name;
        EXPECT_NE(out.find("Runtime: removed " + Path("user/trophies/") + name +
                           " (a trophy save interrupted earlier; the state it would have replaced is intact)\n"),
                  std::string::npos)
            << out;
    }
    EXPECT_TRUE(Exists(Path("user/trophies/notes.new")));
}

// A log line that cannot be appended is named with the reason and leaves the log as it was.
TEST_F(Trophies, ALogLineThatCannotBeWrittenIsNamedAndTheLogKept) {
    WriteFile(Path("user/trophies.log"), "1 10\n");
    const int32_t context = Context(1);
    runtime_file_fault_arm(5, ENOSPC); // the state's write, flush, rename, folder flush, then the log
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Trophy<Unlock>("sceNpTrophyUnlockTrophy")(context, 1, 2, nullptr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> calls = runtime_file_fault_disarm();
    // Makes sure the fault hit the intended call: if saving the state took one step more or fewer,
    // the fifth call would not be the log's write.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[4], "write " + Path("user/trophies.log"));
    EXPECT_EQ(err, "Runtime: trophy 2 could not be added to " + Path("user/trophies.log") + " (" +
                       std::strerror(ENOSPC) + ")\n");
    EXPECT_EQ(ReadFile(Path("user/trophies.log")), "1 10\n");
    // Trophy 1 was known only from the log. The save writes the whole merged state, so the file
    // now has it beside trophy 2.
    EXPECT_EQ(Lines(ReadFile(Path("user/trophies/1.txt"))).size(), 2u);
}

TEST_F(Trophies, AnUnwritableStateFileIsReportedAndTheTrophyStaysEarned) {
    // With a plain file in the folder's place no path below it can be opened, which gives ENOTDIR
    // in the message.
    WriteFile(Path("user/trophies"), "a file where the folder should be");
    const int32_t context = Context(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_trophy_earn(context, 9, 900), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Runtime: trophy 9 could not be saved to " + Path("user/trophies/1.txt") + " (" +
                       std::strerror(ENOTDIR) + ")\n");
    // The state in memory decides for the rest of the run: the trophy counts as earned at 900, and
    // the second earn is a repeat although nothing reached the disk.
    EXPECT_EQ(runtime_trophy_time(context, 9), 900);
    EXPECT_EQ(runtime_trophy_earn(context, 9, 901), 1);
}

} // namespace trophy_test
