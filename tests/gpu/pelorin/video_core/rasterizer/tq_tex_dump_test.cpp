// Torquen's texture dump on lavapipe: the DDS files it writes (header words, texels), the images it
// skips, the names it never writes over, and which bindings dump (KQ_TQ_TEX_DUMP names this
// process's folder).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "binding_fixture.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_rasterizer_tex_dump.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using namespace BindingTest;
using Vulkan::TqTexDumper;
namespace fs = std::filesystem;

// Tests the texture dump from its header arithmetic up to the files on disk. The header test needs
// no device; the others place a linear image over guest memory, dump it on the recording thread,
// wait for the copy and the file write, and compare the file with the header and the guest words.
// Most use a dumper of their own with a private folder, while the binding test goes through the
// rasterizer's dumper and the folder from the environment. Both folders are emptied in SetUp,
// because a name already present is never written over.
std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both `first` and `count` are in 32-bit words, not bytes. The range is not checked here, so
// callers assert the file's size before they read from it.
std::vector<u32> Words(const std::vector<u8>& bytes, size_t first, size_t count) {
    std::vector<u32> words(count);
    std::memcpy(words.data(), bytes.data() + first * 4, count * 4);
    return words;
}

/// The files in `dir`, by name.
std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are sorted to make comparisons
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Has to match the dumper's naming exactly, since the tests use it both to find files and to
// occupy names beforehand. The address is padded to ten hex digits and the shader to eight, so
// shader 0xF1 becomes 000000f1.
std::string DumpName(VAddr address, u32 width, u32 height, const char* format, u64 shader) {
    char name[256];
    std::snprintf(name, sizeof(name), "tex_%010llx_%ux%u_%s_%08llx.dds", static_cast<unsigned long long>(address),
                  width, height, format, static_cast<unsigned long long>(shader));
    return name;
}

// The header words as the DDS layout gives them, for a block-coded and a pitched format.
TEST(TqDumpHeaders, BlockCodedAndPitchedFormatsGiveTheirSizesAndWords) {
    const Vulkan::TqDumpFormat* bc1 = Vulkan::FindTqDumpFormat(vk::Format::eBc1RgbaUnormBlock);
    const Vulkan::TqDumpFormat* rgba = Vulkan::FindTqDumpFormat(vk::Format::eR8G8B8A8Unorm);
    ASSERT_NE(bc1, nullptr);
    ASSERT_NE(rgba, nullptr);
    // BC1 stores each 4 x 4 block in 8 bytes: 1000 / 4 = 250 blocks give a pitch of 2000, 600 / 4
    // = 150 block rows, and 2000 * 150 = 300000 bytes.
    const Vulkan::TqDumpLayout bc1_layout = Vulkan::TqDumpLayoutOf(*bc1, 1000, 600);
    EXPECT_EQ(bc1_layout.pitch, 2000u);
    EXPECT_EQ(bc1_layout.rows, 150u);
    EXPECT_EQ(bc1_layout.size, 300000u);
    // Four bytes per texel: 1000 * 4 = 4000 per row, times 600 rows.
    const Vulkan::TqDumpLayout rgba_layout = Vulkan::TqDumpLayoutOf(*rgba, 1000, 600);
    EXPECT_EQ(rgba_layout.pitch, 4000u);
    EXPECT_EQ(rgba_layout.size, 2400000u);

    const Vulkan::TqDumpHeader compressed = Vulkan::MakeTqDumpHeader(*bc1, 1000, 600);
    const Vulkan::TqDumpHeader expected_bc1{0x20534444, 124, 0x81007, 600, 1000, 300000, 0, 1, 0, 0, 0, 0, 0,
                                            0,          0,   0,       0,   0,    0,      32, 4, 0x30315844, 0, 0,
                                            0,          0,   0,       0x1000, 0, 0, 0, 0, 71, 3, 0, 1, 0};
    EXPECT_EQ(compressed, expected_bc1);
    const Vulkan::TqDumpHeader pitched = Vulkan::MakeTqDumpHeader(*rgba, 1000, 600);
    // Words 2 and 5 go together: the flags say whether word 5 is the bytes of one row, 4000 here,
    // or of the whole image, 300000 for BC1 above. Word 32 is the DXGI format.
    EXPECT_EQ(pitched[2], 0x100Fu);
    EXPECT_EQ(pitched[5], 4000u);
    EXPECT_EQ(pitched[32], 28u);

    // The skip test below relies on this format staying outside the table.
    EXPECT_EQ(Vulkan::FindTqDumpFormat(vk::Format::eR32Sfloat), nullptr);
    // DXGI has a single sRGB BC1 format, so Vulkan's variant without alpha maps to it as well.
    EXPECT_EQ(Vulkan::FindTqDumpFormat(vk::Format::eBc1RgbSrgbBlock)->dxgi, 72u);
    EXPECT_EQ(Vulkan::FindTqDumpFormat(vk::Format::eR16G16B16A16Sfloat)->texel, 8u);
}

