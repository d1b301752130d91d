// The signaling state: context, connection and transport ids, the activation budget on a fake
// clock, the one accepted NpId form, ParseIpv4Nbo against glibc's inet_pton, statistics,
// peer-net-info staging and the lookups by online id.
#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "shim/core/kernel.h"

namespace np_signaling_state_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpSignaling;

// Copies at most 16 characters and leaves every other byte zero. A name of exactly 16 gets no NUL
// inside `data`, and a longer one is cut without notice.
OrbisNpId MakeNpId(const char* text) {
    OrbisNpId npid{};
    std::memcpy(npid.handle.data, text, std::min<std::size_t>(std::strlen(text), 16));
    return npid;
}

// Writes the connection and its index entry straight into the maps, so no allocator, budget or
// statistics code runs. A second connection with the same context and peer takes over the index
// entry, while the older one stays in `connections`. With several threads, the caller must hold
// the state mutex.
ConnectionInfo& AddConnection(NpSignalingState& state, s32 id, s32 ctx, const char* peer, s32 status,
                              s32 transport = 0) {
    ConnectionInfo& conn = state.connections[id];
    conn.conn_id = id;
    conn.ctx_id = ctx;
    conn.status = status;
    conn.transport_id = transport;
    conn.npid = MakeNpId(peer);
    conn.online_id = conn.npid.handle;
    state.npid_to_conn[MakeCtxNpIdKey(ctx, conn.npid)] = id;
    return conn;
}

TEST(SignalingState, TheHandlerHoldsTheOneState) {
    EXPECT_EQ(&GetSignalingState(), &NpHandler::GetInstance().GetSignalingState());
    NpSignalingState state;
    EXPECT_EQ(state.peer_netinfo_next_id, 1u);
    EXPECT_EQ(state.contexts.max_load_factor(), 1.0f);
    EXPECT_FALSE(state.initialized);
}

TEST(SignalingState, ContextIdsRunOneToEightRoundRobinAndTheNinthIsRefused) {
    NpSignalingState state;
    for (s32 expected = 1; expected <= 8; ++expected) {
        const s32 id = AllocateContextIdLocked(state);
        ASSERT_EQ(id, expected);
        // The entry in `contexts` is what holds the id; after eight rounds 1 to 8 are all taken.
        state.contexts[id].active = true;
    }
    EXPECT_EQ(AllocateContextIdLocked(state), -1);
    // With 3 as the one free id, the search has to find it wherever the round-robin position
    // stands.
    state.contexts.erase(3);
    EXPECT_EQ(AllocateContextIdLocked(state), 3);
    state.contexts[3].active = true;
    EXPECT_TRUE(IsContextValidLocked(state, 3));
    // The entry stays in the map, so id 3 is still taken although the context no longer counts as
    // valid.
    state.contexts[3].active = false;
    EXPECT_FALSE(IsContextValidLocked(state, 3)) << "only active contexts count";
    EXPECT_FALSE(IsContextValidLocked(state, 9));

    // Round-robin: after 3 the search goes on from 4, not back to the lowest free id.
    state.contexts.erase(1);
    // Ids 1 and 5 are now both free. Going on from 4, which is held, the search reaches 5 before
    // it would wrap to 1.
    state.contexts.erase(5);
    EXPECT_EQ(AllocateContextIdLocked(state), 5);

    state.ResetSig1Data();
    EXPECT_EQ(AllocateContextIdLocked(state), 1) << "after Terminate the first id is 1 again";
}

TEST(SignalingState, ConnectionIdsAreNeverZeroAndWrapPastIdsInUse) {
    NpSignalingState state;
    // The starting seed is not fixed by this test, so just the range is checked: positive and
    // within 15 bits.
    const s32 first = AllocateConnectionIdLocked(state);
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 0x7FFF);

    // From 0x7FFD the search returns 0x7FFD, skips the held 0x7FFE, returns 0x7FFF, then wraps
    // past 0 and the held 1 to return 2.
    state.connection_id_seed = 0x7FFD;
    AddConnection(state, 0x7FFE, 1, "held_a", 1);
    AddConnection(state, 1, 1, "held_b", 1);
    std::vector<s32> ids;
    for (int i = 0; i < 3; ++i) {
        const s32 id = AllocateConnectionIdLocked(state);
        ids.push_back(id);
        // Storing the connection is what marks the id as used for the next round. The shared peer
        // name merely moves the index entry along.
        AddConnection(state, id, 1, "peer", 1);
    }
    EXPECT_EQ(ids, (std::vector<s32>{0x7FFD, 0x7FFF, 2}));

    // With all 32767 ids held, the search must give up after one full turn and return -1 instead
    // of looping for ever.
    NpSignalingState full;
    for (s32 id = 1; id <= 0x7FFF; ++id) {
        full.connections[id].conn_id = id;
    }
    EXPECT_EQ(AllocateConnectionIdLocked(full), -1);
}

