// Compute rings: mapping, the doorbell and unmapping.
//
// The rings live in the command processor's asc_queues, which its running compute tasks hold
// references into. Mapping and unmapping therefore change the table on the GPU thread, and all
// three operations run under the submission mutex, so a doorbell never reads the table while it
// changes and never queues work for a ring that is going away.
#include <array>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <thread>

#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::Liverpool;

constexpr u32 MaxPipeId = Liverpool::NumComputePipes - 1;
constexpr u32 MaxQueueId = Liverpool::NumQueuesPerPipe - 1;
constexpr u32 NumRings = Liverpool::NumComputeRings;

/// Per internal queue index: the dword offset up to which the ring was submitted. Under the
/// submission mutex.
std::array<u32, NumRings> asc_next_offs_dw{};

/// Per virtual queue id (the last entry for every id past the rings): whether a call for it while
/// unmapped was logged.
std::array<std::atomic<bool>, NumRings + 2> unmapped_logged{};

/// Runs `func` on the GPU thread and waits for it; directly on that thread, or when the command
/// processor has no thread of its own.
template <typename Func>
void OnGpuThread(Liverpool& gpu, Func&& func) {
    if (!gpu.HasGpuThread() || gpu.GetGpuCommandProcessorThread() == std::this_thread::get_id()) {
        func();
    } else {
        gpu.SendCommand<true>(func);
    }
}

/// A mapped ring's slot for a virtual queue id, or null (logged the first time).
const AmdGpu::AscQueueInfo* MappedRing(Liverpool& gpu, u32 vqid, const char* operation) {
    if (vqid >= 1 && vqid <= NumRings && gpu.AscQueues().is_stored(Common::SlotId{vqid - 1})) {
        return &gpu.AscQueues()[Common::SlotId{vqid - 1}];
    }
    if (!unmapped_logged[std::min(vqid, NumRings + 1)].exchange(true)) {
        LOG_ERROR(Lib_GnmDriver, "{} of compute queue {}, which is not mapped: ignored", operation, vqid);
    }
    return nullptr;
}

} // namespace

int sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw, u32* read_ptr_addr) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (pipe_id > MaxPipeId) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID;
    }
    if (queue_id > MaxQueueId) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
    }
    if ((ring_base_addr & 0xFF) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR;
    }
    if (ring_size_dw == 0 || (ring_size_dw & (ring_size_dw - 1)) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE;
    }
    // The read pointer is written below and by the GPU: null is no place for it.
    if ((reinterpret_cast<uintptr_t>(read_ptr_addr) & 3) != 0 || read_ptr_addr == nullptr) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR;
    }
    Liverpool* const gpu = CommandProcessor();
    const auto lock = HoldSubmissions();
    if (gpu->AscQueues().Size() >= NumRings) {
        LOG_ERROR(Lib_GnmDriver, "All {} compute queues are mapped", NumRings);
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
    }
    AmdGpu::AscQueueInfo info{};
    info.map_addr = ring_base_addr;
    info.read_addr = read_ptr_addr;
    info.ring_size_dw = ring_size_dw;
    info.pipe_id = pipe_id;
    u32 index = 0;
    OnGpuThread(*gpu, [&] { index = gpu->AscQueues().insert(info).index; });
    const u32 gnm_vqid = index + 1;
    LOG_INFO(Lib_GnmDriver, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, gnm_vqid);
    *read_ptr_addr = 0;
    asc_next_offs_dw[index] = 0;
    return static_cast<int>(gnm_vqid);
}

int sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw,
                                      u32* read_ptr_addr, u32 /*pipe_priority*/) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base_addr, ring_size_dw, read_ptr_addr);
}

int sceGnmUnmapComputeQueue(u32 vqid) {
    Liverpool* const gpu = CommandProcessor();
    const auto lock = HoldSubmissions();
    if (!MappedRing(*gpu, vqid, "Unmapping")) {
        return ORBIS_OK;
    }
    // Queued tasks of the ring hold its slot: free it only once they are done. They run on the
    // GPU thread, so the wait happens here, between tries.
    const bool can_wait = gpu->HasGpuThread() && gpu->GetGpuCommandProcessorThread() != std::this_thread::get_id();
    for (;;) {
        bool freed = false;
        OnGpuThread(*gpu, [&] {
            if (!gpu->HasQueuedAscWork(vqid)) {
                gpu->AscQueues().erase(Common::SlotId{vqid - 1});
                freed = true;
            }
        });
        if (freed) {
            return ORBIS_OK;
        }
        if (!can_wait) {
            LOG_ERROR(Lib_GnmDriver, "Compute queue {} still has work and nothing runs it: left mapped", vqid);
            return ORBIS_OK;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
}

void sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw) {
    LOG_DEBUG(Lib_GnmDriver, "vqid {}, offset_dw {}", gnm_vqid, next_offs_dw);
    if (gnm_vqid == 0) {
        return;
    }
    Liverpool* const gpu = CommandProcessor();
    SubmitGate gate;
    const AmdGpu::AscQueueInfo* const ring = MappedRing(*gpu, gnm_vqid, "Doorbell");
    if (!ring) {
        return;
    }
    if (next_offs_dw > ring->ring_size_dw) {
        LOG_ERROR(Lib_GnmDriver, "Doorbell of compute queue {} at dword {}, past its ring of {}: ignored", gnm_vqid,
                  next_offs_dw, ring->ring_size_dw);
        return;
    }
    const u32 index = gnm_vqid - 1;
    u32 offs = asc_next_offs_dw[index];
    if (next_offs_dw == offs) {
        return;
    }
    const u32* const base = reinterpret_cast<const u32*>(ring->map_addr);
    if (next_offs_dw < offs && next_offs_dw != 0) {
        // The write position wrapped: the tail up to the ring end goes first.
        gpu->SubmitAsc(gnm_vqid, {base + offs, ring->ring_size_dw - offs});
        offs = 0;
    }
    const u32 end = next_offs_dw != 0 ? next_offs_dw : ring->ring_size_dw;
    asc_next_offs_dw[index] = next_offs_dw;
    gpu->SubmitAsc(gnm_vqid, {base + offs, end - offs});
}

void sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw, u64 /*workload_id*/) {
    LOG_DEBUG(Lib_GnmDriver, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(gnm_vqid, next_offs_dw);
}

} // namespace Libraries::GnmDriver
