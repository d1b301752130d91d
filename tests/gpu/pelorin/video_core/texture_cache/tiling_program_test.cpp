// The twelve tiling programs on lavapipe (validation on) against the CPU model of GCN addressing,
// over the surface matrix; and their fixed interface as spirv-val and the disassembly show it.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../lib/sirit/spirv_tools.h"
#include "../renderer_vulkan/host_passes/host_pass_gpu.h"
#include "../renderer_vulkan/vk_test_util.h"
#include "gcn_layout_reference.h"
#include "tiling_runner.h"
#include "tiling_surfaces.h"

namespace tiling_program_test {

using namespace GcnReference;
using TilingTest::HostBuffer;
using VideoCore::TilingConstant;

// Index of the first differing byte, or -1.
std::ptrdiff_t FirstDifference(std::span<const u8> a, std::span<const u8> b) {
    // The overload with four iterators stops at the end of the shorter range, so spans of unequal
    // length are no error: {1, 2} against {1, 2, 3} gives 2, the length of the shorter. Only equal
    // contents of equal length give -1.
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return ia == a.end() && ib == b.end() ? -1 : ia - a.begin();
}

// Fixture that owns a device, the validation message collector and the tiling programs. Convert
// runs one program once; CheckSurface builds the comparison with the model out of several Convert
// calls.
class TilingProgramTest : public testing::Test, public HostPassTest::Gpu {
protected:
    // The Gpu base is constructed before the members, which is why they can take the instance and
    // the device from it. Keep it a base or an earlier member.
    TilingProgramTest() : Gpu{true}, validation{instance.GetInstance()}, programs{Device()} {}
    ~TilingProgramTest() override {
        // Taken in the destructor, so messages from the whole test body count. ADD_FAILURE does
        // not stop the loop, and every message is reported.
        for (const std::string& message : validation.Take()) {
            ADD_FAILURE() << message;
        }
    }

    /// Runs the program of `info` in one direction over the whole surface, describing `num_mips`
    /// of its levels (all by default).
    void Convert(const VideoCore::ImageInfo& info, const VideoCore::TilingConstants& constants, const HostBuffer& tiled,
                 const HostBuffer& linear, u32 num_mips = 0) {
        const vk::UniquePipeline pipeline = programs.Create(info, constants);
        // A failed ASSERT returns from Convert only, not from the test that called it.
        ASSERT_TRUE(pipeline);
        HostBuffer params{instance.GetAllocator(), sizeof(VideoCore::TilingInfo)};
        // Zero stands for all levels, so a caller cannot ask for a record with no levels.
        const VideoCore::TilingInfo record = VideoCore::MakeTilingInfo(info, num_mips ? num_mips : info.resources.levels);
        std::memcpy(params.data, &record, sizeof(record));
        ASSERT_TRUE(Submit([&](vk::CommandBuffer cmd) {
            // The element count comes from the whole guest size even when fewer levels are
            // described; the program itself has to skip the rest.
            programs.Record(cmd, *pipeline, tiled, linear, params, info.guest_size / (info.num_bits / 8));
            // The callers read the buffers through their mapped pointers. Waiting for the
            // submission does not make shader writes visible to the host, so this barrier has to
            // do it.
            const vk::MemoryBarrier2 to_host{.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                             .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                                             .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                             .dstAccessMask = vk::AccessFlagBits2::eHostRead};
            cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
        }));
    }

