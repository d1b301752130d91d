// The overlay drawn by Dear ImGui into a presented image on lavapipe, read back: the settings
// menu's amber title bar and its translucent background over a known picture, in SDR and in
// HDR10, with the validation layers silent.
#include <cmath>

#include <SDL.h>
#include <imgui.h>

#include "host_pass_fixture.h"
#include "shim/dellmast_overlay.h"
#include "video_core/renderer_vulkan/host_passes/overlay_pass.h"

namespace {

using namespace HostPassTest;

float DecodeSrgb(float x) {
    return x < 0.04044994f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}
float EncodePq(float y) {
    const float m1 = 2610.0f / 16384.0f, m2 = 2523.0f / 32.0f;
    const float c1 = 3424.0f / 4096.0f, c2 = 2413.0f / 128.0f, c3 = 2392.0f / 128.0f;
    const float p = std::pow(std::max(y, 0.0f), m1);
    return std::pow((c1 + c2 * p) / (1.0f + c3 * p), m2);
}

class OverlayPassTest : public Fixture {
protected:
    // Fills an image of `format` with `color`, draws the overlay over it and reads it back.
    std::vector<float> DrawOver(vk::Format format, std::array<float, 4> color) {
        TestImage target = MakeImage(format, extent, vk::ImageUsageFlagBits::eColorAttachment |
                                                         vk::ImageUsageFlagBits::eTransferSrc |
                                                         vk::ImageUsageFlagBits::eTransferDst);
        Run([&](vk::CommandBuffer cmd) {
            RecordColorBarrier(cmd, target.image.image, vk::ImageLayout::eUndefined,
                               vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eNone, {},
                               vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite);
            cmd.clearColorImage(target.image.image, vk::ImageLayout::eTransferDstOptimal,
                                vk::ClearColorValue{color},
                                vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
            RecordColorBarrier(cmd, target.image.image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ImageLayout::eColorAttachmentOptimal, vk::PipelineStageFlagBits2::eClear,
                               vk::AccessFlagBits2::eTransferWrite,
                               vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                               vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite);
            KqOverlay::Render(cmd, *target.view, extent, format);
        });
        return ReadBack(target.image.image, format, extent, vk::ImageLayout::eColorAttachmentOptimal,
                        vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                        vk::AccessFlagBits2::eColorAttachmentWrite);
    }
    std::array<float, 4> At(const std::vector<float>& px, u32 x, u32 y) {
        const float* p = &px[4 * (std::size_t{y} * extent.width + x)];
        return {p[0], p[1], p[2], p[3]};
    }
    const vk::Extent2D extent{1920, 1080};
};

TEST_F(OverlayPassTest, MenuDrawsOverThePictureInSdrAndHdr10) {
    testing::internal::CaptureStdout();
    KqOverlay::Init(instance, vk::Format::eB8G8R8A8Unorm, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Overlay: menu ready (Insert or L3+R3)\n");
    SDL_Event insert{};
    insert.type = SDL_KEYDOWN;
    insert.key.keysym.sym = SDLK_INSERT;
    ASSERT_TRUE(KqOverlay::HandleEvent(insert));
    // Two frames: the window sizes itself to its contents on the first.
    const std::array<float, 4> picture{0.6f, 0.4f, 0.2f, 1.0f}; // R, G, B, A; read back as B, G, R, A
    DrawOver(vk::Format::eB8G8R8A8Unorm, picture);
    const std::vector<float> sdr = DrawOver(vk::Format::eB8G8R8A8Unorm, picture);

    // The amber title bar (B, G, R order) right of the title text, at y = 40 + a few pixels.
    const auto title = At(sdr, 560, 48);
    EXPECT_NEAR(title[0], 0.0f, 0.01f);
    EXPECT_NEAR(title[1], 196 / 255.0f, 0.01f);
    EXPECT_NEAR(title[2], 1.0f, 0.01f);
    // The window background: 12/255 at alpha 0.92 over the picture.
    const auto body = At(sdr, 645, 300);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(body[c], 12 / 255.0f * 0.92f + picture[2 - c] * 0.08f, 0.01f) << "channel " << c;
    }
    // Outside the menu the picture is untouched.
    const auto outside = At(sdr, 1500, 900);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(outside[c], picture[2 - c], 0.005f);
    }

    // HDR10: the same amber, converted like an SDR picture at 200 cd/m2 (R, G, B order).
    const std::vector<float> hdr = DrawOver(vk::Format::eA2B10G10R10UnormPack32, {0.0f, 0.0f, 0.0f, 1.0f});
    const float g = DecodeSrgb(196 / 255.0f);
    const float r2020 = 0.627402f + 0.329292f * g;
    const float g2020 = 0.069095f + 0.919544f * g;
    const auto hdr_title = At(hdr, 560, 48);
    EXPECT_NEAR(hdr_title[0], EncodePq(r2020 * 200.0f / 10000.0f), 3.0f / 1023.0f);
    EXPECT_NEAR(hdr_title[1], EncodePq(g2020 * 200.0f / 10000.0f), 3.0f / 1023.0f);
    EXPECT_GT(hdr_title[0], 0.3f);
    KqOverlay::ReleaseRenderer(); // before this test's device goes
    EXPECT_TRUE(KqOverlay::Visible());
    bool recorded = false;
    KqOverlay::Frame(1920, 1080, [&](ImDrawData*) { recorded = true; });
    EXPECT_TRUE(recorded) << "the menu still runs; only its drawing is gone";
}

} // namespace
