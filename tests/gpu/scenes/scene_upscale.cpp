#include "scene_upscale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include "scene_frame.h"
#include "scene_reference.h"

namespace SceneUpscale {

namespace fs = std::filesystem;

// The floors are the figures measured on lavapipe less 0.3 dB (the runs are deterministic; the
// margin is for other processors' float paths), against the scene box-filtered over each pixel.
// Every upscaler mode runs with camera jitter on except `defaults`, a player's settings file with
// only a preset in it. The pans run 24 frames, the picture checked at frames 8, 16 and 24: the
// camera moves 12.48 pixels a frame, so the history is read between its texels every frame; the
// texels' phase against the pixels changes too, which is why the native picture (the scene
// point-sampled at the output size: 25.23, 26.76 and 27.92 dB) differs from frame to frame and every
// checkpoint also has floors on the gain over it and over a bilinear upscale of the run's raster.
// TAA keeps its defined behaviour (bilinear history reads, history weight 0.85 under motion):
// over the pan its picture softens below the native one, a loss its floors bound.
const std::vector<Mode>& Modes() {
    static const SceneRun::Env Jitter = {{"KQ_JITTER", "1"}};
    static const std::string NoLodBias = "Upscaler: scene texture LOD bias";
    static const std::vector<Mode> modes = {
        // Measured 25.23 dB (41.57 against the point-sampled reference: only texels on its rounding
        // boundaries differ).
        {.name = "off", .settings = "upscaler=off\n", .env = {}, .width = 1920, .height = 1080,
         .lines = {"Upscaler: FSR 3.1 available (off)"},
         .absent = {"Scene resolution:", "FSR 3 context", "TAA: context", NoLodBias},
         .checks = {{8, 24.9, 27.6, -0.3, -0.3}}, .exact = true},
        // Native TAA: 28.33, 27.62 and 25.84 dB (around the object 28.33, 27.81, 25.81).
        {.name = "taa", .settings = "upscaler=taa\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"TAA: context 1920x1080 -> 1920x1080 (HDR scene color), no FSR model\n"},
         .absent = {"Scene resolution:", NoLodBias},
         .checks = {{8, 28.0, 28.0, 2.8, 2.8}, {16, 27.3, 27.5, 0.56, 0.56}, {24, 25.5, 25.5, -2.38, -2.38}},
         .frames = 24},
        // The camera still, the object moving 16 pixels a frame: TAA's default variant takes a nearer
        // history texel under motion below a pixel, so the object leaves a trail on the background
        // behind it: 21.25 dB around the object (28.09 with variant bit 4, which refuses those
        // texels), 27.56 dB over the picture (native 27.83).
        {.name = "taa_still", .settings = "upscaler=taa\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"TAA: context 1920x1080 -> 1920x1080 (HDR scene color), no FSR model\n"},
         .absent = {"Scene resolution:", NoLodBias}, .checks = {{16, 27.2, 20.9, -0.6, -0.6}}, .frames = 16,
         .still = true},
        // 31.08, 31.06 and 28.78 dB (around the object 29.62, 29.47, 26.57; bilinear from 1280x720
        // 26.74, 23.93, 24.18 dB).
        {.name = "fsr3_p1", .settings = "upscaler=fsr3\npreset=1\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"Scene resolution: raster 1280x720,", "Upscaler: scene texture LOD bias -0.58\n",
                   "Upscaler: FSR 3 context 1280x720 -> 1920x1080 (HDR scene color)"},
         .checks = {{8, 30.7, 29.3, 4.0, 5.5}, {16, 30.7, 29.1, 6.8, 3.99}, {24, 28.4, 26.2, 4.29, 0.55}},
         .frames = 24},
        // 28.30, 29.87 and 29.07 dB (around the object 26.99, 27.68, 26.76; bilinear from 1130x636
        // 22.59, 22.56, 22.12 dB).
        {.name = "fsr3_p2", .settings = "upscaler=fsr3\npreset=2\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"Scene resolution: raster 1130x636,", "Upscaler: scene texture LOD bias -0.76\n",
                   "Upscaler: FSR 3 context 1130x636 -> 1920x1080 (HDR scene color)"},
         .checks = {{8, 27.99, 26.6, 5.4, 2.76}, {16, 29.5, 27.3, 6.99, 2.8}, {24, 28.7, 26.4, 6.6, 0.84}},
         .frames = 24},
        // 28.26, 27.61 and 27.08 dB (around the object 26.83, 25.73, 24.38; bilinear from 960x540
        // 22.40, 21.78, 20.44 dB): a texel is under two pixels of the raster, and the history that
        // recovers it is also what a fractional pan blurs: every frame it is read 0.48 pixels off its
        // texels, so at frame 24 the picture is below the native one (a pan of 12 pixels a frame,
        // whose history is read on its texels, gives 29.38 dB there against a native 27.92).
        {.name = "fsr3_p3", .settings = "upscaler=fsr3\npreset=3\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"Scene resolution: raster 960x540,", "Upscaler: scene texture LOD bias -1.00\n",
                   "Upscaler: FSR 3 context 960x540 -> 1920x1080 (HDR scene color)"},
         .checks = {{8, 27.9, 26.5, 5.5, 2.72}, {16, 27.3, 25.4, 5.5, 0.54}, {24, 26.7, 24.0, 6.3, -1.15}},
         .frames = 24},
        // 22.20, 25.93 and 25.28 dB (around the object 21.30, 22.75, 21.27; bilinear from 640x360
        // 19.37, 17.96, 19.35 dB): a texel is under a pixel of the raster.
        {.name = "fsr3_p4", .settings = "upscaler=fsr3\npreset=4\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"Scene resolution: raster 640x360,", "Upscaler: scene texture LOD bias -1.58\n",
                   "Upscaler: FSR 3 context 640x360 -> 1920x1080 (HDR scene color)"},
         .checks = {{8, 21.89, 20.99, 2.5, -3.34}, {16, 25.6, 22.4, 7.6, -1.14}, {24, 24.9, 20.9, 5.6, -2.95}},
         .frames = 24},
        // A player's settings: FSR 3.1 at preset 1, jitter off (it takes KQ_JITTER): 28.01 dB, around
        // the object 27.08 (bilinear from 1280x720 26.74 dB): the history of a moving camera alone.
        {.name = "defaults", .settings = "preset=1\n", .env = {}, .width = 1920, .height = 1080,
         .lines = {"Scene resolution: raster 1280x720,",
                   "Upscaler: FSR 3 context 1280x720 -> 1920x1080 (HDR scene color)"},
         .checks = {{8, 27.7, 26.7, 0.97, 2.48}}},
        // FSR 4 fails its first frame for want of its model and hands over to FSR 3.1 (one frame
        // less of history than fsr3_p2): 26.45 dB, around the object 25.94.
        {.name = "fsr4_fallback", .settings = "preset=2\n", .env = {{"KQ_UPSCALER", "fsr4"}, {"KQ_JITTER", "1"}},
         .width = 1920, .height = 1080,
         .lines = {"Upscaler: FSR 4 unavailable: missing ", "Upscaler: falling back to FSR 3.1\n",
                   "Upscaler: FSR 3 context 1130x636 -> 1920x1080 (HDR scene color)"},
         .checks = {{8, 26.1, 25.6, 3.5, 0.9}}},
        // DLSS is refused before the first frame: the picture is fsr3_p2's, 28.30 and 26.99 dB.
        {.name = "dlss_fallback", .settings = "preset=2\n", .env = {{"KQ_UPSCALER", "dlss"}, {"KQ_JITTER", "1"}},
         .width = 1920, .height = 1080,
         .lines = {"Upscaler: DLSS unavailable (", "; falling back to FSR 3.1\n",
                   "Upscaler: FSR 3 context 1130x636 -> 1920x1080 (HDR scene color)"},
         .checks = {{8, 27.99, 26.6, 5.4, 2.76}}},
        // The scaled path: the tonemapped 8-bit target reconstructed at 2560x1440 with the extra
        // sharpening, the UI drawn at that size over it: 27.88 dB, around the object 27.07 (native
        // 25.00, bilinear from 1506x848 23.45 dB).
        {.name = "scaled_fsr3", .settings = "upscaler=fsr3\npreset=2\noutput_res=2560x1440\nsharpness=1.5\n",
         .env = Jitter, .width = 2560, .height = 1440,
         .lines = {"Scene resolution: raster 1506x848,", "Display: host buffer 2560x1440 (live)\n",
                   "Upscaler: FSR 3 context 1506x848 -> 2560x1440 (tonemapped frame)"},
         .checks = {{8, 27.5, 26.7, 4.1, 2.57}}},
        // TAA at 2560x1440 on a scene drawn at that size (no LOD bias: nothing is reduced): 29.08 dB,
        // around the object 28.49.
        {.name = "scaled_taa", .settings = "upscaler=taa\noutput_res=2560x1440\nsharpness=1.5\n", .env = Jitter,
         .width = 2560, .height = 1440,
         .lines = {"Scene resolution: raster 2560x1440,", "Display: host buffer 2560x1440 (live)\n",
                   "TAA: context 2560x1440 -> 2560x1440 (tonemapped frame), no FSR model\n"},
         .absent = {NoLodBias}, .checks = {{8, 28.7, 28.1, 3.7, 3.7}}},
    };
    return modes;
}