// Keeps two folders apart: `own` for dumpers a test constructs, `process_dir` for the one the
// rasterizer uses while binding. Image, Dump and Settle switch to the command thread themselves,
// so they are called from the test thread.
class TqTexDump : public BindingTables {
protected:
    void SetUp() override {
        BindingTables::SetUp();
        // Without a device `own` stays empty, which TearDown checks before it removes anything.
        if (device == nullptr) {
            return;
        }
        // The process id keeps test processes running side by side out of each other's folder.
        own = fs::path(testing::TempDir()) / ("tq_tex_dump_" + std::to_string(getpid()));
        fs::remove_all(own);
        fs::create_directories(own);
        // The process's folder stays (it is opened once); only its files go.
        const char* env = std::getenv("KQ_TQ_TEX_DUMP");
        ASSERT_NE(env, nullptr) << "the test's command sets KQ_TQ_TEX_DUMP";
        process_dir = env;
        fs::create_directories(process_dir);
        // A file left from an earlier run would satisfy the existence checks and also keep its
        // name from being written again.
        for (const auto& entry : fs::directory_iterator(process_dir)) {
            fs::remove(entry.path());
        }
    }
    void TearDown() override {
        // Drops the display buffer the binding test registers, so that it does not reach a later
        // test.
        Vulkan::FrameCapture::ResetForTests();
        if (!own.empty()) {
            fs::remove_all(own);
        }
        BindingTables::TearDown();
    }

    /// The linear 64 x 64 image of `format` over guest memory at `address`, uploaded.
    VideoCore::ImageId Image(VAddr address, vk::Format format = vk::Format::eR8G8B8A8Unorm) {
        VideoCore::ImageId id{};
        OnGpuThread([&] {
            VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
            VideoCore::TextureCache::ImageDesc desc{.info = LinearSurface(address)};
            // The image and its view get the same format. Both formats used here take four bytes
            // per texel, so the surface's layout fits either.
            desc.info.pixel_format = format;
            desc.view_info.format = format;
            id = cache.FindImage(desc);
            // A failed assertion leaves only the lambda; the caller then receives the null id.
            ASSERT_TRUE(id);
            cache.FindTexture(id, desc);
        });
        return id;
    }

    /// Dumps through `dumper` on the recording thread; the written files are on disk after.
    void Dump(TqTexDumper& dumper, VideoCore::ImageId id, u64 shader) {
        OnGpuThread([&] {
            dumper.Dump(device->instance, device->scheduler, device->runtime,
                        rasterizer->GetTextureCache().GetImage(id), shader);
        });
        Settle();
    }
    // The order matters: the scheduler's work has to finish before the dump's file writes can be
    // waited for. Looking at the folder earlier could miss a file or find it half written.
    void Settle() {
        OnGpuThread([&] { device->scheduler.Finish(); });
        ASSERT_TRUE(Vulkan::FinishDumps(10000));
    }

    // Guest addresses are valid host pointers here, so the memory is read directly.
    std::vector<u32> GuestWords(VAddr address, size_t count) {
        std::vector<u32> words(count);
        std::memcpy(words.data(), reinterpret_cast<const void*>(address), count * 4);
        return words;
    }

    fs::path own;
    fs::path process_dir;
};

// One file per image, holding the header and the image's texels; the same image again writes
// nothing more.
TEST_F(TqTexDump, AnImageGivesOneFileWithItsHeaderAndTexels) {
    const VAddr at = base + 0x40000;
    const VideoCore::ImageId id = Image(at);
    TqTexDumper dumper{own.c_str()};
    testing::internal::CaptureStdout();
    Dump(dumper, id, 0x53B0217E);
    // The repeat must neither print a second line nor raise Handled().
    Dump(dumper, id, 0x53B0217E);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string name = DumpName(at, 64, 64, "R8G8B8A8Unorm", 0x53B0217E);
    EXPECT_EQ(out, "Texture dump: " + (own / name).string() + "\n");
    ASSERT_EQ(Files(own), std::vector<std::string>{name});
    const std::vector<u8> file = ReadFile(own / name);
    // The header is 37 words, 148 bytes, so the texels start at word 37; with 64 * 64 * 4 = 16384
    // bytes of them the file has 16532.
    ASSERT_EQ(file.size(), 148u + 64 * 64 * 4);
    const Vulkan::TqDumpHeader header =
        Vulkan::MakeTqDumpHeader(*Vulkan::FindTqDumpFormat(vk::Format::eR8G8B8A8Unorm), 64, 64);
    EXPECT_EQ(Words(file, 0, 37), std::vector<u32>(header.begin(), header.end()));
    EXPECT_EQ(Words(file, 37, 64 * 64), GuestWords(at, 64 * 64));
    EXPECT_EQ(dumper.Handled(), 1u);
}

