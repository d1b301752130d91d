// libSceNpCommon's identities, checks, clock and version text, with glibc as the oracle where it
// has one; and the export table as the game binds it.
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_common.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace np_identity_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpCommon;

// The cast is needed because the value does not fit a signed 32-bit integer. As an s32 it is
// negative, which is how the library's s32 results compare equal to it.
constexpr s32 kInvalid = static_cast<s32>(0x80550003);
// Both equality checks return this one code whichever id sorts first. The order itself comes only
// from sceNpCmpNpIdInOrder, through its out parameter.
constexpr s32 kDiffer = static_cast<s32>(0x80550609);

// strncmp promises only the sign of its result, not its size, so it is reduced to -1, 0 or 1
// before it is compared or converted.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

// An id of up to 16 random characters, then bytes that follow the first NUL (which no comparison
// may read), and random terminator and padding.
OrbisNpId RandomId(std::mt19937& rng) {
    OrbisNpId id;
    // Every byte of the object is made random first, so whatever the later steps leave alone
    // (terminator, padding, characters after the NUL) stays random and would expose a comparison
    // that reads it.
    for (std::size_t i = 0; i < sizeof(id); ++i) {
        reinterpret_cast<std::uint8_t*>(&id)[i] = static_cast<std::uint8_t>(rng());
    }
    // The range is 0..16. A length of 16 leaves no NUL inside data, and the random terminator byte
    // then follows directly.
    const int length = static_cast<int>(rng() % 17);
    // A small alphabet, so that equal prefixes and equal ids are common.
    for (int i = 0; i < length; ++i) {
        // The index runs 0..5, so the literal's own NUL is never picked. The bytes 0x80 and 0xff
        // are there because they sort above the letters as unsigned chars but below them as signed
        // ones.
        id.handle.data[i] = "abAB\x80\xff"[rng() % 6];
    }
    // At length 16 there is no room for a NUL, and writing one would land past the end of data.
    if (length < 16) {
        id.handle.data[length] = '\0';
    }
    // The comparisons do count opt and reserved, so they start at zero. Left random, they would
    // make two ids with the same characters almost never equal.
    std::memset(id.opt, 0, sizeof(id.opt));
    std::memset(id.reserved, 0, sizeof(id.reserved));
    return id;
}

// A copy of `id` that keeps its characters and differs in what the caller asks for.
OrbisNpId Variant(const OrbisNpId& id, std::mt19937& rng) {
    OrbisNpId v = id;
    // Each of the six outcomes is equally likely. Cases 0 to 2 must still compare equal to the
    // source, 3 and 4 must differ in the tail alone, and the remaining value, 5, falls to the
    // default.
    switch (rng() % 6) {
    case 0: // the same characters
        break;
    case 1: // a different terminator and padding
        v.handle.term = static_cast<char>(rng());
        v.handle.dummy[rng() % 3] = static_cast<char>(rng());
        break;
    case 2: // different bytes after the first NUL
        // With a NUL at index 5 this rewrites 6..15. With no NUL strnlen gives 16, the loop would
        // start at 17, and nothing is changed.
        for (std::size_t i = strnlen(v.handle.data, 16) + 1; i < 16; ++i) {
            v.handle.data[i] = static_cast<char>(rng());
        }
        break;
    case 3:
        // The new value is 1..255 and never 0. Since RandomId left this byte at zero, the variant
        // is certain to differ.
        v.opt[rng() % 8] = static_cast<std::uint8_t>(1 + rng() % 255);
        break;
    case 4:
        v.reserved[rng() % 8] = static_cast<std::uint8_t>(1 + rng() % 255);
        break;
    default: // another id altogether
        // A generator of its own takes just one draw from rng, however many RandomId uses. The new
        // id can still equal the old one by chance, so the test works out the expected order
        // instead of assuming a difference.
        std::mt19937 other{static_cast<unsigned>(rng())};
        v = RandomId(other);
        break;
    }
    return v;
}

