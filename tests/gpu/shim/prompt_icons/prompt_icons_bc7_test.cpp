// The BC7 blocks of the prompt art, decoded by the Vulkan driver (lavapipe, validation on): a
// BC7_UNORM_BLOCK image sampled with nearest filtering and read back as RGBA8. Tiled outputs are
// first detiled by the independent GCN layout model, so a wrong tile order shows as a wrong picture.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../lib/sirit/vulkan_runner.h"
#include "bc7_read_comp.h"
#include "gcn_layout_reference.h"
#include "shim/dellmast_prompt_icons.h"
#include "video_core/texture_cache/image_info.h"

namespace prompt_icons_bc7_test {

using namespace KqPromptIcons;
using SiritTest::VulkanRunner;

/// Per block: the sum over its 16 pixels of the squared alpha error plus the squared colour error
/// weighted by the drawn alpha / 255 (colour under transparent pixels does not show).
long BlockError(const u8* want, const u8* got, int width, int bx, int by) {
    long error = 0;
    for (int p = 0; p < 16; ++p) {
        const size_t at = ((static_cast<size_t>(by) * 4 + p / 4) * width + bx * 4 + p % 4) * 4;
        const int da = want[at + 3] - got[at + 3];
        long colour = 0;
        for (int c = 0; c < 3; ++c) {
            const int d = want[at + c] - got[at + c];
            colour += d * d;
        }
        error += da * da + colour * want[at + 3] / 255;
    }
    return error;
}

// Stated bounds. Per block at most 640 per pixel (about 14.6 levels RMS per channel): one subset
// with two endpoints cannot follow an anti-aliased edge between three colours (rim, plate and
// transparency, or a gradient ring), the price of the fixed two-mode search. Over a picture the
// blocks average at most 75 per pixel (about 5 levels).
constexpr long kMaxBlockError = 16 * 640;
constexpr long kMaxMeanBlockError = 16 * 75;

class Bc7Decode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(SetFont(BuiltInFont()));
        runner = new VulkanRunner(true);
    }
    static void TearDownTestSuite() {
        delete runner;
        runner = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(runner->Ready()); }

    /// Decodes blocks in row order (block row after block row) of a w x h BC7 picture.
    static std::vector<u8> Decode(std::span<const u8> blocks, int w, int h) {
        VulkanRunner::ImageSpec spec;
        spec.format = VK_FORMAT_BC7_UNORM_BLOCK;
        spec.extent = {static_cast<u32>(w), static_cast<u32>(h), 1};
        auto& texture = runner->CreateImage(spec);
        EXPECT_TRUE(runner->Upload(texture, 0, 0, 1, blocks));
        const VkImageView view = runner->CreateView(texture, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1);
        VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_NEAREST;
        sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
            VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        const VkSampler sampler = runner->CreateSampler(sampler_info);
        auto& out = runner->CreateBuffer(static_cast<VkDeviceSize>(w) * h * 4);
        const std::array bindings{VulkanRunner::Binding::Sampled(0, view), VulkanRunner::Binding::Sampling(1, sampler),
                                  VulkanRunner::Binding{2, &out}};
        EXPECT_TRUE(runner->RunCompute(BC7_READ_COMP, bindings, static_cast<u32>((w * h + 63) / 64)));
        return {out.As<u8>(), out.As<u8>() + static_cast<size_t>(w) * h * 4};
    }

    /// Tiled 1D-thin BC7 bytes to blocks in row order, through the layout model.
    static std::vector<u8> Detile(std::span<const u8> tiled, int w, int h) {
        const auto layout = GcnReference::Describe(GcnReference::MakeSurface(
            {AmdGpu::TileMode::Thin1DThin, 128, static_cast<u32>(w), static_cast<u32>(h), 1, 1, 1, 1, true}));
        std::vector<u8> linear(static_cast<size_t>(w / 4) * (h / 4) * 16);
        GcnReference::Detile(layout, tiled, linear);
        return linear;
    }

    static void ExpectWithinBound(std::span<const u8> want, std::span<const u8> got, int w, int h,
                                  const std::string& what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        long worst = 0, total = 0;
        for (int by = 0; by < h / 4; ++by) {
            for (int bx = 0; bx < w / 4; ++bx) {
                const long e = BlockError(want.data(), got.data(), w, bx, by);
                worst = std::max(worst, e);
                total += e;
                EXPECT_LE(e, kMaxBlockError) << what << " block " << bx << "," << by;
            }
        }
        RecordProperty(what, std::to_string(worst));
        const long mean = total / ((w / 4) * (h / 4));
        EXPECT_LE(mean, kMaxMeanBlockError) << what;
        RecordProperty(what + " mean", std::to_string(mean));
    }

    static inline VulkanRunner* runner = nullptr;
};

