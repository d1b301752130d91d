// A rasterizer double that records every call in order, optionally with a draw pipe whose
// ordered tasks wait until the test lets the "recording thread" run them.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/thread.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu::TestSupport {

// Turns rasterizer calls into lines of text in one list, which tests read back through Calls. With
// `draw_pipe` set, RunInOrder queues a copy of each task and counts it in `head`; RunQueued,
// called by the test or by DrainDrawPipe, runs the tasks and counts them in `consumed`, so the
// difference of the two is the work still waiting. Without it, a task runs inside RunInOrder and
// neither counter moves. One mutex guards the list, the queue and the counters, as the calls may
// come from a GPU thread while the test reads.
class RecordingRasterizer final : public RasterizerInterface {
public:
    bool host_markers = false;
    bool draw_pipe = false;         // ordered tasks are queued until RunQueued
    bool drain_runs_queued = true; // false: the recording thread is stalled, drains return at once
    std::vector<std::string> thread_names; // the thread of each Draw call
    std::function<void()> on_dispatch;     // runs inside DispatchDirect, as the renderer reads registers
    // Not owned: DrawPrep hands it out as it stands, null unless the test sets it.
    DrawPreparation* prep = nullptr;

    // Returns a copy made under the lock, so the caller can walk it while another thread goes on
    // recording.
    std::vector<std::string> Calls() const {
        std::scoped_lock lock{mutex};
        return calls;
    }
    /// Calls whose text starts with `prefix`.
    std::vector<std::string> Calls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& c : Calls()) {
            // Looks for the prefix at position 0 alone. "Draw" therefore also matches the
            // DrawIndirect lines; "Draw indexed" picks out the direct draws.
            if (c.rfind(prefix, 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    /// Runs the queued ordered tasks as the recording thread would.
    void RunQueued() {
        std::vector<Queued> tasks;
        {
            std::scoped_lock lock{mutex};
            // The queue is emptied under the lock but run outside it: a task that calls back into
            // this object reaches Record, which takes the same non-recursive mutex and would
            // deadlock. Tasks queued meanwhile wait for the next run.
            tasks.swap(queued);
        }
        for (auto& t : tasks) {
            t.task(*this, t.data.data());
            std::scoped_lock lock{mutex};
            // Counted after the task has returned, so a reader who sees `consumed` reach some
            // value of `head` knows that the tasks up to there are done.
            ++consumed;
        }
    }

    bool HostMarkersEnabled() const override { return host_markers; }
    DrawPreparation* DrawPrep() override { return prep; }
    bool HasDrawPipe() const override { return draw_pipe; }
    u64 DrawPipeHead() const override {
        std::scoped_lock lock{mutex};
        return head;
    }
    u64 DrawPipeConsumed() const override {
        std::scoped_lock lock{mutex};
        return consumed;
    }
    // Stays false even while RunQueued is running a task.
    bool OnRecordingThread() const override { return false; }

    void Draw(bool is_indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) override {
        thread_names.push_back(Common::GetCurrentThreadName());
        // The pointer is part of the text only when there is one, so tests without draw
        // preparation can compare against the short form.
        Record(prepared ? fmt::format("Draw indexed={} offset={} prepared={}", is_indexed, index_offset,
                                      fmt::ptr(prepared))
                        : fmt::format("Draw indexed={} offset={}", is_indexed, index_offset));
    }
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count, VAddr count_address,
                      u32 vertex_sgpr_offset, u32 instance_sgpr_offset) override {
        Record(fmt::format("DrawIndirect indexed={} args={:#x} offset={} stride={} max={} count_addr={:#x} sgprs={},{}",
                           is_indexed, arg_address, offset, stride, max_count, count_address, vertex_sgpr_offset,
                           instance_sgpr_offset));
    }
    void DispatchDirect() override {
        if (on_dispatch) {
            // Runs before the line is recorded and without the mutex held, so the hook may call
            // Calls() and will not find this dispatch there yet.
            on_dispatch();
        }
        Record("DispatchDirect");
    }
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override {
        Record(fmt::format("DispatchIndirect {:#x} offset={} size={}", address, offset, size));
    }
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override {
        Record(fmt::format("CopyBuffer dst={:#x} src={:#x} bytes={} dst_gds={} src_gds={}", dst, src, num_bytes, dst_gds,
                           src_gds));
    }
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override {
        Record(fmt::format("FillBuffer {:#x} bytes={} value={:#x} gds={}", address, num_bytes, value, is_gds));
    }
    u32 ReadDataFromGds(u32 gds_offset) override {
        Record(fmt::format("ReadDataFromGds {}", gds_offset));
        // The result carries its own offset, so a test can tell which read a value came from:
        // offset 0x10 gives 0xC0FFEE10. Offsets above 0xFF would run into the marker bits.
        return 0xC0FFEE00 | gds_offset;
    }
    u64 Flush() override {
        Record("Flush");
        return 0;
    }
    void Finish() override { Record("Finish"); }
    void OnSubmit() override { Record("OnSubmit"); }
    void OnFence() override {}
    void AsyncReadbackFrame() override { Record("AsyncReadbackFrame"); }
    /// Waits for the "recording thread": here, runs what is queued.
    void DrainDrawPipe(u32 reason, u32 line, const char* function) override {
        {
            std::scoped_lock lock{mutex};
            // The reason is noted before anything runs, and also when the drain is set to leave
            // the queue alone.
            drains.push_back(reason);
        }
        if (drain_runs_queued) {
            RunQueued();
        }
    }
    // Returns whether the task was queued: false means that it has already run on the calling
    // thread.
    bool RunInOrder(OrderedTask task, const void* data, u32 size, u64 toggle_mask) override {
        if (!draw_pipe) {
            task(*this, data);
            return false;
        }
        std::scoped_lock lock{mutex};
        Queued q{task, std::vector<u8>(size)};
        // The task gets this copy later, so the caller's data need only last for this call. As it
        // is copied byte by byte, it must be trivially copyable.
        std::memcpy(q.data.data(), data, size);
        queued.push_back(std::move(q));
        // Raised under the same lock as the push, so no reader sees a count without its task.
        ++head;
        return true;
    }
    void NotePendingGpuWrite(VAddr address, u64 size) override {
        Record(fmt::format("NotePendingGpuWrite {:#x} {}", address, size));
    }
    void RetireSubmission() override { Record("RetireSubmission"); }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        Record(fmt::format("MarkerBegin '{}' guest={}", label, from_guest));
    }
    void ScopeMarkerEnd(bool from_guest) override { Record(fmt::format("MarkerEnd guest={}", from_guest)); }
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override {
        Record(fmt::format("MarkerColor '{}' {:#x} guest={}", label, color, from_guest));
    }
    void WaitDeferredSignals() override {}
    void WaitHostCopies() override {}
    // Runs at once on the calling thread, as this double has no host copies to wait for.
    void SignalAfterHostCopies(Common::UniqueFunction<void> func) override { func(); }

    std::vector<u32> drains;

private:
    struct Queued {
        OrderedTask task;
        std::vector<u8> data;
    };
    void Record(std::string text) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(text));
    }

    // Mutable because the const getters lock it too.
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<Queued> queued;
    u64 head = 0;
    u64 consumed = 0;
};

} // namespace AmdGpu::TestSupport
