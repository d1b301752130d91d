/*
 * Upscales frames with AMD's FSR 4.1.2, whose library is loaded at run time and shared by the
 * whole process. For each frame a compute pass first writes colour and depth into images owned
 * here, then barriers hand them to the library, which records its own dispatch into the same
 * command buffer. The library context is created on first use and again when the output size or
 * the exposure mode changes. Scheduler ticks noted after each dispatch limit the frames in flight
 * and tell when the shared images may be freed. A permanent failure ends all further attempts of
 * that object, while other failures leave the next frame free to try again.
 */
#include "video_core/renderer_vulkan/vk_fsr412.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "common/path_util.h"
#include "fsr412_prepare_comp.h"
#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_fsr412_api.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

using namespace Fsr412Api;

// Earlier dispatches that may still be unfinished when a new frame is recorded; the new one comes
// on top.
constexpr u32 kMaxInFlight = 2;
// Bounds the arrays that are sized from a count the library reports.
constexpr u64 kMaxProviders = 64;

void PrintMessage(uint32_t type, const wchar_t* message) {
    if (message != nullptr) {
        std::printf("FSR SDK 2.4 message %u: %ls\n", type, message);
        std::fflush(stdout);
    }
}

// A prefix match, so a name with more text after the number is accepted too; a null name is not.
bool Is412(const char* name) {
    return name != nullptr && std::strlen(name) > 4 && std::strncmp(name, "4.1.2", 5) == 0;
}

// Push constants of the prepare shader, 12 bytes. Order and sizes must match the block declared in
// the shader.
struct Params {
    u32 size[2];
    u32 reverse_depth;
};

constexpr vk::ImageSubresourceRange kColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

} // namespace

namespace Fsr412Api {

constexpr const char* kFsr412LibraryName = "fsr24/amd_fidelityfx_upscaler_vk.so";

// Accepts null because dlerror may return it, and appending a null pointer to a string is
// undefined.
std::string CannotLoad(const char* why) {
    std::string text = "cannot load ";
    text += kFsr412LibraryName;
    text += " (";
    text += why != nullptr ? why : "unknown";
    text += ")";
    return text;
}


// Loads the library on the first call and remembers the outcome, failure included, so later calls
// neither retry nor touch the file system. The returned table lives as long as the process. The
// failure text is overwritten on every call and is empty after success.
const ffxFunctions* Api(std::string& failure) {
    struct Loaded {
        ffxFunctions functions{};
        bool loaded = false;
        std::string failure;
    };
    static const Loaded state = [] {
        Loaded s;
        const std::string path = Fsr412::LibraryPath();
        // Only a regular file that nobody else can change, opened by absolute path: the loader maps
        // the checked descriptor, never the name again.
        const int fd = path.empty() ? -ENOENT : Common::FS::OpenTrustedFile(path);
        // Errors arrive as negative errno values, hence the sign change for strerror; an empty
        // path is treated as a missing file.
        if (fd < 0) {
            s.failure = CannotLoad(std::strerror(-fd));
            return s;
        }
        char proc[64];
        std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
        // RTLD_NOW makes unresolved symbols fail here, where the error can be reported, and not at
        // the first call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded
        // later.
        void* const module = dlopen(proc, RTLD_NOW | RTLD_LOCAL);
        // The mapping made by dlopen does not depend on the descriptor, so it can be closed
        // whether or not loading worked.
        close(fd);
        if (module == nullptr) {
            s.failure = CannotLoad(dlerror());
            return s;
        }
        // The module handle is not kept, and nothing closes the library after this point, so these
        // pointers stay valid.
        s.functions.CreateContext = reinterpret_cast<PfnCreateContext>(dlsym(module, "ffxCreateContext"));
        s.functions.DestroyContext = reinterpret_cast<PfnDestroyContext>(dlsym(module, "ffxDestroyContext"));
        s.functions.Configure = reinterpret_cast<PfnConfigure>(dlsym(module, "ffxConfigure"));
        s.functions.Query = reinterpret_cast<PfnQuery>(dlsym(module, "ffxQuery"));
        s.functions.Dispatch = reinterpret_cast<PfnDispatch>(dlsym(module, "ffxDispatch"));
        const ffxFunctions& f = s.functions;
        if (f.CreateContext == nullptr || f.DestroyContext == nullptr || f.Configure == nullptr ||
            f.Query == nullptr || f.Dispatch == nullptr) {
            s.failure = "amd_fidelityfx_upscaler_vk.so lacks the FSR API";
            return s;
        }
        s.loaded = true;
        return s;
    }();
    failure = state.failure;
    return state.loaded ? &state.functions : nullptr;
}

} // namespace Fsr412Api

