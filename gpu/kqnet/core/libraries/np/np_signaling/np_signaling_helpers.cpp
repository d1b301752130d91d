/*
 * Supplies the start-up and shutdown steps around the signaling state: mapping the pool, starting
 * the dispatch thread through replaceable hooks, and a single socket probe. The hooks must be set
 * before the main runtime starts, or it returns an error. Pool and hook state live in file-level
 * variables without a lock, so callers have to run these steps one at a time. The rest logs a
 * refused activation, printing addresses and small windows of guest memory after checking that
 * they can be read.
 */
#include "core/libraries/np/np_signaling/np_signaling_helpers.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/libraries/net/net_socket.h"
#include "core/libraries/np/np_signaling/np_signaling_dispatch.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "kqnet_glue.h"
#include "kqnet_glue_kernel.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpSignaling {

namespace {

// Appears only in the log line of `CheckAppType`; no decision depends on it.
constexpr s32 kAppTypeMarker = 0x245A;
constexpr int kFamilyIpv4 = 2;
constexpr int kSockDgramP2P = 6;
constexpr s32 kProtRead = 1;
constexpr s32 kProtWrite = 2;

SignalingRuntimeHooks g_runtime_hooks;
// Kept apart from the hooks themselves, so that "no table set" can be told from a table whose
// entries are null: the first makes the start fail, the second just skips the call.
bool g_runtime_hooks_registered = false;
bool g_signaling_heap_initialized = false;
void* g_signaling_heap_base = nullptr;
u64 g_signaling_heap_size = 0;

// The hook table holds plain function pointers, which cannot carry a state object, so these two
// wrappers bind the calls to the shared signaling state.
void StartHandlerDispatch(s32 priority, u64 affinity_mask, u64 stack_size) {
    StartDispatchThread(GetSignalingState(), priority, affinity_mask, stack_size);
}

void StopHandlerDispatch() {
    StopDispatchThread(GetSignalingState());
}

} // namespace

void RegisterRuntimeHooks() {
    SetRuntimeHooks(SignalingRuntimeHooks{StartHandlerDispatch, StopHandlerDispatch});
}

// The table is copied, so the caller's object may go away afterwards. A second call replaces both
// hooks at once.
void SetRuntimeHooks(const SignalingRuntimeHooks& hooks) {
    g_runtime_hooks = hooks;
    g_runtime_hooks_registered = true;
}

