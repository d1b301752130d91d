// The texture cache's collector with an injected clock and thresholds: the threshold formulas, the
// LRU order and budgets of calm, pressured and aggressive sweeps, write-back before eviction, the
// images reclaiming never takes, the sampler cache and its collector.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "texture_cache_fixture.h"

namespace texture_cache_gc_test {

using namespace TextureCacheTest;
using AmdGpu::TileMode;
using Thresholds = TextureCache::Thresholds;
using Settings = TextureCache::GcSettings;

// Drives the texture cache's collector with a hand-moved clock and chosen thresholds, so that age
// and memory pressure are inputs of the test. The threshold and settings tests call static
// functions with plain numbers. The collector tests share the cache of the whole binary: they
// register images, let them age while the thresholds are out of reach, lower the thresholds for
// one run and then check which images are still registered. The sampler test uses the same cache
// but not the collector.
constexpr s64 GiB = s64{1} << 30;
// As a threshold this cannot be exceeded by a u64 amount; as a byte count for reclaiming it asks
// for everything that may be taken.
constexpr u64 Never = ~u64{0};

TEST(TextureCacheThresholds, FollowTheDeviceBudget) {
    struct Case {
        std::optional<s64> budget;
        s64 percent;
        Thresholds expected;
    };
    // The expected values repeat the integer arithmetic exactly, because they are compared for
    // equality. For 4 GiB, (budget / 100) * 60 gives 2576980320, while multiplying first would
    // give 2576980377. The 10 percent row shows the other side of the maximum: 0.4 GiB is below
    // 1.6 GiB, so the pressure value stays at 1.6 GiB. For 16 GiB, 60 percent is 9.6 GiB and does
    // not raise 11.2 GiB.
    const Case cases[] = {
        // Without the budget query: fixed values.
        {std::nullopt, 60, {0, 0x60000000, 0xC0000000}},
        // 4 GiB: pressure min(4 - 2.4, 3) = 1.6 GiB raised to 60 % of it (2.4 GiB); critical
        // min(4 - 0.8, 3.5) = 3.2 GiB; no trigger below 8 GiB.
        {4 * GiB, 60, {0, static_cast<u64>((4 * GiB / 100) * 60), static_cast<u64>(4 * GiB - (4 * GiB) / 5)}},
        {4 * GiB, 10, {0, static_cast<u64>(4 * GiB - (6 * 4 * GiB) / 10), static_cast<u64>(4 * GiB - (4 * GiB) / 5)}},
        // 16 GiB: M = 8 GiB; pressure min(16 - 4.8, 15) GiB, critical min(16 - 1.6, 15.5) GiB,
        // trigger (16 - 8) / 2 = 4 GiB.
        {16 * GiB, 60, {static_cast<u64>(4 * GiB), static_cast<u64>(16 * GiB - (6 * 8 * GiB) / 10),
                        static_cast<u64>(16 * GiB - (8 * GiB) / 5)}},
        // 512 MiB: the small-budget floors of 256 and 512 MiB.
        {GiB / 2, 10, {0, static_cast<u64>(GiB / 4), static_cast<u64>(GiB / 2)}},
    };
    for (const Case& c : cases) {
        const Thresholds t = TextureCache::MemoryThresholds(c.budget, c.percent);
        // The budget labels a failure; -1 stands for the row without a budget.
        EXPECT_EQ(t.trigger, c.expected.trigger) << c.budget.value_or(-1);
        EXPECT_EQ(t.pressure, c.expected.pressure) << c.budget.value_or(-1);
        EXPECT_EQ(t.critical, c.expected.critical) << c.budget.value_or(-1);
    }
    // Sampler counts near 2^32 do not wrap.
    const Thresholds samplers = TextureCache::SamplerThresholds(0xFFFFFFFFull);
    // 3 * 0xFFFFFFFF is 12884901885, which needs more than 32 bits, so the product has to be
    // formed in 64 bits before the division.
    EXPECT_EQ(samplers.trigger, 3 * 0xFFFFFFFFull / 4);
    EXPECT_EQ(samplers.critical, 15 * 0xFFFFFFFFull / 16);
    // Pressure is 7/8 of the limit, between the 3/4 of the trigger and the 15/16 of the critical
    // value: 3000, 3500 and 3750 for 4000 samplers.
    EXPECT_EQ(TextureCache::SamplerThresholds(4000).pressure, 3500u);
}

TEST(TextureCacheThresholds, SettingsAreClamped) {
    // The arguments are, in order, pressure percent, budget in MiB, idle seconds, idle seconds
    // under pressure and the write-back switch; a null pointer means not set. Numbers outside the
    // range are pulled to its nearest end, 10 or 75 here, whereas text that is no number gives the
    // default of 60.
    EXPECT_EQ(Settings::Parse("5", nullptr, nullptr, nullptr, nullptr).pressure_percent, 10);
    EXPECT_EQ(Settings::Parse("90", nullptr, nullptr, nullptr, nullptr).pressure_percent, 75);
    EXPECT_EQ(Settings::Parse("x", nullptr, nullptr, nullptr, nullptr).pressure_percent, 60);
    EXPECT_EQ(Settings::Parse(nullptr, nullptr, "0", nullptr, nullptr).idle_seconds, 1u);
    EXPECT_EQ(Settings::Parse(nullptr, nullptr, "100", "100", nullptr).idle_seconds, 63u);
    EXPECT_EQ(Settings::Parse(nullptr, nullptr, nullptr, "100", nullptr).pressure_idle_seconds, 63u);
    EXPECT_EQ(Settings::Parse(nullptr, "512", nullptr, nullptr, nullptr).budget_mb, 512u);
    EXPECT_FALSE(Settings::Parse(nullptr, nullptr, nullptr, nullptr, nullptr).budget_mb);
    EXPECT_TRUE(Settings::Parse(nullptr, nullptr, nullptr, nullptr, "1").write_back_tiled);
    // Only "1" is shown to switch this on; other text such as "yes" leaves it off.
    EXPECT_FALSE(Settings::Parse(nullptr, nullptr, nullptr, nullptr, "yes").write_back_tiled);
    const Settings defaults = Settings::Parse(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(defaults.idle_seconds, 20u);
    EXPECT_EQ(defaults.pressure_idle_seconds, 5u);
}

// Puts the shared cache under a simulated clock for one test and restores it afterwards. Tests
// begin with unreachable thresholds and lower them only for the runs they want to observe.
class CollectorTest : public GuestTextureTest {
protected:
    void SetUp() override {
        GuestTextureTest::SetUp();
        // The base leaves cache null when the test is skipped, and TearDown() makes the same
        // check.
        if (cache == nullptr) {
            return;
        }
        saved_environment = cache->environment;
        saved_settings = cache->gc_settings;
        saved_thresholds = cache->memory_thresholds;
        // The lambda captures this fixture, but the cache outlives it. TearDown() must therefore
        // put the old environment back, or later tests would call into a destroyed object.
        cache->environment.now = [this] { return now; };
        cache->environment.memory_query = false;
        Quiet();
        Run(200); // past the first collector runs, whose limits are still zero
    }
    void TearDown() override {
        if (cache != nullptr) {
            // Restored before the base teardown, which still works on the cache.
            cache->environment = saved_environment;
            cache->gc_settings = saved_settings;
            cache->memory_thresholds = saved_thresholds;
        }
        GuestTextureTest::TearDown();
    }

    /// Thresholds no collection reaches.
    void Quiet() {
        cache->memory_thresholds = {Never, Never, Never};
    }
    /// Collector runs, one per simulated second.
    void Run(u32 runs) {
        for (u32 i = 0; i < runs; ++i) {
            // The clock moves before the run, so after Run(n) an untouched image is n seconds and
            // n runs older, and limits in either unit can be reached with the same call.
            now += std::chrono::seconds{1};
            cache->RunGarbageCollector();
        }
    }
    /// An image that only keeps books (no host image), registered now.
    ImageId Bookkeeping(VAddr address) {
        ImageInfo info{};
        info.guest_address = address;
        info.guest_size = 0x1000;
        info.pixel_format = vk::Format::eUndefined;
        // Inserted and registered directly, without FindImage, so no lookup or upload takes part.
        const ImageId id = cache->InsertImage(info);
        cache->RegisterImage(id);
        return id;
    }
    bool Registered(ImageId id) {
        // Evicted ids are looked up as well; the cleared Registered flag is how these tests
        // recognise an eviction.
        return VideoCore::True(cache->GetImage(id).flags & ImageFlagBits::Registered);
    }

    std::chrono::steady_clock::time_point now{std::chrono::hours{1000}};
    TextureCache::Environment saved_environment;
    Settings saved_settings;
    Thresholds saved_thresholds{};
};

TEST_F(CollectorTest, SweepsEvictInLruOrderWithinTheirBudgets) {
    const VAddr window = Window + 0x50000000;
    std::vector<ImageId> ids;
    for (u32 i = 0; i < 40; ++i) {
        ids.push_back(Bookkeeping(window + i * 0x1000));
    }
    // Used again later: the two first images move to the end of the LRU order.
    Run(1);
    cache->TouchImage(cache->GetImage(ids[0]));
    cache->TouchImage(cache->GetImage(ids[1]));
    // The expected LRU order is ids 2 to 39 followed by 0 and 1. Later checks index this vector,
    // not ids.
    std::vector<ImageId> order(ids.begin() + 2, ids.end());
    order.push_back(ids[0]);
    order.push_back(ids[1]);

    // Calm: nothing used within the last 16 runs or the idle time goes.
    cache->gc_settings.idle_seconds = 5;
    cache->memory_thresholds = {0, Never, Never};
    // With the run before the touches, most images are now 16 runs old and still stay, although
    // the 5 idle seconds are long over. One more run makes them old enough.
    Run(15);
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [&](ImageId id) { return Registered(id); }));
    Run(1);
    const auto evicted = [&] {
        return static_cast<size_t>(std::count_if(ids.begin(), ids.end(), [&](ImageId id) { return !Registered(id); }));
    };
    ASSERT_EQ(evicted(), 10u) << "a calm sweep evicts 10";
    for (size_t i = 0; i < order.size(); ++i) {
        // Positions 0 to 9 are ids 2 to 11; the touched ids 0 and 1 must survive although they
        // were registered first.
        EXPECT_EQ(Registered(order[i]), i >= 10) << "the least recently used first: " << i;
    }

