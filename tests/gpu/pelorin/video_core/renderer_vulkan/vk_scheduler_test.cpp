#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>
#include <set>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include "copy_order.h"
#include "shim/dellmast_copy.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "vk_test_util.h"

extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace vk_scheduler_test {

// Counts the device reads of semaphore counters by standing between the dispatcher and the driver.
std::atomic<int> g_counter_reads{0};
PFN_vkGetSemaphoreCounterValue g_real_counter_value = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL CountingCounterValue(VkDevice device, VkSemaphore semaphore, uint64_t* value) {
    g_counter_reads.fetch_add(1);
    return g_real_counter_value(device, semaphore, value);
}

class SchedulerTest : public testing::Test {
protected:
    SchedulerTest()
        : instance{(setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1),
                    -1),
                   true},
          validation{instance.GetInstance()} {
        g_real_counter_value = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue = CountingCounterValue;
    }
    ~SchedulerTest() override {
        EXPECT_EQ(instance.GetDevice().waitIdle(), vk::Result::eSuccess);
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue = g_real_counter_value;
        EXPECT_EQ(instance.ValidationErrorCount(), expected_validation_errors);
    }

    vk::Device Device() const {
        return instance.GetDevice();
    }

    // Signals `value` on a timeline semaphore from the host.
    void HostSignal(Vulkan::Semaphore& semaphore, u64 value) {
        ASSERT_EQ(Device().signalSemaphore({.semaphore = semaphore.Handle(), .value = value}), vk::Result::eSuccess);
    }

    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    u64 expected_validation_errors = 0; // counted from the instance's creation
};

TEST_F(SchedulerTest, SemaphoreTicksAndCachedReads) {
    Vulkan::Semaphore semaphore{instance};
    EXPECT_EQ(semaphore.CurrentTick(), 1u);
    EXPECT_EQ(semaphore.KnownGpuTick(), 0u);
    EXPECT_TRUE(semaphore.IsFree(0));
    EXPECT_FALSE(semaphore.IsFree(1));
    EXPECT_EQ(semaphore.NextTick(), 1u);
    EXPECT_EQ(semaphore.CurrentTick(), 2u);
    EXPECT_EQ(semaphore.NextTick(), 2u);

    HostSignal(semaphore, 2);
    const int reads = g_counter_reads.load();
    EXPECT_FALSE(semaphore.IsFree(1)); // cached until someone asks the device
    EXPECT_EQ(g_counter_reads.load(), reads);
    semaphore.Wait(1);
    EXPECT_GE(semaphore.KnownGpuTick(), 2u); // may learn of more than it waited for
    const int after_wait = g_counter_reads.load();
    semaphore.Wait(2);
    semaphore.Wait(0);
    EXPECT_EQ(g_counter_reads.load(), after_wait); // answered from the cache
}

TEST_F(SchedulerTest, FlushWaitFinishAndWaitSubmittedWorkByTicks) {
    Vulkan::Scheduler scheduler{instance};
    EXPECT_EQ(scheduler.CurrentTick(), 1u);
    scheduler.WaitSubmitted(); // nothing submitted: returns without submitting
    EXPECT_EQ(scheduler.CurrentTick(), 1u);
    EXPECT_EQ(scheduler.WaitCount(), 0u) << "nothing to wait for";

    scheduler.Flush();
    EXPECT_EQ(scheduler.CurrentTick(), 2u);
    EXPECT_EQ(scheduler.WaitCount(), 0u) << "a submission is no wait";
    scheduler.WaitSubmitted();
    EXPECT_TRUE(scheduler.GetWorkSemaphore()->IsFree(1));
    EXPECT_EQ(scheduler.CurrentTick(), 2u);
    EXPECT_EQ(scheduler.WaitCount(), 1u);

    scheduler.Wait(1); // an older tick: no submission
    EXPECT_EQ(scheduler.CurrentTick(), 2u);
    scheduler.Wait(scheduler.CurrentTick()); // still being recorded: submitted first
    EXPECT_EQ(scheduler.CurrentTick(), 3u);
    EXPECT_TRUE(scheduler.IsFree(2));
    EXPECT_EQ(scheduler.WaitCount(), 3u) << "every wait asked for counts";

    scheduler.Finish(); // always submits, even an empty buffer
    EXPECT_EQ(scheduler.CurrentTick(), 4u);
    EXPECT_TRUE(scheduler.GetWorkSemaphore()->IsFree(3));
    EXPECT_EQ(scheduler.WaitCount(), 4u);
}

