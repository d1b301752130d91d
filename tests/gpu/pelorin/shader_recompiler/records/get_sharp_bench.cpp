// Descriptor reads per draw: GetSharp through a thread snapshot (six in place, the record's
// last, so the search walks them all) against a plain memcpy of the same descriptor bytes.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_main.h"
#include "shader_recompiler/info.h"
#include "../bench_timing.h"

namespace get_sharp_bench {

using Shader::Bench::g_sink;
using Shader::Bench::NsPerCall;

// Times five ways of reading a descriptor from one 64-dword flat array: plain copies of 16 and 32
// bytes, then GetSharp for a buffer in both load modes and for an image. The snapshot table must
// be filled and its count set before timing starts, because GetSharp finds the flat array through
// it. Each loop stores part of its result in g_sink, and the last lines print each GetSharp time
// beside its ratio to the copy of equal size.
KQ_BENCH_MAIN(shader_records_bench) {
    using namespace Shader;
    std::array<u32, 16> user_data{};
    std::array<u32, 4> code{};
    Info info{HwStage::Fragment, SwStage::Fragment, ShaderParams{user_data, code, 1}};

    std::vector<u32> flat(64);
    for (u32 i = 0; i < flat.size(); ++i) {
        flat[i] = 0x01000000u * (i & 0x3) + i; // dword 3 of a buffer stays a buffer descriptor
    }
    Info others[Info::MaxUdSnapshots - 1]{
        {HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, code, 2}},
        {HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, code, 3}},
        {HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, code, 4}},
        {HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, code, 5}},
        {HwStage::Vertex, SwStage::Vertex, ShaderParams{user_data, code, 6}},
    };
    // These entries share the user data and flat array with the measured record but carry other
    // record addresses, so they can only lengthen the search.
    for (u32 i = 0; i < Info::MaxUdSnapshots - 1; ++i) {
        Info::ud_snapshots[i] = {&others[i], user_data.data(), 16, flat.data(), 64, 0};
    }
    Info::ud_snapshots[Info::MaxUdSnapshots - 1] = {&info, user_data.data(), 16, flat.data(), 64, 0x1000};
    Info::num_ud_snapshots = Info::MaxUdSnapshots;

    BufferResource single{};
    single.sharp_fetch.summary = SharpSummary::SingleLoad;
    single.sharp_fetch.offsets[0] = 20;
    BufferResource multi = single;
    multi.sharp_fetch.summary = SharpSummary::MultiLoad;
    multi.sharp_fetch.load_mask = 0b1011;
    // Mask 0b1011 takes dwords 0, 1 and 3 from scattered offsets and leaves dword 2 at its zero
    // immediate. Dword 3 comes from flat[47], which is 0x0300002F, so its two top bits stay clear.
    multi.sharp_fetch.offsets = {20, 33, 0, 47};
    ImageResource image{};
    image.sharp_fetch.summary = SharpSummary::SingleLoad;
    image.sharp_fetch.offsets[0] = 24;

    constexpr u32 Iterations = 20'000'000;
    // Starts run from 16 to 47, so even an eight-dword image read ends at dword 54, inside the 64.
    const u32 mask = 31; // vary the start so the compiler cannot hoist the read
    const double copy16 = NsPerCall(Iterations, [&](u32 i) {
        AmdGpu::Buffer b;
        std::memcpy(static_cast<void*>(&b), flat.data() + 16 + (i & mask), sizeof(b));
        g_sink = static_cast<u32>(b.raw0);
    });
    const double copy32 = NsPerCall(Iterations, [&](u32 i) {
        AmdGpu::Image t;
        std::memcpy(static_cast<void*>(&t), flat.data() + 16 + (i & mask), sizeof(t));
        g_sink = static_cast<u32>(t.raw1);
    });
    const double single_ns = NsPerCall(Iterations, [&](u32 i) {
        // Only the first offset changes, as a single load takes the following dwords from there.
        single.sharp_fetch.offsets[0] = static_cast<u16>(16 + (i & mask));
        g_sink = static_cast<u32>(single.GetSharp(info).raw0);
    });
    const double multi_ns = NsPerCall(Iterations, [&](u32 i) {
        multi.sharp_fetch.offsets[0] = static_cast<u16>(16 + (i & mask));
        g_sink = static_cast<u32>(multi.GetSharp(info).raw0);
    });
    const double image_ns = NsPerCall(Iterations, [&](u32 i) {
        image.sharp_fetch.offsets[0] = static_cast<u16>(16 + (i & mask));
        g_sink = static_cast<u32>(image.GetSharp(info).raw1);
    });
    std::printf("memcpy of a V# (16 bytes):           %6.2f ns\n", copy16);
    std::printf("memcpy of a T# (32 bytes):           %6.2f ns\n", copy32);
    std::printf("GetSharp V#, SingleLoad, 6 snapshots: %6.2f ns  ratio %.1fx\n", single_ns, single_ns / copy16);
    std::printf("GetSharp V#, MultiLoad, 6 snapshots:  %6.2f ns  ratio %.1fx\n", multi_ns, multi_ns / copy16);
    // The image is set against the 32-byte copy; using copy16 would count its larger size as
    // lookup cost.
    std::printf("GetSharp T#, SingleLoad, 6 snapshots: %6.2f ns  ratio %.1fx\n", image_ns, image_ns / copy32);
    return 0;
}

} // namespace get_sharp_bench
