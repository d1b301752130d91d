/*
 * Runs PM4 streams through compute rings and checks what the interpreter does with them. A test
 * copies dwords into a ring in guest memory, rings the doorbell with SubmitAsc, then calls
 * Continue, which returns false while work is still pending. Results are read back from the ring's
 * read pointer, the scratch words, the rasterizer's recorded calls and the memory's notes of
 * writes. A read pointer advances from the value it holds, so a test that starts a batch at
 * another offset sets the pointer to match first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/platform/platform.h"
#include "liverpool_fixture.h"
#include "video_core/amdgpu/register_packets.h"

namespace AmdGpu {
namespace compute_test {

using TestSupport::LowArena;
using TestSupport::Pm4Builder;
using Op = PM4ItOpcode;

// Maps one small ring at slot 0. Doorbells count from one, so SubmitAsc(1, ...) addresses slot 0
// and a second ring, inserted at index 1, is rung as 2.
class ComputeQueue : public TestSupport::LiverpoolFixture {
protected:
    static constexpr u32 RingDwords = 64;

    ComputeQueue() {
        ring = reinterpret_cast<u32*>(arena.base + 4096);
        // The read pointer takes the last scratch word used here; tests that map another ring put
        // its pointer in word 61 or 62 and keep their own data in the lower words.
        read_ptr = reinterpret_cast<u32*>(&scratch[63]);
        AscQueueInfo info{};
        info.map_addr = reinterpret_cast<VAddr>(ring);
        info.read_addr = read_ptr;
        info.ring_size_dw = RingDwords;
        // ReleaseMem raises the interrupt of this pipe, which is why its test listens for
        // Compute3RelMem.
        info.pipe_id = 3;
        EXPECT_EQ(gpu->AscQueues().insert(info).index, 0u);
    }
    /// Writes `words` into the ring at `offset` and rings the doorbell for them, as the GPU driver
    /// does: one submission per contiguous stretch.
    void Ring(u32 offset, std::span<const u32> words) {
        // The copy does not wrap: offset plus the number of words must stay within the ring, and a
        // stretch that crosses the end takes two calls.
        std::copy(words.begin(), words.end(), ring + offset);
        gpu->SubmitAsc(1, {ring + offset, words.size()});
    }

    u32* ring;
    u32* read_ptr;
};
using ComputeQueueDeathTest = ComputeQueue;

TEST_F(ComputeQueue, APacketCutByTheBatchEndRunsWhenTheNextBatchCompletesIt) {
    BindRasterizer();
    Pm4Builder batch;
    batch.SetShReg(0x240, {11}).DispatchDirect(4, 5, 6);
    // The first batch ends two dwords into the dispatch; the next starts after a wrap.
    const auto words = batch.Span();
    // The batch is 8 dwords, 3 for the register set and 5 for the dispatch. The first 5 go to ring
    // offsets 59 to 63, which takes in the dispatch header and its first dimension; the other 3
    // follow at offset 0 and leave the read pointer at 3.
    const u32 first = static_cast<u32>(words.size()) - 3;
    *read_ptr = RingDwords - first;
    Ring(RingDwords - first, words.first(first));
    ASSERT_TRUE(Continue());
    EXPECT_EQ(*read_ptr, 0u); // advanced to the end of the batch (wrapped)
    EXPECT_TRUE(raster.Calls("Dispatch").empty());
    Ring(0, words.subspan(first));
    ASSERT_TRUE(Continue());
    EXPECT_EQ(raster.Calls("Dispatch"), std::vector<std::string>{"DispatchDirect"});
    EXPECT_EQ(*read_ptr, 3u);
    gpu->SendCommand<false>([] {}); // no-op: run on the next pass
    ASSERT_TRUE(Continue());
}

TEST_F(ComputeQueue, ACopyOfDispatchDimensionsBecomesAnIndirectDispatch) {
    BindRasterizer();
    const VAddr source = Scratch(20);
    // 12 bytes cover exactly the three dimensions, so the copy and the dispatch merge into one
    // indirect dispatch that reads the source. 16 bytes also overwrite the dword after them, so
    // the copy stays a copy and the dispatch stays direct.
    for (const u32 bytes : {12u, 16u}) {
        // The dispatch sits 7 dwords after the DMA; its dimensions start one dword after its header.
        const VAddr target = reinterpret_cast<VAddr>(ring + 7 + 1);
        Pm4Builder batch;
        batch.DmaData(DmaDataSrc::Memory, DmaDataDst::Memory, source, target, bytes).DispatchDirect(1, 1, 1);
        *read_ptr = 0;
        Ring(0, batch.Span());
        ASSERT_TRUE(Continue());
    }
    // A destination at the top of the address space is an ordinary copy (nothing wraps into the batch).
    Pm4Builder wrapping;
    // The destination is 0xFFFFFFFFFFFFFFFC, and adding 12 to it wraps round to 8; a range check
    // made with the wrapped end could take it for an address below the batch.
    wrapping.DmaData(DmaDataSrc::Memory, DmaDataDst::Memory, source, ~u64{0} - 3, 12);
    Ring(0, wrapping.Span());
    ASSERT_TRUE(Continue());
    const auto calls = raster.Calls();
    // One call from the 12-byte pass, two from the 16-byte pass and one from the wrapping copy.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3], fmt::format("CopyBuffer dst=0xfffffffffffffffc src={:#x} bytes=12 dst_gds=false src_gds=false",
                                    source));
    EXPECT_EQ(calls[0], fmt::format("DispatchIndirect {:#x} offset=0 size=12", source));
    EXPECT_EQ(calls[1], fmt::format("CopyBuffer dst={:#x} src={:#x} bytes=16 dst_gds=false src_gds=false",
                                    reinterpret_cast<VAddr>(ring + 8), source));
    EXPECT_EQ(calls[2], "DispatchDirect");
}

TEST_F(ComputeQueue, ShRegistersGoToTheQueueBlockOrTheGraphicsFileWithASaltedHash) {
    BindRasterizer();
    u32 user_data0 = 0;
    // The queue's registers are sampled while the dispatch runs, since the graphics file checked
    // at the end does not hold them.
    raster.on_dispatch = [&] { user_data0 = gpu->GetCsRegs().user_data[0]; };
    Pm4Builder batch;
    batch.SetShReg(0x240, {0xAB}).SetShReg(0x00C, {0xCD}).DispatchDirect(1, 1, 1);
    Ring(0, batch.Span());
    ASSERT_TRUE(Continue());
    // Offsets count from 0x2C00: 0x00C lands in the graphics file at 0x2C0C, while 0x240, which
    // would be 0x2E40 there, goes to the queue's own block and leaves that word zero.
    EXPECT_EQ(gpu->GetRegs().reg_array[0x2C0C], 0xCDu);
    EXPECT_EQ(gpu->GetRegs().reg_array[0x2E40], 0u);
    const auto graphics_packet = batch.Span().subspan(3, 3);
    // Only the second register set, header included, enters the graphics checksum, and its fold
    // starts from the salt. The set that went to the queue's block leaves no trace in it.
    EXPECT_EQ(gpu->GetRegChecksum(), FoldRegisterHash(0xA5C0A5C0A5C0ull, graphics_packet));
    EXPECT_EQ(user_data0, 0xABu); // the dispatch saw its own queue's block
    EXPECT_EQ(gpu->GetRegs().cs_program.user_data[0], 0u);
}

TEST_F(ComputeQueue, ReleaseMemWritesItsFenceAndRaisesThePipesInterrupt) {
    int raised = 0;
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    irq->Register(Platform::InterruptId::Compute3RelMem, [&](Platform::InterruptId) { ++raised; }, this);
    const VAddr fence = Scratch(5);
    Pm4Builder batch;
    batch.Packet(Op::ReleaseMem, {0x28, (2u << 29) | (2u << 24), static_cast<u32>(fence),
                                  static_cast<u32>(fence >> 32), 0x89ABCDEF, 0x01234567});
    Ring(0, batch.Span());
    ASSERT_TRUE(Continue());
    // The packet carries the low data dword first, so the two halves join into one 64-bit fence
    // value.
    EXPECT_EQ(scratch[5], 0x01234567'89ABCDEFull);
    EXPECT_EQ(raised, 1);
    // The handler refers to a local of this test, so it has to be removed before the test returns.
    irq->Unregister(Platform::InterruptId::Compute3RelMem, this);
}

TEST_F(ComputeQueue, APacketLongerThanAnyBatchIsHeldWholeAcrossDoorbells) {
    // A second ring of 4,096 dwords; the packet's 1,996 data dwords would each stop the process if
    // they were read as packet headers.
    constexpr u32 BigDwords = 4096;
    u32* big = reinterpret_cast<u32*>(arena.base + 16384);
    u32* big_read = reinterpret_cast<u32*>(&scratch[62]);
    AscQueueInfo info{};
    info.map_addr = reinterpret_cast<VAddr>(big);
    info.read_addr = big_read;
    info.ring_size_dw = BigDwords;
    info.pipe_id = 1;
    ASSERT_EQ(gpu->AscQueues().insert(info).index, 1u);
    const VAddr target = reinterpret_cast<VAddr>(arena.base + LowArena::Size / 2);
    std::vector<u32> payload{5u << 8, static_cast<u32>(target), static_cast<u32>(target >> 32)};
    for (u32 i = 0; i < 1996; ++i) {
        // Each data dword has the form of a DrawIndexAuto header, an opcode the compute
        // interpreter exits on, so losing the packet's bounds cannot go unnoticed.
        payload.push_back(PM4Type3Raw(Op::DrawIndexAuto, 1) | (i & 0xFF));
    }
    Pm4Builder batch;
    batch.Packet(Op::WriteData, payload).WriteData(Scratch(40), {0x600D});
    const auto words = batch.Span();
    // The long packet is a header, 3 dwords of control and address and 1,996 of data; the short
    // write after it takes 5.
    ASSERT_EQ(words.size(), 2000u + 5u);

    // 700 dwords up to the ring's end, 800 after the wrap, then the rest with the next packet.
    const auto ring = [&](u32 offset, std::span<const u32> part) {
        std::copy(part.begin(), part.end(), big + offset);
        gpu->SubmitAsc(2, {big + offset, part.size()});
    };
    *big_read = BigDwords - 700;
    ring(BigDwords - 700, words.first(700));
    ASSERT_TRUE(Continue());
    EXPECT_EQ(*big_read, 0u) << "the read pointer reaches the batch's end (wrapped)";
    ring(0, words.subspan(700, 800));
    ASSERT_TRUE(Continue());
    EXPECT_EQ(*big_read, 800u);
    EXPECT_TRUE(memory.Notes().empty()) << "nothing runs before the packet is whole";
    ring(800, words.subspan(1500));
    ASSERT_TRUE(Continue());
    // The last part holds 2,005 - 1,500 = 505 dwords, so the pointer ends at 1,305.
    EXPECT_EQ(*big_read, 800u + 505u);

    const auto notes = memory.Notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].address, target);
    EXPECT_EQ(notes[0].size, 1996u * 4);
    // The first three payload dwords are the control word and the address; the data written starts
    // after them.
    EXPECT_TRUE(std::equal(payload.begin() + 3, payload.end(), reinterpret_cast<const u32*>(target)));
    EXPECT_EQ(scratch[40] & 0xFFFFFFFF, 0x600Du) << "the stream after it runs normally";

    // The longest legal packet is held the same way, one dword at a time.
    std::vector<u32> longest(AscQueueInfo::MaxPacketDwords - 4, 0x7);
    Pm4Builder max_batch;
    std::vector<u32> max_payload{5u << 8, static_cast<u32>(target), static_cast<u32>(target >> 32)};
    max_payload.insert(max_payload.end(), longest.begin(), longest.end());
    max_batch.Packet(Op::WriteData, max_payload);
    const auto max_words = max_batch.Span();
    ASSERT_EQ(max_words.size(), AscQueueInfo::MaxPacketDwords);
    u32 at = *big_read;
    for (size_t done = 0; done < max_words.size();) {
        // A piece is limited by 1,500 dwords, by what remains of the packet and by the room up to
        // the ring's end, so that no single copy wraps. From 1,305, a first piece of 1,500 moves
        // the offset to 2,805, where at most 1,291 fit before it returns to 0.
        const size_t n = std::min<size_t>({1500, max_words.size() - done, BigDwords - at});
        ring(at, max_words.subspan(done, n));
        ASSERT_TRUE(Continue());
        done += n;
        at = (at + static_cast<u32>(n)) % BigDwords;
        EXPECT_EQ(*big_read, at);
    }
    ASSERT_EQ(memory.Notes().size(), 3u);
    EXPECT_EQ(memory.Notes()[2].size, u64{AscQueueInfo::MaxPacketDwords - 4} * 4);
}

TEST_F(ComputeQueue, TheReadPointerIsPublishedWithOneAtomicStore) {
    // A guest thread polls the pointer while batches run; under the thread sanitizer a plain copy
    // into it would be reported as a race with these loads.
    std::atomic<bool> done{false};
    std::thread poller([&] {
        u32 last = 0;
        while (!done.load(std::memory_order_acquire)) {
            const u32 now = std::atomic_ref<u32>{*read_ptr}.load(std::memory_order_acquire);
            // The pointer has to be wrapped before it is stored: even a brief 64 would be seen
            // here as out of range.
            EXPECT_LT(now, RingDwords);
            last = now;
        }
        (void)last;
    });
    const u64 stores_before = memory.Stores();
    Pm4Builder batch;
    batch.Packet(Op::Nop, {0}).Packet(Op::Nop, {0, 0});
    u32 offset = 0;
    for (int i = 0; i < 200; ++i) {
        Ring(offset, batch.Span());
        ASSERT_TRUE(Continue());
        offset = (offset + static_cast<u32>(batch.Span().size())) % RingDwords;
        // A batch is 5 dwords, so 12 of them fill offsets 0 to 59 and a thirteenth would end at
        // 65. The last 4 dwords are skipped, and the read pointer goes back to 0 together with the
        // offset to keep the two in step.
        if (offset + batch.Span().size() > RingDwords) {
            offset = 0;
            std::atomic_ref<u32>{*read_ptr}.store(0, std::memory_order_release);
        }
    }
    // The poller loops until it sees this flag, so the store has to come before the join.
    done.store(true, std::memory_order_release);
    poller.join();
    EXPECT_GE(memory.Stores() - stores_before, 200u);
}

TEST_F(ComputeQueue, AWaitSuspendsOnlyItsOwnQueue) {
    BindRasterizer();
    u32* ring2 = reinterpret_cast<u32*>(arena.base + 8192);
    AscQueueInfo info{};
    info.map_addr = reinterpret_cast<VAddr>(ring2);
    info.read_addr = reinterpret_cast<u32*>(&scratch[61]);
    info.ring_size_dw = RingDwords;
    info.pipe_id = 4;
    ASSERT_EQ(gpu->AscQueues().insert(info).index, 1u);
    // Both kinds of wait run the same scenario. Word 10 is waited on, word 11 is written after the
    // wait, word 12 by the second ring and word 13 by the graphics queue, so each word shows which
    // queue got on.
    for (const bool semaphore : {false, true}) {
        SCOPED_TRACE(semaphore ? "MEM_SEMAPHORE" : "WAIT_REG_MEM");
        std::fill(scratch + 10, scratch + 14, 0);
        Pm4Builder waiting;
        if (semaphore) {
            waiting.MemSemaphore(Scratch(10), false);
        } else {
            waiting.WaitRegMem(Scratch(10), 3, 1);
        }
        waiting.WriteData(Scratch(11), {1});
        *read_ptr = 0;
        Ring(0, waiting.Span());
        Pm4Builder other;
        other.WriteData(Scratch(12), {2});
        std::copy(other.Span().begin(), other.Span().end(), ring2);
        gpu->SubmitAsc(2, {ring2, other.Span().size()});
        Pm4Builder dcb;
        dcb.WriteData(Scratch(13), {3});
        Submit(dcb);
        EXPECT_FALSE(Continue(50)) << "the waiting queue keeps work pending";
        EXPECT_EQ(scratch[11], 0u);
        EXPECT_EQ(scratch[12], 2u) << "another compute queue ran";
        EXPECT_EQ(scratch[13], 3u) << "the graphics queue ran";
        // A 1 in word 10 satisfies the register wait and the semaphore alike.
        Store(10, 1);
        ASSERT_TRUE(Continue());
        EXPECT_EQ(scratch[11], 1u);
        EXPECT_EQ(*read_ptr, static_cast<u32>(waiting.Span().size()));
    }
}

TEST_F(ComputeQueue, SetQueueRegOnlyWarns) {
    Pm4Builder batch;
    batch.Packet(Op::SetQueueReg, {(1u << 16) | 0x10, 5}).WriteData(Scratch(3), {9});
    Ring(0, batch.Span());
    ASSERT_TRUE(Continue());
    // The write after the packet shows that the interpreter stepped over it by its full length and
    // went on.
    EXPECT_EQ(scratch[3], 9u);
}

TEST_F(ComputeQueueDeathTest, ASixtyFifthRingRunsOutOfSpace) {
    // The fixture already holds one slot, so the 64 inserts here ask for a sixty-fifth in total.
    // They run in the death test's child process and leave this process's table as it was.
    EXPECT_DEATH(
        {
            for (u32 i = 1; i <= 64; ++i) {
                (void)gpu->AscQueues().insert(AscQueueInfo{});
            }
        },
        "Run out of space");
}

TEST_F(ComputeQueue, UnmappedQueuesAndUnknownOpcodes) {
    gpu->SubmitAsc(2, std::span<const u32>{ring, 2}); // slot 1 was never mapped: dropped
    ASSERT_TRUE(Continue());
    Pm4Builder batch;
    // A draw opcode belongs to the graphics queue; on a compute ring it ends the process, and the
    // message gives the opcode and its two payload dwords.
    batch.Packet(Op::DrawIndexAuto, {1, 2});
    Ring(0, batch.Span());
    EXPECT_EXIT(Continue(), ::testing::ExitedWithCode(23), "Unknown PM4 type 3 opcode 0x2d with count 2");
}

} // namespace compute_test
} // namespace AmdGpu