namespace Helpers {

s32 CheckInitializeAppType(u32* out_flag) {
    if (out_flag != nullptr) {
        *out_flag = 0;
    }
    return 0;
}

s32 CheckAppType() {
    LOG_DEBUG(Lib_NpSignaling, "SetAppTypeMarker: marker={:#x}", kAppTypeMarker);
    return 0;
}

// Rounds up by adding one less than the granule before dividing: 0x20000 stays 0x20000, while
// 0x20001 becomes 0x24000. The size must be positive, which `InitSignalingHeap` checks first.
u64 SignalingPoolLength(s64 pool_size) {
    const u64 size = static_cast<u64>(pool_size);
    return (size + kPoolGranule - 1) / kPoolGranule * kPoolGranule;
}

s32 InitSignalingHeap(s64 pool_size) {
    LOG_DEBUG(Lib_NpSignaling, "pool_size={}", pool_size);
    // Negative sizes are refused along with zero, before the conversion to unsigned could turn
    // them into huge lengths.
    if (pool_size <= 0 || g_signaling_heap_initialized) {
        return kErrorPoolInvalid;
    }
    const u64 length = SignalingPoolLength(pool_size);
    void* base = nullptr;
    const s32 result =
        Kernel::sceKernelMapNamedFlexibleMemory(&base, length, kProtRead | kProtWrite, 0, "SceNpSignaling");
    // A failed mapping leaves the pool variables untouched, so a later attempt can still succeed.
    if (result < 0) {
        return result;
    }
    g_signaling_heap_base = base;
    g_signaling_heap_size = length;
    g_signaling_heap_initialized = true;
    return 0;
}

void ShutdownSignalingHeap() {
    if (!g_signaling_heap_initialized) {
        return;
    }
    g_signaling_heap_initialized = false;
    if (g_signaling_heap_base != nullptr) {
        // Unmaps the rounded length that was mapped, not the size the game asked for.
        Kernel::sceKernelMunmap(g_signaling_heap_base, g_signaling_heap_size);
    }
    g_signaling_heap_base = nullptr;
    g_signaling_heap_size = 0;
}

u64 SignalingHeapSize() {
    return g_signaling_heap_size;
}

s32 StartMainRuntime(s32 priority, s32 affinity_mask, s64 stack_size) {
    LOG_DEBUG(Lib_NpSignaling, "thread_priority={} cpu_affinity_mask={} thread_stack_size={}", priority, affinity_mask,
              stack_size);
    if (!g_runtime_hooks_registered) {
        return kErrorRuntimeNotRegistered;
    }
    if (g_runtime_hooks.start_dispatch != nullptr) {
        // The mask goes through u32 first so that it is not sign-extended: -1 becomes 0xFFFFFFFF
        // rather than 64 set bits.
        g_runtime_hooks.start_dispatch(priority, static_cast<u64>(static_cast<u32>(affinity_mask)),
                                       static_cast<u64>(stack_size));
    }
    return 0;
}

void ShutdownRuntime() {
    if (g_runtime_hooks_registered && g_runtime_hooks.stop_dispatch != nullptr) {
        g_runtime_hooks.stop_dispatch();
    }
}

s32 StartEchoRuntime(s32 priority, s32 affinity_mask) {
    LOG_DEBUG(Lib_NpSignaling, "thread_priority={} cpu_affinity_mask={}", priority, affinity_mask);
    const auto socket = Net::sceNetSocket("SceNpSignalingIoctl", kFamilyIpv4, kSockDgramP2P, 0);
    // A missing socket does not fail the start; the probe is skipped and success is reported.
    if (static_cast<s32>(socket) < 0) {
        LOG_WARNING(Lib_NpSignaling, "P2P socket for the echo probe failed: {:#x}", static_cast<u32>(socket));
        return 0;
    }
    std::array<u8, 36> key{};
    // The result is kept before the socket closes, so the close cannot change what is returned.
    // The key bytes themselves are dropped.
    const s32 result = Net::sceNetIoctl(socket, kEchoKeyRequest, key.data());
    Net::sceNetSocketClose(socket);
    return result;
}

namespace {
constexpr u64 kWindowPage = 4096;
constexpr u64 kRowBytes = 32;
constexpr u64 kWindowBytesShown = 64;
} // namespace

// The window is cut to the focus's page. For focus 0x10F0, size 36, 256 bytes before and 512
// after, the start 0xFF0 is raised to 0x1000 and the end is 0x1314, giving a size of 0x314.
void LogMemoryWindow(std::string_view label, const void* focus, u64 focus_size, u64 bytes_before, u64 bytes_after) {
    if (focus == nullptr) {
        LOG_INFO(Lib_NpSignaling, "Invalid activation dump {}: unavailable (null focus)", label);
        return;
    }
    const u64 at = reinterpret_cast<u64>(focus);
    const u64 page = at & ~(kWindowPage - 1);
    // The comparison stops the subtraction from wrapping when the focus lies closer to address
    // zero than `bytes_before`.
    const u64 start = std::max(at >= bytes_before ? at - bytes_before : 0, page);
    const u64 reach = focus_size + bytes_after;
    const u64 end = std::min(at <= UINT64_MAX - reach ? at + reach : UINT64_MAX, page + kWindowPage);
    const u64 size = end > start ? end - start : 0;
    if (start >= end || !KqEngine::host_range_mapped(reinterpret_cast<const void*>(start), size)) {
        LOG_INFO(Lib_NpSignaling, "Invalid activation dump {}: unavailable start={:#x} size={:#x} focus={:#x}", label,
                 start, size, at);
        return;
    }
    LOG_INFO(Lib_NpSignaling,
             "Invalid activation dump {}: start={:#x} size={:#x} focus={:#x} focus_offset={:#x} focus_size={:#x}", label,
             start, size, at, at - start, focus_size);
    if (!Common::Log::ShouldLog(Common::Log::Level::debug)) {
        return;
    }
    std::array<u8, kWindowBytesShown> bytes{};
    // The dump begins at the focus, not at the window's start, and ends with the window: a focus
    // at 0x1FF0 shows at most 16 bytes.
    const u64 shown = std::min(kWindowBytesShown, end - at);
    if (!KqEngine::host_read_safe(focus, bytes.data(), shown)) {
        LOG_DEBUG(Lib_NpSignaling, "Invalid activation dump {}: unreadable focus={:#x}", label, at);
        return;
    }
    for (u64 row = 0; row < shown; row += kRowBytes) {
        std::string hex;
        std::string text;
        for (u64 i = row; i < std::min(shown, row + kRowBytes); ++i) {
            hex += fmt::format("{}{:02x}", i == row ? "" : " ", bytes[i]);
            text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
        }
        // The offset counts from the window's start, so the first row for a focus of 0x10F0 in a
        // window from 0x1000 reads +0x0f0.
        LOG_DEBUG(Lib_NpSignaling, "Invalid activation dump {} {:#x} +{:#05x}: {} |{}|", label, at + row,
                  at + row - start, hex, text);
    }
}

void LogInvalidActivationContext(s64 call_time_ms, const void* peer_npid, const void* out_conn_id, const void* caller,
                                 const void* frame) {
    // Subtracted as integers because the pointers may belong to unrelated objects. An output
    // pointer 32 bytes below the NpId gives -32.
    const s64 delta = static_cast<s64>(reinterpret_cast<u64>(out_conn_id) - reinterpret_cast<u64>(peer_npid));
    LOG_INFO(Lib_NpSignaling,
             "Invalid activation context: t={} caller={:p} frame={:p} peerNpId={:p} outConnId={:p} "
             "peer_to_out_delta={}",
             call_time_ms, caller, frame, peer_npid, out_conn_id, delta);
    LogMemoryWindow("peer", peer_npid, 36, 256, 512);
    LogMemoryWindow("stack", frame, 16, 256, 256);
    LogMemoryWindow("caller_code", caller, 1, 64, 64);
}

} // namespace Helpers

} // namespace Libraries::Np::NpSignaling
