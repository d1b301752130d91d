// The temporal upscaler's passes on objects of their own over small images, on a real rasterizer
// on lavapipe: TAA and sharpening against CPU evaluations of their arithmetic, the reactive mask
// against the values it must give, and the merge into the game's scene colour with its debug views.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "upscaler_fixture.h"
#include "shim/dellmast_settings.h"
#include "test_image.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace TemporalUpscalerTest {
namespace upscaler_passes_test {

using namespace RasterizerTest;
using Vulkan::TemporalUpscaler;

/// A small TAA scene on the upscaler's passes of their own: colour RGBA32F, depth R32F and motion
/// (zero unless a test uploads its own) of one size, with the jitter and history reset of the run.
class TaaFixture : public UpscalerFixture {
protected:
    // Not constant: a test may set a new size, but only before Prepare, which makes the images and
    // the passes from it. Run, the picture helpers and the read-backs use the same two values
    // afterwards, so a later change would no longer match the images.
    u32 W = 8;
    u32 H = 8;

    // The base SetUp comes first because it saves the settings and then selects FSR3. Choosing TAA
    // before it would be overwritten, and would also be saved as the value to restore.
    void SetUp() override {
        UpscalerFixture::SetUp();
        KqSettings::Get().upscaler = KqSettings::UpscalerTaa;
    }
    // Waits for the recorded work before its images go, then drops the passes and the pictures
    // while the device still exists. The base TearDown must come last, since these objects were
    // made from that device.
    void TearDown() override {
        if (device != nullptr) {
            device->scheduler.Finish();
        }
        passes.reset();
        color.reset();
        depth.reset();
        motion.reset();
        UpscalerFixture::TearDown();
    }
    // Builds the rasterizer first, because the passes take its camera motion. Environment
    // variables that a test wants read at build time must therefore be set before this call. The
    // upscaler it returns is left alone: these tests drive a separate UpscalerPasses object.
    void Prepare() {
        Upscaler();
        passes = std::make_unique<Vulkan::UpscalerPasses>(device->instance, device->scheduler,
                                                          rasterizer->GetCameraMotion());
        color = std::make_unique<TestImage>(device->instance, vk::Format::eR32G32B32A32Sfloat,
                                            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W, H);
        // Depth is a single-channel colour format here, so Upload can fill it with its
        // colour-aspect barrier and copy, and a test can give a depth per pixel.
        depth = std::make_unique<TestImage>(device->instance, vk::Format::eR32Sfloat,
                                            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W, H);
        motion = std::make_unique<TestImage>(device->instance, vk::Format::eR16G16Sfloat,
                                             vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W,
                                             H);
        Recording([&] {
            testing::internal::CaptureStdout();
            // Render and output size are equal, so one render pixel stands for one output pixel.
            // The first Ensure has to report Rebuilt. The capture around it keeps what it prints
            // out of the test log.
            ASSERT_EQ(passes->Ensure(W, H, W, H, true, Vulkan::UpscalerPasses::Backend::Taa, false),
                      Vulkan::UpscalerPasses::Ensured::Rebuilt);
            testing::internal::GetCapturedStdout();
            // One u32 per pixel covers the two 16-bit halves of a motion vector, and all-zero bits
            // are 0.0 in half floats. This upload stays in force for later runs, because Run
            // uploads colour and depth but not motion.
            const std::vector<u32> zero(W * H, 0);
            Upload(motion->image.image, W, H, zero.data(), zero.size() * 4);
        });
    }
    /// One TAA run over `colors` (RGBA per pixel) at depth `depth_value` (or `pixel_depths`), blending
    /// `history` (null: the pair's own); returns the output. Later runs go on with the history.
    std::vector<float> Run(const std::vector<float>& colors, float depth_value, vk::ImageView history = {},
                           const std::vector<float>& pixel_depths = {}) {
        std::vector<float> out;
        // Upload, pass and read-back are recorded in this order in one go, and ReadHalf4 finishes
        // the scheduler. The GPU work of a run is thus over when Run returns, and the next run can
        // overwrite the same input images.
        Recording([&] {
            Upload(color->image.image, W, H, colors.data(), colors.size() * 4);
            // A non-empty pixel_depths replaces depth_value altogether and must hold W * H values,
            // because the upload size is taken from the vector while the copied extent is W x H.
            const std::vector<float> depths = pixel_depths.empty() ? std::vector<float>(W * H, depth_value) : pixel_depths;
            Upload(depth->image.image, W, H, depths.data(), depths.size() * 4);
            passes->RecordTaa(device->scheduler.CommandBuffer(),
                              {*color->view, *depth->view, *motion->view, history ? history : passes->TaaHistoryView()},
                              jitter, reset);
            // A reset lasts for one run. A test that wants to start again from a fresh picture
            // sets it to true before calling Run.
            reset = false;
            out = ReadHalf4(passes->OutputImage(), W, H);
        });
        return out;
    }
    /// The history the last run wrote.
    std::vector<float> WrittenHistory() {
        std::vector<float> out;
        // The history is RGBA32F, unlike the half-float output: colour in the first three channels
        // and the surface depth in alpha. The tests can therefore compare it more tightly than the
        // output.
        Recording([&] { out = ReadFloat4(passes->TaaHistory(false), W, H); });
        return out;
    }
    // In such a picture the smallest and largest neighbour are equal, so history clamped to the
    // neighbourhood collapses to exactly this colour.
    std::vector<float> Uniform(float r, float g, float b) {
        std::vector<float> c;
        for (u32 i = 0; i < W * H; ++i) {
            c.insert(c.end(), {r, g, b, 1.0f});
        }
        return c;
    }
    // Any 3x3 neighbourhood holds both values, even in a corner where clamping leaves four
    // distinct pixels. The clamping box is thus low to high at every pixel, which makes the
    // expected results easy to state.
    std::vector<float> Checker(float low, float high) {
        std::vector<float> c;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const float v = (x + y) % 2 ? high : low;
                c.insert(c.end(), {v, v, v, 1.0f});
            }
        }
        return c;
    }
    /// The extra sharpening of the output image.
    void SharpenOutput(vk::CommandBuffer cmdbuf, u32 w, u32 h) {
        // Sharpens in place. The size is a parameter of its own and may be smaller than the image,
        // which the test of a changing size uses. The flag is false for this half-float output and
        // true for the 8-bit target further down.
        passes->ExtraSharpen(cmdbuf, passes->OutputImage(), passes->OutputView(), false, w, h);
    }

    std::unique_ptr<Vulkan::UpscalerPasses> passes;
    // In pixels. The tests keep it within half a pixel to either side, and it stays as set until a
    // test changes it.
    std::array<float, 2> jitter{};
    // Starts true because the first run has no earlier frame to blend with.
    bool reset = true;
    std::unique_ptr<TestImage> color;
    std::unique_ptr<TestImage> depth;
    std::unique_ptr<TestImage> motion;
};

// 0.25 and 0.75 are exact in half floats, so the colours can be compared without a tolerance.
// Alpha tells the two images apart: the output holds 1, the history holds the depth of 0.5.
TEST_F(TaaFixture, AResetRunWritesTheCurrentColourToOutputAndHistory) {
    Prepare();
    const std::vector<float> colors = Checker(0.25f, 0.75f);
    const std::vector<float> out = Run(colors, 0.5f);
    const std::vector<float> history = WrittenHistory();
    for (u32 i = 0; i < W * H; ++i) {
        SCOPED_TRACE(i);
        for (u32 c = 0; c < 3; ++c) {
            EXPECT_FLOAT_EQ(out[4 * i + c], colors[4 * i + c]);
            EXPECT_FLOAT_EQ(history[4 * i + c], colors[4 * i + c]);
        }
        EXPECT_EQ(out[4 * i + 3], 1.0f);
        EXPECT_NEAR(history[4 * i + 3], 0.5f, 1e-6);
    }
    EXPECT_EQ(passes->ProbeForTests().taa_next, 1u) << "the next run writes the other history";
}

