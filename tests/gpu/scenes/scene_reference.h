// A CPU rasteriser for the scene guest program's frames, from the same data the guest draws:
// pixel centres, the top-left fill rule, linear interpolation (every w is 1), point sampling and
// a less-than depth test. Frames are SCENE_WIDTH x SCENE_HEIGHT (scenes f and g of their own
// sizes), bytes R, G, B, A, row 0 at clip y = -1.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace SceneReference {

/// The frame the guest should read back for scene 'a', 'b', 'c' or 'd', or show for scene 'f'.
struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    /// Per pixel: true when a primitive edge passes within one pixel (or the margin asked for) of
    /// its centre.
    std::vector<bool> near_edge;
    /// Per pixel: true when some primitive covers its centre.
    std::vector<bool> covered;
    /// Scene 'd': per pixel the prompt icon's texel it samples (y * SCENE_ICON_SIZE + x), else -1.
    std::vector<int> icon_texel;
    /// Scene 'g': per pixel what shows there (a Layer).
    std::vector<uint8_t> layer;
};
/// What a pixel of scene 'g' shows.
enum Layer : uint8_t { Background = 0, Object = 1, Ui = 2 };
Frame Render(char scene);
/// Scene 'f' as its display pass shows it: target 0 of the scene and UI passes, each channel
/// squared, over a frame of `width` x `height` (the guest's 1920x1080 or an output size, the
/// clip-space geometry scaled to it); pixels within `scene_margin` of the scene triangle's edges
/// count as near an edge (a picture scaled up from a smaller raster blurs them).
Frame RenderUi(uint32_t width, uint32_t height, double scene_margin);

/// Scene 'g' at `frame` (0 to SCENE_G_FRAMES - 1) as its display pass shows it, at `width` x
/// `height` (the guest's 1920x1080 or an output size, the device-space geometry scaled to it):
/// the texels the background and the object sample point-wise at each pixel centre, the UI over
/// them. Pixels within one pixel of a primitive's edge, or whose sample lies within 1/64 of a
/// texel of a texel boundary, count as near an edge. With `still` the camera stays where it is at
/// frame 0 (the guest's "still" run): only the object moves.
Frame RenderFrame(int frame, uint32_t width, uint32_t height, bool still = false);
/// Scene 'g' at `frame` as a reconstruction from jittered samples converges to it: each pixel the
/// mean of `samples` x `samples` point samples spread evenly over its area (a box filter: the
/// background's texels, about two pixels wide, blend where they meet inside a pixel); layers and
/// edges as RenderFrame gives them.
Frame RenderFrameAveraged(int frame, uint32_t width, uint32_t height, uint32_t samples, bool still = false);

struct Comparison {
    uint32_t inner_mismatches = 0; ///< Pixels off by more than 2/255 away from edges.
    uint32_t edge_mismatches = 0;  ///< Pixels off by more than 2/255 near edges.
    uint32_t background_mismatches = 0; ///< Of the inner mismatches, those outside every primitive.
    std::string first;             ///< The first inner mismatch, for messages.
};
/// Compares `image` (of the frame's size) with the reference `frame` within 2/255 per channel.
Comparison Compare(const Frame& frame, const std::vector<uint8_t>& image);

/// Side of the prompt icon of scene 'd'.
int IconSize();

/// PSNR in dB of `image` against `frame` over the RGB channels of the pixels where `mask` (of the
/// frame's size) is true, or of every pixel when `mask` is empty; infinity when they are equal.
double Psnr(const Frame& frame, const std::vector<uint8_t>& image, const std::vector<bool>& mask = {});

/// Frames scene 'f' draws and flips.
int UiFrames();

/// The size of scenes 'a' to 'e'.
uint32_t Width();
uint32_t Height();

} // namespace SceneReference
