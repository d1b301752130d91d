// Which device's button icons the game's prompts show: follows the player's latest input.
#pragma once

#include <array>
#include <string>

#include "common/types.h"

namespace KqPrompts {

enum class Device : int {
    Keyboard = 0,
    PlayStation = 1,
    Xbox = 2,
    Switch = 3,
};

/// Records the device of the latest input; flags a re-apply when it changed. Any thread.
void OnInput(Device device);
/// Takes a newly connected controller's device only while no device is known yet.
void OnControllerConnected(Device device);
/// Applies the prompt style when a re-apply is flagged; called by the window thread after every
/// batch of events. Returns whether a re-apply was pending.
bool Apply();

/// The latest device, or -1 while none is known.
int LatestDevice();

/// Number of the game's button-prompt icons, `KG_Cancel` first and `KG_TP_R` last.
inline constexpr int kIconCount = 20;
using Labels = std::array<std::string, kIconCount>;
/// Records the keyboard labels of the icons (from the input mapping; a null entry is empty) for
/// the prompt renderer; ignored unless `count` is kIconCount. Any thread.
void Configure(const char* const* texts, int count);
/// The labels last configured; all empty before. Any thread.
Labels ConfiguredLabels();

/// A texture is about to be uploaded from guest memory (`size` bytes of level 0 at `address`).
/// Prompt textures are not replaced yet: nothing is done. The texture cache's thread, under its
/// lock.
void OnUpload(u64 address, u64 size, u32 width, u32 height, u32 levels, u32 bits);

/// A glyph of the game's button-icon fonts (`second_game` for the second title's), just
/// rasterised as `height` rows of `width` 8-bit coverage values `pitch` bytes apart. Redrawing it
/// in the chosen prompt style belongs to the prompt renderer: here the glyph is left alone and the
/// answer is 0. Any guest thread, under the font service's lock.
int PromptGlyph(bool second_game, u32 code, u8* coverage, int width, int height, int pitch);

} // namespace KqPrompts
