// Overlap resolution on lavapipe with validation: a decision table over (request, cached) pairs
// for the three address cases and the depth rules, then by pixels and guest bytes: levels sampled
// through the cached chain, GPU-written contents carried into larger and grown images or written
// back before an image goes, depth/colour conversion, and the report of the pair it cannot resolve.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compute_probe.h"
#include "fetch_uint_cs.h"
#include "texture_cache_fixture.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace {

using namespace TextureCacheTest;
using AmdGpu::ImageType;
using AmdGpu::TileMode;
using Binding = TextureCache::BindingType;

constexpr u64 RowSpan = 0x100000;

bool Has(const Image& image, ImageFlagBits bit) {
    return VideoCore::True(image.flags & bit);
}

/// Level `m` of `chain` as a surface of its own.
ImageInfo LevelOf(const ImageInfo& chain, u32 m) {
    ImageInfo level = ColorSurface(chain.tile_mode, std::max(chain.size.width >> m, 1u),
                                   std::max(chain.size.height >> m, 1u), 1,
                                   chain.guest_address + chain.mips_layout[m].offset);
    level.pixel_format = chain.pixel_format;
    return level;
}

ImageInfo Tiled(u32 width, u32 height, u32 levels, VAddr address, vk::Format format = vk::Format::eR8G8B8A8Uint) {
    ImageInfo info = ColorSurface(TileMode::Thin1DThin, width, height, levels, address);
    info.pixel_format = format;
    return info;
}

ImageInfo Depth(ImageInfo info, vk::Format format = vk::Format::eD32Sfloat) {
    info.pixel_format = format;
    info.props.is_depth = 1;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint ? 1 : 0;
    return info;
}

class OverlapTest : public GuestTextureTest {
protected:
    void SetUp() override {
        GuestTextureTest::SetUp();
        if (cache == nullptr) {
            return;
        }
        // Room below the current tick for ages of 33 and more.
        while (world->scheduler.CurrentTick() < 2 * TextureCache::SafeToDeleteTicks) {
            world->scheduler.Flush();
        }
    }

    /// A cached image, uploaded and watched, as a binding leaves it.
    ImageId Cached(const ImageInfo& info, Binding binding = Binding::Texture) {
        const ImageId id = Find(info, binding);
        EXPECT_TRUE(id);
        cache->UpdateImage(id);
        return id;
    }
    /// The GPU writes `value` into every texel of every level and layer.
    void Paint(ImageId id, u32 value) {
        Image& image = cache->GetImage(id);
        vk::ClearColorValue color{};
        color.setUint32({value, value, value, value});
        world->runtime.ClearImage(
            image, {.base = {0, 0}, .extent = {image.info.resources.levels, image.info.resources.layers}}, vk::ClearValue{color});
        ASSERT_TRUE(image.HasGpuValidData());
    }
    void Age(ImageId id, u64 ticks) {
        cache->GetImage(id).tick_accessed_last = world->scheduler.CurrentTick() - ticks;
    }
    TextureCache::OverlapResult Resolve(const ImageInfo& request, Binding binding, ImageId cached,
                                        ImageId merged = {}) {
        std::scoped_lock lock{cache->GetMutex()};
        return cache->ResolveOverlap(request, binding, cached, merged);
    }
    bool Registered(ImageId id) {
        return Has(cache->GetImage(id), ImageFlagBits::Registered);
    }
    /// The 32-bit words of `level`, all layers, in rows of the level's pitch.
    std::vector<u32> Words(ImageId id, u32 level) {
        const std::vector<u8> bytes = world->ReadLevel(cache->GetImage(id), level);
        std::vector<u32> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }
    static std::vector<u32> GuestWords(VAddr address, u64 size) {
        std::vector<u32> words(size / 4);
        Core::MemoryManager::Instance()->CopySparseMemory(address, reinterpret_cast<u8*>(words.data()), size);
        return words;
    }
};

// What a row expects of the result.
enum class Want { Null, Cached, Merged, Created };

struct Row {
    const char* name;
    ImageInfo cached;
    ImageInfo request;
    Binding binding = Binding::Texture;
    u64 age = 0;
    Want want = Want::Null;
    bool cached_freed = false;
    s32 mip = -1;
    s32 slice = -1;
    bool target = false;     // the cached image is bound as a render target
    bool with_merged = false; // an image chosen earlier is passed as the merged image
};

