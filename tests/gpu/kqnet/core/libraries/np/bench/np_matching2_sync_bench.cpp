// Matchmaking's peer synchronisation: one SyncMatching2Peers round with 10 contexts of 16 members,
// every peer on an ACTIVE transport (already reported ESTABLISHED, so no event is queued), against
// a baseline walk over the same cache records under the same locks without the transport lookups.
// Prints microseconds per round and their ratio.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_main.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/signaling_handler.h"
#include "../signaling_handler_doubles.h"

namespace np_matching2_sync_bench {

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
namespace SH = Libraries::Np::SignalingHandler;
using Clock = std::chrono::steady_clock;

constexpr int kContexts = 10;
constexpr int kMembers = 16;
constexpr int kRounds = 2000;

// Does nothing, but has to be set: BaselineWalk passes over a context whose signaling callback is
// null.
void SignalingCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RoomId, OrbisNpMatching2RoomMemberId,
                       OrbisNpMatching2Event, s32, void*) {}

// Copies the characters without a terminator and relies on the zeroed structure to end the name.
// The text must therefore fit the handle; the longest used here is "owner9", six characters.
OrbisNpId NpId(const std::string& text) {
    OrbisNpId id{};
    std::memcpy(id.handle.data, text.data(), text.size());
    return id;
}

void Setup() {
    auto& contexts = NpHandler::GetInstance().GetMatching2ContextManager();
    for (int c = 0; c < kContexts; ++c) {
        const OrbisNpId owner = NpId("owner" + std::to_string(c));
        u16 id = 0;
        contexts.CreateContext(&owner, 0, &id, false);
        contexts.Start(id);
        contexts.Modify(id, [](ContextObject& ctx) { ctx.signaling_callback = SignalingCallback; });
        // Holds this context's cache for the rest of the loop body, so the room, its members and
        // the peers are all filled in under one lock.
        auto cache = NpHandler::GetInstance().LockMatching2Cache(id);
        // Each context gets one room, numbered from its own id, so no two contexts share a room:
        // context 3 gets room 1003.
        RoomCache& room = cache->rooms[1000 + id];
        room.room_id = 1000 + id;
        room.signaling_type = ORBIS_NP_MATCHING2_SIGNALING_TYPE_MESH;
        for (u16 m = 1; m <= kMembers; ++m) {
            const std::string name = "c" + std::to_string(c) + "m" + std::to_string(m);
            MemberCache& member = room.members[m];
            member.member_id = m;
            member.np_id = NpId(name);
            s32 transport = 0;
            {
                // Taken while the cache lock is already held, so the order here is cache first,
                // then signaling state. The guard covers both creating the transport and editing
                // it, and ends before the peer record is written.
                NpSignaling::SignalingMutexGuard guard(NpSignaling::GetSignalingState());
                // Each member has its own port, 9001 to 9016, on one address; the name and port
                // together keep the peers apart.
                transport = SH::EnsureTransportLocked(owner.handle, member.np_id.handle, member.np_id,
                                                      ::inet_addr("10.0.0.1"), htons(9000 + m));
                auto& t = NpSignaling::GetSignalingState().peer_transports.at(transport);
                // Status and state are set by hand to their connected values, because no peer
                // exists that could complete a handshake.
                t.status = SH::kStatusActive;
                t.state = NpSignaling::ConnState::Established;
                // Fills the six round-trip samples with plausible values, 1000 to 1005, in place
                // of measured ones.
                for (int s = 0; s < 6; ++s) {
                    t.probe_rtt_samples[s] = 1000 + s;
                }
            }
            PeerInfo& peer = cache->peers[m];
            // Links the cached peer to its transport by the id that EnsureTransportLocked
            // returned, the same id that is the key into peer_transports.
            peer.conn_id = transport;
            peer.member_id = m;
            // Marks the connection as already announced; otherwise the first synchronisation would
            // have 160 peers to report.
            peer.sent_established = true;
        }
    }
}

// The same records under the same locks, with no transport looked up and nothing written back.
u64 BaselineWalk() {
    u64 sum = 0;
    auto& contexts = NpHandler::GetInstance().GetMatching2ContextManager();
    // Tries every possible context id, used or not; ids without a context give a null pointer and
    // are skipped.
    for (u16 id = 1; id <= ContextManager::kMaxContexts; ++id) {
        const auto ctx = contexts.Get(id);
        if (ctx == nullptr || contexts.Callbacks(*ctx).signaling_callback == nullptr) {
            continue;
        }
        auto cache = NpHandler::GetInstance().LockMatching2Cache(id);
        for (const auto& [member_id, peer] : cache->peers) {
            for (const auto& [room_id, room] : cache->rooms) {
                if (room.members.contains(member_id)) {
                    // Uses both records so that neither read is idle, then stops at the first room
                    // that holds the member. With the set-up above each peer is found in its
                    // context's single room, which makes 160 additions per walk.
                    sum += room_id + static_cast<u64>(peer.conn_id);
                    break;
                }
            }
        }
    }
    return sum;
}

template <typename Round>
double MicrosPerRound(Round round) {
    // Runs a tenth of the rounds, 200, before the clock starts, so caches and branch predictors
    // are warm for the 2000 that count.
    for (int i = 0; i < kRounds / 10; ++i) {
        round();
    }
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        round();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
}

} // namespace

KQ_BENCH_MAIN(np_matching2_sync_bench) {
    // The doubles have to be installed before Setup, which already creates transports.
    SignalingTest::Install();
    Setup();
    volatile u64 sink = 0;
    const double sync = MicrosPerRound([] { SH::SyncMatching2Peers(); });
    // The volatile sink uses the sum, so the compiler cannot remove the walk.
    const double walk = MicrosPerRound([&] { sink = sink + BaselineWalk(); });
    std::printf("SyncMatching2Peers, %d contexts x %d members: %.2f us per round; baseline walk of the same "
                "records: %.2f us; ratio %.2f\n",
                kContexts, kMembers, sync, walk, sync / walk);
    SignalingTest::Uninstall();
    return 0;
}

} // namespace np_matching2_sync_bench
