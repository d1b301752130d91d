// What the upscale context's reconstruction does to scenes drawn on the CPU, run on lavapipe with
// validation and synchronization validation watching: reset, convergence under jitter, motion,
// disocclusion, the reactive mask, HDR input and sharpening.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsr_vk_device.h"
#include "upscale_harness.h"

namespace FsrQualityTest {

using FsrVkTest::Device;
using FsrVkTest::Frame;
using FsrVkTest::Harness;

// A scene: grey level at a position in render pixels.
using Scene = std::function<float(float x, float y)>;

constexpr FfxVkPortableExtent2D kRender{32, 32};
constexpr FfxVkPortableExtent2D kOutput{48, 48};

float RadicalInverse(uint32_t index, uint32_t base) {
    float result = 0.0f;
    float fraction = 1.0f / static_cast<float>(base);
    for (; index > 0; index /= base, fraction /= static_cast<float>(base)) {
        result += static_cast<float>(index % base) * fraction;
    }
    return result;
}

FfxVkPortableFloat2 Jitter(uint32_t frame) {
    return {RadicalInverse(frame + 1, 2) - 0.5f, RadicalInverse(frame + 1, 3) - 0.5f};
}

// Render pixel (i, j) shows the scene at (i + 0.5, j + 0.5) - jitter.
Frame Draw(const Scene& scene, FfxVkPortableFloat2 jitter, float depth = 0.5f) {
    Frame frame;
    frame.jitter = jitter;
    for (uint32_t y = 0; y < kRender.height; ++y) {
        for (uint32_t x = 0; x < kRender.width; ++x) {
            const float value = scene(x + 0.5f - jitter.x, y + 0.5f - jitter.y);
            frame.color.insert(frame.color.end(), {value, value, value, 1.0f});
        }
    }
    frame.depth.assign(size_t{kRender.width} * kRender.height, depth);
    frame.motion.assign(size_t{kRender.width} * kRender.height * 2, 0.0f);
    return frame;
}

// The scene averaged over 4x4 points of each output pixel.
std::vector<float> Supersampled(const Scene& scene) {
    std::vector<float> reference;
    const float scale = static_cast<float>(kRender.width) / static_cast<float>(kOutput.width);
    for (uint32_t y = 0; y < kOutput.height; ++y) {
        for (uint32_t x = 0; x < kOutput.width; ++x) {
            float sum = 0.0f;
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    sum += scene((x + (sx + 0.5f) / 4.0f) * scale, (y + (sy + 0.5f) / 4.0f) * scale);
                }
            }
            reference.push_back(sum / 16.0f);
        }
    }
    return reference;
}

// A bilinear upscale of an unjittered frame.
std::vector<float> Bilinear(const Frame& frame) {
    std::vector<float> result;
    const auto at = [&](int x, int y) {
        x = std::clamp(x, 0, static_cast<int>(kRender.width) - 1);
        y = std::clamp(y, 0, static_cast<int>(kRender.height) - 1);
        return frame.color[(size_t(y) * kRender.width + x) * 4];
    };
    for (uint32_t y = 0; y < kOutput.height; ++y) {
        for (uint32_t x = 0; x < kOutput.width; ++x) {
            const float px = (x + 0.5f) * kRender.width / kOutput.width - 0.5f;
            const float py = (y + 0.5f) * kRender.height / kOutput.height - 0.5f;
            const int x0 = static_cast<int>(std::floor(px));
            const int y0 = static_cast<int>(std::floor(py));
            const float fx = px - x0;
            const float fy = py - y0;
            result.push_back((at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
                             (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy);
        }
    }
    return result;
}

// Root mean square difference of the red channel against a grey reference, away from the border.
float Rmse(const std::vector<float>& output, const std::vector<float>& reference, uint32_t border = 2) {
    double sum = 0.0;
    int count = 0;
    for (uint32_t y = border; y < kOutput.height - border; ++y) {
        for (uint32_t x = border; x < kOutput.width - border; ++x) {
            const double d = output[(size_t(y) * kOutput.width + x) * 4] - reference[size_t(y) * kOutput.width + x];
            sum += d * d;
            ++count;
        }
    }
    return static_cast<float>(std::sqrt(sum / count));
}

float SmoothScene(float x, float y) {
    return 0.5f + 0.35f * std::sin(x * 0.35f) * std::cos(y * 0.27f);
}

// Hard-edged diagonal stripes 3.7 render pixels apart: one frame aliases them.
float StripeScene(float x, float y) {
    const float t = (x + 0.6f * y) / 3.7f;
    return t - std::floor(t) < 0.5f ? 0.9f : 0.1f;
}

class UpscaleQuality : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device.CreateDevice());
        harness = std::make_unique<Harness>(device, kRender, kOutput);
    }

    void TearDown() override {
        for (FfxVkPortableUpscaleContext* context : contexts) {
            EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
        }
        contexts.clear();
        harness.reset();
        device.DestroyDevice();
        std::string text;
        for (const std::string& message : device.TakeMessages()) {
            text += message + "\n";
        }
        EXPECT_EQ(text, "");
    }

    FfxVkPortableUpscaleContext* Context(uint32_t flags = 0) {
        FfxVkPortableUpscaleContext* context = FsrVkTest::CreateContext(device, kRender, kOutput, flags);
        contexts.push_back(context);
        return context;
    }

    Device device;
    std::unique_ptr<Harness> harness;
    std::vector<FfxVkPortableUpscaleContext*> contexts;
};

