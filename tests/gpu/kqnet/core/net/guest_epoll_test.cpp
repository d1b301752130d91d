// Guest epoll and select over real loopback sockets and external objects: registrations, readiness
// merging, hang-ups from aborts, aborts and destroys of waits, and waiters that share one epoll.
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guest_sockets.h"

namespace Core::Net {
namespace guest_epoll_test {

using namespace Testing;
using Host::EvDescId;
using Host::EvErr;
using Host::EvHup;
using Host::EvIn;
using Host::EvOut;

// Exercises guest epoll and select through their id-based calls and compares the results with
// exact success and error values. A typical test connects a pair, registers one end, and lets the
// other end or a second thread cause the event. Where a wait must already be asleep, the test
// first looks for it among the epoll's waiters, because a plain abort that finds none fails with
// NotBlk. Two tests compare thread CPU time with wall time to tell sleeping from spinning.
// Timeouts are in microseconds, and -1 waits without limit.
constexpr std::int64_t kForever = -1;

std::int32_t NewEpoll(Ids& ids) {
    return ids.Take(EpollCreate());
}

// Returns just the entries that were filled, at most room of them. A failed wait records a test
// failure and yields an empty list, so it cannot pass for a quiet epoll.
std::vector<GuestEpollEvent> Wait(std::int32_t epoll, std::int64_t timeout_us, std::size_t room = 8) {
    std::vector<GuestEpollEvent> out(room);
    const NetResult r = EpollWait(epoll, out, timeout_us);
    EXPECT_EQ(r.error, Error::Ok);
    out.resize(r.error == Error::Ok ? static_cast<std::size_t>(r.value) : 0);
    return out;
}

TEST(GuestEpoll, ControlErrors) {
    Ids ids;
    const std::int32_t epoll = NewEpoll(ids);
    const Pair pair = ConnectedPair(ids);
    // This registration is what makes the second add below a duplicate.
    ASSERT_EQ(EpollControl(epoll, EpollOp::Add, pair.client, EvIn, 0, 1), NetOk(0));
    struct Case {
        const char* what;
        NetResult result;
        Error expected;
    };
    // Gives the wait on a socket a valid output, so that case fails because of its id and not
    // because of an empty span.
    GuestEpollEvent one[1];
    // The calls run in the order listed while the array is being initialised; the loop afterwards
    // just compares the stored results.
    const Case cases[] = {
        {"second add", EpollControl(epoll, EpollOp::Add, pair.client, EvIn, 0, 1), Error::Exist},
        {"delete unknown", EpollControl(epoll, EpollOp::Delete, pair.server, 0, 0, 0), Error::NoEnt},
        {"modify unknown", EpollControl(epoll, EpollOp::Modify, pair.server, EvIn, 0, 0), Error::NoEnt},
        {"bad op", EpollControl(epoll, static_cast<EpollOp>(7), pair.server, EvIn, 0, 0), Error::Inval},
        {"unknown object", EpollControl(epoll, EpollOp::Add, 100000, EvIn, 0, 0), Error::BadF},
        {"epoll as object", EpollControl(epoll, EpollOp::Add, epoll, EvIn, 0, 0), Error::BadF},
        {"socket as epoll", EpollControl(pair.client, EpollOp::Add, pair.server, EvIn, 0, 0), Error::BadF},
        {"empty output", EpollWait(epoll, std::span<GuestEpollEvent>(), 0), Error::Inval},
        {"wait on a socket", EpollWait(pair.client, one, 0), Error::BadF},
        {"abort unknown", EpollAbort(100000, 1), Error::BadF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, NetFail(c.expected)) << c.what;
    }
    // The first delete succeeds, which shows that the refused second add left the original
    // registration in place. The repeat gives NoEnt and not BadF because the socket itself still
    // exists.
    EXPECT_EQ(EpollControl(epoll, EpollOp::Delete, pair.client, 0, 0, 0), NetOk(0));
    EXPECT_EQ(EpollControl(epoll, EpollOp::Delete, pair.client, 0, 0, 0), NetFail(Error::NoEnt));
}

TEST(GuestEpoll, ReadinessWithDataAndOneEntryPerId) {
    Ids ids;
    const std::int32_t epoll = NewEpoll(ids);
    const Pair pair = ConnectedPair(ids);
    // The data value needs more than 32 bits, so a truncated copy would be noticed.
    ASSERT_EQ(EpollControl(epoll, EpollOp::Add, pair.server, EvIn | EvOut, 0, 0xABCDEF0123ull), NetOk(0));
    // A timeout of 0 polls once: a fresh connection is writable, not readable.
    auto events = Wait(epoll, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].events, EvOut);
    EXPECT_EQ(events[0].ident, pair.server);
    EXPECT_EQ(events[0].data, 0xABCDEF0123ull);
    // Modify replaces both the interest and the data. The socket is still writable, but output is
    // no longer asked for, so the next poll finds nothing.
    ASSERT_EQ(EpollControl(epoll, EpollOp::Modify, pair.server, EvIn, 0, 5), NetOk(0));
    EXPECT_TRUE(Wait(epoll, 0).empty());
    std::thread peer([&] {
        // The delay lets the wait below fall asleep first in the usual case. The expected result
        // is the same if the byte arrives earlier.
        std::this_thread::sleep_for(10ms);
        SocketSendTo(pair.client, "x", 1, 0, false, nullptr, 0);
    });
    events = Wait(epoll, kForever);
    peer.join();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].events, EvIn);
    EXPECT_EQ(events[0].data, 5u);
}

