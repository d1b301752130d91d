// A second thread, "kq:TexBind", that runs one task per draw while the recording thread does its
// own share of the same draw: one fork (`Post`) and one join (`Join`) per task.
//
// Threads: `Post` and `Join` belong to the recording thread, which never posts again before it has
// joined. `JoinFromOutside` may be called on any thread (the runtime's image access hook calls it
// from whichever thread is about to touch an image) and waits for the task it finds active; on the
// helper itself, or with no task active, both joins return at once. The task runs on the helper.
//
// Ordering: the task and its context are stored before `posted` is incremented (an atomic
// read-modify-write); the helper stores `done` after the task returned, so a thread that saw
// `done` equal `posted` sees everything the task wrote. The helper sets `sleeping` (an exchange)
// before it blocks on `posted`, and `Post` wakes it only when it sees `sleeping`, so no post is
// lost.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

#include "common/types.h"

namespace Vulkan {

class BindHelper {
public:
    using Task = void (*)(void* context);

    /// How long the helper spins on `posted` after a task before it sleeps.
    static constexpr u32 SpinMicros = 100;

    /// Starts the thread when `wanted`; otherwise nothing runs and `running` stays false.
    explicit BindHelper(bool wanted);
    /// Stops the thread, even when it sleeps (an extra increment of `posted` wakes it), and joins it.
    ~BindHelper();
    BindHelper(const BindHelper&) = delete;
    BindHelper& operator=(const BindHelper&) = delete;

    /// Whether KQ_TEXTURE_HELPER asks for the helper (set, first character '1').
    static bool Wanted();

    /// Recording thread, with `running` and the previous task joined: hands `task` to the helper.
    void Post(Task task, void* context);
    /// Recording thread: waits until the posted task is done and ends its active span; the cycles
    /// waited are added to `wait_cycles`. Nothing on the helper itself or when no task is active.
    void Join();
    /// Any thread: waits until the task active at the call is done, its cycles not counted; the
    /// active span is left to `Join`.
    void JoinFromOutside();

    bool Active() const {
        return active.load(std::memory_order_acquire);
    }

    /// True on the helper thread only.
    static inline thread_local bool on_helper = false;

    bool running = false;
    /// Time-stamp counter cycles the joining thread waited for the helper.
    u64 wait_cycles = 0;
    /// Time-stamp counter cycles the helper spent in tasks.
    std::atomic<u64> task_cycles{0};
    Task task = nullptr;
    void* context = nullptr;

private:
    void Run(std::stop_token stop);
    /// Spins until `done` reaches `target`; the cycles spent.
    u64 WaitDone(u64 target) const;

    std::atomic<bool> active{false};

public:
    alignas(64) std::atomic<u64> posted{0};
    alignas(64) std::atomic<u64> done{0};
    alignas(64) std::atomic<bool> sleeping{false};

private:
    alignas(64) std::jthread thread;
};

} // namespace Vulkan
