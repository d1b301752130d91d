// The game's buffer-copy program carried out as host copies on lavapipe: synthetic program records
// with its hash, control records and V#s in guest memory; the destination bytes against a CPU
// reference and lavapipe's own vkCmdCopyBuffer, and which path each batch takes.
// Each test runs with one merge span (KQ_COPY_MERGE_KB, read once) in its own process.
#pragma once

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace CopyShaderTest {

using namespace RasterizerTest;
using Vulkan::CopyShaderControl;
using Vulkan::CopyShaderStats;

/// A V# over [address, address + stride * records).
inline AmdGpu::Buffer Sharp(VAddr address, u32 stride, u32 records) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = records;
    return sharp;
}

/// A compute program record with the given hash whose three buffers read their V#s from the flat
/// buffer: control, source, destination.
struct CopyProgram {
    explicit CopyProgram(u64 hash)
        : info{Shader::HwStage::Compute, Shader::SwStage::Compute,
               Shader::ShaderParams{std::span<const u32, 16>{user_data}, std::span<const u32>{code}, hash}} {
        info.pgm_hash = hash;
        for (u32 i = 0; i < 3; ++i) {
            Shader::BufferResource buffer{};
            buffer.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
            buffer.sharp_fetch.offsets[0] = static_cast<u16>(i * 4);
            buffer.buffer_type = Shader::BufferType::Guest;
            buffer.is_written = i == 2;
            info.buffers.Add(buffer);
        }
        info.flattened_ud_buf.assign(16, 0);
    }
    void Set(u32 index, const AmdGpu::Buffer& sharp) {
        std::memcpy(info.flattened_ud_buf.data() + index * 4, &sharp, sizeof(sharp));
    }

    std::array<u32, 16> user_data{};
    std::array<u32, 1> code{0};
    Shader::Info info;
};

class CopyShaderFixture : public RasterizerFixture {
protected:
    static constexpr u64 Size = 256 * KiB;

    void SetUp() override {
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Source and destination in different arena pages (1 GiB on lavapipe).
        control = MapGuest(0, 64 * KiB, 0);
        src = MapGuest(u64{1} << 30, Size, 0x1234);
        dst = MapGuest(u64{2} << 30, Size, 0x9876);
        Build();
        stats = Vulkan::GetCopyShaderStats();
    }

    /// Writes the records and runs the program of `dim_x` groups with element size `stride`;
    /// returns whether it was carried out on the host.
    bool Run(const std::vector<CopyShaderControl>& records, u32 stride, u32 dim_x, u64 hash = Vulkan::CopyShaderHash,
             u32 control_records = 0x10000) {
        std::memcpy(reinterpret_cast<void*>(control), records.data(), records.size() * sizeof(CopyShaderControl));
        CopyProgram program{hash};
        program.Set(0, Sharp(control, 12, control_records));
        program.Set(1, Sharp(src, stride, static_cast<u32>(Size / stride)));
        program.Set(2, Sharp(dst, stride, static_cast<u32>(Size / stride)));
        bool handled = false;
        OnGpuThread([&] {
            device->gpu->GetCsRegs().dim_x = dim_x;
            handled = Vulkan::ExecuteShaderHLE(program.info, rasterizer->Regs(), rasterizer->CsRegs(), *rasterizer);
            rasterizer->Finish();
            rasterizer->ReadMemory(dst, Size, true);
        });
        return handled;
    }

    /// The destination a CPU memcpy of `records` gives.
    std::vector<u8> Reference(const std::vector<u8>& before, const std::vector<CopyShaderControl>& records,
                              u32 stride) {
        std::vector<u8> expected = before;
        for (const CopyShaderControl& record : records) {
            std::memcpy(expected.data() + u64{record.dst_idx} * stride,
                        reinterpret_cast<const u8*>(src) + u64{record.src_idx} * stride,
                        (u64{record.end} + 1) * stride);
        }
        return expected;
    }

    std::vector<u8> Destination() {
        const auto* bytes = reinterpret_cast<const u8*>(dst);
        return {bytes, bytes + Size};
    }

    CopyShaderStats Delta() {
        const CopyShaderStats now = Vulkan::GetCopyShaderStats();
        CopyShaderStats delta{now.dispatches - stats.dispatches, now.copy_batches - stats.copy_batches,
                              now.multi_batches - stats.multi_batches, now.copies - stats.copies,
                              now.clamped - stats.clamped,     now.dropped - stats.dropped};
        stats = now;
        return delta;
    }

    VAddr control = 0;
    VAddr src = 0;
    VAddr dst = 0;
    CopyShaderStats stats;
};

/// `count` copies of `elements` + 1 elements each, spaced `gap` elements apart.
inline std::vector<CopyShaderControl> Spaced(u32 count, u32 elements, u32 gap, u32 src_first = 3, u32 dst_first = 5) {
    std::vector<CopyShaderControl> records;
    for (u32 i = 0; i < count; ++i) {
        records.push_back({dst_first + i * gap, src_first + i * gap, elements});
    }
    return records;
}

} // namespace CopyShaderTest