TEST(GuestEpoll, ClosedSocketLeavesAndItsReusedIdIsNotReportedThroughTheOldRegistration) {
    Ids ids;
    const std::int32_t epoll = NewEpoll(ids);
    // The listener is created before the socket under test, so it cannot take the id that the
    // close frees.
    const std::int32_t listener = Listener(ids, AF_INET);
    const std::int32_t old_id = ids.Take(SocketCreate(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(EpollControl(epoll, EpollOp::Add, old_id, EvIn | EvOut, 0, 1), NetOk(0));
    ASSERT_EQ(SocketClose(old_id), NetOk(0));
    EXPECT_TRUE(Wait(epoll, 0).empty());
    EXPECT_EQ(EpollControl(epoll, EpollOp::Delete, old_id, 0, 0, 0), NetFail(Error::BadF)); // no such object
    // The next socket takes the same id and is writable at once; the old registration is gone.
    const NetResult reused = SocketCreate(AF_INET, SOCK_STREAM, 0);
    // Everything after this depends on the id really being reused; with a different id the old
    // registration would not be put to the test.
    ASSERT_EQ(reused, NetOk(old_id));
    const Address to = NameOf(listener);
    // Connecting makes the new socket writable, which is one of the events the old registration
    // asked for. A stale entry would therefore show up in the 20 ms wait that follows.
    ASSERT_EQ(SocketConnect(old_id, to.sa(), to.len), NetOk(0));
    EXPECT_TRUE(Wait(epoll, 20'000).empty());
    // Registered anew it is reported.
    ASSERT_EQ(EpollControl(epoll, EpollOp::Add, old_id, EvOut, 0, 2), NetOk(0));
    const auto events = Wait(epoll, kForever);
    ASSERT_EQ(events.size(), 1u);
    // Data 2 identifies the new registration; the old one carried 1.
    EXPECT_EQ(events[0].data, 2u);
}

TEST(GuestEpoll, SocketAbortGivesAWaiterOneHangUp) {
    Ids ids;
    const std::int32_t epoll_id = NewEpoll(ids);
    const Pair pair = ConnectedPair(ids);
    ASSERT_EQ(EpollControl(epoll_id, EpollOp::Add, pair.server, EvIn, 0, 9), NetOk(0));
    EXPECT_EQ(SocketAbort(pair.server, 0), NetFail(Error::NotBlk)); // nobody waits yet
    std::vector<GuestEpollEvent> events;
    std::thread waiter([&] { events = Wait(epoll_id, kForever); });
    // The abort must find a sleeping waiter. Sent too early it would fail with NotBlk, as above,
    // and the waiter would never wake.
    ASSERT_TRUE(WaitingIn(*Objects().Get<GuestEpoll>(epoll_id)));
    EXPECT_EQ(SocketAbort(pair.server, 0), NetOk(0));
    waiter.join();
    ASSERT_EQ(events.size(), 1u);
    // The hang-up is delivered although the registration asked for input alone, and no input bit
    // comes with it.
    EXPECT_EQ(events[0].events, EvHup);
    EXPECT_EQ(events[0].ident, pair.server);
    EXPECT_EQ(events[0].data, 9u);
    EXPECT_TRUE(Wait(epoll_id, 0).empty()) << "the hang-up is reported once";
}

TEST(GuestEpoll, PeerResetAndHalfCloseAreReportedAsTheInterest) {
    Ids ids;
    const std::int32_t epoll = NewEpoll(ids);
    const Pair reset = ConnectedPair(ids);
    const Pair half = ConnectedPair(ids);
    ASSERT_EQ(EpollControl(epoll, EpollOp::Add, reset.server, EvIn, 0, 1), NetOk(0));
    ASSERT_EQ(EpollControl(epoll, EpollOp::Add, half.server, EvIn, 0, 2), NetOk(0));
    // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
    // end of stream.
    const linger hard{1, 0};
    ASSERT_EQ(SocketSetHostOption(reset.client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), NetOk(0));
    ASSERT_EQ(SocketClose(reset.client), NetOk(0));
    // Shutting down the write side ends the stream towards the server while the other direction
    // stays open.
    ASSERT_EQ(SocketShutdown(half.client, SHUT_WR), NetOk(0));
    std::vector<GuestEpollEvent> events;
    // The reset and the end of stream can arrive at different moments, so a wait may return with
    // one entry. Both conditions persist, so repeating the wait ends with the two in one result.
    ASSERT_TRUE(Eventually([&] {
        events = Wait(epoll, kForever);
        return events.size() == 2;
    }));
    for (const GuestEpollEvent& e : events) {
        EXPECT_EQ(e.events, EvIn) << "id " << e.ident << ": an error or hang-up shows as the interest";
    }
}

TEST(GuestEpoll, ExternalObjectIsReportedOnceWithItsHangUp) {
    // The same sequence runs with and without a hang-up, on a new epoll and a new external id each
    // time.
    for (const bool hangup : {false, true}) {
        Ids ids;
        const std::int32_t epoll = NewEpoll(ids);
        const NetResult external = ReserveExternalId();
        ASSERT_EQ(external.error, Error::Ok);
        const auto id = static_cast<std::int32_t>(external.value);
        ASSERT_EQ(EpollControl(epoll, EpollOp::Add, id, EvIn, 0, 77), NetOk(0));
        EXPECT_EQ(EpollControl(epoll, EpollOp::Add, id, EvIn, 0, 77), NetFail(Error::Exist));
        EXPECT_TRUE(Wait(epoll, 0).empty());
        std::thread outside([&] {
            std::this_thread::sleep_for(10ms);
            SignalExternal(id, hangup);
        });
        auto events = Wait(epoll, kForever);
        outside.join();
        ASSERT_EQ(events.size(), 1u);
        // A completion carries EvDescId next to the input bit, and EvHup joins them when the
        // signal asked for it.
        EXPECT_EQ(events[0].events, EvIn | EvDescId | (hangup ? EvHup : 0u));
        EXPECT_EQ(events[0].ident, id);
        EXPECT_EQ(events[0].data, 77u);
        // Unlike a readable socket, a completed external object does not stay ready for the same
        // registration.
        EXPECT_TRUE(Wait(epoll, 0).empty()) << "reported again";
        // Modify does not re-arm a reported completion; delete and add does.
        ASSERT_EQ(EpollControl(epoll, EpollOp::Modify, id, EvIn, 0, 78), NetOk(0));
        EXPECT_TRUE(Wait(epoll, 0).empty());
        ASSERT_EQ(EpollControl(epoll, EpollOp::Delete, id, 0, 0, 0), NetOk(0));
        // The completion belongs to the object and outlives the registration. A new registration
        // has not reported it yet, so the poll below returns it at once without another signal.
        ASSERT_EQ(EpollControl(epoll, EpollOp::Add, id, EvIn, 0, 79), NetOk(0));
        EXPECT_EQ(Wait(epoll, 0).size(), 1u);
        // Released while registered: gone from the epoll, and a closed object cannot be added.
        ASSERT_EQ(EpollControl(epoll, EpollOp::Delete, id, 0, 0, 0), NetOk(0));
        ASSERT_EQ(EpollControl(epoll, EpollOp::Add, id, EvIn, 0, 80), NetOk(0));
        ASSERT_EQ(ReleaseExternalId(id), NetOk(0));
        EXPECT_TRUE(Wait(epoll, 0).empty());
        // BadF and not NoEnt: the object is gone, so the lookup fails before any registration is
        // searched for.
        EXPECT_EQ(EpollControl(epoll, EpollOp::Delete, id, 0, 0, 0), NetFail(Error::BadF));
    }
}

TEST(GuestEpoll, AbortsAndDestroyEndWaitsWithIntr) {
    Ids ids;
    const std::int32_t epoll = NewEpoll(ids);
    GuestEpollEvent out[4];
    // With flag 0 an abort needs a waiter to act on. With flag 1 it succeeds without one and is
    // kept for the next wait.
    EXPECT_EQ(EpollAbort(epoll, 0), NetFail(Error::NotBlk));
    EXPECT_EQ(EpollAbort(epoll, 1), NetOk(0));
    EXPECT_EQ(EpollWait(epoll, out, kForever), NetFail(Error::Intr)); // the kept abort, at once
    EXPECT_EQ(EpollWait(epoll, out, 0), NetOk(0));                    // and only once

    for (const bool destroy : {false, true}) {
        // The destroy pass works on an epoll of its own, while the abort pass uses the shared one,
        // which has to survive.
        const std::int32_t target = destroy ? EpollCreate().value : epoll;
        // Keeping hold of the object allows it to be inspected after its id has been destroyed.
        const auto object = Objects().Get<GuestEpoll>(target);
        NetResult results[2];
        std::vector<std::thread> waiters;
        // Two waiters check that a single abort or destroy releases everyone who is waiting, not
        // just one.
        for (NetResult& r : results) {
            waiters.emplace_back([&] {
                GuestEpollEvent mine[1];
                r = EpollWait(target, mine, kForever);
            });
        }
        // The list is guarded by the object's mutex. Acting before both threads are in it could
        // leave the later one asleep for good after an abort.
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard lock(object->mutex);
            return object->waiters.size() == 2;
        }));
        EXPECT_EQ(destroy ? EpollDestroy(target) : EpollAbort(target, 0), NetOk(0));
        for (auto& t : waiters) {
            t.join();
        }
        for (const NetResult& r : results) {
            EXPECT_EQ(r, NetFail(Error::Intr)) << (destroy ? "destroy" : "abort");
        }
        if (destroy) {
            // The id no longer resolves. The call after it skips the lookup and shows that the
            // destroyed object itself refuses new waits.
            EXPECT_EQ(EpollWait(target, out, 0), NetFail(Error::BadF));
            EXPECT_EQ(EpollWaitOn(*object, out, 0), NetFail(Error::BadF));
        }
    }
}

// CPU time used by the calling thread alone. A sleeping wait adds almost nothing to it, while a
// spinning one adds nearly as much as the wall time.
double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// While this is true, the exit hook keeps an aborted waiter from leaving its wait.
std::atomic<bool> g_hold_aborted{false};

void HoldAbortedWaiter() {
    while (g_hold_aborted.load()) {
        std::this_thread::sleep_for(1ms);
    }
}

// While an aborted waiter is slow to leave, a waiter that entered afterwards sleeps (little CPU)
// and still sees readiness.
TEST(GuestEpoll, WaiterThatWasNotAbortedSleepsWhileAnAbortedOneIsSlowToLeave) {
    Ids ids;
    const std::int32_t epoll_id = NewEpoll(ids);
    const auto epoll = Objects().Get<GuestEpoll>(epoll_id);
    const Pair pair = ConnectedPair(ids);
    ASSERT_EQ(EpollControl(epoll_id, EpollOp::Add, pair.server, EvIn, 0, 3), NetOk(0));
    // The flag goes up before the hook is installed, and the hook before the waiter starts;
    // otherwise the aborted thread could slip out without being held.
    g_hold_aborted = true;
    SetEpollAbortedExitHookForTesting(HoldAbortedWaiter);
    NetResult aborted{};
    std::thread first([&] {
        GuestEpollEvent out[1];
        aborted = EpollWait(epoll_id, out, kForever);
    });
    ASSERT_TRUE(WaitingIn(*epoll));
    // The abort returns while the first waiter is still held in the hook, so the second waiter
    // enters an epoll whose abort is not yet finished.
    ASSERT_EQ(EpollAbort(epoll_id, 0), NetOk(0));

    std::vector<GuestEpollEvent> quiet;
    std::vector<GuestEpollEvent> ready;
    std::atomic<bool> quiet_done{false};
    double wall = 0;
    double cpu = 0;
    std::thread second([&] {
        const double cpu0 = ThreadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        quiet = Wait(epoll_id, 300'000); // nothing ready: sleeps to its timeout
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = ThreadCpuSeconds() - cpu0;
        // Set between the two waits, so the main thread sends its byte after the quiet wait has
        // ended and cannot cut it short.
        quiet_done = true;
        ready = Wait(epoll_id, kForever);
    });
    ASSERT_TRUE(Eventually([&] { return quiet_done.load(); }));
    {
        std::lock_guard lock(epoll->mutex);
        // If the first waiter had already left, the quiet wait would have had nothing to contend
        // with and its timing would prove nothing.
        EXPECT_FALSE(epoll->waiters.empty()) << "the aborted waiter should still be held";
    }
    ASSERT_EQ(SocketSendTo(pair.client, "r", 1, 0, false, nullptr, 0), NetOk(1));
    second.join();
    // The hold must be lifted before the join, or the first thread would never return from the
    // hook.
    g_hold_aborted = false;
    first.join();
    // Removed after the held thread has finished, so that later tests do not run with the hook.
    SetEpollAbortedExitHookForTesting(nullptr);

    EXPECT_EQ(aborted, NetFail(Error::Intr));
    EXPECT_TRUE(quiet.empty());
    EXPECT_GE(wall, 0.3);
    // For a wait of 0.3 s this allows less than 75 ms of CPU time, well below what a busy loop
    // would use.
    EXPECT_LT(cpu, wall / 4) << "the second waiter spun on the first one's wake-up";
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].events, EvIn);
}

