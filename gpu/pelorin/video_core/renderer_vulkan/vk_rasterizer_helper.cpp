// Binding textures on the helper thread: which draws and stages it may take, the task it runs,
// the fork and join around the recording thread's own share of a draw, and its statistics line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

// Entry for code that holds only an untyped pointer: the argument must be the Rasterizer itself,
// as it is cast back without a check.
void Rasterizer::JoinBindHelper(void* rasterizer) {
    static_cast<Rasterizer*>(rasterizer)->bind_helper.JoinFromOutside();
}

bool Rasterizer::HelperEligible(const Pipeline* pipeline) const {
    return HelperEligible(pipeline->GetStages(), pipeline->IsCompute());
}

// Judges the pipeline from its shader info and the toggles alone; what depends on a draw's
// descriptors is left to TexturesBindableOnHelper. One unsuited stage rules out the whole draw,
// because all its stages go into one task.
bool Rasterizer::HelperEligible(std::span<const Shader::Info* const, 6> stages, bool is_compute) const {
    if (is_compute || !bind_helper.running || FrameCapture::Active() ||
        AmdGpu::OptimizationDisabled(AmdGpu::OptTextureBindHelper) ||
        AmdGpu::OptimizationDisabled(AmdGpu::OptTargetMemo) ||
        AmdGpu::OptimizationDisabled(AmdGpu::OptUpdateImageFastPath)) {
        return false;
    }
    for (u32 slot = 0; slot < static_cast<u32>(Shader::SwStage::Compute); ++slot) {
        const Shader::Info* info = stages[slot];
        if (info == nullptr) {
            continue;
        }
        // A mip fallback needs FindImage; a written guest buffer invalidates texture-cache memory.
        for (const Shader::ImageResource& image : info->images) {
            if (image.mip_fallback_mode != Shader::MipStorageFallbackMode::None) {
                return false;
            }
        }
        for (const Shader::BufferResource& buffer : info->buffers) {
            // BindBuffers runs on the recording thread while the helper reads the texture cache,
            // so such an invalidation would change the cache under the helper.
            if (buffer.buffer_type == Shader::BufferType::Guest && buffer.is_written) {
                return false;
            }
        }
    }
    return true;
}

// Runs on the helper just before BindTextures and looks at every image of the stage before any is
// bound. A refusal therefore leaves the whole stage, not half of it, to the recording thread.
bool Rasterizer::TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* prepared) {
    const u64 generation = texture_cache.RegistryGeneration();
    for (u32 i = 0; i < info.images.size(); ++i) {
        const Shader::ImageResource& resource = info.images[i];
        if (resource.is_written) {
            return false;
        }
        const AmdGpu::Image tsharp = prepared != nullptr ? prepared->image_sharps[i] : resource.GetSharp(info);
        // Quiet: binding warns about a rejected T# itself.
        if (CheckTsharp(tsharp, false).result != TsharpCheck::Result::Valid) {
            continue;
        }
        const u64 hash = prepared != nullptr ? prepared->image_hashes[i] : ImageHash(tsharp, resource);
        const ImageDescCacheEntry& entry = CachedImageDescEntry(tsharp, resource, hash);
        // The remembered id holds only for the registry generation it was found in: an entry found
        // at generation 7 is refused once the registry is at 8, and the recording thread then does
        // the lookup.
        if (entry.found_generation != generation) {
            return false;
        }
        VideoCore::ImageId id = entry.found_id;
        if (!id) {
            continue; // remembered as no image: bound as nothing
        }
        texture_cache.TouchImage(texture_cache.GetImage(id));
        VideoCore::Image* image = FollowDepthAssociation(id);
        // The tests from here on look at the image that FollowDepthAssociation returned, which
        // need not be the one just touched.
        if (image->binding.needs_rebind || !texture_cache.IsUpToDate(id)) {
            return false;
        }
        if (!scene_targets->copying && scene_targets->tracked.contains(image->image_uid)) {
            return false;
        }
        if (upscaler->Enabled() && upscaler->RedirectsSampled(id)) {
            return false;
        }
    }
    return true;
}

// Takes the stages in order and stops at the first it cannot finish, so completed counts an
// unbroken run from the start. With three stages and the second refused it stays at 1, and the
// recording thread binds the second and third.
void Rasterizer::RunTextureTask(void* context) {
    Rasterizer& r = *static_cast<Rasterizer*>(context);
    TextureTask& task = r.texture_task;
    // Descriptors are read as the recording thread reads them (stage B reads its snapshots).
    Shader::Info::ud_snapshots = task.snapshots;
    Shader::Info::num_ud_snapshots = task.num_snapshots;
    for (u32 i = 0; i < task.count; ++i) {
        const TextureTask::Stage& stage = task.stages[i];
        if (!r.TexturesBindableOnHelper(*stage.info, stage.prepared)) {
            break;
        }
        // Working copies: the task keeps the values as posted, because the recording thread starts
        // from them if this stage is not completed.
        Shader::Backend::Bindings binding = stage.binding;
        u32 write_index = stage.write_index;
        // The barrier result goes to the task's own flag, since the recording thread may be
        // writing needs_barrier at the same moment.
        if (!r.BindTextures(*stage.info, stage.prepared, binding, write_index, task.barrier, true)) {
            break; // beyond a capacity, nothing of it bound: the recording thread drops the draw
        }
        task.completed = i + 1;
    }
    Shader::Info::num_ud_snapshots = 0;
}

