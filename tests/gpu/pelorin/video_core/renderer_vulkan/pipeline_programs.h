// The GCN programs of data/pipeline_programs.txt (assembled by llvm-mc), and a window of guest
// memory that holds them with their binary-info blocks as the guest's shader compiler places them.
// Nothing here needs a device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../rasterizer/triangle_target.h"
#include "common/types.h"
#include "video_core/amdgpu/regs.h"

namespace PipelineCacheTest {

/// The programs of data/pipeline_programs.txt by name, read once.
inline const std::map<std::string, std::vector<u32>>& Programs() {
    static const std::map<std::string, std::vector<u32>> programs = TriangleTarget::LoadPrograms();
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
        const std::vector<u32>& words = PipelineCacheTest::Programs().at(name);
        const VAddr at = Reserve(((words.size() + 1) & ~u64{1}) * 4);
        TriangleTarget::PlaceProgram(at, words, hash);
        return at;
    }

    /// `bytes` of `data`, with room behind them for a binary-info block.
    VAddr Data(const void* data, u64 bytes) {
        const VAddr at = Reserve(bytes);
        std::memcpy(reinterpret_cast<void*>(at), data, bytes);
        return at;
    }

    const VAddr base;
    const u64 size;

private:
    /// Room for `bytes` and a binary-info block behind them, at the next 256-byte boundary.
    VAddr Reserve(u64 bytes) {
        const VAddr at = base + next;
        next += (bytes + sizeof(AmdGpu::BinaryInfo) + 255) & ~u64{255};
        EXPECT_LE(next, size) << "the program window is full";
        return at;
    }

    u64 next = 0;
};

} // namespace GraphicsTest