TEST_F(SchedulerTest, CallerSemaphoresFillAllSlotsWithTheSchedulersOwn) {
    Vulkan::Scheduler scheduler{instance};
    std::vector<std::unique_ptr<Vulkan::Semaphore>> extra;
    Vulkan::SubmitInfo info{};
    for (u64 i = 0; i < 3; ++i) {
        extra.push_back(std::make_unique<Vulkan::Semaphore>(instance));
        info.AddSignal(extra.back()->Handle(), 10 + i);
    }
    const vk::Fence fence = Device().createFence({}).value;
    info.AddSignal(fence);
    scheduler.Flush(info);
    EXPECT_EQ(info.num_signal_semas, 4u);
    EXPECT_EQ(Device().waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);
    // lavapipe may signal the fence before the semaphores of the same batch: wait for those themselves.
    for (u64 i = 0; i < 3; ++i) {
        const vk::Semaphore handle = extra[i]->Handle();
        const u64 value = 10 + i;
        vk::SemaphoreWaitInfo wait{};
        wait.semaphoreCount = 1;
        wait.pSemaphores = &handle;
        wait.pValues = &value;
        ASSERT_EQ(Device().waitSemaphores(wait, UINT64_MAX), vk::Result::eSuccess);
        extra[i]->Refresh();
        EXPECT_EQ(extra[i]->KnownGpuTick(), 10 + i);
    }
    // A wait on another scheduler's tick.
    Vulkan::SubmitInfo waits{};
    waits.AddWait(extra[0]->Handle(), 10);
    scheduler.Flush(waits);
    scheduler.WaitSubmitted();
    Device().destroyFence(fence);
}