TEST_F(UpscaleQuality, TheFirstFrameAfterResetIsAPlainUpscale) {
    FfxVkPortableUpscaleContext* context = Context();
    ASSERT_NE(context, nullptr);
    // A history of another scene first, which the reset must discard.
    const Scene other = [](float x, float y) { return 1.0f - SmoothScene(x, y); };
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(harness->Run(context, Draw(other, Jitter(i))), FFX_VK_PORTABLE_OK);
    }
    Frame frame = Draw(SmoothScene, {0.0f, 0.0f});
    frame.reset = true;
    ASSERT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
    EXPECT_LT(Rmse(harness->last_output, Bilinear(frame), 0), 0.01f);
}

TEST_F(UpscaleQuality, AStaticSceneConvergesTowardsTheSupersampledReference) {
    FfxVkPortableUpscaleContext* context = Context();
    ASSERT_NE(context, nullptr);
    const std::vector<float> reference = Supersampled(StripeScene);
    float first = 0.0f;
    float last = 0.0f;
    for (uint32_t i = 0; i < 32; ++i) {
        Frame frame = Draw(StripeScene, Jitter(i));
        frame.reset = i == 0;
        ASSERT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
        (i == 0 ? first : last) = Rmse(harness->last_output, reference);
    }
    std::printf("static scene: first frame %.4f, after 32 frames %.4f\n", first, last);
    EXPECT_LT(last * 2.0f, first);
}

// Frames of a scene moving by `velocity` render pixels per frame, with or without its motion.
float MovingError(FfxVkPortableUpscaleContext* context, Harness& harness, bool with_motion, float* plain) {
    const FfxVkPortableFloat2 velocity{0.7f, 0.3f};
    float error = 0.0f;
    for (uint32_t i = 0; i < 12; ++i) {
        const float dx = velocity.x * i;
        const float dy = velocity.y * i;
        const Scene scene = [dx, dy](float x, float y) { return StripeScene(x - dx, y - dy); };
        Frame frame = Draw(scene, Jitter(i));
        frame.reset = i == 0;
        if (with_motion) {
            for (size_t p = 0; p < frame.motion.size(); p += 2) {
                frame.motion[p] = -velocity.x;
                frame.motion[p + 1] = -velocity.y;
            }
        }
        EXPECT_EQ(harness.Run(context, frame), FFX_VK_PORTABLE_OK);
        error = Rmse(harness.last_output, Supersampled(scene), 3);
        if (i == 0 && plain != nullptr) {
            *plain = error;
        }
    }
    return error;
}

TEST_F(UpscaleQuality, MotionVectorsKeepAMovingPatternSharpAndZeroVectorsGhost) {
    float plain = 0.0f;
    const float moving = MovingError(Context(), *harness, true, &plain);
    const float ghost = MovingError(Context(), *harness, false, nullptr);
    std::printf("moving pattern: one frame %.4f, with motion %.4f, without %.4f\n", plain, moving, ghost);
    // No worse than a single frame's upscale, and clearly better than the ghost.
    EXPECT_LT(moving, plain * 1.05f);
    EXPECT_GT(ghost, moving * 1.5f);
}