TEST(SignalingState, TransportIdsStartAtOneAndSkipIdsInUse) {
    NpSignalingState state;
    EXPECT_EQ(AllocateTransportIdLocked(state), 1);
    state.peer_transports[2].transport_id = 2;
    EXPECT_EQ(AllocateTransportIdLocked(state), 3);
    state.transport_id_seed = 0x7FFF;
    EXPECT_EQ(AllocateTransportIdLocked(state), 0x7FFF);
    // The wrap gives 1 again because the test never stored the first 1 in `peer_transports`. An id
    // is held by its map entry, not by having been handed out.
    EXPECT_EQ(AllocateTransportIdLocked(state), 1);
}

TEST(SignalingState, TheHundredAndFirstActivationInASecondIsRefusedAndOneMoreComesSixSecondsLater) {
    constexpr s64 t0 = 1'000'000'000;
    NpSignalingContext ctx;
    ctx.compiled_sdk_version = kActivationBudgetSdk;
    ctx.activate_budget_us = kActivationBudgetFullUs;
    ctx.activate_last_update_us = t0;
    for (int i = 0; i < 100; ++i) {
        // The burst spans 495 ms. The times below fit a bucket that gains one microsecond per
        // microsecond and pays 6'000'000 for an activation, with room for 100 of them.
        ASSERT_TRUE(ConsumeActivationBudgetGatedLocked(ctx, t0 + i * 5'000)) << i;
    }
    EXPECT_FALSE(ConsumeActivationBudgetGatedLocked(ctx, t0 + 999'000));
    // The bucket refills with time since the burst, refused calls included.
    EXPECT_FALSE(ConsumeActivationBudgetGatedLocked(ctx, t0 + 5'999'999));
    // All the time since t0 has been credited by now, exactly one activation's worth; one
    // microsecond earlier it was still short. This call empties the bucket again, so the next is
    // refused.
    EXPECT_TRUE(ConsumeActivationBudgetGatedLocked(ctx, t0 + 6'000'000));
    EXPECT_FALSE(ConsumeActivationBudgetGatedLocked(ctx, t0 + 6'000'001));

    // One version below the gate. 200 calls at the same instant leave no time for a refill, so a
    // working bucket would have refused the second hundred.
    NpSignalingContext old_sdk;
    old_sdk.compiled_sdk_version = kActivationBudgetSdk - 1;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(ConsumeActivationBudgetGatedLocked(old_sdk, t0));
    }
    EXPECT_EQ(old_sdk.activate_last_update_us, 0) << "the gate changes nothing";
    EXPECT_FALSE(ConsumeActivationBudgetLocked(ctx, t0 + 6'000'002)) << "the ungated bucket is the same";

    NpSignalingContext fresh;
    fresh.compiled_sdk_version = 0x05000000;
    EXPECT_TRUE(ConsumeActivationBudgetGatedLocked(fresh, t0)) << "a first use counts the bucket as full";
    // The charge also shows that this SDK version falls under the gate; an older one would have
    // left the budget untouched.
    EXPECT_EQ(fresh.activate_budget_us, kActivationBudgetFullUs - kActivationCostUs);
}

TEST(SignalingState, TheSdkVersionIsTheOneTheGameWasBuiltWith) {
    Libraries::Kernel::SetCompiledSdkVersion(0x01700000);
    EXPECT_EQ(CaptureCompiledSdkVersion(), 0x01700000u);
    // A second, different value shows that the version is read at each capture and not kept from
    // the first. The setting outlives this test, as nothing here restores it.
    Libraries::Kernel::SetCompiledSdkVersion(0x04508001);
    EXPECT_EQ(CaptureCompiledSdkVersion(), 0x04508001u);
}

TEST(SignalingState, OnlyTheOneNpIdFormIsAccepted) {
    // Takes a valid base id and applies one change to it, so that a refused case differs from an
    // accepted form in a single respect.
    const auto with = [](const char* text, auto change) {
        OrbisNpId npid = MakeNpId(text);
        change(npid);
        return npid;
    };
    const auto none = [](OrbisNpId&) {};
    // "abc" and "ab" fix the shortest length at three. In the case with bytes after the NUL,
    // "abcd" ends at index 4, so the dot at index 9, which would be refused inside the name, is
    // not looked at.
    const struct {
        const char* name;
        OrbisNpId npid;
        bool accepted;
    } cases[] = {
        {"six characters", MakeNpId("a1_b-2"), true},
        {"sixteen characters, no NUL", MakeNpId("abcdefghijklmnop"), true},
        {"three characters", MakeNpId("abc"), true},
        {"two characters", MakeNpId("ab"), false},
        {"term nonzero", with("abcdef", [](OrbisNpId& n) { n.handle.term = 1; }), false},
        {"first character underscore", MakeNpId("_abcde"), false},
        {"contains a dot", MakeNpId("ab.cde"), false},
        {"bytes after the first NUL", with("abcd", [](OrbisNpId& n) { n.handle.data[9] = '.'; }), true},
        {"empty", with("", none), false},
    };
    for (const auto& c : cases) {
        OrbisNpId out{};
        OrbisNpOnlineId online{};
        const s32 result = NormalizeNpId(&c.npid, &out, &online);
        EXPECT_EQ(result, c.accepted ? 0 : kSignalingErrorInvalidNpId) << c.name;
        // The output is therefore no sign of success: callers have to check the result code before
        // using the copy.
        EXPECT_EQ(std::memcmp(&out, &c.npid, sizeof(out)), 0) << c.name << ": the copy is made either way";
        EXPECT_EQ(IsValidNpId(c.npid), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(std::memcmp(&online, &c.npid.handle, sizeof(online)), 0) << c.name;
        }
    }
    OrbisNpId tagged = MakeNpId("player_7");
    std::memset(tagged.opt, 0xAB, sizeof(tagged.opt));
    std::memset(tagged.reserved, 0xCD, sizeof(tagged.reserved));
    OrbisNpId out{};
    // The online id output is optional, whereas a null input or a null NpId output is refused
    // below.
    EXPECT_EQ(NormalizeNpId(&tagged, &out, nullptr), 0);
    EXPECT_EQ(std::memcmp(&out, &tagged, sizeof(out)), 0) << "opt and reserved copied as they are";
    EXPECT_EQ(NormalizeNpId(nullptr, &out, nullptr), kSignalingErrorInvalidNpId);
    EXPECT_EQ(NormalizeNpId(&tagged, nullptr, nullptr), kSignalingErrorInvalidNpId);
}

TEST(SignalingState, OnlineIdHelpersReadUpToTheFirstNulAndAtMostSixteen) {
    const OrbisNpId full = MakeNpId("abcdefghijklmnop");
    EXPECT_EQ(OnlineIdFromNpId(full), "abcdefghijklmnop");
    EXPECT_TRUE(OnlineIdEqualsString(full.handle, "abcdefghijklmnop"));
    // A 15-character prefix must not match, so the comparison has to cover the length as well as
    // the characters.
    EXPECT_FALSE(OnlineIdEqualsString(full.handle, "abcdefghijklmno"));
    const OrbisNpId expected = MakeNpId("peer_9");
    const OrbisNpId made = NpIdFromOnlineId(expected.handle);
    // Comparing the whole struct also requires `opt` and `reserved` to be zero in the id that was
    // built.
    EXPECT_EQ(std::memcmp(&made, &expected, sizeof(made)), 0);
    EXPECT_EQ(ConnectionStateFromStatus(2), 10);
    EXPECT_EQ(ConnectionStateFromStatus(1), 1);
    // Status 3 stands for a value outside the two mapped ones, which falls back to state 0.
    EXPECT_EQ(ConnectionStateFromStatus(3), 0);
    CtxNpIdKeyHash hash;
    EXPECT_EQ(hash(MakeCtxNpIdKey(1, full)), hash(MakeCtxNpIdKey(1, full)));
    // The context is part of the key, so two contexts can each have a connection to the same peer.
    EXPECT_FALSE(MakeCtxNpIdKey(1, full) == MakeCtxNpIdKey(2, full));
}

// glibc's inet_pton rejects a group with a leading zero ("01"), which the dotted parser reads as a
// decimal number; every other text must give the same answer.
bool HasLeadingZeroGroup(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool group_start = i == 0 || text[i - 1] == '.';
        if (group_start && text[i] == '0' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
            return true;
        }
    }
    return false;
}

TEST(SignalingState, ParseIpv4NboAgreesWithInetPtonExceptForLeadingZeros) {
    const struct {
        const char* text;
        u32 parsed;
        bool pton_accepts;
    } listed[] = {
        {"01.2.3.4", 0x04030201, false},
        {"10.0.0.010", 0x0A00000A, false},
        {"256.1.1.1", 0, false},
        {"1.2.3", 0, false},
        {"1.2.3.4.5", 0, false},
        {"1..2.3", 0, false},
        {"", 0, false},
    };
    for (const auto& c : listed) {
        in_addr a{};
        EXPECT_EQ(ParseIpv4Nbo(c.text), c.parsed) << c.text;
        EXPECT_EQ(inet_pton(AF_INET, c.text, &a) == 1, c.pton_accepts) << c.text;
    }
    EXPECT_EQ(ParseIpv4Nbo("10.0.0.1"), inet_addr("10.0.0.1"));

    // A fixed seed makes the generated texts repeat from run to run, so a failure can be
    // reproduced.
    std::mt19937 rng(126);
    const std::string alphabet = "0123456789.....25 x";
    int disagreements = 0;
    for (int i = 0; i < 50'000; ++i) {
        std::string text;
        // Even rounds build four groups from 0 to 299, so some exceed 255, and about a quarter of
        // the texts get one stray character. Odd rounds build free text of 0 to 17 characters.
        if (i % 2 == 0) {
            text = std::to_string(rng() % 300) + "." + std::to_string(rng() % 300) + "." + std::to_string(rng() % 300) +
                   "." + std::to_string(rng() % 300);
            if (rng() % 4 == 0) {
                text.insert(rng() % (text.size() + 1), 1, alphabet[rng() % alphabet.size()]);
            }
        } else {
            const std::size_t length = rng() % 18;
            for (std::size_t k = 0; k < length; ++k) {
                text += alphabet[rng() % alphabet.size()];
            }
        }
        in_addr a{};
        const bool pton = inet_pton(AF_INET, text.c_str(), &a) == 1;
        const u32 parsed = ParseIpv4Nbo(text);
        if (pton) {
            EXPECT_EQ(parsed, a.s_addr) << text;
        } else if (parsed != 0) {
            ++disagreements;
            EXPECT_TRUE(HasLeadingZeroGroup(text)) << text;
        }
    }
    // Without this check the leading-zero branch could go unvisited and the test would still pass.
    EXPECT_GT(disagreements, 0) << "the generator reaches the leading-zero texts";
}

TEST(SignalingState, StatisticsCountPendingAndActiveAndKeepThePeak) {
    NpSignalingState state;
    AddConnection(state, 10, 1, "aaa", 1);
    AddConnection(state, 11, 1, "bbb", 2);
    AddConnection(state, 12, 1, "ccc", 2);
    AddConnection(state, 13, 1, "ddd", 0);
    u32 peak = 0, active = 0, transient = 0, established = 0;
    // Status 1 counts as transient and 2 as established, active is their sum (1 + 2 = 3), and
    // status 0 is left out. AddConnection keeps no counters, so the peak of 3 comes from this
    // call's own count.
    SnapshotConnectionStatisticsLocked(state, &peak, &active, &transient, &established);
    EXPECT_EQ((std::vector<u32>{peak, active, transient, established}), (std::vector<u32>{3, 3, 1, 2}));
    RemoveConnectionLocked(state, 11);
    RemoveConnectionLocked(state, 12);
    // The counts that are not wanted may be null. Connections 10 and 13 remain, and just the
    // pending 10 counts as active.
    SnapshotConnectionStatisticsLocked(state, &peak, &active, nullptr, nullptr);
    EXPECT_EQ(peak, 3u);
    EXPECT_EQ(active, 1u);
}

TEST(SignalingState, RemovingAConnectionDropsOnlyItsOwnIndexEntry) {
    NpSignalingState state;
    AddConnection(state, 20, 1, "peer_a", 1);
    AddConnection(state, 21, 1, "peer_a", 1); // the index now names 21
    AddConnection(state, 22, 2, "peer_b", 1);
    RemoveConnectionLocked(state, 20);
    // The count is checked first because `operator[]` on the next line would insert a missing key
    // and hide its loss.
    ASSERT_EQ(state.npid_to_conn.count(MakeCtxNpIdKey(1, MakeNpId("peer_a"))), 1u);
    EXPECT_EQ(state.npid_to_conn[MakeCtxNpIdKey(1, MakeNpId("peer_a"))], 21);
    // An unknown id must be a no-op. The next call then removes 21, the last connection of context
    // 1, and leaves context 2 alone.
    RemoveConnectionLocked(state, 99);
    RemoveContextConnectionsLocked(state, 1);
    EXPECT_EQ(state.connections.size(), 1u);
    EXPECT_EQ(state.npid_to_conn.size(), 1u);
    EXPECT_TRUE(state.connections.contains(22));
}

TEST(SignalingState, PeerNetInfoResultsAreHandedOnlyToTheirContext) {
    NpSignalingState state;
    const u32 first = StagePeerNetInfoResultLocked(state, 1);
    const u32 second = StagePeerNetInfoResultLocked(state, 2);
    EXPECT_EQ(first, 0x21000001u);
    EXPECT_EQ(second, 0x21000002u);
    PeerNetInfoResult out{};
    EXPECT_FALSE(TakePeerNetInfoResultLocked(state, 2, static_cast<s32>(first), &out));
    EXPECT_TRUE(state.peer_netinfo_results.contains(static_cast<s32>(first))) << "another context's result stays";
    EXPECT_TRUE(TakePeerNetInfoResultLocked(state, 1, static_cast<s32>(first), &out));
    EXPECT_EQ(out.ctx_id, 1);
    // For a staged result, `conn_id` holds the staged id itself and not the id of a peer
    // connection.
    EXPECT_EQ(out.conn_id, static_cast<s32>(first));
    EXPECT_EQ(out.local_ipv4, 0u);
    // Taking a result removes it, so it can be collected once.
    EXPECT_FALSE(TakePeerNetInfoResultLocked(state, 1, static_cast<s32>(first), &out));
    EXPECT_TRUE(DropPeerNetInfoResultLocked(state, 2, static_cast<s32>(second)));
    EXPECT_TRUE(state.peer_netinfo_results.empty());
    state.ResetSig1Data();
    EXPECT_EQ(StagePeerNetInfoResultLocked(state, 1), 0x21000001u);
}

TEST(SignalingState, LookupsByOnlineIdFindTheConnectionAndItsTransport) {
    NpSignalingState state;
    AddConnection(state, 30, 1, "pending_peer", 1, 5);
    AddConnection(state, 31, 1, "active_peer", 2, 6);
    // Transport 0 means that there is none: the connection is active, yet it has no address to
    // give.
    AddConnection(state, 32, 1, "no_transport", 2, 0);
    state.peer_transports[5] = PeerTransport{.transport_id = 5, .addr = 0x0100007F, .port = 0x4A0E};
    state.peer_transports[6] = PeerTransport{.transport_id = 6, .addr = 0x0200007F, .port = 0x4B0E};
    EXPECT_EQ(GetActiveConnectionIdForPeer(state, "active_peer"), 31);
    EXPECT_EQ(GetActiveConnectionIdForPeer(state, "pending_peer"), 0);
    s32 conn = -1;
    EXPECT_EQ(GetConnectionStatusForPeer(state, "pending_peer", &conn), 1);
    EXPECT_EQ(conn, 30);
    EXPECT_EQ(GetConnectionStatusForPeer(state, "nobody", &conn), 0);
    // A failed lookup overwrites the output with 0, so the 30 from the call before does not
    // linger.
    EXPECT_EQ(conn, 0);
    u32 addr = 0;
    u16 port = 0;
    EXPECT_TRUE(GetPeerAddress(state, "active_peer", &addr, &port));
    EXPECT_EQ(addr, 0x0200007Fu);
    EXPECT_EQ(port, 0x4B0E);
    EXPECT_FALSE(GetPeerAddress(state, "no_transport", &addr, &port));
    // Null outputs are passed for an unknown peer, where there is nothing to write.
    EXPECT_FALSE(GetPeerAddress(state, "nobody", nullptr, nullptr));
}

// Game threads activating connections while the runtime looks peers up: ids stay unique.
TEST(SignalingState, ThreadsAllocatingUnderTheStateMutexNeverShareAnId) {
    NpSignalingState state;
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends to its own element, so the outer
    // vector never reallocates under them.
    std::vector<std::vector<s32>> got(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The guard covers both the allocation and the insertion, because an id counts as
                // used only once its connection is stored.
                SignalingMutexGuard guard(state);
                const s32 id = AllocateConnectionIdLocked(state);
                AddConnection(state, id, 1, "peer_x", 2);
                got[t].push_back(id);
                (void)GetActiveConnectionIdForPeer(state, "peer_x");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<s32> all;
    for (const auto& ids : got) {
        all.insert(ids.begin(), ids.end());
    }
    // A set drops duplicates, so 4 threads times 200 ids gives 800 only if no two are equal.
    EXPECT_EQ(all.size(), 800u);
    EXPECT_FALSE(all.contains(0));
}

} // namespace np_signaling_state_test
