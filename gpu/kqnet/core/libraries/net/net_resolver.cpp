#include "core/libraries/net/net_resolver.h"

#include <mutex>
#include <utility>

namespace Libraries::Net {

namespace {

std::mutex g_online_mutex;
std::function<bool()> g_is_online;

} // namespace

void SetResolverOnlineCheck(std::function<bool()> is_online) {
    std::lock_guard lock(g_online_mutex);
    g_is_online = std::move(is_online);
}

bool ResolverHostIsOnline() {
    std::function<bool()> check;
    {
        std::lock_guard lock(g_online_mutex);
        check = g_is_online;
    }
    return !check || check();
}

} // namespace Libraries::Net
