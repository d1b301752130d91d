/*
 * Records a chain of up to 29 compute dispatches that turn a frame's colour, depth and motion
 * images into an upscaled output. Record checks the sizes, rebuilds through Create when the output
 * size or shader set changes, runs Upload once per build, writes the constants into a ring slot,
 * then binds and dispatches pass by pass. Shader resources are matched by reflected name, so the
 * shader files and Descriptor must agree. Images and scratch memory carry over between calls, so
 * command buffers must be submitted in the order they were recorded.
 */
#include "fsr411_upscaler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <spirv-tools/libspirv.hpp>

#include "common/path_util.h"
#include "fsr411_reflect.h"
#include "kqvma/kqvma.h"

namespace Fsr411 {

// The order here is the dispatch order, and the position is the pass index used throughout; the
// names double as file names. passN sits at 2N+1 and passN_post at 2N+2, so pass12 is 25 and
// pass12_post is 26. DispatchSize parses N out of the name, so a renamed entry changes its
// dispatch.
const char* const kPasses[kPassCount] = {
    "spd",         "prepass",     "pass0_post",  "pass1",       "pass1_post",  "pass2",
    "pass2_post",  "pass3",       "pass3_post",  "pass4",       "pass4_post",  "pass5",
    "pass5_post",  "pass6",       "pass6_post",  "pass7",       "pass7_post",  "pass8",
    "pass8_post",  "pass9",       "pass9_post",  "pass10",      "pass10_post", "pass11",
    "pass11_post", "pass12",      "pass12_post", "postpass",    "rcas",
};

namespace {

// Both level tables are indexed by the number in the pass name. A level is a right shift applied
// to the output size after rounding up to a multiple of 8; since no level exceeds 3, the shift
// never loses a remainder.
constexpr uint32_t kRunLevel[13] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 1};
constexpr uint32_t kPostLevel[13] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1};
// One shift for each entry of the tensor size table that Create fills. 17 entries of 16 bytes make
// the 272 bytes of kTensorSizesSize, so the two must change together.
constexpr uint32_t kShift[17] = {1, 0, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0};
constexpr uint32_t kSpdPass = 0;
constexpr uint32_t kPrePass = 1;
constexpr uint32_t kPostPass = 27;
constexpr uint32_t kRcasPass = 28;
// One opening timestamp plus one after each of the 29 passes. A longer pass list needs a larger
// number here, or the stamps of one slot would run into the next.
constexpr uint32_t kQueriesPerSlot = 30;
constexpr uint32_t kProfileFrames = 300;
constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr size_t kMaxPassBytes = 16u << 20;
// These sizes are the ranges bound in Descriptor. A block must fit in one ubo_align stride, which
// is at least 256 bytes, because WriteConstants places the three per-frame blocks one stride
// apart.
constexpr VkDeviceSize kConstantsSize = 104;
constexpr VkDeviceSize kSpdConstantsSize = 32;
constexpr VkDeviceSize kRcasConstantsSize = 32;
constexpr VkDeviceSize kTensorSizesSize = 272;
constexpr VkDeviceSize kTensorBufferSize = 512;

// Rounds up, so a partly covered group is still dispatched: DivUp(1080, 64) is 1143 / 64 = 17.
// `by` must not be 0.
uint32_t DivUp(uint32_t value, uint32_t by) {
    return (value + by - 1) / by;
}

// 16-bit float of `value`, rounded to nearest with ties to even.
uint16_t HalfBits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFF) {
        // Infinity keeps an empty mantissa, while a NaN gets its top mantissa bit set so that
        // dropping the low bits cannot turn it into infinity.
        return static_cast<uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
    }
    // Moves the exponent from bias 127 to bias 15. For 0.25 the stored exponent is 125, so e is 13
    // and the result is 13 << 10 = 0x3400.
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (e <= 0) {
        // Below half of the smallest subnormal the result is a signed zero. At e = -10 a value can
        // still round up to 1 unit; exactly 2^-25 is a tie and goes to the even 0.
        if (e < -10) {
            return static_cast<uint16_t>(sign);
        }
        // A subnormal half has no implicit leading one, so the bit is made explicit before
        // shifting. For 2^-15, e is 0, the shift is 14 and 0x800000 >> 14 gives 0x200.
        mantissa |= 0x800000u;
        const uint32_t shift = static_cast<uint32_t>(14 - e);
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t midpoint = 1u << (shift - 1);
        if (rest > midpoint || (rest == midpoint && (half & 1u) != 0)) {
            ++half;
        }
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFFu;
    // 65520 shows the carry: it truncates to 0x7BFF with a remainder of exactly 0x1000, and as
    // 0x7BFF is odd it rounds up to 0x7C00, infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) {
        ++half; // a carry into the exponent is still the right value (up to infinity)
    }
    return static_cast<uint16_t>(sign | half);
}

// Copies sizeof(T) bytes, so the deduced type sets the field width: passing a double where a float
// belongs would overwrite the following field. There is no bounds check; the offset must lie
// inside the block.
template <typename T>
void Put(uint8_t* base, size_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof(T));
}

// Only the first character is tested, so "1" and "10" both enable profiling. The constructor asks
// once, so a later change of the variable has no effect on an existing object.
bool ProfileWanted() {
    const char* value = std::getenv("KQ_FSR4_PROFILE");
    return value != nullptr && value[0] == '1';
}

} // namespace