// ---- The prepare pass ----

struct Fsr412Prepare::Impl {
    const Instance& instance;
    VideoCore::UniqueImage color;
    VideoCore::UniqueImage depth;
    vk::UniqueImageView color_view;
    vk::UniqueImageView depth_view;
    // Size of the current images; 0 before the first Record, which makes that call create them.
    u32 input_width = 0;
    u32 input_height = 0;
    // The layout both images will have once the commands recorded so far have run. It is
    // bookkeeping at recording time and becomes the old layout of the next barrier, so it has to
    // follow every transition, including those recorded outside this class.
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;
    vk::UniqueSampler sampler;

    explicit Impl(const Instance& instance_) : instance{instance_} {}

    void CreatePipeline() {
        const vk::Device device = instance.GetDevice();
        const vk::DescriptorSetLayoutBinding bindings[] = {
            {0, vk::DescriptorType::eCombinedImageSampler, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eCombinedImageSampler, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eStorageImage, 1, vk::ShaderStageFlagBits::eCompute},
            {3, vk::DescriptorType::eStorageImage, 1, vk::ShaderStageFlagBits::eCompute},
        };
        // Push descriptors are written into the command buffer itself, so there is no pool and no
        // descriptor set that frames in flight could still be using.
        set_layout = Check(device.createDescriptorSetLayoutUnique({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = 4,
            .pBindings = bindings,
        }));
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, sizeof(Params)};
        pipeline_layout = Check(device.createPipelineLayoutUnique({
            .setLayoutCount = 1,
            .pSetLayouts = &*set_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &range,
        }));
        const vk::ShaderModule module = CompileSPV(FSR412_PREPARE_COMP, device);
        const vk::ComputePipelineCreateInfo info{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
            .layout = *pipeline_layout,
        };
        auto [result, created] = device.createComputePipelineUnique({}, info);
        // The module is not needed once creation has returned. Destroying it before the result is
        // checked frees it on failure as well.
        device.destroyShaderModule(module);
        pipeline = Check(vk::ResultValue<vk::UniquePipeline>{result, std::move(created)});
        // Nearest filtering passes on texel values unblended; linear filtering could mix the
        // depths on both sides of an edge into one that exists nowhere.
        sampler = Check(device.createSamplerUnique({
            .magFilter = vk::Filter::eNearest,
            .minFilter = vk::Filter::eNearest,
            .mipmapMode = vk::SamplerMipmapMode::eNearest,
            .addressModeU = vk::SamplerAddressMode::eClampToEdge,
            .addressModeV = vk::SamplerAddressMode::eClampToEdge,
            .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        }));
    }

    // Replaces an image and its view. The GPU must be done with the old pair, which Record ensures
    // by calling its wait function first. The new image has undefined content and layout.
    void MakeImage(VideoCore::UniqueImage& image, vk::UniqueImageView& view, vk::Format format, u32 width,
                   u32 height) {
        // The view goes first because it refers to the image that the next line replaces.
        view.reset();
        image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        image.Create({
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            // Transfer source too, so that what the library is given can be read back.
            .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                     vk::ImageUsageFlagBits::eTransferSrc,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        view = Check(instance.GetDevice().createImageViewUnique({
            .image = image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = kColorRange,
        }));
    }
};

Fsr412Prepare::Fsr412Prepare(const Instance& instance) : impl{new Impl{instance}} {}

Fsr412Prepare::~Fsr412Prepare() = default;

// One group covers 8 x 8 pixels and a partial block at the edge gets a whole group: 1281 x 720
// gives 161 x 90. The divisor has to match the local size declared in the shader.
std::array<u32, 2> Fsr412Prepare::Groups(u32 width, u32 height) {
    return {(width + 7) / 8, (height + 7) / 8};
}

// Records the pass that fills the owned colour and depth images. Both input views must be in the
// general layout. The wait function is called only when the images are replaced; it must not
// submit this command buffer, because the commands below still go into the handle passed in.
void Fsr412Prepare::Record(vk::CommandBuffer cmdbuf, vk::ImageView color, vk::ImageView depth, u32 width, u32 height,
                           bool reverse_depth, const std::function<void()>& wait) {
    Impl& s = *impl;
    // Built on first use, so an object that never records a frame costs no pipeline.
    if (!s.pipeline) {
        s.CreatePipeline();
    }
    if (width != s.input_width || height != s.input_height) {
        wait();
        s.MakeImage(s.color, s.color_view, vk::Format::eR16G16B16A16Sfloat, width, height);
        s.MakeImage(s.depth, s.depth_view, vk::Format::eR32Sfloat, width, height);
        s.input_width = width;
        s.input_height = height;
        // The old value described the replaced images; a barrier from it would name a layout the
        // new ones never had.
        s.layout = vk::ImageLayout::eUndefined;
    }
    vk::ImageMemoryBarrier2 barriers[2];
    const vk::Image images[] = {s.color.image, s.depth.image};
    // All frames share this one pair of images, so the barrier makes the new writes wait until the
    // previous dispatch has finished reading. The old layout is undefined for fresh images and
    // otherwise whatever SetLayout or the last Record noted.
    for (u32 i = 0; i < 2; ++i) {
        barriers[i] = vk::ImageMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryRead,
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderStorageWrite,
            .oldLayout = s.layout,
            .newLayout = vk::ImageLayout::eGeneral,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = images[i],
            .subresourceRange = kColorRange,
        };
    }
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 2, .pImageMemoryBarriers = barriers});
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *s.pipeline);
    // The order is that of bindings 0 to 3: two sampled inputs, then two storage outputs. The loop
    // below relies on it when it picks the descriptor type by index.
    const vk::DescriptorImageInfo infos[] = {
        {*s.sampler, color, vk::ImageLayout::eGeneral},
        {*s.sampler, depth, vk::ImageLayout::eGeneral},
        {{}, *s.color_view, vk::ImageLayout::eGeneral},
        {{}, *s.depth_view, vk::ImageLayout::eGeneral},
    };
    vk::WriteDescriptorSet writes[4];
    for (u32 i = 0; i < 4; ++i) {
        writes[i] = vk::WriteDescriptorSet{
            .dstBinding = i,
            .descriptorCount = 1,
            .descriptorType = i < 2 ? vk::DescriptorType::eCombinedImageSampler : vk::DescriptorType::eStorageImage,
            .pImageInfo = &infos[i],
        };
    }
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *s.pipeline_layout, 0, writes);
    const Params params{{width, height}, reverse_depth ? 1u : 0u};
    cmdbuf.pushConstants(*s.pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
    const std::array<u32, 2> groups = Groups(width, height);
    cmdbuf.dispatch(groups[0], groups[1], 1);
    s.layout = vk::ImageLayout::eGeneral;
}

