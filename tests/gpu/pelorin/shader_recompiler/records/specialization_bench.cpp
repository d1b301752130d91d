// A permutation hit costs one specialization comparison (the last-used entry against the draw's):
// timed against a memcmp of the same specialization's bytes, for a fragment stage with four
// buffers, four images and two samplers, all present.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../bench_timing.h"
#include "bench_main.h"
#include "records_fixture.h"
#include "shader_recompiler/specialization.h"

namespace specialization_bench {

using Shader::Bench::g_sink;
using Shader::Bench::NsPerCall;

KQ_BENCH_MAIN(specialization_bench) {
    using namespace Shader;
    std::array<u32, 16> user_data{};
    std::array<u32, 4> code{};
    Info info{HwStage::Fragment, SwStage::Fragment, ShaderParams{user_data, code, 1}};
    info.flattened_ud_buf.assign(16 + 4 * 8, 0);
    for (u32 i = 0; i < 4; ++i) {
        AmdGpu::Buffer b{};
        b.base_address = 0x10000;
        b.num_records = 64;
        b.stride = 16;
        b.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        b.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        const auto dw = TestSupport::Dwords<AmdGpu::Buffer, 4>(b);
        BufferResource res{};
        res.sharp_fetch = TestSupport::Immediates<AmdGpu::Buffer>({dw[0], dw[1], dw[2], dw[3]});
        res.is_formatted = i % 2 == 0;
        info.buffers.Add(res);

        AmdGpu::Image image{};
        image.base_address = 0x100;
        image.data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
        image.type = AmdGpu::ImageType::Color2D;
        const auto idw = TestSupport::Dwords<AmdGpu::Image, 8>(image);
        std::memcpy(info.flattened_ud_buf.data() + 16 + 8 * i, idw.data(), sizeof(idw));
        ImageResource ires{};
        ires.sharp_fetch = TestSupport::SingleLoad<AmdGpu::Image>(static_cast<u16>(16 + 8 * i));
        info.images.Add(ires);
    }
    for (u32 i = 0; i < 2; ++i) {
        SamplerResource res{};
        res.sharp_fetch = TestSupport::Immediates<AmdGpu::Sampler>({0x1000, 0, 0x00500000, 0});
        info.samplers.Add(res);
    }
    const RuntimeInfo runtime{};
    const StageSpecialization stored{info, runtime, Profile{}, {}};
    const StageSpecialization current{info, runtime, Profile{}, {}};
    if (!(stored == current)) {
        std::printf("specializations differ: the benchmark is broken\n");
        return 1;
    }
    std::vector<u8> a(sizeof(StageSpecialization)), b(sizeof(StageSpecialization));
    std::memcpy(a.data(), static_cast<const void*>(&stored), a.size());
    std::memcpy(b.data(), static_cast<const void*>(&stored), b.size());

    // Alternating rounds, best of each: one round on a shared machine can take several times its
    // cost, and the first round of either warms the caches.
    constexpr u32 Iterations = 1'000'000;
    double memcmp_ns = 0, equal_ns = 0;
    for (int round = 0; round < 5; ++round) {
        const double round_memcmp = NsPerCall(Iterations, [&](u32 i) {
            b[i % 8] = a[i % 8]; // keeps the compare from being hoisted
            g_sink = std::memcmp(a.data(), b.data(), a.size()) == 0;
        });
        const double round_equal = NsPerCall(Iterations, [&](u32) { g_sink = stored == current; });
        memcmp_ns = round == 0 ? round_memcmp : std::min(memcmp_ns, round_memcmp);
        equal_ns = round == 0 ? round_equal : std::min(equal_ns, round_equal);
    }
    std::printf("memcmp of one specialization (%zu bytes): %6.2f ns\n", a.size(), memcmp_ns);
    std::printf("permutation hit (operator==):            %6.2f ns  ratio %.2fx (aim <= 2)\n", equal_ns,
                equal_ns / memcmp_ns);
    return 0;
}

} // namespace specialization_bench
