// The FSR 4.1.1 pass replay on lavapipe (validation with synchronization checks on) over a
// synthetic capture folder, and its reflection over glslang's modules.
#include <immintrin.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsr411_capture_fixture.h"
#include "fsr411_reflect.h"
#include "fsr411_upscaler.h"
#include "fsr4_v07_gpu.h"
#include "fsr_vk_device.h"

namespace Fsr411 {
namespace fsr411_upscaler_test {

namespace fs = std::filesystem;
using Fsr4V07Test::Gpu;

// The processor's own conversion serves as the reference for half-floats, rounding to nearest with
// ties to even. The target attribute enables F16C for this function alone, so the rest of the file
// needs no special flag, but the machine running the tests must have the instruction.
__attribute__((target("f16c"))) uint16_t F16cNearest(float value) {
    return _cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT);
}
__attribute__((target("f16c"))) float F16cToFloat(uint16_t half) {
    return _cvtsh_ss(half);
}

// ---- Reflection ----

TEST(Fsr411Reflect, ATrailingUnderscoreOneIsDroppedOnlyWhenItIsTheFirstOne) {
    // The rule looks at the first "_1" in the name and drops it only if it ends the name.
    // "rw_recurrent_0_1" loses its ending, "r_1_depth_1" keeps it because the first "_1" sits
    // earlier, and "x_10" keeps it because a digit follows. A bare "_1" becomes the empty string.
    const struct {
        const char* variable;
        const char* name;
    } cases[] = {
        {"ScratchBuffer_1", "ScratchBuffer"},
        {"rw_recurrent_0_1", "rw_recurrent_0"},
        {"r_1_depth", "r_1_depth"},
        {"r_1_depth_1", "r_1_depth_1"},
        {"cbRCAS", "cbRCAS"},
        {"_1", ""},
        {"x_10", "x_10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BindingName(c.variable), c.name) << c.variable;
    }
}

TEST(Fsr411Reflect, CompiledPassesGiveTheirNamesTypesAndWorkgroupSize) {
    Reflection prepass;
    const std::vector<uint32_t> words = Fsr411Test::PassWords(1);
    ASSERT_TRUE(Reflect(words.data(), words.size(), prepass));
    EXPECT_EQ(prepass.entry, "main");
    EXPECT_EQ(prepass.local_size[0], 16u);
    EXPECT_EQ(prepass.local_size[1], 16u);
    EXPECT_EQ(prepass.local_size[2], 1u);
    const struct {
        uint32_t binding;
        VkDescriptorType type;
        const char* name;
    } expected[] = {
        {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_input_color"},
        {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_depth"},
        {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_velocity"},
        {3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_auto_exposure_texture"},
        {4, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, "rw_reprojected_color"},
        {5, VK_DESCRIPTOR_TYPE_SAMPLER, "s_LinearClamp"},
        {6, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, "rw_recurrent_0"},
        {7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, "ScratchBuffer"},
        {8, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, "MLSR_Optimized_Constants"},
    };
    // Equal counts, together with the lookup of each expected number below, rule out a surplus
    // binding.
    ASSERT_EQ(prepass.bindings.size(), std::size(expected));
    for (const auto& e : expected) {
        // Bindings are looked up by number, so the test does not depend on the order in which
        // reflection lists them. The assertion after it keeps the end iterator from being
        // dereferenced.
        const auto found = std::find_if(prepass.bindings.begin(), prepass.bindings.end(),
                                        [&](const Binding& b) { return b.binding == e.binding; });
        ASSERT_NE(found, prepass.bindings.end()) << e.name;
        EXPECT_EQ(found->type, e.type) << e.name;
        EXPECT_EQ(found->name, e.name);
    }
    Reflection post;
    const std::vector<uint32_t> post_words = Fsr411Test::PassWords(2);
    ASSERT_TRUE(Reflect(post_words.data(), post_words.size(), post));
    EXPECT_EQ(post.local_size[0], 64u);
    // This has to be fatal, since the next line indexes the first element.
    ASSERT_FALSE(post.bindings.empty());
    EXPECT_EQ(post.bindings[0].name, "ScratchBuffer");
}

TEST(Fsr411Reflect, InstructionsOfLengthZeroOrPastTheEndAreMalformed) {
    std::vector<uint32_t> words = Fsr411Test::PassWords(3);
    Reflection out;
    ASSERT_TRUE(Reflect(words.data(), words.size(), out));
    std::vector<uint32_t> zero = words;
    // A SPIR-V header is five words, so word 5 starts the first instruction. Its upper 16 bits
    // hold the length in words; with a length of zero, a walk that steps by the length would never
    // advance.
    zero[5] = 0; // first instruction's length and opcode
    EXPECT_FALSE(Reflect(zero.data(), zero.size(), out));
    std::vector<uint32_t> cut(words.begin(), words.end() - 1);
    // The last instruction (OpFunctionEnd, one word) is gone; make the one before claim it.
    cut.back() = (2u << 16) | (cut.back() & 0xFFFFu);
    // The last word now claims a length of two while only one word is left, so the walk has to
    // compare the length with the end of the buffer before stepping.
    EXPECT_FALSE(Reflect(cut.data(), cut.size(), out));
}

// ---- The replay on lavapipe ----

struct Reference {
    // Their sizes are 104, 32 and 32 bytes, the amounts compared with a constant slot.
    std::vector<uint8_t> block1, block2, block3;
};

// The three constant blocks as the replay's contract states them, computed independently.
Reference ExpectedConstants(const Frame& f, float pre, float previous) {
    // The vectors start zeroed, and that is part of the expectation: bytes no put below touches,
    // such as 56 to 63 and 100 to 103 of the first block, must be zero in the replay's memory too.
    Reference r{std::vector<uint8_t>(104), std::vector<uint8_t>(32), std::vector<uint8_t>(32)};
    // The number of bytes copied follows from the argument's type. That is why the bool fields are
    // widened to uint32_t below: passed as they are, they would fill one byte instead of four.
    auto put = [](std::vector<uint8_t>& b, size_t at, auto value) { std::memcpy(b.data() + at, &value, sizeof(value)); };
    const float ow = static_cast<float>(f.output.width);
    const float oh = static_cast<float>(f.output.height);
    const float rw = static_cast<float>(f.render_width);
    const float rh = static_cast<float>(f.render_height);
    const float b1f[] = {1 / ow, 1 / oh, ow / rw, oh / rh, rw / ow, rh / oh, f.jitter[0], f.jitter[1],
                         f.motion_scale[0] / rw, f.motion_scale[1] / rh, ow, oh, ow, oh};
    // Fourteen floats fill bytes 0 to 55; the integer fields start at 64.
    for (size_t i = 0; i < std::size(b1f); ++i) {
        put(r.block1, i * 4, b1f[i]);
    }
    put(r.block1, 64, f.output.width);
    put(r.block1, 68, f.output.height);
    put(r.block1, 72, uint32_t{f.reset});
    put(r.block1, 76, f.render_width);
    put(r.block1, 80, f.render_height);
    put(r.block1, 84, pre);
    put(r.block1, 88, previous);
    put(r.block1, 92, uint32_t{f.sharpen});
    put(r.block1, 96, f.sharpness);
    const uint32_t largest = std::max(f.render_width, f.render_height);
    uint32_t mips = 0;
    // The loop finds the position of the highest set bit of the larger side, capped at 12. For
    // 30x20, 30 >> 4 is 1 and 30 >> 5 is 0, so the result is 4.
    while (mips < 12 && (largest >> (mips + 1)) != 0) {
        ++mips;
    }
    put(r.block2, 0, mips);
    // Counts the 64x64 tiles that cover the render area, with partial tiles rounded up: 1920x1080
    // gives 30 * 17 = 510, and 30x20 gives 1.
    put(r.block2, 4, ((f.render_width + 63) / 64) * ((f.render_height + 63) / 64));
    put(r.block2, 16, 1 / rw);
    put(r.block2, 20, 1 / rh);
    put(r.block2, 24, pre);
    // Sharpness is clamped to 0..1 and mapped to 2..0 stops, and the value is 2 to the power of
    // minus the stops. So -1 gives 0.25, 0.5 gives 0.5 and 2 gives 1.
    const float stops = f.sharpness < 0 ? 2.0f : f.sharpness > 1 ? 0.0f : 2.0f - 2.0f * f.sharpness;
    const float v = std::pow(2.0f, -stops);
    put(r.block3, 0, v);
    const uint32_t half = F16cNearest(v);
    // The same half-float fills both halves of the word: for 0.5 it is 0x3800, and the word is
    // 0x38003800.
    put(r.block3, 4, half | (half << 16));
    put(r.block3, 16, pre);
    return r;
}

// The device and the capture folder are static and shared by the suite, because the framework
// builds a new fixture object for each test. The Gpu helper and the images belong to one test, and
// a replay is a local of the test body, so it is gone before TearDown destroys the images it used.
class Fsr411Replay : public testing::Test {
protected:
    static void SetUpTestSuite() {
        device = std::make_unique<FsrVkTest::Device>();
        ASSERT_TRUE(device->CreateDevice(true, nullptr, {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME}));
        char pattern[] = "/tmp/kq_fsr411_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_TRUE(Fsr411Test::WriteCaptureFolder(root + "/capture"));
    }
    static void TearDownTestSuite() {
        device.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void SetUp() override {
        ASSERT_NE(device->device, VK_NULL_HANDLE);
        gpu = std::make_unique<Gpu>(*device);
        // The result is dropped so that messages left from earlier work are not held against this
        // test.
        device->TakeMessages();
    }
    void TearDown() override {
        for (Gpu::Image* image : {&color, &depth, &motion, &output}) {
            // A test that never calls MakeImages leaves the handles null, and they are skipped.
            if (image->image != VK_NULL_HANDLE) {
                gpu->Destroy(*image);
            }
        }
        // A single leftover validation message fails the test, even when its own checks passed.
        EXPECT_EQ(device->TakeMessages(), std::vector<std::string>{});
    }

    // The default argument is evaluated at each call, after the suite's setup has filled `root`. A
    // bad folder is not reported here: it shows up as a false result from the first Record.
    std::unique_ptr<Upscaler> Make(const std::string& folder = root + "/capture") {
        return std::make_unique<Upscaler>(device->physical, device->device, folder);
    }

    /// Inputs of a uniform colour (0.5, 0.25, 0.75) at the render size, an output image, all in GENERAL.
    void MakeImages(uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh) {
        color = gpu->MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, rw, rh);
        depth = gpu->MakeImage(VK_FORMAT_R32_SFLOAT, rw, rh);
        motion = gpu->MakeImage(VK_FORMAT_R16G16_SFLOAT, rw, rh);
        output = gpu->MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, ow, oh);
        std::vector<uint16_t> texels(size_t{rw} * rh * 4);
        for (size_t i = 0; i < texels.size(); i += 4) {
            texels[i] = F16cNearest(0.5f);
            texels[i + 1] = F16cNearest(0.25f);
            texels[i + 2] = F16cNearest(0.75f);
            texels[i + 3] = F16cNearest(1.0f);
        }
        gpu->Upload(color, texels.data(), texels.size() * 2, VK_IMAGE_LAYOUT_GENERAL);
        // Depth (one 32-bit float) and motion (two 16-bit floats) both take four bytes per texel,
        // so one zero buffer fits both uploads.
        const std::vector<uint8_t> zero(size_t{rw} * rh * 4, 0);
        gpu->Upload(depth, zero.data(), zero.size(), VK_IMAGE_LAYOUT_GENERAL);
        gpu->Upload(motion, zero.data(), zero.size(), VK_IMAGE_LAYOUT_GENERAL);
        // The output starts at zero, so a replay that wrote nothing cannot pass for one that
        // produced the expected colour.
        const std::vector<uint8_t> out_zero(size_t{ow} * oh * 8, 0);
        gpu->Upload(output, out_zero.data(), out_zero.size(), VK_IMAGE_LAYOUT_GENERAL);
    }

    // The render size is taken from the colour image and the remaining options keep their
    // defaults. Tests overwrite fields afterwards, so a size in the frame may differ on purpose
    // from the real image.
    Frame MakeFrame(VkCommandBuffer cmd) const {
        Frame f;
        f.cmdbuf = cmd;
        f.color = {color.image, color.view, color.width, color.height};
        f.depth = {depth.image, depth.view, depth.width, depth.height};
        f.motion = {motion.image, motion.view, motion.width, motion.height};
        f.output = {output.image, output.view, output.width, output.height};
        f.render_width = color.width;
        f.render_height = color.height;
        return f;
    }

    /// The output's texels as floats (RGBA).
    std::vector<float> ReadOutput() {
        // Four half-floats make eight bytes per texel.
        const std::vector<uint8_t> bytes = gpu->Read(output, size_t{output.width} * output.height * 8,
                                                     VK_IMAGE_LAYOUT_GENERAL);
        std::vector<float> texels(bytes.size() / 2);
        for (size_t i = 0; i < texels.size(); ++i) {
            uint16_t half = 0;
            // Copying the two bytes avoids reading a byte array through a uint16_t pointer.
            std::memcpy(&half, bytes.data() + i * 2, 2);
            texels[i] = F16cToFloat(half);
        }
        return texels;
    }

    static inline std::unique_ptr<FsrVkTest::Device> device;
    static inline std::string root;
    std::unique_ptr<Gpu> gpu;
    Gpu::Image color, depth, motion, output;
};

// An output of exactly 1920x1080 still belongs to the smaller tier, and one pixel more in either
// direction moves it to the larger one. The ultra flag picks the "_m1" set within a tier. One
// replay object goes through the cases in turn, so this also covers changing set and size on a
// live object.
TEST_F(Fsr411Replay, TheSetFollowsTheOutputSizeAndThePresetWithTheTiersScratch) {
    const struct {
        uint32_t ow, oh;
        bool ultra;
        const char* described;
        uint64_t scratch;
    } cases[] = {
        {64, 48, false, "t1080_m0 output 64x48", kScratchSize1080},
        {64, 48, true, "t1080_m1 output 64x48", kScratchSize1080},
        {1920, 1080, false, "t1080_m0 output 1920x1080", kScratchSize1080},
        {1921, 1080, false, "t2160_m0 output 1921x1080", kScratchSize2160},
        {1920, 1081, true, "t2160_m1 output 1920x1081", kScratchSize2160},
        {3840, 2160, false, "t2160_m0 output 3840x2160", kScratchSize2160},
    };
    MakeImages(32, 24, 64, 48);
    auto replay = Make();
    for (const auto& c : cases) {
        const VkCommandBuffer cmd = gpu->Begin();
        Frame f = MakeFrame(cmd);
        f.output.width = c.ow; // only the output's size is read: the set is chosen, nothing is run
        f.output.height = c.oh;
        f.ultra_performance = c.ultra;
        EXPECT_TRUE(replay->Record(f)) << replay->Error();
        EXPECT_EQ(replay->Describe(), c.described);
        EXPECT_EQ(replay->ScratchSize(), c.scratch) << c.described;
        gpu->Discard(cmd);
    }
}

// The cases cover an output beyond 3840x2160 by one pixel in each direction, a render size larger
// than the output in each direction, and a zero width on either side. A new replay per case makes
// sure that an empty description comes from the refusal and not from an earlier state.
TEST_F(Fsr411Replay, SizesOutsideTheLimitsAreRefusedWithNothingRecorded) {
    const struct {
        uint32_t rw, rh, ow, oh;
        const char* text;
    } cases[] = {
        {1920, 1080, 3841, 2160, "unsupported size 1920x1080 -> 3841x2160"},
        {1920, 1080, 3840, 2161, "unsupported size 1920x1080 -> 3840x2161"},
        {65, 24, 64, 48, "unsupported size 65x24 -> 64x48"},
        {32, 49, 64, 48, "unsupported size 32x49 -> 64x48"},
        {0, 24, 64, 48, "unsupported size 0x24 -> 64x48"},
        {32, 24, 0, 48, "unsupported size 32x24 -> 0x48"},
    };
    MakeImages(32, 24, 64, 48);
    for (const auto& c : cases) {
        auto replay = Make();
        const VkCommandBuffer cmd = gpu->Begin();
        Frame f = MakeFrame(cmd);
        f.render_width = c.rw;
        f.render_height = c.rh;
        f.output.width = c.ow;
        f.output.height = c.oh;
        EXPECT_FALSE(replay->Record(f));
        EXPECT_EQ(replay->Error(), c.text);
        EXPECT_EQ(replay->Describe(), " output 0x0") << "nothing is built";
        EXPECT_TRUE(replay->RecordedPasses().empty());
        gpu->Discard(cmd);
    }
}

TEST_F(Fsr411Replay, SharpeningAndExposureChooseThePassesAndTheImagesTheModelWrites) {
    // That is 12 + 13 = 25 passes, and each adds 1/32 to the alpha channel.
    constexpr float kModelPasses = 25.0f / 32.0f; // "pass1".."pass12" and "pass0_post".."pass12_post"
    const struct {
        bool sharpen;
        float sharpness;
        bool auto_exposure;
        size_t passes;
        float factor; // exposure (0.5 from "spd", else 1) times the sharpening value of "rcas"
    } cases[] = {
        {false, 0.0f, false, 27, 1.0f},
        {true, 1.0f, false, 28, 1.0f},
        {true, -1.0f, false, 28, 0.25f},
        {true, 2.0f, false, 28, 1.0f},
        {false, 0.0f, true, 28, 0.5f},
        {true, 0.5f, true, 29, 0.25f},
    };
    MakeImages(24, 20, 40, 36);
    auto replay = Make();
    for (const auto& c : cases) {
        const VkCommandBuffer cmd = gpu->Begin();
        Frame f = MakeFrame(cmd);
        f.sharpen = c.sharpen;
        f.sharpness = c.sharpness;
        f.auto_exposure = c.auto_exposure;
        ASSERT_TRUE(replay->Record(f)) << replay->Error();
        ASSERT_EQ(gpu->Submit(cmd), VK_SUCCESS);
        const std::vector<uint32_t>& passes = replay->RecordedPasses();
        EXPECT_EQ(passes.size(), c.passes);
        // Pass 0 is "spd" and pass 28 is "rcas", so looking at the two ends of the list is enough
        // to tell whether the optional passes ran.
        EXPECT_EQ(passes.front() == 0, c.auto_exposure) << "spd";
        EXPECT_EQ(passes.back() == 28, c.sharpen) << "rcas";
        const std::vector<float> texels = ReadOutput();
        // In the last case the exposure 0.5 times the sharpening value 0.5 gives the factor 0.25,
        // so red becomes 0.5 * 0.25 = 0.125. Alpha does not depend on the factor.
        const float expected[] = {0.5f * c.factor, 0.25f * c.factor, 0.75f * c.factor, kModelPasses};
        for (size_t i = 0; i < texels.size(); i += 4) {
            for (size_t k = 0; k < 4; ++k) {
                ASSERT_NEAR(texels[i + k], expected[k], 1e-3) << "texel " << i / 4 << " channel " << k
                                                              << " sharpen " << c.sharpen << " exposure "
                                                              << c.auto_exposure;
            }
        }
    }
}

TEST_F(Fsr411Replay, TheThreeConstantBlocksAreWrittenByteForByteIntoEachOfEightSlots) {
    MakeImages(30, 20, 50, 40);
    auto replay = Make();
    float previous = 0;
    // Two full turns of the ring and one more frame show that a reused slot is rewritten: with
    // eight slots, frames 0, 8 and 16 land in slot 0.
    for (uint32_t i = 0; i < 2 * kRingSlots + 1; ++i) {
        const VkCommandBuffer cmd = gpu->Begin();
        Frame f = MakeFrame(cmd);
        f.jitter[0] = 0.25f - 0.0625f * i;
        f.jitter[1] = -0.125f * i;
        f.motion_scale[0] = 1.5f;
        f.motion_scale[1] = -2.0f;
        f.pre_exposure = i % 3 == 2 ? 0.0f : 1.0f + 0.5f * i; // 0 stands for 1.0
        // The value runs from -0.5 at frame 0 to 2.5 at frame 16, so both ends of the clamp are
        // crossed.
        f.sharpness = -0.5f + 0.1875f * i;
        f.sharpen = i % 2 == 0;
        f.reset = i == 0;
        f.auto_exposure = i % 4 == 1;
        ASSERT_TRUE(replay->Record(f)) << replay->Error();
        gpu->Discard(cmd);
        const float pre = f.pre_exposure > 0 ? f.pre_exposure : 1.0f;
        const Reference want = ExpectedConstants(f, pre, previous);
        // The next frame must see the exposure after the zero was replaced. Frame 2 passes 0 and
        // counts as 1.0, so frame 3 expects a previous value of 1.0. The first frame expects 0.
        previous = pre;
        // The constants are written by the CPU during Record, so they can be read although the
        // command buffer was discarded.
        const std::span<const uint8_t> slot = replay->ConstantSlot(i % kRingSlots);
        const size_t align = replay->ConstantAlignment();
        // A slot has four parts of the alignment's size. The three blocks start at 0, 1 and 2
        // times the alignment, and the comparisons below cover only the bytes that belong to each
        // block.
        ASSERT_EQ(slot.size(), 4 * align);
        EXPECT_EQ(std::vector<uint8_t>(slot.begin(), slot.begin() + 104), want.block1) << "frame " << i;
        EXPECT_EQ(std::vector<uint8_t>(slot.begin() + align, slot.begin() + align + 32), want.block2) << "frame " << i;
        EXPECT_EQ(std::vector<uint8_t>(slot.begin() + 2 * align, slot.begin() + 2 * align + 32), want.block3)
            << "frame " << i;
    }
}

TEST_F(Fsr411Replay, TheSharpeningHalfIsRoundedToNearestEven) {
    // Sharpness values whose v = 2^-(2 - 2s) lies between two half-floats.
    MakeImages(16, 16, 16, 16);
    auto replay = Make();
    for (const float sharpness : {0.0123f, 0.337f, 0.51f, 0.777f, 0.9999f}) {
        const VkCommandBuffer cmd = gpu->Begin();
        Frame f = MakeFrame(cmd);
        f.sharpness = sharpness;
        ASSERT_TRUE(replay->Record(f));
        gpu->Discard(cmd);
        const std::span<const uint8_t> slot = replay->ConstantSlot(0);
        float v = 0;
        uint32_t halves = 0;
        // The float is read back from the block and converted here, so the check concerns the
        // rounding alone and not how the power was computed.
        std::memcpy(&v, slot.data() + 2 * replay->ConstantAlignment(), 4);
        std::memcpy(&halves, slot.data() + 2 * replay->ConstantAlignment() + 4, 4);
        EXPECT_EQ(halves & 0xFFFFu, F16cNearest(v)) << sharpness;
        EXPECT_EQ(halves >> 16, F16cNearest(v)) << sharpness;
        replay = Make(); // slot 0 again
    }
}

TEST_F(Fsr411Replay, APresetSwitchRebuildsAndUploadsAgain) {
    MakeImages(20, 20, 40, 40);
    auto replay = Make();
    // Returning to the first preset matters: its set was loaded before, yet the rebuilt buffer
    // must be filled again. The frames are really submitted, because the upload takes effect only
    // when the GPU runs it.
    for (const bool ultra : {false, true, false}) {
        const VkCommandBuffer cmd = gpu->Begin();
        Frame f = MakeFrame(cmd);
        f.ultra_performance = ultra;
        ASSERT_TRUE(replay->Record(f)) << replay->Error();
        ASSERT_EQ(gpu->Submit(cmd), VK_SUCCESS);
        EXPECT_EQ(replay->Describe(), std::string{ultra ? "t1080_m1" : "t1080_m0"} + " output 40x40");
        // The alpha is -1 unless the new initializer buffer received the file's bytes.
        EXPECT_NEAR(ReadOutput()[3], 25.0f / 32.0f, 1e-3) << "ultra " << ultra;
    }
}

TEST_F(Fsr411Replay, AnUnknownBindingNameStopsRecordingWithItsText) {
    // The name "r_1_depth" keeps its "_1" because that is not at the end, so it reaches the lookup
    // unchanged and finds no resource. The folder is otherwise complete, which pins the failure to
    // pass5.
    ASSERT_TRUE(Fsr411Test::WriteCaptureFolder(root + "/unknown", "pass5"));
    MakeImages(16, 16, 32, 32);
    auto replay = Make(root + "/unknown");
    const VkCommandBuffer cmd = gpu->Begin();
    Frame f = MakeFrame(cmd);
    EXPECT_FALSE(replay->Record(f));
    EXPECT_EQ(replay->Error(), "pass5: unknown resource r_1_depth");
    gpu->Discard(cmd);
}

TEST_F(Fsr411Replay, BadFilesFailCreationWithTheirTextsAndTheNextRecordTriesAgain) {
    const std::string good = root + "/capture/t1080_m0/";
    const std::vector<uint32_t> valid = Fsr411Test::PassWords(3);
    std::vector<uint32_t> invalid = valid;
    invalid.resize(12); // a header and a few words: not a module the validator accepts
    // Eight words make 32 bytes, a multiple of four, so the file gets past the length check that
    // rejects the 18-byte one and fails on its first word instead.
    const std::vector<uint32_t> not_spirv(8, 0x12345678u);
    const std::vector<uint8_t> short_initializer(100, 1);
    const struct {
        const char* file;
        std::vector<uint8_t> bytes; // empty: the file is removed
        mode_t mode;
        std::string text; // prefix of the error, after the set's folder
    } cases[] = {
        {"pass3.spv", {}, 0644, "missing " + good + "pass3.spv (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)"},
        {"pass3.spv", std::vector<uint8_t>(18, 3), 0644,
         "missing " + good + "pass3.spv (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)"},
        {"pass3.spv", {reinterpret_cast<const uint8_t*>(not_spirv.data()),
                       reinterpret_cast<const uint8_t*>(not_spirv.data()) + 32}, 0644, good + "pass3.spv: not SPIR-V"},
        {"pass3.spv", {reinterpret_cast<const uint8_t*>(invalid.data()),
                       reinterpret_cast<const uint8_t*>(invalid.data()) + 48}, 0644,
         good + "pass3.spv: invalid SPIR-V ("},
        {"pass3.spv", {reinterpret_cast<const uint8_t*>(valid.data()),
                       reinterpret_cast<const uint8_t*>(valid.data() + valid.size())}, 0666,
         "missing " + good + "pass3.spv (Operation not permitted; only a regular file that others cannot write is read)"},
        {"initializer.bin", short_initializer, 0644, "missing or wrong " + good + "initializer.bin"},
        {"initializer.bin", {}, 0644, "missing or wrong " + good + "initializer.bin"},
    };
    MakeImages(16, 16, 32, 32);
    for (const auto& c : cases) {
        const std::string path = good + c.file;
        // The original bytes are kept because the capture folder is shared by the suite, and later
        // cases and tests need it whole.
        std::vector<uint8_t> kept;
        {
            std::ifstream in(path, std::ios::binary);
            kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        fs::remove(path);
        if (!c.bytes.empty()) {
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()),
                                                        static_cast<std::streamsize>(c.bytes.size()));
            // The mode is set after creation because the umask could otherwise remove the write
            // bit that the 0666 case depends on.
            fs::permissions(path, fs::perms(c.mode));
        }
        auto replay = Make();
        VkCommandBuffer cmd = gpu->Begin();
        Frame f = MakeFrame(cmd);
        EXPECT_FALSE(replay->Record(f));
        // Only the beginning is compared, since the validator's own wording follows the opening
        // bracket in one case.
        EXPECT_EQ(replay->Error().substr(0, c.text.size()), c.text);
        // A description starts with the set's name, so one that begins with " output " has an
        // empty name.
        EXPECT_EQ(replay->Describe().rfind(" output ", 0), 0u) << "no set is built";
        gpu->Discard(cmd);
        // Put the file back: the same object builds on its next frame.
        fs::remove(path);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kept.data()),
                                                    static_cast<std::streamsize>(kept.size()));
        fs::permissions(path, fs::perms(0644));
        // The failed replay object is used again on purpose: a failure must not be remembered once
        // the file is back.
        cmd = gpu->Begin();
        f = MakeFrame(cmd);
        EXPECT_TRUE(replay->Record(f)) << replay->Error();
        gpu->Discard(cmd);
    }
}

TEST_F(Fsr411Replay, AFolderGivenRelativelyIsReadFromTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(root);
    // The current directory is restored before the first Record, so the replay has to resolve the
    // relative path when it is constructed. Resolving it at load time would look in the wrong
    // place.
    auto replay = Make("capture");
    fs::current_path(before);
    MakeImages(16, 16, 16, 16);
    const VkCommandBuffer cmd = gpu->Begin();
    EXPECT_TRUE(replay->Record(MakeFrame(cmd))) << replay->Error();
    gpu->Discard(cmd);
}

TEST_F(Fsr411Replay, WithoutPushDescriptorsNothingIsBuilt) {
    // The device is created without the extension. It is declared before the replay, so it is
    // destroyed after it.
    FsrVkTest::Device plain;
    ASSERT_TRUE(plain.CreateDevice());
    Upscaler replay{plain.physical, plain.device, root + "/capture"};
    // The frame has no command buffer and no input images, so the refusal has to come before any
    // of them is used.
    Frame f;
    f.output = {VK_NULL_HANDLE, VK_NULL_HANDLE, 16, 16};
    f.render_width = 16;
    f.render_height = 16;
    EXPECT_FALSE(replay.Record(f));
    EXPECT_EQ(replay.Error(), "VK_KHR_push_descriptor is required");
}

// As a suite of its own, it runs the inherited SetUpTestSuite and TearDownTestSuite again and gets
// its own device and capture folder.
class Fsr411Profile : public Fsr411Replay {};

TEST_F(Fsr411Profile, TimingsArePrintedEvery300CollectedFramesOnlyWhenAsked) {
    MakeImages(8, 8, 16, 16);
    for (const bool on : {false, true}) {
        if (on) {
            setenv("KQ_FSR4_PROFILE", "1", 1);
        } else {
            unsetenv("KQ_FSR4_PROFILE");
        }
        auto replay = Make();
        // The variable is cleared before the first frame, so the replay must have read it in its
        // constructor. This also keeps it from leaking into later tests.
        unsetenv("KQ_FSR4_PROFILE");
        testing::internal::CaptureStdout();
        // The extra kRingSlots frames allow for results that are collected up to a whole ring
        // late, so that 300 of them are in before the loop ends.
        for (uint32_t i = 0; i < 300 + kRingSlots; ++i) {
            const VkCommandBuffer cmd = gpu->Begin();
            Frame f = MakeFrame(cmd);
            f.sharpen = true;
            f.sharpness = 0.5f;
            ASSERT_TRUE(replay->Record(f)) << replay->Error();
            // The work has to run on the device for there to be timings to collect, so these
            // frames are submitted and not discarded.
            ASSERT_EQ(gpu->Submit(cmd), VK_SUCCESS);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        if (!on) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out.rfind("FSR 4.1.1 profile: ", 0), 0u) << out;
        EXPECT_NE(out.find(" ms/frame  prepass\n"), std::string::npos) << out;
        EXPECT_EQ(out.find(" ms/frame  spd\n"), std::string::npos) << "spd was never recorded\n" << out;
    }
}

} // namespace fsr411_upscaler_test
} // namespace Fsr411