// Only notes the layout and records no barrier. Whoever transitions the images must call it, or
// the next Record starts its barrier from the wrong layout.
void Fsr412Prepare::SetLayout(vk::ImageLayout layout) {
    impl->layout = layout;
}

// Null before the first Record, and a different handle after a size change, so the four getters
// have to be read after Record and not kept across frames.
vk::Image Fsr412Prepare::Color() const {
    return impl->color.image;
}
vk::Image Fsr412Prepare::Depth() const {
    return impl->depth.image;
}
vk::ImageView Fsr412Prepare::ColorView() const {
    return *impl->color_view;
}
vk::ImageView Fsr412Prepare::DepthView() const {
    return *impl->depth_view;
}

// ---- The library path ----

struct Fsr412::Impl {
    const Instance& instance;
    Scheduler& scheduler;
    // Set by the first Create that loads the library and kept from then on; non-null whenever a
    // context exists.
    const ffxFunctions* api = nullptr;
    ffxApiContext context = nullptr;
    u32 out_width = 0;
    u32 out_height = 0;
    // The exposure mode the context was created with. It is a creation flag, so changing it takes
    // a new context.
    bool context_auto_exposure = false;
    // Ticks of the recorded dispatches, oldest first.
    std::deque<u64> ticks;
    std::string error;
    // Never cleared once set: Record then refuses at once.
    bool fatal = false;
    Fsr412Prepare prepare;

