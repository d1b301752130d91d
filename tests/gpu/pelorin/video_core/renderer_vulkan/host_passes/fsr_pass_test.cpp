// FSR 1 window scaling: the host's constants against the formulas and the CPU's own half
// conversion, the recorded work (pass-throughs, dispatch sizes, the ring, the size line), and the
// filters' results on lavapipe against properties a CPU reference checks.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "host_pass_fixture.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"

namespace {

using HostPassTest::Flat;
using Vulkan::HostPasses::FSRConstants;
using Vulkan::HostPasses::FsrPass;

// Checks the constants handed to the two FSR shaders, the Vulkan commands a scaling call records
// and the pixels it yields. The constant tests compare bit patterns and need no device. The device
// tests share a fixture that swaps dispatcher entries for wrappers, which note a call in one
// global record and then forward it to the driver. Each scaling call through the fixture clears
// that record first, so the assertions after it describe that call alone. Pixel tests read the
// used output slot back as floats and check properties such as constancy, finiteness or a
// monotonic rise instead of stored images.
u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

TEST(FsrConstantsTest, EasuWordsFromTheFormulas) {
    // For 1920x1080 to 2560x1440 the scale is 1920 / 2560 = 0.75 on both axes and the offset is
    // 0.5 * 0.75 - 0.5 = -0.125, the input position of the first output pixel's centre.
    for (const auto& [in, out] : {std::pair{vk::Extent2D{1920, 1080}, vk::Extent2D{2560, 1440}},
                                  std::pair{vk::Extent2D{800, 800}, vk::Extent2D{1000, 1000}}}) {
        const float iw = in.width, ih = in.height, ow = out.width, oh = out.height;
        // Five rows of four words, 80 bytes, in the order they are laid out for the shader. The
        // comparison is bitwise, so the way each expression is evaluated counts: multiplying by a
        // rounded reciprocal instead of dividing could change the last bit and fail.
        const std::array<u32, 4> expected[5] = {
            {Bits(iw / ow), Bits(ih / oh), Bits(0.5f * iw / ow - 0.5f), Bits(0.5f * ih / oh - 0.5f)},
            {Bits(1 / iw), Bits(1 / ih), Bits(1 / iw), Bits(-1 / ih)},
            {Bits(-1 / iw), Bits(2 / ih), Bits(1 / iw), Bits(2 / ih)},
            {0, Bits(4 / ih), 0, 0},
            {0, 0, 0, 0},
        };
        const FSRConstants c = FsrPass::EasuConstants(in, out, false, true);
        EXPECT_EQ(std::memcmp(&c, expected, sizeof(expected)), 0) << in.width << "->" << out.width;
    }
    // Squaring happens once: in EASU only when RCAS does not follow.
    EXPECT_EQ(FsrPass::EasuConstants({4, 4}, {8, 8}, true, false).Sample[0], 1u);
    // The third argument is the HDR flag and the fourth says whether RCAS follows. With both set
    // the word stays 0 here, because RCAS then carries the 1.
    EXPECT_EQ(FsrPass::EasuConstants({4, 4}, {8, 8}, true, true).Sample[0], 0u);
    EXPECT_EQ(FsrPass::EasuConstants({4, 4}, {8, 8}, false, false).Sample[0], 0u);
    EXPECT_EQ(FsrPass::RcasConstants(0.25f, true).Sample[0], 1u);
    EXPECT_EQ(FsrPass::RcasConstants(0.25f, false).Sample[0], 0u);
}

TEST(FsrConstantsTest, RcasSharpnessAndItsHalf) {
    struct Case {
        float attenuation;
        float s;
    };
    // The sharpness word is 2 to the power of minus the attenuation: 0 gives 1, 0.25 gives about
    // 0.8409 and 2 gives 0.25. A larger attenuation therefore means weaker sharpening.
    for (const Case c : {Case{0.0f, 1.0f}, Case{0.25f, 0.8409f}, Case{2.0f, 0.25f}}) {
        const FSRConstants k = FsrPass::RcasConstants(c.attenuation, false);
        const float s = std::bit_cast<float>(k.Const0[0]);
        EXPECT_NEAR(s, c.s, 1e-4) << c.attenuation;
        const u32 half = HostPassTest::FloatToHalfTowardZero(s);
        // The same half-float value sits in the low and the high 16 bits. For s = 1 the half is
        // 0x3C00 and the word is 0x3C003C00.
        EXPECT_EQ(k.Const0[1], half | (half << 16)) << c.attenuation;
        EXPECT_EQ(k.Const0[2], 0u);
        EXPECT_EQ(k.Const0[3], 0u);
        EXPECT_EQ(k.Const1, (std::array<u32, 4>{}));
    }
    // The conversion truncates like the CPU's round-toward-zero over the whole range.
    for (const float v : {0.0f, -0.0f, 1.0f, 0.8408964f, 0.1f, -0.3333333f, 65504.0f, 65519.0f, 1e6f, -1e9f, 6.1e-5f,
                          3.0e-5f, 1.0e-7f, 5.9604645e-8f, 1e-9f, std::ldexp(1.0f, -24) * 1.5f}) {
        // The list touches each range of the format. 65519 and 1e6 lie above the largest half and
        // truncate to 65504 instead of becoming infinity, 1.5 * 2^-24 drops to the smallest
        // subnormal 2^-24, 1e-9 falls to zero, and -0.0 has to keep its sign bit.
        EXPECT_EQ(FsrPass::HalfTowardZero(v), HostPassTest::FloatToHalfTowardZero(v)) << v;
    }
    // A real infinity stays one, unlike a finite value that is too large.
    EXPECT_EQ(FsrPass::HalfTowardZero(std::numeric_limits<float>::infinity()), 0x7C00u);
    // Masking leaves the exponent bits and the quiet bit, so sign and payload of the NaN are free
    // to differ.
    EXPECT_EQ(FsrPass::HalfTowardZero(std::nanf("")) & 0x7E00u, 0x7E00u);
}

// What a command buffer received, seen between the dispatcher and the driver.
struct Recorded {
    std::vector<std::array<u32, 3>> dispatches;
    // Holds only pushes whose size equals that of the FSR constants, in recording order, so with
    // RCAS on EASU comes first and RCAS second.
    std::vector<FSRConstants> constants;
    int barriers = 0;
};
// Global because a Vulkan entry point carries no user pointer through which a wrapper could reach
// the fixture.
Recorded g_recorded;
// The three driver pointers are null until the fixture's constructor fills them, so a wrapper may
// run only while a fixture is alive.
PFN_vkCmdDispatch g_real_dispatch = nullptr;
PFN_vkCmdPushConstants g_real_push = nullptr;
PFN_vkCmdPipelineBarrier2 g_real_barrier = nullptr;

VKAPI_ATTR void VKAPI_CALL RecordDispatch(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
    g_recorded.dispatches.push_back({x, y, z});
    g_real_dispatch(cmd, x, y, z);
}
VKAPI_ATTR void VKAPI_CALL RecordPush(VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages,
                                      uint32_t offset, uint32_t size, const void* values) {
    // A push of another size is still forwarded, just not noted.
    if (size == sizeof(FSRConstants)) {
        FSRConstants c;
        // The bytes are copied now, since the caller's memory need only be valid for the duration
        // of the call.
        std::memcpy(&c, values, size);
        g_recorded.constants.push_back(c);
    }
    g_real_push(cmd, layout, stages, offset, size, values);
}
VKAPI_ATTR void VKAPI_CALL RecordBarrier(VkCommandBuffer cmd, const VkDependencyInfo* info) {
    // Counts calls, not the barriers inside the dependency info; the tests only ask whether it is
    // zero.
    ++g_recorded.barriers;
    g_real_barrier(cmd, info);
}

// Owns a pass with three output slots and keeps the wrappers installed for the lifetime of one
// test.
class FsrPassTest : public HostPassTest::Fixture {
protected:
    FsrPassTest() {
        // Created before the swap, so nothing the creation might record passes through the
        // wrappers.
        pass.Create(Device(), instance.GetAllocator(), 3);
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        g_real_dispatch = std::exchange(d.vkCmdDispatch, RecordDispatch);
        g_real_push = std::exchange(d.vkCmdPushConstants, RecordPush);
        g_real_barrier = std::exchange(d.vkCmdPipelineBarrier2, RecordBarrier);
        // The extension name is an alias of the core command, so calls by either name must be
        // counted. A null entry stays null, and the destructor uses that to tell whether there is
        // something to put back.
        if (d.vkCmdPipelineBarrier2KHR != nullptr) {
            d.vkCmdPipelineBarrier2KHR = RecordBarrier;
        }
    }
    // Runs before the base fixture's destructor, so the wait for the device and the validation
    // check there already see the driver's own pointers.
    ~FsrPassTest() override {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdDispatch = g_real_dispatch;
        d.vkCmdPushConstants = g_real_push;
        if (d.vkCmdPipelineBarrier2KHR == RecordBarrier) {
            d.vkCmdPipelineBarrier2KHR = g_real_barrier;
        }
        d.vkCmdPipelineBarrier2 = g_real_barrier;
    }

