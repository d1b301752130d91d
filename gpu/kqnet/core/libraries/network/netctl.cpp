/*
 * Provides the guest's network control library: connection state, address details, NAT details and
 * callback registration, with logging stubs for the remaining exports. RegisterLib turns the
 * NETCTL_EXPORTS table into symbols, so a guest call reaches either a function here or a Stub
 * instance. The connection state comes from an environment variable and not from the host's
 * adapters, while addresses come from the NetUtil singleton, which is asked to refresh before it
 * is read. Callbacks live in two slot tables of one NetCtlInternal under a shared lock, and a
 * check pass calls them with the current state as the event.
 */
#include "core/libraries/network/netctl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/singleton.h"
#include "core/libraries/net/export_name.h"
#include "core/libraries/network/net_util.h"
#include "shim/common/log.h"
#include "shim/core/guest_entry.h"
#include "shim/core/symbols_resolver.h"

namespace Libraries::NetCtl {

namespace {

using Net::NameLiteral;

// Read at every call: the connection state follows the variable as it is now.
bool Connected() {
    // Only the first character counts, so "1" and "10" both mean connected, while an unset
    // variable, "0" or "true" means disconnected.
    const char* online = std::getenv("KQ_ONLINE");
    return online != nullptr && online[0] == '1';
}

// At most 16 bytes of `text` into a 16-byte text member, the rest padded with NUL.
void CopyText(char (&to)[16], const std::string& text) {
    // strncpy fills the unused rest with NUL, so no old bytes stay behind a shorter text. It adds
    // no terminator at 16 or more characters; a dotted IPv4 address has at most 15, so it always
    // ends in NUL.
    std::strncpy(to, text.c_str(), sizeof(to));
}

// The export name is a template argument, so each name gets a function of its own, with its own
// address to register and its own name in the log. It takes no parameters and returns 0, so
// whatever output the guest passed stays as it was.
template <NameLiteral Name, bool Debug>
int Stub() {
    if constexpr (Debug) {
        LOG_DEBUG(Lib_NetCtl, "{}: (STUBBED) called", Name.view());
    } else {
        LOG_ERROR(Lib_NetCtl, "{}: (STUBBED) called", Name.view());
    }
    return 0;
}

// Every export in registration order, with its NID and library: IMPL rows work, STUB rows log at
// error level and succeed, DSTUB rows the same at debug level.
#define NETCTL_EXPORTS(IMPL, STUB, DSTUB) \
    STUB(sceNetBweCheckCallbackIpcInt, "XtClSOC1xcU", "libSceNetBwe") \
    STUB(sceNetBweClearEventIpcInt, "YALqoY4aeY0", "libSceNetBwe") \
    STUB(sceNetBweFinishInternetConnectionTestIpcInt, "ouyROWhGUbM", "libSceNetBwe") \
    STUB(sceNetBweGetInfoIpcInt, "G4vltQ0Vs+0", "libSceNetBwe") \
    STUB(sceNetBweRegisterCallbackIpcInt, "GqETL5+INhU", "libSceNetBwe") \
    STUB(sceNetBweSetInternetConnectionTestResultIpcInt, "mEUt-phGd5E", "libSceNetBwe") \
    STUB(sceNetBweStartInternetConnectionTestBandwidthTestIpcInt, "pQLJV5SEAqk", "libSceNetBwe") \
    STUB(sceNetBweStartInternetConnectionTestIpcInt, "c+aYh130SV0", "libSceNetBwe") \
    STUB(sceNetBweUnregisterCallbackIpcInt, "0lViPaTB-R8", "libSceNetBwe") \
    STUB(sceNetCtlGetInfoV6, "Jy1EO5GdlcM", "libSceNetCtlV6") \
    STUB(sceNetCtlGetResultV6, "H5yARg37U5g", "libSceNetCtlV6") \
    STUB(sceNetCtlGetStateV6, "+lxqIKeU9UY", "libSceNetCtlV6") \
    STUB(sceNetCtlRegisterCallbackV6, "1NE9OWdBIww", "libSceNetCtlV6") \
    STUB(sceNetCtlUnregisterCallbackV6, "hIUVeUNxAwc", "libSceNetCtlV6") \
    DSTUB(sceNetCtlCheckCallback, "iQw3iQPhvUQ", "libSceNetCtl") \
    STUB(sceNetCtlCheckCallbackForLibIpcInt, "UF6H6+kjyQs", "libSceNetCtl") \
    STUB(sceNetCtlClearEventForLibIpcInt, "vv6g8zoanL4", "libSceNetCtl") \
    STUB(sceNetCtlClearEventIpcInt, "8OJ86vFucfo", "libSceNetCtl") \
    STUB(sceNetCtlConnectConfIpcInt, "HCD46HVTyQg", "libSceNetCtl") \
    STUB(sceNetCtlConnectIpcInt, "ID+Gq3Ddzbg", "libSceNetCtl") \
    STUB(sceNetCtlConnectWithRetryIpcInt, "aPpic8K75YA", "libSceNetCtl") \
    STUB(sceNetCtlDisableBandwidthManagementIpcInt, "9y4IcsJdTCc", "libSceNetCtl") \
    STUB(sceNetCtlDisconnectIpcInt, "qOefcpoSs0k", "libSceNetCtl") \
    STUB(sceNetCtlEnableBandwidthManagementIpcInt, "x9bSmRSE+hc", "libSceNetCtl") \
    STUB(sceNetCtlGetBandwidthInfoIpcInt, "eCUIlA2t5CE", "libSceNetCtl") \
    STUB(sceNetCtlGetEtherLinkMode, "2EfjPXVPk3s", "libSceNetCtl") \
    STUB(sceNetCtlGetIfStat, "teuK4QnJTGg", "libSceNetCtl") \
    IMPL(sceNetCtlGetInfo, "obuxdTiwkF8", "libSceNetCtl") \
    STUB(sceNetCtlGetInfoIpcInt, "xstcTqAhTys", "libSceNetCtl") \
    STUB(sceNetCtlGetInfoV6, "Jy1EO5GdlcM", "libSceNetCtl") \
    STUB(sceNetCtlGetInfoV6IpcInt, "arAQRFlwqaA", "libSceNetCtl") \
    IMPL(sceNetCtlGetNatInfo, "JO4yuTuMoKI", "libSceNetCtl") \
    STUB(sceNetCtlGetNatInfoIpcInt, "x+cnsAxKSHo", "libSceNetCtl") \
    STUB(sceNetCtlGetNetEvConfigInfoIpcInt, "hhTsdv99azU", "libSceNetCtl") \
    IMPL(sceNetCtlGetResult, "0cBgduPRR+M", "libSceNetCtl") \
    STUB(sceNetCtlGetResultIpcInt, "NEtnusbZyAs", "libSceNetCtl") \
    STUB(sceNetCtlGetResultV6, "H5yARg37U5g", "libSceNetCtl") \
    STUB(sceNetCtlGetResultV6IpcInt, "vdsTa93atXY", "libSceNetCtl") \
    STUB(sceNetCtlGetScanInfoBssidForSsidListScanIpcInt, "wP0Ab2maR1Y", "libSceNetCtl") \
    STUB(sceNetCtlGetScanInfoBssidIpcInt, "Wn-+887Lt2s", "libSceNetCtl") \
    STUB(sceNetCtlGetScanInfoByBssidIpcInt, "FEdkOG1VbQo", "libSceNetCtl") \
    STUB(sceNetCtlGetScanInfoForSsidListScanIpcInt, "irV8voIAHDw", "libSceNetCtl") \
    STUB(sceNetCtlGetScanInfoForSsidScanIpcInt, "L97eAHI0xxs", "libSceNetCtl") \
    IMPL(sceNetCtlGetState, "uBPlr0lbuiI", "libSceNetCtl") \
    STUB(sceNetCtlGetState2IpcInt, "JXlI9EZVjf4", "libSceNetCtl") \
    STUB(sceNetCtlGetStateIpcInt, "gvnJPMkSoAY", "libSceNetCtl") \
    STUB(sceNetCtlGetStateV6, "+lxqIKeU9UY", "libSceNetCtl") \
    STUB(sceNetCtlGetStateV6IpcInt, "O8Fk4w5MWss", "libSceNetCtl") \
    STUB(sceNetCtlGetWifiType, "BXW9b3R1Nw4", "libSceNetCtl") \
    STUB(sceNetCtlInit, "gky0+oaNM4k", "libSceNetCtl") \
    STUB(sceNetCtlIsBandwidthManagementEnabledIpcInt, "YtAnCkTR0K4", "libSceNetCtl") \
    IMPL(sceNetCtlRegisterCallback, "UJ+Z7Q+4ck0", "libSceNetCtl") \
    STUB(sceNetCtlRegisterCallbackForLibIpcInt, "WRvDk2syatE", "libSceNetCtl") \
    STUB(sceNetCtlRegisterCallbackIpcInt, "rqkh2kXvLSw", "libSceNetCtl") \
    STUB(sceNetCtlRegisterCallbackV6, "1NE9OWdBIww", "libSceNetCtl") \
    STUB(sceNetCtlRegisterCallbackV6IpcInt, "ipqlpcIqRsQ", "libSceNetCtl") \
    STUB(sceNetCtlScanIpcInt, "reIsHryCDx4", "libSceNetCtl") \
    STUB(sceNetCtlSetErrorNotificationEnabledIpcInt, "LJYiiIS4HB0", "libSceNetCtl") \
    STUB(sceNetCtlSetStunWithPaddingFlagIpcInt, "DjuqqqV08Nk", "libSceNetCtl") \
    STUB(sceNetCtlTerm, "Z4wwCFiBELQ", "libSceNetCtl") \
    STUB(sceNetCtlUnregisterCallback, "Rqm2OnZMCz0", "libSceNetCtl") \
    STUB(sceNetCtlUnregisterCallbackForLibIpcInt, "urWaUWkEGZg", "libSceNetCtl") \
    STUB(sceNetCtlUnregisterCallbackIpcInt, "by9cbB7JGJE", "libSceNetCtl") \
    STUB(sceNetCtlUnregisterCallbackV6, "hIUVeUNxAwc", "libSceNetCtl") \
    STUB(sceNetCtlUnregisterCallbackV6IpcInt, "Hjxpy28aID8", "libSceNetCtl") \
    STUB(sceNetCtlUnsetStunWithPaddingFlagIpcInt, "1HSvkN9oxO4", "libSceNetCtl") \
    STUB(Func_D8DCB6973537A3DC, "2Ny2lzU3o9w", "libSceNetCtl") \
    DSTUB(sceNetCtlCheckCallbackForNpToolkit, "u5oqtlIP+Fw", "libSceNetCtlForNpToolkit") \
    STUB(sceNetCtlClearEventForNpToolkit, "saYB0b2ZWtI", "libSceNetCtlForNpToolkit") \
    IMPL(sceNetCtlRegisterCallbackForNpToolkit, "wIsKy+TfeLs", "libSceNetCtlForNpToolkit") \
    STUB(sceNetCtlUnregisterCallbackForNpToolkit, "2oUqKR5odGc", "libSceNetCtlForNpToolkit") \
    STUB(sceNetCtlApCheckCallback, "19Ec7WkMFfQ", "libSceNetCtlAp") \
    STUB(sceNetCtlApClearEvent, "meFMaDpdsVI", "libSceNetCtlAp") \
    STUB(sceNetCtlApGetConnectInfo, "hfkLVdXmfnU", "libSceNetCtlAp") \
    STUB(sceNetCtlApGetInfo, "LXADzTIzM9I", "libSceNetCtlAp") \
    STUB(sceNetCtlApGetResult, "4jkLJc954+Q", "libSceNetCtlAp") \
    STUB(sceNetCtlApGetState, "AKZOzsb9whc", "libSceNetCtlAp") \
    STUB(sceNetCtlApInit, "FdN+edNRtiw", "libSceNetCtlAp") \
    STUB(sceNetCtlApRegisterCallback, "pmjobSVHuY0", "libSceNetCtlAp") \
    STUB(sceNetCtlApStop, "r-pOyN6AhsM", "libSceNetCtlAp") \
    STUB(sceNetCtlApTerm, "cv5Y2efOTeg", "libSceNetCtlAp") \
    STUB(sceNetCtlApUnregisterCallback, "NpTcFtaQ-0E", "libSceNetCtlAp") \
    STUB(sceNetCtlApAppInitWpaKey, "R-4a9Yh4tG8", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApAppInitWpaKeyForQa, "5oLJoOVBbGU", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApAppStartWithRetry, "YtTwZ3pa4aQ", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApAppStartWithRetryPid, "sgWeDrEt24U", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRestart, "amqSGH8l--s", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpCheckCallback, "DufQZgH5ISc", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpClearEvent, "qhZbOi+2qLY", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpGetInfo, "VQl16Q+qXeY", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpGetResult, "3pxwYqHzGcw", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpGetState, "LEn8FGztKWc", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpRegisterCallback, "ofGsK+xoAaM", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpStart, "mjFgpqNavHg", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpStartConf, "HMvaHoZWsn8", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpStartWithRetry, "9Dxg7XSlr2s", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpStop, "6uvAl4RlEyk", "libSceNetCtlApIpcInt") \
    STUB(sceNetCtlApRpUnregisterCallback, "8eyH37Ns8tk", "libSceNetCtlApIpcInt")

// F is a compile-time constant, so each function gets its own GuestEntry<F>::Call. The guest is
// given the address of that entry and not of F itself.
template <auto F>
std::uint64_t EntryAddress() {
    return reinterpret_cast<std::uint64_t>(&Core::Loader::GuestEntry<F>::Call);
}

} // namespace

// Takes the lowest free slot and returns its index, which becomes the guest's callback id: the
// first registration in a table gives 0, the next 1. A null `func` marks a slot as free, so
// callers must not pass one; RegisterInSlot refuses it beforehand. The same function registered
// twice takes two slots and is called twice per pass.
int NetCtlInternal::Register(NetCtlCallback (&slots)[kSlots], OrbisNetCtlCallback func, void* arg) {
    // Held across both search and write, otherwise two threads could find the same free slot and
    // one registration would be lost.
    std::lock_guard lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].func == nullptr) {
            slots[i] = NetCtlCallback{func, arg};
            return i;
        }
    }
    return ORBIS_NET_CTL_ERROR_CALLBACK_MAX;
}

