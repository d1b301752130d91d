// A resumable task of the command processor: a coroutine that starts suspended, runs when the
// GPU thread resumes it, suspends itself at waits and is finished when it has run to its end.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

namespace AmdGpu {

class Task {
public:
    struct promise_type {
        Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        /// A standard exception stops the process ("Unhandled exception: {}"); others propagate.
        void unhandled_exception();
    };

    Task() = default;
    explicit Task(std::coroutine_handle<promise_type> handle_) : handle{handle_} {}
    Task(Task&& other) noexcept : handle{std::exchange(other.handle, {})} {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            Destroy();
            handle = std::exchange(other.handle, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { Destroy(); }

    explicit operator bool() const { return static_cast<bool>(handle); }
    bool Done() const { return handle.done(); }
    void Resume() { handle.resume(); }
    void Destroy() {
        if (handle) {
            handle.destroy();
            handle = {};
        }
    }

private:
    std::coroutine_handle<promise_type> handle;
};

/// One step of a nested task, awaited by its parent: resumes it and suspends the parent unless
/// it finished. `while (!co_await StepTask{nested}) {}` runs it to its end, resuming it first on
/// every later resume of the parent.
struct StepTask {
    Task& task;
    bool await_ready() {
        task.Resume();
        return task.Done();
    }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    bool await_resume() const { return task.Done(); }
};

} // namespace AmdGpu