TEST(NpIdentities, ComparisonsAgreeWithStrncmpOverSixteenCharactersAndCountOptAndReserved) {
    std::mt19937 rng{120};
    int equal = 0, differ = 0;
    for (int n = 0; n < 20000; ++n) {
        const OrbisNpId a = RandomId(rng);
        const OrbisNpId b = Variant(a, rng);
        // strncmp stops at the first NUL or after 16 characters and compares as unsigned char, so
        // it ignores exactly the bytes that RandomId and Variant scramble.
        const int name_order = Sign(std::strncmp(a.handle.data, b.handle.data, 16));
        // The bytes at 20..35 (opt, then reserved) as unsigned bytes, first difference first.
        const std::vector<std::uint8_t> tail_a(a.opt, a.opt + 16), tail_b(b.opt, b.opt + 16);
        // Vectors compare lexicographically, so a tail of 01 ff sorts before 02 00: the first
        // differing byte decides and later ones do not matter.
        const int tail_order = tail_a < tail_b ? -1 : tail_b < tail_a ? 1 : 0;
        // The tail only breaks ties: a smaller name sorts first even when its opt bytes are
        // larger.
        const int order = name_order != 0 ? name_order : tail_order;
        SCOPED_TRACE(std::string(a.handle.data, strnlen(a.handle.data, 16)) + " vs " +
                     std::string(b.handle.data, strnlen(b.handle.data, 16)));

        EXPECT_EQ(sceNpCmpOnlineId(&a.handle, &b.handle), name_order == 0 ? 0 : kDiffer);
        EXPECT_EQ(sceNpCmpNpId(&a, &b), order == 0 ? 0 : kDiffer);
        // The filler is none of the three values the call may store (0, 1, 0xFFFFFFFF), so a
        // result that was never written fails the check below.
        u32 out = 0x5A5A5A5A;
        // The return value is 0 for ids that differ too, since it reports only that the comparison
        // took place.
        ASSERT_EQ(sceNpCmpNpIdInOrder(&a, &b, &out), 0);
        EXPECT_EQ(out, order < 0 ? 0xFFFFFFFFu : static_cast<u32>(order));
        (order == 0 ? equal : differ)++;
    }
    // About half of the 20000 pairs should fall on each side, so these floors only catch a
    // generator that has stopped producing one kind.
    EXPECT_GT(equal, 2000);
    EXPECT_GT(differ, 2000);
}

TEST(NpIdentities, TermAndDummyAreIgnoredWhileOneReservedByteCounts) {
    OrbisNpId a{}, b{};
    std::memcpy(a.handle.data, "SixteenCharsLong", 16); // no NUL within the 16
    b = a;
    // With all 16 characters in use, a comparison that ran on to look for a NUL would meet 'x' in
    // one id and 0 in the other.
    b.handle.term = 'x';
    b.handle.dummy[2] = 7;
    EXPECT_EQ(sceNpCmpNpId(&a, &b), 0);
    u32 out = 9;
    EXPECT_EQ(sceNpCmpNpIdInOrder(&a, &b, &out), 0);
    EXPECT_EQ(out, 0u);
    // This is the last byte of the tail, so the comparison has to cover reserved to its end. It
    // makes b the larger id: a against b gives -1, stored as 0xFFFFFFFF, and the swapped call
    // gives 1.
    b.reserved[7] = 1;
    EXPECT_EQ(sceNpCmpNpId(&a, &b), kDiffer);
    EXPECT_EQ(sceNpCmpNpIdInOrder(&a, &b, &out), 0);
    EXPECT_EQ(out, 0xFFFFFFFFu);
    EXPECT_EQ(sceNpCmpNpIdInOrder(&b, &a, &out), 0);
    EXPECT_EQ(out, 1u);
}

