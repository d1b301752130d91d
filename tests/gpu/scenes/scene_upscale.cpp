#include "scene_upscale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "scene_frame.h"
#include "scene_reference.h"

namespace SceneUpscale {

namespace fs = std::filesystem;

// The floors are the PSNR measured on lavapipe less 0.3 dB (the runs are deterministic; the margin
// is for other processors' float paths). Every upscaler mode runs with camera jitter on: a
// reconstruction that ignored the jitter or the history falls below its floor (FSR 3.1 at preset 1
// measured 22.7 dB without jitter, 17.8 dB at preset 4 with the jitter negated; a reconstruction that
// never reached the picture, leaving the raster upscaled, 20.6 and 18.4 dB), and every reduced mode
// must also beat a bilinear upscale of its own raster (`SpatialPsnr`, 0.9 to 4.8 dB lower). The
// textured background (a texel about two pixels wide, finer at the small rasters) keeps every figure
// far below the full-size path's.
const std::vector<Mode>& Modes() {
    static const SceneRun::Env Jitter = {{"KQ_JITTER", "1"}};
    static const std::string NoLodBias = "Upscaler: scene texture LOD bias";
    static const std::vector<Mode> modes = {
        // Measured 41.57 dB: only texels on the reference's rounding boundaries differ.
        {.name = "off", .settings = "upscaler=off\n", .env = {}, .width = 1920, .height = 1080,
         .lines = {"Upscaler: FSR 3.1 available (off)"},
         .absent = {"Scene resolution:", "FSR 3 context", "TAA: context", NoLodBias}, .psnr = 41.0, .band_psnr = 41.0,
         .exact = true},
        // Native TAA: measured 23.72 dB, 24.71 dB around the object.
        {.name = "taa", .settings = "upscaler=taa\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"TAA: context 1920x1080 -> 1920x1080 (HDR scene color), no FSR model\n"},
         .absent = {"Scene resolution:", NoLodBias}, .psnr = 23.4, .band_psnr = 24.4},
        // Measured 23.63 and 24.65 dB (bilinear from 1280x720: 22.72 dB).
        {.name = "fsr3_p1", .settings = "upscaler=fsr3\npreset=1\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"Scene resolution: raster 1280x720,", "Upscaler: scene texture LOD bias -0.58\n",
                   "Upscaler: FSR 3 context 1280x720 -> 1920x1080 (HDR scene color)"},
         .psnr = 23.3, .band_psnr = 24.3},
        // Measured 23.19 and 23.62 dB (bilinear from 1130x636: 20.21 dB).
        {.name = "fsr3_p2", .settings = "upscaler=fsr3\npreset=2\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"Scene resolution: raster 1130x636,", "Upscaler: scene texture LOD bias -0.76\n",
                   "Upscaler: FSR 3 context 1130x636 -> 1920x1080 (HDR scene color)"},
         .psnr = 22.8, .band_psnr = 23.3},
        // Measured 23.85 and 24.18 dB (bilinear from 960x540: 19.08 dB).
        {.name = "fsr3_p3", .settings = "upscaler=fsr3\npreset=3\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"Scene resolution: raster 960x540,", "Upscaler: scene texture LOD bias -1.00\n",
                   "Upscaler: FSR 3 context 960x540 -> 1920x1080 (HDR scene color)"},
         .psnr = 23.5, .band_psnr = 23.8},
        // Measured 20.22 and 19.73 dB (bilinear from 640x360: 19.24 dB): a texel is under a pixel of
        // the raster, and 6 frames of history do not recover it.
        {.name = "fsr3_p4", .settings = "upscaler=fsr3\npreset=4\n", .env = Jitter, .width = 1920, .height = 1080,
         .lines = {"Scene resolution: raster 640x360,", "Upscaler: scene texture LOD bias -1.58\n",
                   "Upscaler: FSR 3 context 640x360 -> 1920x1080 (HDR scene color)"},
         .psnr = 19.9, .band_psnr = 19.4},
        // FSR 4 fails its first frame for want of its model and hands over to FSR 3.1 (one frame
        // less of history than fsr3_p2): measured 22.80 and 23.23 dB.
        {.name = "fsr4_fallback", .settings = "preset=2\n", .env = {{"KQ_UPSCALER", "fsr4"}, {"KQ_JITTER", "1"}},
         .width = 1920, .height = 1080,
         .lines = {"Upscaler: FSR 4 unavailable: missing ", "Upscaler: falling back to FSR 3.1\n",
                   "Upscaler: FSR 3 context 1130x636 -> 1920x1080 (HDR scene color)"},
         .psnr = 22.5, .band_psnr = 22.9},
        // DLSS is refused before the first frame: the picture is fsr3_p2's, 23.19 and 23.62 dB.
        {.name = "dlss_fallback", .settings = "preset=2\n", .env = {{"KQ_UPSCALER", "dlss"}, {"KQ_JITTER", "1"}},
         .width = 1920, .height = 1080,
         .lines = {"Upscaler: DLSS unavailable (", "; falling back to FSR 3.1\n",
                   "Upscaler: FSR 3 context 1130x636 -> 1920x1080 (HDR scene color)"},
         .psnr = 22.8, .band_psnr = 23.3},
        // The scaled path: the tonemapped 8-bit target reconstructed at 2560x1440 with the extra
        // sharpening, the UI drawn at that size over it; measured 22.99 and 26.93 dB (bilinear from
        // 1506x848: 21.22 dB).
        {.name = "scaled_fsr3", .settings = "upscaler=fsr3\npreset=2\noutput_res=2560x1440\nsharpness=1.5\n",
         .env = Jitter, .width = 2560, .height = 1440,
         .lines = {"Scene resolution: raster 1506x848,", "Display: host buffer 2560x1440 (live)\n",
                   "Upscaler: FSR 3 context 1506x848 -> 2560x1440 (tonemapped frame)"},
         .psnr = 22.6, .band_psnr = 26.6},
        // TAA at 2560x1440 on a scene drawn at that size (no LOD bias: nothing is reduced); measured
        // 22.42 and 28.49 dB.
        {.name = "scaled_taa", .settings = "upscaler=taa\noutput_res=2560x1440\nsharpness=1.5\n", .env = Jitter,
         .width = 2560, .height = 1440,
         .lines = {"Scene resolution: raster 2560x1440,", "Display: host buffer 2560x1440 (live)\n",
                   "TAA: context 2560x1440 -> 2560x1440 (tonemapped frame), no FSR model\n"},
         .absent = {NoLodBias}, .psnr = 22.1, .band_psnr = 28.1},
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