TEST_F(UpscaleQuality, AMovingObjectLeavesNoTrail) {
    FfxVkPortableUpscaleContext* context = Context();
    ASSERT_NE(context, nullptr);
    const float speed = 2.0f;
    const auto square_at = [](uint32_t frame) { return 4.0f + 2.0f * frame; }; // left edge, render pixels
    const auto scene_of = [&](uint32_t frame) {
        const float left = square_at(frame);
        return Scene([left](float x, float y) {
            return x >= left && x < left + 6.0f && y >= 12.0f && y < 20.0f ? 1.0f : 0.2f + 0.01f * y;
        });
    };
    const uint32_t frames = 10;
    for (uint32_t i = 0; i < frames; ++i) {
        Frame frame = Draw(scene_of(i), Jitter(i), 0.9f);
        frame.reset = i == 0;
        const float left = square_at(i);
        for (uint32_t y = 0; y < kRender.height; ++y) {
            for (uint32_t x = 0; x < kRender.width; ++x) {
                const float sx = x + 0.5f - frame.jitter.x;
                const float sy = y + 0.5f - frame.jitter.y;
                if (sx >= left && sx < left + 6.0f && sy >= 12.0f && sy < 20.0f) {
                    frame.depth[y * kRender.width + x] = 0.2f;
                    frame.motion[(y * kRender.width + x) * 2] = -speed;
                }
            }
        }
        ASSERT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
    }
    // Where the square was three or more frames ago, only the background may show (a render pixel
    // away from its edge now, which the reconstruction softens).
    const std::vector<float> reference = Supersampled(scene_of(frames - 1));
    const float scale = static_cast<float>(kOutput.width) / static_cast<float>(kRender.width);
    float worst = 0.0f;
    for (uint32_t y = 0; y < kOutput.height; ++y) {
        for (uint32_t x = 0; x < kOutput.width; ++x) {
            const float rx = x / scale;
            const float ry = y / scale;
            if (ry < 13.0f || ry > 19.0f || rx < square_at(0) || rx >= square_at(frames - 4) + 6.0f ||
                rx >= square_at(frames - 1) - 1.0f) {
                continue;
            }
            worst = std::max(worst, std::abs(harness->last_output[(y * kOutput.width + x) * 4] -
                                             reference[y * kOutput.width + x]));
        }
    }
    EXPECT_LT(worst, 0.05f);
}

// A grey square moving over sharp stripes whose range holds its grey, so clamping to the
// neighbourhood cannot hide its old colour: only the disocclusion test drops that history.
TEST_F(UpscaleQuality, ASurfaceUncoveredByAMovingObjectDropsItsHistory) {
    FfxVkPortableUpscaleContext* context = Context();
    ASSERT_NE(context, nullptr);
    const auto left_at = [](uint32_t frame) { return 4.0f + 3.0f * frame; };
    const auto inside = [](float left, float x, float y) { return x >= left && x < left + 8.0f && y >= 8.0f && y < 24.0f; };
    const auto scene_of = [&](uint32_t frame) {
        const float left = left_at(frame);
        return Scene([left, inside](float x, float y) {
            return inside(left, x, y) ? 0.5f : (std::fmod(x, 4.0f) < 2.0f ? 0.1f : 0.9f);
        });
    };
    const uint32_t frames = 6;
    Frame frame;
    for (uint32_t i = 0; i < frames; ++i) {
        frame = Draw(scene_of(i), {0.0f, 0.0f}, 0.9f);
        frame.reset = i == 0;
        for (uint32_t y = 0; y < kRender.height; ++y) {
            for (uint32_t x = 0; x < kRender.width; ++x) {
                if (inside(left_at(i), x + 0.5f, y + 0.5f)) {
                    frame.depth[y * kRender.width + x] = 0.2f;
                    frame.motion[(y * kRender.width + x) * 2] = -3.0f;
                }
            }
        }
        ASSERT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
    }
    const std::vector<float> result = harness->last_output;
    // The plain upscale of the last frame, from the same context after a reset.
    frame.reset = true;
    ASSERT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
    const std::vector<float> plain = harness->last_output;
    // The strip the square left in the last frame, but for the pixel beside it, which takes the
    // square's motion from the dilation.
    const float scale = static_cast<float>(kOutput.width) / static_cast<float>(kRender.width);
    double difference = 0.0;
    int count = 0;
    for (uint32_t y = 0; y < kOutput.height; ++y) {
        for (uint32_t x = 0; x < kOutput.width; ++x) {
            const float rx = (x + 0.5f) / scale;
            const float ry = (y + 0.5f) / scale;
            if (ry >= 10.0f && ry < 22.0f && rx >= left_at(frames - 2) && rx < left_at(frames - 1) - 1.0f) {
                difference += std::abs(result[(y * kOutput.width + x) * 4] - plain[(y * kOutput.width + x) * 4]);
                ++count;
            }
        }
    }
    ASSERT_GT(count, 0);
    // Uncovered just now: the output is the current frame's upscale, not the square's grey.
    EXPECT_LT(difference / count, 0.05);
}