// Internal objects of the replay.
struct Img {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

// `mapped` is set only for buffers made with `host`, and stays valid until DestroyBuffer frees the
// memory.
struct Buf {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
};

// The reflection is kept after pipeline creation because Record walks its bindings for each
// dispatch and DispatchSize reads its local size.
struct Pass {
    Reflection refl;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

struct Upscaler::Impl {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    std::string dir;
    std::string error;
    VkPhysicalDeviceMemoryProperties memory{};
    // Stride between constant blocks. Descriptor offsets must be multiples of the device's minimum
    // alignment, which is why this is a runtime value and not a constant.
    VkDeviceSize ubo_align = 256;
    PFN_vkCmdPushDescriptorSetKHR push_descriptors = nullptr;
    // Name of the built shader set, also its folder below `dir`. Together with out_w, out_h and
    // `ready` it decides whether Record can reuse the current objects.
    std::string set;
    uint32_t out_w = 0;
    uint32_t out_h = 0;
    bool ready = false;
    // Tells whether Upload has been recorded for the current objects; Destroy clears it so that a
    // rebuild initialises its new images again.
    bool uploaded = false;
    Pass passes[kPassCount];
    VkSampler linear_clamp = VK_NULL_HANDLE;
    Img recurrent, history, reprojected, mlsr_output, exposure, exposure_identity, spd_atomic, spd_mip5;
    Buf scratch, initializer, staging, ubo, tensor_ubo;
    std::vector<uint8_t> initializer_data;
    // Counts on across rebuilds and picks the ring slot by its remainder modulo kRingSlots.
    uint64_t frame_index = 0;
    float previous_pre_exposure = 0;
    VkQueryPool profile_pool = VK_NULL_HANDLE;
    float period_ns = 1.0f;
    // Number of timed passes waiting to be read in a slot; 0 means there is nothing to collect.
    // profile_pass holds the pass index behind each stamp, needed because skipped passes leave the
    // stamps and the pass numbers out of step.
    uint32_t profile_count[kRingSlots]{};
    uint8_t profile_pass[kRingSlots][kPassCount]{};
    double profile_ms[kPassCount]{};
    uint64_t profile_frames = 0;
    std::vector<uint32_t> recorded;

    // Points at this object's own members, so a copied or moved Impl would refer to the images of
    // the old one. Upload and Destroy walk this list; an image left out would be neither
    // initialised nor freed.
    Img* Images[8] = {&recurrent, &history, &reprojected, &mlsr_output,
                      &exposure,  &exposure_identity, &spd_atomic, &spd_mip5};

    bool Fail(std::string text) {
        error = std::move(text);
        return false;
    }

    /// The allocator's choice of a type with all of `wanted` among `allowed`; -1 when none has them.
    int MemoryType(uint32_t allowed, VkMemoryPropertyFlags wanted) const {
        const VmaAllocationCreateInfo info{.usage = VMA_MEMORY_USAGE_UNKNOWN, .requiredFlags = wanted};
        uint32_t type = 0;
        return kqvmaFindMemoryTypeIndexForProperties(&memory, 0, allowed, &info, &type) == VK_SUCCESS
                   ? static_cast<int>(type)
                   : -1;
    }

    bool Allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted, VkDeviceMemory& out) {
        const int type = MemoryType(requirements.memoryTypeBits, wanted);
        if (type < 0) {
            return Fail("no memory type");
        }
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = requirements.size;
        info.memoryTypeIndex = static_cast<uint32_t>(type);
        if (vkAllocateMemory(device, &info, nullptr, &out) != VK_SUCCESS) {
            // A null handle keeps the later vkFreeMemory in Destroy a no-op.
            out = VK_NULL_HANDLE;
            return Fail("out of memory");
        }
        return true;
    }

