// Debug-label commands seen where they reach the driver's entry points: the Vulkan dispatcher's
// label functions are replaced by recorders for the rest of the process.
#pragma once

#include <algorithm>
#include <array>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"

namespace RasterizerTest {

struct Label {
    char kind; // 'b' begin, 'i' insert, 'e' end
    std::string name;
    std::array<float, 4> color;
    bool operator==(const Label&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Label& l) {
    return os << l.kind << " '" << l.name << "' {" << l.color[0] << ", " << l.color[1] << ", " << l.color[2] << ", "
              << l.color[3] << "}";
}

inline std::mutex g_mutex;
inline std::vector<Label> g_labels;

inline void Note(char kind, const VkDebugUtilsLabelEXT* info) {
    std::scoped_lock lock{g_mutex};
    Label label{kind, info ? info->pLabelName : "", {}};
    if (info) {
        std::copy(std::begin(info->color), std::end(info->color), label.color.begin());
    }
    g_labels.push_back(label);
}
inline VKAPI_ATTR void VKAPI_CALL SpyBegin(VkCommandBuffer, const VkDebugUtilsLabelEXT* info) {
    Note('b', info);
}
inline VKAPI_ATTR void VKAPI_CALL SpyInsert(VkCommandBuffer, const VkDebugUtilsLabelEXT* info) {
    Note('i', info);
}
inline VKAPI_ATTR void VKAPI_CALL SpyEnd(VkCommandBuffer) {
    Note('e', nullptr);
}

/// Installs the recorders (the instance must have the extension) and forgets earlier labels.
inline void SpyOnLabels() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    d.vkCmdBeginDebugUtilsLabelEXT = &SpyBegin;
    d.vkCmdInsertDebugUtilsLabelEXT = &SpyInsert;
    d.vkCmdEndDebugUtilsLabelEXT = &SpyEnd;
    std::scoped_lock lock{g_mutex};
    g_labels.clear();
}

inline std::vector<Label> Labels() {
    std::scoped_lock lock{g_mutex};
    return g_labels;
}

} // namespace RasterizerTest
