// The rasterizer on a validated lavapipe device, with the real command processor (its own thread),
// over guest memory of the runtime's memory manager with the runtime's fault handling installed.
// Each case builds its rasterizer once its guest memory is set up: construction registers the
// memory hooks, which announce the existing mappings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memory_fixture.h"
#include "pm4_builder.h"
#include "probe_fault.h"
#include "runtime.h"
#include "shim/core/memory.h"
#include "shim/kqgpu_host.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "vk_test_util.h"

extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace RasterizerTest {

inline constexpr u64 KiB = 1024;
inline constexpr u64 MiB = 1024 * KiB;

/// Every saving of the draw path and the pipeline lookup: with these set, every draw records its
/// state afresh.
inline constexpr u64 AllDrawMemos =
    AmdGpu::ToggleBit(AmdGpu::OptDrawMemo) | AmdGpu::ToggleBit(AmdGpu::OptTargetMemo) |
    AmdGpu::ToggleBit(AmdGpu::OptBeginMemo) | AmdGpu::ToggleBit(AmdGpu::OptVertexInputMemo) |
    AmdGpu::ToggleBit(AmdGpu::OptViewportMemo) | AmdGpu::ToggleBit(AmdGpu::OptFixedFunctionMemo) |
    AmdGpu::ToggleBit(AmdGpu::OptRegisterMarks) | AmdGpu::ToggleBit(AmdGpu::OptTextureMemo) |
    AmdGpu::ToggleBit(AmdGpu::OptTextureSets) | AmdGpu::ToggleBit(AmdGpu::OptSamplerMemo) |
    AmdGpu::ToggleBit(AmdGpu::OptKeyRegisterMemo) | AmdGpu::ToggleBit(AmdGpu::OptLastPipeline);

/// The packet offset of the context register at `byte_offset` in the register file.
constexpr u32 ContextReg(std::size_t byte_offset) {
    return static_cast<u32>(byte_offset / 4) - AmdGpu::ContextRegWordOffset;
}
/// The same for a shader register.
constexpr u32 ShReg(std::size_t byte_offset) {
    return static_cast<u32>(byte_offset / 4) - AmdGpu::ShRegWordOffset;
}

/// A 64 x 64 linear RGBA8 surface (16 KiB) at `address`.
inline VideoCore::ImageInfo LinearSurface(VAddr address) {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.pixel_format = vk::Format::eR8G8B8A8Uint;
    info.num_bits = 32;
    info.size = {64, 64, 1};
    info.pitch = 64;
    info.resources = {1, 1};
    info.num_samples = 1;
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    info.props.is_tiled = 0;
    info.guest_address = address;
    info.UpdateSize();
    return info;
}

/// The rasterizer with every entry point the command processor calls noted, in order.
class TracingRasterizer : public Vulkan::Rasterizer {
public:
    using Rasterizer::Rasterizer;

    void Draw(bool is_indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) override {
        Note("Draw");
        Rasterizer::Draw(is_indexed, index_offset, prepared);
    }
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u32 vertex_sgpr_offset, u32 instance_sgpr_offset) override {
        Note("DrawIndirect");
        Rasterizer::DrawIndirect(is_indexed, arg_address, offset, stride, max_count, count_address,
                                 vertex_sgpr_offset, instance_sgpr_offset);
    }
    void DispatchDirect() override {
        Note("DispatchDirect");
        Rasterizer::DispatchDirect();
    }
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override {
        Note("DispatchIndirect");
        Rasterizer::DispatchIndirect(address, offset, size);
    }
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override {
        Note(is_gds ? "FillBuffer gds" : "FillBuffer");
        Rasterizer::FillBuffer(address, num_bytes, value, is_gds);
    }
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override {
        Note("CopyBuffer");
        Rasterizer::CopyBuffer(dst, src, num_bytes, dst_gds, src_gds);
    }
    u64 Flush() override {
        Note("Flush");
        return Rasterizer::Flush();
    }
    void OnSubmit() override {
        Note("OnSubmit");
        Rasterizer::OnSubmit();
    }
    void OnFence() override {
        Note("OnFence");
        Rasterizer::OnFence();
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        Note("ScopeMarkerBegin " + std::string{label});
        Rasterizer::ScopeMarkerBegin(label, from_guest);
    }
    void ScopeMarkerEnd(bool from_guest) override {
        Note("ScopeMarkerEnd");
        Rasterizer::ScopeMarkerEnd(from_guest);
    }

    /// Waits (at most 30 s) until `call` was noted `count` times; true when it was.
    bool WaitForCall(const std::string& call, size_t count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::scoped_lock lock{mutex};
                if (static_cast<size_t>(std::count(calls.begin(), calls.end(), call)) >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return false;
    }

    std::vector<std::string> Calls() {
        std::scoped_lock lock{mutex};
        return calls;
    }
    void ClearCalls() {
        std::scoped_lock lock{mutex};
        calls.clear();
    }

private:
    void Note(std::string call) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(call));
    }

    std::mutex mutex;
    std::vector<std::string> calls;
};

