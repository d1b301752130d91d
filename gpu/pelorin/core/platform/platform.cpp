/*
 * Delivers GPU interrupts to the handlers registered for each interrupt id. Each id has its own
 * context with a lock, a list of persistent handlers and a queue of one-time handlers. Registering
 * replaces the list or extends the queue; a signal takes both under the lock, releases it and then
 * runs the handlers. Signals in progress are counted, so that removing a handler can wait until
 * none of them still uses it.
 */
#include "core/platform/platform.h"

#include <algorithm>

#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Platform {

std::string_view NameOf(InterruptId irq) {
    switch (irq) {
    case InterruptId::Compute0RelMem:
        return "Compute0RelMem";
    case InterruptId::Compute1RelMem:
        return "Compute1RelMem";
    case InterruptId::Compute2RelMem:
        return "Compute2RelMem";
    case InterruptId::Compute3RelMem:
        return "Compute3RelMem";
    case InterruptId::Compute4RelMem:
        return "Compute4RelMem";
    case InterruptId::Compute5RelMem:
        return "Compute5RelMem";
    case InterruptId::Compute6RelMem:
        return "Compute6RelMem";
    case InterruptId::GfxFlip:
        return "GfxFlip";
    case InterruptId::GpuIdle:
        return "GpuIdle";
    case InterruptId::GfxEop:
        return "GfxEop";
    }
    return "Unknown";
}

namespace {
// How many signals of each id this thread is running handlers for (a handler may signal again).
thread_local std::array<u32, InterruptIdMax + 1> signals_on_this_thread{};
} // namespace

IrqController::IrqController() = default;

// Only the upper bound is checked: 64 is the last valid number, and a number without an
// enumerator, such as 7, still has a context of its own.
IrqController::IrqContext& IrqController::Context(InterruptId irq, const char* failure) {
    ASSERT_MSG(static_cast<u32>(irq) <= InterruptIdMax, "{}", failure);
    return irq_contexts[static_cast<u32>(irq)];
}

void IrqController::Register(InterruptId irq, IrqHandler handler, void* uid) {
    ASSERT_MSG(TryRegister(irq, std::move(handler), uid), "The handler is already registered!");
}

bool IrqController::TryRegister(InterruptId irq, IrqHandler handler, void* uid) {
    auto& ctx = Context(irq, "Invalid IRQ number");
    std::scoped_lock lock{ctx.m_lock};
    const auto& current = *ctx.persistent_handlers;
    if (std::any_of(current.begin(), current.end(), [uid](const Persistent& p) { return p.uid == uid; })) {
        return false;
    }
    auto next = std::make_shared<HandlerList>(current);
    next->push_back({uid, std::move(handler)});
    ctx.persistent_handlers = std::move(next);
    return true;
}

void IrqController::RegisterOnce(InterruptId irq, IrqHandler handler) {
    auto& ctx = Context(irq, "Invalid IRQ number");
    std::scoped_lock lock{ctx.m_lock};
    ctx.one_time_subscribers.push(std::move(handler));
}

void IrqController::Unregister(InterruptId irq, void* uid) {
    auto& ctx = Context(irq, "Invalid IRQ number");
    std::unique_lock lock{ctx.m_lock};
    const auto& current = *ctx.persistent_handlers;
    if (std::none_of(current.begin(), current.end(), [uid](const Persistent& p) { return p.uid == uid; })) {
        return;
    }
    auto next = std::make_shared<HandlerList>();
    for (const auto& p : current) {
        if (p.uid != uid) {
            next->push_back(p);
        }
    }
    ctx.persistent_handlers = std::move(next);
    // Signals that took the old list may still call the handler: wait for them, except for the
    // runs of threads that wait here from inside a handler themselves (this one's included), which
    // would otherwise wait for each other.
    const u32 own = signals_on_this_thread[static_cast<u32>(irq)];
    // A handler that unregisters inside a nested signal of the same id has own = 2 and running =
    // 2, so parking both lets the wait end at once. Outside a handler own is 0, and the wait lasts
    // until the other signals are done or parked.
    ctx.parked += own;
    ctx.idle.notify_all();
    ctx.idle.wait(lock, [&] { return ctx.running == ctx.parked; });
    ctx.parked -= own;
}

void IrqController::Signal(InterruptId irq) {
    auto& ctx = Context(irq, "Unexpected IRQ signaled");
    std::shared_ptr<const HandlerList> handlers;
    IrqHandler once;
    {
        std::scoped_lock lock{ctx.m_lock};
        LOG_TRACE(Core, "IRQ signaled: {}", NameOf(irq));
        handlers = ctx.persistent_handlers;
        // Taken off the queue before it runs, so a nested signal gets the next one-time handler
        // and not this one again.
        if (!ctx.one_time_subscribers.empty()) {
            once = std::move(ctx.one_time_subscribers.front());
            ctx.one_time_subscribers.pop();
        }
        // Counted under the same lock that took the list: Unregister either sees this signal and
        // waits, or has already replaced the list.
        ++ctx.running;
    }
    u32& on_this_thread = signals_on_this_thread[static_cast<u32>(irq)];
    ++on_this_thread;
    struct Done {
        IrqContext& ctx;
        u32& on_this_thread;
        // Also runs when a handler throws; a count left too high would keep later Unregister calls
        // waiting forever.
        ~Done() {
            --on_this_thread;
            std::scoped_lock lock{ctx.m_lock};
            --ctx.running;
            ctx.idle.notify_all();
        }
    } done{ctx, on_this_thread};
    for (const auto& p : *handlers) {
        p.handler(irq);
    }
    if (once) {
        once(irq);
    }
}

} // namespace Platform
