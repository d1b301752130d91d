// Test helper: runs compute modules on the Vulkan device (lavapipe unless VK_DRIVER_FILES names
// another driver) and reads back what they wrote. Every back-end test that executes SPIR-V uses
// this one runner. One thread; every object is destroyed with the runner.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

namespace SiritTest {

class VulkanRunner {
public:
    /// A host-visible storage buffer with a device address, mapped for the test's lifetime.
    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkDeviceSize size = 0;
        void* mapped = nullptr;
        VkDeviceAddress address = 0;

        template <typename T>
        T* As() const {
            return static_cast<T*>(mapped);
        }
    };

    /// A descriptor of the module's set 0: a storage buffer; a uniform texel buffer when
    /// `texel_view` is set; a sampled image (a storage image with `storage`) when `image` is set;
    /// a sampler when `sampler` is set. Several entries with one binding number and different
    /// `element`s fill an array binding.
    struct Binding {
        std::uint32_t binding;
        const Buffer* buffer = nullptr;
        VkBufferView texel_view = VK_NULL_HANDLE;
        VkImageView image = VK_NULL_HANDLE;
        VkSampler sampler = VK_NULL_HANDLE;
        bool storage = false;
        std::uint32_t element = 0;

        static Binding Sampled(std::uint32_t binding, VkImageView view, std::uint32_t element = 0) {
            return {binding, nullptr, VK_NULL_HANDLE, view, VK_NULL_HANDLE, false, element};
        }
        static Binding Storage(std::uint32_t binding, VkImageView view, std::uint32_t element = 0) {
            return {binding, nullptr, VK_NULL_HANDLE, view, VK_NULL_HANDLE, true, element};
        }
        static Binding Sampling(std::uint32_t binding, VkSampler sampler) {
            return {binding, nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, sampler};
        }
        VkDescriptorType Type() const;
    };

    /// An image the tests create: device memory, always in the GENERAL layout, zero-filled (BC7
    /// images, which cannot be cleared, are left for a whole upload).
    struct ImageSpec {
        VkImageType type = VK_IMAGE_TYPE_2D;
        VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
        VkExtent3D extent{1, 1, 1};
        std::uint32_t levels = 1;
        std::uint32_t layers = 1;
        VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
        bool cube_compatible = false;
    };
    struct Texture {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        ImageSpec spec;
        VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    };

    /// Creates an instance and a device with every feature the driver offers (robust buffer
    /// access and buffer device addresses included) and the shader extensions of the back end
    /// it offers (shader clock, float atomics, barycentrics, stencil export). With `validation`
    /// the Khronos validation layer checks every call, and a run fails on any error it reports.
    /// Check Ready() before use.
    explicit VulkanRunner(bool validation = false);
    ~VulkanRunner();
    VulkanRunner(const VulkanRunner&) = delete;
    VulkanRunner& operator=(const VulkanRunner&) = delete;

    ::testing::AssertionResult Ready() const;
    VkPhysicalDevice Physical() const { return physical; }
    /// Whether the device offers the named extension.
    bool HasExtension(const char* name) const;

    /// A zero-filled buffer of `size` bytes.
    Buffer& CreateBuffer(VkDeviceSize size, VkBufferUsageFlags extra_usage = 0);
    VkBufferView CreateTexelView(const Buffer& buffer, VkFormat format);

    /// Sampled, transfer and (where the format allows it) storage usage.
    Texture& CreateImage(const ImageSpec& spec);
    /// Copies tightly packed texels into `level` of layers [first_layer, first_layer + count).
    ::testing::AssertionResult Upload(const Texture& texture, std::uint32_t level, std::uint32_t first_layer,
                                      std::uint32_t count, std::span<const std::uint8_t> bytes);
    /// Reads those texels back, tightly packed.
    ::testing::AssertionResult Download(const Texture& texture, std::uint32_t level, std::uint32_t first_layer,
                                        std::uint32_t count, std::vector<std::uint8_t>& bytes);
    VkImageView CreateView(const Texture& texture, VkImageViewType type, std::uint32_t base_level,
                           std::uint32_t levels, std::uint32_t base_layer, std::uint32_t layers,
                           VkComponentMapping components = {});
    VkSampler CreateSampler(const VkSamplerCreateInfo& info);

