// The matching2 context table as a state machine, the request-id counter, the request callback a
// request carries, and the per-context room caches behind the NP handler's guard.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"

namespace np_matching2_context {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;

// The literals are unsigned with their top bit set; the cast turns them into the negative s32
// values that Step::expected and the table's results are compared as.
constexpr s32 kAllInUse = static_cast<s32>(0x80550c04);
constexpr s32 kAlreadyStarted = static_cast<s32>(0x80550c07);
constexpr s32 kNotStarted = static_cast<s32>(0x80550c08);
constexpr s32 kNullOut = static_cast<s32>(0x80550c0a);
constexpr s32 kNoContext = static_cast<s32>(0x80550c0b);

// EXPECT_EQ records a failed create without ending the caller, which then goes on with id 0 if
// nothing was written. Id 0 belongs to no context, and a test that relies on a certain id asserts
// it itself.
u16 Create(ContextManager& table, bool a_variant = false) {
    u16 id = 0;
    EXPECT_EQ(table.CreateContext(nullptr, 0, &id, a_variant), 0);
    return id;
}

// Steps of a table script: an operation, its id, what it must answer.
enum class Op { Create, Destroy, Start, Stop };
struct Step {
    Op op;
    u16 id;        // the id asked for (Destroy, Start, Stop) or expected (Create; 0: the create fails)
    s32 expected;  // the result (Start, Stop, Create), or 1/0 for Destroy's true/false
};

// The steps share one table, so each sees the state left by those before it. A wrong answer does
// not stop the script; after a failure, look at the lowest step number first, since later ones may
// just follow from it.
void RunScript(ContextManager& table, const std::vector<Step>& script) {
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Step& step = script[i];
        SCOPED_TRACE(::testing::Message() << "step " << i);
        switch (step.op) {
        case Op::Create: {
            u16 id = 0;
            // The id starts at 0, so a create that fails must leave the output at 0 to match the
            // step's expected id.
            EXPECT_EQ(table.CreateContext(nullptr, 7, &id, false), step.expected);
            EXPECT_EQ(id, step.id);
            break;
        }
        case Op::Destroy:
            EXPECT_EQ(table.Destroy(step.id) ? 1 : 0, step.expected);
            break;
        case Op::Start:
            EXPECT_EQ(table.Start(step.id), step.expected);
            break;
        case Op::Stop:
            EXPECT_EQ(table.Stop(step.id), step.expected);
            break;
        }
    }
}

