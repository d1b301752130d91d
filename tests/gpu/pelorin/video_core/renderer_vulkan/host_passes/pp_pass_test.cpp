// Post-processing on lavapipe into RGBA8, A2B10G10R10 and float frames, against the standard
// transfer curves evaluated here in double precision.
#include <cmath>

#include "host_pass_fixture.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"

namespace {

using HostPassTest::Flat;
using Settings = Vulkan::HostPasses::PostProcessingPass::Settings;

// IEC 61966-2-1.
double SrgbEncode(double x) {
    // The straight segment covers values near black: 0.002 gives 12.92 * 0.002 = 0.02584, while
    // 0.5 takes the power branch and gives 0.735357.
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}
double SrgbDecode(double x) {
    // The limit is the encoder's limit carried through its straight segment, 12.92 * 0.0031308 =
    // about 0.04045, so both functions change branch at the same point.
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}
// SMPTE ST 2084 inverse EOTF, luminance relative to 10000 cd/m2.
double Pq(double y) {
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 32, c1 = 3424.0 / 4096, c2 = 2413.0 / 128, c3 = 2392.0 / 128;
    // A negative base with a fractional exponent would give NaN, so negative light counts as
    // black.
    const double p = std::pow(std::max(y, 0.0), m1);
    // At y = 0 this leaves c1 to the power m2, about 7.3e-7 and not 0. At y = 1 the fraction is
    // 19.6875 / 19.6875, so the result is exactly 1.
    return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}
// ITU-R BT.2087 (BT.709 to BT.2020), then PQ at the paper white.
std::array<double, 3> Hdr10(std::array<double, 3> rgb, double paper_white) {
    // Each row sums to 1 within 1e-6, so greys stay grey and white keeps its full level.
    static constexpr double m[3][3] = {
        {0.627402, 0.329292, 0.043306}, {0.069095, 0.919544, 0.011360}, {0.016394, 0.088028, 0.895578}};
    std::array<double, 3> out{};
    for (int r = 0; r < 3; ++r) {
        double v = 0;
        for (int c = 0; c < 3; ++c) {
            // Clamped per channel before the matrix, so an input of 1.5 gives the same result as
            // 1.
            v += m[r][c] * std::clamp(rgb[c], 0.0, 1.0);
        }
        // Scales 1.0 to the paper white as a share of 10000 cd/m2: at 200 that is 0.02, which
        // encodes to 0.579133.
        out[r] = Pq(v * paper_white / 10000.0);
    }
    return out;
}

// Pins the helper curves to literal numbers, because the drawing tests below take their expected
// values from them.
TEST(PostProcessingCurves, ReferenceValues) {
    EXPECT_NEAR(SrgbEncode(0.5), 0.735357, 1e-6);
    EXPECT_NEAR(SrgbEncode(0.002), 0.02584, 1e-6);
    EXPECT_NEAR(SrgbDecode(0.5), 0.214041, 1e-6);
    EXPECT_NEAR(Hdr10({1, 1, 1}, 80)[0], 0.485857, 2e-6);
    EXPECT_NEAR(Hdr10({1, 1, 1}, 200)[1], 0.579133, 2e-6);
    EXPECT_NEAR(Hdr10({1, 1, 1}, 1000)[2], 0.751827, 2e-6);
    EXPECT_NEAR(Hdr10({0, 0, 0}, 200)[0], 7.3e-7, 0.05e-7);
}

class PostProcessingTest : public HostPassTest::Fixture {
protected:
    // Draws `input` into a new frame of `format` and `extent` and reads the frame back.
    std::vector<float> Draw(vk::Format format, vk::Extent2D extent, const HostPassTest::TestImage& input,
                            Settings settings) {
        // The pass is created for one output format, so each call builds its own.
        Vulkan::HostPasses::PostProcessingPass pass;
        pass.Create(Device(), format);
        HostPassTest::Fixture::TestFrame made = MakeFrame(format, extent);
        Vulkan::Frame& frame = made.frame;
        Run([&](vk::CommandBuffer cmd) {
            // The old layout is undefined because the new frame holds nothing worth keeping.
            HostPassTest::RecordColorBarrier(
                cmd, frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput, {},
                vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::AccessFlagBits2::eColorAttachmentWrite);
            pass.Render(cmd, *input.view, frame, settings);
        });
        // Reading starts from the general layout with a fragment shader read. No barrier is
        // recorded here after Render, so the pass itself must leave the frame in that state.
        return ReadBack(frame.image, format, extent, vk::ImageLayout::eGeneral,
                        vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
    }
};

TEST_F(PostProcessingTest, EncodesForEveryOutput) {
    // Three pixels per value, read in the middle: linear filtering with the sampler's sub-texel
    // precision then only mixes equal texels (PQ near black is steep enough to show any mix).
    const std::vector<double> values{0.5, 1.0, 0.002, 0.0, 1.5, 0.25};
    const std::vector<float> alphas{1.0f, 0.0f, 0.25f, 1.0f, 0.5f, 1.0f};
    const vk::Extent2D extent{static_cast<u32>(3 * values.size()), 1};
    std::vector<float> rgba;
    // Dividing by 3 repeats each value over three neighbouring pixels: i = 3, 4 and 5 all take
    // values[1].
    for (std::size_t i = 0; i < 3 * values.size(); ++i) {
        const float v = static_cast<float>(values[i / 3]);
        rgba.insert(rgba.end(), {v, v, v, alphas[i / 3]});
    }
    const HostPassTest::TestImage input = MakePicture(extent, rgba);

    struct Case {
        const char* what;
        Settings settings;
        std::function<double(double)> expected;
    };
    // In the settings the second number picks the output: 0 sRGB, 1 unchanged, 2 PQ. The third
    // asks for sRGB decoding first, which the copied case expects to have no effect, and the last
    // is the paper white. Inputs are grey, so one channel of Hdr10 serves for all three.
    const Case cases[] = {
        {"SDR", {1.0f, 0, 0, 200.0f}, [](double x) { return SrgbEncode(x); }},
        {"SDR from sRGB", {1.0f, 0, 1, 200.0f}, [](double x) { return SrgbEncode(SrgbDecode(x)); }},
        {"HDR10 at 80",
         {1.0f, 2, 0, 80.0f},
         [](double x) {
             return Hdr10({x, x, x}, 80)[0];
         }},
        {"HDR10 at 200",
         {1.0f, 2, 0, 200.0f},
         [](double x) {
             return Hdr10({x, x, x}, 200)[0];
         }},
        {"HDR10 at 1000",
         {1.0f, 2, 0, 1000.0f},
         [](double x) {
             return Hdr10({x, x, x}, 1000)[0];
         }},
        {"HDR10 from sRGB",
         {1.0f, 2, 1, 200.0f},
         [](double x) {
             return Hdr10({SrgbDecode(x), SrgbDecode(x), SrgbDecode(x)}, 200)[0];
         }},
        {"HDR copied", {1.0f, 1, 1, 200.0f}, [](double x) { return x; }},
    };
    struct Target {
        vk::Format format;
        double tolerance; // the format's rounding (lavapipe's 10-bit one is not to nearest) and pow
        double max;
    };
    // The huge maximum leaves the float frame unclamped: 1.5 copied stays 1.5, and encoded as SDR
    // it is about 1.194. The two UNORM formats cap both at 1.
    const Target targets[] = {{vk::Format::eR32G32B32A32Sfloat, 3e-5, 1e9},
                              {vk::Format::eR8G8B8A8Unorm, 0.5 / 255 + 1e-4, 1.0},
                              {vk::Format::eA2B10G10R10UnormPack32, 1.0 / 1023 + 1e-4, 1.0}};
    for (const Target& target : targets) {
        for (const Case& c : cases) {
            const std::vector<float> drawn = Draw(target.format, extent, input, c.settings);
            for (std::size_t i = 0; i < values.size(); ++i) {
                // The middle pixel of the triple: for i = 2 that is pixel 7, starting at float 28.
                const float* px = &drawn[4 * (3 * i + 1)];
                const double want = std::min(c.expected(values[i]), target.max);
                // Two alpha bits hold only 0, 1/3, 2/3 and 1, so 0.5 can land 1/6 away. Half a
                // step plus a small margin allows that.
                const double alpha_step = target.format == vk::Format::eA2B10G10R10UnormPack32 ? 1.0 / 3 : 0.0;
                for (int ch = 0; ch < 3; ++ch) {
                    EXPECT_NEAR(px[ch], want, target.tolerance)
                        << c.what << " " << vk::to_string(target.format) << " value " << values[i];
                }
                // Alpha passes in every mode (two bits in the 10-bit format).
                EXPECT_NEAR(px[3], alphas[i], std::max(target.tolerance, alpha_step / 2 + 1e-3)) << c.what;
            }
        }
    }
    // The literal points of the curves, in the float frame.
    const auto red = [](const std::vector<float>& drawn, std::size_t value) { return drawn[4 * (3 * value + 1)]; };
    // Checked against plain numbers, so an error shared by the pass and the helpers would still
    // show. The index is the position in values: 2 is 0.002 and 3 is black.
    const auto sdr = Draw(vk::Format::eR32G32B32A32Sfloat, extent, input, {1.0f, 0, 0, 200.0f});
    EXPECT_NEAR(red(sdr, 0), 0.735357, 3e-5);
    EXPECT_NEAR(red(sdr, 1), 1.0, 3e-5);
    EXPECT_NEAR(red(sdr, 2), 0.02584, 3e-5);
    const auto pq = Draw(vk::Format::eR32G32B32A32Sfloat, extent, input, {1.0f, 2, 0, 200.0f});
    EXPECT_NEAR(red(pq, 1), 0.579133, 3e-5);
    EXPECT_NEAR(red(pq, 3), 7.3e-7, 0.2e-7); // black is not 0
    EXPECT_NEAR(red(pq, 4), 0.579133, 3e-5); // 1.5 clamped to 1
}

TEST_F(PostProcessingTest, FillsTheWholeFrameWhateverTheInputSize) {
    const vk::Extent2D small{16, 9};
    // One flat colour makes filtering irrelevant over the 160-fold enlargement, so a differing
    // pixel means the frame was not covered or was encoded wrongly.
    const HostPassTest::TestImage input = MakePicture(small, Flat(small, {0.5f, 0.25f, 1.0f, 1.0f}));
    const vk::Extent2D frame{2560, 1440};
    const std::vector<float> out = Draw(vk::Format::eR8G8B8A8Unorm, frame, input, {1.0f, 0, 0, 200.0f});
    const float want[4] = {static_cast<float>(SrgbEncode(0.5)), static_cast<float>(SrgbEncode(0.25)), 1.0f, 1.0f};
    std::size_t wrong = 0;
    // Mismatches are counted and checked once, since a check per float would mean over 14 million
    // of them.
    for (std::size_t i = 0; i < out.size(); ++i) {
        wrong += std::abs(out[i] - want[i % 4]) > 0.5f / 255 + 1e-4f;
    }
    EXPECT_EQ(wrong, 0u);
}

} // namespace
