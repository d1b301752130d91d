// Trophy card icons on lavapipe: a PNG made by ImageMagick shows its pixels in the card's icon
// square, uploaded once for two cards of the same id; an icon that cannot be decoded leaves the
// plain dark square. The validation layers stay silent.
#include <cstdio>

#include <imgui.h>

#include "host_pass_fixture.h"
#include "shim/dellmast_overlay.h"
#include "video_core/renderer_vulkan/host_passes/overlay_pass.h"

namespace {

using namespace HostPassTest;

// Builds small PNGs through ImageMagick and checks what the overlay draws in a trophy card's icon
// square. Each card is queued with Trophy, then ShowCard moves a fake clock through its life,
// drawing one frame per step over grey, and IconCentre picks out one pixel. The clock value
// carries on from card to card, so each one starts after the last has run out. Png returns an
// empty vector when the pipe cannot be opened or the command prints nothing, which the test checks
// before using the good icon.
std::vector<u8> Png(int width, int height, const std::string& color) {
    const std::string command = "/usr/bin/convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                                " 'xc:" + color + "' png:-";
    std::vector<u8> bytes;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return bytes;
    }
    u8 buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    pclose(pipe);
    return bytes;
}

class OverlayIconTest : public Fixture {
protected:
    // Draws the overlay at the overlay clock's `now` over a grey picture and reads it back (B, G, R, A).
    std::vector<float> DrawAt(s64 now) {
        // Set before Render, so the frame is drawn for this moment and not for real time.
        KqOverlay::SetClockForTest(now);
        TestImage target = MakeImage(kFormat, extent, vk::ImageUsageFlagBits::eColorAttachment |
                                                          vk::ImageUsageFlagBits::eTransferSrc |
                                                          vk::ImageUsageFlagBits::eTransferDst);
        Run([&](vk::CommandBuffer cmd) {
            RecordColorBarrier(cmd, target.image.image, vk::ImageLayout::eUndefined,
                               vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eNone, {},
                               vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite);
            cmd.clearColorImage(target.image.image, vk::ImageLayout::eTransferDstOptimal,
                                vk::ClearColorValue{std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f}},
                                vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
            RecordColorBarrier(cmd, target.image.image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ImageLayout::eColorAttachmentOptimal, vk::PipelineStageFlagBits2::eClear,
                               vk::AccessFlagBits2::eTransferWrite,
                               vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                               vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite);
            KqOverlay::Render(cmd, *target.view, extent, kFormat);
        });
        return ReadBack(target.image.image, kFormat, extent, vk::ImageLayout::eColorAttachmentOptimal,
                        vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                        vk::AccessFlagBits2::eColorAttachmentWrite);
    }
    // The icon square's centre of a card in place at 1920x1080: (36 + 18 + 42, 36 + 16 + 42).
    std::array<float, 3> IconCentre(const std::vector<float>& px) {
        // Row 94, column 96, with four floats per pixel in a tightly packed row-major picture.
        const float* p = &px[4 * (std::size_t{94} * extent.width + 96)];
        // The target is B8G8R8A8, so the channels are swapped here and callers compare in R, G, B
        // order.
        return {p[2], p[1], p[0]};
    }
    // Shows the front card from `now_` and returns the picture at 1 s; the card then runs out.
    std::vector<float> ShowCard() {
        // Three draws per card: the first starts it, the second gives the returned picture, and
        // the third, at 6501 ms, lets it expire. The next card then starts at 6502 ms, so the
        // clock never steps back.
        DrawAt(now_);
        std::vector<float> px = DrawAt(now_ + 1000);
        DrawAt(now_ + 6501);
        now_ += 6502;
        return px;
    }
    static constexpr vk::Format kFormat = vk::Format::eB8G8R8A8Unorm;
    const vk::Extent2D extent{1920, 1080};
    s64 now_ = 50'000;
};

TEST_F(OverlayIconTest, IconPixelsReachTheSquareOnceAndBadIconsGiveThePlainSquare) {
    KqOverlay::Init(instance, kFormat, 3);
    const std::vector<u8> green = Png(84, 84, "#0ac81e");
    const std::vector<u8> blue = Png(84, 84, "#0000ff");
    // Eight bytes is just the PNG signature, so a real image must be longer. A missing convert
    // gives zero bytes and stops the test here.
    ASSERT_GT(green.size(), 8u) << "needs ImageMagick";
    KqOverlay::Trophy(5, "Green", "silver", green.data(), green.size());
    // Same id but blue pixels: if the second image were used, card 1 would fail the green check
    // and the upload count would be 2.
    KqOverlay::Trophy(5, "Green again", "silver", blue.data(), blue.size());
    for (int card = 0; card < 2; ++card) {
        const std::array<float, 3> centre = IconCentre(ShowCard());
        EXPECT_NEAR(centre[0], 10 / 255.0f, 0.01f) << "card " << card;
        EXPECT_NEAR(centre[1], 200 / 255.0f, 0.01f) << "card " << card;
        EXPECT_NEAR(centre[2], 30 / 255.0f, 0.01f) << "card " << card;
    }
    EXPECT_EQ(KqOverlay::UserTextureUploads(), 1u) << "one upload for the id";

    std::vector<u8> corrupt = green;
    // The signature and IHDR chunk fill bytes 0 to 32 and stay intact, so the data still begins as
    // an 84x84 PNG and the damage lies in the chunks after it.
    for (std::size_t i = 40; i < corrupt.size(); ++i) {
        corrupt[i] ^= 0x5A;
    }
    const std::pair<const char*, std::vector<u8>> bad[] = {
        {"truncated", std::vector<u8>(green.begin(), green.begin() + green.size() / 2)},
        {"corrupt", corrupt},
        {"oversized", Png(1100, 4, "#ffffff")},
        {"zero length", {}},
    };
    // These cards use id 6, since id 5 already has a good icon that could hide a failed decode.
    for (const auto& [what, bytes] : bad) {
        KqOverlay::Trophy(6, what, "bronze", bytes.data(), bytes.size());
        const std::array<float, 3> centre = IconCentre(ShowCard());
        // The plain square's own colour, far from the grey 0.5 behind the card and from the green
        // icon.
        EXPECT_NEAR(centre[0], 0.36f, 0.01f) << what;
        EXPECT_NEAR(centre[1], 0.18f, 0.01f) << what;
        EXPECT_NEAR(centre[2], 0.08f, 0.01f) << what;
    }
    // Still the one upload from id 5: none of the four bad icons added a texture.
    EXPECT_EQ(KqOverlay::UserTextureUploads(), 1u);
    KqOverlay::SetClockForTest(0);
    KqOverlay::ReleaseRenderer(); // before this test's device goes
    EXPECT_EQ(KqOverlay::UserTextureUploads(), 0u);
}

} // namespace
