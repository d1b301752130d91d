/*
 * Answers the host's bridge calls from one shared record, `script`: an entry point stores or
 * counts what it is given there and returns the result code set for it. A test gets that record
 * first, sets the answers, and then has the function table fetched, because the table's version
 * and its null answer are read at that call. Counters and stored bytes stay until a later call or
 * the test itself overwrites them.
 */
#include "test_dlss_bridge.h"

#include <cstring>

namespace {

KqTestDlssScriptData script;
KqDlssApi table;

// The targets hold 512 bytes and start zeroed, so stopping at 511 keeps the last byte as the
// terminator even for a path that is cut. A null path is stored as an empty string.
void Copy(char* to, const char* from) {
    std::strncpy(to, from != nullptr ? from : "", 511);
}

int32_t Configure(const char* exe_dir, const char* data_dir, KqDlssLogFn log) {
    ++script.configure_calls;
    Copy(script.exe_dir, exe_dir);
    Copy(script.data_dir, data_dir);
    log(1, "test bridge configured");
    return script.configure;
}

int32_t InstanceExtensions(uint32_t* count, const VkExtensionProperties** list) {
    *count = script.instance_count;
    *list = script.instance_list;
    return script.instance_extensions;
}

int32_t DeviceExtensions(VkInstance, VkPhysicalDevice, uint32_t* count, const VkExtensionProperties** list) {
    *count = script.device_count;
    *list = script.device_list;
    return script.device_extensions;
}

int32_t Initialize(VkInstance, VkPhysicalDevice, VkDevice, PFN_vkGetInstanceProcAddr get_instance_proc,
                   PFN_vkGetDeviceProcAddr get_device_proc) {
    ++script.initialize_calls;
    script.initialize_had_loader = get_instance_proc != nullptr && get_device_proc != nullptr;
    return script.initialize;
}

int32_t CreateFeature(VkCommandBuffer, const KqDlssFeature* feature) {
    std::memcpy(script.feature, feature, sizeof(script.feature));
    return script.create_feature;
}

int32_t Evaluate(VkCommandBuffer, const KqDlssEvaluate* evaluate) {
    std::memcpy(script.evaluate_record, evaluate, sizeof(script.evaluate_record));
    return script.evaluate;
}

void ReleaseFeature() {
    ++script.release_calls;
}

void Shutdown() {
    ++script.shutdown_calls;
}

int32_t FrameGenMaxCount() {
    return script.max_count;
}

int32_t FrameGenCreate(VkCommandBuffer, const KqDlssgFeature* feature) {
    std::memcpy(script.frame_gen_feature, feature, sizeof(script.frame_gen_feature));
    return script.frame_gen_create;
}

int32_t FrameGenEvaluate(VkCommandBuffer, const KqDlssgEvaluate* evaluate) {
    ++script.frame_gen_evaluate_calls;
    std::memcpy(script.frame_gen_record, evaluate, sizeof(script.frame_gen_record));
    return script.frame_gen_evaluate;
}

void FrameGenRelease() {
    ++script.frame_gen_release_calls;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) KqTestDlssScriptData* KqTestDlssScript() {
    return &script;
}

__attribute__((visibility("default"))) const KqDlssApi* KqDlssGetApi() {
    if (script.null_table != 0) {
        return nullptr;
    }
    // Rebuilt in the one static table at each fetch, so a changed `script.abi` takes effect at the
    // next fetch, also for holders of the earlier pointer. The trailing nulls are the four
    // frame-generation slots.
    table = KqDlssApi{script.abi,    &Configure,    &InstanceExtensions, &DeviceExtensions, &Initialize,
                      &CreateFeature, &Evaluate,   &ReleaseFeature,     &Shutdown,         nullptr,
                      nullptr,        nullptr,     nullptr};
    // A version-1 bridge leaves the frame-generation slots empty.
    if (script.abi >= 2) {
        table.FrameGenMaxCount = &FrameGenMaxCount;
        table.FrameGenCreate = &FrameGenCreate;
        table.FrameGenEvaluate = &FrameGenEvaluate;
        table.FrameGenRelease = &FrameGenRelease;
    }
    return &table;
}

} // extern "C"
