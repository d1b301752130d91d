/*
 * Runs recompiled shader stages on a Vulkan device and copies the results back into the job that
 * described them. Both Run overloads take the same path: Compile turns code words into an Info and
 * validated SPIR-V, BindBuffers and BindImages turn the resource lists of that Info into
 * descriptor bindings, the runner executes, and ReadBack copies device contents to guest memory. A
 * Mirrors object lives for one run and links each guest resource to its device copy, so bindings
 * and stages that name the same address share one copy. Compile has to come before binding, since
 * the resource lists are read from the Info it fills.
 */
#include "gcn_harness.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "gpu/shim/common/stop_capture.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_tools.h"
#include "video_core/amdgpu/regs_enums.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Conformance {
namespace {

using SiritTest::VulkanRunner;

/// The device buffers and images of one run and the guest memory they mirror.
struct Mirrors {
    // These pairs point into the job's own vectors, so the vectors must not grow or shrink between
    // binding and ReadBack.
    std::vector<std::pair<GuestBuffer*, VulkanRunner::Buffer*>> guest;
    // Stays null until a binding asks for the GDS, which is how ReadBack knows whether there is
    // anything to copy.
    VulkanRunner::Buffer* gds = nullptr;
    /// Size of the storage buffer that takes a program's workgroup memory: one slice per group.
    size_t shared_memory_bytes = 0;
    /// The clip plane buffer's contents (24 floats), for vertex stages.
    const float* clip_planes = nullptr;
    std::vector<std::pair<GuestImage*, VulkanRunner::Texture*>> images;
};

// Types without a case of their own, plain 2D among them, get a 2D view.
VkImageViewType ViewType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
        return VK_IMAGE_VIEW_TYPE_1D;
    case AmdGpu::ImageType::Color1DArray:
        return VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    case AmdGpu::ImageType::Color2DArray:
        return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case AmdGpu::ImageType::Color3D:
        return VK_IMAGE_VIEW_TYPE_3D;
    case AmdGpu::ImageType::Cube:
        return VK_IMAGE_VIEW_TYPE_CUBE;
    default:
        return VK_IMAGE_VIEW_TYPE_2D;
    }
}

// Modes without a case of their own fall back to clamping at the edge.
VkSamplerAddressMode AddressMode(AmdGpu::ClampMode mode) {
    switch (mode) {
    case AmdGpu::ClampMode::Wrap:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AmdGpu::ClampMode::Mirror:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case AmdGpu::ClampMode::ClampBorder:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    }
}

