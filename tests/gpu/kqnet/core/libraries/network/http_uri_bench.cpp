// ns per URL for sceHttpUriParse (size query and writing call) against a memchr scan of the same
// bytes: a sanity ratio for the parser's per-byte cost.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_main.h"
#include "core/libraries/network/http_uri.h"

namespace http_uri_bench {

using namespace Libraries::Http;

KQ_BENCH_MAIN(http_uri_bench) {
    constexpr int kUrls = 1000000;
    std::vector<std::string> urls;
    // Each shape takes exactly three integers, so one snprintf call with the same arguments serves
    // all of them.
    const char* shapes[] = {"https://user:pw@api%d.example.test:8443/v1/items/%d/../detail?id=%d&x=y#frag",
                            "http://cdn.example.test/assets/%d/%d/texture_%d.bin", "/relative/%d/%d?q=%d"};
    for (int i = 0; i < 1024; ++i) {
        char buffer[256];
        std::snprintf(buffer, sizeof(buffer), shapes[i % 3], i, i * 7, i * 13);
        urls.emplace_back(buffer);
    }
    std::vector<char> pool(4096);
    OrbisHttpUriElement element{};
    // Collects a value from every round and is printed at the end, so the compiler cannot drop the
    // loops as unused work.
    std::uint64_t sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kUrls; ++i) {
        // The mask wraps the index over the 1024 URLs, which works because 1024 is a power of two;
        // round 1024 starts again at URL 0.
        const std::string& url = urls[i & 1023];
        std::uint64_t size = 0;
        sceHttpUriParse(nullptr, url.c_str(), nullptr, &size, 0);
        // The pool is reused and far larger than these URLs need, so no allocation is timed.
        // parse_ns covers this call and the size query together.
        sceHttpUriParse(&element, url.c_str(), pool.data(), nullptr, pool.size());
        sink += size + element.port;
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kUrls; ++i) {
        const std::string& url = urls[i & 1023];
        // The length includes the terminator, so the search always finds a zero byte and end is
        // not null.
        const void* end = std::memchr(url.data(), 0, url.size() + 1);
        const void* q = std::memchr(url.data(), '?', url.size());
        sink += static_cast<const char*>(end) - url.data() + (q != nullptr);
    }
    const auto t2 = std::chrono::steady_clock::now();
    const double parse_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / kUrls;
    const double scan_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / kUrls;
    std::printf("sceHttpUriParse: %.1f ns/URL; memchr scan: %.1f ns/URL; ratio %.1f (sink %llu)\n", parse_ns,
                scan_ns, parse_ns / scan_ns, static_cast<unsigned long long>(sink));
    return 0;
}

} // namespace http_uri_bench
