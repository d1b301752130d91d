// One 64-lane wave on lavapipe's narrower subgroups through the conformance harness: a ballot of
// a lane-dependent condition, its masked bit count and reads of constant lanes equal a CPU model
// of the wave in every wave of workgroups of one, two and four waves, and in every round of a
// uniform loop; a program whose workgroup memory moved to the storage buffer keeps only the
// exchanges' scratch in workgroup memory.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "gcn_harness.h"

namespace Shader::Conformance {
namespace wave64_conformance_test {

const std::string DataDir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/conformance/data";
constexpr u32 WaveSize = 64;
constexpr u32 OutDwords = 8;
constexpr u64 OutAddress = 0x10000;

/// The workgroup memory of the wave exchanges: four slots of each wave's mask halves and value and
/// the workgroup's flag.
constexpr u32 ExchangeBytes(u32 waves) {
    return 4 * (3 * waves + 1) * 4;
}

/// What the program leaves for invocation `index` of workgroup `group`, computed for one wave.
std::array<u32, OutDwords> Model(u32 group, u32 index) {
    const u32 wave = index / WaveSize;
    const u32 lane = index % WaveSize;
    const auto condition = [&](u32 i) { return ((37 * i + 5 * group) & 63) < 23; };
    const auto value = [&](u32 l) { return 3 * (wave * WaveSize + l) + 5 * group + 100; };
    u64 mask = 0;
    for (u32 l = 0; l < WaveSize; ++l) {
        mask |= u64{condition(wave * WaveSize + l)} << l;
    }
    const u32 below = static_cast<u32>(std::popcount(mask & ((u64{1} << lane) - 1)));
    return {below,    static_cast<u32>(mask), static_cast<u32>(mask >> 32), value(0), value(7), value(8),
            value(40), value(63)};
}

/// A job of `groups` workgroups of `threads` invocations writing `out_dwords` dwords each; s8 holds
/// `threads`.
ComputeJob Job(const std::string& name, u32 threads, u32 groups, u32 out_dwords) {
    ComputeJob job;
    job.name = name;
    job.program.code = ReadProgram(DataDir + "/wave64_programs.txt", name);
    job.workgroup_size = {threads, 1, 1};
    job.groups = groups;
    PutUintBuffer(job.program, 4, OutAddress, out_dwords * 4, groups * threads);
    job.program.user_data[8] = threads;
    job.buffers.push_back({OutAddress, std::vector<u8>(size_t{groups} * threads * out_dwords * 4, 0xEE)});
    return job;
}

class Wave64Conformance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.Ready());
        ASSERT_LT(harness.SubgroupSize(), WaveSize) << "the host runs a wave in one subgroup: nothing to show";
    }

    Harness harness;
};

TEST_F(Wave64Conformance, BallotsCountsAndConstantLanesMatchOneWaveOfSixtyFourLanes) {
    constexpr u32 Groups = 3;
    for (const u32 threads : {64u, 128u, 256u}) {
        SCOPED_TRACE(threads);
        ComputeJob job = Job("wave_ballot_lanes", threads, Groups, OutDwords);
        Compiled compiled;
        ASSERT_TRUE(harness.Run(job, &compiled));
        // In a program without workgroup memory of its own, the exchanges' four slots.
        EXPECT_EQ(compiled.info->shared_memory_scratch_size, ExchangeBytes(threads / WaveSize));
        const u32* out = job.buffers[0].As<u32>();
        for (u32 group = 0; group < Groups; ++group) {
            for (u32 index = 0; index < threads; ++index) {
                const std::array<u32, OutDwords> expect = Model(group, index);
                for (u32 i = 0; i < OutDwords; ++i) {
                    ASSERT_EQ(out[(group * threads + index) * OutDwords + i], expect[i])
                        << "group " << group << " invocation " << index << " dword " << i;
                }
            }
        }
    }
}

TEST_F(Wave64Conformance, BallotsInAUniformLoopAreLoweredEveryRound) {
    constexpr u32 Groups = 2;
    constexpr u32 Rounds = 64;
    ComputeJob job = Job("wave_ballot_loop", WaveSize, Groups, 1);
    ASSERT_TRUE(harness.Run(job));
    // Each round: x = (5x + 3) & 63 per lane, then the count of lanes below with x < 23.
    std::array<u32, WaveSize> x;
    std::array<u32, WaveSize> sum{};
    for (u32 lane = 0; lane < WaveSize; ++lane) {
        x[lane] = lane;
    }
    for (u32 round = 0; round < Rounds; ++round) {
        u64 mask = 0;
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            x[lane] = (5 * x[lane] + 3) & 63;
            mask |= u64{x[lane] < 23} << lane;
        }
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            sum[lane] += static_cast<u32>(std::popcount(mask & ((u64{1} << lane) - 1)));
        }
    }
    const u32* out = job.buffers[0].As<u32>();
    for (u32 i = 0; i < Groups * WaveSize; ++i) {
        EXPECT_EQ(out[i], sum[i % WaveSize]) << "invocation " << i;
    }
}

TEST_F(Wave64Conformance, MemoryMovedToTheStorageBufferLeavesOnlyTheScratchInWorkgroupMemory) {
    constexpr u32 Groups = 4;
    ComputeJob job = Job("lds_48k_ballot", WaveSize, Groups, 4);
    job.shared_memory_size = 48 * 1024;
    ASSERT_GT(job.shared_memory_size, harness.DeviceProfile().max_shared_memory_size);
    Compiled compiled;
    ASSERT_TRUE(harness.Run(job, &compiled));
    bool moved = false;
    for (const BufferResource& buffer : compiled.info->buffers) {
        moved |= buffer.buffer_type == BufferType::SharedMemory;
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(compiled.info->shared_memory_scratch_size, ExchangeBytes(1));
    const u32* out = job.buffers[0].As<u32>();
    for (u32 group = 0; group < Groups; ++group) {
        // Lane l reads group + (l + 1) % 64 from its neighbour; the ballot holds the odd ones.
        const auto neighbour = [&](u32 lane) { return group + (lane + 1) % WaveSize; };
        u64 mask = 0;
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            mask |= u64{neighbour(lane) & 1} << lane;
        }
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            const u32* got = out + (group * WaveSize + lane) * 4;
            SCOPED_TRACE(testing::Message() << "group " << group << " lane " << lane);
            EXPECT_EQ(got[0], neighbour(lane));
            EXPECT_EQ(got[1], static_cast<u32>(mask));
            EXPECT_EQ(got[2], static_cast<u32>(mask >> 32));
            EXPECT_EQ(got[3], neighbour(40));
        }
    }
}

} // namespace wave64_conformance_test
} // namespace Shader::Conformance
