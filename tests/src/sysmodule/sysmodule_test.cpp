// The system-module library through its three full import names: reference counts per module id,
// their codes, the load notice, the overflow stop and counts that many threads change at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime_content.h"
#include "sanitizer.h"

namespace sysmodule_test {

constexpr uint32_t kInvalidId = 0x805A1000u;
constexpr uint32_t kNotLoaded = 0x805A1001u;

using ModuleCall = int32_t(uint16_t);

ModuleCall* Export(const char* import_name) {
    return reinterpret_cast<ModuleCall*>(runtime_content_resolve(import_name));
}

struct Calls {
    ModuleCall* load = Export("g8cM39EUZ6o#M#N");
    ModuleCall* loaded = Export("fMP5NHUOaMk#M#N");
    ModuleCall* unload = Export("eR2bZFAAU0Q#M#N");
};

TEST(SystemModules, OnlyTheThreeFullImportNamesResolve) {
    const Calls calls;
    EXPECT_EQ(calls.load, &guest_sysmodule_load);
    EXPECT_EQ(calls.loaded, &guest_sysmodule_is_loaded);
    EXPECT_EQ(calls.unload, &guest_sysmodule_unload);
    for (const char* other : {"g8cM39EUZ6o#A#B", "g8cM39EUZ6o", "fMP5NHUOaMk#M#O", "sceSysmoduleLoadModule", ""}) {
        EXPECT_EQ(runtime_content_resolve(other), 0u) << other;
    }
}

TEST(SystemModules, LoadsAndUnloadsAreCounted) {
    const Calls calls;
    runtime_content_set_refs_for_test(0x95, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(calls.load(0x95), 0);
    EXPECT_EQ(calls.load(0x95), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: system module 0x95 loaded (host implementation)\n"
                                                      "Runtime: system module 0x95 loaded (host implementation)\n");
    EXPECT_EQ(calls.unload(0x95), 0);
    EXPECT_EQ(calls.loaded(0x95), 0);
    EXPECT_EQ(calls.unload(0x95), 0);
    EXPECT_EQ(static_cast<uint32_t>(calls.loaded(0x95)), kNotLoaded);
    EXPECT_EQ(static_cast<uint32_t>(calls.unload(0x95)), kNotLoaded);
    EXPECT_EQ(static_cast<uint32_t>(calls.loaded(0x96)), kNotLoaded);
    for (ModuleCall* call : {calls.load, calls.loaded, calls.unload}) {
        EXPECT_EQ(static_cast<uint32_t>(call(0)), kInvalidId);
    }

    testing::internal::CaptureStdout();
    runtime_content_report();
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.rfind("Runtime: system module loads=", 0), 0u) << report;
}

TEST(SystemModules, AnOverflowingCountStopsTheProcess) {
    KQ_SKIP_UNDER_TSAN("a death test forks the process");
    const Calls calls;
    runtime_content_set_refs_for_test(0x80, UINT32_MAX - 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(calls.load(0x80), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EXIT(calls.load(0x80), testing::ExitedWithCode(21), "STOP: module reference overflow\n");
    runtime_content_set_refs_for_test(0x80, 0);
}

// Counts that were plain increments lost updates under contention, so a module the game still held
// answered "not loaded". Each thread holds the module while it loads and unloads it again: every
// unload finds a reference, and the count ends where it began.
TEST(SystemModules, CountsChangedByManyThreadsAreNeverLost) {
    const Calls calls;
    runtime_content_set_refs_for_test(0x44, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(calls.load(0x44), 0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (calls.load(0x44) != 0 || calls.loaded(0x44) != 0 || calls.unload(0x44) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(calls.unload(0x44), 0);
    EXPECT_EQ(static_cast<uint32_t>(calls.loaded(0x44)), kNotLoaded);
}

} // namespace sysmodule_test
