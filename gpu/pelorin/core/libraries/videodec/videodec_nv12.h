// The console's NV12 layout of a decoded picture: rows of align64(width) bytes, align16(height)
// rows of luma followed by half as many interleaved U/V rows, the rows past the picture repeating
// its last row. Used by the video player to hand pictures to the game.
#pragma once

#include "common/types.h"

struct AVFrame;

namespace Libraries::Videodec {

/// Row pitch of a picture `width` samples wide.
constexpr u32 Nv12Pitch(u32 width) {
    return (width + 63) & ~63u;
}
/// Rows of the luma plane of a picture `height` rows high.
constexpr u32 Nv12Rows(u32 height) {
    return (height + 15) & ~15u;
}
/// Bytes of the whole picture.
constexpr u64 Nv12Size(u32 width, u32 height) {
    return u64{Nv12Pitch(width)} * Nv12Rows(height) * 3 / 2;
}

/// Copies one NV12 `frame` into `destination` (`size` bytes, at least Nv12Size; a smaller buffer
/// is an assertion failure). A plane is copied as one block only when its source rows are as long
/// as the pitch; bytes between the width and the pitch are not written. Any thread, no state.
void CopyNV12Data(u8* destination, u64 size, const AVFrame& frame);

} // namespace Libraries::Videodec
