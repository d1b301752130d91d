// The drawing of one trophy card: an animated banner in the top-left corner (it slides in, holds
// and fades in kTrophyCardLifeMs) with the trophy's icon, name and grade and an emblem of its
// grade. The overlay queues the cards, makes their icon textures and calls this for the front one.
//
// Threads and locks: `DrawTrophyCard` calls Dear ImGui, so only inside the overlay's frame, with
// its `imgui_mutex` held (the present thread).
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace KqOverlay {

/// One queued trophy card.
struct TrophyCard {
    std::string name;
    std::string grade;
    int id = 0;
    std::vector<u8> rgba; // empty without icon, or once its texture is made
    int width = 0, height = 0;
    s64 start_ms = 0; // first drawn; 0 until then
};

/// How long a card shows, from its first frame.
inline constexpr s64 kTrophyCardLifeMs = 6500;

/// Draws `card` `age` milliseconds after its first frame at the overlay's scale `scale`, on the
/// foreground draw list, with the Dear ImGui texture `texture` as its icon (0: a plain square).
void DrawTrophyCard(const TrophyCard& card, s64 age, float scale, u64 texture);

} // namespace KqOverlay
