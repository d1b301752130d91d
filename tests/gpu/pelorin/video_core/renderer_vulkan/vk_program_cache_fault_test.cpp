// Worker lookups whose resource-table walk faults, under the runtime's real fault path: the walk
// is abandoned, the program lock released and nothing repaired, again on every fault; and a table
// page the GPU last wrote (read-protected in precise readback mode) is left to the command thread,
// whose own walk reads it back through the page manager.
#include <sys/mman.h>

#include <mutex>

#include "../../low_page.h"
#include "../../walker_fault_path.h"
#include "../page_manager/fault_double.h"
#include "program_cache_fixture.h"
#include "shim/core/signal_dispatch.h"
#include "video_core/page_manager.h"

namespace PipelineCacheTest {
namespace vk_program_cache_fault_test {

class WorkerFaults : public ProgramCacheFixture {
protected:
    // Installed once per process, before the first case.
    static void SetUpTestSuite() {
        KqTest::WalkerFaultPath{}.SetUp();
    }

    void SetUp() override {
        ProgramCacheFixture::SetUp();
        ASSERT_NE(table.data, nullptr);
        table.data[1] = 0x1234;
        worker_sel.worker = &worker;
        worker_sel.cs_state = &cs_regs;
    }

    void PointAt(VAddr address) {
        stage.user_data[2] = static_cast<u32>(address);
        stage.user_data[3] = static_cast<u32>(address >> 32);
    }

    /// The worker's lookup of `stage` for a fresh draw.
    Vulkan::ProgramLookup WorkerLookup() {
        worker.failed = false;
        worker.stages.clear();
        Bindings binding{};
        return Lookup(stage, binding, &worker_sel);
    }

    bool LockIsFree() {
        std::unique_lock lock{programs.Mutex(), std::try_to_lock};
        return lock.owns_lock();
    }

    KqTest::LowPage table;
    Stage stage{"read_table", 0x7AB1E};
    Vulkan::PrepWorker worker;
    Vulkan::PipelineSelection worker_sel{};
};

/// Where the walker put table dword 1: the flat buffer's last dword.
u32 WalkedWord(const Shader::Info& info) {
    return info.flattened_ud_buf.back();
}

TEST_F(WorkerFaults, AFaultingWalkGivesUpReleasesTheLockAndRecoversEveryTime) {
    PointAt(table.Address());
    Bindings binding{};
    const Vulkan::ProgramLookup compiled = Lookup(stage, binding);
    ASSERT_NE(compiled.info, nullptr);
    ASSERT_NE(compiled.info->srt_info.walker_func, nullptr) << "the program reads a table through its user data";
    EXPECT_EQ(WalkedWord(*compiled.info), 0x1234u);

    void* const unmapped = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped, MAP_FAILED);
    const u64 repairs = Shader::WalkerRepairCount();
    for (int round = 0; round < 3; ++round) {
        PointAt(reinterpret_cast<VAddr>(unmapped));
        const Vulkan::ProgramLookup failed = WorkerLookup();
        EXPECT_TRUE(worker.failed) << round;
        EXPECT_EQ(failed.info, nullptr);
        EXPECT_FALSE(failed.module);
        EXPECT_TRUE(worker.stages.empty());
        EXPECT_EQ(runtime_fault_recover, nullptr) << "disarmed by the jump";
        EXPECT_TRUE(LockIsFree()) << "the shared lock went with the abandoned lookup";

        // The next draw with a readable table is prepared as usual.
        PointAt(table.Address());
        const Vulkan::ProgramLookup found = WorkerLookup();
        EXPECT_FALSE(worker.failed) << round;
        EXPECT_EQ(found.module, compiled.module);
        ASSERT_NE(found.info, nullptr);
        EXPECT_EQ(WalkedWord(*found.info), 0x1234u) << "the walker was not rewritten to read zeros";
    }
    EXPECT_EQ(Shader::WalkerRepairCount(), repairs);
    munmap(unmapped, 4096);
}

TEST_F(WorkerFaults, AGpuWrittenTablePageIsLeftToTheCommandThread) {
    // The GPU wrote the table page last: in precise readback mode the page is read-protected
    // until the command thread reads the GPU's data back.
    KqTest::FaultDouble rasterizer;
    rasterizer.mapped_start = table.Address();
    rasterizer.mapped_end = table.Address() + 4096;
    rasterizer.gpu_thread = std::this_thread::get_id();
    rasterizer.on_read = [&](VAddr, u64) {
        // The readback needs the command thread, which may be waiting for the program lock.
        EXPECT_TRUE(LockIsFree()) << "a readback while the program lock is held";
        table.Protect(PROT_READ | PROT_WRITE);
    };
    VideoCore::PageManager pages{&rasterizer, [](VAddr, u64, Core::MemoryPermission) { return true; }};
    Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
        &VideoCore::PageManager::GuestFaultSignalHandler, 0);

    PointAt(table.Address());
    Bindings binding{};
    const Vulkan::ProgramLookup compiled = Lookup(stage, binding);
    ASSERT_NE(compiled.info, nullptr);

    table.Protect(PROT_NONE);
    EXPECT_EQ(WorkerLookup().info, nullptr);
    EXPECT_TRUE(worker.failed);
    EXPECT_TRUE(rasterizer.Calls().empty()) << "the worker's fault never reached the rasterizer";

    // The command thread resolves the draw itself: its walk faults into the page manager, which
    // has the data read back, and the walk goes on.
    Bindings again{};
    const Vulkan::ProgramLookup resolved = Lookup(stage, again);
    EXPECT_EQ(resolved.module, compiled.module);
    EXPECT_EQ(WalkedWord(*resolved.info), 0x1234u);
    const auto calls = rasterizer.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].write);
    EXPECT_EQ(calls[0].address, table.Address() + 4);
    EXPECT_TRUE(calls[0].assume_locks);
}

} // namespace vk_program_cache_fault_test
} // namespace PipelineCacheTest