// A file or a link already at the name is left as it is: the link's target is not written.
TEST_F(TqTexDump, AFileOrALinkAtTheNameIsLeftAlone) {
    const VAddr file_at = base + 0x40000;
    const VAddr link_at = base + 0x50000;
    // Lies beside `own`, not in it, so it does not count among the folder's files and has to be
    // removed by the test itself.
    const fs::path victim = own.parent_path() / ("tq_tex_dump_victim_" + std::to_string(getpid()));
    std::ofstream(victim) << "victim";
    std::ofstream(own / DumpName(file_at, 64, 64, "R8G8B8A8Unorm", 0xF1)) << "keep";
    fs::create_symlink(victim, own / DumpName(link_at, 64, 64, "R8G8B8A8Unorm", 0xF1));
    TqTexDumper dumper{own.c_str()};
    testing::internal::CaptureStdout();
    Dump(dumper, Image(file_at), 0xF1);
    Dump(dumper, Image(link_at), 0xF1);
    testing::internal::GetCapturedStdout();
    const std::vector<u8> kept = ReadFile(own / DumpName(file_at, 64, 64, "R8G8B8A8Unorm", 0xF1));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
    // is_symlink looks at the link itself, so this fails if the dumper had replaced it with a
    // regular file.
    EXPECT_TRUE(fs::is_symlink(own / DumpName(link_at, 64, 64, "R8G8B8A8Unorm", 0xF1)));
    const std::vector<u8> target = ReadFile(victim);
    EXPECT_EQ(std::string(target.begin(), target.end()), "victim");
    // Two entries also rule out a dump saved under some other name.
    EXPECT_EQ(Files(own).size(), 2u);
    fs::remove(victim);
}

