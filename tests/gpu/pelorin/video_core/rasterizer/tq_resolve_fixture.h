// Torquen's TAA resolve around a dispatch on lavapipe: synthetic program records with the
// resolve's hash read V#s over guest memory. Each test sets one setting (read once) in its own
// process: none, KQ_TQ_TAA_DUMP=yes, KQ_TQ_TAA_DUMP=5 or KQ_FG_STATS=1.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "shim/kq_stats.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace TqResolveTest {

using namespace RasterizerTest;

constexpr u64 ResolveHash = 0x430587e6;

/// A compute program record whose buffers read V#s over [address, address + bytes) (stride 4).
struct ResolveProgram {
    ResolveProgram(u64 hash, const std::vector<std::pair<VAddr, u32>>& buffers)
        : info{Shader::HwStage::Compute, Shader::SwStage::Compute,
               Shader::ShaderParams{std::span<const u32, 16>{user_data}, std::span<const u32>{code}, hash}} {
        info.pgm_hash = hash;
        info.flattened_ud_buf.assign(4 * buffers.size() + 16, 0);
        for (u32 i = 0; i < buffers.size(); ++i) {
            Shader::BufferResource buffer{};
            buffer.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
            buffer.sharp_fetch.offsets[0] = static_cast<u16>(i * 4);
            info.buffers.Add(buffer);
            AmdGpu::Buffer sharp{};
            sharp.base_address = buffers[i].first;
            sharp.stride = 4;
            sharp.num_records = buffers[i].second / 4;
            std::memcpy(info.flattened_ud_buf.data() + i * 4, &sharp, sizeof(sharp));
        }
    }

    std::array<u32, 16> user_data{};
    std::array<u32, 1> code{0};
    Shader::Info info;
};

class TqResolveFixture : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        base = MapFlexible(kFixedBase, MiB);
        // Float i of the region holds i.
        auto* floats = reinterpret_cast<float*>(base);
        for (u32 i = 0; i < MiB / 4; ++i) {
            floats[i] = static_cast<float>(i % 4096);
        }
        Build();
    }

    /// Standard output of `func` run on the command thread.
    template <typename Func>
    std::string Output(Func&& func) {
        testing::internal::CaptureStdout();
        OnGpuThread(std::forward<Func>(func));
        return testing::internal::GetCapturedStdout();
    }

    static size_t Count(const std::string& text, const std::string& what) {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    VAddr base = 0;
};

} // namespace TqResolveTest
