// Compute dispatches of the rasterizer: the special passes done as image operations, and the
// Torquen resolve's diagnostics and replacement.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace Vulkan {

namespace {

/// Threads per group in x the recognised passes use.
constexpr u32 PassThreads = 64;
/// Bytes of one group of the image copy pass.
constexpr u64 CopyBytesPerGroup = 256;
/// Elements of one group of the image clear pass.
constexpr u64 ClearElementsPerGroup = 128;

/// Two or three buffers, no image, 64 threads in x.
bool IsPassShape(const Shader::Info& info, const AmdGpu::ComputeProgram& cs) {
    // Dispatch dimensions are not tested here: each caller compares dim_x with its own buffer
    // sizes.
    return cs.num_thread_x.full == PassThreads && (info.buffers.size() == 2 || info.buffers.size() == 3) &&
           info.images.size() == 0;
}

/// Float `index` of a guest buffer; nothing when it lies outside the buffer or is not mapped.
std::optional<float> GuestFloat(Core::MemoryManager& memory, const AmdGpu::Buffer& sharp, u64 index) {
    // The bound is on the end of the float, not its start: float 93 needs a buffer of at least 94
    // * 4 = 376 bytes. The range clamp comes before the copy, so a float that is only partly
    // mapped yields nothing instead of a mixed value.
    const VAddr address = sharp.base_address + index * 4;
    if (sharp.base_address == 0 || (index + 1) * 4 > BufferSharpSize(sharp) ||
        memory.ClampRangeSize(address, 4) != 4) {
        return std::nullopt;
    }
    float value;
    memory.CopySparseMemory(address, reinterpret_cast<u8*>(&value), sizeof(value));
    return value;
}

// Appends the newline to the caller's string, then writes it with a single fputs so that a long
// dump stays one line in the output. The flush keeps it visible if the process dies soon after.
void PrintLine(std::string& line) {
    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

// The compute registers a dispatch works from: the stage's own set when stage_cs is there,
// otherwise the live ones of liverpool, which must then exist. Code on the dispatch path asks
// here, so that recognition and recording see the same group counts.
const AmdGpu::ComputeProgram& Rasterizer::CsRegs() const {
    if (stage_cs != nullptr) {
        return *stage_cs;
    }
    ASSERT(liverpool != nullptr);
    return liverpool->GetCsRegs();
}

// Recognises a compute shader that copies one image onto another through formatted buffers, and
// does it as an image copy. True means the copy has been recorded and the dispatch is not needed;
// with false no copy was made, though both images may have been touched.
bool Rasterizer::IsComputeImageCopy(const Pipeline* pipeline) {
    if (!pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    const AmdGpu::ComputeProgram& cs = CsRegs();
    if (!IsPassShape(info, cs)) {
        return false;
    }
    const Shader::BufferResource& r0 = info.buffers[0];
    const Shader::BufferResource& r1 = info.buffers[1];
    // Exactly one of the two may be written, which is what tells source from destination further
    // down.
    if (!r0.is_formatted || !r1.is_formatted || r0.is_written == r1.is_written) {
        return false;
    }
    if (info.buffers.size() == 3 && info.buffers[2].buffer_type != Shader::BufferType::Flatbuf) {
        return false;
    }
    const AmdGpu::Buffer b0 = r0.GetSharp(info);
    const AmdGpu::Buffer b1 = r1.GetSharp(info);
    const u64 size = BufferSharpSize(b0);
    // One group moves 256 bytes, 4 for each of its 64 threads. A 1920x1080 image of 32 bits is
    // 8294400 bytes, so dim_x must be 32400. Any other count would mean the shader covers only
    // part of the range, or more than it.
    if (size != BufferSharpSize(b1) || size / CopyBytesPerGroup != cs.dim_x) {
        return false;
    }
    const VideoCore::ImageId id_a = texture_cache.FindImageFromRange(b0.base_address, size, true);
    const VideoCore::ImageId id_b = texture_cache.FindImageFromRange(b1.base_address, size, false);
    if (!id_a || !id_b) {
        return false;
    }
    VideoCore::Image& a = texture_cache.GetImage(id_a);
    VideoCore::Image& b = texture_cache.GetImage(id_b);
    texture_cache.TouchImage(a);
    texture_cache.TouchImage(b);
    // Both images have to fill the buffer range exactly and agree in pitch and bits per element.
    // Otherwise a copy by texels would not equal the shader's copy by bytes.
    if (a.info.guest_size != b.info.guest_size || a.info.guest_size != size || a.info.pitch != b.info.pitch ||
        a.info.num_bits != b.info.num_bits) {
        return false;
    }
    // The written buffer gives the destination: with r0 written, a is the destination and b the
    // source.
    VideoCore::Image& src = r0.is_written ? b : a;
    VideoCore::Image& dst = r0.is_written ? a : b;
    runtime.CopyColorAndDepth(src, dst);
    return true;
}

// Recognises a shader that only resets image metadata, and marks that metadata as cleared instead
// of running it. True tells the caller that the dispatch can be dropped.
bool Rasterizer::IsComputeMetaClear(const Pipeline* pipeline) {
    if (!pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    // A shader that reads known metadata derives something from it, so it is no plain clear. This
    // loop covers the read buffers before the second one marks anything; a refusal after a mark
    // would leave the metadata flagged as cleared although the shader still runs.
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.buffer_type == Shader::BufferType::Guest && !buffer.is_written &&
            texture_cache.FindMeta(buffer.GetSharp(info).base_address)) {
            return false;
        }
    }
    if (info.has_bitwise_xor) {
        return false;
    }
    // The first written guest buffer that the texture cache accepts as metadata settles it, and
    // later buffers are not looked at.
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.buffer_type == Shader::BufferType::Guest && buffer.is_written &&
            texture_cache.MarkMetaCleared(buffer.GetSharp(info).base_address)) {
            LOG_TRACE(Render_Vulkan, "Metadata update skipped");
            return true;
        }
    }
    return false;
}

