// What sceNpSignalingInitialize and sceNpSignalingTerminate call around the state: the library's
// memory pool, the application-type check, the main runtime (the dispatch thread) through a small
// hook table, and the one echo probe of the P2P transport.
//
// Initialize and Terminate run one at a time (the library serialises them); these helpers add no
// locking of their own beyond what their callees take.
#pragma once

#include <string_view>

#include "common/types.h"

namespace Libraries::Np::NpSignaling {

struct SignalingRuntimeHooks {
    void (*start_dispatch)(s32 priority, u64 affinity_mask, u64 stack_size) = nullptr;
    void (*stop_dispatch)() = nullptr;
};

/// Installs the handler's dispatch-thread start and stop as the runtime hooks.
void RegisterRuntimeHooks();
void SetRuntimeHooks(const SignalingRuntimeHooks& hooks);

} // namespace Libraries::Np::NpSignaling

namespace Libraries::Np::NpSignaling::Helpers {

inline constexpr s32 kErrorPoolInvalid = static_cast<s32>(0x80559608);
inline constexpr s32 kErrorRuntimeNotRegistered = static_cast<s32>(0x8055960B);
inline constexpr u64 kPoolGranule = 0x4000;
inline constexpr u64 kEchoKeyRequest = 0xC02450CA;

/// Writes 0 (not a restricted application) when `out_flag` is not null; 0.
s32 CheckInitializeAppType(u32* out_flag);
s32 CheckAppType();
/// `pool_size` rounded up to 16 KiB.
u64 SignalingPoolLength(s64 pool_size);
/// Maps the pool: 0, 0x80559608 for size 0 or a pool already mapped, or the mapping's error.
s32 InitSignalingHeap(s64 pool_size);
/// Unmaps the pool when mapped.
void ShutdownSignalingHeap();
/// The mapped length, 0 when none.
u64 SignalingHeapSize();
/// Runs the start hook: 0, or 0x8055960B when no hooks are registered.
s32 StartMainRuntime(s32 priority, s32 affinity_mask, s64 stack_size);
void ShutdownRuntime();
/// One P2P key ioctl on a P2P datagram socket made for it: the ioctl's result, or 0 when the
/// socket could not be made.
s32 StartEchoRuntime(s32 priority, s32 affinity_mask);

/// What sceNpSignalingActivateConnection logs when it refuses a peer NpId: the addresses at info
/// level, then the "peer", "stack" and "caller_code" windows of guest memory. Only memory the guest
/// memory manager maps is read, never past the focus's 4 KiB page, through the backing (a page the
/// GPU side protects does not fault). The bytes themselves (64 at most per window, from the focus)
/// are written at debug level only, since they may hold the game's secrets.
void LogInvalidActivationContext(s64 call_time_ms, const void* peer_npid, const void* out_conn_id, const void* caller,
                                 const void* frame);
void LogMemoryWindow(std::string_view label, const void* focus, u64 focus_size, u64 bytes_before, u64 bytes_after);

} // namespace Libraries::Np::NpSignaling::Helpers
