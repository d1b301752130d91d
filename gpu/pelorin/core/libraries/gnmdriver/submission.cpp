// Command-buffer submission and the frame-end lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/platform/platform.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

// Lock order: m_submit_lock, then m_wait_idle. The GpuIdle handler takes only m_wait_idle.
std::mutex m_submit_lock;
std::mutex m_wait_idle;
std::condition_variable cv_lock;
// 1 while a frame end found the GPU busy: submissions wait for the next GpuIdle. Set under
// m_submit_lock only; read without a lock by sceGnmAreSubmitsAllowed.
std::atomic<u32> submission_lock{0};
bool send_init_packet = true; // under m_submit_lock
void (*default_state_observer)(std::span<const u32>) = nullptr;

/// The largest buffer the GPU accepts: 2^20 - 1 dwords.
constexpr u32 MaxBufferBytes = 0x3FFFFC;

void WaitGpuIdle() {
    std::unique_lock lock{m_wait_idle};
    cv_lock.wait(lock, [] { return submission_lock.load() == 0; });
}

std::span<const u32> DefaultStateSequence() {
    const u32 sdk = sdk_version.load(std::memory_order_relaxed);
    if (sdk <= 0x1FFFFFF) {
        return InitSequence;
    }
    const bool neo = Kernel::sceKernelIsNeoMode();
    if (sdk <= 0x3FFFFFF) {
        return neo ? std::span<const u32>{InitSequence200Neo} : std::span<const u32>{InitSequence200};
    }
    return neo ? std::span<const u32>{InitSequence350Neo} : std::span<const u32>{InitSequence350};
}

/// m_submit_lock held, the frame-end lock open.
void PerformSubmit(u32 count, const u32* dcb_gpu_addrs[], const u32* dcb_sizes_in_bytes,
                   const u32* ccb_gpu_addrs[], const u32* ccb_sizes_in_bytes) {
    AmdGpu::Liverpool* const gpu = CommandProcessor();
    ASSERT_MSG(gpu != nullptr, "Command buffers submitted before the GPU driver was registered");
    if (send_init_packet) {
        // The sequence is the library's own constant, outside guest memory.
        const std::span<const u32> sequence = DefaultStateSequence();
        if (default_state_observer) {
            default_state_observer(sequence);
        }
        gpu->SubmitGfxHost(sequence);
        send_init_packet = false;
    }
    for (u32 i = 0; i < count; ++i) {
        const std::span<const u32> dcb{dcb_gpu_addrs[i], dcb_sizes_in_bytes[i] / 4};
        const u32* const ccb_addr = ccb_gpu_addrs ? ccb_gpu_addrs[i] : nullptr;
        const u32 ccb_dwords = ccb_sizes_in_bytes ? ccb_sizes_in_bytes[i] / 4 : 0;
        gpu->SubmitGfx(dcb, {ccb_addr, ccb_addr ? ccb_dwords : 0});
    }
}

/// m_submit_lock held: arms the frame-end lock when the GPU is still busy, then ends the frame.
/// Armed before SubmitDone, so the GpuIdle that follows every SubmitDone finds it armed.
void EndFrame() {
    AmdGpu::Liverpool* const gpu = CommandProcessor();
    ASSERT_MSG(gpu != nullptr, "Frame ended before the GPU driver was registered");
    if (!gpu->IsGpuIdle()) {
        submission_lock.store(1);
    }
    gpu->SubmitDone();
    send_init_packet = true;
}

/// The per-pair checks both submit forms share; false (logged) at the first bad pair.
bool CheckPairs(u32 count, const u32* dcb_gpu_addrs[], const u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                const u32* ccb_sizes_in_bytes) {
    for (u32 i = 0; i < count; ++i) {
        if (dcb_sizes_in_bytes[i] == 0) {
            LOG_ERROR(Lib_GnmDriver, "Submitting a null DCB {}", i);
            return false;
        }
        if (dcb_sizes_in_bytes[i] > MaxBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_sizes_in_bytes[i]);
            return false;
        }
        if (ccb_sizes_in_bytes && ccb_sizes_in_bytes[i] > MaxBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_sizes_in_bytes[i]);
            return false;
        }
        // The command processor would read from address 0 for either of these.
        if (dcb_gpu_addrs[i] == nullptr) {
            LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs[{}] must not be NULL", i);
            return false;
        }
        if (ccb_sizes_in_bytes && ccb_sizes_in_bytes[i] >= 4 && (!ccb_gpu_addrs || !ccb_gpu_addrs[i])) {
            LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs[{}] must not be NULL when ccbSizesInBytes[{}] is {}", i, i,
                      ccb_sizes_in_bytes[i]);
            return false;
        }
    }
    return true;
}

using Payload = AmdGpu::PM4CmdNop::PayloadType;

