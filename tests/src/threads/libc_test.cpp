// Guest C runtime support in process: exit handlers, static guards, module TLS, the canary and the
// small fixed imports.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exports.h"

namespace libc_test {

using Callback = void (*)(void*);
// Calls the guest C runtime's exports in process and checks their results, the counters and the
// text they print. Exit handlers append to the shared list `ran`, which the tests compare and then
// clear so that the next one starts empty. Counters belong to the process and keep growing, so
// they are read before and after and compared as differences. Cases that end the process run as
// death tests, in a child whose exit status and error text are matched.
const LazyExport<int(Callback)> guest_atexit (KQ_IMPORT("atexit", "q#q"));
const LazyExport<int(Callback, void*, uint64_t)> cxa_atexit (KQ_IMPORT("__cxa_atexit", "q#q"));
const LazyExport<void(uint64_t)> cxa_finalize (KQ_IMPORT("__cxa_finalize", "q#q"));
const LazyExport<int(uint64_t*)> guard_acquire (KQ_IMPORT("__cxa_guard_acquire", "q#q"));
const LazyExport<void(uint64_t*)> guard_release (KQ_IMPORT("__cxa_guard_release", "q#q"));
const LazyExport<void(uint64_t*)> guard_abort (KQ_IMPORT("__cxa_guard_abort", "q#q"));
// The argument of __tls_get_addr: which module's block is meant, and the byte offset into it.
struct TlsIndex {
    uint64_t module, offset;
};
const LazyExport<uint8_t*(const TlsIndex*)> tls_get_addr (KQ_IMPORT("__tls_get_addr", "p#J"));

// Global because the handlers are plain function pointers and can't capture a test's local
// variables.
std::vector<std::string> ran;

void Record(void* name) {
    ran.emplace_back(static_cast<const char*>(name));
}
// Registered through atexit, which takes no argument for its handler; the two texts show whether
// the runtime passed null or something left over.
void AtexitRow(void* argument) {
    ran.emplace_back(argument == nullptr ? "atexit" : "atexit with an argument");
}
// Registers a further handler while a finalize pass is running, for the same module value 0x1000
// that the pass is working on.
void RegistersAnother(void*) {
    ran.emplace_back("registers");
    cxa_atexit(Record, const_cast<char*>("added"), 0x1000);
}

TEST(ExitHandlers, RunNewestFirstOncePerRowAndByModule) {
    const RuntimeLibcCounters before = runtime_libc_counters();
    // A null handler is refused with -1 and adds neither a row nor a count, so the totals below
    // cover just the five accepted registrations: one by atexit and four by __cxa_atexit.
    EXPECT_EQ(guest_atexit(nullptr), -1);
    EXPECT_EQ(cxa_atexit(nullptr, nullptr, 0x1000), -1);
    ASSERT_EQ(guest_atexit(AtexitRow), 0);
    ASSERT_EQ(cxa_atexit(Record, const_cast<char*>("m1 first"), 0x1000), 0);
    ASSERT_EQ(cxa_atexit(Record, const_cast<char*>("m2"), 0x2000), 0);
    ASSERT_EQ(cxa_atexit(Record, const_cast<char*>("m1 second"), 0x1000), 0);
    ASSERT_EQ(cxa_atexit(RegistersAnother, nullptr, 0x1000), 0);
    const RuntimeLibcCounters after = runtime_libc_counters();
    EXPECT_EQ(after.atexit - before.atexit, 1u);
    EXPECT_EQ(after.cxa_atexit - before.cxa_atexit, 4u);
    EXPECT_EQ(after.handlers - before.handlers, 5u);

    // Only rows of 0x1000 run, newest first. RegistersAnother was added last and runs first; the
    // row it adds is then the newest and runs next, within the same pass. "m2" and the atexit row
    // stay in the table.
    cxa_finalize(0x1000);
    EXPECT_EQ(ran, (std::vector<std::string>{"registers", "added", "m1 second", "m1 first"}));
    ran.clear();
    // A row that has run is spent, so a second pass for the same module finds nothing.
    cxa_finalize(0x1000);
    EXPECT_TRUE(ran.empty());
    // Zero stands for no particular module: what is left runs, still newest first, so "m2" comes
    // before the older atexit row.
    runtime_finalize(0);
    EXPECT_EQ(ran, (std::vector<std::string>{"m2", "atexit"}));
    ran.clear();
    runtime_finalize(0);
    EXPECT_TRUE(ran.empty());
}

TEST(ExitHandlers, TheTableGrowsPastItsFirstCapacity) {
    const size_t before = runtime_libc_counters().handlers;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(cxa_atexit(Record, const_cast<char*>("row"), 0x3000), 0);
    }
    EXPECT_EQ(runtime_libc_counters().handlers - before, 1000u);
    cxa_finalize(0x3000);
    // As many runs as registrations: no row was lost or run twice when the table grew.
    EXPECT_EQ(ran.size(), 1000u);
    ran.clear();
}

