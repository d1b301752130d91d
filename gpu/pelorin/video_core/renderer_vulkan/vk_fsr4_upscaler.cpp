/*
 * Records one upscale per frame through one of three paths: the FSR 4.1.1 replay when the setting
 * asks for it, else AMD's 4.1.2 library while that is usable, else the v07 INT8 model. The paths
 * share the failure text and the permanent-failure flag, which `Record` sets and the public
 * getters read. GPU lifetime is followed by scheduler ticks: recorded work is queued with its
 * tick, and objects are reused or destroyed once that tick has passed. A wait may submit the open
 * command buffer, so after each wait that can do so the command buffer must be fetched again
 * before more is recorded.
 */
#include "video_core/renderer_vulkan/vk_fsr4_upscaler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/path_util.h"
#include "ffx_fsr4_v07_assets.h"
#include "ffx_fsr4_v07_provider.h"
#include "ffx_fsr4_v07_vk.h"
#include "fsr411_upscaler.h"
#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_fsr412.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Used in failure messages; the order must match the `images` array in `RecordV07`.
constexpr const char* kNames[] = {"color", "depth", "motion", "output"};
// Replay frames that may be queued before `Record411` waits for the oldest.
constexpr u32 kFsr411InFlight = 8;
constexpr size_t kMaxAssetBytes = 64u << 20;

// The entry points of the sixteen v07 shader slots.
const std::array<std::string, kFfxFsr4VkShaderSlots>& Entries() {
    static const std::array<std::string, kFfxFsr4VkShaderSlots> entries = [] {
        std::array<std::string, kFfxFsr4VkShaderSlots> names;
        for (u32 slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
            // Slots 1 to 12 get "fsr4_model_v07_i8_pass1" to "fsr4_model_v07_i8_pass12"; slots 0
            // and 13 to 15 get "main". The numbering must agree with the file order in
            // `CreateBackend`.
            names[slot] = slot >= 1 && slot <= 12 ? "fsr4_model_v07_i8_pass" + std::to_string(slot) : "main";
        }
        return names;
    }();
    return entries;
}

// Reads a prepared file whole, by absolute path, as a regular file that others cannot write.
bool ReadFile(const std::string& path, std::vector<u8>& bytes) {
    // Drops what an earlier, failed attempt left behind: `CreateBackend` reads the fallback file
    // into the same vector.
    bytes.clear();
    const int fd = Common::FS::OpenTrustedFile(path);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        // A signal interrupted the read before any data arrived; trying again loses nothing.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The limit is checked before the chunk is appended, so `bytes` never grows past 64 MiB; a
        // file of exactly that size still passes.
        if (n < 0 || bytes.size() + static_cast<size_t>(std::max<ssize_t>(n, 0)) > kMaxAssetBytes) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);
    return ok;
}

// The folder named by `variable`, else `fallback`, made absolute from the current directory.
std::string Folder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset.
    std::string folder = value != nullptr && value[0] != '\0' ? value : fallback;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    // Normalising is purely textual: "a/../b" becomes "b" without following symbolic links. If no
    // absolute path can be formed, the folder is returned as given.
    return ec ? folder : absolute.lexically_normal().string();
}

// The `resource` field carries the image view, not the image. It is the same view that `RecordV07`
// registers with the back end before the dispatch.
Fsr4V07::FfxApiResource Resource(const Fsr4Upscaler::Image& image, u32 format, u32 state) {
    Fsr4V07::FfxApiResource resource{};
    resource.resource = static_cast<VkImageView>(image.view);
    resource.description.type = 2;
    resource.description.format = format;
    resource.description.width = image.width;
    resource.description.height = image.height;
    resource.description.depth = 1;
    resource.description.mipCount = 1;
    resource.state = state;
    return resource;
}

} // namespace

