// A GCN compute program (dispatch_shaders.h) run by the command processor's DISPATCH_DIRECT and
// DISPATCH_INDIRECT packets into the rasterizer on lavapipe, with the validation layers on: the
// words it writes, the dispatch counter, and what an indirect dispatch leaves out (profiler label,
// frame-capture entry, the upscaler's hooks), and the resolution scan's lines. Run with
// KQ_GPU_PROFILE=1 and KQ_TQ_RES_SCAN=1.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shim/kq_stats.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"

#include "dispatch_shaders.h"
#include "dispatch_sum_layout.h"

namespace dispatch_packets_test {

using namespace RasterizerTest;
using AmdGpu::TestSupport::Pm4Builder;
using Op = AmdGpu::PM4ItOpcode;
using Vulkan::FrameCapture;
using Vulkan::GpuProfiler;
namespace fs = std::filesystem;

using namespace DispatchSum;
constexpr u64 BufferBytes = Elements * 4;
constexpr u64 TaaHash = 0x403F86D4;

class DispatchPackets : public RasterizerFixture, protected Layout {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        base = MapGuest(0, 4 * MiB, 0xD15A);
        Build();
        std::memcpy(reinterpret_cast<void*>(Program(0)), dispatch_sum, sizeof(dispatch_sum));
        std::memcpy(reinterpret_cast<void*>(Program(1)), dispatch_sum_taa, sizeof(dispatch_sum_taa));
    }

    static void Indirect(Pm4Builder& dcb, VAddr arguments) {
        dcb.SetBase(arguments).Packet(Op::DispatchIndirect, {0, 1});
    }

    /// Submits `dcb`, waits for it and writes what the GPU wrote back into guest memory.
    void Run(const Pm4Builder& dcb, std::initializer_list<VAddr> outputs) {
        Submit(dcb, base + 0x80000);
        ASSERT_TRUE(rasterizer->WaitForCall("Flush"));
        WaitIdle();
        OnGpuThread([&] {
            rasterizer->Finish();
            for (const VAddr out : outputs) {
                rasterizer->ReadMemory(out, BufferBytes, true);
            }
        });
        rasterizer->ClearCalls();
    }
};

TEST_F(DispatchPackets, DirectAndIndirectDispatchesWriteEachThreadsWord) {
    const std::array<u32, 3> groups{Groups, 1, 1};
    std::memcpy(reinterpret_cast<void*>(Arguments()), groups.data(), sizeof(groups));
    const std::vector<u32> expected = Expected();
    const u64 dispatches = KqStats::dispatches.load();
    Pm4Builder dcb;
    SetProgram(dcb, Program(0), Out(0), InA(), InB());
    dcb.DispatchDirect(Groups, 1, 1);
    SetProgram(dcb, Program(0), Out(1), InA(), InB());
    Indirect(dcb, Arguments());
    Run(dcb, {Out(0), Out(1)});
    EXPECT_EQ(Words(Out(0)), expected) << "DISPATCH_DIRECT";
    EXPECT_EQ(Words(Out(1)), expected) << "DISPATCH_INDIRECT";
    // The entry points count direct dispatches; an indirect one is not counted.
    EXPECT_EQ(KqStats::dispatches.load() - dispatches, 1u);
    EXPECT_NE(Words(Out(2)), expected) << "an untouched buffer keeps its pattern";
}

TEST_F(DispatchPackets, IndirectGroupCountsComeFromGuestMemoryAtDispatchTime) {
    // One group: only the first 64 words change.
    const std::array<u32, 3> groups{1, 1, 1};
    std::memcpy(reinterpret_cast<void*>(Arguments()), groups.data(), sizeof(groups));
    const std::vector<u32> before = Words(Out(0));
    const std::vector<u32> all = Expected();
    Pm4Builder dcb;
    SetProgram(dcb, Program(0), Out(0), InA(), InB());
    Indirect(dcb, Arguments());
    Run(dcb, {Out(0)});
    std::vector<u32> expected = before;
    std::copy(all.begin(), all.begin() + Threads, expected.begin());
    EXPECT_EQ(Words(Out(0)), expected);
}

