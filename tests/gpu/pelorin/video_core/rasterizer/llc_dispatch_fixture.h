// Compute programs no one here wrote, dispatched by the command processor's DISPATCH_DIRECT into
// the rasterizer on lavapipe (validation layers on): programs llc-15 compiled for bonaire from
// LLVM IR (if/else and nested divergence, a loop with break and continue, a shared-memory tree
// reduction and a scan with barriers, register-indexed access over 20 registers, 64-bit integers,
// atomics) and hand-assembled ones for each way a scalar operation writes EXEC and for swizzled
// scratch addressing; and the programs of the 64-lane wave on lavapipe's 8-lane subgroups (lane
// reads, loops whose trip count differs between the waves of a group, nested EXEC narrowing with
// two jumps to one join, compare-and-swap retry loops on shared memory, a bitonic sort of 256
// key-value pairs), some in groups of 64, 128 and 256. Every word each writes equals a reference computed
// here, lane l of wave w being thread 64 w + l. The same cases run inline and, in a second test
// (KQ_THREADED_RECORDING=1 and KQ_DRAW_PIPE=1 set before each rasterizer, KQ_PIPE_VERIFY=1), through
// the draw pipe; buffers stay at 4 KiB.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llc_dispatch_input.h"
#include "llc_dispatch_programs.h"
#include "rasterizer_fixture.h"