/// The test's own writer of BC7 bits, least significant bit of byte 0 first.
struct BitWriter {
    std::array<u8, 16> out{};
    int at = 0;
    void Put(u32 value, int count) {
        for (int i = 0; i < count; ++i, ++at) {
            out[at / 8] |= static_cast<u8>(((value >> i) & 1u) << (at % 8));
        }
    }
};

u32 Bits(const std::array<u8, 16>& block, int at, int count) {
    u32 v = 0;
    for (int i = 0; i < count; ++i) {
        v |= static_cast<u32>((block[(at + i) / 8] >> ((at + i) % 8)) & 1) << i;
    }
    return v;
}

int Lerp(int a, int b, int w) {
    return (a * (64 - w) + b * w + 32) >> 6;
}

constexpr std::array<int, 16> kW4{0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
constexpr std::array<int, 4> kW2{0, 21, 43, 64};

/// A 4x4 picture as one block.
std::vector<u8> OneBlock(const std::array<std::array<u8, 4>, 16>& px) {
    std::vector<u8> rgba(64);
    for (int p = 0; p < 16; ++p) {
        std::memcpy(&rgba[p * 4], px[p].data(), 4);
    }
    return rgba;
}

TEST_F(Bc7Decode, HandBuiltBlocksDecodeToTheirPalette) {
    // Mode 6: endpoints with p-bits, 4-bit indices (the first one 3 bits), index p for pixel p
    // would need 4 bits at pixel 0, so pixel 0 takes 0 and the others their number.
    const std::array<int, 4> q0{10, 20, 30, 40}, q1{100, 90, 80, 127};
    const int p0 = 1, p1 = 0;
    BitWriter m6;
    m6.Put(64, 7);
    for (int c = 0; c < 4; ++c) {
        m6.Put(static_cast<u32>(q0[c]), 7);
        m6.Put(static_cast<u32>(q1[c]), 7);
    }
    m6.Put(p0, 1);
    m6.Put(p1, 1);
    for (int p = 0; p < 16; ++p) {
        m6.Put(static_cast<u32>(p), p == 0 ? 3 : 4);
    }
    ASSERT_EQ(m6.at, 128);
    // Mode 5: colour indices 0..3 in turn, alpha indices 3..0 in turn (the first pixel 0 and 0);
    // 7-bit colour endpoints expand with their top bit repeated.
    const std::array<int, 3> c0{127, 3, 64}, c1{0, 120, 65};
    const int a0 = 17, a1 = 240;
    BitWriter m5;
    m5.Put(32, 6);
    m5.Put(0, 2);
    for (int c = 0; c < 3; ++c) {
        m5.Put(static_cast<u32>(c0[c]), 7);
        m5.Put(static_cast<u32>(c1[c]), 7);
    }
    m5.Put(a0, 8);
    m5.Put(a1, 8);
    const auto colour_index = [](int p) { return p == 0 ? 0 : p % 4; };
    const auto alpha_index = [](int p) { return p == 0 ? 0 : 3 - p % 4; };
    for (int p = 0; p < 16; ++p) {
        m5.Put(static_cast<u32>(colour_index(p)), p == 0 ? 1 : 2);
    }
    for (int p = 0; p < 16; ++p) {
        m5.Put(static_cast<u32>(alpha_index(p)), p == 0 ? 1 : 2);
    }
    ASSERT_EQ(m5.at, 128);

    std::vector<u8> blocks(m6.out.begin(), m6.out.end());
    blocks.insert(blocks.end(), m5.out.begin(), m5.out.end());
    const std::vector<u8> got = Decode(blocks, 8, 4);
    for (int p = 0; p < 16; ++p) {
        const u8* six = &got[((p / 4) * 8 + p % 4) * 4];
        const u8* five = &got[((p / 4) * 8 + 4 + p % 4) * 4];
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(six[c], Lerp((q0[c] << 1) | p0, (q1[c] << 1) | p1, kW4[p])) << "mode 6 pixel " << p << " " << c;
        }
        for (int c = 0; c < 3; ++c) {
            const int e0 = (c0[c] << 1) | (c0[c] >> 6), e1 = (c1[c] << 1) | (c1[c] >> 6);
            EXPECT_EQ(five[c], Lerp(e0, e1, kW2[colour_index(p)])) << "mode 5 pixel " << p << " " << c;
        }
        EXPECT_EQ(five[3], Lerp(a0, a1, kW2[alpha_index(p)])) << "mode 5 pixel " << p;
    }
}

