// Overlap resolution on lavapipe with validation: a decision table over (request, cached) pairs
// for the three address cases and the depth rules, then by pixels and guest bytes: levels sampled
// through the cached chain, GPU-written contents carried into larger and grown images or written
// back before an image goes, depth/colour conversion, and the report of the pair it cannot resolve.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compute_probe.h"
#include "fetch_uint_cs.h"
#include "gcn_layout_reference.h"
#include "guest_thread.h"
#include "texture_cache_fixture.h"

namespace texture_cache_overlap_test {

using namespace TextureCacheTest;
using AmdGpu::ImageType;
using AmdGpu::TileMode;
using Binding = TextureCache::BindingType;

// Each table row gets 1 MiB of guest addresses to itself. The largest surface in the tables is far
// smaller than half of that, so images of neighbouring rows cannot overlap and affect each other's
// result.
constexpr u64 RowSpan = 0x100000;

bool Has(const Image& image, ImageFlagBits bit) {
    return VideoCore::True(image.flags & bit);
}

/// Level `m` of `chain` as a surface of its own.
ImageInfo LevelOf(const ImageInfo& chain, u32 m, std::optional<vk::Format> format = {}) {
    // A shift can reach zero for a narrow chain, so both sides are held at 1 or more. For a 64x64
    // chain, level 2 becomes a 16x16 surface with one level, placed at the chain's address plus
    // the offset of that level.
    ImageInfo level = ColorSurface(chain.tile_mode, std::max(chain.size.width >> m, 1u),
                                   std::max(chain.size.height >> m, 1u), 1,
                                   chain.guest_address + chain.mips_layout[m].offset);
    // Without an explicit format the level takes the chain's, so the two descriptions differ in
    // extent and address and not in format.
    level.pixel_format = format.value_or(chain.pixel_format);
    return level;
}

// The format is set after ColorSurface has laid the surface out, so pitch, sizes and bits per
// texel do not follow it. A caller that wants a format of another texel size has to set `num_bits`
// as well, as the incompatible format row does.
ImageInfo Tiled(u32 width, u32 height, u32 levels, VAddr address, vk::Format format = vk::Format::eR8G8B8A8Uint) {
    ImageInfo info = ColorSurface(TileMode::Thin1DThin, width, height, levels, address);
    info.pixel_format = format;
    return info;
}

// Works on a copy, so the colour description passed in stays usable for the same address. Pitch,
// tiling and size are kept, which makes the depth and the colour request two readings of the same
// guest bytes.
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
            // The loop ends because flushing moves the tick on. Ages are subtracted from an
            // unsigned tick: at tick 5 an age of 40 would wrap round to a huge last access instead
            // of an old one.
            world->scheduler.Flush();
        }
    }

    /// A cached image, uploaded and watched, as a binding leaves it.
    ImageId Cached(const ImageInfo& info, Binding binding = Binding::Texture) {
        const ImageId id = Find(info, binding);
        // A fatal gtest assertion can be used only in functions returning void, so a failed lookup
        // is recorded here and the helper still goes on to return the id.
        EXPECT_TRUE(id);
        cache->UpdateImage(id);
        return id;
    }
    /// The GPU writes the word `value` into every texel of every level and layer.
    void Paint(ImageId id, u32 value) {
        Image& image = cache->GetImage(id);
        vk::ClearColorValue color{};
        // The word is split so that red gets the lowest byte, which makes the texel read back as
        // the same little-endian word. 0xABCD0001 is cleared as red 0x01, green 0x00, blue 0xCD
        // and alpha 0xAB.
        if (image.info.pixel_format == vk::Format::eR8G8B8A8Uint) {
            color.setUint32({value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF, value >> 24});
        } else {
            // A one-component 32-bit format takes the first value as its raw bits. For R32Sfloat
            // the caller therefore passes the bit pattern of a float, for example 0x3E800000 for
            // 0.25.
            color.setUint32({value, value, value, value});
        }
        const VideoCore::SubresourceRange whole{.base = {0, 0},
                                                .extent = {image.info.resources.levels, image.info.resources.layers}};
        world->runtime.ClearImage(image, whole, vk::ClearValue{color});
        // The tests below depend on the image now counting as newer than guest memory. In this
        // helper a failed assertion ends Paint and not the test that called it.
        ASSERT_TRUE(image.HasGpuValidData());
    }
    // Makes an image old by moving its last access back, without advancing the scheduler. `ticks`
    // must not exceed the current tick, which SetUp arranges for the ages used here. Call it after
    // painting or uploading, so that the tick set here is the last one written.
    void Age(ImageId id, u64 ticks) {
        cache->GetImage(id).tick_accessed_last = world->scheduler.CurrentTick() - ticks;
    }
    // Asks for one decision about one chosen pair, past the lookup that Find would do. This is how
    // a test can pass in a merged image of its own. The cache mutex is held for the call.
    TextureCache::OverlapResult Resolve(const ImageInfo& request, Binding binding, ImageId cached,
                                        ImageId merged = {}) {
        std::scoped_lock lock{cache->GetMutex()};
        return cache->ResolveOverlap(request, binding, cached, merged);
    }
    // Also asked about images that have just been dropped, so the answer comes from the flag in
    // the slot and not from whether the id still resolves.
    bool Registered(ImageId id) {
        return Has(cache->GetImage(id), ImageFlagBits::Registered);
    }
    /// The 32-bit words of `level`, all layers, in rows of the level's pitch.
    std::vector<u32> Words(ImageId id, u32 level) {
        const std::vector<u8> bytes = world->ReadLevel(cache->GetImage(id), level);
        std::vector<u32> words(bytes.size() / 4);
        // Copying avoids reading the byte buffer through a `u32` pointer. The size is taken from
        // the word count, so a tail shorter than four bytes would be left out and not overrun the
        // vector.
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }
    // Returns the guest bytes as they lie in memory, still tiled. That is enough where a whole
    // surface holds one value, since tiling then changes nothing; use GuestLevel where the
    // position of a texel matters.
    static std::vector<u32> GuestWords(VAddr address, u64 size) {
        std::vector<u32> words(size / 4);
        Core::MemoryManager::Instance()->CopySparseMemory(address, reinterpret_cast<u8*>(words.data()), size);
        return words;
    }
    /// Level `m` (all layers) of the guest bytes of `info`, detiled by the CPU reference.
    static std::vector<u32> GuestLevel(const ImageInfo& info, u32 m) {
        // The whole chain is fetched and detiled in one go, because the reference works from a
        // description of the full surface. The wanted level is then cut out of the linear copy at
        // its own offset.
        std::vector<u8> tiled(info.guest_size);
        Core::MemoryManager::Instance()->CopySparseMemory(info.guest_address, tiled.data(), tiled.size());
        std::vector<u8> linear(info.guest_size);
        GcnReference::Detile(GcnReference::Describe(info), tiled, linear);
        const VideoCore::MipInfo& mip = info.mips_layout[m];
        std::vector<u32> words(mip.size / 4);
        std::memcpy(words.data(), linear.data() + mip.offset, mip.size);
        return words;
    }
    /// Whether the words of rows [0, height) and columns [x0, x1) of each layer are `value`
    /// (null: equal to `expected`).
    static ::testing::AssertionResult Region(const std::vector<u32>& words, u32 pitch, u32 height, u32 x0, u32 x1,
                                             const std::vector<u32>* expected, u32 value = 0) {
        // `height` is the number of rows in one layer, so it must match the layout of `words`.
        // With pitch 128 and columns [100, 128), word 130 is column 2 and is skipped, while word
        // 230 is column 102 and is compared. An empty column range or an empty `words` succeeds,
        // as nothing is compared.
        const u64 layer_words = u64{pitch} * height;
        for (u64 i = 0; i < words.size(); ++i) {
            const u64 x = i % pitch;
            if (x < x0 || x >= x1 || (i % layer_words) / pitch >= height) {
                continue;
            }
            // `expected` is indexed like `words`, so it needs the same pitch and layers and at
            // least as many words.
            const u32 want = expected != nullptr ? (*expected)[i] : value;
            if (words[i] != want) {
                return ::testing::AssertionFailure() << "word " << i << " is " << words[i] << ", not " << want;
            }
        }
        return ::testing::AssertionSuccess();
    }
};