// State of all three paths. The v07 objects are valid only while their `_ok` flags are set; the
// replay and the 4.1.2 object exist while their pointers are non-null.
struct Fsr4Upscaler::Impl {
    const Instance& instance;
    Scheduler& scheduler;
    std::vector<u64> scratch; // 8-aligned memory of the v07 back end's context
    Fsr4V07::FfxInterface backend{};
    bool backend_ok = false;
    ffxContext context = nullptr;
    bool context_ok = false;
    // The clamped preset the context was built for. -1 equals no preset from 0 to 4, so it forces
    // a rebuild.
    int model = -1;
    // Output size the context was built for, as requested and before rounding to multiples of 8.
    u32 out_width = 0;
    u32 out_height = 0;
    std::string problem;
    // Stays set once set. `Record` consults it just ahead of the v07 path.
    bool fatal = false;
    u64 next_frame_id = 1;
    // Provider frame id and scheduler tick of each begun v07 frame, oldest first.
    std::deque<std::pair<u64, u64>> in_flight;
    std::unique_ptr<Fsr411::Upscaler> fsr411;
    // Ticks of the recorded replay frames, oldest first.
    std::deque<u64> fsr411_ticks;
    std::string fsr411_described;
    // Null when the path is not wanted, or after it has failed for good.
    std::unique_ptr<Fsr412> fsr412;

    Impl(const Instance& instance_, Scheduler& scheduler_) : instance{instance_}, scheduler{scheduler_} {}

    // Returns false so that callers can write `return Fail(...)`. A reason repeated on successive
    // frames is printed once; a success clears `problem`, so the same reason is printed again if
    // it comes back later. `permanent` can set `fatal` but never clear it.
    bool Fail(std::string reason, bool permanent) {
        if (reason != problem) {
            std::printf("Upscaler: FSR 4 unavailable: %s\n", reason.c_str());
            std::fflush(stdout);
        }
        problem = std::move(reason);
        fatal = fatal || permanent;
        return false;
    }

    // Reports a reason that never makes FSR 4 fail for good.
    void Report(std::string reason) {
        Fail(std::move(reason), false);
    }

    // Gives back the provider frames the GPU has finished, oldest first, and stops at the first
    // unfinished one, since later entries have equal or later ticks. With (5, tick 40) and (6,
    // tick 41) queued and the GPU at 40, frame 5 is retired and 6 stays. The semaphore is
    // refreshed only when the cached tick is too old to decide.
    void Retire() {
        Semaphore& semaphore = *scheduler.GetWorkSemaphore();
        while (!in_flight.empty()) {
            const auto [id, tick] = in_flight.front();
            if (semaphore.KnownGpuTick() < tick) {
                semaphore.Refresh();
                if (semaphore.KnownGpuTick() < tick) {
                    return;
                }
            }
            ffxFsr4VkRetireFrame(&backend, id);
            in_flight.pop_front();
        }
    }

    /// Destroys the v07 context and its back end, whose destruction waits for the device to go
    /// idle: with the queue's lock held, so that no other thread submits meanwhile.
    template <typename Context, typename Scratch>
    static void DestroyObjects(Context& context, bool context_ok, Scratch& scratch, bool backend_ok) {
        const std::scoped_lock lock{Scheduler::submit_mutex};
        // The provider context was created on top of the back end, so it goes first.
        if (context_ok) {
            ffxFsr4V07DestroyContext(&context);
        }
        if (backend_ok) {
            ffxFsr4VkDestroyContext(scratch.data());
        }
    }

    // Tears down whatever exists, including a back end whose provider context failed to create.
    // `recording` must be true inside an open recording: then it waits for submitted work alone,
    // instead of calling `Finish`. Afterwards the state is as before the first build, so the next
    // v07 frame builds anew.
    void Destroy(bool recording) {
        if (!backend_ok && !context_ok) {
            return;
        }
        if (recording) {
            scheduler.WaitSubmitted();
        } else {
            scheduler.Finish();
        }
        DestroyObjects(context, context_ok, scratch, backend_ok);
        context = nullptr;
        context_ok = false;
        backend_ok = false;
        backend = Fsr4V07::FfxInterface{};
        in_flight.clear();
        model = -1;
    }

