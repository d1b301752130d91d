// The contract between the renderer and its DLSS bridge library ("ostlen_dlss.so"), shared by
// both sides. The bridge exports one function, "KqDlssGetApi", returning a table of plain
// functions; every record is plain data with fixed offsets (checked below), so either side may be
// built by a different compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan_core.h>

extern "C" {

/// Prints one message of the bridge; `warning` non-zero marks a warning. Any thread.
typedef void (*KqDlssLogFn)(int warning, const char* message);

// The two 8-byte handles come first and the 20-byte range follows, so the fields pack without a
// gap: 8 + 8 + 20 + 4 + 4 + 4 = 48. Both evaluate records embed this one by value, so a change
// here moves every field behind their first image.
struct KqDlssImage {
    VkImage image;
    VkImageView view;
    VkImageSubresourceRange range;
    VkFormat format;
    uint32_t width;
    uint32_t height;
};

// Flags are int32_t rather than bool, which fixes their width; eight 4-byte fields give 32 bytes
// without padding.
struct KqDlssFeature {
    uint32_t input_width;
    uint32_t input_height;
    uint32_t output_width;
    uint32_t output_height;
    int32_t quality;
    int32_t depth_inverted;
    uint32_t preset;
    int32_t hdr;
};

// Four images fill bytes 0 to 191 and the five scalars end at 212; the 8-byte alignment of the
// handles then pads the record to 216. One more 4-byte field at the end would fit in that padding
// and leave the size unchanged, so sizeof alone cannot detect it.
struct KqDlssEvaluate {
    KqDlssImage color;
    KqDlssImage depth;
    KqDlssImage motion;
    KqDlssImage output;
    float jitter_x;
    float jitter_y;
    int32_t reset;
    float frame_ms;
    float sharpness;
};

struct KqDlssgFeature {
    uint32_t width;
    uint32_t height;
    VkFormat format;
    uint32_t render_width;
    uint32_t render_height;
};

// Five images take 240 bytes, ten 4-byte scalars bring the offset to 280, and three 64-byte
// matrices end at 472, with no padding.
struct KqDlssgEvaluate {
    KqDlssImage backbuffer;
    KqDlssImage depth;
    KqDlssImage motion;
    KqDlssImage output;
    KqDlssImage hudless; // all zero when there is none
    float jitter_x;
    float jitter_y;
    float camera_near;
    float camera_far;
    float camera_fov;
    int32_t depth_inverted;
    int32_t reset;
    uint32_t multi_frame_count;
    uint32_t multi_frame_index; // 1-based
    int32_t has_matrices;
    float view_to_clip[4][4];
    float clip_to_prev_clip[4][4];
    float prev_clip_to_clip[4][4];
};

/// Every function returning int32_t returns 0 for failure. The four frame-generation slots are
/// read only from a version-2 table.
struct KqDlssApi {
    // Stays at offset 0, so a reader can learn the version before it touches a slot that depends
    // on it. Four bytes of padding follow, because the pointers start at 8.
    uint32_t abi;
    int32_t (*Configure)(const char* exe_dir, const char* data_dir, KqDlssLogFn log);
    // Takes no Vulkan object, so it can be asked before an instance exists; Vulkan wants these
    // names at instance creation.
    int32_t (*InstanceExtensions)(uint32_t* count, const VkExtensionProperties** list);
    // Needs an instance and a physical device but no VkDevice, because the names have to be
    // enabled when the device is created.
    int32_t (*DeviceExtensions)(VkInstance instance, VkPhysicalDevice physical, uint32_t* count,
                                const VkExtensionProperties** list);
    int32_t (*Initialize)(VkInstance instance, VkPhysicalDevice physical, VkDevice device,
                          PFN_vkGetInstanceProcAddr get_instance_proc, PFN_vkGetDeviceProcAddr get_device_proc);
    // Returns a success flag and no handle, and Evaluate and ReleaseFeature take none either, so
    // the table can address just one upscaling feature at a time.
    int32_t (*CreateFeature)(VkCommandBuffer cmdbuf, const KqDlssFeature* feature);
    int32_t (*Evaluate)(VkCommandBuffer cmdbuf, const KqDlssEvaluate* evaluate);
    void (*ReleaseFeature)();
    void (*Shutdown)();
    // The frame-generation slots begin at offset 72, behind all the others, so offsets 8 to 64
    // mean the same in a table without them.
    int32_t (*FrameGenMaxCount)();
    int32_t (*FrameGenCreate)(VkCommandBuffer cmdbuf, const KqDlssgFeature* feature);
    int32_t (*FrameGenEvaluate)(VkCommandBuffer cmdbuf, const KqDlssgEvaluate* evaluate);
    void (*FrameGenRelease)();
};

typedef const KqDlssApi* (*KqDlssGetApiFn)();

} // extern "C"