const Mode& ModeNamed(const std::string& name) {
    for (const Mode& mode : Modes()) {
        if (mode.name == name) {
            return mode;
        }
    }
    ADD_FAILURE() << "no mode " << name;
    return Modes().front();
}

std::vector<bool> ObjectBand(int frame, uint32_t width, uint32_t height, uint32_t band, bool still) {
    const SceneReference::Frame reference = SceneReference::RenderFrame(frame, width, height, still);
    const size_t pixels = size_t{width} * height;
    // Chebyshev distance to the nearest object pixel, in two passes.
    constexpr uint32_t Far = 1u << 30;
    std::vector<uint32_t> distance(pixels, Far);
    for (size_t i = 0; i < pixels; ++i) {
        if (reference.layer[i] == SceneReference::Object) {
            distance[i] = 0;
        }
    }
    const auto relax = [&](size_t at, int64_t x, int64_t y) {
        if (x >= 0 && y >= 0 && x < width && y < height) {
            distance[at] = std::min(distance[at], distance[size_t(y) * width + size_t(x)] + 1);
        }
    };
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            const size_t at = size_t(y) * width + size_t(x);
            relax(at, x - 1, y);
            relax(at, x - 1, y - 1);
            relax(at, x, y - 1);
            relax(at, x + 1, y - 1);
        }
    }
    for (int64_t y = height - 1; y >= 0; --y) {
        for (int64_t x = width - 1; x >= 0; --x) {
            const size_t at = size_t(y) * width + size_t(x);
            relax(at, x + 1, y);
            relax(at, x + 1, y + 1);
            relax(at, x, y + 1);
            relax(at, x - 1, y + 1);
        }
    }
    std::vector<bool> mask(pixels, false);
    for (size_t i = 0; i < pixels; ++i) {
        mask[i] = distance[i] > 0 && distance[i] <= band && reference.layer[i] == SceneReference::Background &&
                  !reference.near_edge[i];
    }
    return mask;
}

