/*
 * Keeps process-wide device-loss diagnostics and prints them once as a report. Init fetches the
 * fault query, starts the address log and maps a host buffer whose words the GPU fills through AMD
 * buffer markers. Begin and End write a per-site count as work starts and finishes, while NoteWork
 * stores each draw or dispatch in a ring and returns the number that WorkBegin and WorkEnd write.
 * After a loss, Report compares started with finished words, looks the unfinished numbers up in
 * the ring, and adds the driver's fault addresses. All recording hangs on the `slots` pointer,
 * which is null while markers are off.
 */
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_address_log.h"
#include "video_core/renderer_vulkan/vk_host_readback.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan::Breadcrumbs {
namespace {

// Two words per site, the started count followed by the finished one: 2 * 16 * 4 = 128 bytes.
constexpr u32 kBufferSize = 2 * SiteCount * sizeof(u32);

// Indexed by site number. A null entry prints as "site", except Work, which has its own section of
// the report.
constexpr const char* kSiteNames[SiteCount] = {
    "submission (scheduler 0)", "submission (scheduler 1)", "submission (scheduler 2)",
    "submission (scheduler 3)", nullptr, nullptr, nullptr, nullptr,
    "Torquen upscaler (motion + FSR + merge)", nullptr, "present blit", nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

// `init_mutex` serialises Init and Shutdown only; the recording functions and Report take no lock
// and rely on the atomics.
struct State {
    vk::Buffer buffer;
    VmaAllocation allocation = nullptr;
    std::atomic<volatile u32*> slots{nullptr};
    std::array<std::atomic<u32>, SiteCount> sequence{};
    std::atomic<u32> work_number{0};
    std::array<Detail::WorkItem, Detail::kRingSize> work_items{};
    std::atomic<PFN_vkGetDeviceFaultInfoEXT> get_fault_info{nullptr};
    VkDevice fault_device = VK_NULL_HANDLE;
    std::atomic<bool> reported{false};
    std::mutex init_mutex;
};

State& GetState() {
    static State state;
    return state;
}

// The GPU itself writes `value` at byte `offset` once earlier commands have passed `stage`, so the
// word shows execution progress and not recording progress.
void WriteMarker(vk::CommandBuffer cmdbuf, vk::PipelineStageFlagBits stage, u32 offset, u32 value) {
    cmdbuf.writeBufferMarkerAMD(stage, GetState().buffer, offset, value);
}

const char* FaultKind(VkDeviceFaultAddressTypeEXT type) {
    static constexpr const char* kNames[] = {"none", "invalid read", "invalid write", "invalid execute",
                                             "shader at (unknown)", "shader at (invalid)", "shader at (fault)"};
    // The Vulkan enum values 0 to 6 index the table directly; a newer value falls through to
    // "other" instead of reading past the end.
    const auto index = static_cast<u32>(type);
    return index < std::size(kNames) ? kNames[index] : "other";
}

// Uses the usual two-call pattern: the first call yields the counts, the second fills arrays of
// that size.
void ReportFault(PFN_vkGetDeviceFaultInfoEXT get_fault_info, VkDevice device) {
    VkDeviceFaultCountsEXT counts{.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
    if (get_fault_info(device, &counts, nullptr) != VK_SUCCESS) {
        std::printf("GPU fault: the driver gave no details\n");
        return;
    }
    std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
    std::vector<VkDeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
    // `pVendorBinaryData` stays null, so the size must be zero for the second call to ask for no
    // binary dump.
    counts.vendorBinarySize = 0;
    VkDeviceFaultInfoEXT info{.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT,
                              .pAddressInfos = addresses.data(),
                              .pVendorInfos = vendors.data()};
    const VkResult result = get_fault_info(device, &counts, &info);
    // VK_INCOMPLETE still delivers the records that fitted, so it counts as a usable answer.
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        std::printf("GPU fault: the driver gave no details (%d)\n", static_cast<int>(result));
        return;
    }
    std::printf("GPU fault: %s\n", info.description[0] != '\0' ? info.description : "(no description)");
    for (u32 i = 0; i < counts.addressInfoCount; ++i) {
        const auto& record = addresses[i];
        std::printf("  %s at GPU address %#llx (+/- %#llx)\n", FaultKind(record.addressType),
                    static_cast<unsigned long long>(record.reportedAddress),
                    static_cast<unsigned long long>(record.addressPrecision));
        // Turns the raw address into what the address log knows about that range, allowing for the
        // reported precision.
        AddressLog::Describe(record.reportedAddress, record.addressPrecision);
    }
    for (u32 i = 0; i < counts.vendorInfoCount; ++i) {
        const auto& record = vendors[i];
        std::printf("  vendor: %s (code %#llx, data %#llx)\n", record.description,
                    static_cast<unsigned long long>(record.vendorFaultCode),
                    static_cast<unsigned long long>(record.vendorFaultData));
    }
}

} // namespace

// May be called repeatedly: the null checks on `get_fault_info` and `slots` keep the first
// device's query and buffer in place.
void Init(const Instance& instance) {
    State& s = GetState();
    std::scoped_lock lock{s.init_mutex};
    const vk::Device device = instance.GetDevice();

    if (instance.IsDeviceFaultSupported() && s.get_fault_info.load() == nullptr) {
        s.fault_device = device;
        const auto fn = reinterpret_cast<PFN_vkGetDeviceFaultInfoEXT>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(device, "vkGetDeviceFaultInfoEXT"));
        if (fn != nullptr) {
            s.get_fault_info = fn;
            std::printf("GPU faults: on (VK_EXT_device_fault); a device loss names the address\n");
        }
    }

