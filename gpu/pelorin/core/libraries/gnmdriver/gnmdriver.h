// The GPU driver library's guest-callable command-buffer builders: draws and dispatches, shader
// setters, default state, markers, waits and the VGT controls.
//
// Every function here is called from guest code on any guest thread (System V, the host's own
// convention) with the console's argument layouts. The builders write only into the caller's
// command buffer, at the place and of the size the caller reserved; they keep no state, so any
// number of threads may call them at once. Builders that refuse their arguments return -1 and
// write nothing. Which form is written depends on the console's Neo mode (sceKernelIsNeoMode),
// read at each call.
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace Libraries::GnmDriver {

/// User-data register offsets (from the shader-register base) of guest shader stages 0 to 6 that
/// receive an indirect draw's vertex and instance offsets.
inline constexpr std::array<u32, 7> indirect_sgpr_offsets{0, 0, 0x4C, 0, 0xCC, 0, 0x14C};

/// The game's compiled SDK version, read by the library's registration (0 until then). It picks
/// the context-state form of the Internal pair.
extern std::atomic<u32> sdk_version;

// ---- Draws and dispatches: exact sizes; -1 and no write on a bad argument ----
s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32 type);
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags);
s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage, u32 vertex_sgpr_offset,
                       u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage, u32 vertex_sgpr_offset,
                            u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 shader_stage,
                                 u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u64 count_addr,
                                 u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u64 count_addr,
                                      u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z, u32 flags);
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags);
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 modifier);
/// Never implemented on this runtime: stops the process (status 23).
s32 sceGnmDrawIndexMultiInstanced();
/// Writes nothing; returns 0.
s32 sceGnmDrawOpaqueAuto();

// ---- Shader setters: minimum sizes, fixed layouts ----
s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier);
s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
/// A null block binds no pixel program.
s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 shader_modifier);
s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 shader_modifier);
/// The built-in pixel programs 0 and 1; 40 dwords, neither pointer nor size checked.
s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier);
/// The built-in vertex program 0; 29 dwords, neither pointer nor size checked.
s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier);

// ---- Default state: a wrong size returns 0 and writes nothing ----
s32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
s32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalSize();
s32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);

// ---- Markers, waits and VGT controls ----
s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color);
s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertSetColorMarker();
s32 sceGnmInsertThreadTraceMarker();
/// Asks the video-out library for the port's buffer labels; a refusal stops the process.
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx);
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 addr, u32 mask, u32 cmp_func, u32 ref);
s32 sceGnmComputeWaitSemaphore(u32* cmdbuf, u32 size, u64 sem_addr, u32 flags);
s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one, u32 partial_vs_wave_mode,
                        u32 wd_switch_only_on_eop_mode);
s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size);
/// Stores the ring sizes straight into the command processor's register file (read by the GPU
/// thread); nothing when the library has no command processor yet.
s32 sceGnmSetGsRingSizes(u32 esgs_ring_size, u32 gsvs_ring_size);
VAddr sceGnmGetTheTessellationFactorRingBufferBaseAddress();
s32 sceGnmLogicalCuMaskToPhysicalCuMask(s64 unused, s32 logical_cu_mask);
s32 sceGnmSetupMipStatsReport(void* output_buffer, u32 size_in_bytes, u8 intervals_between_reports,
                              u8 num_reports_before_reset, u32 mip_stats_reset_force);

} // namespace Libraries::GnmDriver
