// The FidelityFX API records and entry points through which FSR 4.1.2 reaches AMD's upscaler
// library, declared from what the program passes at each call; the library's loader.
#pragma once

#include <cstdint>
#include <string>

#include <vulkan/vulkan_core.h>

#include "ffx_fsr4_v07_provider.h"

namespace Vulkan::Fsr412Api {

using ffxReturnCode_t = uint32_t;
using ffxApiHeader = Fsr4V07::ffxApiHeader;
using ffxDispatchDescUpscale = Fsr4V07::ffxDispatchDescUpscale;
using ffxApiContext = void*;
using FfxApiMessage = void (*)(uint32_t type, const wchar_t* message);

// The entry points receive a bare `ffxApiHeader` pointer, so the header's type value is what tells
// the library which record lies behind it. A wrong value makes it read the memory as another
// struct.
inline constexpr uint64_t kCreateContextDescUpscale = 0x00010000;
inline constexpr uint64_t kDispatchDescUpscale = 0x00010001;
inline constexpr uint64_t kCreateContextDescUpscaleVersion = 0x0001000B;
inline constexpr uint64_t kCreateBackendVkDesc = 0x01000003;
inline constexpr uint64_t kQueryDescGetVersions = 4;
inline constexpr uint64_t kOverrideVersion = 5;
inline constexpr uint64_t kQueryGetProviderVersion = 6;
inline constexpr uint32_t kVersion412 = 0x01001002;

// Single bits, to be combined with OR in `flags`: 1 + 32 gives 0x21 (high dynamic range, auto
// exposure), and adding 8 + 16 for inverted, infinite depth gives 0x39.
inline constexpr uint32_t FFX_UPSCALE_ENABLE_HIGH_DYNAMIC_RANGE = 1;
inline constexpr uint32_t FFX_UPSCALE_ENABLE_DEPTH_INVERTED = 8;
inline constexpr uint32_t FFX_UPSCALE_ENABLE_DEPTH_INFINITE = 16;
inline constexpr uint32_t FFX_UPSCALE_ENABLE_AUTO_EXPOSURE = 32;
inline constexpr uint32_t FFX_UPSCALE_ENABLE_DEBUG_CHECKING = 128;

struct VkDeviceContext {
    VkDevice vkDevice;
    VkPhysicalDevice vkPhysicalDevice;
    PFN_vkGetDeviceProcAddr vkDeviceProcAddr;
};

// As in the other records here, the header comes first, so `&desc.header` is also the record's
// address. Field order and widths are a binary contract with the loaded library: reordering or
// resizing a field breaks calls without a compile error.
struct ffxCreateContextDescUpscale {
    ffxApiHeader header;
    uint32_t flags;
    Fsr4V07::FfxApiDimensions2D maxRenderSize;
    Fsr4V07::FfxApiDimensions2D maxUpscaleSize;
    FfxApiMessage fpMessage;
};

// Holds the device handles by value, so no separate `VkDeviceContext` has to stay alive beside it.
struct ffxCreateBackendVKDesc {
    ffxApiHeader header;
    VkDeviceContext vkDeviceContext;
};

struct ffxCreateContextDescUpscaleVersion {
    ffxApiHeader header;
    uint32_t version;
};

struct ffxOverrideVersion {
    ffxApiHeader header;
    uint64_t versionId;
};

// Results come back through the pointers; the caller owns the count and both arrays.
struct ffxQueryDescGetVersions {
    ffxApiHeader header;
    uint64_t createDescType;
    void* device;
    uint64_t* outputCount;
    uint64_t* versionIds;
    const char** versionNames;
};

struct ffxQueryGetProviderVersion {
    ffxApiHeader header;
    const char* versionName;
};

using PfnCreateContext = ffxReturnCode_t (*)(ffxApiContext* context, ffxApiHeader* desc, const void* memory);
using PfnDestroyContext = ffxReturnCode_t (*)(ffxApiContext* context, const void* memory);
using PfnConfigure = ffxReturnCode_t (*)(ffxApiContext* context, const ffxApiHeader* desc);
using PfnQuery = ffxReturnCode_t (*)(ffxApiContext* context, ffxApiHeader* desc);
using PfnDispatch = ffxReturnCode_t (*)(ffxApiContext* context, const ffxApiHeader* desc);

// `ffxApiContext` is itself a pointer and is passed by address, which lets `CreateContext` write
// the new handle.
struct ffxFunctions {
    PfnCreateContext CreateContext;
    PfnDestroyContext DestroyContext;
    PfnConfigure Configure;
    PfnQuery Query;
    PfnDispatch Dispatch;
};

/// Loads the library once per process; the entry points, or null with `failure` set (the same on
/// every call).
const ffxFunctions* Api(std::string& failure);

} // namespace Vulkan::Fsr412Api
