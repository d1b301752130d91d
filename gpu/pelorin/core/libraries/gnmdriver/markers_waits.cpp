// Debug markers, waits, VGT controls and the small set-ups of the GPU driver library.
#include <atomic>
#include <cstring>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"
#include "shim/core/memory.h"
#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

using Payload = AmdGpu::PM4CmdNop::PayloadType;

/// Payload dwords after the identifier of a marker with an `length`-byte text.
constexpr u32 MarkerCount(u32 length) {
    // Sized so that the first half of the 4n payload bytes holds the text and its NUL. Five
    // characters give 13 / 4 + 2 * (17 / 8) = 3 + 4 = 7: a packet of 9 dwords whose 14 label bytes
    // take the 6 needed.
    return (length + 8) / 4 + 2 * ((length + 12) / 8);
}
// Equals MarkerCount(length + 4). Five characters give 17 / 4 + 2 * (21 / 8) = 4 + 4 = 8: a packet
// of 10 dwords with the colour at byte 24.
constexpr u32 ColorMarkerCount(u32 length) {
    return (length + 12) / 4 + 2 * ((length + 16) / 8);
}

/// A `Nop` of n + 2 dwords: header, identifier, the text with its NUL from byte 8 and zero bytes
/// to the end. The reader takes the label from the 2n bytes at byte 8 and a colour from the u32
/// right after them, so a colour goes there.
s32 WriteMarker(u32* cmdbuf, u32 size, const char* marker, Payload id, bool colored, u32 color) {
    if (cmdbuf == nullptr || marker == nullptr) {
        return Refused;
    }
    const u32 length = static_cast<u32>(std::strlen(marker));
    const u32 n = colored ? ColorMarkerCount(length) : MarkerCount(length);
    // The size must match exactly; a larger reservation is refused too, since the dwords after the
    // packet would be left unwritten.
    if (size != n + 2) {
        return Refused;
    }
    // The count passed for the header covers the dwords that follow it, here the identifier and
    // the n payload dwords.
    cmdbuf[0] = Pm4Header(Op::Nop, n + 1);
    cmdbuf[1] = static_cast<u32>(id);
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    // Clearing has to come before the two copies, which overwrite only part of the range;
    // otherwise old buffer contents would remain behind the text.
    std::memset(bytes + 8, 0, 4 * n);
    std::memcpy(bytes + 8, marker, length + 1);
    if (colored) {
        // Copied bytewise because the place need not be dword aligned: an empty text gives n = 7,
        // which puts the colour at byte 22.
        std::memcpy(bytes + 8 + 2 * n, &color, sizeof(color));
    }
    return ORBIS_OK;
}

constexpr u32 WaitMemory = 1u << 4;
constexpr u32 WaitEqual = 3;
constexpr u32 PollInterval = 10;
/// Addresses below this are register offsets for a compute wait.
constexpr u64 FirstMemoryAddress = 0x10000;
constexpr u32 SemaphoreWait = 7u << 29;
constexpr u32 SemaphoreSignalType = 1u << 20;

// Set-register packets take an offset from the base of their register range, not the register
// number, so the base is subtracted wherever these are used.
constexpr u32 VgtControlReg = 0xA2AA;
constexpr u32 NeoVgtControlOffset = 0x40000000 | (0xC258 - UconfigRegBase);

constexpr s32 GsRingSizeInvalid = 0x08000000;
constexpr s32 MipStatsInvalidBuffer = static_cast<s32>(0x80000001);
constexpr s32 MipStatsInvalidSize = static_cast<s32>(0x80000002);

constexpr VAddr TessellationFactorRingAddress = 0x7F0000000;
std::atomic<bool> tessellation_ring_handed_out{false};

} // namespace

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteMarker(cmdbuf, size, marker, Payload::DebugMarkerPush, false, 0);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteMarker(cmdbuf, size, marker, Payload::DebugSetMarker, false, 0);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteMarker(cmdbuf, size, marker, Payload::DebugColorMarkerPush, true, color);
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 6) {
        return Refused;
    }
    // Same size and layout as a push marker with an empty text, for which MarkerCount(0) is 4;
    // only the identifier differs.
    cmdbuf[0] = Pm4Header(Op::Nop, 5);
    cmdbuf[1] = static_cast<u32>(Payload::DebugMarkerPop);
    std::memset(cmdbuf + 2, 0, 4 * sizeof(u32));
    return ORBIS_OK;
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 4) {
        return Refused;
    }
    cmdbuf[0] = Pm4Header(Op::Nop, 3);
    // The first payload dword is where other markers keep their identifier, so it is cleared along
    // with the rest rather than left with old contents.
    std::memset(cmdbuf + 1, 0, 3 * sizeof(u32));
    return ORBIS_OK;
}

