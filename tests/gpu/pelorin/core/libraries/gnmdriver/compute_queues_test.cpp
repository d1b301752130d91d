/*
 * Maps compute rings, rings their doorbells and unmaps them through the library's exported
 * functions, then checks the outcome by returned ids, error codes and the guest memory reads that
 * the fixture records. A doorbell carries the new write offset in dwords, and the reads show which
 * stretch of the ring was submitted for it. Most tests run queued work by hand with RunGpu; the
 * last fixture uses a live GPU thread to show that unmapping blocks until the ring's work is done.
 */
#include <chrono>
#include <future>
#include <thread>

#include "driver_fixture.h"
#include "gpu/pelorin/video_core/amdgpu/pm4_builder.h"

namespace GnmDriverTest {
namespace compute_queues_test {

using namespace std::chrono_literals;
using Read = RecordingMemory::Copy;

// Returns the new queue's id, counted from 1, or an error code that is negative as an int. The
// exports are looked up by their encoded names, so the signature given here has to match the
// function's own.
int Map(u32 pipe, u32 queue, VAddr base, u32 size_dw, u32* read_ptr) {
    return Export<int(u32, u32, VAddr, u32, u32*)>("29oKvKXzEZo")(pipe, queue, base, size_dw, read_ptr);
}
int MapWithPriority(u32 pipe, u32 queue, VAddr base, u32 size_dw, u32* read_ptr) {
    return Export<int(u32, u32, VAddr, u32, u32*, u32)>("A+uGq+3KFtQ")(pipe, queue, base, size_dw, read_ptr, 3);
}
int Unmap(u32 vqid) {
    return Export<int(u32)>("ArSg-TGinhk")(vqid);
}
void DingDong(u32 vqid, u32 offset_dw) {
    Export<void(u32, u32)>("bX5IbRvECXk")(vqid, offset_dw);
}
void DingDongForWorkload(u32 vqid, u32 offset_dw) {
    Export<void(u32, u32, u64)>("byXlqupd8cE")(vqid, offset_dw, 7);
}

/// A ring of type-2 fillers, aligned as the GPU wants it.
struct Ring {
    // The 64 spare dwords are 256 bytes, enough for base() to round up by as much as 255 bytes and
    // still leave the requested size. If the storage starts at an address ending in 0x10, the base
    // moves on by 0xF0 bytes, or 60 dwords.
    explicit Ring(u32 dwords) : words(dwords + 64, 0x80000000u) {}
    u32* base() { return reinterpret_cast<u32*>((reinterpret_cast<uintptr_t>(words.data()) + 255) & ~uintptr_t{255}); }
    VAddr address() { return reinterpret_cast<VAddr>(base()); }
    std::vector<u32> words;
    // Starts as a marker, so a test can tell a successful mapping, which stores 0 here, from a
    // refused one.
    alignas(4) u32 read_ptr = 0xDEAD;
};

class ComputeQueues : public DriverFixture {
protected:
    explicit ComputeQueues(bool gpu_thread = false) : DriverFixture(gpu_thread) {}
    ~ComputeQueues() override {
        // Ids are one above their slot index, so 1 to 56 cover slots 0 to 55. Only slots still in
        // use are unmapped, which lets a test leave its rings mapped when it ends.
        for (u32 id = 1; id <= 56; ++id) {
            if (gpu->AscQueues().is_stored(Common::SlotId{id - 1})) {
                Unmap(id);
            }
        }
    }
};

TEST_F(ComputeQueues, MappingChecksItsArgumentsInOrder) {
    Ring ring{1024};
    const VAddr base = ring.address();
    u32* const rp = &ring.read_ptr;
    u32* const misaligned_rp = reinterpret_cast<u32*>(reinterpret_cast<uintptr_t>(rp) + 2);
    struct Case {
        u32 pipe, queue;
        VAddr base;
        u32 size;
        u32* read_ptr;
        u32 code;
    };
    // The first three rows each mend the fault reported by the row before and keep the later ones,
    // which pins the order pipe, queue, base. The remaining rows have a single fault each: a size
    // of 0 or 3, then a read pointer that is misaligned or null.
    const Case cases[] = {
        {7, 8, base + 0x80, 3, misaligned_rp, 0x80D17000},
        {6, 8, base + 0x80, 3, misaligned_rp, 0x80D17001},
        {6, 7, base + 0x80, 3, misaligned_rp, 0x80D17003},
        {6, 7, base, 0, rp, 0x80D17002},
        {6, 7, base, 3, rp, 0x80D17002},
        {6, 7, base, 1024, misaligned_rp, 0x80D17004},
        {6, 7, base, 1024, nullptr, 0x80D17004},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<u32>(Map(c.pipe, c.queue, c.base, c.size, c.read_ptr)), c.code) << std::hex << c.code;
    }
    EXPECT_EQ(ring.read_ptr, 0xDEADu) << "a refused mapping changes nothing";
    EXPECT_EQ(gpu->AscQueues().Size(), 0u);
}

TEST_F(ComputeQueues, IdsStartAtOneAndAFreedIdIsReused) {
    Ring a{1024}, b{256}, c{64};
    EXPECT_EQ(Map(6, 7, a.address(), 1024, &a.read_ptr), 1);
    EXPECT_EQ(a.read_ptr, 0u);
    EXPECT_EQ(MapWithPriority(6, 7, b.address(), 256, &b.read_ptr), 2) << "same pipe and queue: another id";
    EXPECT_EQ(Unmap(1), 0);
    // Id 2 is still taken, so the new ring gets the freed id 1, and slot 0 must describe the new
    // ring rather than the old one.
    EXPECT_EQ(Map(0, 0, c.address(), 64, &c.read_ptr), 1);
    EXPECT_EQ(gpu->AscQueues()[Common::SlotId{0}].map_addr, c.address());
    EXPECT_EQ(gpu->AscQueues()[Common::SlotId{0}].pipe_id, 0u);
}

TEST_F(ComputeQueues, TheDoorbellSubmitsEachNewStretchAndSplitsAtTheRingEnd) {
    Ring ring{1024};
    const int id = Map(2, 0, ring.address(), 1024, &ring.read_ptr);
    ASSERT_EQ(id, 1);
    u32* const base = ring.base();
    // Each doorbell submits from the previous offset to the new one: 0 to 100 gives 100 dwords,
    // 100 to 1000 gives 900. An offset below the previous one means the ring wrapped, so 1000 to
    // 20 becomes 24 dwords up to the end and 20 from the base.
    DingDong(id, 100);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{{base, 100}}));
    DingDongForWorkload(id, 1000);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{{base + 100, 900}}));
    DingDong(id, 1000);
    EXPECT_TRUE(memory.Take().empty()) << "nothing new";
    DingDong(id, 20);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{{base + 1000, 24}, {base, 20}}));
    // Wrapping to offset 0 yields just the 1004 dwords from 20 to the end, with no empty second
    // read.
    DingDong(id, 0);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{{base + 20, 1004}}));
    RunGpu();
}

TEST_F(ComputeQueues, DoorbellsAndUnmappingOfRingsThatAreNotMappedDoNothing) {
    Ring ring{64};
    ASSERT_EQ(Map(1, 1, ring.address(), 64, &ring.read_ptr), 1);
    testing::internal::CaptureStderr();
    DingDong(0, 8);
    DingDong(57, 8);
    // Id 5 is rung twice to show that the second doorbell adds no log line. The searches below
    // include the comma so that "queue 5," cannot match queue 57.
    DingDong(5, 8);
    DingDong(5, 9);
    DingDong(1, 65); // past the ring's end
    EXPECT_EQ(Unmap(5), 0);
    EXPECT_EQ(Unmap(1000), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(memory.Take().empty());
    EXPECT_NE(log.find("past its ring of 64"), std::string::npos) << log;
    // Logged once per id, however many arrive.
    for (const char* id : {"queue 5,", "queue 57,"}) {
        const auto first = log.find(id);
        EXPECT_NE(first, std::string::npos) << id << log;
        EXPECT_EQ(log.find(id, first + 1), std::string::npos) << id << log;
    }
    DingDong(1, 8);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{{ring.base(), 8}})) << "the mapped ring still works";
    RunGpu();
}

class ComputeQueuesOnGpuThread : public ComputeQueues {
protected:
    ComputeQueuesOnGpuThread() : ComputeQueues(true) {}
};

TEST_F(ComputeQueuesOnGpuThread, RingsMapAndUnmapWhileAnotherRingRunsAndUnmappingWaitsForItsWork) {
    Ring blocked{256};
    alignas(8) static u32 gate = 0;
    // The gate is static, so it is closed again here in case the test is repeated in one process.
    __atomic_store_n(&gate, 0, __ATOMIC_RELEASE);
    AmdGpu::TestSupport::Pm4Builder wait;
    wait.WaitRegMem(reinterpret_cast<VAddr>(&gate), 3, 1); // waits until the gate reads 1
    std::copy(wait.Span().begin(), wait.Span().end(), blocked.base());
    const int blocked_id = Map(0, 0, blocked.address(), 256, &blocked.read_ptr);
    ASSERT_EQ(blocked_id, 1);
    DingDong(blocked_id, static_cast<u32>(wait.Span().size()));

    // While the GPU thread keeps polling the first ring, others come and go.
    std::vector<std::future<void>> mappers;
    for (u32 t = 0; t < 3; ++t) {
        mappers.push_back(std::async(std::launch::async, [&] {
            for (u32 round = 0; round < 20; ++round) {
                // The ring lives for one round only, so Unmap must not return while the GPU thread
                // can still read it. All three threads use the same pipe and queue, and their ids
                // exceed 1 because the blocked ring holds that one.
                Ring ring{64};
                const int id = Map(1, 0, ring.address(), 64, &ring.read_ptr);
                ASSERT_GT(id, 1);
                DingDong(id, 16);
                EXPECT_EQ(Unmap(id), 0); // waits for that ring's work
            }
        }));
    }
    for (auto& m : mappers) {
        ASSERT_EQ(m.wait_for(120s), std::future_status::ready);
        m.get();
    }

    // Runs on its own thread because the call cannot return until the gate opens. The short wait
    // must time out; opening the gate then lets the ring finish and the call complete.
    auto unmapping = std::async(std::launch::async, [&] { return Unmap(blocked_id); });
    EXPECT_EQ(unmapping.wait_for(50ms), std::future_status::timeout) << "unmapped while its work was queued";
    __atomic_store_n(&gate, 1, __ATOMIC_RELEASE);
    ASSERT_EQ(unmapping.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(unmapping.get(), 0);
    // Getting id 1 again shows that the blocked ring's slot was really released.
    Ring again{64};
    EXPECT_EQ(Map(0, 0, again.address(), 64, &again.read_ptr), 1);
}

} // namespace compute_queues_test
} // namespace GnmDriverTest