TEST_F(DispatchPackets, TheResolutionScanPrintsEachProgramAndGroupCountsOnce) {
    // Group counts no other test dispatches directly: the printed keys live as long as the process.
    const std::array<u32, 3> groups{1, 1, 1};
    std::memcpy(reinterpret_cast<void*>(Arguments()), groups.data(), sizeof(groups));
    const std::vector<u32> expected = Expected();
    Pm4Builder dcb;
    SetProgram(dcb, Program(0), Out(0), InA(), InB());
    dcb.DispatchDirect(3, 1, 1);
    SetProgram(dcb, Program(0), Out(1), InA(), InB());
    dcb.DispatchDirect(3, 1, 1);
    SetProgram(dcb, Program(0), Out(2), InA(), InB());
    dcb.DispatchDirect(2, 1, 1);
    SetProgram(dcb, Program(1), Out(3), InA(), InB());
    dcb.DispatchDirect(3, 1, 1);
    // An indirect dispatch is not scanned.
    SetProgram(dcb, Program(0), Out(4), InA(), InB());
    Indirect(dcb, Arguments());
    testing::internal::CaptureStdout();
    Run(dcb, {Out(0), Out(1), Out(2), Out(3), Out(4)});
    const std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> lines;
    std::istringstream stream{out};
    for (std::string line; std::getline(stream, line);) {
        if (line.starts_with("Res scan: dispatch")) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Res scan: dispatch 000000005c3e0100 groups 3x1x1 threads 64x1 covers 192x1 images",
                         "Res scan: dispatch 000000005c3e0100 groups 2x1x1 threads 64x1 covers 128x1 images",
                         "Res scan: dispatch 00000000403f86d4 groups 3x1x1 threads 64x1 covers 192x1 images",
                     }))
        << out;
    // Each was a real dispatch: the threads of its groups wrote their words.
    const auto first = [](const std::vector<u32>& words, u32 count) {
        return std::vector<u32>{words.begin(), words.begin() + count};
    };
    EXPECT_EQ(first(Words(Out(0)), 3 * Threads), first(expected, 3 * Threads));
    EXPECT_EQ(first(Words(Out(1)), 3 * Threads), first(expected, 3 * Threads));
    EXPECT_EQ(first(Words(Out(2)), 2 * Threads), first(expected, 2 * Threads));
    EXPECT_EQ(first(Words(Out(3)), 3 * Threads), first(expected, 3 * Threads));
    EXPECT_EQ(first(Words(Out(4)), Threads), first(expected, Threads));
}

TEST_F(DispatchPackets, TheResolutionScanNamesTheImagesTheDispatchBound) {
    using VideoCore::TextureCache;
    // As binding leaves them: a texture, an empty slot and a storage image of another size.
    TextureCache::ImageDesc read{.info = LinearSurface(base + 0x180000), .type = TextureCache::BindingType::Texture};
    TextureCache::ImageDesc written{.info = LinearSurface(base + 0x1C0000),
                                    .type = TextureCache::BindingType::Storage};
    written.info.size = {32, 16, 1};
    written.info.pitch = 32;
    written.info.UpdateSize();
    read.view_info.format = read.info.pixel_format;
    written.view_info.format = written.info.pixel_format;
    const std::array<u32, 16> user_data{};
    const std::array<u32, 1> code{0};
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                      Shader::ShaderParams{std::span<const u32, 16>{user_data}, std::span<const u32>{code}, 0x5CA11}};
    info.pgm_hash = 0x5CA11;
    AmdGpu::ComputeProgram cs{};
    cs.dim_x = 7;
    cs.dim_y = 3;
    cs.dim_z = 2;
    cs.num_thread_x.full = 8;
    cs.num_thread_y.full = 4;
    std::string out;
    OnGpuThread([&] {
        TextureCache& cache = rasterizer->GetTextureCache();
        const VideoCore::ImageId read_id = cache.FindImage(read);
        const VideoCore::ImageId written_id = cache.FindImage(written);
        rasterizer->image_bindings.clear();
        rasterizer->image_bindings.push_back({read_id, &read});
        rasterizer->image_bindings.push_back({VideoCore::ImageId{}, nullptr});
        rasterizer->image_bindings.push_back({written_id, &written});
        testing::internal::CaptureStdout();
        rasterizer->ScanDispatchResolution(info, cs);
        rasterizer->ScanDispatchResolution(info, cs); // the same program and group counts: once
        out = testing::internal::GetCapturedStdout();
        rasterizer->image_bindings.clear();
        rasterizer->Finish();
    });
    EXPECT_EQ(out, "Res scan: dispatch 000000000005ca11 groups 7x3x2 threads 8x4 covers 56x12 images r:64x64 w:32x16\n");
}

/// The same with the upscaler in Torquen's mode, which the rasterizer's upscaler takes when it is built.
class TorquenDispatchPackets : public DispatchPackets {
protected:
    void SetUp() override {
        setenv("KQ_TQ_UPSCALE", "1", 1);
        DispatchPackets::SetUp();
        unsetenv("KQ_TQ_UPSCALE");
    }
};