// Recognises a compute fill of a colour image: a small raw buffer with the clear value, a
// formatted buffer as target and the flat user data, in that order. On a match the image is
// cleared through the runtime and the dispatch is not needed.
bool Rasterizer::IsComputeImageClear(const Pipeline* pipeline) {
    if (!pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    const AmdGpu::ComputeProgram& cs = CsRegs();
    if (!IsPassShape(info, cs) || info.buffers.size() != 3) {
        return false;
    }
    const Shader::BufferResource& r0 = info.buffers[0];
    const Shader::BufferResource& r1 = info.buffers[1];
    if (r0.is_formatted || r0.is_written || !r1.is_formatted || !r1.is_written ||
        info.buffers[2].buffer_type != Shader::BufferType::Flatbuf) {
        return false;
    }
    const AmdGpu::Buffer b0 = r0.GetSharp(info);
    const AmdGpu::Buffer b1 = r1.GetSharp(info);
    // These two packed formats are looked up under their names with reversed component order.
    // Either name means 32 bits, so the size test below is not changed by the swap.
    auto format = static_cast<AmdGpu::DataFormat>(b1.data_format.Value());
    if (format == AmdGpu::DataFormat::Format11_11_10) {
        format = AmdGpu::DataFormat::Format10_11_11;
    } else if (format == AmdGpu::DataFormat::Format10_10_10_2) {
        format = AmdGpu::DataFormat::Format2_10_10_10;
    }
    const u32 num_bits = AmdGpu::NumBitsPerBlock(format);
    const u64 size = BufferSharpSize(b1);
    // A group fills 128 elements. At 32 bits that is 512 bytes, so a target of 8294400 bytes needs
    // dim_x 16200. A format of 0 bits is refused, since the product would then be 0 and could
    // match an empty buffer.
    if (BufferSharpSize(b0) != sizeof(vk::ClearValue) || num_bits == 0 ||
        size != u64{num_bits / 8} * cs.dim_x * ClearElementsPerGroup) {
        return false;
    }
    const VideoCore::ImageId id = texture_cache.FindImageFromRange(b1.base_address, size, false);
    if (!id) {
        return false;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    // The clear must cover the whole image, as the range given to ClearImage below spans its full
    // resources. Depth images are left to the shader, because the bytes are taken as a colour.
    if (image.info.guest_size != size || image.info.num_bits != num_bits || image.info.props.is_depth) {
        return false;
    }
    // The clear colour: the 16 bytes at b0, read on the host (an unmapped part reads as zero).
    std::array<u8, sizeof(vk::ClearValue)> bytes{};
    const u64 mapped = memory->ClampRangeSize(b0.base_address, bytes.size());
    memory->CopySparseMemory(b0.base_address, bytes.data(), mapped);
    vk::ClearValue clear{};
    std::memcpy(static_cast<void*>(&clear), bytes.data(), bytes.size());
    const VideoCore::SubresourceRange range{.base = {}, .extent = image.info.resources};
    runtime.ClearImage(image, range, clear);
    return true;
}

void Rasterizer::DumpTqResolve(const Shader::Info& info) {
    static std::unordered_map<u64, int> dumps;
    // Unset, zero or non-numeric text gives 0, which selects the short form below. A positive
    // number N selects the full form for dispatches 0, N, 2N and so on of each shader.
    static const int every = [] {
        const char* value = std::getenv("KQ_TQ_TAA_DUMP");
        return value != nullptr ? std::atoi(value) : 0;
    }();
    const u64 hash = info.pgm_hash;
    const int dumped = dumps[hash]++;
    std::string line;
    if (every > 0) {
        if (dumped % every != 0) {
            return;
        }
        line = fmt::format("TQ TAA FULL {:08x} #{}", hash, dumped);
        for (u32 i = 0; i < info.buffers.size(); ++i) {
            const AmdGpu::Buffer sharp = info.buffers[i].GetSharp(info);
            const u64 size = BufferSharpSize(sharp);
            // Buffers over 1024 bytes, or 256 floats, are left out of the full form to keep the
            // line readable. Floats that cannot be read are skipped without a gap, so a position
            // in the line equals the float's index only when the whole buffer is mapped.
            if (sharp.base_address == 0 || size > 1024) {
                continue;
            }
            line += fmt::format(" | b{}:", i);
            for (u64 f = 0; f < size / 4; ++f) {
                if (const std::optional<float> value = GuestFloat(*memory, sharp, f)) {
                    line += fmt::format(" {:.6g}", *value);
                }
            }
        }
        PrintLine(line);
        return;
    }
    // The short form prints dispatches 0, 1 and 2 of each shader and then stays silent.
    if (dumped > 2) {
        return;
    }
    line = fmt::format("TQ TAA {:08x} #{} buffers", hash, dumped);
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        line += fmt::format(" {}", BufferSharpSize(info.buffers[i].GetSharp(info)));
    }
    // Only the floats of each range that lie inside the buffer (and mapped memory) are printed.
    const auto range = [&](u32 index, u64 first, u64 last) {
        const AmdGpu::Buffer sharp = info.buffers[index].GetSharp(info);
        line += fmt::format(" | b{}@{:#x}[{}] {}..{}:", index, u64{sharp.base_address}, BufferSharpSize(sharp), first,
                            last);
        for (u64 f = first; f <= last; ++f) {
            if (const std::optional<float> value = GuestFloat(*memory, sharp, f)) {
                line += fmt::format(" {}={:.6g}", f, *value);
            }
        }
    };
    // Both ranges index info.buffers directly, so at least two buffers must exist; DispatchRecord
    // tests that before it calls.
    range(0, 64, 99);
    range(1, 96, 119);
    PrintLine(line);
}

// Prints each compute shader once and a summary after 20000 dispatches. It runs only with
// KQ_FG_STATS set, which is read once per process.
void Rasterizer::CountTqDispatch(const Shader::Info& info, const AmdGpu::ComputeProgram& cs, bool taa) {
    static const bool tq_stats = std::getenv("KQ_FG_STATS") != nullptr;
    if (!tq_stats) {
        return;
    }
    static std::unordered_set<u64> seen;
    static u32 dispatches = 0, resolves = 0, enabled = 0, buffers = 0;
    if (seen.insert(info.pgm_hash).second) {
        std::printf("TQ compute %016llx: %zu buffers, %zu images, %ux%ux%u groups\n",
                    static_cast<unsigned long long>(info.pgm_hash), size_t{info.buffers.size()},
                    size_t{info.images.size()}, cs.dim_x, cs.dim_y, cs.dim_z);
        std::fflush(stdout);
    }
    if (taa) {
        ++resolves;
        enabled += upscaler->Enabled() && upscaler->TqMode() ? 1 : 0;
        // Three buffers is also what ReplaceTqResolve asks for, so this counts the resolves that
        // could reach the upscaler.
        buffers += info.buffers.size() >= 3 ? 1 : 0;
    }
    if (++dispatches == 20000) {
        std::printf("Upscaler (Torquen): of 20000 dispatches %u TAA resolves, %u with the upscaler on, %u with its "
                    "buffers\n",
                    resolves, enabled, buffers);
        std::fflush(stdout);
        // The counters start again, so each summary stands for its own 20000 dispatches and not
        // for the whole run.
        dispatches = resolves = enabled = buffers = 0;
    }
}

// Runs the upscaler on the resolve's three buffers, then zeroes float 98 of b0 in guest memory.
// The game's dispatch still follows and must read the zero, so this has to run before
// DispatchRecord binds the buffers. Each early return leaves the guest's word as it was.
void Rasterizer::ReplaceTqResolve(const Shader::Info& info) {
    if (info.buffers.size() < 3) {
        return;
    }
    const std::array<AmdGpu::Buffer, 3> sharps{info.buffers[0].GetSharp(info), info.buffers[1].GetSharp(info),
                                               info.buffers[2].GetSharp(info)};
    // The three ranges are checked before any of them is obtained, so a bad one leaves the buffer
    // cache untouched. The upper limit is there because ObtainBuffer is given the size as 32 bits.
    for (u32 i = 0; i < sharps.size(); ++i) {
        const u64 size = BufferSharpSize(sharps[i]);
        if (sharps[i].base_address == 0 || size == 0 || size > std::numeric_limits<u32>::max()) {
            return;
        }
    }
    // Float 93 of b0 is read and float 98 written: b0 must hold both.
    if (BufferSharpSize(sharps[0]) < TqResolveMinBytes) {
        return;
    }
    TemporalUpscaler::TqInputs inputs{};
    const u64 align = instance.StorageMinAlignment();
    for (u32 i = 0; i < sharps.size(); ++i) {
        const u64 size = BufferSharpSize(sharps[i]);
        const auto [buffer, offset] = buffer_cache.ObtainBuffer(sharps[i].base_address, static_cast<u32>(size),
                                                                VideoCore::ObtainBufferFlags::None);
        // Vulkan wants storage-buffer offsets on the device's alignment, so the offset is rounded
        // down, the range grows by the difference and the shader gets the rest in dwords. With
        // offset 1000 and alignment 256 the binding starts at 768, is 232 bytes longer, and the
        // dword offset is 58.
        const u64 aligned = offset / align * align;
        inputs.buffers[i] = {buffer->Handle(), aligned, offset - aligned + size};
        inputs.dword_offsets[i] = static_cast<u32>((offset - aligned) / 4);
    }
    inputs.tan_half_fov_y = GuestFloat(*memory, sharps[0], 93).value_or(0.0f);
    Breadcrumbs::Begin(scheduler.CommandBuffer(), Breadcrumbs::TqUpscale);
    const bool upscaled = upscaler->RunTorquen(inputs);
    Breadcrumbs::End(scheduler.CommandBuffer(), Breadcrumbs::TqUpscale);
    // Tested only after the breadcrumb is closed, so that a failed run leaves no open marker in
    // the command buffer.
    if (!upscaled) {
        return;
    }
    // The game's resolve must see the word zeroed: the caches uploaded b0 before this write, which
    // goes around the page protection, so it is announced to them.
    const float zero = 0.0f;
    // Float 98 lies 392 bytes into b0. The caches are told only when the write went through.
    const VAddr word = sharps[0].base_address + 98 * 4;
    if (memory->TryWriteBacking(word, &zero, sizeof(zero))) {
        InvalidateMemory(word, sizeof(zero), false);
    }
    KqStats::tq_upscaled_frames.fetch_add(1, std::memory_order_relaxed);
    static std::unordered_set<u64> announced;
    if (announced.insert(info.pgm_hash).second) {
        std::printf("Upscaler (Torquen): running in place of the TAA resolve %08llx\n",
                    static_cast<unsigned long long>(info.pgm_hash));
        std::fflush(stdout);
    }
}
// With KQ_TQ_RES_SCAN set, prints the covered size and the bound images of each new pair of shader
// and group counts. It reads image_bindings, so it must run after BindResources and before
// ResetBindings.
void Rasterizer::ScanDispatchResolution(const Shader::Info& info, const AmdGpu::ComputeProgram& cs) {
    static const bool res_scan = std::getenv("KQ_TQ_RES_SCAN") != nullptr;
    if (!res_scan) {
        return;
    }
    static std::mutex scan_mutex;
    static std::unordered_set<u64> seen;
    // The counts are mixed into the upper bits, so one shader dispatched at two sizes gives two
    // lines. The key serves only this printout; a clash costs a line and nothing else.
    const u64 key = info.pgm_hash ^ (u64{cs.dim_x} << 40) ^ (u64{cs.dim_y} << 52);
    std::scoped_lock lock{scan_mutex};
    if (!seen.insert(key).second) {
        return;
    }
    std::string images;
    for (const auto& [id, desc] : image_bindings) {
        if (!id) {
            continue;
        }
        const VideoCore::Image& image = texture_cache.GetImage(id);
        images += fmt::format(" {}{}x{}", desc != nullptr && desc->type == VideoCore::TextureCache::BindingType::Storage ? "w:" : "r:",
                              image.info.size.width, image.info.size.height);
    }
    const u32 tx = cs.num_thread_x.full, ty = cs.num_thread_y.full;
    // Groups times threads gives the covered area: 240x135 groups of 8x8 threads cover 1920x1080.
    std::printf("Res scan: dispatch %016llx groups %ux%ux%u threads %ux%u covers %ux%u images%s\n",
                static_cast<unsigned long long>(info.pgm_hash), cs.dim_x, cs.dim_y, cs.dim_z, tx, ty, cs.dim_x * tx,
                cs.dim_y * ty, images.c_str());
    std::fflush(stdout);
}

// Records one direct dispatch. The upscaler and blur hooks come first, then a possible host
// replacement of the shader, and only then binding, barriers and the command itself. Once
// BindResources has been called, each way out goes through ResetBindings, so that nothing of this
// dispatch reaches the next draw.
void Rasterizer::DispatchRecord(const Pipeline* pipeline) {
    FrameCapture::Poll();
    gbuffer_draw = false;
    scheduler.PopPendingOperations();
    const AmdGpu::ComputeProgram& cs = CsRegs();
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    const u64 hash = info.pgm_hash;
    if (upscaler->Enabled()) {
        upscaler->OnDispatch(hash);
    }
    const bool taa = TemporalUpscaler::IsTqTaa(hash);
    static const bool taa_dump = std::getenv("KQ_TQ_TAA_DUMP") != nullptr;
    if (taa && taa_dump && info.buffers.size() >= 2) {
        DumpTqResolve(info);
    }
    if (taa) {
        TqBlurCamera(info);
    }
    CountTqDispatch(info, cs, taa);
    // The upscaler's run stands before BindResources so that the game's resolve binds b0 after its
    // word was zeroed.
    if (taa && info.buffers.size() >= 3 && upscaler->Enabled() && upscaler->TqMode()) {
        ReplaceTqResolve(info);
    }
    if (taa) {
        TqBlurObjects(info);
    }
    // A shader handled here needs no binding. The return comes before anything was bound, so there
    // is nothing to reset.
    if (ExecuteShaderHLE(info, Regs(), cs, *this)) {
        return;
    }
    if (!BindResources(pipeline)) {
        ResetBindings(true); // whatever binding left before it refused
        return;
    }
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    // Vulkan does not allow a dispatch inside a render pass, so an open one is ended first.
    scheduler.EndRendering();
    const u32 x = cs.dim_x, y = cs.dim_y, z = cs.dim_z;
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->Mark(hash ^ 0xd15a, [&] { return fmt::format("dispatch cs {:016x} ({}x{}x{} groups)", hash, x, y, z); });
    }
    pipeline->BindResources(set_writes, push_data);
    if (FrameCapture::Active()) {
        FrameCapture::Dispatch(hash, x, y, z);
    }
    ScanDispatchResolution(info, cs);
    const u32 work = Breadcrumbs::NoteWork('c', hash, 0, x, y * z);
    const vk::Pipeline handle = pipeline->Handle();
    // The lambda holds copies of the handle and the counts, so it does not depend on the registers
    // or the pipeline object at the time it runs.
    scheduler.Record([handle, work, x, y, z](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        Breadcrumbs::WorkBegin(cmdbuf, work);
        cmdbuf.dispatch(x, y, z);
        Breadcrumbs::WorkEnd(cmdbuf, work);
    });
    ResetBindings(true);
    scheduler.KickRecording(false);
}