TEST(NpIdentities, NullPointersAreRefusedAndNothingIsWritten) {
    OrbisNpId a{};
    u32 out = 0x12345678;
    EXPECT_EQ(sceNpCmpNpId(nullptr, &a), kInvalid);
    EXPECT_EQ(sceNpCmpNpId(&a, nullptr), kInvalid);
    EXPECT_EQ(sceNpCmpOnlineId(nullptr, &a.handle), kInvalid);
    EXPECT_EQ(sceNpCmpOnlineId(&a.handle, nullptr), kInvalid);
    EXPECT_EQ(sceNpCmpNpIdInOrder(nullptr, &a, &out), kInvalid);
    EXPECT_EQ(sceNpCmpNpIdInOrder(&a, nullptr, &out), kInvalid);
    // The ids are valid and equal here, so only the missing output pointer can cause the refusal.
    EXPECT_EQ(sceNpCmpNpIdInOrder(&a, &a, nullptr), kInvalid);
    EXPECT_EQ(out, 0x12345678u);
    EXPECT_EQ(sceNpGetPlatformType(nullptr), kInvalid);
    // This function answers 1 or 0 rather than an error code, so a null id simply counts as not
    // valid.
    EXPECT_EQ(sceNpIntIsValidOnlineId(nullptr), 0);
    EXPECT_EQ(sceNpGetSystemClockUsec(nullptr), kInvalid);
    EXPECT_EQ(sceNpGetSdkVersion(nullptr), kInvalid);
}

OrbisNpOnlineId OnlineId(std::string_view text, char term = 0) {
    OrbisNpOnlineId id;
    std::memset(&id, 0, sizeof(id));
    // Text beyond 16 characters is dropped, and exactly 16 leaves no NUL in data. A 17th character
    // reaches the id only through the term argument.
    std::memcpy(id.data, text.data(), std::min<std::size_t>(text.size(), 16));
    id.term = term;
    return id;
}

TEST(NpIdentities, OnlineIdCheckAgreesWithTheCLocaleRuleForLengthsTwoToSeventeen) {
    // isalnum depends on the locale. In the C locale it accepts only ASCII letters and digits, so
    // 0x80 and 0xe9 are refused by the expected rule.
    std::setlocale(LC_ALL, "C");
    // Letters, digits, the two allowed marks and characters that are refused.
    const std::string alphabet = "aZ09_-.  @\x80\xe9";
    std::mt19937 rng{17};
    int valid = 0;
    for (int n = 0; n < 20000; ++n) {
        const std::size_t length = 2 + rng() % 16; // 2..17: the 17th character lands in `term`
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            // Mostly allowed characters, so that long valid ids come up.
            text += rng() % 8 != 0 ? "aZ09_-"[rng() % 6] : alphabet[rng() % alphabet.size()];
        }
        // No character in either alphabet is NUL, so a 17-character text always leaves a nonzero
        // term, which marks the id as too long.
        const OrbisNpOnlineId id = OnlineId(text, length == 17 ? text[16] : '\0');
        bool expected = length >= 3 && length <= 16 && std::isalnum(static_cast<unsigned char>(text[0]));
        for (std::size_t i = 1; i < length && expected; ++i) {
            // isalnum is undefined for negative values other than EOF, and 0x80 or 0xe9 in a
            // signed char would be negative.
            const unsigned char c = static_cast<unsigned char>(text[i]);
            expected = std::isalnum(c) || c == '_' || c == '-';
        }
        EXPECT_EQ(sceNpIntIsValidOnlineId(&id), expected ? 1 : 0) << text;
        valid += expected;
    }
    // By the odds above, roughly a third of the ids are valid, so the floor leaves a wide margin.
    EXPECT_GT(valid, 1000);

    struct Case {
        std::string_view text;
        char term;
        s32 valid;
    };
    // The table pins the edges: two characters are too few, a mark may not come first, 16
    // characters are allowed, and a nonzero term spoils an otherwise good "abc".
    for (const Case& c : {Case{"ab", 0, 0}, Case{"a_b", 0, 1}, Case{"a-1", 0, 1}, Case{"_ab", 0, 0},
                          Case{"-ab", 0, 0}, Case{"abc", 1, 0}, Case{"Player_One-2024x", 0, 1}, Case{"", 0, 0}}) {
        const OrbisNpOnlineId id = OnlineId(c.text, c.term);
        EXPECT_EQ(sceNpIntIsValidOnlineId(&id), c.valid) << c.text << " term " << int(c.term);
    }
}