    // Pressured: 20 a run, once they are 80 runs old.
    cache->memory_thresholds = {0, 0, Never};
    Run(1);
    EXPECT_EQ(evicted(), 10u) << "not old enough under pressure";
    // Ageing happens with the thresholds out of reach. Otherwise sweeps would start as soon as the
    // images were old enough, and more than one budget would be spent before the check.
    Quiet();
    Run(80);
    cache->memory_thresholds = {0, 0, Never};
    Run(1);
    ASSERT_EQ(evicted(), 30u);
    for (size_t i = 0; i < order.size(); ++i) {
        // 10 calm and 20 pressured evictions leave the last ten positions: ids 32 to 39, then 0
        // and 1.
        EXPECT_EQ(Registered(order[i]), i >= 30) << i;
    }
    Quiet();
}

TEST_F(CollectorTest, CriticalUseAddsAggressiveSweepsThatDropOldUnwritableImages) {
    const VAddr window = Window + 0x58000000;
    std::vector<ImageId> ids;
    for (u32 i = 0; i < 120; ++i) {
        ids.push_back(Bookkeeping(window + i * 0x1000));
    }
    // A multisampled image only the GPU wrote cannot be written back.
    ImageInfo ms = GcnReference::MakeSurface({TileMode::Thin2DThin, 32, 64, 64, 1, 1, 1, 4});
    ms.pixel_format = vk::Format::eR8G8B8A8Unorm;
    ms.guest_address = window + 0x100000;
    const ImageId unwritable = Find(ms, TextureCache::BindingType::RenderTarget);
    // Assigned, not added, so that exactly these two flags remain whatever Find() had set.
    cache->GetImage(unwritable).flags = ImageFlagBits::Registered | ImageFlagBits::GpuModified;
    // Touching it last places it behind the 120 bookkeeping images in LRU order, so the sweeps
    // meet it after them.
    cache->TouchImage(cache->GetImage(unwritable));

    Run(170);
    cache->memory_thresholds = {0, 0, 0};
    Run(1);
    // 20 pressured, then two aggressive sweeps of 40; the unwritable image, touched last, was
    // kept while it was not a minute old.
    const auto evicted = std::count_if(ids.begin(), ids.end(), [&](ImageId id) { return !Registered(id); });
    EXPECT_EQ(evicted, 100);
    for (u32 i = 0; i < ids.size(); ++i) {
        // The sweeps continue one LRU order, so the survivors are the 20 registered last.
        EXPECT_EQ(Registered(ids[i]), i >= 100) << i;
    }
    Quiet();
    // Of the images made here, 20 bookkeeping ones and the multisampled one are left. That is 21,
    // fewer than the 100 one critical run just took, so this time the budgets do not end before
    // it.
    Run(40); // older than a minute now
    cache->memory_thresholds = {0, 0, 0};
    Run(1);
    EXPECT_FALSE(Registered(unwritable)) << "dropped once a minute old";
    Quiet();
}

