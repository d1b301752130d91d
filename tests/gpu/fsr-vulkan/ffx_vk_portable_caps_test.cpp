// The capability record of the portable FSR 3.1 interface, against `vulkaninfo --json` of the same
// device and against fabricated device answers.
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ffx_vk_portable_internal.h"
#include "fsr_vk_device.h"
#include "kq_test_paths.h"

namespace FsrCapsTest {

// What `vulkaninfo --json` says about the device, flattened by the renderer tests' script.
std::map<std::string, std::string> VulkanInfo() {
    // A key is the record's kind and name joined by a space, so the lookups below have to carry
    // the same prefix: PROP, FEAT, LIST or FMT.
    std::map<std::string, std::string> values;
    const std::string command = std::string{"python3 "} + KQ_SOURCE_DIR +
                                "/tests/gpu/pelorin/video_core/renderer_vulkan/vulkaninfo_flat.py";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // A record has to fit in 2047 characters with its newline. fgets hands over a longer one in
    // pieces, and each piece would be parsed here as a record of its own.
    char line[2048];
    while (pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream in{line};
        // Extraction stops at white space, so a value is a single word. A list has to arrive as
        // comma-separated text without blanks, which is the form ListHas searches.
        std::string kind, name, value, rest;
        in >> kind >> name >> value;
        if (kind == "FMT") {
            values["FMT " + name] = value; // optimal-tiling features
        } else {
            values[kind + " " + name] = value;
        }
    }
    // pclose yields the script's exit status, so a script that fails midway fails the test instead
    // of leaving a short map unnoticed. A pipe that did not open counts as -1. The checks are
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0);
    return values;
}

// A missing key records a test failure and yields all ones, which lets the caller carry on without
// dereferencing the end iterator. Text that is not a number makes std::stoull throw. Base 16 is
// used for the format masks and accepts an optional 0x prefix.
uint64_t Number(const std::map<std::string, std::string>& values, const std::string& key, int base = 10) {
    const auto it = values.find(key);
    EXPECT_NE(it, values.end()) << key;
    return it == values.end() ? ~0ull : std::stoull(it->second, nullptr, base);
}

// Unlike Number, an absent key reads as false and records no failure, so a misspelled feature name
// looks the same as an unsupported feature.
bool Flag(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    return it != values.end() && it->second == "1";
}

// The commas put around both strings make the search match whole entries only: looking for "B" in
// "AB,C" searches ",AB,C," for ",B," and finds nothing. An absent list contains nothing.
bool ListHas(const std::map<std::string, std::string>& values, const std::string& key, const std::string& item) {
    const auto it = values.find(key);
    return it != values.end() && ("," + it->second + ",").find("," + item + ",") != std::string::npos;
}