    /// Detiles random bytes, tiles the result back, and tiles random linear bytes: each against
    /// the model (the last only where elements map one to one).
    void CheckSurface(const VideoCore::ImageInfo& info, const Layout& layout,
                      const VideoCore::TilingConstants& detiler, const VideoCore::TilingConstants& tiler) {
        const u32 size = info.guest_size;
        HostBuffer tiled{instance.GetAllocator(), size};
        HostBuffer linear{instance.GetAllocator(), size};
        ASSERT_TRUE(tiled.data && linear.data);
        std::ranges::generate(tiled.Bytes(), [&] { return static_cast<u8>(random()); });
        // Keeps the random input, because `tiled` is cleared and written again below while the
        // model and the round trip still need the first bytes.
        const std::vector<u8> original(tiled.data, tiled.data + size);

        // The model's output starts from zeros too, so comparing the whole buffer also catches a
        // write to bytes that no element maps to.
        std::memset(linear.data, 0, size);
        Convert(info, detiler, tiled, linear);
        std::vector<u8> expected(size, 0);
        Detile(layout, original, expected);
        EXPECT_EQ(FirstDifference(linear.Bytes(), expected), -1) << "detiled";

        // tile(detile(x)) = x on every sample-0 element.
        std::memset(tiled.data, 0, size);
        Convert(info, tiler, tiled, linear);
        if (IsBijective(info)) {
            u64 differing = 0;
            const u32 bytes = layout.element_bytes;
            // Compares element by element and not the whole buffer: bytes of `tiled` that belong
            // to no visited element were cleared above and need not equal the original. The
            // lambda's second argument is the element's index in the tiled buffer.
            ForEachElement(layout, [&](u64, u64 element) {
                differing += std::memcmp(tiled.data + element * bytes, original.data() + element * bytes, bytes) != 0;
            });
            EXPECT_EQ(differing, 0u) << "elements changed by a round trip";

            std::ranges::generate(linear.Bytes(), [&] { return static_cast<u8>(random()); });
            // The destination gets random bytes as well, and the model starts from a copy of them.
            // Bytes the tiler must leave alone are thereby checked to keep their old values. The
            // copy has to be made before Convert overwrites the buffer.
            std::ranges::generate(tiled.Bytes(), [&] { return static_cast<u8>(random()); });
            std::vector<u8> expected_tiled(tiled.data, tiled.data + size);
            Tile(layout, linear.Bytes(), expected_tiled);
            Convert(info, tiler, tiled, linear);
            EXPECT_EQ(FirstDifference(tiled.Bytes(), expected_tiled), -1) << "tiled";
        }
    }