TEST_F(TorquenDispatchPackets, AnIndirectDispatchHasNoLabelNoCaptureEntryAndReachesNoTorquenHook) {
    GpuProfiler* profiler = GpuProfiler::Get();
    ASSERT_NE(profiler, nullptr) << "the profiler is on with KQ_GPU_PROFILE=1";
    char pattern[] = "/tmp/kq_dispatch_capture_XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    setenv("KQ_CAPTURE_TRIGGER", (dir / "trigger").c_str(), 1);
    setenv("KQ_CAPTURE_DIR", dir.c_str(), 1);
    const VAddr display = base + 0x100000;
    const VideoCore::ImageInfo display_info = LinearSurface(display);
    const VideoCore::ImageInfo* colors[] = {&display_info};
    OnGpuThread([&] {
        FrameCapture::ResetForTests();
        FrameCapture::AddDisplayBuffer(display);
        std::ofstream{dir / "trigger"} << "x";
        FrameCapture::OnFlip(display);
        FrameCapture::BeginPass(colors, 1, nullptr); // the display pass starts the capture
    });
    ASSERT_EQ(FrameCapture::state.load(), FrameCapture::Capturing);

    // The upscaler in Torquen's mode, with doubles for its dispatch hook and its resolve.
    Vulkan::TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    std::vector<u64> hooked;
    u32 resolves = 0;
    ASSERT_TRUE(upscaler.Enabled() && upscaler.TqMode());
    OnGpuThread([&] {
        upscaler.SetOnDispatchForTests([&](u64 hash) { hooked.push_back(hash); });
        upscaler.SetRunTorquenForTests([&](const Vulkan::TemporalUpscaler::TqInputs&) {
            ++resolves;
            return false;
        });
    });
    const std::array<u32, 3> groups{Groups, 1, 1};
    std::memcpy(reinterpret_cast<void*>(Arguments()), groups.data(), sizeof(groups));
    const std::vector<u32> expected = Expected();

    // A TAA-resolve program dispatched indirectly: written, but no hook, label or entry.
    Pm4Builder indirect;
    SetProgram(indirect, Program(1), Out(0), InA(), InB());
    Indirect(indirect, Arguments());
    Run(indirect, {Out(0)});
    EXPECT_EQ(Words(Out(0)), expected);
    EXPECT_TRUE(hooked.empty());
    EXPECT_EQ(resolves, 0u);
    EXPECT_EQ(profiler->Label(TaaHash ^ 0xd15a), nullptr);

    // The same program dispatched directly reaches each of them once.
    Pm4Builder direct;
    SetProgram(direct, Program(1), Out(1), InA(), InB());
    direct.DispatchDirect(Groups, 1, 1);
    Run(direct, {Out(1)});
    EXPECT_EQ(Words(Out(1)), expected);
    EXPECT_EQ(hooked, std::vector<u64>{TaaHash});
    EXPECT_EQ(resolves, 1u);
    const std::string* label = profiler->Label(TaaHash ^ 0xd15a);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(*label, "dispatch cs 00000000403f86d4 (4x1x1 groups)");

    OnGpuThread([&] {
        testing::internal::CaptureStdout();
        FrameCapture::BeginPass(colors, 1, nullptr); // the next display pass writes the capture
        testing::internal::GetCapturedStdout();
        upscaler.SetOnDispatchForTests(nullptr);
        upscaler.SetRunTorquenForTests(nullptr);
    });
    std::string text;
    for (const auto& entry : fs::directory_iterator{dir}) {
        std::ifstream file{entry.path()};
        std::stringstream contents;
        contents << file.rdbuf();
        text += contents.str();
    }
    // One compute entry of one dispatch: the direct one.
    EXPECT_NE(text.find("COMPUTE dispatches 1, cs 00000000403f86d4"), std::string::npos) << text;
    EXPECT_EQ(text.find("COMPUTE"), text.rfind("COMPUTE")) << text;
    OnGpuThread([] { FrameCapture::ResetForTests(); });
    unsetenv("KQ_CAPTURE_TRIGGER");
    unsetenv("KQ_CAPTURE_DIR");
    fs::remove_all(dir);
}

// Once the upscaler has taken Torquen's resolve over, the host zeroes word 98 of the resolve's
// first buffer around the page protection: the game's dispatch recorded after it reads the zero even
// where the buffer cache holds that buffer as the GPU last wrote it, with nothing for it to upload.
TEST_F(TorquenDispatchPackets, TheResolveReadsWord98AsZeroOnceTheUpscalerTookItOver) {
    Vulkan::TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    u32 resolves = 0;
    bool answer = false;
    ASSERT_TRUE(upscaler.Enabled() && upscaler.TqMode());
    OnGpuThread([&] {
        upscaler.SetRunTorquenForTests([&](const Vulkan::TemporalUpscaler::TqInputs&) {
            ++resolves;
            return answer;
        });
    });
    // Not taken over: the GPU writes the buffer and it is read back.
    Pm4Builder first;
    const std::vector<u32> kept = ResolveOverItsOutput(first, Program(1), Out(2), false);
    Run(first, {Out(2)});
    ASSERT_EQ(Words(Out(2)), kept);
    ASSERT_NE(Words(Out(2))[98], 0u);

    answer = true;
    Pm4Builder second;
    const std::vector<u32> expected = ResolveOverItsOutput(second, Program(1), Out(2), true, false);
    testing::internal::CaptureStdout();
    Run(second, {Out(2)});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(resolves, 2u);
    EXPECT_NE(out.find("Upscaler (Torquen): running in place of the TAA resolve 403f86d4\n"), std::string::npos) << out;
    EXPECT_EQ(Words(Out(2)), expected);
    OnGpuThread([&] { upscaler.SetRunTorquenForTests(nullptr); });
}

} // namespace dispatch_packets_test