// Depth 1.0 is sky. The first Run still has the initial reset, so it simply stores its uniform
// colour as sky history, and the second run blends with it.
TEST_F(TaaFixture, SkyBlendsWithSkyHistoryClampedToTheNeighbourhood) {
    Prepare();
    // History 0.5 under a sky of 0.25/0.75 checks: inside the box, so it keeps 0.5 and weighs 0.98.
    Run(Uniform(0.5f, 0.5f, 0.5f), 1.0f);
    const std::vector<float> colors = Checker(0.25f, 0.75f);
    const std::vector<float> out = Run(colors, 1.0f);
    // A pixel of 0.25 becomes 0.25 + 0.25 * 0.98 = 0.495 and one of 0.75 becomes 0.505, so the
    // checks nearly vanish after one blended frame.
    for (u32 i = 0; i < W * H; ++i) {
        const float expected = colors[4 * i] + (0.5f - colors[4 * i]) * 0.98f;
        EXPECT_NEAR(out[4 * i], expected, 1e-3) << i;
    }
    // History 2.0 lies above every neighbour: it is clamped to 0.75 per channel.
    reset = true;
    Run(Uniform(2.0f, 0.1f, 0.5f), 1.0f);
    const std::vector<float> clamped = Run(colors, 1.0f);
    // Red is clamped from 2.0 to 0.75: a 0.25 pixel gives 0.25 + 0.5 * 0.98 = 0.74. Green is
    // raised from 0.1 to 0.25: a 0.75 pixel gives 0.26. Different values per channel show that the
    // clamp works on the channels separately.
    for (u32 i = 0; i < W * H; ++i) {
        const float current = colors[4 * i];
        EXPECT_NEAR(clamped[4 * i], current + (0.75f - current) * 0.98f, 1e-3) << i;     // red from 2.0
        EXPECT_NEAR(clamped[4 * i + 1], current + (0.25f - current) * 0.98f, 1e-3) << i; // green from 0.1
    }
}

TEST_F(TaaFixture, SkyTakesNoHistoryFromASurface) {
    Prepare();
    Run(Uniform(0.5f, 0.5f, 0.5f), 0.5f); // history on a surface at depth 0.5
    const std::vector<float> colors = Checker(0.25f, 0.75f);
    const std::vector<float> out = Run(colors, 1.0f);
    // The stored depth of 0.5 marks the history as a surface, so no history texel matches the sky
    // and the weight is zero. The output is then the current colour itself, hence the exact
    // comparison.
    for (u32 i = 0; i < W * H; ++i) {
        EXPECT_FLOAT_EQ(out[4 * i], colors[4 * i]) << i;
    }
}

TEST_F(TaaFixture, DiagnosticModesPutTheHistoryWeightInAlpha) {
    Env("KQ_TAA_DIAGNOSTICS", "0");
    Prepare();
    KqSettings::Get().sharpen = true;
    KqSettings::Get().sharpness = 1.0f;
    // The capture spans two runs to collect one line for the reset and one for the blended frame.
    // Google Test allows one stdout capture at a time, so nothing called in between may start its
    // own.
    testing::internal::CaptureStdout();
    Run(Uniform(0.5f, 0.5f, 0.5f), 1.0f);
    std::vector<float> out = Run(Uniform(0.5f, 0.5f, 0.5f), 1.0f);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("TAA diagnostic: reset=1 jitter=0.000000,0.000000 mode=1\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("TAA diagnostic: reset=0 jitter=0.000000,0.000000 mode=1\n"), std::string::npos);
    // With no motion and matching sky history at all four taps, the coverage is 1 and the weight
    // has its largest value, 0.98. Outside the diagnostic modes alpha would be 1.
    for (u32 i = 0; i < W * H; ++i) {
        EXPECT_NEAR(out[4 * i + 3], 0.98f, 1e-3) << i;
        EXPECT_NEAR(out[4 * i], 0.5f, 1e-3) << i; // not sharpened
    }
    // Changed after the passes were made and still expected to take effect, so the variable is
    // looked at again for a later run. The log is expected to name mode 1 for the value 0 and mode
    // 3 for the value 7.
    Env("KQ_TAA_DIAGNOSTICS", "7");
    testing::internal::CaptureStdout();
    out = Run(Uniform(0.25f, 0.25f, 0.25f), 1.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("mode=3\n"), std::string::npos);
    for (u32 i = 0; i < W * H; ++i) {
        // Mode 3 shows the clipped history: 0.5 clamped to the uniform 0.25 neighbourhood.
        EXPECT_NEAR(out[4 * i], 0.25f, 1e-3) << i;
        EXPECT_NEAR(out[4 * i + 3], 0.98f, 1e-3) << i;
    }
    unsetenv("KQ_TAA_DIAGNOSTICS");
}

TEST_F(TaaFixture, AStaticJitteredSceneConvergesTowardsItsSupersampledPicture) {
    // The size has to change before Prepare creates the images. A larger picture gives the slanted
    // edge more partly covered pixels to average over.
    W = 32;
    H = 32;
    Prepare();
    // A hard edge across the picture, sky everywhere so that all history is on the same surface.
    const auto scene = [](double x, double y) { return y > 0.37 * x + 9.3 ? 1.0 : 0.0; };
    // The ideal picture: the covered share of each pixel from 16 x 16 sample points at the centres
    // of its sub-cells. The scene is 0 or 1, so a value is a multiple of 1/256.
    std::vector<double> reference(W * H);
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            double sum = 0;
            for (u32 sy = 0; sy < 16; ++sy) {
                for (u32 sx = 0; sx < 16; ++sx) {
                    sum += scene(x + (sx + 0.5) / 16.0, y + (sy + 0.5) / 16.0);
                }
            }
            reference[y * W + x] = sum / 256.0;
        }
    }
    // Mean absolute difference of the red channel, which is enough because the scene is grey.
    const auto error = [&](const std::vector<float>& out) {
        double total = 0;
        for (u32 i = 0; i < W * H; ++i) {
            total += std::fabs(out[4 * i] - reference[i]);
        }
        return total / (W * H);
    };
    double first_error = 0;
    std::vector<float> out;
    for (u32 frame = 1; frame <= 32; ++frame) {
        // Render pixel (i, j) shows the scene at (i + 0.5 - jitter); the cycle of 8 phases of equal sizes.
        const u32 index = (frame - 1) % 8 + 1;
        jitter = {Sizes::Halton(index, 2) - 0.5f, Sizes::Halton(index, 3) - 0.5f};
        std::vector<float> colors;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const float v =
                    static_cast<float>(scene(x + 0.5 - jitter[0], y + 0.5 - jitter[1]));
                colors.insert(colors.end(), {v, v, v, 1.0f});
            }
        }
        out = Run(colors, 1.0f);
        if (frame == 1) {
            // The baseline is the raw input of the first frame, a hard edge with one sample per
            // pixel, and not the output of the pass.
            first_error = error(colors);
        }
    }
    const double converged = error(out);
    std::printf("TAA mean error: one frame %.4f, after 32 frames %.4f\n", first_error, converged);
    // The accumulated picture must have less than two thirds of the one-frame error.
    EXPECT_LT(converged * 1.5, first_error);
}

/// The TAA arithmetic on the CPU, pixel by pixel, for one run without reset.
struct TaaReference {
    u32 w, h;
    std::array<float, 2> jitter;
    // In proj and prev_proj the first two values scale x and y, and the last two tie depth to view
    // distance as depth = p[2] + p[3] / z. previous_z holds the four factors that turn a point in
    // this frame's view space into its z in the previous view.
    std::array<float, 4> proj, prev_proj, previous_z;
    // Bits that may be combined. 1 blends in tonemapped space, 2 clips the history in the Y space
    // instead of clamping RGB, 4 narrows that clip box by the variance and matters only together
    // with 2, 8 filters the current colour over 3x3 pixels instead of bilinearly, 16 turns off the
    // acceptance of nearer history under slow motion.
    u32 variant;
    // The four pointers borrow vectors of the caller, which must outlive this object.
    const std::vector<float>* color;   // RGBA
    const std::vector<float>* depth;   // one per pixel
    const std::vector<float>* motion;  // two per pixel
    const std::vector<float>* history; // RGBA, depth in alpha