/// The device, the draw scheduler and the transfer runtime the rasterizer is built on, and the
/// command processor with its thread.
struct Device {
    Device() : instance{-1, true}, validation{instance.GetInstance()}, scheduler{instance, true},
               runtime{instance, scheduler}, gpu{std::make_unique<AmdGpu::Liverpool>()} {}
    ~Device() {
        gpu.reset();
        scheduler.Finish();
    }

    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::unique_ptr<AmdGpu::Liverpool> gpu;
};

class RasterizerFixture : public GuestMemory {
protected:
    void SetUp() override {
        GuestMemory::SetUp();
        if (IsSkipped()) {
            return;
        }
        runtime_install_fault_handlers();
        runtime_gpu_enabled.store(true);
        KqGpuInstallFaultHooks();
        Core::InstallGpuGuestMemory();
        saved_toggles = runtime_disabled_optimizations.load();
        device = std::make_unique<Device>();
    }
    void TearDown() override {
        if (device != nullptr) {
            if (rasterizer != nullptr) {
                WaitIdle();
                device->gpu->StopThread();
                rasterizer.reset();
            }
            const auto messages = device->validation.Take();
            EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages.front());
            device.reset();
        }
        runtime_disabled_optimizations = saved_toggles;
        runtime_gpu_enabled.store(false);
        GuestMemory::TearDown();
    }

    /// Builds the rasterizer on the device (after the test mapped what it wants announced).
    TracingRasterizer& Build() {
        rasterizer = std::make_unique<TracingRasterizer>(device->instance, device->scheduler, device->runtime,
                                                         device->gpu.get());
        return *rasterizer;
    }

    /// The command processor's register file, which the rasterizer reads when it records. The
    /// test writes it behind the command processor's back: every register group is marked
    /// written, so that no memo of the draw recorder takes the registers to be unchanged.
    AmdGpu::Regs& regs() {
        device->gpu->GetPipeDirty().MarkGroups(AmdGpu::GroupAll);
        return device->gpu->GetRegs();
    }

    /// Guest memory at `offset` of the fixed range, filled with a pattern from `seed`.
    VAddr MapGuest(u64 offset, u64 size, u32 seed) {
        const VAddr base = MapFlexible(kFixedBase + offset, size);
        auto* words = reinterpret_cast<u32*>(base);
        for (u64 i = 0; i < size / 4; ++i) {
            words[i] = static_cast<u32>(i * 2654435761u) ^ seed;
        }
        return base;
    }

    /// Copies the command buffer into guest memory at `at`, submits it and ends the frame.
    void Submit(const AmdGpu::TestSupport::Pm4Builder& dcb, VAddr at) {
        std::memcpy(reinterpret_cast<void*>(at), dcb.words.data(), dcb.words.size() * 4);
        device->gpu->SubmitGfx({reinterpret_cast<const u32*>(at), dcb.words.size()}, {});
        device->gpu->SubmitDone();
    }

    /// Waits (at most 30 s) until the command processor has nothing left.
    void WaitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (!device->gpu->IsGpuIdle() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        ASSERT_TRUE(device->gpu->IsGpuIdle());
    }

    /// One SET_CONTEXT_REG (`context`) or SET_SH_REG packet of `value` at `reg`, applied on the
    /// recording thread as the command processor applies it, marking the groups it writes.
    void ApplyRegisterPacket(bool context, u32 reg, u32 value) {
        OnGpuThread([&] {
            AmdGpu::TestSupport::Pm4Builder packet;
            if (context) {
                packet.SetContextReg(reg, {value});
            } else {
                packet.SetShReg(reg, {value});
            }
            u64 checksum = 0;
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(device->gpu->GetRegs(), packet.words, checksum,
                                                           &device->gpu->GetPipeDirty());
        });
    }

    /// Runs `func` on the command processor's thread, the one that records, and waits for it.
    template <typename Func>
    void OnGpuThread(Func&& func) {
        device->gpu->SendCommand<true>(std::forward<Func>(func));
    }

    /// The image's texels of `aspect`, read on the calling thread (the one that records).
    std::vector<u32> Download(VideoCore::Image& image, vk::ImageAspectFlags aspect, u32 texels) {
        VideoCore::Buffer out{device->instance, 0, texels * 4ull, VideoCore::MemoryType::HostCached, "readback"};
        const vk::BufferImageCopy region{
            .imageSubresource = {aspect, 0, 0, 1},
            .imageExtent = {image.info.size.width, image.info.size.height, 1},
        };
        device->runtime.DownloadImage(image, out, std::array{region});
        device->runtime.FlushBarriers();
        device->scheduler.Finish();
        out.Invalidate(0, texels * 4ull);
        std::vector<u32> words(texels);
        std::memcpy(words.data(), out.MappedData().data(), texels * 4ull);
        return words;
    }

    std::unique_ptr<Device> device;
    std::unique_ptr<TracingRasterizer> rasterizer;
    u64 saved_toggles = 0;
};

} // namespace RasterizerTest
