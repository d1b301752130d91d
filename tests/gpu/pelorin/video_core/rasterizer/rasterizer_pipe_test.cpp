// Draws, dispatches and ordered tasks posted through the draw pipe to its recording thread, on
// lavapipe with the validation layers on: the pixels and words they leave equal inline recording,
// tasks keep their place among the draws, the register copy follows the command processor (checked
// by KQ_PIPE_VERIFY=1, this binary), the switches that route work inline, the waits of foreign
// threads, and the fallback for packets too large for the ring. The pipe is chosen by setting
// KQ_THREADED_RECORDING=1 and KQ_DRAW_PIPE=1 before each rasterizer is built.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "rasterizer_pipe_fixture.h"
#include "shim/dellmast_settings.h"
#include "sanitizer.h"
#include "still_camera.h"

#if KQ_UNDER_TSAN
// A 256 KiB upload makes the page manager hold one mutex per page at once, more than the thread
// sanitizer's deadlock detector can track (64).
extern "C" const char* __tsan_default_options() {
    return "detect_deadlocks=0";
}
#endif

namespace rasterizer_pipe_test {

using namespace PipeTest;
using namespace DrawTest;
using AmdGpu::TestSupport::Pm4Builder;
using Kind = Vulkan::Rasterizer::PacketKind;
using Op = AmdGpu::PM4ItOpcode;

TEST_F(PipeDraws, PostedDrawsLeaveThePixelsOfInlineRecording) {
    struct Case {
        Shape shape;
        Kind kind;
        const char* name;
    };
    u32 index = 0;
    for (const Case c : {Case{Shape::Direct, Kind::Draw, "direct"}, Case{Shape::Indexed, Kind::Draw, "indexed"},
                         Case{Shape::Indirect, Kind::Indirect, "indirect"},
                         Case{Shape::FastClearPass, Kind::Special, "special pass"}}) {
        SCOPED_TRACE(c.name);
        // Fresh targets, each with a pending fast clear (targets below 384 KiB, CMasks 1 MiB on).
        const VAddr piped_target = FreshTarget(index++);
        const VAddr inline_target = FreshTarget(index++);
        const u64 before = Posted(*rasterizer, c.kind);
        const std::vector<u32> piped = DrawShape(c.shape, piped_target);
        EXPECT_EQ(Posted(*rasterizer, c.kind), before + 1);
        EXPECT_EQ(rasterizer->GetDrawPackets()->last_packet.kind, c.kind);

        runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptDrawPipe);
        const std::vector<u32> inlined = DrawShape(c.shape, inline_target);
        runtime_disabled_optimizations &= ~AmdGpu::ToggleBit(AmdGpu::OptDrawPipe);
        EXPECT_EQ(Posted(*rasterizer, c.kind), before + 1) << "bit 37 records inline";

        EXPECT_EQ(piped, inlined);
        if (c.shape == Shape::FastClearPass) {
            EXPECT_EQ(piped, std::vector<u32>(Width * Height, Blue));
        } else {
            ExpectTriangle(piped);
        }
    }
}

TEST_F(PipeDraws, ATaskPostedAfterADrawSeesTheDrawsResult) {
    SetTriangle(base);
    struct Reader {
        static void Task(AmdGpu::RasterizerInterface& r, const void* data) {
            PipeDraws* test;
            std::memcpy(&test, data, sizeof(test));
            auto& rasterizer = static_cast<Vulkan::Rasterizer&>(r);
            EXPECT_TRUE(rasterizer.OnRecordingThread());
            test->ReadTargetHere(rasterizer);
        }
    };
    PipeDraws* self = this;
    bool posted = false;
    OnGpuThread([&] {
        MarkAll();
        rasterizer->Draw(false, 0, nullptr);
        posted = rasterizer->RunInOrder(&Reader::Task, &self, sizeof(self), 0);
    });
    EXPECT_TRUE(posted);
    Drain();
    ExpectTriangle(task_texels);
}

TEST_F(PipeDraws, ATaskWhoseBitIsSwitchedOffRunsOnTheCommandThreadAfterADrain) {
    SetTriangle(base);
    struct Probe {
        std::atomic<bool> on_stage_b{true};
        std::atomic<bool> pipe_idle{false};
        Vulkan::Rasterizer* rasterizer;
        static void Task(AmdGpu::RasterizerInterface&, const void* data) {
            Probe* probe;
            std::memcpy(&probe, data, sizeof(probe));
            probe->on_stage_b = probe->rasterizer->OnRecordingThread();
            probe->pipe_idle = probe->rasterizer->DrawPipeIdle();
        }
    } probe;
    probe.rasterizer = rasterizer.get();
    Probe* pointer = &probe;
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptOrderedWrites);
    bool posted = true;
    OnGpuThread([&] {
        MarkAll();
        rasterizer->Draw(false, 0, nullptr);
        posted = rasterizer->RunInOrder(&Probe::Task, &pointer, sizeof(pointer),
                                        AmdGpu::ToggleBit(AmdGpu::OptOrderedWrites));
    });
    runtime_disabled_optimizations &= ~AmdGpu::ToggleBit(AmdGpu::OptOrderedWrites);
    EXPECT_FALSE(posted);
    EXPECT_FALSE(probe.on_stage_b.load());
    EXPECT_TRUE(probe.pipe_idle.load()) << "the draw was recorded before the task ran";
}