    // Declared ahead of `programs`, so collection of messages begins before the programs are set
    // up.
    VkTest::ValidationMessages validation;
    TilingTest::TilingPrograms programs;
    // The fixed seed makes a failure repeatable. The sequence runs on from surface to surface, so
    // the bytes a surface gets depend on the surfaces checked before it.
    std::mt19937 random{66};
};

TEST_F(TilingProgramTest, DetilingAndTilingMatchTheModelOverTheSurfaceMatrix) {
    for (const NamedSurface& surface : TilingSurfaces()) {
        SCOPED_TRACE(surface.name);
        const VideoCore::ImageInfo info = MakeSurface(surface.desc);
        ASSERT_TRUE(info.IsDescribable());
        CheckSurface(info, Describe(info), VideoCore::MakeTilingConstants(info, false),
                     VideoCore::MakeTilingConstants(info, true));
        // An ASSERT inside CheckSurface ends only that call; this stops the matrix after the first
        // fatal failure. EXPECT failures let the remaining surfaces run.
        if (HasFatalFailure()) {
            return;
        }
    }
}

// P2 is not the pipe configuration of any tile mode the programs see; set through the constants.
TEST_F(TilingProgramTest, TwoPipesSetThroughTheConstantsMatchTheModel) {
    for (const SurfaceDesc& desc : {SurfaceDesc{AmdGpu::TileMode::Thin2DThin, 32, 128, 64, 1, 3},
                                    SurfaceDesc{AmdGpu::TileMode::Thin3DThin, 16, 128, 128, 1, 4},
                                    SurfaceDesc{AmdGpu::TileMode::Depth2DThin256, 32, 256, 128}}) {
        SCOPED_TRACE(AmdGpu::NameOf(desc.tile_mode));
        const VideoCore::ImageInfo info = MakeSurface(desc);
        Layout layout = Describe(info);
        SetPipeConfig(layout, AmdGpu::PipeConfig::P2);
        VideoCore::TilingConstants detiler = VideoCore::MakeTilingConstants(info, false);
        VideoCore::TilingConstants tiler = VideoCore::MakeTilingConstants(info, true);
        // The model's layout and both sets of constants must name the same pipe configuration. The
        // override comes after MakeTilingConstants, which fills the constants from `info`; `info`
        // itself is unchanged and still sets the buffer sizes.
        detiler[TilingConstant::PipeConfig] = tiler[TilingConstant::PipeConfig] = 0;
        CheckSurface(info, layout, detiler, tiler);
    }
}

// The dispatch spans the whole surface; elements of levels the record does not describe stay as
// they were, in both directions.
TEST_F(TilingProgramTest, InvocationsPastTheDescribedMipsDoNothing) {
    for (AmdGpu::TileMode mode : {AmdGpu::TileMode::Thin1DThin, AmdGpu::TileMode::Thin2DThin}) {
        SCOPED_TRACE(AmdGpu::NameOf(mode));
        const VideoCore::ImageInfo info = MakeSurface({mode, 32, 256, 256, 1, 1, 3});
        const u32 first_size = info.mips_layout[0].size;
        HostBuffer tiled{instance.GetAllocator(), info.guest_size};
        HostBuffer linear{instance.GetAllocator(), info.guest_size};
        // With one value everywhere, a detiled first level is all 0x5A whatever the element order,
        // so this test needs no model. The undescribed levels hold 0x5A as well, so detiling them
        // by mistake would show as bytes other than zero in `linear`.
        std::memset(tiled.data, 0x5A, info.guest_size);
        std::memset(linear.data, 0, info.guest_size);
        Convert(info, VideoCore::MakeTilingConstants(info, false), tiled, linear, 1);
        EXPECT_EQ(std::count(linear.data, linear.data + first_size, 0x5A), first_size);
        EXPECT_EQ(std::count(linear.data + first_size, linear.data + info.guest_size, 0), info.guest_size - first_size);
        std::memset(tiled.data, 0, info.guest_size);
        Convert(info, VideoCore::MakeTilingConstants(info, true), tiled, linear, 1);
        EXPECT_EQ(std::count(tiled.data + first_size, tiled.data + info.guest_size, 0), info.guest_size - first_size);
    }
}

// Words of one embedded module as the SPIR-V tools take them.
SiritTest::Words WordsOf(std::span<const u32> words) {
    return {words.begin(), words.end()};
}

TEST(TilingProgramInterfaceTest, ModulesValidateAndShowTheFixedInterface) {
    struct Default {
        const char* name;
        u32 value;
    };
    // The position in this list is the SpecId, so the order matters. The first four constants
    // exist in every program, the other eight only in the macro tiled ones.
    const std::vector<Default> defaults{
        {"NUM_SAMPLES", 1},  {"MICRO_TILE_MODE", 1}, {"MICRO_TILE_THICKNESS", 1}, {"IS_TILER", 0},
        {"ARRAY_MODE", 0},   {"PIPE_CONFIG", 0},     {"BANK_WIDTH", 1},           {"BANK_HEIGHT", 1},
        {"NUM_BANKS", 1},    {"NUM_BANK_BITS", 1},   {"TILE_SPLIT_BYTES", 1},     {"MACRO_TILE_ASPECT", 1},
    };
    for (u32 bits : {8u, 16u, 32u, 64u, 96u, 128u}) {
        for (bool macro : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (macro ? " macro" : " micro"));
            const SiritTest::Words words = WordsOf(VideoCore::TilingProgram(bits, macro));
            // Must be fatal, as the next line indexes the second word.
            ASSERT_FALSE(words.empty());
            EXPECT_EQ(words[1], 0x00010600u) << "SPIR-V 1.6";
            EXPECT_TRUE(SiritTest::Validates(words, "vulkan1.3 --scalar-block-layout"));
            const std::string text = SiritTest::Disassemble(words);
            EXPECT_NE(text.find("OpExecutionModeId %main LocalSizeId %uint_64 %uint_1 %uint_1"), std::string::npos);
            const u32 constants = macro ? 12 : 4;
            // Goes through all twelve ids for micro programs too, where ids 4 to 11 must be
            // absent: ARRAY_MODE, id 4, has to be found when `macro` is true and must not be found
            // when it is false.
            for (u32 id = 0; id < 12; ++id) {
                const std::string decoration = std::string{"OpDecorate %"} + defaults[id].name + " SpecId " + std::to_string(id);
                const std::string value = std::string{"%"} + defaults[id].name + " = OpSpecConstant %uint " +
                                          std::to_string(defaults[id].value);
                EXPECT_EQ(text.find(decoration) != std::string::npos, id < constants) << decoration;
                EXPECT_EQ(text.find(value) != std::string::npos, id < constants) << value;
            }
            for (const char* binding : {"Binding 0", "Binding 1", "Binding 2"}) {
                EXPECT_NE(text.find(binding), std::string::npos) << binding;
            }
            EXPECT_NE(text.find("OpDecorate %info DescriptorSet 0"), std::string::npos);
            // The host struct is copied byte for byte into the parameter buffer, so these offsets
            // and the stride must agree with it. Sixteen entries 12 bytes apart take 192 bytes.
            EXPECT_NE(text.find("OpMemberDecorate %MipInfo 1 Offset 4"), std::string::npos);
            EXPECT_NE(text.find("OpMemberDecorate %TilingInfo 3 Offset 12"), std::string::npos);
            EXPECT_NE(text.find("OpDecorate %_arr_MipInfo_uint_16 ArrayStride 12"), std::string::npos);
            // The narrow storage capabilities may appear only in the programs whose elements have
            // that width, so the other sizes do not ask the device for them.
            EXPECT_EQ(text.find("OpCapability StorageBuffer8BitAccess") != std::string::npos, bits == 8);
            EXPECT_EQ(text.find("OpCapability StorageBuffer16BitAccess") != std::string::npos, bits == 16);
        }
    }
    // There is no program for 24-bit elements; an unsupported size gives an empty span.
    EXPECT_TRUE(VideoCore::TilingProgram(24, false).empty());
}

