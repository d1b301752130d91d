// A 16 MiB body from nginx on loopback read with the web-API read (request, libSceHttp transfer,
// reads of 64 KiB into the game's buffer) against the HTTP client library's own Get of the same
// URL: MiB/s of each and their ratio, and the heap the web-API path holds at the end of the body,
// which must stay within the body plus 64 KiB.
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <httplib.h>

#include "bench_main.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/np/np_web_api/np_web_api_internal.h"
#include "gpu/kqnet/core/libraries/network/nginx_server.h"
#include "shim/core/kernel.h"

namespace np_web_api_read_bench {

using namespace Libraries::Np::NpWebApi;

namespace {

// 16 << 20 is 16,777,216 bytes, and the slack below is 65,536 bytes. Together they form the limit
// that the heap growth is checked against.
constexpr std::size_t kBody = std::size_t{16} << 20;
constexpr std::size_t kSlack = std::size_t{64} << 10;

double MiBPerSecond(std::size_t bytes, std::chrono::steady_clock::duration elapsed) {
    return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(elapsed).count();
}

} // namespace

KQ_BENCH_MAIN(np_web_api_read_bench) {
    // With the signal ignored, a write to a connection the other side has closed returns an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("KQ_ONLINE", "1", 1);
    KqTest::NginxServer nginx;
    nginx.AddFile("big.bin", std::string(kBody, 'b'));
    // Returns 0, so a host where nginx cannot start skips the measurement and does not count as a
    // failure.
    if (!nginx.Start()) {
        std::printf("nginx did not start; nothing measured\n");
        return 0;
    }
    const std::string url = nginx.Url("big.bin");
    const std::size_t path_at = url.find('/', url.find("://") + 3);
    ::setenv("KQ_PELONET_WEBAPI", url.substr(0, path_at).c_str(), 1);
    const std::string path = url.substr(path_at);

    Libraries::Kernel::SetCompiledSdkVersion(0x04000000);
    initializeLibrary();
    const int http = Libraries::Http::sceHttpInit(0, 0, 65536);
    const s32 lib = createLibraryContext(http, 0, nullptr, 0);
    const s32 user = createUserContext(lib, 9);
    // Allocated before the heap is first sampled, so this buffer does not count towards the
    // growth.
    std::vector<char> buffer(64 << 10);
    int failures = 0;

    const std::size_t heap_before = mallinfo2().uordblks;
    const auto guest_start = std::chrono::steady_clock::now();
    s64 request = 0;
    std::size_t total = 0;
    // The send is skipped when the create fails, so either error adds one failure.
    if (createRequest(user, "bench", path.c_str(), 0, nullptr, nullptr, &request, false) != 0 ||
        sendRequest(request, 0, nullptr, 0, 0, nullptr) != 0) {
        ++failures;
    }
    // Zero and negative results both end the loop; an error part-way shows up as a total that
    // differs from kBody.
    for (s32 n; (n = readDataInternal(request, buffer.data(), buffer.size())) > 0;) {
        total += static_cast<std::size_t>(n);
    }
    const auto guest = std::chrono::steady_clock::now() - guest_start;
    // Has to be sampled before deleteRequest, while the request still holds what it keeps of the
    // body.
    const std::size_t heap_held = mallinfo2().uordblks - heap_before;
    deleteRequest(request);
    terminateContext(lib);
    Libraries::Http::sceHttpTerm(http);
    failures += total == kBody ? 0 : 1;
    failures += heap_held <= kBody + kSlack ? 0 : 1;

    httplib::Client client(url.substr(0, path_at));
    const auto raw_start = std::chrono::steady_clock::now();
    const auto res = client.Get(path);
    const auto raw = std::chrono::steady_clock::now() - raw_start;
    failures += res && res->body.size() == kBody ? 0 : 1;

    // Both rates assume the full body, so they mean something only when the printed failure count
    // is 0.
    const double guest_rate = MiBPerSecond(kBody, guest);
    const double raw_rate = MiBPerSecond(kBody, raw);
    std::printf("web-API read: %.0f MiB/s, client library: %.0f MiB/s, ratio %.2f; heap held %zu KiB for a %zu KiB "
                "body (bound %zu KiB) (failures %d)\n",
                guest_rate, raw_rate, guest_rate / raw_rate, heap_held >> 10, kBody >> 10, (kBody + kSlack) >> 10,
                failures);
    return failures == 0 ? 0 : 1;
}

} // namespace np_web_api_read_bench
