// A stoppable host thread that may call game code: it attaches itself to the guest thread model
// as "kq:hle" before it runs its work. The video player's controller, demultiplexer and decoders
// run on these.
//
// One owner drives a wrapper (Run, RequestStop, Join, the destructor); the running thread itself
// may call Join on its own wrapper, which then detaches it instead of deadlocking. Another thread
// may Join a wrapper only when the owner does not touch it meanwhile (the player's demultiplexer
// joins the decoders before the owner joins it).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace Libraries::Kernel {

class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// Starts `work` on a new host thread, attached as "kq:hle", with that thread's stop token. A
    /// thread still attached to this wrapper is first asked to stop and joined.
    void Run(std::function<void(std::stop_token)> work);
    /// Asks the thread to stop; its work sees the stop token change.
    void RequestStop();
    /// Waits for the thread to end. Nothing when none is attached; the thread itself detaches. A
    /// join the host refuses is reported, then the thread is given 5 s to finish and detached.
    void Join();
    /// A thread is attached (running, or ended but not joined).
    bool Joinable() const;

private:
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

} // namespace Libraries::Kernel
