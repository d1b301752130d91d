// BC7 encoding of RGBA8 pictures, one 4x4 block at a time: mode 6 (one subset, RGBA endpoints with
// 4-bit indices) or mode 5 (colour and alpha apart, 2-bit indices each), whichever reproduces the
// block with the smaller error. Pure CPU code over the caller's bytes; any thread.
#pragma once

#include <span>

#include "common/types.h"

namespace KqPromptIcons {

/// Encodes the 4x4 block (bx, by) of `rgba` (`width` pixels per row; the block must lie inside
/// it) as BC7 mode 6 or mode 5, whichever has the smaller error.
void EncodeBlock(std::span<const u8> rgba, int width, int bx, int by, std::span<u8, 16> out);

} // namespace KqPromptIcons