/// Binds the images and samplers of `info` from binding number `first` on (after its buffers).
::testing::AssertionResult BindImages(VulkanRunner& vk, const Info& info, u32 first, std::vector<GuestImage>& images,
                                      std::vector<VulkanRunner::Binding>& bindings, Mirrors& mirrors) {
    // Images and then samplers draw from this one counter. With `first` = 2, three images and one
    // sampler, the images take 2 to 4 and the sampler takes 5.
    u32 binding = first;
    for (u32 i = 0; i < info.images.size(); ++i) {
        const ImageResource& res = info.images[i];
        // Each image gets exactly one binding number here, so a resource that asks for per-level
        // bindings is refused instead of shifting the numbers after it.
        if (res.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex) {
            return ::testing::AssertionFailure() << "image binding " << i << ": per-level bindings are not served";
        }
        const AmdGpu::Image sharp = res.GetSharp(info);
        GuestImage* found = nullptr;
        // The scan doesn't stop at a match, so if two guest images share an address the later one
        // is used.
        for (GuestImage& image : images) {
            if (image.address == sharp.Address()) {
                found = &image;
            }
        }
        if (found == nullptr) {
            return ::testing::AssertionFailure() << "image binding " << i << ": no guest image at 0x" << std::hex
                                                 << sharp.Address();
        }
        // An image already mirrored by an earlier binding or stage is reused. A second texture
        // would hide one binding's writes from the other, and ReadBack would keep just one of the
        // two results.
        VulkanRunner::Texture* texture = nullptr;
        for (const auto& [guest, device] : mirrors.images) {
            if (guest == found) {
                texture = device;
            }
        }
        if (texture == nullptr) {
            VulkanRunner::ImageSpec spec;
            spec.format = static_cast<VkFormat>(found->format);
            // Height and width come from the guest image, not from the T#, and the depth is always
            // 1.
            spec.extent = {found->width, found->height, 1};
            texture = &vk.CreateImage(spec);
            if (auto ok = vk.Upload(*texture, 0, 0, 1, found->texels); !ok) {
                return ok;
            }
            mirrors.images.emplace_back(found, texture);
        }
        // The view covers one level and one layer, both starting at 0, whatever range the T#
        // describes; only the view type follows the T#.
        const VkImageView view = vk.CreateView(*texture, ViewType(sharp.GetViewType(res.is_array)), 0, 1, 0, 1);
        bindings.push_back(res.is_written ? VulkanRunner::Binding::Storage(binding, view)
                                          : VulkanRunner::Binding::Sampled(binding, view));
        ++binding;
    }
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        const AmdGpu::Sampler sharp = info.samplers[i].GetSharp(info);
        VkSamplerCreateInfo create{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        // The magnification filter in X and Y decides both Vulkan filters; the S#'s minification
        // filter isn't consulted. Everything other than Point counts as linear.
        const bool linear = sharp.xy_mag_filter.Value() != AmdGpu::Filter::Point;
        create.magFilter = create.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        create.addressModeU = AddressMode(sharp.clamp_x);
        create.addressModeV = AddressMode(sharp.clamp_y);
        create.addressModeW = AddressMode(sharp.clamp_z);
        create.maxLod = VK_LOD_CLAMP_NONE;
        bindings.push_back(VulkanRunner::Binding::Sampling(binding++, vk.CreateSampler(create)));
    }
    return ::testing::AssertionSuccess();
}

// Value initialisation zeroes the whole block, then the two scales become 1 so that multiplying by
// them changes nothing.
PushData DefaultPushData() {
    PushData push{};
    push.xscale = 1.0f;
    push.yscale = 1.0f;
    return push;
}

