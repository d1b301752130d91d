// libSceNetCtl, the guest's network-control library: whether the console is connected (exactly
// when KQ_ONLINE begins with '1', read at every call), the host's addresses and NAT information
// from NetUtil::NetUtilInternal, and the game's event callbacks, which are stored but never called
// by an export. Every other export logs and succeeds.
//
// Exports run on guest threads; the NP libraries call sceNetCtlGetNatInfo directly. The callback
// slots are guarded by one leaf mutex, released before any callback runs, so a callback may
// register another.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/libraries/net/net_helpers.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::NetCtl {

inline constexpr int ORBIS_NET_CTL_ERROR_CALLBACK_MAX = static_cast<int>(0x80412103);
inline constexpr int ORBIS_NET_CTL_ERROR_INVALID_ADDR = static_cast<int>(0x80412107);
inline constexpr int ORBIS_NET_CTL_ERROR_NOT_CONNECTED = static_cast<int>(0x80412108);
inline constexpr int ORBIS_NET_CTL_ERROR_INVALID_SIZE = static_cast<int>(0x80412111);

inline constexpr int ORBIS_NET_CTL_STATE_DISCONNECTED = 0;
inline constexpr int ORBIS_NET_CTL_STATE_IPOBTAINED = 3;
inline constexpr int ORBIS_NET_CTL_EVENT_TYPE_DISCONNECTED = 1;
inline constexpr int ORBIS_NET_CTL_EVENT_TYPE_IPOBTAINED = 3;
inline constexpr int ORBIS_NET_CTL_DEVICE_WIRED = 0;
inline constexpr int ORBIS_NET_CTL_LINK_DISCONNECTED = 0;
inline constexpr int ORBIS_NET_CTL_LINK_CONNECTED = 1;

// The member a call fills is chosen by its info code, the member's position from 1.
union OrbisNetCtlInfo {
    std::uint32_t device;                  // 1
    Net::OrbisNetEtherAddr ether_addr;     // 2
    std::uint32_t mtu;                     // 3
    std::uint32_t link;                    // 4
    Net::OrbisNetEtherAddr bssid;          // 5
    char ssid[33];                         // 6
    std::uint32_t wifi_security;           // 7
    std::uint8_t rssi_dbm;                 // 8
    std::uint8_t rssi_percentage;          // 9
    std::uint8_t channel;                  // 10
    std::uint32_t ip_config;               // 11
    char dhcp_hostname[256];               // 12
    char pppoe_auth_name[128];             // 13
    char ip_address[16];                   // 14
    char netmask[16];                      // 15
    char default_route[16];                // 16
    char primary_dns[16];                  // 17
    char secondary_dns[16];                // 18
    std::uint32_t http_proxy_config;       // 19
    char http_proxy_server[256];           // 20
    std::uint16_t http_proxy_port;         // 21
};
static_assert(sizeof(OrbisNetCtlInfo) == 256);

struct OrbisNetCtlNatInfo {
    std::uint32_t size; // must be 16
    std::int32_t stun_status;
    std::int32_t nat_type;
    std::uint32_t mapped_addr; // network byte order
};
static_assert(sizeof(OrbisNetCtlNatInfo) == 16);

using OrbisNetCtlCallback = void (*)(int event, void* arg); // guest code

struct NetCtlCallback {
    OrbisNetCtlCallback func;
    void* arg;
};

class NetCtlInternal {
public:
    static constexpr int kSlots = 8;

    /// The lowest free slot (0 to 7), or ORBIS_NET_CTL_ERROR_CALLBACK_MAX. Slots are never freed.
    int RegisterCallback(OrbisNetCtlCallback func, void* arg);
    int RegisterNpToolkitCallback(OrbisNetCtlCallback func, void* arg);
    /// Calls every registered callback in slot order with the current connection event, on the
    /// calling thread and without the lock.
    void CheckCallback();
    void CheckNpToolkitCallback();

private:
    int Register(NetCtlCallback (&slots)[kSlots], OrbisNetCtlCallback func, void* arg);
    void Check(const NetCtlCallback (&slots)[kSlots]);

    std::mutex mutex_; // guards both arrays
    NetCtlCallback nptool_callbacks_[kSlots]{};
    NetCtlCallback callbacks_[kSlots]{};
};

/// The process's instance, which the exports use.
NetCtlInternal& Instance();

int sceNetCtlGetInfo(int code, OrbisNetCtlInfo* info);
int sceNetCtlGetNatInfo(OrbisNetCtlNatInfo* nat_info);
int sceNetCtlGetState(int* state);
int sceNetCtlGetResult(int event_type, int* error_code);
int sceNetCtlRegisterCallback(OrbisNetCtlCallback func, void* arg, int* cid);
int sceNetCtlRegisterCallbackForNpToolkit(OrbisNetCtlCallback func, void* arg, int* cid);

/// Appends the library's 98 rows (93 entry points; the five V6 ones also under libSceNetCtlV6).
/// Once, at start-up, before imports are bound.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::NetCtl
