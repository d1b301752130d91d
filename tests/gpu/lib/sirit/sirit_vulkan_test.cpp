// A compute shader built with the module builder runs on the Vulkan device and fills a buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <vulkan/vulkan.h>

#include "sirit/sirit.h"
#include "spirv_tools.h"

namespace {

using Sirit::Id;

constexpr std::uint32_t kGroupSize = 64;
constexpr std::uint32_t kGroups = 4;
constexpr std::uint32_t kCount = kGroupSize * kGroups;

std::uint32_t Expected(std::uint32_t i) {
    return i * (i + 1) / 2 * 3 + (i < 5 ? i : 5);
}

/// out[i] = 3 * (0 + 1 + ... + i) + min(i, 5), the sum taken by a loop whose counter and sum are
/// deferred phis, the minimum through GLSL.std.450.
std::vector<std::uint32_t> BuildShader() {
    Sirit::Module m{0x10300};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_t = m.Name(m.TypeVoid(), "void");
    const Id bool_t = m.TypeBool();
    const Id u32 = m.Name(m.TypeUInt(32), "u32");
    const Id uvec3 = m.TypeVector(u32, 3);
    const Id array = m.Decorate(m.TypeRuntimeArray(u32), spv::Decoration::ArrayStride, 4u);
    const Id block = m.Decorate(m.TypeStruct(array), spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0u);
    m.MemberName(block, 0, "data");
    const Id buffer = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                          spv::StorageClass::StorageBuffer);
    m.Decorate(buffer, spv::Decoration::DescriptorSet, 0u);
    m.Decorate(buffer, spv::Decoration::Binding, 0u);
    m.Name(buffer, "out");
    const Id gid = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, uvec3), spv::StorageClass::Input);
    m.Decorate(gid, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);
    const Id zero = m.Constant(u32, 0u);
    const Id one = m.Constant(u32, 1u);

    const Id main = m.OpFunction(void_t, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_t));
    const Id entry = m.AddLabel();
    const Id index = m.OpCompositeExtract(u32, m.OpLoad(uvec3, gid), 0u);
    const Id header = m.OpLabel();
    const Id body = m.OpLabel();
    const Id cont = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpBranch(header);

    m.AddLabel(header);
    const Id k = m.DeferredOpPhi(u32, std::array{entry, cont});
    const Id sum = m.DeferredOpPhi(u32, std::array{entry, cont});
    const Id more = m.OpULessThanEqual(bool_t, k, index);
    m.OpLoopMerge(merge, cont, spv::LoopControlMask::MaskNone);
    m.OpBranchConditional(more, body, merge);
    m.AddLabel(body);
    m.OpBranch(cont);
    m.AddLabel(cont);
    const Id next_sum = m.OpIAdd(u32, sum, k);
    const Id next_k = m.OpIAdd(u32, k, one);
    m.OpBranch(header);

    m.AddLabel(merge);
    const Id value = m.OpIAdd(u32, m.OpIMul(u32, sum, m.Constant(u32, 3u)), m.OpUMin(u32, index, m.Constant(u32, 5u)));
    const Id element = m.OpAccessChain(m.TypePointer(spv::StorageClass::StorageBuffer, u32), buffer, zero, index);
    m.OpStore(element, value);
    m.OpReturn();
    m.OpFunctionEnd();

    const std::array<std::array<Id, 2>, 2> values{{{zero, next_k}, {zero, next_sum}}};
    int phi = -1;
    m.PatchDeferredPhi([&](std::size_t i, Id parent) {
        phi += i == 0 ? 1 : 0;
        return Sirit::PhiOperand{values[phi][i], parent};
    });
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", gid);
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, kGroupSize, 1u, 1u);
    return m.Assemble();
}

#define VK_CHECK(call) ASSERT_EQ((call), VK_SUCCESS) << #call

