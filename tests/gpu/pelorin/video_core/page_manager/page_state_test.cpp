/*
 * Checks how watcher counts on a page turn into its permission, and how a walk over a page range
 * merges permission changes into few protection calls. Pages keeps the states in a map keyed by
 * page number, passes each old and new permission to a ProtectRunMerger and records the resulting
 * calls instead of protecting memory. The merger tests prepare counts, run updates and compare the
 * recorded tuples of address, size and permission. They empty the list at each comparison, so
 * calls from an earlier step can't satisfy a later one. The death test calls Update on a bare
 * PageState, because a broken count ends the process.
 */
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/page_state.h"

namespace page_state_test {

using Core::MemoryPermission;
using VideoCore::PageOp;
using VideoCore::PageState;
using Call = std::tuple<u64, u64, MemoryPermission>;

// Pages of a small guest range and the protection calls a watcher update makes over them.
struct Pages {
    std::map<u64, PageState> state; // pages without an entry have no state and are skipped
    std::vector<Call> calls;

    // Both ends are inclusive, and try_emplace leaves an existing entry alone, so reserving a page
    // again keeps its counts.
    void Reserve(u64 first, u64 last) {
        for (u64 p = first; p <= last; ++p) {
            state.try_emplace(p);
        }
    }

    // Visits [first, last]; `touched(p)` says whether the operation applies to page p.
    template <typename Touched>
    void Update(u64 first, u64 last, PageOp write_op, PageOp read_op, Touched touched) {
        // Addresses and sizes arrive in bytes while the walk uses page numbers: pages 1 to 3 as
        // one run are recorded as 0x1000, 0x3000.
        auto protect = [this](u64 address, u64 size, MemoryPermission perms) { calls.emplace_back(address, size, perms); };
        VideoCore::ProtectRunMerger merger{protect};
        for (u64 p = first; p <= last; ++p) {
            const auto it = state.find(p);
            if (it == state.end()) {
                // The merger isn't told of the gap and has to see it from the next page number.
                // With page 2 missing, pages 1 and 3 must come out as two calls.
                continue;
            }
            // Has to be read before Update changes the counts, since the merger compares the old
            // permission with the new one.
            const MemoryPermission old_perms = it->second.Perms();
            const bool on = touched(p);
            // A page the operation doesn't touch is still visited, with both flags false, so it
            // reports its unchanged permission and a run can stretch across it.
            merger.Visit(p, old_perms,
                         it->second.Update(write_op, on && write_op != PageOp::None, read_op, on && read_op != PageOp::None));
        }
        // A run that reaches the last page has no later page to close it, so the walk must finish
        // before `calls` is compared.
        merger.Finish();
    }

    void Write(u64 first, u64 last, PageOp op) {
        Update(first, last, op, PageOp::None, [](u64) { return true; });
    }

