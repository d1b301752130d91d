/*
 * Implements the game-facing signaling calls: library start and stop, contexts, peer connections,
 * and queries about endpoints and network details. Contexts, connections and staged peer results
 * live in one shared state behind one mutex, and helpers whose names end in Locked expect the
 * caller to hold it. A context has to exist before connections can be opened under it, and lookups
 * by connection id match only within the owning context. Activation, deactivation and termination
 * are handed to SignalingHandler, in the main with the mutex released, while the query calls read
 * the resulting connection and its transport under the mutex. Each context also holds one runtime
 * reference, returned when it is deleted or when the library is terminated.
 */
#include "core/libraries/np/np_signaling/np_signaling.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/netctl.h"
#include "core/libraries/np/np_ipv4_text.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_signaling/np_signaling_dispatch.h"
#include "core/libraries/np/np_signaling/np_signaling_helpers.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpSignaling {

namespace SH = SignalingHandler;

namespace {

// Bit in a context's flags that stores option 1. Both create calls set it, so the option reads 1
// until the game clears it.
constexpr u32 kFlagOption1 = 2;
// Marks a context created from a user id. Its account id and platform type are filled in, and the
// account forms of the address lookup and peer info calls require this bit.
constexpr u32 kFlagByAccount = 4;
constexpr s32 kOptionId = 1;
// Stands in as the local address when no usable IPv4 address could be read.
constexpr u32 kLoopback = 0x0100007F; // 127.0.0.1, network byte order
// Written to the size field of the NAT info structure before it is passed to NetCtl.
constexpr u32 kNatInfoSize = 16;

NpSignalingState& State() {
    return GetSignalingState();
}

// Takes and releases the mutex by itself, so the answer can be out of date once it returns.
// Callers that go on to change state, such as context creation, check the flag again under their
// own guard.
bool Initialized() {
    SignalingMutexGuard guard(State());
    return State().initialized;
}

// An active context's record; null when unknown or inactive. Mutex held.
NpSignalingContext* ContextLocked(s32 ctx_id) {
    return IsContextValidLocked(State(), ctx_id) ? &State().contexts.at(ctx_id) : nullptr;
}

// The connection of this context; null when unknown or another context's. Mutex held.
ConnectionInfo* ConnectionLocked(s32 ctx_id, s32 conn_id) {
    const auto it = State().connections.find(conn_id);
    return it == State().connections.end() || it->second.ctx_id != ctx_id ? nullptr : &it->second;
}

// Fills the record for an id that the caller has just allocated, with the mutex held. The map's
// index operator creates the record if it is absent, and the activation budget starts full with
// the current time as its starting point.
void MakeContextLocked(s32 id, void* callback, void* arg, u32 flags, u64 account_id, u32 platform_type,
                       const OrbisNpId& owner) {
    NpSignalingContext& ctx = State().contexts[id];
    ctx.callback = reinterpret_cast<OrbisNpSignalingHandler>(callback);
    ctx.callback_arg = arg;
    ctx.active = true;
    ctx.flags = flags;
    ctx.compiled_sdk_version = CaptureCompiledSdkVersion();
    ctx.account_id = account_id;
    ctx.platform_type = platform_type;
    ctx.owner_npid = owner;
    ctx.owner_online_id = owner.handle;
    // Kept in network byte order, which is why the log in the create call passes it through ntohs.
    ctx.bound_port = Transport::ConfiguredPort();
    ctx.activate_budget_us = kActivationBudgetFullUs;
    ctx.activate_last_update_us = NowUs();
}

// Copies the bytes of value to an untyped output pointer, so out needs no particular alignment.
// The deduced type decides the length: Put(out, u32{0}) writes exactly 4 bytes.
template <typename T>
void Put(void* out, const T& value) {
    std::memcpy(out, &value, sizeof(T));
}

// The endpoint as the game reads it: u32 address then u16 port, both in network byte order.
void PutEndpoint(void* out, u32 addr, u16 port) {
    // Writes 6 bytes in total: the address at offsets 0 to 3 and the port at offsets 4 and 5.
    // Nothing after that is touched.
    auto* bytes = static_cast<u8*>(out);
    std::memcpy(bytes, &addr, sizeof(addr));
    std::memcpy(bytes + sizeof(addr), &port, sizeof(port));
}

// The staged result's external address: the peer transport's endpoint, 0 while it is unknown.
u32 PeerEndpointLocked(s32 ctx_id, const OrbisNpId& peer) {
    // The context's own connection is tried first. A missing index entry, an index entry whose
    // connection is gone, or a connection without a transport all fall through to the search by
    // online id below.
    const auto index = State().npid_to_conn.find(MakeCtxNpIdKey(ctx_id, peer));
    if (index != State().npid_to_conn.end()) {
        if (const auto conn = State().connections.find(index->second); conn != State().connections.end()) {
            if (const PeerTransport* t = SH::GetTransportLocked(conn->second.transport_id)) {
                return t->addr;
            }
        }
    }
    // This search is not tied to the context, so a transport that exists for the same online id
    // can still supply the address.
    if (const PeerTransport* t = SH::GetTransportLocked(SH::FindTransportByOnlineIdLocked(OnlineIdFromNpId(peer)))) {
        return t->addr;
    }
    return 0;
}

// Creates a result entry for the context and fills in the address at once, so the returned request
// id can be redeemed without waiting. The mutex must be held from staging until the entry is
// filled. An external value of 0 means the endpoint is unknown.
u32 StagePeerResultLocked(s32 ctx_id, u32 external) {
    const u32 request_id = StagePeerNetInfoResultLocked(State(), ctx_id);
    PeerNetInfoResult& result = State().peer_netinfo_results.at(static_cast<s32>(request_id));
    result.external_ipv4 = external;
    result.nat_route_kind = 0;
    return request_id;
}

// Shared body of both info calls, run with the mutex held. The caller passes exactly one non-null
// pointer, and which one it is tells the plain form from the account form. The first switch
// answers identity codes and rejects unknown ones; the second handles values that need a live
// transport.
s32 GetConnectionInfoInternal(s32 ctx_id, s32 conn_id, s32 info_code, void* out_plain, void* out_a) {
    NpSignalingContext* ctx = ContextLocked(ctx_id);
    if (ctx == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    const ConnectionInfo* conn = ConnectionLocked(ctx_id, conn_id);
    if (conn == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CONN_NOT_FOUND;
    }
    const PeerTransport* t = SH::GetTransportLocked(conn->transport_id);
    const bool active = conn->status == SH::kStatusActive;
    // An active connection whose transport has gone is reported as not found. This also guarantees
    // that t is non-null wherever active is true, which the second switch relies on.
    if (active && t == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CONN_NOT_FOUND;
    }
    // Codes accepted by both forms write through out, so they need not care which pointer was
    // given.
    void* out = out_plain != nullptr ? out_plain : out_a;
    switch (static_cast<ConnectionInfoCode>(info_code)) {
    case ConnectionInfoCode::PeerNpId:
        // The NpId is given only through the plain form; the account form gets an invalid argument
        // error.
        if (out_plain == nullptr) {
            return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
        }
        Put(out, conn->npid);
        return 0;
    case ConnectionInfoCode::PeerAccount:
        // The mirror of the NpId case: only the account form may ask for the account pair.
        if (out_a == nullptr) {
            return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
        }
        // Contexts created from an NpId store 0 for both values, so they have no account pair to
        // give.
        if (ctx->account_id == 0 && ctx->platform_type == 0) {
            return ORBIS_NP_SIGNALING_ERROR_INFO_NOT_AVAILABLE;
        }
        Put(out, OrbisNpSignalingAccountPlatformPair{ctx->account_id, ctx->platform_type, 0});
        return 0;
    case ConnectionInfoCode::Rtt:
    case ConnectionInfoCode::Bandwidth:
    case ConnectionInfoCode::PeerAddress:
    case ConnectionInfoCode::MappedAddress:
    case ConnectionInfoCode::PacketLoss:
        break;
    default:
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    // Pending and inactive connections stop here. Past this point t can be dereferenced without a
    // check, because an active connection without a transport was refused earlier.
    if (!active) {
        return ORBIS_NP_SIGNALING_ERROR_INFO_NOT_AVAILABLE;
    }
    switch (static_cast<ConnectionInfoCode>(info_code)) {
    case ConnectionInfoCode::Rtt:
        Put(out, AverageProbeRtt(t->probe_rtt_samples));
        break;
    case ConnectionInfoCode::Bandwidth:
        // No measurement stands behind this code; the game receives a 32-bit zero and a success
        // result.
        Put(out, u32{0});
        break;
    case ConnectionInfoCode::PeerAddress:
        PutEndpoint(out, t->addr, t->port);
        break;
    case ConnectionInfoCode::MappedAddress: {
        // This side as the peer sees it: the public address once the server echoed it.
        u32 addr = t->local_addr;
        // The address is chosen in three steps: the one recorded on the transport, then the
        // external IP known to NetUtil, then the advertised address. The port is chosen
        // separately, so a recorded port can be paired with a fallback address.
        if (addr == 0) {
            addr = Common::Singleton<NetUtil::NetUtilInternal>::Instance()->GetExternalIp();
        }
        PutEndpoint(out, addr != 0 ? addr : Transport::AdvertisedAddr(),
                    t->local_port != 0 ? t->local_port : Transport::ConfiguredPort());
        break;
    }
    // Only PacketLoss can arrive here, because the first switch has already returned for every
    // other code not listed above. A new live code needs a case in both switches, or it would be
    // answered as packet loss.
    default:
        Put(out, ProbeLossPercent(t->probe_rtt_samples));
        break;
    }
    return 0;
}

} // namespace

// Brings the library up in steps: application checks, heap, hooks, main runtime, echo runtime.
// When a step fails, the heap and any runtime already started are taken down before the error is
// returned, so the game can call again.
s32 sceNpSignalingInitialize(s64 memorySize, s32 threadPriority, s32 cpuAffinityMask, s64 threadStackSize) {
    auto& state = State();
    // Held for the whole start, the dispatch thread's included (it takes the dispatch mutex after).
    SignalingMutexGuard guard(state);
    if (state.initialized) {
        return ORBIS_NP_SIGNALING_ERROR_ALREADY_INITIALIZED;
    }
    // Two separate outcomes come from this check: a negative code is passed through unchanged,
    // while a successful check that marks the application as restricted gives the refusal error.
    u32 restricted = 0;
    if (const s32 rc = Helpers::CheckInitializeAppType(&restricted); rc < 0) {
        return rc;
    }
    if (restricted != 0) {
        return ORBIS_NP_SIGNALING_ERROR_APP_TYPE_REFUSED;
    }
    // Zero in any of these three arguments selects the default, while other values pass through
    // unchanged. The affinity mask has no such substitution.
    memorySize = memorySize == 0 ? static_cast<s64>(kDefaultPoolSize) : memorySize;
    threadPriority = threadPriority == 0 ? kDefaultThreadPriority : threadPriority;
    threadStackSize = threadStackSize == 0 ? kDefaultThreadStackSize : threadStackSize;
    LOG_INFO(Lib_NpSignaling, "memorySize={} threadPriority={} cpuAffinityMask={} threadStackSize={}", memorySize,
             threadPriority, cpuAffinityMask, threadStackSize);
    if (const s32 rc = Helpers::InitSignalingHeap(memorySize); rc < 0) {
        return rc;
    }
    RegisterRuntimeHooks();
    if (const s32 rc = Helpers::CheckAppType(); rc < 0) {
        Helpers::ShutdownSignalingHeap();
        return rc;
    }
    // Set before the runtimes start, but the guard is held throughout. Callers that take the mutex
    // therefore see only the final value, including the reset to false when a start fails.
    state.initialized = true;
    if (const s32 rc = Helpers::StartMainRuntime(threadPriority, cpuAffinityMask, threadStackSize); rc < 0) {
        state.initialized = false;
        Helpers::ShutdownSignalingHeap();
        return rc;
    }
    // By now the main runtime is running, so this failure path has to shut the runtime down as
    // well as the heap. The path above only had the heap to undo.
    if (const s32 rc = Helpers::StartEchoRuntime(threadPriority, cpuAffinityMask); rc < 0) {
        state.initialized = false;
        Helpers::ShutdownRuntime();
        Helpers::ShutdownSignalingHeap();
        return rc;
    }
    return 0;
}

// Works in three phases: clear the flag, stop the runtime and heap, then wipe the state and return
// the references. Clearing the flag first turns away new calls that check it while the rest is
// being torn down.
s32 sceNpSignalingTerminate() {
    auto& state = State();
    {
        SignalingMutexGuard guard(state);
        if (!state.initialized) {
            return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
        }
        state.initialized = false;
    }
    Helpers::ShutdownRuntime();
    Helpers::ShutdownSignalingHeap();
    std::size_t contexts = 0;
    {
        SignalingMutexGuard guard(state);
        // Counted before the reset, since the contexts are the only record of how many references
        // are owed. With three contexts left open, the loop below releases three references.
        contexts = state.contexts.size();
        state.ResetSig1Data();
    }
    for (std::size_t i = 0; i < contexts; ++i) {
        SH::ReleaseContextRef(SH::RefOwner::Signaling);
    }
    LOG_INFO(Lib_NpSignaling, "cleared all state");
    return 0;
}

// Creates a context owned by an NpId. The id is written to outContextId only on success, and the
// runtime reference is added after the record exists.
s32 sceNpSignalingCreateContext(const void* npId, void* callback, void* callbackArg, s32* outContextId) {
    if (!Initialized()) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (npId == nullptr || outContextId == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    OrbisNpId owner{};
    OrbisNpOnlineId owner_online_id{};
    if (const s32 rc = NormalizeNpId(npId, &owner, &owner_online_id); rc != 0) {
        return rc;
    }
    Transport::EnsureTransport();
    {
        SignalingMutexGuard guard(State());
        // The mutex was free since the first check, so the library may have been terminated in
        // between. Without this second check a context could be added to a state that has already
        // been cleared.
        if (!State().initialized) {
            return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
        }
        const s32 id = AllocateContextIdLocked(State());
        if (id < 0) {
            return ORBIS_NP_SIGNALING_ERROR_CTXID_NOT_AVAILABLE;
        }
        // Zero account and platform and no account bit: the calls that require an account context
        // will refuse this one.
        MakeContextLocked(id, callback, callbackArg, kFlagOption1, 0, 0, owner);
        *outContextId = id;
        const NpSignalingContext& ctx = State().contexts.at(id);
        LOG_INFO(Lib_NpSignaling, "ctxId={} owner='{}' callback={} arg={} sdk={:#x} p2p_port={}", id,
                 OnlineIdToString(owner_online_id), callback, callbackArg, ctx.compiled_sdk_version,
                 ntohs(ctx.bound_port));
    }
    // Pairs with the release in context deletion, or with the loop in termination if the game
    // never deletes the context. Failed creation returns earlier and so adds no reference.
    SH::AddContextRef(SH::RefOwner::Signaling);
    return 0;
}

// Account form of context creation. It resolves the user id to an NpId and an account id before
// taking the mutex, then stores both so that later calls can recognise the user's own account.
s32 sceNpSignalingCreateContextA(s32 userId, void* callback, void* callbackArg, s32* outContextId) {
    if (!Initialized()) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (userId == -1 || outContextId == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    OrbisNpId owner{};
    if (const s32 rc = NpManager::sceNpGetNpId(userId, &owner); rc < 0) {
        return rc;
    }
    u64 account_id = 0;
    if (const s32 rc = NpManager::sceNpGetAccountIdA(userId, &account_id); rc < 0) {
        return rc;
    }
    // A successful lookup can still yield 0, which the rest of the code treats as no account, so
    // it is turned into a user error here.
    if (account_id == 0) {
        return NpManager::kNpErrorUserNotFound;
    }
    Transport::EnsureTransport();
    {
        SignalingMutexGuard guard(State());
        if (!State().initialized) {
            return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
        }
        const s32 id = AllocateContextIdLocked(State());
        if (id < 0) {
            return ORBIS_NP_SIGNALING_ERROR_CTXID_NOT_AVAILABLE;
        }
        // The owner is this console's user: the self-check of the account form compares this pair.
        MakeContextLocked(id, callback, callbackArg, kFlagOption1 | kFlagByAccount, account_id,
                          static_cast<u32>(OrbisNpPlatformType::PS4), owner);
        *outContextId = id;
        LOG_INFO(Lib_NpSignaling, "ctxId={} userId={} owner='{}' accountId={:#x}", id, userId,
                 OnlineIdFromNpId(owner), account_id);
    }
    SH::AddContextRef(SH::RefOwner::Signaling);
    return 0;
}

// Deletes in two locked passes with the terminations between them. The context record stays in
// place while its connections are terminated and is erased only in the second pass.
s32 sceNpSignalingDeleteContext(s32 ctxId) {
    auto& state = State();
    std::vector<s32> live;
    {
        SignalingMutexGuard guard(state);
        if (!state.initialized) {
            return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
        }
        LOG_INFO(Lib_NpSignaling, "ctxId={}", ctxId);
        // An unknown id holds no runtime reference: releasing one would take another context's.
        if (ContextLocked(ctxId) == nullptr) {
            return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
        }
        // Only ids are collected, because references into the map must not be used once the mutex
        // is released. Inactive connections need no termination, but their records are still
        // removed in the second pass.
        for (const auto& [id, conn] : state.connections) {
            if (conn.ctx_id == ctxId && conn.status != SH::kStatusInactive) {
                live.push_back(id);
            }
        }
    }
    for (const s32 id : live) {
        SH::TerminateSig1(id);
    }
    {
        SignalingMutexGuard guard(state);
        RemoveContextConnectionsLocked(state, ctxId);
        // Staged peer results belong to the context too; left behind, they could no longer be
        // fetched or cancelled through it.
        std::erase_if(state.peer_netinfo_results, [&](const auto& entry) { return entry.second.ctx_id == ctxId; });
        state.contexts.erase(ctxId);
    }
    SH::ReleaseContextRef(SH::RefOwner::Signaling);
    return 0;
}

s32 sceNpSignalingSetContextOption(s32 ctxId, s32 optionId, s32 optionValue) {
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    NpSignalingContext* ctx = ContextLocked(ctxId);
    if (ctx == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    // The context is checked before the option, so an unknown context wins over a bad option id or
    // value.
    if (optionId != kOptionId || (optionValue != 0 && optionValue != 1)) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    // Changes one bit and keeps the rest. For an account context with flags 6, value 0 gives 6 &
    // ~2 = 4, and value 1 turns 4 back into 6.
    ctx->flags = optionValue == 1 ? ctx->flags | kFlagOption1 : ctx->flags & ~kFlagOption1;
    return 0;
}

// Reads the option back from the flag bit. A null output pointer is reported before an unknown
// context.
s32 sceNpSignalingGetContextOption(s32 ctxId, s32 optionId, s32* outOptionValue) {
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (outOptionValue == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    const NpSignalingContext* ctx = ContextLocked(ctxId);
    if (ctx == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    if (optionId != kOptionId) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    *outOptionValue = (ctx->flags & kFlagOption1) != 0 ? 1 : 0;
    return 0;
}

// Activates a connection to a peer named by NpId. The same time value t is logged on entry and
// with the result, so the two lines of one call can be matched.
s32 sceNpSignalingActivateConnection(s32 ctxId, const void* peerNpId, s32* outConnId) {
    const s64 t = NowMs();
    LOG_INFO(Lib_NpSignaling, "t={} ctxId={} peerNpId={} outConnId={}", t, ctxId, peerNpId,
             static_cast<const void*>(outConnId));
    s32 rc = 0;
    if (!Initialized()) {
        rc = ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    } else if (peerNpId == nullptr || outConnId == nullptr) {
        rc = ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    if (rc != 0) {
        LOG_INFO(Lib_NpSignaling, "result: t={} ctxId={} peer='<unresolved>' rc={:#x}", t, ctxId,
                 static_cast<u32>(rc));
        return rc;
    }
    OrbisNpId peer{};
    OrbisNpOnlineId peer_online_id{};
    if (rc = NormalizeNpId(peerNpId, &peer, &peer_online_id); rc != 0) {
        // The address of this local gives the log helper a position on the current stack, next to
        // the return address of the caller.
        const int frame = 0;
        Helpers::LogInvalidActivationContext(t, peerNpId, outConnId, __builtin_return_address(0), &frame);
        LOG_INFO(Lib_NpSignaling, "result: t={} ctxId={} peer='<invalid>' rc={:#x}", t, ctxId, static_cast<u32>(rc));
        return rc;
    }
    // Called without the mutex held here. The context id is passed on as given, so its outcome
    // arrives through rc.
    rc = SH::ActivateSig1(ctxId, peer, peer_online_id, outConnId);
    const std::string text = OnlineIdToString(peer_online_id);
    if (rc != 0) {
        LOG_INFO(Lib_NpSignaling, "result: t={} ctxId={} peer='{}' rc={:#x}", t, ctxId, text, static_cast<u32>(rc));
    } else {
        // The connection id is read back only after success; on failure outConnId may not hold a
        // meaningful value.
        LOG_INFO(Lib_NpSignaling, "result: t={} ctxId={} peer='{}' rc={:#x} connId={}", t, ctxId, text,
                 static_cast<u32>(rc), *outConnId);
    }
    return rc;
}

// Takes one of two routes. If the account belongs to a known room member, the call becomes an
// ordinary activation by that member's NpId. Otherwise it validates the arguments itself and
// records a pending connection that has no transport.
s32 sceNpSignalingActivateConnectionA(s32 ctxId, const OrbisNpSignalingAccountPlatformPair* peerAddr,
                                      s32* outConnId) {
    OrbisNpId member{};
    if (peerAddr != nullptr && outConnId != nullptr && peerAddr->accountId != 0 && peerAddr->platformType != 0 &&
        SH::FindMatching2MemberNpId(peerAddr->accountId, &member)) {
        s32 rc = SH::ActivateSig1(ctxId, member, member.handle, outConnId);
        // The handler reports a self-connection in NpId terms, while callers of this form expect
        // the account version of the error.
        if (rc == ORBIS_NP_SIGNALING_ERROR_OWN_NP_ID) {
            rc = ORBIS_NP_SIGNALING_ERROR_OWN_ACCOUNT;
        }
        LOG_INFO(Lib_NpSignaling, "ctxId={} accountId={:#x} platform={} peer='{}' rc={:#x} connId={}", ctxId,
                 peerAddr->accountId, peerAddr->platformType, OnlineIdFromNpId(member), static_cast<u32>(rc),
                 rc == 0 ? *outConnId : 0);
        return rc;
    }
    auto& state = State();
    SignalingMutexGuard guard(state);
    if (!state.initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    // The first condition was also false for bad arguments, so they are sorted out here, after the
    // initialized check has had its turn.
    if (peerAddr == nullptr || outConnId == nullptr || peerAddr->accountId == 0 || peerAddr->platformType == 0) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    NpSignalingContext* ctx = ContextLocked(ctxId);
    if (ctx == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    // All three parts must hold. The same account id on a different platform type is not treated
    // as the caller itself, and a context without the account bit skips the comparison.
    if ((ctx->flags & kFlagByAccount) != 0 && ctx->account_id == peerAddr->accountId &&
        ctx->platform_type == peerAddr->platformType) {
        return ORBIS_NP_SIGNALING_ERROR_OWN_ACCOUNT;
    }
    // Placed after the argument, context and own-account checks, so calls refused by those do not
    // draw on the activation budget.
    if (!ConsumeActivationBudgetGatedLocked(*ctx)) {
        return ORBIS_NP_SIGNALING_ERROR_EXCEED_RATE_LIMIT;
    }
    const s32 id = AllocateConnectionIdLocked(state);
    if (id < 0) {
        return ORBIS_NP_SIGNALING_ERROR_OUT_OF_MEMORY;
    }
    // No transport can be made for an account outside every room: the runtime ends the connection
    // with DEAD and the timeout code once the handshake timeout has passed.
    ConnectionInfo conn;
    // The NpId, online id and transport id keep their defaults, and no entry goes into
    // npid_to_conn, so a lookup by NpId does not lead to this connection. The creation time is
    // what its age can be measured from.
    conn.conn_id = id;
    conn.ctx_id = ctxId;
    conn.status = SH::kStatusPending;
    conn.created_us = NowUs();
    state.connections[id] = conn;
    *outConnId = id;
    LOG_INFO(Lib_NpSignaling, "ctxId={} accountId={:#x} platform={} connId={}", ctxId, peerAddr->accountId,
             peerAddr->platformType, id);
    return 0;
}

// Validates under the mutex, then leaves the block so that the guard is released before the
// handler is called. The conn pointer is valid only inside that block.
s32 sceNpSignalingDeactivateConnection(s32 ctxId, s32 connId) {
    {
        SignalingMutexGuard guard(State());
        if (!State().initialized) {
            return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
        }
        if (ContextLocked(ctxId) == nullptr) {
            return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
        }
        const ConnectionInfo* conn = ConnectionLocked(ctxId, connId);
        if (conn == nullptr) {
            return ORBIS_NP_SIGNALING_ERROR_CONN_NOT_FOUND;
        }
        LOG_INFO(Lib_NpSignaling, "t={} ctxId={} connId={} peer='{}' status={}", NowMs(), ctxId, connId,
                 OnlineIdToString(conn->online_id), conn->status);
    }
    // Unlike termination, this call does not itself remove the connection record afterwards.
    SH::DeactivateSig1(connId);
    return 0;
}

// Ends the connection through the handler and then removes its record, so the id is no longer
// found by later calls.
s32 sceNpSignalingTerminateConnection(s32 ctxId, s32 connId) {
    {
        SignalingMutexGuard guard(State());
        if (!State().initialized) {
            return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
        }
        if (ContextLocked(ctxId) == nullptr) {
            return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
        }
        if (ConnectionLocked(ctxId, connId) == nullptr) {
            return ORBIS_NP_SIGNALING_ERROR_CONN_NOT_FOUND;
        }
        LOG_INFO(Lib_NpSignaling, "ctxId={} connId={}", ctxId, connId);
    }
    SH::TerminateSig1(connId);
    // The mutex is taken again for the removal. The connection is addressed by id, since nothing
    // read in the first block may be relied on after the mutex was released.
    SignalingMutexGuard guard(State());
    RemoveConnectionLocked(State(), connId);
    return 0;
}

// Reports the state of a connection and, if it is established, the peer's endpoint in network byte
// order. Both endpoint pointers are optional, and they are written only when a transport exists.
s32 sceNpSignalingGetConnectionStatus(s32 ctxId, s32 connId, u32* outStatus, u32* outPeerAddr, u16* outPeerPort) {
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (outStatus == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    if (ContextLocked(ctxId) == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    const ConnectionInfo* conn = ConnectionLocked(ctxId, connId);
    if (conn == nullptr) {
        *outStatus = 0;
        // An unknown connection id is a normal answer here: success with status 0, where other
        // calls return a not found error. The endpoint outputs are left as they were.
        return 0;
    }
    u32 status = 0;
    switch (static_cast<ConnState>(ConnectionStateFromStatus(conn->status))) {
    case ConnState::Established:
        status = SH::kStatusActive;
        if (const PeerTransport* t = SH::GetTransportLocked(conn->transport_id)) {
            if (outPeerAddr != nullptr) {
                *outPeerAddr = t->addr;
            }
            if (outPeerPort != nullptr) {
                *outPeerPort = t->port;
            }
        }
        break;
    default:
        // States other than established are reduced to two answers, pending or inactive, so the
        // game does not see intermediate values.
        status = conn->status == SH::kStatusPending ? SH::kStatusPending : SH::kStatusInactive;
        break;
    }
    *outStatus = status;
    LOG_INFO(Lib_NpSignaling, "t={} ctxId={} connId={} peer='{}' status={}", NowMs(), ctxId, connId,
             OnlineIdToString(conn->online_id), status);
    return 0;
}

// Plain form: passing the buffer as the first output pointer allows the peer NpId code and refuses
// the account code. No buffer size is passed, so outInfo must have room for what infoCode writes,
// such as 6 bytes for an endpoint.
s32 sceNpSignalingGetConnectionInfo(s32 ctxId, s32 connId, s32 infoCode, void* outInfo) {
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (outInfo == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    const s32 rc = GetConnectionInfoInternal(ctxId, connId, infoCode, outInfo, nullptr);
    LOG_INFO(Lib_NpSignaling, "ctxId={} connId={} infoCode={} rc={:#x}", ctxId, connId, infoCode,
             static_cast<u32>(rc));
    return rc;
}

// Account form: the buffer goes in the second slot, which reverses which of the two identity codes
// is allowed. The remaining codes behave the same in both forms.
s32 sceNpSignalingGetConnectionInfoA(s32 ctxId, s32 connId, s32 infoCode, void* outInfo) {
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (outInfo == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    const s32 rc = GetConnectionInfoInternal(ctxId, connId, infoCode, nullptr, outInfo);
    LOG_INFO(Lib_NpSignaling, "ctxId={} connId={} infoCode={} rc={:#x}", ctxId, connId, infoCode,
             static_cast<u32>(rc));
    return rc;
}

// Finds a connection through the index keyed by context and NpId. Its status is not examined, so a
// pending connection is found as well as an active one.
s32 sceNpSignalingGetConnectionFromNpId(s32 ctxId, const void* npId, s32* outConnId) {
    if (!Initialized()) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (npId == nullptr || outConnId == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    OrbisNpId peer{};
    if (const s32 rc = NormalizeNpId(npId, &peer, nullptr); rc != 0) {
        return rc;
    }
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (ContextLocked(ctxId) == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    const auto index = State().npid_to_conn.find(MakeCtxNpIdKey(ctxId, peer));
    // An index entry alone is not enough: the connection it names must still exist, or the game
    // would be handed a dead id.
    if (index == State().npid_to_conn.end() || !State().connections.contains(index->second)) {
        return ORBIS_NP_SIGNALING_ERROR_CONN_NOT_FOUND;
    }
    *outConnId = index->second;
    LOG_INFO(Lib_NpSignaling, "ctxId={} npid='{}' connId={}", ctxId, OnlineIdFromNpId(peer), index->second);
    return 0;
}

// Finds an active connection by its transport's endpoint. Address and port are compared as raw
// values, so both must be in network byte order. On a little-endian machine port 1000 (0x03E8)
// arrives as 0xE803, and only the log converts it back.
s32 sceNpSignalingGetConnectionFromPeerAddress(s32 ctxId, u32 peerAddr, u16 peerPort, s32* outConnId) {
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (outConnId == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    if (ContextLocked(ctxId) == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    for (const auto& [id, conn] : State().connections) {
        const PeerTransport* t = SH::GetTransportLocked(conn.transport_id);
        // Pending connections are passed over even if their endpoint matches. The first match ends
        // the search.
        if (conn.ctx_id == ctxId && t != nullptr && t->addr == peerAddr && t->port == peerPort &&
            conn.status == SH::kStatusActive) {
            *outConnId = id;
            LOG_INFO(Lib_NpSignaling, "ctxId={} addr={:#x} port={} connId={}", ctxId, peerAddr, ntohs(peerPort), id);
            return 0;
        }
    }
    return ORBIS_NP_SIGNALING_ERROR_CONN_NOT_FOUND;
}

// Finds the active connection for an account by way of its room member record. Only account
// contexts may use it.
s32 sceNpSignalingGetConnectionFromPeerAddressA(s32 ctxId, const OrbisNpSignalingAccountPlatformPair* peerAddr,
                                                s32* outConnId) {
    SH::Matching2Member member;
    // The member lookup runs before the mutex is taken, and its outcome is kept until the usual
    // checks have run. A null peerAddr simply makes known false here and is rejected further down.
    const bool known = peerAddr != nullptr && peerAddr->accountId != 0 &&
                       SH::FindMatching2Member(peerAddr->accountId, &member);
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (peerAddr == nullptr || outConnId == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    const NpSignalingContext* ctx = ContextLocked(ctxId);
    if (ctx == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    if ((ctx->flags & kFlagByAccount) == 0) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpSignaling, "ctxId={} accountId={:#x}", ctxId, peerAddr->accountId);
    if (!known) {
        return ORBIS_NP_SIGNALING_ERROR_CONN_NOT_FOUND;
    }
    // The account's room member names the endpoint; the active connection whose transport talks to
    // it (or, while the server gave none, the one activated for the member's NpId) answers.
    for (const auto& [id, conn] : State().connections) {
        const PeerTransport* t = SH::GetTransportLocked(conn.transport_id);
        if (conn.ctx_id != ctxId || t == nullptr || conn.status != SH::kStatusActive) {
            continue;
        }
        // The two tests exclude each other through member.addr. If the member has an address but
        // the transport's port differs, there is no match, even when the online ids are equal.
        const bool by_endpoint = member.addr != 0 && t->addr == member.addr && t->port == member.port;
        const bool by_npid = member.addr == 0 && OnlineIdFromNpId(conn.npid) == OnlineIdFromNpId(member.npid);
        if (by_endpoint || by_npid) {
            *outConnId = id;
            return 0;
        }
    }
    return ORBIS_NP_SIGNALING_ERROR_CONN_NOT_FOUND;
}

// Fills in the local address, mapped address and NAT status. The caller must set the size field
// beforehand, since a mismatch is refused before anything is written.
s32 sceNpSignalingGetLocalNetInfo(s32 ctxId, OrbisNpSignalingNetInfo* info) {
    if (!Initialized()) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (info == nullptr || info->size != kNetInfoSize) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    auto& net = *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
    // The address is fetched on first need and then reused while NetUtil still holds one.
    if (net.GetIp().empty()) {
        net.RetrieveIp();
    }
    u32 local = ParseIpv4Nbo(net.GetIp());
    local = local == 0 ? kLoopback : local;
    info->localAddr = local;
    info->mappedAddr = 0;
    info->natStatus = 0;
    NetCtl::OrbisNetCtlNatInfo nat{};
    nat.size = kNatInfoSize;
    // If this query fails, the zeros written above remain, and the mapped address is chosen below
    // instead.
    if (NetCtl::sceNetCtlGetNatInfo(&nat) == 0) {
        info->mappedAddr = nat.mapped_addr;
        info->natStatus = nat.nat_type;
    }
    // Falls back to the external IP and finally to the local address. As local is never 0 by this
    // point, the game always receives a non-zero mapped address.
    if (info->mappedAddr == 0) {
        const u32 external = net.GetExternalIp();
        info->mappedAddr = external != 0 ? external : local;
    }
    info->_pad_14 = 0;
    LOG_INFO(Lib_NpSignaling, "localAddr={:#x} mappedAddr={:#x} natStatus={}", info->localAddr, info->mappedAddr,
             info->natStatus);
    return 0;
}

// Looks up what is already known about the peer and stages it under a request id, without asking
// the network. The game then collects it with the result call.
s32 sceNpSignalingGetPeerNetInfo(s32 ctxId, const void* peerNpId, u32* outReqId) {
    if (!Initialized()) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (peerNpId == nullptr || outReqId == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    OrbisNpId peer{};
    // Every normalization failure becomes an invalid argument here, whereas the connection lookup
    // by NpId returns the specific code.
    if (NormalizeNpId(peerNpId, &peer, nullptr) != 0) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    SignalingMutexGuard guard(State());
    if (ContextLocked(ctxId) == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    const u32 request_id = StagePeerResultLocked(ctxId, PeerEndpointLocked(ctxId, peer));
    *outReqId = request_id;
    LOG_INFO(Lib_NpSignaling, "ctxId={} reqId={:#x}", ctxId, request_id);
    return 0;
}

// Account form of the request: it checks that the payload pointer is non-null but does not read
// the payload. The game still gets a valid request id, and the mapped address in the result is 0.
s32 sceNpSignalingGetPeerNetInfoA(s32 ctxId, const void* peerAccountPayload, u32* outReqId) {
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (peerAccountPayload == nullptr || outReqId == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    const NpSignalingContext* ctx = ContextLocked(ctxId);
    if (ctx == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    if ((ctx->flags & kFlagByAccount) == 0) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    // The payload names no peer this side can reach: its endpoint is reported unknown.
    const u32 request_id = StagePeerResultLocked(ctxId, 0);
    *outReqId = request_id;
    LOG_INFO(Lib_NpSignaling, "ctxId={} reqId={:#x}", ctxId, request_id);
    return 0;
}

// Drops a staged result of this context, so its id can no longer be redeemed. An id that matches
// nothing gives a request not found error.
s32 sceNpSignalingCancelPeerNetInfo(s32 ctxId, s32 reqOrConnId) {
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (ContextLocked(ctxId) == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    if (!DropPeerNetInfoResultLocked(State(), ctxId, reqOrConnId)) {
        return ORBIS_NP_SIGNALING_ERROR_REQUEST_NOT_FOUND;
    }
    LOG_INFO(Lib_NpSignaling, "ctxId={} reqOrConnId={:#x}", ctxId, static_cast<u32>(reqOrConnId));
    return 0;
}

// Delivers a result staged by either peer info request. The connId argument is matched against the
// staged entries of this context, so the request id is what belongs in it.
s32 sceNpSignalingGetPeerNetInfoResult(s32 ctxId, s32 connId, OrbisNpSignalingNetInfo* peerNetInfo) {
    SignalingMutexGuard guard(State());
    if (!State().initialized) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (peerNetInfo == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    if (ContextLocked(ctxId) == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
    }
    // The size must be set by the caller before the call. It is tested ahead of the lookup, so a
    // wrong size does not touch the staged result.
    if (peerNetInfo->size != kNetInfoSize) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    PeerNetInfoResult result;
    if (!TakePeerNetInfoResultLocked(State(), ctxId, connId, &result)) {
        return ORBIS_NP_SIGNALING_ERROR_PEER_NETINFO_NOT_FOUND;
    }
    peerNetInfo->localAddr = result.local_ipv4;
    // This is the address stored at staging time, so a transport that appeared later is not
    // reflected; 0 means the endpoint was unknown.
    peerNetInfo->mappedAddr = result.external_ipv4;
    peerNetInfo->natStatus = static_cast<s32>(result.nat_route_kind);
    peerNetInfo->_pad_14 = 0;
    LOG_INFO(Lib_NpSignaling, "ctxId={} connId={:#x} ext={:#x}", ctxId, static_cast<u32>(connId),
             result.external_ipv4);
    return 0;
}

// Answers with constants rather than a reading of the heap: two zeros and the default pool size.
s32 sceNpSignalingGetMemoryInfo(OrbisNpSignalingMemoryInfo* info) {
    if (!Initialized()) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (info == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    *info = OrbisNpSignalingMemoryInfo{0, 0, kDefaultPoolSize};
    return 0;
}

// Reports counts for the whole library rather than one context. All four are taken under a single
// guard, so they describe the same moment.
s32 sceNpSignalingGetConnectionStatistics(OrbisNpSignalingConnectionStatistics* stats) {
    if (!Initialized()) {
        return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
    }
    if (stats == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    SignalingMutexGuard guard(State());
    SnapshotConnectionStatisticsLocked(State(), &stats->peakConnectionCount, &stats->activeConnectionCount,
                                       &stats->transientConnectionCount, &stats->establishedConnectionCount);
    return 0;
}

} // namespace Libraries::Np::NpSignaling