    struct V3 {
        float r, g, b;
        V3 operator+(V3 o) const { return {r + o.r, g + o.g, b + o.b}; }
        V3 operator-(V3 o) const { return {r - o.r, g - o.g, b - o.b}; }
        V3 operator*(float k) const { return {r * k, g * k, b * k}; }
    };
    static V3 Min(V3 a, V3 b) { return {std::min(a.r, b.r), std::min(a.g, b.g), std::min(a.b, b.b)}; }
    static V3 Max(V3 a, V3 b) { return {std::max(a.r, b.r), std::max(a.g, b.g), std::max(a.b, b.b)}; }
    static V3 Mix(V3 a, V3 b, float t) { return a + (b - a) * t; }
    static float Luma(V3 v) { return v.r * 0.2126f + v.g * 0.7152f + v.b * 0.0722f; }
    // Divides by 1 + luma, which brings the luma below 1 while keeping the ratios of the channels.
    // Grey 3 becomes 3 / 4 = 0.75. Negative channels are raised to 0 first, so the divisor is at
    // least 1.
    static V3 Tonemap(V3 v) {
        const V3 c = Max(v, {0, 0, 0});
        return c * (1.0f / (1.0f + Luma(c)));
    }
    // Inverse of Tonemap: grey 0.75 gives 0.75 / 0.25 = 3. The lower bound on the divisor keeps
    // the result finite when clipping or rounding brings the luma to 1 or above.
    static V3 Untonemap(V3 v) { return v * (1.0f / std::max(1.0f - Luma(v), 0.0001f)); }
    // The YCoCg transform, with FromY as its exact inverse. Red (1, 0, 0) becomes (0.25, 0.5,
    // -0.25), and FromY gives 0.25 + 0.5 + 0.25 = 1 for red and 0 for the others.
    static V3 ToY(V3 v) {
        return {0.25f * v.r + 0.5f * v.g + 0.25f * v.b, 0.5f * v.r - 0.5f * v.b, -0.25f * v.r + 0.5f * v.g - 0.25f * v.b};
    }
    static V3 FromY(V3 v) { return {v.r + v.g - v.b, v.r + v.b, v.r - v.g - v.b}; }
    int Cx(int x) const { return std::clamp(x, 0, int(w) - 1); }
    int Cy(int y) const { return std::clamp(y, 0, int(h) - 1); }
    V3 Color(int x, int y) const {
        const float* c = &(*color)[4 * (Cy(y) * w + Cx(x))];
        return {c[0], c[1], c[2]};
    }
    float Depth(int x, int y) const { return (*depth)[Cy(y) * w + Cx(x)]; }

    /// (output rgb, history weight, next-history rgb, next-history depth).
    std::array<float, 8> Pixel(int px, int py) const {
        // Where the centre of this output pixel lies in the jittered input, in texels. A render
        // pixel i shows the scene at i + 0.5 - jitter, so the scene point px + 0.5 is found at px
        // + jitter. For px = 3 and jitter -0.25 that is 2.75, whose nearest texel is 3.
        const float cpx = px + jitter[0], cpy = py + jitter[1];
        const int cx = Cx(int(std::floor(cpx + 0.5f))), cy = Cy(int(std::floor(cpy + 0.5f)));
        V3 mn{1e30f, 1e30f, 1e30f}, mx{-1e30f, -1e30f, -1e30f}, ymn = mn, ymx = mx, ysum{0, 0, 0}, ysq{0, 0, 0},
            filtered{0, 0, 0};
        float wsum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int tx = Cx(cx + dx), ty = Cy(cy + dy);
                const V3 v = Color(tx, ty);
                mn = Min(mn, v);
                mx = Max(mx, v);
                // The distance uses the clamped texel, so at the border a repeated edge texel
                // counts with its own distance. The weight is 1 on the sample point, about 0.10
                // one pixel away and about 0.01 on the diagonal.
                const float ox = tx - cpx, oy = ty - cpy;
                const float wt = std::exp(-2.29f * (ox * ox + oy * oy));
                // Averaged in tonemapped space, so that one very bright texel does not dominate
                // the filtered colour.
                filtered = filtered + Tonemap(v) * wt;
                wsum += wt;
                const V3 y = ToY(Tonemap(v));
                ysum = ysum + y;
                ysq = ysq + V3{y.r * y.r, y.g * y.g, y.b * y.b};
                ymn = Min(ymn, y);
                ymx = Max(ymx, y);
            }
        }
        V3 current;
        if (variant & 8) {
            current = Untonemap(filtered * (1.0f / wsum));
        } else {
            const int bx = int(std::floor(cpx)), by = int(std::floor(cpy));
            const float fx = cpx - bx, fy = cpy - by;
            current = Mix(Mix(Color(bx, by), Color(bx + 1, by), fx), Mix(Color(bx, by + 1), Color(bx + 1, by + 1), fx),
                          fy);
        }
        // The boxes must also contain the filtered current colour, which is not one of the nine
        // texels. Otherwise history equal to the current result could be pulled away from it.
        mn = Min(mn, current);
        mx = Max(mx, current);
        ymn = Min(ymn, ToY(Tonemap(current)));
        ymx = Max(ymx, ToY(Tonemap(current)));

        // Finds the nearest surface of the 3x3 block, smaller depth being nearer. Its position
        // also chooses the motion vector below, so pixels beside a foreground edge follow the
        // foreground. The strict comparison keeps the centre when depths are equal.
        float d = Depth(cx, cy);
        int sx = cx, sy = cy;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int tx = Cx(cx + dx), ty = Cy(cy + dy);
                if (Depth(tx, ty) < d) {
                    d = Depth(tx, ty);
                    sx = tx;
                    sy = ty;
                }
            }
        }
        if (d < 1.0f) {
            // A depth step above a tenth of |proj[2] - d| is taken for an edge and not for a
            // slope. For d = 0.99 and proj[2] = 1.0001 the limit is about 0.001. Of the two
            // neighbouring differences the smaller one counts, since the larger may cross onto
            // another surface.
            const float limit = std::max(2e-7f, 0.1f * std::fabs(proj[2] - d));
            const auto slope = [&](int ax, int ay) {
                const float left = d - Depth(sx - ax, sy - ay), right = Depth(sx + ax, sy + ay) - d;
                const float g = std::fabs(left) < std::fabs(right) ? left : right;
                return std::fabs(g) > limit ? 0.0f : g;
            };
            // Carries the depth along the slopes from the chosen texel to the exact sample point.
            // The upper bound lies just under 1, so a steep surface cannot turn into sky, which is
            // tested as d >= 1.
            d = std::clamp(d + (cpx - sx) * slope(1, 0) + (cpy - sy) * slope(0, 1), 0.0f, 0.99999988f);
        }
        V3 result = current;
        float weight_out = 0;
        const float mvx = (*motion)[2 * (sy * w + sx)], mvy = (*motion)[2 * (sy * w + sx) + 1];
        // Motion is in pixels and points to where the surface was in the previous frame. It is
        // added to the plain pixel position, without jitter. A position outside the image has no
        // history and leaves the current colour with weight 0.
        const float ppx = px + mvx, ppy = py + mvy;
        if (ppx >= 0 && ppy >= 0 && ppx <= w - 1 && ppy <= h - 1) {
            float expected = 1.0f;
            if (d < 1.0f) {
                // The jitter inside cpx cancels, so this is the centre of the output pixel in 0 to
                // 1, then in -1 to 1 with y upwards. Depth is turned back into a view-space point,
                // moved into the previous view and projected again to get the depth the history
                // should hold.
                const float ux = (cpx + 0.5f - jitter[0]) / w, uy = (cpy + 0.5f - jitter[1]) / h;
                const float nx = 2 * ux - 1, ny = 1 - 2 * uy;
                // Depth must stay below proj[2] for a finite distance; the bound keeps the divisor
                // negative, and with a negative proj[3] the distance z is positive.
                const float z = proj[3] / std::min(d - proj[2], -1e-8f);
                const float vx = nx * z / proj[0], vy = ny * z / proj[1];
                const float zp = previous_z[0] * vx + previous_z[1] * vy + previous_z[2] * z + previous_z[3];
                // -1 marks a point that was behind the previous camera. The check for expected >=
                // 0 further down then refuses the history.
                expected = zp <= 0 ? -1.0f : prev_proj[2] + prev_proj[3] / zp;
            }
            // Two percent of the distance to prev_proj[2], which amounts to roughly two percent of
            // the view distance. With prev_proj[2] = 1.0001, an expected depth of 0.95 allows
            // about 0.001. The small floor covers float rounding for far surfaces.
            const float tolerance = std::max(2e-7f, 0.02f * std::fabs(prev_proj[2] - expected));
            const float mlen = std::sqrt(mvx * mvx + mvy * mvy);
            const int bx = int(std::floor(ppx)), by = int(std::floor(ppy));
            const float fx = ppx - bx, fy = ppy - by;
            V3 hist{0, 0, 0};
            float coverage = 0;
            // A bilinear fetch by hand, in which a texel counts only if it shows the same surface.
            // Coverage sums the accepted weights; dividing by it later restores the brightness,
            // and the blend weight shrinks with it.
            for (int i = 0; i < 4; ++i) {
                const int ox = i & 1, oy = i >> 1;
                const float* t = &(*history)[4 * (Cy(by + oy) * w + Cx(bx + ox))];
                const float wt = (ox ? fx : 1 - fx) * (oy ? fy : 1 - fy);
                bool same = d >= 1.0f ? t[3] >= 1.0f : (t[3] < 1.0f && std::fabs(t[3] - expected) <= tolerance);
                // History nearer than expected is still accepted while the motion is under one
                // pixel, unless bit 16 is set. Sky is left out by the condition that the expected
                // depth is below 1.
                if (!same && !(variant & 16) && mlen < 1.0f && t[3] < expected && expected < 1.0f) {
                    same = true;
                }
                if (same) {
                    hist = hist + V3{t[0], t[1], t[2]} * wt;
                    coverage += wt;
                }
            }
            // A tiny coverage would divide by almost nothing and magnify a texel that hardly
            // overlaps, so 0.01 or less counts as no history.
            if (expected >= 0 && coverage > 0.01f) {
                const V3 sample = hist * (1.0f / coverage);
                const float moving = std::clamp(mlen / 8.0f, 0.0f, 1.0f);
                V3 clipped;
                if (variant & 2) {
                    V3 lo = ymn, hi = ymx;
                    if (variant & 4) {
                        const V3 mean = ysum * (1.0f / 9);
                        const V3 var = ysq * (1.0f / 9) - V3{mean.r * mean.r, mean.g * mean.g, mean.b * mean.b};
                        const V3 sigma{std::sqrt(std::max(var.r, 0.0f)), std::sqrt(std::max(var.g, 0.0f)),
                                       std::sqrt(std::max(var.b, 0.0f))};
                        const float gamma = 1.25f + (0.9f - 1.25f) * moving;
                        // The variance range can only shrink the min/max box, because the larger
                        // lower bound and the smaller upper bound win. Its width falls from 1.25
                        // to 0.9 standard deviations as the motion grows to 8 pixels.
                        lo = Max(lo, mean - sigma * gamma);
                        hi = Min(hi, mean + sigma * gamma);
                    }
                    const V3 c = (lo + hi) * 0.5f;
                    // The smallest half extent keeps the divisions below finite where a flat
                    // neighbourhood gives a box of zero size.
                    const V3 e = Max((hi - lo) * 0.5f, {1e-5f, 1e-5f, 1e-5f});
                    V3 point = ToY(Tonemap(sample));
                    const V3 dd = point - c;
                    // Moves the point straight towards the box centre until it touches the box,
                    // instead of clamping the axes one by one. An offset of (2, 1, 0) half extents
                    // has m = 2 and becomes (1, 0.5, 0), which keeps its direction.
                    const float m = std::max({std::fabs(dd.r / e.r), std::fabs(dd.g / e.g), std::fabs(dd.b / e.b)});
                    if (m > 1) {
                        point = c + dd * (1.0f / m);
                    }
                    clipped = Untonemap(FromY(point));
                } else {
                    clipped = Min(Max(sample, mn), mx);
                }
                // The history weight is 0.98 at rest and 0.85 from 8 pixels of motion on. A motion
                // of 2 pixels gives moving = 0.25 and 0.98 - 0.13 * 0.25 = 0.9475, which is then
                // scaled by the coverage.
                const float weight = (0.98f + (0.85f - 0.98f) * moving) * coverage;
                weight_out = weight;
                result = (variant & 1) ? Untonemap(Mix(Tonemap(current), Tonemap(clipped), weight))
                                       : Mix(current, clipped, weight);
            }
        }
        // Output and next history have the same colour, but the test compares them with different
        // tolerances because they are stored in different precision. The depth returned is the
        // extrapolated one, as it goes into the history's alpha.
        return {result.r, result.g, result.b, weight_out, result.r, result.g, result.b, d};
    }
};

