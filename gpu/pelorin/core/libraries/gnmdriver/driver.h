// The GPU driver library's own side: the command processor it owns, command-buffer submission
// with the frame-end lock, GPU events, compute queues, its registration and its fixed answers.
//
// Guest entry points run on any guest thread (System V, the host's own convention) with the
// console's argument layouts. Submissions, frame ends and compute doorbells are serialised by one
// mutex, taken before the frame-end lock's own mutex; the GpuIdle handler that opens the frame-end
// lock runs on the GPU thread and takes only the latter.
#pragma once

#include <mutex>
#include <span>
#include <string_view>

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}
namespace AmdGpu {
class Liverpool;
}
namespace Vulkan {
class Presenter;
}
namespace Libraries::Kernel {
struct OrbisKernelEvent;
}
namespace Platform {
enum class InterruptId : u32;
}

namespace Libraries::GnmDriver {

constexpr s32 ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT = static_cast<s32>(0x80D11000);
constexpr s32 ORBIS_GNM_ERROR_SUBMISSION_NOT_ENOUGH_RESOURCES = static_cast<s32>(0x80D11001);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID = static_cast<s32>(0x80D17000);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID = static_cast<s32>(0x80D17001);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE = static_cast<s32>(0x80D17002);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR = static_cast<s32>(0x80D17003);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR = static_cast<s32>(0x80D17004);
constexpr s32 ORBIS_GNM_ERROR_VALIDATION_NOT_ENABLED = static_cast<s32>(0x80D13FFF);
constexpr s32 ORBIS_GNM_ERROR_CAPTURE_RAZOR_NOT_LOADED = static_cast<s32>(0x80D15001);
constexpr s32 ORBIS_GNM_ERROR_CAPTURE_FAILED_INTERNAL = static_cast<s32>(0x80D1500F);
constexpr s32 ORBIS_KERNEL_ERROR_EBADF = static_cast<s32>(0x80020009);
constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = static_cast<s32>(0x80020016);
/// What the video-out library answers for a port handle that names no open port.
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000B);

// ---- Registration ----

/// Builds the command processor (its thread starts at once) and the presenter for the window that
/// kqgpu_init published, reads the game's SDK version, installs the GpuIdle handler of the
/// frame-end lock and adds the library's exports. Main thread, once, before guest code runs.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// One export of the library as the symbol table gets it.
struct ExportRow {
    const char* nid;
    const char* name; // the export's name, or Func_<NID value in hex> for those known only by NID
    const char* library;
    u64 address;
};
/// Every export, in registration order (duplicate NIDs under a second library included).
std::span<const ExportRow> Exports();
/// Adds Exports() to the symbol table (module "libSceGnmDriver", functions).
void RegisterExports(Core::Loader::SymbolsResolver* sym);

/// The command processor built by RegisterLib, or null.
AmdGpu::Liverpool* CommandProcessor();
/// The presenter built by RegisterLib, or null.
Vulkan::Presenter* GetPresenter();
/// Test-only: makes `gpu` the library's command processor with the frame-end lock open, the
/// default state pending and the GpuIdle handler installed; null removes the handler again. Set
/// while no guest thread calls into the library.
void SetCommandProcessorForTests(AmdGpu::Liverpool* gpu);

// ---- Submission ----
s32 sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                               const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count, const u32* dcb_gpu_addrs[],
                                          u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                          u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                      const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 workload, u32 count, const u32* dcb_gpu_addrs[],
                                                 u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                                 u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf_idx,
                                                 u32 flip_mode, s64 flip_arg);
s32 sceGnmRequestFlipAndSubmitDone(u32* gpu_addr, u32 gpu_addr_size_in_bytes, u32 vo_handle, u32 buf_idx,
                                   u32 flip_mode, s64 flip_arg);
s32 sceGnmRequestFlipAndSubmitDoneForWorkload(u64 workload, u32* gpu_addr, u32 gpu_addr_size_in_bytes,
                                              u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitDone();
s32 sceGnmAreSubmitsAllowed();

/// Holds the submission mutex without waiting for the frame-end lock (compute ring mapping).
[[nodiscard]] std::unique_lock<std::mutex> HoldSubmissions();

/// Takes the submission mutex and waits until the frame-end lock is open; compute doorbells
/// pass the same gate as submissions.
class SubmitGate {
public:
    SubmitGate();
    ~SubmitGate();
    SubmitGate(const SubmitGate&) = delete;
    SubmitGate& operator=(const SubmitGate&) = delete;
};

/// The persistent GpuIdle handler: opens the frame-end lock and wakes every waiter. Runs on the
/// thread that raises GpuIdle; takes only the frame-end lock's mutex.
void ResetSubmissionLock(Platform::InterruptId irq);
/// Opens the frame-end lock and makes the default state pending again, as after start-up.
void ResetSubmissionStateForTests();
/// Test-only: `observer` sees each default-state sequence as it is submitted, on the submitting
/// thread with the submission mutex held (null: none).
void SetDefaultStateObserverForTests(void (*observer)(std::span<const u32> sequence));

// ---- GPU events ----
s32 sceGnmAddEqEvent(s64 eq, u64 id, void* udata);
s32 sceGnmDeleteEqEvent(s64 eq, u64 id);
int sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev);

// ---- Compute queues ----
int sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw, u32* read_ptr_addr);
int sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw,
                                      u32* read_ptr_addr, u32 pipe_priority);
int sceGnmUnmapComputeQueue(u32 vqid);
void sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw);
void sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw, u64 workload_id);

// ---- Queries and workloads ----
u32 sceGnmGetGpuCoreClockFrequency();
int sceGnmGetOffChipTessellationBufferSize();
int sceGnmGetDbgGcHandle();
int sceGnmBeginWorkload(u32 workload_stream, u64* workload);
int sceGnmCreateWorkloadStream(u64 param1, u32* workload_stream);
int sceGnmEndWorkload(u64 workload);

} // namespace Libraries::GnmDriver