s32 sceGnmInsertSetColorMarker() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return ORBIS_OK;
}

s32 sceGnmInsertThreadTraceMarker() {
    LOG_TRACE(Lib_GnmDriver, "(STUBBED) called");
    return ORBIS_OK;
}

s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (size != 7) {
        return Refused;
    }
    uintptr_t labels = 0;
    const s32 result = Libraries::VideoOut::sceVideoOutGetBufferLabelAddress(vo_handle, &labels);
    // Only 16 counts as success here, not ORBIS_OK. The labels are 8 bytes apart, so buffer 2 is
    // waited on at labels + 16.
    ASSERT_MSG(result == 16, "sceVideoOutGetBufferLabelAddress call failed");
    // The buffer may be flipped again once its label is back at 0: neither queued nor on screen.
    const u64 address = (labels + 8 * u64{buf_idx}) & ~u64{3};
    cmdbuf[0] = Pm4Header(Op::WaitRegMem, 6);
    cmdbuf[1] = WaitEqual | WaitMemory;
    cmdbuf[2] = static_cast<u32>(address);
    cmdbuf[3] = static_cast<u32>(address >> 32);
    cmdbuf[4] = 0;          // ref
    cmdbuf[5] = 0xFFFFFFFF; // mask
    cmdbuf[6] = PollInterval;
    return ORBIS_OK;
}

s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 addr, u32 mask, u32 cmp_func, u32 ref) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 14) {
        return Refused;
    }
    // Decides both the space bit and the address mask below: memory addresses lose their two low
    // bits, register offsets keep 16 bits. For example 0xFFFF is still a register, 0x10000 is
    // memory.
    const bool memory = addr >= FirstMemoryAddress;
    // Filler of 4 dwords, the 7-dword wait and 3 more of filler make up the 14 dwords the caller
    // reserved.
    u32* p = WriteFiller(cmdbuf, 4);
    p[0] = Pm4Header(Op::WaitRegMem, 6);
    p[1] = (cmp_func & 7) | (memory ? WaitMemory : 0);
    p[2] = memory ? static_cast<u32>(addr) & 0xFFFFFFFC : static_cast<u32>(addr) & 0xFFFF;
    p[3] = static_cast<u32>(addr >> 32);
    p[4] = ref;
    p[5] = mask;
    p[6] = PollInterval;
    WriteFiller(p + 7, 3);
    return ORBIS_OK;
}

s32 sceGnmComputeWaitSemaphore(u32* cmdbuf, u32 size, u64 sem_addr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 10) {
        return Refused;
    }
    u32* p = WriteFiller(cmdbuf, 4);
    p[0] = Pm4Header(Op::MemSemaphore, 2);
    p[1] = static_cast<u32>(sem_addr);
    // The fields are added, not ORed, so the address's high half must stay below bit 20. For
    // 0x7F0000100 with flags 1 the sum is 7 + 0x100000 + 0xE0000000 = 0xE0100007. A flags value
    // other than 1 leaves the signal type clear.
    p[2] = static_cast<u32>(sem_addr >> 32) + (flags == 1 ? SemaphoreSignalType : 0) + SemaphoreWait;
    WriteFiller(p + 3, 3);
    return ORBIS_OK;
}

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one, u32 partial_vs_wave_mode,
                        u32 wd_switch_only_on_eop_mode) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The limits keep each value inside its field: the group size in the low 8 bits, the wave mode
    // in bit 16 alone.
    if (cmdbuf == nullptr || size != 3 || prim_group_sz_minus_one >= 256 || partial_vs_wave_mode > 1 ||
        wd_switch_only_on_eop_mode > 1) {
        return Refused;
    }
    if (Libraries::Kernel::sceKernelIsNeoMode()) {
        cmdbuf[0] = Pm4Header(Op::SetUconfigReg, 2);
        cmdbuf[1] = NeoVgtControlOffset;
        // With the end-of-pipe switch on, wave mode 1 and group size 127 give 0x0075007F. With it
        // off, 0x006D0000 already has bit 16 set, so the wave mode makes no difference.
        cmdbuf[2] = wd_switch_only_on_eop_mode != 0
                        ? 0x00740000 | (partial_vs_wave_mode << 16) | prim_group_sz_minus_one
                        : 0x006D0000 | prim_group_sz_minus_one;
    } else {
        cmdbuf[0] = Pm4Header(Op::SetContextReg, 2);
        cmdbuf[1] = VgtControlReg - ContextRegBase;
        // This form has no place for wd_switch_only_on_eop_mode; it is range-checked above and
        // then ignored.
        cmdbuf[2] = (partial_vs_wave_mode << 16) | prim_group_sz_minus_one;
    }
    return ORBIS_OK;
}