namespace LlcDispatchTest {

using namespace RasterizerTest;
using AmdGpu::TestSupport::Pm4Builder;

constexpr u32 K = 15;              // s8: writes the last element of the register-indexed vector
constexpr u32 BufferWords = 1024;  // 4 KiB each
// What the output holds where nothing is written, so a lane that stores nothing shows. On the
// pipe the fill reaches the GPU only through stage B's upload of the output.
constexpr u32 Fill = 0xCDCDCDCDu;

using Words = std::vector<u32>;

inline std::vector<u32> Input() {
    return InputWords(BufferWords);
}

// ---- References, from the meaning of each program's IR or assembly ----

inline Words IfElse(const Words& in) {
    Words out(BufferWords, Fill);
    for (u32 t = 0; t < 64; ++t) {
        const u32 x = in[t];
        if (x & 1) {
            const u32 a = x * 3 + 1;
            out[t] = (x & 2) ? a + 7 : a - 5;
        } else {
            const u32 h = x >> 1;
            out[t] = (x & 4) ? h ^ 85 : h;
        }
        out[64 + t] = x + K;
    }
    return out;
}

inline Words LoopBreakContinue(const Words& in) {
    Words out(BufferWords, Fill);
    for (u32 t = 0; t < 64; ++t) {
        u32 i = 0, sum = 0;
        while (i < 32) {
            const u32 v = in[(t + i) & 127];
            const u32 i1 = i + 1;
            i = i1;
            if (v % 3 == 0) {
                continue;
            }
            if ((v & 255) < 16) {
                break;
            }
            sum += v ^ i1;
        }
        out[t] = sum;
        out[64 + t] = i;
    }
    return out;
}

inline Words Reduce(const Words& in) {
    Words out(BufferWords, Fill);
    std::vector<u32> lds(in.begin(), in.begin() + 128);
    for (u32 s = 64; s > 0; s >>= 1) {
        for (u32 t = 0; t < s; ++t) {
            lds[t] += lds[t + s];
        }
    }
    std::copy(lds.begin(), lds.end(), out.begin());
    return out;
}

inline Words Scan(const Words& in) {
    Words out(BufferWords, Fill);
    u32 sum = 0;
    for (u32 t = 0; t < 128; ++t) {
        out[t] = sum += in[t];
    }
    return out;
}

inline Words Movrel(const Words& in) {
    Words out(BufferWords, Fill);
    for (u32 t = 0; t < 64; ++t) {
        u32 v[16];
        std::memcpy(v, &in[t * 16], sizeof(v));
        v[K & 15] = t;
        const u32 tm = t & 15;
        v[tm ^ 5] = v[tm] + 1000;
        out[t] = v[(t * 7) & 15] - v[(K + 3) & 15];
        out[64 + t] = v[15];
    }
    return out;
}

inline Words Int64(const Words& in) {
    Words out(BufferWords, Fill);
    for (u32 t = 0; t < 64; ++t) {
        const u64 x = u64{in[2 * t]} | (u64{in[2 * t + 1]} << 32);
        const u64 y = u64{in[2 * t + 128]} * 2654435761ull;
        const u64 p = x * y;
        const u32 sh = in[2 * t] & 63;
        const u64 t3 = (((p + (x << sh)) ^ (y >> sh)) - static_cast<u64>(static_cast<s64>(x) >> 17));
        const u64 s1 = x < y ? t3 : p;
        const u64 s2 = static_cast<s64>(x) < static_cast<s64>(y) ? 1 : 2;
        const u64 res = s1 + s2;
        out[2 * t] = static_cast<u32>(res);
        out[2 * t + 1] = static_cast<u32>(res >> 32);
    }
    return out;
}

inline Words Atomics(const Words& in) {
    Words out(BufferWords, 0);
    u32 sum = 0, max = 0, bits = 0;
    for (u32 t = 0; t < 64; ++t) {
        out[t & 7] += in[t];
        sum += in[t] >> 8;
        max = std::max(max, in[t]);
        bits |= in[t];
        out[16 + t] = 1; // each lane's own ticket
    }
    out[8] = sum;
    out[9] = max;
    out[10] = bits;
    out[11] = 64;
    return out;
}

// The programs of the 64-lane wave: lane l of wave w is thread 64w + l, whatever the host's
// subgroups hold.

inline Words LaneReads(const Words& in, u32 threads) {
    Words out(BufferWords, Fill);
    for (u32 w = 0; w < threads / 64; ++w) {
        const u32* x = &in[64 * w];
        u64 odd = 0;
        u64 narrow = 0;
        for (u32 l = 0; l < 64; ++l) {
            odd |= u64{x[l] & 1} << l;
            narrow |= u64{(x[l] & 6) == 6} << l;
        }
        const u32 first_narrow = narrow != 0 ? static_cast<u32>(std::countr_zero(narrow)) : 0;
        const u32 narrow_first = x[first_narrow] ^ (64 * w + first_narrow);
        const u32 count_lsb = (static_cast<u32>(std::popcount(narrow)) << 8) | first_narrow;
        for (u32 l = 0; l < 64; ++l) {
            const u32 t = 64 * w + l;
            const u32 below = static_cast<u32>(std::popcount(odd & ((u64{1} << l) - 1)));
            out[4 * t] = x[0];
            out[4 * t + 1] = x[37] ^ below;
            out[4 * t + 2] = (narrow >> l) & 1 ? narrow_first ^ count_lsb : static_cast<u32>(odd);
            out[4 * t + 3] = static_cast<u32>(odd >> 32);
        }
    }
    return out;
}

inline Words WaveTripLoop(const Words& in, u32 threads) {
    Words out(BufferWords, Fill);
    for (u32 t = 0; t < threads; ++t) {
        const u32 w = t / 64;
        const s32 n = static_cast<s32>(3 + 6 * w) - static_cast<s32>(t & 7);
        u32 acc = in[t];
        s32 i = 0;
        do {
            acc = acc * 31 + static_cast<u32>(i);
            ++i;
        } while (i < n);
        out[2 * t] = acc;
        u32 h = in[t];
        u32 j = 0;
        do {
            h = (h ^ j) * 16777619u;
            ++j;
        } while (j < 4 + 5 * w);
        out[2 * t + 1] = h;
    }
    return out;
}

inline Words NestedExecJoin(const Words& in, u32 threads) {
    Words out(BufferWords, Fill);
    for (u32 t = 64; t < threads; ++t) {
        const u32 x = in[t];
        if (((x >> ((t / 64) & 1)) & 1) == 0) {
            continue;
        }
        const u32 a = x * 2654435761u;
        out[t] = a;
        if (x & 2) {
            out[256 + t] = a ^ K;
        }
    }
    return out;
}

inline Words LdsCasRetry(const Words& in, u32 threads) {
    Words out(BufferWords, Fill);
    std::fill_n(out.begin(), 9, 0u);
    for (u32 t = 0; t < threads; ++t) {
        out[in[t] & 7] += in[t];
    }
    out[8] = threads;
    return out;
}

/// The keys in[0..255] sorted, each followed to its place by its value in[t] ^ t (the input's
/// keys are distinct).
inline Words BitonicSort(const Words& in) {
    Words out(BufferWords, Fill);
    std::vector<std::pair<u32, u32>> pairs;
    for (u32 t = 0; t < 256; ++t) {
        pairs.emplace_back(in[t], in[t] ^ t);
    }
    std::sort(pairs.begin(), pairs.end());
    for (u32 t = 0; t < 256; ++t) {
        out[t] = pairs[t].first;
        out[256 + t] = pairs[t].second;
    }
    return out;
}

/// out[t] = value(t) for each of `threads` threads.
inline Words PerLane(const std::function<u32(u32)>& value, u32 threads = 64) {
    Words out(BufferWords, Fill);
    for (u32 t = 0; t < threads; ++t) {
        out[t] = value(t);
    }
    return out;
}

struct Case {
    const LlcDispatchProgram* program;
    std::function<Words(const Words&)> expected;
    u32 fill = Fill;
    u32 threads = 0; ///< the group size, when not the program's own
};

inline std::vector<Case> Cases() {
    const auto lanes = [](std::function<u32(u32)> f, u32 threads = 64) {
        return [f, threads](const Words&) { return PerLane(f, threads); };
    };
    return {
        {&llc_if_else, IfElse},
        {&llc_loop_break_continue, LoopBreakContinue},
        {&llc_reduce, Reduce},
        {&llc_scan, Scan},
        {&llc_movrel, Movrel},
        {&llc_int64, Int64},
        {&llc_atomics, Atomics, 0},
        {&exec_and_saveexec_xor_or, lanes([](u32 t) { return (t & 5) != 0 ? 1u : 2u; })},
        {&exec_mov_and_andn2_or, lanes([](u32 t) { return t + ((t & 3) == 1 ? 10u : 20u) + 100u; })},
        {&exec_mov_xor_mov, lanes([](u32 t) { return t < 40 ? 6u : 214u; })},
        {&exec_andn2_twice_mov_all,
         lanes([](u32 t) { return 4u | ((t & 1) == 0 ? 1u : 0u) | ((t & 3) == 0 ? 2u : 0u); })},
        {&exec_nested_in_one_block, lanes([](u32 t) { return t < 48 ? ((t & 1) ? 2u : 1u) + 10u : 0u; })},
        {&exec_across_scalar_branch, lanes([](u32 t) { return t < 20 ? 6u : 0u; })},
        {&exec_saveexec_family, lanes([](u32 t) {
             const bool high = t >= 48 && t < 56;
             return 8u | (high ? 1u : 0u) | (t < 8 || high ? 2u : 0u) | (t >= 8 && t < 48 ? 4u : 0u);
         })},
        {&exec_execz_whole_wave, lanes([](u32 t) { return t < 4 ? 8u : 7u; })},
        {&exec_execnz_loop, lanes([](u32 t) { return (t & 3) + 1 + 400u; })},
        // Wave 0 runs the body with every lane, wave 1 with six; further waves skip it.
        {&exec_execz_wave_reads, lanes([](u32) { return 1001u; })},
        {&exec_execz_wave_reads,
         lanes([](u32 t) { return t < 64 ? 1001u : t < 128 ? 1064u + (t < 70 ? 1u : 0u) : 0u; }, 256), Fill, 256},
        {&swizzled_scratch_lanes,
         [](const Words&) {
             Words out = PerLane([](u32 t) { return t; });
             for (u32 t = 0; t < 64; ++t) {
                 out[128 + t] = t;
                 out[192 + t] = 2 * t;
             }
             return out;
         }},
        {&llc_lane_reads, [](const Words& in) { return LaneReads(in, 64); }},
        {&llc_lane_reads, [](const Words& in) { return LaneReads(in, 256); }, Fill, 256},
        {&llc_wave_trip_loop, [](const Words& in) { return WaveTripLoop(in, 128); }},
        {&llc_wave_trip_loop, [](const Words& in) { return WaveTripLoop(in, 256); }, Fill, 256},
        {&llc_nested_exec_join, [](const Words& in) { return NestedExecJoin(in, 256); }},
        {&llc_lds_cas_retry, [](const Words& in) { return LdsCasRetry(in, 128); }},
        {&llc_lds_cas_retry, [](const Words& in) { return LdsCasRetry(in, 256); }, Fill, 256},
        {&llc_bitonic_sort, BitonicSort},
    };
}

class LlcDispatchFixture : public RasterizerFixture, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        if (pipe) {
            setenv("KQ_THREADED_RECORDING", "1", 1);
            setenv("KQ_DRAW_PIPE", "1", 1);
        }
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        base = MapGuest(0, 4 * MiB, 0x11C0);
        Build();
        if (pipe) {
            ASSERT_TRUE(rasterizer->HasDrawPipe());
        }
    }

    VAddr Program() const {
        return base + MiB;
    }
    VAddr In() const {
        return base + 2 * MiB;
    }
    VAddr Out() const {
        return base + 3 * MiB;
    }

    static std::array<u32, 4> Sharp(VAddr address) {
        return {static_cast<u32>(address), static_cast<u32>(address >> 32) | (4u << 16), BufferWords,
                4 | (5 << 3) | (6 << 6) | (7 << 9) | (4 << 12) | (4 << 15)};
    }

    /// `address` as scratch: the swizzle bit with a 16-byte stride, 4-byte elements, an index stride
    /// of 64 and the lane added to the index.
    static std::array<u32, 4> SwizzledSharp(VAddr address) {
        std::array<u32, 4> sharp = Sharp(address);
        sharp[1] = static_cast<u32>(address >> 32) | (16u << 16) | (1u << 31);
        sharp[3] |= (1u << 19) | (3u << 21) | (1u << 23);
        return sharp;
    }

    /// Dispatches one group of `program` over `in` into an output filled with `fill`; the words
    /// the output then holds.
    Words Run(const LlcDispatchProgram& program, const Words& in, u32 fill, u32 threads) {
        std::memcpy(reinterpret_cast<void*>(Program()), program.words, program.size * 4);
        std::memcpy(reinterpret_cast<void*>(In()), in.data(), in.size() * 4);
        std::fill_n(reinterpret_cast<u32*>(Out()), BufferWords, fill);
        const auto i = Sharp(In()), o = Sharp(Out()), scratch = SwizzledSharp(Out());
        Pm4Builder dcb;
        dcb.SetShReg(0x200, {1})
            .SetShReg(0x207, {threads, 1, 1})
            .SetShReg(0x20C, {static_cast<u32>(Program() >> 8), static_cast<u32>(Program() >> 40)})
            .SetShReg(0x212, {program.rsrc1, program.rsrc2})
            .SetShReg(0x240, {i[0], i[1], i[2], i[3], o[0], o[1], o[2], o[3], K, 0, 0, 0, scratch[0], scratch[1],
                              scratch[2], scratch[3]});
        dcb.DispatchDirect(1, 1, 1);
        testing::internal::CaptureStdout();
        Submit(dcb, base + 0x80000);
        EXPECT_TRUE(rasterizer->WaitForCall("Flush"));
        WaitIdle();
        OnGpuThread([&] {
            rasterizer->Finish();
            rasterizer->ReadMemory(Out(), BufferWords * 4, true);
        });
        // On the pipe, KQ_PIPE_VERIFY's reports (copies left behind, tables read differently).
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("Draw pipe:"), std::string::npos) << printed;
        const auto* words = reinterpret_cast<const u32*>(Out());
        return {words, words + BufferWords};
    }

    /// Runs the case's program; every word of the output equals the reference.
    void CheckEveryWord() {
        const Case& c = GetParam();
        const Words in = Input();
        const Words expected = c.expected(in);
        const Words got = Run(*c.program, in, c.fill, c.threads != 0 ? c.threads : c.program->threads);
        u32 wrong = 0;
        for (u32 i = 0; i < BufferWords; ++i) {
            if (got[i] != expected[i] && ++wrong <= 8) {
                ADD_FAILURE() << c.program->name << ": word " << i << " is " << std::hex << got[i] << ", expected "
                              << expected[i];
            }
        }
        EXPECT_EQ(wrong, 0u) << c.program->name;
    }

    VAddr base = 0;
    bool pipe = false; ///< through the draw pipe
};

/// The case names of a suite's instantiation: the program's, with the group size when it is not
/// the program's own.
inline std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    const std::string name = c.program->name;
    return c.threads != 0 ? name + "_" + std::to_string(c.threads) : name;
}

} // namespace LlcDispatchTest
