// libSceNpSignaling's entry points: start and stop, contexts, connections and the queries over the
// signaling state. Guest functions (System V), called on game threads through the guest-entry
// adapter; each returns 0 or the console's code (the ORBIS_NP_SIGNALING_ERROR_ constants of
// np_signaling_state.h). Each holds the state mutex only for its checks and record changes; calls
// into the signaling runtime (references, activation, closing) are made without it, so a context
// or connection may change between a check and the runtime's own, which repeats it.
#pragma once

#include <span>

#include "common/types.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::GuestExports {
struct ExportRow;
}

namespace Libraries::Np::NpSignaling {

struct OrbisNpSignalingAccountPlatformPair {
    u64 accountId;
    u32 platformType;
    u32 _pad_0c;
};
static_assert(sizeof(OrbisNpSignalingAccountPlatformPair) == 16);

struct OrbisNpSignalingNetInfo {
    u64 size; // set by the game to 24
    u32 localAddr;
    u32 mappedAddr;
    s32 natStatus;
    u32 _pad_14;
};
static_assert(sizeof(OrbisNpSignalingNetInfo) == 24);

struct OrbisNpSignalingConnectionStatistics {
    u32 peakConnectionCount;
    u32 activeConnectionCount;
    u32 transientConnectionCount;
    u32 establishedConnectionCount;
};
static_assert(sizeof(OrbisNpSignalingConnectionStatistics) == 16);

struct OrbisNpSignalingMemoryInfo {
    u64 currentInUse;
    u64 peakInUse;
    u64 maxSystemSize;
};
static_assert(sizeof(OrbisNpSignalingMemoryInfo) == 24);

/// Connection information codes of sceNpSignalingGetConnectionInfo(A).
enum class ConnectionInfoCode : s32 {
    Rtt = 1,
    Bandwidth = 2,
    PeerNpId = 3,
    PeerAddress = 4,
    MappedAddress = 5,
    PacketLoss = 6,
    PeerAccount = 7,
};

inline constexpr u64 kNetInfoSize = 24;
inline constexpr u64 kDefaultPoolSize = 0x20000;
inline constexpr s32 kDefaultThreadPriority = 700;
inline constexpr s64 kDefaultThreadStackSize = 0x4000;

// Start and stop.
s32 sceNpSignalingInitialize(s64 memorySize, s32 threadPriority, s32 cpuAffinityMask, s64 threadStackSize);
s32 sceNpSignalingTerminate();

// Contexts.
s32 sceNpSignalingCreateContext(const void* npId, void* callback, void* callbackArg, s32* outContextId);
s32 sceNpSignalingCreateContextA(s32 userId, void* callback, void* callbackArg, s32* outContextId);
s32 sceNpSignalingDeleteContext(s32 ctxId);
s32 sceNpSignalingSetContextOption(s32 ctxId, s32 optionId, s32 optionValue);
s32 sceNpSignalingGetContextOption(s32 ctxId, s32 optionId, s32* outOptionValue);

// Connections.
s32 sceNpSignalingActivateConnection(s32 ctxId, const void* peerNpId, s32* outConnId);
s32 sceNpSignalingActivateConnectionA(s32 ctxId, const OrbisNpSignalingAccountPlatformPair* peerAddr,
                                      s32* outConnId);
s32 sceNpSignalingDeactivateConnection(s32 ctxId, s32 connId);
s32 sceNpSignalingTerminateConnection(s32 ctxId, s32 connId);

// Queries: they read the records or stage a peer-net-info result; none sends anything.
s32 sceNpSignalingGetConnectionStatus(s32 ctxId, s32 connId, u32* outStatus, u32* outPeerAddr, u16* outPeerPort);
s32 sceNpSignalingGetConnectionInfo(s32 ctxId, s32 connId, s32 infoCode, void* outInfo);
s32 sceNpSignalingGetConnectionInfoA(s32 ctxId, s32 connId, s32 infoCode, void* outInfo);
s32 sceNpSignalingGetConnectionFromNpId(s32 ctxId, const void* npId, s32* outConnId);
s32 sceNpSignalingGetConnectionFromPeerAddress(s32 ctxId, u32 peerAddr, u16 peerPort, s32* outConnId);
s32 sceNpSignalingGetConnectionFromPeerAddressA(s32 ctxId, const OrbisNpSignalingAccountPlatformPair* peerAddr,
                                                s32* outConnId);
s32 sceNpSignalingGetLocalNetInfo(s32 ctxId, OrbisNpSignalingNetInfo* info);
s32 sceNpSignalingGetPeerNetInfo(s32 ctxId, const void* peerNpId, u32* outReqId);
s32 sceNpSignalingGetPeerNetInfoA(s32 ctxId, const void* peerAccountPayload, u32* outReqId);
s32 sceNpSignalingCancelPeerNetInfo(s32 ctxId, s32 reqOrConnId);
s32 sceNpSignalingGetPeerNetInfoResult(s32 ctxId, s32 connId, OrbisNpSignalingNetInfo* peerNetInfo);
s32 sceNpSignalingGetMemoryInfo(OrbisNpSignalingMemoryInfo* info);
s32 sceNpSignalingGetConnectionStatistics(OrbisNpSignalingConnectionStatistics* stats);

/// The 24 rows of the export table, in registration order.
std::span<const GuestExports::ExportRow> NpSignalingExports();
/// Enters the rows under library and module "libSceNpSignaling". Main thread, once, at start-up.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpSignaling
