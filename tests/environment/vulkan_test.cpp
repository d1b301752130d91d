// The test command promises Vulkan tests a real CPU device (lavapipe) and window tests an X display.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vulkan/vulkan.h>

namespace vulkan_test {

TEST(Environment, VulkanTestsSeeLavapipe) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance{};
    ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);

    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    bool found = false;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(device, &props);
        if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && std::strstr(props.deviceName, "llvmpipe")) {
            found = true;
            // Sparse binding and Vulkan 1.4 come only with the backported Mesa.
            EXPECT_GE(VK_API_VERSION_MINOR(props.apiVersion), 4u) << props.deviceName;
            VkPhysicalDeviceFeatures features{};
            vkGetPhysicalDeviceFeatures(device, &features);
            EXPECT_TRUE(features.sparseBinding);
        }
    }
    vkDestroyInstance(instance, nullptr);
    EXPECT_TRUE(found) << "no lavapipe device among " << count << " devices";
}

} // namespace vulkan_test
