// The draw pipe's draw fixture: rasterizers built with the pipe chosen (KQ_THREADED_RECORDING=1 and
// KQ_DRAW_PIPE=1 set before each), a gate that holds stage B inside a task, and the draw shapes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "binding_fixture.h"
#include "draw_fixture.h"
#include "dispatch_shaders.h"
#include "dispatch_sum_layout.h"
#include "scene_shaders.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace PipeTest {

using namespace DrawTest;
using AmdGpu::TestSupport::Pm4Builder;
using Kind = Vulkan::Rasterizer::PacketKind;
using Op = AmdGpu::PM4ItOpcode;

inline void ChooseDrawPipe() {
    setenv("KQ_THREADED_RECORDING", "1", 1);
    setenv("KQ_DRAW_PIPE", "1", 1);
}

[[maybe_unused]] inline u64 Posted(Vulkan::Rasterizer& rasterizer, Kind kind) {
    return rasterizer.GetDrawPackets()->posted[static_cast<u32>(kind)];
}

/// Holds stage B inside a task until released.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};

    static void Task(AmdGpu::RasterizerInterface&, const void* data) {
        Gate* gate;
        std::memcpy(&gate, data, sizeof(gate));
        gate->entered.store(true);
        while (!gate->open.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
    }
    void WaitEntered() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (!entered.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
    }
};

class PipeDraws : public Draws {
protected:
    void SetUp() override {
        ChooseDrawPipe();
        Draws::SetUp();
        if (device == nullptr) {
            return;
        }
        ASSERT_TRUE(rasterizer->HasDrawPipe());
        ASSERT_NE(rasterizer->GetDrawPackets(), nullptr);
    }
    void TearDown() override {
        if (rasterizer != nullptr) {
            Drain();
        }
        Draws::TearDown();
    }

    /// The triangle programs, the pixel shader reading its resource table at `table`.
    void SetTexturedPrograms(VAddr vs, VAddr fs, VAddr table) {
        SceneB::SetTexturedPrograms(regs(), vs, fs, table);
    }

    /// The test writes the command processor's registers directly: every block counts as changed.
    void MarkAll() {
        device->gpu->GetPipeDirty().blocks.set();
    }
    void RunDraw(bool is_indexed = false) {
        OnGpuThread([&] {
            MarkAll();
            rasterizer->Draw(is_indexed, 0, nullptr);
        });
    }
    void RunIndirect(VAddr args) {
        OnGpuThread([&] {
            MarkAll();
            rasterizer->DrawIndirect(false, args, 0, 16, 1, 0, 0, 0);
        });
    }
    void Drain() {
        OnGpuThread([&] { rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test"); });
    }
    /// On the command thread: posts a task that holds stage B until `gate.open`. While it is
    /// closed the command thread must not be sent commands: it drains before running them.
    void PostGateHere(Gate& gate) {
        Gate* pointer = &gate;
        EXPECT_TRUE(rasterizer->RunInOrder(&Gate::Task, &pointer, sizeof(pointer), 0));
    }
    /// Posts a draw behind a task that holds stage B at `gate`; returns the pipe's head after it,
    /// once stage B is held.
    u64 PostDrawBehindGate(Gate& gate) {
        u64 head = 0;
        OnGpuThread([&] {
            PostGateHere(gate);
            MarkAll();
            rasterizer->Draw(false, 0, nullptr);
            head = rasterizer->DrawPipeHead();
        });
        gate.WaitEntered();
        return head;
    }
    std::vector<u32> ReadDrained(u32 slot = 0) {
        Drain();
        return ReadTarget(slot);
    }

    enum class Shape { Direct, Indexed, Indirect, FastClearPass };
    /// One draw of `shape` into a target at `target`; the target's texels after it.
    std::vector<u32> DrawShape(Shape shape, VAddr target) {
        SetTriangle(target);
        const VAddr indices_at = base + 768 * KiB;
        const VAddr args_at = base + 784 * KiB;
        switch (shape) {
        case Shape::Direct:
            RunDraw();
            break;
        case Shape::Indexed: {
            const std::array<u16, 4> indices{2, 1, 0, 0};
            std::memcpy(reinterpret_cast<void*>(indices_at), indices.data(), sizeof(indices));
            regs().index_base_address.base_addr_lo = static_cast<u32>(indices_at);
            regs().index_base_address.base_addr_hi.Assign(static_cast<u32>(indices_at >> 32));
            regs().index_buffer_type.raw = 0;
            RunDraw(true);
            break;
        }
        case Shape::Indirect: {
            const std::array<u32, 4> record{3, 1, 0, 0};
            std::memcpy(reinterpret_cast<void*>(args_at), record.data(), sizeof(record));
            RunIndirect(args_at);
            break;
        }
        case Shape::FastClearPass:
            regs().color_control.mode.Assign(AmdGpu::OperationMode::EliminateFastClear);
            RunDraw();
            break;
        }
        std::vector<u32> texels = ReadDrained();
        regs().color_control.mode.Assign(AmdGpu::OperationMode::Normal);
        return texels;
    }

    VAddr FreshTarget(u32 index) const {
        return base + index * 32 * KiB;
    }

public:
    /// Reads target 0 on the calling thread into `task_texels` (a task on stage B).
    void ReadTargetHere(Vulkan::Rasterizer& recorder) {
        recorder.GetScheduler().EndRendering();
        VideoCore::Image& image = recorder.GetTextureCache().GetImage(recorder.Targets().cb_descs[0].first);
        task_texels = Download(image, vk::ImageAspectFlagBits::eColor, Width * Height);
    }
    std::vector<u32> task_texels;
};

} // namespace PipeTest
