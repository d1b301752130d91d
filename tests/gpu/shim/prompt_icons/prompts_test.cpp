// The button-prompt replacement over guest memory of the runtime's memory manager, with the
// rasterizer on lavapipe registered with it: the module is called as the texture cache (uploads),
// the window loop (input, Apply) and the runtime services (Configure, glyphs) call it, with
// synthetic textures of the game's sizes whose hashes replace the game's.
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "guest_thread.h"
#include "rasterizer_fixture.h"
#include "shim/core/memory.h"
#include "shader_recompiler/resource.h"
#include "shim/dellmast_prompt_icons.h"
#include "shim/dellmast_prompts.h"
#include "shim/dellmast_settings.h"
#include "video_core/texture_cache/texture_cache.h"

namespace prompts_test {

using namespace RasterizerTest;
namespace Icons = KqPromptIcons;
using KqPrompts::Device;
using Bytes = std::vector<u8>;

// Upload recognition compares XXH3 64-bit hashes with the default seed. The tests compute theirs
// the same way, so a synthetic texture can take the slot of a game texture in the hash table.
u64 Hash(const Bytes& b) {
    return XXH3_64bits(b.data(), b.size());
}

// The standard fixes the output sequence of mt19937, so one size and seed give the same bytes on
// every run. Tests pass different seeds to keep their textures, and so their hashes, apart.
Bytes Random(size_t size, u32 seed) {
    std::mt19937 rng{seed};
    Bytes out(size);
    for (u8& v : out) {
        v = static_cast<u8>(rng());
    }
    return out;
}

// Reads guest memory directly through its address, so the whole range must be mapped. The result
// is a copy, which later writes to the guest do not change.
Bytes At(VAddr address, size_t size) {
    const u8* p = reinterpret_cast<const u8*>(address);
    return {p, p + size};
}

// Writes all three settings on every call, so leaving out `xbox` or `playstation` puts that look
// back to 0. Nothing else is notified: Apply compares the wanted device and look with the shown
// ones when it next runs.
void SetPrompts(int prompts, int xbox = 0, int playstation = 0) {
    KqSettings::Values& v = KqSettings::Get();
    v.button_prompts = prompts;
    v.xbox_buttons = xbox;
    v.playstation_buttons = playstation;
}

/// The twenty key-binding texts, as the input service hands them over.
std::vector<const char*> Bindings() {
    // The position in this list is the icon's number, so `Bindings()[Icons::L2]` is the text drawn
    // for L2. The last text is null on purpose, to check that it reads as empty. Callers get their
    // own vector and may replace single texts.
    static const std::array<const char*, 20> texts{"space", "q", "lctrl+lshift+f5", "v", "w a s d", "s", "a d",
                                                   "w", "w s", "up down left right", "escape", "e", "r", "b",
                                                   "mouse", "f", "tab", "enter", "leftbutton", nullptr};
    return {texts.begin(), texts.end()};
}

/// The icon bytes the keyboard art gives for `text`.
Bytes KeyboardIcon(const char* text) {
    // Goes through the same split, draw and encode steps that the keyboard look is made of, so the
    // result can be compared byte for byte with what Apply leaves in guest memory.
    return Icons::Encode(Icons::Draw(Icons::SplitInputs(text != nullptr ? text : "")));
}

// The prompt module keeps its entries, hashes and device in global state, so the fixture resets
// that state both before and after each test. It gives every test 4 MiB of guest memory at `base`,
// in which the tests place their textures at fixed offsets, and a working folder of its own for
// the trace files.
class PromptsFixture : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        // KQ_PROMPT_TRACE is on for this program: its files go to a folder of this test.
        saved_dir = std::filesystem::current_path();
        // The process id keeps test programs running at the same time out of each other's folder.
        // A test that is skipped returns before this point and leaves `work_dir` empty.
        work_dir = ::testing::TempDir() + "kq_prompts_" + std::to_string(getpid());
        std::filesystem::create_directories(work_dir);
        std::filesystem::current_path(work_dir);
        base = MapGuest(0, 4 * MiB, 0x9E37);
        Build();
        KqPrompts::Reset();
        // Starts from the game's own table, so a test replaces only the slots it needs. After
        // changing a slot a test must call SetHashes again before the upload that should match it.
        hashes = KqPrompts::GameHashes();
        KqPrompts::SetHashes(hashes);
        SetPrompts(KqSettings::PromptsAuto);
    }
    // Also runs after a skipped SetUp, hence the check of `work_dir`. The module gets the game's
    // hashes and the Auto setting back, because tests outside this fixture share it. The working
    // folder is left before it is removed.
    void TearDown() override {
        KqPrompts::Reset();
        KqPrompts::SetHashes(KqPrompts::GameHashes());
        SetPrompts(KqSettings::PromptsAuto);
        RasterizerFixture::TearDown();
        if (!work_dir.empty()) {
            std::filesystem::current_path(saved_dir);
            std::filesystem::remove_all(work_dir);
        }
    }

    /// Puts `bytes` at `address` (nothing watches it yet) and returns their hash.
    static u64 Place(VAddr address, const Bytes& bytes) {
        std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
        return Hash(bytes);
    }

    /// A synthetic 32x32 icon texture standing for `icon`.
    u64 PlaceIcon(VAddr address, Icons::Icon icon, u32 seed) {
        // Each icon has one slot, so placing the same icon a second time with another seed makes
        // the hash of the first texture unknown.
        hashes.icons[icon] = Place(address, Random(Icons::Bytes, seed));
        KqPrompts::SetHashes(hashes);
        return hashes.icons[icon];
    }

    static void UploadIcon(VAddr address) {
        // The arguments are address, byte size, width, height, mip levels and bits per element. A
        // BC7 element is a 4x4 block of 128 bits, so 32x32 pixels are 8 * 8 blocks of 16 bytes, or
        // 1024 bytes.
        KqPrompts::OnUpload(address, Icons::Bytes, 32, 32, 1, 128);
    }

    /// The guest's bytes of an atlas region (its 56 blocks in region order).
    static Bytes Region(VAddr atlas, int sprite) {
        // Blocks that are neighbours in the picture are scattered in tiled memory, so each one is
        // fetched by its own offset. Areas are in pixels and blocks are 4 pixels wide, hence the
        // divisions. The row-by-row order matters because the hash covers the joined bytes: 56
        // blocks give 896 bytes.
        Bytes out;
        const Icons::Area& a = Icons::HudAreas[sprite];
        for (int by = a.y / 4; by < (a.y + a.h) / 4; ++by) {
            for (int bx = a.x / 4; bx < (a.x + a.w) / 4; ++bx) {
                const Bytes block = At(atlas + Icons::TiledBlockOffset(bx, by, 1024), 16);
                out.insert(out.end(), block.begin(), block.end());
            }
        }
        return out;
    }

    VAddr base = 0;
    // The test's working copy of the hash table; the module works with what was last passed to
    // SetHashes.
    KqPrompts::Hashes hashes{};
    std::filesystem::path saved_dir;
    // Empty as long as SetUp has not created the folder, which tells TearDown whether there is
    // anything to leave and remove.
    std::string work_dir;
};

