// Feeds arbitrary dword streams to the command processor's interpreters (graphics with its
// constant engine, and a compute ring) and runs them for a bounded number of queue steps.
//
// The first dword picks the set-up (rasterizer bound or not, draw pipe, how the stream is split
// between draw, constant and compute buffers); the second how the compute part is cut into
// batches over one to three rings (0: one batch on one ring); the rest is the stream. Streams live in a mapped
// arena below 2^40 together with scratch memory, so packets can point at each other.
//
// Stops the console's command processor would make (unknown opcodes, failed assertions) are
// thrown instead of ending the process, so fuzzing goes on past them; memory errors and crashes
// are what this looks for.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "shim/common/assert.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

struct ProcessStop {};

// Low memory: AddressSanitizer keeps its shadow between 2 GiB and 32 TiB.
constexpr VAddr ArenaBase = 0x4000'0000;
constexpr u64 ArenaSize = 1 << 20;
constexpr u64 StreamOffset = 0x1000; // below it: scratch (read pointer, semaphores, labels)
constexpr u32 MaxSteps = 512;

class ArenaMemory final : public AmdGpu::GuestMemory {
public:
    bool IsReadable(VAddr address, u64 size) const override { return Covered(address, size); }
    bool Read(VAddr address, void* out, u64 size) const override {
        if (!Covered(address, size)) {
            return false;
        }
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        return true;
    }
    bool Load(VAddr address, u32 size, u64& out) const override {
        if ((size != 4 && size != 8) || address % size != 0 || !Covered(address, size)) {
            return false;
        }
        out = size == 4 ? __atomic_load_n(reinterpret_cast<const u32*>(address), __ATOMIC_ACQUIRE)
                        : __atomic_load_n(reinterpret_cast<const u64*>(address), __ATOMIC_ACQUIRE);
        return true;
    }
    bool TryWriteBacking(VAddr address, const void* data, u64 size) override {
        // Writes never land on the streams themselves, so every input runs the stream it holds.
        if (!Covered(address, size) || address + size > ArenaBase + StreamOffset) {
            return false;
        }
        std::memcpy(reinterpret_cast<void*>(address), data, size);
        return true;
    }

private:
    static bool Covered(VAddr address, u64 size) {
        return address >= ArenaBase && size <= ArenaSize && address - ArenaBase <= ArenaSize - size;
    }
};

/// A rasterizer that does nothing but keep the draw pipe's bookkeeping honest.
class NullRasterizer final : public AmdGpu::RasterizerInterface {
public:
    bool pipe = false;

    bool HostMarkersEnabled() const override { return true; }
    AmdGpu::DrawPreparation* DrawPrep() override { return nullptr; }
    bool HasDrawPipe() const override { return pipe; }
    u64 DrawPipeHead() const override { return head; }
    u64 DrawPipeConsumed() const override { return consumed; }
    bool OnRecordingThread() const override { return false; }
    void Draw(bool, u32, const Vulkan::PreparedDraw*) override {}
    void DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u32, u32) override {}
    void DispatchDirect() override {}
    void DispatchIndirect(VAddr, u32, u32) override {}
    void CopyBuffer(VAddr, VAddr, u32, bool, bool) override {}
    void FillBuffer(VAddr, u32, u32, bool) override {}
    u32 ReadDataFromGds(u32 offset) override { return offset; }
    u64 Flush() override { return 0; }
    void Finish() override {}
    void OnSubmit() override {}
    void OnFence() override {}
    void AsyncReadbackFrame() override {}
    void DrainDrawPipe(u32, u32, const char*) override {
        while (!queued.empty()) {
            auto [task, data] = std::move(queued.front());
            queued.pop_front();
            task(*this, data.data());
            ++consumed;
        }
    }
    bool RunInOrder(OrderedTask task, const void* data, u32 size, u64) override {
        if (!pipe) {
            task(*this, data);
            return false;
        }
        std::vector<u8> copy(size);
        std::memcpy(copy.data(), data, size);
        queued.emplace_back(task, std::move(copy));
        ++head;
        return true;
    }
    void NotePendingGpuWrite(VAddr, u64) override {}
    void RetireSubmission() override {}
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
    void WaitDeferredSignals() override {}
    void WaitHostCopies() override {}
    void SignalAfterHostCopies(Common::UniqueFunction<void> func) override { func(); }

private:
    std::deque<std::pair<OrderedTask, std::vector<u8>>> queued;
    u64 head = 0;
    u64 consumed = 0;
};

