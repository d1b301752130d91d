// A CPU rasteriser for the scene guest program's frames, from the same data the guest draws:
// pixel centres, the top-left fill rule, linear interpolation (every w is 1), point sampling and
// a less-than depth test. Frames are SCENE_WIDTH x SCENE_HEIGHT, bytes R, G, B, A, row 0 at clip
// y = -1.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace SceneReference {

/// The frame the guest should read back for scene 'a', 'b', 'c' or 'd'.
struct Frame {
    std::vector<uint8_t> rgba;
    /// Per pixel: true when a primitive edge passes within one pixel of its centre.
    std::vector<bool> near_edge;
    /// Per pixel: true when some primitive covers its centre.
    std::vector<bool> covered;
    /// Scene 'd': per pixel the prompt icon's texel it samples (y * SCENE_ICON_SIZE + x), else -1.
    std::vector<int> icon_texel;
};
Frame Render(char scene);

struct Comparison {
    uint32_t inner_mismatches = 0; ///< Pixels off by more than 2/255 away from edges.
    uint32_t edge_mismatches = 0;  ///< Pixels off by more than 2/255 near edges.
    uint32_t background_mismatches = 0; ///< Of the inner mismatches, those outside every primitive.
    std::string first;             ///< The first inner mismatch, for messages.
};
/// Compares `image` with the reference `frame` within 2/255 per channel.
Comparison Compare(const Frame& frame, const std::vector<uint8_t>& image);

/// Side of the prompt icon of scene 'd'.
int IconSize();

uint32_t Width();
uint32_t Height();

} // namespace SceneReference
