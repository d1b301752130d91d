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

// The length of the UTF-8 sequence starting at `s[i]` and its code point, or 0 when malformed
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, uint32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    std::size_t length;
    uint32_t min;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool IsControl(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

} // namespace

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const std::size_t length = DecodeUtf8(text, i, cp);
        if (length == 0) {
            out.push_back('?');
            ++i;
            continue;
        }
        if (!IsControl(cp)) {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

void PeloNetNotify::Push(Kind kind, std::string text) {
    std::printf("Co-op: %s: %s\n", DisplayOf(kind).tag, PrintableText(text).c_str());
    History& history = TheHistory();
    std::scoped_lock lock{history.mutex};
    if (history.entries.size() == kHistoryLimit) {
        history.entries.pop_front();
        ++history.dropped;
    }
    history.entries.push_back({kind, std::move(text), {}});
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
                PrintableText(invitation_id).c_str(), PrintableText(sender_np_id).c_str());
}

} // namespace ImGui
