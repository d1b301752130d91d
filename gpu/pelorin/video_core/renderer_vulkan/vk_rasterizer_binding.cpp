// Binding a draw's or dispatch's resources: the driver over the pipeline's stages, the push block,
// and every kind of buffer a shader declares (guest V# buffers, the flattened resource tables,
// shared memory, the fault and GDS buffers, the page table and the user clip planes).
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/bit_count.h"
#include "shader_recompiler/info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_tq_fixes.h"
#include "video_core/renderer_vulkan/vk_ui_composition.h"

namespace Vulkan {

namespace {

using VideoCore::ObtainBufferFlags;

// A written buffer is reported as read and written, since a shader that stores to a storage buffer
// may also load from it. The access recorded in bound_buffers therefore covers both directions.
constexpr vk::AccessFlags2 ShaderAccess(bool is_written) {
    return is_written ? vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite
                      : vk::AccessFlags2{vk::AccessFlagBits2::eShaderRead};
}

/// A binding with nothing behind it (the device's null descriptors).
constexpr vk::DescriptorBufferInfo NullBinding{VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};

/// Bytes of a V#: the stride (1 when 0) times the records. Kept in 64 bits: the product of the
/// two fields does not fit in 32.
u64 BufferBytes(const AmdGpu::Buffer& vsharp) {
    // A stride of 16 with 54 records gives 864 bytes, and a stride of 0 with 864 records gives the
    // same 864. With no records the result is 0, which callers take as nothing to bind.
    return u64{std::max<u32>(vsharp.stride, 1)} * vsharp.num_records;
}

/// Read-only guest buffers up to this size are copied into the constant ring.
constexpr u64 RingCopyLimit = 16 * 1024;

/// The camera constants the upscaler's hooks look for are this long.
constexpr u64 CameraConstantsBytes = 864;

/// The most of a UI-matrix buffer the UI fit copies, and the end of the addresses it reads.
constexpr u64 UiFitCopyLimit = 4096;
constexpr VAddr UiFitAddressEnd = 0xFFFFFFFFC0;

} // namespace

// Gives up on a bind: the descriptor writes are dropped so no half-filled set remains, and the
// programs are logged once per combination. The reason is not part of the key, so a combination
// that fails again for another reason stays silent.
void Rasterizer::RefuseBinding(std::span<const Shader::Info* const, 6> stages, const char* why) {
    set_writes.clear();
    u64 key = 0;
    for (const Shader::Info* info : stages) {
        // Multiplying before each addition makes the key depend on the slot a program sits in. The
        // added 1 keeps a program whose hash is 0 apart from an empty slot, which adds 0.
        key = key * 0x9E3779B97F4A7C15ull + (info != nullptr ? info->pgm_hash + 1 : 0);
    }
    if (refused_bindings.insert(key).second) {
        std::string programs;
        for (const Shader::Info* info : stages) {
            if (info != nullptr) {
                programs += fmt::format("{}{:#018x}", programs.empty() ? "" : ",", info->pgm_hash);
            }
        }
        LOG_ERROR(Render_Vulkan, "Draws and dispatches of programs {} are dropped: {}", programs, why);
    }
}

// Looks for the stage whose descriptors were read ahead for this draw. Null is an ordinary answer:
// callers then read the descriptors through the shader's own resource list.
const PreparedStage* Rasterizer::FindPreparedStage(const Shader::Info& info) const {
    if (bind_prepared == nullptr || AmdGpu::OptimizationDisabled(AmdGpu::OptPreparedInputs)) {
        return nullptr;
    }
    const u32 num_stages = std::min<u32>(bind_prepared->num_stages, bind_prepared->stages.size());
    for (u32 i = 0; i < num_stages; ++i) {
        const PreparedStage& stage = bind_prepared->stages[i];
        // The match is on the address of the Info and not on the program hash, so another Info
        // object with the same hash does not count.
        if (stage.program == nullptr || &stage.program->info != &info) {
            continue;
        }
        // The prepared arrays are later indexed with the positions of info's own lists, without a
        // bounds check, so the counts must agree exactly before the stage is handed out.
        const bool lists_match = stage.num_images == info.images.size() &&
                                 stage.num_samplers == info.samplers.size() &&
                                 stage.num_buffers == info.buffers.size();
        // An array may be null only where its count is 0. Images need both their descriptors and
        // their hashes.
        const bool read_ahead = (stage.num_images == 0 || (stage.image_sharps && stage.image_hashes)) &&
                                (stage.num_samplers == 0 || stage.sampler_sharps) &&
                                (stage.num_buffers == 0 || stage.buffer_sharps);
        if (lists_match && read_ahead) {
            return &stage;
        }
    }
    return nullptr;
}

// Returns false in two cases: one of the three compute checks claimed the dispatch, so nothing is
// bound here, or BindStages refused the resources. The checks run in order and stop at the first
// that answers true.
bool Rasterizer::BindResources(const Pipeline* pipeline) {
    if (pipeline->IsCompute() &&
        (IsComputeImageCopy(pipeline) || IsComputeMetaClear(pipeline) || IsComputeImageClear(pipeline))) {
        return false;
    }
    // The cast is valid only for a graphics pipeline, so compute passes a mask of 0 and the key is
    // never touched.
    const u32 mrt_mask =
        pipeline->IsCompute() ? 0 : static_cast<const GraphicsPipeline*>(pipeline)->GetGraphicsKey().mrt_mask;
    return BindStages(pipeline->GetStages(), pipeline->IsCompute(), mrt_mask);
}

// Only the low eight mask bits count: 0x1F has five targets and goes on to ask the upscaler, while
// 0x0F has four and gets no bias.
float Rasterizer::SceneLodBias(u32 mrt_mask) {
    // Scene draws (five or more colour targets) sample with the upscaler's LOD bias when their
    // scene is reduced.
    if (Common::CountBits(mrt_mask & 0xFFu) < 5 || AmdGpu::OptimizationDisabled(AmdGpu::OptSceneLodBias)) {
        return 0.0f;
    }
    // The tests must stay in this order, because the depth image may be looked up only once a
    // depth target is known to be bound.
    const bool reduced = targets.db_desc.first && upscaler->RasterScaling() &&
                         upscaler->ReducedScene(texture_cache.GetImage(targets.db_desc.first));
    const float bias = upscaler->SceneMipBias(reduced);
    // Kept between calls so that only a change is printed. Draws that leave early above do not
    // touch it, so alternating scene and other draws does not repeat the message.
    static float reported_bias = 0.0f;
    if (bias != reported_bias) {
        reported_bias = bias;
        std::printf("Upscaler: scene texture LOD bias %.2f\n", bias);
        std::fflush(stdout);
    }
    return bias;
}

// Binds all stages of one draw, or the single compute stage. The limits are checked and the push
// block is filled first, then textures are replayed from the memo or bound anew along with the
// buffers, and finally the memo is stored. On false, set_writes has been emptied and nothing may
// be drawn with it.
bool Rasterizer::BindStages(std::span<const Shader::Info* const, 6> stages, bool is_compute, u32 mrt_mask) {
    // set_writes keeps last draw's size: every entry below set_write_index is written before it is
    // read and the size is set at the end, so a draw like the last one constructs none.
    set_write_index = 0;
    buffer_infos.clear();
    sampler_lod_bias = 0.0f;

    // Compute sits in the slot after the graphics stages, so graphics walks every slot below it
    // and compute walks only its own.
    const u32 first_slot = is_compute ? static_cast<u32>(Shader::SwStage::Compute) : 0;
    const u32 end_slot = is_compute ? first_slot + 1 : static_cast<u32>(Shader::SwStage::Compute);
    u64 total_buffers = 0;
    std::size_t total_writes = 0;
    for (u32 slot = first_slot; slot < end_slot; ++slot) {
        if (const Shader::Info* info = stages[slot]) {
            total_buffers += info->buffers.size();
            total_writes += info->buffers.size() + info->images.size() + info->samplers.size();
        }
    }
    // The count runs over all stages together, because they share one buffer numbering,
    // buffer_infos and the push block's offsets. By the message, 56 buffers pass and 57 are
    // refused, before anything has been bound.
    if (total_buffers > MaxBufferBindings) {
        RefuseBinding(stages, "more than 56 buffers");
        return false;
    }

    // This has to be known before any sampler is bound, and the memo stores it beside the
    // textures. Compute keeps the 0 set above.
    if (!is_compute) {
        sampler_lod_bias = SceneLodBias(mrt_mask);
    }

    PrintHelperStats();

    Shader::Backend::Bindings bindings{};
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::ViewportBounds& viewport = regs.viewports[0];
    const AmdGpu::ViewportControl control = regs.viewport_control;
    // A disabled offset becomes 0 and a disabled scale becomes 1, so that part of the viewport
    // transform leaves the coordinate as it is.
    push_data.xoffset = control.xoffset_enable ? viewport.xoffset : 0.0f;
    push_data.yoffset = control.yoffset_enable ? viewport.yoffset : 0.0f;
    push_data.xscale = control.xscale_enable ? viewport.xscale : 1.0f;
    push_data.yscale = control.yscale_enable ? viewport.yscale : 1.0f;
    // Null bindings and several other buffer types never call AddOffset. Without this reset they
    // would inherit an offset from the previous draw.
    push_data.buf_offsets.fill(0);
    push_data.motion_param = 0;
    push_data.scene_size = 0;

    bool uses_dma = false;
    // The last draw's images and samplers, where they still stand; else kept for the next draw.
    std::array<const PreparedStage*, 6> replayed{};
    const bool replay = !is_compute && ReplayTextureMemo(stages, replayed);
    TextureMemo& memo = texture_memo;
    bool keep = !is_compute && !replay;
    // The memo is invalidated before its contents are replaced and becomes valid again only at the
    // end. A refusal partway through therefore cannot leave a half-filled memo that looks usable.
    if (keep) {
        memo.valid = false;
        memo.num_stages = 0;
        memo.num_images = 0;
        memo.num_samplers = 0;
        memo.prepared_slots.fill(-1);
    }
    // On a replay the old image and sampler writes stay in set_writes, so the infos behind them
    // must be left alone too.
    if (!replay) {
        image_infos.clear();
    }
    // Every bind that gets this far takes a new number, dispatches included. The memo stores the
    // number of the bind that last used it, so a different bind in between shows up as a mismatch.
    ++binding_serial;
    // The helper returns null on success or the reason for a refusal. It must leave the number of
    // finished writes in set_write_index, because the resize at the end cuts the list to that.
    // Draws bound this way are not kept in the memo.
    if (!replay && HelperEligible(stages, is_compute)) {
        set_writes.clear();
        keep = false;
        if (const char* why = BindStagesWithHelper(stages, uses_dma)) {
            RefuseBinding(stages, why);
            return false;
        }
    } else {
        ++helper_serial;
        // Room for every write is made up front because BindBuffers stores by index. On a replay,
        // the image and sampler entries of the last draw survive this call and are used again.
        set_writes.resize(total_writes);
        for (u32 slot = first_slot; slot < end_slot; ++slot) {
            const Shader::Info* info = stages[slot];
            if (info == nullptr) {
                continue;
            }
            const PreparedStage* prepared = replay ? replayed[slot] : FindPreparedStage(*info);
            // Within a stage, buffers come before images and samplers, and the numbering runs on
            // across stages. With 3 buffers, 2 images and 1 sampler, a first stage takes unified
            // bindings 0 to 5 and the next stage starts at 6, while its first buffer slot is 3.
            if (!BindBuffers(*info, prepared, bindings, push_data, set_write_index)) {
                RefuseBinding(stages, "its shared memory never fits in the stream buffer");
                return false;
            }
            if (replay) {
                // Its image and sampler writes are the last draw's, where that draw left them.
                const u32 writes = info->images.size() + info->samplers.size();
                set_write_index += writes;
                bindings.unified += writes;
            } else {
                if (!BindTextures(*info, prepared, bindings, set_write_index, needs_barrier, false)) {
                    RefuseBinding(stages, "more than 64 image or sampler descriptors or bound images");
                    return false;
                }
                // Once one stage cannot be kept, the remaining ones are not tried and the memo
                // stays invalid for this draw.
                keep = keep && KeepStageTextures(*info, prepared, memo);
                // The prepared stage is stored as an index rather than a pointer, since the next
                // draw may come with a different prepared draw. -1 means the stage had none.
                memo.prepared_slots[slot] =
                    prepared != nullptr ? static_cast<s32>(prepared - bind_prepared->stages.data()) : -1;
            }
            uses_dma |= info->uses_dma;
        }
    }
    if (replay) {
        memo.serial = binding_serial; // its descriptors are where they were
    } else if (keep) {
        // These record the conditions the textures were bound under: the programs, the texture
        // registry, the scene targets, the collector's tick and the LOD bias. The valid flag is
        // set last, once all of them are in place.
        std::copy(stages.begin(), stages.end(), memo.programs.begin());
        memo.serial = binding_serial;
        memo.generation = texture_cache.RegistryGeneration();
        memo.scene_generation = scene_targets->generation;
        memo.gc_tick = texture_cache.GcTick();
        memo.lod_bias = sampler_lod_bias;
        memo.valid = true;
    }
    set_writes.resize(set_write_index);
    // Done once after all stages, however many of them use DMA.
    if (uses_dma) {
        buffer_cache.SynchronizeDmaBuffers();
    }
    return true;
}

// Makes exactly one storage buffer write for each declared buffer, even when nothing is behind it,
// so the later binding numbers stay in step with the shader. A copy in the constant ring takes
// precedence over the other sources. Only shared memory can make it return false.
bool Rasterizer::BindBuffers(const Shader::Info& info, const PreparedStage* prepared,
                             Shader::Backend::Bindings& bindings, Shader::PushData& push, u32& write_index) {
    const RingStage* ring = nullptr;
    for (u32 r = 0; r < num_ring_stages; ++r) {
        if (ring_stages[r].info == &info) {
            ring = &ring_stages[r];
            break;
        }
    }
    VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();

    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        const RingBinding* ring_binding = nullptr;
        if (ring != nullptr) {
            const auto* end = ring->bindings + ring->count;
            // Ring entries exist only for buffers that were copied, so an entry's position is not
            // the buffer's index. If buffer 1 was skipped, buffer 2 may be entry 1.
            const auto* found = std::find_if(ring->bindings, end, [i](const RingBinding& b) { return b.index == i; });
            ring_binding = found != end ? found : nullptr;
        }

        vk::DescriptorBufferInfo buffer_info = NullBinding;
        if (ring_binding != nullptr) {
            // A buffer taken from the ring never reaches BindGuestBuffer, so the camera hooks have
            // to be served here as well. The pushed offset is 0 because ring copies already start
            // on an aligned position.
            if (resource.buffer_type == Shader::BufferType::Guest) {
                if (ring_binding->size == CameraConstantsBytes && ring_binding->address != 0 && gbuffer_draw) {
                    std::array<float, CameraConstantsBytes / 4> constants{};
                    memory->CopySparseMemory(ring_binding->address, reinterpret_cast<u8*>(constants.data()), CameraConstantsBytes);
                    camera_motion->OnConstants(constants.data());
                }
                OnHvConstants(ring_binding->address, ring_binding->size);
                push.AddOffset(bindings.buffer, 0);
            }
            buffer_info = vk::DescriptorBufferInfo{constant_ring != nullptr ? constant_ring->Handle() : vk::Buffer{}, ring_binding->offset,
                           ring_binding->size};
        } else {
            switch (resource.buffer_type) {
            case Shader::BufferType::Guest: {
                const AmdGpu::Buffer vsharp = prepared != nullptr ? prepared->buffer_sharps[i] : resource.GetSharp(info);
                buffer_info = BindGuestBuffer(info, prepared, ring, i, resource, vsharp, bindings.buffer, push);
                break;
            }
            case Shader::BufferType::Flatbuf: {
                const std::span<const u32> words = info.FlatUserData();
                const u64 bytes = words.size_bytes();
                if (FrameCapture::Active()) {
                    FrameCapture::Buffer(info.pgm_hash, bindings.buffer, 0, words.data(), bytes);
                }
                // An empty table keeps the null binding.
                if (bytes != 0) {
                    const void* source = words.data();
                    thread_local std::vector<u32> raised;
                    // The light records are raised in a per-thread scratch copy, which leaves the
                    // shader's own table unchanged and reuses its allocation from draw to draw.
                    if (info.pgm_hash == TqPrograms::LightCull) {
                        raised.assign(words.begin(), words.end());
                        TqRaiseLightRecords(info, prepared, raised.data(), raised.size(), "stream");
                        source = raised.data();
                    }
                    const u64 offset = stream.Copy(source, bytes, storage_alignment);
                    buffer_info = vk::DescriptorBufferInfo{stream.Handle(), offset, bytes};
                }
                break;
            }
            case Shader::BufferType::BdaPagetable: {
                const VideoCore::Buffer& table = buffer_cache.GetBdaPageTableBuffer();
                buffer_info = vk::DescriptorBufferInfo{table.Handle(), 0, table.SizeBytes()};
                break;
            }
            case Shader::BufferType::FaultBuffer: {
                const VideoCore::Buffer& fault = buffer_cache.GetFaultBuffer();
                buffer_info = vk::DescriptorBufferInfo{fault.Handle(), 0, fault.SizeBytes()};
                break;
            }
            case Shader::BufferType::GdsBuffer: {
                const VideoCore::Buffer& gds = buffer_cache.GetGdsBuffer();
                buffer_info = vk::DescriptorBufferInfo{gds.Handle(), 0, gds.SizeBytes()};
                // Unlike the page table and the fault buffer, GDS takes part in access tracking: a
                // conflict with earlier use asks for a barrier, and this use is recorded in
                // bound_buffers.
                needs_barrier |= runtime.IsBufferAccessed(gds, 0, gds.SizeBytes(), resource.is_written);
                bound_buffers.push_back(
                    {&gds, 0, static_cast<u32>(gds.SizeBytes()), ShaderAccess(resource.is_written)});
                break;
            }
            case Shader::BufferType::SharedMemory: {
                const AmdGpu::ComputeProgram& cs = CsRegs();
                // LDS bytes of one group times the groups, which can overflow even 64 bits.
                u64 size = u64{cs.settings.lds_dwords.Value()} * 128 * 4;
                const bool overflow = __builtin_mul_overflow(size, u64{cs.dim_x}, &size) ||
                                      __builtin_mul_overflow(size, u64{cs.dim_y}, &size) ||
                                      __builtin_mul_overflow(size, u64{cs.dim_z}, &size);
                // The wrapped product left by an overflow is never used, because the flag is
                // tested first. A size above the whole stream buffer could not be mapped however
                // long one waited.
                if (overflow || size > stream.SizeBytes()) {
                    return false;
                }
                if (size == 0) {
                    break;
                }
                const auto [data, offset] = stream.Map(size, storage_alignment, true);
                if (data == nullptr) {
                    return false;
                }
                // Stream memory is reused, so it is cleared to keep old contents out of the shared
                // memory. The fill has to come between Map and Commit.
                std::memset(data, 0, size);
                stream.Commit();
                buffer_info = vk::DescriptorBufferInfo{stream.Handle(), offset, size};
                break;
            }
            case Shader::BufferType::ClipPlanes: {
                const AmdGpu::Regs& regs = Regs();
                // One enabled plane is enough to copy the whole 96-byte array; with none enabled
                // the binding stays null.
                if (regs.clipper_control.user_clip_plane_enable != 0) {
                    constexpr u64 bytes = sizeof(regs.clip_user_data);
                    static_assert(bytes == 96);
                    const u64 offset = stream.Copy(regs.clip_user_data.data(), bytes, storage_alignment);
                    buffer_info = vk::DescriptorBufferInfo{stream.Handle(), offset, bytes};
                }
                break;
            }
            default:
                UNREACHABLE_MSG("Unexpected buffer type {}", static_cast<u32>(resource.buffer_type));
            }
        }

        // The write below keeps the address of this element, so buffer_infos must not move its
        // elements while the writes are in use.
        buffer_infos.emplace_back(buffer_info);
        set_writes[write_index] = vk::WriteDescriptorSet{
            .dstBinding = bindings.unified,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &buffer_infos.back(),
        };
        // Three counters advance here: the entry in set_writes, the descriptor binding shared with
        // images and samplers, and the buffer slot that selects a push offset.
        ++write_index;
        ++bindings.unified;
        ++bindings.buffer;
    }
    return true;
}

