// libSceNet's services that need no socket: byte order, address and hardware-address text, the DNS
// server list, interface names, the MAC address, random numbers, statistics, the system time,
// threads over the online libraries' kernel primitives, a sleep and the debug calls.
//
// Every export runs on the calling guest thread. The only shared state is the DNS override pair,
// behind a leaf mutex held just for the copy; the system hooks are copied under their own mutex and
// called outside it. Failures follow the library's convention (SetErrno) unless an export says it
// only sets the thread's error value. The matchmaking and signalling code calls the byte-order and
// inet_pton helpers directly as host functions.
#pragma once

#include <array>
#include <cstdint>

#include "kqnet_glue_kernel.h"

namespace Libraries::Net {

struct OrbisNetEtherAddr {
    std::uint8_t data[6];
};
static_assert(sizeof(OrbisNetEtherAddr) == 6);

struct OrbisNetStatisticsInfo {
    std::int32_t kernel_mem_free_size;
    std::int32_t kernel_mem_free_min;
    std::int32_t packet_count;
    std::int32_t packet_qos_count;
    std::int32_t libnet_mem_free_size;
    std::int32_t libnet_mem_free_min;
};
static_assert(sizeof(OrbisNetStatisticsInfo) == 24);

// Read in place by the started thread: the game keeps it valid until `entry` has returned.
struct OrbisNetThreadParam {
    void (*entry)(void*); // guest code
    void* arg;
    std::uint64_t reserved;
    std::uint32_t flags; // bit 0: end through the thread-exit primitive once `entry` returns
    std::uint32_t padding;
};
static_assert(sizeof(OrbisNetThreadParam) == 32);

// The one public DNS resolver reported when nothing else is known (sceNetGetDnsInfo and the
// network-control library's DNS codes); it is reported only, never queried.
inline constexpr char kPublicDnsServerText[] = "1.1.1.1";
inline constexpr std::array<std::uint8_t, 4> kPublicDnsServer{1, 1, 1, 1}; // network order

std::uint32_t sceNetHtonl(std::uint32_t value);
std::uint32_t sceNetNtohl(std::uint32_t value);
std::uint16_t sceNetHtons(std::uint16_t value);
std::uint16_t sceNetNtohs(std::uint16_t value);
std::uint64_t sceNetHtonll(std::uint64_t value);
std::uint64_t sceNetNtohll(std::uint64_t value);

/// `dst`, or null with only the thread's error value set (EFAULT, EAFNOSUPPORT, ENOSPC).
const char* sceNetInetNtop(int af, const void* src, char* dst, std::uint32_t size);
/// 1 for an address (4 or 16 bytes written), 0 for text that is none.
int sceNetInetPton(int af, const char* src, void* dst);
int sceNetInetPtonEx(int af, const char* src, void* dst, int flags);
int sceNetEtherNtostr(const OrbisNetEtherAddr* n, char* str, std::uint64_t len);
int sceNetEtherStrton(const char* str, OrbisNetEtherAddr* n);

/// The number of servers written (0 to 2).
int sceNetGetDnsInfo(std::uint32_t* info, int flags);
int sceNetSetDnsInfo(const std::uint32_t* info, int flags);
int sceNetGetDns6Info(std::uint8_t* info, int flags);
int sceNetSetDns6Info(const std::uint8_t* info, int flags);

/// Never null: an index past the table gives "" with only the error value set (EINVAL).
const char* sceNetGetIfName(std::uint32_t index);
int sceNetGetMacAddress(OrbisNetEtherAddr* addr, int flags);
/// Each value comes from the operating system's random source; nothing links one to the next.
int sceNetGetRandom(std::uint32_t* out);
int sceNetGetStatisticsInfo(OrbisNetStatisticsInfo* info, int flags);
void sceNetGetSystemTime(std::uint64_t* out);

/// Kernel codes 0x80020000 + errno when the primitive fails (see the source for the error value).
int sceNetThreadCreate(Kernel::PthreadT* thread, OrbisNetThreadParam* param, const char* name);
[[noreturn]] void sceNetThreadExit();
int sceNetThreadJoin(Kernel::PthreadT thread);
int sceNetUsleep(int microseconds);

int sceNetEmulationGet();
int sceNetEmulationSet();

int sceNetShowIfconfigWithMemory(int memid);
int sceNetShowNetstatWithMemory(int memid);
int sceNetShowPolicyWithMemory(int memid);
int sceNetShowRoute6WithMemory(int memid);
int sceNetShowRouteWithMemory(int memid);

} // namespace Libraries::Net