/// Binds every buffer of `info` from binding number `first` on: guest buffers by their V#'s base
/// address (mirrored once per guest buffer), the flat user-data buffer, the GDS.
::testing::AssertionResult BindBuffers(VulkanRunner& vk, const Info& info, u32 first,
                                       std::vector<GuestBuffer>& buffers, std::vector<u32>* gds,
                                       std::vector<VulkanRunner::Binding>& bindings, Mirrors& mirrors) {
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const BufferResource& res = info.buffers[i];
        // Buffers take consecutive numbers in list order, so they fill `first` to `first` + size -
        // 1. Callers rely on this when they start the images at `first` plus the buffer count.
        const u32 binding = first + i;
        switch (res.buffer_type) {
        case BufferType::Guest: {
            const AmdGpu::Buffer sharp = res.GetSharp(info);
            GuestBuffer* found = nullptr;
            for (GuestBuffer& buffer : buffers) {
                // The match is on the exact base address. A V# that points into the middle of a
                // guest buffer finds nothing and fails the bind.
                if (buffer.address == sharp.base_address) {
                    found = &buffer;
                }
            }
            if (found == nullptr) {
                return ::testing::AssertionFailure()
                       << "buffer binding " << i << ": no guest buffer at 0x" << std::hex << sharp.base_address;
            }
            VulkanRunner::Buffer* mirror = nullptr;
            for (const auto& [guest, device] : mirrors.guest) {
                if (guest == found) {
                    mirror = device;
                }
            }
            if (mirror == nullptr) {
                // Vulkan doesn't allow a buffer of size zero, so small ones are raised to 16
                // bytes: an empty guest buffer gets 16, one of 20 bytes stays at 20. The copy
                // still uses the guest size.
                mirror = &vk.CreateBuffer(std::max<size_t>(found->bytes.size(), 16));
                std::memcpy(mirror->mapped, found->bytes.data(), found->bytes.size());
                mirrors.guest.emplace_back(found, mirror);
            }
            bindings.push_back({binding, mirror});
            break;
        }
        case BufferType::Flatbuf: {
            const std::vector<u32>& flat = info.flattened_ud_buf;
            // Compile has already filled this through RefreshFlatBuf. The device copy is at least
            // 64 bytes: 10 words are 40 bytes of data in a 64-byte buffer. It isn't recorded in
            // `mirrors`, so nothing is read back from it.
            VulkanRunner::Buffer& device = vk.CreateBuffer(std::max<size_t>(flat.size() * 4, 64));
            std::memcpy(device.mapped, flat.data(), flat.size() * 4);
            bindings.push_back({binding, &device});
            break;
        }
        case BufferType::GdsBuffer: {
            // Draws pass null here, so a graphics stage that reaches the GDS fails with this
            // message.
            if (gds == nullptr) {
                return ::testing::AssertionFailure() << "the global data share is not available to this stage";
            }
            // Created on first use, so several GDS bindings see the same contents.
            if (mirrors.gds == nullptr) {
                mirrors.gds = &vk.CreateBuffer(std::max<size_t>(gds->size() * 4, 16));
                std::memcpy(mirrors.gds->mapped, gds->data(), gds->size() * 4);
            }
            bindings.push_back({binding, mirrors.gds});
            break;
        }
        case BufferType::ClipPlanes: {
            // Run for a draw sets this pointer and Run for a compute job leaves it null, so a
            // compute program with this binding fails.
            if (mirrors.clip_planes == nullptr) {
                return ::testing::AssertionFailure() << "clip planes are not available to this stage";
            }
            VulkanRunner::Buffer& device = vk.CreateBuffer(24 * sizeof(float));
            std::memcpy(device.mapped, mirrors.clip_planes, 24 * sizeof(float));
            bindings.push_back({binding, &device});
            break;
        }
        case BufferType::SharedMemory: {
            // Sized for all groups together, with a floor of 16 bytes for when the total is zero.
            // Its contents are neither initialised here nor copied back.
            VulkanRunner::Buffer& device = vk.CreateBuffer(std::max<size_t>(mirrors.shared_memory_bytes, 16));
            bindings.push_back({binding, &device});
            break;
        }
        default:
            return ::testing::AssertionFailure()
                   << "buffer binding " << i << " of type " << static_cast<u32>(res.buffer_type)
                   << " is not served by the harness";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ReadBack(VulkanRunner& vk, const Mirrors& mirrors, std::vector<u32>* gds) {
    // Every mirrored image is downloaded, sampled ones included. A failed download returns at
    // once, leaving the later images and all buffers of the job as they were.
    for (const auto& [guest, device] : mirrors.images) {
        std::vector<u8> texels;
        if (auto ok = vk.Download(*device, 0, 0, 1, texels); !ok) {
            return ok;
        }
        guest->texels = std::move(texels);
    }
    for (const auto& [guest, device] : mirrors.guest) {
        // The guest size limits the copy, so padding added to reach the minimum device size never
        // reaches the job.
        std::memcpy(guest->bytes.data(), device->mapped, guest->bytes.size());
    }
    if (mirrors.gds != nullptr && gds != nullptr) {
        std::memcpy(gds->data(), mirrors.gds->mapped, gds->size() * 4);
    }
    return ::testing::AssertionSuccess();
}

} // namespace

Harness::Harness() : vk{std::make_unique<VulkanRunner>(true)} {
    // Without a working device the profile keeps its default values, so callers check Ready before
    // they compile or run.
    if (vk->Ready()) {
        profile = Backend::SPIRV::Test::ProfileOf(*vk);
        // The runner enables every feature the device has, 64-bit atomics included.
        VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
        // The 1.2 structure hangs on the pNext chain of `features`, so the single query below
        // fills both.
        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &features12};
        vkGetPhysicalDeviceFeatures2(vk->Physical(), &features);
        profile.supports_buffer_int64_atomics = features12.shaderBufferInt64Atomics;
        profile.supports_shared_int64_atomics = features12.shaderSharedInt64Atomics;
    }
}

