/*
 * Keeps one process-wide hook record, copied whole under a mutex so no reader sees a half-replaced
 * set.
 */
#include "core/libraries/net/net_system_hooks.h"

#include <mutex>
#include <utility>

#include "core/libraries/net/net_resolver.h"

namespace Libraries::Net {

namespace {

std::mutex g_hooks_mutex;
SystemHooks g_hooks;

} // namespace

SystemHooks GetSystemHooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

void SetSystemHooks(SystemHooks hooks) {
    // Must precede the move below, which leaves `hooks.is_online` unspecified.
    SetResolverOnlineCheck(hooks.is_online);
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(hooks);
}

} // namespace Libraries::Net