/// The game's prepare-flip packet: a 64-dword Nop carrying the variant and its parameters.
constexpr u32 FlipPacketDwords = 64;
constexpr u32 PrepareFlipHeader = Pm4Header(Op::Nop, FlipPacketDwords - 1);
/// WRITE_DATA control: to memory, no confirmation, micro engine.
constexpr u32 WriteDataToMemory = 0x500;
/// EVENT_WRITE_EOP words: event index 5 (end of pipe); interrupt only; data written, then an
/// interrupt once the write is confirmed.
constexpr u32 EopEventIndex = 0x500;
constexpr u32 EopIrqOnly = 0x01000000;
constexpr u32 EopData32IrqConfirmed = 0x22000000;

/// A WRITE_DATA of one dword to `address` (low two bits cleared).
void WriteLabel(u32* at, VAddr address, u32 value) {
    address &= ~VAddr{3};
    at[0] = Pm4Header(Op::WriteData, 4);
    at[1] = WriteDataToMemory;
    at[2] = static_cast<u32>(address);
    at[3] = static_cast<u32>(address >> 32);
    at[4] = value;
}

/// Why the flip packet at the end of `cmdbuf` cannot be rewritten, or null. A packet the rewrite
/// does not understand is refused whole: a flip registered without its PatchedFlip Nop would
/// shift every later flip onto the wrong interrupt.
const char* FlipPacketProblem(const u32* cmdbuf, u32 size, u32 buf_idx) {
    if (size < FlipPacketDwords) {
        return "the buffer is shorter than the flip packet";
    }
    const u32* const packet = cmdbuf + size - FlipPacketDwords;
    if (packet[0] != PrepareFlipHeader) {
        return "Can't find `prepareFlip` packet";
    }
    switch (static_cast<Payload>(packet[1])) {
    case Payload::PrepareFlip:
    case Payload::PrepareFlipInterrupt:
    case Payload::PrepareFlipInterruptLabel:
        break;
    case Payload::PrepareFlipLabel:
        if ((packet[2] & 3) != 0) {
            return "Invalid flip packet";
        }
        break;
    default:
        return "unknown prepare-flip marker";
    }
    if (buf_idx >= Libraries::VideoOut::MaxDisplayBuffers) {
        return "Invalid VO buffer index";
    }
    return nullptr;
}

/// The flip step of a submit-and-flip: registers the flip with the video-out library and rewrites
/// the game's prepare-flip packet, in place, into the buffer's label write, the PatchedFlip Nop
/// at which the command processor raises GfxFlip, and the game's own label write or end-of-pipe
/// event. A refused packet or port leaves the buffer untouched. m_submit_lock held.
s32 PatchFlipRequest(u32* cmdbuf, u32 size, u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    if (const char* problem = FlipPacketProblem(cmdbuf, size, buf_idx)) {
        LOG_ERROR(Lib_GnmDriver, "Flip request refused ({} dwords, buffer {}): {}", size, buf_idx, problem);
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    u32* const packet = cmdbuf + size - FlipPacketDwords;
    std::array<u32, 7> copy;
    std::copy_n(packet, copy.size(), copy.begin());
    const s32 result = VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle), buf_idx, flip_mode,
                                                          flip_arg, nullptr);
    if (result != ORBIS_OK) {
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return result;
    }
    uintptr_t labels = 0;
    ASSERT_MSG(VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<s32>(vo_handle), &labels) ==
                   static_cast<s32>(VideoOut::MaxDisplayBuffers),
               "sceVideoOutGetBufferLabelAddress call failed");
    WriteLabel(packet, labels + sizeof(u64) * buf_idx, 1);
    packet[6] = static_cast<u32>(Payload::PatchedFlip);
    const u32 event_control = (copy[5] & 0x3F) + ((copy[6] & 0x3F) << 12) + EopEventIndex;
    switch (static_cast<Payload>(copy[1])) {
    case Payload::PrepareFlip:
        packet[5] = Pm4Header(Op::Nop, 58);
        break;
    case Payload::PrepareFlipLabel:
        packet[5] = Pm4Header(Op::Nop, 53);
        WriteLabel(packet + 59, (VAddr{copy[3]} << 32) | copy[2], copy[4]);
        break;
    case Payload::PrepareFlipInterrupt:
        packet[5] = Pm4Header(Op::Nop, 52);
        std::copy_n(std::array<u32, 6>{Pm4Header(Op::EventWriteEop, 5), event_control, 0, EopIrqOnly, 0, 0}.data(),
                    6, packet + 58);
        break;
    case Payload::PrepareFlipInterruptLabel:
        packet[5] = Pm4Header(Op::Nop, 52);
        std::copy_n(std::array<u32, 6>{Pm4Header(Op::EventWriteEop, 5), event_control, copy[2] & ~3u,
                                       (copy[3] & 0xFFFF) | EopData32IrqConfirmed, copy[4], 0}
                        .data(),
                    6, packet + 58);
        break;
    default:
        UNREACHABLE_MSG("Flip marker {:#x} passed the packet check", copy[1]);
    }
    return ORBIS_OK;
}

} // namespace

