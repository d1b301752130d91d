// The permanent-redirect cache under concurrent workers, flushes and context ends (run again under
// the thread sanitizer): every access goes through the library lock, and a worker that outlives its
// context leaves nothing behind.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/network/http_redirect.h"
#include "core/libraries/network/http_state.h"

namespace Libraries::Http {
namespace http_redirect_cache_test {

TEST(HttpRedirectCache, WorkersFlushesAndContextEndsInterleaveSafely) {
    HttpState& state = GetHttpState();
    const int keep = sceHttpInit(0, 0, 4096); // keeps the library up while others come and go
    const int ctx = sceHttpInit(0, 0, 4096);
    ASSERT_GT(ctx, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> hits{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; !stop.load() && i < 2000; ++i) {
                const std::string key = Make301CacheKey("http", "h", 80, "/p" + std::to_string((w * 7 + i) % 16));
                StoreCached301(state, ctx, key, {"https", "t", 443, "/" + std::to_string(i)});
                hits += LookupCached301(state, ctx, key).has_value() ? 1 : 0;
            }
        });
    }
    std::thread flusher([&] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(sceHttpRedirectCacheFlush(ctx), 0);
        }
    });
    flusher.join();
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_GT(hits.load(), 0);

    // A worker storing after its context ended leaves no entry.
    EXPECT_EQ(sceHttpTerm(ctx), 0);
    std::thread late([&] { StoreCached301(state, ctx, "http://h:80/x", {"http", "h", 80, "/y"}); });
    late.join();
    EXPECT_FALSE(LookupCached301(state, ctx, "http://h:80/x").has_value());
    {
        std::scoped_lock lock{state.m_mutex};
        EXPECT_EQ(state.redirect_cache_301.count(ctx), 0u);
    }
    EXPECT_EQ(sceHttpTerm(keep), 0);
}

} // namespace http_redirect_cache_test
} // namespace Libraries::Http
