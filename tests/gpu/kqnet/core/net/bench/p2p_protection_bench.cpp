// ProtectPayload and UnprotectPayload (encrypted and signed) on 1 KiB bodies against what
// `openssl speed` measures for AES-128-CFB and HMAC-SHA1 on 1 KiB buffers on the same machine. The
// reference for one protected body is one cipher pass plus one HMAC pass: 1 / (1/aes + 1/hmac).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_main.h"
#include "core/net/p2p_protection.h"

namespace p2p_protection_bench {

using namespace Core::Net::P2P;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBody = 1024;
constexpr double kSeconds = 1.0;

// Bytes per second from `openssl speed -mr` ("+F:<n>:<name>:<rate for 1024 bytes>"), 0 on failure.
double OpensslSpeed(const std::string& selection) {
    const std::string cmd = "openssl speed -mr -elapsed -seconds 1 -bytes 1024 " + selection + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return 0;
    }
    double rate = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        if (std::strncmp(line, "+F:", 3) == 0) {
            const char* last = std::strrchr(line, ':');
            rate = last != nullptr ? std::strtod(last + 1, nullptr) : 0;
        }
    }
    ::pclose(p);
    return rate;
}

template <typename Op>
double Rate(Op op) {
    std::uint64_t bytes = 0;
    const auto t0 = Clock::now();
    double elapsed = 0;
    while (elapsed < kSeconds) {
        for (int i = 0; i < 256; ++i) {
            if (!op()) {
                return 0;
            }
            bytes += kBody;
        }
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return static_cast<double>(bytes) / elapsed;
}

} // namespace

KQ_BENCH_MAIN(p2p_protection_bench) {
    P2PKey key;
    for (std::size_t i = 0; i < key.value.size(); ++i) {
        key.value[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    std::vector<std::uint8_t> payload(kBody, 0x42);
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> opened;
    ProtectPayload(payload, true, true, key, body);

    const double protect = Rate([&] { return ProtectPayload(payload, true, true, key, body); });
    const double unprotect = Rate([&] { return UnprotectPayload(body, true, true, key, opened); });
    const double aes = OpensslSpeed("-evp aes-128-cfb");
    const double hmac = OpensslSpeed("-hmac sha1");
    const double reference = aes > 0 && hmac > 0 ? 1.0 / (1.0 / aes + 1.0 / hmac) : 0;

    std::printf("openssl speed 1 KiB: AES-128-CFB %.1f MB/s, HMAC-SHA1 %.1f MB/s, one pass of each %.1f MB/s\n",
                aes / 1e6, hmac / 1e6, reference / 1e6);
    for (const auto& [name, rate] : {std::pair{"ProtectPayload", protect}, std::pair{"UnprotectPayload", unprotect}}) {
        std::printf("%-17s 1 KiB encrypted+signed: %.1f MB/s, ratio to openssl %.2f\n", name, rate / 1e6,
                    reference > 0 ? rate / reference : 0.0);
    }
    return protect > 0 && unprotect > 0 && reference > 0 ? 0 : 1;
}

} // namespace p2p_protection_bench