TEST_F(TaaFixture, RandomNeighbourhoodsMatchTheCpuEvaluationForEachVariant) {
    // Two frames of one camera with a small move, so the previous depth differs from this one's.
    constexpr float A = 1.0f / (1.0f - 1e-4f);
    // With depth = A + B / z, the form TaaReference uses, these constants give depth 0 at z = 0.1
    // and depth 1 at z = 1000.
    constexpr float B = -0.1f * A;
    Prepare();
    Vulkan::CameraMotion& camera = rasterizer->GetCameraMotion();
    // The first turn is the older frame, the second the current one. View and inverse must belong
    // together: one shifts z by -0.02, the other by +0.02, and in the second turn both are the
    // identity.
    for (const float z : {0.02f, 0.0f}) {
        std::array<float, 216> block{};
        block[0] = 3000.0f;
        block[1] = 1.0f / 3000.0f;
        block[4] = 1280;
        block[5] = 720;
        const std::array<float, 12> view{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -z};
        const std::array<float, 12> inv{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, z};
        std::memcpy(&block[8], view.data(), sizeof(view));
        std::memcpy(&block[180], inv.data(), sizeof(inv));
        block[52] = 1.2f;
        block[57] = 1.6f;
        block[62] = A;
        block[63] = B;
        camera.OnConstants(block.data());
        camera.OnDisplayPass({});
    }
    const std::array<std::array<float, 4>, 3> params = camera.TaaDepthParameters();
    // The reference divides by this scale, and a zero would mean that the camera produced no
    // parameters.
    ASSERT_NE(params[0][0], 0.0f);
    Run(Uniform(0.5f, 0.5f, 0.5f), 1.0f); // the reset run that lays the images out

    // A history of the test's own, so that colour and stored depth can be chosen texel by texel.
    // Its view goes to Run in place of the one the passes keep.
    TestImage history{device->instance, vk::Format::eR32G32B32A32Sfloat,
                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W, H};
    // The fixed seed makes a failing pixel come back in the next run.
    std::mt19937 random{1234};
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>{lo, hi}(random); };
    // The plain case, four of the bits alone, bit 4 together with bit 2 on which it depends, and
    // all five at once.
    for (const u32 variant : {0u, 1u, 2u, 6u, 8u, 16u, 31u}) {
        SCOPED_TRACE(testing::Message() << "variant " << variant);
        std::vector<float> colors, depths, motions, previous;
        std::vector<u16> motion_halves;
        for (u32 i = 0; i < W * H; ++i) {
            colors.insert(colors.end(), {uniform(0, 2), uniform(0, 2), uniform(0, 2), 1});
            const bool sky = uniform(0, 1) < 0.2f;
            const float d = sky ? 1.0f : uniform(0.95f, 0.999f);
            depths.push_back(d);
            for (u32 c = 0; c < 2; ++c) {
                // Multiples of 1/64 up to 1.5 pixels: exact in half floats.
                const float m = std::round(uniform(-1.5f, 1.5f) * 64.0f) / 64.0f;
                motions.push_back(m);
                motion_halves.push_back(FloatToHalf(m));
            }
            // History on the same surface (its depth), nearer, farther or sky.
            const float pick = uniform(0, 1);
            const float stored = sky ? (pick < 0.7f ? 1.0f : 0.97f)
                                     : (pick < 0.5f ? d : (pick < 0.7f ? d - 0.01f : (pick < 0.9f ? 1.0f : d + 0.0005f)));
            previous.insert(previous.end(), {uniform(0, 2), uniform(0, 2), uniform(0, 2), stored});
        }
        const std::array<float, 2> frame_jitter{uniform(-0.5f, 0.5f), uniform(-0.5f, 0.5f)};
        // The variant occupies five neighbouring bits. They are cleared before the new value is
        // put in, so that no bit of the previous variant stays set.
        runtime_disabled_optimizations &= ~(u64{31} << AmdGpu::OptTaaTonemappedBlend);
        runtime_disabled_optimizations |= u64{variant} << AmdGpu::OptTaaTonemappedBlend;
        std::vector<float> next;
        Recording([&] {
            Upload(motion->image.image, W, H, motion_halves.data(), motion_halves.size() * 2);
            Upload(history.image.image, W, H, previous.data(), previous.size() * 4);
        });
        jitter = frame_jitter;
        // The depth value 0.0 has no effect here, since per-pixel depths are given. The run must
        // be one without reset, which holds because the run before the loop has cleared the flag.
        const std::vector<float> out = Run(colors, 0.0f, *history.view, depths);
        next = WrittenHistory();
        const std::vector<float> motion_values = motions;
        const TaaReference reference{W, H, frame_jitter, params[0], params[1], params[2], variant, &colors, &depths,
                                     &motion_values, &previous};
        u32 blended = 0;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const std::array<float, 8> e = reference.Pixel(int(x), int(y));
                const u32 i = y * W + x;
                // A positive weight means that history was used. The bounds after the loops make
                // sure that the random data reaches both paths, since agreement on one path alone
                // would show little.
                blended += e[3] > 0 ? 1 : 0;
                for (u32 c = 0; c < 3; ++c) {
                    EXPECT_NEAR(out[4 * i + c], e[c], 2e-3f + 1e-3f * std::fabs(e[c])) << x << "," << y;
                    EXPECT_NEAR(next[4 * i + c], e[4 + c], 1e-4f + 1e-4f * std::fabs(e[4 + c])) << x << "," << y;
                }
                EXPECT_NEAR(next[4 * i + 3], e[7], 1e-6f) << x << "," << y;
            }
        }
        // Both kinds of pixel occur: with history and without.
        EXPECT_GT(blended, 4u);
        EXPECT_LT(blended, W * H);
    }
}