    Impl(const Instance& instance_, Scheduler& scheduler_)
        : instance{instance_}, scheduler{scheduler_}, prepare{instance_} {}

    // Stores the reason and returns false, so callers can return its result directly. The line is
    // printed only when the reason differs from the stored one, which keeps a failure repeated
    // every frame to a single line.
    bool Fail(std::string reason, bool permanent) {
        if (reason != error) {
            std::printf("Upscaler: FSR 4.1.2: %s\n", reason.c_str());
            std::fflush(stdout);
        }
        error = std::move(reason);
        fatal = fatal || permanent;
        return false;
    }

    VkDeviceContext DeviceContext() const {
        return {static_cast<VkDevice>(instance.GetDevice()), static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()),
                VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr};
    }

    // Finds the id of the 4.1.2 provider, or 0 when there is none or a query fails. The first
    // query has no arrays and only yields the count; the second fills arrays of that size.
    u64 Provider() {
        // A local copy because the query holds a pointer to it, so it must outlive both calls.
        VkDeviceContext device = DeviceContext();
        u64 count = 0;
        ffxQueryDescGetVersions query{};
        query.header.type = kQueryDescGetVersions;
        query.createDescType = kCreateContextDescUpscale;
        query.device = &device;
        query.outputCount = &count;
        if (api->Query(nullptr, &query.header) != 0 || count == 0 || count > kMaxProviders) {
            return 0;
        }
        std::vector<u64> ids(count);
        std::vector<const char*> names(count);
        query.versionIds = ids.data();
        query.versionNames = names.data();
        if (api->Query(nullptr, &query.header) != 0) {
            return 0;
        }
        // The second query can write the count again through the same pointer; the smaller value
        // keeps the loop inside the arrays.
        for (u64 i = 0; i < std::min<u64>(count, ids.size()); ++i) {
            if (Is412(names[i])) {
                return ids[i];
            }
        }
        return 0;
    }

    // Creates the context for this output size. The checks run from the library to the device to
    // the provider, each needing the one before, and every failure here is permanent. On success
    // the size and exposure mode are noted for the comparison in Record.
    bool Create(const Fsr4Upscaler::Frame& frame) {
        if (api == nullptr) {
            std::string failure;
            api = Api(failure);
            if (api == nullptr) {
                // With the text stored first, Fail sees no change and prints nothing, so a library
                // that cannot be loaded shows up only through Error and Fatal.
                error = failure;
                return Fail(failure, true);
            }
        }
        if (!instance.IsFsr412DeviceReady()) {
            return Fail("the Vulkan device lacks the features AMD's FSR SDK needs", true);
        }
        const u64 provider = Provider();
        if (provider == 0) {
            return Fail("AMD's FSR 4.1.2 is not offered for this GPU or driver", true);
        }
        const char* debug = std::getenv("KQ_FSR24_DEBUG");
        // The four descriptions form a chain through their headers, built from the tail: upscale,
        // backend, version, override. They are locals linked by address and must all live until
        // CreateContext returns.
        ffxOverrideVersion override_version{{kOverrideVersion, nullptr}, provider};
        ffxCreateContextDescUpscaleVersion version{{kCreateContextDescUpscaleVersion, &override_version.header},
                                                   kVersion412};
        ffxCreateBackendVKDesc backend{{kCreateBackendVkDesc, &version.header}, DeviceContext()};
        ffxCreateContextDescUpscale desc{};
        desc.header = {kCreateContextDescUpscale, &backend.header};
        // Inverted depth is set in every case, because the prepare pass is asked to reverse depth
        // that does not come that way.
        desc.flags = FFX_UPSCALE_ENABLE_HIGH_DYNAMIC_RANGE | FFX_UPSCALE_ENABLE_DEPTH_INVERTED |
                     (Fsr4Upscaler::reversed_infinite_depth ? FFX_UPSCALE_ENABLE_DEPTH_INFINITE : 0u) |
                     (frame.auto_exposure ? FFX_UPSCALE_ENABLE_AUTO_EXPOSURE : 0u) |
                     (debug != nullptr && debug[0] == '1' ? FFX_UPSCALE_ENABLE_DEBUG_CHECKING : 0u);
        // The largest render size equals the output size, so the render size can change from frame
        // to frame without a new context.
        desc.maxRenderSize = {frame.output.width, frame.output.height};
        desc.maxUpscaleSize = {frame.output.width, frame.output.height};
        desc.fpMessage = &PrintMessage;
        ffxApiContext created = nullptr;
        const ffxReturnCode_t result = api->CreateContext(&created, &desc.header, nullptr);
        if (result != 0 || created == nullptr) {
            return Fail("context creation failed (" + std::to_string(result) + ")", true);
        }
        // The override above is a request, so the finished context is asked which version it
        // really runs before it is accepted.
        ffxQueryGetProviderVersion chosen{};
        chosen.header.type = kQueryGetProviderVersion;
        if (api->Query(&created, &chosen.header) == 0 && Is412(chosen.versionName)) {
            context = created;
            out_width = frame.output.width;
            out_height = frame.output.height;
            context_auto_exposure = frame.auto_exposure;
            std::printf("Upscaler: FSR %s (AMD FSR SDK 2.4, Vulkan), output %ux%u\n", chosen.versionName, out_width,
                        out_height);
            std::fflush(stdout);
            return true;
        }
        // Nothing has stored this context yet, so it has to be destroyed here or it would leak.
        api->DestroyContext(&created, nullptr);
        return Fail("AMD's SDK did not pick its 4.1.2 provider", true);
    }

    // Callers must first wait until the GPU is done with the context. The ticks are dropped with
    // it, so nothing could wait for those dispatches afterwards. Without a context only the ticks
    // are cleared.
    void DestroyContext() {
        if (context != nullptr) {
            api->DestroyContext(&context, nullptr);
            context = nullptr;
        }
        ticks.clear();
    }

    // Records the barriers on either side of the library's dispatch. Before it, the three inputs
    // move from general to read-only; after it, only the motion image moves back, because it
    // belongs to the caller. The prepared images stay read-only, which SetLayout notes for the
    // next frame's barrier.
    void Transition(const Fsr4Upscaler::Frame& frame, bool before) {
        // The global barrier covers what has no image barrier here, such as the output, which
        // changes no layout and must arrive in the one the library writes.
        const vk::MemoryBarrier2 memory = before
            ? vk::MemoryBarrier2{
                  .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                  .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                  .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                  .dstAccessMask = vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite,
              }
            : vk::MemoryBarrier2{
                  .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                  .srcAccessMask = vk::AccessFlagBits2::eShaderStorageWrite,
                  .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                  .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
              };
        // On the way in, earlier writes are made visible to shader reads. On the way back, the
        // image was only read, so waiting for the shader to finish is enough.
        auto barrier = [](vk::Image image, vk::ImageLayout from, vk::ImageLayout to, bool into_read) {
            return vk::ImageMemoryBarrier2{
                .srcStageMask = into_read ? vk::PipelineStageFlagBits2::eAllCommands
                                          : vk::PipelineStageFlagBits2::eComputeShader,
                .srcAccessMask = into_read ? vk::AccessFlagBits2::eMemoryWrite : vk::AccessFlagBits2::eShaderRead,
                .dstStageMask = into_read ? vk::PipelineStageFlagBits2::eComputeShader
                                          : vk::PipelineStageFlagBits2::eAllCommands,
                .dstAccessMask = into_read ? vk::AccessFlagBits2::eShaderRead
                                           : vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                .oldLayout = from,
                .newLayout = to,
                .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .image = image,
                .subresourceRange = kColorRange,
            };
        };
        constexpr auto general = vk::ImageLayout::eGeneral;
        constexpr auto read_only = vk::ImageLayout::eShaderReadOnlyOptimal;
        std::vector<vk::ImageMemoryBarrier2> images;
        if (before) {
            images.push_back(barrier(prepare.Color(), general, read_only, true));
            images.push_back(barrier(prepare.Depth(), general, read_only, true));
            images.push_back(barrier(frame.motion.image, general, read_only, true));
            prepare.SetLayout(read_only);
        } else {
            images.push_back(barrier(frame.motion.image, read_only, general, false));
        }
        frame.cmdbuf.pipelineBarrier2({
            .memoryBarrierCount = 1,
            .pMemoryBarriers = &memory,
            .imageMemoryBarrierCount = static_cast<u32>(images.size()),
            .pImageMemoryBarriers = images.data(),
        });
    }

    // Describes an image to the library by handle, without taking ownership. The format and state
    // codes passed in must be changed together with the image formats in the prepare pass and the
    // layouts in Transition.
    static Fsr4V07::FfxApiResource Resource(vk::Image image, u32 format, u32 width, u32 height, u32 usage, u32 state) {
        Fsr4V07::FfxApiResource resource{};
        resource.resource = static_cast<VkImage>(image);
        resource.description = {2, format, width, height, 1, 1, 0, usage};
        resource.state = state;
        return resource;
    }

    // Records the upscaling of one frame and returns whether the output was produced. On false,
    // Error has the reason and Fatal tells whether another try can help.
    bool Record(const Fsr4Upscaler::Frame& request) {
        if (fatal) {
            return false;
        }
        // A wait that submits the open command buffer moves recording on to the new one.
        Fsr4Upscaler::Frame frame = request;
        // The tick identifies the open command buffer: if it has changed after a wait, the buffer
        // in the request was submitted and the scheduler's current one takes its place.
        const u64 tick = scheduler.CurrentTick();
        const auto follow = [&] {
            if (scheduler.CurrentTick() != tick) {
                frame.cmdbuf = scheduler.CommandBuffer();
            }
        };
        const u32 rw = frame.render_width;
        const u32 rh = frame.render_height;
        // Checked before anything is recorded. It is not permanent, since a later frame may bring
        // matching sizes.
        if (frame.motion.width != rw || frame.motion.height != rh) {
            return Fail("motion vectors are not at the render size", false);
        }
        if (context != nullptr && (frame.output.width != out_width || frame.output.height != out_height ||
                                   frame.auto_exposure != context_auto_exposure)) {
            // Dispatches already submitted may still use the context, so they must finish before
            // it is destroyed.
            scheduler.WaitSubmitted();
            DestroyContext();
        }
        if (context == nullptr && !Create(frame)) {
            return false;
        }
        // With the ticks of frames 1, 2 and 3 queued, this waits for frame 1 and leaves two in
        // flight.
        while (ticks.size() > kMaxInFlight) {
            scheduler.Wait(ticks.front());
            ticks.pop_front();
        }
        // Placed after the last wait that may submit and before the first command, so the prepare
        // pass, barriers and dispatch share one buffer.
        follow();
        prepare.Record(frame.cmdbuf, frame.color.view, frame.depth.view, rw, rh,
                       !Fsr4Upscaler::reversed_infinite_depth, [this] { scheduler.WaitSubmitted(); });
        ffxDispatchDescUpscale desc{};
        desc.header.type = kDispatchDescUpscale;
        desc.commandList = static_cast<VkCommandBuffer>(frame.cmdbuf);
        // The library gets the prepared copies of colour and depth, but the caller's own motion
        // image.
        desc.color = Resource(prepare.Color(), 4, rw, rh, 0, 4);
        desc.depth = Resource(prepare.Depth(), 28, rw, rh, 0, 4);
        desc.motionVectors = Resource(frame.motion.image, 18, rw, rh, 0, 4);
        desc.output = Resource(frame.output.image, 4, frame.output.width, frame.output.height, 2, 2);
        desc.jitterOffset = {frame.jitter[0], frame.jitter[1]};
        // A scale of 1 passes the motion vectors on unchanged.
        desc.motionVectorScale = {1.0f, 1.0f};
        desc.renderSize = {rw, rh};
        desc.upscaleSize = {frame.output.width, frame.output.height};
        // A sharpness of 0 switches the sharpening off altogether.
        desc.enableSharpening = frame.sharpen && frame.sharpness > 0;
        desc.sharpness = frame.sharpness;
        desc.frameTimeDelta = frame.frame_ms;
        desc.preExposure = 1.0f;
        desc.reset = frame.reset;
        desc.cameraNear = frame.near_plane;
        desc.cameraFar = frame.far_plane;
        desc.cameraFovAngleVertical = frame.vertical_fov;
        desc.viewSpaceToMetersFactor = 1.0f;
        Transition(frame, true);
        const ffxReturnCode_t result = api->Dispatch(&context, &desc.header);
        // Runs even when the dispatch failed, so the caller gets the motion image back in the
        // general layout.
        Transition(frame, false);
        // Also noted after a failed dispatch, because the prepare pass is already recorded and
        // uses the shared images.
        ticks.push_back(scheduler.CurrentTick());
        if (result != 0) {
            // Not permanent: the context stays and the next frame tries again.
            return Fail("dispatch failed (" + std::to_string(result) + ")", false);
        }
        // Clearing the text also means that the same failure, if it comes back later, is printed
        // again.
        error.clear();
        return true;
    }
};

