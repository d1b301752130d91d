// Torquen's constant-buffer fixes, applied while its named programs are bound: the UI fit scales
// the 4x4 UI matrix of its menus and HUD by the fit factor on its way to the GPU, and the light-list
// fix raises the record count its light-culling program reads (the lists themselves are replaced by
// larger host buffers in Rasterizer::TqLightLists).
//
// Threads: the binding threads (the recording thread for the stream copies, the GPU command thread
// for the constant-ring copies). The reference matrix and the message sets have their own mutexes.
#pragma once

#include "common/types.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

struct PreparedStage;

namespace TqPrograms {
/// Buffer 5 holds the reference UI matrix.
constexpr u64 UiReference = 0x53B0217E;
/// Buffer 0 holds a UI matrix.
constexpr u64 UiFirst = 0xB0295518;
constexpr u64 UiSecond = 0x03528CBA;
/// The light-culling compute program: buffer 0 its constants (screen size at bytes 88 and 92),
/// buffer 1 the depth tiles, buffer 5 the lists it writes; resource-table word 10 the record count.
constexpr u64 LightCull = 0xBFCE517C;
/// The lighting program, which reads the lists as its buffer 1.
constexpr u64 Lighting = 0x2C918C06;
} // namespace TqPrograms

/// Bytes of one light-list record; pixels of one tile side.
constexpr u64 TqLightRecordBytes = 100;
constexpr u32 TqTilePixels = 16;

/// The index of the UI-matrix buffer of `hash` (5 or 0), or -1 for programs without one.
int TqUiMatrixBuffer(u64 hash);

/// Scales the UI matrix (the first 16 floats of `data`) by `fit` in place: the reference program's
/// matrix is stored and scaled; another program's is scaled only when it matches the reference in
/// floats 0, 1, 4, 5, 12, 13 and 15. Nothing when `size` < 64 or `fit` is 1.0.
void TqUiFitBuffer(u64 hash, u32 index, float* data, u64 size, float fit);

/// The switch of the light-list fix: on unless KQ_TQ_LIGHT_CULL (read once) starts with '0'.
bool TqLightCullFix();

/// Whether KQ_TQ_LIGHT_SCAN (read once) is set: the light scan reports the buffers over known lists.
bool TqLightScanOn();

/// Tiles of a screen of `width` x `height` pixels; 0 unless both lie in 1..8192.
u32 TqScreenTiles(u32 width, u32 height);

/// In a copy of the light-culling program's resource-table words, raises word 10 from the game's
/// record count to the tile count of its screen (read from guest memory) when the lists are too
/// short. `path` ("stream" or "ring") names the copy in the message. Other programs: nothing.
void TqRaiseLightRecords(const Shader::Info& info, const PreparedStage* prepared, u32* words, u64 count,
                         const char* path);

} // namespace Vulkan