TEST_F(PipeDraws, ARegisterResetAndThreeBlockWritesReachStageBAsResetAndThreeBlocks) {
    SetTriangle(base);
    RunDraw(); // the first packet takes the whole file
    Drain();
    testing::internal::CaptureStdout();
    OnGpuThread([&] {
        AmdGpu::Regs& live = regs();
        AmdGpu::RegDirty& dirty = device->gpu->GetPipeDirty();
        u64 checksum = 0;
        Pm4Builder packets;
        packets.Packet(Op::ClearState, {0});
        AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(live, packets.words, checksum, &dirty);
        // Three context blocks: 0xA000, 0xA202 (colour control: a fast-clear pass) and 0xA300.
        for (const auto& [offset, value] : {std::pair<u32, u32>{0x000, 0x1234}, {0x202, 2u << 4}, {0x300, 0x77}}) {
            Pm4Builder set;
            set.SetContextReg(offset, {value});
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(live, set.words, checksum, &dirty);
        }
        rasterizer->Draw(false, 0, nullptr);
    });
    Drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rasterizer->GetDrawPackets()->last_packet.kind, Kind::Special);
    EXPECT_TRUE(rasterizer->GetDrawPackets()->last_packet.regs_reset);
    EXPECT_EQ(rasterizer->GetDrawPackets()->last_packet.num_blocks, 3u);
    EXPECT_TRUE(rasterizer->GetDrawPackets()->last_packet.verify);
    EXPECT_EQ(out.find("Draw pipe:"), std::string::npos) << out;
}

TEST_F(PipeDraws, VerificationReportsARegisterCopyThatDiffers) {
    SetTriangle(base);
    testing::internal::CaptureStdout();
    RunDraw();
    RunDraw();
    Drain();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Draw pipe:"), std::string::npos) << "consistent state: " << out;

    // A register written behind the command processor's back: stage B's copy misses it.
    testing::internal::CaptureStdout();
    OnGpuThread([&] {
        regs().reg_array[0xA3F0] ^= 0x5A5A;
        rasterizer->Draw(false, 0, nullptr);
    });
    Drain();
    out = testing::internal::GetCapturedStdout();
    const u32 live = regs().reg_array[0xA3F0];
    char expected[128];
    std::snprintf(expected, sizeof(expected), "Draw pipe: register copy differs at word %#x (%#x vs %#x)\n", 0xA3F0u,
                  live ^ 0x5A5Au, live);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST_F(PipeDraws, VerificationReportsResourceTablesChangedAfterTheCommandThreadReadThem) {
    // Scene b's texturing pixel program reads two T#s and an S# from the table its user data
    // points at, through its resource-table walker.
    SetTriangle(base);
    const VAddr vs = arena->Program("vs_triangle_uv", 0x402);
    const VAddr fs = arena->Data(scene_ps_tex, sizeof(scene_ps_tex));
    const VAddr table = base + 896 * KiB;
    const AmdGpu::Image texture = BindingTest::Tsharp(base + 400 * KiB);
    AmdGpu::Sampler sampler{};
    std::memcpy(reinterpret_cast<void*>(table), &texture, sizeof(texture));
    std::memcpy(reinterpret_cast<void*>(table + 32), &texture, sizeof(texture));
    std::memcpy(reinterpret_cast<void*>(table + 64), &sampler, sizeof(sampler));
    SetTexturedPrograms(vs, fs, table);

    testing::internal::CaptureStdout();
    RunDraw();
    Drain();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(Posted(*rasterizer, Kind::Draw), 1u);
    EXPECT_EQ(out.find("Draw pipe:"), std::string::npos) << "unchanged tables: " << out;

    // The table changes after the command thread copied its words, before stage B checks them.
    testing::internal::CaptureStdout();
    Gate gate;
    OnGpuThread([&] {
        PostGateHere(gate);
        MarkAll();
        rasterizer->Draw(false, 0, nullptr);
        *reinterpret_cast<u32*>(table + 4) ^= 0x10;
    });
    gate.open = true;
    Drain();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Posted(*rasterizer, Kind::Draw), 2u);
    EXPECT_NE(out.find("Draw pipe: resource tables of shader "), std::string::npos) << out;
    EXPECT_NE(out.find(" changed after the GPU thread read them (1 of "), std::string::npos) << out;
    *reinterpret_cast<u32*>(table + 4) ^= 0x10;
}