TEST_F(UpscaleQuality, AReactiveMaskOfOneFollowsTheCurrentFrame) {
    const Scene before = [](float x, float y) { return 1.0f - SmoothScene(x, y); };
    const auto run = [&](bool reactive) {
        FfxVkPortableUpscaleContext* context = Context();
        for (uint32_t i = 0; i < 6; ++i) {
            Frame frame = Draw(before, Jitter(i));
            frame.reset = i == 0;
            EXPECT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
        }
        Frame frame = Draw(SmoothScene, Jitter(6));
        if (reactive) {
            frame.reactive.assign(size_t{kRender.width} * kRender.height, 1.0f);
        }
        EXPECT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
        const std::vector<float> result = harness->last_output;
        frame.reset = true;
        frame.reactive.clear();
        EXPECT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
        float largest = 0.0f;
        for (size_t i = 0; i < result.size(); ++i) {
            largest = std::max(largest, std::abs(result[i] - harness->last_output[i]));
        }
        return largest;
    };
    EXPECT_LT(run(true), 1e-4f);
    EXPECT_GT(run(false), 0.02f);
}

// A bright line a third of a render pixel wide on a static background: most frames' samples miss
// it. A frame that misses it right after one that saw it must keep most of it: its neighbourhood
// holds only the background, and a full clip to that would wipe the line from the history.
TEST_F(UpscaleQuality, ALineNarrowerThanTheSamplesSurvivesAFrameThatMissesIt) {
    FfxVkPortableUpscaleContext* context = Context();
    ASSERT_NE(context, nullptr);
    const float left = 15.4f;
    const float width = 0.33f;
    const float background = 0.2f;
    const Scene scene = [&](float x, float) { return x >= left && x < left + width ? 1.0f : background; };
    // The line's light over the background, summed across the output columns around it.
    const uint32_t column = static_cast<uint32_t>((left + 0.5f * width) * kOutput.width / kRender.width);
    const auto light = [&](const std::vector<float>& picture) {
        double sum = 0.0;
        for (uint32_t y = 4; y < kOutput.height - 4; ++y) {
            for (uint32_t x = column - 3; x <= column + 3; ++x) {
                sum += picture[(y * kOutput.width + x) * 4] - background;
            }
        }
        return static_cast<float>(sum);
    };
    float kept = 1.0f;
    float previous = 0.0f;
    bool previous_hit = false;
    uint32_t misses = 0;
    for (uint32_t i = 0; i < 24; ++i) {
        Frame frame = Draw(scene, Jitter(i));
        frame.reset = i == 0;
        ASSERT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
        // Whether a column of samples fell on the line this frame.
        bool hit = false;
        for (uint32_t x = 0; x < kRender.width; ++x) {
            const float sx = x + 0.5f - frame.jitter.x;
            hit = hit || (sx >= left && sx < left + width);
        }
        const float now = light(harness->last_output);
        if (!hit && previous_hit && i >= 4) {
            ++misses;
            kept = std::min(kept, now / previous);
        }
        previous = now;
        previous_hit = hit;
    }
    std::printf("thin line: %u frames missed it after one that saw it, each kept at least %.2f of it\n", misses, kept);
    ASSERT_GE(misses, 3u);
    EXPECT_GT(kept, 0.5f);
}