std::vector<bool> ObjectBand(int frame, uint32_t width, uint32_t height, uint32_t band) {
    const SceneReference::Frame reference = SceneReference::RenderFrame(frame, width, height);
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
double SpatialPsnr(const SceneReference::Frame& reference, int frame, std::array<uint32_t, 2> raster) {
    const SceneReference::Frame small = SceneReference::RenderFrame(frame, raster[0], raster[1]);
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

} // namespace

SceneRun::Run RunMode(const std::string& boot, const Mode& mode, const std::string& args,
                      const SceneRun::Env& extra_env, const std::string& root) {
    const std::string dir = (root.empty() ? TestDir() : root) + "/" + mode.name + (args.empty() ? "" : "_" + args);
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

Measured Check(const std::string& boot, const Mode& mode) {
    Measured measured;
    const SceneRun::Run run = RunMode(boot, mode);
    const RunResult& r = run.result;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(SceneRun::Occurrences(r.out, "scene: frames=" + std::to_string(SCENE_G_FRAMES) + "\n"), 1u) << r.out;
    EXPECT_TRUE(SceneRun::NoValidationMessages(r.err));
    for (const std::string& line : mode.lines) {
        EXPECT_EQ(SceneRun::Occurrences(r.out, line), 1u) << line << "\n" << r.out;
    }
    for (const std::string& text : mode.absent) {
        EXPECT_EQ(SceneRun::Occurrences(r.out, text), 0u) << text << "\n" << r.out;
    }

    const bool scaled = mode.width != SCENE_G_WIDTH || mode.height != SCENE_G_HEIGHT;
    const std::string size = std::to_string(mode.width) + "x" + std::to_string(mode.height);
    const std::string path =
        run.dir + (scaled ? "/dump/f000_present_" + size + "_rgba.raw" : "/dump/display_000_" + size + ".raw");
    const std::vector<uint8_t> image = SceneRun::ReadFile(path);
    EXPECT_EQ(image.size(), size_t{mode.width} * mode.height * 4) << path;
    if (image.size() != size_t{mode.width} * mode.height * 4) {
        return measured;
    }
    constexpr int Last = SCENE_G_FRAMES - 1;
    const SceneReference::Frame reference = SceneReference::RenderFrame(Last, mode.width, mode.height);
    if (mode.exact) {
        const SceneReference::Comparison c = SceneReference::Compare(reference, image);
        EXPECT_EQ(c.inner_mismatches, 0u) << c.first;
        EXPECT_LE(c.edge_mismatches, mode.width * mode.height / 100);
    }
    measured.psnr = SceneReference::Psnr(reference, image);
    // The object moves about 40 pixels a frame at 1920x1080: two frames of it around its edges.
    const uint32_t band = 80 * mode.width / SCENE_G_WIDTH;
    measured.band_psnr = SceneReference::Psnr(reference, image, ObjectBand(Last, mode.width, mode.height, band));
    for (size_t i = 0; i < reference.layer.size(); ++i) {
        if (reference.layer[i] == SceneReference::Ui && !reference.near_edge[i] &&
            !SamePixel(image, reference, static_cast<uint32_t>(i % mode.width),
                       static_cast<uint32_t>(i / mode.width))) {
            ++measured.ui_mismatches;
        }
    }
    const std::array<uint32_t, 2> raster = RasterOf(r.out);
    measured.spatial_psnr = SpatialPsnr(reference, Last, raster);
    std::printf("Scene g %s: PSNR %.2f dB (bilinear from %ux%u %.2f dB), around the object %.2f dB\n", mode.name,
                measured.psnr, raster[0], raster[1], measured.spatial_psnr, measured.band_psnr);
    std::fflush(stdout);
    EXPECT_GE(measured.psnr, mode.psnr);
    if (raster[0] < mode.width) {
        EXPECT_GT(measured.psnr, measured.spatial_psnr) << "no better than a bilinear upscale of the raster";
    }
    EXPECT_GE(measured.band_psnr, mode.band_psnr);
    EXPECT_EQ(measured.ui_mismatches, 0u);
    ExpectSharpUiEdges(image, reference);
    return measured;
}

} // namespace SceneUpscale