ArenaMemory* memory;

} // namespace

// The process stops of the GPU library become exceptions here.
void assert_fail_impl() {
    throw ProcessStop{};
}
void unreachable_impl() {
    throw ProcessStop{};
}
void assert_fail_debug_msg(const char*) {
    throw ProcessStop{};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KQ_GPU_LOG", "critical", 1);
    void* arena = mmap(reinterpret_cast<void*>(ArenaBase), ArenaSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (arena == MAP_FAILED) {
        std::perror("pm4_fuzzer: cannot map the guest arena");
        std::abort();
    }
    memory = new ArenaMemory;
    AmdGpu::SetGuestMemory(memory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size - 8 > ArenaSize - StreamOffset) {
        return 0;
    }
    u32 setup;
    u32 cuts;
    std::memcpy(&setup, data, 4);
    std::memcpy(&cuts, data + 4, 4);
    const size_t dwords = (size - 8) / 4;
    u8* arena = reinterpret_cast<u8*>(ArenaBase);
    std::memset(arena, 0, StreamOffset);
    u32* stream = reinterpret_cast<u32*>(arena + StreamOffset);
    std::memcpy(stream, data + 8, dwords * 4);

    // Draw buffer, then constant buffer, then a compute batch, split where the set-up says.
    const size_t ccb_start = std::min<size_t>(dwords, (setup >> 8) & 0xFF ? dwords * ((setup >> 8) & 0xFF) / 256 : dwords);
    const size_t acb_start = std::min<size_t>(dwords, ccb_start + dwords * ((setup >> 16) & 0xFF) / 256);
    const std::span<const u32> all{stream, dwords};

    NullRasterizer rasterizer;
    rasterizer.pipe = (setup & 2) != 0;
    // A fresh command processor per input, built in the same storage each time (a new large
    // allocation per input would fault its pages in again).
    alignas(AmdGpu::Liverpool) static u8 storage[sizeof(AmdGpu::Liverpool)];
    auto* gpu = new (storage) AmdGpu::Liverpool(AmdGpu::Liverpool::Options{.start_thread = false});
    try {
        if (setup & 1) {
            gpu->BindRasterizer(&rasterizer);
        }
        // Rings of 16-79 dwords (the first as the set-up says), each with its read pointer in
        // scratch; cut points and ring choices come from a small generator seeded by `cuts`.
        const u32 rings = 1 + std::min<u32>(2, cuts & 3);
        u32 state = cuts >> 2;
        const auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return state;
        };
        std::array<u32, 3> ring_size{};
        std::array<u32, 3> offset{};
        for (u32 r = 0; r < rings; ++r) {
            AmdGpu::AscQueueInfo ring{};
            ring.read_addr = reinterpret_cast<u32*>(arena) + r;
            ring.ring_size_dw = r == 0 ? (setup >> 24) & 0x3F : 16 + next() % 64;
            ring.pipe_id = ((setup >> 2) + r) & 7;
            ring_size[r] = ring.ring_size_dw;
            (void)gpu->AscQueues().insert(ring);
        }
        gpu->SubmitGfx(all.first(ccb_start), all.subspan(ccb_start, acb_start - ccb_start));
        for (size_t at = acb_start; at < dwords;) {
            if (cuts == 0) {
                gpu->SubmitAsc(1, all.subspan(at));
                break;
            }
            // Batches of 1-64 dwords; one that passes its ring's end goes as two stretches, as a
            // driver rings a wrapped offset.
            const u32 pick = next();
            const size_t len = std::min<size_t>(dwords - at, 1 + (pick >> 26));
            const u32 r = (pick >> 8) % rings;
            size_t first = len;
            if (ring_size[r] != 0 && offset[r] + len > ring_size[r]) {
                first = ring_size[r] - offset[r];
            }
            gpu->SubmitAsc(r + 1, all.subspan(at, first));
            if (first < len) {
                gpu->SubmitAsc(r + 1, all.subspan(at + first, len - first));
            }
            offset[r] = ring_size[r] != 0 ? static_cast<u32>((offset[r] + len) % ring_size[r]) : 0;
            at += len;
        }
        gpu->RunQueuedWork(MaxSteps);
        rasterizer.DrainDrawPipe(0, 0, "fuzzer");
    } catch (const ProcessStop&) {
        // The console's command processor would have stopped here; the state is dropped.
    }
    gpu->~Liverpool();
    return 0;
}