TEST_F(SchedulerTest, DeferredOperationsRunInOrderOnceTheirTickIsDone) {
    Vulkan::Scheduler scheduler{instance};
    std::vector<int> order;
    scheduler.DeferOperation([&] { order.push_back(1); });
    scheduler.DeferOperation([&] {
        order.push_back(2);
        // Running operations may defer more.
        scheduler.DeferOperation([&] { order.push_back(3); });
    });
    scheduler.PopPendingOperations();
    EXPECT_TRUE(order.empty()); // tick 1 not even submitted
    scheduler.Finish();
    scheduler.PopPendingOperations();
    ASSERT_EQ(order, (std::vector<int>{1, 2}));
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(SchedulerTest, PollsOfAnUnreadyOperationAskTheDeviceEvery32nd) {
    Vulkan::Scheduler scheduler{instance};
    bool ran = false;
    scheduler.DeferOperation([&] { ran = true; });
    const int before = g_counter_reads.load();
    for (int i = 0; i < 64; ++i) {
        scheduler.PopPendingOperations();
    }
    EXPECT_EQ(g_counter_reads.load() - before, 2);
    runtime_disabled_optimizations |= 1ull << 3;
    for (int i = 0; i < 10; ++i) {
        scheduler.PopPendingOperations();
    }
    runtime_disabled_optimizations &= ~(1ull << 3);
    EXPECT_EQ(g_counter_reads.load() - before, 12);
    EXPECT_FALSE(ran);
    scheduler.Finish();
}

TEST_F(SchedulerTest, PriorityOperationsRunOnTheirThreadAndQueuedOnesAreDroppedAtDestruction) {
    auto scheduler = std::make_unique<Vulkan::Scheduler>(instance);
    std::promise<std::string> ran_on;
    scheduler->DeferPriorityOperation([&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        ran_on.set_value(name);
    });
    scheduler->Flush();
    auto future = ran_on.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(future.get(), "Pelorin:GpuSche"); // the host keeps 15 characters

    // Deferred at a tick that is never submitted: the destructor neither runs nor waits for it.
    auto alive = std::make_shared<int>(0);
    bool ran = false;
    scheduler->DeferPriorityOperation([&ran, keep = alive] { ran = true; });
    scheduler->DeferOperation([&ran, keep = alive] { ran = true; });
    scheduler.reset();
    EXPECT_FALSE(ran);
    EXPECT_EQ(alive.use_count(), 1);
}

// The priority thread is woken by the submission of an operation's tick, not by the queueing.
// Operations queued on a second thread while the first submits: every one whose tick was submitted
// runs with no submission after the two threads are done.
TEST_F(SchedulerTest, PriorityOperationsQueuedOnAnotherThreadWhileSubmittingRunWithoutALaterSubmission) {
    Vulkan::Scheduler scheduler{instance};
    constexpr int Count = 200;
    std::atomic<int> ran{0};
    std::atomic<bool> queued_all{false};
    std::vector<std::pair<u64, u64>> ticks(Count); // the current tick before and after queueing
    std::thread other{[&] {
        for (auto& [before, after] : ticks) {
            before = scheduler.CurrentTick();
            scheduler.DeferPriorityOperation([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
            after = scheduler.CurrentTick();
            // One operation per submission, so that each is queued while the other thread submits.
            while (scheduler.CurrentTick() == after) {
                std::this_thread::yield();
            }
        }
        queued_all.store(true);
    }};
    while (!queued_all.load()) {
        scheduler.Flush();
    }
    other.join();
    // No submission from here on: an operation whose tick is below the current one was submitted.
    const u64 final_tick = scheduler.CurrentTick();
    const auto submitted_for_sure = std::count_if(ticks.begin(), ticks.end(), [&](const auto& range) {
        return range.first == range.second ? range.first < final_tick : range.second < final_tick;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (ran.load() < submitted_for_sure && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_EQ(submitted_for_sure, Count) << "each tick was submitted before the next operation";
    EXPECT_EQ(ran.load(), Count);
    // The operations run at submission; the GPU may still hold the last command buffers.
    scheduler.WaitSubmitted();
}

// Whether the calling thread could take the queue's lock, i.e. nobody (this thread included) holds it.
bool QueueLockIsFree() {
    if (!Vulkan::Scheduler::submit_mutex.try_lock()) {
        return false;
    }
    Vulkan::Scheduler::submit_mutex.unlock();
    return true;
}

TEST_F(SchedulerTest, CallbacksRunWithoutTheQueueLockAndMaySubmit) {
    Vulkan::Scheduler scheduler{instance};
    int submit_callbacks = 0;
    bool submit_callback_saw_lock = false;
    scheduler.SetSubmitCallback([&](Vulkan::SubmitInfo&) {
        ++submit_callbacks;
        submit_callback_saw_lock |= !QueueLockIsFree();
    });
    std::vector<int> order;
    u64 tick_after_flush = 0;
    scheduler.DeferOperation([&] {
        order.push_back(1);
        // Checked first so that a held lock fails the test instead of hanging it.
        ASSERT_TRUE(QueueLockIsFree());
        scheduler.DeferOperation([&] { order.push_back(3); });
        const u64 before = scheduler.CurrentTick();
        scheduler.Flush(); // polls again at its end: operation 2 must still wait for this one
        tick_after_flush = scheduler.CurrentTick() - before;
        order.push_back(2);
    });
    scheduler.Finish();
    scheduler.Flush(); // tick 1 is done: operation 1 runs at the end of a submission at the latest
    // Operation 3 may have run too, once operation 1 returned and its own submission was done.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 2);
    EXPECT_EQ(tick_after_flush, 1u);
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(submit_callbacks, 4);
    EXPECT_FALSE(submit_callback_saw_lock);
}

TEST_F(SchedulerTest, OperationsPolledFromTwoThreadsRunOnceAndInOrder) {
    constexpr int kTicks = 20;
    constexpr int kPerTick = 10;
    Vulkan::Scheduler scheduler{instance};
    std::mutex order_mutex;
    std::vector<int> order;
    std::atomic<bool> done{false};
    std::thread poller{[&] {
        while (!done.load()) {
            scheduler.PopPendingOperations();
        }
    }};
    for (int tick = 0; tick < kTicks; ++tick) {
        for (int i = 0; i < kPerTick; ++i) {
            scheduler.DeferOperation([&, n = tick * kPerTick + i] {
                std::scoped_lock lock{order_mutex};
                order.push_back(n);
            });
        }
        scheduler.Flush();
        scheduler.PopPendingOperations();
    }
    scheduler.Finish();
    while (true) {
        scheduler.PopPendingOperations();
        std::scoped_lock lock{order_mutex};
        if (order.size() == kTicks * kPerTick) {
            break;
        }
    }
    done = true;
    poller.join();
    std::vector<int> expected(kTicks * kPerTick);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

// Queues a copy on the host copy pool that takes a little while, so that a signal or submission
// that does not wait for the pool would see it unfinished.
void QueueSlowCopy(std::function<void()>& copy, bool hand_over) {
    KqCopy::QueueCopy(KqTest::SlowCopy(copy));
    if (hand_over) {
        KqCopy::FlushBatch();
    }
}

TEST_F(SchedulerTest, HostCopiesAndTheirSignalsCompleteInStreamOrder) {
    ASSERT_TRUE(KqCopy::Enabled()) << "the pool has a worker";
    Vulkan::Scheduler scheduler{instance};
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::scoped_lock lock{order_mutex};
        order.push_back(std::move(what));
    };
    std::function<void()> pool_copy = [&] { note("pool copy"); };
    // Both kinds of copy on the pool: one handed to a worker, one still in this thread's batch.
    for (const bool hand_over : {true, false}) {
        QueueSlowCopy(pool_copy, hand_over);
        scheduler.RecordHostCopy([&] { note("recorded copy"); });
        scheduler.SignalAfterHostCopies([&] { note("signal"); });
        std::scoped_lock lock{order_mutex};
        // Both copies done (in either order: the worker's runs beside this thread) before the
        // signal, which ran before returning.
        ASSERT_EQ(order.size(), 3u);
        std::sort(order.begin(), order.begin() + 2);
        EXPECT_EQ(order, (std::vector<std::string>{"pool copy", "recorded copy", "signal"}));
        order.clear();
    }

    QueueSlowCopy(pool_copy, true);
    scheduler.Flush(); // submitted only once the pool's copies are done
    note("submitted");
    QueueSlowCopy(pool_copy, true);
    QueueSlowCopy(pool_copy, false);
    scheduler.WaitHostCopies();
    note("waited");
    scheduler.WaitDeferredSignals();
    scheduler.Finish();
    std::scoped_lock lock{order_mutex};
    EXPECT_EQ(order, (std::vector<std::string>{"pool copy", "submitted", "pool copy", "pool copy", "waited"}));
}

// A copy queued on the scheduler by one recording thread, and a submission or signal made by
// another: the copy is the scheduler's, so it is done before either, though the thread that
// queued it never handed anything over.
TEST_F(SchedulerTest, CopiesQueuedOnAnyThreadAreDoneBeforeTheNextSubmissionOrSignal) {
    ASSERT_TRUE(KqCopy::Enabled()) << "the pool has a worker";
    Vulkan::Scheduler scheduler{instance, true};
    KqTest::CopyOrder order;
    std::function<void()> copy = [&] { order.Note("copy"); };
    const KqCopy::Item slow = KqTest::SlowCopy(copy, 64);
    const auto queue_elsewhere = [&] {
        std::thread recording{[&] {
            scheduler.QueueHostCopy(slow);
            EXPECT_EQ(KqCopy::PendingBatchItems(), 0u) << "nothing waits in the queuing thread's own batch";
        }};
        recording.join();
        EXPECT_EQ(scheduler.QueuedHostCopies(), 1u);
    };

    queue_elsewhere();
    scheduler.Flush();
    order.Note("submitted");
    queue_elsewhere();
    scheduler.SignalAfterHostCopies([&] { order.Note("signal"); });
    scheduler.WaitDeferredSignals();
    queue_elsewhere();
    scheduler.WaitHostCopies();
    order.Note("waited");
    scheduler.Finish();
    EXPECT_EQ(order.Events(), (std::vector<std::string>{"copy", "submitted", "copy", "signal", "copy", "waited"}));
    EXPECT_EQ(scheduler.QueuedHostCopies(), 0u);
}

// The queue goes to the pool by itself once it holds a batch's worth, without a submission.
TEST_F(SchedulerTest, AFullCopyQueueGoesToThePoolWithoutASubmission) {
    ASSERT_TRUE(KqCopy::Enabled()) << "the pool has a worker";
    Vulkan::Scheduler scheduler{instance};
    std::atomic<u32> done{0};
    const KqCopy::Item count{.run = [](const KqCopy::Item& item) {
                                 static_cast<std::atomic<u32>*>(item.context)->fetch_add(1);
                             },
                             .context = &done,
                             .size = 16};
    for (size_t i = 0; i + 1 < KqCopy::BatchItems; ++i) {
        scheduler.QueueHostCopy(count);
    }
    EXPECT_EQ(scheduler.QueuedHostCopies(), KqCopy::BatchItems - 1);
    scheduler.QueueHostCopy(count);
    EXPECT_EQ(scheduler.QueuedHostCopies(), 0u);
    KqCopy::WaitAsync();
    EXPECT_EQ(done.load(), KqCopy::BatchItems);
    scheduler.Finish();
}

TEST_F(SchedulerTest, ThreeSchedulersSubmitConcurrentlyWithoutHazards) {
    constexpr int kSchedulers = 3;
    constexpr int kRounds = 40;
    constexpr vk::DeviceSize kWords = 1024;
    const VkBufferCreateInfo buffer_ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                       .size = kWords * 4,
                                       .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                       .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
    const VmaAllocationCreateInfo alloc_ci{.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                           .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST};
    std::array<VkBuffer, kSchedulers> buffers{};
    std::array<VmaAllocation, kSchedulers> allocations{};
    std::array<VmaAllocationInfo, kSchedulers> infos{};
    for (int i = 0; i < kSchedulers; ++i) {
        ASSERT_EQ(vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &alloc_ci, &buffers[i], &allocations[i],
                                  &infos[i]),
                  VK_SUCCESS);
    }
    {
        std::array<std::unique_ptr<Vulkan::Scheduler>, kSchedulers> schedulers;
        for (auto& scheduler : schedulers) {
            scheduler = std::make_unique<Vulkan::Scheduler>(instance);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kSchedulers; ++i) {
            threads.emplace_back([&, i] {
                Vulkan::Scheduler& scheduler = *schedulers[i];
                for (int round = 1; round <= kRounds; ++round) {
                    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
                        const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                                         .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                                         .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                                         .dstAccessMask = vk::AccessFlagBits2::eTransferWrite};
                        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
                        cmdbuf.fillBuffer(buffers[i], 0, VK_WHOLE_SIZE, static_cast<u32>(round * 10 + i));
                    });
                    if (round % 8 == 0) {
                        scheduler.Finish();
                    } else {
                        scheduler.Flush();
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (auto& scheduler : schedulers) {
            scheduler->Finish();
        }
    }
    for (int i = 0; i < kSchedulers; ++i) {
        const auto* words = static_cast<const u32*>(infos[i].pMappedData);
        EXPECT_EQ(words[0], static_cast<u32>(kRounds * 10 + i));
        EXPECT_EQ(words[kWords - 1], static_cast<u32>(kRounds * 10 + i));
        vmaDestroyBuffer(instance.GetAllocator(), buffers[i], allocations[i]);
    }
}

TEST_F(SchedulerTest, SynchronizationValidationIsWatching) {
    // Two writes without a barrier between them: the hazard the concurrent test must not show.
    Vulkan::Scheduler scheduler{instance};
    const VkBufferCreateInfo buffer_ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                       .size = 4096,
                                       .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                       .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
    const VmaAllocationCreateInfo alloc_ci{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
    VkBuffer buffer;
    VmaAllocation allocation;
    ASSERT_EQ(vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &alloc_ci, &buffer, &allocation, nullptr),
              VK_SUCCESS);
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(buffer, 0, VK_WHOLE_SIZE, 1);
        cmdbuf.fillBuffer(buffer, 0, VK_WHOLE_SIZE, 2);
    });
    scheduler.Finish();
    const auto messages = validation.Take();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.front().find("SYNC-HAZARD-WRITE-AFTER-WRITE"), std::string::npos) << messages.front();
    expected_validation_errors = instance.ValidationErrorCount();
    EXPECT_GE(expected_validation_errors, 1u);
    vmaDestroyBuffer(instance.GetAllocator(), buffer, allocation);
}

TEST_F(SchedulerTest, CommandBuffersAreReusedOnceTheirTickIsDone) {
    Vulkan::Semaphore semaphore{instance};
    Vulkan::CommandPool pool{instance, &semaphore};
    std::vector<vk::CommandBuffer> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(pool.Commit());
    }
    EXPECT_EQ(std::set<vk::CommandBuffer>(first.begin(), first.end()).size(), 4u);
    const int reads = g_counter_reads.load();
    const vk::CommandBuffer fifth = pool.Commit(); // all four in flight at tick 1: grows
    EXPECT_EQ(std::count(first.begin(), first.end(), fifth), 0);
    EXPECT_EQ(g_counter_reads.load() - reads, 1);

    semaphore.NextTick();
    HostSignal(semaphore, 1);
    // Slots 5..7 are fresh; after them the search wraps to slot 0, free now.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::count(first.begin(), first.end(), pool.Commit()), 0);
    }
    EXPECT_EQ(pool.Commit(), first[0]);
    EXPECT_EQ(pool.Commit(), first[1]);
}

// Lavapipe never runs out of descriptor sets; this stand-in for a driver that does refuses more than
// 64 sets per pool until the pool is reset.
std::map<VkDescriptorPool, u32> g_sets_in_pool;
PFN_vkAllocateDescriptorSets g_real_allocate_sets = nullptr;
PFN_vkResetDescriptorPool g_real_reset_pool = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL LimitedAllocateSets(VkDevice device, const VkDescriptorSetAllocateInfo* info,
                                                    VkDescriptorSet* sets) {
    u32& used = g_sets_in_pool[info->descriptorPool];
    if (used + info->descriptorSetCount > 64) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    used += info->descriptorSetCount;
    return g_real_allocate_sets(device, info, sets);
}
VKAPI_ATTR VkResult VKAPI_CALL CountingResetPool(VkDevice device, VkDescriptorPool pool, VkDescriptorPoolResetFlags flags) {
    g_sets_in_pool[pool] = 0;
    return g_real_reset_pool(device, pool, flags);
}

TEST_F(SchedulerTest, DescriptorPoolsAreRetiredAndReusedByTick) {
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    g_real_allocate_sets = std::exchange(dispatcher.vkAllocateDescriptorSets, LimitedAllocateSets);
    g_real_reset_pool = std::exchange(dispatcher.vkResetDescriptorPool, CountingResetPool);
    Vulkan::Semaphore semaphore{instance};
    const vk::DescriptorSetLayoutBinding binding{.binding = 0,
                                                 .descriptorType = vk::DescriptorType::eStorageBuffer,
                                                 .descriptorCount = 1,
                                                 .stageFlags = vk::ShaderStageFlagBits::eCompute};
    const vk::DescriptorSetLayout layout =
        Device().createDescriptorSetLayout({.bindingCount = 1, .pBindings = &binding}).value;
    static constexpr std::array<vk::DescriptorPoolSize, 1> sizes{
        vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}};
    {
        Vulkan::DescriptorHeap heap{instance, &semaphore, sizes, 64};
        std::set<vk::DescriptorSet> sets;
        for (int i = 0; i < 64; ++i) {
            sets.insert(heap.Commit(layout));
        }
        EXPECT_EQ(sets.size(), 64u);
        EXPECT_EQ(heap.PoolCount(), 1u);
        heap.Commit(layout); // out of sets, and the retired pool's tick is not done: a new pool
        EXPECT_EQ(heap.PoolCount(), 2u);
        semaphore.NextTick();
        HostSignal(semaphore, 1);
        semaphore.Refresh();
        for (int i = 0; i < 64; ++i) {
            heap.Commit(layout); // exhausts the second pool; the first is reset and reused
        }
        EXPECT_EQ(heap.PoolCount(), 2u);
        EXPECT_EQ(g_sets_in_pool.size(), 2u);
        // The owner finishes the GPU work of the retired pool's tick before the heap goes.
        semaphore.NextTick();
        HostSignal(semaphore, 2);
    }
    Device().destroyDescriptorSetLayout(layout);
    dispatcher.vkAllocateDescriptorSets = g_real_allocate_sets;
    dispatcher.vkResetDescriptorPool = g_real_reset_pool;
}

// Replaces one dispatcher entry for the rest of a death test's child process.
template <typename Pfn>
void Inject(Pfn& entry, Pfn replacement) {
    entry = replacement;
}

VKAPI_ATTR VkResult VKAPI_CALL LostSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return VK_ERROR_DEVICE_LOST;
}
VKAPI_ATTR VkResult VKAPI_CALL FailedSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL LostWait(VkDevice, const VkSemaphoreWaitInfo*, uint64_t) {
    return VK_ERROR_DEVICE_LOST;
}