size_t Count(const std::vector<KqPrompts::EntryInfo>& entries, auto&& pred) {
    return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), pred));
}

// Each part adds to the entries of the one before, so the final count covers all three kinds of
// texture and would show an entry added by mistake in any step.
TEST_F(PromptsFixture, IconsAtlasRegionsAndTorquenTexturesAreRecognisedByTheirHashes) {
    const VAddr icon_at = base;
    PlaceIcon(icon_at, Icons::L2, 1);
    UploadIcon(icon_at);
    UploadIcon(icon_at + 0x400); // another 32x32 texture: not a prompt
    auto entries = KqPrompts::Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].base, icon_at);
    EXPECT_EQ(entries[0].icon, Icons::L2);
    UploadIcon(icon_at);
    EXPECT_EQ(KqPrompts::Entries().size(), 1u) << "the same bytes again change nothing";

    // The atlas: only its first region's hash decides whether it is inspected again.
    const VAddr atlas = base + MiB;
    // Only the first region has a matching hash at this point, so the upload adds one entry. The
    // atlas has one byte per pixel in BC7, which makes its size 1024 * 512.
    hashes.hud[0] = Hash(Region(atlas, 0));
    KqPrompts::SetHashes(hashes);
    KqPrompts::OnUpload(atlas, 1024 * 512, 1024, 512, 1, 128);
    entries = KqPrompts::Entries();
    EXPECT_EQ(Count(entries, [&](const auto& e) { return e.base == atlas; }), 1u);
    // Regions 1 and 2 would match from here on, but the first region still has the hash seen at
    // the last upload, so the module stops there and the count stays at 1.
    hashes.hud[1] = Hash(Region(atlas, 1));
    hashes.hud[2] = Hash(Region(atlas, 2));
    KqPrompts::SetHashes(hashes);
    KqPrompts::OnUpload(atlas, 1024 * 512, 1024, 512, 1, 128);
    EXPECT_EQ(Count(KqPrompts::Entries(), [&](const auto& e) { return e.base == atlas; }), 1u)
        << "the same first region: not inspected again";
    // A changed first region makes all three be compared again.
    const Icons::Area& a = Icons::HudAreas[0];
    // One flipped byte in the region's first block is enough to change its hash. The new hash is
    // stored before the upload, so region 0 is still recognised, and the checks below want exactly
    // one entry per sprite: the old one for region 0 must not remain beside a new one.
    reinterpret_cast<u8*>(atlas + Icons::TiledBlockOffset(a.x / 4, a.y / 4, 1024))[0] ^= 0xFF;
    hashes.hud[0] = Hash(Region(atlas, 0));
    KqPrompts::SetHashes(hashes);
    KqPrompts::OnUpload(atlas, 1024 * 512, 1024, 512, 1, 128);
    entries = KqPrompts::Entries();
    for (int sprite = 0; sprite < 3; ++sprite) {
        EXPECT_EQ(Count(entries, [&](const auto& e) { return e.base == atlas && e.sprite == sprite; }), 1u)
            << sprite;
    }

    // A Torquen texture known at its address is not added again.
    const VAddr tq_at = base + 3 * MiB;
    const u32 tq_bytes = Icons::TqBytes(Icons::TqCross);
    hashes.tq[Icons::TqCross] = Place(tq_at, Random(tq_bytes, 3));
    KqPrompts::SetHashes(hashes);
    KqPrompts::OnUpload(tq_at, tq_bytes, 48, 48, 1, 128);
    KqPrompts::OnUpload(tq_at, tq_bytes, 48, 48, 1, 128);
    EXPECT_EQ(Count(KqPrompts::Entries(), [&](const auto& e) { return e.base == tq_at && e.tq == Icons::TqCross; }),
              1u);
    // The first call has the known bytes but two mip levels, the second has one level but other
    // bytes. The total of five is one icon, three atlas regions and one Torquen texture, so
    // neither call added anything.
    KqPrompts::OnUpload(tq_at, tq_bytes, 48, 48, 2, 128);
    KqPrompts::OnUpload(tq_at + 0x2000, tq_bytes, 48, 48, 1, 128);
    EXPECT_EQ(KqPrompts::Entries().size(), 5u) << "mip chains and other bytes are not prompts";
}