    // Nothing is undone on failure: what was created stays in `img`, and Record releases it
    // through Destroy. The same holds for MakeBuffer. The usage flags cover the clears in Upload
    // as well as sampled and storage access, since several images are written by one pass and read
    // by another.
    bool MakeImage(Img& img, VkFormat format, uint32_t width, uint32_t height) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                     VK_IMAGE_USAGE_STORAGE_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (vkCreateImage(device, &info, nullptr, &img.image) != VK_SUCCESS) {
            img.image = VK_NULL_HANDLE;
            return Fail("image creation failed");
        }
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device, img.image, &requirements);
        if (!Allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, img.memory)) {
            return false;
        }
        if (vkBindImageMemory(device, img.image, img.memory, 0) != VK_SUCCESS) {
            return Fail("memory bind failed");
        }
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = img.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(device, &view, nullptr, &img.view) != VK_SUCCESS) {
            img.view = VK_NULL_HANDLE;
            return Fail("image view creation failed");
        }
        return true;
    }

    bool MakeBuffer(Buf& buf, VkDeviceSize size, VkBufferUsageFlags usage, bool host) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (vkCreateBuffer(device, &info, nullptr, &buf.buffer) != VK_SUCCESS) {
            buf.buffer = VK_NULL_HANDLE;
            return Fail("buffer creation failed");
        }
        buf.size = size;
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(device, buf.buffer, &requirements);
        // Host buffers must be coherent because nothing here flushes: the constants written
        // through `mapped` have to reach the GPU by submission alone.
        const VkMemoryPropertyFlags wanted = host
            ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
            : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        if (!Allocate(requirements, wanted, buf.memory)) {
            return false;
        }
        if (vkBindBufferMemory(device, buf.buffer, buf.memory, 0) != VK_SUCCESS) {
            return Fail("memory bind failed");
        }
        if (host && vkMapMemory(device, buf.memory, 0, VK_WHOLE_SIZE, 0, &buf.mapped) != VK_SUCCESS) {
            buf.mapped = nullptr;
            return Fail("map failed");
        }
        return true;
    }

    void DestroyImage(Img& img) {
        vkDestroyImageView(device, img.view, nullptr);
        vkDestroyImage(device, img.image, nullptr);
        vkFreeMemory(device, img.memory, nullptr);
        img = Img{};
    }

    void DestroyBuffer(Buf& buf) {
        vkDestroyBuffer(device, buf.buffer, nullptr);
        vkFreeMemory(device, buf.memory, nullptr); // unmaps too
        buf = Buf{};
    }

    // Also handles a half-finished build, because Vulkan ignores null handles in these calls and
    // the structs are reset afterwards, which makes a second call harmless. The GPU must have
    // finished with the objects. The profiling pool is left alone, as it outlives rebuilds.
    void Destroy() {
        for (Pass& pass : passes) {
            vkDestroyPipeline(device, pass.pipeline, nullptr);
            vkDestroyPipelineLayout(device, pass.layout, nullptr);
            vkDestroyDescriptorSetLayout(device, pass.set_layout, nullptr);
            pass = Pass{};
        }
        // The set layouts hold this sampler as an immutable sampler, so it goes only after the
        // pipelines and layouts that use it.
        vkDestroySampler(device, linear_clamp, nullptr);
        linear_clamp = VK_NULL_HANDLE;
        for (Img* img : Images) {
            DestroyImage(*img);
        }
        for (Buf* buf : {&scratch, &initializer, &staging, &ubo, &tensor_ubo}) {
            DestroyBuffer(*buf);
        }
        ready = false;
        uploaded = false;
        set.clear();
    }

    // Reads a prepared file by absolute path, only as a regular file that others cannot write.
    // 0 or the errno of the failure (EFBIG above `limit`).
    int ReadTrusted(const std::string& path, size_t limit, std::vector<uint8_t>& bytes) const {
        bytes.clear();
        const int fd = Common::FS::OpenTrustedFile(path);
        if (fd < 0) {
            return -fd;
        }
        int error = 0;
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof(chunk));
            // A signal can interrupt the read before any data arrives; that is no failure, so the
            // read is repeated.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) {
                break;
            }
            // Checked before appending, so the buffer never grows past `limit`, while a file of
            // exactly `limit` bytes is accepted.
            if (bytes.size() + static_cast<size_t>(n) > limit) {
                error = EFBIG;
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        close(fd);
        return error;
    }

    // Takes one shader file to a finished pipeline: read, check the header, validate, reflect,
    // then build the layouts from the reflected bindings. linear_clamp must exist already, and
    // `set` must name the folder. On failure the partial handles remain in passes[index] for
    // Destroy.
    bool LoadPass(uint32_t index) {
        const std::string path = dir + "/" + set + "/" + kPasses[index] + ".spv";
        std::vector<uint8_t> bytes;
        const int read_error = ReadTrusted(path, kMaxPassBytes, bytes);
        if (read_error != 0 || bytes.size() % 4 != 0) {
            std::string why = " (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)";
            if (read_error != 0 && read_error != ENOENT) {
                why = std::string{" ("} + std::strerror(read_error) +
                      "; only a regular file that others cannot write is read)";
            }
            return Fail("missing " + path + why);
        }
        std::vector<uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        // The size is a multiple of 4 here, so "below 17" means fewer than the 20 bytes of the
        // five-word header. It is tested first because words[0] does not exist for an empty file.
        if (bytes.size() < 17 || words[0] != kSpirvMagic) {
            return Fail(path + ": not SPIR-V");
        }
        std::string diagnostic;
        spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
        // Keeps just the first message, which becomes part of the error text.
        tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* message) {
            if (diagnostic.empty() && message != nullptr) {
                diagnostic = message;
            }
        });
        // Vulkan requires valid SPIR-V and a driver need not check it. Reflect looks only at the
        // structure of the stream, so it does not replace this step.
        if (!tools.Validate(words.data(), words.size())) {
            return Fail(path + ": invalid SPIR-V (" + diagnostic + ")");
        }
        Pass& pass = passes[index];
        if (!Reflect(words.data(), words.size(), pass.refl)) {
            return Fail(path + ": malformed SPIR-V");
        }
        std::vector<VkDescriptorSetLayoutBinding> entries;
        entries.reserve(pass.refl.bindings.size());
        for (const Binding& binding : pass.refl.bindings) {
            VkDescriptorSetLayoutBinding entry{};
            entry.binding = binding.binding;
            entry.descriptorType = binding.type;
            entry.descriptorCount = 1;
            entry.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
            // Baking the sampler into the layout means it is never pushed, which is why Record
            // skips sampler bindings.
            entry.pImmutableSamplers = binding.type == VK_DESCRIPTOR_TYPE_SAMPLER ? &linear_clamp : nullptr;
            entries.push_back(entry);
        }
        VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        // With push descriptors the bindings are written into the command buffer itself, so there
        // is no descriptor pool and no set that would have to stay untouched while earlier frames
        // run.
        set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        set_info.bindingCount = static_cast<uint32_t>(entries.size());
        set_info.pBindings = entries.data();
        VkShaderModule module = VK_NULL_HANDLE;
        bool made = vkCreateDescriptorSetLayout(device, &set_info, nullptr, &pass.set_layout) == VK_SUCCESS;
        if (made) {
            VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
            layout_info.setLayoutCount = 1;
            layout_info.pSetLayouts = &pass.set_layout;
            made = vkCreatePipelineLayout(device, &layout_info, nullptr, &pass.layout) == VK_SUCCESS;
        }
        if (made) {
            VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
            module_info.codeSize = bytes.size();
            module_info.pCode = words.data();
            made = vkCreateShaderModule(device, &module_info, nullptr, &module) == VK_SUCCESS;
        }
        if (!made) {
            return Fail(path + ": layout or module creation failed");
        }
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = pass.refl.entry.c_str();
        info.layout = pass.layout;
        const VkResult result = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pass.pipeline);
        // The pipeline no longer needs the module once created, so it is released before the
        // result is examined, on success and failure alike.
        vkDestroyShaderModule(device, module, nullptr);
        if (result != VK_SUCCESS) {
            pass.pipeline = VK_NULL_HANDLE;
            return Fail(path + ": pipeline creation failed (" + std::to_string(static_cast<uint32_t>(result)) + ")");
        }
        return true;
    }

    // Builds everything that depends on the output size or the shader set. It starts with Destroy,
    // so the GPU must be done with earlier frames, and `new_set` must not refer to the member
    // `set`, which Destroy clears. `ready` turns true only at the end; after a failure the caller
    // has to tear down what was made.
    bool Create(const std::string& new_set, uint32_t width, uint32_t height, bool tier_2160) {
        Destroy();
        if (push_descriptors == nullptr) {
            return Fail("VK_KHR_push_descriptor is required");
        }
        set = new_set;
        out_w = width;
        out_h = height;
        VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        sampler.magFilter = VK_FILTER_LINEAR;
        sampler.minFilter = VK_FILTER_LINEAR;
        sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
        sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler.maxLod = 1000.0f;
        // Has to come before LoadPass, which puts the handle into the set layouts.
        if (vkCreateSampler(device, &sampler, nullptr, &linear_clamp) != VK_SUCCESS) {
            linear_clamp = VK_NULL_HANDLE;
            return Fail("sampler creation failed");
        }
        for (uint32_t i = 0; i < kPassCount; ++i) {
            if (!LoadPass(i)) {
                return false;
            }
        }
        const std::string initializer_path = dir + "/" + set + "/initializer.bin";
        // The two tests pin the size exactly: a longer file fails the read with EFBIG, a shorter
        // one fails the comparison.
        if (ReadTrusted(initializer_path, kInitializerSize, initializer_data) != 0 ||
            initializer_data.size() != kInitializerSize) {
            return Fail("missing or wrong " + initializer_path);
        }
        const bool images_made =
            MakeImage(recurrent, VK_FORMAT_R8G8B8A8_UNORM, width, height) &&
            MakeImage(history, VK_FORMAT_R16G16B16A16_SFLOAT, width, height) &&
            MakeImage(reprojected, VK_FORMAT_R16G16B16A16_SFLOAT, width, height) &&
            MakeImage(mlsr_output, VK_FORMAT_R16G16B16A16_SFLOAT, width, height) &&
            MakeImage(exposure, VK_FORMAT_R32_SFLOAT, 2, 1) && MakeImage(exposure_identity, VK_FORMAT_R32_SFLOAT, 2, 1) &&
            MakeImage(spd_atomic, VK_FORMAT_R32_UINT, 1, 1) &&
            MakeImage(spd_mip5, VK_FORMAT_R32_SFLOAT, DivUp(width, 16), DivUp(height, 16));
        constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        const bool buffers_made =
            images_made && MakeBuffer(scratch, tier_2160 ? kScratchSize2160 : kScratchSize1080, kStorage, false) &&
            MakeBuffer(initializer, kInitializerSize, kStorage, false) &&
            MakeBuffer(staging, kInitializerSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true) &&
            MakeBuffer(ubo, kRingSlots * 4 * ubo_align, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true) &&
            MakeBuffer(tensor_ubo, kTensorBufferSize, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
        if (!buffers_made) {
            return false;
        }
        std::memcpy(staging.mapped, initializer_data.data(), kInitializerSize);
        auto* tensor = static_cast<uint8_t*>(tensor_ubo.mapped);
        std::memset(tensor, 0, kTensorBufferSize);
        // Rounds up to a multiple of 8, leaving multiples unchanged: 1366 becomes 1368, 768 stays.
        // DispatchSize must round the same way, or the shaders would run over a different area
        // than this table describes.
        const uint32_t aw = (width + 7) & ~7u;
        const uint32_t ah = (height + 7) & ~7u;
        // Each entry holds width and height, then 8 bytes left at zero. With 1368x768, entry 4 has
        // shift 2 and stores 342x192 at byte 64. The table depends only on the output size, so it
        // is written once per build and not kept in the ring.
        for (uint32_t k = 0; k < 17; ++k) {
            Put<uint32_t>(tensor, k * 16, aw >> kShift[k]);
            Put<uint32_t>(tensor, k * 16 + 4, ah >> kShift[k]);
        }
        ready = true;
        // The first frame after a build passes 0 as the previous pre-exposure. Later frames pass a
        // positive value, because Record replaces anything else with 1.
        previous_pre_exposure = 0;
        return true;
    }

    // Gives the new images, the scratch buffer and the initializer buffer their first contents. It
    // must run before the first dispatch and only once per build, since it would wipe the history
    // that later frames rely on.
    void Upload(VkCommandBuffer cmd) {
        VkImageMemoryBarrier barriers[8];
        for (uint32_t i = 0; i < 8; ++i) {
            VkImageMemoryBarrier& b = barriers[i];
            b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            b.srcAccessMask = 0;
            b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            // Starting from UNDEFINED discards the contents, which is fine for images just
            // created. They stay in GENERAL from here on, the layout Descriptor states, so no
            // transitions are needed between passes.
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = Images[i]->image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        }
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 8, barriers);
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (Img* img : Images) {
            VkClearColorValue value{};
            // This image stands in for the computed exposure when auto exposure is off, so it
            // holds 1. The others start at zero, whose bits are the same for the float, unorm and
            // uint formats.
            if (img == &exposure_identity) {
                value.float32[0] = 1.0f;
            }
            vkCmdClearColorImage(cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
        }
        vkCmdFillBuffer(cmd, scratch.buffer, 0, VK_WHOLE_SIZE, 0);
        const VkBufferCopy copy{0, 0, kInitializerSize};
        // The copy runs when the command buffer executes, so the staging buffer cannot be released
        // here; it lives until Destroy.
        vkCmdCopyBuffer(cmd, staging.buffer, initializer.buffer, 1, &copy);
        // A single barrier covers the clears, the fill and the copy, which touch separate
        // resources and need no ordering among themselves.
        VkMemoryBarrier done{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        done.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        done.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &done, 0,
                             nullptr, 0, nullptr);
        // Set at recording time, so this command buffer has to be executed before any later one
        // that uses the same objects.
        uploaded = true;
    }

    // Fills the three uniform blocks of one ring slot, at strides 0, 1 and 2 from `base`. The byte
    // offsets are the shaders' layout and must not be repacked; gaps such as bytes 56 to 63 stay
    // zero through the memset. The sizes must be non-zero because they are divisors, which Record
    // checks first.
    void WriteConstants(const Frame& f, uint8_t* base, float pre_exposure) const {
        const uint32_t ow = f.output.width;
        const uint32_t oh = f.output.height;
        const uint32_t rw = f.render_width;
        const uint32_t rh = f.render_height;
        const float fow = static_cast<float>(ow);
        const float foh = static_cast<float>(oh);
        const float frw = static_cast<float>(rw);
        const float frh = static_cast<float>(rh);
        uint8_t* b1 = base;
        std::memset(b1, 0, kConstantsSize);
        Put(b1, 0, 1.0f / fow);
        Put(b1, 4, 1.0f / foh);
        // For a 960x540 render size and 1920x1080 output, bytes 8 and 12 hold 2.0, and bytes 16
        // and 20 hold 0.5.
        Put(b1, 8, fow / frw);
        Put(b1, 12, foh / frh);
        Put(b1, 16, frw / fow);
        Put(b1, 20, frh / foh);
        Put(b1, 24, f.jitter[0]);
        Put(b1, 28, f.jitter[1]);
        Put(b1, 32, f.motion_scale[0] / frw);
        Put(b1, 36, f.motion_scale[1] / frh);
        Put(b1, 40, fow);
        Put(b1, 44, foh);
        Put(b1, 48, fow);
        Put(b1, 52, foh);
        Put<uint32_t>(b1, 64, ow);
        Put<uint32_t>(b1, 68, oh);
        Put<uint32_t>(b1, 72, f.reset ? 1 : 0);
        Put<uint32_t>(b1, 76, rw);
        Put<uint32_t>(b1, 80, rh);
        Put(b1, 84, pre_exposure);
        // Still the value of the preceding frame, as Record updates the member only after this
        // call.
        Put(b1, 88, previous_pre_exposure);
        Put<uint32_t>(b1, 92, f.sharpen ? 1 : 0);
        Put(b1, 96, f.sharpness);

        uint8_t* b2 = base + ubo_align;
        std::memset(b2, 0, kSpdConstantsSize);
        const uint32_t largest = std::max(rw, rh);
        uint32_t mips = 0;
        // Floor of log2 of the longer side, capped at 12: 960 gives 9, 1280 gives 10. A side of 1
        // keeps 0.
        if (largest >= 2) {
            mips = std::min<uint32_t>(static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(largest)))), 12);
        }
        Put<uint32_t>(b2, 0, mips);
        // The number of workgroups DispatchSize starts for the spd pass, so both must use the same
        // group size of 64: 960x540 gives 15 * 9 = 135.
        Put<uint32_t>(b2, 4, DivUp(rw, 64) * DivUp(rh, 64));
        Put(b2, 16, 1.0f / frw);
        Put(b2, 20, 1.0f / frh);
        Put(b2, 24, pre_exposure);

        uint8_t* b3 = base + 2 * ubo_align;
        std::memset(b3, 0, kRcasConstantsSize);
        // Maps sharpness 0..1 to 2..0 stops, clamping values outside. Sharpness 0 gives v = 0.25,
        // 0.5 gives 0.5 and 1 gives 1.0. The clamp applies to this block only; the first block
        // stores sharpness unchanged.
        const float stops = f.sharpness < 0 ? 2.0f : f.sharpness > 1 ? 0.0f : 2.0f - 2.0f * f.sharpness;
        const float v = std::exp2(-stops);
        const uint32_t half = HalfBits(v);
        Put(b3, 0, v);
        // The same half float in both 16-bit halves: for v = 1.0 this is 0x3C003C00.
        Put<uint32_t>(b3, 4, half | (half << 16));
        Put(b3, 16, pre_exposure);
    }

    // Finds the resource behind a binding by its reflected name and fills `write`. The write keeps
    // a pointer to `image` or `buffer`, so those must stay in place until the descriptors are
    // pushed. An unknown name is an error, because the shader would otherwise run with a binding
    // left unset.
    bool Descriptor(uint32_t index, const Binding& binding, const Frame& f, VkDeviceSize base,
                    VkWriteDescriptorSet& write, VkDescriptorImageInfo& image, VkDescriptorBufferInfo& buffer) {
        const std::string& name = binding.name;
        VkImageView view = VK_NULL_HANDLE;
        const Buf* buf = nullptr;
        VkDeviceSize offset = 0;
        VkDeviceSize range = 0;
        if (name == "r_input_color") {
            view = f.color.view;
        } else if (name == "r_depth") {
            view = f.depth.view;
        } else if (name == "r_velocity") {
            view = f.motion.view;
        } else if (name == "r_recurrent_0" || name == "rw_recurrent_0") {
            // Read and write names share one view, which works because the image stays in GENERAL
            // for both uses.
            view = recurrent.view;
        } else if (name == "r_history_color" || name == "rw_history_color") {
            view = history.view;
        } else if (name == "r_reprojected_color" || name == "rw_reprojected_color") {
            view = reprojected.view;
        } else if (name == "r_auto_exposure_texture") {
            // Without auto exposure the spd pass is skipped, so the readers get the constant 1 and
            // not an old exposure.
            view = f.auto_exposure ? exposure.view : exposure_identity.view;
        } else if (name == "rw_auto_exposure_texture") {
            view = exposure.view;
        } else if (name == "rw_spd_global_atomic") {
            view = spd_atomic.view;
        } else if (name == "rw_autoexp_mip_5") {
            view = spd_mip5.view;
        } else if (name == "rw_mlsr_output_color") {
            // With sharpening, the result goes to an intermediate image that the rcas pass reads;
            // without it, this pass writes the output directly. The condition must match the one
            // by which Record skips rcas.
            view = f.sharpen ? mlsr_output.view : f.output.view;
        } else if (name == "r_rcas_input") {
            view = mlsr_output.view;
        } else if (name == "rw_rcas_output") {
            view = f.output.view;
        } else if (name == "ScratchBuffer") {
            buf = &scratch;
            range = scratch.size;
        } else if (name == "InitializerBuffer") {
            buf = &initializer;
            range = initializer.size;
        } else if (name == "MLSR_Optimized_Constants") {
            buf = &ubo;
            offset = base;
            range = kConstantsSize;
        } else if (name == "AutoExposureSPDConstants") {
            buf = &ubo;
            offset = base + ubo_align;
            range = kSpdConstantsSize;
        } else if (name == "cbRCAS") {
            buf = &ubo;
            offset = base + 2 * ubo_align;
            range = kRcasConstantsSize;
        } else if (name == "CsTensorSizes") {
            buf = &tensor_ubo;
            range = kTensorSizesSize;
        } else {
            return Fail(std::string{kPasses[index]} + ": unknown resource " + name);
        }
        write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstBinding = binding.binding;
        write.descriptorCount = 1;
        write.descriptorType = binding.type;
        if (buf != nullptr) {
            buffer = {buf->buffer, offset, range};
            write.pBufferInfo = &buffer;
        } else {
            // Caller-provided images are bound with this layout too, so the frame's colour, depth,
            // motion and output images must be in GENERAL when the passes run.
            image = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
            write.pImageInfo = &image;
        }
        return true;
    }

    // Workgroup counts for one pass. The spd pass follows the render size; the others follow the
    // output size, either directly or rounded up to 8 and shifted by a level.
    void DispatchSize(uint32_t index, const Frame& f, bool tier_2160, uint32_t& x, uint32_t& y) const {
        const uint32_t ow = f.output.width;
        const uint32_t oh = f.output.height;
        const uint32_t aw = (ow + 7) & ~7u;
        const uint32_t ah = (oh + 7) & ~7u;
        const std::string name = kPasses[index];
        if (index == kSpdPass) {
            x = DivUp(f.render_width, 64);
            y = DivUp(f.render_height, 64);
        } else if (index == kPrePass || index == kRcasPass) {
            x = DivUp(ow, 16);
            y = DivUp(oh, 16);
        } else if (index == kPostPass) {
            x = DivUp(ow, 32);
            y = DivUp(oh, 32);
        } else {
            // Skips the four letters of "pass"; strtoul stops at the underscore, so "pass10_post"
            // gives 10.
            const uint32_t n = static_cast<uint32_t>(std::strtoul(name.c_str() + 4, nullptr, 10));
            if (name.find("_post") == std::string::npos) {
                // At 1920x1080 pass1 has level 1, giving DivUp(960, 64) = 15 groups by 540.
                x = DivUp(aw >> kRunLevel[n], 64);
                y = ah >> kRunLevel[n];
            } else {
                const uint32_t level = kPostLevel[n];
                const uint32_t w = aw >> level;
                const uint32_t h = ah >> level;
                const uint32_t tw = tier_2160 ? 3840 : 1920;
                // Signed arithmetic, because w can exceed the tier's width and an unsigned
                // difference would wrap to a huge number; the clamp then yields 0.
                const int64_t room = static_cast<int64_t>(tw >> level) - static_cast<int64_t>(w) + 1;
                const uint32_t p = static_cast<uint32_t>(std::clamp<int64_t>(room, 0, 5));
                const uint32_t group = std::max(passes[index].refl.local_size[0], 1u);
                // A one-dimensional item count divided by the shader's own local size. At
                // 1920x1080 pass0_post has w = 960, h = 540 and p = 1, so the count is 540 + 1924
                // + 540 = 3004, or 47 groups for a local size of 64.
                x = DivUp(h + 2 * (w + p + 1) + p * h, group);
                y = 1;
            }
        }
    }

    // Reads the timestamps that the previous use of this slot left behind. Record calls it before
    // it records the reset of the same queries. The count is cleared first, so a slot is read at
    // most once.
    void CollectProfile(uint32_t slot) {
        if (profile_count[slot] == 0 || profile_pool == VK_NULL_HANDLE) {
            return;
        }
        const uint32_t count = profile_count[slot];
        profile_count[slot] = 0;
        uint64_t stamps[kQueriesPerSlot]{};
        // `count` passes have count + 1 stamps. There is no wait flag: if the results are not
        // available yet, the sample is dropped and the CPU does not stall.
        if (vkGetQueryPoolResults(device, profile_pool, slot * kQueriesPerSlot, count + 1, sizeof(stamps), stamps,
                                  sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const double ticks = static_cast<double>(stamps[i + 1] - stamps[i]);
            // Ticks times nanoseconds per tick, scaled to milliseconds: 50000 ticks at 10 ns are
            // 0.5 ms.
            profile_ms[profile_pass[slot][i]] += ticks * period_ns * 1e-6;
        }
        // Counts only frames whose stamps were read. The sums are printed as averages and cleared
        // after every 300 of them; a pass skipped in some frames is still divided by 300.
        if (++profile_frames % kProfileFrames != 0) {
            return;
        }
        double total = 0;
        for (double ms : profile_ms) {
            total += ms;
        }
        std::printf("FSR 4.1.1 profile: %.3f ms/frame\n", total / kProfileFrames);
        for (uint32_t i = 0; i < kPassCount; ++i) {
            if (profile_ms[i] > 0) {
                std::printf("  %6.3f ms/frame  %s\n", profile_ms[i] / kProfileFrames, kPasses[i]);
            }
            profile_ms[i] = 0;
        }
        std::fflush(stdout);
    }

    // Chooses the shader folder: 1920x1080 in ultra performance gives "t1080_m1", while 1920x1081
    // already falls in "t2160". Record repeats the size test for the scratch size and dispatch
    // counts, so the thresholds must stay equal.
    static std::string SetFor(const Frame& f) {
        const bool tier_2160 = f.output.width > 1920 || f.output.height > 1080;
        return std::string{tier_2160 ? "t2160" : "t1080"} + (f.ultra_performance ? "_m1" : "_m0");
    }

    // Records one frame into f.cmdbuf. It may rebuild first, which destroys objects that earlier
    // frames used, so a caller should ask NeedsBuild and let the GPU finish beforehand. A false
    // return can come after commands were already recorded.
    bool Record(const Frame& f) {
        error.clear();
        const uint32_t ow = f.output.width;
        const uint32_t oh = f.output.height;
        const uint32_t rw = f.render_width;
        const uint32_t rh = f.render_height;
        // Rendering may not exceed the output on either axis. Rejecting zeros here protects the
        // divisions in WriteConstants.
        if (ow == 0 || oh == 0 || rw == 0 || rh == 0 || rw > ow || rh > oh || ow > kMaxOutputWidth ||
            oh > kMaxOutputHeight) {
            return Fail("unsupported size " + std::to_string(rw) + "x" + std::to_string(rh) + " -> " +
                        std::to_string(ow) + "x" + std::to_string(oh));
        }
        const bool tier_2160 = ow > 1920 || oh > 1080;
        const std::string wanted = SetFor(f);
        if (!ready || wanted != set || ow != out_w || oh != out_h) {
            if (!Create(wanted, ow, oh, tier_2160)) {
                const std::string text = error;
                // Drops the partial build, which leaves `ready` false, so the next call starts
                // over from the beginning.
                Destroy();
                error = text;
                return false;
            }
        }
        const VkCommandBuffer cmd = f.cmdbuf;
        if (!uploaded) {
            Upload(cmd);
        }
        // Zero, negative and NaN values fail the comparison and become 1.
        const float pre_exposure = f.pre_exposure > 0 ? f.pre_exposure : 1.0f;
        const uint32_t slot = static_cast<uint32_t>(frame_index % kRingSlots);
        ++frame_index;
        const VkDeviceSize base = slot * 4 * ubo_align;
        // Overwrites mapped memory that the GPU reads, so the frame recorded kRingSlots calls
        // earlier must have finished by now.
        WriteConstants(f, static_cast<uint8_t*>(ubo.mapped) + base, pre_exposure);
        CollectProfile(slot);
        const bool profiling = profile_pool != VK_NULL_HANDLE;
        if (profiling) {
            vkCmdResetQueryPool(cmd, profile_pool, slot * kQueriesPerSlot, kQueriesPerSlot);
            // The bottom-of-pipe stamp waits for earlier commands, which keeps the upload of a
            // first frame out of the first pass's time.
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, profile_pool, slot * kQueriesPerSlot);
        }
        previous_pre_exposure = pre_exposure;
        recorded.clear();
        uint32_t stamps = 0;
        std::vector<VkWriteDescriptorSet> writes;
        std::vector<VkDescriptorImageInfo> images;
        std::vector<VkDescriptorBufferInfo> buffers;
        for (uint32_t index = 0; index < kPassCount; ++index) {
            if ((index == kRcasPass && !f.sharpen) || (index == kSpdPass && !f.auto_exposure)) {
                continue;
            }
            const Pass& pass = passes[index];
            const size_t count = pass.refl.bindings.size();
            writes.clear();
            // Both arrays get their full size before any write is made, since the writes point
            // into them and a reallocation would leave those pointers dangling.
            images.assign(count, {});
            buffers.assign(count, {});
            for (size_t i = 0; i < count; ++i) {
                const Binding& binding = pass.refl.bindings[i];
                if (binding.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
                    continue;
                }
                VkWriteDescriptorSet write{};
                if (!Descriptor(index, binding, f, base, write, images[i], buffers[i])) {
                    return false;
                }
                writes.push_back(write);
            }
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline);
            if (!writes.empty()) {
                push_descriptors(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.layout, 0,
                                 static_cast<uint32_t>(writes.size()), writes.data());
            }
            uint32_t x = 1;
            uint32_t y = 1;
            DispatchSize(index, f, tier_2160, x, y);
            vkCmdDispatch(cmd, x, y, 1);
            if (profiling) {
                // Offset 0 of the slot is the opening stamp, so the third dispatch in slot 1 lands
                // in query 30 + 1 + 2 = 33.
                vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, profile_pool,
                                    slot * kQueriesPerSlot + 1 + stamps);
                profile_pass[slot][stamps] = static_cast<uint8_t>(index);
                ++stamps;
            }
            // Each pass may read what the one before wrote, so the dispatches are serialised. The
            // barrier after the last pass also covers the next frame's compute work; a reader in
            // another stage needs its own barrier.
            VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                                 &barrier, 0, nullptr, 0, nullptr);
            recorded.push_back(index);
        }
        // Stored only when the whole chain was recorded. After an early return the count stays 0,
        // and CollectProfile ignores the slot.
        profile_count[slot] = stamps;
        return true;
    }
};

