/*
 * Prints each notification as one line and keeps the newest ones in a bounded, process-wide list.
 * Push adds to that list, GetHistory copies it out, and the count and clear calls work on the same
 * function-local object, each under its mutex. Invitations take a separate path that only prints.
 */
#include "kqnet_glue_notify.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

namespace ImGui {

namespace {

using Kind = PeloNetNotify::Kind;

struct DisplayRow {
    Kind kind;
    PeloNetNotify::KindDisplay display;
};

constexpr DisplayRow kDisplay[] = {
    {Kind::FriendRequest, {"Friend request", {0.9f, 0.8f, 0.3f, 1.0f}}},
    {Kind::FriendNew, {"Friend", {0.4f, 0.9f, 0.4f, 1.0f}}},
    {Kind::FriendLost, {"Friend", {0.9f, 0.4f, 0.4f, 1.0f}}},
    {Kind::Online, {"Online", {0.4f, 0.8f, 0.9f, 1.0f}}},
    {Kind::Info, {"Info", {0.8f, 0.8f, 0.8f, 1.0f}}},
    {Kind::Warning, {"Warning", {0.95f, 0.6f, 0.2f, 1.0f}}},
};
constexpr PeloNetNotify::KindDisplay kUnknownKind = {"Info", {0.8f, 0.8f, 0.8f, 1.0f}};

struct History {
    std::mutex mutex;
    std::deque<PeloNetNotify::HistoryEntry> entries; // guarded by mutex
    uint64_t unread = 0;                             // guarded by mutex
    uint64_t dropped = 0;                            // guarded by mutex
};

History& TheHistory() {
    static History history;
    return history;
}

} // namespace

// The line is printed first, because the text is moved into the entry further down.
void PeloNetNotify::Push(Kind kind, std::string text) {
    std::printf("Co-op: %s: %s\n", DisplayOf(kind).tag, Common::PrintableText(text).c_str());
    History& history = TheHistory();
    std::scoped_lock lock{history.mutex};
    // The oldest entry leaves before the new one is added, so the list never exceeds
    // kHistoryLimit. It counts as dropped whether or not it had been read.
    if (history.entries.size() == kHistoryLimit) {
        history.entries.pop_front();
        ++history.dropped;
    }
    history.entries.push_back({kind, std::move(text), {}});
    // The cap matters once unread entries are dropped: with 1000 kept and all unread, another push
    // makes 1001, which is cut back to the 1000 still held.
    history.unread = std::min<uint64_t>(history.unread + 1, history.entries.size());
}

std::vector<PeloNetNotify::HistoryEntry> PeloNetNotify::GetHistory() {
    History& history = TheHistory();
    std::scoped_lock lock{history.mutex};
    return {history.entries.begin(), history.entries.end()};
}

void PeloNetNotify::ClearHistory() {
    History& history = TheHistory();
    std::scoped_lock lock{history.mutex};
    // Cleared entries are not drops, so `dropped` keeps its total.
    history.entries.clear();
    history.unread = 0;
}

uint64_t PeloNetNotify::UnreadCount() {
    History& history = TheHistory();
    std::scoped_lock lock{history.mutex};
    return history.unread;
}

void PeloNetNotify::MarkRead() {
    History& history = TheHistory();
    std::scoped_lock lock{history.mutex};
    history.unread = 0;
}

uint64_t PeloNetNotify::DroppedCount() {
    History& history = TheHistory();
    std::scoped_lock lock{history.mutex};
    return history.dropped;
}

PeloNetNotify::KindDisplay PeloNetNotify::DisplayOf(Kind kind) {
    // Rows are matched by value, so their order in the table is free.
    for (const DisplayRow& row : kDisplay) {
        if (row.kind == kind) {
            return row.display;
        }
    }
    return kUnknownKind;
}

void InvitationPrompt::Push(int32_t, const std::string& invitation_id, const std::string&,
                            const std::string& sender_np_id) {
    std::printf("Co-op: invitation %s from %s (invitations are not supported yet)\n",
                Common::PrintableText(invitation_id).c_str(), Common::PrintableText(sender_np_id).c_str());
}

} // namespace ImGui
