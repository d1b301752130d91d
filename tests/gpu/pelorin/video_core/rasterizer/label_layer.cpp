// A Vulkan layer for tests: passes everything through and records the debug-label commands that
// reach the driver (begin, insert, end) with their names and colours. The test reads the record
// through the exported kq_label_layer_* functions of the loaded layer.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "test_vk_layer.h"

namespace {

// One recorded command: kind is 'b', 'i' or 'e'. An 'e' entry has an empty name and an all-zero
// colour, since the end command carries no label.
struct Label {
    char kind;
    std::string name;
    std::array<float, 4> color;
};

// Guards g_labels, which threads recording command buffers may append to while the test reads or
// clears it.
std::mutex g_mutex;
std::vector<Label> g_labels;
// The three next pointers stay null until CreateDevice succeeds, and a lookup may also give null,
// so each wrapper tests its pointer before forwarding.
PFN_vkCmdBeginDebugUtilsLabelEXT g_next_begin = nullptr;
PFN_vkCmdInsertDebugUtilsLabelEXT g_next_insert = nullptr;
PFN_vkCmdEndDebugUtilsLabelEXT g_next_end = nullptr;

// Copies the name and colour, because the caller's structure need only live for the call. The
// label is built before the lock is taken, so the lock covers just the append.
void Note(char kind, const VkDebugUtilsLabelEXT* info) {
    Label label{kind, {}, {}};
    if (info != nullptr) {
        label.name = info->pLabelName != nullptr ? info->pLabelName : "";
        std::memcpy(label.color.data(), info->color, sizeof(info->color));
    }
    std::scoped_lock lock{g_mutex};
    g_labels.push_back(std::move(label));
}

// Notes the label before forwarding, so it is recorded even when there is no next function to
// call.
VKAPI_ATTR void VKAPI_CALL CmdBeginLabel(VkCommandBuffer cmdbuf, const VkDebugUtilsLabelEXT* info) {
    Note('b', info);
    if (g_next_begin != nullptr) {
        g_next_begin(cmdbuf, info);
    }
}

VKAPI_ATTR void VKAPI_CALL CmdInsertLabel(VkCommandBuffer cmdbuf, const VkDebugUtilsLabelEXT* info) {
    Note('i', info);
    if (g_next_insert != nullptr) {
        g_next_insert(cmdbuf, info);
    }
}

VKAPI_ATTR void VKAPI_CALL CmdEndLabel(VkCommandBuffer cmdbuf) {
    Note('e', nullptr);
    if (g_next_end != nullptr) {
        g_next_end(cmdbuf);
    }
}

// Looks up the next label commands only after success, since only then does *device hold a valid
// handle to ask with.
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* create_info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    const VkResult result = KqTestLayer::CreateDevice(physical, create_info, allocator, device);
    if (result == VK_SUCCESS) {
        const PFN_vkGetDeviceProcAddr next = KqTestLayer::g_next_device_proc;
        g_next_begin =
            reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(next(*device, "vkCmdBeginDebugUtilsLabelEXT"));
        g_next_insert =
            reinterpret_cast<PFN_vkCmdInsertDebugUtilsLabelEXT>(next(*device, "vkCmdInsertDebugUtilsLabelEXT"));
        g_next_end = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(next(*device, "vkCmdEndDebugUtilsLabelEXT"));
    }
    return result;
}

// Gives this layer's wrapper for a label command, or null for other names, which tells both lookup
// functions to carry on down the chain.
PFN_vkVoidFunction LabelCommand(const char* name) {
    if (std::strcmp(name, "vkCmdBeginDebugUtilsLabelEXT") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CmdBeginLabel);
    }
    if (std::strcmp(name, "vkCmdInsertDebugUtilsLabelEXT") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CmdInsertLabel);
    }
    if (std::strcmp(name, "vkCmdEndDebugUtilsLabelEXT") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CmdEndLabel);
    }
    return nullptr;
}

} // namespace

extern "C" {

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetDeviceProcAddr);
    }
    if (PFN_vkVoidFunction own = LabelCommand(name)) {
        return own;
    }
    return KqTestLayer::NextDeviceProc(device, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkCreateInstance") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(KqTestLayer::CreateInstance);
    }
    if (std::strcmp(name, "vkCreateDevice") == 0) {
        // The local CreateDevice, not the shared one: with the shared one the next pointers would
        // stay null and labels would be recorded but never reach the driver.
        return reinterpret_cast<PFN_vkVoidFunction>(CreateDevice);
    }
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetInstanceProcAddr);
    }
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetDeviceProcAddr);
    }
    // Device commands can be fetched through the instance lookup too, so the wrappers are offered
    // here as well; otherwise labels called through such pointers would miss the record.
    if (PFN_vkVoidFunction own = LabelCommand(name)) {
        return own;
    }
    return KqTestLayer::NextInstanceProc(instance, name);
}

// The record, for the test.
int kq_label_layer_count() {
    // The lock is released on return, so the count holds for later reads only while nothing clears
    // the record in between.
    std::scoped_lock lock{g_mutex};
    return static_cast<int>(g_labels.size());
}

/// Copies label `index`: its kind, its name (cut to `name_size` - 1 characters) and its colour.
void kq_label_layer_get(int index, char* kind, char* name, int name_size, float* color) {
    std::scoped_lock lock{g_mutex};
    // The bounds-checked at() throws for an index past the end; a negative one turns into a huge
    // size_t and throws too.
    const Label& label = g_labels.at(static_cast<size_t>(index));
    *kind = label.kind;
    // With name_size 256, a 300-character name is cut to 255 and the terminator lands at
    // name[255]; a 3-character name puts it at name[3]. name_size must be at least 1, as the
    // terminator is always written.
    const size_t length = std::min(label.name.size(), static_cast<size_t>(name_size - 1));
    std::memcpy(name, label.name.data(), length);
    name[length] = '\0';
    std::memcpy(color, label.color.data(), sizeof(label.color));
}

// Empties only the record; the next pointers stay, so forwarding goes on as before.
void kq_label_layer_clear() {
    std::scoped_lock lock{g_mutex};
    g_labels.clear();
}

} // extern "C"