    // Reads the shaders and weights for the preset and size, then creates the back end and the
    // provider context on it. Every failure here is permanent. A failure can leave the back end
    // alive with `backend_ok` set, so the caller must call `Destroy` when this returns false.
    bool CreateBackend(int preset, u32 width, u32 height) {
        FfxFsr4V07AssetSet set{};
        const u32 model_preset = static_cast<u32>(std::min(preset, 4));
        if (!ffxFsr4V07BuildAssetSet(model_preset, width, height, &set)) {
            return Fail("output size is not supported by the v07 model", true);
        }
        const std::string folder = Folder("KQ_FSR4_DIR", "fsr4_shaders") + "/";
        const char* opt_value = std::getenv("KQ_FSR4_OPT");
        // On unless the variable starts with '0'.
        const bool optimised = !(opt_value != nullptr && opt_value[0] == '0');
        std::vector<u8> shaders[kFfxFsr4VkShaderSlots];
        std::vector<u8> initializer;
        std::vector<u8> weights;
        // Sixteen shader files in slot order, followed by two data files: 0 is the pre pass, 1 to
        // 12 the model passes, 13 to 15 post, sharpening and auto exposure, 16 the initializer and
        // 17 the pre-pass weights.
        const char* names[kFfxFsr4VkShaderSlots + 2];
        names[0] = set.pre;
        for (u32 i = 0; i < kFfxFsr4ModelPassCount; ++i) {
            names[1 + i] = set.model[i];
        }
        names[13] = set.post;
        names[14] = set.rcas;
        names[15] = set.spdAutoExposure;
        names[16] = set.initializer;
        names[17] = set.prePassWeights;
        u32 from_opt = 0;
        for (u32 i = 0; i < kFfxFsr4VkShaderSlots + 2; ++i) {
            std::vector<u8>& bytes = i < kFfxFsr4VkShaderSlots ? shaders[i] : i == 16 ? initializer : weights;
            // The choice is made file by file: one missing from opt/ is taken from the main
            // folder, so a set may mix both. A file found in neither place ends the build.
            if (optimised && ReadFile(folder + "opt/" + names[i], bytes)) {
                ++from_opt;
                continue;
            }
            if (!ReadFile(folder + names[i], bytes)) {
                return Fail("missing " + folder + names[i] + " (the FSR edition's fsr4_shaders folder)", true);
            }
        }
        // Both sizes must match exactly; a truncated or foreign file stops here, before its bytes
        // reach the back end.
        if (initializer.size() != 89216 || weights.size() != 1024) {
            return Fail("model weights have an unexpected size", true);
        }
        if (from_opt != 0) {
            std::printf("Upscaler: FSR 4, %u passes from %sopt/\n", from_opt, folder.c_str());
            std::fflush(stdout);
        }
        FfxFsr4VkCreateInfo info{};
        info.device = static_cast<VkDevice>(instance.GetDevice());
        info.physicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
        info.allocator = nullptr;
        // SPIR-V is made of 32-bit words, so the bytes are copied into `u32` storage with the
        // right alignment. `info` keeps raw pointers into these vectors, which must therefore live
        // until the create call returns.
        std::vector<std::vector<u32>> words(kFfxFsr4VkShaderSlots);
        for (u32 slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
            if (shaders[slot].size() % 4 != 0) {
                return Fail("invalid SPIR-V asset", true);
            }
            words[slot].resize(shaders[slot].size() / 4);
            std::memcpy(words[slot].data(), shaders[slot].data(), shaders[slot].size());
            info.shaders[slot] = {words[slot].data(), shaders[slot].size(), Entries()[slot].c_str()};
        }
        info.modelInitializer = initializer.data();
        info.modelInitializerSize = initializer.size();
        info.prePassWeights = weights.data();
        info.prePassWeightsSize = weights.size();
        const size_t scratch_size = ffxFsr4VkGetScratchMemorySize();
        // Rounds up to whole 8-byte units: 100 bytes need (100 + 7) / 8 = 13 units, or 104 bytes.
        // The back end lives in this memory, so the vector must not be resized or reassigned while
        // `backend_ok` is set.
        scratch.assign((scratch_size + 7) / 8, 0);
        info.scratchBuffer = scratch.data();
        info.scratchBufferSize = scratch_size;
        const VkResult created = ffxFsr4VkCreateContext(&info, &backend);
        if (created != VK_SUCCESS) {
            // `backend_ok` is still false here, so `Destroy` will not touch the half-made
            // interface; clearing it leaves no stale pointers.
            backend = Fsr4V07::FfxInterface{};
            return Fail("Vulkan backend creation failed (" + std::to_string(static_cast<int>(created)) + ")", true);
        }
        backend_ok = true;
        Fsr4V07::ffxCreateContextDescUpscale desc{};
        desc.header.type = Fsr4V07::FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
        // 0x21 is 1 + 32, high dynamic range and auto exposure; 0x39 adds 8 + 16, inverted and
        // infinite depth.
        desc.flags = reversed_infinite_depth ? 0x39u : 0x21u;
        // Rounds up to a multiple of 8: 1366 gives 1373 & ~7 = 1368, while 1080 stays 1080. The
        // render maximum equals the output maximum, so a changed render size needs no new context.
        const u32 aligned_w = (width + 7) & ~7u;
        const u32 aligned_h = (height + 7) & ~7u;
        desc.maxRenderSize = {aligned_w, aligned_h};
        desc.maxUpscaleSize = {aligned_w, aligned_h};
        // The interface is installed just for the create call and removed whatever the result, so
        // no later call finds a pointer into this object.
        ffxFsr4V07SetBackendInterface(&backend);
        const u32 result = ffxFsr4V07CreateContext(&context, &desc.header);
        ffxFsr4V07SetBackendInterface(nullptr);
        if (result != Fsr4V07::FFX_API_RETURN_OK) {
            context = nullptr;
            return Fail("provider context creation failed (" + std::to_string(result) + ")", true);
        }
        context_ok = true;
        // Stored only on success, so a failed build is never mistaken for a matching one.
        model = preset;
        out_width = width;
        out_height = height;
        std::printf("Upscaler: FSR 4 v07 INT8 %s model, %s tier, output %ux%u\n", ffxFsr4ModelPresetName(model_preset),
                    set.tier, width, height);
        std::fflush(stdout);
        return true;
    }