TEST_F(CollectorTest, GpuWrittenImagesAreWrittenBackKeptOrDroppedByTheirKind) {
    const VAddr base = MapGuest(0x3000000, 0x100000, 0x99);
    const auto gpu_written = [&](const ImageInfo& info) {
        const ImageId id = Find(info, TextureCache::BindingType::RenderTarget);
        // Uploads the guest pattern first and sets the flag by hand afterwards. The image then
        // counts as GPU-written while its contents are known, so a write-back can be checked
        // without drawing.
        cache->UpdateImage(id);
        cache->GetImage(id).flags |= ImageFlagBits::GpuModified;
        return id;
    };
    const ImageInfo linear_info = LinearSurface(64, 64, 1, base);
    const ImageInfo tiled_info = ColorSurface(TileMode::Thin2DThin, 128, 64, 1, base + 0x40000);
    const ImageInfo stale_info = LinearSurface(64, 64, 1, base + 0x80000);
    const ImageId linear = gpu_written(linear_info);
    const ImageId tiled = gpu_written(tiled_info);
    const ImageId stale = gpu_written(stale_info);
    world->Settle();
    // The pattern's first word is 0 ^ 0x99, so this is 0x99. Guest memory is zeroed next, so the
    // value can return only from the image.
    const u32 linear_word = *reinterpret_cast<const u32*>(base);
    Core::MemoryManager* const memory = Core::MemoryManager::Instance();
    const u32 zero = 0;
    memory->TryWriteBacking(base, &zero, 4);
    // A GPU buffer write over the third image, then new bytes there: its contents are stale.
    cache->MarkAsMaybeGpuDirty(stale_info.guest_address, stale_info.guest_size);
    const u32 newer = 0x4E57;
    memory->TryWriteBacking(stale_info.guest_address, &newer, 4);

    Run(100);
    cache->memory_thresholds = {0, 0, Never};
    Run(1);
    EXPECT_FALSE(Registered(linear)) << "a linear GPU-written image is written back and evicted";
    // Nothing is settled between the run and this read, so the write-back has to be finished when
    // RunGarbageCollector() returns.
    EXPECT_EQ(*reinterpret_cast<const u32*>(base), linear_word);
    EXPECT_TRUE(Registered(tiled)) << "a tiled one is kept for a minute";
    EXPECT_FALSE(Registered(stale));
    // Had the old image been written back, its pattern would have replaced the newer word.
    EXPECT_EQ(*reinterpret_cast<const u32*>(stale_info.guest_address), newer) << "evicted without write-back";

    Quiet();
    Run(100);
    // The only setting changed for the second round; the thresholds are the same as in the first.
    cache->gc_settings.write_back_tiled = true;
    cache->memory_thresholds = {0, 0, Never};
    Run(1);
    EXPECT_FALSE(Registered(tiled)) << "unless tiled images are written back too";
    Quiet();
}