// What a row expects of the result.
enum class Want { Null, Cached, Merged, Created };

// One decision: the image already cached, the request that meets it, the state of the cached image
// at that moment, and the expected result. The defaults describe a texture request on a freshly
// used, unbound image that survives and yields nothing.
struct Row {
    const char* name;
    ImageInfo cached;
    ImageInfo request;
    Binding binding = Binding::Texture;
    u64 age = 0;
    Want want = Want::Null;
    // Checked in both directions: a row that leaves this false fails if the cached image is
    // dropped.
    bool cached_freed = false;
    // A level and slice of -1 mean that the result names no subresource of the cached image. They
    // are compared for each row, so a stray level in any other kind of result fails too.
    s32 mip = -1;
    s32 slice = -1;
    bool target = false;     // the cached image is bound as a render target
    bool with_merged = false; // an image chosen earlier is passed as the merged image
};

// The rows are first collected as plain descriptions and then run in one loop, each on its own
// address span. Images left by earlier rows stay in the cache, which is harmless as long as no two
// rows share a span.
TEST_F(OverlapTest, EveryBranchOfTheThreeCasesGivesItsTripleAndFreesWhatItShould) {
    // Sizes the guest mapping. The rows below use all 20 spans, so a new row needs a higher number
    // here.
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
        // The request starts exactly where level 2 starts and has its 16x16 extent, so it can be
        // served by a view of the cached chain: level 2, slice 0, with nothing created or freed.
        add({"mip 2 of the chain", chain, LevelOf(chain, 2), Binding::Texture, 0, Want::Cached, false, 2, 0});
    }
    for (const u64 age : {32u, 33u}) {
        const VAddr a = at(n++);
        const ImageInfo big = Tiled(64, 64, 1, a);
        // A 16x16 surface 0x100 bytes into a single-level 64x64 image is no level of it, so
        // neither age gives an image. Age decides only whether the old image goes: 32 ticks keeps
        // it and 33 drops it, which pins the limit from both sides.
        add({age == 32 ? "chance overlap, busy" : "chance overlap, idle", big, Tiled(16, 16, 1, a + 0x100),
             Binding::Texture, age, Want::Null, age == 33});
    }
    {
        const VAddr a = at(n++);
        const ImageInfo big = Tiled(64, 64, 1, a);
        // Same pair as above, but with a merged image passed in. The result must still be null and
        // not hand that image back.
        add({"chance overlap ignores the merged image", big, Tiled(16, 16, 1, a + 0x100), Binding::Texture, 40,
             Want::Null, true, -1, -1, false, true});
    }
    // Case 2: the request begins before the cached image.
    {
        const VAddr a = at(n++);
        // The cached image lies inside the request without being one of its levels. Unlike in case
        // 1, an age of 40 does not get it dropped.
        add({"not a subresource", Tiled(16, 16, 1, a + 0x100), Tiled(64, 64, 1, a), Binding::Texture, 40,
             Want::Null, false});
    }
    {
        const VAddr a = at(n++);
        const ImageInfo chain = Tiled(64, 64, 3, a);
        // The cached 32x32 image is level 1 of the requested chain. A new image for the whole
        // chain takes it in, and the small one is then released.
        add({"a level becomes part of a new image", LevelOf(chain, 1), chain, Binding::Texture, 0, Want::Created,
             true});
    }
    {
        const VAddr a = at(n++);
        const ImageInfo chain = Tiled(64, 64, 3, a);
        // The same pair with the cached level bound as a render target: no new image is made for
        // it here, and the level is still released. The next row differs only in having a merged
        // image, which then becomes the result.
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
        // Both surfaces start at the same address, but widths 64 and 128 place the rows
        // differently, so the old contents are of no use to the request. As in case 1, the age
        // decides whether the old image is dropped.
        add({age == 32 ? "another layout, busy" : "another layout, idle", Tiled(64, 64, 1, a),
             Tiled(128, 64, 1, a), Binding::Texture, age, Want::Null, age == 33});
    }
    {
        const VAddr a = at(n++);
        // Age 40 is past the limit for dropping, yet the image stays, because a compatible request
        // reuses it whatever its age.
        add({"copy-compatible format", Tiled(64, 64, 1, a), Tiled(64, 64, 1, a, vk::Format::eR8G8B8A8Unorm),
             Binding::Texture, 40, Want::Cached});
    }
    {
        const VAddr a = at(n++);
        // 16 bits times 2 samples is 32 bits per texel, the same as 32 bits times 1 sample. The
        // size therefore does not tell the two apart, and the format has to. The cached image
        // stays in place even at age 40.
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
        // The flag is what explains the extra 0x1000 bytes. The last row of the table adds the
        // same amount without the flag and gets no image.
        twin.props.is_pow2 = 1;
        twin.guest_size += 0x1000; // padded to powers of two
        add({"pow2 twin", Tiled(64, 64, 1, a), twin, Binding::Texture, 0, Want::Cached});
    }
    {
        const VAddr a = at(n++);
        // Laid out at width 128 first and narrowed afterwards, so the pitch stays that of the wide
        // surface. The request then adds columns to the same rows instead of changing the layout.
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
        // Four array layers against four depth slices. The volume copies the array's size instead
        // of computing its own, so the two are equal in bytes by construction and differ in type
        // alone.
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
        // Dimensions and format stay the same; the tile mode and the size change. The old image is
        // past the age limit, so it is dropped, and no image comes back.
        ImageInfo larger = Tiled(64, 64, 1, a);
        larger.tile_mode = TileMode::Thin2DThin;
        larger.guest_size += 0x10000;
        add({"another tile mode, larger, idle", Tiled(64, 64, 1, a), larger, Binding::Texture, 33, Want::Null, true});
    }
    {
        const VAddr a = at(n++);
        // Nothing but the byte count differs, so no rule explains the growth. The result is null
        // and the cached image is kept although it is old enough to go.
        ImageInfo larger = Tiled(64, 64, 1, a);
        larger.guest_size += 0x1000;
        add({"larger for no visible reason", Tiled(64, 64, 1, a), larger, Binding::Texture, 40, Want::Null});
    }
    // Up to here addresses have only been computed. The check comes before the loop so that no row
    // can touch guest memory beyond the mapping.
    ASSERT_LE(n, NumRows);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ImageId cached = Cached(row.cached, row.target ? Binding::RenderTarget : Binding::Texture);
        // This reference is read again after the resolve, which may have inserted images and
        // dropped this one, so it relies on slots staying where they are.
        Image& cached_image = cache->GetImage(cached);
        cached_image.binding.is_target = row.target ? 1 : 0;
        Age(cached, row.age);
        ImageId merged{};
        if (row.with_merged) {
            ImageInfo other = row.request;
            // Half a span further on, the merged image is clear of both surfaces of its own row
            // and still inside the row's span.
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
            // Fatal, because the checks that follow look the image up by this id.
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
            // Both target rows lose their cached image while it is bound, so whoever holds the
            // binding has to be told to look the image up again.
            EXPECT_TRUE(cached_image.binding.needs_rebind);
        }
        if (row.want == Want::Merged && row.target) {
            EXPECT_TRUE(cache->GetImage(merged).binding.is_target) << "the merged image is a target now";
        }
    }
}