// A registration that asks for neither input nor output can report nothing, but its socket's
// hang-up stays ready on the host: the wait still ends at its timeout, without spinning.
TEST(GuestEpoll, HungUpSocketRegisteredForNothingNeitherSpinsNorOutlivesTheTimeout) {
    Ids ids;
    const std::int32_t epoll = NewEpoll(ids);
    const Pair pair = ConnectedPair(ids);
    // The interest is 0, yet the host still reports a hang-up on such a socket because epoll does
    // not let that condition be masked.
    ASSERT_EQ(EpollControl(epoll, EpollOp::Add, pair.server, 0, 0, 1), NetOk(0));
    ASSERT_EQ(SocketClose(pair.client), NetOk(0));
    // Select follows the same rule: an entry that asks for nothing is never counted as ready.
    SelectEntry nothing[] = {{pair.server, 0, 0}};
    EXPECT_EQ(SocketSelect(nothing, 0), NetOk(0));
    const double cpu0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Wait(epoll, 200'000).empty());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Both bounds are needed: the wait must not return before its 200 ms, and it must spend under
    // a quarter of that time on the CPU.
    EXPECT_GE(wall, 0.2);
    EXPECT_LT(ThreadCpuSeconds() - cpu0, wall / 4) << "the wait spun on the hang-up";
    // Asking for input again reports the closed peer as readable.
    ASSERT_EQ(EpollControl(epoll, EpollOp::Modify, pair.server, EvIn, 0, 2), NetOk(0));
    const auto events = Wait(epoll, kForever);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].events, EvIn);
}