TEST(Matching2Contexts, IdsAreHandedOutRoundRobinAndStartAndStopFollowTheStateTable) {
    struct Case {
        const char* name;
        std::vector<Step> script;
    };
    std::vector<Step> all_ten;
    // Ten is the table's capacity: these creates use up ids 1 to 10, and an eleventh must answer
    // kAllInUse.
    for (u16 id = 1; id <= 10; ++id) {
        all_ten.push_back({Op::Create, id, 0});
    }
    auto full = all_ten;
    // With 4 as the one free id, the search has to pass over every used slot to find it; the
    // create after that finds the table full again.
    full.insert(full.end(), {{Op::Create, 0, kAllInUse}, {Op::Destroy, 4, 1}, {Op::Create, 4, 0},
                             {Op::Create, 0, kAllInUse}});
    auto wrap = all_ten;
    // The last id given is 10, so the search goes on at 1: that is taken, 2 is free and is given.
    // The next search starts at 3 and stops at 9.
    wrap.insert(wrap.end(), {{Op::Destroy, 2, 1}, {Op::Destroy, 9, 1}, {Op::Create, 2, 0}, {Op::Create, 9, 0}});
    // In the second case id 1 is free again, yet the create gives 4 because the last id given was
    // 3. In the fourth, a stopped context can be started again at once, before any CompleteStop.
    // Ids 0 and 11 lie just outside the range 1 to 10 and are answered like an id without a
    // context.
    const Case cases[] = {
        {"all ten in use, then the freed id", full},
        {"the search starts after the last id given",
         {{Op::Create, 1, 0}, {Op::Create, 2, 0}, {Op::Create, 3, 0}, {Op::Destroy, 1, 1}, {Op::Create, 4, 0}}},
        {"after 10 the search wraps to the first free id", wrap},
        {"start twice, stop an idle context",
         {{Op::Create, 1, 0}, {Op::Stop, 1, kNotStarted}, {Op::Start, 1, 0}, {Op::Start, 1, kAlreadyStarted},
          {Op::Stop, 1, 0}, {Op::Stop, 1, kNotStarted}, {Op::Start, 1, 0}}},
        {"unknown ids",
         {{Op::Start, 0, kNoContext}, {Op::Start, 1, kNoContext}, {Op::Stop, 11, kNoContext}, {Op::Destroy, 3, 0},
          {Op::Destroy, 0, 0}, {Op::Destroy, 11, 0}}},
        {"a started context is destroyed without a stop",
         {{Op::Create, 1, 0}, {Op::Start, 1, 0}, {Op::Destroy, 1, 1}, {Op::Start, 1, kNoContext}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handler for each case puts the round-robin position back to the start; with a
        // shared one the expected ids would depend on the cases before.
        NpHandler handler;
        RunScript(handler.GetMatching2ContextManager(), c.script);
    }
    NpHandler handler;
    // A null output pointer is answered with its own error code instead of being written through.
    EXPECT_EQ(handler.GetMatching2ContextManager().CreateContext(nullptr, 0, nullptr, false), kNullOut);
}

// Stop leaves stop_pending set until CompleteStop reports the STOPPED event as delivered. A
// Destroy in that window answers true but just marks the record, so the id cannot go to a new
// context while the old one still has an event to come.
TEST(Matching2Contexts, ADestroyDuringAPendingStopKeepsTheIdUntilCompleteStopWithThatVeryRecord) {
    NpHandler handler;
    ContextManager& table = handler.GetMatching2ContextManager();
    const u16 id = Create(table);
    ASSERT_EQ(table.Start(id), 0);
    ASSERT_EQ(table.Stop(id), 0);
    // The shared pointer keeps the record readable after the table lets go of it, and its address
    // serves as the identity that CompleteStop compares.
    const auto stopped = table.Get(id);
    ASSERT_TRUE(stopped && stopped->stop_pending);
    EXPECT_TRUE(table.Destroy(id));
    EXPECT_EQ(table.Get(id), stopped) << "deferred: the id stays taken";
    EXPECT_TRUE(stopped->destroy_pending);

    // A stale record (another context object) changes nothing.
    const auto stranger = std::make_shared<ContextObject>();
    table.CompleteStop(id, stranger);
    EXPECT_EQ(table.Get(id), stopped);
    EXPECT_TRUE(stopped->stop_pending);

    // Both flags are set here, so completing the stop also carries out the destroy that was put
    // off.
    table.CompleteStop(id, stopped);
    EXPECT_EQ(table.Get(id), nullptr) << "the delivered STOPPED event completes the destroy";

    // A slot reused meanwhile is left alone by the old record's completion.
    table.Reset();
    // Reset also starts the numbering over, so the new context gets id 1, the same as the first
    // one. From here on the records stopped and fresh share an id but are different objects, which
    // is why an id alone is not enough for CompleteStop.
    const u16 reused = Create(table);
    ASSERT_EQ(reused, 1);
    ASSERT_EQ(table.Start(reused), 0);
    ASSERT_EQ(table.Stop(reused), 0);
    const auto fresh = table.Get(reused);
    table.CompleteStop(reused, stopped);
    EXPECT_TRUE(fresh->stop_pending);
    table.CompleteStop(reused, fresh);
    EXPECT_FALSE(fresh->stop_pending);
    EXPECT_EQ(table.Get(reused), fresh) << "a stop without a destroy leaves the context idle";

    // Start on a stopping context clears both flags: the late STOPPED only clears stop_pending.
    ASSERT_EQ(table.Start(reused), 0);
    ASSERT_EQ(table.Stop(reused), 0);
    EXPECT_TRUE(table.Destroy(reused));
    // This Start takes back both the stop and the destroy. If destroy_pending stayed set, the late
    // CompleteStop below would free the id of a running context.
    ASSERT_EQ(table.Start(reused), 0);
    EXPECT_FALSE(fresh->stop_pending);
    EXPECT_FALSE(fresh->destroy_pending);
    table.CompleteStop(reused, fresh);
    EXPECT_EQ(table.Get(reused), fresh);
}

TEST(Matching2Contexts, CreationCopiesTheOwnerAndTheContextCallbackRegisteredForAll) {
    NpHandler handler;
    ContextManager& table = handler.GetMatching2ContextManager();
    // Made-up addresses: the test compares these pointers and calls neither of them.
    const auto cb1 = reinterpret_cast<OrbisNpMatching2ContextCallback>(0x1000);
    const auto cb2 = reinterpret_cast<OrbisNpMatching2ContextCallback>(0x2000);
    int arg1 = 0, arg2 = 0;
    table.ApplyContextCallback(cb1, &arg1); // before any context exists

    OrbisNpId owner{};
    // Six bytes are copied without a terminator; the zeroed owner supplies it, and the string
    // comparison below depends on that.
    std::memcpy(owner.handle.data, "Ravlen", 6);
    owner.opt[0] = 9;
    u16 id = 0;
    ASSERT_EQ(table.CreateContext(&owner, 0x21, &id, true), 0);
    const auto ctx = table.Get(id);
    // Comparing the whole struct also covers opt, where the 9 would be missing if just the handle
    // were copied.
    EXPECT_EQ(std::memcmp(&ctx->owner_np_id, &owner, sizeof(owner)), 0);
    EXPECT_STREQ(ctx->online_id.data, "Ravlen");
    EXPECT_TRUE(ctx->a_variant);
    EXPECT_EQ(ctx->service_label, 0x21u);
    // The server id and the slot limit are not arguments of CreateContext; 1 and 5 are what a new
    // context starts with.
    EXPECT_EQ(ctx->server_id, 1);
    EXPECT_EQ(ctx->max_slot, 5u);
    EXPECT_EQ(table.Callbacks(*ctx).context_callback, cb1);
    EXPECT_EQ(table.Callbacks(*ctx).context_callback_arg, &arg1);

    // A null owner gives an all-zero id, not one left over from the context created before.
    const auto anonymous = table.Get(Create(table));
    const OrbisNpId zero{};
    EXPECT_EQ(std::memcmp(&anonymous->owner_np_id, &zero, sizeof(zero)), 0);
    EXPECT_FALSE(anonymous->a_variant);

    table.ApplyContextCallback(cb2, &arg2); // reaches the existing ones
    EXPECT_EQ(table.Callbacks(*ctx).context_callback, cb2);
    EXPECT_EQ(table.Callbacks(*anonymous).context_callback_arg, &arg2);

    // The record ctx points to lives on through the shared pointer, but its id no longer finds it.
    // The callback kept for future contexts goes too, so the next context starts without one.
    table.Reset();
    EXPECT_EQ(table.Get(id), nullptr);
    EXPECT_EQ(table.Callbacks(*table.Get(Create(table))).context_callback, nullptr) << "Reset clears it";
}

// The callback decides which pair a request gets: an option with a callback supplies both callback
// and argument, otherwise both come from the context's defaults. The two sources are not mixed.
TEST(Matching2Contexts, ARequestCarriesItsOwnCallbackOrTheDefaultOne) {
    NpHandler handler;
    ContextManager& table = handler.GetMatching2ContextManager();
    const u16 id = Create(table);
    const auto ctx = table.Get(id);
    const auto fallback = reinterpret_cast<OrbisNpMatching2RequestCallback>(0x3000);
    const auto own = reinterpret_cast<OrbisNpMatching2RequestCallback>(0x4000);
    int fallback_arg = 0, own_arg = 0;

    EXPECT_EQ(table.ChooseRequestCallback(*ctx, nullptr).callback, nullptr) << "no default set";
    ASSERT_TRUE(table.Modify(id, [&](ContextObject& c) {
        c.default_request_callback = fallback;
        c.default_request_callback_arg = &fallback_arg;
    }));
    OrbisNpMatching2RequestOptParam opt{};
    // An argument without a callback has no effect: the second case below still expects
    // fallback_arg, since own_arg must not be handed to a callback it was not meant for.
    opt.arg = &own_arg;
    const struct {
        const OrbisNpMatching2RequestOptParam* opt;
        OrbisNpMatching2RequestCallback callback;
        void* arg;
    } cases[] = {{nullptr, fallback, &fallback_arg}, {&opt, fallback, &fallback_arg}};
    for (const auto& c : cases) {
        const RequestCallbackInfo info = table.ChooseRequestCallback(*ctx, c.opt);
        EXPECT_EQ(info.callback, c.callback);
        EXPECT_EQ(info.arg, c.arg);
    }
    opt.callback = own;
    const RequestCallbackInfo mine = table.ChooseRequestCallback(*ctx, &opt);
    EXPECT_EQ(mine.callback, own);
    EXPECT_EQ(mine.arg, &own_arg);
    // The option's callback answers that request only: the next one without an option gets the default.
    EXPECT_EQ(table.ChooseRequestCallback(*ctx, nullptr).callback, fallback);
    // For an id without a context, Modify answers false and must not run the function, which would
    // have no object to work on.
    EXPECT_FALSE(table.Modify(9, [](ContextObject&) { ADD_FAILURE() << "no context 9"; }));

    // Two threads sending on one context at once each keep their own callback.
    std::atomic<int> swapped{0};
    // The argument is derived from the tag so that a mixed pair shows: the thread with 0x5000 must
    // get back 0x5000 and 0x5001, and any value from the 0x6000 thread counts as swapped.
    auto sender = [&](std::uintptr_t tag) {
        OrbisNpMatching2RequestOptParam mine_opt{};
        mine_opt.callback = reinterpret_cast<OrbisNpMatching2RequestCallback>(tag);
        mine_opt.arg = reinterpret_cast<void*>(tag + 1);
        for (int i = 0; i < 2000; ++i) {
            const auto info = table.ChooseRequestCallback(*ctx, &mine_opt);
            if (reinterpret_cast<std::uintptr_t>(info.callback) != tag ||
                reinterpret_cast<std::uintptr_t>(info.arg) != tag + 1) {
                ++swapped;
            }
        }
    };
    std::thread a{sender, 0x5000}, b{sender, 0x6000};
    a.join();
    b.join();
    EXPECT_EQ(swapped.load(), 0);
}

TEST(Matching2Contexts, RequestIdsRunAcrossContextsAndWrapPastTheTopToOne) {
    // The request-id counter belongs to the process-wide handler, so other tests may have moved
    // it. The test sets its start value under the state's mutex instead of expecting 1.
    auto& state = NpHandler::GetInstance().GetMatching2State();
    {
        std::lock_guard lock{state.mutex};
        state.next_request_id = 1;
    }
    EXPECT_EQ(AllocRequestId(), 1u);
    EXPECT_EQ(AllocRequestId(), 2u);
    EXPECT_EQ(AllocRequestId(), 3u);
    {
        std::lock_guard lock{state.mutex};
        state.next_request_id = 0xFFFFFFFEu;
    }
    // The counter hands out its current value and then advances. After 0xFFFFFFFF a plain
    // increment would give 0; that value is skipped and the next id is 1.
    const u32 expected[] = {0xFFFFFFFEu, 0xFFFFFFFFu, 1u, 2u};
    for (const u32 id : expected) {
        EXPECT_EQ(AllocRequestId(), id);
    }
    SetInitialized(true);
    EXPECT_TRUE(IsInitialized());
    // The flag is process-wide as well, so the test leaves it off for whatever runs next.
    SetInitialized(false);
    EXPECT_FALSE(IsInitialized());
}

// Caches are found by context id and exist without a context. Since ids are reused, both create
// and destroy have to clear the cache, or a new context would see the rooms and peers of an
// earlier one.
TEST(Matching2Cache, ANewContextStartsFromAnEmptyCacheAndADestroyDropsIt) {
    NpHandler handler;
    ContextManager& table = handler.GetMatching2ContextManager();
    {
        // Data left under id 1 before a context takes the id.
        auto cache = handler.LockMatching2Cache(1);
        cache->rooms[77].room_id = 77;
        cache->peers[2].member_id = 2;
    }
    const u16 id = Create(table);
    ASSERT_EQ(id, 1);
    {
        auto cache = handler.LockMatching2Cache(id);
        EXPECT_TRUE(cache->rooms.empty());
        EXPECT_TRUE(cache->peers.empty());
        cache->rooms[5].room_id = 5;
    }
    ASSERT_TRUE(table.Destroy(id));
    EXPECT_TRUE(handler.LockMatching2Cache(id)->rooms.empty()) << "the destroy dropped the room";
}

TEST(Matching2Cache, GuardsOfOneContextSerialiseAcrossThreadsAndNestOnOne) {
    NpHandler handler;
    auto held = handler.LockMatching2Cache(3);
    {
        // The same thread takes it again without blocking.
        auto again = handler.LockMatching2Cache(3);
        again->rooms[1].room_id = 1;
    }
    std::atomic<bool> entered{false};
    // The async policy forces a second thread. A deferred call would run inside other.get() on
    // this thread and never contend for the guard.
    auto other = std::async(std::launch::async, [&] {
        auto cache = handler.LockMatching2Cache(3);
        entered = true;
        return cache->rooms.size();
    });
    // Another context's cache is not held up by it.
    EXPECT_TRUE(handler.LockMatching2Cache(4)->rooms.empty());
    // The pause gives the second thread time to reach the lock. If it is slow to start, entered is
    // still false and the check passes, so a busy machine cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(entered.load()) << "the second thread got in while the first held the guard";
    // This is the second room, beside the one stored through the nested guard. The guard must then
    // be given up before other.get(), which would otherwise wait for a thread that waits for this
    // one.
    held->rooms[2].room_id = 2;
    { auto released = std::move(held); }
    EXPECT_EQ(other.get(), 2u) << "it ran after the first, seeing both of its rooms";
}

TEST(Matching2Cache, AGuardKeepsItsCacheAliveAfterTheHandlerDropsIt) {
    NpHandler handler;
    auto guard = handler.LockMatching2Cache(2);
    guard->rooms[9].members[4].member_id = 4;
    // The reset runs while the guard is held: the handler swaps in another cache, and the guard
    // shares ownership of the old one, so references into it stay valid.
    handler.ResetMatching2Cache(2);
    EXPECT_EQ(guard->rooms.at(9).members.at(4).member_id, 4);
    // The handler hands out a new, empty cache at once: the held one is no longer its own.
    auto fresh = std::async(std::launch::async, [&] { return handler.LockMatching2Cache(2)->rooms.size(); });
    EXPECT_EQ(fresh.get(), 0u);
    handler.ResetMatching2Caches();
    EXPECT_EQ(guard->rooms.size(), 1u);
}

TEST(Matching2Cache, AReplacedRoomAttributeReleasesItsOldBytes) {
    RoomCache room;
    const std::vector<u8> first{1, 2, 3}, second{4, 5}, other{9};
    room.StoreBinAttrInternal(0x51, 3, 100, first);
    room.StoreBinAttrInternal(0x52, 4, 101, other);
    // This address is remembered because a record points at bytes owned by bin_buffers. Replacing
    // or removing one attribute's buffer must not move another's bytes, or that record would
    // dangle.
    const u8* other_bytes = room.bin_attrs_internal[1].binAttr.data;
    // The same attribute id updates the record in place: it stays at index 0 and takes over member
    // 5, tick 102 and the two new bytes.
    room.StoreBinAttrInternal(0x51, 5, 102, second);
    ASSERT_EQ(room.bin_attrs_internal.size(), 2u);
    EXPECT_EQ(room.bin_buffers.size(), 2u) << "one buffer per record, not one per update";
    const auto& attr = room.bin_attrs_internal[0];
    EXPECT_EQ(attr.binAttr.id, 0x51);
    EXPECT_EQ(attr.memberId, 5);
    EXPECT_EQ(attr.lastUpdate.tick, 102u);
    ASSERT_EQ(attr.binAttr.dataSize, 2u);
    EXPECT_EQ(std::vector<u8>(attr.binAttr.data, attr.binAttr.data + 2), second);
    EXPECT_EQ(room.bin_attrs_internal[1].binAttr.data, other_bytes) << "the other attribute's bytes stay put";

    // Empty data keeps the record but drops its buffer, so two records now share one buffer list
    // of size 1, and the buffer left is the one of 0x52.
    room.StoreBinAttrInternal(0x51, 5, 103, {});
    EXPECT_EQ(room.bin_attrs_internal[0].binAttr.data, nullptr);
    EXPECT_EQ(room.bin_attrs_internal[0].binAttr.dataSize, 0u);
    EXPECT_EQ(room.bin_buffers.size(), 1u);
    EXPECT_EQ(room.bin_buffers.front().data(), other_bytes);
}

} // namespace np_matching2_context