// Reports the present state on every pass, not only when it changes, so a callback sees the same
// event again and again while nothing happens. Callbacks run in slot order on the calling thread.
void NetCtlInternal::Check(const NetCtlCallback (&slots)[kSlots]) {
    NetCtlCallback copy[kSlots];
    {
        // The lock covers only the copy. Guest code then runs without it, so a callback may
        // register another one; that one is first called on the next pass, since this pass works
        // from the copy.
        std::lock_guard lock(mutex_);
        std::copy(std::begin(slots), std::end(slots), std::begin(copy));
    }
    // Read once ahead of the loop, so all callbacks of one pass get the same event even if the
    // variable changes meanwhile.
    const int event = Connected() ? ORBIS_NET_CTL_EVENT_TYPE_IPOBTAINED : ORBIS_NET_CTL_EVENT_TYPE_DISCONNECTED;
    for (const NetCtlCallback& slot : copy) {
        if (slot.func != nullptr) {
            slot.func(event, slot.arg);
        }
    }
}

int NetCtlInternal::RegisterCallback(OrbisNetCtlCallback func, void* arg) {
    return Register(callbacks_, func, arg);
}

// The two tables number their slots separately, so id 0 can exist in both at once and an id means
// something only together with its table.
int NetCtlInternal::RegisterNpToolkitCallback(OrbisNetCtlCallback func, void* arg) {
    return Register(nptool_callbacks_, func, arg);
}