namespace {

bool SamePixel(const std::vector<uint8_t>& image, const SceneReference::Frame& frame, uint32_t x, uint32_t y) {
    const size_t at = (size_t{y} * frame.width + x) * 4;
    for (int c = 0; c < 3; ++c) {
        if (std::abs(int{image[at + c]} - int{frame.rgba[at + c]}) > 2) {
            return false;
        }
    }
    return true;
}

/// The UI rectangles' edges at the output size: the pixels just inside each edge show the UI's
/// colour, those just outside do not (a UI drawn at 1920x1080 and scaled would blur both).
void ExpectSharpUiEdges(const std::vector<uint8_t>& image, const SceneReference::Frame& frame) {
    float position[SCENE_G_UI_VERTICES * 4], color[SCENE_G_UI_VERTICES * 4];
    scene_g_ui(position, color);
    const auto pixel_x = [&](float x) { return static_cast<int64_t>(std::lround((x + 1.0) * frame.width / 2)); };
    const auto pixel_y = [&](float y) { return static_cast<int64_t>(std::lround((y + 1.0) * frame.height / 2)); };
    for (int r = 0; r < SCENE_G_UI_RECTS; ++r) {
        // The quad's corners (x0, y0) and (x1, y1) are its first and last vertices.
        const int64_t left = pixel_x(position[r * 24 + 0]), top = pixel_y(position[r * 24 + 1]);
        const int64_t right = pixel_x(position[r * 24 + 20]), bottom = pixel_y(position[r * 24 + 21]);
        const int64_t mx = (left + right) / 2, my = (top + bottom) / 2;
        struct Pair {
            int64_t inside_x, inside_y, outside_x, outside_y;
        };
        for (const Pair& p : {Pair{left, my, left - 1, my}, Pair{right - 1, my, right, my}, Pair{mx, top, mx, top - 1},
                              Pair{mx, bottom - 1, mx, bottom}}) {
            const uint32_t ix = static_cast<uint32_t>(p.inside_x), iy = static_cast<uint32_t>(p.inside_y);
            const uint32_t ox = static_cast<uint32_t>(p.outside_x), oy = static_cast<uint32_t>(p.outside_y);
            ASSERT_EQ(frame.layer[size_t{iy} * frame.width + ix], SceneReference::Ui) << ix << "," << iy;
            ASSERT_NE(frame.layer[size_t{oy} * frame.width + ox], SceneReference::Ui) << ox << "," << oy;
            EXPECT_TRUE(SamePixel(image, frame, ix, iy)) << "UI " << r << " just inside at " << ix << "," << iy;
            // Outside, the scene: nowhere near the UI's colour.
            const size_t at = (size_t{oy} * frame.width + ox) * 4;
            const size_t inside = (size_t{iy} * frame.width + ix) * 4;
            int farthest = 0;
            for (int c = 0; c < 3; ++c) {
                farthest = std::max(farthest, std::abs(int{image[at + c]} - int{frame.rgba[inside + c]}));
            }
            EXPECT_GT(farthest, 8) << "UI " << r << " just outside at " << ox << "," << oy;
        }
    }
}

/// The raster size the run printed, or the frame's own size when the scene was not reduced.
std::array<uint32_t, 2> RasterOf(const std::string& out) {
    const std::string key = "Scene resolution: raster ";
    const size_t at = out.rfind(key);
    unsigned w = 0, h = 0;
    if (at == std::string::npos || std::sscanf(out.c_str() + at + key.size(), "%ux%u", &w, &h) != 2) {
        return {SCENE_G_WIDTH, SCENE_G_HEIGHT};
    }
    return {w, h};
}

/// The PSNR of the spatial upscale a reconstruction must not fall below: the reference rendered
/// at the raster size, scaled bilinearly to the output size.
double SpatialPsnr(const SceneReference::Frame& reference, int frame, std::array<uint32_t, 2> raster, bool still) {
    const SceneReference::Frame small = SceneReference::RenderFrame(frame, raster[0], raster[1], still);
    const uint32_t w = reference.width, h = reference.height;
    std::vector<uint8_t> scaled(size_t{w} * h * 4);
    const auto texel = [&](int64_t x, int64_t y, int c) {
        x = std::clamp<int64_t>(x, 0, raster[0] - 1);
        y = std::clamp<int64_t>(y, 0, raster[1] - 1);
        return static_cast<double>(small.rgba[(size_t(y) * raster[0] + size_t(x)) * 4 + c]);
    };
    for (uint32_t y = 0; y < h; ++y) {
        const double sy = (y + 0.5) * raster[1] / h - 0.5;
        const int64_t y0 = static_cast<int64_t>(std::floor(sy));
        const double fy = sy - static_cast<double>(y0);
        for (uint32_t x = 0; x < w; ++x) {
            const double sx = (x + 0.5) * raster[0] / w - 0.5;
            const int64_t x0 = static_cast<int64_t>(std::floor(sx));
            const double fx = sx - static_cast<double>(x0);
            for (int c = 0; c < 4; ++c) {
                const double top = texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx;
                const double bottom = texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx;
                scaled[(size_t{y} * w + x) * 4 + c] = static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
            }
        }
    }
    return SceneReference::Psnr(reference, scaled);
}

/// The references of a picture: point-sampled and box-filtered. Several modes check the same
/// frames at the same size, so each pair is rendered once per process.
struct References {
    SceneReference::Frame point;
    SceneReference::Frame averaged;
};
const References& ReferencesOf(int frame, uint32_t width, uint32_t height, bool still) {
    static std::mutex mutex;
    static std::map<std::tuple<int, uint32_t, uint32_t, bool>, References> rendered;
    const std::lock_guard lock(mutex);
    const auto key = std::make_tuple(frame, width, height, still);
    auto found = rendered.find(key);
    if (found == rendered.end()) {
        found = rendered
                    .emplace(key, References{SceneReference::RenderFrame(frame, width, height, still),
                                             SceneReference::RenderFrameAveraged(frame, width, height,
                                                                                 ReferenceSamples, still)})
                    .first;
    }
    return found->second;
}

/// How far the hue of the background's white lines (pixels the reference shows with every channel
/// at 225 or more) is off: the larger of the mean errors of red less green and of blue less green.
double LineCast(const SceneReference::Frame& reference, const std::vector<uint8_t>& image) {
    double red = 0.0, blue = 0.0;
    size_t pixels = 0;
    for (size_t i = 0; i < reference.layer.size(); ++i) {
        const uint8_t* r = &reference.rgba[i * 4];
        if (reference.layer[i] != SceneReference::Background || std::min({r[0], r[1], r[2]}) < 225) {
            continue;
        }
        const uint8_t* p = &image[i * 4];
        red += (int{p[0]} - p[1]) - (int{r[0]} - r[1]);
        blue += (int{p[2]} - p[1]) - (int{r[2]} - r[1]);
        ++pixels;
    }
    return pixels == 0 ? 0.0 : std::max(std::abs(red), std::abs(blue)) / static_cast<double>(pixels);
}

} // namespace

