// The HTTP library's guest copies over the runtime's checked copy: texts that end where a module
// segment ends inside a page, pages the GPU side protects (served by its fault path first), and
// ranges the runtime refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>

#include "core/libraries/network/guest_copy.h"
#include "probe_fault.h"
#include "runtime.h"
#include "runtime_gpu_services.h"
#include "src/memory/memory_fixture.h"

namespace {

using namespace Libraries;

constexpr std::uint64_t kHostPage = 4096;

// A module image as the loader registers it: constants that end 100 bytes into the first page
// (the rest of that page belongs to no segment), a readable page, then an execute-only page.
alignas(kHostPage) char image[3 * kHostPage];

void RegisterImage() {
    static const bool registered = [] {
        const auto base = reinterpret_cast<std::uint64_t>(image);
        runtime_memory_register_module(base, 100, 1);
        runtime_memory_register_module(base + kHostPage, kHostPage, 1);
        runtime_memory_register_module(base + 2 * kHostPage, kHostPage, 4);
        return true;
    }();
    (void)registered;
}

using GuestText = GuestMemory;

TEST_F(GuestText, TextEndingAtTheEndOfAModuleSegmentIsRead) {
    RegisterImage();
    std::memcpy(image + 94, "agent", 6); // the terminator is the segment's last byte
    // The runtime refuses the rest of the page as a whole: it runs past the segment.
    char page[kHostPage];
    ASSERT_EQ(runtime_guest_copy_in(page, reinterpret_cast<std::uint64_t>(image + 94), kHostPage - 94,
                                    kGuestCopyHostMemory),
              0);
    EXPECT_EQ(GuestCopy::GuestStringLength(image + 94, 4096), 5u);
    EXPECT_EQ(GuestCopy::ReadGuestString(image + 94, 4096), "agent");
    EXPECT_EQ(GuestCopy::GuestStringLength(image + 99, 4096), 0u);
    // Longer than the bound: refused, whatever follows.
    EXPECT_FALSE(GuestCopy::GuestStringLength(image + 94, 4).has_value());
}

TEST_F(GuestText, TextRunningIntoARefusedRangeFails) {
    RegisterImage();
    char* const readable_end = image + 2 * kHostPage;
    std::memset(readable_end, 0, kHostPage); // zero bytes past the end: only the runtime stops the read
    std::memcpy(readable_end - 5, "tail", 5);
    EXPECT_EQ(GuestCopy::ReadGuestString(readable_end - 5, 4096), "tail");
    std::memcpy(readable_end - 4, "tail", 4); // its terminator would be in the execute-only page
    EXPECT_FALSE(GuestCopy::GuestStringLength(readable_end - 4, 4096).has_value());
    EXPECT_FALSE(GuestCopy::ReadGuestString(readable_end - 4, 4096).has_value());
    EXPECT_FALSE(GuestCopy::IsReadable(readable_end - 4, 8));

    // A mapping followed by a gap in the guest range.
    const std::uint64_t rw = MapFlexible(kFixedBase, kPage, 3);
    char* const mapping_end = reinterpret_cast<char*>(rw + kPage);
    std::memcpy(mapping_end - 6, "agent", 6);
    EXPECT_EQ(GuestCopy::ReadGuestString(mapping_end - 6, 1 << 20), "agent");
    std::memcpy(mapping_end - 5, "agent", 5);
    EXPECT_FALSE(GuestCopy::GuestStringLength(mapping_end - 5, 1 << 20).has_value());

    // Pointers no memory stands behind.
    const char* const bad = reinterpret_cast<const char*>(std::uintptr_t{0x10});
    char got[8] = {};
    EXPECT_FALSE(GuestCopy::GuestStringLength(bad, 4096).has_value());
    EXPECT_FALSE(GuestCopy::CopyFromGuest(got, bad, sizeof(got)));
    EXPECT_FALSE(GuestCopy::CopyToGuest(const_cast<char*>(bad), got, sizeof(got)));
    EXPECT_FALSE(GuestCopy::IsReadable(bad, 1));
    EXPECT_FALSE(GuestCopy::GuestStringLength(reinterpret_cast<const char*>(kFixedBase + 3 * kPage), 16).has_value());
}

// The GPU side as the fault path sees it: a fault on a page it protected is served by giving the
// page back.
std::atomic<int> served{0};

int ServeByUnprotecting(void*, std::uint64_t address) {
    served.fetch_add(1);
    return ::mprotect(reinterpret_cast<void*>(address & ~(kHostPage - 1)), kHostPage, PROT_READ | PROT_WRITE) == 0
               ? 1
               : 0;
}

TEST_F(GuestText, PagesTheGpuSideProtectsAreServedBeforeTheyAreReadAndWritten) {
    runtime_install_fault_handlers();
    FaultGpuHooks hooks;
    hooks.handle_fault = ServeByUnprotecting;
    runtime_fault_set_gpu_hooks(hooks);
    runtime_gpu_enabled = true;
    const std::uint64_t rw = MapFlexible(kFixedBase, kPage, 3);
    char* const text = reinterpret_cast<char*>(rw + 100);
    std::memcpy(text, "behind a guard", 15);
    ASSERT_EQ(runtime_memory_gpu_protect(rw, kPage, false, false), 1);
    EXPECT_EQ(GuestCopy::ReadGuestString(text, 4096), "behind a guard");
    EXPECT_EQ(served.exchange(0), 1); // the read's touch
    ASSERT_EQ(runtime_memory_gpu_protect(rw, kPage, true, false), 1);
    const char update[] = "written";
    EXPECT_TRUE(GuestCopy::CopyToGuest(text, update, sizeof(update)));
    EXPECT_EQ(served.exchange(0), 1); // the write's touch
    EXPECT_EQ(GuestCopy::ReadGuestString(text, 4096), "written");
    runtime_gpu_enabled = false;
    runtime_fault_set_gpu_hooks({});
    ASSERT_EQ(runtime_memory_gpu_protect(rw, kPage, true, true), 1);

    // The game's own protection holds: a read-only mapping and read-only constants are not written.
    const std::uint64_t ro = MapFlexible(kFixedBase + kPage, kPage, 1);
    EXPECT_FALSE(GuestCopy::CopyToGuest(reinterpret_cast<void*>(ro), update, sizeof(update)));
    EXPECT_EQ(*reinterpret_cast<const char*>(ro), '\0');
    RegisterImage();
    EXPECT_FALSE(GuestCopy::CopyToGuest(image + 10, update, sizeof(update)));

    // Host memory (a stack) is the kernel's to check.
    char on_stack[] = "on the stack";
    EXPECT_EQ(GuestCopy::ReadGuestString(on_stack, 4096), "on the stack");
    EXPECT_TRUE(GuestCopy::CopyToGuest(on_stack, update, sizeof(update)));
    EXPECT_STREQ(on_stack, "written");
}

} // namespace