// The guest export sceNetCtlCheckCallback is a stub row and does not lead here; callbacks run on
// whichever thread calls this method.
void NetCtlInternal::CheckCallback() {
    Check(callbacks_);
}

void NetCtlInternal::CheckNpToolkitCallback() {
    Check(nptool_callbacks_);
}

NetCtlInternal& Instance() {
    // Built on first use, with thread-safe initialization by the language, so both tables exist
    // before any registration reaches them.
    static NetCtlInternal netctl;
    return netctl;
}

// Each code fills at most one member of `info` and leaves the others alone. A null pointer is
// reported ahead of the connection state, so it gives INVALID_ADDR even while disconnected. Past
// those two checks the result is 0 in every case, also when a host query fails or the code is
// unknown, so the return value does not tell whether a member was written.
int sceNetCtlGetInfo(int code, OrbisNetCtlInfo* info) {
    LOG_DEBUG(Lib_NetCtl, "code = {}", code);
    if (info == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    if (!Connected()) {
        return ORBIS_NET_CTL_ERROR_NOT_CONNECTED;
    }
    NetUtil::NetUtilInternal& host = *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
    switch (code) {
    case 1:
        info->device = ORBIS_NET_CTL_DEVICE_WIRED;
        break;
    case 2: {
        host.RetrieveEthernetAddr(); // a failed query leaves the previous (or all-zero) address
        // Read through the getter and not from the Retrieve result, so a failed refresh still
        // yields six bytes to copy.
        const auto mac = host.GetEthernetAddr();
        std::memcpy(info->ether_addr.data, mac.data(), mac.size());
        break;
    }
    case 3:
        // A constant; the host's adapter is not asked.
        info->mtu = 1500;
        break;
    case 4:
        // Reads the variable a second time, so the link follows a change made since the check
        // above.
        info->link = Connected() ? ORBIS_NET_CTL_LINK_CONNECTED : ORBIS_NET_CTL_LINK_DISCONNECTED;
        break;
    case 11:
        info->ip_config = 1;
        LOG_DEBUG(Lib_NetCtl, "ip config: {}", info->ip_config);
        break;
    case 12:
        // Writes nothing to `info`; the caller's bytes stay as they were.
        LOG_DEBUG(Lib_NetCtl, "dhcp hostname: none");
        break;
    case 14:
        // Written first so that the member holds a valid address even when the host has no route;
        // a successful lookup then replaces it.
        CopyText(info->ip_address, "127.0.0.1");
        if (host.RetrieveIp()) {
            CopyText(info->ip_address, host.GetIp());
        } else {
            LOG_WARNING(Lib_NetCtl, "local ip: failed to retrieve");
        }
        break;
    case 15:
        // Unlike the local address, the netmask has no fallback: on failure the member keeps what
        // the caller had in it, and the call still returns 0. The gateway below behaves the same
        // way.
        if (host.RetrieveNetmask()) {
            const std::string netmask = host.GetNetmask();
            CopyText(info->netmask, netmask);
            LOG_DEBUG(Lib_NetCtl, "netmask: {}", netmask);
        } else {
            LOG_WARNING(Lib_NetCtl, "netmask: failed to retrieve");
        }
        break;
    case 16:
        if (host.RetrieveDefaultGateway()) {
            const std::string gateway = host.GetDefaultGateway();
            CopyText(info->default_route, gateway);
            LOG_DEBUG(Lib_NetCtl, "default gateway: {}", gateway);
        } else {
            LOG_WARNING(Lib_NetCtl, "default gateway: failed to retrieve");
        }
        break;
    case 17:
        CopyText(info->primary_dns, Net::kPublicDnsServerText);
        LOG_DEBUG(Lib_NetCtl, "http primary dns: {}", Net::kPublicDnsServerText);
        break;
    case 18:
        // The same server as the primary one, so a guest that falls back to the second asks the
        // same address again.
        CopyText(info->secondary_dns, Net::kPublicDnsServerText);
        LOG_DEBUG(Lib_NetCtl, "http secondary dns: {}", Net::kPublicDnsServerText);
        break;
    case 19:
        info->http_proxy_config = 0;
        LOG_DEBUG(Lib_NetCtl, "http proxy config: {}", info->http_proxy_config);
        break;
    case 20:
        // Only the first byte is cleared, which is enough to make it an empty string.
        info->http_proxy_server[0] = '\0';
        LOG_DEBUG(Lib_NetCtl, "http proxy server: none");
        break;
    case 21:
        info->http_proxy_port = 0;
        break;
    default:
        // An unknown code is logged, but the guest still gets 0 and an untouched `info`.
        LOG_ERROR(Lib_NetCtl, "{} unsupported code", code);
        break;
    }
    return 0;
}

// Does not look at the connection state, so it also answers while disconnected. With an external
// address known it reports that one and status 1; otherwise status 0 and the local address, or
// loopback if no route is found.
int sceNetCtlGetNatInfo(OrbisNetCtlNatInfo* nat_info) {
    if (nat_info == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    // The caller must set `size` before the call. Any other value, larger or smaller, is refused
    // before anything is written, so a structure of another layout is not overrun.
    if (nat_info->size != sizeof(OrbisNetCtlNatInfo)) {
        return ORBIS_NET_CTL_ERROR_INVALID_SIZE;
    }
    NetUtil::NetUtilInternal& host = *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
    nat_info->nat_type = static_cast<std::int32_t>(host.GetNatType());
    // Loaded once into a local, so the value tested against 0 is the value stored, even if another
    // thread sets a new one in between. It is already in network byte order.
    if (const std::uint32_t external = host.GetExternalIp(); external != 0) {
        nat_info->stun_status = 1;
        nat_info->mapped_addr = external;
    } else {
        nat_info->stun_status = 0;
        // inet_addr also gives network byte order, matching the external address above. On a
        // little-endian host the loopback default shows up in the log as 0x100007f.
        nat_info->mapped_addr = ::inet_addr("127.0.0.1");
        if (host.RetrieveIp()) {
            nat_info->mapped_addr = ::inet_addr(host.GetIp().c_str());
        }
    }
    LOG_DEBUG(Lib_NetCtl, "stun_status={} nat_type={} mapped_addr={:#x}", nat_info->stun_status, nat_info->nat_type,
              nat_info->mapped_addr);
    return 0;
}

int sceNetCtlGetState(int* state) {
    if (state == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    // Kept in a local so that the state given to the guest and the one in the log cannot differ.
    const bool connected = Connected();
    *state = connected ? ORBIS_NET_CTL_STATE_IPOBTAINED : ORBIS_NET_CTL_STATE_DISCONNECTED;
    LOG_DEBUG(Lib_NetCtl, "connected = {}", connected);
    return 0;
}

// Reports no error for any event type; only a null `error_code` makes the call itself fail.
int sceNetCtlGetResult(int event_type, int* error_code) {
    if (error_code == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    LOG_DEBUG(Lib_NetCtl, "(STUBBED) called eventType = {} ", event_type);
    *error_code = 0;
    return 0;
}

namespace {

// Shared by both register exports; the member pointer `reg` selects the table. `arg` is stored as
// given and handed back to the callback, so it may be null. `cid` is written only on success.
int RegisterInSlot(int (NetCtlInternal::*reg)(OrbisNetCtlCallback, void*), OrbisNetCtlCallback func, void* arg,
                   int* cid) {
    // `cid` is checked before registering, otherwise a slot would be taken whose id the guest
    // could not learn.
    if (func == nullptr || cid == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    const int slot = (Instance().*reg)(func, arg);
    // Slot indexes start at 0, so this test tells them from errors only as long as the error codes
    // are negative as int.
    if (slot < 0) {
        return slot;
    }
    *cid = slot;
    return 0;
}

} // namespace

int sceNetCtlRegisterCallback(OrbisNetCtlCallback func, void* arg, int* cid) {
    return RegisterInSlot(&NetCtlInternal::RegisterCallback, func, arg, cid);
}

int sceNetCtlRegisterCallbackForNpToolkit(OrbisNetCtlCallback func, void* arg, int* cid) {
    return RegisterInSlot(&NetCtlInternal::RegisterNpToolkitCallback, func, arg, cid);
}

// Adds one symbol per table row, in table order. The library name varies by row, but the module
// name is libSceNetCtl for all of them, including the libSceNetBwe rows.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    struct Row {
        const char* nid;
        const char* library;
        std::uint64_t address;
    };
// The IMPL form takes the address of a real function, so `name` must be declared by this point.
// The two stub forms only turn `name` into text, so a stub row needs no declaration.
#define NETCTL_IMPL_ROW(name, nid, library) Row{nid, library, EntryAddress<&name>()},
// A name listed under two libraries, such as sceNetCtlGetInfoV6, gives two rows with the same NID
// and the same Stub instance, so both lead to one address.
#define NETCTL_STUB_ROW(name, nid, library) Row{nid, library, EntryAddress<&Stub<#name, false>>()},
#define NETCTL_DSTUB_ROW(name, nid, library) Row{nid, library, EntryAddress<&Stub<#name, true>>()},
    const Row rows[] = {NETCTL_EXPORTS(NETCTL_IMPL_ROW, NETCTL_STUB_ROW, NETCTL_DSTUB_ROW)};
#undef NETCTL_IMPL_ROW
#undef NETCTL_STUB_ROW
#undef NETCTL_DSTUB_ROW
    // Catches a row lost or added by accident at compile time; whoever changes the table on
    // purpose must change this number too.
    static_assert(std::size(rows) == 98);
    for (const Row& row : rows) {
        sym->AddSymbol(row.nid, row.library, "libSceNetCtl", Core::Loader::SymbolType::Function, row.address);
    }
}

} // namespace Libraries::NetCtl