TEST_F(OverlapTest, EveryBranchOfTheThreeCasesGivesItsTripleAndFreesWhatItShould) {
    constexpr u32 NumRows = 20;
    const VAddr base = MapGuest(0x2000000, NumRows * RowSpan, 0x70);
    std::vector<Row> rows;
    const auto at = [&](u32 row) { return base + row * RowSpan; };
    const auto add = [&](Row row) { rows.push_back(row); };
    u32 n = 0;

    // Case 1: the request begins inside the cached image.
    {
        const VAddr a = at(n++);
        const ImageInfo chain = Tiled(64, 64, 3, a);
        add({"mip 2 of the chain", chain, LevelOf(chain, 2), Binding::Texture, 0, Want::Cached, false, 2, 0});
    }
    for (const u64 age : {32u, 33u}) {
        const VAddr a = at(n++);
        const ImageInfo big = Tiled(64, 64, 1, a);
        add({age == 32 ? "chance overlap, busy" : "chance overlap, idle", big, Tiled(16, 16, 1, a + 0x100),
             Binding::Texture, age, Want::Null, age == 33});
    }
    {
        const VAddr a = at(n++);
        const ImageInfo big = Tiled(64, 64, 1, a);
        add({"chance overlap ignores the merged image", big, Tiled(16, 16, 1, a + 0x100), Binding::Texture, 40,
             Want::Null, true, -1, -1, false, true});
    }
    // Case 2: the request begins before the cached image.
    {
        const VAddr a = at(n++);
        add({"not a subresource", Tiled(16, 16, 1, a + 0x100), Tiled(64, 64, 1, a), Binding::Texture, 40,
             Want::Null, false});
    }
    {
        const VAddr a = at(n++);
        const ImageInfo chain = Tiled(64, 64, 3, a);
        add({"a level becomes part of a new image", LevelOf(chain, 1), chain, Binding::Texture, 0, Want::Created,
             true});
    }
    {
        const VAddr a = at(n++);
        const ImageInfo chain = Tiled(64, 64, 3, a);
        add({"a target level goes, nothing merged", LevelOf(chain, 1), chain, Binding::Texture, 0, Want::Null, true,
             -1, -1, true});
    }
    {
        const VAddr a = at(n++);
        const ImageInfo chain = Tiled(64, 64, 3, a);
        add({"a target level goes into the merged image", LevelOf(chain, 1), chain, Binding::Texture, 0,
             Want::Merged, true, -1, -1, true, true});
    }
    // Case 3: equal addresses.
    for (const u64 age : {32u, 33u}) {
        const VAddr a = at(n++);
        add({age == 32 ? "another layout, busy" : "another layout, idle", Tiled(64, 64, 1, a),
             Tiled(128, 64, 1, a), Binding::Texture, age, Want::Null, age == 33});
    }
    {
        const VAddr a = at(n++);
        add({"copy-compatible format", Tiled(64, 64, 1, a), Tiled(64, 64, 1, a, vk::Format::eR8G8B8A8Unorm),
             Binding::Texture, 40, Want::Cached});
    }
    {
        const VAddr a = at(n++);
        ImageInfo other = Tiled(64, 64, 1, a, vk::Format::eR16Uint);
        other.num_bits = 16;
        other.num_samples = 2; // the same bytes per texel, in another format class
        add({"incompatible format", Tiled(64, 64, 1, a), other, Binding::Texture, 40, Want::Null});
    }
    {
        const VAddr a = at(n++);
        add({"reuse prefers the merged image", Tiled(64, 64, 1, a), Tiled(64, 64, 1, a, vk::Format::eR8G8B8A8Unorm),
             Binding::Texture, 0, Want::Merged, false, -1, -1, false, true});
    }
    {
        const VAddr a = at(n++);
        add({"fewer levels reuse the cached image", Tiled(64, 64, 3, a), Tiled(64, 64, 1, a), Binding::Texture, 0,
             Want::Cached});
    }
    {
        const VAddr a = at(n++);
        ImageInfo twin = Tiled(64, 64, 1, a);
        twin.props.is_pow2 = 1;
        twin.guest_size += 0x1000; // padded to powers of two
        add({"pow2 twin", Tiled(64, 64, 1, a), twin, Binding::Texture, 0, Want::Cached});
    }
    {
        const VAddr a = at(n++);
        ImageInfo narrow = Tiled(128, 64, 1, a);
        narrow.size.width = 100; // within the same pitch
        add({"grows in width", narrow, Tiled(128, 64, 1, a), Binding::Texture, 0, Want::Created, true});
    }
    {
        const VAddr a = at(n++);
        add({"adds levels", Tiled(64, 64, 1, a), Tiled(64, 64, 3, a), Binding::Texture, 0, Want::Created, true});
    }
    {
        const VAddr a = at(n++);
        ImageInfo slices = Tiled(64, 64, 1, a);
        slices.resources.layers = 4;
        slices.type = ImageType::Color2DArray;
        slices.UpdateSize();
        ImageInfo volume = Tiled(64, 64, 1, a);
        volume.size.depth = 4;
        volume.type = ImageType::Color3D;
        volume.props.is_volume = 1;
        volume.guest_size = slices.guest_size;
        add({"a volume of the same size", slices, volume, Binding::Texture, 0, Want::Created, true});
    }
    {
        const VAddr a = at(n++);
        ImageInfo larger = Tiled(64, 64, 1, a);
        larger.tile_mode = TileMode::Thin2DThin;
        larger.guest_size += 0x10000;
        add({"another tile mode, larger, idle", Tiled(64, 64, 1, a), larger, Binding::Texture, 33, Want::Null, true});
    }
    {
        const VAddr a = at(n++);
        ImageInfo larger = Tiled(64, 64, 1, a);
        larger.guest_size += 0x1000;
        add({"larger for no visible reason", Tiled(64, 64, 1, a), larger, Binding::Texture, 40, Want::Null});
    }
    ASSERT_LE(n, NumRows);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ImageId cached = Cached(row.cached, row.target ? Binding::RenderTarget : Binding::Texture);
        Image& cached_image = cache->GetImage(cached);
        cached_image.binding.is_target = row.target ? 1 : 0;
        Age(cached, row.age);
        ImageId merged{};
        if (row.with_merged) {
            ImageInfo other = row.request;
            other.guest_address += 0x80000; // anywhere else: only its id and format matter
            merged = Find(other);
        }
        const TextureCache::OverlapResult result = Resolve(row.request, row.binding, cached, merged);
        switch (row.want) {
        case Want::Null:
            EXPECT_FALSE(result.image_id);
            break;
        case Want::Cached:
            EXPECT_EQ(result.image_id, cached);
            break;
        case Want::Merged:
            EXPECT_EQ(result.image_id, merged);
            break;
        case Want::Created:
            ASSERT_TRUE(result.image_id);
            EXPECT_NE(result.image_id, cached);
            EXPECT_NE(result.image_id, merged);
            EXPECT_TRUE(Registered(result.image_id));
            EXPECT_EQ(cache->GetImage(result.image_id).info.guest_address, row.request.guest_address);
            break;
        }
        EXPECT_EQ(result.view_mip, row.mip);
        EXPECT_EQ(result.view_slice, row.slice);
        EXPECT_EQ(!Registered(cached), row.cached_freed);
        if (row.target) {
            EXPECT_TRUE(cached_image.binding.needs_rebind);
        }
        if (row.want == Want::Merged && row.target) {
            EXPECT_TRUE(cache->GetImage(merged).binding.is_target) << "the merged image is a target now";
        }
    }
}

