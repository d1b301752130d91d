// The guest resolver's view of whether the host is online. Lookups ask `ResolverHostIsOnline`
// before they go to the host's resolver; until a predicate is set every lookup treats the host as
// online. Any thread; the predicate is copied under a leaf mutex and called outside it.
#pragma once

#include <functional>

namespace Libraries::Net {

// Replaces the predicate; an empty one means online.
void SetResolverOnlineCheck(std::function<bool()> is_online);
bool ResolverHostIsOnline();

} // namespace Libraries::Net