TEST(StaticGuards, OneThreadInitialisesTheOthersWait) {
    uint64_t guard = 0;
    // 1 tells the caller to initialise and then release or abort. Meanwhile the upper half of the
    // guard is non-zero and bit 0, the mark of a finished initialisation, stays clear.
    ASSERT_EQ(guard_acquire(&guard), 1);
    EXPECT_NE(guard >> 32, 0u);
    EXPECT_EQ(guard & 1, 0u);
    int value = 0;
    std::atomic<bool> waiting{false};
    int acquired = -1, seen = -1;
    std::thread other([&] {
        // Set before the acquire, so the main thread may release the guard before this thread has
        // begun to wait. Both orders must give 0 and show the finished value.
        waiting = true;
        acquired = guard_acquire(&guard);
        seen = value;
    });
    while (!waiting.load()) std::this_thread::yield();
    // A plain int: only the guard's release and acquire make this write visible to the other
    // thread.
    value = 42;
    guard_release(&guard);
    other.join();
    // Exactly 1: the in-progress mark in the upper half is gone as well.
    EXPECT_EQ(guard, 1u);
    EXPECT_EQ(acquired, 0);
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(guard_acquire(&guard), 0);

    // An aborted initialisation frees the guard for another thread.
    uint64_t aborted = 0;
    ASSERT_EQ(guard_acquire(&aborted), 1);
    guard_abort(&aborted);
    EXPECT_EQ(aborted, 0u);
    std::thread retry([&] { acquired = guard_acquire(&aborted); });
    retry.join();
    // After an abort the next caller gets 1, not 0, because the initialisation still has to be
    // done.
    EXPECT_EQ(acquired, 1);
}

TEST(StaticGuardsDeathTest, RecursiveInitialisationStops) {
    EXPECT_EXIT(
        {
            uint64_t guard = 0;
            guard_acquire(&guard);
            guard_acquire(&guard);
        },
        testing::ExitedWithCode(21), "^STOP: recursive/concurrent static initialization is not supported yet\n$");
}

TEST(ModuleTls, EachThreadGetsItsOwnCopyOfTheImage) {
    static const uint8_t image[6] = {1, 2, 3, 4, 5, 6};
    // The image has 6 bytes and the block 16, so bytes 6 to 15 have to read as zero.
    runtime_set_module_tls(3, image, sizeof(image), 16);
    const TlsIndex start{3, 0}, later{3, 8};
    uint8_t* block = tls_get_addr(&start);
    EXPECT_EQ(tls_get_addr(&later), block + 8);
    EXPECT_EQ(std::memcmp(block, image, 6), 0);
    EXPECT_TRUE(std::all_of(block + 6, block + 16, [](uint8_t b) { return b == 0; }));
    // Changes only this thread's copy; the other thread must still find the image's 1 in its first
    // byte.
    block[0] = 99;
    uint8_t* theirs = nullptr;
    uint8_t first = 0;
    std::thread other([&] {
        theirs = tls_get_addr(&start);
        first = theirs[0];
    });
    other.join();
    EXPECT_NE(theirs, block);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(tls_get_addr(&start)[0], 99);
    // Released with the thread's guest identity; a later use starts from the image again.
    runtime_module_tls_release();
    EXPECT_EQ(tls_get_addr(&start)[0], 1);
}