// Defined here because the header only forward-declares VulkanRunner, and destroying the
// unique_ptr needs the complete type.
Harness::~Harness() = default;

::testing::AssertionResult Harness::Ready() const {
    return vk->Ready();
}

RuntimeInfo Harness::ComputeRuntime(const ComputeJob& job) {
    RuntimeInfo runtime{};
    runtime.Initialize(HwStage::Compute, SwStage::Compute);
    runtime.props.num_user_data = job.program.num_user_data;
    runtime.props.num_allocated_vgprs = job.program.num_allocated_vgprs;
    // Denormals kept at every width, as the float mode of LLVM's compute programs asks.
    runtime.props.fp_denorm_mode32 = static_cast<u32>(AmdGpu::FpDenormMode::InOutAllow);
    runtime.props.fp_denorm_mode16_64 = static_cast<u32>(AmdGpu::FpDenormMode::InOutAllow);
    runtime.hw.cs.workgroup_size = job.workgroup_size;
    // Just the X group id is enabled, in keeping with a job that gives its group count as a single
    // number.
    runtime.hw.cs.tgid_enable = {true, false, false};
    runtime.hw.cs.shared_memory_size = job.shared_memory_size;
    return runtime;
}

::testing::AssertionResult Harness::Compile(const StageProgram& program, HwStage hw, SwStage sw,
                                            RuntimeInfo& runtime, Compiled& out, Backend::Bindings& bindings) {
    // The last parameter is derived from the code length alone: 16 words give 0xC0DE0010, and two
    // programs of equal length get the same value. Any Info left in `out` from an earlier call is
    // replaced.
    out.info = std::make_unique<Info>(hw, sw,
                                      ShaderParams{program.user_data, program.code, 0xC0DE0000u + program.code.size()});
    // A program the recompiler stops on fails its test instead of ending the run.
    const Kq::Test::StopResult stop = Kq::Test::CaptureStop([&] {
        // The pools end with this lambda and the IR is built with them, so the SPIR-V has to be
        // emitted before it returns.
        Pools pools;
        const IR::Program ir = TranslateProgram(program.code, pools, *out.info, runtime, profile);
        out.info->RefreshFlatBuf();
        out.spirv = Backend::SPIRV::EmitSPIRV(profile, runtime, ir, bindings);
    });
    // Printed whether or not the recompiler stopped, so that captured messages still show up for a
    // run that succeeds.
    std::fputs(stop.log.c_str(), stderr);
    if (stop.stopped) {
        return ::testing::AssertionFailure() << "the recompiler stopped:\n" << stop.log;
    }
    // Translation can also fail without stopping, which is reported only through this flag.
    if (out.info->translation_failed) {
        return ::testing::AssertionFailure() << "translation failed";
    }
    // The disassembly goes into the failure message so the rejected module can be read from the
    // test log.
    if (const auto valid = SiritTest::Validates(out.spirv); !valid) {
        return ::testing::AssertionFailure() << valid.message() << "\n" << SiritTest::Disassemble(out.spirv);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Harness::Run(ComputeJob& job, Compiled* compiled) {
    if (!job.needs.empty()) {
        return ::testing::AssertionFailure() << job.name << " needs " << job.needs << " and was not run";
    }
    RuntimeInfo runtime = ComputeRuntime(job);
    Compiled local;
    // Results go to the caller's object when one is given, otherwise to a local that lasts until
    // the end of the run.
    Compiled& out = compiled != nullptr ? *compiled : local;
    Backend::Bindings bindings{};
    if (auto ok = Compile(job.program, HwStage::Compute, SwStage::Compute, runtime, out, bindings); !ok) {
        return ok << " (" << job.name << ")";
    }
    std::vector<VulkanRunner::Binding> set;
    Mirrors mirrors;
    // Widened before multiplying so the product isn't cut to 32 bits. A program with 32768 bytes
    // of shared memory and 4 groups gets 131072 bytes.
    mirrors.shared_memory_bytes = size_t{job.shared_memory_size} * job.groups;
    if (auto ok = BindBuffers(*vk, *out.info, 0, job.buffers, &job.gds, set, mirrors); !ok) {
        return ok << " (" << job.name << ")";
    }
    if (auto ok = BindImages(*vk, *out.info, out.info->buffers.size(), job.images, set, mirrors); !ok) {
        return ok << " (" << job.name << ")";
    }
    const PushData push = DefaultPushData();
    const auto* push_bytes = reinterpret_cast<const u8*>(&push);
    if (auto ok = vk->RunCompute(out.spirv, set, job.groups, {push_bytes, sizeof(push)}); !ok) {
        return ok << " (" << job.name << ")";
    }
    // Reached only after a successful run, so any earlier failure leaves the job's buffers, images
    // and GDS as the caller set them.
    return ReadBack(*vk, mirrors, &job.gds);
}

RuntimeInfo Harness::FragmentRuntime() {
    RuntimeInfo runtime{};
    runtime.Initialize(HwStage::Fragment, SwStage::Fragment);
    runtime.props.num_user_data = ShaderParams::NumShaderUserData;
    runtime.props.num_allocated_vgprs = 255;
    runtime.hw.fs.num_samples = 1;
    // Only colour buffer 0 is described, as four 32-bit floats in unswapped channel order, to
    // agree with the R32G32B32A32_SFLOAT target that Run draws into.
    PsColorBuffer& target = runtime.hw.fs.color_buffers[0];
    target.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
    target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
    target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    target.swizzle = {{{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
                        AmdGpu::CompSwizzle::Alpha}}};
    return runtime;
}

RuntimeInfo Harness::VertexRuntime() {
    RuntimeInfo runtime{};
    runtime.Initialize(HwStage::Vertex, SwStage::Vertex);
    runtime.props.num_user_data = ShaderParams::NumShaderUserData;
    runtime.props.num_allocated_vgprs = 255;
    return runtime;
}

::testing::AssertionResult Harness::Run(DrawJob& job, Compiled* vertex, Compiled* fragment) {
    if (!job.needs.empty()) {
        return ::testing::AssertionFailure() << job.name << " needs " << job.needs << " and was not run";
    }
    Compiled local_vertex;
    Compiled local_fragment;
    Compiled& vs = vertex != nullptr ? *vertex : local_vertex;
    Compiled& fs = fragment != nullptr ? *fragment : local_fragment;
    // Shared by all stages: emitting each one advances the numbering, which keeps their bindings
    // apart in the single set below.
    Backend::Bindings bindings{};
    std::vector<VulkanRunner::Binding> set;
    Mirrors mirrors;
    mirrors.clip_planes = job.clip_planes.data();
    // Each recompiled stage takes its binding numbers after the previous stage's.
    const auto stage = [&](const std::optional<StageProgram>& program, RuntimeInfo& runtime,
                           Compiled& out) -> ::testing::AssertionResult {
        // An absent stage takes no binding numbers and leaves its SPIR-V empty.
        if (!program) {
            return ::testing::AssertionSuccess();
        }
        // Read before Compile, which moves the counter past this stage's resources. If the vertex
        // stage uses two buffers and one image, it takes 0 to 2 and the next stage starts at 3.
        const u32 first = bindings.unified;
        if (auto ok = Compile(*program, runtime.hw_stage, runtime.sw_stage, runtime, out, bindings); !ok) {
            return ok;
        }
        // `mirrors` carries over from stage to stage, so a buffer written by one stage and read by
        // another is the same device buffer.
        if (auto ok = BindBuffers(*vk, *out.info, first, job.buffers, nullptr, set, mirrors); !ok) {
            return ok;
        }
        return BindImages(*vk, *out.info, first + out.info->buffers.size(), job.images, set, mirrors);
    };
    Compiled hs;
    Compiled ds;
    Compiled gs;
    // The tuples hold references, so Compile works on the job's own runtime infos and fills the
    // Compiled objects that are read after the loop.
    const std::tuple<const std::optional<StageProgram>&, RuntimeInfo&, Compiled&, const char*> stages_in_order[] = {
        {job.vertex, job.vertex_runtime, vs, "vertex"},     {job.hull, job.hull_runtime, hs, "hull"},
        {job.domain, job.domain_runtime, ds, "domain"},     {job.geometry, job.geometry_runtime, gs, "geometry"},
        {job.fragment, job.fragment_runtime, fs, "fragment"},
    };
    for (const auto& [program, runtime, out, what] : stages_in_order) {
        if (auto ok = stage(program, runtime, out); !ok) {
            return ok << " (" << job.name << ", " << what << ")";
        }
    }
    const PushData push = DefaultPushData();
    const auto* push_bytes = reinterpret_cast<const u8*>(&push);
    VulkanRunner::Stages stages;
    // A recompiled program takes precedence; the test's own SPIR-V is used only when the job has
    // no program for that stage.
    stages.vertex = job.vertex ? vs.spirv : job.vertex_spirv;
    stages.fragment = job.fragment ? fs.spirv : job.fragment_spirv;
    stages.tess_control = hs.spirv;
    stages.tess_eval = ds.spirv;
    stages.geometry = gs.spirv;
    stages.topology = static_cast<VkPrimitiveTopology>(job.topology);
    VulkanRunner::Image image;
    if (auto ok = vk->Draw(stages, job.vertex_count, job.patch_points, VK_FORMAT_R32G32B32A32_SFLOAT, job.size, false,
                           image,
                           {push_bytes, sizeof(push)}, set);
        !ok) {
        return ok << " (" << job.name << ")";
    }
    job.color = std::move(image.color);
    return ReadBack(*vk, mirrors, nullptr);
}

// A file that can't be opened yields an empty list, because the first getline already fails. A
// line "foo 10 ff" becomes the name "foo" with the words 16 and 255. A word that doesn't start as
// a hex number makes std::stoul throw.
std::vector<std::pair<std::string, std::vector<u32>>> ReadPrograms(const std::string& path) {
    std::vector<std::pair<std::string, std::vector<u32>>> programs;
    std::ifstream file{path};
    for (std::string line; std::getline(file, line);) {
        // The '#' has to be the very first character; after leading blanks it would be read as
        // part of a name.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream words{line};
        std::string name;
        words >> name;
        std::vector<u32> code;
        for (std::string word; words >> word;) {
            code.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        programs.emplace_back(std::move(name), std::move(code));
    }
    return programs;
}

// Parses the whole file on every call and returns the first entry with that name. Moving the code
// out is fine because the list is a temporary that lasts until the loop ends.
std::vector<u32> ReadProgram(const std::string& path, const std::string& name) {
    for (auto& [program, code] : ReadPrograms(path)) {
        if (program == name) {
            return std::move(code);
        }
    }
    // ADD_FAILURE doesn't end the test, so the caller carries on with an empty program.
    ADD_FAILURE() << "no program " << name << " in " << path;
    return {};
}

// For the program to run, `address` must equal the address of a GuestBuffer in the job, since
// BindBuffers looks the buffer up by this base address.
void PutUintBuffer(StageProgram& program, u32 first, u64 address, u32 stride, u32 num_records) {
    // The V# takes four words, so `first` may be at most the user data size minus 4. On failure
    // the assertion returns from this function only; the caller continues with user data
    // unchanged.
    ASSERT_LE(first + 4, program.user_data.size());
    AmdGpu::Buffer v{};
    v.base_address = address;
    v.stride = stride;
    v.num_records = num_records;
    v.dst_sel_x = 4;
    v.dst_sel_y = 5;
    v.dst_sel_z = 6;
    v.dst_sel_w = 7;
    v.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32);
    v.num_format = static_cast<u32>(AmdGpu::NumberFormat::Uint);
    // The descriptor is copied bit for bit into the four words, which works only while its size is
    // exactly that.
    static_assert(sizeof(v) == 4 * sizeof(u32));
    std::memcpy(&program.user_data.at(first), &v, sizeof(v));
}

} // namespace Shader::Conformance
