// The game's buffer-copy program as host copies, with the default merge span.
#include <gtest/gtest.h>

#include "copy_shader_fixture.h"

namespace CopyShaderTest {
namespace copy_shader_test {

// Runs control records of destination index, source index and last element through
// ExecuteShaderHLE, then checks the destination bytes against a CPU reference and the statistics
// for the kind of batch that carried them. A byte comparison needs a snapshot of the destination
// taken before the run, because the run overwrites that memory and Reference applies the records
// to the snapshot. Delta returns the counts since its previous call and moves the baseline, so
// runs between two calls are counted together.
class CopyProgramOnTheHost : public CopyShaderFixture {};

TEST_F(CopyProgramOnTheHost, DestinationEqualsMemcpyAndTheDriversOwnBufferCopy) {
    // Far apart (separate batches, CopyBuffer) and close together (one batch, MultiCopy), with
    // odd element sizes in a second run.
    std::vector<CopyShaderControl> records = Spaced(12, 7, 20);
    records.push_back({40000, 50000, 300});
    // Destination element 100 lies in the gap between two spaced copies, 85 to 92 and 105 to 112,
    // so no record overwrites another and their order cannot change the result.
    records.push_back({100, 30000, 0});
    const std::vector<u8> before = Destination();
    ASSERT_TRUE(Run(records, 4, static_cast<u32>(records.size())));
    const std::vector<u8> expected = Reference(before, records, 4);
    EXPECT_EQ(Destination(), expected);
    const CopyShaderStats delta = Delta();
    EXPECT_EQ(delta.copies, records.size());
    EXPECT_GE(delta.multi_batches, 1u);
    EXPECT_GE(delta.copy_batches, 1u);

    // lavapipe's vkCmdCopyBuffer of the same regions between two host buffers.
    const Vulkan::Instance& instance = device->instance;
    VideoCore::Buffer host_src{instance, 0, Size, VideoCore::MemoryType::HostCached, "reference source"};
    VideoCore::Buffer host_dst{instance, 0, Size, VideoCore::MemoryType::HostCached, "reference destination"};
    std::memcpy(host_src.MappedData().data(), reinterpret_cast<const void*>(src), Size);
    std::memcpy(host_dst.MappedData().data(), before.data(), Size);
    // Host-cached memory need not be coherent: the CPU's writes are flushed before the GPU copies,
    // and the destination is invalidated before the CPU reads it.
    host_src.Flush(0, Size);
    host_dst.Flush(0, Size);
    std::vector<vk::BufferCopy> regions;
    for (const CopyShaderControl& record : records) {
        // The record's end is inclusive, hence the + 1: {40000, 50000, 300} becomes source offset
        // 200000, destination offset 160000 and 301 * 4 = 1204 bytes.
        regions.push_back({u64{record.src_idx} * 4, u64{record.dst_idx} * 4, (u64{record.end} + 1) * 4});
    }
    OnGpuThread([&] {
        device->scheduler.CommandBuffer().copyBuffer(host_src.Handle(), host_dst.Handle(), regions);
        device->scheduler.Finish();
    });
    host_dst.Invalidate(0, Size);
    EXPECT_EQ(std::memcmp(host_dst.MappedData().data(), expected.data(), Size), 0);

    // Element size 6: no copy is word aligned, every batch goes to CopyBuffer.
    const std::vector<CopyShaderControl> odd = Spaced(10, 2, 4);
    const std::vector<u8> odd_before = Destination();
    ASSERT_TRUE(Run(odd, 6, 10));
    EXPECT_EQ(Destination(), Reference(odd_before, odd, 6));
    EXPECT_EQ(Delta().multi_batches, 0u);
}

TEST_F(CopyProgramOnTheHost, BatchesOfEightAlignedCopiesUseTheMultiCopyProgram) {
    struct Case {
        const char* what;
        std::vector<CopyShaderControl> records;
        bool switched_off;
        u64 copy_batches;
        u64 multi_batches;
    };
    // Even first indices keep each offset a multiple of 4 at 2 bytes per element (source 8 + 20 *
    // i, destination 12 + 20 * i), so the shortened length of record 5 is the only thing
    // unaligned.
    std::vector<CopyShaderControl> one_odd = Spaced(8, 3, 10, 4, 6);
    one_odd[5].end = 2; // 3 elements of 2 bytes: 6 bytes
    const std::vector<Case> cases{
        {"7 copies", Spaced(7, 3, 10), false, 1, 0},
        {"8 aligned copies", Spaced(8, 3, 10), false, 0, 1},
        {"8 aligned copies, switched off", Spaced(8, 3, 10), true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the saved toggles, otherwise the bit set by a switched-off case
        // would carry over to the next one.
        runtime_disabled_optimizations = saved_toggles;
        if (c.switched_off) {
            runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptMultiCopyShader);
        }
        const std::vector<u8> before = Destination();
        ASSERT_TRUE(Run(c.records, 4, static_cast<u32>(c.records.size())));
        EXPECT_EQ(Destination(), Reference(before, c.records, 4));
        const CopyShaderStats delta = Delta();
        EXPECT_EQ(delta.copy_batches, c.copy_batches);
        EXPECT_EQ(delta.multi_batches, c.multi_batches);
    }
    // The run below needs the toggle bit cleared again, so that its CopyBuffer batch comes from
    // the odd length and not from the switch.
    runtime_disabled_optimizations = saved_toggles;
    // Element size 2 with one odd-length copy among 8.
    const std::vector<u8> before = Destination();
    ASSERT_TRUE(Run(one_odd, 2, 8));
    EXPECT_EQ(Destination(), Reference(before, one_odd, 2));
    const CopyShaderStats delta = Delta();
    EXPECT_EQ(delta.copy_batches, 1u);
    EXPECT_EQ(delta.multi_batches, 0u);
}

TEST_F(CopyProgramOnTheHost, EdgeDispatchesAndOtherHashes) {
    // No groups: handled, nothing copied.
    const std::vector<u8> before = Destination();
    ASSERT_TRUE(Run(Spaced(4, 1, 8), 4, 0));
    EXPECT_EQ(Destination(), before);
    CopyShaderStats delta = Delta();
    EXPECT_EQ(delta.dispatches, 1u);
    EXPECT_EQ(delta.copies, 0u);

    // end 0: exactly one element.
    const std::vector<CopyShaderControl> single{{10, 20, 0}};
    ASSERT_TRUE(Run(single, 16, 1));
    const std::vector<u8> after = Destination();
    EXPECT_EQ(after, Reference(before, single, 16));
    // Element 10 of 16 bytes fills bytes 160 to 175; the 64 bytes from 176 are the four elements
    // after it.
    EXPECT_EQ(std::memcmp(after.data() + 176, before.data() + 176, 64), 0) << "the next element is untouched";

    // A hash one bit off is left to the normal path.
    for (u32 bit = 0; bit < 64; bit += 9) {
        EXPECT_FALSE(Run(single, 16, 1, Vulkan::CopyShaderHash ^ (u64{1} << bit))) << bit;
    }
    delta = Delta();
    // The count covers the handled single copy and the eight refused hashes together, so a refused
    // program must not count as a dispatch.
    EXPECT_EQ(delta.dispatches, 1u);
}

TEST_F(CopyProgramOnTheHost, CopiesStayInsideTheirBuffersAndUnexpectedStridesTakeTheNormalPath) {
    // The destination V# covers 1000 elements of 4 bytes: a copy reaching past it is cut, one
    // starting past it dropped; the control V# holds 3 records of the 5 groups.
    const std::vector<u8> before = Destination();
    const std::vector<CopyShaderControl> records{{990, 0, 19}, {1200, 0, 3}, {0, 100, 1}, {50, 60, 1}, {70, 80, 1}};
    // All five records are written although the control V# ends after three: if that limit were
    // ignored, elements 50 and 70 of the destination would change.
    std::memcpy(reinterpret_cast<void*>(control), records.data(), records.size() * sizeof(CopyShaderControl));
    CopyProgram program{Vulkan::CopyShaderHash};
    program.Set(0, Sharp(control, 12, 3));
    program.Set(1, Sharp(src, 4, static_cast<u32>(Size / 4)));
    program.Set(2, Sharp(dst, 4, 1000));
    bool handled = false;
    OnGpuThread([&] {
        device->gpu->GetCsRegs().dim_x = 5;
        handled = Vulkan::ExecuteShaderHLE(program.info, rasterizer->Regs(), rasterizer->CsRegs(), *rasterizer);
        rasterizer->Finish();
        rasterizer->ReadMemory(dst, Size, true);
    });
    ASSERT_TRUE(handled);
    const std::vector<u8> after = Destination();
    std::vector<u8> expected = before;
    // Record {990, 0, 19} asks for elements 990 to 1009; only the 10 below 1000 arrive, which is
    // 40 bytes.
    std::memcpy(expected.data() + 990 * 4, reinterpret_cast<const u8*>(src), 10 * 4);
    std::memcpy(expected.data(), reinterpret_cast<const u8*>(src) + 400, 8);
    EXPECT_EQ(after, expected);
    const CopyShaderStats delta = Delta();
    EXPECT_EQ(delta.clamped, 1u);
    EXPECT_EQ(delta.dropped, 3u) << "one copy past the end, two records past the control buffer";

    // Source and destination strides differ: not replaced.
    program.Set(2, Sharp(dst, 8, 1000));
    OnGpuThread([&] {
        handled = Vulkan::ExecuteShaderHLE(program.info, rasterizer->Regs(), rasterizer->CsRegs(), *rasterizer);
    });
    EXPECT_FALSE(handled);
    // The destination stride goes back to 4, matching the source, so the control stride of 16 is
    // the only reason left to refuse.
    program.Set(2, Sharp(dst, 4, 1000));
    program.Set(0, Sharp(control, 16, 3));
    OnGpuThread([&] {
        handled = Vulkan::ExecuteShaderHLE(program.info, rasterizer->Regs(), rasterizer->CsRegs(), *rasterizer);
    });
    EXPECT_FALSE(handled) << "a control stride other than 12";
}

} // namespace copy_shader_test
} // namespace CopyShaderTest