// Resolves one guest buffer that is not in the ring. It first shows the contents to the camera
// hooks and the frame capture, then either binds a scaled copy of a UI matrix buffer or obtains
// the range from the buffer cache, with its barrier and texture bookkeeping.
vk::DescriptorBufferInfo Rasterizer::BindGuestBuffer(const Shader::Info& info, const PreparedStage* prepared,
                                                     const RingStage* ring, u32 index,
                                                     const Shader::BufferResource& resource,
                                                     const AmdGpu::Buffer& vsharp, u32 slot, Shader::PushData& push) {
    const VAddr address = vsharp.base_address;
    const u64 size = BufferBytes(vsharp);

    if (size == CameraConstantsBytes && address != 0 && gbuffer_draw) {
        std::array<float, CameraConstantsBytes / 4> constants{};
        memory->CopySparseMemory(address, reinterpret_cast<u8*>(constants.data()), CameraConstantsBytes);
        camera_motion->OnConstants(constants.data());
    }
    OnHvConstants(address, size);

    if (FrameCapture::Active()) {
        if (gbuffer_draw && info.sw_stage == Shader::SwStage::Vertex && address != 0) {
            // Starts as zeros, so floats past the end of a clamped read print as 0.
            std::array<float, 4> first{};
            memory->CopySparseMemory(address, reinterpret_cast<u8*>(first.data()), memory->ClampRangeSize(address, sizeof(first)));
            std::array<char, 193> note{};
            std::snprintf(note.data(), note.size(), "\n  gb vs %08x slot %u at %#llx size %u stride %u: %g %g %g %g",
                          static_cast<u32>(info.pgm_hash), slot, static_cast<unsigned long long>(address),
                          static_cast<u32>(size), vsharp.stride.Value(), first[0], first[1], first[2], first[3]);
            FrameCapture::Note(note.data());
        }
        if (address != 0 && size != 0) {
            thread_local std::vector<u8> captured;
            const u64 mapped = memory->ClampRangeSize(address, size);
            captured.resize(mapped);
            memory->CopySparseMemory(address, captured.data(), mapped);
            FrameCapture::Buffer(info.pgm_hash, slot, address, captured.data(), mapped);
        }
    }
    float ui_fit = 1.0f;
    // A fit of 1 means no scaling. Only a plain read-only buffer at the index named for this
    // program can get another value, so a buffer the shader writes is never swapped for a copy.
    if (!resource.is_written && !resource.is_formatted && TqUiMatrixBuffer(info.pgm_hash) == static_cast<int>(index)) {
        ui_fit = TqUiFit(Regs());
    }

    if (address == 0 || size == 0) {
        return NullBinding;
    }
    // At least 64 bytes, sixteen floats, are needed. Larger buffers are copied and bound only up
    // to 4096 bytes, and if the clamp leaves nothing the code falls through to the ordinary path.
    if (ui_fit != 1.0f && size >= 64 && address < UiFitAddressEnd) {
        // The matrix is scaled in a copy: the game's buffer keeps its own values.
        const u64 bytes = std::min(memory->ClampRangeSize(address, size), UiFitCopyLimit);
        if (size > UiFitCopyLimit) {
            static std::atomic<bool> said{false};
            if (!said.exchange(true, std::memory_order_relaxed)) {
                std::printf("UI fit: shader %08llx matrix in a %llu-byte buffer\n",
                            static_cast<unsigned long long>(info.pgm_hash), static_cast<unsigned long long>(size));
                std::fflush(stdout);
            }
        }
        if (bytes != 0) {
            std::array<float, UiFitCopyLimit / 4> copy{};
            memory->CopySparseMemory(address, reinterpret_cast<u8*>(copy.data()), bytes);
            TqUiFitBuffer(info.pgm_hash, index, copy.data(), bytes, ui_fit);
            VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();
            const u64 offset = stream.Copy(copy.data(), bytes, storage_alignment);
            push.AddOffset(slot, 0);
            return {stream.Handle(), offset, bytes};
        }
    }
    u64 clamped = memory->ClampRangeSize(address, size);
    if (clamped != size) {
        LOG_ERROR(Render, "Clamped size from {} to {} for stage {:#x}", size, clamped, info.pgm_hash);
    }
    // A binding's range is a 32-bit size in the buffer cache.
    clamped = std::min<u64>(clamped, 0xFFFFFF00u);
    // With no byte left after clamping, the cache is not asked for an empty range.
    if (clamped == 0) {
        return NullBinding;
    }
    ObtainBufferFlags flags = ObtainBufferFlags::None;
    if (resource.is_written) {
        flags = flags | ObtainBufferFlags::IsWritten;
    }
    if (resource.is_formatted) {
        flags = flags | ObtainBufferFlags::IsTexelBuffer;
    }
    auto [buffer, offset] = buffer_cache.ObtainBuffer(address, static_cast<u32>(clamped), flags);
    bool host_list = false;
    // The rest of the function uses buffer, offset and clamped as this call leaves them. When it
    // returns true, the texture invalidation for a written buffer is skipped.
    if (info.pgm_hash == TqPrograms::LightCull || info.pgm_hash == TqPrograms::Lighting || TqLightScanOn()) {
        host_list = TqLightLists(info, prepared, ring, index, resource, vsharp, buffer, offset, clamped);
    }

    // A descriptor offset must be a multiple of the storage alignment, so the binding starts lower
    // and the shader gets the difference. With alignment 64 and offset 4660, adjust is 52: the
    // binding starts at 4608, is 52 bytes longer, and 52 is pushed.
    const u32 adjust = static_cast<u32>(offset % storage_alignment);
    if (adjust % 4 != 0) {
        LOG_WARNING(Render_Vulkan, "Buffer binding in shader {:#x} isn't dword aligned", info.pgm_hash);
    }
    push.AddOffset(slot, adjust);
    bound_buffers.push_back({buffer, offset, static_cast<u32>(clamped), ShaderAccess(resource.is_written)});
    // Textures held for this guest range no longer match it once the shader has written there.
    if (resource.is_written && !host_list) {
        texture_cache.InvalidateMemoryFromGPU(address, clamped);
    }
    needs_barrier |= runtime.IsBufferAccessed(*buffer, offset, clamped, resource.is_written);
    return {buffer->Handle(), offset - adjust, clamped + adjust};
}

