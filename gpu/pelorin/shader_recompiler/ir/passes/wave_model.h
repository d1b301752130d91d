// How the 64-lane waves of a GCN compute program meet the host's subgroups. A wave is lanes
// 64w to 64w + 63 of the workgroup's invocations in LocalInvocationIndex order, lane l of it
// invocation 64w + l, whatever the host's subgroup size. Where a host subgroup holds a whole
// wave the wave-wide operations are the subgroup's own; otherwise they go through workgroup
// memory, where every invocation of the workgroup must meet.
#pragma once

#include <algorithm>

#include "common/types.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

constexpr u32 WaveSize = 64;

struct WaveModel {
    /// Waves in one workgroup; 1 outside compute programs.
    u32 waves = 1;
    /// Ballots of the wave, reads of other lanes and lane numbers go through workgroup memory:
    /// a compute program whose workgroup is wider than the host's subgroups, which hold fewer
    /// than 64 lanes. Otherwise they are the host subgroup's (exact where a subgroup holds a
    /// wave; for other stages the subgroup stands for the wave).
    bool exchanged = false;

    /// The host's subgroup size where `exchanged` holds.
    u32 subgroup_size = 0;

    /// The model of a program run with `runtime_info` on a host described by `profile`, whose
    /// `subgroup_size` must be the size the pipeline runs compute programs with (a power of two).
    static WaveModel Of(const RuntimeInfo& runtime_info, const Profile& profile) {
        if (runtime_info.hw_stage != HwStage::Compute) {
            return {};
        }
        const auto& size = runtime_info.hw.cs.workgroup_size;
        const u32 threads = size[0] * size[1] * size[2];
        const u32 subgroup_size = profile.subgroup_size;
        const bool exchanged = subgroup_size != 0 && subgroup_size < WaveSize && threads > subgroup_size;
        return WaveModel{
            .waves = std::max((threads + WaveSize - 1) / WaveSize, 1u),
            .exchanged = exchanged,
            .subgroup_size = exchanged ? subgroup_size : 0,
        };
    }
};

/// The instructions that every invocation of a compute program's workgroup must reach at once
/// under `model`: workgroup barriers and, where wave-wide values are exchanged, ballots and reads
/// of other lanes. Empty for other stages.
Gcn::WorkgroupPoints WorkgroupPointsOf(const WaveModel& model, const RuntimeInfo& runtime_info);

/// Bytes of workgroup memory the exchanges of LowerWaveOperationsPass take after `own_size` bytes
/// of the program's own (alignment included); an upper bound for a program that has not been
/// lowered yet.
u32 WaveExchangeScratchSize(u32 own_size, const WaveModel& model);

} // namespace Shader::Optimization
