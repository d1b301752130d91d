// The GCN programs of data/pipeline_programs.txt (assembled by llvm-mc), and a window of guest
// memory that holds them with their binary-info blocks as the guest's shader compiler places them.
// Nothing here needs a device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "common/types.h"
#include "video_core/amdgpu/regs.h"

namespace PipelineCacheTest {

/// The programs of data/pipeline_programs.txt by name.
inline const std::map<std::string, std::vector<u32>>& Programs() {
    static const std::map<std::string, std::vector<u32>> programs = [] {
        std::map<std::string, std::vector<u32>> out;
        std::ifstream in{std::string{KQ_SOURCE_DIR} + "/tests/gpu/pelorin/video_core/renderer_vulkan/data/pipeline_programs.txt"};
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
    }();
    return programs;
}

} // namespace PipelineCacheTest

namespace GraphicsTest {

/// Writes programs, each followed by its binary-info block, and plain data into a window of
/// guest memory, every piece at a 256-byte aligned address.
class ProgramArena {
public:
    ProgramArena(VAddr base_, u64 size_) : base{base_}, size{size_} {}

    /// The program `name` with a binary-info block carrying `hash`, placed as the guest's shader
    /// compiler does: at an even dword offset that the leading literal move names.
    VAddr Program(const std::string& name, u64 hash) {
        std::vector<u32> words = PipelineCacheTest::Programs().at(name);
        const u64 header_dword = (words.size() + 1) & ~u64{1};
        words[1] = static_cast<u32>((header_dword - 2) / 2);
        const VAddr at = Data(words.data(), header_dword * 4);
        AmdGpu::BinaryInfo info{};
        std::memcpy(info.signature.data(), AmdGpu::BinaryInfo::Signature.data(), info.signature.size());
        info.length.Assign(static_cast<u32>(words.size() * 4));
        info.shader_hash = hash;
        std::memcpy(reinterpret_cast<void*>(at + header_dword * 4), &info, sizeof(info));
        return at;
    }

    /// `bytes` of `data`, with room behind them for a binary-info block.
    VAddr Data(const void* data, u64 bytes) {
        const VAddr at = base + next;
        next += (bytes + sizeof(AmdGpu::BinaryInfo) + 255) & ~u64{255};
        EXPECT_LE(next, size) << "the program window is full";
        std::memcpy(reinterpret_cast<void*>(at), data, bytes);
        return at;
    }

    const VAddr base;
    const u64 size;

private:
    u64 next = 0;
};

} // namespace GraphicsTest
