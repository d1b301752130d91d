// Per-page bit sets of one 16 MiB tracking region and the page ranges walked over them.
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace VideoCore {

constexpr u64 BYTES_PER_PAGE = 4096;
constexpr u64 PAGES_PER_WORD = 64;
constexpr u64 BYTES_PER_WORD = BYTES_PER_PAGE * PAGES_PER_WORD;
constexpr u64 HIGHER_PAGE_BITS = 24;
constexpr u64 HIGHER_PAGE_SIZE = u64{1} << HIGHER_PAGE_BITS;
constexpr u64 HIGHER_PAGE_MASK = HIGHER_PAGE_SIZE - 1;
constexpr u64 NUM_REGION_WORDS = HIGHER_PAGE_SIZE / BYTES_PER_WORD;
constexpr u64 NUM_REGION_PAGES = HIGHER_PAGE_SIZE / BYTES_PER_PAGE;

/// Which bit set an iteration reads.
enum class Type : u8 { None = 0, CPU = 1, GPU = 2 };

/// What an operation does to the bits of the pages it covers.
enum class StateOp : u8 { None = 0, Set = 1, Clear = 2 };

/// First and last page (inclusive) of a range inside one region: word indices 0 to 63 and page
/// numbers of which only the position inside the word (low 6 bits) is used.
struct Bounds {
    u64 start_word;
    u64 start_page;
    u64 end_word;
    u64 end_page;
};

/// Bounds of [offset, offset + size) in a region; size must not be 0 and the range must not cross
/// the region's end.
constexpr Bounds GetBounds(u64 offset, u64 size) {
    const u64 last = offset + size - 1;
    return {offset / BYTES_PER_WORD, offset / BYTES_PER_PAGE, last / BYTES_PER_WORD, last / BYTES_PER_PAGE};
}

/// The first word's mask (bits from start_page upward) and the last word's (bits up to end_page).
constexpr std::array<u64, 2> GetMasks(const Bounds& bounds) {
    const u64 start_mask = ~u64{0} << (bounds.start_page % PAGES_PER_WORD);
    const u64 end_mask = ~u64{0} >> (PAGES_PER_WORD - 1 - bounds.end_page % PAGES_PER_WORD);
    return {start_mask, end_mask};
}

/// func(word index, mask of the range's pages in that word) for every word the bounds cover, in
/// increasing order; a range inside one word gives one call with both masks combined.
template <typename Func>
constexpr void IterateWords(const Bounds& bounds, Func&& func) {
    const auto [start_mask, end_mask] = GetMasks(bounds);
    if (bounds.start_word == bounds.end_word) {
        func(bounds.start_word, start_mask & end_mask);
        return;
    }
    func(bounds.start_word, start_mask);
    for (u64 word = bounds.start_word + 1; word < bounds.end_word; ++word) {
        func(word, ~u64{0});
    }
    func(bounds.end_word, end_mask);
}

/// One bit per page of a region, with two summaries kept on every word write: bit w of
/// `SetSummary` is set exactly when word w is not zero, bit w of `ClearSummary` exactly when it is
/// not all ones. They let a scan test 64 interior words at once. The owner serialises writers;
/// readers need no lock (every word is a relaxed atomic, a plain move on x86-64), but one without
/// the writers' lock may see a word and its summary bits from different writes.
class alignas(64) RegionBits {
public:
    RegionBits() {
        Fill(false);
    }

    RegionBits(const RegionBits& other) {
        *this = other;
    }

    RegionBits& operator=(const RegionBits& other) {
        for (u64 word = 0; word < NUM_REGION_WORDS; ++word) {
            Store(data[word], other[word]);
        }
        Store(set_summary, other.SetSummary());
        Store(clear_summary, other.ClearSummary());
        return *this;
    }

    void Fill(bool value) {
        for (auto& word : data) {
            Store(word, value ? ~u64{0} : 0);
        }
        Store(set_summary, value ? ~u64{0} : 0);
        Store(clear_summary, value ? 0 : ~u64{0});
    }

    bool GetPage(u64 page) const {
        return ((*this)[page / PAGES_PER_WORD] >> (page % PAGES_PER_WORD)) & 1;
    }

    u64 operator[](u64 word) const {
        return data[word].load(std::memory_order_relaxed);
    }

    void SetWord(u64 word, u64 value) {
        Store(data[word], value);
        const u64 bit = u64{1} << word;
        const u64 set = SetSummary();
        const u64 clear = ClearSummary();
        Store(set_summary, value != 0 ? set | bit : set & ~bit);
        Store(clear_summary, value != ~u64{0} ? clear | bit : clear & ~bit);
    }

    void SetBits(u64 word, u64 mask) {
        SetWord(word, (*this)[word] | mask);
    }

    void ClearBits(u64 word, u64 mask) {
        SetWord(word, (*this)[word] & ~mask);
    }

    u64 SetSummary() const {
        return set_summary.load(std::memory_order_relaxed);
    }

    u64 ClearSummary() const {
        return clear_summary.load(std::memory_order_relaxed);
    }

private:
    static void Store(std::atomic<u64>& target, u64 value) {
        target.store(value, std::memory_order_relaxed);
    }

    std::atomic<u64> set_summary;
    std::atomic<u64> clear_summary;
    std::array<std::atomic<u64>, NUM_REGION_WORDS> data;
};

static_assert(NUM_REGION_WORDS == 64, "the summaries hold one bit per word");

} // namespace VideoCore