/// Contrast at the edge of an 8-pixel picture: the step between columns 3 and 4 of row 4.
float EdgeContrast(const std::vector<float>& rgba) {
    // The row offset is fixed for pictures eight pixels wide. It compares red at pixel 36 with red
    // at pixel 35.
    const u32 row = 4 * 8;
    return rgba[4 * (row + 4)] - rgba[4 * (row + 3)];
}

TEST_F(TaaFixture, SharpeningCopiesFlatAreasAndGrowsEdgeContrastWithStrength) {
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    std::vector<float> edge;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const float v = x < 4 ? 0.25f : 0.5f;
            edge.insert(edge.end(), {v, v, v, 1.0f});
        }
    }
    // Runs TAA with sharpening off and a reset, so the output is the plain picture, and then
    // switches sharpening on just for the extra pass. The reset keeps the results of the earlier
    // strengths out of the comparison.
    const auto sharpened = [&](float sharpness) {
        s.sharpen = false;
        reset = true;
        Run(edge, 1.0f); // output = the picture
        s.sharpen = true;
        s.sharpness = sharpness;
        std::vector<float> out;
        Recording([&] {
            SharpenOutput(device->scheduler.CommandBuffer(), W, H);
            out = ReadHalf4(passes->OutputImage(), W, H);
        });
        return out;
    };
    const std::vector<float> plain = sharpened(1.0f); // strength 0: nothing runs
    EXPECT_FLOAT_EQ(EdgeContrast(plain), 0.25f);
    const std::vector<float> half = sharpened(1.5f);
    const std::vector<float> full = sharpened(2.0f);
    EXPECT_GT(EdgeContrast(half), 0.25f + 1e-3);
    EXPECT_GT(EdgeContrast(full), EdgeContrast(half) + 1e-3);
    // Away from the edge every pixel is flat and copied.
    for (u32 y = 0; y < H; ++y) {
        // The filter reads the four direct neighbours, so only columns 3 and 4 see the edge. The
        // columns tested here have equal neighbours and must come back exactly.
        for (u32 x : {0u, 1u, 6u, 7u}) {
            EXPECT_FLOAT_EQ(full[4 * (y * W + x)], x < 4 ? 0.25f : 0.5f) << x << "," << y;
        }
    }
    EXPECT_EQ(passes->ProbeForTests().extra_sharpen_width, W);
}

// The TAA pass sharpens by the full value of 1.5, while the extra pass uses only the part above 1.
// The history has to stay as it was: a sharpened history would be sharpened again in the next
// frame, and the contrast would build up.
TEST_F(TaaFixture, TaaSharpensWithTheWholeSharpnessAndKeepsTheHistoryUnsharpened) {
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    s.sharpen = true;
    s.sharpness = 1.5f;
    std::vector<float> edge;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const float v = x < 4 ? 0.25f : 0.5f;
            edge.insert(edge.end(), {v, v, v, 1.0f});
        }
    }
    const std::vector<float> out = Run(edge, 1.0f);
    const std::vector<float> history = WrittenHistory();
    EXPECT_GT(EdgeContrast(out), 0.25f + 1e-3);
    EXPECT_FLOAT_EQ(EdgeContrast(history), 0.25f);
}

/// The sharpening of an RGBA picture on the CPU: the published contrast-adaptive filter over the
/// four direct neighbours with its noise reduction, on colours divided by the local peak, mixed
/// with the centre by `strength` (beyond 1: extrapolated).
std::vector<float> SharpenReference(const std::vector<float>& rgba, u32 w, u32 h, float strength) {
    using V = std::array<float, 3>;
    // Border pixels repeat outwards, and negative channels are read as 0.
    const auto load = [&](int x, int y) {
        x = std::clamp(x, 0, static_cast<int>(w) - 1);
        y = std::clamp(y, 0, static_cast<int>(h) - 1);
        const float* t = &rgba[4 * (static_cast<u32>(y) * w + static_cast<u32>(x))];
        return V{std::max(t[0], 0.0f), std::max(t[1], 0.0f), std::max(t[2], 0.0f)};
    };
    // Twice a simple luma: grey 1 gives 2. The factor does not matter, because the values are used
    // only as a ratio of differences.
    const auto luma2 = [](const V& c) { return c[2] * 0.5f + (c[0] * 0.5f + c[1]); };
    const float amount = std::clamp(strength, 0.0f, 2.0f);
    std::vector<float> out;
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const int ix = static_cast<int>(x), iy = static_cast<int>(y);
            const V e = load(ix, iy);
            // Order: above, left, right, below. The luma values bl, dl, fl and hl follow the same
            // order.
            const std::array<V, 4> ring{load(ix, iy - 1), load(ix - 1, iy), load(ix + 1, iy), load(ix, iy + 1)};
            V peak = e, low = e;
            for (const V& n : ring) {
                for (u32 c = 0; c < 3; ++c) {
                    peak[c] = std::max(peak[c], n[c]);
                    low[c] = std::min(low[c], n[c]);
                }
            }
            // The filter's limits assume colours from 0 to 1. Ordinary colours keep scale 1, and
            // only a neighbourhood with a brighter channel is divided by its peak and multiplied
            // back at the end.
            const float scale = std::max({1.0f, peak[0], peak[1], peak[2]});
            bool flat = true;
            for (u32 c = 0; c < 3; ++c) {
                flat = flat && peak[c] - low[c] <= 1e-6f * scale;
            }
            if (amount == 0.0f || flat) {
                out.insert(out.end(), {e[0], e[1], e[2], 1.0f});
                continue;
            }
            std::array<V, 4> n = ring;
            V cc = e;
            for (u32 c = 0; c < 3; ++c) {
                cc[c] /= scale;
                for (V& v : n) {
                    v[c] /= scale;
                }
            }
            // Strength up to 1 sets the filter itself: 0.5 gives a factor of 2^-1 = 0.5 and 1
            // gives 1. Beyond 1 the factor stays, and the rest of the strength acts through the
            // mix further down.
            const float sharpness = std::exp2(-2.0f * (1.0f - std::min(amount, 1.0f)));
            float lobe_max = -INFINITY;
            for (u32 c = 0; c < 3; ++c) {
                const float mn4 = std::min({n[0][c], n[1][c], n[2][c], n[3][c]});
                const float mx4 = std::max({n[0][c], n[1][c], n[2][c], n[3][c]});
                // hit_min and hit_max limit the negative neighbour weight so that the result
                // leaves the range neither below 0 nor above 1. The channel with the tightest
                // limit wins, as the maximum of negative numbers. The small constants keep the
                // divisors from zero in black or white neighbourhoods.
                const float hit_min = std::min(mn4, cc[c]) / std::max(4.0f * mx4, 1e-8f);
                const float hit_max = (1.0f - std::max(mx4, cc[c])) / std::min(4.0f * mn4 - 4.0f, -1e-8f);
                lobe_max = std::max(lobe_max, std::max(-hit_min, hit_max));
            }
            // The cap of -0.1875 keeps the divisor 4 * lobe + 1 at 0.25 or more. For a centre of
            // 0.25 with neighbours 0.25, 0.25, 0.25 and 0.5, hit_min is 0.125 and hit_max about
            // -0.167, so the lobe is -0.125 at full sharpness.
            float lobe = std::max(-(0.25f - 1.0f / 16.0f), std::min(lobe_max, 0.0f)) * sharpness;
            const float bl = luma2(n[0]), dl = luma2(n[1]), fl = luma2(n[2]), hl = luma2(n[3]), el = luma2(cc);
            const float range = std::max({bl, dl, fl, hl, el}) - std::min({bl, dl, fl, hl, el});
            // How far the centre stands out from the mean of its neighbours, relative to the local
            // range. A lone speck gives 1 and halves the lobe, so noise is sharpened less. In the
            // example above it is 0.25, which makes the lobe about -0.109.
            float noise = 0.25f * (bl + dl + fl + hl) - el;
            noise = range > 0.0f ? std::clamp(std::fabs(noise) / range, 0.0f, 1.0f) : 0.0f;
            lobe *= -0.5f * noise + 1.0f;
            for (u32 c = 0; c < 3; ++c) {
                const float sharpened = (lobe * (n[0][c] + n[1][c] + n[2][c] + n[3][c]) + cc[c]) / (4.0f * lobe + 1.0f);
                // The example's centre is sharpened from 0.25 to about 0.201. Strength 2 goes
                // twice as far, to about 0.153. The clamp to the local scale then bounds what the
                // extrapolation can overshoot.
                const float mixed = e[c] + (sharpened * scale - e[c]) * amount;
                out.push_back(std::clamp(mixed, 0.0f, scale));
            }
            out.push_back(1.0f);
        }
    }
    return out;
}