SceneRun::Run RunMode(const std::string& boot, const Mode& mode, int frames, const SceneRun::Env& extra_env,
                      const std::string& root) {
    frames = frames > 0 ? frames : mode.frames;
    const std::string args = std::to_string(frames) + (mode.still ? " still" : "");
    const std::string dir = (root.empty() ? TestDir() : root) + "/" + mode.name + "_" + std::to_string(frames);
    fs::remove_all(dir); // no dump of an earlier run
    fs::create_directories(dir);
    std::ofstream(dir + "/quenrow.ini") << mode.settings << CommonSettings;
    SceneRun::Env env = mode.env;
    const std::string temp = dir + "/user/temp0";
    env.insert(env.end(), {{"KQ_FRAME_DUMP_TRIGGER", temp + "/dump-trigger"},
                           {"KQ_PRESENT_DUMP_TRIGGER", temp + "/present-trigger"},
                           {"KQ_WINDOW_SIZE", "1920x1080"}});
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return SceneRun::Scene(boot, 'g', dir, env, args);
}

std::vector<Measured> Check(const std::string& boot, const Mode& mode) {
    std::vector<Measured> results;
    const SceneRun::Run run = RunMode(boot, mode);
    const RunResult& r = run.result;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(SceneRun::Occurrences(r.out, "scene: frames=" + std::to_string(mode.frames) + "\n"), 1u) << r.out;
    EXPECT_TRUE(SceneRun::NoValidationMessages(r.err));
    for (const std::string& line : mode.lines) {
        EXPECT_EQ(SceneRun::Occurrences(r.out, line), 1u) << line << "\n" << r.out;
    }
    for (const std::string& text : mode.absent) {
        EXPECT_EQ(SceneRun::Occurrences(r.out, text), 0u) << text << "\n" << r.out;
    }
    const std::array<uint32_t, 2> raster = RasterOf(r.out);
    const bool scaled = mode.width != SCENE_G_WIDTH || mode.height != SCENE_G_HEIGHT;
    const std::string size = std::to_string(mode.width) + "x" + std::to_string(mode.height);
    for (const Checkpoint& check : mode.checks) {
        // The guest dumps every SCENE_G_FRAMES-th picture and its last, numbered from 0.
        const int dump = check.frame % SCENE_G_FRAMES == 0 ? check.frame / SCENE_G_FRAMES - 1 : check.frame / SCENE_G_FRAMES;
        char name[64];
        std::snprintf(name, sizeof(name), scaled ? "/dump/f%03d_present_%s_rgba.raw" : "/dump/display_%03d_%s.raw",
                      dump, size.c_str());
        const std::string path = run.dir + name;
        const std::vector<uint8_t> image = SceneRun::ReadFile(path);
        EXPECT_EQ(image.size(), size_t{mode.width} * mode.height * 4) << path;
        if (image.size() != size_t{mode.width} * mode.height * 4) {
            return results;
        }
        const int frame = check.frame - 1;
        const References& references = ReferencesOf(frame, mode.width, mode.height, mode.still);
        const SceneReference::Frame& point = references.point;
        if (mode.exact) {
            const SceneReference::Comparison c = SceneReference::Compare(point, image);
            EXPECT_EQ(c.inner_mismatches, 0u) << c.first;
            EXPECT_LE(c.edge_mismatches, mode.width * mode.height / 100);
        }
        const SceneReference::Frame& reference = references.averaged;
        Measured m;
        m.frame = check.frame;
        m.psnr = SceneReference::Psnr(reference, image);
        // The object moves about 40 pixels a frame at 1920x1080 (16 with the camera still): two
        // frames of it around its edges.
        const uint32_t band = 80 * mode.width / SCENE_G_WIDTH;
        m.band_psnr =
            SceneReference::Psnr(reference, image, ObjectBand(frame, mode.width, mode.height, band, mode.still));
        m.native_psnr = SceneReference::Psnr(reference, point.rgba);
        m.spatial_psnr = raster[0] < mode.width ? SpatialPsnr(reference, frame, raster, mode.still) : m.native_psnr;
        m.line_cast = LineCast(reference, image);
        for (size_t i = 0; i < reference.layer.size(); ++i) {
            if (reference.layer[i] == SceneReference::Ui && !reference.near_edge[i] &&
                !SamePixel(image, reference, static_cast<uint32_t>(i % mode.width),
                           static_cast<uint32_t>(i / mode.width))) {
                ++m.ui_mismatches;
            }
        }
        std::printf("Scene g %s, frame %d: PSNR %.2f dB (native %.2f dB, bilinear from %ux%u %.2f dB), around the "
                    "object %.2f dB\n",
                    mode.name, check.frame, m.psnr, m.native_psnr, raster[0], raster[1], m.spatial_psnr, m.band_psnr);
        std::printf("Scene g %s, frame %d: the white lines' hue off by %.1f\n", mode.name, check.frame, m.line_cast);
        std::fflush(stdout);
        EXPECT_GE(m.psnr, check.psnr) << "frame " << check.frame;
        EXPECT_GE(m.psnr - m.spatial_psnr, check.gain) << "frame " << check.frame << ": against the bilinear upscale";
        EXPECT_GE(m.psnr - m.native_psnr, check.native_gain) << "frame " << check.frame << ": against the native picture";
        EXPECT_GE(m.band_psnr, check.band_psnr) << "frame " << check.frame;
        EXPECT_LE(m.line_cast, MaxLineCast) << "frame " << check.frame;
        EXPECT_EQ(m.ui_mismatches, 0u);
        ExpectSharpUiEdges(image, reference);
        results.push_back(m);
    }
    return results;
}

} // namespace SceneUpscale
