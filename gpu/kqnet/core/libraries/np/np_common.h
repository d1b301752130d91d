// libSceNpCommon: the identity comparisons and checks, the NP clock and SDK version text, thin
// wrappers over the online layer's thread primitives (mutexes, conditions, guest threads) and the
// callout contexts built on them. Every function here is a guest export (System V convention) and
// may be called on any guest thread; none holds state of its own except what the game passes in.
#pragma once

#include <cstdint>
#include <span>

#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_types.h"
#include "kqnet_glue_kernel.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpCommon {

using s32 = std::int32_t;
using s64 = std::int64_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

using PthreadMutexT = Kernel::KqNetMutex*;
using PthreadCondT = Kernel::KqNetCond*;
using PthreadT = Kernel::PthreadT;
/// A guest thread's entry: takes and returns a pointer.
using NpThreadEntry = GuestEntry;

inline constexpr s32 kNpErrorMutexBusy = static_cast<s32>(0x8055800F);
inline constexpr s32 kNpErrorCondTimedOut = static_cast<s32>(0x8055800B);
inline constexpr s32 kNpErrorCalloutNotInitialized = static_cast<s32>(0x80558001);
inline constexpr s32 kNpErrorCalloutAlreadyInitialized = static_cast<s32>(0x80558002);
inline constexpr s32 kNpErrorCalloutAlreadyScheduled = static_cast<s32>(0x80558006);

// Identities and clock.

/// 0 when the online ids (at most 16 characters) and the `opt` and `reserved` bytes agree;
/// 0x80550609 when they differ; 0x80550003 for a null pointer. `term` and `dummy` do not count.
s32 sceNpCmpNpId(const OrbisNpId* np_id1, const OrbisNpId* np_id2);
/// Writes 0xFFFFFFFF, 0 or 1 as `np_id1` sorts before, with or after `np_id2` (online id first,
/// then `opt` and `reserved` as unsigned bytes) and returns 0; any null pointer: 0x80550003 and
/// nothing is written.
s32 sceNpCmpNpIdInOrder(const OrbisNpId* np_id1, const OrbisNpId* np_id2, u32* out_result);
/// 0 when the online ids agree, else 0x80550609; 0x80550003 for a null pointer.
s32 sceNpCmpOnlineId(const OrbisNpOnlineId* online_id1, const OrbisNpOnlineId* online_id2);
/// 1 when `id` holds 3 to 16 characters, a letter or digit first, letters, digits, '_' or '-'
/// after, and a zero `term`; else 0.
s32 sceNpIntIsValidOnlineId(const OrbisNpOnlineId* id);
/// The platform tagged in `opt` bytes 4 to 7 (None when byte 4 is 0); 0x80550004 for an unknown tag.
s32 sceNpGetPlatformType(const OrbisNpId* npid);
/// The steady clock in microseconds; 0x80550003 for a null `usec`.
s32 sceNpGetSystemClockUsec(s64* usec);
/// The system software version as "major.minor" ("11.00"), never more than 8 bytes with its NUL;
/// 0x80550003 for a null `version_buf`.
s32 sceNpGetSdkVersion(char* version_buf);

// Mutexes, conditions and threads: the online layer's primitives with errno results turned into
// kernel codes; a busy try-lock is 0x8055800F and a timed-out wait 0x8055800B.