std::unique_lock<std::mutex> HoldSubmissions() {
    return std::unique_lock{m_submit_lock};
}

SubmitGate::SubmitGate() {
    m_submit_lock.lock();
    WaitGpuIdle();
}

SubmitGate::~SubmitGate() {
    m_submit_lock.unlock();
}

void ResetSubmissionLock(Platform::InterruptId) {
    std::scoped_lock lock{m_wait_idle};
    submission_lock.store(0);
    cv_lock.notify_all();
}

void SetDefaultStateObserverForTests(void (*observer)(std::span<const u32> sequence)) {
    std::scoped_lock lock{m_submit_lock};
    default_state_observer = observer;
}

void ResetSubmissionStateForTests() {
    std::scoped_lock lock{m_submit_lock, m_wait_idle};
    submission_lock.store(0);
    send_init_packet = true;
    cv_lock.notify_all();
}

s32 sceGnmSubmitCommandBuffersForWorkload(u32 /*workload*/, u32 count, const u32* dcb_gpu_addrs[],
                                          u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                          u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(Lib_GnmDriver, "called");
    if (dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (!CheckPairs(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes)) {
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    SubmitGate gate;
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    return ORBIS_OK;
}

s32 sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                               const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes) {
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                 ccb_sizes_in_bytes);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 /*workload*/, u32 count, const u32* dcb_gpu_addrs[],
                                                 u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                                 u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf_idx,
                                                 u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(Lib_GnmDriver, "called [buf = {}]", buf_idx);
    // The flip packet ends the last draw buffer, so there must be one.
    if (count == 0) {
        LOG_ERROR(Lib_GnmDriver, "A flip needs at least one DCB");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (dcb_gpu_addrs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (ccb_sizes_in_bytes != nullptr && ccb_gpu_addrs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (!CheckPairs(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes)) {
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    u32* const flip_buffer = const_cast<u32*>(dcb_gpu_addrs[count - 1]);
    const u32 flip_dwords = dcb_sizes_in_bytes[count - 1] / 4;
    SubmitGate gate;
    if (const s32 result = PatchFlipRequest(flip_buffer, flip_dwords, vo_handle, buf_idx, flip_mode, flip_arg);
        result != ORBIS_OK) {
        return result;
    }
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    return ORBIS_OK;
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                      const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                        ccb_sizes_in_bytes, vo_handle, buf_idx, flip_mode, flip_arg);
}

s32 sceGnmRequestFlipAndSubmitDoneForWorkload(u64 /*workload*/, u32* gpu_addr, u32 gpu_addr_size_in_bytes,
                                              u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(Lib_GnmDriver, "called [buf = {}]", buf_idx);
    if (gpu_addr_size_in_bytes < FlipPacketDwords * 4) {
        return ORBIS_GNM_ERROR_SUBMISSION_NOT_ENOUGH_RESOURCES;
    }
    if (gpu_addr == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "The flip packet's buffer must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    SubmitGate gate;
    gpu_addr[0] = PrepareFlipHeader;
    gpu_addr[1] = static_cast<u32>(AmdGpu::PM4CmdNop::PayloadType::PrepareFlip);
    if (const s32 result = PatchFlipRequest(gpu_addr, FlipPacketDwords, vo_handle, buf_idx, flip_mode, flip_arg);
        result != ORBIS_OK) {
        return result;
    }
    CommandProcessor()->SubmitGfx({gpu_addr, FlipPacketDwords}, {});
    EndFrame();
    return ORBIS_OK;
}

s32 sceGnmRequestFlipAndSubmitDone(u32* gpu_addr, u32 gpu_addr_size_in_bytes, u32 vo_handle, u32 buf_idx,
                                   u32 flip_mode, s64 flip_arg) {
    return sceGnmRequestFlipAndSubmitDoneForWorkload(0, gpu_addr, gpu_addr_size_in_bytes, vo_handle, buf_idx,
                                                     flip_mode, flip_arg);
}

s32 sceGnmSubmitDone() {
    LOG_DEBUG(Lib_GnmDriver, "called");
    SubmitGate gate;
    EndFrame();
    return ORBIS_OK;
}

s32 sceGnmAreSubmitsAllowed() {
    LOG_TRACE(Lib_GnmDriver, "called");
    return submission_lock.load() == 0 ? 1 : 0;
}

} // namespace Libraries::GnmDriver
