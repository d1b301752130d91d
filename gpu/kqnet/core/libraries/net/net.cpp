/*
 * Gives guest programs their libSceNet imports: it publishes function and data addresses under
 * NIDs, and implements start-up, memory pools, allocation and error reporting itself. One macro
 * table is expanded into export names and again into entry addresses, which RegisterLib pairs by
 * index and hands to the symbol resolver. Return and SetErrno turn host results into guest return
 * codes, recording the errno per thread and passing it to an optional hook. Pools are numbered
 * bookkeeping slots behind one mutex; a resolver joins one through AttachResolverToPool and leaves
 * through DetachResolverFromPool, and a pool cannot be destroyed while a resolver is attached.
 */
#include "core/libraries/net/net.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/libraries/net/export_name.h"
#include "core/libraries/net/net_helpers.h"
#include "core/libraries/net/net_resolver.h"
#include "core/libraries/net/net_socket.h"
#include "core/net/host_socket.h"
#include "shim/common/log.h"
#include "shim/core/guest_entry.h"
#include "shim/core/symbols_resolver.h"

namespace Libraries::Net {

namespace {

// BSD numbering, spelled out because the host's <cerrno> may differ: on Linux ENAMETOOLONG is 36
// and ENOTEMPTY is 39.
constexpr int kEINVAL = 22;
constexpr int kEBADF = 9;
constexpr int kENFILE = 23;
constexpr int kENAMETOOLONG = 63;
constexpr int kENOTEMPTY = 66;

// The low byte of the base is zero, so an errno below 256 drops in unchanged: kEINVAL (22, 0x16)
// gives 0x80410116 and kENOTEMPTY (66, 0x42) gives 0x80410142. The top bit is set, which makes the
// returned int negative and so distinct from a pool id or a zero for success.
constexpr int Code(int error) {
    return static_cast<int>(0x80410100u | static_cast<unsigned>(error));
}

// One per thread, so a failure on one thread cannot overwrite the errno another is about to read
// through sceNetErrnoLoc.
thread_local int g_net_errno = 0;
// Null while no hook is installed; atomic because SetErrno may read it on one thread while
// SetKernelErrnoHook replaces it on another.
std::atomic<void (*)(int)> g_kernel_errno_hook{nullptr};

// A slot reserves no memory. `size` is kept for sceNetGetMemoryPoolStats, and `users` counts the
// entries of g_resolver_pools that name this pool, so the two must change together under the
// mutex.
struct Pool {
    bool in_use = false;
    int size = 0;
    int users = 0;
};

// Guards both g_pools and g_resolver_pools, which lets attach and detach update a count and its
// map entry as one step. It is not recursive: a function holding it must not call another that
// takes it.
std::mutex g_pools_mutex;
std::array<Pool, kPoolCount> g_pools;
// Which pool each live resolver was created in; guarded by g_pools_mutex.
std::unordered_map<std::int32_t, std::int32_t> g_resolver_pools = [] {
    std::unordered_map<std::int32_t, std::int32_t> map;
    map.max_load_factor(1.0f);
    return map;
}();

// Null when `memid` is not a pool id; the caller holds g_pools_mutex.
Pool* FindPool(int memid) {
    // The range test has to come before the subtraction is used as an index, since the id comes
    // straight from the guest and may be negative or huge.
    if (memid < kFirstPoolId || memid >= kFirstPoolId + kPoolCount) {
        return nullptr;
    }
    Pool& pool = g_pools[memid - kFirstPoolId];
    // A free slot counts as unknown, so an id stops working once its pool is destroyed, until
    // sceNetPoolCreate hands the same slot out again. The pointer is good only while the caller
    // keeps the mutex.
    return pool.in_use ? &pool : nullptr;
}

using In6Addr = std::array<std::uint8_t, 16>;

// The guest receives the addresses of these objects through kDataExports, so they need static
// storage. Addresses are sixteen bytes in network order: the link-local all-nodes entry, for
// example, reads ff02::1. Names with equal bytes still get separate objects, one address per
// export.
In6Addr g_in6addr_any{};
In6Addr g_in6addr_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
std::uint32_t g_sce_net_dummy = 0;
In6Addr g_sce_net_in6addr_any{};
In6Addr g_sce_net_in6addr_linklocal_allnodes{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
In6Addr g_sce_net_in6addr_linklocal_allrouters{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
In6Addr g_sce_net_in6addr_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
In6Addr g_sce_net_in6addr_nodelocal_allnodes{0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Entry points the system does not provide: they log and report success.
template <NameLiteral Name>
int Stub() {
    // Each name makes its own instantiation, which is how the log line can tell the exports apart.
    // The function declares no parameters, so guest arguments are not read and output structures
    // are not written.
    LOG_ERROR(Lib_Net, "{}: (STUBBED) called", Name.view());
    return 0;
}

// Every function export: IMPL rows are implemented, STUB rows log and succeed. The second column is
// the NID the console uses for the name.
#define NET_FUNCTION_EXPORTS(IMPL, STUB) \
    IMPL(sceNetGetMemoryPoolStats, "rMyh97BU5pY") \
    IMPL(sceNetInit, "Nlev7Lg8k3A") \
    IMPL(sceNetMemoryAllocate, "HKIa-WH0AZ4") \
    IMPL(sceNetMemoryFree, "221fvqVs+sQ") \
    IMPL(sceNetPoolCreate, "dgJBaeJnGpo") \
    IMPL(sceNetPoolDestroy, "K7RlrTkI-mw") \
    IMPL(sceNetTerm, "cTGkc6-TBlI") \
    IMPL(sceNetAccept, "PIWqhn9oSxc") \
    IMPL(sceNetBind, "bErx49PgxyY") \
    IMPL(sceNetConnect, "OXXX4mUk3uk") \
    IMPL(sceNetErrnoLoc, "HQOwnfMGipQ") \
    IMPL(sceNetGetpeername, "TCkRD0DWNLg") \
    IMPL(sceNetGetSockInfo, "hLuXdjHnhiI") \
    IMPL(sceNetGetsockname, "hoOAofhhRvE") \
    IMPL(sceNetListen, "kOj1HiAGE54") \
    IMPL(sceNetRecv, "9wO9XrMsNhc") \
    IMPL(sceNetRecvfrom, "304ooNZxWDY") \
    IMPL(sceNetRecvmsg, "wvuUDv0jrMI") \
    IMPL(sceNetSend, "beRjXBn-z+o") \
    IMPL(sceNetSendmsg, "2eKbgcboJso") \
    IMPL(sceNetSendto, "gvD1greCu0A") \
    IMPL(sceNetShutdown, "TSM6whtekok") \
    IMPL(sceNetSocket, "Q4qBuN-c0ZM") \
    IMPL(sceNetSocketAbort, "zJGf8xjFnQE") \
    IMPL(sceNetSocketClose, "45ggEzakPJQ") \
    STUB(sceNetGetSockInfo6, "Cidi9Y65mP8") \
    IMPL(sceNetGetsockopt, "xphrZusl78E") \
    IMPL(sceNetIoctl, "ghqRRVQxqKo") \
    IMPL(sceNetSetsockopt, "2mKX2Spso7I") \
    IMPL(sceNetEpollAbort, "w21YgGGNtBk") \
    IMPL(sceNetEpollControl, "ZVw46bsasAk") \
    IMPL(sceNetEpollCreate, "SF47kB2MNTo") \
    IMPL(sceNetEpollDestroy, "Inp1lfL+Jdw") \
    IMPL(sceNetEpollWait, "drjIbDbA7UQ") \
    IMPL(sceNetEtherNtostr, "v6M4txecCuo") \
    IMPL(sceNetEtherStrton, "b-bFZvNV59I") \
    IMPL(sceNetGetDns6Info, "wmoIm94hqik") \
    IMPL(sceNetGetDnsInfo, "nCL0NyZsd5A") \
    IMPL(sceNetGetIfName, "0MT2l3uIX7c") \
    IMPL(sceNetGetMacAddress, "6Oc0bLsIYe0") \
    IMPL(sceNetGetRandom, "G3O2j9f5z00") \
    IMPL(sceNetGetStatisticsInfo, "GA5ZDaLtUBE") \
    IMPL(sceNetGetSystemTime, "p2vxsE2U3RQ") \
    IMPL(sceNetHtonl, "9T2pDF2Ryqg") \
    IMPL(sceNetHtonll, "3CHi1K1wsCQ") \
    IMPL(sceNetHtons, "iWQWrwiSt8A") \
    IMPL(sceNetInetNtop, "9vA2aW+CHuA") \
    IMPL(sceNetInetPton, "8Kcp5d-q1Uo") \
    IMPL(sceNetInetPtonEx, "Xn2TA2QhxHc") \
    IMPL(sceNetNtohl, "pQGpHYopAIY") \
    IMPL(sceNetNtohll, "tOrRi-v3AOM") \
    IMPL(sceNetNtohs, "Rbvt+5Y2iEw") \
    IMPL(sceNetSetDns6Info, "15Ywg-ZsSl0") \
    IMPL(sceNetSetDnsInfo, "B-M6KjO8-+w") \
    IMPL(sceNetShowIfconfigWithMemory, "E8dTcvQw3hg") \
    IMPL(sceNetShowNetstatWithMemory, "H5WHYRfDkR0") \
    IMPL(sceNetShowPolicyWithMemory, "dbrSNEuZfXI") \
    IMPL(sceNetShowRoute6WithMemory, "TCZyE2YI1uM") \
    IMPL(sceNetShowRouteWithMemory, "0-XSSp1kEFM") \
    IMPL(sceNetThreadCreate, "j-Op3ibRJaQ") \
    IMPL(sceNetThreadExit, "KirVfZbqniw") \
    IMPL(sceNetThreadJoin, "pRbEzaV30qI") \
    IMPL(sceNetUsleep, "bjrzRLFali0") \
    IMPL(sceNetEmulationGet, "JK1oZe4UysY") \
    IMPL(sceNetEmulationSet, "pfn3Fha1ydc") \
    IMPL(sceNetResolverAbort, "AzqoBha7js4") \
    IMPL(sceNetResolverCreate, "C4UgDHHPvdw") \
    IMPL(sceNetResolverDestroy, "kJlYH5uMAWI") \
    IMPL(sceNetResolverGetError, "J5i3hiLJMPk") \
    IMPL(sceNetResolverStartAton, "Apb4YDxKsRI") \
    IMPL(sceNetResolverStartNtoa, "Nd91WaWmG2w") \
    IMPL(sceNetResolverStartNtoaMultipleRecords, "RCCY01Xd+58") \
    IMPL(sceNetResolverStartNtoaMultipleRecordsEx, "sT4nBQKUPqM") \
    IMPL(sceNetResolverConnect, "JQk8ck8vnPY") \
    IMPL(sceNetResolverConnectAbort, "bonnMiDoOZg") \
    IMPL(sceNetResolverConnectCreate, "V5q6gvEJpw4") \
    IMPL(sceNetResolverConnectDestroy, "QFPjG6rqeZg") \
    IMPL(sceNetResolverStartAton6, "zvzWA5IZMsg") \
    IMPL(sceNetResolverStartNtoa6, "zl35YNs9jnI") \
    STUB(sceNetAddrConfig6GetInfo, "BTUvkWzrP68") \
    STUB(sceNetAddrConfig6Start, "3qG7UJy2Fq8") \
    STUB(sceNetAddrConfig6Stop, "P+0ePpDfUAQ") \
    STUB(sceNetAllocateAllRouteInfo, "PcdLABhYga4") \
    STUB(sceNetBandwidthControlGetDataTraffic, "xHq87H78dho") \
    STUB(sceNetBandwidthControlGetDefaultParam, "c8IRpl4L74I") \
    STUB(sceNetBandwidthControlGetIfParam, "b9Ft65tqvLk") \
    STUB(sceNetBandwidthControlGetPolicy, "PDkapOwggRw") \
    STUB(sceNetBandwidthControlSetDefaultParam, "P4zZXE7bpsA") \
    STUB(sceNetBandwidthControlSetIfParam, "g4DKkzV2qC4") \
    STUB(sceNetBandwidthControlSetPolicy, "7Z1hhsEmkQU") \
    STUB(sceNetClearDnsCache, "eyLyLJrdEOU") \
    STUB(sceNetConfigAddArp, "Ea2NaVMQNO8") \
    STUB(sceNetConfigAddArpWithInterface, "0g0qIuPN3ZQ") \
    STUB(sceNetConfigAddIfaddr, "ge7g15Sqhks") \
    STUB(sceNetConfigAddMRoute, "FDHr4Iz7dQU") \
    STUB(sceNetConfigAddRoute, "Cyjl1yzi1qY") \
    STUB(sceNetConfigAddRoute6, "Bu+L5r1lKRg") \
    STUB(sceNetConfigAddRouteWithInterface, "wIGold7Lro0") \
    STUB(sceNetConfigCleanUpAllInterfaces, "MzA1YrRE6rA") \
    STUB(sceNetConfigDelArp, "HJt+4x-CnY0") \
    STUB(sceNetConfigDelArpWithInterface, "xTcttXJ3Utg") \
    STUB(sceNetConfigDelDefaultRoute, "RuVwHEW6dM4") \
    STUB(sceNetConfigDelDefaultRoute6, "UMlVCy7RX1s") \
    STUB(sceNetConfigDelIfaddr, "0239JNsI6PE") \
    STUB(sceNetConfigDelIfaddr6, "hvCXMwd45oc") \
    STUB(sceNetConfigDelMRoute, "5Yl1uuh5i-A") \
    STUB(sceNetConfigDelRoute, "QO7+2E3cD-U") \
    STUB(sceNetConfigDelRoute6, "4wDGvfhmkmk") \
    STUB(sceNetConfigDownInterface, "3WzWV86AJ3w") \
    STUB(sceNetConfigEtherGetLinkMode, "mOUkgTaSkJU") \
    STUB(sceNetConfigEtherPostPlugInOutEvent, "pF3Vy1iZ5bs") \
    STUB(sceNetConfigEtherSetLinkMode, "QltDK6wWqF0") \
    STUB(sceNetConfigFlushRoute, "18KNgSvYx+Y") \
    STUB(sceNetConfigGetDefaultRoute, "lFJb+BlPK1c") \
    STUB(sceNetConfigGetDefaultRoute6, "mCLdiNIKtW0") \
    STUB(sceNetConfigGetIfaddr, "ejwa0hWWhDs") \
    STUB(sceNetConfigGetIfaddr6, "FU6NK4RHQVE") \
    STUB(sceNetConfigRoutingShowRoutingConfig, "vbZLomImmEE") \
    STUB(sceNetConfigRoutingShowtCtlVar, "a6sS6iSE0IA") \
    STUB(sceNetConfigRoutingStart, "eszLdtIMfQE") \
    STUB(sceNetConfigRoutingStop, "toi8xxcSfJ0") \
    STUB(sceNetConfigSetDefaultRoute, "EAl7xvi7nXg") \
    STUB(sceNetConfigSetDefaultRoute6, "4zLOHbt3UFk") \
    STUB(sceNetConfigSetDefaultScope, "yaVAdLDxUj0") \
    STUB(sceNetConfigSetIfaddr, "8Kh+1eidI3c") \
    STUB(sceNetConfigSetIfaddr6, "QJbV3vfBQ8Q") \
    STUB(sceNetConfigSetIfaddr6WithFlags, "POrSEl8zySw") \
    STUB(sceNetConfigSetIfFlags, "0sesmAYH3Lk") \
    STUB(sceNetConfigSetIfLinkLocalAddr6, "uNTluLfYgS8") \
    STUB(sceNetConfigSetIfmtu, "s31rYkpIMMQ") \
    STUB(sceNetConfigUnsetIfFlags, "tvdzQkm+UaY") \
    STUB(sceNetConfigUpInterface, "oGEBX0eXGFs") \
    STUB(sceNetConfigUpInterfaceWithFlags, "6HNbayHPL7c") \
    STUB(sceNetConfigWlanAdhocClearWakeOnWlan, "6A6EweB3Dto") \
    STUB(sceNetConfigWlanAdhocCreate, "ZLdJyQJUMkM") \
    STUB(sceNetConfigWlanAdhocGetWakeOnWlanInfo, "Yr3UeApLWTY") \
    STUB(sceNetConfigWlanAdhocJoin, "Xma8yHmV+TQ") \
    STUB(sceNetConfigWlanAdhocLeave, "K4o48GTNbSc") \
    STUB(sceNetConfigWlanAdhocPspEmuClearWakeOnWlan, "ZvKgNrrLCCQ") \
    STUB(sceNetConfigWlanAdhocPspEmuGetWakeOnWlanInfo, "1j4DZ5dXbeQ") \
    STUB(sceNetConfigWlanAdhocPspEmuSetWakeOnWlan, "C-+JPjaEhdA") \
    STUB(sceNetConfigWlanAdhocScanJoin, "7xYdUWg1WdY") \
    STUB(sceNetConfigWlanAdhocSetExtInfoElement, "Q7ee2Uav5f8") \
    STUB(sceNetConfigWlanAdhocSetWakeOnWlan, "xaOTiuxIQNY") \
    STUB(sceNetConfigWlanApStart, "QlRJWya+dtE") \
    STUB(sceNetConfigWlanApStop, "6uYcvVjH7Ms") \
    STUB(sceNetConfigWlanBackgroundScanQuery, "MDbg-oAj8Aw") \
    STUB(sceNetConfigWlanBackgroundScanStart, "cMA8f6jI6s0") \
    STUB(sceNetConfigWlanBackgroundScanStop, "3T5aIe-7L84") \
    STUB(sceNetConfigWlanDiagGetDeviceInfo, "+3KMyS93TOs") \
    STUB(sceNetConfigWlanDiagSetAntenna, "9oiOWQ5FMws") \
    STUB(sceNetConfigWlanDiagSetTxFixedRate, "fHr45B97n0U") \
    STUB(sceNetConfigWlanGetDeviceConfig, "PNDDxnqqtk4") \
    STUB(sceNetConfigWlanInfraGetRssiInfo, "Pkx0lwWVzmQ") \
    STUB(sceNetConfigWlanInfraLeave, "IkBCxG+o4Nk") \
    STUB(sceNetConfigWlanInfraScanJoin, "273-I-zD8+8") \
    STUB(sceNetConfigWlanScan, "-Mi5hNiWC4c") \
    STUB(sceNetConfigWlanSetDeviceConfig, "U1q6DrPbY6k") \
    STUB(sceNetControl, "lDTIbqNs0ps") \
    STUB(sceNetDhcpdStart, "Q6T-zIblNqk") \
    STUB(sceNetDhcpdStop, "xwWm8jzrpeM") \
    STUB(sceNetDhcpGetAutoipInfo, "KhQxhlEslo0") \
    STUB(sceNetDhcpGetInfo, "ix4LWXd12F0") \
    STUB(sceNetDhcpGetInfoEx, "DrZuCQDnm3w") \
    STUB(sceNetDhcpStart, "Wzv6dngR-DQ") \
    STUB(sceNetDhcpStop, "6AN7OlSMWk0") \
    STUB(sceNetDumpAbort, "+ezgWao0wo8") \
    STUB(sceNetDumpCreate, "bghgkeLKq1Q") \
    STUB(sceNetDumpDestroy, "xZ54Il-u1vs") \
    STUB(sceNetDumpRead, "YWTpt45PxbI") \
    STUB(sceNetDuplicateIpStart, "TwjkDIPdZ1Q") \
    STUB(sceNetDuplicateIpStop, "QCbvCx9HL30") \
    STUB(sceNetEventCallbackCreate, "cWGGXoeZUzA") \
    STUB(sceNetEventCallbackDestroy, "jzP0MoZpYnI") \
    STUB(sceNetEventCallbackGetError, "tB3BB8AsrjU") \
    STUB(sceNetEventCallbackWaitCB, "5isaotjMWlA") \
    STUB(sceNetFreeAllRouteInfo, "2ee14ktE1lw") \
    STUB(sceNetGetArpInfo, "q8j9OSdnN1Y") \
    STUB(sceNetGetIfList, "HoV-GJyx7YY") \
    STUB(sceNetGetIfListOnce, "ahiOMqoYYMc") \
    STUB(sceNetGetIfnameNumList, "5lrSEHdqyos") \
    STUB(sceNetGetNameToIndex, "+S-2-jlpaBo") \
    STUB(sceNetGetRouteInfo, "6Nx1hIQL9h8") \
    STUB(sceNetGetStatisticsInfoInternal, "9mIcUExH34w") \
    STUB(sceNetInetNtopWithScopeId, "Eh+Vqkrrc00") \
    STUB(sceNetInetPtonWithScopeId, "b+LixqREH6A") \
    STUB(sceNetInfoDumpStart, "cYW1ISGlOmo") \
    STUB(sceNetInfoDumpStop, "XfV-XBCuhDo") \
    STUB(sceNetInitParam, "6MojQ8uFHEI") \
    STUB(sceNetPppoeStart, "QGOqGPnk5a4") \
    STUB(sceNetPppoeStop, "FIV95WE1EuE") \
    STUB(sceNetSetDns6InfoToKernel, "E3oH1qsdqCA") \
    STUB(sceNetSetDnsInfoToKernel, "8s+T0bJeyLQ") \
    STUB(sceNetShowIfconfig, "k1V1djYpk7k") \
    STUB(sceNetShowIfconfigForBuffer, "j6pkkO2zJtg") \
    STUB(sceNetShowNetstat, "WxislcDAW5I") \
    STUB(sceNetShowNetstatEx, "rX30iWQqqzg") \
    STUB(sceNetShowNetstatExForBuffer, "vjwKTGa21f0") \
    STUB(sceNetShowNetstatForBuffer, "mqoB+LN0pW8") \
    STUB(sceNetShowPolicy, "tk0p0JmiBkM") \
    STUB(sceNetShowRoute, "cEMX1VcPpQ8") \
    STUB(sceNetShowRoute6, "fCa7-ihdRdc") \
    STUB(sceNetShowRoute6ForBuffer, "nTJqXsbSS1I") \
    STUB(sceNetShowRouteForBuffer, "n-IAZb7QB1Y") \
    STUB(sceNetSyncCreate, "6AJE2jKg-c0") \
    STUB(sceNetSyncDestroy, "atGfzCaXMak") \
    STUB(sceNetSyncGet, "sAleh-BoxLA") \
    STUB(sceNetSyncSignal, "Z-8Jda650Vk") \
    STUB(sceNetSyncWait, "NP5gxDeYhIM") \
    STUB(sceNetSysctl, "3zRdT3O2Kxo") \
    STUB(Func_0E707A589F751C68, "DnB6WJ91HGg")

// IMPL and STUB rows both become a name and NID pair here, so the array follows the table's order
// whatever the kind of row. RegisterLib relies on that order.
#define NET_NAME_ROW(name, nid) ExportName{#name, nid},
constexpr ExportName kFunctionNames[] = {NET_FUNCTION_EXPORTS(NET_NAME_ROW, NET_NAME_ROW)};
#undef NET_NAME_ROW
constexpr std::size_t kFunctionCount = std::size(kFunctionNames);
// Catches a row lost or added by accident; a deliberate change to the table must change this
// number too.
static_assert(kFunctionCount == 211);

// Holds an address without owning it; `object` must point at something that lives as long as the
// guest may use it.
struct DataRow {
    const char* nid;
    const void* object;
};

const DataRow kDataExports[] = {
    {"ZRAJo-A-ukc", &g_in6addr_any},
    {"XCuA-GqjA-k", &g_in6addr_loopback},
    {"VZgoeBxPXUQ", &g_sce_net_dummy},
    {"GAtITrgxKDE", &g_sce_net_in6addr_any},
    {"84MgU4MMTLQ", &g_sce_net_in6addr_linklocal_allnodes},
    {"2uSWyOKYc1M", &g_sce_net_in6addr_linklocal_allrouters},
    {"P3AeWBvPrkg", &g_sce_net_in6addr_loopback},
    {"PgNI+j4zxzM", &g_sce_net_in6addr_nodelocal_allnodes},
};

// `F` is a template argument, so each exported function gets a GuestEntry wrapper with an address
// of its own. That wrapper's address, not the function's, is what the guest is given.
template <auto F>
std::uint64_t EntryAddress() {
    return reinterpret_cast<std::uint64_t>(&Core::Loader::GuestEntry<F>::Call);
}

} // namespace

// The span views a constant array with static storage, so it stays valid for the whole run, in
// table order.
std::span<const ExportName> FunctionExports() {
    return kFunctionNames;
}

// Records `error` for the calling thread, passes it to the hook, logs it and returns the guest
// code, so a failing export can end with `return SetErrno(...)`. `error` is the plain errno, not a
// value already passed through Code.
int SetErrno(int error, const SourceLocation& where) {
    g_net_errno = error;
    // The pointer is loaded once and then tested and called through the local copy, so a hook
    // removed in between cannot turn into a call through null.
    if (void (*const hook)(int) = g_kernel_errno_hook.load(std::memory_order_acquire); hook != nullptr) {
        hook(error);
    }
    LogFailure(error, where);
    return Code(error);
}

// Success leaves the thread's errno alone and keeps the low 32 bits of the value. A failure is
// first translated from the host's error set to the console's, then reported through SetErrno.
int Return(const Core::Net::NetResult& result, const SourceLocation& where) {
    if (result.error == Core::Net::Host::Error::Ok) {
        return static_cast<int>(static_cast<std::uint32_t>(result.value));
    }
    return SetErrno(ToOrbisErrno(result.error), where);
}

// Null removes the hook. The release half makes whatever the installer wrote beforehand visible to
// a thread that loads the pointer in SetErrno. A thread that has already loaded the old hook may
// still call it after this returns, so the old one must stay callable.
void SetKernelErrnoHook(void (*hook)(int)) {
    g_kernel_errno_hook.exchange(hook, std::memory_order_acq_rel);
}

int sceNetInit() {
    LOG_INFO(Lib_Net, "called");
    // A function-local static runs the host set-up on the first call only, makes concurrent first
    // callers wait for it, and keeps its result for later calls.
    static const bool host_ready = Core::Net::Host::Initialize();
    if (!host_ready) {
        LOG_ERROR(Lib_Net, "host networking could not be initialized");
    }
    return 0;
}

// Changes no state: pools and attached resolvers survive it, and a later sceNetInit does not set
// up the host again.
int sceNetTerm() {
    LOG_INFO(Lib_Net, "called");
    return 0;
}

// Argument errors come back as a code alone, without touching the thread's errno or calling the
// hook. The name is checked and logged but not stored, so two pools may share one.
int sceNetPoolCreate(const char* name, int size, int flags) {
    LOG_INFO(Lib_Net, "name = {}, size = {}, flags = {:#x}", name != nullptr ? name : "", size, flags);
    // Bounding the scan at 32 keeps it from running through an unterminated name. 31 characters
    // pass, 32 fail, and a null name is accepted.
    if (name != nullptr && strnlen(name, 32) >= 32) {
        return Code(kENAMETOOLONG);
    }
    // 4096 is the smallest size accepted; 4095, zero and negative sizes all fail here, so a live
    // pool's size is positive.
    if (flags != 0 || size < 4096) {
        return Code(kEINVAL);
    }
    std::lock_guard lock(g_pools_mutex);
    // Takes the lowest free slot, so ids are reused: with the first two pools live, destroying the
    // first makes the next create return kFirstPoolId again. kENFILE means all kPoolCount slots
    // are taken.
    for (std::size_t i = 0; i < g_pools.size(); ++i) {
        if (!g_pools[i].in_use) {
            g_pools[i] = Pool{true, size, 0};
            return kFirstPoolId + static_cast<int>(i);
        }
    }
    return Code(kENFILE);
}

int sceNetPoolDestroy(int pool_id) {
    LOG_INFO(Lib_Net, "pool_id = {}", pool_id);
    std::lock_guard lock(g_pools_mutex);
    Pool* const pool = FindPool(pool_id);
    if (pool == nullptr) {
        return Code(kEBADF);
    }
    // Freeing a slot that resolvers still name would let a new pool take the same id, and a late
    // DetachResolverFromPool would then lower the new pool's count.
    if (pool->users > 0) {
        return Code(kENOTEMPTY);
    }
    *pool = Pool{};
    return 0;
}

// The id is checked before the pointer, so an unknown id with a null `stat` reports kEBADF. Both
// failures call SetErrno with g_pools_mutex held, so an installed hook must not call the pool
// functions.
int sceNetGetMemoryPoolStats(int memid, OrbisNetMemoryPoolStats* stat) {
    std::lock_guard lock(g_pools_mutex);
    const Pool* const pool = FindPool(memid);
    if (pool == nullptr) {
        return SetErrno(kEBADF, NET_HERE);
    }
    if (stat == nullptr) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    *stat = OrbisNetMemoryPoolStats{};
    // The size is the one given at creation; the remaining fields stay as value-initialized, since
    // no usage is tracked per pool.
    stat->pool_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(pool->size));
    return 0;
}

// Memory comes from the host heap and belongs to no pool. Sizes of zero or less are refused before
// the cast, where a negative one would become an enormous size_t. Bit 2 of `flags` asks for zeroed
// memory: flags 3 takes calloc, flags 1 takes malloc.
void* sceNetMemoryAllocate(std::int64_t size, int flags) {
    if (size <= 0) {
        return nullptr;
    }
    const auto bytes = static_cast<std::size_t>(size);
    return (flags & 2) != 0 ? std::calloc(1, bytes) : std::malloc(bytes);
}

// Pairs with sceNetMemoryAllocate, whose blocks come from malloc or calloc; null is accepted and
// does nothing.
void sceNetMemoryFree(void* block) {
    std::free(block);
}

// The address belongs to the calling thread's copy and dies with that thread, so it must not be
// cached for use by others.
int* sceNetErrnoLoc() {
    return &g_net_errno;
}

// Returns a plain errno, 0 when the pool exists, and leaves it to the caller to pass a failure on.
// Id 0 gives kEINVAL, any other unknown id kEBADF. The lock is gone on return, so the pool may
// vanish right after; AttachResolverToPool therefore looks it up again.
int CheckPoolId(int memid, const SourceLocation& where) {
    if (memid == 0) {
        return kEINVAL;
    }
    std::lock_guard lock(g_pools_mutex);
    if (FindPool(memid) != nullptr) {
        return 0;
    }
    LOG_ERROR(Lib_Net, "{}: unknown memory pool id {}", where.function != nullptr ? ShortName(where.function) : "",
              memid);
    return kEBADF;
}

bool AttachResolverToPool(int resolver, int memid) {
    std::lock_guard lock(g_pools_mutex);
    Pool* const pool = FindPool(memid);
    // The order matters: the map is touched only once the pool is known to exist. `emplace`
    // refuses a resolver that is already listed, so a second attach returns false and the count is
    // not raised twice.
    if (pool == nullptr || !g_resolver_pools.emplace(resolver, memid).second) {
        return false;
    }
    ++pool->users;
    return true;
}

// A resolver that is not listed is ignored, so detaching twice lowers the count once.
void DetachResolverFromPool(int resolver) {
    std::lock_guard lock(g_pools_mutex);
    const auto it = g_resolver_pools.find(resolver);
    if (it == g_resolver_pools.end()) {
        return;
    }
    if (Pool* const pool = FindPool(it->second); pool != nullptr && pool->users > 0) {
        --pool->users;
    }
    // Erased last because the lookup above reads the pool id through `it`. Once the entry is gone,
    // the same resolver id can be attached again.
    g_resolver_pools.erase(it);
}

// Registers the data objects, then the functions. `sym` is used without a null check, so the
// caller must pass a resolver.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    using Core::Loader::SymbolType;
    for (const DataRow& row : kDataExports) {
        sym->AddSymbol(row.nid, "libSceNet", "libSceNet", SymbolType::Object, reinterpret_cast<std::uint64_t>(row.object));
    }
#define NET_IMPL_ADDRESS(name, nid) EntryAddress<&name>(),
// The stringized name becomes a NameLiteral template argument, so a STUB row needs no declared
// function, while an IMPL row needs one visible under that name.
#define NET_STUB_ADDRESS(name, nid) EntryAddress<&Stub<#name>>(),
    // Expanded from the same table as kFunctionNames, so entry i here belongs to name and NID i
    // there; the assertion below checks that the lengths agree.
    const std::uint64_t addresses[] = {NET_FUNCTION_EXPORTS(NET_IMPL_ADDRESS, NET_STUB_ADDRESS)};
#undef NET_IMPL_ADDRESS
#undef NET_STUB_ADDRESS
    static_assert(std::size(addresses) == kFunctionCount);
    for (std::size_t i = 0; i < kFunctionCount; ++i) {
        const std::string_view name = kFunctionNames[i].name;
        // These two exports are registered with libSceNetDebug as the second argument instead of
        // libSceNet; the third stays libSceNet for every row.
        const bool debug = name == "sceNetEmulationGet" || name == "sceNetEmulationSet";
        sym->AddSymbol(kFunctionNames[i].nid, debug ? "libSceNetDebug" : "libSceNet",
                       "libSceNet", SymbolType::Function, addresses[i]);
    }
}

} // namespace Libraries::Net
