// The check and the checked copy behind the libraries' guest pointers: the game's mappings judged
// by their own protection, its modules' segments as the loader registers them, host memory left to
// the kernel, and copies that never fault.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "memory_fixture.h"
#include "probe_fault.h"
#include "runtime.h"
#include "runtime_memory.h"
#include "runtime_memory_internal.h"

namespace guest_copy_test {

// A module's segments as the loader registers them: data (read-write) after read-only constants.
alignas(4096) const uint8_t module_constants[4096] = {'c'};
alignas(4096) uint8_t module_data[2 * 4096];

void RegisterModule() {
    static const bool registered = [] {
        runtime_memory_register_module(reinterpret_cast<uint64_t>(module_constants), sizeof(module_constants), 1);
        runtime_memory_register_module(reinterpret_cast<uint64_t>(module_data), sizeof(module_data), 3);
        return true;
    }();
    (void)registered;
}

using GuestCopy = GuestMemory;

TEST_F(GuestCopy, RangesAreJudgedByTheGamesOwnMemoryAndProtection) {
    RegisterModule();
    const uint64_t rw = MapFlexible(kFixedBase, 2 * kPage, 3);
    const uint64_t ro = MapFlexible(kFixedBase + 2 * kPage, kPage, 1);
    void* reserved = reinterpret_cast<void*>(kFixedBase + 4 * kPage);
    ASSERT_EQ(guest_kernel_reserve_virtual_range(&reserved, 4 * kPage, kMapFixed, 0), 0);
    const uint64_t res = reinterpret_cast<uint64_t>(reserved);
    // The GPU side's limit on a page is not the game's protection.
    ASSERT_EQ(runtime_memory_gpu_protect(rw, kPage, false, false), 1);
    uint8_t on_stack[32];
    const auto stack = reinterpret_cast<uint64_t>(on_stack);
    const auto data = reinterpret_cast<uint64_t>(module_data);
    const auto constants = reinterpret_cast<uint64_t>(module_constants);
    const struct {
        const char* what;
        uint64_t address, size;
        int access, expect;
    } cases[] = {
        {"mapping, read", rw, 2 * kPage, kGuestAccessRead, kGuestRangeGuest},
        {"mapping, write", rw + 5, kPage, kGuestAccessWrite, kGuestRangeGuest},
        {"two mappings, read", rw, 3 * kPage, kGuestAccessRead, kGuestRangeGuest},
        {"two mappings, one read-only, write", rw, 3 * kPage, kGuestAccessWrite, kGuestRangeBad},
        {"read-only mapping, write", ro, 1, kGuestAccessWrite, kGuestRangeBad},
        {"into the gap after a mapping", ro, kPage + 1, kGuestAccessRead, kGuestRangeBad},
        {"gap", kFixedBase + 3 * kPage, 16, kGuestAccessRead, kGuestRangeBad},
        {"reservation", res, 2 * kPage, kGuestAccessRead, kGuestRangeBad},
        {"nearly 2 GiB over a small mapping", rw, 0x7FFFF000, kGuestAccessRead, kGuestRangeBad},
        {"wraps", UINT64_MAX - 4, 16, kGuestAccessRead, kGuestRangeBad},
        {"empty anywhere", 0x10, 0, kGuestAccessWrite, kGuestRangeGuest},
        {"module data, write", data + 100, 4096, kGuestAccessWrite, kGuestRangeGuest},
        {"module constants, read", constants, 4096, kGuestAccessRead, kGuestRangeGuest},
        {"module constants, write", constants, 16, kGuestAccessWrite, kGuestRangeBad},
        {"past the module's data", data + sizeof(module_data) - 8, 16, kGuestAccessWrite, kGuestRangeBad},
        {"a host stack", stack, sizeof(on_stack), kGuestAccessWrite, kGuestRangeHost},
        {"a low address", 0x10, 8, kGuestAccessRead, kGuestRangeHost},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_guest_range(c.address, c.size, c.access), c.expect) << c.what;
    }
    ASSERT_EQ(runtime_memory_gpu_protect(rw, kPage, true, true), 1);
}