TEST_F(CollectorTest, ReclaimingTakesOnlyCleanIdleUnboundImagesOutsideTheRange) {
    const VAddr window = Window + 0x60000000;
    // Each surface holds 64 * 64 * 4 = 0x4000 bytes and the starts are 0x10000 apart, so a range
    // of 0x1000 touches a single image.
    const auto image = [&](u32 index) { return Find(LinearSurface(64, 64, 1, window + index * 0x10000)); };
    const ImageId idle = image(0);
    const ImageId bound = image(1);
    const ImageId proxy = image(2);
    const ImageId display = image(3);
    const ImageId inside = image(4);
    const ImageId gpu = image(5);
    // From here each image but the first and the one inside the range gets one property that must
    // protect it from being reclaimed.
    cache->GetImage(bound).binding.is_bound = 1;
    cache->GetImage(proxy).scene_proxy = true;
    cache->GetImage(display).usage.vo_surface = 1;
    cache->GetImage(gpu).flags = ImageFlagBits::Registered | ImageFlagBits::GpuModified;
    {
        // ReclaimMemoryFor() is called with the cache's mutex held by the caller. The lock ends
        // with the block, before the collector runs.
        std::scoped_lock lock{cache->GetMutex()};
        EXPECT_EQ(cache->ReclaimMemoryFor(window, 0x1000, Never), 0u) << "nothing is idle yet";
    }
    // The thresholds are still out of reach, so these runs only age the images and evict nothing
    // themselves.
    Run(5);
    u64 freed = 0;
    {
        std::scoped_lock lock{cache->GetMutex()};
        // The range now covers the image at index 4. It is as old and clean as the first one, so
        // only its address can save it.
        freed = cache->ReclaimMemoryFor(window + 4 * 0x10000, 0x1000, Never);
    }
    EXPECT_GT(freed, 0u);
    EXPECT_FALSE(Registered(idle));
    for (const ImageId kept : {bound, proxy, display, inside, gpu}) {
        EXPECT_TRUE(Registered(kept));
    }
    // The mark was set by hand, so it is also cleared by hand before the teardown unmaps the
    // window of the shared cache.
    cache->GetImage(bound).binding.is_bound = 0;
}