TEST_F(PromptsFixture, HalvarisArtIsRecognisedOnlyByItsRowsHashAndReCreatedWhenTheGameUploadsItAgain) {
    // Row 0: a 64x64 32-bit texture.
    const Icons::HalvarTexture& t = Icons::HalvarTextures[0];
    const VAddr at = base + 2 * MiB;
    const Bytes original = Random(t.bytes, 5);
    hashes.halvar[0] = Place(at, original);
    KqPrompts::SetHashes(hashes);
    // Another hash of the same size class is not Halvaris art.
    KqPrompts::OnUpload(at + 0x10000, t.bytes, t.width, t.height, 1, t.bits);
    EXPECT_TRUE(KqPrompts::Entries().empty());

    KqPrompts::OnUpload(at, t.bytes, t.width, t.height, 1, t.bits);
    auto entries = KqPrompts::Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].halvar);
    // Until Apply has written a look, the entry records the hash of the game's own bytes. Apply
    // later compares the guest's bytes with this record to tell known content from foreign
    // content.
    EXPECT_EQ(entries[0].written, hashes.halvar[0]);

    SetPrompts(KqSettings::PromptsXbox, 1);
    ASSERT_TRUE(KqPrompts::Apply());
    // The expected picture is rendered from the saved original, since Apply has already
    // overwritten the guest's copy.
    const Bytes one = Icons::RenderHalvarTexture(t, 1, original, nullptr);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(At(at, t.bytes), one) << "the One look is written";
    EXPECT_EQ(KqPrompts::Entries()[0].written, Hash(one));
    EXPECT_FALSE(KqPrompts::Apply()) << "nothing changed";

    // The game puts its own art back and uploads it: the entry is made again and the look returns.
    KqTest::OnGuestThread([&] { std::memcpy(reinterpret_cast<void*>(at), original.data(), original.size()); });
    // The settings are the same as at the last Apply, which had nothing left to do. This upload
    // alone must bring the work back: the bytes match the game's hash again, so the record returns
    // to it and the next Apply writes the look once more.
    KqPrompts::OnUpload(at, t.bytes, t.width, t.height, 1, t.bits);
    entries = KqPrompts::Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].written, hashes.halvar[0]);
    ASSERT_TRUE(KqPrompts::Apply());
    EXPECT_EQ(At(at, t.bytes), one);
}

