// What the services and the trophies share: the one identifier counter of the services' libraries.
#pragma once

#include <atomic>
#include <cstdint>

// Behind every identifier the services and the trophies invent (pools, epolls, resolvers,
// callbacks, requests, voice ports, mouse handles, trophy contexts and handles); starts at 1.
inline std::atomic<uint32_t> services_next_id{1};

// The next identifier of the counter.
inline uint32_t services_new_id() {
    return services_next_id.fetch_add(1, std::memory_order_relaxed);
}