TEST(FfxVkPortableCapabilities, LavapipeAgreesWithVulkanInfo) {
    FsrVkTest::Device device{false};
    ASSERT_NE(device.physical, nullptr);
    FfxVkPortableDeviceCapabilities caps{};
    // The query checks this size before it fills the record, so it has to be set on each fresh
    // record.
    caps.structSize = sizeof(caps);
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(device.physical, &caps), FFX_VK_PORTABLE_OK);
    const auto info = VulkanInfo();

    EXPECT_EQ(caps.apiVersion, Number(info, "PROP VkPhysicalDeviceProperties.apiVersion"));
    EXPECT_EQ(caps.driverVersion, Number(info, "PROP VkPhysicalDeviceProperties.driverVersion"));
    EXPECT_EQ(caps.vendorId, Number(info, "PROP VkPhysicalDeviceProperties.vendorID"));
    EXPECT_EQ(caps.deviceId, Number(info, "PROP VkPhysicalDeviceProperties.deviceID"));
    EXPECT_EQ(caps.subgroupSize, Number(info, "PROP VkPhysicalDeviceSubgroupProperties.subgroupSize"));
    EXPECT_EQ(caps.minSubgroupSize, Number(info, "PROP VkPhysicalDeviceSubgroupSizeControlProperties.minSubgroupSize"));
    EXPECT_EQ(caps.maxSubgroupSize, Number(info, "PROP VkPhysicalDeviceSubgroupSizeControlProperties.maxSubgroupSize"));

    const std::string ops = "LIST VkPhysicalDeviceSubgroupProperties.supportedOperations";
    // The record condenses this into one flag, so the expected value is a conjunction: compute
    // among the supported stages and all six operations listed. One missing operation makes it
    // false.
    bool operations = ListHas(info, "LIST VkPhysicalDeviceSubgroupProperties.supportedStages",
                              "VK_SHADER_STAGE_COMPUTE_BIT");
    for (const char* op : {"BASIC", "VOTE", "ARITHMETIC", "BALLOT", "SHUFFLE", "QUAD"}) {
        operations = operations && ListHas(info, ops, std::string{"VK_SUBGROUP_FEATURE_"} + op + "_BIT");
    }
    EXPECT_EQ(caps.subgroupOperations != 0, operations);

    // Each row pairs a field of the record with the vulkaninfo feature it must mirror. The
    // comparison goes through != 0 because VkBool32 is an integer.
    const struct {
        VkBool32 value;
        const char* feature;
    } features[] = {
        {caps.subgroupSizeControl, "VkPhysicalDeviceSubgroupSizeControlFeatures.subgroupSizeControl"},
        {caps.computeFullSubgroups, "VkPhysicalDeviceSubgroupSizeControlFeatures.computeFullSubgroups"},
        {caps.shaderFloat16, "VkPhysicalDeviceVulkan12Features.shaderFloat16"},
        {caps.shaderInt8, "VkPhysicalDeviceVulkan12Features.shaderInt8"},
        {caps.storageBuffer8BitAccess, "VkPhysicalDeviceVulkan12Features.storageBuffer8BitAccess"},
        {caps.uniformAndStorageBuffer8BitAccess,
         "VkPhysicalDeviceVulkan12Features.uniformAndStorageBuffer8BitAccess"},
        {caps.shaderIntegerDotProduct, "VkPhysicalDeviceShaderIntegerDotProductFeatures.shaderIntegerDotProduct"},
        {caps.timelineSemaphore, "VkPhysicalDeviceVulkan12Features.timelineSemaphore"},
        {caps.synchronization2, "VkPhysicalDeviceSynchronization2Features.synchronization2"},
    };
    for (const auto& feature : features) {
        EXPECT_EQ(feature.value != 0, Flag(info, std::string{"FEAT "} + feature.feature)) << feature.feature;
    }
    // Acceleration is a property, not a feature, so it is read through Number, where a missing key
    // fails the test.
    EXPECT_EQ(caps.acceleratedSignedInt8DotProduct != 0,
              Number(info, "PROP VkPhysicalDeviceShaderIntegerDotProductProperties.integerDotProduct8BitSignedAccelerated") !=
                  0);

    // The format table, with vulkaninfo's bits: sampled 1, storage 2, atomic 4, attachment 0x80,
    // transfer source 0x4000, transfer destination 0x8000.
    const struct {
        const char* name;
        // A mask is the sum of the bits above: 0xC083 is 0x8000 + 0x4000 + 0x80 + 2 + 1, and
        // 0xC007 adds the atomic bit to sampled, storage and both transfers.
        uint64_t required;
    } formats[] = {
        {"VK_FORMAT_R8_UNORM", 0xC083},          {"VK_FORMAT_R8G8_UNORM", 0xC003},
        {"VK_FORMAT_R8G8B8A8_UNORM", 0xC003},    {"VK_FORMAT_R16_SNORM", 0x8001},
        {"VK_FORMAT_R16_SFLOAT", 0xC083},        {"VK_FORMAT_R16G16_SFLOAT", 0xC083},
        {"VK_FORMAT_R16G16B16A16_SFLOAT", 0xC083}, {"VK_FORMAT_R16G16_SINT", 0xC003},
        {"VK_FORMAT_R32_SFLOAT", 0xC083},        {"VK_FORMAT_R32G32_SFLOAT", 0x8001},
        {"VK_FORMAT_R32G32B32A32_SFLOAT", 0xC003}, {"VK_FORMAT_R32_UINT", 0xC007},
    };
    bool all_formats = true;
    for (const auto& format : formats) {
        // All the required bits must be present, extra ones do no harm. With 0x8001 required, a
        // device offering 0xC083 passes and one offering 0x4001 does not.
        all_formats = all_formats && (Number(info, std::string{"FMT "} + format.name, 16) & format.required) ==
                                         format.required;
    }
    EXPECT_EQ(caps.requiredFsr3StorageFormats != 0, all_formats);
    EXPECT_TRUE(caps.hasComputeQueue);

    // lavapipe runs the compute passes, but its 8-bit dot products are not accelerated.
    EXPECT_EQ(caps.fsr3ComputePrerequisites != 0,
              operations && all_formats && Flag(info, "FEAT VkPhysicalDeviceFeatures.shaderStorageImageWriteWithoutFormat"));
    // The comparison above would also hold with both sides false, so the outcome expected of
    // lavapipe is pinned here as well.
    EXPECT_TRUE(caps.fsr3ComputePrerequisites);
    EXPECT_TRUE(caps.fsr3FrameGenerationPrerequisites);
    EXPECT_FALSE(caps.fsr4Int8Prerequisites);
}

