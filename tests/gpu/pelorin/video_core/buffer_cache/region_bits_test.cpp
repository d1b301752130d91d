/*
 * Checks the page bitmaps of one region at two levels. Byte ranges go through GetBounds, and the
 * resulting bounds through IterateWords, whose (word, mask) pairs are compared with hand-written
 * tables and then with page arithmetic done independently. RegionBits is driven through Fill,
 * SetBits and ClearBits, and after these changes its two summaries are recomputed from the words,
 * so a summary that drifts from its words fails at the step that caused it.
 */
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/region_definitions.h"

namespace {

using namespace VideoCore;

constexpr u64 kAll = ~u64{0};

// Both ends of the bounds are inclusive, and pages are numbered across the region, not within
// their word: page 64 is bit 0 of word 1. An empty word list stands for the whole region.
struct BoundsCase {
    const char* name;
    u64 offset;
    u64 size;
    Bounds bounds;
    // (word, mask) calls expected from the word iteration
    std::vector<std::pair<u64, u64>> words;
};

// The straddling case covers bytes 0x1800 to 0x27FF, so pages 1 and 2, mask 0b110.
TEST(RegionWords, BoundsMasksAndWordIterationMatchThePagesTouched) {
    const std::vector<BoundsCase> cases = {
        {"one byte", 0x1000, 1, {0, 1, 0, 1}, {{0, u64{1} << 1}}},
        {"straddling two pages", 0x1800, 0x1000, {0, 1, 0, 2}, {{0, 0b110}}},
        {"a whole word", 0, BYTES_PER_WORD, {0, 0, 0, 63}, {{0, kAll}}},
        {"the last page of a word and the first of the next", 63 * BYTES_PER_PAGE, 2 * BYTES_PER_PAGE,
         {0, 63, 1, 64}, {{0, u64{1} << 63}, {1, 1}}},
        {"an interior word is whole", BYTES_PER_WORD - BYTES_PER_PAGE, BYTES_PER_WORD + 2 * BYTES_PER_PAGE,
         {0, 63, 2, 128}, {{0, u64{1} << 63}, {1, kAll}, {2, 1}}},
        {"the region's last page", HIGHER_PAGE_SIZE - 1, 1, {63, 4095, 63, 4095}, {{63, u64{1} << 63}}},
        {"the whole region", 0, HIGHER_PAGE_SIZE, {0, 0, 63, 4095}, {}},
    };
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bounds b = GetBounds(c.offset, c.size);
        EXPECT_EQ(std::tie(b.start_word, b.start_page, b.end_word, b.end_page),
                  std::tie(c.bounds.start_word, c.bounds.start_page, c.bounds.end_word, c.bounds.end_page));
        std::vector<std::pair<u64, u64>> words;
        IterateWords(b, [&](u64 word, u64 mask) { words.emplace_back(word, mask); });
        if (c.words.empty()) { // whole region: every word, all ones
            ASSERT_EQ(words.size(), NUM_REGION_WORDS);
            for (u64 w = 0; w < NUM_REGION_WORDS; ++w) {
                EXPECT_EQ(words[w], (std::pair<u64, u64>{w, kAll}));
            }
        } else {
            EXPECT_EQ(words, c.words);
        }
        // Oracle: the masks name exactly the pages the byte range touches.
        u64 pages = 0;
        // Each named page must overlap the byte range, and the number of pages must equal the
        // range's own count. Together they rule out both a stray page and a missed one.
        for (const auto& [word, mask] : words) {
            for (u64 bit = 0; bit < PAGES_PER_WORD; ++bit) {
                if ((mask >> bit) & 1) {
                    const u64 page = word * PAGES_PER_WORD + bit;
                    EXPECT_GE((page + 1) * BYTES_PER_PAGE, c.offset + 1);
                    EXPECT_LT(page * BYTES_PER_PAGE, c.offset + c.size);
                    ++pages;
                }
            }
        }
        // The last byte is offset + size - 1, so a range ending on a page boundary doesn't count
        // the next page. For 0x1800 and 0x1000 that is 2 - 1 + 1 = 2.
        EXPECT_EQ(pages, (c.offset + c.size - 1) / BYTES_PER_PAGE - c.offset / BYTES_PER_PAGE + 1);
    }
}

// A partly filled word has its bit in both summaries, an empty one only in the clear summary, a
// full one only in the set summary.
void ExpectSummariesMatchWords(const RegionBits& bits) {
    u64 set = 0;
    u64 clear = 0;
    for (u64 w = 0; w < NUM_REGION_WORDS; ++w) {
        set |= u64{bits[w] != 0} << w;
        clear |= u64{bits[w] != kAll} << w;
    }
    ASSERT_EQ(bits.SetSummary(), set);
    ASSERT_EQ(bits.ClearSummary(), clear);
}

TEST(RegionBits, FillSetsWordsPagesAndSummaries) {
    RegionBits bits;
    ExpectSummariesMatchWords(bits);
    EXPECT_EQ(bits.SetSummary(), 0u);
    EXPECT_FALSE(bits.GetPage(NUM_REGION_PAGES - 1));
    bits.Fill(true);
    ExpectSummariesMatchWords(bits);
    EXPECT_EQ(bits.ClearSummary(), 0u);
    EXPECT_TRUE(bits.GetPage(0));
    EXPECT_TRUE(bits.GetPage(NUM_REGION_PAGES - 1));
    bits.Fill(false);
    ExpectSummariesMatchWords(bits);
}

TEST(RegionBits, EveryWordWriteKeepsBothSummaries) {
    struct Step {
        const char* name;
        bool set;
        u64 word;
        u64 mask;
    };
    // Walks one word through zero, partial and full, and back.
    const std::vector<Step> steps = {
        {"partial", true, 5, 0b1010},       {"full", true, 5, kAll},        {"partial again", false, 5, 1},
        {"empty", false, 5, kAll},          {"last word full", true, 63, kAll}, {"first word top bit", true, 0, u64{1} << 63},
        {"clearing nothing", false, 7, kAll}, {"setting nothing", true, 8, 0},
    };
    RegionBits bits;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const u64 before = bits[s.word];
        s.set ? bits.SetBits(s.word, s.mask) : bits.ClearBits(s.word, s.mask);
        EXPECT_EQ(bits[s.word], s.set ? before | s.mask : before & ~s.mask);
        ExpectSummariesMatchWords(bits);
    }
    // Word 5 ended empty, word 63 full, and page 63 is the top bit of word 0.
    EXPECT_FALSE(bits.GetPage(5 * 64));
    EXPECT_TRUE(bits.GetPage(63 * 64 + 17));
    EXPECT_TRUE(bits.GetPage(63));

    std::mt19937_64 rng{54};
    for (int i = 0; i < 20000; ++i) {
        const u64 word = rng() % NUM_REGION_WORDS;
        // Every third mask is full, so words keep reaching all ones or zero, where a summary bit
        // flips; the AND of two draws sets about a quarter of the bits.
        const u64 mask = (i % 3 == 0) ? kAll : rng() & rng();
        (rng() & 1) ? bits.SetBits(word, mask) : bits.ClearBits(word, mask);
        ExpectSummariesMatchWords(bits);
        // A failed ASSERT returns only from the helper, so the loop has to stop itself.
        if (HasFatalFailure()) {
            FAIL() << "at step " << i;
        }
    }
}

} // namespace
