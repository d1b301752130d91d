// GPU interrupts: the ids the emulated GPU raises and the registry of handlers that want them.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <queue>
#include <string_view>
#include <unordered_map>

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

/// Links interrupt ids to handlers. Persistent handlers run on every signal of their id; one-time
/// handlers run once each, the oldest first, at most one per signal. Every id's context exists
/// from construction, so no operation ever changes the map itself.
///
/// Handlers run on the signalling thread with their id's lock held: a handler must not register
/// on, unregister from or signal its own id. Ids above InterruptIdMax stop the process.
class IrqController {
public:
    IrqController();

    /// Adds a persistent handler under the owner key `uid`; a key already registered for this
    /// id stops the process ("The handler is already registered!"). Any thread.
    void Register(InterruptId irq, IrqHandler handler, void* uid);

    /// Appends a one-time handler. Any thread.
    void RegisterOnce(InterruptId irq, IrqHandler handler);

    /// Removes the persistent handler of `uid`; no effect when there is none. Any thread.
    void Unregister(InterruptId irq, void* uid);

    /// Runs every persistent handler of `irq`, then the oldest one-time handler if any, on the
    /// calling thread.
    void Signal(InterruptId irq);

private:
    struct IrqContext {
        std::unordered_map<void*, IrqHandler> persistent_handlers;
        std::queue<IrqHandler> one_time_subscribers;
        std::mutex m_lock;
    };

    IrqContext& Context(InterruptId irq, const char* failure);

    std::array<IrqContext, InterruptIdMax + 1> irq_contexts;
};

} // namespace Platform
