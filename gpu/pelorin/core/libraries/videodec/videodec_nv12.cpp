/*
 * Writes a decoded frame in the padded NV12 layout, using one row copier for both planes: luma
 * first, then the interleaved chroma directly behind the padded luma rows.
 */
#include "core/libraries/videodec/videodec_nv12.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "shim/common/assert.h"

namespace Libraries::Videodec {

namespace {

/// Copies `rows` rows of `width` bytes into rows of `pitch` bytes, then repeats the last row until
/// `padded_rows` rows are written.
void CopyPlane(u8* dst, u32 pitch, const u8* src, int line_size, u32 width, u32 rows, u32 padded_rows) {
    if (rows == 0) {
        return;
    }
    // A negative line_size becomes a huge unsigned value here, so it takes the row-by-row path,
    // whose signed offsets can step backwards.
    if (static_cast<u32>(line_size) == pitch && width == pitch) {
        std::memcpy(dst, src, u64{pitch} * rows);
    } else {
        for (u32 row = 0; row < rows; ++row) {
            std::memcpy(dst + u64{row} * pitch, src + s64{row} * line_size, width);
        }
    }
    const u8* last = src + s64{rows - 1} * line_size;
    for (u32 row = rows; row < padded_rows; ++row) {
        std::memcpy(dst + u64{row} * pitch, last, width);
    }
}

} // namespace

void CopyNV12Data(u8* destination, u64 size, const AVFrame& frame) {
    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    const u32 pitch = Nv12Pitch(width);
    const u32 rows = Nv12Rows(height);
    ASSERT(size >= Nv12Size(width, height));
    u8* const uv = destination + u64{pitch} * rows;
    CopyPlane(destination, pitch, frame.data[0], frame.linesize[0], width, height, rows);
    // For 1920x1080 the luma fills 1088 rows, so chroma starts at byte 2088960 and its 540 rows
    // are padded to 544.
    CopyPlane(uv, pitch, frame.data[1], frame.linesize[1], width, height / 2, rows / 2);
}

} // namespace Libraries::Videodec
