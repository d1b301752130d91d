// Guest compute programs carried out on the host instead of being compiled and dispatched: the
// game's generic buffer-copy program (one control record per work-group, each naming a run of
// elements to copy) becomes buffer-to-buffer copies, merged into batches; batches of many small
// word-aligned copies go to one dispatch of the multi-copy program.
//
// Threads: the thread that records dispatches only (the function-local state is not locked).
// The planning functions are pure and run anywhere.
#pragma once

#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace AmdGpu {
struct Regs;
struct ComputeProgram;
} // namespace AmdGpu
namespace Shader {
struct Info;
}
namespace VideoCore {
class Buffer;
}

namespace Vulkan {

class Rasterizer;

/// The program hash of the game's buffer-copy program.
inline constexpr u64 CopyShaderHash = 0xFEFEBF9F;

/// One control record of the copy program, read from guest memory.
struct CopyShaderControl {
    u32 dst_idx; // first destination element
    u32 src_idx; // first source element
    u32 end;     // last element, counted from the first: end + 1 elements
};
static_assert(sizeof(CopyShaderControl) == 12);

/// How the planner reads guest memory: the mapped length of a range's leading part, and a copy
/// of guest bytes (only ranges the first answered for are read).
struct CopyShaderGuest {
    std::function<u64(VAddr, u64)> mapped_length;
    std::function<void(VAddr, u8*, u64)> read;
};

/// The copies of one dispatch, offsets relative to each descriptor's base address.
struct CopyShaderPlan {
    VAddr src_base = 0;
    VAddr dst_base = 0;
    /// Bytes of the source and destination that copies may touch: the descriptor's size cut to
    /// its mapped part.
    u64 src_limit = 0;
    u64 dst_limit = 0;
    u32 element_size = 0;
    /// Control records read: `dim_x`, bounded by the control descriptor and its mapped part.
    u32 records = 0;
    u32 clamped = 0; // copies shortened to fit
    u32 dropped = 0; // copies wholly outside, or records not read
    std::vector<vk::BufferCopy> copies;
};

/// Bytes a V# covers: the stride (1 when 0) times the record count.
u64 BufferSharpSize(const AmdGpu::Buffer& sharp);

/// Reads the control records of a dispatch of `dim_x` groups and turns them into copies clamped
/// to both descriptors and the mapped range. False, with `out` unspecified, when the strides do
/// not fit the program (source and destination unequal or 0, control not 12): the dispatch is
/// then not the copy program's and takes the normal path.
bool PlanCopyShader(const AmdGpu::Buffer& control, const AmdGpu::Buffer& source, const AmdGpu::Buffer& destination,
                    u32 dim_x, const CopyShaderGuest& guest, CopyShaderPlan& out);

/// Splits `copies` in order into batches [first, last) whose source and destination ranges each
/// stay within `merge_span` bytes; a batch always holds its first copy.
void FormCopyBatches(std::span<const vk::BufferCopy> copies, u64 merge_span,
                     std::vector<std::pair<u32, u32>>& batches);

/// Whether a batch goes to the multi-copy dispatch: 8 or more copies, all word aligned, the
/// switch bit clear.
bool UseMultiCopy(std::span<const vk::BufferCopy> batch);

/// What the replacement did, for tests and benchmarks (recording thread).
struct CopyShaderStats {
    u64 dispatches = 0;    // dispatches carried out here
    u64 copy_batches = 0;  // batches given to the transfer runtime's CopyBuffer
    u64 multi_batches = 0; // batches given to MultiCopy
    u64 copies = 0;        // copies recorded
    u64 clamped = 0;
    u64 dropped = 0;
};
CopyShaderStats& GetCopyShaderStats();

/// True when the dispatch was carried out here and must not be recorded: the copy program, by
/// its hash, with strides that fit it. `regs` is not used.
bool ExecuteShaderHLE(const Shader::Info& shader, const AmdGpu::Regs& regs, const AmdGpu::ComputeProgram& cs_program,
                      Rasterizer& rasterizer);
/// The copy program's dispatch as copies; false when its strides do not fit (logged once).
bool ExecuteCopyShaderHLE(const Shader::Info& shader, const AmdGpu::ComputeProgram& cs_program,
                          Rasterizer& rasterizer);
/// One dispatch of the multi-copy program for word-aligned `copies` between two host buffers.
void MultiCopy(Rasterizer& rasterizer, const VideoCore::Buffer* source, const VideoCore::Buffer* destination,
               std::span<const vk::BufferCopy> copies);

} // namespace Vulkan