TEST_F(PromptsFixture, ApplyWritesTheLookIntoGuestMemoryAndTheTextureCacheUploadsIt) {
    KqPrompts::Configure(Bindings().data(), 20);
    const VAddr at = base + 0x40000;
    const Bytes original = Random(Icons::Bytes, 11);
    // The slot is filled by hand instead of with PlaceIcon because the original bytes are needed
    // later, to check that they are written back.
    hashes.icons[Icons::L2] = Place(at, original);
    KqPrompts::SetHashes(hashes);

    // The texture as a game samples it: BC7, 32x32, one 1D-thin tile.
    AmdGpu::Image sharp{};
    // The descriptor holds the address in units of 256 bytes, so the texture must be aligned to
    // that. Width, height and pitch are stored less one: 31 stands for 32.
    sharp.base_address.Assign(at >> 8);
    sharp.data_format.Assign(static_cast<u32>(AmdGpu::DataFormat::FormatBc7));
    sharp.num_format.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
    sharp.width.Assign(31);
    sharp.height.Assign(31);
    sharp.pitch.Assign(31);
    sharp.tiling_index.Assign(static_cast<u32>(AmdGpu::TileMode::Thin1DThin));
    sharp.type.Assign(AmdGpu::ImageType::Color2D);
    const VideoCore::ImageInfo info{sharp, Shader::ImageResource{}};
    VideoCore::TextureCache::ImageDesc desc{.info = info, .type = VideoCore::TextureCache::BindingType::Texture};
    desc.view_info.format = info.pixel_format;
    VideoCore::ImageId id{};
    // Reads the texture back through the real texture cache. The image is looked up once and its
    // id kept, so later calls show whether the same image is refreshed after Apply changed the
    // guest's bytes. The 256 words downloaded are the 1024 bytes of the 64 blocks.
    const auto sample = [&] {
        Bytes blocks(Icons::Bytes);
        OnGpuThread([&] {
            VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
            if (!id) {
                id = cache.FindImage(desc);
            }
            cache.FindTexture(id, desc);
            const std::vector<u32> words = Download(cache.GetImage(id), vk::ImageAspectFlagBits::eColor, 256);
            std::memcpy(blocks.data(), words.data(), blocks.size());
            rasterizer->Finish();
        });
        return blocks;
    };
    // The image holds its blocks in rows; the guest in the tile's order.
    const auto detiled = [](const Bytes& tile) {
        // Moves each 16-byte block from its place in the tile to its place in rows of 8. Block
        // column 3 in row 2 goes to index 2 * 8 + 3 = 19, which is byte 304.
        Bytes rows(tile.size());
        for (int by = 0; by < 8; ++by) {
            for (int bx = 0; bx < 8; ++bx) {
                std::memcpy(&rows[(by * 8 + bx) * 16], &tile[Icons::TiledBlockOffset(bx, by, 32)], 16);
            }
        }
        return rows;
    };
    // This first sample also registers the icon: the test never calls OnUpload itself, so the
    // entry checked next can only come from the cache's own upload path.
    EXPECT_EQ(sample(), detiled(original));
    ASSERT_EQ(KqPrompts::Entries().size(), 1u) << "recognised by the texture cache's refresh";

    SetPrompts(KqSettings::PromptsKeyboard);
    ASSERT_TRUE(KqPrompts::Apply());
    const Bytes key = KeyboardIcon(Bindings()[Icons::L2]);
    EXPECT_EQ(At(at, Icons::Bytes), key);
    EXPECT_EQ(sample(), detiled(key)) << "the image was made dirty and uploads the look";

    // PlayStation with the game's own art writes the original back.
    SetPrompts(KqSettings::PromptsPlayStation, 0, 0);
    ASSERT_TRUE(KqPrompts::Apply());
    EXPECT_EQ(At(at, Icons::Bytes), original);
    EXPECT_EQ(sample(), detiled(original));

    // Xbox: the pad art, built once by the first Configure.
    SetPrompts(KqSettings::PromptsXbox);
    ASSERT_TRUE(KqPrompts::Apply());
    Icons::Pixels pad;
    ASSERT_TRUE(Icons::DrawPad(Icons::L2, Icons::PadXbox, pad));
    EXPECT_EQ(At(at, Icons::Bytes), Icons::Encode(pad));
    EXPECT_EQ(sample(), detiled(Icons::Encode(pad)));
}