void FlushWith(PFN_vkQueueSubmit submit) {
    dup2(STDERR_FILENO, STDOUT_FILENO); // the report goes to standard output
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance};
    Inject(VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit, submit);
    scheduler.Flush();
    std::exit(0);
}

void WaitThroughLostDevice() {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    Vulkan::Instance instance{-1, false};
    Vulkan::Semaphore semaphore{instance};
    Inject(VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores, LostWait);
    semaphore.Wait(1);
    std::exit(0);
}

TEST(SchedulerDeathTest, FailuresStopWithTheirReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FlushWith(LostSubmit), testing::ExitedWithCode(23),
                "GPU: device lost \\(submit\\)(.|\n)*Device lost during submit");
    EXPECT_EXIT(FlushWith(FailedSubmit), testing::ExitedWithCode(23),
                "Failed to submit: vk::Result=ErrorOutOfHostMemory");
    EXPECT_EXIT(WaitThroughLostDevice(), testing::ExitedWithCode(23),
                "GPU: device lost \\(waiting for a tick\\)(.|\n)*Failed to wait for tick 1: ErrorDeviceLost");
    const auto too_many_signals = [] {
        Vulkan::SubmitInfo info{};
        for (int i = 0; i < 5; ++i) {
            info.AddSignal(vk::Semaphore{}, 1);
        }
    };
    EXPECT_EXIT(too_many_signals(), testing::ExitedWithCode(23), "A submission signals at most 4 semaphores");
    const auto too_many_waits = [] {
        Vulkan::SubmitInfo info{};
        for (int i = 0; i < 5; ++i) {
            info.AddWait(vk::Semaphore{}, 1);
        }
    };
    EXPECT_EXIT(too_many_waits(), testing::ExitedWithCode(23), "A submission waits on at most 4 semaphores");
}

} // namespace vk_scheduler_test