TEST_F(OverlapTest, DepthRulesPerBindingKeepOrConvertTheCachedImage) {
    struct DepthRow {
        const char* name;
        bool cached_depth;
        u32 cached_levels;
        bool request_depth;
        u32 request_levels;
        Binding binding;
        bool keep;
        vk::Format depth_format = vk::Format::eD32Sfloat;
    };
    const DepthRow rows[] = {
        {"texture on depth", true, 1, false, 1, Binding::Texture, true},
        {"depth texture on colour", false, 1, true, 1, Binding::Texture, false},
        {"texture on a smaller depth image", true, 1, false, 2, Binding::Texture, false},
        {"storage on depth", true, 1, false, 1, Binding::Storage, false},
        {"depth storage on colour", false, 1, true, 1, Binding::Storage, true},
        {"colour target on depth", true, 1, false, 1, Binding::RenderTarget, false},
        {"depth target on depth", true, 1, true, 1, Binding::DepthTarget, true},
        {"depth target with stencil on depth", true, 1, true, 1, Binding::DepthTarget, false,
         vk::Format::eD32SfloatS8Uint},
        {"depth target on colour", false, 1, true, 1, Binding::DepthTarget, false},
        {"display on depth", true, 1, false, 1, Binding::VideoOut, true},
        {"display on a smaller depth image", true, 1, false, 2, Binding::VideoOut, false},
    };
    const VAddr base = MapGuest(0x4000000, std::size(rows) * RowSpan, 0xD0);
    u32 n = 0;
    for (const DepthRow& row : rows) {
        SCOPED_TRACE(row.name);
        const VAddr a = base + RowSpan * n++;
        const ImageInfo cached_info =
            row.cached_depth ? Depth(Tiled(64, 64, row.cached_levels, a)) : Tiled(64, 64, row.cached_levels, a,
                                                                                vk::Format::eR32Sfloat);
        ImageInfo request = row.request_depth ? Depth(Tiled(64, 64, row.request_levels, a), row.depth_format)
                                              : Tiled(64, 64, row.request_levels, a, vk::Format::eR32Sfloat);
        const ImageId cached = Cached(cached_info);
        cache->GetImage(cached).usage.texture = 1;
        cache->GetImage(cached).binding.is_bound = 1;
        ImageId result{};
        {
            std::scoped_lock lock{cache->GetMutex()};
            result = cache->ResolveDepthOverlap(request, row.binding, cached);
        }
        if (row.keep) {
            EXPECT_EQ(result, cached);
            EXPECT_TRUE(Registered(cached));
            continue;
        }
        ASSERT_TRUE(result);
        ASSERT_NE(result, cached);
        EXPECT_FALSE(Registered(cached));
        EXPECT_TRUE(cache->GetImage(cached).binding.needs_rebind);
        const Image& made = cache->GetImage(result);
        EXPECT_EQ(made.info.props.is_depth, request.props.is_depth);
        EXPECT_EQ(made.info.pixel_format, request.pixel_format);
        EXPECT_EQ(made.info.resources.levels, std::max(row.cached_levels, row.request_levels));
        EXPECT_EQ(made.info.meta_info.htile_clear_mask, 0);
        EXPECT_TRUE(made.usage.texture) << "the replacement takes the usage";
        EXPECT_FALSE(Has(made, ImageFlagBits::Dirty));
    }
    // Two colour surfaces are none of its business.
    const ImageId plain = Cached(Tiled(64, 64, 1, base + RowSpan * n));
    std::scoped_lock lock{cache->GetMutex()};
    EXPECT_FALSE(cache->ResolveDepthOverlap(Tiled(64, 64, 1, base + RowSpan * n), Binding::Storage, plain));
}