s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 3) {
        return Refused;
    }
    if (Libraries::Kernel::sceKernelIsNeoMode()) {
        cmdbuf[0] = Pm4Header(Op::SetUconfigReg, 2);
        cmdbuf[1] = NeoVgtControlOffset;
        // The value sceGnmSetVgtControl writes in Neo mode for group size 127 with the end-of-pipe
        // switch off.
        cmdbuf[2] = 0x006D007F;
    } else {
        cmdbuf[0] = Pm4Header(Op::SetContextReg, 2);
        cmdbuf[1] = VgtControlReg - ContextRegBase;
        // The value sceGnmSetVgtControl writes outside Neo mode for group size 255 and wave mode
        // 0.
        cmdbuf[2] = 0xFF;
    }
    return ORBIS_OK;
}

s32 sceGnmSetGsRingSizes(u32 esgs_ring_size, u32 gsvs_ring_size) {
    LOG_TRACE(Lib_GnmDriver, "esgs_ring_size = {:#x}, gsvs_ring_size = {:#x}", esgs_ring_size, gsvs_ring_size);
    // Accepts exactly five sizes: 4, 5, 6, 7 and 8 MiB.
    const auto valid = [](u32 ring) { return ring >= 0x400000 && ring <= 0x800000 && ring % 0x100000 == 0; };
    // Both sizes are checked before either is stored, so a refused call leaves the registers as
    // they were.
    if (!valid(esgs_ring_size) || !valid(gsvs_ring_size)) {
        return GsRingSizeInvalid;
    }
    if (AmdGpu::Liverpool* gpu = CommandProcessor()) {
        // The GPU thread reads these registers while it runs packets; no packet carries them.
        std::atomic_ref{gpu->GetRegs().vgt_esgs_ring_size}.store(esgs_ring_size >> 8, std::memory_order_relaxed);
        // The registers hold units of 256 bytes: 0x400000 is stored as 0x4000. The two relaxed
        // stores are separate, so a reader can briefly see one new size beside one old.
        std::atomic_ref{gpu->GetRegs().vgt_gsvs_ring_size}.store(gsvs_ring_size >> 8, std::memory_order_relaxed);
    }
    return ORBIS_OK;
}

VAddr sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The exchange lets exactly one caller through even when several threads race here; every call
    // returns the same fixed address.
    if (!tessellation_ring_handed_out.exchange(true)) {
        Core::MemoryManager::Instance();
    }
    return TessellationFactorRingAddress;
}

s32 sceGnmLogicalCuMaskToPhysicalCuMask(s64 /*unused*/, s32 logical_cu_mask) {
    LOG_INFO(Lib_GnmDriver, "called, logical_cu_mask: {}", logical_cu_mask);
    return logical_cu_mask;
}

s32 sceGnmSetupMipStatsReport(void* output_buffer, u32 size_in_bytes, u8 intervals_between_reports,
                              u8 num_reports_before_reset, u32 mip_stats_reset_force) {
    LOG_DEBUG(Lib_GnmDriver,
              "(STUBBED) output_buffer = {}, size_in_bytes = {:#x}, intervals = {}, num_reports = {}, force_reset = {}",
              fmt::ptr(output_buffer), size_in_bytes, intervals_between_reports, num_reports_before_reset,
              mip_stats_reset_force);
    const auto address = reinterpret_cast<uintptr_t>(output_buffer);
    // The buffer must be 64-byte aligned and start below 1 TiB; it is checked before the size, so
    // a call with both wrong gets the buffer error.
    if (address == 0 || address % 64 != 0 || address >= (u64{1} << 40)) {
        return MipStatsInvalidBuffer;
    }
    // Valid sizes are 0x40 plus a multiple of 0x800, from two multiples up: 0x1040, 0x1840, 0x2040
    // and so on.
    if (size_in_bytes < 0x1040 || size_in_bytes % 0x800 != 0x40) {
        return MipStatsInvalidSize;
    }
    // Nothing is ever reported: the buffer only gets its empty header.
    std::memset(output_buffer, 0, size_in_bytes);
    const u32 header = 0x40;
    std::memcpy(output_buffer, &header, sizeof(header));
    return ORBIS_OK;
}

} // namespace Libraries::GnmDriver