// Like DispatchRecord, but with the group counts read by the GPU from guest memory at address. It
// has none of the resolve, blur or replacement hooks.
void Rasterizer::DispatchIndirectRecord(const Pipeline* pipeline, VAddr address, u32 size) {
    scheduler.PopPendingOperations();
    if (!BindResources(pipeline)) {
        ResetBindings(true); // whatever binding left before it refused
        return;
    }
    const auto [buffer, offset] = buffer_cache.ObtainBuffer(address, size, VideoCore::ObtainBufferFlags::None);
    // The arguments are one more buffer the GPU reads, so an earlier access to them can call for a
    // barrier just as the shader's own buffers can. This has to be settled before the flush below.
    needs_barrier |= runtime.IsBufferAccessed(*buffer, offset, size, false);
    bound_buffers.push_back({buffer, offset, size, vk::AccessFlagBits2::eIndirectCommandRead});
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    scheduler.EndRendering();
    pipeline->BindResources(set_writes, push_data);
    const u64 hash = pipeline->GetStage(Shader::SwStage::Compute).pgm_hash;
    // The counts are noted as 0 because they are not known on the host.
    const u32 work = Breadcrumbs::NoteWork('c', hash, 0, 0, 0);
    const vk::Pipeline handle = pipeline->Handle();
    const vk::Buffer arguments = buffer->Handle();
    // The init-capture copies offset, a structured binding, into a variable of the lambda's own.
    scheduler.Record([handle, work, arguments, offset = offset](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        Breadcrumbs::WorkBegin(cmdbuf, work);
        cmdbuf.dispatchIndirect(arguments, offset);
        Breadcrumbs::WorkEnd(cmdbuf, work);
    });
    ResetBindings(true);
    scheduler.KickRecording(false);
}

} // namespace Vulkan