// Each row sets a 32-bit float colour or depth image against a request at the same address. It
// expects either the cached image back, untouched, or a replacement that matches the request and
// has taken over the state of the old one.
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
    // Read the table by binding. A texture or display request keeps a depth image that has enough
    // levels. Storage keeps a colour image even when the request says depth. A depth target keeps
    // a depth image of the same format, so asking for stencil forces a replacement.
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
        // Both marks are set by hand so that their fate can be seen: a replacement has to inherit
        // the usage, and the replaced image, being bound, has to ask for a rebind.
        cache->GetImage(cached).usage.texture = 1;
        cache->GetImage(cached).binding.is_bound = 1;
        ImageId result{};
        {
            // The lock covers the resolve alone and is given back before the checks go through the
            // cache again.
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
        // The replacement must hold whichever side has more levels: one cached level and two
        // requested ones give an image with two.
        EXPECT_EQ(made.info.resources.levels, std::max(row.cached_levels, row.request_levels));
        EXPECT_EQ(made.info.meta_info.htile_clear_mask, 0);
        EXPECT_TRUE(made.usage.texture) << "the replacement takes the usage";
        // The replacement must not be left waiting for an upload from guest memory, which would
        // put guest bytes over what was carried in.
        EXPECT_FALSE(Has(made, ImageFlagBits::Dirty));
    }
    // Two colour surfaces are none of its business.
    const ImageId plain = Cached(Tiled(64, 64, 1, base + RowSpan * n));
    std::scoped_lock lock{cache->GetMutex()};
    EXPECT_FALSE(cache->ResolveDepthOverlap(Tiled(64, 64, 1, base + RowSpan * n), Binding::Storage, plain));
}


