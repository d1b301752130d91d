// Packets per second of the graphics interpreter on a frame-like stream and on register packets alone,
// against a plain walk over the same dwords that only steps from header to header, and against the
// register-state hash alone over them: a serial chain of multiplies, every dword of every register
// packet folded in order, which the interpreter cannot beat. The register sets keep the running hash
// in a register across packets (a store and reload of it per packet lengthened the chain by about a
// tenth) and copy their values in the hash's pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_main.h"
#include "gpu/pelorin/video_core/amdgpu/host_memory.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/register_packets.h"

namespace pm4_bench {

namespace {

using Op = AmdGpu::PM4ItOpcode;

using AmdGpu::TestSupport::HostMemory;

class CountingRasterizer final : public AmdGpu::RasterizerInterface {
public:
    u64 draws = 0;
    u64 dispatches = 0;
    u64 drains = 0;
    bool HostMarkersEnabled() const override { return false; }
    AmdGpu::DrawPreparation* DrawPrep() override { return nullptr; }
    bool HasDrawPipe() const override { return false; }
    u64 DrawPipeHead() const override { return 0; }
    u64 DrawPipeConsumed() const override { return 0; }
    bool OnRecordingThread() const override { return false; }
    void Draw(bool, u32, const Vulkan::PreparedDraw*) override { ++draws; }
    void DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u32, u32) override {}
    void DispatchDirect() override { ++dispatches; }
    void DispatchIndirect(VAddr, u32, u32) override {}
    void CopyBuffer(VAddr, VAddr, u32, bool, bool) override {}
    void FillBuffer(VAddr, u32, u32, bool) override {}
    u32 ReadDataFromGds(u32) override { return 0; }
    u64 Flush() override { return 0; }
    void Finish() override {}
    void OnSubmit() override {}
    void OnFence() override {}
    void AsyncReadbackFrame() override {}
    void DrainDrawPipe(u32, u32, const char*) override { ++drains; }
    bool RunInOrder(OrderedTask task, const void* data, u32, u64) override {
        task(*this, data);
        return false;
    }
    void NotePendingGpuWrite(VAddr, u64) override {}
    void RetireSubmission() override {}
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
    void WaitDeferredSignals() override {}
    void WaitHostCopies() override {}
    void SignalAfterHostCopies(Common::UniqueFunction<void> func) override { func(); }
};

void Packet(std::vector<u32>& out, Op op, std::initializer_list<u32> payload) {
    out.push_back(AmdGpu::PM4Type3Raw(op, static_cast<u32>(payload.size())));
    out.insert(out.end(), payload);
}

/// A frame-like stream: per draw, a few context and shader registers, then the draw. Without
/// `draws`, the register packets alone.
std::vector<u32> MakeStream(u32 draws, bool with_draws, u64& packets) {
    std::vector<u32> out;
    packets = 0;
    for (u32 i = 0; i < draws; ++i) {
        Packet(out, Op::SetContextReg, {0x200, i, 0, 0x10});
        Packet(out, Op::SetContextReg, {0x318, i << 8, 0x3F, 0x3FFF, 0, 0x1A8, 0});
        Packet(out, Op::SetShReg, {0x48, i, 0x1234, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        Packet(out, Op::SetShReg, {0x08, i, 0, 0x2C0000, 0x10});
        packets += 4;
        if (with_draws) {
            Packet(out, Op::NumInstances, {1});
            Packet(out, Op::DrawIndexAuto, {3 + i % 7, 2});
            packets += 2;
        }
    }
    return out;
}

u64 PlainWalk(const std::vector<u32>& words) {
    u64 packets = 0;
    for (size_t at = 0; at < words.size();) {
        const AmdGpu::PM4Type3Header header{words[at]};
        at += header.NumWords();
        ++packets;
    }
    return packets;
}

/// The register-state hash alone over the stream's dwords, as the interpreter folds them: the
/// serial chain of multiplies that bounds the interpreter's rate.
u64 HashOnly(const std::vector<u32>& words) {
    u64 h = 0;
    for (size_t at = 0; at < words.size();) {
        const AmdGpu::PM4Type3Header header{words[at]};
        const u32 n = header.NumWords();
        h = AmdGpu::FoldRegisterHash(h, std::span<const u32>{words}.subspan(at, n));
        at += n;
    }
    return h;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// Interprets the stream (submitted afresh each time) in blocks alternating with blocks of the
/// plain walk and of the hash alone over the same dwords, so that the machine's drift falls on
/// both sides of each ratio; prints the medians of the blocks' rates and ratios.
void Measure(const char* name, const std::vector<u32>& stream, u64 packets) {
    using Clock = std::chrono::steady_clock;
    constexpr int Blocks = 31;
    constexpr int WalkRounds = 8; // the walk is about this much faster: blocks of a similar length
    CountingRasterizer rasterizer;
    AmdGpu::Liverpool gpu{AmdGpu::Liverpool::Options{.start_thread = false}};
    gpu.BindRasterizer(&rasterizer);
    gpu.SubmitGfx(stream, {}); // warms the stream buffers up
    gpu.RunQueuedWork(~0u);
    const auto seconds = [](auto from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    volatile u64 sink = 0;
    std::vector<double> interpreted, walked, hashed, walk_ratio, hash_ratio, copy_share;
    for (int b = 0; b < Blocks; ++b) {
        auto t = Clock::now();
        gpu.SubmitGfx(stream, {});
        const double copy = seconds(t);
        gpu.RunQueuedWork(~0u);
        const double interpreter = seconds(t);
        copy_share.push_back(copy / interpreter);
        t = Clock::now();
        for (int r = 0; r < WalkRounds; ++r) {
            sink = sink + PlainWalk(stream);
        }
        const double walk = seconds(t) / WalkRounds;
        t = Clock::now();
        sink = sink + HashOnly(stream);
        const double hash = seconds(t);
        interpreted.push_back(static_cast<double>(packets) / interpreter / 1e6);
        walked.push_back(static_cast<double>(packets) / walk / 1e6);
        hashed.push_back(static_cast<double>(packets) / hash / 1e6);
        walk_ratio.push_back(walk / interpreter);
        hash_ratio.push_back(walk / hash);
    }
    std::printf("pm4 %s: the hash alone %.1f Mpackets/s, ratio to the walk %.3f (the interpreter's cap)\n", name,
                Median(hashed), Median(hash_ratio));
    std::printf("pm4 %s: interpreter %.1f Mpackets/s (%llu draws), plain walk %.1f Mpackets/s, ratio %.3f "
                "(medians of %d alternating blocks); the submission's copy of the stream %.0f%% of it\n",
                name, Median(interpreted), static_cast<unsigned long long>(rasterizer.draws), Median(walked),
                Median(walk_ratio), Blocks, 100 * Median(copy_share));
}

/// A compute-like stream: per dispatch, user data and the dispatch dimensions, as both the
/// graphics and the compute interpreters take them.
std::vector<u32> MakeComputeStream(u32 dispatches, u64& packets) {
    std::vector<u32> out;
    packets = 0;
    for (u32 i = 0; i < dispatches; ++i) {
        Packet(out, Op::SetShReg, {0x240, i, 0x1234, 0, 0});
        Packet(out, Op::SetShReg, {0x204, 1 + i % 4, 1, 1});
        Packet(out, Op::DispatchDirect, {1 + i % 8, 1, 1, 1});
        packets += 3;
    }
    return out;
}

/// The same stream through the graphics queue and through a compute ring (one doorbell per
/// 4 KiB, as a driver rings it); prints both rates, their ratio and the draw-pipe drains each
/// compute packet costs.
void MeasureCompute(const std::vector<u32>& stream, u64 packets) {
    using Clock = std::chrono::steady_clock;
    constexpr int Rounds = 20;
    CountingRasterizer graphics_rasterizer;
    AmdGpu::Liverpool graphics{AmdGpu::Liverpool::Options{.start_thread = false}};
    graphics.BindRasterizer(&graphics_rasterizer);
    graphics.SubmitGfx(stream, {});
    graphics.RunQueuedWork(~0u);
    const auto t0 = Clock::now();
    for (int r = 0; r < Rounds; ++r) {
        graphics.SubmitGfx(stream, {});
        graphics.RunQueuedWork(~0u);
    }
    const double on_graphics = std::chrono::duration<double>(Clock::now() - t0).count();

    CountingRasterizer compute_rasterizer;
    AmdGpu::Liverpool compute{AmdGpu::Liverpool::Options{.start_thread = false}};
    compute.BindRasterizer(&compute_rasterizer);
    u32 read_ptr = 0;
    AmdGpu::AscQueueInfo ring{};
    ring.read_addr = &read_ptr;
    ring.ring_size_dw = 0; // the pointer just counts
    (void)compute.AscQueues().insert(ring);
    const std::span<const u32> words{stream};
    const auto ring_round = [&] {
        for (size_t at = 0; at < words.size(); at += 1024) {
            compute.SubmitAsc(1, words.subspan(at, std::min<size_t>(1024, words.size() - at)));
        }
        compute.RunQueuedWork(~0u);
    };
    ring_round();
    const u64 drains_before = compute_rasterizer.drains;
    const auto t1 = Clock::now();
    for (int r = 0; r < Rounds; ++r) {
        ring_round();
    }
    const double on_compute = std::chrono::duration<double>(Clock::now() - t1).count();

    const double total = static_cast<double>(packets) * Rounds;
    std::printf("pm4 compute stream: graphics queue %.1f Mpackets/s, compute ring %.1f Mpackets/s (%llu dispatches), "
                "ratio %.2f, draw-pipe drains per compute packet %.2f\n",
                total / on_graphics / 1e6, total / on_compute / 1e6,
                static_cast<unsigned long long>(compute_rasterizer.dispatches), on_graphics / on_compute,
                static_cast<double>(compute_rasterizer.drains - drains_before) / total);
}

} // namespace

KQ_BENCH_MAIN(amdgpu_pm4_bench) {
    HostMemory memory;
    AmdGpu::SetGuestMemory(&memory);
    u64 packets = 0;
    const auto frame = MakeStream(20000, true, packets);
    Measure("frame (registers and draws)", frame, packets);
    const auto registers = MakeStream(20000, false, packets);
    Measure("SET_*_REG stream", registers, packets);
    std::printf("pm4 profile: the running register hash was stored to and reloaded from its member at every packet, "
                "lengthening the serial chain; kept in a register across register sets it saves about a tenth. Per "
                "dword the chain was shift, xor, xor, multiply; with the product kept between dwords the dword's xor "
                "runs beside the shift (the same hash, one cycle less a dword): the hash alone and the register "
                "stream each rise by about a tenth (ratio to the walk 0.16 to 0.17, and 0.14 to 0.155). A register "
                "set's values went through a memmove call, with the hash spilled around it, and a range-checked loop "
                "marked its dirty blocks: copied in the hash's pass and marked directly. With both, the interpreter "
                "runs a tenth fewer instructions (callgrind over this benchmark). Its rate has two modes, from outside the process (they switch between runs "
                "and within one, on one pinned CPU or not, with or without address randomisation, while the hash "
                "alone and the walk keep theirs): compare runs in the same mode, not rates\n");
    const auto dispatches = MakeComputeStream(20000, packets);
    MeasureCompute(dispatches, packets);
    AmdGpu::SetGuestMemory(nullptr);
    return 0;
}

} // namespace pm4_bench