// Images the dump does not take: too wide, multisampled, depth, from an empty folder setting, a
// format outside the table (one line per image), and any image past the 4000th.
TEST_F(TqTexDump, SkippedImagesWriteNothing) {
    const VAddr at = base + 0x40000;
    const VideoCore::ImageId id = Image(at);
    TqTexDumper dumper{own.c_str()};
    VideoCore::Image& image = rasterizer->GetTextureCache().GetImage(id);
    // The cases change the cached image in place. Each starts from this copy, and it is put back
    // afterwards because the same image is dumped again at the end.
    const VideoCore::ImageInfo saved = image.info;
    struct Case {
        const char* what;
        void (*change)(VideoCore::ImageInfo&);
    };
    const Case cases[] = {
        {"width 8193", [](VideoCore::ImageInfo& info) { info.size.width = 8193; }},
        {"height 0", [](VideoCore::ImageInfo& info) { info.size.height = 0; }},
        {"multisampled", [](VideoCore::ImageInfo& info) { info.num_samples = 4; }},
        {"depth", [](VideoCore::ImageInfo& info) { info.props.is_depth = 1; }},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        image.info = saved;
        c.change(image.info);
        Dump(dumper, id, 0xF1);
        // These skips take no place in the record, unlike an image of an unlisted format, which is
        // counted below.
        EXPECT_EQ(dumper.Handled(), 0u) << c.what;
    }
    image.info = saved;
    TqTexDumper unset{""};
    Dump(unset, id, 0xF1);
    EXPECT_EQ(unset.Handled(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(Files(own).empty());

    // 4000 distinct images of a format outside the table fill the record, each said once.
    const VideoCore::ImageId other = Image(base + 0x60000, vk::Format::eR32Sfloat);
    VideoCore::Image& unsaved = rasterizer->GetTextureCache().GetImage(other);
    const VAddr unsaved_at = unsaved.info.guest_address;
    testing::internal::CaptureStdout();
    OnGpuThread([&] {
        for (u32 i = 0; i < TqTexDumper::MaxImages; ++i) {
            // Moving the address by 0x100 makes one cached image pass for 4000 different ones. No
            // file results, so the loop needs no Settle.
            unsaved.info.guest_address = unsaved_at + u64{i} * 0x100;
            dumper.Dump(device->instance, device->scheduler, device->runtime, unsaved, 0xF1);
        }
        // Puts the real address back. It was already recorded at i = 0, so this call must not add
        // a second line, which the count of exactly 1 below confirms.
        unsaved.info.guest_address = unsaved_at;
        dumper.Dump(device->instance, device->scheduler, device->runtime, unsaved, 0xF1);
    });
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(said, ": format not saved\n"), TqTexDumper::MaxImages);
    EXPECT_EQ(CountLines(said, "Texture dump: skipped " + [&] {
                  char text[64];
                  std::snprintf(text, sizeof(text), "%#llx 64x64 R32Sfloat (shader 000000f1)",
                                static_cast<unsigned long long>(unsaved_at));
                  return std::string(text);
              }()),
              1u);
    EXPECT_EQ(dumper.Handled(), TqTexDumper::MaxImages);
    // The 4001st image, of a saved format, is not dumped.
    testing::internal::CaptureStdout();
    // This image would be saved if the record had room: its info is restored and it has not been
    // dumped yet.
    Dump(dumper, id, 0xF1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(Files(own).empty());
}

// Texture binding dumps through the process's dumper: a UI program's textures, or any texture of a
// draw into a display buffer; not an ordinary draw's, and nothing bound on the bind helper.
TEST_F(TqTexDump, BindingDumpsForUiProgramsAndDisplayDrawsButNotOnTheHelper) {
    const VAddr display = base + 0x100000;
    Vulkan::FrameCapture::AddDisplayBuffer(display);
    struct Case {
        const char* what;
        u64 shader;
        bool display_target;
        bool dumped;
    };
    const Case cases[] = {
        {"a UI program", 0x53B0217E, false, true},
        {"another UI program", 0x03528CBA, false, true},
        {"a draw into a display buffer", 0xF1, true, true},
        {"an ordinary draw", 0xF2, false, false},
    };
    // Every case gets an address of its own, 0x10000 apart, so no texture has been handled by an
    // earlier case. Each takes 0x4000 bytes, and the last stays well below the display buffer.
    VAddr at = base + 0x40000;
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AmdGpu::ColorBuffer& cb0 = regs().color_buffers[0];
        // The register holds the address divided by 256. Cases without a display target get an
        // invalid format, so no colour buffer is bound.
        cb0.base_address = c.display_target ? static_cast<u32>(display >> 8) : 0;
        cb0.info.format.Assign(c.display_target ? AmdGpu::DataFormat::Format8_8_8_8 : AmdGpu::DataFormat::FormatInvalid);
        Stage fragment{SwStage::Fragment, c.shader};
        fragment.Image(Tsharp(at));
        ASSERT_TRUE(Bind(Graphics(fragment.info.get(), nullptr)));
        // Needed for the undumped case too: without waiting, a file that arrives late would go
        // unnoticed.
        Settle();
        const fs::path file = process_dir / DumpName(at, 64, 64, "R8G8B8A8Unorm", c.shader);
        EXPECT_EQ(fs::exists(file), c.dumped);
        if (c.dumped) {
            const std::vector<u8> bytes = ReadFile(file);
            ASSERT_EQ(bytes.size(), 148u + 64 * 64 * 4);
            EXPECT_EQ(Words(bytes, 37, 64 * 64), GuestWords(at, 64 * 64));
        }
        at += 0x10000;
    }
    // With no colour buffer left, only the program's hash can cause the dumps that follow.
    std::memset(static_cast<void*>(&regs().color_buffers[0]), 0, sizeof(AmdGpu::ColorBuffer));

    // On the helper the UI program's texture is bound but not dumped; the recording thread's
    // binding of the same texture then dumps it.
    Stage helper_stage{SwStage::Fragment, 0xB0295518};
    helper_stage.Image(Tsharp(at));
    OnGpuThread([&] {
        // BindTextures is called directly here, so the test itself provides the room for
        // descriptor writes, starting at index 0. The final `true` marks the call as coming from
        // the helper.
        rasterizer->set_writes.resize(8);
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        EXPECT_TRUE(rasterizer->BindTextures(*helper_stage.info, nullptr, bindings, write_index, barrier, true));
        rasterizer->ResetBindings(false);
    });
    Settle();
    const fs::path helper_file = process_dir / DumpName(at, 64, 64, "R8G8B8A8Unorm", 0xB0295518);
    EXPECT_FALSE(fs::exists(helper_file));
    // The file has to appear now, which shows that the helper's pass did not record the texture as
    // handled.
    ASSERT_TRUE(Bind(Graphics(helper_stage.info.get(), nullptr)));
    Settle();
    EXPECT_TRUE(fs::exists(helper_file));
    testing::internal::GetCapturedStdout();
}

} // namespace
