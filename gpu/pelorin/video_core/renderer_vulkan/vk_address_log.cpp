/*
 * Keeps a log of GPU virtual address ranges so that a faulting address can be traced to the object
 * bound there now or earlier. Setup registers a debug-utils messenger, whose callback OnBinding
 * moves each range from the live map to the freed map as the driver reports binds and unbinds.
 * NoteObjectName, NoteRange and SetDescriber add names, labelled ranges and a free-form describer
 * from the application's side. Describe searches all of these for one address and prints what it
 * finds. They share one State behind a non-recursive mutex, so helpers called under the lock must
 * not take it again.
 */
#include "video_core/renderer_vulkan/vk_address_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "video_core/renderer_vulkan/vk_breadcrumbs.h"

namespace Vulkan::Breadcrumbs {
namespace AddressLog {
namespace {

// One address range from a binding event. Handle and type both stay 0 when the callback named no
// object. The name is filled in only at the unbind; while the range is live, PrintRange looks it
// up by handle.
struct Range {
    u64 size = 0;
    u64 handle = 0;
    u32 type = 0;
    bool internal = false;
    u32 bound_ms = 0;
    u32 freed_ms = 0;
    // Kept apart from freed_ms: a range freed in the log's first millisecond has freed_ms 0.
    bool freed = false;
    // Number of the event that last wrote this entry, bind or unbind. It orders frees that fall in
    // the same millisecond.
    u64 serial = 0;
    std::string name;
};

// A range named through NoteRange, independent of what the driver reports.
struct Label {
    u64 size = 0;
    std::string text;
};

struct State {
    // The live and freed maps are keyed by base address and hold one entry per base, so a second
    // free at the same base replaces the first. Freed ranges with different bases may overlap.
    std::map<u64, Range> live;
    std::map<u64, Range> freed;
    std::map<u64, Label> labels;
    std::unordered_map<u64, std::string> names;
    std::function<std::string(u64)> describer;
    VkInstance messenger_instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    const std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
    u64 events = 0;
    // Set once the messenger exists and left set by Shutdown, so the ranges recorded until then
    // can still be described.
    bool enabled = false;
    std::mutex mutex;
};

// Built on the first call, which also fixes the zero point of all logged times.
State& GetState() {
    static State state;
    return state;
}

// Takes no lock, because its callers here already hold the mutex; it reads only the constant start
// time.
u32 NowMs() {
    const auto elapsed = std::chrono::steady_clock::now() - GetState().start_time;
    return static_cast<u32>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string TypeName(u32 type) {
    switch (static_cast<VkObjectType>(type)) {
    case VK_OBJECT_TYPE_DEVICE_MEMORY:
        return "memory";
    case VK_OBJECT_TYPE_BUFFER:
        return "buffer";
    case VK_OBJECT_TYPE_IMAGE:
        return "image";
    case VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR:
        return "acceleration structure";
    default:
        return vk::to_string(static_cast<vk::ObjectType>(type));
    }
}

// Tests the range [base, base + size) against the window lo..hi with hi included. A range at
// 0x1000 of size 0x100 matches a window starting at 0x10ff, but not one starting at 0x1100.
bool Matches(u64 base, u64 size, u64 lo, u64 hi) {
    return base <= hi && lo < base + size;
}

// The caller must hold the mutex. The end address printed is exclusive, and the offset is signed:
// address 0x1f00 against base 0x2000 prints -256 bytes.
void PrintRange(State& s, const char* what, u64 base, const Range& range, u64 address) {
    std::string name = range.name;
    // A freed range is not looked up again: its handle may since have been given to another
    // object, whose name would be wrong here.
    if (name.empty() && !range.freed) {
        if (const auto it = s.names.find(range.handle); it != s.names.end()) {
            name = it->second;
        }
    }
    const std::string name_part = name.empty() ? std::string{} : " \"" + name + "\"";
    std::printf("    %s: %s%s %#llx..%#llx (%llu KiB)%s, handle %#llx, %+lld bytes in, bound at %u ms (#%llu)",
                what, TypeName(range.type).c_str(), name_part.c_str(), static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(base + range.size),
                static_cast<unsigned long long>(range.size / 1024), range.internal ? " [driver internal]" : "",
                static_cast<unsigned long long>(range.handle), static_cast<long long>(address - base),
                range.bound_ms, static_cast<unsigned long long>(range.serial));
    if (range.freed) {
        std::printf(", freed at %u ms (%u ms before the fault)", range.freed_ms, NowMs() - range.freed_ms);
    }
    std::printf("\n");
}

} // namespace

void Setup(vk::Instance instance) {
    State& s = GetState();
    {
        // The lock is released before the messenger is created, since OnBinding takes the same
        // mutex and may run as soon as the messenger exists.
        std::scoped_lock lock{s.mutex};
        if (s.messenger != VK_NULL_HANDLE) {
            return;
        }
    }
    const auto create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDebugUtilsMessengerEXT;
    if (create == nullptr) {
        return;
    }
    // All severities are accepted, so the message type alone does the filtering and only address
    // binding reports arrive.
    const VkDebugUtilsMessengerCreateInfoEXT ci{
        .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
        .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
        .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT,
        .pfnUserCallback = OnBinding,
    };
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    if (create(instance, &ci, nullptr, &messenger) != VK_SUCCESS) {
        if (messenger != VK_NULL_HANDLE) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
        }
        return;
    }
    {
        std::scoped_lock lock{s.mutex};
        s.messenger = messenger;
        s.messenger_instance = instance;
        s.enabled = true;
    }
    std::printf("GPU address log: on; a GPU fault names the buffer or image there, live or freed\n");
    std::fflush(stdout);
}

void Shutdown(vk::Instance instance) {
    State& s = GetState();
    std::scoped_lock lock{s.mutex};
    // Only the instance that created the messenger may destroy it; a call with another instance,
    // or a second call, does nothing. Clearing the handle lets Setup register again.
    if (s.messenger == VK_NULL_HANDLE || s.messenger_instance != static_cast<VkInstance>(instance)) {
        return;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyDebugUtilsMessengerEXT(s.messenger_instance, s.messenger, nullptr);
    s.messenger = VK_NULL_HANDLE;
    s.messenger_instance = VK_NULL_HANDLE;
}

bool Enabled() {
    State& s = GetState();
    std::scoped_lock lock{s.mutex};
    return s.enabled;
}

// Called by the driver or loader on whichever thread triggers the event, hence the lock. It
// returns VK_FALSE on every path, as Vulkan asks of such callbacks, so the triggering call is not
// aborted.
VKAPI_ATTR VkBool32 VKAPI_CALL OnBinding(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (data == nullptr) {
        return VK_FALSE;
    }
    const VkDeviceAddressBindingCallbackDataEXT* binding = nullptr;
    // The binding details are not in the callback data itself but in a structure chained to it
    // through pNext.
    for (auto* node = static_cast<const VkBaseInStructure*>(data->pNext); node != nullptr; node = node->pNext) {
        if (node->sType == VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT) {
            binding = reinterpret_cast<const VkDeviceAddressBindingCallbackDataEXT*>(node);
            break;
        }
    }
    if (binding == nullptr || binding->size == 0) {
        return VK_FALSE;
    }
    Range range{.size = binding->size,
                .internal = (binding->flags & VK_DEVICE_ADDRESS_BINDING_INTERNAL_OBJECT_BIT_EXT) != 0};
    if (data->objectCount > 0 && data->pObjects != nullptr) {
        range.handle = data->pObjects[0].objectHandle;
        range.type = static_cast<u32>(data->pObjects[0].objectType);
    }

    State& s = GetState();
    std::scoped_lock lock{s.mutex};
    range.serial = ++s.events;
    const u64 base = binding->baseAddress;
    if (binding->bindingType == VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT) {
        range.bound_ms = NowMs();
        s.live.insert_or_assign(base, std::move(range));
        return VK_FALSE;
    }
    // The unbind event carries no bind time, so it comes from the live entry, as do handle and
    // type if the event named no object. Without a live entry, bound_ms stays 0.
    if (const auto it = s.live.find(base); it != s.live.end()) {
        range.bound_ms = it->second.bound_ms;
        if (range.handle == 0 && range.type == 0) {
            range.handle = it->second.handle;
            range.type = it->second.type;
        }
        s.live.erase(it);
    }
    range.freed_ms = NowMs();
    range.freed = true;
    // Copies the name now, while the handle still belongs to this object.
    if (const auto it = s.names.find(range.handle); it != s.names.end()) {
        range.name = it->second;
    }
    s.freed.insert_or_assign(base, std::move(range));
    return VK_FALSE;
}

// Prints everything known about the window of precision bytes either side of address. Labels and
// the describer work even when the messenger was never set up.
void Describe(u64 address, u64 precision) {
    State& s = GetState();
    std::scoped_lock lock{s.mutex};
    if (!s.enabled && s.labels.empty() && !s.describer) {
        return;
    }
    // Clamped so that the subtraction cannot wrap: address 0x1000 with precision 0x2000 gives the
    // window 0..0x3000.
    const u64 lo = precision > address ? 0 : address - precision;
    const u64 hi = address + precision;

    if (s.enabled) {
        bool any_live = false;
        // Starts just past the last base that is not above hi and walks down, looking at no more
        // than 64 ranges.
        auto it = s.live.upper_bound(hi);
        for (int examined = 0; it != s.live.begin() && examined < 64; ++examined) {
            --it;
            if (Matches(it->first, it->second.size, lo, hi)) {
                PrintRange(s, "inside live", it->first, it->second, address);
                any_live = true;
            }
        }
        if (!any_live) {
            std::printf("    no live buffer or image holds it\n");
            auto above = s.live.upper_bound(address);
            if (above != s.live.begin()) {
                const auto below = std::prev(above);
                PrintRange(s, "nearest below", below->first, below->second, address);
            }
            if (above != s.live.end()) {
                PrintRange(s, "nearest above", above->first, above->second, address);
            }
        }

        // The pointers refer into s.freed and stay valid because the lock is held and nothing is
        // inserted meanwhile.
        std::vector<std::pair<u64, const Range*>> freed_matches;
        auto fit = s.freed.upper_bound(hi);
        for (int examined = 0; fit != s.freed.begin() && examined < 4096; ++examined) {
            --fit;
            if (Matches(fit->first, fit->second.size, lo, hi)) {
                freed_matches.emplace_back(fit->first, &fit->second);
            }
        }
        if (freed_matches.empty()) {
            std::printf("    never freed (%zu freed ranges known)\n", s.freed.size());
        } else {
            // Most recently freed first, as several past owners can match; only the first four are
            // printed.
            std::sort(freed_matches.begin(), freed_matches.end(),
                      [](const auto& a, const auto& b) { return a.second->serial > b.second->serial; });
            for (std::size_t i = 0; i < freed_matches.size() && i < 4; ++i) {
                PrintRange(s, "freed", freed_matches[i].first, *freed_matches[i].second, address);
            }
        }
        std::printf("    %zu live GPU address ranges, %llu binds/unbinds so far\n", s.live.size(),
                    static_cast<unsigned long long>(s.events));
    }

    for (const auto& [base, label] : s.labels) {
        if (Matches(base, label.size, lo, hi)) {
            std::printf("    in %s (%#llx..%#llx, %+lld bytes in)\n", label.text.c_str(),
                        static_cast<unsigned long long>(base), static_cast<unsigned long long>(base + label.size),
                        static_cast<long long>(address - base));
        }
    }
    // Runs with the mutex held, so the describer must not call back into functions of this log
    // that lock it, or it deadlocks.
    if (s.describer) {
        const std::string text = s.describer(address);
        if (!text.empty()) {
            std::printf("    %s\n", text.c_str());
        }
    }
}

} // namespace AddressLog

// Names given before Setup succeeds are dropped. Handle 0 is refused because ranges without a
// known object carry it and would all take that name.
void NoteObjectName(u64 handle, std::string_view name) {
    auto& s = AddressLog::GetState();
    std::scoped_lock lock{s.mutex};
    if (handle == 0 || !s.enabled) {
        return;
    }
    s.names.insert_or_assign(handle, std::string{name});
}

// Stored whether or not the log is enabled; a second label at the same address replaces the first.
void NoteRange(u64 address, u64 size, std::string label) {
    auto& s = AddressLog::GetState();
    std::scoped_lock lock{s.mutex};
    s.labels.insert_or_assign(address, AddressLog::Label{size, std::move(label)});
}

void SetDescriber(std::function<std::string(u64)> describer) {
    auto& s = AddressLog::GetState();
    std::scoped_lock lock{s.mutex};
    s.describer = std::move(describer);
}

} // namespace Vulkan::Breadcrumbs