TEST_F(Bc7Decode, EncodedBlocksKeepTheirMeaningThroughAnchorSwaps) {
    // Pixel 0 sits near the far endpoint in both modes, so both encoders swap their endpoints.
    std::array<std::array<u8, 4>, 16> opaque, varying;
    for (int p = 0; p < 16; ++p) {
        const u8 v = static_cast<u8>(p * 17);
        opaque[p] = {v, static_cast<u8>(v / 2), static_cast<u8>(255 - v), 255};
        varying[p] = {static_cast<u8>((p % 4) * 80), 40, 200, static_cast<u8>((p / 4) * 85)};
    }
    opaque[0] = {230, 115, 25, 255};
    varying[0] = {240, 40, 200, 255};
    for (const auto& px : {opaque, varying}) {
        const std::vector<u8> rgba = OneBlock(px);
        std::array<u8, 16> block;
        EncodeBlock(rgba, 4, 0, 0, block);
        const std::vector<u8> got = Decode(block, 4, 4);
        EXPECT_LE(BlockError(rgba.data(), got.data(), 4, 0, 0), kMaxBlockError);
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(got[c], rgba[c], 12) << "pixel 0 channel " << c;
        }
    }
    // The varying block is mode 5 (bit 5 set first), the opaque gradient mode 6.
    std::array<u8, 16> block;
    EncodeBlock(OneBlock(varying), 4, 0, 0, block);
    EXPECT_EQ(Bits(block, 0, 6), 32u);
    EncodeBlock(OneBlock(opaque), 4, 0, 0, block);
    EXPECT_EQ(Bits(block, 0, 7), 64u);
}

TEST_F(Bc7Decode, EqualPixelsUseOnePairAndDecodeExactly) {
    for (const std::array<u8, 4> colour : {std::array<u8, 4>{100, 50, 200, 255}, {36, 210, 8, 128}, {0, 0, 0, 0}}) {
        std::array<std::array<u8, 4>, 16> px;
        px.fill(colour);
        const std::vector<u8> rgba = OneBlock(px);
        std::array<u8, 16> block;
        EncodeBlock(rgba, 4, 0, 0, block);
        ASSERT_EQ(Bits(block, 0, 7), 64u) << "mode 6: mode 5 is not strictly better";
        // The pair (0, 0): both endpoints quantise the same pixel, all indices equal.
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(Bits(block, 7 + c * 14, 7), Bits(block, 14 + c * 14, 7)) << "channel " << c;
        }
        const u32 first = Bits(block, 65, 3);
        for (int p = 1; p < 16; ++p) {
            EXPECT_EQ(Bits(block, 68 + (p - 1) * 4, 4), first);
        }
        const std::vector<u8> got = Decode(block, 4, 4);
        for (int p = 0; p < 16; ++p) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_NEAR(got[p * 4 + c], colour[c], 1);
            }
        }
    }
}

TEST_F(Bc7Decode, ModeFiveTakesVaryingAlphaAndIgnoresTransparentColour) {
    // Opaque pixels of one colour beside fully transparent pixels of wild colours.
    std::array<std::array<u8, 4>, 16> px;
    for (int p = 0; p < 16; ++p) {
        px[p] = p % 2 ? std::array<u8, 4>{static_cast<u8>(p * 16), static_cast<u8>(255 - p * 16), 77, 0}
                      : std::array<u8, 4>{180, 120, 60, 255};
    }
    const std::vector<u8> rgba = OneBlock(px);
    std::array<u8, 16> block;
    EncodeBlock(rgba, 4, 0, 0, block);
    EXPECT_EQ(Bits(block, 0, 6), 32u);
    const std::vector<u8> got = Decode(block, 4, 4);
    for (int p = 0; p < 16; ++p) {
        EXPECT_EQ(got[p * 4 + 3], px[p][3]) << p;
        if (px[p][3] == 255) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(got[p * 4 + c], px[p][c], 1) << p;
            }
        }
    }
}

TEST_F(Bc7Decode, FaintBlocksTakeAllPixelsForTheirColourPair) {
    // Alpha at most 8 everywhere: no pixel would take part, so all of them do; the colours are
    // odd so that mode 6's endpoints lose a bit, while mode 5's colour error weighs almost nothing.
    std::array<std::array<u8, 4>, 16> px;
    for (int p = 0; p < 16; ++p) {
        px[p] = p < 8 ? std::array<u8, 4>{201, 11, 51, 8} : std::array<u8, 4>{3, 99, 153, 5};
    }
    const std::vector<u8> rgba = OneBlock(px);
    std::array<u8, 16> block;
    EncodeBlock(rgba, 4, 0, 0, block);
    ASSERT_EQ(Bits(block, 0, 6), 32u) << "mode 5";
    const std::vector<u8> got = Decode(block, 4, 4);
    for (int p = 0; p < 16; ++p) {
        EXPECT_EQ(got[p * 4 + 3], px[p][3]);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got[p * 4 + c], px[p][c], 2) << "pixel " << p << " channel " << c;
        }
    }
}

