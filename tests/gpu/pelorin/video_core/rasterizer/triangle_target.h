// The GCN programs of data/pipeline_programs.txt placed in guest memory, and the registers of a
// triangle drawn into a 64 x 64 linear RGBA8 Unorm target, shared by benchmarks and tests.
#pragma once

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "video_core/amdgpu/regs.h"

namespace TriangleTarget {

/// The GCN programs of data/pipeline_programs.txt by name.
inline std::map<std::string, std::vector<u32>> LoadPrograms() {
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
inline void PlaceProgram(VAddr at, std::vector<u32> words, u64 hash) {
    const u64 header_dword = (words.size() + 1) & ~u64{1};
    words[1] = static_cast<u32>((header_dword - 2) / 2);
    std::memcpy(reinterpret_cast<void*>(at), words.data(), words.size() * 4);
    AmdGpu::BinaryInfo info{};
    std::memcpy(info.signature.data(), AmdGpu::BinaryInfo::Signature.data(), info.signature.size());
    info.length.Assign(static_cast<u32>(words.size() * 4));
    info.shader_hash = hash;
    std::memcpy(reinterpret_cast<void*>(at + header_dword * 4), &info, sizeof(info));
}

/// A triangle list of 3 indices into colour target 0 at `target` (64 x 64, linear RGBA8 Unorm,
/// all channels written), with its viewport and scissors.
inline void SetTriangleTarget(AmdGpu::Regs& r, VAddr target) {
    r.primitive_type = AmdGpu::PrimitiveType::TriangleList;
    r.color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    r.color_control.mode.Assign(AmdGpu::OperationMode::Normal);
    r.color_export_format.raw = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
    r.color_shader_mask.raw = 0xF;
    AmdGpu::ColorBuffer& cb = r.color_buffers[0];
    cb.base_address = static_cast<u32>(target >> 8);
    cb.pitch.tile_max.Assign(7);
    cb.slice.tile_max.Assign(63);
    cb.info.format.Assign(AmdGpu::DataFormat::Format8_8_8_8);
    cb.info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
    cb.attrib.tile_mode_index.Assign(AmdGpu::TileMode::DisplayLinearAligned);
    r.color_target_mask.raw = 0xF;
    r.viewports[0] = {.xscale = 32.0f, .xoffset = 32.0f, .yscale = 32.0f, .yoffset = 32.0f, .zscale = 0.5f,
                      .zoffset = 0.5f};
    r.viewport_control.raw = 0x3F;
    r.screen_scissor.raw1 = 64 | 64 << 16;
    r.window_scissor.raw0 = 0x80000000u;
    r.window_scissor.raw1 = r.generic_scissor.raw1 = 64 | 64 << 16;
    r.line_control.width_fixed_point = 8;
    r.num_indices = 3;
}

} // namespace TriangleTarget