TEST_F(GuestCopy, CopiesNeverFaultAndWritesToMappingsAreAnnounced) {
    RegisterModule();
    const uint64_t rw = MapFlexible(kFixedBase, kPage, 3);
    const uint64_t ro = MapFlexible(kFixedBase + kPage, kPage, 1);
    RecordAll();
    notices.clear();
    // A device's copy into a page the GPU side made read-only: through the backing, and the GPU
    // side hears of it.
    ASSERT_EQ(runtime_memory_gpu_protect(rw, kPage, true, false), 1);
    const char text[] = "through the backing";
    ASSERT_EQ(runtime_guest_copy_out(rw + 10, text, sizeof(text), kGuestCopyAsDevice), 1);
    EXPECT_EQ(notices, (std::vector<Notice>{{'i', rw + 10, sizeof(text)}}));
    char back[sizeof(text)] = {};
    ASSERT_EQ(runtime_guest_copy_in(back, rw + 10, sizeof(back), 0), 1);
    EXPECT_STREQ(back, text);
    ASSERT_EQ(runtime_memory_gpu_protect(rw, kPage, true, true), 1);

    // A refused range writes nothing and announces nothing.
    notices.clear();
    EXPECT_EQ(runtime_guest_copy_out(ro, text, sizeof(text), kGuestCopyHostMemory), 0);
    EXPECT_EQ(runtime_guest_copy_out(ro + kPage - 4, text, sizeof(text), kGuestCopyAsDevice), 0);
    EXPECT_NE(std::memcmp(reinterpret_cast<const void*>(ro + kPage - 4), text, 4), 0);
    EXPECT_TRUE(notices.empty());

    // The module's own data, in place.
    ASSERT_EQ(runtime_guest_copy_out(reinterpret_cast<uint64_t>(module_data) + 4096, text, sizeof(text), 0), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(module_data + 4096), text);
    const auto constants = reinterpret_cast<uint64_t>(module_constants);
    EXPECT_EQ(runtime_guest_copy_out(constants, text, 4, kGuestCopyAsDevice), 0);
    EXPECT_EQ(module_constants[0], 'c');
    // A device writes a mapping whatever its protection, never a module's read-only segment.
    ASSERT_EQ(runtime_guest_copy_out(ro, text, sizeof(text), kGuestCopyAsDevice), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(ro), text);

    // Host memory only when asked for, and then through the kernel: an unmapped page is a refusal.
    char host[8] = "host";
    char got[8] = {};
    EXPECT_EQ(runtime_guest_copy_in(got, reinterpret_cast<uint64_t>(host), sizeof(host), 0), 0);
    ASSERT_EQ(runtime_guest_copy_in(got, reinterpret_cast<uint64_t>(host), sizeof(host), kGuestCopyHostMemory), 1);
    EXPECT_STREQ(got, "host");
    const long page = sysconf(_SC_PAGESIZE);
    void* gone = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    ASSERT_EQ(munmap(gone, static_cast<size_t>(page)), 0);
    EXPECT_EQ(runtime_guest_copy_in(got, reinterpret_cast<uint64_t>(gone), sizeof(got), kGuestCopyHostMemory), 0);
    EXPECT_EQ(runtime_guest_copy_out(reinterpret_cast<uint64_t>(gone), got, 8, kGuestCopyHostMemory), 0);
    EXPECT_EQ(runtime_guest_copy_in(got, 0x10, sizeof(got), kGuestCopyHostMemory), 0);
}

// The GPU side as the fault path sees it: a fault on a host page it protected is served by giving
// the page back; the pages served are recorded in order. With `decline` set it claims nothing, as
// for a range unmapped meanwhile.
constexpr uint64_t kHostPage = 4096;
std::atomic<uint64_t> served_pages[16];
std::atomic<int> served_count{0};
std::atomic<bool> decline{false};