/// Owns every Vulkan object of the test and destroys them in reverse order.
struct Vk {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkShaderModule shader = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    ~Vk() {
        if (device) {
            vkDeviceWaitIdle(device);
            vkDestroyFence(device, fence, nullptr);
            vkDestroyCommandPool(device, command_pool, nullptr);
            vkDestroyDescriptorPool(device, pool, nullptr);
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            vkDestroyShaderModule(device, shader, nullptr);
            vkDestroyBuffer(device, buffer, nullptr);
            vkFreeMemory(device, memory, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        if (instance) {
            vkDestroyInstance(instance, nullptr);
        }
    }
};

TEST(SiritVulkan, ComputeModuleWritesTheExpectedBuffer) {
    const std::vector<std::uint32_t> code = BuildShader();
    ASSERT_TRUE(SiritTest::IsGood(code, "vulkan1.1"));

    // The CPU driver, unless the caller chose another.
    if (!std::getenv("VK_DRIVER_FILES")) {
        for (const char* icd : {"/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "/usr/share/vulkan/icd.d/lvp_icd.json"}) {
            if (std::filesystem::exists(icd)) {
                setenv("VK_DRIVER_FILES", icd, 0);
                break;
            }
        }
    }
    Vk vk;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "sirit_vulkan_test";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    VK_CHECK(vkCreateInstance(&instance_info, nullptr, &vk.instance));

    std::uint32_t count = 0;
    VK_CHECK(vkEnumeratePhysicalDevices(vk.instance, &count, nullptr));
    ASSERT_GT(count, 0u) << "no Vulkan device";
    std::vector<VkPhysicalDevice> physicals(count);
    VK_CHECK(vkEnumeratePhysicalDevices(vk.instance, &count, physicals.data()));
    const VkPhysicalDevice physical = physicals[0];

    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    std::uint32_t family = family_count;
    for (std::uint32_t i = 0; i < family_count; ++i) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            family = i;
            break;
        }
    }
    ASSERT_LT(family, family_count) << "no compute queue";

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    VK_CHECK(vkCreateDevice(physical, &device_info, nullptr, &vk.device));
    VkQueue queue;
    vkGetDeviceQueue(vk.device, family, 0, &queue);

    const VkDeviceSize size = kCount * sizeof(std::uint32_t);
    VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VK_CHECK(vkCreateBuffer(vk.device, &buffer_info, nullptr, &vk.buffer));
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(vk.device, vk.buffer, &requirements);
    VkPhysicalDeviceMemoryProperties memory_properties;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    std::uint32_t type = memory_properties.memoryTypeCount;
    for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    }
    ASSERT_LT(type, memory_properties.memoryTypeCount);
    VkMemoryAllocateInfo allocate_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate_info.allocationSize = requirements.size;
    allocate_info.memoryTypeIndex = type;
    VK_CHECK(vkAllocateMemory(vk.device, &allocate_info, nullptr, &vk.memory));
    VK_CHECK(vkBindBufferMemory(vk.device, vk.buffer, vk.memory, 0));
    void* mapped = nullptr;
    VK_CHECK(vkMapMemory(vk.device, vk.memory, 0, size, 0, &mapped));
    std::memset(mapped, 0xCD, size);

    VkShaderModuleCreateInfo shader_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    shader_info.codeSize = code.size() * sizeof(std::uint32_t);
    shader_info.pCode = code.data();
    VK_CHECK(vkCreateShaderModule(vk.device, &shader_info, nullptr, &vk.shader));

    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo set_layout_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_layout_info.bindingCount = 1;
    set_layout_info.pBindings = &binding;
    VK_CHECK(vkCreateDescriptorSetLayout(vk.device, &set_layout_info, nullptr, &vk.set_layout));
    VkPipelineLayoutCreateInfo pipeline_layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pipeline_layout_info.setLayoutCount = 1;
    pipeline_layout_info.pSetLayouts = &vk.set_layout;
    VK_CHECK(vkCreatePipelineLayout(vk.device, &pipeline_layout_info, nullptr, &vk.pipeline_layout));

    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = vk.shader;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = vk.pipeline_layout;
    VK_CHECK(vkCreateComputePipelines(vk.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &vk.pipeline));

    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    VK_CHECK(vkCreateDescriptorPool(vk.device, &pool_info, nullptr, &vk.pool));
    VkDescriptorSetAllocateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_info.descriptorPool = vk.pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &vk.set_layout;
    VkDescriptorSet set;
    VK_CHECK(vkAllocateDescriptorSets(vk.device, &set_info, &set));
    VkDescriptorBufferInfo descriptor{vk.buffer, 0, size};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &descriptor;
    vkUpdateDescriptorSets(vk.device, 1, &write, 0, nullptr);

    VkCommandPoolCreateInfo command_pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    command_pool_info.queueFamilyIndex = family;
    VK_CHECK(vkCreateCommandPool(vk.device, &command_pool_info, nullptr, &vk.command_pool));
    VkCommandBufferAllocateInfo command_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    command_info.commandPool = vk.command_pool;
    command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command_info.commandBufferCount = 1;
    VkCommandBuffer cmd;
    VK_CHECK(vkAllocateCommandBuffers(vk.device, &command_info, &cmd));
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(vkBeginCommandBuffer(cmd, &begin));
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, vk.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, vk.pipeline_layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, kGroups, 1, 1);
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    VK_CHECK(vkEndCommandBuffer(cmd));

    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VK_CHECK(vkCreateFence(vk.device, &fence_info, nullptr, &vk.fence));
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    VK_CHECK(vkQueueSubmit(queue, 1, &submit, vk.fence));
    VK_CHECK(vkWaitForFences(vk.device, 1, &vk.fence, VK_TRUE, 10'000'000'000ull));

    const auto* out = static_cast<const std::uint32_t*>(mapped);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(out[i], Expected(i)) << "element " << i;
    }
}

} // namespace
