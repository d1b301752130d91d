// CPU cost of recording one draw on a state-stable frame: 10,000 identical draws of the triangle
// programs (data/pipeline_programs.txt) through DrawRecord, against a replay that records only the
// commands those draws leave in the command buffer (the pipeline's resources, the pipeline and the
// draw), with the heap allocations per recorded draw (aim: 0).
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "bench_rig.h"
#include "shim/core/memory.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Draws = 10000;

template <typename F>
double NanosecondsEach(F&& step) {
    const auto start = Clock::now();
    for (int i = 0; i < Draws; ++i) {
        step();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Draws;
}

std::map<std::string, std::vector<u32>> LoadPrograms() {
    std::map<std::string, std::vector<u32>> out;
    std::ifstream in{std::string{KQ_SOURCE_DIR} +
                     "/tests/gpu/pelorin/video_core/renderer_vulkan/data/pipeline_programs.txt"};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words{line};
        std::string name, word;
        words >> name;
        while (words >> word) {
            out[name].push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
    }
    return out;
}

/// Places `words` at `at` as the guest's shader compiler does, with its binary-info block.
void PlaceProgram(VAddr at, std::vector<u32> words, u64 hash) {
    const u64 header_dword = (words.size() + 1) & ~u64{1};
    words[1] = static_cast<u32>((header_dword - 2) / 2);
    std::memcpy(reinterpret_cast<void*>(at), words.data(), words.size() * 4);
    AmdGpu::BinaryInfo info{};
    std::memcpy(info.signature.data(), AmdGpu::BinaryInfo::Signature.data(), info.signature.size());
    info.length.Assign(static_cast<u32>(words.size() * 4));
    info.shader_hash = hash;
    std::memcpy(reinterpret_cast<void*>(at + header_dword * 4), &info, sizeof(info));
}

} // namespace

int main() {
    const VAddr address = RasterizerBench::MapGuest(u64{2} << 20);
    if (address == 0) {
        return 1;
    }
    Core::InstallGpuGuestMemory();
    const auto programs = LoadPrograms();
    if (!programs.contains("vs_triangle") || !programs.contains("fs_red")) {
        std::fprintf(stderr, "the triangle programs are missing\n");
        return 1;
    }
    const VAddr vs_at = address + (1u << 20);
    const VAddr fs_at = vs_at + 4096;
    PlaceProgram(vs_at, programs.at("vs_triangle"), 0x401);
    PlaceProgram(fs_at, programs.at("fs_red"), 0x400);

    double record_ns = 0, replay_ns = 0, allocations_per_draw = 0;
    {
        RasterizerBench::Rig rig{false};
        Vulkan::Rasterizer rasterizer{rig.instance, rig.scheduler, rig.runtime, &rig.gpu};
        AmdGpu::Regs& regs = rig.gpu.GetRegs();
        regs.reg_array.fill(0);
        regs.vs_program.address.Assign(vs_at >> 8);
        regs.vs_program.settings.num_user_regs.Assign(16);
        regs.ps_program.address.Assign(fs_at >> 8);
        regs.ps_program.settings.num_user_regs.Assign(16);
        regs.primitive_type = AmdGpu::PrimitiveType::TriangleList;
        regs.color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
        regs.color_control.mode.Assign(AmdGpu::OperationMode::Normal);
        regs.color_export_format.raw = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
        regs.color_shader_mask.raw = 0xF;
        AmdGpu::ColorBuffer& cb = regs.color_buffers[0];
        cb.base_address = static_cast<u32>(address >> 8);
        cb.pitch.tile_max.Assign(7);
        cb.slice.tile_max.Assign(63);
        cb.info.format.Assign(AmdGpu::DataFormat::Format8_8_8_8);
        cb.info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
        cb.attrib.tile_mode_index.Assign(AmdGpu::TileMode::DisplayLinearAligned);
        regs.color_target_mask.raw = 0xF;
        regs.viewports[0] = {.xscale = 32.0f, .xoffset = 32.0f, .yscale = 32.0f, .yoffset = 32.0f, .zscale = 0.5f,
                             .zoffset = 0.5f};
        regs.viewport_control.raw = 0x3F;
        regs.screen_scissor.raw1 = 64 | 64 << 16;
        regs.window_scissor.raw0 = 0x80000000u;
        regs.window_scissor.raw1 = regs.generic_scissor.raw1 = 64 | 64 << 16;
        regs.line_control.width_fixed_point = 8;
        regs.num_indices = 3;

        const Vulkan::GraphicsPipeline* pipeline = rasterizer.GetPipelineCache().GetGraphicsPipeline({});
        if (pipeline == nullptr || !pipeline->IsValid()) {
            std::fprintf(stderr, "no pipeline for the triangle programs\n");
            return 1;
        }
        for (int i = 0; i < 8; ++i) {
            rasterizer.Draw(false, 0, nullptr); // settles the target, the pass and every memo
        }
        rig.scheduler.Finish();
        rasterizer.DrawRecord(pipeline, nullptr, false, 0); // reopen the pass

        const u64 memo_hits = rasterizer.begin_memo_hits;
        const std::size_t allocations = g_allocations.load();
        record_ns = NanosecondsEach([&] { rasterizer.DrawRecord(pipeline, nullptr, false, 0); });
        allocations_per_draw = static_cast<double>(g_allocations.load() - allocations) / Draws;
        if (rasterizer.begin_memo_hits != memo_hits + Draws) {
            std::fprintf(stderr, "the pass was not kept across the frame: %llu hits\n",
                         static_cast<unsigned long long>(rasterizer.begin_memo_hits - memo_hits));
            return 1;
        }
        rig.scheduler.Finish();

        // The replay: the same resources and commands, without any of the recording's decisions.
        Vulkan::Pipeline::DescriptorWrites writes = rasterizer.set_writes;
        const Shader::PushData push = rasterizer.push_data;
        rasterizer.DrawRecord(pipeline, nullptr, false, 0); // reopen the pass
        replay_ns = NanosecondsEach([&] {
            pipeline->BindResources(writes, push);
            rig.scheduler.Record([handle = pipeline->Handle()](vk::CommandBuffer cmdbuf) {
                cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
                cmdbuf.draw(3, 1, 0, 0);
            });
        });
        rig.scheduler.Finish();
    }
    std::printf("State-stable frame of %d draws: DrawRecord %.1f ns per draw, replay of its commands %.1f ns; ratio "
                "%.2f; heap allocations per draw %.3f (aim 0)\n",
                Draws, record_ns, replay_ns, record_ns / replay_ns, allocations_per_draw);
    return 0;
}