TEST(NpIdentities, PlatformTagsAndAnUnknownTag) {
    struct Case {
        // Exactly four bytes with no terminator of its own, which is why the failure message below
        // passes the length.
        const char tag[4];
        s32 result;
    };
    // A first byte of 0 gives 0 whatever follows. Otherwise all four bytes must match in the right
    // case, so "ps4x" and "PS4" are errors although they resemble a known tag.
    const Case cases[] = {
        {{'p', 's', '3', 0}, 1},  {{'p', 's', '4', 0}, 3}, {{'p', 's', 'p', '2'}, 2},
        {{0, 's', '4', 0}, 0},    {{0, 'x', 'x', 'x'}, 0}, {{'p', 's', '5', 0}, static_cast<s32>(0x80550004)},
        {{'p', 's', '4', 'x'}, static_cast<s32>(0x80550004)}, {{'P', 'S', '4', 0}, static_cast<s32>(0x80550004)},
    };
    for (const Case& c : cases) {
        OrbisNpId id{};
        std::memset(id.opt, 0x77, sizeof(id.opt)); // bytes 0..3 of opt are not the tag
        std::memcpy(id.opt + 4, c.tag, 4);
        EXPECT_EQ(sceNpGetPlatformType(&id), c.result) << std::string(c.tag, 4);
    }
}

TEST(NpClockAndVersion, TheClockIsTheMonotonicClockInMicroseconds) {
    timespec before{}, after{};
    s64 usec = 0;
    clock_gettime(CLOCK_MONOTONIC, &before);
    ASSERT_EQ(sceNpGetSystemClockUsec(&usec), 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Both sides drop the fraction of a microsecond: 5 s and 1999 ns becomes 5000001. The bounds
    // are inclusive because all three readings may fall in the same microsecond.
    EXPECT_GE(usec, before.tv_sec * 1000000 + before.tv_nsec / 1000);
    EXPECT_LE(usec, after.tv_sec * 1000000 + after.tv_nsec / 1000);
}

TEST(NpClockAndVersion, SdkVersionWritesElevenHundredAndNeverMoreThanEightBytes) {
    char buffer[16];
    std::memset(buffer, 0xA5, sizeof(buffer));
    ASSERT_EQ(sceNpGetSdkVersion(buffer), 0);
    EXPECT_STREQ(buffer, "11.00");
    // The text and its NUL take six bytes. Bytes 6 and 7 may be written or not, but the filler
    // from 8 on must survive.
    for (std::size_t i = 8; i < sizeof(buffer); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(buffer[i]), 0xA5u) << i;
    }
}

// The table the game's imports are bound against, as the library's documentation lists it.
struct ExpectedRow {
    const char* nid;
    const char* name;
};
// The order matters, because the tests match these 27 rows to the registered ones by index.
constexpr ExpectedRow kShared[] = {
    {"i8UmXTSq7N4", "sceNpCmpNpId"},          {"TcwEFnakiSc", "sceNpCmpNpIdInOrder"},
    {"dj+O5aD2a0Q", "sceNpCmpOnlineId"},      {"1a+iY5YUJcI", "sceNpCondDestroy"},
    {"9+m5nRdJ-wQ", "sceNpCalloutInitCtx"},   {"AqJ4xkWsV+I", "sceNpCalloutTermCtx"},
    {"18j+qk6dRwk", "sceNpLwMutexLock"},      {"1CiXI-MyEKs", "sceNpLwMutexInit"},
    {"4zxevggtYrQ", "sceNpLwMutexDestroy"},   {"CQG2oyx1-nM", "sceNpLwMutexUnlock"},
    {"DuslmoqQ+nk", "sceNpMutexTryLock"},     {"EjMsfO3GCIA", "sceNpJoinThread"},
    {"fClnlkZmA6k", "sceNpCalloutStartOnCtx"}, {"fhJ5uKzcn0w", "sceNpCreateThread"},
    {"hkeX9iuCwlI", "sceNpIntIsValidOnlineId"}, {"hp0kVgu5Fxw", "sceNpLwMutexTryLock"},
    {"in19gH7G040", "sceNpCalloutStopOnCtx"}, {"lQ11BpMM4LU", "sceNpMutexDestroy"},
    {"lpr66Gby8dQ", "sceNpCalloutStartOnCtx64"}, {"oZyb9ktuCpA", "sceNpMutexUnlock"},
    {"PVVsRmMkO1g", "sceNpGetSystemClockUsec"}, {"q2tsVO3lM4A", "sceNpCondInit"},
    {"r9Bet+s6fKc", "sceNpMutexLock"},        {"sXVQUIGmk2U", "sceNpGetPlatformType"},
    {"ss2xO9IJxKQ", "sceNpCondTimedwait"},    {"uEwag-0YZPc", "sceNpMutexInit"},
    {"uMJFOA62mVU", "sceNpCondSignal"},
};
constexpr ExpectedRow kSdkVersion = {"Pglk7zFj0DI", "sceNpGetSdkVersion"};

