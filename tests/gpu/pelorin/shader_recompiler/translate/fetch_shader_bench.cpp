// A fetch-subroutine lookup served by the per-thread cache, against a memcmp of the subroutine's
// bytes (the least a hit must do) and against a fresh parse (the cache switched off), with the
// heap allocations of a hit (aim: 0).
#include <cstdio>
#include <cstring>
#include <vector>

#include "../../video_core/amdgpu/fake_guest_memory.h"
#include "allocation_counter.h"
#include "bench_main.h"
#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "../bench_timing.h"

namespace fetch_shader_bench {

using Shader::Bench::g_sink;
using Shader::Bench::NsPerCall;

KQ_BENCH_MAIN(fetch_shader_bench) {
    using namespace Shader;
    // Eight attributes: s_load_dwordx4 s[8:11], s[2:3], then eight buffer_load_format_xyzw.
    std::vector<u32> fetch{0xC0840300, 0xBF8C007F};
    // Bits 8 to 15 of the second word name the destination VGPR, so the loop fills v4, v8 and so
    // on up to v32, all through the one descriptor in s[8:11]. With two words before the loop and
    // two after it, the subroutine is 20 words, or 80 bytes.
    for (u32 i = 0; i < 8; ++i) {
        fetch.push_back(0xE00C2000);
        fetch.push_back(0x80020000 | ((4 + 4 * i) << 8));
    }
    fetch.push_back(0xBF8C0000);
    fetch.push_back(0xBE802000);
    const std::vector<u32> copy = fetch;

    AmdGpu::TestSupport::FakeGuestMemory memory;
    memory.Map(fetch.data(), fetch.size() * 4);
    std::array<u32, 16> user_data{};
    const auto address = reinterpret_cast<VAddr>(fetch.data());
    // The address goes into SGPRs 0 and 1, low half first, the pair that fetch_shader_sgpr_base 0
    // names. The table address in s[2:3] stays zero, since no descriptor is fetched here.
    user_data[0] = static_cast<u32>(address);
    user_data[1] = static_cast<u32>(address >> 32);
    std::array<u32, 4> code{};
    Info info{HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, code, 1}};
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = 0;

    constexpr u32 Iterations = 1'000'000;
    Gcn::FetchShaderData data;
    const double compare = NsPerCall(Iterations, [&](u32) {
        g_sink = static_cast<u32>(std::memcmp(fetch.data(), copy.data(), fetch.size() * 4));
    });
    const std::size_t allocations_before = g_allocations.load();
    // Nothing has parsed these bytes yet, so the first call fills the cache. Its cost is spread
    // over a million calls: ten allocations in it would still print as 0.000.
    const double hit = NsPerCall(Iterations, [&](u32) {
        Gcn::ParseFetchShader(info, data);
        g_sink = data.size;
    });
    const std::size_t hit_allocations = g_allocations.load() - allocations_before;
    // The toggle must come after the hit loop and its allocation count, or those calls would parse
    // too. It is cleared again below so the cache is not left off.
    runtime_disabled_optimizations.fetch_or(AmdGpu::ToggleBit(1));
    const double parse = NsPerCall(Iterations, [&](u32) {
        Gcn::ParseFetchShader(info, data);
        g_sink = data.size;
    });
    runtime_disabled_optimizations.fetch_and(~AmdGpu::ToggleBit(1));

    std::printf("fetch subroutine of %zu bytes, %zu attributes\n", fetch.size() * 4, data.attributes.size());
    std::printf("memcmp       %8.1f ns\n", compare);
    std::printf("cache hit    %8.1f ns  (%.1fx memcmp), heap allocations per hit %.3f (aim 0)\n", hit, hit / compare,
                static_cast<double>(hit_allocations) / Iterations);
    std::printf("fresh parse  %8.1f ns  (%.1fx a hit)\n", parse, parse / hit);
    return 0;
}

} // namespace fetch_shader_bench