    // The exchange leaves an empty list behind, ready for the next step.
    std::vector<Call> TakeCalls() {
        return std::exchange(calls, {});
    }
};

constexpr MemoryPermission RW = MemoryPermission::ReadWrite;
constexpr MemoryPermission R = MemoryPermission::Read;
constexpr MemoryPermission NONE = MemoryPermission::None;

TEST(PageState, PermissionFollowsTheWatchers) {
    struct Case {
        u16 writes;
        u8 reads;
        MemoryPermission perms;
    };
    // Write watchers take away writing and the read watcher takes away reading, independently: {1,
    // 1} leaves nothing, {0, 1} leaves write only. How many write watchers there are makes no
    // difference, so 1 and 300 both give R.
    for (const Case& c : {Case{0, 0, RW}, Case{1, 0, R}, Case{300, 0, R}, Case{1, 1, NONE},
                          Case{0, 1, MemoryPermission::Write}}) {
        // A u8 would be streamed as a character, hence the conversion to int.
        SCOPED_TRACE(testing::Message() << c.writes << " " << int{c.reads});
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((PageState{c.writes, c.reads}.Perms()), c.perms);
    }
}

TEST(ProtectRunMerger, EachRunOfEqualPermissionIsOneCall) {
    struct Case {
        const char* name;
        void (*setup)(Pages&);
        void (*op)(Pages&);
        std::vector<Call> calls;
    };
    // Pages that already have the target permission may lie inside a run but not at its ends: with
    // page 2 already R, tracking 1 to 3 is one call, while with 1 and 4 already R only 2 and 3 are
    // covered. In the split case page 3 goes from {1, 1} to {2, 1} and stays at no access, so a
    // call across it would wrongly make it readable.
    const std::vector<Case> cases = {
        {"a page already watched in the middle joins the run",
         [](Pages& p) { p.state[2].num_write_watchers = 1; },
         [](Pages& p) { p.Write(1, 3, PageOp::Track); }, {{0x1000, 0x3000, R}}},
        {"region masks over A and C stretch across a read-only B",
         [](Pages& p) { p.state[2].num_write_watchers = 1; },
         [](Pages& p) { p.Update(1, 3, PageOp::Track, PageOp::None, [](u64 page) { return page != 2; }); },
         {{0x1000, 0x3000, R}}},
        {"unchanged pages at the ends are left out",
         [](Pages& p) { p.state[1].num_write_watchers = 1; p.state[4].num_write_watchers = 1; },
         [](Pages& p) { p.Write(1, 4, PageOp::Track); }, {{0x2000, 0x2000, R}}},
        {"a page of another permission splits the run",
         [](Pages& p) { p.state[3] = {1, 1}; },
         [](Pages& p) { p.Write(1, 4, PageOp::Track); }, {{0x1000, 0x2000, R}, {0x4000, 0x1000, R}}},
        {"pages without state are skipped and end the run",
         [](Pages& p) { p.state.erase(2); },
         [](Pages& p) { p.Write(1, 3, PageOp::Track); }, {{0x1000, 0x1000, R}, {0x3000, 0x1000, R}}},
        {"untracking back to no watchers restores read-write",
         [](Pages& p) { p.state[1].num_write_watchers = 1; p.state[2].num_write_watchers = 1; },
         [](Pages& p) { p.Write(1, 2, PageOp::Untrack); }, {{0x1000, 0x2000, RW}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pages pages;
        // Setup runs after this, so it can edit the zeroed states or erase one to make a gap.
        pages.Reserve(0, 8);
        c.setup(pages);
        c.op(pages);
        EXPECT_EQ(pages.TakeCalls(), c.calls);
    }
}

// The write count of each page goes 1, 2, 1, 0. Only the steps from 0 to 1 and from 1 to 0 change
// the permission, so the two in between must record nothing.
TEST(ProtectRunMerger, OnlyTheFirstTrackAndTheLastUntrackProtect) {
    Pages pages;
    pages.Reserve(0, 8);
    pages.Write(1, 3, PageOp::Track);
    EXPECT_EQ(pages.TakeCalls(), (std::vector<Call>{{0x1000, 0x3000, R}}));
    pages.Write(1, 3, PageOp::Track);
    EXPECT_TRUE(pages.TakeCalls().empty());
    EXPECT_EQ(pages.state[2].num_write_watchers, 2);
    pages.Write(1, 3, PageOp::Untrack);
    EXPECT_TRUE(pages.TakeCalls().empty());
    pages.Write(1, 3, PageOp::Untrack);
    EXPECT_EQ(pages.TakeCalls(), (std::vector<Call>{{0x1000, 0x3000, RW}}));
}

// One watcher per small tracked image: more than 255 of them may share one page.
TEST(ProtectRunMerger, ThreeHundredWatchersOnOnePage) {
    Pages pages;
    pages.Reserve(5, 5);
    // The count has to pass 255 without wrapping. The first Track makes the page read-only and the
    // other 299 change nothing, so one call is left after the loop.
    for (int i = 0; i < 300; ++i) {
        pages.Write(5, 5, PageOp::Track);
    }
    EXPECT_EQ(pages.state[5].num_write_watchers, 300);
    EXPECT_EQ(pages.TakeCalls(), (std::vector<Call>{{0x5000, 0x1000, R}}));
    // Write access must return with the 300th Untrack and no sooner; an earlier return would add a
    // further call to the list.
    for (int i = 0; i < 300; ++i) {
        pages.Write(5, 5, PageOp::Untrack);
    }
    EXPECT_EQ(pages.TakeCalls(), (std::vector<Call>{{0x5000, 0x1000, RW}}));
}

TEST(PageStateDeathTest, BrokenWatcherCountsStopTheProcess) {
    struct Case {
        const char* name;
        PageState state;
        PageOp write_op;
        PageOp read_op;
        const char* message;
    };
    // Each state sits at the edge of its range: zero for an untrack, one for the read watcher,
    // MAX_WRITE_WATCHERS for the write watchers. One more step has to stop the process instead of
    // wrapping the count.
    const std::vector<Case> cases = {
        {"untrack without write watchers", {0, 0}, PageOp::Untrack, PageOp::None, "Not enough watchers"},
        {"untrack without a read watcher", {1, 0}, PageOp::None, PageOp::Untrack, "Not enough watchers"},
        {"a second read watcher", {1, 1}, PageOp::None, PageOp::Track, "Too many watchers"},
        {"a write watcher past the count", {PageState::MAX_WRITE_WATCHERS, 0}, PageOp::Track, PageOp::None,
         "Too many watchers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Update modifies the state and the case is const, so it works on a copy.
        PageState state = c.state;
        // The statement runs in a child process, so the loop goes on to the next case. It passes
        // only if the child exits with code 23 and its error output matches the message.
        EXPECT_EXIT(state.Update(c.write_op, c.write_op != PageOp::None, c.read_op, c.read_op != PageOp::None),
                    testing::ExitedWithCode(23),
                    c.message);
    }
}

} // namespace page_state_test