TEST_F(PromptsFixture, ForeignBytesAndUnmappedRangesDropTheirEntriesAndNothingIsWritten) {
    KqPrompts::Configure(Bindings().data(), 20);
    SetPrompts(KqSettings::PromptsKeyboard);
    const VAddr first = base;
    PlaceIcon(first, Icons::Cancel, 21);
    UploadIcon(first);
    ASSERT_TRUE(KqPrompts::Apply());
    const Bytes key = KeyboardIcon(Bindings()[Icons::Cancel]);
    ASSERT_EQ(At(first, Icons::Bytes), key);

    // The game puts other bytes there: the next Apply leaves them and forgets the entry.
    KqTest::OnGuestThread([&] { volatile u8* p = reinterpret_cast<volatile u8*>(first) + 100;
        *p = static_cast<u8>(*p ^ 0x5A); });
    // Taken after the game's change and before Apply, so the comparison below fails if Apply
    // writes even one byte. Apply still returns true, because the wanted look changed and it went
    // through the entries.
    const Bytes foreign = At(first, Icons::Bytes);
    SetPrompts(KqSettings::PromptsPlayStation);
    ASSERT_TRUE(KqPrompts::Apply());
    EXPECT_EQ(At(first, Icons::Bytes), foreign);
    EXPECT_TRUE(KqPrompts::Entries().empty());

    // An icon whose memory is gone.
    const VAddr spare = MapFlexible(kFixedBase + 16 * MiB, kPage);
    PlaceIcon(spare, Icons::OK, 22);
    UploadIcon(spare);
    ASSERT_EQ(KqPrompts::Entries().size(), 1u);
    // The memory goes away after the upload, so the entry outlives it. Apply has to find out that
    // the range is no longer mapped before it reads or writes there, and then drop the entry.
    ASSERT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(spare), kPage), 0);
    SetPrompts(KqSettings::PromptsKeyboard);
    ASSERT_TRUE(KqPrompts::Apply());
    EXPECT_TRUE(KqPrompts::Entries().empty());
}

// The memory manager's functions, with a hook run once right after Apply's next invalidation:
// between its write and the moment it stores what it wrote.
std::function<void()> on_invalidate;
// Forwards everything to the memory manager and adds the hook to the invalidation only. The
// lambdas capture nothing, which is why the hook is a variable at namespace scope. SetGuestAccess
// takes a pointer to this object, so it has static storage.
const KqPrompts::GuestAccess hooked_access{
    [](u64 address, u64 size) { return Core::MemoryManager::Instance()->ClampRangeSize(address, size); },
    [](u64 address, u8* out, u64 size) { Core::MemoryManager::Instance()->CopySparseMemory(address, out, size); },
    [](u64 address, u64 size) { return Core::MemoryManager::Instance()->IsValidMapping(address, size); },
    [](u64 address, const void* data, u64 size) {
        return Core::MemoryManager::Instance()->TryWriteBacking(address, data, size);
    },
    [](u64 address, u64 size) {
        Core::MemoryManager::Instance()->InvalidateMemory(address, size);
        // The hook is taken out before it is called. It therefore runs once, and an invalidation
        // caused by the hook itself cannot start it again.
        if (const std::function<void()> hook = std::exchange(on_invalidate, nullptr)) {
            hook();
        }
    },
};

// Apply stores what it wrote in whichever entry has the same place when it ends: here one that
// another thread made meanwhile, when the game put its own art back and uploaded it again just
// before Apply's write landed.
TEST_F(PromptsFixture, AnEntryMadeAgainDuringApplyTakesItsRecord) {
    const Icons::HalvarTexture& t = Icons::HalvarTextures[2]; // 128x128, 32-bit
    const VAddr at = base + 2 * MiB;
    const Bytes original = Random(t.bytes, 31);
    hashes.halvar[2] = Place(at, original);
    KqPrompts::SetHashes(hashes);
    KqPrompts::OnUpload(at, t.bytes, t.width, t.height, 1, t.bits);
    // Look 0 is written first, so that the later change to look 1 gives Apply something to write
    // and brings it to the invalidation where the hook waits.
    SetPrompts(KqSettings::PromptsXbox, 0);
    ASSERT_TRUE(KqPrompts::Apply());
    const Bytes one = Icons::RenderHalvarTexture(t, 1, original, nullptr);
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    on_invalidate = [&] {
        // The upload comes from another thread, as it can in the running program. It is joined
        // inside the hook, so it is finished before Apply goes on. If Apply held a lock here that
        // OnUpload needs, the test would hang.
        std::thread game{[&] {
            memory->TryWriteBacking(at, original.data(), original.size());
            KqPrompts::OnUpload(at, t.bytes, t.width, t.height, 1, t.bits);
        }};
        game.join();
        // Puts look 1 back over the game's art, as if Apply's write had landed last. The guest now
        // holds the look while the new entry still records the original's hash, which is the
        // mismatch Apply has to settle when it ends.
        memory->TryWriteBacking(at, one.data(), one.size());
    };
    KqPrompts::SetGuestAccess(&hooked_access);
    SetPrompts(KqSettings::PromptsXbox, 1);
    ASSERT_TRUE(KqPrompts::Apply());
    Core::InstallGpuGuestMemory();
    EXPECT_EQ(on_invalidate, nullptr) << "the hook ran";
    auto entries = KqPrompts::Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].written, Hash(one)) << "the new entry took the record";
    // So the next Apply finds the guest's bytes known and keeps the entry.
    KqPrompts::OnInput(Device::Xbox);
    // With the original's hash still on record, this Apply would take look 1 for foreign bytes and
    // drop the entry. The input event before it gives Apply a reason to run although the settings
    // did not change.
    ASSERT_TRUE(KqPrompts::Apply());
    EXPECT_EQ(KqPrompts::Entries().size(), 1u);
    EXPECT_EQ(At(at, t.bytes), one);
}

