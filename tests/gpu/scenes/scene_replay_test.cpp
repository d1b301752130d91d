// The scene guest program's frames replayed in process: the guest ranges and the command buffer
// the program wrote before submitting (/temp0/scene_<x>.replay) are mapped through the memory
// manager and handed to the command processor, which drives the rasterizer on lavapipe (no
// executable, no window); the target written back by the texture cache equals, byte for byte,
// the frame the executable's run read after its end-of-pipe label.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/default_state.h"
#include "gpu/validation_messages.h"
#include "src/startup/guest_run.h"
#include "rasterizer_fixture.h"
#include "scene_reference.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/texture_cache/texture_cache.h"

namespace scene_replay_test {

using namespace RasterizerTest;
namespace fs = std::filesystem;

std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// What the guest handed the GPU: its mapped block, the command buffer in it and the bytes of
/// each range the command buffer reads, as they were before the submission.
struct Replay {
    struct Range {
        VAddr address = 0;
        std::vector<u8> bytes;
    };
    VAddr block = 0;
    u64 block_size = 0;
    VAddr dcb = 0;
    u64 dcb_bytes = 0;
    std::vector<Range> ranges;
};

/// The replay file, or an error in `error`: every range and the command buffer must lie in the block.
std::optional<Replay> ParseReplay(const std::vector<u8>& file, std::string& error) {
    size_t at = 0;
    const auto take = [&](void* out, size_t size) {
        if (file.size() - at < size) {
            return false;
        }
        std::memcpy(out, file.data() + at, size);
        at += size;
        return true;
    };
    const auto inside = [](u64 address, u64 size, const Replay& r) {
        return address >= r.block && size <= r.block_size && address - r.block <= r.block_size - size;
    };
    char magic[8];
    u32 head[2];
    u64 block[4];
    if (!take(magic, 8) || std::memcmp(magic, "KQSCNRPL", 8) != 0 || !take(head, sizeof(head)) || head[0] != 1 ||
        head[1] > 16 || !take(block, sizeof(block))) {
        error = "not a version 1 replay file";
        return std::nullopt;
    }
    Replay replay{.block = block[0], .block_size = block[1], .dcb = block[2], .dcb_bytes = block[3]};
    if (replay.dcb_bytes == 0 || replay.dcb_bytes % 4 != 0 || !inside(replay.dcb, replay.dcb_bytes, replay)) {
        error = "command buffer outside the block";
        return std::nullopt;
    }
    for (u32 i = 0; i < head[1]; ++i) {
        u64 range[2];
        if (!take(range, sizeof(range)) || !inside(range[0], range[1], replay) || file.size() - at < range[1]) {
            error = "range " + std::to_string(i) + " cut short or outside the block";
            return std::nullopt;
        }
        replay.ranges.push_back({range[0], {file.begin() + at, file.begin() + at + range[1]}});
        at += range[1];
    }
    if (at != file.size()) {
        error = "bytes after the last range";
        return std::nullopt;
    }
    return replay;
}

std::string ReplayError(const std::vector<u8>& file) {
    std::string error;
    return ParseReplay(file, error) ? "" : error;
}

TEST(SceneReplayFile, ReplayFilesOutsideTheirBlockOrCutShortAreRejected) {
    std::vector<u8> good;
    const auto put = [&](const void* data, size_t size) {
        good.insert(good.end(), static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
    };
    const u32 head[2] = {1, 1};
    const u64 block[4] = {0x10000000, 0x10000, 0x10000000, 8};
    const u64 range[2] = {0x10000000, 8};
    const u8 words[8] = {};
    put("KQSCNRPL", 8);
    put(head, sizeof(head));
    put(block, sizeof(block));
    put(range, sizeof(range));
    put(words, sizeof(words));
    EXPECT_EQ(ReplayError(good), "");

    const auto with = [&](size_t offset, u64 value, size_t size) {
        std::vector<u8> file = good;
        std::memcpy(file.data() + offset, &value, size);
        return file;
    };
    struct Case {
        std::vector<u8> file;
        const char* error;
    };
    const Case cases[] = {
        {with(0, 0, 1), "not a version 1 replay file"},
        {with(8, 2, 4), "not a version 1 replay file"},
        {with(12, 17, 4), "not a version 1 replay file"},
        {with(40, 6, 8), "command buffer outside the block"},
        {with(32, 0x0FFFFFFC, 8), "command buffer outside the block"},
        {with(48, 0x1000FFFC, 8), "range 0 cut short or outside the block"},
        {with(56, ~0ull, 8), "range 0 cut short or outside the block"},
        {with(56, 16, 8), "range 0 cut short or outside the block"},
        {with(12, 0, 4), "bytes after the last range"},
        {{good.begin(), good.begin() + 20}, "not a version 1 replay file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReplayError(c.file), c.error);
    }
}

class SceneReplay : public RasterizerFixture, public ::testing::WithParamInterface<char> {
protected:
    /// Runs the scene on the real executable; the frame it read back and its replay file.
    void RunExecutable(char scene, std::vector<u8>& frame, std::vector<u8>& replay) {
        const std::string dir = TestDir() + "/" + std::string(1, scene);
        fs::create_directories(dir + "/game");
        std::vector<std::pair<std::string, std::string>> env = {{"TQ_GAME_ARGS", std::string(1, scene)},
                                                                {"KQ_CONFIG", dir + "/quenrow.ini"},
                                                                {"KQ_GPU_USER_DIR", dir + "/user"},
                                                                {"KQ_READBACK_LINEAR", "1"}};
        env.insert(env.end(), KqTest::ValidationEnv().begin(), KqTest::ValidationEnv().end());
        const RunResult r = RunQuenrow({KQ_SCENE_BOOT, "--app0", dir + "/game", "--user", dir + "/user"}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(KqTest::NoValidationMessages(r.err));
        ASSERT_NE(r.out.find("scene: replay=0\n"), std::string::npos) << r.out;
        ASSERT_NE(r.out.find("scene: label=0\n"), std::string::npos) << r.out;
        frame = ReadFile(dir + "/user/temp0/scene_" + std::string(1, scene) + ".rgba");
        replay = ReadFile(dir + "/user/temp0/scene_" + std::string(1, scene) + ".replay");
    }
};

TEST_P(SceneReplay, TheReplayedTargetWrittenBackEqualsTheExecutablesFrame) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the executable's run needs an X server";
    ASSERT_EQ(std::getenv("KQ_READBACK_LINEAR"), nullptr) << "only the explicit write-back may fill the target";
    const char scene = GetParam();
    std::vector<u8> frame, file;
    RunExecutable(scene, frame, file);
    if (HasFatalFailure()) {
        return;
    }
    const size_t frame_bytes = size_t{SceneReference::Width()} * SceneReference::Height() * 4;
    ASSERT_EQ(frame.size(), frame_bytes);
    std::string error;
    const std::optional<Replay> replay = ParseReplay(file, error);
    ASSERT_TRUE(replay) << error;

    // The guest's block at its own address, its ranges as they were before the submission.
    const int64_t offset = Allocate(replay->block_size, 0, -1, 0x200000);
    ASSERT_EQ(MapDirect(replay->block, replay->block_size, offset), replay->block);
    for (const Replay::Range& range : replay->ranges) {
        std::memcpy(reinterpret_cast<void*>(range.address), range.bytes.data(), range.bytes.size());
    }

    // As the submission hands it over: the default state first, then the guest's command buffer.
    Build();
    device->gpu->SubmitGfxHost(Libraries::GnmDriver::InitSequence350);
    device->gpu->SubmitGfx({reinterpret_cast<const u32*>(replay->dcb), replay->dcb_bytes / 4}, {});
    device->gpu->SubmitDone();
    WaitIdle();

    const VAddr target = VAddr{regs().color_buffers[0].base_address} << 8;
    const auto* guest = reinterpret_cast<const u8*>(target);
    const auto before = std::find_if(replay->ranges.begin(), replay->ranges.end(),
                                     [&](const Replay::Range& r) { return r.address == target; });
    ASSERT_NE(before, replay->ranges.end()) << "the replay holds no range at target 0";
    ASSERT_EQ(before->bytes.size(), frame_bytes);
    EXPECT_EQ(std::memcmp(guest, before->bytes.data(), frame_bytes), 0) << "the target changed before the write-back";
    EXPECT_NE(std::memcmp(before->bytes.data(), frame.data(), frame_bytes), 0) << "the frame is only the background";

    OnGpuThread([&] {
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        const VideoCore::ImageId id = cache.FindImageFromRange(target, frame_bytes);
        ASSERT_TRUE(id) << "no image the GPU wrote at target 0";
        cache.DownloadImageMemory(id, VideoCore::TextureCache::DownloadMemoryFlags::Sync);
    });

    size_t differing = 0, first = frame_bytes;
    for (size_t i = 0; i < frame_bytes; ++i) {
        if (guest[i] != frame[i]) {
            first = std::min(first, i);
            ++differing;
        }
    }
    EXPECT_EQ(differing, 0u) << "first at pixel " << first / 4 << " (x " << first / 4 % SceneReference::Width()
                             << ", y " << first / 4 / SceneReference::Width() << ")";
}

/// What one in-process replay left: the target after the write-back, the draws posted to the pipe,
/// whether stage B's last packet carried the register file for the check, and standard output.
struct ReplayRun {
    std::vector<u8> target;
    bool has_pipe = false;
    u64 draw_packets = 0;
    bool verified = false;
    std::string out;
};

class SceneReplayOnThePipe : public SceneReplay {
protected:
    /// Replays on a new rasterizer (the draw pipe chosen or not) over the guest bytes as they were
    /// before the submission, with `bits` of runtime_disabled_optimizations set. The block is
    /// mapped anew (at `offset` of direct memory) for each: a rasterizer leaves the pages it
    /// tracked write-protected when it goes.
    void ReplayOnce(const Replay& replay, int64_t offset, bool pipe, u64 bits, ReplayRun& run) {
        if (rasterizer != nullptr) {
            WaitIdle();
            rasterizer.reset();
        }
        ASSERT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(replay.block), replay.block_size), 0);
        ASSERT_EQ(MapDirect(replay.block, replay.block_size, offset), replay.block);
        for (const Replay::Range& range : replay.ranges) {
            std::memcpy(reinterpret_cast<void*>(range.address), range.bytes.data(), range.bytes.size());
        }
        if (pipe) {
            setenv("KQ_THREADED_RECORDING", "1", 1);
            setenv("KQ_DRAW_PIPE", "1", 1);
        }
        testing::internal::CaptureStdout();
        Build();
        unsetenv("KQ_THREADED_RECORDING");
        unsetenv("KQ_DRAW_PIPE");
        runtime_disabled_optimizations = saved_toggles | bits;
        device->gpu->SubmitGfxHost(Libraries::GnmDriver::InitSequence350);
        device->gpu->SubmitGfx({reinterpret_cast<const u32*>(replay.dcb), replay.dcb_bytes / 4}, {});
        device->gpu->SubmitDone();
        WaitIdle();
        const VAddr target = VAddr{regs().color_buffers[0].base_address} << 8;
        const size_t frame_bytes = size_t{SceneReference::Width()} * SceneReference::Height() * 4;
        OnGpuThread([&] {
            rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test");
            run.has_pipe = rasterizer->HasDrawPipe();
            if (const Vulkan::DrawPackets* packets = rasterizer->GetDrawPackets()) {
                run.draw_packets = packets->posted[static_cast<u32>(Vulkan::DrawPackets::Kind::Draw)];
                run.verified = packets->last_packet.verify;
            }
            VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
            const VideoCore::ImageId id = cache.FindImageFromRange(target, frame_bytes);
            if (id) {
                cache.DownloadImageMemory(id, VideoCore::TextureCache::DownloadMemoryFlags::Sync);
            }
        });
        run.out = testing::internal::GetCapturedStdout();
        runtime_disabled_optimizations = saved_toggles;
        const auto* guest = reinterpret_cast<const u8*>(target);
        run.target.assign(guest, guest + frame_bytes);
    }
};

// Recorded on the draw pipe's thread (KQ_PIPE_VERIFY=1 for this binary: every packet carries the
// register file for the check), the replayed target is the inline replay's byte for byte, and so
// with each switch that sends work back inline: bit 37 (nothing posted), 40 (dispatches), 42
// (special passes) and 46 (indirect work).
TEST_P(SceneReplayOnThePipe, RecordingOnThePipeOrWithItsSwitchesOffGivesTheInlineBytes) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the executable's run needs an X server";
    ASSERT_EQ(std::getenv("KQ_THREADED_RECORDING"), nullptr);
    const char scene = GetParam();
    std::vector<u8> frame, file;
    RunExecutable(scene, frame, file);
    if (HasFatalFailure()) {
        return;
    }
    std::string error;
    const std::optional<Replay> replay = ParseReplay(file, error);
    ASSERT_TRUE(replay) << error;
    const int64_t offset = Allocate(replay->block_size, 0, -1, 0x200000);
    ASSERT_EQ(MapDirect(replay->block, replay->block_size, offset), replay->block);