// The record the programs read: block-coded pitches and heights in blocks, at least one.
TEST(TilingProgramInterfaceTest, TilingInfoCountsBlocksForBlockCodedSurfaces) {
    VideoCore::ImageInfo info = MakeSurface({AmdGpu::TileMode::Thin1DThin, 64, 32, 8, 1, 1, 1, 1, true});
    // The layout is set by hand so that the expected numbers don't depend on MakeSurface. With 4x4
    // blocks, a pitch of 32 becomes 32 / 4 = 8 and a height of 8 becomes 2.
    info.mips_layout[0].pitch = 32;
    info.mips_layout[0].height = 8;
    // A level smaller than one block: its 0 and 2 texels must still come out as one block each
    // way.
    info.mips_layout[1] = {512, 0, 2, 512};
    info.resources.levels = 2;
    const VideoCore::TilingInfo record = VideoCore::MakeTilingInfo(info, 2);
    EXPECT_EQ(record.num_mips, 2u);
    EXPECT_EQ(record.mips[0].pitch, 8);
    EXPECT_EQ(record.mips[0].height, 2);
    EXPECT_EQ(record.mips[1].pitch, 1);
    EXPECT_EQ(record.mips[1].height, 1);
    // Entries past the described levels stay value-initialised.
    EXPECT_EQ(record.mips[2], VideoCore::MipInfo{});
}

} // namespace tiling_program_test