TEST(Prompts, DeviceAndStyleFollowTheSettingsAndTheFirstInput) {
    KqPrompts::Reset();
    struct Case {
        int prompts, xbox, playstation;
        Device device;
        // What StyleFor must return: 0 or 1 for Xbox after its setting, 2 for PlayStation with
        // replaced art, 3 for Switch, and -1 where no pad style applies, which is the keyboard or
        // PlayStation with the game's own art.
        int style;
    };
    // The last two rows cover Auto before any input and a value outside the known settings, 17.
    // Both must end at the keyboard.
    const std::array<Case, 8> cases{{
        {KqSettings::PromptsPlayStation, 0, 0, Device::PlayStation, -1},
        {KqSettings::PromptsPlayStation, 1, 1, Device::PlayStation, 2},
        {KqSettings::PromptsKeyboard, 1, 1, Device::Keyboard, -1},
        {KqSettings::PromptsXbox, 0, 1, Device::Xbox, 0},
        {KqSettings::PromptsXbox, 1, 0, Device::Xbox, 1},
        {KqSettings::PromptsSwitch, 1, 1, Device::Switch, 3},
        {KqSettings::PromptsAuto, 1, 1, Device::Keyboard, -1},
        {17, 1, 1, Device::Keyboard, -1},
    }};
    for (const Case& c : cases) {
        SetPrompts(c.prompts, c.xbox, c.playstation);
        EXPECT_EQ(KqPrompts::WantLayout(), c.device) << c.prompts;
        EXPECT_EQ(KqPrompts::StyleFor(c.device), c.style) << c.prompts;
    }
    SetPrompts(KqSettings::PromptsAuto, 1, 0);
    EXPECT_EQ(KqPrompts::WantLayout(), Device::Keyboard) << "no input yet";
    // Keyboard (-1) against the initial PlayStation shown: the first Apply works.
    EXPECT_TRUE(KqPrompts::Apply());
    EXPECT_FALSE(KqPrompts::Apply()) << "nothing dirty, nothing changed: at once";

    // A connected controller counts as the device only while nothing else has decided. The second
    // one below is therefore ignored until it sends real input, which then takes over.
    KqPrompts::OnControllerConnected(Device::Xbox);
    EXPECT_EQ(KqPrompts::WantLayout(), Device::Xbox) << "connected first, it decides";
    EXPECT_TRUE(KqPrompts::Apply());
    KqPrompts::OnControllerConnected(Device::Switch);
    EXPECT_EQ(KqPrompts::WantLayout(), Device::Xbox);
    EXPECT_FALSE(KqPrompts::Apply()) << "a later controller flags nothing";
    KqPrompts::OnInput(Device::Switch);
    EXPECT_EQ(KqPrompts::WantLayout(), Device::Switch);
    EXPECT_TRUE(KqPrompts::Apply());
    KqPrompts::OnInput(Device::Switch);
    EXPECT_FALSE(KqPrompts::Apply()) << "the same device again";

    // Forgets the earlier input and controller, so that the opposite order can be tested: input
    // first, then a controller.
    KqPrompts::Reset();
    KqPrompts::OnInput(Device::PlayStation);
    KqPrompts::OnControllerConnected(Device::Xbox);
    EXPECT_EQ(KqPrompts::WantLayout(), Device::PlayStation) << "after any input a controller changes nothing";
    SetPrompts(KqSettings::PromptsAuto);
    KqPrompts::Reset();
}

