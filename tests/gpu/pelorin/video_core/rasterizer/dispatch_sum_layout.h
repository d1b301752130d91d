// Where the dispatch tests put the summing compute program of dispatch_shaders.h, its inputs and
// outputs in a 4 MiB guest block, and what it writes: out[id] = a[id] + b[id] + 3 * id.
#pragma once

#include <array>
#include <vector>

#include "rasterizer_fixture.h"

namespace DispatchSum {

using RasterizerTest::KiB;
using RasterizerTest::MiB;

constexpr u32 Groups = 4;
constexpr u32 Threads = 64;
constexpr u32 Elements = Groups * Threads;

struct Layout {
    VAddr base = 0;

    VAddr Program(u32 index = 0) const {
        return base + MiB + index * 4 * KiB;
    }
    VAddr Out(u32 index) const {
        return base + 2 * MiB + index * 64 * KiB;
    }
    VAddr InA() const {
        return base + 3 * MiB;
    }
    VAddr InB() const {
        return base + 3 * MiB + 64 * KiB;
    }
    VAddr Arguments() const {
        return base + 3 * MiB + 128 * KiB;
    }

    /// A V# of 32-bit elements (stride 4) over `records` elements, the dispatch's by default.
    static std::array<u32, 4> Sharp(VAddr address, u32 records = Elements) {
        return {static_cast<u32>(address), static_cast<u32>(address >> 32) | (4u << 16), records,
                4 | (5 << 3) | (6 << 6) | (7 << 9) | (4 << 12) | (4 << 15)};
    }

    /// The program `program` writing into output `out`: address, 12 user SGPRs and the group id
    /// x, 64 threads per group, the three V#s, and a dispatch initiator that starts compute.
    static void SetProgram(AmdGpu::TestSupport::Pm4Builder& dcb, VAddr program, VAddr out, VAddr a, VAddr b) {
        SetProgram(dcb, program, Sharp(out), Sharp(a), Sharp(b));
    }
    static void SetProgram(AmdGpu::TestSupport::Pm4Builder& dcb, VAddr program, const std::array<u32, 4>& o,
                           const std::array<u32, 4>& sa, const std::array<u32, 4>& sb) {
        dcb.SetShReg(0x200, {1})
            .SetShReg(0x207, {Threads, 1, 1})
            .SetShReg(0x20C, {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)})
            .SetShReg(0x212, {0x00000081u, (12u << 1) | (1u << 7)})
            .SetShReg(0x240, {o[0], o[1], o[2], o[3], sa[0], sa[1], sa[2], sa[3], sb[0], sb[1], sb[2], sb[3]});
    }

    /// out[id] = a[id] + b[id] + 3 * id, from the inputs as they are now.
    std::vector<u32> Expected() const {
        std::vector<u32> expected(Elements);
        const auto* a = reinterpret_cast<const u32*>(InA());
        const auto* b = reinterpret_cast<const u32*>(InB());
        for (u32 id = 0; id < Elements; ++id) {
            expected[id] = a[id] + b[id] + 3 * id;
        }
        return expected;
    }
    /// Torquen's resolve over the summing program at `program` (its resolve hash): the output
    /// `out` is also the first input, so the word 98 the host zeroes when the upscaler takes the
    /// resolve over (`taken`) is read back by the dispatch. Fills `out` first when `fill` (else it
    /// keeps what it holds) and returns what the dispatch must write.
    std::vector<u32> ResolveOverItsOutput(AmdGpu::TestSupport::Pm4Builder& dcb, VAddr program, VAddr out,
                                          bool taken = true, bool fill = true) const {
        auto* a = reinterpret_cast<u32*>(out);
        const auto* b = reinterpret_cast<const u32*>(InB());
        std::vector<u32> expected(Elements);
        for (u32 id = 0; id < Elements; ++id) {
            if (fill) {
                a[id] = 1000 + 7 * id;
            }
            expected[id] = (taken && id == 98 ? 0 : a[id]) + b[id] + 3 * id;
        }
        // 32 KiB of b0 are bound, past what the stream buffer serves: the resolve's own lookup of
        // b0 uploads it into the arena before the host zeroes the word.
        std::array<u32, 4> o = Sharp(out);
        o[2] = 8192;
        SetProgram(dcb, program, o, o, Sharp(InB()));
        dcb.DispatchDirect(Groups, 1, 1);
        return expected;
    }
    static std::vector<u32> Words(VAddr address) {
        const auto* words = reinterpret_cast<const u32*>(address);
        return {words, words + Elements};
    }
};

} // namespace DispatchSum