    if (instance.IsAddressBindingReportSupported()) {
        AddressLog::Setup(instance.GetInstance());
    }

    const char* markers = std::getenv("KQ_GPU_MARKERS");
    // Markers are on by default; only a value starting with '0' turns them off. The last condition
    // stops a second Init from replacing a live buffer.
    if ((markers != nullptr && markers[0] == '0') || !instance.IsAmdBufferMarkerSupported() ||
        s.slots.load() != nullptr) {
        std::fflush(stdout);
        return;
    }
    HostReadback host;
    // Coherent memory lets Report read the words without an invalidate call, which matters because
    // it runs after the device is lost.
    if (!CreateHostReadback(instance.GetAllocator(), kBufferSize, host,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        std::printf("GPU markers: no host buffer, off\n");
        std::fflush(stdout);
        return;
    }
    s.buffer = host.buffer;
    s.allocation = host.allocation;
    auto* words = static_cast<volatile u32*>(host.mapped);
    // Zero means "never reached", as counts and work numbers start at 1.
    for (u32 i = 0; i < 2 * SiteCount; ++i) {
        words[i] = 0;
    }
    // Published last: a thread that sees a non-null `slots` may record markers at once, so the
    // buffer must be set and cleared by then.
    s.slots = words;
    std::printf("GPU markers: on (VK_AMD_buffer_marker); a device loss reports where the GPU was\n");
    std::fflush(stdout);
}

void Shutdown(const Instance& instance) {
    State& s = GetState();
    std::scoped_lock lock{s.init_mutex};
    AddressLog::Shutdown(instance.GetInstance());
    // Another instance's shutdown leaves the fault query alone, since the function pointer belongs
    // to `fault_device`.
    if (s.fault_device == static_cast<VkDevice>(instance.GetDevice())) {
        s.get_fault_info = nullptr;
        s.fault_device = VK_NULL_HANDLE;
    }
    if (s.allocation != nullptr) {
        // Cleared before the buffer goes, so that later Begin, End and NoteWork calls return
        // early.
        s.slots = nullptr;
        vmaDestroyBuffer(instance.GetAllocator(), s.buffer, s.allocation);
        s.buffer = vk::Buffer{};
        s.allocation = nullptr;
    }
}

void Begin(vk::CommandBuffer cmdbuf, u32 site) {
    State& s = GetState();
    if (site >= SiteCount || s.slots.load(std::memory_order_relaxed) == nullptr) {
        return;
    }
    // The first Begin of a site writes 1. With site 10 the started word lies at byte 80 and the
    // finished word at byte 84.
    const u32 n = s.sequence[site].fetch_add(1, std::memory_order_relaxed) + 1;
    WriteMarker(cmdbuf, vk::PipelineStageFlagBits::eTopOfPipe, 8 * site, n);
}

void End(vk::CommandBuffer cmdbuf, u32 site) {
    State& s = GetState();
    if (site >= SiteCount || s.slots.load(std::memory_order_relaxed) == nullptr) {
        return;
    }
    // Rereads the site's counter instead of taking a number, so an End must be recorded before the
    // next Begin of the same site; otherwise it writes the later count.
    WriteMarker(cmdbuf, vk::PipelineStageFlagBits::eBottomOfPipe, 8 * site + 4,
                s.sequence[site].load(std::memory_order_relaxed));
}

u32 NoteWork(char kind, u64 shader0, u64 shader1, u32 size0, u32 size1) {
    State& s = GetState();
    if (s.slots.load(std::memory_order_relaxed) == nullptr) {
        return 0;
    }
    const u32 n = s.work_number.fetch_add(1, std::memory_order_relaxed) + 1;
    // The slot is the number modulo 8192, so item 8193 replaces item 1.
    Detail::WorkItem& item = s.work_items[n % Detail::kRingSize];
    // Zero marks the slot as being rewritten. The real number is stored last with release order,
    // so a reader that acquires it also sees the fields stored before it.
    item.number.store(0, std::memory_order_relaxed);
    item.kind = kind;
    item.shader0 = shader0;
    item.shader1 = shader1;
    item.size0 = size0;
    item.size1 = size1;
    item.number.store(n, std::memory_order_release);
    return n;
}

// Number 0 is what NoteWork returns with markers off and is ignored. Unlike Begin, the caller
// carries the number, so WorkEnd writes exactly the one that was started.
void WorkBegin(vk::CommandBuffer cmdbuf, u32 number) {
    if (number == 0 || GetState().slots.load(std::memory_order_relaxed) == nullptr) {
        return;
    }
    WriteMarker(cmdbuf, vk::PipelineStageFlagBits::eTopOfPipe, 8 * Work, number);
}

void WorkEnd(vk::CommandBuffer cmdbuf, u32 number) {
    if (number == 0 || GetState().slots.load(std::memory_order_relaxed) == nullptr) {
        return;
    }
    WriteMarker(cmdbuf, vk::PipelineStageFlagBits::eBottomOfPipe, 8 * Work + 4, number);
}

namespace Detail {

// Works only on the passed copies and the ring, without touching the GPU or the global state.
std::string FormatMarkerReport(std::span<const u32, 2 * SiteCount> words, std::span<const u32, SiteCount> sequence,
                               u32 recorded, std::span<const WorkItem, kRingSize> ring) {
    std::string out = "GPU markers at the device loss (started / finished / recorded):\n";
    if (recorded != 0) {
        const u32 started = words[2 * Work];
        const u32 finished = words[2 * Work + 1];
        out += fmt::format("  game draws/dispatches: last started #{}, last finished #{}, recorded #{}\n", started,
                           finished, recorded);
        if (started != finished) {
            out += "  running on the GPU:\n";
            // Lists at most four items and none beyond those started or recorded. With finished 9,
            // started 12 and recorded 20, last is min(12, 13, 20) = 12, so #10 to #12 are listed;
            // with started 30 it stops at #13. If started is below finished, the count is 0.
            const u32 last = std::min({started, finished + 4, recorded});
            const u32 count = finished < last ? last - finished : 0;
            for (u32 k = 1; k <= count; ++k) {
                const u32 n = finished + k;
                const WorkItem& item = ring[n % kRingSize];
                // A different number means that the slot was reused by a later item or is being
                // rewritten, so its fields do not describe #n.
                if (item.number.load(std::memory_order_acquire) != n) {
                    out += fmt::format("    #{} (no longer recorded)\n", n);
                } else if (item.kind == 'c') {
                    out += fmt::format("    #{} dispatch cs {:016x}, {} x {} groups\n", n, item.shader0, item.size0,
                                       item.size1);
                } else {
                    out += fmt::format("    #{} draw vs {:016x} ps {:016x}, {} indices x {} instances{}\n", n,
                                       item.shader0, item.shader1, item.size0, item.size1,
                                       item.kind == 'i' ? " (indirect)" : "");
                }
            }
        }
    }
    for (u32 site = 0; site < SiteCount; ++site) {
        // Work was reported above, and a site whose Begin never ran has nothing to show.
        if (site == Work || sequence[site] == 0) {
            continue;
        }
        const u32 started = words[2 * site];
        const u32 finished = words[2 * site + 1];
        const char* name = kSiteNames[site] != nullptr ? kSiteNames[site] : "site";
        out += fmt::format("  {:<42} {} / {} / {}{}\n", name, started, finished, sequence[site],
                           started != finished ? "  <- running on the GPU" : "");
    }
    return out;
}

} // namespace Detail

void Report() {
    State& s = GetState();
    // The exchange lets exactly one caller through, even when several threads notice the loss
    // together.
    if (s.reported.exchange(true)) {
        return;
    }
    if (volatile u32* slots = s.slots.load()) {
        // Each mapped word is read once into a plain copy, so the comparisons and the printed text
        // use the same values.
        std::array<u32, 2 * SiteCount> words{};
        for (u32 i = 0; i < words.size(); ++i) {
            words[i] = slots[i];
        }
        std::array<u32, SiteCount> sequence{};
        for (u32 i = 0; i < SiteCount; ++i) {
            sequence[i] = s.sequence[i].load();
        }
        const std::string text = Detail::FormatMarkerReport(words, sequence, s.work_number.load(), s.work_items);
        std::fputs(text.c_str(), stdout);
    }
    if (const auto get_fault_info = s.get_fault_info.load()) {
        ReportFault(get_fault_info, s.fault_device);
    }
    std::fflush(stdout);
}

} // namespace Vulkan::Breadcrumbs