const std::vector<Core::Loader::SymbolRecord>& Registered() {
    static const std::vector<Core::Loader::SymbolRecord> rows = [] {
        Core::Loader::SymbolsResolver sym;
        // The size is taken before RegisterLib runs, so that only the rows this call adds are
        // returned.
        const auto first = sym.Size();
        RegisterLib(&sym);
        return sym.Rows(first);
    }();
    return rows;
}

TEST(NpCommonExports, FiftyFiveRowsInOrderUnderTheirNamesAndNids) {
    const auto& rows = Registered();
    // This must be an ASSERT: the loop below indexes expected, which holds 27 + 27 + 1 = 55
    // entries, by row number.
    ASSERT_EQ(rows.size(), 55u);
    std::vector<std::pair<ExpectedRow, std::string>> expected;
    for (const ExpectedRow& row : kShared) {
        expected.emplace_back(row, "libSceNpCommonCompat");
    }
    for (const ExpectedRow& row : kShared) {
        expected.emplace_back(row, "libSceNpCommon");
    }
    expected.emplace_back(kSdkVersion, "libSceNpCommon");
    const auto compat = NpCommonCompatExports();
    const auto common = NpCommonExports();
    ASSERT_EQ(compat.size() + common.size(), 55u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [want, library] = expected[i];
        SCOPED_TRACE(std::to_string(i) + " " + want.name);
        EXPECT_EQ(rows[i].nid, want.nid);
        EXPECT_EQ(rows[i].library, library);
        EXPECT_EQ(rows[i].module, "libSceNpCommon");
        // The compat table comes first. With its 27 rows, row 26 is its last and row 27 is
        // common[0].
        const auto& table_row = i < compat.size() ? compat[i] : common[i - compat.size()];
        EXPECT_EQ(table_row.name, want.name);
        // The listed NID is the one the name hashes to.
        EXPECT_EQ(std::string_view(kq::ExportNid(want.name).data(), kq::kNidLength), want.nid);
        EXPECT_EQ(rows[i].address, table_row.address);
    }
}

TEST(NpCommonExports, CompatImportsReachTheSameAdapterAndTheVersionIsOnlyInTheMainLibrary) {
    const auto& rows = Registered();
    // Row i of the compat library pairs with row i + 27 of the main one, so row 0 is checked
    // against row 27.
    for (std::size_t i = 0; i < std::size(kShared); ++i) {
        EXPECT_EQ(rows[i].address, rows[i + std::size(kShared)].address) << kShared[i].name;
    }
    const auto version_rows = std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.nid == kSdkVersion.nid; });
    EXPECT_EQ(version_rows, 1);
    EXPECT_EQ(rows.back().nid, kSdkVersion.nid);
    EXPECT_EQ(rows.back().library, "libSceNpCommon");

    // Bound by NID, as the game's imports are, and called the guest's way.
    Core::Loader::SymbolsResolver sym;
    const auto cmp = reinterpret_cast<s32 (*)(const OrbisNpId*, const OrbisNpId*)>(sym.Lookup("i8UmXTSq7N4"));
    // A failed lookup has to end the test here, since the pointer is called below.
    ASSERT_NE(cmp, nullptr);
    OrbisNpId a{}, b{};
    std::memcpy(a.handle.data, "quenrow", 7);
    b = a;
    EXPECT_EQ(cmp(&a, &b), 0);
    b.opt[0] = 1;
    EXPECT_EQ(cmp(&a, &b), kDiffer);
    const auto version = reinterpret_cast<s32 (*)(char*)>(sym.Lookup(kSdkVersion.nid));
    ASSERT_NE(version, nullptr);
    // Eight bytes is the most the version call may write, as the SDK version test establishes.
    char text[8] = {};
    EXPECT_EQ(version(text), 0);
    EXPECT_STREQ(text, "11.00");
}

} // namespace np_identity_test
