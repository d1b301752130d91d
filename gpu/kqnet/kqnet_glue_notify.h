// What the NP libraries want the player to see: a process-wide notification history and the
// entry for game invitations. Nothing draws them here: each notification and invitation is
// printed as one "Co-op: " line on standard output; notifications are also kept for an overlay.
//
// Threads: any thread may push. One mutex guards the history and its counts; lines are printed
// outside it, so concurrent pushes may print in another order than the history keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shim/common/printable_text.h"

namespace ImGui {

class PeloNetNotify {
public:
    enum class Kind : int32_t { FriendRequest = 0, FriendNew = 1, FriendLost = 2, Online = 3, Info = 4, Warning = 5 };

    struct HistoryEntry {
        Kind kind;
        std::string text; // as received
        std::string time; // always empty
    };

    struct KindDisplay {
        const char* tag;
        float color[4]; // red, green, blue, alpha
    };

    /// The newest entries kept; older ones are dropped and counted.
    static constexpr std::size_t kHistoryLimit = 1000;

    /// Prints "Co-op: <tag>: <text>" (the text made printable), then keeps the entry and counts it
    /// unread.
    static void Push(Kind kind, std::string text);
    /// A copy of the kept entries, oldest first.
    static std::vector<HistoryEntry> GetHistory();
    static void ClearHistory();
    /// Unread kept entries (never more than the history holds).
    static uint64_t UnreadCount();
    static void MarkRead();
    /// Entries dropped because the history was full, since the process started.
    static uint64_t DroppedCount();
    /// The kind's tag and colour; an unknown kind shows as `Info`.
    static KindDisplay DisplayOf(Kind kind);
    static void Register() {}
    static void Unregister() {}
};

class InvitationPrompt {
public:
    /// Prints "Co-op: invitation <id> from <sender> (invitations are not supported yet)"; nothing is
    /// shown or kept.
    static void Push(int32_t user_id, const std::string& invitation_id, const std::string& session_id,
                     const std::string& sender_np_id);
    static void Dismiss(const std::string&) {}
    static void Register() {}
    static void Unregister() {}
};

} // namespace ImGui
