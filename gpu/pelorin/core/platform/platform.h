// GPU interrupts: the ids the emulated GPU raises and the registry of handlers that want them.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string_view>
#include <vector>

#include "common/singleton.h"
#include "common/types.h"

namespace Platform {

enum class InterruptId : u32 {
    Compute0RelMem = 0,
    Compute1RelMem = 1,
    Compute2RelMem = 2,
    Compute3RelMem = 3,
    Compute4RelMem = 4,
    Compute5RelMem = 5,
    Compute6RelMem = 6,
    GfxFlip = 8,
    GpuIdle = 9,
    GfxEop = 64,
};
inline constexpr u32 InterruptIdMax = 64;

std::string_view NameOf(InterruptId irq);

using IrqHandler = std::function<void(InterruptId)>;

/// Links interrupt ids to handlers. Persistent handlers run on every signal of their id, in the
/// order they were registered; one-time handlers run once each, the oldest first, at most one per
/// signal. Every id's context exists from construction, so no operation ever changes the map.
///
/// Handlers run on the signalling thread after the id's lock is released, so a handler may
/// register, unregister or signal on its own id. Signals of one id from two threads may run its
/// handlers at the same time. Ids above InterruptIdMax stop the process.
class IrqController {
public:
    IrqController();

    /// Adds a persistent handler under the owner key `uid`; a key already registered for this
    /// id stops the process ("The handler is already registered!"). Any thread.
    void Register(InterruptId irq, IrqHandler handler, void* uid);

    /// Adds a persistent handler unless `uid` has one for this id already; false then, and the
    /// handler in place stays. Any thread.
    bool TryRegister(InterruptId irq, IrqHandler handler, void* uid);

    /// Appends a one-time handler. Any thread.
    void RegisterOnce(InterruptId irq, IrqHandler handler);

    /// Removes the persistent handler of `uid`; no effect when there is none. Any thread. When it
    /// returns no signal still runs the handler, so its owner may go away; called from a handler
    /// of the same id, the calling thread's own signal (and that of another thread doing the same)
    /// may still be under way.
    void Unregister(InterruptId irq, void* uid);

    /// Runs every persistent handler of `irq`, then the oldest one-time handler if any, on the
    /// calling thread.
    void Signal(InterruptId irq);

private:
    struct Persistent {
        void* uid;
        IrqHandler handler;
    };
    using HandlerList = std::vector<Persistent>;

    struct IrqContext {
        // Replaced whole on every change, so a signal runs the list it took without the lock.
        std::shared_ptr<const HandlerList> persistent_handlers = std::make_shared<const HandlerList>();
        std::queue<IrqHandler> one_time_subscribers;
        u32 running = 0; // signals running handlers outside the lock
        u32 parked = 0;  // of those, runs whose thread waits in Unregister
        std::condition_variable idle;
        std::mutex m_lock;
    };

    IrqContext& Context(InterruptId irq, const char* failure);

    std::array<IrqContext, InterruptIdMax + 1> irq_contexts;
};

} // namespace Platform
