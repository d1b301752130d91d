/*
 * Out-of-line failure ends of the header's constexpr tiling lookups, plus tile-mode naming; none
 * is constexpr, so a bad value in a constant expression fails to compile.
 */
#include "video_core/amdgpu/tiling.h"

#include "common/enum_names.h"
#include "shim/common/assert.h"

namespace AmdGpu {

namespace Detail {

void UnknownTileMode(u32 value) {
    UNREACHABLE_MSG("Unknown tile mode = {}", value);
}

void UnknownMacroTileMode(u32 value) {
    UNREACHABLE_MSG("Unknown macro tile mode = {}", value);
}

void UnknownArrayMode(u32 value) {
    UNREACHABLE_MSG("Unknown array mode = {}", value);
}

void UnknownPipeConfig(u32 value) {
    UNREACHABLE_MSG("Unknown pipe config = {}", value);
}

// A count of 16 passes CalculateMacrotileMode but stops GetMacroTileExtents, whose table ends at
// 8.
void InvalidSampleCount(u32 value) {
    ASSERT_MSG(false, "Invalid sample count {}", value);
    // Declared [[noreturn]], so control must not reach the closing brace.
    __builtin_unreachable();
}

void InvalidBpp(u32 value) {
    ASSERT_MSG(false, "Invalid bpp {}", value);
    __builtin_unreachable();
}

void NotMacroTiled(u32 tile_mode) {
    ASSERT_MSG(false, "Tile mode not macro tiled");
    (void)tile_mode;
    __builtin_unreachable();
}

} // namespace Detail

std::string_view NameOf(TileMode mode) {
    // 27 to 30 and anything above 31 give an empty view.
    if (!IsValidTileMode(static_cast<u32>(mode))) {
        return {};
    }
    return Common::EnumName(mode);
}

} // namespace AmdGpu