TEST_F(PipeDraws, TexturesStagedOnStageBReachTheGpuWithNoEndOfPipeEventAfterThem) {
    // Textures below 1 MiB are staged through the recording thread's own copy batch; the draw's
    // submission comes from the command thread with no end-of-pipe event to hand the batch over.
    SetTriangle(base);
    const VAddr vs = arena->Program("vs_triangle_uv", 0x402);
    const VAddr fs = arena->Data(scene_ps_tex, sizeof(scene_ps_tex));
    const VAddr table = base + 896 * KiB;
    SetTexturedPrograms(vs, fs, table);

    constexpr u64 Slot = 256 * KiB;
    const VAddr textures = MapGuest(8 * MiB, 12 * Slot, 0x7E57);
    // A pattern of its own for each case: a staging buffer used again must not hold it already.
    std::vector<u32> pattern(Slot / 4);
    const auto fill = [&](u32 seed) {
        for (u32 i = 0; i < pattern.size(); ++i) {
            pattern[i] = i * 0x9E3779B1u ^ seed;
        }
    };
    // The texels of the texture the draw sampled, as the GPU has them after the submission.
    const auto sampled = [&](VAddr at, AmdGpu::TileMode mode) {
        std::memcpy(reinterpret_cast<void*>(at), pattern.data(), Slot);
        AmdGpu::Image texture = BindingTest::Tsharp(at);
        texture.tiling_index = static_cast<u32>(mode);
        const AmdGpu::Sampler sampler{};
        std::memcpy(reinterpret_cast<void*>(table), &texture, sizeof(texture));
        std::memcpy(reinterpret_cast<void*>(table + 32), &texture, sizeof(texture));
        std::memcpy(reinterpret_cast<void*>(table + 64), &sampler, sizeof(sampler));
        RunDraw();
        Drain();
        std::vector<u32> texels;
        OnGpuThread([&] {
            device->scheduler.EndRendering();
            VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
            const VideoCore::ImageId id = cache.FindImageFromRange(at, Width * Height * 4, false);
            ASSERT_TRUE(id);
            texels = Download(cache.GetImage(id), vk::ImageAspectFlagBits::eColor, Width * Height);
        });
        return texels;
    };

    struct Case {
        AmdGpu::TileMode mode;
        const char* name;
    };
    u32 index = 0;
    for (const Case c : {Case{AmdGpu::TileMode::DisplayLinearAligned, "linear"},
                         Case{AmdGpu::TileMode::Display1DThin, "display 1D"},
                         Case{AmdGpu::TileMode::Display2DThin, "display 2D"},
                         Case{AmdGpu::TileMode::Thin1DThin, "thin 1D"},
                         Case{AmdGpu::TileMode::Thin2DThin, "thin 2D"},
                         Case{AmdGpu::TileMode::Depth2DThin64, "depth 2D"}}) {
        SCOPED_TRACE(c.name);
        fill(0x5A5A5A5Au + index * 0x01010101u);
        testing::internal::CaptureStdout();
        const u64 draws = Posted(*rasterizer, Kind::Draw);
        const std::vector<u32> piped = sampled(textures + index++ * Slot, c.mode);
        EXPECT_EQ(Posted(*rasterizer, Kind::Draw), draws + 1);
        runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptDrawPipe);
        const std::vector<u32> inlined = sampled(textures + index++ * Slot, c.mode);
        runtime_disabled_optimizations &= ~AmdGpu::ToggleBit(AmdGpu::OptDrawPipe);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Draw pipe:"), std::string::npos) << out;
        ASSERT_EQ(piped.size(), inlined.size());
        EXPECT_EQ(std::count(inlined.begin(), inlined.end(), 0u), 0) << "the inline upload is the reference";
        EXPECT_TRUE(piped == inlined) << "first texel " << std::hex << piped[0] << " vs " << inlined[0];
        if (c.mode == AmdGpu::TileMode::DisplayLinearAligned) {
            EXPECT_TRUE(std::equal(piped.begin(), piped.end(), pattern.begin()));
        }
    }
}

TEST_F(PipeDraws, SwitchedOffPacketKindsAreRecordedInline) {
    struct Case {
        u32 bit;
        Shape shape;
        Kind kind;
    };
    u32 index = 0;
    for (const Case c : {Case{AmdGpu::OptDrawPipe, Shape::Direct, Kind::Draw},
                         Case{AmdGpu::OptDrawPipe, Shape::Indirect, Kind::Indirect},
                         Case{AmdGpu::OptPipeFilteredDraws, Shape::FastClearPass, Kind::Special},
                         Case{AmdGpu::OptPipeIndirect, Shape::Indirect, Kind::Indirect}}) {
        SCOPED_TRACE(c.bit);
        const u64 before = Posted(*rasterizer, c.kind);
        runtime_disabled_optimizations |= AmdGpu::ToggleBit(c.bit);
        const std::vector<u32> texels = DrawShape(c.shape, FreshTarget(index++));
        runtime_disabled_optimizations &= ~AmdGpu::ToggleBit(c.bit);
        EXPECT_EQ(Posted(*rasterizer, c.kind), before);
        if (c.shape == Shape::FastClearPass) {
            EXPECT_EQ(texels, std::vector<u32>(Width * Height, Blue));
        } else {
            ExpectTriangle(texels);
        }
    }
    // With bit 42 clear the pass is posted again.
    const u64 before = Posted(*rasterizer, Kind::Special);
    EXPECT_EQ(DrawShape(Shape::FastClearPass, FreshTarget(index++)), std::vector<u32>(Width * Height, Blue));
    EXPECT_EQ(Posted(*rasterizer, Kind::Special), before + 1);
}