static_assert(sizeof(KqDlssImage) == 48 && offsetof(KqDlssImage, view) == 8 && offsetof(KqDlssImage, range) == 16 &&
              offsetof(KqDlssImage, format) == 36 && offsetof(KqDlssImage, width) == 40 &&
              offsetof(KqDlssImage, height) == 44);
static_assert(sizeof(KqDlssFeature) == 32 && offsetof(KqDlssFeature, quality) == 16 &&
              offsetof(KqDlssFeature, depth_inverted) == 20 && offsetof(KqDlssFeature, preset) == 24 &&
              offsetof(KqDlssFeature, hdr) == 28);
static_assert(sizeof(KqDlssEvaluate) == 216 && offsetof(KqDlssEvaluate, depth) == 48 &&
              offsetof(KqDlssEvaluate, motion) == 96 && offsetof(KqDlssEvaluate, output) == 144 &&
              offsetof(KqDlssEvaluate, jitter_x) == 192 && offsetof(KqDlssEvaluate, jitter_y) == 196 &&
              offsetof(KqDlssEvaluate, reset) == 200 && offsetof(KqDlssEvaluate, frame_ms) == 204 &&
              offsetof(KqDlssEvaluate, sharpness) == 208);
static_assert(sizeof(KqDlssgFeature) == 20 && offsetof(KqDlssgFeature, format) == 8 &&
              offsetof(KqDlssgFeature, render_width) == 12 && offsetof(KqDlssgFeature, render_height) == 16);
static_assert(sizeof(KqDlssgEvaluate) == 472 && offsetof(KqDlssgEvaluate, depth) == 48 &&
              offsetof(KqDlssgEvaluate, motion) == 96 && offsetof(KqDlssgEvaluate, output) == 144 &&
              offsetof(KqDlssgEvaluate, hudless) == 192 && offsetof(KqDlssgEvaluate, jitter_x) == 240 &&
              offsetof(KqDlssgEvaluate, camera_near) == 248 && offsetof(KqDlssgEvaluate, camera_fov) == 256 &&
              offsetof(KqDlssgEvaluate, depth_inverted) == 260 && offsetof(KqDlssgEvaluate, reset) == 264 &&
              offsetof(KqDlssgEvaluate, multi_frame_count) == 268 &&
              offsetof(KqDlssgEvaluate, multi_frame_index) == 272 && offsetof(KqDlssgEvaluate, has_matrices) == 276 &&
              offsetof(KqDlssgEvaluate, view_to_clip) == 280 && offsetof(KqDlssgEvaluate, clip_to_prev_clip) == 344 &&
              offsetof(KqDlssgEvaluate, prev_clip_to_clip) == 408);
// Eight bytes for the padded version and twelve 8-byte pointers make 104, so a target with 4-byte
// pointers fails to compile here.
static_assert(sizeof(KqDlssApi) == 104 && offsetof(KqDlssApi, Configure) == 8 &&
              offsetof(KqDlssApi, InstanceExtensions) == 16 && offsetof(KqDlssApi, DeviceExtensions) == 24 &&
              offsetof(KqDlssApi, Initialize) == 32 && offsetof(KqDlssApi, CreateFeature) == 40 &&
              offsetof(KqDlssApi, Evaluate) == 48 && offsetof(KqDlssApi, ReleaseFeature) == 56 &&
              offsetof(KqDlssApi, Shutdown) == 64 && offsetof(KqDlssApi, FrameGenMaxCount) == 72 &&
              offsetof(KqDlssApi, FrameGenCreate) == 80 && offsetof(KqDlssApi, FrameGenEvaluate) == 88 &&
              offsetof(KqDlssApi, FrameGenRelease) == 96);
