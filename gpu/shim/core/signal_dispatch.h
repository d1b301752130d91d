// The GPU library's fault handlers. The runtime's fault path offers every access violation to
// them (`kqgpu_handle_fault`) before it decides anything else; the first handler, in priority
// order (lowest first), that repairs the fault ends the search.
//
// Handlers run inside the SIGSEGV handler of the faulting thread, which may be a game thread or a
// GPU-library thread, with whatever locks that thread holds. Lock order: a handler may take the
// GPU library's cache locks and, after them, the memory manager's lock (read side, through the
// memory services); so no GPU-library thread may touch a guest page the GPU library protects, and
// none may fault on one, while it holds a cache lock: GPU-library threads read and write guest
// memory through the backing (Core::MemoryManager), never through the guest's own pages.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "common/singleton.h"
#include "common/types.h"

namespace Core {

/// Repairs an access violation at `fault_address` (a ucontext_t* context); true when repaired.
/// Must be async-signal-safe apart from the locks the handler's own subsystem orders as above.
using AccessViolationHandler = bool (*)(void* context, void* fault_address);
/// Repairs an illegal instruction; true when repaired. Kept for the GPU library's registrations;
/// the fault path does not consult these.
using IllegalInstructionHandler = bool (*)(void* context);

template <typename Handler>
class HandlerSet {
public:
    struct Entry {
        Handler handler;
        u32 priority;
    };

    /// Adds the handler in priority order; false (not added) when the priority is taken.
    bool Add(Handler handler, u32 priority) {
        std::scoped_lock lock{write_mutex};
        const std::vector<Entry>& now = *current.load(std::memory_order_acquire);
        auto* next = new std::vector<Entry>(now);
        auto it = next->begin();
        while (it != next->end() && it->priority < priority) {
            ++it;
        }
        if (it != next->end() && it->priority == priority) {
            delete next;
            return false;
        }
        next->insert(it, Entry{handler, priority});
        // A fault on another thread may still walk the previous snapshot: it is never freed
        // (registrations are a handful per process).
        current.store(next, std::memory_order_release);
        return true;
    }

    /// The handlers in order. Lock-free: usable inside a signal handler.
    const std::vector<Entry>& Snapshot() const {
        return *current.load(std::memory_order_acquire);
    }

private:
    std::mutex write_mutex;
    std::atomic<const std::vector<Entry>*> current{new std::vector<Entry>()};
};

class SignalDispatch {
public:
    /// The registry if it was created, else null; never creates it. Async-signal-safe.
    static SignalDispatch* Peek();

    bool RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
        return access_violation_handlers.Add(handler, priority);
    }
    bool RegisterIllegalInstructionHandler(IllegalInstructionHandler handler, u32 priority) {
        return illegal_instruction_handlers.Add(handler, priority);
    }

    /// Offers the fault to each access-violation handler in order; true at the first that
    /// repaired it.
    bool DispatchAccessViolation(void* context, void* fault_address) const;

    HandlerSet<AccessViolationHandler> access_violation_handlers;
    HandlerSet<IllegalInstructionHandler> illegal_instruction_handlers;
};

} // namespace Core

namespace Common {

/// The registry is created on first use and published with an atomic store, so the fault path
/// can look for it without ever constructing anything inside a signal handler.
template <>
class Singleton<Core::SignalDispatch> {
public:
    static Core::SignalDispatch* Instance();
};

} // namespace Common
