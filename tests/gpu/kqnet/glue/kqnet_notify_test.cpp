// The notification history and the invitation entry: printed lines, kept entries, the bound, and
// texts from the server made safe for the terminal.
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "kqnet_glue_notify.h"
#include "shim/common/printable_text.h"

namespace {

using ImGui::PeloNetNotify;
using Kind = PeloNetNotify::Kind;

// The history is static and shared by the whole process, so it is cleared on both sides of each
// test; otherwise the counts would include entries of earlier tests.
class Notifications : public ::testing::Test {
protected:
    void SetUp() override { PeloNetNotify::ClearHistory(); }
    void TearDown() override { PeloNetNotify::ClearHistory(); }

    // Returns what a single Push writes to stdout, so a test can compare the line with its prefix
    // and line end.
    static std::string Printed(Kind kind, std::string text) {
        ::testing::internal::CaptureStdout();
        PeloNetNotify::Push(kind, std::move(text));
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(Notifications, PushPrintsOneLineAndKeepsTheEntryUnread) {
    EXPECT_EQ(Printed(Kind::Warning, "server restarts soon"), "Co-op: Warning: server restarts soon\n");
    EXPECT_EQ(PeloNetNotify::UnreadCount(), 1u);
    EXPECT_EQ(Printed(Kind::FriendRequest, "Mara"), "Co-op: Friend request: Mara\n");
    EXPECT_EQ(Printed(Kind::Online, "connected"), "Co-op: Online: connected\n");

    const std::vector<PeloNetNotify::HistoryEntry> history = PeloNetNotify::GetHistory();
    // Entries are in order of arrival, oldest first.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].kind, Kind::Warning);
    EXPECT_EQ(history[1].text, "Mara");
    EXPECT_EQ(history[2].time, "");
    EXPECT_EQ(PeloNetNotify::UnreadCount(), 3u);

    PeloNetNotify::MarkRead();
    EXPECT_EQ(PeloNetNotify::UnreadCount(), 0u);
    EXPECT_EQ(PeloNetNotify::GetHistory().size(), 3u) << "marking read keeps the entries";
    // Leaves one unread entry, so that ClearHistory has to bring the count down itself; after
    // MarkRead it was zero already.
    Printed(Kind::Info, "x");
    PeloNetNotify::ClearHistory();
    EXPECT_TRUE(PeloNetNotify::GetHistory().empty());
    EXPECT_EQ(PeloNetNotify::UnreadCount(), 0u);
}

TEST_F(Notifications, DisplayTable) {
    // FriendNew and FriendLost share a tag and differ only in colour. The last two rows are values
    // outside the enumeration, which must fall back to the Info row.
    const struct {
        Kind kind;
        const char* tag;
        float r, g, b;
    } rows[] = {
        {Kind::FriendRequest, "Friend request", 0.9f, 0.8f, 0.3f}, {Kind::FriendNew, "Friend", 0.4f, 0.9f, 0.4f},
        {Kind::FriendLost, "Friend", 0.9f, 0.4f, 0.4f},            {Kind::Online, "Online", 0.4f, 0.8f, 0.9f},
        {Kind::Info, "Info", 0.8f, 0.8f, 0.8f},                    {Kind::Warning, "Warning", 0.95f, 0.6f, 0.2f},
        {static_cast<Kind>(6), "Info", 0.8f, 0.8f, 0.8f},          {static_cast<Kind>(-1), "Info", 0.8f, 0.8f, 0.8f},
    };
    for (const auto& row : rows) {
        const PeloNetNotify::KindDisplay d = PeloNetNotify::DisplayOf(row.kind);
        EXPECT_STREQ(d.tag, row.tag) << static_cast<int>(row.kind);
        EXPECT_FLOAT_EQ(d.color[0], row.r);
        EXPECT_FLOAT_EQ(d.color[1], row.g);
        EXPECT_FLOAT_EQ(d.color[2], row.b);
        EXPECT_FLOAT_EQ(d.color[3], 1.0f);
    }
}

TEST_F(Notifications, HistoryKeepsTheNewestEntriesAndCountsTheRest) {
    // The count may already include drops from earlier tests in this process, so only the
    // difference is compared.
    const uint64_t dropped_before = PeloNetNotify::DroppedCount();
    ::testing::internal::CaptureStdout();
    // Pushes "0" up to the limit plus 4. The five oldest, "0" to "4", fall out, which makes "5"
    // the first entry; the unread count is held to the limit too.
    for (size_t i = 0; i < PeloNetNotify::kHistoryLimit + 5; ++i) {
        PeloNetNotify::Push(Kind::Info, std::to_string(i));
    }
    ::testing::internal::GetCapturedStdout();
    const auto history = PeloNetNotify::GetHistory();
    ASSERT_EQ(history.size(), PeloNetNotify::kHistoryLimit);
    EXPECT_EQ(history.front().text, "5");
    EXPECT_EQ(history.back().text, std::to_string(PeloNetNotify::kHistoryLimit + 4));
    EXPECT_EQ(PeloNetNotify::DroppedCount() - dropped_before, 5u);
    EXPECT_EQ(PeloNetNotify::UnreadCount(), PeloNetNotify::kHistoryLimit);
}

TEST_F(Notifications, TerminalSeesOnlyPrintableTextWhileTheHistoryKeepsItAsReceived) {
    // The literal is split after \x9b because a hex escape would otherwise swallow the following
    // "31" as well.
    const std::string hostile = "\x1b]0;owned\x07gg \x1b[2Jw\xc3\xa4hlen \xe2\x9c\x93 \xc2\x9b" "31m\r\n\x7f\xff\xc0\xaf!";
    // Control characters vanish, including U+009B in its two-byte form, while the bytes ff, c0 and
    // af, which aren't valid UTF-8, become one "?" each. What remains of an escape sequence, such
    // as "[2J", is plain text.
    EXPECT_EQ(Printed(Kind::FriendNew, hostile), "Co-op: Friend: ]0;ownedgg [2Jw\xc3\xa4hlen \xe2\x9c\x93 31m???" "!\n");
    // The filter applies to the printed line only; the stored text keeps each byte.
    EXPECT_EQ(PeloNetNotify::GetHistory().at(0).text, hostile);

    // Bad sequences give one "?" per byte: three for the surrogate, two for the cut one, four for
    // the code point past the end. Valid multi-byte text passes whole.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"\xf0\x9f\x8e\xae emoji", "\xf0\x9f\x8e\xae emoji"},
        {"tab\tand\nlines", "tabandlines"},
        {"\xed\xa0\x80", "?" "??"},       // a UTF-16 surrogate
        {"\xe2\x82", "??"},              // cut short
        {"\xf4\x90\x80\x80", "??" "??"},    // past U+10FFFF
        {std::string("nul\0in", 6), "nulin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::PrintableText(c.in), c.out) << c.in;
    }

    ::testing::internal::CaptureStdout();
    // Id and sender are filtered like notifications: the escape byte and the carriage return go,
    // "[1m" stays.
    ImGui::InvitationPrompt::Push(1, "inv-7\x1b[1m", "session", "Mara\r");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Co-op: invitation inv-7[1m from Mara (invitations are not supported yet)\n");
    // The one entry is the FriendNew text pushed at the start of this test.
    EXPECT_TRUE(PeloNetNotify::GetHistory().size() == 1) << "invitations are not kept";
}

TEST_F(Notifications, ConcurrentPushesAreAllCounted) {
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // The factor 100 keeps the threads' texts apart: 0 to 49, 100 to 149 and so on.
                PeloNetNotify::Push(Kind::Info, std::to_string(t * 100 + i));
            }
        });
    }
    for (std::thread& t : threads) {
        // All threads must be done before the capture ends, or late lines would reach the real
        // stdout.
        t.join();
    }
    ::testing::internal::GetCapturedStdout();
    // 4 threads with 50 pushes each. This holds only while kHistoryLimit is at least 200; a lower
    // limit would drop entries.
    EXPECT_EQ(PeloNetNotify::GetHistory().size(), 200u);
    EXPECT_EQ(PeloNetNotify::UnreadCount(), 200u);
}

} // namespace