int ServeByUnprotecting(void*, uint64_t address) {
    if (decline.load()) {
        return 0;
    }
    const uint64_t page = address & ~(kHostPage - 1);
    const int n = served_count.fetch_add(1);
    if (n < 16) {
        served_pages[n].store(page);
    }
    return mprotect(reinterpret_cast<void*>(page), kHostPage, PROT_READ | PROT_WRITE) == 0 ? 1 : 0;
}

std::vector<uint64_t> TakeServed() {
    std::vector<uint64_t> pages;
    for (int i = 0, n = std::min(served_count.exchange(0), 16); i < n; ++i) {
        pages.push_back(served_pages[i].load());
    }
    return pages;
}

TEST_F(GuestCopy, TouchServesEveryTrackedHostPageAndRefusesWhatTheCopiesRefuse) {
    runtime_install_fault_handlers();
    FaultGpuHooks hooks;
    hooks.handle_fault = ServeByUnprotecting;
    runtime_fault_set_gpu_hooks(hooks);
    runtime_gpu_enabled = true;
    const uint64_t rw = MapFlexible(kFixedBase, 2 * kPage, 3);
    const uint64_t ro = MapFlexible(kFixedBase + 2 * kPage, kPage, 1);
    auto* bytes = reinterpret_cast<uint8_t*>(rw);
    for (uint64_t i = 0; i < 2 * kPage; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    const auto page = [&](uint64_t i) { return rw + i * kHostPage; };
    const auto protect = [&] {
        // Host pages 1 to 5 written by the GPU (mode 1), page 6 also read-protected (mode 2).
        ASSERT_EQ(runtime_memory_gpu_protect(page(1), 5 * kHostPage, true, false), 1);
        ASSERT_EQ(runtime_memory_gpu_protect(page(6), kHostPage, false, false), 1);
    };
    protect();
    // A write touch from inside page 1 to inside page 6 serves each of them once, changing nothing.
    ASSERT_EQ(runtime_guest_touch(reinterpret_cast<void*>(page(1) + 100), 5 * kHostPage, kGuestAccessWrite), 1);
    EXPECT_EQ(TakeServed(), (std::vector<uint64_t>{page(1), page(2), page(3), page(4), page(5), page(6)}));
    for (uint64_t i = 0; i < 2 * kPage; ++i) {
        ASSERT_EQ(bytes[i], static_cast<uint8_t>(i * 7)) << i;
    }
    // A read touch needs only the page that refuses reads.
    protect();
    ASSERT_EQ(runtime_guest_touch(reinterpret_cast<void*>(page(1)), 6 * kHostPage, kGuestAccessRead), 1);
    EXPECT_EQ(TakeServed(), (std::vector<uint64_t>{page(6)}));

    // Refused as the checked copies refuse, touching nothing: a read-only mapping for writing, a
    // range into the gap after a mapping, a wrap.
    protect();
    EXPECT_EQ(runtime_guest_touch(reinterpret_cast<void*>(ro), 16, kGuestAccessWrite), 0);
    EXPECT_EQ(runtime_guest_touch(reinterpret_cast<void*>(page(1)), 3 * kPage, kGuestAccessRead), 0);
    EXPECT_EQ(runtime_guest_touch(reinterpret_cast<void*>(UINT64_MAX - 4), 16, kGuestAccessRead), 0);
    EXPECT_TRUE(TakeServed().empty());
    // Host memory needs nothing: a host page without access is not touched, and nor is an empty range.
    void* host = mmap(nullptr, kHostPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(host, MAP_FAILED);
    EXPECT_EQ(runtime_guest_touch(host, kHostPage, kGuestAccessWrite), 1);
    EXPECT_EQ(runtime_guest_touch(reinterpret_cast<void*>(ro), 0, kGuestAccessWrite), 1);
    munmap(host, kHostPage);
    // A fault the GPU side does not claim (the range went away meanwhile) is a refusal, not a crash.
    decline = true;
    EXPECT_EQ(runtime_guest_touch(reinterpret_cast<void*>(page(2)), 8, kGuestAccessWrite), 0);
    decline = false;
    EXPECT_TRUE(TakeServed().empty());

    // The checked copies on the game's behalf touch first: a copy into a GPU-written page takes it
    // back before writing, a device copy does not.
    const char text[] = "ready";
    ASSERT_EQ(runtime_guest_copy_out(page(3) + 8, text, sizeof(text), 0), 1);
    EXPECT_EQ(TakeServed(), (std::vector<uint64_t>{page(3)}));
    ASSERT_EQ(runtime_guest_copy_out(page(4) + 8, text, sizeof(text), kGuestCopyAsDevice), 1);
    char back[sizeof(text)] = {};
    ASSERT_EQ(runtime_guest_copy_in(back, page(6) + 8, sizeof(back), 0), 1);
    EXPECT_EQ(TakeServed(), (std::vector<uint64_t>{page(6)}));
    EXPECT_STREQ(reinterpret_cast<const char*>(page(4) + 8), text);

    runtime_gpu_enabled = false;
    runtime_fault_set_gpu_hooks({});
    ASSERT_EQ(runtime_memory_gpu_protect(rw, 2 * kPage, true, true), 1);
}

// A host call handed game memory: touched first, and made once more after the kernel's EFAULT
// when the GPU side took a page back between the touch and the call (here the call itself takes it
// back, as often as the case says). The host's write reads the game's bytes into a pipe.
TEST_F(GuestCopy, AHostCallOverGameMemoryIsMadeOnceMoreAfterAnEfaultAndNeverOverARefusedRange) {
    ServedGpuFaults gpu;
    const uint64_t rw = MapFlexible(kFixedBase, kPage, 3);
    auto* bytes = reinterpret_cast<uint8_t*>(rw);
    for (uint64_t i = 0; i < kPage; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 5 + 1);
    }
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    constexpr size_t kLength = 3000;
    const uint8_t* const from = bytes + kHostPage - 1000; // across a host page boundary
    const struct {
        int retakes;     // calls that find the page taken back
        int calls;       // host calls made
        bool delivered;  // the bytes went to the host
    } cases[] = {{0, 1, true}, {1, 2, true}, {2, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.retakes << " taken back");
        ASSERT_EQ(runtime_memory_gpu_protect(rw, kPage, false, false), 1);
        int calls = 0;
        ssize_t n = -1;
        int error = 0;
        const bool ran = runtime_guest_host_call(from, kLength, kGuestAccessRead, [&] {
            if (++calls <= c.retakes) {
                EXPECT_EQ(runtime_memory_gpu_protect(rw, kPage, false, false), 1);
            }
            n = write(pipe_ends[1], from, kLength);
            error = n < 0 ? errno : 0;
            return error == EFAULT;
        });
        EXPECT_TRUE(ran);
        EXPECT_EQ(calls, c.calls);
        if (c.delivered) {
            ASSERT_EQ(n, static_cast<ssize_t>(kLength));
            std::vector<uint8_t> got(kLength);
            ASSERT_EQ(read(pipe_ends[0], got.data(), got.size()), static_cast<ssize_t>(kLength));
            EXPECT_EQ(std::memcmp(got.data(), from, kLength), 0);
        } else {
            EXPECT_EQ(error, EFAULT);
        }
        EXPECT_EQ(gpu.Take(), 2 * c.calls) << "each touch serves the two host pages";
    }
    // A range the game cannot read is refused before any call.
    int calls = 0;
    EXPECT_FALSE(runtime_guest_host_call(bytes + kPage - 8, 16, kGuestAccessRead, [&] { return ++calls, false; }));
    EXPECT_EQ(calls, 0);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    ASSERT_EQ(runtime_memory_gpu_protect(rw, kPage, true, true), 1);
}

TEST(GuestCopyDeathTest, TouchUnderTheMemoryLockStops) {
    KQ_SKIP_UNDER_TSAN("a death test forks the process");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char local[16];
    EXPECT_EXIT(
        {
            guest_memory::read_lock();
            runtime_guest_touch(local, sizeof(local), kGuestAccessWrite);
        },
        testing::ExitedWithCode(21), "STOP: guest memory touched under the memory lock");
}

} // namespace guest_copy_test
