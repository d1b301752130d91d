// The two ways the game's camera is found in its shader constants, as pure tests over the block's
// floats (guest memory, so anything at all): the 864-byte block with its 3000.0 marker, and the
// pair of row-vector matrices (view, view times projection) at the start of a scene block.
#pragma once

#include <array>
#include <optional>

#include "common/types.h"

namespace Vulkan {

namespace CameraMath {
using Matrix3x4 = std::array<float, 12>;
using Matrix4 = std::array<float, 16>;
} // namespace CameraMath

namespace CameraBlocks {

/// A camera read from a block: 3x4 matrices row by row for column vectors, view space with z > 0
/// in front; `proj` = (P0, P1, A, B): ndc = (P0 x / z, P1 y / z), depth = A + B / z.
struct View {
    CameraMath::Matrix3x4 view{};
    CameraMath::Matrix3x4 inv_view{};
    std::array<float, 4> proj{};
};

/// Whether the 216 floats at `d` are the camera block: exactly 3000.0 first, its reciprocal
/// second (within 0.001), a render size of at least 64x64. A NaN in the compared fields passes.
bool IsNocthra(const float* d);
/// The camera of a block that passed `IsNocthra`.
View Nocthra(const float* d);

/// Whether the first 32 floats at `d` look like a view and view-projection pair: an affine view
/// (a NaN rejects), the view-projection's fourth column the view's negated third one (within
/// 0.001 of max(1, |entry|)), and a z axis of some length (a NaN passes these two).
bool IsHalvarisPair(const float* d);
/// The camera of a pair that passed `IsHalvarisPair`, when its projection is plausible.
std::optional<View> Halvaris(const float* d);

} // namespace CameraBlocks
} // namespace Vulkan