// Compares the full text, so that a change of wording, order or number format shows. The report is
// built from its arguments alone, which is why this test needs neither the fixture nor a cache.
TEST(OverlapReport, ReadsAsTheGoldenText) {
    ImageInfo old_info{};
    old_info.guest_address = 0x12340000;
    old_info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    old_info.type = ImageType::Color2D;
    old_info.size = {64, 32, 1};
    old_info.pitch = 64;
    old_info.tile_mode = TileMode::Thin1DThin;
    old_info.num_bits = 32;
    // Set below the 64 * 32 * 4 = 8192 bytes that the dimensions give, so that the report has a
    // negative difference to print: 6144 - 8192 = -2048, or -25%.
    old_info.guest_size = 0x1800;
    old_info.mips_layout[0].size = 0x1800;
    ImageInfo new_info = old_info;
    // No format has this number, so the report falls back to printing it in hexadecimal: 12345 is
    // 0x3039.
    new_info.pixel_format = static_cast<vk::Format>(12345);
    new_info.type = ImageType::Color2DArray;
    new_info.resources = {2, 3};
    new_info.guest_size = 0x2800;
    // The "Size" line adds up the levels, 0x1800 + 0x600 = 0x1e00, while "Guest size" prints the
    // 0x2800 set above. Different values show which field each line reads. The ratios use the
    // guest size: 10240 / 8192 = 1.25 and 10240 / 6144 = 1.67.
    new_info.mips_layout[1].size = 0x600;
    new_info.props.is_pow2 = 1;
    new_info.alt_tile = true;
    // Last access at tick 100 and current tick 140 give the age of 40 on the last line.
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

TEST_F(OverlapTest, AMipRequestIsServedAndSampledFromTheCachedChain) {
    const VAddr base = MapGuest(0x6000000, RowSpan, 0x11);
    const ImageInfo chain = Tiled(64, 64, 3, base);
    const ImageId cached = Cached(chain);
    Image& image = cache->GetImage(cached);
    for (u32 m = 0; m < 3; ++m) {
        vk::ClearColorValue color{};
        // Each level gets its own value, 100, 101 or 102, so the number sampled later tells which
        // level was really read.
        color.setUint32({100 + m, 100 + m, 100 + m, 100 + m});
        world->runtime.ClearImage(image, {.base = {static_cast<u16>(m), 0}, .extent = {1, 1}}, vk::ClearValue{color});
    }

    const ImageInfo level2 = LevelOf(chain, 2);
    TextureCache::ImageDesc desc{.info = level2};
    desc.view_info.format = level2.pixel_format;
    // The lookup returns the chain and also writes the level it found into the view range of
    // `desc`. The view made further down is built from that same descriptor.
    EXPECT_EQ(cache->FindImage(desc), cached);
    EXPECT_EQ(desc.view_info.range.base.level, 2);
    EXPECT_EQ(desc.view_info.range.base.layer, 0);
    // A fresh descriptor, so the level found in it must come from the second lookup and cannot be
    // left over from the first.
    TextureCache::ImageDesc again{.info = level2};
    again.view_info.format = level2.pixel_format;
    EXPECT_EQ(cache->FindImage(again), cached);
    EXPECT_EQ(again.view_info.range.base.level, 2) << "the memo keeps the level";

    const VideoCore::ImageView& view = cache->FindTexture(cached, desc, nullptr, false);
    // The clears went through the runtime, while the probe runs a command buffer of its own, so
    // they are settled before it samples the image.
    world->Settle();
    const vk::Sampler sampler = cache->GetSampler(AmdGpu::Sampler{}, AmdGpu::BorderColorBuffer{}, false);
    ImageTest::ComputeProbe probe{world->instance, fetch_uint_cs};
    const auto bytes = probe.Run(
        [&](vk::CommandBuffer cmdbuf) {
            VideoCore::Barriers barriers;
            // The image tracks its own layout, so it is asked for the barriers that lead from the
            // current state to a compute shader read, and these are recorded ahead of the probe's
            // dispatch.
            image.GetBarriers(barriers, vk::ImageLayout::eShaderReadOnlyOptimal,
                              vk::AccessFlagBits2::eShaderSampledRead, vk::PipelineStageFlagBits2::eComputeShader, {});
            cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = static_cast<u32>(barriers.size()),
                                     .pImageMemoryBarriers = barriers.data()});
        },
        *view.image_view, vk::ImageLayout::eShaderReadOnlyOptimal, sampler, 16 * 16);
    for (u32 i = 0; i < 16; ++i) {
        u32 value = 0;
        // The probe returns 16 bytes per texel, one word per component. The first word is red,
        // which is 102 if level 2 was sampled.
        std::memcpy(&value, bytes.data() + i * 16, 4);
        EXPECT_EQ(value, 102u) << "texel " << i;
    }
}

