/*
 * Publishes one process-wide registry of fault handlers through an atomic pointer and offers each
 * access violation to its handlers in priority order until one reports a repair.
 */
#include "shim/core/signal_dispatch.h"

#include "shim/kqgpu.h"

namespace {
std::atomic<Core::SignalDispatch*> g_dispatch{nullptr};
}

namespace Common {

Core::SignalDispatch* Singleton<Core::SignalDispatch>::Instance() {
    Core::SignalDispatch* existing = g_dispatch.load(std::memory_order_acquire);
    if (existing) {
        return existing;
    }
    auto* created = new Core::SignalDispatch();
    if (g_dispatch.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
        return created;
    }
    // Another thread published first: the failed exchange left its pointer in `existing`, so this
    // unshared copy can go.
    delete created;
    return existing;
}

} // namespace Common

namespace Core {

SignalDispatch* SignalDispatch::Peek() {
    return g_dispatch.load(std::memory_order_acquire);
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    for (const auto& entry : access_violation_handlers.Snapshot()) {
        if (entry.handler(context, fault_address)) {
            return true;
        }
    }
    return false;
}

} // namespace Core