TEST_F(GuestTextureTest, SamplersAreSharedUnlessTheirCustomBorderColourDiffers) {
    const VAddr table = MapGuest(0x4000000, 0x10000, 0);
    AmdGpu::BorderColorBuffer first{};
    // The table address is stored in units of 256 bytes, hence the shift; both tables are aligned
    // to that.
    first.base_addr.Assign(table >> 8);
    AmdGpu::BorderColorBuffer second{};
    second.base_addr.Assign((table + 0x1000) >> 8);
    AmdGpu::Sampler plain{};
    const vk::Sampler a = cache->GetSampler(plain, first, false);
    EXPECT_EQ(cache->GetSampler(plain, second, false), a) << "the table is not part of a plain sampler";
    // The third and fourth arguments are part of a sampler's identity: changing either one alone
    // gives another handle.
    EXPECT_NE(cache->GetSampler(plain, first, true), a);
    EXPECT_NE(cache->GetSampler(plain, first, false, 1.0f), a);

    AmdGpu::Sampler custom{};
    custom.border_color_type.Assign(AmdGpu::BorderColor::Custom);
    custom.border_color_ptr.Assign(1);
    const float red[4] = {1, 0, 0, 1};
    // Entries are four floats, 16 bytes, so pointer 1 selects the bytes at table + 16.
    Core::MemoryManager::Instance()->TryWriteBacking(table + 16, red, 16);
    const vk::Sampler red_sampler = cache->GetSampler(custom, first, false);
    EXPECT_EQ(cache->GetSampler(custom, first, false), red_sampler);
    const float green[4] = {0, 1, 0, 1};
    Core::MemoryManager::Instance()->TryWriteBacking(table + 16, green, 16);
    // Sampler, table address and arguments are unchanged and only the bytes in the table differ.
    // The colour must therefore be read again on each request and compared by value, not by its
    // address.
    EXPECT_NE(cache->GetSampler(custom, first, false), red_sampler) << "a changed colour is a new sampler";
}

} // namespace texture_cache_gc_test