TEST_F(PipeDraws, AForeignThreadsDrainWaitsForStageBWhichNeverWaitsForItself) {
    SetTriangle(base);
    Gate gate;
    const u64 head = PostDrawBehindGate(gate);

    std::atomic<bool> returned{false};
    std::atomic<u64> consumed_then{0};
    std::thread guest{[&] {
        rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "guest");
        consumed_then = rasterizer->DrawPipeConsumed();
        returned = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(returned.load()) << "stage B is held: the guest thread waits";
    gate.open = true;
    guest.join();
    EXPECT_GE(consumed_then.load(), head);

    // On stage B: the drain returns at once although its own packet is not consumed yet, and
    // stage B counts as a GPU-side thread.
    struct Probe {
        std::atomic<bool> drained{false};
        std::atomic<bool> idle_during{true};
        std::atomic<bool> gpu_side{false};
        Vulkan::Rasterizer* rasterizer;
        static void Task(AmdGpu::RasterizerInterface&, const void* data) {
            Probe* probe;
            std::memcpy(&probe, data, sizeof(probe));
            probe->rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "stage B");
            probe->drained = true;
            probe->idle_during = probe->rasterizer->GetDrawPackets()->Ring().Idle();
            probe->gpu_side = probe->rasterizer->IsGpuSideThread() &&
                              probe->rasterizer->IsGpuSideThreadId(static_cast<u32>(gettid()));
        }
    } probe;
    probe.rasterizer = rasterizer.get();
    Probe* pointer = &probe;
    OnGpuThread([&] { EXPECT_TRUE(rasterizer->RunInOrder(&Probe::Task, &pointer, sizeof(pointer), 0)); });
    Drain();
    EXPECT_TRUE(probe.drained.load());
    EXPECT_FALSE(probe.idle_during.load());
    EXPECT_TRUE(probe.gpu_side.load());
}