    // Runs the pass once and returns the view it hands on; what it recorded and printed is kept.
    vk::ImageView Scale(const HostPassTest::TestImage& input, vk::Extent2D output, FsrPass::Settings settings,
                        bool hdr = false) {
        // Clearing here and not in the tests is what lets a loop over cases look at each call on
        // its own.
        g_recorded = {};
        vk::ImageView view;
        // Standard output is captured around the submission as well, so a line printed anywhere in
        // the call ends up in `printed`. Each capture has to be ended before the next begins.
        testing::internal::CaptureStdout();
        Run([&](vk::CommandBuffer cmd) { view = pass.Render(cmd, *input.view, input.extent, output, settings, hdr); });
        printed = testing::internal::GetCapturedStdout();
        return view;
    }

    // The pass's output as four floats a pixel.
    std::vector<float> ScaledPixels(const HostPassTest::TestImage& input, vk::Extent2D output,
                                    FsrPass::Settings settings, bool hdr = false) {
        // The slot has to be read before the call, because rendering moves the ring on to the next
        // one.
        const u32 slot = pass.CurrentImage();
        const vk::ImageView view = Scale(input, output, settings, hdr);
        // A pass-through would return the input's view and fail here, instead of the test going on
        // to judge an image that was not written by this call.
        EXPECT_EQ(view, *pass.Slot(slot).output_image_view);
        return ReadBack(pass.Slot(slot).output_image.image, vk::Format::eR16G16B16A16Sfloat, output,
                        vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eAllCommands, {});
    }

