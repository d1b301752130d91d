// libSceNet as the game sees it: the export table, the library's start and stop calls, its memory
// pools and the thread's error value. Exports run on whichever game thread calls them.
#pragma once

#include <cstdint>
#include <span>

#include "core/libraries/net/net_log.h"
#include "core/net/guest_net.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Net {

/// Appends the library's 219 rows (the eight data objects first) to the symbol table. Called once
/// at start-up, before imports are bound.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

struct ExportName {
    const char* name;
    const char* nid;
};
/// The 211 function exports in registration order, after the data objects.
std::span<const ExportName> FunctionExports();

struct OrbisNetMemoryPoolStats {
    std::uint64_t pool_size;
    std::uint64_t max_inuse_size;
    std::uint64_t current_inuse_size;
    std::int32_t reserved;
    std::uint32_t padding;
};
static_assert(sizeof(OrbisNetMemoryPoolStats) == 32);

inline constexpr int kFirstPoolId = 3000;
inline constexpr int kPoolCount = 31;

int sceNetInit();
int sceNetTerm();
int sceNetPoolCreate(const char* name, int size, int flags);
int sceNetPoolDestroy(int pool_id);
int sceNetGetMemoryPoolStats(int memid, OrbisNetMemoryPoolStats* stat);
void* sceNetMemoryAllocate(std::int64_t size, int flags);
void sceNetMemoryFree(void* block);
/// The calling thread's error value: host thread-local storage, set only by failing exports.
int* sceNetErrnoLoc();

/// 0 for a created pool, EINVAL for id 0, else EBADF after an error line naming the caller.
/// Takes the pool mutex (a leaf).
int CheckPoolId(int memid, const SourceLocation& where);
/// Records that resolver `resolver` lives in pool `memid`, so that the pool cannot be destroyed
/// while it exists. False when the pool is not in use or the resolver already has a pool. Takes the
/// pool mutex.
bool AttachResolverToPool(int resolver, int memid);
/// Forgets the resolver's pool and its use of it; nothing for a resolver without one.
void DetachResolverFromPool(int resolver);

/// The library's error convention for an export failing with guest errno `error`: sets the
/// thread's error value, calls the kernel errno hook when one is set, logs the failure and gives
/// 0x80410100 | error. Runs on the failing thread without taking a lock of its own.
int SetErrno(int error, const SourceLocation& where);
/// The guest result of a socket-layer outcome: the low 32 bits of its value, or SetErrno of its
/// error's errno.
int Return(const Core::Net::NetResult& result, const SourceLocation& where);
/// Mirrors every later failure's errno into the runtime (null clears it). The hook is called on
/// the failing thread, with no lock held.
void SetKernelErrnoHook(void (*hook)(int));

} // namespace Libraries::Net