/// Stripes two pixels wide with a little noise, a flat 3x3 block (copied as it is), a 2x2 block
/// of HDR colours (filtered after division by their peak) and a negative value.
std::vector<float> SharpenInput(u32 w, u32 h, u32 seed) {
    std::mt19937 random{seed};
    std::uniform_real_distribution<float> noise{-0.03f, 0.03f};
    std::vector<float> rgba;
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            // The block spans columns and rows 1 to 3, so its middle pixel (2, 2) has flat
            // neighbours on all four sides. That is the pixel the test expects back unchanged.
            const bool flat = x >= 1 && x <= 3 && y >= 1 && y <= 3;
            const float hdr = x >= 5 && x <= 6 && y <= 1 ? 3.0f : 1.0f;
            // The stripes shift by one column every four rows, so the picture has horizontal steps
            // as well as vertical ones.
            const float v = ((x + y / 4) / 2) % 2 ? 0.7f : 0.3f;
            rgba.insert(rgba.end(), {flat ? 0.5f : (v + noise(random)) * hdr,
                                     flat ? 0.25f : (v * 0.75f + noise(random)) * hdr,
                                     flat ? 0.75f : (v * 0.5f + noise(random)) * hdr, 1.0f});
        }
    }
    // Red of the pixel in column 6, row 6, which needs a picture of at least 7 x 7.
    rgba[4 * (6 * w + 6)] = -0.5f; // raised to 0 where it is read
    return rgba;
}

// TAA's sharpening (strengths up to 2) on a reset run, whose result is the picture itself, against
// the CPU filter: the flat block is copied, and strengths above 1 extrapolate.
TEST_F(TaaFixture, TaaSharpeningMatchesTheCpuFilterForEachStrength) {
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    s.sharpen = true;
    const std::vector<float> picture = SharpenInput(W, H, 7);
    for (const float strength : {0.25f, 0.5f, 1.0f, 1.5f, 2.0f}) {
        SCOPED_TRACE(strength);
        s.sharpness = strength;
        reset = true;
        const std::vector<float> out = Run(picture, 0.5f);
        const std::vector<float> want = SharpenReference(picture, W, H, strength);
        u32 changed = 0;
        for (u32 i = 0; i < want.size(); ++i) {
            changed += std::fabs(want[i] - picture[i]) > 0.01f ? 1 : 0;
        }
        // Weaker strengths may change few channels by more than 0.01, so the count is demanded
        // only from strength 1 on. It guards against a comparison of two pictures that are both
        // unfiltered.
        if (strength >= 1.0f) {
            EXPECT_GT(changed, W * H / 2) << "the filter changes the picture";
        }
        for (u32 i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(out[i], want[i], 2e-3f * std::max(1.0f, std::fabs(want[i]))) << i / 4 << " channel " << i % 4;
        }
        EXPECT_EQ(out[4 * (2 * W + 2)], 0.5f) << "the flat block is copied";
    }
}

// ExtraSharpen of an 8-bit target (the UI image) with sharpness 1.5 sharpens by 0.5 against the
// CPU filter, in place.
TEST_F(TaaFixture, ExtraSharpeningOfAnLdrTargetMatchesTheCpuFilter) {
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    s.sharpen = true;
    s.sharpness = 1.5f;
    TestImage target{device->instance, vk::Format::eR8G8B8A8Unorm,
                     vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferDst |
                         vk::ImageUsageFlagBits::eTransferSrc,
                     W, H};
    const std::vector<float> stripes = SharpenInput(W, H, 11);
    std::vector<u8> bytes(W * H * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The 8-bit format cannot hold the HDR block or the negative value, so both are clamped
        // before rounding.
        bytes[i] = static_cast<u8>(std::lround(std::clamp(stripes[i], 0.0f, 1.0f) * 255.0f));
    }
    std::vector<u8> out;
    Recording([&] {
        Upload(target.image.image, W, H, bytes.data(), bytes.size());
        passes->ExtraSharpen(device->scheduler.CommandBuffer(), target.image.image, *target.view, true, W, H);
        out = Read(target.image.image, W, H, 4);
    });
    // The CPU filter starts from the rounded bytes, which is what the GPU reads. Starting from the
    // float stripes would add the rounding of the input to the differences.
    std::vector<float> picture(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        picture[i] = bytes[i] / 255.0f;
    }
    const std::vector<float> want = SharpenReference(picture, W, H, 0.5f);
    u32 changed = 0;
    for (u32 i = 0; i < want.size(); ++i) {
        // Counts channels that should move by more than 1.5 steps of 8 bits. Since the comparison
        // below allows about one step, an output left unfiltered could not pass at these channels.
        changed += std::fabs(want[i] - picture[i]) * 255.0f > 1.5f ? 1 : 0;
    }
    EXPECT_GT(changed, W * H / 4) << "the filter changes the picture";
    for (u32 i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(out[i], want[i] * 255.0f, 1.01f) << i / 4 << " channel " << i % 4;
    }
}

