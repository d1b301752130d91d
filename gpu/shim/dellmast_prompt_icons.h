// The replacement button-prompt art and its texture bytes: keyboard, mouse and pad icons drawn on
// small supersampled canvases (shim/dellmast_prompt_raster.h) with the built-in font, the
// second-style (Xbox 360, Xbox One, PS5) icons, and their encoding into the console's BC7 blocks
// (shim/dellmast_bc7.h) or 32-bit pixels in 1D-thin tiles (shim/dellmast_prompt_tiling.h).
// Pure CPU code. Every drawing function works on its own canvas and only reads the font record,
// so any thread may draw once SetFont has returned; SetFont itself must not run while another
// thread draws.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shim/dellmast_bc7.h"
#include "shim/dellmast_prompt_tiling.h"

namespace KqPromptIcons {

/// Side of one icon in pixels, and the bytes of one encoded 32x32 icon (64 BC7 blocks).
inline constexpr int Size = 32;
inline constexpr int Bytes = 1024;

/// A 32x32 RGBA8 image, rows top to bottom, bytes r, g, b, a.
using Pixels = std::array<u8, Size * Size * 4>;

/// A rectangle in pixels.
struct Area {
    int x;
    int y;
    int w;
    int h;
};

/// The game's 32x32 button-prompt textures; `Count` marks the absence of an icon.
enum Icon : int {
    Cancel = 0,
    L1,
    L2,
    L3,
    LS,
    L_D,
    L_LR,
    L_U,
    L_UD,
    L_UDLR,
    OK,
    R1,
    R2,
    R3,
    RS,
    R_L,
    R_U,
    Start,
    TP_L,
    TP_R,
    Count,
};

/// Texture name of each icon ("KG_Cancel" ...), and the XXH3 of the game's own 1024 bytes.
extern const std::array<const char*, Count> Names;
extern const std::array<u64, Count> PlayStationHash;

/// The three prompt regions of the HUD atlas (1024x512).
enum HudSprite : int { HudCircle = 0, HudCross, HudL3, HudCount };
extern const std::array<Area, HudCount> HudAreas;
extern const std::array<Icon, HudCount> HudIcon;
extern const std::array<u64, HudCount> HudPlayStationHash;

enum Pad : int { PadXbox = 0, PadSwitch = 1, PadCount = 2 };

/// One large Halvaris prompt texture. `bits` 32: RGBA8 pixels, 128: BC7 blocks; `bytes` is the
/// size of mip level 0; `bounds` is where the button art sits; `touch_side` -1/1 adds a touch-pad
/// press marker at that side; with `on_plate` the art sits on a flat plate and the texture's
/// other pixels stay.
struct HalvarTexture {
    u32 width;
    u32 height;
    u32 bits;
    u64 bytes;
    u64 hash;
    Icon icon;
    Area bounds;
    int touch_side;
    bool on_plate;
};
extern const std::array<HalvarTexture, 40> HalvarTextures;

enum TqIcon : int {
    TqCross = 0,
    TqCircle,
    TqSquare,
    TqTriangle,
    TqL1,
    TqR1,
    TqL2,
    TqR2,
    TqL3,
    TqR3,
    TqTouchpad,
    TqTouchpadSmall,
    TqCount,
};
enum TqStyle : int { TqXbox360 = 0, TqXboxOne, TqPs5, TqStyleCount };

struct TqTexture {
    int width;
    int height;
    u64 hash;
};
/// The Torquen prompt textures, indexed by TqIcon.
extern const std::array<TqTexture, TqCount> TqTextures;

// ---- Encoding: BC7 blocks (shim/dellmast_bc7.h) in 1D-thin tiles (shim/dellmast_prompt_tiling.h).

/// The 1024 bytes of a 32x32 icon: one tile of 64 blocks.
std::vector<u8> Encode(const Pixels& icon);
/// The icon shrunk to 26x26 and centred in an area.w x area.h RGBA8 picture, transparent pixels
/// in the plate colour. Empty for an area without a whole block.
std::vector<u8> IconAreaPixels(const Pixels& icon, Area area);
/// IconAreaPixels encoded: the blocks in row order (the order of the atlas region's pieces).
std::vector<u8> RenderIconArea(const Pixels& icon, Area area);

// ---- Drawing.

/// Initialises the font record from TrueType bytes (font 0), which must outlive every drawing;
/// returns and stores whether that worked. Without a ready font icons are drawn without text.
bool SetFont(std::span<const u8> data);
/// The built-in font's bytes (DejaVu Sans Book 2.37, held in the program).
std::span<const u8> BuiltInFont();

/// Lenient UTF-8 decoding: never reads past the text; a cut sequence yields what was read.
std::vector<u32> Codepoints(std::string_view text);
/// Key-binding text split at single blanks, empty pieces dropped.
std::vector<std::string> SplitInputs(std::string_view text);
/// The label shown on a key for an input name; empty for mouse inputs.
std::string KeyLabel(std::string_view input);

/// The keyboard (or mouse) icon of the words of one key-binding text.
Pixels Draw(const std::vector<std::string>& inputs);
/// RenderIconArea of Draw (inputs).
std::vector<u8> RenderArea(const std::vector<std::string>& inputs, Area area);
/// The pad art of an icon; false (and `out` untouched) for icons without pad art.
bool DrawPad(Icon icon, Pad pad, Pixels& out);

/// The icon of a private prompt glyph of the first or second title's font; Count when unknown.
Icon GlyphIcon(bool second_game, u32 code);
/// Redraws a private prompt glyph as coverage (`height` rows of `width` bytes `pitch` apart) in
/// the pad art or, for tq_style 0..2, the second-style art; false leaves `coverage` untouched.
bool DrawHalvarGlyph(bool second_game, u32 code, Pad pad, u8* coverage, int width, int height, int pitch,
                     int tq_style);

/// The new bytes of a large Halvaris texture drawn in `style` (-1: the Switch pad art, or the
/// keyboard art `key` when given; 0..2 the second-style looks). Empty when the texture record,
/// the style or `original` do not fit together, or when the icon has no art in that style.
std::vector<u8> RenderHalvarTexture(const HalvarTexture& texture, int style, std::span<const u8> original,
                                    const Pixels* key);

// ---- Second style.

/// RGBA8 of the icon at its texture's width x height, rows top to bottom.
std::vector<u8> DrawTq(TqIcon icon, TqStyle style);
/// The byte size of the icon's texture padded to whole tiles.
u32 TqBytes(TqIcon icon);
/// The texture's new bytes: `original` (resized to TqBytes) with every block of the picture
/// encoded in its tiled place; padding blocks keep the original's bytes. Empty when `rgba` is not
/// the texture's width x height.
std::vector<u8> EncodeTq(TqIcon icon, std::span<const u8> rgba, std::span<const u8> original);

} // namespace KqPromptIcons
