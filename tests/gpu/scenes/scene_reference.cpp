#include "scene_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "common/types.h"

#include "scene_data.h"
#include "scene_frame.h"

namespace SceneReference {

namespace {

using Vec4 = std::array<float, 4>;

struct Vertex {
    float x, y, z; // window coordinates
    Vec4 attribute;
};

/// Clip x, y in [-1, 1] to the whole frame of `width` x `height`, y down; depth as given (the
/// guest's viewport).
Vertex ToWindow(const float* position, const float* attribute, u32 width, u32 height) {
    Vertex v{};
    v.x = position[0] * (width / 2.0f) + width / 2.0f;
    v.y = position[1] * (height / 2.0f) + height / 2.0f;
    v.z = position[2];
    std::memcpy(v.attribute.data(), attribute, sizeof(Vec4));
    return v;
}

double EdgeFunction(const Vertex& a, const Vertex& b, double px, double py) {
    return (double{b.x} - a.x) * (py - a.y) - (double{b.y} - a.y) * (px - a.x);
}

/// A top or left edge of a triangle whose edge functions are positive inside (y down).
bool TopLeft(const Vertex& a, const Vertex& b) {
    const double dx = double{b.x} - a.x;
    const double dy = double{b.y} - a.y;
    // In this winding a top edge runs in +x and a left edge in -y.
    return (dy == 0.0 && dx > 0.0) || dy < 0.0;
}

double SegmentDistance(const Vertex& a, const Vertex& b, double px, double py) {
    const double dx = double{b.x} - a.x;
    const double dy = double{b.y} - a.y;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0.0 ? ((px - a.x) * dx + (py - a.y) * dy) / length2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double cx = a.x + t * dx - px;
    const double cy = a.y + t * dy - py;
    return std::sqrt(cx * cx + cy * cy);
}

u8 ToUnorm(float value) {
    return static_cast<u8>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

Vec4 Texel0(float u, float v) {
    const int x = std::clamp(static_cast<int>(std::floor(u * SCENE_TEX_SIZE)), 0, SCENE_TEX_SIZE - 1);
    const int y = std::clamp(static_cast<int>(std::floor(v * SCENE_TEX_SIZE)), 0, SCENE_TEX_SIZE - 1);
    const unsigned char* p = &scene_tex0_linear[(y * SCENE_TEX_SIZE + x) * 4];
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

/// BC1 with four interpolated colours (every block's first end point is the larger).
Vec4 Texel1(float u, float v) {
    const int x = std::clamp(static_cast<int>(std::floor(u * SCENE_TEX_SIZE)), 0, SCENE_TEX_SIZE - 1);
    const int y = std::clamp(static_cast<int>(std::floor(v * SCENE_TEX_SIZE)), 0, SCENE_TEX_SIZE - 1);
    const int blocks = SCENE_TEX_SIZE / 4;
    const unsigned char* p = &scene_tex1_linear[((y / 4) * blocks + x / 4) * 8];
    const u32 c0 = p[0] | p[1] << 8;
    const u32 c1 = p[2] | p[3] << 8;
    u32 indices = 0;
    std::memcpy(&indices, p + 4, 4);
    const u32 index = (indices >> (2 * ((y % 4) * 4 + x % 4))) & 3;
    const auto expand = [](u32 c) {
        const u32 r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
        return std::array<float, 3>{r / 31.0f, g / 63.0f, b / 31.0f};
    };
    const auto e0 = expand(c0);
    const auto e1 = expand(c1);
    Vec4 out{0, 0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        const float weights[4] = {0.0f, 1.0f, 1.0f / 3.0f, 2.0f / 3.0f};
        out[i] = e0[i] + (e1[i] - e0[i]) * weights[index];
    }
    return out;
}

/// The prompt icon of scene 'd' as drawn, before its BC7 encoding.
int IconTexelIndex(float u, float v) {
    const int x = std::clamp(static_cast<int>(std::floor(u * SCENE_ICON_SIZE)), 0, SCENE_ICON_SIZE - 1);
    const int y = std::clamp(static_cast<int>(std::floor(v * SCENE_ICON_SIZE)), 0, SCENE_ICON_SIZE - 1);
    return y * SCENE_ICON_SIZE + x;
}

Vec4 IconTexel(float u, float v) {
    const unsigned char* p = &scene_icon_linear[IconTexelIndex(u, v) * 4];
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

/// A texel of scene g's background texture, wrapping.
Vec4 TexelG(float u, float v) {
    const auto wrap = [](float t) {
        const int i = static_cast<int>(std::floor(t * SCENE_G_TEX_SIZE)) % SCENE_G_TEX_SIZE;
        return i < 0 ? i + SCENE_G_TEX_SIZE : i;
    };
    const unsigned char* p = &scene_g_tex_linear[(wrap(v) * SCENE_G_TEX_SIZE + wrap(u)) * 4];
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

/// Whether `t` texels lies within 1/64 of a texel of a boundary between texels.
bool NearTexelBoundary(double t) {
    const double f = t - std::floor(t);
    return f < 1.0 / 64 || f > 1.0 - 1.0 / 64;
}

struct Scene {
    std::vector<std::array<Vertex, 3>> triangles;
    /// Per triangle: the distance from its edges within which a pixel is near an edge.
    std::vector<double> margins;
    /// Per triangle, when set: its Layer (UI triangles are drawn without the depth test).
    std::vector<uint8_t> layers;
    bool depth_test = false;
    /// The colour of a pixel with interpolated `attribute` of a triangle of `layer`.
    std::function<Vec4(const Vec4& attribute, uint8_t layer)> shade;
    /// Whether a pixel's sample is too close to a texel boundary to tell which texel it takes.
    std::function<bool(const Vec4& attribute, uint8_t layer)> ambiguous;
    /// Applied to every pixel of the finished frame (unorm bytes), when set.
    std::function<u8(u8)> post;
};

Scene Describe(char scene, u32 width = SCENE_WIDTH, u32 height = SCENE_HEIGHT, double margin = 1.0) {
    Scene s;
    const auto add = [&](const float* positions, const float* attributes, std::initializer_list<int> order) {
        std::vector<int> ids(order);
        for (size_t i = 0; i + 2 < ids.size(); i += 3) {
            std::array<Vertex, 3> t{};
            for (int k = 0; k < 3; ++k) {
                t[k] = ToWindow(positions + 4 * ids[i + k], attributes + 4 * ids[i + k], width, height);
            }
            s.triangles.push_back(t);
            s.margins.push_back(margin);
        }
    };
    const auto colour = [](const Vec4& a, uint8_t) { return a; };
    switch (scene) {
    case 'a':
        add(scene_a_position, scene_a_color, {0, 1, 2});
        s.shade = colour;
        break;
    case 'b':
    case 'd': {
        // The vertex program's transform, applied here to the positions.
        std::vector<float> moved(scene_b_position, scene_b_position + 4 * SCENE_B_VERTICES);
        for (int i = 0; i < SCENE_B_VERTICES; ++i) {
            moved[4 * i] = scene_b_position[4 * i] * scene_b_constants[0] + scene_b_constants[2];
            moved[4 * i + 1] = scene_b_position[4 * i + 1] * scene_b_constants[1] + scene_b_constants[3];
        }
        static std::vector<float> kept;
        kept = moved;
        add(kept.data(), scene_b_uv,
            {scene_b_index[0], scene_b_index[1], scene_b_index[2], scene_b_index[3], scene_b_index[4],
             scene_b_index[5]});
        const bool icon = scene == 'd';
        s.shade = [icon](const Vec4& a, uint8_t) {
            const Vec4 t0 = Texel0(a[0], a[1]);
            const Vec4 t1 = icon ? IconTexel(a[0], a[1]) : Texel1(a[0], a[1]);
            return Vec4{t0[0] * t1[0], t0[1] * t1[1], t0[2] * t1[2], t0[3] * t1[3]};
        };
        break;
    }
    case 'f':
        // Target 0: the scene triangle over the background quad (of the clear colour) and the UI
        // quad (edges one pixel wide), shown squared by the display pass's product of two point
        // samples of it.
        add(scene_f_position, scene_f_color, {6, 7, 8});
        margin = 1.0;
        add(scene_f_ui_position, scene_f_ui_color, {0, 1, 2, 3, 4, 5});
        s.shade = colour;
        s.post = [](u8 value) { return ToUnorm((value / 255.0f) * (value / 255.0f)); };
        break;
    default:
        add(scene_c_position, scene_c_color, {0, 1, 2, 3, 4, 5});
        s.shade = colour;
        s.depth_test = true;
        break;
    }
    return s;
}

/// The colour of a pixel of scene g's `layer` with interpolated `a`.
Vec4 ShadeG(const Vec4& a, uint8_t layer) {
    switch (layer) {
    case Background:
        return TexelG(a[0], a[1]);
    case Object:
        return Texel0(a[0], a[1]);
    default:
        return a;
    }
}

/// Scene g at `frame`: the background grid and the object's cross moved as the vertex program
/// moves them, then the UI.
Scene DescribeFrame(int frame, u32 width, u32 height, bool still) {
    const int view = still ? 0 : frame;
    Scene s;
    const auto add = [&](const float* positions, const float* attributes, int vertices, float offset, uint8_t layer) {
        for (int i = 0; i + 2 < vertices; i += 3) {
            std::array<Vertex, 3> t{};
            for (int k = 0; k < 3; ++k) {
                float moved[4];
                std::memcpy(moved, positions + 4 * (i + k), sizeof(moved));
                // The vertex program: x * 1 + offset, y * 1 + 0.
                moved[0] = moved[0] * 1.0f + offset;
                moved[1] = moved[1] * 1.0f + 0.0f;
                t[k] = ToWindow(moved, attributes + 4 * (i + k), width, height);
            }
            s.triangles.push_back(t);
            s.margins.push_back(1.0);
            s.layers.push_back(layer);
        }
    };
    float background[SCENE_G_BACKGROUND_VERTICES * 4], background_uv[SCENE_G_BACKGROUND_VERTICES * 4];
    scene_g_background(background, background_uv);
    float object[SCENE_G_OBJECT_VERTICES * 4], object_uv[SCENE_G_OBJECT_VERTICES * 4];
    scene_g_object(frame, object, object_uv);
    float ui[SCENE_G_UI_VERTICES * 4], ui_color[SCENE_G_UI_VERTICES * 4];
    scene_g_ui(ui, ui_color);
    add(background, background_uv, SCENE_G_BACKGROUND_VERTICES, scene_g_parallax(view, SCENE_G_ZB), Background);
    add(object, object_uv, SCENE_G_OBJECT_VERTICES, scene_g_parallax(view, SCENE_G_ZO), Object);
    add(ui, ui_color, SCENE_G_UI_VERTICES, 0.0f, Ui);
    // The background's depth test always passes and it covers the frame: the first draw of each
    // frame writes every depth, so a less-than test against the clear value behaves the same.
    s.depth_test = true;
    s.shade = ShadeG;
    s.ambiguous = [](const Vec4& a, uint8_t layer) {
        const double size = layer == Background ? SCENE_G_TEX_SIZE : layer == Object ? SCENE_TEX_SIZE : 0;
        return size > 0 && (NearTexelBoundary(a[0] * size) || NearTexelBoundary(a[1] * size));
    };
    return s;
}

Frame Raster(const Scene& s, char scene, u32 width, u32 height);

/// A triangle oriented so that its edge functions are positive inside, with twice its signed area
/// and the pixels whose centres its bounds (widened by a pixel) hold.
struct Prepared {
    std::array<Vertex, 3> t;
    double area = 0.0;
    std::array<bool, 3> top_left{};
    u32 x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

Prepared Prepare(const std::array<Vertex, 3>& triangle, u32 width, u32 height) {
    Prepared p;
    p.t = triangle;
    if (EdgeFunction(p.t[0], p.t[1], p.t[2].x, p.t[2].y) < 0.0) {
        std::swap(p.t[1], p.t[2]);
    }
    p.area = EdgeFunction(p.t[0], p.t[1], p.t[2].x, p.t[2].y);
    for (int e = 0; e < 3; ++e) {
        p.top_left[e] = TopLeft(p.t[(e + 1) % 3], p.t[(e + 2) % 3]);
    }
    const auto bound = [](double lo, double hi, u32 size, u32& first, u32& last) {
        first = static_cast<u32>(std::clamp(std::floor(lo - 1.0), 0.0, double(size)));
        last = static_cast<u32>(std::clamp(std::ceil(hi + 1.0), 0.0, double(size)));
    };
    const std::array<Vertex, 3>& t = p.t;
    bound(std::min({t[0].x, t[1].x, t[2].x}), std::max({t[0].x, t[1].x, t[2].x}), width, p.x0, p.x1);
    bound(std::min({t[0].y, t[1].y, t[2].y}), std::max({t[0].y, t[1].y, t[2].y}), height, p.y0, p.y1);
    return p;
}

/// Whether the centre (px, py) of pixel (x, y) lies inside `p` under the top-left rule, with its
/// weights for interpolation in `w`.
bool Inside(const Prepared& p, u32 x, u32 y, double px, double py, std::array<double, 3>& w) {
    if (p.area == 0.0 || x < p.x0 || x >= p.x1 || y < p.y0 || y >= p.y1) {
        return false;
    }
    for (int e = 0; e < 3; ++e) {
        w[e] = EdgeFunction(p.t[(e + 1) % 3], p.t[(e + 2) % 3], px, py);
        if (!(w[e] > 0.0 || (w[e] == 0.0 && p.top_left[e]))) {
            return false;
        }
    }
    return true;
}

} // namespace

Frame RenderFrame(int frame, uint32_t width, uint32_t height, bool still) {
    return Raster(DescribeFrame(frame, width, height, still), 'g', width, height);
}

Frame RenderFrameAveraged(int frame, uint32_t width, uint32_t height, uint32_t samples, bool still) {
    Frame result = RenderFrame(frame, width, height, still);
    if (samples <= 1) {
        return result;
    }
    // The scene at `samples` times the size: sub-pixel (i, j) of pixel (x, y) is the pixel centre
    // (x + (i + 0.5) / samples, y + (j + 0.5) / samples). Scene g's draws come in depth order
    // (the background first, behind everything, the object in front of it, the UI over both), so
    // the last triangle covering a sample is the one it shows.
    const u32 sw = width * samples, sh = height * samples;
    const Scene s = DescribeFrame(frame, sw, sh, still);
    std::vector<Prepared> triangles;
    for (const std::array<Vertex, 3>& t : s.triangles) {
        triangles.push_back(Prepare(t, sw, sh));
    }
    const u32 clear = SCENE_CLEAR_RGBA;
    u8 clear_bytes[4];
    std::memcpy(clear_bytes, &clear, 4);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            std::array<double, 3> sum{};
            for (u32 j = 0; j < samples; ++j) {
                for (u32 i = 0; i < samples; ++i) {
                    const u32 sx = x * samples + i, sy = y * samples + j;
                    std::array<double, 3> w{};
                    size_t index = triangles.size();
                    while (index > 0 && !Inside(triangles[index - 1], sx, sy, sx + 0.5, sy + 0.5, w)) {
                        --index;
                    }
                    if (index == 0) {
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += clear_bytes[c] / 255.0;
                        }
                        continue;
                    }
                    const Prepared& t = triangles[index - 1];
                    Vec4 attribute{};
                    for (int c = 0; c < 4; ++c) {
                        attribute[c] = static_cast<float>((w[0] * t.t[0].attribute[c] + w[1] * t.t[1].attribute[c] +
                                                           w[2] * t.t[2].attribute[c]) /
                                                          t.area);
                    }
                    // Each sample as an 8-bit target would hold it.
                    const Vec4 colour = ShadeG(attribute, s.layers[index - 1]);
                    for (int c = 0; c < 3; ++c) {
                        sum[c] += ToUnorm(colour[c]) / 255.0;
                    }
                }
            }
            for (int c = 0; c < 3; ++c) {
                result.rgba[(size_t{y} * width + x) * 4 + c] =
                    ToUnorm(static_cast<float>(sum[c] / (samples * samples)));
            }
        }
    }
    return result;
}

double Psnr(const Frame& frame, const std::vector<uint8_t>& image, const std::vector<bool>& mask) {
    const u32 pixels = frame.width * frame.height;
    if (image.size() != size_t{pixels} * 4) {
        return 0.0;
    }
    double squared = 0.0;
    u64 samples = 0;
    for (u32 i = 0; i < pixels; ++i) {
        if (!mask.empty() && !mask[i]) {
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            const double d = static_cast<double>(image[i * 4 + c]) - static_cast<double>(frame.rgba[i * 4 + c]);
            squared += d * d;
        }
        samples += 3;
    }
    if (samples == 0 || squared == 0.0) {
        return INFINITY;
    }
    return 10.0 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(samples)));
}

int IconSize() {
    return SCENE_ICON_SIZE;
}

int UiFrames() {
    return SCENE_F_FRAMES;
}

uint32_t Width() {
    return SCENE_WIDTH;
}

uint32_t Height() {
    return SCENE_HEIGHT;
}

Frame Render(char scene) {
    if (scene == 'f') {
        return RenderUi(SCENE_F_WIDTH, SCENE_F_HEIGHT, 1.0);
    }
    return Raster(Describe(scene), scene, SCENE_WIDTH, SCENE_HEIGHT);
}

Frame RenderUi(uint32_t width, uint32_t height, double scene_margin) {
    return Raster(Describe('f', width, height, scene_margin), 'f', width, height);
}

namespace {

Frame Raster(const Scene& s, char scene, u32 width, u32 height) {
    const u32 pixels = width * height;
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.rgba.resize(pixels * 4);
    frame.near_edge.assign(pixels, false);
    frame.covered.assign(pixels, false);
    frame.icon_texel.assign(pixels, -1);
    frame.layer.assign(pixels, Background);
    std::vector<float> depth(pixels, SCENE_CLEAR_DEPTH);
    for (u32 i = 0; i < pixels; ++i) {
        const u32 clear = SCENE_CLEAR_RGBA;
        std::memcpy(&frame.rgba[i * 4], &clear, 4);
    }
    for (size_t index = 0; index < s.triangles.size(); ++index) {
        std::array<Vertex, 3> t = s.triangles[index];
        const double margin = s.margins[index];
        // Orient every triangle so that its edge functions are positive inside.
        if (EdgeFunction(t[0], t[1], t[2].x, t[2].y) < 0.0) {
            std::swap(t[1], t[2]);
        }
        const double area = EdgeFunction(t[0], t[1], t[2].x, t[2].y);
        if (area == 0.0) {
            continue;
        }
        const uint8_t layer = s.layers.empty() ? Background : s.layers[index];
        // The pixels whose centres lie within the triangle's bounds widened by its margin.
        const auto bound = [&](double lo, double hi, u32 size, u32& first, u32& last) {
            first = static_cast<u32>(std::clamp(std::floor(lo - margin - 1.0), 0.0, double(size)));
            last = static_cast<u32>(std::clamp(std::ceil(hi + margin + 1.0), 0.0, double(size)));
        };
        u32 x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        bound(std::min({t[0].x, t[1].x, t[2].x}), std::max({t[0].x, t[1].x, t[2].x}), width, x0, x1);
        bound(std::min({t[0].y, t[1].y, t[2].y}), std::max({t[0].y, t[1].y, t[2].y}), height, y0, y1);
        for (u32 y = y0; y < y1; ++y) {
            for (u32 x = x0; x < x1; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                const u32 at = y * width + x;
                std::array<double, 3> w{};
                bool inside = true;
                for (int e = 0; e < 3; ++e) {
                    const Vertex& a = t[(e + 1) % 3];
                    const Vertex& b = t[(e + 2) % 3];
                    w[e] = EdgeFunction(a, b, px, py);
                    if (SegmentDistance(a, b, px, py) < margin) {
                        frame.near_edge[at] = true;
                    }
                    inside = inside && (w[e] > 0.0 || (w[e] == 0.0 && TopLeft(a, b)));
                }
                if (!inside) {
                    continue;
                }
                frame.covered[at] = true;
                Vec4 attribute{};
                for (int c = 0; c < 4; ++c) {
                    attribute[c] = static_cast<float>(
                        (w[0] * t[0].attribute[c] + w[1] * t[1].attribute[c] + w[2] * t[2].attribute[c]) / area);
                }
                const float z = static_cast<float>((w[0] * t[0].z + w[1] * t[1].z + w[2] * t[2].z) / area);
                if (s.depth_test && layer != Ui) {
                    if (!(z < depth[at])) {
                        continue;
                    }
                    depth[at] = z;
                }
                const Vec4 colour = s.shade(attribute, layer);
                frame.layer[at] = layer;
                if (s.ambiguous) {
                    // A sample of any primitive drawn at the pixel marks it.
                    frame.near_edge[at] = frame.near_edge[at] || s.ambiguous(attribute, layer);
                }
                if (scene == 'd') {
                    frame.icon_texel[at] = IconTexelIndex(attribute[0], attribute[1]);
                }
                for (int c = 0; c < 4; ++c) {
                    frame.rgba[at * 4 + c] = ToUnorm(colour[c]);
                }
            }
        }
    }
    if (s.post) {
        for (u8& value : frame.rgba) {
            value = s.post(value);
        }
    }
    return frame;
}

} // namespace

Comparison Compare(const Frame& frame, const std::vector<uint8_t>& image) {
    Comparison result;
    const u32 pixels = frame.width * frame.height;
    if (image.size() != size_t{pixels} * 4) {
        result.inner_mismatches = pixels;
        result.first = "image of " + std::to_string(image.size()) + " bytes";
        return result;
    }
    for (u32 i = 0; i < pixels; ++i) {
        bool differs = false;
        for (int c = 0; c < 4; ++c) {
            differs = differs || std::abs(int{image[i * 4 + c]} - int{frame.rgba[i * 4 + c]}) > 2;
        }
        if (!differs) {
            continue;
        }
        if (frame.near_edge[i]) {
            ++result.edge_mismatches;
            continue;
        }
        ++result.inner_mismatches;
        result.background_mismatches += frame.covered[i] ? 0 : 1;
        if (result.first.empty()) {
            char text[160];
            std::snprintf(text, sizeof(text), "pixel %u,%u is %02x%02x%02x%02x, expected %02x%02x%02x%02x",
                          i % frame.width, i / frame.width, image[i * 4], image[i * 4 + 1], image[i * 4 + 2],
                          image[i * 4 + 3], frame.rgba[i * 4], frame.rgba[i * 4 + 1], frame.rgba[i * 4 + 2],
                          frame.rgba[i * 4 + 3]);
            result.first = text;
        }
    }
    return result;
}

} // namespace SceneReference