// A new size of the extra sharpening makes a new source image: the old one, which work recorded
// earlier into the same command buffer still copies into, goes only once that work has run (the
// validation layers, checked when the case ends, report an image destroyed while in use).
TEST_F(TaaFixture, ExtraSharpeningAtANewSizeKeepsTheOldSourceUntilItsWorkHasRun) {
    W = H = 16;
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    s.sharpen = true;
    s.sharpness = 1.5f;
    Recording([&] {
        const vk::CommandBuffer cmdbuf = device->scheduler.CommandBuffer();
        // No TAA run has written the output here, so the image still has to be brought into the
        // general layout in which the sharpening and read-back work.
        Barrier(cmdbuf, passes->OutputImage(), vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        SharpenOutput(cmdbuf, W, H);
        EXPECT_EQ(passes->ProbeForTests().extra_sharpen_width, W);
        // The half size needs another source image while the first use is still only recorded.
        // Going back to the full size then repeats the change before the Finish submits the work.
        SharpenOutput(cmdbuf, W / 2, H / 2);
        EXPECT_EQ(passes->ProbeForTests().extra_sharpen_width, W / 2);
        SharpenOutput(cmdbuf, W, H);
        device->scheduler.Finish();
    });
    EXPECT_EQ(passes->ProbeForTests().extra_sharpen_width, W);
}

/// The reactive pass on passes of their own: the mask between an opaque picture (`before`, taken
/// as the snapshot) and the final one (`after`), W x H of RGB each, read as values 0 to 1.
class ReactiveFixture : public UpscalerFixture {
protected:
    std::vector<float> Mask(u32 w, u32 h, const std::vector<std::array<float, 3>>& before,
                            const std::vector<std::array<float, 3>>& after, bool queued_then_changed = false) {
        // Makes the rasterizer whose camera motion the passes take; they are local to this
        // function. The read-back at the end finishes the scheduler, so the GPU is done with the
        // passes and both images before they are destroyed.
        Upscaler();
        Vulkan::UpscalerPasses passes{device->instance, device->scheduler, rasterizer->GetCameraMotion()};
        const auto usage = vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferDst |
                           vk::ImageUsageFlagBits::eTransferSrc;
        TestImage opaque{device->instance, vk::Format::eR16G16B16A16Sfloat, usage, w, h};
        TestImage scene{device->instance, vk::Format::eR16G16B16A16Sfloat, usage, w, h};
        const auto halves = [](const std::vector<std::array<float, 3>>& picture) {
            std::vector<u16> out;
            for (const std::array<float, 3>& rgb : picture) {
                out.insert(out.end(), {FloatToHalf(rgb[0]), FloatToHalf(rgb[1]), FloatToHalf(rgb[2]), FloatToHalf(1)});
            }
            return out;
        };
        std::vector<float> mask;
        Recording([&] {
            testing::internal::CaptureStdout();
            ASSERT_EQ(passes.Ensure(w, h, w, h, true, Vulkan::UpscalerPasses::Backend::Fsr3, false),
                      Vulkan::UpscalerPasses::Ensured::Rebuilt);
            testing::internal::GetCapturedStdout();
            const std::vector<u16> opaque_halves = halves(before), scene_halves = halves(after);
            Upload(opaque.image.image, w, h, opaque_halves.data(), opaque_halves.size() * 2);
            Upload(scene.image.image, w, h, scene_halves.data(), scene_halves.size() * 2);
            // Finish gets the uploads out of the way, so that the snapshot and the reactive pass
            // are what waits in the queue. If recording were not deferred, the later change of
            // settings would prove nothing, hence the assertion.
            if (queued_then_changed) {
                device->scheduler.Finish();
                ASSERT_TRUE(device->scheduler.IsRecordingDeferred());
            }
            // The snapshot must be taken first, because RecordReactive is given only the final
            // scene and compares it with the picture stored here.
            passes.RecordSnapshot(opaque.image.image, vk::ImageLayout::eGeneral);
            passes.RecordReactive(*scene.view);
            if (queued_then_changed) {
                // Settings that would give an empty mask, before the queued pass is replayed.
                KqSettings::Get().reactive_scale = 0.0f;
                KqSettings::Get().reactive_threshold = 1.0f;
            }
            // The mask has one byte per texel, with 255 standing for 1.
            for (const u8 b : Read(passes.ReactiveImage(), w, h, 1)) {
                mask.push_back(b / 255.0f);
            }
        });
        return mask;
    }
};

// Scale 2, threshold 0.2, at most 0.9: a pixel that keeps its colour (black and negative values
// included) gets 0, one whose colour is replaced gets the cap, and in between the mask follows the
// largest channel change relative to the brightest of the two colours, so a ramp of ever larger
// changes gives a mask that is 0 below the threshold, then grows, then stays at the cap.
TEST_F(ReactiveFixture, TheMaskIsZeroWhereNothingChangedCappedWhereEverythingDidAndGrowsWithTheChange) {
    KqSettings::Values& s = KqSettings::Get();
    s.reactive = true;
    s.reactive_scale = 2.0f;
    s.reactive_threshold = 0.2f;
    s.reactive_max = 0.9f;
    struct Pixel {
        std::array<float, 3> before, after;
        float mask;
    };
    // The threshold applies after scaling. In the fifth case the change is 0.0625 of a brightest
    // value of 0.5625, that is 1/9; twice that is 0.222, above 0.2, and it is kept whole instead
    // of being reduced by the threshold.
    const std::array<Pixel, 8> pixels{{
        {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 0.0f},         // unchanged
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 0.0f},         // unchanged black
        {{-1.0f, 0.5f, 0.5f}, {0.0f, 0.5f, 0.5f}, 0.0f},        // a negative channel reads as 0
        {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 0.9f},         // replaced: the cap
        {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5625f, 0.5f}, 2.0f / 9},  // 1/9 of the brightest, twice
        {{0.25f, 0.5f, 1.0f}, {0.25f, 0.75f, 1.0f}, 0.5f},      // 1/4 of the brightest channel
        {{2.0f, 2.0f, 2.0f}, {2.0f, 1.5f, 2.0f}, 0.5f},         // the same share in HDR, darker
        {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.75f}, 2.0f / 3},    // 1/3 of the brightest
    }};
    // The ramp: one channel of a white pixel raised by more each column.
    const std::array<float, 8> raised{0.0f, 0.05f, 0.1f, 0.2f, 0.3f, 0.5f, 1.0f, 2.0f};
    std::vector<std::array<float, 3>> before, after;
    for (const Pixel& p : pixels) {
        before.push_back(p.before);
        after.push_back(p.after);
    }
    for (const float d : raised) {
        before.push_back({1.0f, 1.0f, 1.0f});
        after.push_back({1.0f, 1.0f + d, 1.0f});
    }
    // Two rows of eight: the single cases in the first, the ramp in the second, which is why the
    // ramp starts at index 8.
    const std::vector<float> mask = Mask(8, 2, before, after);
    ASSERT_EQ(mask.size(), 16u);
    for (u32 i = 0; i < pixels.size(); ++i) {
        EXPECT_NEAR(mask[i], pixels[i].mask, 1.0f / 255.0f) << i;
    }
    const float* ramp = &mask[8];
    EXPECT_EQ(ramp[0], 0.0f) << "no change";
    EXPECT_EQ(ramp[1], 0.0f) << "below the threshold";
    EXPECT_EQ(ramp[2], 0.0f) << "below the threshold";
    // Raising by 0.1 gives 2 * 0.1 / 1.1 = 0.18, still below the threshold. The next three give
    // about 0.33, 0.46 and 0.67, and raising by 1.0 gives 1, which the cap lowers to 0.9.
    for (u32 i = 3; i < 6; ++i) {
        EXPECT_GT(ramp[i], ramp[i - 1] + 0.05f) << i;
    }
    EXPECT_NEAR(ramp[6], 0.9f, 1.0f / 255.0f) << "capped";
    EXPECT_EQ(ramp[7], ramp[6]) << "capped";
}

// With the recorder thread, the reactive pass is queued with the settings of the call: changes
// made before it replays do not reach it.
TEST_F(ReactiveFixture, AQueuedReactivePassKeepsTheSettingsOfItsCall) {
    KqSettings::Values& s = KqSettings::Get();
    s.reactive = true;
    s.reactive_scale = 1.0f;
    s.reactive_threshold = 0.0f;
    s.reactive_max = 1.0f;
    constexpr u32 W = 8, H = 8;
    const std::vector<std::array<float, 3>> before(W * H, {1.0f, 1.0f, 1.0f});
    const std::vector<std::array<float, 3>> after(W * H, {0.5f, 1.0f, 1.0f});
    // The final argument makes Mask change scale and threshold after recording. With those later
    // values the mask would be empty, while the values set here give 0.5, stored as about 128.
    const std::vector<float> mask = Mask(W, H, before, after, true);
    for (u32 i = 0; i < W * H; ++i) {
        EXPECT_NEAR(mask[i] * 255.0f, 128, 1) << i; // a change of 0.5 of 1.0, scaled by 1
    }
}