    /// Runs `code` (entry "main") as `groups` workgroups with the bindings and push-constant
    /// bytes, and waits for it.
    ::testing::AssertionResult RunCompute(std::span<const std::uint32_t> code, std::span<const Binding> bindings,
                                          std::uint32_t groups, std::span<const std::uint8_t> push = {});

    /// The shader stages of one draw: SPIR-V words per stage, empty for an absent stage.
    struct Stages {
        std::vector<std::uint32_t> vertex;
        std::vector<std::uint32_t> tess_control;
        std::vector<std::uint32_t> tess_eval;
        std::vector<std::uint32_t> geometry;
        std::vector<std::uint32_t> fragment;
        /// The primitives of a draw without tessellation.
        VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    };

    /// What one draw left in its attachments: four u32 words per colour texel (row-major) and,
    /// when a depth attachment was asked for, one float per texel.
    struct Image {
        std::vector<std::uint32_t> color;
        std::vector<float> depth;
    };

    /// A per-vertex input: attribute `location` of `format`, read from `buffer` (made with
    /// VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) at offset 0 with `stride` bytes per vertex.
    struct VertexAttribute {
        std::uint32_t location;
        VkFormat format;
        const Buffer* buffer;
        std::uint32_t stride;
    };

    /// Draws `vertex_count` vertices into a `size` x `size` colour image of `color_format` (four
    /// 32-bit components, cleared to zero) and, with `with_depth`, a D32 depth image cleared to
    /// 1.0 that every fragment passes and writes. Triangle lists, or patches of `patch_points`
    /// when the stages include tessellation. `push` is given to every stage as push-constant
    /// bytes from offset 0, `bindings` are set 0 of every stage, and each of `attributes` is bound
    /// as a vertex buffer of its own. Waits for the draw.
    ::testing::AssertionResult Draw(const Stages& stages, std::uint32_t vertex_count, std::uint32_t patch_points,
                                    VkFormat color_format, std::uint32_t size, bool with_depth, Image& out,
                                    std::span<const std::uint8_t> push = {}, std::span<const Binding> bindings = {},
                                    std::span<const VertexAttribute> attributes = {});

    /// The driver's own encoding of each colour into `format`: every colour clears one layer of
    /// a one-texel image, and the texels' first words are read back.
    ::testing::AssertionResult ClearColors(VkFormat format, std::span<const std::array<float, 4>> colors,
                                           std::vector<std::uint32_t>& texels);

private:
    /// Set 0 of a pipeline: its layout and one set written with the bindings.
    struct Descriptors {
        VkDevice device = VK_NULL_HANDLE;
        VkDescriptorSetLayout layout = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkDescriptorSet set = VK_NULL_HANDLE;
        ~Descriptors();
    };
    ::testing::AssertionResult CreateDescriptors(std::span<const Binding> bindings, VkShaderStageFlags stages,
                                                 Descriptors& out);
    ::testing::AssertionResult Submit(const std::function<void(VkCommandBuffer)>& record);
    /// Failure with the validation errors reported since the last call, if any.
    ::testing::AssertionResult TakeValidationErrors();
    static VKAPI_ATTR VkBool32 VKAPI_CALL OnValidation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                       VkDebugUtilsMessageTypeFlagsEXT types,
                                                       const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

    std::string error;
    std::vector<std::string> validation_errors;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    std::vector<std::string> extensions;
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<VkBufferView> views;
    std::vector<std::unique_ptr<Texture>> textures;
    std::vector<VkImageView> image_views;
    std::vector<VkSampler> samplers;
};

} // namespace SiritTest