// Every frame new HDR noise with sparse very bright values: the output stays finite and within the
// render pixels around it, or (where no sample of the frame lies near the output pixel, so that the
// history is clipped only in part) within those and the previous output around it.
TEST_F(UpscaleQuality, HdrInputStaysFiniteAndWithinItsNeighbourhood) {
    for (const uint32_t flags : {uint32_t{FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT},
                                 uint32_t{FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT | FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE}}) {
        FfxVkPortableUpscaleContext* context = Context(flags);
        ASSERT_NE(context, nullptr);
        std::mt19937 random{flags};
        std::uniform_real_distribution<float> unit{0.0f, 1.0f};
        std::vector<float> previous;
        uint32_t near_pixels = 0;
        for (uint32_t i = 0; i < 6; ++i) {
            Frame frame = Draw(SmoothScene, Jitter(i));
            frame.reset = i == 0;
            for (size_t p = 0; p < frame.color.size(); p += 4) {
                for (int c = 0; c < 3; ++c) {
                    frame.color[p + c] = unit(random) < 0.05f ? 1000.0f : unit(random) * 2.0f;
                }
            }
            ASSERT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
            const float scale = static_cast<float>(kRender.width) / static_cast<float>(kOutput.width);
            for (uint32_t y = 0; y < kOutput.height; ++y) {
                for (uint32_t x = 0; x < kOutput.width; ++x) {
                    const float rx = (x + 0.5f) * scale;
                    const float ry = (y + 0.5f) * scale;
                    const int cx = static_cast<int>(std::floor(rx + frame.jitter.x));
                    const int cy = static_cast<int>(std::floor(ry + frame.jitter.y));
                    // The sample nearest the pixel centre, in output pixels.
                    const float near = std::hypot(cx + 0.5f - frame.jitter.x - rx, cy + 0.5f - frame.jitter.y - ry) / scale;
                    const bool strict = previous.empty() || near <= 0.2f;
                    near_pixels += strict && !previous.empty() ? 1 : 0;
                    for (int c = 0; c < 3; ++c) {
                        float highest = 0.0f;
                        for (int ny = cy - 2; ny <= cy + 2; ++ny) {
                            for (int nx = cx - 2; nx <= cx + 2; ++nx) {
                                const int px = std::clamp(nx, 0, int(kRender.width) - 1);
                                const int py = std::clamp(ny, 0, int(kRender.height) - 1);
                                highest = std::max(highest, frame.color[(py * kRender.width + px) * 4 + c]);
                            }
                        }
                        if (!strict) {
                            for (int ny = int(y) - 1; ny <= int(y) + 1; ++ny) {
                                for (int nx = int(x) - 1; nx <= int(x) + 1; ++nx) {
                                    const int px = std::clamp(nx, 0, int(kOutput.width) - 1);
                                    const int py = std::clamp(ny, 0, int(kOutput.height) - 1);
                                    highest = std::max(highest, previous[(py * kOutput.width + px) * 4 + c]);
                                }
                            }
                        }
                        const float value = harness->last_output[(y * kOutput.width + x) * 4 + c];
                        ASSERT_TRUE(std::isfinite(value)) << x << "," << y << " frame " << i;
                        ASSERT_GE(value, 0.0f);
                        ASSERT_LE(value, highest * 1.001f) << x << "," << y << " frame " << i << (strict ? " (near a sample)" : "");
                    }
                }
            }
            previous = harness->last_output;
        }
        // The strict bound was checked on more than a few pixels of the frames with history.
        EXPECT_GT(near_pixels, 50u);
    }
}

TEST_F(UpscaleQuality, SharpeningRaisesEdgeContrastAndSharpnessZeroLeavesIt) {
    // A soft vertical edge.
    const Scene edge = [](float x, float) { return 0.2f + 0.6f / (1.0f + std::exp(-(x - 16.0f) * 1.2f)); };
    const auto steepest = [&](bool sharpen, float sharpness) {
        FfxVkPortableUpscaleContext* context = Context();
        Frame frame = Draw(edge, {0.0f, 0.0f});
        frame.reset = true;
        frame.sharpen = sharpen;
        frame.sharpness = sharpness;
        EXPECT_EQ(harness->Run(context, frame), FFX_VK_PORTABLE_OK);
        float slope = 0.0f;
        const uint32_t y = kOutput.height / 2;
        for (uint32_t x = 1; x < kOutput.width; ++x) {
            slope = std::max(slope, harness->last_output[(y * kOutput.width + x) * 4] -
                                        harness->last_output[(y * kOutput.width + x - 1) * 4]);
        }
        return std::pair{slope, harness->last_output};
    };
    const auto [plain, plain_output] = steepest(false, 1.0f);
    const auto [sharp, sharp_output] = steepest(true, 1.0f);
    const auto [zero, zero_output] = steepest(true, 0.0f);
    EXPECT_GT(sharp, plain * 1.2f);
    // The sharpening pass reads the reconstruction back from the half-float history.
    ASSERT_EQ(zero_output.size(), plain_output.size());
    for (size_t i = 0; i < zero_output.size(); ++i) {
        ASSERT_NEAR(zero_output[i], plain_output[i], 1e-3f) << i;
    }
}

} // namespace FsrQualityTest