TEST(FfxVkPortableCapabilities, RecordSizeAndPointersAreChecked) {
    FsrVkTest::Device device{false};
    ASSERT_NE(device.physical, nullptr);
    FfxVkPortableDeviceCapabilities caps{};
    // The pattern makes a write to a refused record visible in the comparison below.
    std::memset(&caps, 0xAB, sizeof(caps));
    // One byte less than the 96 that the query reports as its own size further down.
    caps.structSize = 95;
    const FfxVkPortableDeviceCapabilities before = caps;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(device.physical, &caps), FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    EXPECT_EQ(std::memcmp(&caps, &before, sizeof(caps)), 0);

    // A larger claimed size is accepted, and the call writes back the size it actually knows.
    caps.structSize = 200;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(device.physical, &caps), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(caps.structSize, 96u);

    // The record is valid by now, so the null handle is the only thing wrong.
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(VK_NULL_HANDLE, &caps), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(device.physical, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
}

// lavapipe's answers, with the API version or the queue families altered.
uint32_t g_api_version = 0;
// The replacement queries are plain function pointers and cannot capture anything, so the test
// steers them through these two globals. Zero and false pass the real answers through.
bool g_strip_compute = false;

void FabricatedProperties(VkPhysicalDevice physical, VkPhysicalDeviceProperties* properties) {
    vkGetPhysicalDeviceProperties(physical, properties);
    if (g_api_version != 0) {
        properties->apiVersion = g_api_version;
    }
}

void FabricatedQueueFamilies(VkPhysicalDevice physical, uint32_t* count, VkQueueFamilyProperties* families) {
    vkGetPhysicalDeviceQueueFamilyProperties(physical, count, families);
    // The usual first call passes null to learn the count, and then there is nothing to edit. On
    // the second call the count holds the number of families written.
    for (uint32_t i = 0; families != nullptr && g_strip_compute && i < *count; ++i) {
        families[i].queueFlags &= ~VK_QUEUE_COMPUTE_BIT;
    }
}

TEST(FfxVkPortableCapabilities, FabricatedDevicesFollowTheVersionAndComputeQueueRules) {
    FsrVkTest::Device device{false};
    ASSERT_NE(device.physical, nullptr);
    // Only two of the queries are replaced; the others still ask the real device.
    FfxVkPortable::PhysicalDeviceQueries queries = FfxVkPortable::LoaderQueries();
    queries.getProperties = FabricatedProperties;
    queries.getQueueFamilyProperties = FabricatedQueueFamilies;

    // A Vulkan 1.1 device: every feature lavapipe has through extensions is left out.
    g_api_version = VK_MAKE_API_VERSION(0, 1, 1, 0);
    g_strip_compute = false;
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = sizeof(caps);
    ASSERT_EQ(FfxVkPortable::QueryDeviceCapabilities(queries, device.physical, &caps), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(caps.apiVersion, g_api_version);
    EXPECT_TRUE(caps.hasComputeQueue);
    EXPECT_EQ(caps.subgroupSize, 0u);
    EXPECT_FALSE(caps.subgroupOperations);
    EXPECT_FALSE(caps.timelineSemaphore);
    EXPECT_FALSE(caps.shaderInt8);
    EXPECT_FALSE(caps.fsr3ComputePrerequisites);
    EXPECT_FALSE(caps.fsr3FrameGenerationPrerequisites);
    EXPECT_FALSE(caps.fsr4Int8Prerequisites);

    // Vulkan 1.2 without any compute family: the features are read, the prerequisites are all false.
    g_api_version = VK_MAKE_API_VERSION(0, 1, 2, 0);
    g_strip_compute = true;
    // Cleared so that the values of the 1.1 query cannot satisfy the checks of this one.
    caps = {};
    caps.structSize = sizeof(caps);
    ASSERT_EQ(FfxVkPortable::QueryDeviceCapabilities(queries, device.physical, &caps), FFX_VK_PORTABLE_OK);
    EXPECT_FALSE(caps.hasComputeQueue);
    EXPECT_TRUE(caps.subgroupOperations);
    EXPECT_TRUE(caps.timelineSemaphore);
    EXPECT_TRUE(caps.requiredFsr3StorageFormats);
    EXPECT_FALSE(caps.fsr3ComputePrerequisites);
    EXPECT_FALSE(caps.fsr3FrameGenerationPrerequisites);
    EXPECT_FALSE(caps.fsr4Int8Prerequisites);

    // The same device with its compute family back meets the compute prerequisites.
    g_strip_compute = false;
    // The record is reused without clearing: the prerequisite was just seen to be false, so a true
    // value must come from this call.
    ASSERT_EQ(FfxVkPortable::QueryDeviceCapabilities(queries, device.physical, &caps), FFX_VK_PORTABLE_OK);
    EXPECT_TRUE(caps.fsr3ComputePrerequisites);
    // Zero makes FabricatedProperties report the real version again.
    g_api_version = 0;
}

} // namespace FsrCapsTest
