// The guest's DNS resolver: resolver objects named by external ids of the guest object table,
// forward (name to IPv4 addresses) and reverse lookups through the host's resolver, run on the
// caller's thread or on a detached lookup thread whose completion the guest waits for with guest
// epoll, aborts (also kept for the next lookup) and destruction at any moment.
//
// Any thread. The resolver table's lock is a leaf taken alone; each resolver's own lock is held
// only while its fields change, never across a host lookup or the online predicate. A lookup thread
// keeps its resolver alive, and the tables it touches live until the process ends, so a lookup may
// outlive its resolver, its id and the game's interest in it: a destroyed or aborted lookup writes
// and signals nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/libraries/net/net_translate.h"

namespace Libraries::Net {

// Replaces the predicate; an empty one means online.
void SetResolverOnlineCheck(std::function<bool()> is_online);
bool ResolverHostIsOnline();

struct OrbisNetResolverAddr {
    union {
        OrbisNetInAddr addr;
        std::uint8_t addr6[16];
    } u;
    std::uint32_t af;
    std::uint32_t pad[3];
};
static_assert(sizeof(OrbisNetResolverAddr) == 32);

struct OrbisNetResolverInfo {
    OrbisNetResolverAddr addrs[10];
    std::uint32_t records;
    std::uint32_t recordsv4;
    std::uint32_t pad[14];
};
static_assert(sizeof(OrbisNetResolverInfo) == 384);

inline constexpr int ORBIS_NET_RESOLVER_ASYNC = 0x1;
inline constexpr int ORBIS_NET_RESOLVER_START_NTOA_DISABLE_IPADDRESS = 0x10000;
inline constexpr int ORBIS_NET_RESOLVER_ABORT_FLAG_NTOA_PRESERVATION = 1;
inline constexpr int ORBIS_NET_RESOLVER_ABORT_FLAG_ATON_PRESERVATION = 2;
inline constexpr int ORBIS_NET_RESOLVER_HOSTNAME_LEN_MAX = 255;

inline constexpr int ORBIS_NET_ERROR_EINTR = static_cast<int>(0x80410104);
inline constexpr int ORBIS_NET_ERROR_EBADF = static_cast<int>(0x80410109);
inline constexpr int ORBIS_NET_ERROR_EINVAL = static_cast<int>(0x80410116);
inline constexpr int ORBIS_NET_ERROR_RESOLVER_EINTERNAL = static_cast<int>(0x804101DC);
inline constexpr int ORBIS_NET_ERROR_RESOLVER_EBUSY = static_cast<int>(0x804101DD);
inline constexpr int ORBIS_NET_ERROR_RESOLVER_ENOSPACE = static_cast<int>(0x804101DE);
inline constexpr int ORBIS_NET_ERROR_RESOLVER_ENODNS = static_cast<int>(0x804101E1);
inline constexpr int ORBIS_NET_ERROR_RESOLVER_ETIMEDOUT = static_cast<int>(0x804101E2);
inline constexpr int ORBIS_NET_ERROR_RESOLVER_ENOSUPPORT = static_cast<int>(0x804101E3);
inline constexpr int ORBIS_NET_ERROR_RESOLVER_ESERVERFAILURE = static_cast<int>(0x804101E5);
inline constexpr int ORBIS_NET_ERROR_RESOLVER_ENOHOST = static_cast<int>(0x804101E6);
inline constexpr int ORBIS_NET_ERROR_RESOLVER_ENORECORD = static_cast<int>(0x804101E9);

// Where a forward lookup delivers; either may be null, not both.
struct ResolverOutput {
    OrbisNetInAddr* addr = nullptr;
    OrbisNetResolverInfo* info = nullptr;
};

// The new resolver id, or minus an errno.
int CreateResolver(std::string name);
// 0, or errno 9 for an unknown id. The id is free at once; a running lookup publishes nothing.
int DestroyResolver(int id);
// 0, or errno 9. Ends a running asynchronous lookup (status EINTR, the id signalled with hang-up);
// with nothing running, flag bit 0 (1) keeps the abort for the next forward lookup, bit 1 for the
// next reverse one.
int AbortResolver(int id, std::uint32_t flags);
// 0, or errno 9; `status` gets the last lookup's result code (0 while an asynchronous one runs).
int ResolverGetError(int id, std::int32_t& status);
// 0 or a full result code. Asynchronous: 0 once the thread runs, and the results land in the
// guest's buffers before the id is signalled.
int ResolverStartNtoa(int id, const char* hostname, ResolverOutput output, bool async, bool disable_numeric);
int ResolverStartAton(int id, const OrbisNetInAddr* address, char* hostname, int len, bool async);

// Lookup threads that have not finished yet, whether or not they will publish.
int ResolverLookupsInFlight();
// Test seam: while set, a lookup thread cannot be started.
void SetResolverThreadFailureForTesting(bool fail);

// The entry points of libSceNet (full error convention for create, destroy, abort and get-error;
// the start calls return their result code and set only the thread's error value).
int sceNetResolverCreate(const char* name, int poolid, int flags);
int sceNetResolverDestroy(int rid);
int sceNetResolverAbort(int rid, int flags);
int sceNetResolverGetError(int rid, std::int32_t* status);
int sceNetResolverStartNtoa(int rid, const char* hostname, OrbisNetInAddr* addr, int timeout, int retry, int flags);
int sceNetResolverStartNtoaMultipleRecords(int rid, const char* hostname, OrbisNetResolverInfo* info, int timeout,
                                           int retry, int flags);
int sceNetResolverStartNtoaMultipleRecordsEx(int rid, const char* hostname, OrbisNetResolverInfo* info, int timeout,
                                             int retry, int flags);
int sceNetResolverStartAton(int rid, const OrbisNetInAddr* addr, char* hostname, int len, int timeout, int retry,
                            int flags);
int sceNetResolverStartNtoa6();
int sceNetResolverStartAton6();
int sceNetResolverConnect();
int sceNetResolverConnectAbort();
int sceNetResolverConnectCreate();
int sceNetResolverConnectDestroy();

} // namespace Libraries::Net