TEST_F(PipeDraws, AnUnmapOnAGuestThreadWaitsUntilTheQueuedDrawsAreRecorded) {
    SetTriangle(base);
    const VAddr spare = MapGuest(3 * MiB, 64 * KiB, 0x77);
    Gate gate;
    const u64 head = PostDrawBehindGate(gate);
    std::atomic<bool> returned{false};
    std::atomic<u64> consumed_then{0};
    std::thread guest{[&] {
        rasterizer->UnmapMemory(spare, 64 * KiB);
        consumed_then = rasterizer->DrawPipeConsumed();
        returned = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(returned.load()) << "the unmap waits while the draw is queued";
    gate.open = true;
    guest.join();
    EXPECT_GE(consumed_then.load(), head) << "the queued draw was recorded before the caches forgot the range";
    EXPECT_FALSE(rasterizer->IsMapped(spare, 4));
    ExpectTriangle(ReadDrained());
}

TEST_F(PipeDraws, APacketTooLargeForTheRingIsRecordedOnTheCommandThread) {
    SetTriangle(base);
    rasterizer->GetDrawPackets()->packet_limit = 1024; // every packet of this binary carries the register file
    const u64 before = Posted(*rasterizer, Kind::Draw);
    RunDraw();
    EXPECT_EQ(Posted(*rasterizer, Kind::Draw), before);
    EXPECT_EQ(rasterizer->oversized_packets, 1u);
    ExpectTriangle(ReadDrained());

    // Blocks changed while the draw went inline travel with the next packet.
    rasterizer->GetDrawPackets()->packet_limit = Vulkan::DrawPipe::MaxRecord;
    testing::internal::CaptureStdout();
    RunDraw();
    Drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Posted(*rasterizer, Kind::Draw), before + 1);
    EXPECT_EQ(out.find("Draw pipe:"), std::string::npos) << out;
}

TEST_F(PipeDraws, KeepAliveEntriesWaitForStageBAndAnIdlePipeKeepsNothing) {
    auto object = std::make_shared<int>(7);
    OnGpuThread([&] {
        rasterizer->RetireSubmission();
        rasterizer->RetireKeepAlive(object);
    });
    EXPECT_EQ(rasterizer->KeepAliveCount(), 0u) << "idle pipe";
    EXPECT_EQ(object.use_count(), 1);

    Gate gate;
    size_t kept = 0;
    OnGpuThread([&] {
        PostGateHere(gate);
        rasterizer->RetireSubmission(); // no draw preparation: nothing to keep
        rasterizer->RetireKeepAlive(object);
        kept = rasterizer->KeepAliveCount();
        // Stage B has not passed the entry: another retire keeps it.
        rasterizer->RetireKeepAlive(nullptr);
        kept += rasterizer->KeepAliveCount();
    });
    EXPECT_EQ(kept, 2u);
    EXPECT_EQ(object.use_count(), 2);
    gate.open = true;
    Drain();
    OnGpuThread([&] { rasterizer->RetireKeepAlive(nullptr); });
    EXPECT_EQ(rasterizer->KeepAliveCount(), 0u);
    EXPECT_EQ(object.use_count(), 1);
}

// Halvaris's display reconstruction swaps the camera's depth and the jitter and records into the
// draw scheduler from frame preparation: with the pipe idle it goes on (and gives up here, the camera
// gone since the display draw); with a draw still on its way through the pipe it stops the process.
class PipeDrawsDeathTest : public PipeDraws {
protected:
    void SetUp() override {
        // Halvaris's mode, with a display output larger than the targets the draws write.
        setenv("KQ_HV_UPSCALE", "1", 1);
        setenv("KQ_HV_OUTPUT_RES", "1280x720", 1);
        PipeDraws::SetUp();
        unsetenv("KQ_HV_UPSCALE");
        unsetenv("KQ_HV_OUTPUT_RES");
    }
    /// The upscaler with a Halvaris display reconstruction due at the next present: its display draw
    /// saw the scene colour `scene` (smaller than the output) and a ready camera, lost since.
    Vulkan::TemporalUpscaler& HvPending(VideoCore::ImageId scene) {
        Vulkan::TemporalUpscaler& up = rasterizer->GetUpscaler();
        KqSettings::Get().upscaler = KqSettings::UpscalerFsr3;
        OnGpuThread([&] {
            testing::internal::CaptureStdout();
            up.OnFrameStart();
            Vulkan::CameraMotion& camera = rasterizer->GetCameraMotion();
            camera.OnDisplayPass({}); // the end of any frame before
            StillCamera(camera);
            camera.OnGBufferPass(scene);
            up.OnSceneColor(scene);
            up.OnHvDisplayDraw();
            camera.InvalidateHistory();
            testing::internal::GetCapturedStdout();
        });
        EXPECT_TRUE(up.PartsForTests().frame.HvDisplayPending());
        return up;
    }
};

TEST_F(PipeDrawsDeathTest, TheDisplayReconstructionStopsWhileADrawIsBeingRecorded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetTriangle(FreshTarget(0));
    const VideoCore::ImageId image = TargetImage(0, 0x1);
    ASSERT_TRUE(image);
    const int upscaler_setting = KqSettings::Get().upscaler.load();
    Vulkan::TemporalUpscaler::Display display{};
    Vulkan::TemporalUpscaler& up = HvPending(image);
    OnGpuThread([&] {
        EXPECT_FALSE(up.UpscaleHvDisplay(image, display));
        EXPECT_FALSE(up.PartsForTests().frame.HvDisplayPending()) << "consumed";
    });
    EXPECT_EXIT(
        {
            Gate gate;
            HvPending(image);
            OnGpuThread([&] {
                PostGateHere(gate);
                MarkAll();
                rasterizer->Draw(false, 0, nullptr);
                up.UpscaleHvDisplay(image, display);
            });
        },
        testing::ExitedWithCode(23), "assertion failed");
    KqSettings::Get().upscaler = upscaler_setting;
}

// ---- Dispatches through the command processor's packets ----

using namespace DispatchSum;

class PipeDispatches : public RasterizerTest::RasterizerFixture, protected Layout {
protected:
    void SetUp() override {
        ChooseDrawPipe();
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        base = MapGuest(0, 4 * MiB, 0xD15A);
        Build();
        ASSERT_TRUE(rasterizer->HasDrawPipe());
        std::memcpy(reinterpret_cast<void*>(Program()), dispatch_sum, sizeof(dispatch_sum));
    }

    void SetProgram(Pm4Builder& dcb, VAddr out) {
        Layout::SetProgram(dcb, Program(), out, InA(), InB());
    }
    /// A direct and an indirect dispatch, then an end-of-pipe write of `label`; the outputs.
    std::pair<std::vector<u32>, std::vector<u32>> Run(u32 out_base, VAddr label) {
        const std::array<u32, 3> groups{Groups, 1, 1};
        std::memcpy(reinterpret_cast<void*>(Arguments()), groups.data(), sizeof(groups));
        Pm4Builder dcb;
        SetProgram(dcb, Out(out_base));
        dcb.DispatchDirect(Groups, 1, 1);
        SetProgram(dcb, Out(out_base + 1));
        dcb.SetBase(Arguments()).Packet(Op::DispatchIndirect, {0, 1});
        dcb.EventWriteEop(label, AmdGpu::DataSelect::Data32Low, AmdGpu::InterruptSelect::None, 0x600DF00D);
        Submit(dcb, base + 0x80000 + out_base * 0x1000);
        EXPECT_TRUE(rasterizer->WaitForCall("Flush"));
        WaitIdle();
        OnGpuThread([&] {
            rasterizer->Finish();
            rasterizer->ReadMemory(Out(out_base), Elements * 4, true);
            rasterizer->ReadMemory(Out(out_base + 1), Elements * 4, true);
        });
        rasterizer->ClearCalls();
        return {Words(Out(out_base)), Words(Out(out_base + 1))};
    }
};

TEST_F(PipeDispatches, PostedDispatchesWriteTheWordsOfInlineRecordingAndTheFenceFollowsThem) {
    const std::vector<u32> expected = Expected();
    const VAddr label = base + 3 * MiB + 256 * KiB;
    const auto piped = Run(0, label);
    EXPECT_EQ(Posted(*rasterizer, Kind::Dispatch), 1u);
    EXPECT_EQ(Posted(*rasterizer, Kind::IndirectDispatch), 1u);
    EXPECT_GE(Posted(*rasterizer, Kind::Task), 1u) << "the end-of-pipe write is ordered on the pipe";
    EXPECT_EQ(*reinterpret_cast<const u32*>(label), 0x600DF00Du);

    // Bit 40 keeps direct dispatches inline, bit 46 indirect ones.
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptPipeDispatches) |
                                      AmdGpu::ToggleBit(AmdGpu::OptPipeIndirect);
    const auto inlined = Run(2, label + 64);
    runtime_disabled_optimizations &= ~(AmdGpu::ToggleBit(AmdGpu::OptPipeDispatches) |
                                        AmdGpu::ToggleBit(AmdGpu::OptPipeIndirect));
    EXPECT_EQ(Posted(*rasterizer, Kind::Dispatch), 1u);
    EXPECT_EQ(Posted(*rasterizer, Kind::IndirectDispatch), 1u);

    EXPECT_EQ(piped.first, expected);
    EXPECT_EQ(piped.second, expected);
    EXPECT_EQ(inlined.first, piped.first);
    EXPECT_EQ(inlined.second, piped.second);
}