TEST(GuestSelect, OneIdInTwoEntriesFillsBoth) {
    Ids ids;
    const Pair pair = ConnectedPair(ids);
    ASSERT_EQ(SocketSendTo(pair.client, "x", 1, 0, false, nullptr, 0), NetOk(1));
    // Select with a timeout of 0 looks once, so the byte has to have arrived before it is called.
    ASSERT_TRUE(Eventually([&] { return SocketBytesReadable(pair.server).value == 1; }));
    // The ready fields start at 99, so an entry that select failed to write would be noticed,
    // including the one that must become 0.
    SelectEntry entries[] = {
        {pair.server, EvIn, 99},
        {pair.client, EvIn, 99}, // nothing to read
        {pair.server, EvOut, 99},
    };
    EXPECT_EQ(SocketSelect(entries, 0), NetOk(2));
    EXPECT_EQ(entries[0].ready, EvIn);
    EXPECT_EQ(entries[1].ready, 0u);
    EXPECT_EQ(entries[2].ready, EvOut);
    // A peer that closed makes its socket readable and writable for select.
    ASSERT_EQ(SocketClose(pair.client), NetOk(0));
    SelectEntry closed[] = {{pair.server, EvIn | EvOut, 0}};
    // The result counts ready conditions and not entries: this single entry gives 2 for input and
    // output, just as two entries with one condition each gave 2 above.
    EXPECT_EQ(SocketSelect(closed, kForever), NetOk(2));
    EXPECT_EQ(closed[0].ready, EvIn | EvOut);
}

