/*
 * Hands out the ids, keeps the lookups and does the small calculations behind the signaling
 * records that `NpHandler` owns. The allocators here only choose a free number; the caller must
 * store the record under it before releasing the mutex, or the same number can be handed out
 * again. Removal goes through `RemoveConnectionLocked`, which keeps `connections` and its reverse
 * index `npid_to_conn` in step. Time-based decisions take microseconds from `NowUs`, whose clock a
 * test can replace. The by-peer lookups at the end lock for themselves and compare online id text,
 * not whole ids.
 */
#include "core/libraries/np/np_signaling/np_signaling_state.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/np/np_common.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"

namespace Libraries::Np::NpSignaling {

namespace {

constexpr u32 kPeerNetInfoRequestTag = 0x21000000;
// 65536 attempts cover the 32767 possible ids at least twice, so -1 from `AllocateFromSeed` means
// that every id is taken.
constexpr u32 kConnectionIdAttempts = 0x10000;

std::string Hex(const void* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        const u8 b = static_cast<const u8*>(data)[i];
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

bool IdCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// Only labels an id that `IsValidNpId` has already refused; nothing is decided here. The first
// failing test names the reason, and "validator_rejected" is left for ids that pass all of these
// tests.
const char* RejectionReason(const OrbisNpId& npid) {
    const OrbisNpOnlineId& id = npid.handle;
    if (id.term != 0) {
        return "term_nonzero";
    }
    const std::size_t length = strnlen(id.data, sizeof(id.data));
    if (length < 3) {
        return "length_below_minimum";
    }
    if (std::isalnum(static_cast<unsigned char>(id.data[0])) == 0) {
        return "first_character_invalid";
    }
    if (!std::all_of(id.data + 1, id.data + length, IdCharacter)) {
        return "character_invalid";
    }
    return "validator_rejected";
}

// The level check comes first so that the hex strings are not built when info lines are off.
// Unprintable bytes become dots in the text form; the hex fields keep the exact values.
void LogRejected(const OrbisNpId& npid) {
    if (!Common::Log::ShouldLog(spdlog::level::info)) {
        return;
    }
    std::string ascii(npid.handle.data, sizeof(npid.handle.data));
    for (char& c : ascii) {
        if (std::isprint(static_cast<unsigned char>(c)) == 0) {
            c = '.';
        }
    }
    LOG_INFO(Lib_NpSignaling,
             "rejected: reason={} handle_ascii='{}' handle_hex={} term={:#04x} dummy_hex={} opt_hex={} reserved_hex={} "
             "raw_hex={}",
             RejectionReason(npid), ascii, Hex(npid.handle.data, sizeof(npid.handle.data)),
             static_cast<u8>(npid.handle.term), Hex(npid.handle.dummy, sizeof(npid.handle.dummy)),
             Hex(npid.opt, sizeof(npid.opt)), Hex(npid.reserved, sizeof(npid.reserved)), Hex(&npid, sizeof(npid)));
}

// The next candidate after `seed`: 1..0x7FFF, wrapping past 0x7FFF back to 1.
u32 NextSeed(u32 seed) {
    ++seed;
    // The zero test covers a seed of 0xFFFFFFFF, whose increment wraps to 0.
    return seed == 0 || seed > kMaxConnectionId ? 1 : seed;
}

// The seed moves on before the candidate is tested, so it ends up past the id returned and a freed
// id is not reused at once. With seed 5 and id 5 in use, this returns 6 and leaves the seed at 7.
template <typename Map>
s32 AllocateFromSeed(u32& seed, const Map& in_use) {
    for (u32 attempt = 0; attempt < kConnectionIdAttempts; ++attempt) {
        const u32 candidate = seed;
        seed = NextSeed(seed);
        if (candidate != 0 && !in_use.contains(static_cast<s32>(candidate))) {
            return static_cast<s32>(candidate);
        }
    }
    return -1;
}

} // namespace

// Compares every byte of the id, not just the handle: two ids with the same online id but
// different `opt` or `reserved` bytes are different keys.
bool CtxNpIdKey::operator==(const CtxNpIdKey& other) const {
    return ctx_id == other.ctx_id && std::memcmp(&npid, &other.npid, sizeof(npid)) == 0;
}

// Mixes in exactly the bytes that `operator==` compares, so equal keys always hash alike. A field
// left out of one must be left out of the other.
std::size_t CtxNpIdKeyHash::operator()(const CtxNpIdKey& key) const {
    u64 h = static_cast<u64>(static_cast<s64>(key.ctx_id));
    const auto* bytes = reinterpret_cast<const u8*>(&key.npid);
    for (std::size_t i = 0; i < sizeof(key.npid); ++i) {
        h ^= bytes[i] + 0x9E3779B9ull + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
}

NpSignalingState::NpSignalingState() {
    contexts.max_load_factor(1.0f);
    connections.max_load_factor(1.0f);
    peer_transports.max_load_factor(1.0f);
    npid_to_conn.max_load_factor(1.0f);
    peer_netinfo_results.max_load_factor(1.0f);
}

// Takes no lock itself. Clearing `contexts` destroys each context's `stun_mutex` and `stun_cv`, so
// no thread may still be using them. A zero `connection_id_seed` makes the next connection
// allocation draw a new random start, and a zero `last_assigned_context_id` makes the next context
// id 1.
void NpSignalingState::ResetSig1Data() {
    contexts.clear();
    connections.clear();
    npid_to_conn.clear();
    peer_netinfo_results.clear();
    pending_activations.clear();
    peer_netinfo_next_id = 1;
    peak_connection_count = 0;
    last_assigned_context_id = 0;
    connection_id_seed = 0;
}

NpSignalingState& GetSignalingState() {
    return NpHandler::GetInstance().GetSignalingState();
}

SignalingMutexGuard::SignalingMutexGuard() : m_lock(GetSignalingState().mutex) {}

s64 NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(DispatchClock::now().time_since_epoch()).count();
}

namespace {
// Null selects the steady clock. The release store and acquire load let a reader that sees the new
// function also see what the setter wrote before installing it.
std::atomic<SignalingClockFn> g_clock{nullptr};
} // namespace

void SetSignalingClockForTest(SignalingClockFn clock) {
    g_clock.store(clock, std::memory_order_release);
}

s64 NowUs() {
    if (const SignalingClockFn clock = g_clock.load(std::memory_order_acquire)) {
        return clock();
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(DispatchClock::now().time_since_epoch()).count();
}

// The bounded length matters because a 16-character id fills `data` and leaves no NUL inside it.
std::string OnlineIdToString(const OrbisNpOnlineId& id) {
    return std::string(id.data, strnlen(id.data, sizeof(id.data)));
}

std::string OnlineIdFromNpId(const OrbisNpId& npid) {
    return OnlineIdToString(npid.handle);
}

// All fields but the handle are zero. Since `CtxNpIdKey` compares whole ids, a key made from this
// result misses an entry stored with non-zero `opt` or `reserved` bytes.
OrbisNpId NpIdFromOnlineId(const OrbisNpOnlineId& id) {
    OrbisNpId npid{};
    npid.handle = id;
    return npid;
}

bool OnlineIdEqualsString(const OrbisNpOnlineId& id, std::string_view text) {
    return std::string_view(id.data, strnlen(id.data, sizeof(id.data))) == text;
}

bool IsValidNpId(const OrbisNpId& npid) {
    return NpCommon::sceNpIntIsValidOnlineId(&npid.handle) == 1;
}

s32 NormalizeNpId(const void* np_id, OrbisNpId* out_npid, OrbisNpOnlineId* out_online_id) {
    if (np_id == nullptr || out_npid == nullptr) {
        return kSignalingErrorInvalidNpId;
    }
    // Validation and the handle output both use this copy, so they agree even if the caller's
    // memory changes meanwhile.
    std::memcpy(out_npid, np_id, sizeof(OrbisNpId));
    if (!IsValidNpId(*out_npid)) {
        LogRejected(*out_npid);
        return kSignalingErrorInvalidNpId;
    }
    if (out_online_id != nullptr) {
        *out_online_id = out_npid->handle;
    }
    return 0;
}

CtxNpIdKey MakeCtxNpIdKey(s32 ctx_id, const OrbisNpId& npid) {
    return CtxNpIdKey{ctx_id, npid};
}

// A context that is present but not marked active counts as invalid, the same as an unknown id.
bool IsContextValidLocked(NpSignalingState& state, s32 ctx_id) {
    const auto it = state.contexts.find(ctx_id);
    return it != state.contexts.end() && it->second.active;
}

// Tries each id at most once, starting after the last one given: after 3 with 4 in use it returns
// 5, and after 8 it starts again at 1. The last id is updated only on success.
s32 AllocateContextIdLocked(NpSignalingState& state) {
    s32 candidate = state.last_assigned_context_id >= static_cast<u32>(kMaxContextId)
                        ? 1
                        : static_cast<s32>(state.last_assigned_context_id) + 1;
    for (s32 tried = 0; tried < kMaxContextId; ++tried) {
        if (!state.contexts.contains(candidate)) {
            state.last_assigned_context_id = static_cast<u32>(candidate);
            return candidate;
        }
        candidate = candidate == kMaxContextId ? 1 : candidate + 1;
    }
    return -1;
}

s32 AllocateConnectionIdLocked(NpSignalingState& state) {
    if (state.connection_id_seed == 0) {
        u32 r = 0;
        if (::getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
            r = static_cast<u32>(NowUs());
        }
        // The division and mask bring the random value into 0..0x7FFF: 163850000 gives 10000.
        // Values below 16385 give 0, as does 536903680 (quotient 32768, masked), and these become
        // 1 because 0 means that no seed has been drawn.
        state.connection_id_seed = (r / 16385) & kMaxConnectionId;
        if (state.connection_id_seed == 0) {
            state.connection_id_seed = 1;
        }
    }
    return AllocateFromSeed(state.connection_id_seed, state.connections);
}

s32 AllocateTransportIdLocked(NpSignalingState& state) {
    if (state.transport_id_seed == 0) {
        state.transport_id_seed = 1;
    }
    return AllocateFromSeed(state.transport_id_seed, state.peer_transports);
}

// An unknown id is ignored. The peer's transport is not touched here.
void RemoveConnectionLocked(NpSignalingState& state, s32 conn_id) {
    const auto it = state.connections.find(conn_id);
    if (it == state.connections.end()) {
        return;
    }
    const auto index = state.npid_to_conn.find(MakeCtxNpIdKey(it->second.ctx_id, it->second.npid));
    // The index entry goes only if it still names this connection; one that already points to
    // another connection for the same peer must survive. The lookup has to precede the erase
    // below, since the key is read from the record.
    if (index != state.npid_to_conn.end() && index->second == conn_id) {
        state.npid_to_conn.erase(index);
    }
    state.connections.erase(it);
}

void RemoveContextConnectionsLocked(NpSignalingState& state, s32 ctx_id) {
    // Ids are collected first because erasing the element the loop stands on would invalidate its
    // iterator.
    std::vector<s32> ids;
    for (const auto& [id, conn] : state.connections) {
        if (conn.ctx_id == ctx_id) {
            ids.push_back(id);
        }
    }
    for (const s32 id : ids) {
        RemoveConnectionLocked(state, id);
    }
}

// The budget regains one microsecond per microsecond elapsed, up to the full amount, which also
// applies on first use. A full budget allows 100 activations at once, then one every 6 s. A clock
// that steps back adds nothing.
bool ConsumeActivationBudgetLocked(NpSignalingContext& ctx, s64 now_us) {
    s64 budget = kActivationBudgetFullUs;
    if (ctx.activate_last_update_us != 0) {
        budget = ctx.activate_budget_us + std::max<s64>(0, now_us - ctx.activate_last_update_us);
        budget = std::min(budget, kActivationBudgetFullUs);
    }
    ctx.activate_last_update_us = now_us;
    if (budget < kActivationCostUs) {
        // A refusal must still save the time earned, because the update time has already moved.
        // From an empty budget, a try after 4 s stores 4000000 and fails; another 2 s later
        // reaches 6000000 and passes.
        ctx.activate_budget_us = budget;
        return false;
    }
    ctx.activate_budget_us = budget - kActivationCostUs;
    return true;
}

bool ConsumeActivationBudgetGatedLocked(NpSignalingContext& ctx, s64 now_us) {
    if (ctx.compiled_sdk_version < kActivationBudgetSdk) {
        return true;
    }
    return ConsumeActivationBudgetLocked(ctx, now_us);
}

s32 ConnectionStateFromStatus(s32 status) {
    switch (status) {
    case 2:
        return static_cast<s32>(ConnState::Established);
    case 1:
        return 1;
    default:
        return 0;
    }
}

// Lost (0) and empty (-1) entries count in neither sum nor divisor: 20000, 0, 41000 and three
// empties give 30500.
u32 AverageProbeRtt(const s32 (&samples)[6]) {
    u64 sum = 0;
    u64 count = 0;
    for (const s32 sample : samples) {
        if (sample > 0) {
            sum += static_cast<u64>(sample);
            ++count;
        }
    }
    return count == 0 ? 0 : static_cast<u32>(sum / count);
}

// Integer division rounds down: one lost out of three recorded gives 33.
u32 ProbeLossPercent(const s32 (&samples)[6]) {
    u32 recorded = 0;
    u32 lost = 0;
    for (const s32 sample : samples) {
        recorded += sample != -1 ? 1 : 0;
        lost += sample == 0 ? 1 : 0;
    }
    return recorded == 0 ? 0 : lost * 100 / recorded;
}

u32 CaptureCompiledSdkVersion() {
    s32 version = 0;
    if (Kernel::sceKernelGetCompiledSdkVersion(&version) < 0) {
        return 0;
    }
    return static_cast<u32>(version);
}

// Connections with status 0 count in none of the figures. The stored peak is raised to the current
// total on every call, even when `peak` is null.
void SnapshotConnectionStatisticsLocked(NpSignalingState& state, u32* peak, u32* active, u32* transient,
                                        u32* established) {
    u32 pending = 0;
    u32 up = 0;
    for (const auto& [id, conn] : state.connections) {
        pending += conn.status == 1 ? 1 : 0;
        up += conn.status == 2 ? 1 : 0;
    }
    const u32 total = pending + up;
    state.peak_connection_count = std::max(state.peak_connection_count, total);
    if (peak != nullptr) {
        *peak = state.peak_connection_count;
    }
    if (active != nullptr) {
        *active = total;
    }
    if (transient != nullptr) {
        *transient = pending;
    }
    if (established != nullptr) {
        *established = up;
    }
}

// The first id after a reset is 0x21000001. The external address and NAT type are read now, so a
// later change does not show in a result already staged; `local_ipv4` is stored as 0.
u32 StagePeerNetInfoResultLocked(NpSignalingState& state, s32 ctx_id) {
    const u32 request_id = state.peer_netinfo_next_id | kPeerNetInfoRequestTag;
    ++state.peer_netinfo_next_id;
    const auto& net = *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
    state.peer_netinfo_results[static_cast<s32>(request_id)] =
        PeerNetInfoResult{ctx_id, static_cast<s32>(request_id), 0, net.GetExternalIp(), net.GetNatType()};
    return request_id;
}

bool TakePeerNetInfoResultLocked(NpSignalingState& state, s32 ctx_id, s32 request_id, PeerNetInfoResult* out) {
    const auto it = state.peer_netinfo_results.find(request_id);
    if (it == state.peer_netinfo_results.end() || it->second.ctx_id != ctx_id) {
        return false;
    }
    if (out != nullptr) {
        *out = it->second;
    }
    state.peer_netinfo_results.erase(it);
    return true;
}

bool DropPeerNetInfoResultLocked(NpSignalingState& state, s32 ctx_id, s32 request_id) {
    return TakePeerNetInfoResultLocked(state, ctx_id, request_id, nullptr);
}

// Returns 0 when no connection matches, which cannot be confused with an allocated id since those
// start at 1. Connections that are not active are passed over.
s32 GetActiveConnectionIdForPeer(NpSignalingState& state, std::string_view online_id) {
    SignalingMutexGuard guard(state);
    for (const auto& [id, conn] : state.connections) {
        if (conn.status == 2 && OnlineIdEqualsString(conn.online_id, online_id)) {
            return id;
        }
    }
    return 0;
}

// Takes the first match whatever its status. A result of 0 can mean an inactive connection or an
// unknown peer; `out_conn_id` tells them apart, being 0 only for the latter.
s32 GetConnectionStatusForPeer(NpSignalingState& state, std::string_view online_id, s32* out_conn_id) {
    SignalingMutexGuard guard(state);
    for (const auto& [id, conn] : state.connections) {
        if (OnlineIdEqualsString(conn.online_id, online_id)) {
            if (out_conn_id != nullptr) {
                *out_conn_id = id;
            }
            return conn.status;
        }
    }
    if (out_conn_id != nullptr) {
        *out_conn_id = 0;
    }
    return 0;
}

// The first connection to the peer decides: if its transport is not found, the answer is false and
// no other connection is tried. The outputs are written only on success.
bool GetPeerAddress(NpSignalingState& state, std::string_view online_id, u32* out_addr, u16* out_port) {
    SignalingMutexGuard guard(state);
    for (const auto& [id, conn] : state.connections) {
        if (!OnlineIdEqualsString(conn.online_id, online_id)) {
            continue;
        }
        const auto transport = state.peer_transports.find(conn.transport_id);
        if (transport == state.peer_transports.end()) {
            return false;
        }
        if (out_addr != nullptr) {
            *out_addr = transport->second.addr;
        }
        if (out_port != nullptr) {
            *out_port = transport->second.port;
        }
        return true;
    }
    return false;
}

} // namespace Libraries::Np::NpSignaling