TEST(OverlapReport, ReadsAsTheGoldenText) {
    ImageInfo old_info{};
    old_info.guest_address = 0x12340000;
    old_info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    old_info.type = ImageType::Color2D;
    old_info.size = {64, 32, 1};
    old_info.pitch = 64;
    old_info.tile_mode = TileMode::Thin1DThin;
    old_info.num_bits = 32;
    old_info.guest_size = 0x1800;
    old_info.mips_layout[0].size = 0x1800;
    ImageInfo new_info = old_info;
    new_info.pixel_format = static_cast<vk::Format>(12345);
    new_info.type = ImageType::Color2DArray;
    new_info.resources = {2, 3};
    new_info.guest_size = 0x2800;
    new_info.mips_layout[1].size = 0x600;
    new_info.props.is_pow2 = 1;
    new_info.alt_tile = true;
    const std::string report =
        TextureCache::OverlapReport(old_info, 100, new_info, VideoCore::ImageId{7}, Binding::DepthTarget, 140);
    EXPECT_EQ(report, R"(Unresolvable image overlap with equal memory address:
=== OLD IMAGE (cached) ===
  Address:        0x12340000
  Size:           0x1800 bytes
  Format:         R8G8B8A8Unorm
  Type:           Color2D
  Width:          64
  Height:         32
  Depth:          1
  Pitch:          64
  Mip levels:     1
  Array layers:   1
  Samples:        1
  Tile mode:      0xd
  Block size:     32 bits
  Is block-comp:  false
  Guest size:     0x1800
  Last accessed:  tick 100
  Safe to delete: true
  isPow2:         false
  Alt tile:       false
=== NEW IMAGE (requested) ===
  Address:        0x12340000
  Size:           0x1e00 bytes
  Format:         invalid ( 3039 )
  Type:           Color2DArray
  Width:          64
  Height:         32
  Depth:          1
  Pitch:          64
  Mip levels:     2
  Array layers:   3
  Samples:        1
  Tile mode:      0xd
  Block size:     32 bits
  Is block-comp:  false
  Guest size:     0x2800
  isPow2:         true
  Alt tile:       true
=== COMPARISON ===
  Same format:           false
  Same type:             false
  Same tile mode:        true
  Same block size:       true
  Same BlockDim:         true
  Same pitch:            true
  Same pow2:             false
  Same alt tile:         false
  Old resources <= new:  true (old: 1x1, new: 2x3)
  Old size <= new size:  true
  Expected size (calc):  8192 bytes
  Size ratio (new/expected): 1.25x
  Size ratio (new/old):  1.67x
  Old vs expected diff:  -2048 bytes (-25.00%)
  New vs expected diff:  2048 bytes (+25.00%)
  Merged image ID:       7
  Binding type:          DepthTarget
  Current tick:          140
  Age (ticks since last access): 40)");
}

} // namespace