    // After a wait that submitted the open command buffer, recording goes on in the new one.
    void FollowSubmissions(Frame& frame, u64 tick) {
        // `tick` is the value from the start of the recording; a different current tick means that
        // the command buffer held since then has been submitted.
        if (scheduler.CurrentTick() != tick) {
            frame.cmdbuf = scheduler.CommandBuffer();
        }
    }

    // Rebuilds if needed, retires finished frames, begins a provider frame, registers the four
    // images and dispatches. It works on a copy of the request because a wait can replace the
    // command buffer.
    bool RecordV07(const Frame& request) {
        Frame frame = request;
        const u64 tick = scheduler.CurrentTick();
        const int preset = std::clamp(frame.preset, 0, 4);
        if (!context_ok || preset != model || frame.output.width != out_width || frame.output.height != out_height) {
            // The old objects must go before the build, which reuses `scratch` for the new back
            // end.
            Destroy(true);
            if (!CreateBackend(preset, frame.output.width, frame.output.height)) {
                // Frees what the failed build got as far as creating.
                Destroy(true);
                return false;
            }
            FollowSubmissions(frame, tick);
        }
        Retire();
        const u64 id = next_frame_id++;
        // VK_NOT_READY means that no provider frame is free. The oldest queued one is then waited
        // for and retired, and the same id is tried again. With nothing queued, or on any other
        // error, waiting cannot help and this frame is given up without a permanent failure.
        for (;;) {
            const VkResult begun = ffxFsr4VkBeginFrame(&backend, id);
            if (begun == VK_SUCCESS) {
                break;
            }
            if (begun == VK_NOT_READY && !in_flight.empty()) {
                scheduler.Wait(in_flight.front().second);
                FollowSubmissions(frame, tick);
                Retire();
                continue;
            }
            Report("no free provider frame (" + std::to_string(static_cast<int>(begun)) + ")");
            return false;
        }
        const Image* images[] = {&frame.color, &frame.depth, &frame.motion, &frame.output};
        for (u32 i = 0; i < 4; ++i) {
            // The images arrive in GENERAL for compute and are handed back the same way. The
            // output, index 3, is also written, so its access mask adds shader writes.
            FfxFsr4VkExternalImageState state{};
            state.structSize = sizeof(state);
            state.image = static_cast<VkImage>(images[i]->image);
            state.view = static_cast<VkImageView>(images[i]->view);
            state.layout = VK_IMAGE_LAYOUT_GENERAL;
            state.restoreLayout = VK_IMAGE_LAYOUT_GENERAL;
            state.stageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
            state.restoreStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
            state.accessMask = i == 3 ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT;
            state.restoreAccessMask = state.accessMask;
            const VkResult result = ffxFsr4VkSetExternalImageState(&backend, &state);
            if (result != VK_SUCCESS) {
                Report(std::string{"external image registration failed ("} + kNames[i] + ", " +
                       std::to_string(static_cast<int>(result)) + ")");
                // The provider frame has already begun; queuing it lets `Retire` give it back.
                // Otherwise it would stay taken.
                in_flight.emplace_back(id, scheduler.CurrentTick());
                return false;
            }
        }
        Fsr4V07::ffxDispatchDescUpscale desc{};
        desc.header.type = Fsr4V07::FFX_API_DISPATCH_DESC_TYPE_UPSCALE;
        // Read only now, after the last wait that could have replaced the command buffer.
        desc.commandList = static_cast<VkCommandBuffer>(frame.cmdbuf);
        desc.color = Resource(frame.color, 4, 4);
        desc.depth = Resource(frame.depth, 28, 4);
        if (frame.depth.aspect & vk::ImageAspectFlagBits::eDepth) {
            // Its barriers name the depth aspect.
            desc.depth.description.usage = Fsr4V07::FFX_API_RESOURCE_USAGE_DEPTHTARGET;
        }
        desc.motionVectors = Resource(frame.motion, 18, 4);
        desc.output = Resource(frame.output, 4, 2);
        desc.jitterOffset = {frame.jitter[0], frame.jitter[1]};
        desc.motionVectorScale = {1.0f, 1.0f};
        desc.renderSize = {frame.render_width, frame.render_height};
        desc.upscaleSize = {frame.output.width, frame.output.height};
        // A sharpness of zero switches the sharpening pass off even when sharpening is requested.
        desc.enableSharpening = frame.sharpen && frame.sharpness > 0;
        desc.enableAutoExposure = frame.auto_exposure;
        desc.sharpness = frame.sharpness;
        desc.frameTimeDelta = frame.frame_ms;
        desc.preExposure = 1.0f;
        desc.reset = frame.reset;
        desc.cameraNear = frame.near_plane;
        desc.cameraFar = frame.far_plane;
        desc.cameraFovAngleVertical = frame.vertical_fov;
        desc.viewSpaceToMetersFactor = 1.0f;
        desc.flags = 0;
        const u32 result = ffxFsr4V07Dispatch(&context, &desc.header);
        // Queued before the result is checked: a failed dispatch still holds a begun frame, and
        // may already have recorded commands.
        in_flight.emplace_back(id, scheduler.CurrentTick());
        if (result != Fsr4V07::FFX_API_RETURN_OK) {
            return Fail("dispatch failed (" + std::to_string(result) + ")", false);
        }
        problem.clear();
        return true;
    }

