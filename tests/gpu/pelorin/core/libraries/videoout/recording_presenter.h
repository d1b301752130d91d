// A presenter for the video-out driver's tests that only records: each call (what was asked, with
// which buffer) is kept in order, and the frames it hands out are plain records from a ring.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/driver.h"
#include "video_core/renderer_vulkan/vk_frame.h"

namespace VideoOutTest {

class RecordingPresenter final : public Libraries::VideoOut::Presentation {
public:
    /// One recorded call.
    struct Call {
        enum class Kind { PrepareFrame, PrepareBlankFrame, PrepareLastFrame, SetHDR, Present, RegisterSurface };
        Kind kind;
        VAddr address = 0;         // the display buffer of the frame (0: blank or none)
        const Vulkan::Frame* frame = nullptr;
        bool flag = false;         // SetHDR: hdr; PrepareBlankFrame: present_thread; Present: is_reusing_frame
        bool game_frame = false;   // Present: is_game_frame
    };

    RecordingPresenter() : frames{std::make_unique<Vulkan::Frame[]>(NumFrames)} {}

    Vulkan::Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) override {
        Vulkan::Frame* const frame = NewFrame(address, group.attrib.width, group.attrib.height);
        {
            std::scoped_lock lock{calls_mutex};
            last_frame = frame;
        }
        Record({.kind = Call::Kind::PrepareFrame, .address = address, .frame = frame});
        return frame;
    }
    Vulkan::Frame* PrepareBlankFrame(bool present_thread) override {
        Vulkan::Frame* const frame = NewFrame(0, 0, 0);
        Record({.kind = Call::Kind::PrepareBlankFrame, .frame = frame, .flag = present_thread});
        return frame;
    }
    /// The last frame PrepareFrame made, or null.
    Vulkan::Frame* PrepareLastFrame() override {
        Vulkan::Frame* frame;
        VAddr address = 0;
        {
            std::scoped_lock lock{calls_mutex};
            frame = last_frame;
            if (frame) {
                address = frame_addresses[frame->id];
            }
        }
        Record({.kind = Call::Kind::PrepareLastFrame, .address = address, .frame = frame});
        return frame;
    }
    void SetHDR(bool hdr) override {
        Record({.kind = Call::Kind::SetHDR, .flag = hdr});
    }
    void Present(Vulkan::Frame* frame, bool is_reusing_frame, bool is_game_frame) override {
        VAddr address = 0;
        if (frame) {
            std::scoped_lock lock{calls_mutex};
            address = frame_addresses[frame->id];
        }
        Record({.kind = Call::Kind::Present,
                .address = address,
                .frame = frame,
                .flag = is_reusing_frame,
                .game_frame = is_game_frame});
    }
    void RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup&, VAddr address) override {
        Record({.kind = Call::Kind::RegisterSurface, .address = address});
    }
    bool IsHDRSupported() const override {
        return supports_hdr.load(std::memory_order_relaxed);
    }
    void SetGamma(float gamma) override {
        pp_gamma.store(gamma, std::memory_order_relaxed);
    }

    float Gamma() const {
        return pp_gamma.load(std::memory_order_relaxed);
    }
    std::atomic<bool> supports_hdr{false};

    /// The latest calls (at most MaxCalls), in order.
    std::vector<Call> Calls() const {
        std::scoped_lock lock{calls_mutex};
        return calls;
    }
    /// Runs on the calling thread after each call is recorded, with no lock held. Set before the
    /// calls begin.
    std::function<void(const Call&)> observer;

private:
    void Record(Call call) {
        {
            std::scoped_lock lock{calls_mutex};
            if (calls.size() == MaxCalls) {
                calls.erase(calls.begin(), calls.begin() + MaxCalls / 2);
            }
            calls.push_back(call);
        }
        if (observer) {
            observer(call);
        }
    }
    Vulkan::Frame* NewFrame(VAddr address, u32 width, u32 height) {
        std::scoped_lock lock{calls_mutex};
        const size_t slot = next_frame;
        next_frame = (next_frame + 1) % NumFrames;
        Vulkan::Frame& frame = frames[slot];
        frame = Vulkan::Frame{};
        frame.width = width;
        frame.height = height;
        frame.id = static_cast<u8>(slot);
        frame_addresses[slot] = address;
        return &frame;
    }

    mutable std::mutex calls_mutex;
    std::vector<Call> calls;
    // A ring of frames, reused in turn: more than the flips that can be pending plus the one on
    // screen and the last one prepared.
    static constexpr size_t NumFrames = 64;
    static constexpr size_t MaxCalls = 1 << 16;
    std::unique_ptr<Vulkan::Frame[]> frames; // under calls_mutex
    std::array<VAddr, NumFrames> frame_addresses{};
    size_t next_frame = 0;
    Vulkan::Frame* last_frame = nullptr;
    std::atomic<float> pp_gamma{1.0f};
};

} // namespace VideoOutTest