// Runs the same growth twice, on separate spans. Either way level 1 must end up with the GPU's
// value and the other levels with the guest bytes. What differs is the route: a plain texture is
// copied on the GPU, while a render target goes through guest memory.
TEST_F(OverlapTest, ALargerRequestTakesInAGpuWrittenLaterLevel) {
    const VAddr base = MapGuest(0x6200000, 2 * RowSpan, 0x22);
    for (const bool target : {false, true}) {
        SCOPED_TRACE(target ? "a render target, written back" : "a texture, copied");
        const ImageInfo chain = Tiled(64, 64, 3, base + (target ? RowSpan : 0));
        const ImageInfo level1 = LevelOf(chain, 1);
        const ImageId cached = Cached(level1, target ? Binding::RenderTarget : Binding::Texture);
        cache->GetImage(cached).binding.is_target = target ? 1 : 0;
        Paint(cached, 0xABCD0001);

        const ImageId larger = Find(chain);
        ASSERT_NE(larger, cached);
        EXPECT_FALSE(Registered(cached));
        // The upload must fill levels 0 and 2 from guest memory without undoing level 1, so all
        // three are read only after it has run.
        cache->UpdateImage(larger);
        const std::vector<u32> level0 = GuestLevel(chain, 0);
        EXPECT_TRUE(Region(Words(larger, 0), 64, 64, 0, 64, &level0)) << "level 0 holds the guest bytes";
        const std::vector<u32> level2 = GuestLevel(chain, 2);
        EXPECT_TRUE(Region(Words(larger, 2), chain.mips_layout[2].pitch, 16, 0, 16, &level2));
        EXPECT_TRUE(Region(Words(larger, 1), chain.mips_layout[1].pitch, 32, 0, 32, nullptr, 0xABCD0001))
            << "level 1 holds what the GPU wrote";
        if (target) {
            EXPECT_TRUE(cache->GetImage(cached).binding.needs_rebind);
            EXPECT_TRUE(Region(GuestLevel(chain, 1), chain.mips_layout[1].pitch, 32, 0, 32, nullptr, 0xABCD0001))
                << "written back to guest memory";
        } else {
            // The copied value has not been written to guest memory, so the larger image must
            // still count as holding data that the GPU alone has.
            EXPECT_TRUE(cache->GetImage(larger).HasGpuValidData());
        }
    }
}