Upscaler::Upscaler(VkPhysicalDevice physical, VkDevice device, const std::string& folder) : impl{new Impl} {
    Impl& s = *impl;
    s.physical = physical;
    s.device = device;
    std::error_code ec;
    // An absolute path keeps later rebuilds independent of the working directory. If it cannot be
    // formed, the folder is used as given.
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    s.dir = ec ? folder : absolute.lexically_normal().string();
    // Normalising keeps a trailing slash, which would double up when file names are appended; a
    // lone "/" is kept.
    while (s.dir.size() > 1 && s.dir.back() == '/') {
        s.dir.pop_back();
    }
    vkGetPhysicalDeviceMemoryProperties(physical, &s.memory);
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical, &properties);
    // Vulkan alignments are powers of two, so the larger of the two values is a multiple of both.
    s.ubo_align = std::max<VkDeviceSize>(properties.limits.minUniformBufferOffsetAlignment, 256);
    s.period_ns = properties.limits.timestampPeriod;
    s.push_descriptors =
        reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
    if (ProfileWanted()) {
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = kRingSlots * kQueriesPerSlot;
        if (vkCreateQueryPool(device, &info, nullptr, &s.profile_pool) != VK_SUCCESS) {
            // Profiling is optional: without a pool, Record just skips the timestamps.
            s.profile_pool = VK_NULL_HANDLE;
        }
    }
}

