#include "core/platform/platform.h"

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

IrqController::IrqController() {
    for (auto& context : irq_contexts) {
        context.persistent_handlers.max_load_factor(1.0f);
    }
}

IrqController::IrqContext& IrqController::Context(InterruptId irq, const char* failure) {
    ASSERT_MSG(static_cast<u32>(irq) <= InterruptIdMax, "{}", failure);
    return irq_contexts[static_cast<u32>(irq)];
}

void IrqController::Register(InterruptId irq, IrqHandler handler, void* uid) {
    auto& ctx = Context(irq, "Invalid IRQ number");
    std::scoped_lock lock{ctx.m_lock};
    const bool inserted = ctx.persistent_handlers.emplace(uid, std::move(handler)).second;
    ASSERT_MSG(inserted, "The handler is already registered!");
}

void IrqController::RegisterOnce(InterruptId irq, IrqHandler handler) {
    auto& ctx = Context(irq, "Invalid IRQ number");
    std::scoped_lock lock{ctx.m_lock};
    ctx.one_time_subscribers.push(std::move(handler));
}

void IrqController::Unregister(InterruptId irq, void* uid) {
    auto& ctx = Context(irq, "Invalid IRQ number");
    std::scoped_lock lock{ctx.m_lock};
    ctx.persistent_handlers.erase(uid);
}

void IrqController::Signal(InterruptId irq) {
    auto& ctx = Context(irq, "Unexpected IRQ signaled");
    std::scoped_lock lock{ctx.m_lock};
    LOG_TRACE(Core, "IRQ signaled: {}", NameOf(irq));
    for (auto& [uid, handler] : ctx.persistent_handlers) {
        handler(irq);
    }
    if (!ctx.one_time_subscribers.empty()) {
        IrqHandler handler = std::move(ctx.one_time_subscribers.front());
        ctx.one_time_subscribers.pop();
        handler(irq);
    }
}

} // namespace Platform