/// Bit 0 of `flags` makes the mutex recursive; without it a relock by the owner gives 0x8002000B.
s32 sceNpMutexInit(PthreadMutexT* mutex, const char* name, u64 flags);
s32 sceNpMutexDestroy(PthreadMutexT* mutex);
s32 sceNpMutexLock(PthreadMutexT* mutex);
s32 sceNpMutexUnlock(PthreadMutexT* mutex);
s32 sceNpMutexTryLock(PthreadMutexT* mutex);
s32 sceNpLwMutexInit(PthreadMutexT* mutex, const char* name, u64 flags);
s32 sceNpLwMutexDestroy(PthreadMutexT* mutex);
s32 sceNpLwMutexLock(PthreadMutexT* mutex);
s32 sceNpLwMutexUnlock(PthreadMutexT* mutex);
s32 sceNpLwMutexTryLock(PthreadMutexT* mutex);
s32 sceNpCondInit(PthreadCondT* cond, const char* name, u64 flags);
s32 sceNpCondDestroy(PthreadCondT* cond);
/// Wakes one waiter.
s32 sceNpCondSignal(PthreadCondT* cond);
/// Waits at most `usec` microseconds on the steady clock, without limit when `usec` is 0; the
/// caller holds `mutex`, which is released while waiting and held again on return.
s32 sceNpCondTimedwait(PthreadCondT* cond, PthreadMutexT* mutex, u32 usec);
/// Starts a guest thread running `entry(arg)` named `name` ("np" when null) with `stack_size`
/// bytes of stack. Priority and affinity reach the attribute setters, which keep nothing.
s32 sceNpCreateThread(PthreadT* thread, NpThreadEntry entry, void* arg, s32 priority, u64 stack_size,
                      u64 affinity_mask, const char* name);
s32 sceNpJoinThread(PthreadT thread, void** ret);

// Callouts: a timer thread per context calling game handlers after a delay.

using OrbisNpCalloutHandler = void (*)(u64 arg);

/// An entry the game owns; linked into its context's list while scheduled.
struct OrbisNpCalloutEntry {
    OrbisNpCalloutEntry* next;
    OrbisNpCalloutHandler handler;
    s64 deadline_usec; // on the clock of sceNpGetSystemClockUsec
    u64 arg;
};
static_assert(sizeof(OrbisNpCalloutEntry) == 32);

/// A context the game owns. The list, ordered by deadline (equal deadlines newest first), is only
/// changed with `mutex` held; `stop_requested` is read and written under it too.
struct OrbisNpCalloutContext {
    PthreadT thread;
    PthreadMutexT mutex;
    PthreadCondT cond;
    s32 active;
    s32 stop_requested;
    OrbisNpCalloutEntry* head;
};
static_assert(sizeof(OrbisNpCalloutContext) == 40);

/// Starts the context's thread (a guest thread named `name`); 0x80558002 when already active.
s32 sceNpCalloutInitCtx(OrbisNpCalloutContext* ctx, const char* name, u64 stack_size, s32 priority,
                        u64 affinity_mask);
/// Schedules `entry` to run `handler(arg)` on the context's thread after the low 32 bits of
/// `delay_usec`; 0x80558006 (nothing changed) when the entry is scheduled already, 0x80558001
/// when the context is not active. Handlers run with the context's mutex released, so they may
/// start or stop entries themselves.
s32 sceNpCalloutStartOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* entry, u64 delay_usec,
                           OrbisNpCalloutHandler handler, u64 arg);
/// As sceNpCalloutStartOnCtx with the whole 64-bit delay.
s32 sceNpCalloutStartOnCtx64(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* entry, s64 delay_usec,
                             OrbisNpCalloutHandler handler, u64 arg);
/// Unlinks `entry` when scheduled and writes 1 to `removed`, else 0 (a null `removed` is skipped).
s32 sceNpCalloutStopOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* entry, u32* removed);
/// Stops the thread and returns once it has ended; entries not yet due are neither run nor
/// unlinked. Not to be called from the context's own thread.
void sceNpCalloutTermCtx(OrbisNpCalloutContext* ctx);
/// The context's thread body: runs due entries in deadline order until termination.
void* NpCalloutThreadMain(void* ctx);

/// The 55 rows of libSceNpCommonCompat (27) and libSceNpCommon (28), in registration order.
std::span<const GuestExports::ExportRow> NpCommonCompatExports();
std::span<const GuestExports::ExportRow> NpCommonExports();
/// Enters both tables, libSceNpCommonCompat first; module "libSceNpCommon" for every row.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpCommon
