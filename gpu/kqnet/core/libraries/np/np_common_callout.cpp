#include <algorithm>
#include <atomic>

#include "core/libraries/np/np_common.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpCommon {

namespace {

const void* P(const void* pointer) {
    return pointer;
}

// `active` is the game's word and is read without the context's lock; atomic access keeps a
// start on one thread and an init on another from tearing it.
s32 Active(OrbisNpCalloutContext* ctx) {
    return std::atomic_ref<s32>{ctx->active}.load(std::memory_order_acquire);
}

void SetActive(OrbisNpCalloutContext* ctx, s32 value) {
    std::atomic_ref<s32>{ctx->active}.store(value, std::memory_order_release);
}

bool Scheduled(const OrbisNpCalloutContext* ctx, const OrbisNpCalloutEntry* entry) {
    for (const OrbisNpCalloutEntry* e = ctx->head; e != nullptr; e = e->next) {
        if (e == entry) {
            return true;
        }
    }
    return false;
}

s32 Start(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* entry, s64 delay_usec, OrbisNpCalloutHandler handler,
          u64 arg) {
    if (ctx == nullptr || entry == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (Active(ctx) == 0) {
        return kNpErrorCalloutNotInitialized;
    }
    s64 now = 0;
    sceNpGetSystemClockUsec(&now);
    // Wraps as the console's unsigned sum would.
    const s64 deadline = static_cast<s64>(static_cast<u64>(now) + static_cast<u64>(delay_usec));
    sceNpMutexLock(&ctx->mutex);
    if (Scheduled(ctx, entry)) {
        sceNpMutexUnlock(&ctx->mutex);
        return kNpErrorCalloutAlreadyScheduled;
    }
    entry->next = nullptr;
    entry->handler = handler;
    entry->arg = arg;
    entry->deadline_usec = deadline;
    // Before the first entry due no earlier: equal deadlines run newest first.
    OrbisNpCalloutEntry** link = &ctx->head;
    while (*link != nullptr && (*link)->deadline_usec < deadline) {
        link = &(*link)->next;
    }
    entry->next = *link;
    *link = entry;
    sceNpCondSignal(&ctx->cond);
    sceNpMutexUnlock(&ctx->mutex);
    return 0;
}

} // namespace

s32 sceNpCalloutInitCtx(OrbisNpCalloutContext* ctx, const char* name, u64 stack_size, s32 priority,
                        u64 affinity_mask) {
    LOG_DEBUG(Lib_NpCommon, "ctx={:p} name={:p} stack={:#x} priority={} affinity={:#x}", P(ctx), P(name), stack_size,
              priority, affinity_mask);
    if (ctx == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (Active(ctx) > 0) {
        return kNpErrorCalloutAlreadyInitialized;
    }
    ctx->stop_requested = 0;
    ctx->head = nullptr;
    if (const s32 result = sceNpMutexInit(&ctx->mutex, name, 1); result < 0) {
        return result;
    }
    if (const s32 result = sceNpCondInit(&ctx->cond, name, 0); result < 0) {
        sceNpMutexDestroy(&ctx->mutex);
        return result;
    }
    if (const s32 result = sceNpCreateThread(&ctx->thread, &NpCalloutThreadMain, ctx, priority, stack_size,
                                             affinity_mask, name);
        result < 0) {
        sceNpCondDestroy(&ctx->cond);
        sceNpMutexDestroy(&ctx->mutex);
        return result;
    }
    SetActive(ctx, 1);
    return 0;
}

s32 sceNpCalloutStartOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* entry, u64 delay_usec,
                           OrbisNpCalloutHandler handler, u64 arg) {
    LOG_DEBUG(Lib_NpCommon, "ctx={:p} callout={:p} delay={:#x} handler={:p} arg={:#x}", P(ctx), P(entry), delay_usec,
              reinterpret_cast<const void*>(handler), arg);
    return Start(ctx, entry, static_cast<s64>(delay_usec & 0xFFFFFFFFu), handler, arg);
}

s32 sceNpCalloutStartOnCtx64(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* entry, s64 delay_usec,
                             OrbisNpCalloutHandler handler, u64 arg) {
    LOG_DEBUG(Lib_NpCommon, "ctx={:p} callout={:p} delay={} handler={:p} arg={:#x}", P(ctx), P(entry), delay_usec,
              reinterpret_cast<const void*>(handler), arg);
    return Start(ctx, entry, delay_usec, handler, arg);
}

s32 sceNpCalloutStopOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* entry, u32* removed) {
    LOG_DEBUG(Lib_NpCommon, "ctx={:p} callout={:p} removed={:p}", P(ctx), P(entry), P(removed));
    if (ctx == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (Active(ctx) == 0) {
        return kNpErrorCalloutNotInitialized;
    }
    sceNpMutexLock(&ctx->mutex);
    u32 found = 0;
    for (OrbisNpCalloutEntry** link = &ctx->head; *link != nullptr; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            found = 1;
            break;
        }
    }
    if (removed != nullptr) {
        *removed = found;
    }
    sceNpMutexUnlock(&ctx->mutex);
    return 0;
}

void sceNpCalloutTermCtx(OrbisNpCalloutContext* ctx) {
    LOG_DEBUG(Lib_NpCommon, "ctx={:p}", P(ctx));
    if (ctx == nullptr || Active(ctx) == 0) {
        return;
    }
    sceNpMutexLock(&ctx->mutex);
    ctx->stop_requested = 1;
    sceNpCondSignal(&ctx->cond);
    sceNpMutexUnlock(&ctx->mutex);
    sceNpJoinThread(ctx->thread, nullptr);
    sceNpCondDestroy(&ctx->cond);
    sceNpMutexDestroy(&ctx->mutex);
    SetActive(ctx, 0);
}

void* NpCalloutThreadMain(void* argument) {
    auto* ctx = static_cast<OrbisNpCalloutContext*>(argument);
    sceNpMutexLock(&ctx->mutex);
    for (;;) {
        s64 now = 0;
        sceNpGetSystemClockUsec(&now);
        OrbisNpCalloutEntry* first = ctx->head;
        if (first == nullptr) {
            if (ctx->stop_requested > 0) {
                break;
            }
            sceNpCondTimedwait(&ctx->cond, &ctx->mutex, 0);
            if (ctx->stop_requested > 0) {
                break;
            }
            continue;
        }
        if (static_cast<u64>(first->deadline_usec) <= static_cast<u64>(now)) {
            // A due entry runs even after termination was asked for.
            ctx->head = first->next;
            const OrbisNpCalloutHandler handler = first->handler;
            const u64 arg = first->arg;
            sceNpMutexUnlock(&ctx->mutex);
            if (handler != nullptr) {
                handler(arg);
            }
            sceNpMutexLock(&ctx->mutex);
            continue;
        }
        if (ctx->stop_requested > 0) {
            break;
        }
        const u64 wait = std::min<u64>(static_cast<u64>(first->deadline_usec) - static_cast<u64>(now), 0xFFFFFFFFu);
        sceNpCondTimedwait(&ctx->cond, &ctx->mutex, static_cast<u32>(wait));
        if (ctx->stop_requested > 0) {
            break;
        }
    }
    sceNpMutexUnlock(&ctx->mutex);
    return nullptr;
}

} // namespace Libraries::Np::NpCommon
