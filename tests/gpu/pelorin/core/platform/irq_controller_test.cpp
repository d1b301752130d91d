/*
 * Checks how IrqController keeps and runs the handlers of an interrupt id. Register adds a
 * persistent handler under an owner pointer, RegisterOnce queues one that a single signal uses up,
 * and Unregister removes by id and owner. Signal runs what is due before it returns, and the tests
 * depend on that: they read the lists and counters the handlers fill straight after it. Where
 * several threads take part, the shared state is atomic. Wrong ids and a repeated owner end the
 * process, so those checks run in child processes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/platform/platform.h"

namespace Platform {
namespace {

TEST(IrqController, PersistentHandlersRunOnEverySignalOneTimeHandlersOncePerSignalInOrder) {
    IrqController irq;
    std::vector<std::string> calls;
    int owner_a = 0, owner_b = 0;
    irq.Register(InterruptId::GfxFlip, [&](InterruptId id) { calls.push_back("persistent a"); }, &owner_a);
    irq.Register(InterruptId::GfxFlip, [&](InterruptId id) { calls.push_back("persistent b"); }, &owner_b);
    irq.RegisterOnce(InterruptId::GfxFlip, [&](InterruptId id) { calls.push_back("once 1"); });
    irq.RegisterOnce(InterruptId::GfxFlip, [&](InterruptId id) {
        EXPECT_EQ(id, InterruptId::GfxFlip);
        calls.push_back("once 2");
    });

    irq.Signal(InterruptId::GfxFlip);
    // Two persistent handlers and the head of the one-time queue make 3 calls a signal: 6 after
    // the second, then 6 + 2 = 8 once the queue is empty.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls.back(), "once 1");
    irq.Signal(InterruptId::GfxFlip);
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls.back(), "once 2");
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(calls.size(), 8u); // the queue is empty: only the persistent ones

    irq.Unregister(InterruptId::GfxFlip, &owner_a);
    irq.Unregister(InterruptId::GfxFlip, &owner_a); // no effect
    calls.clear();
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(calls, std::vector<std::string>{"persistent b"});

    irq.Signal(InterruptId::GpuIdle); // no handlers: nothing to run
    irq.Signal(InterruptId::Compute6RelMem);
}

TEST(IrqController, HandlersRunInRegistrationOrderAndMayChangeTheirOwnInterrupt) {
    IrqController irq;
    std::vector<int> calls;
    // Only the addresses matter: each element is the key of one registration, so no two handlers
    // of an interrupt may share one.
    std::array<int, 6> owners{};
    // Registered in an order no hash of the keys would keep.
    for (const int i : {3, 0, 5, 1}) {
        irq.Register(InterruptId::GfxEop, [&calls, i](InterruptId) { calls.push_back(i); }, &owners[i]);
    }
    irq.Signal(InterruptId::GfxEop);
    EXPECT_EQ(calls, (std::vector<int>{3, 0, 5, 1}));

    // A handler that registers another, unregisters itself and signals again: none of it may
    // wait on the lock the signal holds. The new handler runs from the next signal on.
    irq.Register(
        InterruptId::GpuIdle,
        [&](InterruptId id) {
            calls.push_back(10);
            irq.Unregister(id, &owners[2]);
            irq.Register(id, [&](InterruptId) { calls.push_back(20); }, &owners[4]);
            irq.RegisterOnce(id, [&](InterruptId) { calls.push_back(30); });
        },
        &owners[2]);
    calls.clear();
    irq.Signal(InterruptId::GpuIdle);
    EXPECT_EQ(calls, (std::vector<int>{10}));
    irq.Signal(InterruptId::GpuIdle);
    // The list still holds the 10 of the first signal. The second adds 20 and 30: the handler that
    // unregistered itself is gone, and the persistent one runs ahead of the one-time one.
    EXPECT_EQ(calls, (std::vector<int>{10, 20, 30}));
}

TEST(IrqController, UnregisterReturnsOnlyWhenNoOtherThreadRunsTheHandler) {
    IrqController irq;
    int owner = 0;
    std::atomic<bool> entered{false}, release{false}, unregistered{false};
    std::atomic<bool> ran_after_unregister{false};
    irq.Register(
        InterruptId::GfxEop,
        [&](InterruptId) {
            entered = true;
            while (!release) {
                std::this_thread::yield();
            }
            // Samples the flag from inside the handler: true would mean Unregister had returned
            // with this call still running.
            ran_after_unregister = unregistered.load();
        },
        &owner);
    std::thread signaller([&] { irq.Signal(InterruptId::GfxEop); });
    while (!entered) {
        std::this_thread::yield();
    }
    std::thread remover([&] {
        irq.Unregister(InterruptId::GfxEop, &owner);
        unregistered = true;
    });
    // Gives the remover time to get into Unregister. If it starts late the check below still
    // holds, so a slow machine cannot fail it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unregistered) << "returned while the handler still ran";
    release = true;
    signaller.join();
    remover.join();
    EXPECT_FALSE(ran_after_unregister);
}

TEST(IrqController, OwnerKeysArePerInterrupt) {
    IrqController irq;
    int owner = 0;
    int eop = 0, idle = 0;
    irq.Register(InterruptId::GfxEop, [&](InterruptId) { ++eop; }, &owner);
    irq.Register(InterruptId::GpuIdle, [&](InterruptId) { ++idle; }, &owner);
    irq.Signal(InterruptId::GfxEop);
    EXPECT_EQ(eop, 1);
    EXPECT_EQ(idle, 0);
    // The same owner was accepted under another id above; only the repeated pair of id and owner
    // ends the process.
    EXPECT_EXIT(irq.Register(InterruptId::GfxEop, [](InterruptId) {}, &owner), ::testing::ExitedWithCode(23),
                "The handler is already registered!");
}

TEST(IrqController, IdsAboveTheLastStopTheProcess) {
    IrqController irq;
    EXPECT_EXIT(irq.Signal(static_cast<InterruptId>(65)), ::testing::ExitedWithCode(23), "Unexpected IRQ signaled");
    EXPECT_EXIT(irq.RegisterOnce(static_cast<InterruptId>(65), [](InterruptId) {}), ::testing::ExitedWithCode(23),
                "Invalid IRQ number");
}

TEST(IrqController, FirstUseOfEveryIdFromManyThreadsAtOnce) {
    // Each thread is the first user of its own ids; the registry must already hold them.
    IrqController irq;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    std::array<int, 8> owners{};
    for (u32 t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes ids t, t + 8, t + 16 and so on, so no two threads share an id and one
            // owner key per thread is enough.
            for (u32 id = t; id <= InterruptIdMax; id += 8) {
                irq.Register(static_cast<InterruptId>(id), [&](InterruptId) { ++calls; }, &owners[t]);
                irq.RegisterOnce(static_cast<InterruptId>(id), [&](InterruptId) { ++calls; });
                irq.Signal(static_cast<InterruptId>(id));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // One persistent and one one-time call for each id, as each is signalled once.
    EXPECT_EQ(calls.load(), 2 * static_cast<int>(InterruptIdMax + 1));
}

} // namespace
} // namespace Platform