/// The same with the upscaler in Torquen's mode, which the rasterizer's upscaler takes when it is built.
class TorquenPipeDispatches : public PipeDispatches {
protected:
    void SetUp() override {
        setenv("KQ_TQ_UPSCALE", "1", 1);
        PipeDispatches::SetUp();
        unsetenv("KQ_TQ_UPSCALE");
    }
};

// With the pipe on, Torquen's resolve is recorded in order on the command thread while the upscaler
// may take it over: the constants of a posted packet would have been copied before the host zeroed
// word 98 of its first buffer.
TEST_F(TorquenPipeDispatches, TorquensResolveIsRecordedInOrderAndReadsTheZeroedWord98) {
    std::memcpy(reinterpret_cast<void*>(Program(1)), dispatch_sum_taa, sizeof(dispatch_sum_taa));
    Vulkan::TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    ASSERT_TRUE(upscaler.Enabled() && upscaler.TqMode());
    OnGpuThread([&] {
        upscaler.SetRunTorquenForTests([](const Vulkan::TemporalUpscaler::TqInputs&) { return true; });
    });
    const u64 posted = Posted(*rasterizer, Kind::Dispatch);
    Pm4Builder dcb;
    const std::vector<u32> expected = ResolveOverItsOutput(dcb, Program(1), Out(6));
    testing::internal::CaptureStdout();
    Submit(dcb, base + 0x80000);
    EXPECT_TRUE(rasterizer->WaitForCall("Flush"));
    WaitIdle();
    OnGpuThread([&] {
        rasterizer->Finish();
        rasterizer->ReadMemory(Out(6), Elements * 4, true);
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Posted(*rasterizer, Kind::Dispatch), posted) << "recorded inline";
    EXPECT_EQ(Words(Out(6)), expected);
    OnGpuThread([&] { upscaler.SetRunTorquenForTests(nullptr); });
}

// Without the upscaler's mode the same program goes through the pipe.
TEST_F(PipeDispatches, WithoutTorquensModeTheResolveProgramGoesThroughThePipe) {
    std::memcpy(reinterpret_cast<void*>(Program(1)), dispatch_sum_taa, sizeof(dispatch_sum_taa));
    ASSERT_FALSE(rasterizer->GetUpscaler().TqMode());
    const u64 posted = Posted(*rasterizer, Kind::Dispatch);
    Pm4Builder plain;
    ResolveOverItsOutput(plain, Program(1), Out(7));
    Submit(plain, base + 0x81000);
    EXPECT_TRUE(rasterizer->WaitForCall("Flush"));
    WaitIdle();
    OnGpuThread([&] { rasterizer->Finish(); });
    EXPECT_EQ(Posted(*rasterizer, Kind::Dispatch), posted + 1);
}

TEST_F(PipeDispatches, InputsStagedOnStageBReachTheGpuWithNoEndOfPipeEventAfterThem) {
    // Inputs above the stream buffer's 16 KiB and below 1 MiB are staged through the recording
    // thread's own copy batch. The submission ends the command buffer without an end-of-pipe
    // event, which would have handed the batch over.
    u32 index = 0;
    for (const u64 size : {20 * KiB, 64 * KiB, 256 * KiB}) {
        SCOPED_TRACE(size);
        const VAddr inputs = MapGuest(4 * MiB + index * MiB, MiB, 0xA11 + index);
        const VAddr a = inputs;
        const VAddr b = inputs + size;
        const VAddr out = Out(4 + index);
        std::array<u32, 4> sa = Sharp(a), sb = Sharp(b);
        sa[2] = sb[2] = static_cast<u32>(size / 4); // the whole input is bound and uploaded
        const auto o = Sharp(out);
        Pm4Builder dcb;
        dcb.SetShReg(0x200, {1})
            .SetShReg(0x207, {Threads, 1, 1})
            .SetShReg(0x20C, {static_cast<u32>(Program() >> 8), static_cast<u32>(Program() >> 40)})
            .SetShReg(0x212, {0x00000081u, (12u << 1) | (1u << 7)})
            .SetShReg(0x240, {o[0], o[1], o[2], o[3], sa[0], sa[1], sa[2], sa[3], sb[0], sb[1], sb[2], sb[3]});
        dcb.DispatchDirect(Groups, 1, 1);
        const u64 dispatches = Posted(*rasterizer, Kind::Dispatch);
        testing::internal::CaptureStdout();
        Submit(dcb, base + 0x80000 + index * 0x1000);
        EXPECT_TRUE(rasterizer->WaitForCall("Flush"));
        WaitIdle();
        OnGpuThread([&] {
            rasterizer->Finish();
            rasterizer->ReadMemory(out, Elements * 4, true);
        });
        rasterizer->ClearCalls();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Posted(*rasterizer, Kind::Dispatch), dispatches + 1);
        EXPECT_EQ(printed.find("Draw pipe:"), std::string::npos) << printed;
        std::vector<u32> expected(Elements);
        for (u32 id = 0; id < Elements; ++id) {
            expected[id] = reinterpret_cast<const u32*>(a)[id] + reinterpret_cast<const u32*>(b)[id] + 3 * id;
        }
        EXPECT_EQ(Words(out), expected);
        ++index;
    }
}