TEST(GuestSelect, EmptyListReturnsAtOnceAndBadIdsAreBadF) {
    Ids ids;
    const auto t0 = std::chrono::steady_clock::now();
    // The 10 s timeout must be ignored when there is nothing to wait for. The limit of 5 s is
    // loose enough for a slow machine and still tells the two apart.
    EXPECT_EQ(SocketSelect({}, 10'000'000), NetOk(0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    const std::int32_t epoll = NewEpoll(ids);
    const Pair pair = ConnectedPair(ids);
    // The first entry is valid, so this also shows that one bad id fails the whole call. The epoll
    // id names a live object, but not one that select accepts.
    SelectEntry bad[] = {{pair.server, EvIn, 0}, {epoll, EvIn, 0}};
    EXPECT_EQ(SocketSelect(bad, 0), NetFail(Error::BadF));
    SelectEntry idle[] = {{pair.server, EvIn, 5}};
    EXPECT_EQ(SocketSelect(idle, 20'000), NetOk(0));
    // A timeout also writes the result field, replacing the 5 it started with.
    EXPECT_EQ(idle[0].ready, 0u);
    // The select left nothing registered behind: the socket can still join an epoll.
    EXPECT_EQ(EpollControl(epoll, EpollOp::Add, pair.server, EvIn, 0, 0), NetOk(0));
}

// Waits, aborts, closes and registrations racing on one epoll and its sockets: run under the
// thread sanitizer, which reports data races and lock-order inversions.
TEST(GuestEpollConcurrency, WaitsAbortsClosesAndRegistrationsRace) {
    Ids ids;
    const std::int32_t epoll = NewEpoll(ids);
    std::atomic<bool> stop{false};
    // Counts wait results other than success or Intr, and socket pairs that could not be created.
    // Aborts make Intr a normal outcome here.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    // Creation order matters for the joins below: indexes 0 and 1 wait, 2 aborts, and 3 and 4 open
    // and close sockets.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            GuestEpollEvent out[4];
            while (!stop) {
                // The 2 ms timeout makes the thread return to its stop check even when nothing
                // happens.
                const NetResult r = EpollWait(epoll, out, 2'000);
                if (r.error != Error::Ok && r.error != Error::Intr) {
                    ++unexpected;
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            // The result is ignored because finding no waiter is an ordinary outcome in this race.
            EpollAbort(epoll, 0);
            std::this_thread::sleep_for(100us);
        }
    });
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 150; ++round) {
                std::int32_t pair[2];
                if (SocketCreatePair(AF_INET, SOCK_STREAM, 0, pair).error != Error::Ok) {
                    ++unexpected;
                    continue;
                }
                EpollControl(epoll, EpollOp::Add, pair[0], EvIn | EvOut, 0, round);
                EpollControl(epoll, EpollOp::Add, pair[1], EvIn, 0, round);
                // The receive may end through the byte, the abort or the close, whichever comes
                // first, so its result is not checked.
                std::thread receiver([&] {
                    char c;
                    SocketRecvFrom(pair[1], &c, 1, 0, false, nullptr, nullptr);
                });
                SocketSendTo(pair[0], "z", 1, 0, false, nullptr, 0);
                SocketAbort(pair[1], AbortKeepRecv);
                EpollControl(epoll, EpollOp::Modify, pair[0], EvIn, 0, round);
                // The socket is closed while the receiver may still be inside its call. The join
                // comes next because that thread reads the id from this round's array.
                SocketClose(pair[1]);
                receiver.join();
                // Neither end is deleted from the epoll first, so closing the sockets is what has
                // to remove their registrations.
                SocketClose(pair[0]);
            }
        });
    }
    // The socket threads run a fixed number of rounds and are joined first, so the waits and
    // aborts keep going until the last socket has closed.
    for (std::size_t i = 3; i < threads.size(); ++i) {
        threads[i].join();
    }
    stop = true;
    for (std::size_t i = 0; i < 3; ++i) {
        threads[i].join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    // With every thread joined, the registrations can be read without taking the mutex.
    EXPECT_TRUE(Objects().Get<GuestEpoll>(epoll)->regs.empty()) << "closed sockets left registrations";
}

} // namespace guest_epoll_test
} // namespace Core::Net