    ReplayRun inline_run;
    ReplayOnce(*replay, offset, false, 0, inline_run);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(inline_run.has_pipe);
    ASSERT_TRUE(inline_run.target == frame) << "the inline replay is the executable's frame";

    struct Case {
        const char* name;
        u64 bits;
        bool posts_draws;
    };
    const Case cases[] = {
        {"pipe", 0, true},
        {"bit 37", u64{1} << AmdGpu::OptDrawPipe, false},
        {"bit 40", u64{1} << AmdGpu::OptPipeDispatches, true},
        {"bit 42", u64{1} << AmdGpu::OptPipeFilteredDraws, true},
        {"bit 46", u64{1} << AmdGpu::OptPipeIndirect, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayRun run;
        ReplayOnce(*replay, offset, true, c.bits, run);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(run.has_pipe);
        if (c.posts_draws) {
            EXPECT_GT(run.draw_packets, 0u) << "the draws went through the pipe";
            EXPECT_TRUE(run.verified) << "stage B checked the register copy";
        } else {
            EXPECT_EQ(run.draw_packets, 0u);
        }
        for (const char* mismatch : {"Draw pipe: register copy differs", "Draw pipe: resource tables of shader"}) {
            EXPECT_EQ(run.out.find(mismatch), std::string::npos) << run.out;
        }
        size_t differing = 0, first = run.target.size();
        for (size_t i = 0; i < run.target.size(); ++i) {
            if (run.target[i] != inline_run.target[i]) {
                first = std::min(first, i);
                ++differing;
            }
        }
        EXPECT_EQ(differing, 0u) << "first at pixel " << first / 4 << " (x " << first / 4 % SceneReference::Width()
                                 << ", y " << first / 4 / SceneReference::Width() << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneReplayOnThePipe, ::testing::Values('a', 'b', 'c'),
                         [](const ::testing::TestParamInfo<char>& info) { return std::string(1, info.param); });

INSTANTIATE_TEST_SUITE_P(Scenes, SceneReplay, ::testing::Values('a', 'b', 'c'),
                         [](const ::testing::TestParamInfo<char>& info) { return std::string(1, info.param); });

} // namespace scene_replay_test