TEST_F(Bc7Decode, IconsStayWithinTheStatedBlockError) {
    std::vector<std::pair<std::string, Pixels>> icons;
    for (const char* text : {"", "f5", "lctrl+lshift+f5", "w a s d", "up down left right", "space", "mouse",
                             "leftbutton", "rightbutton", "middlebutton", "mousewheelup", "mousewheeldown",
                             "sidebuttonback", "kp5", "escape", "lalt+tab", "q", "e", "pgdown", "grave"}) {
        icons.emplace_back(text, Draw(SplitInputs(text)));
    }
    for (const Pad pad : {PadXbox, PadSwitch}) {
        for (int i = 0; i < Count; ++i) {
            Pixels px;
            if (DrawPad(static_cast<Icon>(i), pad, px)) {
                icons.emplace_back(std::string{Names[i]} + (pad == PadXbox ? " xbox" : " switch"), px);
            }
        }
    }
    for (const auto& [name, px] : icons) {
        const std::vector<u8> got = Decode(Detile(Encode(px), Size, Size), Size, Size);
        ExpectWithinBound(px, got, Size, Size, "icon " + name);
    }
}

TEST_F(Bc7Decode, AtlasRegionsStayWithinTheStatedBlockError) {
    for (int s = 0; s < HudCount; ++s) {
        for (const char* text : {"e", "q", "lctrl+f5"}) {
            const Pixels icon = Draw(SplitInputs(text));
            const Area area = HudAreas[s];
            const std::vector<u8> want = IconAreaPixels(icon, area);
            const std::vector<u8> got = Decode(RenderIconArea(icon, area), area.w, area.h);
            ExpectWithinBound(want, got, area.w, area.h, std::string{"region "} + text);
        }
    }
}

TEST_F(Bc7Decode, SecondStyleTexturesStayWithinTheStatedBlockError) {
    for (int s = 0; s < TqStyleCount; ++s) {
        for (int i = 0; i < TqCount; ++i) {
            const TqIcon icon = static_cast<TqIcon>(i);
            const int w = TqTextures[i].width, h = TqTextures[i].height;
            const std::vector<u8> rgba = DrawTq(icon, static_cast<TqStyle>(s));
            const std::vector<u8> tiled = EncodeTq(icon, rgba, std::vector<u8>(TqBytes(icon), 0));
            // The padded texture is whole tiles; the picture is its top left corner.
            const int pw = (w + 31) / 32 * 32, ph = (h + 31) / 32 * 32;
            const std::vector<u8> padded = Decode(Detile(tiled, pw, ph), pw, ph);
            std::vector<u8> got(rgba.size());
            for (int y = 0; y < h; ++y) {
                std::memcpy(&got[static_cast<size_t>(y) * w * 4], &padded[static_cast<size_t>(y) * pw * 4],
                            static_cast<size_t>(w) * 4);
            }
            ExpectWithinBound(rgba, got, w, h, "tq " + std::to_string(i) + " style " + std::to_string(s));
        }
    }
}

TEST_F(Bc7Decode, HalvarBlockTexturesHoldTheirArtInTheBounds) {
    for (const int row : {20, 27}) {
        const HalvarTexture& t = HalvarTextures[row];
        const int w = static_cast<int>(t.width), h = static_cast<int>(t.height);
        const std::vector<u8> original(t.bytes, 0);
        for (const int style : {-1, 0, 1, 2}) {
            const std::vector<u8> bytes = RenderHalvarTexture(t, style, original, nullptr);
            if (bytes.empty()) {
                EXPECT_TRUE(t.icon == Start && style == 2);
                continue;
            }
            const std::vector<u8> got = Decode(Detile(bytes, w, h), w, h);
            int art = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const u8 a = got[(static_cast<size_t>(y) * w + x) * 4 + 3];
                    const bool inside = x >= t.bounds.x && x < t.bounds.x + t.bounds.w && y >= t.bounds.y &&
                                        y < t.bounds.y + t.bounds.h;
                    if (!inside) {
                        ASSERT_LE(a, 8) << row << " style " << style << " at " << x << "," << y;
                    } else {
                        art += a > 128 ? 1 : 0;
                    }
                }
            }
            EXPECT_GT(art, t.bounds.w * t.bounds.h / 4) << row << " style " << style;
        }
    }
}

} // namespace prompt_icons_bc7_test
