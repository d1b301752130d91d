/*
 * Checks how guest descriptions of a surface become an ImageInfo: image descriptors, display
 * buffers, colour targets and depth targets. Descriptor tests fill a Sharp with readable values,
 * which MakeImage packs into the hardware fields and Describe hands to the ImageInfo constructor;
 * the target tests fill registers directly. The results are checked for type, extent, memory size
 * and level layout, then used to locate one surface inside another by address and shape. Input
 * without a usable layout must give an ImageInfo that reports itself as not describable, so
 * callers have to ask before using it.
 */
#include <array>

#include <gtest/gtest.h>

#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/texture_cache/image_info.h"

namespace image_info_test {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::TileMode;
using VideoCore::ImageInfo;

// Width, height and pitch are real sizes, and address is in bytes. Depth and last_level are the
// raw descriptor values, so depth = 5 on an array means six layers and last_level = 3 means four
// levels. The cases use designated initializers, which must follow the declaration order, so
// moving a field breaks them.
struct Sharp {
    ImageType type = ImageType::Color2D;
    u32 width = 64, height = 64, depth = 0, pitch = 64, last_level = 0;
    bool pow2pad = false;
    DataFormat format = DataFormat::Format8_8_8_8;
    u32 tile_mode = static_cast<u32>(TileMode::Thin1DThin);
    u64 address = 0x100000;
};

// The hardware stores width, height and pitch minus one and the address in units of 256 bytes. A
// size of 0 would wrap around, and the low 8 bits of an address are lost, so addresses used here
// must be multiples of 256.
AmdGpu::Image MakeImage(const Sharp& s) {
    AmdGpu::Image image{};
    image.base_address.Assign(s.address >> 8);
    image.data_format.Assign(static_cast<u32>(s.format));
    image.num_format.Assign(0);
    image.width.Assign(s.width - 1);
    image.height.Assign(s.height - 1);
    image.last_level.Assign(s.last_level);
    image.tiling_index.Assign(s.tile_mode);
    image.pow2pad.Assign(s.pow2pad ? 1 : 0);
    image.type.Assign(s.type);
    image.depth.Assign(s.depth);
    image.pitch.Assign(s.pitch - 1);
    return image;
}

// is_depth stands for how the shader reads the image; it is not part of the descriptor.
ImageInfo Describe(const Sharp& s, bool is_depth = false) {
    Shader::ImageResource desc{};
    desc.is_depth = is_depth;
    return ImageInfo{MakeImage(s), desc};
}

TEST(ImageInfo, DescriptorKindsFoldIntoBaseTypesWithTheirLayersLevelsAndSamples) {
    struct Case {
        const char* name;
        Sharp sharp;
        ImageType type;
        u32 layers, levels, samples, depth;
        bool volume;
    };
    // Padding rounds the layers up to a power of two: a cube goes from 6 to 8, and an array with
    // depth = 2 from 3 to 4. For the multisampled type last_level holds the log2 of the samples,
    // so 2 gives 1 << 2 = 4 samples and a single level. The volume keeps one layer and turns depth
    // = 7 into 8 slices.
    const std::array<Case, 6> cases{{
        {"cube", {.type = ImageType::Cube}, ImageType::Color2D, 6, 1, 1, 1, false},
        {"padded cube", {.type = ImageType::Cube, .pow2pad = true}, ImageType::Color2D, 8, 1, 1, 1, false},
        {"padded array", {.type = ImageType::Color2DArray, .depth = 2, .pow2pad = true}, ImageType::Color2D, 4, 1, 1,
         1, false},
        {"volume", {.type = ImageType::Color3D, .depth = 7, .last_level = 2}, ImageType::Color3D, 1, 3, 1, 8, true},
        {"msaa", {.type = ImageType::Color2DMsaa, .last_level = 2}, ImageType::Color2D, 1, 1, 4, 1, false},
        {"1d array", {.type = ImageType::Color1DArray, .height = 1, .depth = 4}, ImageType::Color1D, 5, 1, 1, 1,
         false},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageInfo info = Describe(c.sharp);
        EXPECT_TRUE(info.IsDescribable());
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.resources.layers, c.layers);
        EXPECT_EQ(info.resources.levels, c.levels);
        EXPECT_EQ(info.num_samples, c.samples);
        EXPECT_EQ(info.size.depth, c.depth);
        EXPECT_EQ(bool(info.props.is_volume), c.volume);
        EXPECT_GT(info.guest_size, 0u);
    }
}

// The same 16-bit descriptor that would be a colour format becomes D16 when the shader samples it
// as depth.
TEST(ImageInfo, DepthReadsPromoteTheFormat) {
    const ImageInfo info = Describe({.format = DataFormat::Format16}, true);
    EXPECT_EQ(info.pixel_format, vk::Format::eD16Unorm);
    EXPECT_TRUE(info.props.is_depth);
}

TEST(ImageInfo, DescriptorsWithoutALayoutAreRefusedNotStopped) {
    struct Case {
        const char* name;
        Sharp sharp;
    };
    // The single image is the boundary case: 16384 x 16384 texels of 16 bytes make 2^32 bytes, one
    // more than a 32-bit size can hold.
    const std::array<Case, 4> cases{{
        {"tile mode 28", {.tile_mode = 28}},
        {"linear general", {.tile_mode = 31}},
        // 16384 x 16384 x 128 bits x 2048 layers: far beyond 4 GiB.
        {"huge array",
         {.type = ImageType::Color2DArray, .width = 16384, .height = 16384, .depth = 2047, .pitch = 16384,
          .format = DataFormat::Format32_32_32_32, .tile_mode = static_cast<u32>(TileMode::Thin2DThin)}},
        {"huge single", {.width = 16384, .height = 16384, .pitch = 16384, .format = DataFormat::Format32_32_32_32,
                         .tile_mode = static_cast<u32>(TileMode::Thin2DThin)}},
    }};
    for (const Case& c : cases) {
        EXPECT_FALSE(Describe(c.sharp).IsDescribable()) << c.name;
    }
}

// Compares the layout stored in ImageInfo with a direct ComputeImageSize call, for padded square
// BC1 images from 1x1 to 2048x2048 with full mip chains.
TEST(ImageInfo, Pow2BlockShortcutEqualsTheLevelLoop) {
    for (u32 k = 0; k < 12; ++k) {
        // An edge of 2^k has k + 1 levels down to 1x1, so last_level = k describes the whole
        // chain; k = 3 gives 8, 4, 2 and 1. The smallest levels are narrower than a 4x4 block.
        const u32 edge = 1u << k;
        ImageInfo info = Describe({.width = edge, .height = edge, .pitch = edge, .last_level = k, .pow2pad = true,
                                   .format = DataFormat::FormatBc1});
        ASSERT_TRUE(info.IsDescribable());
        std::array<VideoCore::MipInfo, 16> mips{};
        u32 size = 0, micro = 0;
        // The 64 is the bits of one BC1 block, not of a texel. Tile mode and array mode must agree
        // with the Sharp default, Thin1DThin, or the two layouts would differ for that reason
        // alone.
        ASSERT_TRUE(VideoCore::ComputeImageSize(edge, edge, 1, k + 1, 1, 64, 1, true, true, false,
                                                TileMode::Thin1DThin, AmdGpu::ArrayMode::Array1DTiledThin1, &size,
                                                &micro, mips.data()));
        EXPECT_EQ(info.guest_size, size) << k;
        // Equal totals could hide levels that are shifted against each other, so the levels are
        // compared one by one.
        for (u32 m = 0; m <= k; ++m) {
            EXPECT_EQ(info.mips_layout[m], mips[m]) << k << " " << m;
        }
    }
}

// One BC1 block and one 32_32 texel both take 64 bits, so they match in either direction; an
// 8_8_8_8 texel has only 32 bits.
TEST(ImageInfo, CompatibilityIsSymmetricAcrossBlockAndPlainFormats) {
    const ImageInfo bc1 = Describe({.format = DataFormat::FormatBc1});
    const ImageInfo plain = Describe({.format = DataFormat::Format32_32});
    EXPECT_TRUE(bc1.IsCompatible(plain));
    EXPECT_TRUE(plain.IsCompatible(bc1));
    EXPECT_FALSE(plain.IsCompatible(Describe({.format = DataFormat::Format8_8_8_8})));
}

// MipOf and SliceOf return the index of the level or layer that a surface occupies in a larger
// one, or -1. The address alone is not enough; the shape has to fit as well.
TEST(ImageInfo, MipAndSliceOfSyntheticChains) {
    // A 256x256 RGBA8 chain of 4 levels, linear-aligned so that levels sit at simple offsets.
    const u32 linear = static_cast<u32>(TileMode::DisplayLinearAligned);
    // The candidates take their addresses from the computed offsets, so this test does not depend
    // on the exact padding of the levels.
    const ImageInfo chain = Describe({.width = 256, .height = 256, .pitch = 256, .last_level = 3, .tile_mode = linear});
    ASSERT_EQ(chain.resources.levels, 4);
    const u64 mip2_address = chain.guest_address + chain.mips_layout[2].offset;
    // Level 2 of a 256-wide chain is 256 >> 2 = 64 wide, which is why this candidate fits and the
    // 32x32 one at the same address does not.
    const ImageInfo mip2 = Describe({.width = 64, .height = 64, .pitch = 64, .tile_mode = linear, .address = mip2_address});
    EXPECT_EQ(mip2.MipOf(chain), 2);
    // Same address, wrong extent.
    const ImageInfo wrong = Describe({.width = 32, .height = 32, .pitch = 64, .tile_mode = linear, .address = mip2_address});
    EXPECT_EQ(wrong.MipOf(chain), -1);
    // A candidate with two levels is refused whatever its address.
    const ImageInfo two_levels =
        Describe({.width = 256, .height = 256, .pitch = 256, .last_level = 1, .tile_mode = linear,
                  .address = chain.guest_address});
    EXPECT_EQ(two_levels.MipOf(chain), -1);

    // Slice 3 of a 6-layer array.
    const ImageInfo array =
        Describe({.type = ImageType::Color2DArray, .width = 128, .height = 128, .depth = 5, .pitch = 128,
                  .tile_mode = linear});
    // The size of a level covers all its layers, so a sixth of it is the stride from one layer to
    // the next.
    const u32 slice = array.mips_layout[0].size / 6;
    const ImageInfo layer3 = Describe({.type = ImageType::Color2DArray, .width = 128, .height = 128, .pitch = 128,
                                       .tile_mode = linear, .address = array.guest_address + 3 * slice});
    // The second argument is the level of the array in which the layer is looked for.
    EXPECT_EQ(layer3.SliceOf(array, 0), 3);
    const ImageInfo misaligned = Describe({.type = ImageType::Color2DArray, .width = 128, .height = 128,
                                           .pitch = 128, .tile_mode = linear,
                                           .address = array.guest_address + 3 * slice + 256});
    // 256 bytes is the smallest step a descriptor address can express, so this is the nearest
    // possible miss.
    EXPECT_EQ(misaligned.SliceOf(array, 0), -1);

    // A 2D surface as level 1 of a volume: its layers must be the level's depth.
    const ImageInfo volume = Describe({.type = ImageType::Color3D, .width = 64, .height = 64, .depth = 7,
                                       .pitch = 64, .last_level = 1, .tile_mode = linear});
    const u64 level1 = volume.guest_address + volume.mips_layout[1].offset;
    // The volume is 8 deep, so level 1 has 8 >> 1 = 4 slices. depth = 3 describes four layers and
    // matches; depth = 1 below describes two and is refused.
    const ImageInfo four_layers = Describe({.type = ImageType::Color2DArray, .width = 32, .height = 32, .depth = 3,
                                            .pitch = 32, .tile_mode = linear, .address = level1});
    EXPECT_EQ(four_layers.MipOf(volume), 1);
    const ImageInfo two_layers = Describe({.type = ImageType::Color2DArray, .width = 32, .height = 32, .depth = 1,
                                           .pitch = 32, .tile_mode = linear, .address = level1});
    EXPECT_EQ(two_layers.MipOf(volume), -1);
}

// A display buffer carries its own pitch, format and tiling, and the host format and padded pitch
// are derived from them.
TEST(ImageInfo, DisplayBuffers) {
    using namespace Libraries::VideoOut;
    struct Case {
        TilingMode tiling;
        u32 width;
        PixelFormat format;
        u32 pitch;
        vk::Format host;
    };
    // Tiled pitches are padded to 128 texels here: 1366 becomes 11 x 128 = 1408, while 1920 is
    // already 15 x 128. The linear buffer keeps 1366.
    constexpr std::array<Case, 5> cases{{
        {TilingMode::Tile, 1366, PixelFormat::A8R8G8B8Srgb, 1408, vk::Format::eR8G8B8A8Srgb},
        {TilingMode::Linear, 1366, PixelFormat::A8B8G8R8Srgb, 1366, vk::Format::eR8G8B8A8Srgb},
        {TilingMode::Tile, 1920, PixelFormat::A2R10G10B10, 1920, vk::Format::eA2B10G10R10UnormPack32},
        {TilingMode::Tile, 1920, PixelFormat::A2R10G10B10Bt2020Pq, 1920, vk::Format::eA2B10G10R10UnormPack32},
        {TilingMode::Tile, 1920, PixelFormat::A16R16G16B16Float, 1920, vk::Format::eR16G16B16A16Sfloat},
    }};
    for (const Case& c : cases) {
        BufferAttributeGroup group{};
        group.attrib = {c.format, c.tiling, 0, c.width, 1080, c.width, 0, 0, 0};
        const ImageInfo info{group, 0x200000};
        SCOPED_TRACE(c.width);
        ASSERT_TRUE(info.IsDescribable());
        EXPECT_EQ(info.pitch, c.pitch);
        EXPECT_EQ(info.pixel_format, c.host);
        EXPECT_EQ(info.size.width, c.width);
        EXPECT_EQ(info.guest_address, 0x200000u);
        // Only a lower bound, since tiling may also pad the height beyond 1080 rows.
        EXPECT_GE(info.guest_size, u64{c.pitch} * 1080 * info.num_bits / 8);
    }
    BufferAttributeGroup unknown{};
    // A pixel format value that has no translation must be refused, not stop the process.
    unknown.attrib = {static_cast<PixelFormat>(0x12345678), TilingMode::Tile, 0, 1920, 1080, 1920, 0, 0, 0};
    EXPECT_FALSE((ImageInfo{unknown, 0x200000}.IsDescribable()));
}

// A colour target has no width and height of its own in these registers, only a padded pitch and
// slice size. The hint supplies the visible extent, while the memory layout of a tiled target
// still follows the registers.
TEST(ImageInfo, ColourTargets) {
    AmdGpu::ColorBuffer buffer{};
    buffer.base_address = 0x1000;
    buffer.info.format.Assign(DataFormat::Format8_8_8_8);
    buffer.attrib.tile_mode_index.Assign(TileMode::Thin2DThin);
    // The registers count 8x8 tiles minus one: (159 + 1) x 8 gives a pitch of 1280, and (15359 +
    // 1) x 64 texels divided by 1280 gives 768 padded rows.
    buffer.pitch.tile_max.Assign(1280 / 8 - 1);
    buffer.slice.tile_max.Assign(1280 * 768 / 64 - 1);
    buffer.view.slice_max.Assign(1);

    AmdGpu::CbDbExtent hint{};
    hint.width = 1270;
    hint.height = 720;
    const ImageInfo tiled{buffer, hint};
    ASSERT_TRUE(tiled.IsDescribable());
    EXPECT_EQ(tiled.size.width, 1270u);
    EXPECT_EQ(tiled.size.height, 720u);
    EXPECT_EQ(tiled.pitch, 1280u);
    EXPECT_EQ(tiled.resources.layers, 2);
    EXPECT_EQ(tiled.guest_size, 2u * 1280 * 768 * 4); // from the slice register, not the hint
    // The fields are size, pitch, height and offset. The height is the padded 768, not the visible
    // 720, and the size includes both layers.
    EXPECT_EQ(tiled.mips_layout[0], (VideoCore::MipInfo{tiled.guest_size, 1280, 768, 0}));
    EXPECT_EQ(tiled.pixel_format, vk::Format::eR8G8B8A8Unorm);
    // The register holds the address in units of 256 bytes, so 0x1000 becomes 0x100000.
    EXPECT_EQ(tiled.guest_address, 0x100000u);

    AmdGpu::ColorBuffer linear = buffer;
    linear.attrib.tile_mode_index.Assign(TileMode::DisplayLinearAligned);
    const ImageInfo plain{linear, hint};
    EXPECT_FALSE(plain.props.is_tiled);
    // For a linear target the rows come from the hint, 720 instead of the 768 of the slice
    // register.
    EXPECT_EQ(plain.guest_size, 2u * VideoCore::ImageSizeLinearAligned(1280, 720, 32, 1).size);
    EXPECT_EQ(plain.mips_layout[0].height, 720);

    AmdGpu::ColorBuffer bad_mode = buffer;
    bad_mode.attrib.tile_mode_index.Assign(static_cast<TileMode>(29));
    EXPECT_FALSE((ImageInfo{bad_mode, hint}.IsDescribable()));
}

// Depth and stencil live in separate memory, with separate read and write addresses. The last
// constructor argument chooses between the two sets.
TEST(ImageInfo, DepthTargets) {
    AmdGpu::DepthBuffer buffer{};
    buffer.z_info.format.Assign(AmdGpu::ZFormat::Z16);
    buffer.z_info.tile_mode_index.Assign(static_cast<u32>(TileMode::Depth2DThin64));
    buffer.z_info.tile_surface_enable.Assign(1);
    buffer.stencil_info.format.Assign(AmdGpu::StencilFormat::Stencil8);
    // Four different bases, so that a mix-up of read with write or depth with stencil shows in the
    // addresses below.
    buffer.z_read_base = 0x1000;
    buffer.z_write_base = 0x2000;
    buffer.stencil_read_base = 0x3000;
    buffer.stencil_write_base = 0x4000;
    buffer.depth_size.pitch_tile_max.Assign(1024 / 8 - 1);
    buffer.depth_size.height_tile_max.Assign(512 / 8 - 1);
    // 1024 x 512 texels of 2 bytes: 1 MiB.
    buffer.depth_slice.tile_max.Assign(1024 * 512 / 64 - 1);

    AmdGpu::CbDbExtent none{};
    // An empty hint leaves the extent to the registers: 1024x512. The HTILE address is passed in
    // bytes and must come back unshifted, unlike the register bases.
    const ImageInfo read{buffer, 1, 0xABC00, none, false};
    ASSERT_TRUE(read.IsDescribable());
    EXPECT_EQ(read.guest_size, 1u << 20);
    // Stencil takes one byte per texel: 1024 x 512 = 512 KiB.
    EXPECT_EQ(read.stencil_size, 512u << 10);
    EXPECT_EQ(read.guest_address, 0x100000u);
    EXPECT_EQ(read.stencil_addr, 0x300000u);
    EXPECT_EQ(read.meta_info.htile_addr, 0xABC00u);
    EXPECT_EQ(read.pixel_format, vk::Format::eD16UnormS8Uint);
    EXPECT_TRUE(read.props.has_stencil);
    EXPECT_EQ(read.size.width, 1024u);
    EXPECT_EQ(read.mips_layout[0], (VideoCore::MipInfo{1u << 20, 1024, 512, 0}));

    AmdGpu::CbDbExtent hint{};
    hint.width = 1000;
    hint.height = 500;
    // The hint shrinks only the visible extent; three slices of 1 MiB keep their full size.
    const ImageInfo written{buffer, 3, 0xABC00, hint, true};
    EXPECT_EQ(written.guest_address, 0x200000u);
    EXPECT_EQ(written.stencil_addr, 0x400000u);
    EXPECT_EQ(written.size.width, 1000u);
    EXPECT_EQ(written.size.height, 500u);
    EXPECT_EQ(written.guest_size, 3u << 20); // still from the slice register

    // Without a depth format the target is refused, although its stencil format is still valid.
    AmdGpu::DepthBuffer no_z = buffer;
    no_z.z_info.format.Assign(AmdGpu::ZFormat::Invalid);
    EXPECT_FALSE((ImageInfo{no_z, 1, 0, none, false}.IsDescribable()));
    AmdGpu::DepthBuffer huge = buffer;
    huge.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
    huge.z_info.num_samples.Assign(3);
    // 2^22 tiles of 64 texels at 4 bytes are already 1 GiB for one slice, before samples are
    // counted; 2048 slices go far beyond a 32-bit size.
    huge.depth_slice.tile_max.Assign((1u << 22) - 1);
    EXPECT_FALSE((ImageInfo{huge, 2048, 0, none, false}.IsDescribable()));
}

} // namespace image_info_test