TEST_F(OverlapTest, ALevelTheGuestRewroteAfterTheGpuKeepsTheGuestBytes) {
    const VAddr base = MapGuest(0x6280000, RowSpan / 2, 0x29);
    const ImageInfo chain = Tiled(64, 64, 3, base);
    const ImageInfo level1 = LevelOf(chain, 1);
    const ImageId cached = Cached(level1);
    Paint(cached, 0xABCD0004);
    // The GPU's write is settled first, so that the guest write below is clearly the later of the
    // two.
    world->Settle();
    // The store runs on a guest thread so that it is noticed as a write to a watched page, which
    // the next assertion confirms. `volatile` keeps the compiler from removing a store whose
    // result is not read here.
    KqTest::OnGuestThread([&] { *reinterpret_cast<volatile u32*>(level1.guest_address + 0x40) = 0x600DF00D; });
    ASSERT_TRUE(Has(cache->GetImage(cached), ImageFlagBits::CpuDirty));

    const ImageId larger = Find(chain);
    ASSERT_NE(larger, cached);
    cache->UpdateImage(larger);
    const std::vector<u32> guest = GuestLevel(chain, 1);
    EXPECT_TRUE(Region(Words(larger, 1), chain.mips_layout[1].pitch, 32, 0, 32, &guest))
        << "the stale GPU contents are not copied over the newer guest bytes";
    // Nothing was carried over from the GPU, so the larger image holds plain guest bytes and must
    // not claim otherwise.
    EXPECT_FALSE(cache->GetImage(larger).HasGpuValidData());
}

TEST_F(OverlapTest, ATargetLevelGoesIntoTheImageChosenBeforeIt) {
    const VAddr base = MapGuest(0x6300000, RowSpan, 0x2A);
    const ImageInfo chain = Tiled(64, 64, 3, base);
    const ImageId cached = Cached(LevelOf(chain, 1), Binding::RenderTarget);
    cache->GetImage(cached).binding.is_target = 1;
    Paint(cached, 0xABCD0003);
    ImageId merged{};
    {
        std::scoped_lock lock{cache->GetMutex()};
        // Built by hand because Find would resolve the overlap itself and drop the cached level
        // before the test could pass both images in. The refresh fills the image with guest bytes
        // first, and the painted level is then brought in on top of them.
        merged = cache->InsertImage(chain);
        cache->RegisterImage(merged);
        cache->RefreshImage(cache->GetImage(merged));
    }
    EXPECT_EQ(Resolve(chain, Binding::Texture, cached, merged).image_id, merged);
    EXPECT_FALSE(Registered(cached));
    EXPECT_TRUE(Region(Words(merged, 1), chain.mips_layout[1].pitch, 32, 0, 32, nullptr, 0xABCD0003));
    const std::vector<u32> level0 = GuestLevel(chain, 0);
    EXPECT_TRUE(Region(Words(merged, 0), 64, 64, 0, 64, &level0));
    // The merged image takes over the role of the target it absorbed.
    EXPECT_TRUE(cache->GetImage(merged).binding.is_target);
}