    // Waits until no queued replay frame can still be using the replay's objects.
    void WaitForReplay() {
        if (!fsr411_ticks.empty()) {
            // Ticks are queued in ascending order, so waiting for the newest covers the rest.
            scheduler.Wait(fsr411_ticks.back());
            fsr411_ticks.clear();
        }
    }

    // Runs the frame through the FSR 4.1.1 replay, which keeps its own objects and tick queue. It
    // does not consult `fatal`, so each frame with this setting tries again.
    bool Record411(const Frame& request) {
        Frame frame = request;
        const u64 tick = scheduler.CurrentTick();
        if (!instance.IsFsr4Int8Supported()) {
            return Fail("FSR 4.1.1 needs a GPU with INT8 dot products", true);
        }
        // Created on the first frame that needs it and kept until the upscaler is destroyed, even
        // if the setting changes.
        if (!fsr411) {
            fsr411 = std::make_unique<Fsr411::Upscaler>(static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()),
                                                        static_cast<VkDevice>(instance.GetDevice()),
                                                        Folder("KQ_FSR411_DIR", "fsr4_411"));
        }
        // With 8 frames queued, this waits for the oldest and leaves 7, so the new one brings the
        // count back to 8 at most.
        while (fsr411_ticks.size() >= kFsr411InFlight) {
            scheduler.Wait(fsr411_ticks.front());
            fsr411_ticks.pop_front();
        }
        FollowSubmissions(frame, tick);
        Fsr411::Frame replay{};
        replay.cmdbuf = static_cast<VkCommandBuffer>(frame.cmdbuf);
        const Image* from[] = {&frame.color, &frame.depth, &frame.motion, &frame.output};
        // Paired by index with `from`; the two orders must stay the same.
        Fsr411::Image* to[] = {&replay.color, &replay.depth, &replay.motion, &replay.output};
        for (u32 i = 0; i < 4; ++i) {
            *to[i] = {static_cast<VkImage>(from[i]->image), static_cast<VkImageView>(from[i]->view), from[i]->width,
                      from[i]->height};
        }
        replay.render_width = frame.render_width;
        replay.render_height = frame.render_height;
        replay.ultra_performance = frame.preset >= 4;
        replay.jitter[0] = frame.jitter[0];
        replay.jitter[1] = frame.jitter[1];
        replay.motion_scale[0] = 1.0f;
        replay.motion_scale[1] = 1.0f;
        replay.pre_exposure = 1.0f;
        replay.sharpness = frame.sharpness;
        replay.sharpen = frame.sharpen && frame.sharpness > 0;
        replay.reset = frame.reset;
        replay.auto_exposure = frame.auto_exposure;
        // A rebuild destroys objects that queued frames may still read.
        if (fsr411->NeedsBuild(replay)) {
            WaitForReplay();
            FollowSubmissions(frame, tick);
            // `replay` already holds a copy of the old handle, so updating `frame` alone is not
            // enough.
            replay.cmdbuf = static_cast<VkCommandBuffer>(frame.cmdbuf);
        }
        if (fsr411->Record(replay)) {
            // A failed recording adds no tick, so later waits do not count it.
            fsr411_ticks.push_back(scheduler.CurrentTick());
            const std::string described = fsr411->Describe();
            if (described != fsr411_described) {
                fsr411_described = described;
                std::printf("Upscaler: FSR 4.1.1 replay, %s\n", described.c_str());
                std::fflush(stdout);
            }
            problem.clear();
            return true;
        }
        const std::string& e = fsr411->Error();
        // `rfind` from position 0 tests for a prefix: "missing x" matches, "file missing" does
        // not. Missing files and unsupported sizes are permanent; other errors leave `fatal` as it
        // was.
        const bool missing = e.rfind("missing", 0) == 0;
        const bool permanent = missing || e.rfind("unsupported size", 0) == 0;
        std::string reason = "FSR 4.1.1: " + e;
        if (missing) {
            reason += " (set it up in the launcher: SETUP, Set up FSR 4.1.1)";
        }
        return Fail(std::move(reason), permanent);
    }

    // Picks the path anew for each frame, so a changed setting takes effect on the next one. The
    // 4.1.2 path comes before the `fatal` check, and a permanent failure there falls through to
    // v07 within the same frame.
    bool Record(const Frame& frame) {
        KqSettings::Values& settings = KqSettings::Get();
        if (settings.upscaler.load(std::memory_order_relaxed) == KqSettings::UpscalerFsr411) {
            return Record411(frame);
        }
        if (fsr412) {
            if (fsr412->Record(frame)) {
                settings.fsr412_active.store(true);
                problem.clear();
                return true;
            }
            // A passing failure skips the upscale for this frame without trying v07, and keeps the
            // library for the next one. `problem` is set directly, so nothing is printed.
            if (!fsr412->Fatal()) {
                problem = "FSR 4.1.2: " + fsr412->Error();
                return false;
            }
            std::printf("Upscaler: FSR 4.1.2 unavailable (%s); FSR 4 uses the v07 model\n", fsr412->Error().c_str());
            std::fflush(stdout);
            // Must come before `reset`: the destructor of an object that still has a context calls
            // `Finish`, which does not belong inside an open recording.
            fsr412->ReleaseWhileRecording();
            fsr412.reset();
            settings.fsr412_active.store(false);
        }
        if (fatal) {
            return false;
        }
        if (!instance.IsFsr4Int8Supported()) {
            return Fail("the GPU lacks INT8 dot product / compute derivative support", true);
        }
        return RecordV07(frame);
    }

    // Hands the v07 context and back end to the scheduler, to go once the open command buffer,
    // which may hold their dispatches, has finished.
    void DeferDestroy() {
        if (!backend_ok && !context_ok) {
            return;
        }
        // Moving the vector keeps its heap address, so the back end's memory stays where it was
        // built. The handles are captured by value, which lets a new back end be created before
        // the old one is destroyed. The lambda is `mutable` because `DestroyObjects` takes the
        // context and scratch by non-const reference.
        scheduler.DeferOperation([scratch = std::move(scratch), context = context, context_ok = context_ok,
                                  backend_ok = backend_ok]() mutable {
            DestroyObjects(context, context_ok, scratch, backend_ok);
        });
        // The moved-out members are reset so that `Destroy` finds nothing to free a second time
        // and the next v07 frame rebuilds.
        scratch.clear();
        context = nullptr;
        context_ok = false;
        backend_ok = false;
        backend = Fsr4V07::FfxInterface{};
        in_flight.clear();
        model = -1;
    }
};