TEST(ModuleTlsDeathTest, UnsupportedModulesAndOffsetsStop) {
    static const uint8_t image[4] = {};
    runtime_set_module_tls(4, image, 4, 32);
    // Offset 32 is the first byte past module 4's 32-byte block. Modules 1 and 9 get no image in
    // these tests, and 16 is an id that runtime_set_module_tls refuses, as checked below.
    const TlsIndex cases[] = {{4, 32}, {1, 0}, {16, 0}, {9, 0}};
    for (const TlsIndex& index : cases) {
        EXPECT_EXIT(tls_get_addr(&index), testing::ExitedWithCode(21), "^STOP: unsupported TLS module/offset\n$")
            << index.module << "," << index.offset;
    }
    EXPECT_EXIT(tls_get_addr(nullptr), testing::ExitedWithCode(21), "unsupported TLS module/offset");
    EXPECT_EXIT(runtime_set_module_tls(16, image, 4, 4), testing::ExitedWithCode(21),
                "^STOP: unsupported TLS module id\n$");
}

TEST(CanaryDeathTest, SeededOnlyWithCapabilityBitZero) {
    // Starting the runtime seeds a process-wide value, so this runs in a child. The canary must be
    // zero after runtime_start(0) and non-zero after runtime_start(1), with a zero low byte; on a
    // little-endian machine that byte comes first in memory and ends a string copy or read there.
    EXPECT_EXIT(
        {
            const auto* canary =
                reinterpret_cast<const uint64_t*>(runtime_libc_resolve(KQ_IMPORT("__stack_chk_guard", "p#J"), true));
            runtime_start(0);
            const bool unseeded = *canary == 0;
            runtime_start(1);
            std::exit(unseeded && *canary != 0 && (*canary & 0xFF) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    const LazyExport<void()> fail (KQ_IMPORT("__stack_chk_fail", "p#J"));
    // A damaged stack has a status of its own, 22, apart from the 21 of the other stops.
    EXPECT_EXIT(fail(), testing::ExitedWithCode(22), "^STOP: guest stack protector detected corruption\n$");
}

TEST(FixedImports, MemoryFunctionsProcessParametersAndTheHeapTable) {
    const LazyExport<void*(void*, int, size_t)> guest_memset (KQ_IMPORT("memset", "q#q"));
    const LazyExport<void*(void*, const void*, size_t)> guest_memcpy (KQ_IMPORT("memcpy", "q#q"));
    const LazyExport<void*(void*, const void*, size_t)> guest_memmove (KQ_IMPORT("memmove", "q#q"));
    const LazyExport<int(const void*, const void*, size_t)> guest_memcmp (KQ_IMPORT("memcmp", "q#q"));
    const LazyExport<size_t(const char*)> guest_strlen (KQ_IMPORT("strlen", "q#q"));
    const size_t before = runtime_libc_counters().memory_calls;
    char buffer[8] = "abcdefg";
    // The buffer goes from "abcdefg" to "xxcdefg", then "xxcdyzg". The last step moves "xxc" one
    // byte up over itself, giving "xxxcyzg"; a plain forward copy would smear the x over the c.
    EXPECT_EQ(guest_memset(buffer, 'x', 2), buffer);
    EXPECT_EQ(guest_memcpy(buffer + 4, "yz", 2), buffer + 4);
    EXPECT_EQ(guest_memmove(buffer + 1, buffer, 3), buffer + 1);
    EXPECT_STREQ(buffer, "xxxcyzg");
    EXPECT_GT(guest_memcmp(buffer, "b", 1), 0);
    EXPECT_EQ(guest_strlen(buffer), 7u);
    // Five functions were called but the counter rises by four, so one of them is not counted.
    EXPECT_EQ(runtime_libc_counters().memory_calls - before, 4u);

    runtime_set_procparam(0x123450);
    EXPECT_EQ(Export<uint64_t()>(KQ_IMPORT("sceKernelGetProcParam", "p#J"))(), 0x123450u);
    // Both calls report on standard output, and the captured text also fixes their order.
    testing::internal::CaptureStdout();
    Export<void(uint64_t)>(KQ_IMPORT("_sceKernelRtldSetApplicationHeapAPI", "p#J"))(0xABC0);
    Export<int()>(KQ_IMPORT("_init_env", "q#q"))();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: application heap API registered\n"
              "Runtime: _init_env returned (verified libc implementation: RET)\n");
    EXPECT_EQ(runtime_application_heap_api(), 0xABC0u);
}

} // namespace libc_test