// Covers the two ways to grow at an equal address, more layers and more columns. The part the GPU
// wrote must survive, and the part that is new must come from guest memory.
TEST_F(OverlapTest, AGrowingRequestCarriesGpuContentsIntoItsReplacement) {
    const VAddr base = MapGuest(0x6400000, 2 * RowSpan, 0x33);
    ImageInfo one_layer = Tiled(64, 64, 1, base);
    ImageInfo two_layers = one_layer;
    two_layers.resources.layers = 2;
    // The layer count alone does not change the byte sizes, so they are computed again for two
    // layers.
    two_layers.UpdateSize();
    ImageInfo narrow = Tiled(128, 64, 1, base + RowSpan);
    narrow.size.width = 100;
    const ImageInfo wide = Tiled(128, 64, 1, base + RowSpan);
    struct Growth {
        const char* name;
        ImageInfo from;
        ImageInfo to;
        // Number of columns in the first layer that the old image covered: all 64 of 64 when
        // layers are added, and 100 of 128 when the surface gets wider.
        u32 painted_columns;
    };
    const Growth growths[] = {{"more layers", one_layer, two_layers, 64}, {"wider", narrow, wide, 100}};
    for (const Growth& growth : growths) {
        SCOPED_TRACE(growth.name);
        const ImageId cached = Cached(growth.from);
        cache->GetImage(cached).binding.is_bound = 1;
        cache->GetImage(cached).usage.storage = 1;
        Paint(cached, 0x5EED0002);
        // No UpdateImage follows, so the contents read below are what the lookup alone has put
        // into the replacement.
        const ImageId grown = Find(growth.to);
        ASSERT_NE(grown, cached);
        EXPECT_FALSE(Registered(cached));
        EXPECT_TRUE(cache->GetImage(cached).binding.needs_rebind);
        const Image& image = cache->GetImage(grown);
        EXPECT_TRUE(image.HasGpuValidData()) << "GpuModified and clean";
        EXPECT_TRUE(image.usage.storage);

        const std::vector<u32> words = Words(grown, 0);
        const std::vector<u32> guest = GuestLevel(growth.to, 0);
        const u32 pitch = growth.to.mips_layout[0].pitch;
        const u64 layer_words = u64{pitch} * 64;
        // The first layer is checked by itself, because a second layer, where there is one, was
        // not painted.
        const std::vector<u32> first(words.begin(), words.begin() + layer_words);
        EXPECT_TRUE(Region(first, pitch, 64, 0, growth.painted_columns, nullptr, 0x5EED0002));
        // When the surface widens, this checks columns 100 to 127 against the guest bytes. When
        // layers are added the range is 64 to 64, so it compares nothing and the second layer is
        // checked below instead.
        EXPECT_TRUE(Region(words, pitch, 64, growth.painted_columns, growth.to.size.width, &guest));
        if (growth.to.resources.layers == 2) {
            const std::vector<u32> second(words.begin() + layer_words, words.end());
            const std::vector<u32> guest_second(guest.begin() + layer_words, guest.end());
            EXPECT_TRUE(Region(second, pitch, 64, 0, 64, &guest_second)) << "the new layer holds the guest bytes";
        }
    }
}

// Both directions on one address: a depth target forces the colour image to be replaced, and a
// later colour texture request then gets the depth image back instead of converting it again.
TEST_F(OverlapTest, ADepthTargetOverColourIsConvertedAndATextureOnDepthKeepsIt) {
    const VAddr base = MapGuest(0x6600000, RowSpan, 0x44);
    const ImageInfo colour = Tiled(64, 64, 1, base, vk::Format::eR32Sfloat);
    const ImageId cached = Cached(colour, Binding::RenderTarget);
    Paint(cached, std::bit_cast<u32>(0.25f));

    const ImageId depth = Find(Depth(colour), Binding::DepthTarget);
    ASSERT_NE(depth, cached);
    EXPECT_FALSE(Registered(cached));
    EXPECT_TRUE(cache->GetImage(depth).info.props.is_depth);
    // Compared as raw bits, so the conversion has to preserve 0.25 exactly and not just
    // approximately.
    EXPECT_TRUE(Region(Words(depth, 0), 64, 64, 0, 64, nullptr, std::bit_cast<u32>(0.25f)))
        << "the colour became depth";

    EXPECT_EQ(Find(colour, Binding::Texture), depth) << "a texture reads the depth image";
    EXPECT_TRUE(Registered(depth));
}