TEST(Prompts, ConfigureBuildsTheKeyboardArtAndGlyphsAreSampledFromIt) {
    KqPrompts::Reset();
    std::vector<const char*> texts = Bindings();
    std::array<u8, 64> coverage{};
    // Before any Configure, and with a wrong count, there is no keyboard art.
    EXPECT_FALSE(KqPrompts::KeyboardGlyph(false, 'A', coverage.data(), 8, 8, 8));
    // A count other than 20 is refused as a whole: no art is built and the labels stay empty,
    // although the first 19 texts are valid.
    KqPrompts::Configure(texts.data(), 19);
    EXPECT_FALSE(KqPrompts::KeyboardGlyph(false, 'A', coverage.data(), 8, 8, 8));
    EXPECT_EQ(KqPrompts::ConfiguredLabels()[0], "");
    KqPrompts::Configure(texts.data(), 20);
    EXPECT_EQ(KqPrompts::ConfiguredLabels()[2], "lctrl+lshift+f5");
    EXPECT_EQ(KqPrompts::ConfiguredLabels()[19], "") << "a null text reads as empty";

    // 'A' of the first title's font is L2's glyph.
    ASSERT_EQ(Icons::GlyphIcon(false, 'A'), Icons::L2);
    const Icons::Pixels art = Icons::Draw(Icons::SplitInputs(texts[Icons::L2]));
    // The three sizes cover an exact copy, shrinking with four spare bytes per row, and enlarging
    // by uneven factors with one spare byte per row.
    for (const auto& [w, h, pitch] : {std::tuple{32, 32, 32}, std::tuple{20, 13, 24}, std::tuple{47, 64, 48}}) {
        // The fill value differs from an empty glyph's 0, so the comparison also shows whether the
        // bytes between width and pitch were left alone.
        std::vector<u8> got(static_cast<size_t>(h) * pitch, 0xEE);
        ASSERT_TRUE(KqPrompts::KeyboardGlyph(false, 'A', got.data(), w, h, pitch)) << w;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < pitch; ++x) {
                // Nearest sampling with integer division from the 32x32 art. In the 20x13 glyph,
                // pixel (7, 5) reads column 7 * 32 / 20 = 11 and row 5 * 32 / 13 = 12.
                const u8* p = &art[((y * 32 / h) * 32 + x * 32 / w) * 4];
                // Coverage is alpha times the brightest colour channel, so dark parts of the key
                // fade out of the glyph. Alpha 128 with a brightest channel of 200 gives 25600 /
                // 255 = 100, rounded down.
                const int want = x < w ? p[3] * std::max({p[0], p[1], p[2]}) / 255 : 0xEE;
                ASSERT_EQ(got[y * pitch + x], want) << w << "x" << h << " at " << x << "," << y;
            }
        }
    }
    // Bad buffers and unknown codes leave the glyph alone.
    std::array<u8, 64> untouched;
    untouched.fill(0x11);
    coverage = untouched;
    EXPECT_FALSE(KqPrompts::KeyboardGlyph(false, 'A', nullptr, 8, 8, 8));
    // A pitch of 7 cannot hold rows of 8 pixels. The calls around it try a null buffer, a zero
    // width, a zero height and an unknown code, and each must return false without touching the
    // buffer.
    EXPECT_FALSE(KqPrompts::KeyboardGlyph(false, 'A', coverage.data(), 8, 8, 7));
    EXPECT_FALSE(KqPrompts::KeyboardGlyph(false, 'A', coverage.data(), 0, 8, 8));
    EXPECT_FALSE(KqPrompts::KeyboardGlyph(false, 'A', coverage.data(), 8, 0, 8));
    EXPECT_FALSE(KqPrompts::KeyboardGlyph(false, 0x7FFF, coverage.data(), 8, 8, 8));
    EXPECT_EQ(coverage, untouched);

    // Configuring again redraws the keyboard art.
    texts[Icons::L2] = "g";
    KqPrompts::Configure(texts.data(), 20);
    std::vector<u8> again(32 * 32), expected(32 * 32);
    ASSERT_TRUE(KqPrompts::KeyboardGlyph(false, 'A', again.data(), 32, 32, 32));
    const Icons::Pixels g = Icons::Draw({"g"});
    for (int i = 0; i < 32 * 32; ++i) {
        // The same coverage rule as above. At 32x32 no scaling takes place, so the art's pixels
        // are used one to one.
        expected[i] = static_cast<u8>(g[i * 4 + 3] * std::max({g[i * 4], g[i * 4 + 1], g[i * 4 + 2]}) / 255);
    }
    EXPECT_EQ(again, expected);
    KqPrompts::Reset();
}

