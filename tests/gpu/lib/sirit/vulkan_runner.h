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

    /// A descriptor of the module's set 0: a storage buffer, or a uniform texel buffer when
    /// `texel_view` is set.
    struct Binding {
        std::uint32_t binding;
        const Buffer* buffer;
        VkBufferView texel_view = VK_NULL_HANDLE;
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

    /// Runs `code` (entry "main") as `groups` workgroups with the bindings and push-constant
    /// bytes, and waits for it.
    ::testing::AssertionResult RunCompute(std::span<const std::uint32_t> code, std::span<const Binding> bindings,
                                          std::uint32_t groups, std::span<const std::uint8_t> push = {});

    /// The shader stages of one draw: SPIR-V words per stage, empty for an absent stage.
    struct Stages {
        std::vector<std::uint32_t> vertex;
        std::vector<std::uint32_t> tess_control;
        std::vector<std::uint32_t> tess_eval;
        std::vector<std::uint32_t> fragment;
    };

    /// What one draw left in its attachments: four u32 words per colour texel (row-major) and,
    /// when a depth attachment was asked for, one float per texel.
    struct Image {
        std::vector<std::uint32_t> color;
        std::vector<float> depth;
    };

    /// Draws `vertex_count` vertices without vertex buffers into a `size` x `size` colour image
    /// of `color_format` (four 32-bit components, cleared to zero) and, with `with_depth`, a
    /// D32 depth image cleared to 1.0 that every fragment passes and writes. Triangle lists, or
    /// patches of `patch_points` when the stages include tessellation. `push` is given to every
    /// stage as push-constant bytes from offset 0. Waits for the draw.
    ::testing::AssertionResult Draw(const Stages& stages, std::uint32_t vertex_count, std::uint32_t patch_points,
                                    VkFormat color_format, std::uint32_t size, bool with_depth, Image& out,
                                    std::span<const std::uint8_t> push = {});

    /// The driver's own encoding of each colour into `format`: every colour clears one layer of
    /// a one-texel image, and the texels' first words are read back.
    ::testing::AssertionResult ClearColors(VkFormat format, std::span<const std::array<float, 4>> colors,
                                           std::vector<std::uint32_t>& texels);

private:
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
};

} // namespace SiritTest