// The device must still exist and must have finished the recorded work.
Upscaler::~Upscaler() {
    impl->Destroy();
    vkDestroyQueryPool(impl->device, impl->profile_pool, nullptr);
}

bool Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

// The same test that Record makes before it rebuilds, without the size limits, so a true result
// does not promise that Record will succeed.
bool Upscaler::NeedsBuild(const Frame& frame) const {
    const Impl& s = *impl;
    return !s.ready || Impl::SetFor(frame) != s.set || frame.output.width != s.out_w || frame.output.height != s.out_h;
}

// Empty after a successful Record, because each call clears the text first.
const std::string& Upscaler::Error() const {
    return impl->error;
}

std::string Upscaler::Describe() const {
    return impl->set + " output " + std::to_string(impl->out_w) + "x" + std::to_string(impl->out_h);
}

// 0 as long as nothing is built.
uint64_t Upscaler::ScratchSize() const {
    return impl->scratch.size;
}

uint64_t Upscaler::ConstantAlignment() const {
    return impl->ubo_align;
}

// A view of live mapped memory, empty before a build or for a slot out of range. Record overwrites
// it when the slot comes round again, and a rebuild frees the memory behind it.
std::span<const uint8_t> Upscaler::ConstantSlot(uint32_t slot) const {
    if (impl->ubo.mapped == nullptr || slot >= kRingSlots) {
        return {};
    }
    return {static_cast<const uint8_t*>(impl->ubo.mapped) + slot * 4 * impl->ubo_align, 4 * impl->ubo_align};
}

// Pass indices of the latest recording in dispatch order; with auto exposure and sharpening both
// off these are 1 to 27. A call that fails on its size check or build leaves the earlier list in
// place.
const std::vector<uint32_t>& Upscaler::RecordedPasses() const {
    return impl->recorded;
}

} // namespace Fsr411