// The glyph entry's rows, each with its trace line on standard error.
TEST(Prompts, TheGlyphEntryFollowsTheWantedDeviceAndTracesEachAnswer) {
    // The glyph trace is read once, at the first glyph request (no other case makes one).
    setenv("KQ_PROMPT_GLYPH", "1", 1);
    KqPrompts::Reset();
    KqPrompts::Configure(Bindings().data(), 20);
    struct Case {
        int prompts, xbox, playstation;
        bool drawn;
        std::string line;
        // Chooses how the expected glyph is made: -1 and above is passed to DrawHalvarGlyph as its
        // style, while -2 means the keyboard glyph, or an untouched buffer when nothing is drawn.
        int tq_style;
        Icons::Pad pad;
    };
    const std::array<Case, 5> cases{{
        {KqSettings::PromptsKeyboard, 0, 0, true, "Glyph prompt: keyboard code 65 (24x24) drawn 1\n", -2, Icons::PadXbox},
        {KqSettings::PromptsXbox, 1, 0, true, "Glyph prompt: want 2 style 1 code 65 (24x24) drawn 1\n", 1, Icons::PadXbox},
        {KqSettings::PromptsSwitch, 0, 0, true, "Glyph prompt: want 3 style 3 code 65 (24x24) drawn 1\n", -1,
         Icons::PadSwitch},
        {KqSettings::PromptsPlayStation, 0, 1, true, "Glyph prompt: want 1 style 2 code 65 (24x24) drawn 1\n", 2,
         Icons::PadXbox},
        {KqSettings::PromptsPlayStation, 0, 0, false, "Glyph prompt: want 1 style -1 code 65 left alone\n", -2,
         Icons::PadXbox},
    }};
    for (const Case& c : cases) {
        SetPrompts(c.prompts, c.xbox, c.playstation);
        // Both buffers start with the same value, so pixels that are not drawn compare equal. In
        // the last row `want` stays as it is, and so must `got`.
        std::vector<u8> got(24 * 24, 0x33), want(24 * 24, 0x33);
        // Capturing starts right before the call and ends right after it, so the comparison
        // demands exactly this one line. Code 65 in it is 'A'.
        testing::internal::CaptureStderr();
        EXPECT_EQ(KqPrompts::PromptGlyph(false, 'A', got.data(), 24, 24, 24), c.drawn) << c.line;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        if (c.tq_style >= -1) {
            ASSERT_TRUE(Icons::DrawHalvarGlyph(false, 'A', c.pad, want.data(), 24, 24, 24, c.tq_style));
        } else if (c.drawn) {
            ASSERT_TRUE(KqPrompts::KeyboardGlyph(false, 'A', want.data(), 24, 24, 24));
        }
        EXPECT_EQ(got, want) << c.line;
    }
    SetPrompts(KqSettings::PromptsAuto);
    KqPrompts::Reset();
}

// KQ_PROMPT_TRACE=1 is set for this program; the traces land in the working folder, here a fresh
// one.
TEST_F(PromptsFixture, TheTraceWritesEachDistinctSmallUploadOnceAndLeavesExistingNamesAlone) {
    const std::string dir = std::filesystem::current_path();
    const Bytes small = Random(1024, 41);
    const Bytes held = Random(1024, 42);
    const Bytes linked = Random(1024, 43);
    // 256x256 pixels of 32 bits are 0x40000 bytes; 16 more put this upload above the size that is
    // traced.
    const u64 large_size = 0x40000 + 16;
    Place(base, small);
    Place(base + 0x1000, held);
    Place(base + 0x2000, linked);
    // Must build the same name as the trace itself, with the hash padded to 16 digits. Otherwise
    // the files prepared below would not stand in its way.
    const auto name = [](u32 w, u32 h, const Bytes& b) {
        char text[64];
        std::snprintf(text, sizeof(text), "prompt-trace-%ux%u-%016llx.bin", w, h,
                      static_cast<unsigned long long>(Hash(b)));
        return std::string(text);
    };
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the uploads begin.
    std::ofstream(name(16, 16, held)) << "kept";
    std::ofstream(dir + "/target") << "target";
    std::filesystem::create_symlink(dir + "/target", name(16, 16, linked));

    testing::internal::CaptureStdout();
    // The second round repeats the same bytes at the same addresses, which must give neither a
    // second line nor a second file.
    for (int i = 0; i < 2; ++i) {
        KqPrompts::OnUpload(base, 1024, 16, 16, 1, 32);
        KqPrompts::OnUpload(base + 0x1000, 1024, 16, 16, 1, 32);
        KqPrompts::OnUpload(base + 0x2000, 1024, 16, 16, 1, 32);
        KqPrompts::OnUpload(base + 0x10000, large_size, 256, 256, 1, 32);
    }
    const std::string out = testing::internal::GetCapturedStdout();

    char line[160];
    std::snprintf(line, sizeof(line), "Prompts trace: 16x16 levels 1 bits 32, 1024 bytes at %#llx, hash %016llx\n",
                  static_cast<unsigned long long>(base), static_cast<unsigned long long>(Hash(small)));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << "once";
    EXPECT_EQ(out.find("256x256"), std::string::npos) << "larger uploads are not traced";
    std::ifstream in(dir + "/" + name(16, 16, small), std::ios::binary);
    const Bytes written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written, small);
    struct stat st{};
    ASSERT_EQ(stat((dir + "/" + name(16, 16, small)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask leaves out the read bits of group and others, which the umask may clear. What
    // remains must be read and write for the owner, with no execute bit and no write for anyone
    // else: 0644 & 0733 is 0600.
    EXPECT_EQ(st.st_mode & 0733, 0600u) << "0644 less the umask";
    std::ifstream kept(dir + "/" + name(16, 16, held));
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept");
    std::ifstream target(dir + "/target");
    // Had the trace written through the link, the target would now hold the 1024 texture bytes
    // instead of its own word.
    target >> text;
    EXPECT_EQ(text, "target") << "a link is not followed";
}

} // namespace prompts_test