TEST_F(PipeDispatches, AWriteOfAPostedDispatchStaysPendingUntilStageBHasRecordedIt) {
    u64 head_before = 0;
    u64 position = 0;
    OnGpuThread([&] {
        // The dispatch's registers as its packets would set them (word i is register 0x200 + i).
        auto* words = reinterpret_cast<u32*>(&device->gpu->GetCsRegs());
        const auto o = Sharp(Out(0)), sa = Sharp(InA()), sb = Sharp(InB());
        const std::array<u32, 12> user_data{o[0], o[1], o[2], o[3], sa[0], sa[1], sa[2], sa[3], sb[0], sb[1], sb[2], sb[3]};
        words[0x00] = 1;
        words[0x01] = Groups;
        words[0x02] = 1;
        words[0x03] = 1;
        words[0x07] = Threads;
        words[0x08] = 1;
        words[0x09] = 1;
        words[0x0C] = static_cast<u32>(Program() >> 8);
        words[0x0D] = static_cast<u32>(Program() >> 40);
        words[0x12] = 0x00000081u;
        words[0x13] = (12u << 1) | (1u << 7);
        std::copy(user_data.begin(), user_data.end(), words + 0x40);
        rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test"); // stage B idle
        head_before = rasterizer->DrawPipeHead();
        rasterizer->DispatchDirect();
        for (const Vulkan::PendingWrites::Entry& entry : rasterizer->GetPendingWrites().Entries()) {
            if (entry.begin <= Out(0) && Out(0) < entry.end) {
                position = entry.position;
            }
        }
    });
    EXPECT_EQ(Posted(*rasterizer, Kind::Dispatch), 1u);
    // Pending until stage B is past the head the packet started at, not already at it.
    EXPECT_GT(position, head_before);
    bool pending_after = true;
    OnGpuThread([&] {
        rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test");
        pending_after = rasterizer->PendingWriteOverlaps(Out(0), 4);
    });
    EXPECT_FALSE(pending_after);
    OnGpuThread([&] {
        rasterizer->Finish();
        rasterizer->ReadMemory(Out(0), Elements * 4, true);
    });
    EXPECT_EQ(Words(Out(0)), Expected());
}

// ---- The hand-over itself, without guest memory (so also under the thread sanitizer) ----

