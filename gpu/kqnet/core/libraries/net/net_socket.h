// libSceNet's socket, option, ioctl and epoll entry points: thin shells that check the guest's
// arguments, translate them (net_translate.h), call the guest socket layer (core/net) and report
// by the library's error convention (SetErrno, net.h).
//
// Every entry point runs on the calling guest thread and may block inside the socket layer; no
// lock of this library is held while it does. The signalling library calls sceNetSocket,
// sceNetIoctl and sceNetSocketClose directly.
#pragma once

#include <cstdint>

#include "core/libraries/net/net_translate.h"
#include "core/net/guest_socket.h"

namespace Libraries::Net {

using OrbisNetId = std::int32_t;

struct OrbisNetIovec {
    void* iov_base;
    std::uint64_t iov_len;
};
static_assert(sizeof(OrbisNetIovec) == 16);

struct OrbisNetMsghdr {
    OrbisNetSockaddr* msg_name;
    std::uint32_t msg_namelen;
    OrbisNetIovec* msg_iov;
    std::int32_t msg_iovlen;
    void* msg_control;
    std::uint32_t msg_controllen;
    std::int32_t msg_flags;
};
static_assert(sizeof(OrbisNetMsghdr) == 48);

enum OrbisNetSockInfoState : std::int32_t {
    ORBIS_NET_SOCKINFO_STATE_OPENED = 2,
    ORBIS_NET_SOCKINFO_STATE_ESTABLISHED = 6,
};

enum OrbisNetSockInfoFlags : std::int32_t {
    ORBIS_NET_SOCKINFO_F_SELF = 0x1,
    ORBIS_NET_SOCKINFO_F_NONBLOCK = 0x200000,
};

// Addresses and ports in network byte order.
struct OrbisNetSockInfo {
    char name[32];
    std::int32_t pid;
    OrbisNetId s;
    std::int8_t socket_type;
    std::int8_t policy;
    std::int8_t priority;
    std::int8_t reserved8;
    std::int32_t recv_queue_length;
    std::int32_t send_queue_length;
    OrbisNetInAddr local_adr;
    OrbisNetInAddr remote_adr;
    std::uint16_t local_port;
    std::uint16_t remote_port;
    std::uint16_t local_vport;
    std::uint16_t remote_vport;
    std::int32_t state;
    std::int32_t flags;
    std::int32_t tx_bps;
    std::int32_t rx_bps;
    std::int32_t max_tx_bps;
    std::int32_t max_rx_bps;
    std::int32_t tx_vbps;
    std::int32_t rx_vbps;
    std::int32_t recv_buffer_size;
    std::int32_t send_buffer_size;
    std::int32_t reserved6[8];
    std::int32_t tx_drops;
    std::int32_t rx_drops;
    std::int32_t tx_wait;
    std::int32_t reserved[2];
};
static_assert(sizeof(OrbisNetSockInfo) == 160);

// Guest option levels.
inline constexpr int ORBIS_NET_SOL_SOCKET = 0xFFFF;
inline constexpr int ORBIS_NET_IPPROTO_IP = 0;
inline constexpr int ORBIS_NET_IPPROTO_TCP = 6;
inline constexpr int ORBIS_NET_IPPROTO_UDP = 17;

struct OrbisNetLinger {
    std::int32_t l_onoff;
    std::int32_t l_linger;
};

struct OrbisTimeval {
    std::int64_t tv_sec;
    std::int64_t tv_usec;
};

struct OrbisNetUdpSndOnSuspend {
    std::int32_t onoff;
    OrbisNetSockaddr* addr;
    std::uint32_t addrlen;
    void* data;
    std::uint32_t datalen;
};
static_assert(sizeof(OrbisNetUdpSndOnSuspend) == 40);

// The FreeBSD ioctl numbers the guest uses.
inline constexpr std::uint32_t ORBIS_NET_FIONBIO = 0x8004667E;
inline constexpr std::uint32_t ORBIS_NET_FIONREAD = 0x4004667F;

union OrbisNetEpollData {
    void* ptr;
    std::uint32_t data_u32;
    std::int32_t fd;
    std::uint64_t data_u64;
};

struct OrbisNetEpollEvent {
    std::uint32_t events;
    std::uint32_t pad;
    std::uint64_t ident;
    OrbisNetEpollData data;
};
static_assert(sizeof(OrbisNetEpollEvent) == 24);

enum OrbisNetEpollFlag : std::int32_t {
    ORBIS_NET_EPOLL_CTL_ADD = 1,
    ORBIS_NET_EPOLL_CTL_MOD = 2,
    ORBIS_NET_EPOLL_CTL_DEL = 3,
};

OrbisNetId sceNetSocket(const char* name, int family, int type, int protocol);
int sceNetBind(OrbisNetId s, const OrbisNetSockaddr* addr, std::uint32_t addrlen);
int sceNetListen(OrbisNetId s, int backlog);
int sceNetConnect(OrbisNetId s, const OrbisNetSockaddr* addr, std::uint32_t addrlen);
int sceNetAccept(OrbisNetId s, OrbisNetSockaddr* addr, std::uint32_t* paddrlen);
int sceNetSend(OrbisNetId s, const void* buf, std::uint64_t len, int flags);
int sceNetSendto(OrbisNetId s, const void* buf, std::uint64_t len, int flags, const OrbisNetSockaddr* addr,
                 std::uint32_t addrlen);
int sceNetSendmsg(OrbisNetId s, const OrbisNetMsghdr* msg, int flags);
int sceNetRecv(OrbisNetId s, void* buf, std::uint64_t len, int flags);
int sceNetRecvfrom(OrbisNetId s, void* buf, std::uint64_t len, int flags, OrbisNetSockaddr* addr,
                   std::uint32_t* paddrlen);
int sceNetRecvmsg(OrbisNetId s, OrbisNetMsghdr* msg, int flags);
int sceNetShutdown(OrbisNetId s, int how);
int sceNetSocketAbort(OrbisNetId s, int flags);
int sceNetSocketClose(OrbisNetId s);
int sceNetGetsockname(OrbisNetId s, OrbisNetSockaddr* addr, std::uint32_t* paddrlen);
int sceNetGetpeername(OrbisNetId s, OrbisNetSockaddr* addr, std::uint32_t* paddrlen);
int sceNetGetSockInfo(OrbisNetId s, OrbisNetSockInfo* info, int n, int flags);

int sceNetSetsockopt(OrbisNetId s, int level, int optname, const void* optval, std::uint32_t optlen);
int sceNetGetsockopt(OrbisNetId s, int level, int optname, void* optval, std::uint32_t* optlen);
int sceNetIoctl(OrbisNetId s, std::uint64_t cmd, void* data);

OrbisNetId sceNetEpollCreate(const char* name, int flags);
int sceNetEpollControl(OrbisNetId eid, int op, OrbisNetId id, OrbisNetEpollEvent* event);
int sceNetEpollWait(OrbisNetId eid, OrbisNetEpollEvent* events, int maxevents, int timeout_us);
int sceNetEpollDestroy(OrbisNetId eid);
int sceNetEpollAbort(OrbisNetId eid, int flags);

// Called by sceNetBind after a successful host bind: joins the multicast groups whose join the
// host refused before the bind. Failures are only logged.
void ApplyPendingMemberships(OrbisNetId s);
// A stored option's value, or its default when none was stored.
std::int32_t StoredOption(OrbisNetId s, int level, int name, const Core::Net::SocketInfo& info);

} // namespace Libraries::Net
