// The game's button prompts in the art of the device the player uses: prompt textures recognised
// when the texture cache uploads them, the chosen look written into guest memory by the window
// thread, the keyboard art drawn from the key bindings, and the private prompt glyphs of the
// Halvaris fonts redrawn on request.
#pragma once

#include <array>
#include <string>
#include <vector>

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
/// Takes a newly connected controller's device only while no device is known yet (and then flags
/// a re-apply).
void OnControllerConnected(Device device);
/// Writes the chosen look of every recognised texture into guest memory when a re-apply is flagged
/// or the wanted device or style changed; otherwise returns at once. The window thread, after every
/// batch of events, with no lock held. Returns whether the entries were worked through.
bool Apply();

/// The latest device, or -1 while none is known.
int LatestDevice();
/// The device whose art the settings and the latest input ask for.
Device WantLayout();
/// The style shown for `device`: -1 the game's own art (and the keyboard's), 0 Xbox 360, 1 Xbox
/// One, 2 PS5, 3 Switch.
int StyleFor(Device device);

/// Number of the game's button-prompt icons, `KG_Cancel` first and `KG_TP_R` last.
inline constexpr int kIconCount = 20;
using Labels = std::array<std::string, kIconCount>;
/// The key-binding texts of the icons (from the input mapping; a null entry is empty): records
/// them and draws the keyboard art, and the pad art the first time. Ignored unless `count` is
/// kIconCount. Any thread.
void Configure(const char* const* texts, int count);
/// The texts last configured; all empty before. Any thread.
Labels ConfiguredLabels();

/// A texture is about to be uploaded from guest memory (`size` bytes of level 0 at `address`;
/// `bits` per element, 128 for 16-byte blocks): recognises the game's prompt textures and prepares
/// their looks. The texture cache's recording thread, under its lock; reads guest memory only
/// through the backing.
void OnUpload(u64 address, u64 size, u32 width, u32 height, u32 levels, u32 bits);

/// A private prompt glyph as the keyboard art: `height` rows of `width` coverage bytes `pitch`
/// apart, sampled from the configured 32x32 icon. False (coverage untouched) for bad buffer
/// arguments, an unknown code or before any Configure.
bool KeyboardGlyph(bool second_game, u32 code, u8* coverage, int width, int height, int pitch);
/// A glyph of the game's button-icon fonts (`second_game` for the second title's), just
/// rasterised: redrawn in the wanted device's art; false leaves the game's glyph. Any guest
/// thread, under the font service's lock.
bool PromptGlyph(bool second_game, u32 code, u8* coverage, int width, int height, int pitch);

/// How the module reaches guest memory: the memory manager's backing functions (clamp a range to
/// its mapped prefix, copy out, whole-range check, write, invalidate). The bridge installs them
/// with the GPU library's guest-memory access (Core::InstallGpuGuestMemory); without them nothing
/// is mapped, so nothing is recognised and nothing written.
struct GuestAccess {
    u64 (*clamp)(u64 address, u64 size);
    void (*copy)(u64 address, u8* out, u64 size);
    bool (*is_valid)(u64 address, u64 size);
    bool (*try_write)(u64 address, const void* data, u64 size);
    void (*invalidate)(u64 address, u64 size);
};
/// Installs `access` (null uninstalls); it must outlive its use. Call before uploads run.
void SetGuestAccess(const GuestAccess* access);

/// The hashes by which the game's prompt textures are recognised, indexed as the tables of
/// KqPromptIcons (icons, HUD atlas regions, Halvaris rows, Torquen icons).
struct Hashes {
    std::array<u64, kIconCount> icons;
    std::array<u64, 3> hud;
    std::array<u64, 40> halvar;
    std::array<u64, 12> tq;
};
/// The game's own hashes.
Hashes GameHashes();
/// Replaces the recognition hashes (tests, with synthetic textures); not while uploads run.
void SetHashes(const Hashes& hashes);

/// A recognised texture, for inspection.
struct EntryInfo {
    u64 base;
    int icon;
    int sprite;
    int tq;
    bool halvar;
    u64 written;
    bool keyboard_look; ///< a Halvaris entry holds its keyboard look
};
std::vector<EntryInfo> Entries();
/// Forgets every entry, the art, the inspected atlases and the device (tests).
void Reset();

} // namespace KqPrompts