class PipeHandOver : public ::testing::Test {
protected:
    void SetUp() override {
        ChooseDrawPipe();
        saved_toggles = runtime_disabled_optimizations.load();
        device = std::make_unique<RasterizerTest::Device>();
        rasterizer = std::make_unique<RasterizerTest::TracingRasterizer>(device->instance, device->scheduler,
                                                                         device->runtime, device->gpu.get());
        ASSERT_TRUE(rasterizer->HasDrawPipe());
        device->gpu->SendCommand<true>([&] { regs().SetDefaults(); });
    }
    void TearDown() override {
        if (rasterizer != nullptr) {
            device->gpu->SendCommand<true>(
                [&] { rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test"); });
            device->gpu->StopThread();
            rasterizer.reset();
        }
        const auto messages = device->validation.Take();
        EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages.front());
        device.reset();
        runtime_disabled_optimizations = saved_toggles;
    }
    AmdGpu::Regs& regs() {
        return device->gpu->GetRegs();
    }

    std::unique_ptr<RasterizerTest::Device> device;
    std::unique_ptr<RasterizerTest::TracingRasterizer> rasterizer;
    u64 saved_toggles = 0;
};

/// Appends its number to a list; stage B runs the tasks one at a time.
struct Sequence {
    std::vector<u32> seen;
    struct Item {
        Sequence* sequence;
        u32 number;
        std::array<u8, 40> padding;
    };
    static void Task(AmdGpu::RasterizerInterface&, const void* data) {
        Item item;
        std::memcpy(&item, data, sizeof(item));
        item.sequence->seen.push_back(item.number);
    }
};

TEST_F(PipeHandOver, RandomPacketsAndRegisterWritesArriveInOrderWhileAGuestThreadDrains) {
    // Special passes (primitive type None records nothing), tasks of random sizes and random
    // register writes from the command thread; a guest thread drains and unmaps meanwhile. Every
    // packet carries the register file: stage B's copy must always equal it.
    Sequence sequence;
    std::atomic<bool> done{false};
    std::atomic<u32> guest_drains{0};
    std::thread guest{[&] {
        while (!done.load()) {
            rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "guest");
            rasterizer->UnmapMemory(0x7F0000000000ull, 4096);
            guest_drains.fetch_add(1);
        }
    }};
    testing::internal::CaptureStdout();
    constexpr u32 Rounds = 300;
    u32 expected_tasks = 0;
    device->gpu->SendCommand<true>([&] {
        u32 state = 12345;
        const auto next = [&] {
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        };
        AmdGpu::RegDirty& dirty = device->gpu->GetPipeDirty();
        for (u32 round = 0; round < Rounds; ++round) {
            if (round == Rounds / 2) {
                // Half the packets are in; the rest go in only once the guest has drained at least
                // once, so its drains overlap the posting even on a loaded machine.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
                while (guest_drains.load() == 0 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::microseconds{100});
                }
            }
            for (u32 w = next() % 4; w > 0; --w) {
                // Context registers past the ones a draw classifies by.
                const u32 reg = 0xA300 + next() % 0x100;
                regs().reg_array[reg] = next();
                dirty.Mark(reg);
            }
            if (next() % 2 == 0) {
                rasterizer->Draw(false, 0, nullptr);
            } else {
                std::vector<u8> data(sizeof(Sequence::Item) + next() % 2000);
                const Sequence::Item item{&sequence, expected_tasks++, {}};
                std::memcpy(data.data(), &item, sizeof(item));
                EXPECT_TRUE(rasterizer->RunInOrder(&Sequence::Task, data.data(), static_cast<u32>(data.size()), 0));
            }
        }
        rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test");
    });
    done = true;
    guest.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Draw pipe:"), std::string::npos) << out;
    EXPECT_GT(guest_drains.load(), 0u);
    EXPECT_EQ(Posted(*rasterizer, Kind::Special) + Posted(*rasterizer, Kind::Task), Rounds);
    ASSERT_EQ(sequence.seen.size(), expected_tasks);
    for (u32 i = 0; i < expected_tasks; ++i) {
        ASSERT_EQ(sequence.seen[i], i);
    }
}

TEST_F(PipeHandOver, StageBIsTheGpuSideThreadAndItsDrainReturnsAtOnce) {
    struct Probe {
        std::atomic<bool> idle_during{true};
        std::atomic<bool> gpu_side{false};
        std::atomic<bool> recording{false};
        Vulkan::Rasterizer* rasterizer;
        static void Task(AmdGpu::RasterizerInterface&, const void* data) {
            Probe* probe;
            std::memcpy(&probe, data, sizeof(probe));
            probe->rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "stage B");
            probe->idle_during = probe->rasterizer->DrawPipeIdle();
            probe->gpu_side = probe->rasterizer->IsGpuSideThread();
            probe->recording = probe->rasterizer->OnRecordingThread();
        }
    } probe;
    probe.rasterizer = rasterizer.get();
    Probe* pointer = &probe;
    device->gpu->SendCommand<true>([&] {
        EXPECT_TRUE(rasterizer->RunInOrder(&Probe::Task, &pointer, sizeof(pointer), 0));
        rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test");
        EXPECT_FALSE(rasterizer->OnRecordingThread());
        EXPECT_TRUE(rasterizer->IsGpuSideThread());
    });
    EXPECT_FALSE(probe.idle_during.load());
    EXPECT_TRUE(probe.gpu_side.load());
    EXPECT_TRUE(probe.recording.load());
    EXPECT_FALSE(rasterizer->IsGpuSideThread()) << "the test's own thread";
}


} // namespace rasterizer_pipe_test