    FsrPass pass;
    std::string printed;
};

// The settings are, in order: scaling enabled, RCAS enabled, and the attenuation.
constexpr FsrPass::Settings kEasu{true, false, 0.25f};
constexpr FsrPass::Settings kBoth{true, true, 0.25f};

TEST_F(FsrPassTest, PassThroughsRecordNothing) {
    const HostPassTest::TestImage input = MakePicture({1920, 1080}, Flat({1920, 1080}, {0.5f, 0.5f, 0.5f, 1.0f}));
    struct Case {
        const char* what;
        vk::Extent2D output;
        FsrPass::Settings settings;
    };
    // Each row leaves through a different condition. The last one grows in width but shrinks from
    // 1080 to 1000 lines, which shows that one smaller axis is enough to skip scaling.
    const Case cases[] = {
        {"disabled", {2560, 1440}, {false, true, 0.25f}},
        {"equal sizes without RCAS", {1920, 1080}, kEasu},
        {"smaller", {1280, 720}, kBoth},
        {"narrower in height", {3840, 1000}, kBoth},
    };
    for (const Case& c : cases) {
        // Getting the input's own view back means the caller samples the unscaled picture
        // directly.
        EXPECT_EQ(Scale(input, c.output, c.settings), *input.view) << c.what;
        EXPECT_TRUE(g_recorded.dispatches.empty() && g_recorded.constants.empty()) << c.what;
        EXPECT_EQ(g_recorded.barriers, 0) << c.what;
        EXPECT_EQ(printed, "") << c.what;
        // No output size has been adopted yet, as every case so far was skipped.
        EXPECT_EQ(pass.CurrentSize(), (vk::Extent2D{0, 0})) << c.what;
        EXPECT_EQ(pass.CurrentImage(), 0u) << c.what; // the ring does not advance
    }
    // Equal sizes with RCAS run both passes at 1:1.
    EXPECT_EQ(Scale(input, {1920, 1080}, kBoth), *pass.Slot(0).output_image_view);
    // One group covers 16x16 pixels: 1920 / 16 = 120, and 1080 / 16 = 67.5 is rounded up to 68.
    EXPECT_EQ(g_recorded.dispatches, (std::vector<std::array<u32, 3>>{{120, 68, 1}, {120, 68, 1}}));
}

TEST_F(FsrPassTest, DispatchesRingAndSizeLine) {
    const HostPassTest::TestImage input = MakePicture({1920, 1080}, Flat({1920, 1080}, {0.5f, 0.5f, 0.5f, 1.0f}));
    // Slots 0, 1, 2, 0; the line only at the first use of a size.
    for (u32 call = 0; call < 4; ++call) {
        EXPECT_EQ(pass.CurrentImage(), call % 3);
        EXPECT_EQ(Scale(input, {2560, 1440}, kBoth, /*hdr=*/true), *pass.Slot(call % 3).output_image_view);
        EXPECT_EQ(printed, call == 0 ? "Window scaling: FSR 1 1920x1080 -> 2560x1440 (RCAS on)\n" : "") << call;
        // 2560 / 16 = 160 and 1440 / 16 = 90, without a partial tile, once for EASU and once for
        // RCAS.
        EXPECT_EQ(g_recorded.dispatches, (std::vector<std::array<u32, 3>>{{160, 90, 1}, {160, 90, 1}}));
        ASSERT_EQ(g_recorded.constants.size(), 2u);
        // HDR with RCAS: squared once, by RCAS.
        EXPECT_EQ(g_recorded.constants[0].Sample[0], 0u);
        EXPECT_EQ(g_recorded.constants[1].Sample[0], 1u);
        const FSRConstants easu = FsrPass::EasuConstants({1920, 1080}, {2560, 1440}, true, true);
        // The pushed block must match the static function byte for byte, which ties the device
        // tests to the formulas checked above.
        EXPECT_EQ(std::memcmp(&g_recorded.constants[0], &easu, sizeof(FSRConstants)), 0);
    }
    EXPECT_EQ(pass.CurrentSize(), (vk::Extent2D{2560, 1440}));
    // A change of RCAS alone prints nothing; a new size prints again.
    Scale(input, {2560, 1440}, kEasu);
    EXPECT_EQ(printed, "");
    // Without RCAS a single dispatch remains.
    EXPECT_EQ(g_recorded.dispatches.size(), 1u);
    EXPECT_EQ(g_recorded.constants[0].Sample[0], 0u);
    Scale(input, {2000, 1200}, kEasu, /*hdr=*/true);
    EXPECT_EQ(printed, "Window scaling: FSR 1 1920x1080 -> 2000x1200 (RCAS off)\n");
    EXPECT_EQ(g_recorded.constants[0].Sample[0], 1u); // HDR without RCAS: EASU squares
}

TEST_F(FsrPassTest, PartialTilesAreWrittenUpToTheEdgeOnly) {
    const vk::Extent2D in{800, 800};
    // The input's alpha is 0, so an output alpha of 1 can only come from the pass itself.
    const HostPassTest::TestImage input = MakePicture(in, Flat(in, {0.25f, 0.5f, 0.75f, 0.0f}));
    const std::vector<float> out = ScaledPixels(input, {1000, 1000}, kBoth);
    // 1000 / 16 = 62.5, so 63 groups run per axis and the last one spans pixels 992 to 1007, eight
    // of them outside the image.
    EXPECT_EQ(g_recorded.dispatches.front(), (std::array<u32, 3>{63, 63, 1}));
    // Wrong pixels are counted and checked once, so a broken filter gives one failure and not up
    // to a million.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < out.size(); i += 4) {
        // A constant picture stays constant (within half precision), and alpha is 1.
        wrong += std::abs(out[i] - 0.25f) > 1e-3f || std::abs(out[i + 1] - 0.5f) > 1e-3f ||
                 std::abs(out[i + 2] - 0.75f) > 1e-3f || out[i + 3] != 1.0f;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(FsrPassTest, ExtremeInputsStayFinite) {
    const vk::Extent2D in{48, 27};
    // 2^-20 lies below the smallest normal half, 2^-14, yet is exactly representable as 16 steps
    // of 2^-24.
    const float subnormal = std::ldexp(1.0f, -20); // a half subnormal
    const float values[] = {0.0f, 65504.0f, subnormal};
    std::vector<float> rgba;
    for (u32 i = 0; i < in.width * in.height; ++i) {
        // The channels change at different rates, every pixel, every third and every seventh, so
        // neighbours mix the extremes in many combinations. Pixel 7, for example, gets 65504, the
        // subnormal and 65504.
        rgba.insert(rgba.end(), {values[i % 3], values[(i / 3) % 3], values[(i / 7) % 3], 1.0f});
    }
    const HostPassTest::TestImage input = MakePicture(in, rgba);
    for (const bool hdr : {false, true}) {
        // The third setting has attenuation 0, the strongest sharpening tested.
        for (const FsrPass::Settings settings : {kEasu, kBoth, FsrPass::Settings{true, true, 0.0f}}) {
            const std::vector<float> out = ScaledPixels(input, {64, 36}, settings, hdr);
            std::size_t bad = 0;
            for (std::size_t i = 0; i < out.size(); ++i) {
                // Every component must be finite and not negative, and every fourth one, the
                // alpha, exactly 1. The finite test is needed for NaN, which would pass the
                // comparison with zero.
                bad += !std::isfinite(out[i]) || out[i] < 0.0f || (i % 4 == 3 && out[i] != 1.0f);
            }
            EXPECT_EQ(bad, 0u) << "hdr " << hdr << " rcas " << settings.use_rcas;
        }
    }
    // Constant extremes stay what they are.
    for (const float v : {65504.0f, subnormal}) {
        const HostPassTest::TestImage flat = MakePicture(in, Flat(in, {v, v, v, 1.0f}));
        const std::vector<float> out = ScaledPixels(flat, {64, 36}, kBoth);
        for (std::size_t i = 0; i < out.size(); i += 4) {
            // The tolerance is relative. Around 65504 it is about two half-float steps, but for
            // 2^-20 it is far below the step of 2^-24, so only the exact value passes.
            ASSERT_NEAR(out[i], v, v * 1e-3f) << v;
        }
    }
}

// Width in output pixels of a step's rise along a row: pixels strictly between the two levels.
int RiseWidth(const std::vector<float>& rgba, u32 width, u32 row) {
    int count = 0;
    for (u32 x = 0; x < width; ++x) {
        const float v = rgba[4 * (row * width + x)];
        // The margins of 0.01 keep rounding noise on the flat sides from counting as part of the
        // rise.
        count += v > 0.01f && v < 0.99f;
    }
    return count;
}

TEST_F(FsrPassTest, StepEdgeRisesNoWiderThanBilinear) {
    const vk::Extent2D in{48, 12};
    const vk::Extent2D out_size{64, 16}; // 1.333
    std::vector<float> rgba;
    for (u32 y = 0; y < in.height; ++y) {
        for (u32 x = 0; x < in.width; ++x) {
            // Columns 0 to 22 are black and 23 to 47 white, the same in every row.
            const float v = x < 23 ? 0.0f : 1.0f;
            rgba.insert(rgba.end(), {v, v, v, 1.0f});
        }
    }
    const HostPassTest::TestImage input = MakePicture(in, rgba);
    const std::vector<float> out = ScaledPixels(input, out_size, kEasu);
    // Bilinear at the same output positions.
    std::vector<float> bilinear(4 * out_size.width * out_size.height);
    for (u32 y = 0; y < out_size.height; ++y) {
        for (u32 x = 0; x < out_size.width; ++x) {
            // Maps the output pixel's centre into input coordinates. Pixel 30 gives 30.5 * 0.75 -
            // 0.5 = 22.375, between columns 22 and 23, so its value is 0.375; pixels 29 and 31
            // already fall on flat ground, and the bilinear rise is one pixel wide.
            const float px = (x + 0.5f) * in.width / out_size.width - 0.5f;
            const float x0 = std::floor(px), f = px - x0;
            // Positions outside the row are clamped to its first or last column, as an
            // edge-clamping sampler does.
            const auto at = [&](float sx) { return std::clamp(sx, 0.0f, in.width - 1.0f) < 23 ? 0.0f : 1.0f; };
            // Only red is filled in, the one channel the width count reads.
            bilinear[4 * (y * out_size.width + x)] = at(x0) * (1 - f) + at(x0 + 1) * f;
        }
    }
    const u32 row = out_size.height / 2;
    // Makes sure the reference has an intermediate pixel at all, so the limit below is not simply
    // zero.
    EXPECT_GT(RiseWidth(bilinear, out_size.width, row), 0);
    EXPECT_LE(RiseWidth(out, out_size.width, row), RiseWidth(bilinear, out_size.width, row));
    // No ringing: every pixel stays within the step's two levels, and the rise is monotonic.
    for (u32 x = 0; x < out_size.width; ++x) {
        const float v = out[4 * (row * out_size.width + x)];
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
        if (x > 0) {
            // Allows a drop of 0.001 for rounding in the half-float output.
            EXPECT_GE(v, out[4 * (row * out_size.width + x - 1)] - 1e-3f) << x;
        }
    }
}

TEST_F(FsrPassTest, SharpeningLeavesFlatAreasAndGrowsAsAttenuationFalls) {
    const vk::Extent2D size{40, 24};
    const HostPassTest::TestImage flat = MakePicture(size, Flat(size, {0.3f, 0.6f, 0.9f, 1.0f}));
    // Input and output have the same size, which runs only because RCAS is on. Attenuation 0 is
    // the hardest case for leaving flat colour alone.
    const std::vector<float> flat_out = ScaledPixels(flat, size, {true, true, 0.0f});
    for (std::size_t i = 0; i < flat_out.size(); i += 4) {
        ASSERT_NEAR(flat_out[i], 0.3f, 1e-3f);
        ASSERT_NEAR(flat_out[i + 1], 0.6f, 1e-3f);
        ASSERT_NEAR(flat_out[i + 2], 0.9f, 1e-3f);
    }
    // A soft ramp between two levels; sharpening steepens it.
    std::vector<float> rgba;
    for (u32 y = 0; y < size.height; ++y) {
        for (u32 x = 0; x < size.width; ++x) {
            // Stays at 0.2 up to column 14, climbs by 0.05 per column and stays at 0.8 from column
            // 26; column 20 is 0.5.
            const float v = 0.2f + 0.6f * std::clamp((static_cast<float>(x) - 14.0f) / 12.0f, 0.0f, 1.0f);
            rgba.insert(rgba.end(), {v, v, v, 1.0f});
        }
    }
    const HostPassTest::TestImage ramp = MakePicture(size, rgba);
    // Below any possible sum, so the first attenuation only sets the baseline.
    double previous = -1.0;
    for (const float attenuation : {4.0f, 2.0f, 1.0f, 0.0f}) {
        const std::vector<float> out = ScaledPixels(ramp, size, {true, true, attenuation});
        double change = 0.0;
        for (std::size_t i = 0; i < out.size(); i += 4) {
            // Sums the red difference to the input. The same index fits both arrays only because
            // the sizes are equal.
            change += std::abs(out[i] - rgba[i]);
        }
        // From attenuation 4 down to 0 each step must change the picture more than the one before,
        // by a margin that a repeated result cannot meet.
        EXPECT_GT(change, previous + 1e-3) << attenuation;
        previous = change;
    }
}

TEST_F(FsrPassTest, FramesReusingASlotAreOrderedAfterThePostPass) {
    // Scaling then post-processing over more frames than slots: the synchronization validation of
    // the fixture sees every reuse of a slot.
    const vk::Extent2D in{96, 54};
    const vk::Extent2D out{128, 72};
    const HostPassTest::TestImage input = MakePicture(in, Flat(in, {0.5f, 0.5f, 0.5f, 1.0f}));
    Vulkan::HostPasses::PostProcessingPass post;
    post.Create(Device(), vk::Format::eR8G8B8A8Unorm);
    TestFrame made = MakeFrame(vk::Format::eR8G8B8A8Unorm, out);
    const Vulkan::Frame& frame = made.frame;
    // All in one command buffer: nothing but the pass's own barriers orders a slot's reuse after
    // the post pass that sampled it.
    Run([&](vk::CommandBuffer cmd) {
        // Seven frames over three slots use 0, 1, 2, 0, 1, 2, 0. As the settings alternate, slot 0
        // is written with RCAS, then by EASU alone, then with RCAS again, so reuse is covered
        // across both paths.
        for (int i = 0; i < 7; ++i) {
            const FsrPass::Settings settings = i % 2 == 0 ? kBoth : kEasu;
            const vk::ImageView scaled = pass.Render(cmd, *input.view, in, out, settings, false);
            // The old content is discarded each time, as the post pass draws the frame anew; the
            // barrier only has to order this draw after the previous one.
            HostPassTest::RecordColorBarrier(
                cmd, frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal,
                vk::PipelineStageFlagBits2::eFragmentShader, {}, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite);
            post.Render(cmd, scaled, made.frame, {});
        }
    });
    const std::vector<float> pixels = ReadBack(frame.image, vk::Format::eR8G8B8A8Unorm, out, vk::ImageLayout::eGeneral,
                                               vk::PipelineStageFlagBits2::eFragmentShader, {});
    // Linear 0.5 encoded as sRGB is about 0.7354, and one 8-bit step of error is allowed.
    EXPECT_NEAR(pixels[0], 0.735357f, 1.0f / 255);
}

} // namespace