/// The merge of one pixel on the CPU: `c` the reconstructed colour, `alpha` the game's.
std::array<float, 4> MergeValue(u32 mode, std::array<float, 3> c, float alpha, float mask, std::array<float, 2> mv) {
    if (mode == 1) {
        for (u32 i = 0; i < 3; ++i) {
            const float target = i == 0 ? 4.0f : 0.0f;
            // The picture is dimmed to a quarter and moves towards a bright red with the mask.
            // White with a mask of 0.5 gives 0.125 + 2 = 2.125 in red and 0.125 in the others.
            c[i] = c[i] * 0.25f * (1.0f - mask) + target * mask;
        }
    } else if (mode == 2) {
        const float luma = 0.3f * std::clamp(c[0], 0.0f, 1.0f) + 0.6f * std::clamp(c[1], 0.0f, 1.0f) +
                           0.1f * std::clamp(c[2], 0.0f, 1.0f);
        // Grey at reduced brightness, with horizontal motion added to red and vertical motion to
        // green. The sign is dropped and 8 pixels is full scale: white with a horizontal motion of
        // -4 gives 0.3 + 0.5 = 0.8 in red.
        c = {luma * 0.3f + std::clamp(std::fabs(mv[0]) / 8.0f, 0.0f, 1.0f),
             luma * 0.3f + std::clamp(std::fabs(mv[1]) / 8.0f, 0.0f, 1.0f), luma * 0.3f};
    }
    return {c[0], c[1], c[2], alpha};
}

// The merge writes the reconstruction into the game's scene colour keeping its alpha; the debug
// views show the mask (only when one was used, or with bit 28) and the motion, each read at the
// pixel scaled to the render size.
TEST_F(UpscalerFixture, TheMergeWritesTheReconstructionOrItsDebugViewsIntoTheScene) {
    KqSettings::Values& s = KqSettings::Get();
    // Kept and put back by the test itself, since the fixture's saved settings do not include the
    // debug view.
    const int saved_view = s.debug_view.load();
    Upscaler();
    struct ModeCase {
        bool mask;
        int view;
        bool bit28;
        u32 mode;
    };
    // Columns: a mask was used, the debug view, the bit, the expected mode. The mask view needs a
    // mask however it is asked for, while the motion view works without one.
    for (const ModeCase& c : std::initializer_list<ModeCase>{{false, 0, false, 0},
                                                             {true, 0, false, 0},
                                                             {true, 1, false, 1},
                                                             {false, 1, false, 0},
                                                             {true, 0, true, 1},
                                                             {false, 0, true, 0},
                                                             {false, 2, false, 2},
                                                             {true, 2, false, 2}}) {
        s.debug_view = c.view;
        if (c.bit28) {
            runtime_disabled_optimizations |= u64{1} << AmdGpu::OptShowReactiveMask;
        }
        EXPECT_EQ(TemporalUpscaler::MergeMode(c.mask), c.mode) << c.mask << " " << c.view << " " << c.bit28;
        // Cleared after each case, so that the bit of one row does not affect the next.
        runtime_disabled_optimizations &= ~(u64{1} << AmdGpu::OptShowReactiveMask);
    }

    // The output is three times as wide and twice as high as the render size. Different factors
    // reveal swapped axes in the scaled lookup.
    constexpr u32 W = 4, H = 4, OW = 12, OH = 8;
    const auto usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                       vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eTransferSrc;
    TestImage output{device->instance, vk::Format::eR16G16B16A16Sfloat, usage, OW, OH};
    TestImage reactive{device->instance, vk::Format::eR8Unorm, usage, W, H};
    TestImage motion{device->instance, vk::Format::eR16G16Sfloat, usage, W, H};
    TestImage scene{device->instance, vk::Format::eR16G16B16A16Sfloat, usage, OW, OH};
    std::mt19937 random{110};
    std::uniform_real_distribution<float> colour{0.0f, 1.5f};
    std::uniform_real_distribution<float> moved{-12.0f, 12.0f};
    std::vector<std::array<float, 3>> upscaled(OW * OH);
    std::vector<float> alphas(OW * OH);
    std::vector<u16> upscaled_halves, scene_halves;
    for (u32 i = 0; i < OW * OH; ++i) {
        for (float& v : upscaled[i]) {
            // Rounded through a half float, so that the CPU side starts from the value the image
            // holds.
            v = HalfToFloat(FloatToHalf(colour(random)));
        }
        // Alphas cycle from 0.25 to 0.6875, while the reconstruction has 0.5 throughout, so a
        // merge that took the wrong alpha would show.
        alphas[i] = 0.25f + 0.0625f * static_cast<float>(i % 8);
        upscaled_halves.insert(upscaled_halves.end(), {FloatToHalf(upscaled[i][0]), FloatToHalf(upscaled[i][1]),
                                                       FloatToHalf(upscaled[i][2]), FloatToHalf(0.5f)});
        scene_halves.insert(scene_halves.end(), {FloatToHalf(0.1f), FloatToHalf(0.2f), FloatToHalf(0.3f),
                                                 FloatToHalf(alphas[i])});
    }
    std::vector<u8> mask_bytes(W * H);
    std::vector<std::array<float, 2>> motions(W * H);
    std::vector<u16> motion_halves;
    for (u32 i = 0; i < W * H; ++i) {
        // Sixteen texels in steps of 17 cover the mask from 0 to 255.
        mask_bytes[i] = static_cast<u8>(i * 17);
        for (float& v : motions[i]) {
            v = HalfToFloat(FloatToHalf(moved(random)));
            motion_halves.push_back(FloatToHalf(v));
        }
    }
    // The merge pass of passes of their own, over the test's reconstruction, mask and motion.
    Vulkan::UpscalerPasses passes{device->instance, device->scheduler, rasterizer->GetCameraMotion()};
    for (u32 mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        s.debug_view = mode;
        std::vector<float> merged;
        Recording([&] {
            // The images are laid out and the sources uploaded once, in the first mode, and stay
            // for the others. The scene is uploaded again in each mode, because the merge writes
            // over it.
            if (mode == 0) {
                testing::internal::CaptureStdout();
                ASSERT_EQ(passes.Ensure(W, H, OW, OH, true, Vulkan::UpscalerPasses::Backend::Fsr3, false),
                          Vulkan::UpscalerPasses::Ensured::Rebuilt);
                testing::internal::GetCapturedStdout();
                Upload(output.image.image, OW, OH, upscaled_halves.data(), upscaled_halves.size() * 2);
                Upload(reactive.image.image, W, H, mask_bytes.data(), mask_bytes.size());
                Upload(motion.image.image, W, H, motion_halves.data(), motion_halves.size() * 2);
            }
            Upload(scene.image.image, OW, OH, scene_halves.data(), scene_halves.size() * 2);
            passes.RecordMerge(device->scheduler.CommandBuffer(), {*output.view, *reactive.view, *motion.view},
                               *scene.view, OW, OH, TemporalUpscaler::MergeMode(true));
            merged = ReadHalf4(scene.image.image, OW, OH);
        });
        for (u32 y = 0; y < OH; ++y) {
            for (u32 x = 0; x < OW; ++x) {
                const u32 i = y * OW + x;
                // The render texel under an output pixel, rounded down: x = 5 gives 5 * 4 / 12 = 1
                // and x = 11 gives 3. The CPU side reads mask and motion here, but the
                // reconstruction at the output pixel itself.
                const u32 at = std::min(y * H / OH, H - 1) * W + std::min(x * W / OW, W - 1);
                const std::array<float, 4> want =
                    MergeValue(mode, upscaled[i], alphas[i], mask_bytes[at] / 255.0f, motions[at]);
                for (u32 c = 0; c < 4; ++c) {
                    EXPECT_NEAR(merged[4 * i + c], want[c], 2e-3f * std::max(1.0f, std::fabs(want[c])))
                        << x << "," << y << " channel " << c;
                }
            }
        }
    }
    s.debug_view = saved_view;
}

} // namespace upscaler_passes_test
} // namespace TemporalUpscalerTest