// Copies small read-only buffers and flattened tables into the constant ring and lists them in
// out. Whatever is left out, for lack of space or because the GPU may change it, is bound by
// BindBuffers in the usual way, so an empty list is a valid result.
void Rasterizer::CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared, RingBindings& out) {
    if (constant_ring == nullptr) {
        return;
    }
    // Here the prepared stage only has to agree on the program and the buffer count.
    const PreparedStage* stage = nullptr;
    if (prepared != nullptr && !AmdGpu::OptimizationDisabled(AmdGpu::OptPreparedInputs)) {
        const u32 num_stages = std::min<u32>(prepared->num_stages, prepared->stages.size());
        for (u32 s = 0; s < num_stages && stage == nullptr; ++s) {
            const PreparedStage& candidate = prepared->stages[s];
            if (candidate.program != nullptr && &candidate.program->info == &info &&
                candidate.num_buffers == info.buffers.size() && (candidate.num_buffers == 0 || candidate.buffer_sharps)) {
                stage = &candidate;
            }
        }
    }
    // Both limits are powers of two, so the larger one satisfies both: 256 and 16 give 256.
    const u64 alignment = std::max<u64>(instance.UniformMinAlignment(), instance.StorageMinAlignment());
    const int ui_matrix_buffer = TqUiMatrixBuffer(info.pgm_hash);
    const float ui_fit = ui_matrix_buffer >= 0 ? TqUiFit(Regs()) : 1.0f;
    const auto copy = [&](u32 index, u64 size, VAddr address, const void* words) {
        const std::optional<u64> position = constant_ring->Allocate(size, alignment);
        if (!position) {
            return; // the GPU may still read that space: bound from the buffer cache instead
        }
        u8* const data = constant_ring->Data(*position);
        if (words != nullptr) {
            std::memcpy(data, words, size);
        } else {
            memory->CopySparseMemory(address, data, size);
        }
        // The scaling is done inside the ring copy and before the flush, so the GPU sees the
        // fitted matrix while guest memory keeps its own.
        if (ui_fit != 1.0f && static_cast<int>(index) == ui_matrix_buffer) {
            TqUiFitBuffer(info.pgm_hash, index, reinterpret_cast<float*>(data), size, ui_fit);
        }
        constant_ring->Flush(*position, size);
        // The position can lie past the ring's end, so its remainder by the ring size becomes the
        // descriptor offset. Data and Flush take the full position.
        out.push_back({index, static_cast<u32>(size), *position % ConstantRing::Size, address});
    };
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (resource.buffer_type == Shader::BufferType::Guest) {
            const AmdGpu::Buffer vsharp = stage != nullptr ? stage->buffer_sharps[i] : resource.GetSharp(info);
            const VAddr address = vsharp.base_address;
            const u64 size = BufferBytes(vsharp);
            if (address == 0 || size == 0) {
                continue;
            }
            const u64 clamped = memory->ClampRangeSize(address, size);
            // Writes are noted as the loop meets them, so a later read of an overlapping range is
            // not copied from memory that the GPU is about to change.
            if (resource.is_written) {
                NotePendingGpuWrite(address, clamped);
                continue;
            }
            // The copy is made by the CPU from guest memory, which would miss results that so far
            // exist only on the GPU. The size limit is inclusive: 16384 bytes are still copied.
            if (clamped >= 1 && clamped <= RingCopyLimit && !buffer_cache.IsRegionGpuModified(address, clamped) &&
                !PendingWriteOverlaps(address, clamped)) {
                copy(i, clamped, address, nullptr);
            }
        } else if (resource.buffer_type == Shader::BufferType::Flatbuf && !info.flattened_ud_buf.empty()) {
            const u32* words = info.flattened_ud_buf.data();
            thread_local std::vector<u32> raised;
            if (info.pgm_hash == TqPrograms::LightCull) {
                raised.assign(info.flattened_ud_buf.begin(), info.flattened_ud_buf.end());
                TqRaiseLightRecords(info, stage, raised.data(), raised.size(), "ring");
                words = raised.data();
            }
            // The words come from the host, so the guest address is passed as 0. The table's size
            // is given in bytes, and RingCopyLimit is not applied to it.
            copy(i, info.flattened_ud_buf.size() * 4, 0, words);
        }
    }
}

// Offers a buffer's contents to the camera tracking during a scene draw flagged by hv_scene_draw.
// It does its own null and range checks, so callers may pass any address and size.
void Rasterizer::OnHvConstants(VAddr address, u64 size) {
    constexpr VAddr AddressEnd = (u64{1} << 40) - 1;
    if (address < 1 || address > AddressEnd || size < 128 || size > 4096 || !hv_scene_draw) {
        return;
    }
    // The upper size limit of 4096 bytes exactly fills these 1024 floats. Shorter buffers leave
    // zeros in the rest.
    std::array<float, 1024> constants{};
    memory->CopySparseMemory(address, reinterpret_cast<u8*>(constants.data()), memory->ClampRangeSize(address, size));
    // Only constants the tracker accepts start a G-buffer pass with the scene's depth and mark the
    // scene as seen.
    if (camera_motion->OnHvConstants(constants.data())) {
        camera_motion->OnGBufferPass(hv_scene_depth);
        hv_scene_seen = true;
    }
}

} // namespace Vulkan