// Only the 4.1.2 object is made here; the v07 and 4.1.1 objects wait for the first frame that
// needs them.
Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler) : impl{new Impl{instance, scheduler}} {
    if (Fsr412::Wanted(instance.GetVendorID())) {
        impl->fsr412 = std::make_unique<Fsr412>(instance, scheduler);
    }
}

Fsr4Upscaler::~Fsr4Upscaler() {
    // Each path waits for its own work before its objects go. `Destroy` returns at once when no
    // v07 objects exist, so the replay cannot rely on its `Finish` and needs a separate wait.
    impl->Destroy(false);
    impl->fsr412.reset();
    impl->WaitForReplay();
    impl->fsr411.reset();
}

bool Fsr4Upscaler::Record(const Frame& frame) {
    // When a test double is installed it answers instead of the real object, in `Problem` and
    // `Fatal` as well.
    if (Double* const d = test_double.load()) {
        return d->Record(frame);
    }
    return impl->Record(frame);
}

const char* Fsr4Upscaler::Problem() const {
    if (Double* const d = test_double.load()) {
        return d->Problem();
    }
    // Null means no current problem. The pointer refers to the stored string, so it is good only
    // until a later `Record` changes the text.
    return impl->problem.empty() ? nullptr : impl->problem.c_str();
}

bool Fsr4Upscaler::Fatal() const {
    if (Double* const d = test_double.load()) {
        return d->Fatal();
    }
    return impl->fatal;
}

// The 4.1.2 context is released at once after a wait, while the v07 objects are handed to the
// scheduler. The `Fsr412` object itself stays, as does the replay with its queued ticks.
void Fsr4Upscaler::ReleaseWhileRecording() {
    if (impl->fsr412) {
        impl->fsr412->ReleaseWhileRecording();
    }
    impl->DeferDestroy();
}

} // namespace Vulkan