TEST_F(OverlapTest, GpuWrittenImagesDroppedAsStaleAreWrittenBackFirst) {
    const VAddr base = MapGuest(0x6800000, 3 * RowSpan, 0x55);
    // A chance overlap, and an equal-address surface of another layout.
    const ImageInfo chance = Tiled(64, 64, 1, base);
    const ImageInfo other_layout = Tiled(64, 64, 1, base + RowSpan);
    const std::pair<ImageInfo, ImageInfo> pairs[] = {
        {chance, Tiled(16, 16, 1, base + 0x100)},
        {other_layout, Tiled(128, 64, 1, base + RowSpan)},
    };
    for (const auto& [old_info, request] : pairs) {
        const ImageId cached = Cached(old_info);
        Paint(cached, 0x0DDBA11);
        // Aged after painting, so that the image is idle enough to be dropped while it still holds
        // contents that guest memory lacks.
        Age(cached, TextureCache::SafeToDeleteTicks);
        const ImageId found = Find(request);
        EXPECT_NE(found, cached);
        EXPECT_FALSE(Registered(cached));
        // The whole surface was painted with one value, so the raw tiled words can be compared
        // without detiling them.
        EXPECT_TRUE(Region(GuestWords(old_info.guest_address, old_info.guest_size), 64, 64, 0, 64, nullptr,
                           0x0DDBA11))
            << "written back before it went";
    }

    // A multisampled image cannot be written back: it goes, reported once for its surface.
    ImageInfo ms = GcnReference::MakeSurface({TileMode::Thin1DThin, 32, 64, 64, 1, 1, 1, 2});
    ms.pixel_format = vk::Format::eR8G8B8A8Uint;
    ms.guest_address = base + 2 * RowSpan;
    testing::internal::CaptureStderr();
    // The same surface is cached and dropped twice while the request moves from offset 0x100 to
    // 0x200. The second drop must not add a second report.
    for (int round = 0; round < 2; ++round) {
        const ImageId cached = Cached(ms, Binding::RenderTarget);
        Paint(cached, 7);
        Age(cached, TextureCache::SafeToDeleteTicks);
        EXPECT_NE(Find(Tiled(16, 16, 1, ms.guest_address + 0x100 * (round + 1))), cached);
        EXPECT_FALSE(Registered(cached));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    size_t reports = 0;
    // Each search starts one character past the previous hit, so the loop counts every occurrence
    // and ends when none is left.
    for (size_t at = log.find("dropped for an overlapping surface"); at != std::string::npos;
         at = log.find("dropped for an overlapping surface", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 1u) << log;
}

TEST_F(OverlapTest, AnUnresolvableOverlapIsReportedOnceAndTheRequestGetsItsOwnImage) {
    const VAddr base = MapGuest(0x6C00000, RowSpan, 0x66);
    const ImageInfo info = Tiled(64, 64, 1, base);
    ImageInfo larger = info;
    larger.guest_size += 0x1000;
    const ImageId cached = Cached(info);
    // Captured from before the lookup, as the lookup is expected to print the report.
    testing::internal::CaptureStderr();
    const ImageId own = Find(larger);
    // Meets the same pair a second time, now with another binding. The answer is still null, and
    // the captured text shows that this second meeting adds no report.
    EXPECT_FALSE(Resolve(larger, Binding::Storage, cached).image_id);
    const std::string log = testing::internal::GetCapturedStderr();
    // The lookup still has to give the request an image of its own, with the old one left
    // registered beside it at the same address.
    ASSERT_TRUE(own);
    EXPECT_NE(own, cached);
    EXPECT_TRUE(Registered(cached));
    const std::string_view title = "Unresolvable image overlap with equal memory address:";
    const size_t first = log.find(title);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(title, first + 1), std::string::npos) << "once per address and tile mode";
    EXPECT_NE(log.find("Age (ticks since last access): "), std::string::npos);
}

// The request lies exactly on level 2 of the chain, but the chain is turned down for its format.
// The level found on the way must not stay in the descriptor, or the view would ask the
// single-level image for level 2.
TEST_F(OverlapTest, ARejectedImageLeavesTheRequestItsOwnViewRange) {
    const VAddr base = MapGuest(0x6E00000, RowSpan, 0x77);
    const ImageInfo chain = Tiled(64, 64, 3, base);
    const ImageId cached = Cached(chain);
    const ImageInfo level2 = LevelOf(chain, 2, vk::Format::eR8G8B8A8Unorm);
    // The first round has to make the image, and the second finds it already cached. Both paths
    // must leave the view range at level 0 and layer 0.
    for (int round = 0; round < 2; ++round) {
        TextureCache::ImageDesc desc{.info = level2};
        desc.view_info.format = level2.pixel_format;
        const ImageId id = cache->FindImage(desc, true);
        EXPECT_NE(id, cached) << "another format, asked for exactly";
        EXPECT_EQ(desc.view_info.range.base.level, 0) << "round " << round;
        EXPECT_EQ(desc.view_info.range.base.layer, 0) << "round " << round;
    }
}

} // namespace texture_cache_overlap_test