// Works in three phases: fix every stage's place, post the textures and bind the buffers
// meanwhile, then join and finish what the helper left. Returns null on success, otherwise the
// reason why the draw cannot be recorded.
const char* Rasterizer::BindStagesWithHelper(std::span<const Shader::Info* const, 6> stages, bool& uses_dma) {
    TextureTask& task = texture_task;
    task.barrier = false;
    task.count = 0;
    task.completed = 0;
    struct OwnStage {
        const Shader::Info* info;
        const PreparedStage* prepared;
        Shader::Backend::Bindings binding;
        u32 write_index;
    };
    std::array<OwnStage, 6> own{};
    Shader::Backend::Bindings bindings{};
    for (u32 slot = 0; slot < static_cast<u32>(Shader::SwStage::Compute); ++slot) {
        const Shader::Info* info = stages[slot];
        if (info == nullptr) {
            continue;
        }
        const u32 nb = info->buffers.size();
        const u32 ni = info->images.size();
        const u32 ns = info->samplers.size();
        // Every write's place is fixed here: the two threads fill disjoint entries.
        set_writes.resize(set_writes.size() + nb + ni + ns);
        const PreparedStage* prepared = FindPreparedStage(*info);
        own[task.count] = {info, prepared, bindings, set_write_index};
        // The helper starts behind the stage's buffers. With 2 buffers, 3 images and 1 sampler
        // from zero, the buffers take writes 0 and 1, the helper starts at 2, and the next stage
        // starts at write 6 with its buffer count at 2.
        task.stages[task.count] = {info, prepared, {bindings.unified + nb, bindings.buffer + nb}, set_write_index + nb};
        ++task.count;
        bindings.unified += nb + ni + ns;
        bindings.buffer += nb;
        set_write_index += nb + ni + ns;
        uses_dma |= info->uses_dma;
    }
    task.regs = &Regs();
    task.num_snapshots = Shader::Info::num_ud_snapshots;
    task.snapshots = Shader::Info::ud_snapshots;
    // Posted only when all stages are placed: a later resize of set_writes could move its storage
    // while the helper writes to it.
    bind_helper.Post(&Rasterizer::RunTextureTask, this);

    const char* why = nullptr;
    for (u32 i = 0; i < task.count && why == nullptr; ++i) {
        OwnStage& stage = own[i];
        if (!BindBuffers(*stage.info, stage.prepared, stage.binding, push_data, stage.write_index)) {
            why = "its shared memory never fits in the stream buffer";
        }
    }
    // Uses the time the helper needs to resolve the vertex and index input early; the resolved
    // flag records that this was done.
    if (why == nullptr && draw_inputs.pending && draw_inputs.pipeline != nullptr &&
        !AmdGpu::OptimizationDisabled(AmdGpu::OptEarlyDrawInputs)) {
        ResolveVertexBuffers(*draw_inputs.pipeline, draw_inputs.prepared);
        if (draw_inputs.is_indexed) {
            ResolveIndexBuffer(draw_inputs.index_offset, false);
        }
        draw_inputs.resolved = true;
    }
    // Reached even after BindBuffers has failed, because the task still works on members of this
    // object and must end before the caller goes on.
    bind_helper.Join();

    // Merged only after the join, when the helper no longer writes its flag.
    needs_barrier |= task.barrier;
    if (task.completed == task.count) {
        ++helper_full;
    } else if (task.completed == 0) {
        ++helper_serial;
    } else {
        ++helper_partial;
    }
    // Binds the stages the helper did not complete, now with needs_barrier directly. A stage that
    // stopped the helper at a capacity fails again here, which yields the reason.
    for (u32 i = task.completed; i < task.count && why == nullptr; ++i) {
        const TextureTask::Stage& stage = task.stages[i];
        Shader::Backend::Bindings binding = stage.binding;
        u32 write_index = stage.write_index;
        if (!BindTextures(*stage.info, stage.prepared, binding, write_index, needs_barrier, false)) {
            why = "more than 64 image or sampler descriptors or bound images";
        }
    }
    return why;
}

void Rasterizer::PrintHelperStats() {
    static const bool enabled = std::getenv("KQ_FRAME_STATS") != nullptr;
    if (!enabled) {
        return;
    }
    const u64 draws = helper_full + helper_partial + helper_serial;
    // Looks at the clock only when the count is a multiple of 1024, so a line appears at the first
    // such count at least five seconds after the last one.
    if ((static_cast<u32>(draws) & 1023) != 0) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    static std::optional<Clock::time_point> window;
    const Clock::time_point now = Clock::now();
    if (!window) {
        window = now;
        return;
    }
    if (now - *window < std::chrono::seconds{5}) {
        return;
    }
    window = now;
    // At least 1, so that a window in which every bind was serial does not divide by zero.
    const double forks = static_cast<double>(std::max<u64>(1, helper_full + helper_partial));
    // Read and zeroed in one atomic step, so that cycles added in between are not lost.
    const u64 task_cycles = bind_helper.task_cycles.exchange(0, std::memory_order_relaxed);
    std::printf("Texture helper: %llu binds in parallel, %llu partly, %llu serial; per fork %.0f cycles helper task, "
                "%.0f cycles GPU thread wait\n",
                static_cast<unsigned long long>(helper_full), static_cast<unsigned long long>(helper_partial),
                static_cast<unsigned long long>(helper_serial), static_cast<double>(task_cycles) / forks,
                static_cast<double>(bind_helper.wait_cycles) / forks);
    std::fflush(stdout);
    bind_helper.wait_cycles = 0;
    helper_full = helper_partial = helper_serial = 0;
}

} // namespace Vulkan