Fsr412::Fsr412(const Instance& instance, Scheduler& scheduler) : impl{new Impl{instance, scheduler}} {}

// Waits before the members are destroyed, since the prepared images go after this body has run.
// The second branch matters after ReleaseWhileRecording, which leaves ticks without a context.
Fsr412::~Fsr412() {
    Impl& s = *impl;
    if (s.context != nullptr) {
        s.scheduler.Finish();
    } else if (!s.ticks.empty()) {
        // The prepared images may still be read by queued dispatches.
        s.scheduler.Wait(s.ticks.back());
    }
    s.DestroyContext();
}

bool Fsr412::Record(const Fsr4Upscaler::Frame& frame) {
    return impl->Record(frame);
}

// Frees the library context but keeps the loaded functions, the prepare pipeline and its images,
// so a later Record only has to create a context again.
void Fsr412::ReleaseWhileRecording() {
    Impl& s = *impl;
    if (s.context != nullptr) {
        s.scheduler.WaitSubmitted();
        s.api->DestroyContext(&s.context, nullptr);
        s.context = nullptr;
    }
    // The ticks stay: the prepared images go with the object, after its newest dispatch.
}

// Empty before the first failure and after each successful Record. The reference follows later
// changes, so copy the text to keep it.
const std::string& Fsr412::Error() const {
    return impl->error;
}

bool Fsr412::Fatal() const {
    return impl->fatal;
}

} // namespace Vulkan
