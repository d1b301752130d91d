// A rasterizer double for the page manager's fault path: a fixed GPU-mapped range, a record of
// every fault it is offered, and what it does about one (set by each test).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/guest_fault_interface.h"

namespace KqTest {

class FaultDouble final : public VideoCore::GuestFaultInterface {
public:
    struct Call {
        bool write;
        VAddr address;
        u64 size; // 8 for writes
        bool assume_locks;
        bool operator==(const Call&) const = default;
    };

    /// The GPU-mapped range [start, end); empty by default.
    VAddr mapped_start = 0;
    VAddr mapped_end = 0;
    /// What a fault does before the double answers; may be empty. `quick_write` answers the
    /// handler's quick path inside the signal handler (a plain function: nothing allocates); null
    /// serves nothing there.
    bool (*quick_write)(void* context, VAddr address) = nullptr;
    void* quick_context = nullptr;
    std::function<void(VAddr address)> on_write;
    std::function<void(VAddr address, u64 size)> on_read;
    /// The thread that counts as GPU-side.
    std::atomic<std::thread::id> gpu_thread{};

    bool IsMapped(VAddr address, u64 size) const override {
        return size != 0 && address >= mapped_start && address + size <= mapped_end;
    }

    bool IsGpuSideThread() const override {
        return gpu_thread.load() == std::this_thread::get_id();
    }

    bool TryQuickWriteFault(VAddr address) override {
        if (quick_write == nullptr || !quick_write(quick_context, address)) {
            return false;
        }
        quick_writes.fetch_add(1);
        return true;
    }
    std::atomic<u32> quick_writes{0};

    bool OnWriteFault(VAddr address, bool assume_locks) override {
        Record({true, address, 8, assume_locks});
        if (on_write) {
            on_write(address);
        }
        return IsMapped(address, 8);
    }

    bool ReadMemory(VAddr address, u64 size, bool assume_locks) override {
        Record({false, address, size, assume_locks});
        if (on_read) {
            on_read(address, size);
        }
        return IsMapped(address, size);
    }

    std::vector<Call> Calls() {
        std::scoped_lock lock{mutex};
        return calls;
    }

private:
    void Record(const Call& call) {
        std::scoped_lock lock{mutex};
        calls.push_back(call);
    }

    std::mutex mutex;
    std::vector<Call> calls;
};

} // namespace KqTest
