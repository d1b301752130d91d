// Workgroup memory on lavapipe (32 KiB of workgroup memory, no explicit layout) through the
// conformance harness: a program with more shared memory than the host holds, and one that
// mixes 32- and 64-bit atomics, run from the storage buffer that takes it, one slice per
// workgroup, and compute the CPU's result in every workgroup; 16-bit stores of two lanes into
// one dword at once both survive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "gcn_harness.h"

namespace Shader::Conformance {
namespace shared_memory_conformance_test {

const std::string DataDir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/conformance/data";
constexpr u32 Lanes = 64;
constexpr u64 OutAddress = 0x10000;

class SharedMemoryConformance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.Ready());
    }

    /// A job of `groups` workgroups writing `out_dwords` dwords per invocation to the output.
    ComputeJob Job(const std::string& name, u32 groups, u32 shared_memory_size, u32 out_dwords) {
        ComputeJob job;
        job.name = name;
        job.program.code = ReadProgram(DataDir + "/shared_memory_programs.txt", name);
        job.groups = groups;
        job.shared_memory_size = shared_memory_size;
        PutUintBuffer(job.program, 4, OutAddress, out_dwords * 4, groups * Lanes);
        job.buffers.push_back({OutAddress, std::vector<u8>(size_t{groups} * Lanes * out_dwords * 4, 0xEE)});
        return job;
    }

    /// The storage buffer binding that took the workgroup memory, or null.
    static const BufferResource* SharedMemoryBuffer(const Compiled& compiled) {
        for (const BufferResource& buffer : compiled.info->buffers) {
            if (buffer.buffer_type == BufferType::SharedMemory) {
                return &buffer;
            }
        }
        return nullptr;
    }

    Harness harness;
};

TEST_F(SharedMemoryConformance, SharedMemoryLargerThanTheHostsRunsFromTheStorageBufferInEveryWorkgroup) {
    constexpr u32 Groups = 8;
    constexpr u32 Size = 48 * 1024;
    ASSERT_GT(Size, harness.DeviceProfile().max_shared_memory_size);
    ComputeJob job = Job("lds_48k_neighbours", Groups, Size, 1);
    Compiled compiled;
    ASSERT_TRUE(harness.Run(job, &compiled));
    const BufferResource* buffer = SharedMemoryBuffer(compiled);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(buffer->is_written);
    EXPECT_EQ(buffer->used_types, IR::Type::U32);
    EXPECT_EQ(compiled.info->shared_types, IR::Type::Void);
    const u32* out = job.buffers[0].As<u32>();
    for (u32 group = 0; group < Groups; ++group) {
        for (u32 lane = 0; lane < Lanes; ++lane) {
            // Lane l reads the three dwords lane l + 1 wrote at bytes 0, 16 KiB and 47.75 KiB.
            const u32 value = (group << 16) | ((lane + 1) % Lanes);
            EXPECT_EQ(out[group * Lanes + lane], 3 * value + 0x300) << "group " << group << " lane " << lane;
        }
    }
}

TEST_F(SharedMemoryConformance, ThirtyTwoAndSixtyFourBitAtomicsRunFromTheStorageBuffer) {
    constexpr u32 Groups = 4;
    ComputeJob job = Job("lds_atomics_32_64", Groups, 64, 4);
    Compiled compiled;
    ASSERT_TRUE(harness.Run(job, &compiled));
    const BufferResource* buffer = SharedMemoryBuffer(compiled);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->used_types, IR::Type::U32 | IR::Type::U64);
    u64 sum = 0;
    for (u32 lane = 0; lane < Lanes; ++lane) {
        sum += lane + 1;
    }
    const u64 sum64 = sum | (sum << 32);
    const u32* out = job.buffers[0].As<u32>();
    for (u32 i = 0; i < Groups * Lanes; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[4 * i], static_cast<u32>(sum64));
        EXPECT_EQ(out[4 * i + 1], static_cast<u32>(sum64 >> 32));
        EXPECT_EQ(out[4 * i + 2], sum);
        EXPECT_EQ(out[4 * i + 3], Lanes - 1);
    }
}

TEST_F(SharedMemoryConformance, TwoLanesWritingTheHalvesOfOneDwordAtOnceBothSurvive) {
    constexpr u32 Groups = 64;
    constexpr u32 Runs = 8;
    for (u32 run = 0; run < Runs; ++run) {
        SCOPED_TRACE(run);
        ComputeJob job = Job("lds_short_halves", Groups, 256, 2);
        Compiled compiled;
        ASSERT_TRUE(harness.Run(job, &compiled));
        // The 16-bit accesses became 32-bit ones, so the memory stays workgroup memory.
        EXPECT_EQ(SharedMemoryBuffer(compiled), nullptr);
        EXPECT_EQ(compiled.info->shared_types, IR::Type::U32);
        const u32* out = job.buffers[0].As<u32>();
        for (u32 group = 0; group < Groups; ++group) {
            for (u32 lane = 0; lane < Lanes; ++lane) {
                const u32 id = group * Lanes + lane;
                const u32 pair = group * Lanes + 2 * (lane % 32);
                ASSERT_EQ(out[2 * id], id) << "group " << group << " lane " << lane;
                ASSERT_EQ(out[2 * id + 1], pair | ((pair + 1) << 16)) << "group " << group << " lane " << lane;
            }
        }
    }
}

} // namespace shared_memory_conformance_test
} // namespace Shader::Conformance
