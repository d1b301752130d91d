// GPU events: end-of-pipe and compute interrupts delivered to the game's kernel event queues.
#include "common/singleton.h"
#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform/platform.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Libraries::GnmDriver {

namespace {

using Kernel::OrbisKernelEvent;

/// The interrupts a GNM event stands for: the compute pipes' release-memory interrupts and the
/// graphics end of pipe.
bool IsGnmEvent(u32 id) {
    return id <= static_cast<u32>(Platform::InterruptId::Compute6RelMem) ||
           id == static_cast<u32>(Platform::InterruptId::GfxEop);
}

/// Handlers are keyed by the queue's handle, which the kernel never hands out twice: a handler
/// finds its queue again by the handle when the interrupt comes, so a deleted queue is never
/// reached, and a game that adds the same event again keeps its one handler.
void* OwnerKey(s64 eq) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(eq));
}

/// The queue of `eq` for an event of number `id`; null with `error` set when either is bad.
/// Checked before the queue is touched.
std::shared_ptr<Kernel::EqueueInternal> QueueFor(s64 eq, u64 id, s32& error) {
    auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        error = ORBIS_KERNEL_ERROR_EBADF;
        return nullptr;
    }
    if (id > Platform::InterruptIdMax) {
        LOG_ERROR(Lib_GnmDriver, "Event number {} is not a GPU interrupt", id);
        error = ORBIS_KERNEL_ERROR_EINVAL;
        return nullptr;
    }
    return queue;
}

} // namespace

s32 sceGnmAddEqEvent(s64 eq, u64 id, void* udata) {
    LOG_TRACE(Lib_GnmDriver, "called");
    s32 error = ORBIS_OK;
    const auto queue = QueueFor(eq, id, error);
    if (!queue) {
        return error;
    }
    Kernel::EqueueEvent event;
    event.event.ident = id;
    event.event.filter = OrbisKernelEvent::GraphicsCore;
    event.event.flags = OrbisKernelEvent::Add;
    event.event.fflags = 0;
    event.event.data = id;
    event.event.udata = udata;
    queue->AddEvent(event);

    const auto irq = static_cast<Platform::InterruptId>(id);
    auto handler = [eq, id](Platform::InterruptId raised) {
        ASSERT_MSG(static_cast<u64>(raised) == id, "An unexpected IRQ occured");
        if (!IsGnmEvent(static_cast<u32>(raised))) {
            return;
        }
        if (const auto target = Kernel::GetEqueue(eq)) {
            target->TriggerEvent(id, OrbisKernelEvent::GraphicsCore, reinterpret_cast<void*>(id));
        }
    };
    Common::Singleton<Platform::IrqController>::Instance()->TryRegister(irq, std::move(handler), OwnerKey(eq));
    return ORBIS_OK;
}

s32 sceGnmDeleteEqEvent(s64 eq, u64 id) {
    LOG_TRACE(Lib_GnmDriver, "called");
    s32 error = ORBIS_OK;
    const auto queue = QueueFor(eq, id, error);
    if (!queue) {
        return error;
    }
    queue->RemoveEvent(id, OrbisKernelEvent::GraphicsCore);
    Common::Singleton<Platform::IrqController>::Instance()->Unregister(static_cast<Platform::InterruptId>(id),
                                                                        OwnerKey(eq));
    return ORBIS_OK;
}

int sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return static_cast<int>(ev->data);
}

} // namespace Libraries::GnmDriver
