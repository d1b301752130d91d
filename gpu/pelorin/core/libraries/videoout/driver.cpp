/*
 * Runs an emulated display port: it records the game's buffers, queues its flips and shows them at
 * the pace of a simulated vblank. SubmitFlip counts a flip as pending, SubmitFlipInternal has the
 * presenter prepare its frame and queues a request, and the present thread later takes that
 * request and calls Flip. Flip passes the frame on through RunPresenter, then updates the status,
 * raises the flip events and clears the label of the buffer that left the screen. Slots, groups
 * and the flip status share the port's lock, while labels are guarded separately so that waiters
 * can sleep on them.
 */
#include "core/libraries/videoout/driver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/thread.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/flip_stats.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "shim/core/kernel.h"
#include "shim/dellmast_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

std::atomic<u64> kqgpu_flips{0};

namespace Libraries::VideoOut {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PresentThreadName = "Pelorin:PresentThread";
constexpr const char* SwapThreadName = "kq:Present";
/// Display-group changes announced on standard output, for the whole process.
constexpr u32 MaxGroupLines = 8;
std::atomic<u32> group_lines{0};

constexpr std::array<std::pair<PixelFormat, std::string_view>, 6> PixelFormatNames{{
    {PixelFormat::A8R8G8B8Srgb, "A8R8G8B8Srgb"},
    {PixelFormat::A8B8G8R8Srgb, "A8B8G8R8Srgb"},
    {PixelFormat::A2R10G10B10, "A2R10G10B10"},
    {PixelFormat::A2R10G10B10Srgb, "A2R10G10B10Srgb"},
    {PixelFormat::A2R10G10B10Bt2020Pq, "A2R10G10B10Bt2020Pq"},
    {PixelFormat::A16R16G16B16Float, "A16R16G16B16Float"},
}};

/// The attribute checks shared by registration and attribute changes: 0 or the error code.
int CheckAttribute(const BufferAttribute& attribute) {
    // The first failed check decides the code returned, so the order of these tests is visible to
    // the game.
    if (attribute.reserved0 != 0 || attribute.reserved1 != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid reserved members");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (attribute.aspect_ratio != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid aspect ratio = {}", attribute.aspect_ratio);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO;
    }
    // Both values are in pixels; a pitch equal to the width is accepted.
    if (attribute.pitch_in_pixel < attribute.width) {
        LOG_ERROR(Lib_VideoOut, "Buffer width {} is larger than pitch {}", attribute.width, attribute.pitch_in_pixel);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH;
    }
    if (static_cast<u32>(attribute.tiling_mode) >= 2) {
        LOG_ERROR(Lib_VideoOut, "Invalid tilingMode = {}", static_cast<u32>(attribute.tiling_mode));
        return ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE;
    }
    return 0;
}

// Labels are plain integers because the GPU writes them as memory, so each access builds an atomic
// view. The const_cast lets the const Label() use the same helper, as the view needs a non-const
// reference.
std::atomic_ref<u64> LabelRef(const std::array<u64, MaxDisplayBuffers>& labels, u32 index) {
    return std::atomic_ref<u64>{const_cast<u64&>(labels[index])};
}

} // namespace

std::string_view FindPixelFormatName(PixelFormat format) {
    for (const auto& [value, text] : PixelFormatNames) {
        if (value == format) {
            return text;
        }
    }
    return {};
}

std::string_view GetPixelFormatString(PixelFormat format) {
    const std::string_view name = FindPixelFormatName(format);
    // An empty name can only mean that the lookup failed, since no entry of the table has an empty
    // text.
    if (name.empty()) {
        UNREACHABLE_MSG("Unknown pixel format {}", static_cast<u32>(format));
    }
    return name;
}

// ---- Port ----

void VideoOutPort::WaitVoLabel(const std::function<bool()>& done) {
    // The predicate runs with vo_mutex held, so it must not call SetLabel or Wake. Label() takes
    // no lock and can be used in it. Being notified only makes the predicate run again; the wait
    // ends when it returns true.
    std::unique_lock lock{vo_mutex};
    vo_cv.wait(lock, done);
}

void VideoOutPort::Wake() {
    // Taking the lock before notifying closes the gap between a waiter's test of its predicate and
    // its sleep; without it the wakeup could fall into that gap and be lost.
    std::scoped_lock lock{vo_mutex};
    vo_cv.notify_all();
}

u64 VideoOutPort::Label(u32 index) const {
    // The acquire load pairs with the release store in SetLabel, so a reader that sees the new
    // value also sees what was written before it.
    return LabelRef(buffer_labels, index).load(std::memory_order_acquire);
}

void VideoOutPort::SetLabel(u32 index, u64 value) {
    std::scoped_lock lock{vo_mutex};
    LabelRef(buffer_labels, index).store(value, std::memory_order_release);
    vo_cv.notify_all();
}

void VideoOutPort::AddEventQueue(u64 ident, s64 equeue) {
    std::scoped_lock lock{event_mutex};
    // Any ident other than the flip ident selects the vblank list, here and in the two methods
    // below.
    auto& list = ident == FlipEventIdent ? flip_events : vblank_events;
    // A queue is listed once however often it is added, so a trigger reaches it once and a single
    // removal is enough.
    if (std::find(list.begin(), list.end(), equeue) == list.end()) {
        list.push_back(equeue);
    }
}

void VideoOutPort::RemoveEventQueue(u64 ident, s64 equeue) {
    std::scoped_lock lock{event_mutex};
    auto& list = ident == FlipEventIdent ? flip_events : vblank_events;
    std::erase(list, equeue);
}

void VideoOutPort::TriggerEvents(u64 ident, u64 data) {
    // The lock is held across all triggers, so a list cannot change during the walk, and Close
    // cannot empty it halfway.
    std::scoped_lock lock{event_mutex};
    for (const s64 handle : ident == FlipEventIdent ? flip_events : vblank_events) {
        // A queue the game closed is skipped: its handle simply finds nothing.
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->TriggerEvent(ident, Kernel::OrbisKernelEvent::Filter::VideoOut, reinterpret_cast<void*>(data));
        }
    }
}

FlipStatus VideoOutPort::GetFlipStatus() {
    std::scoped_lock lock{port_mutex};
    return flip_status;
}

SceVideoOutVblankStatus VideoOutPort::GetVblankStatus() {
    std::scoped_lock lock{vo_mutex};
    return vblank_status;
}

// Clears the port in two steps, letting go of port_mutex before taking vo_mutex so that the two
// are not nested. The event-queue lists are left alone; Close empties them itself.
void VideoOutPort::Reset() {
    {
        std::scoped_lock lock{port_mutex};
        flip_rate = 0;
        // With -1 the next flip finds no buffer leaving the screen and clears no label.
        prev_index = -1;
        groups = {};
        flip_status = FlipStatus{};
        // A zeroed status would name slot 0 as the current buffer, so both fields are set to -1 to
        // say that nothing was flipped.
        flip_status.flip_arg = -1;
        flip_status.current_buffer = -1;
        buffer_slots.fill(VideoOutBuffer{});
    }
    std::scoped_lock lock{vo_mutex};
    vblank_status = SceVideoOutVblankStatus{};
    for (u32 i = 0; i < MaxDisplayBuffers; ++i) {
        LabelRef(buffer_labels, i).store(0, std::memory_order_release);
    }
    // Threads waiting for a label to become 0 must look again, as the loop above has just cleared
    // them all.
    vo_cv.notify_all();
}

// ---- Driver ----

VideoOutDriver::VideoOutDriver(u32 width, u32 height, Presentation& presenter_, AmdGpu::Liverpool& liverpool_)
    : presenter{presenter_}, liverpool{liverpool_}, flip_stats{std::make_unique<FlipStats>()} {
    // The resolution is set once here; Reset does not touch it, so it survives closing and
    // reopening the port.
    auto& res = main_port.resolution;
    res.full_width = res.pane_width = static_cast<s32>(width);
    res.full_height = res.pane_height = static_cast<s32>(height);
    res.refresh_rate = 3;
    res.screen_size_in_inch = 50.0f;
    main_port.Reset();
    const char* present_thread_var = std::getenv("KQ_PRESENT_THREAD");
    // An unset variable keeps the separate thread. The flag must be final before the present
    // thread starts, because RunPresenter reads it without a lock.
    separate_swap = present_thread_var == nullptr || present_thread_var[0] != '0';
    if (separate_swap) {
        swap_thread = std::jthread{[this](std::stop_token stoken) { SwapThread(stoken); }};
    }
    present_thread = std::jthread{[this](std::stop_token stoken) { PresentThread(stoken); }};
}

// The present thread is joined first because it queues presenter jobs; once it is gone, the swap
// thread can finish its queue and no new job can follow from there.
VideoOutDriver::~VideoOutDriver() {
    present_thread.request_stop();
    // The present thread's wait for requests ends at the tick's deadline at the latest, and the
    // stop is seen after it.
    request_cv.notify_all();
    if (present_thread.joinable()) {
        present_thread.join();
    }
    if (swap_thread.joinable()) {
        swap_thread.request_stop();
        swap_thread.join();
    }
    // The command processor was given a pointer to a member of this object, so it is taken back
    // before the port is destroyed.
    liverpool.SetVoPort(nullptr);
}

int VideoOutDriver::Open(const void*) {
    // The exchange tests and sets in one step, so of two threads opening at once only one gets the
    // handle.
    if (main_port.is_open.exchange(true)) {
        return ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY;
    }
    liverpool.SetVoPort(&main_port);
    return MainPortHandle;
}

void VideoOutDriver::Close(s32) {
    {
        std::scoped_lock lock{mutex};
        main_port.is_open = false;
        main_port.Reset();
    }
    // The lists are swapped out under event_mutex and walked without it. From then on
    // TriggerEvents no longer finds these queues, and their events can be removed without holding
    // the port's lock.
    std::vector<s64> flip_queues;
    std::vector<s64> vblank_queues;
    {
        std::scoped_lock lock{main_port.event_mutex};
        flip_queues.swap(main_port.flip_events);
        vblank_queues.swap(main_port.vblank_events);
    }
    constexpr s16 filter = Kernel::OrbisKernelEvent::Filter::VideoOut;
    for (const s64 handle : flip_queues) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->RemoveEvent(FlipEventIdent, filter);
        }
    }
    for (const s64 handle : vblank_queues) {
        if (const auto queue = Kernel::GetEqueue(handle)) {
            queue->RemoveEvent(VblankEventIdent, filter);
        }
    }
}

VideoOutPort* VideoOutDriver::GetPort(s32 handle) {
    return handle == MainPortHandle ? &main_port : nullptr;
}

// Claims a free group and fills the slots under the port's lock, then announces each buffer with
// the lock released. The checks come before the first write, so a refused registration leaves the
// port as it was. A count of 0 passes the checks and still occupies a group.
int VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start_index, const VAddr* addresses, s32 buffer_num,
                                    const BufferAttribute* attribute) {
    const BufferAttribute attrib = *attribute;
    // A negative index or count turns into a huge unsigned value and is caught by the range tests:
    // -1 becomes 4294967295, far above 16.
    const u32 start = static_cast<u32>(start_index);
    const u32 count = static_cast<u32>(buffer_num);
    // Read before the port's lock, which the command processor's flips take: a read of the game's
    // memory may fault into the GPU side's service, which can wait for the command processor.
    std::array<VAddr, MaxDisplayBuffers> addresses_read{};
    // Each value is tested alone first so that the sum cannot wrap. Start 14 with count 2 gives 16
    // and fits; count 3 gives 17 and is refused. A bad range only skips the copy here, and the
    // error is returned further down.
    if (count <= MaxDisplayBuffers && start <= MaxDisplayBuffers && start + count <= MaxDisplayBuffers) {
        std::copy_n(addresses, count, addresses_read.begin());
    }
    // From here on the name refers to the local copy, so the loops below do not read the game's
    // memory again.
    addresses = addresses_read.data();
    BufferAttributeGroup group;
    s32 group_index = -1;
    std::string_view format;
    {
        std::scoped_lock lock{port->port_mutex};
        for (u32 i = 0; i < MaxDisplayBufferGroups; ++i) {
            if (!port->groups[i].is_occupied) {
                group_index = static_cast<s32>(i);
                break;
            }
        }
        if (group_index < 0) {
            return ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT;
        }
        // The range error comes after the search for a group, so a port with no free group reports
        // that first, even for a bad range.
        if (count > MaxDisplayBuffers || start > MaxDisplayBuffers || start + count > MaxDisplayBuffers) {
            LOG_ERROR(Lib_VideoOut, "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                      start_index, buffer_num);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
        }
        // All slots are tested before one is written; a single occupied slot refuses the whole
        // registration.
        for (u32 s = start; s < start + count; ++s) {
            if (port->buffer_slots[s].group_index != -1) {
                return ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED;
            }
        }
        if (const int error = CheckAttribute(attrib); error != 0) {
            return error;
        }
        // An unknown format stops here, before the port changes.
        format = GetPixelFormatString(attrib.pixel_format);
        LOG_INFO(Lib_VideoOut,
                 "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = {}, "
                 "height = {}, pitchInPixel = {}, option = {:#x}",
                 start_index, buffer_num, format, attrib.aspect_ratio, static_cast<u32>(attrib.tiling_mode),
                 attrib.width, attrib.height, attrib.pitch_in_pixel, attrib.option);
        group = {.is_occupied = true, .attrib = attrib};
        port->groups[group_index] = group;
        for (u32 i = 0; i < count; ++i) {
            port->buffer_slots[start + i] = {.group_index = group_index, .address_left = addresses[i], .address_right = 0};
        }
    }
    // The rest works on the local copies without port_mutex, since SetLabel takes vo_mutex and the
    // presenter must not be called under the port's lock.
    auto& settings = KqSettings::Get();
    for (u32 i = 0; i < count; ++i) {
        const u32 slot = start + i;
        Vulkan::FrameCapture::AddDisplayBuffer(addresses[i]);
        Vulkan::FrameCapture::display_width.store(attrib.width);
        Vulkan::FrameCapture::display_height.store(attrib.height);
        settings.game_width.store(static_cast<int>(attrib.width));
        settings.game_height.store(static_cast<int>(attrib.height));
        std::printf("VideoOut: display buffer %u at %#llx, %ux%u (pitch %u), %.*s\n", slot,
                    static_cast<unsigned long long>(addresses[i]), attrib.width, attrib.height, attrib.pitch_in_pixel,
                    static_cast<int>(format.size()), format.data());
        std::fflush(stdout);
        // A new buffer starts with label 0, meaning that the game may draw into it.
        port->SetLabel(slot, 0);
        presenter.RegisterVideoOutSurface(group, addresses[i]);
        LOG_INFO(Lib_VideoOut, "buffers[{}] = {:#x}", slot, addresses[i]);
    }
    return group_index;
}

int VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attribute_index) {
    const u32 index = static_cast<u32>(attribute_index);
    std::scoped_lock lock{port->port_mutex};
    // A negative index wraps to a large unsigned value and fails the first test before the array
    // is read.
    if (index >= MaxDisplayBufferGroups || !port->groups[index].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    port->groups[index].is_occupied = false;
    for (auto& slot : port->buffer_slots) {
        if (slot.group_index == attribute_index) {
            // Only the group link is cut. The address stays in the slot, where Flip can still read
            // it for a flip queued earlier.
            slot.group_index = -1;
        }
    }
    return 0;
}

int VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index, const BufferAttribute* attribute) {
    // Copied before the lock for the same reason as in RegisterBuffers: reading the game's memory
    // may fault.
    const BufferAttribute attrib = *attribute;
    const u32 index = static_cast<u32>(attribute_index);
    std::string_view format;
    {
        std::scoped_lock lock{port->port_mutex};
        if (index >= MaxDisplayBufferGroups || !port->groups[index].is_occupied) {
            LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
        }
        if (const int error = CheckAttribute(attrib); error != 0) {
            return error;
        }
        format = GetPixelFormatString(attrib.pixel_format);
        LOG_INFO(Lib_VideoOut,
                 "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, width = {}, height = {}, "
                 "pitchInPixel = {}, option = {:#x}",
                 attribute_index, format, attrib.aspect_ratio, static_cast<u32>(attrib.tiling_mode), attrib.width,
                 attrib.height, attrib.pitch_in_pixel, attrib.option);
        // Slots refer to their group by index, so this one write changes every buffer of the group
        // for frames prepared from now on.
        port->groups[index].attrib = attrib;
    }
    // fetch_add returns the value before the addition, so the calls that get 0 to 7 print and
    // later ones stay silent.
    if (group_lines.fetch_add(1) < MaxGroupLines) {
        std::printf("VideoOut: display group %d now %ux%u (pitch %u), %.*s\n", attribute_index, attrib.width,
                    attrib.height, attrib.pitch_in_pixel, static_cast<int>(format.size()), format.data());
        std::fflush(stdout);
    }
    return 0;
}

bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop) {
    {
        std::scoped_lock lock{port->port_mutex};
        // With 16 pending, one more flip is admitted and makes 17; the next is refused. Blank
        // flips skip the test but are counted below, so they can take the number past the limit.
        if (index != -1 && port->flip_status.flip_pending_num >= MaxPendingFlips) {
            LOG_ERROR(Lib_VideoOut, "Flip queue is full");
            return false;
        }
        // Both counters are raised here and lowered in Flip. The request carries the eop flag so
        // that gc_queue_num goes down for the same flips that raised it.
        if (is_eop) {
            ++port->flip_status.gc_queue_num;
        }
        ++port->flip_status.flip_pending_num;
        port->flip_status.submit_tsc = Kernel::sceKernelReadTsc();
    }
    // port_mutex is already released here, because SubmitFlipInternal takes it again and then
    // calls the presenter.
    if (is_eop) {
        SubmitFlipInternal(port, index, flip_arg, true);
    } else {
        // Prepared on the GPU thread, after the work the game submitted before the flip.
        liverpool.SendCommand<false>([this, port, index, flip_arg] { SubmitFlipInternal(port, index, flip_arg, false); });
    }
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop) {
    Vulkan::Frame* frame;
    if (index == -1) {
        frame = presenter.PrepareBlankFrame(false);
    } else {
        // Group and address are copied together under the lock, so a concurrent registration
        // change cannot mix old and new values while the presenter works on them.
        BufferAttributeGroup group{};
        VAddr address = 0;
        bool registered = false;
        {
            std::scoped_lock lock{port->port_mutex};
            if (index >= 0 && static_cast<u32>(index) < MaxDisplayBuffers) {
                const VideoOutBuffer& slot = port->buffer_slots[index];
                registered = slot.group_index >= 0;
                if (registered) {
                    group = port->groups[slot.group_index];
                    address = slot.address_left;
                }
            }
        }
        // An index outside the slots also leaves the flag false. The test is made at preparation,
        // not in SubmitFlip, so a buffer unregistered between the two fails here.
        ASSERT_MSG(registered, "Trying to flip an unregistered buffer!");
        frame = presenter.PrepareFrame(group, address);
    }
    // Notified under the lock: once the request can be taken, this thread no longer touches the
    // driver, which may then go away.
    std::scoped_lock lock{mutex};
    requests.push_back({.frame = frame, .port = port, .flip_arg = flip_arg, .index = index, .eop = is_eop});
    request_cv.notify_one();
}

bool VideoOutDriver::PopRequest(Request& out) {
    std::scoped_lock lock{mutex};
    if (requests.empty()) {
        return false;
    }
    out = requests.front();
    requests.pop_front();
    return true;
}

// Performs one request on the present thread. The status is updated before the events are raised,
// so a game woken by the event reads the new count, and the old buffer's label is cleared last.
void VideoOutDriver::Flip(const Request& request) {
    VideoOutPort& port = *request.port;
    kqgpu_flips.fetch_add(1, std::memory_order_relaxed);
    // Frame and HDR flag are captured by value because the job may run after this call has
    // returned. It is queued with if_idle false, so a game's flip is not dropped when the swap
    // thread is busy.
    RunPresenter(
        [this, frame = request.frame, hdr = port.is_hdr.load()] {
            presenter.SetHDR(hdr);
            presenter.Present(frame, false, true);
        },
        false);
    VAddr address = 0;
    if (request.index != -1) {
        std::scoped_lock lock{port.port_mutex};
        address = port.buffer_slots[request.index].address_left;
    }
    Vulkan::FrameCapture::OnFlip(address);
    flip_stats->OnFlip();
    s32 leaving;
    {
        std::scoped_lock lock{port.port_mutex};
        FlipStatus& status = port.flip_status;
        ++status.count;
        status.process_time = Kernel::sceKernelGetProcessTime();
        status.tsc = Kernel::sceKernelReadTsc();
        status.flip_arg = request.flip_arg;
        status.current_buffer = request.index;
        if (request.eop) {
            --status.gc_queue_num;
        }
        --status.flip_pending_num;
        // The slot shown until now is the one to free. After flips of slots 0 and 1, the second
        // finds 0 here and clears label 0.
        leaving = port.prev_index;
        port.prev_index = request.index;
    }
    // The low 16 bits hold the ident and the argument sits above them: argument 5 gives 0x50006.
    // The top 16 bits of the argument are shifted out.
    port.TriggerEvents(FlipEventIdent, (static_cast<u64>(request.flip_arg) << 16) | FlipEventIdent);
    // The value is -1 after a reset or a blank flip, when no buffer leaves the screen.
    if (leaving != -1) {
        port.SetLabel(static_cast<u32>(leaving), 0);
    }
}

void VideoOutDriver::RunPresenter(Common::UniqueFunction<void> work, bool if_idle) {
    // Without the swap thread the work runs at once on the caller, and if_idle has no effect.
    if (!separate_swap) {
        work();
        return;
    }
    {
        std::scoped_lock lock{swap_mutex};
        // An empty queue alone does not mean idle: the running job has already been taken out, and
        // swap_busy stands for it.
        if (if_idle && (swap_busy || !swap_queue.empty())) {
            return;
        }
        swap_queue.push_back(std::move(work));
    }
    swap_cv.notify_one();
}

void VideoOutDriver::DrawBlankFrame() {
    RunPresenter(
        [this] {
            // The frame is prepared inside the job, so nothing is prepared when the job is
            // dropped.
            Vulkan::Frame* const frame = presenter.PrepareBlankFrame(true);
            presenter.Present(frame, false, false);
        },
        true);
}

void VideoOutDriver::DrawLastFrame() {
    RunPresenter(
        [this] {
            // The presenter may have no frame to repeat; then nothing is presented.
            if (Vulkan::Frame* const frame = presenter.PrepareLastFrame()) {
                presenter.Present(frame, true, true);
            }
        },
        true);
}

// The events carry the count from before this vblank: the first gives 0x7, the second 0x10007.
// vo_mutex is released around the trigger so that it is not held together with event_mutex.
void VideoOutDriver::Vblank(VideoOutPort& port) {
    u64 count;
    {
        std::scoped_lock lock{port.vo_mutex};
        count = port.vblank_status.count;
    }
    port.TriggerEvents(VblankEventIdent, (count << 16) | VblankEventIdent);
    {
        std::scoped_lock lock{port.vo_mutex};
        ++port.vblank_status.count;
        port.vblank_status.process_time = Kernel::sceKernelGetProcessTime();
        port.vblank_status.tsc = Kernel::sceKernelReadTsc();
    }
    port.vblank_cv.notify_all();
}

// Each pass of the outer loop is one vblank tick: at most one flip at its start, then the vblank,
// then either the rest of the tick or, under a frame limit, further flips until the deadline.
void VideoOutDriver::PresentThread(std::stop_token stoken) {
    Common::SetCurrentThreadName(PresentThreadName);
    const u32 vblank_hz = EmulatorSettingsImpl::GetVblankFrequency();
    // The frequency must not be 0, as it is the divisor. The division drops the fraction: 60 Hz
    // gives 16666666 ns.
    const std::chrono::nanoseconds period{1'000'000'000 / vblank_hz};
    Common::SetCurrentThreadRealtime(period);
    Common::AccurateTimer timer{period};
    const u32 limit = EmulatorSettingsImpl::GetFrameLimit();
    Clock::time_point next_flip = Clock::now();
    std::printf("VideoOut: vblank %u Hz, frame limit %u FPS\n", vblank_hz, limit);
    std::fflush(stdout);

    const auto paced_flip = [&](const Request& request) {
        if (limit > 0) {
            const u32 frame_gen = static_cast<u32>(KqSettings::Get().frame_gen_flip_limit.load());
            // A frame generation limit counts only when it is lower than the frame limit: 30
            // against 60 gives 30. A value of 0 changes nothing, and a negative one becomes a
            // large unsigned number and is ignored as well.
            const u32 rate = frame_gen > 0 && frame_gen < limit ? frame_gen : limit;
            // At a rate of 60 the interval is 16666666 ns and its sixteenth 1041666 ns, so after a
            // late flip the next is due 15625000 ns later.
            const std::chrono::nanoseconds interval{1'000'000'000 / rate};
            // After a late flip the pace restarts from it, less a sixteenth, so one late frame
            // is not followed by a burst.
            next_flip = std::max(next_flip + interval, Clock::now() + interval - std::chrono::nanoseconds{interval.count() >> 4});
        }
        Flip(request);
    };

    VideoOutPort& port = main_port;
    while (!stoken.stop_requested()) {
        timer.Start();
        const Clock::time_point deadline = Clock::now() + period;
        const s32 flip_rate = std::max(port.flip_rate.load(), 0);
        const u64 vblank_count = port.GetVblankStatus().count;
        // The count is read before this tick's vblank is added. With a flip_rate of 1 only even
        // counts pass, which at 60 Hz allows 30 flips a second.
        if ((limit == 0 || Clock::now() >= next_flip) && vblank_count % (static_cast<u64>(flip_rate) + 1) == 0) {
            Request request;
            if (PopRequest(request)) {
                paced_flip(request);
            } else if (timer.GetTotalWait().count() < 0 && !port.is_open) {
                DrawBlankFrame();
            }
        }
        Vblank(port);
        // In these modes a tick takes no more than the one flip at its start.
        if (limit == 0 || flip_rate != 0) {
            timer.End();
            continue;
        }
        // A frame limit with flips at every vblank: flip as soon as the pace allows, until the
        // tick ends.
        while (!stoken.stop_requested()) {
            {
                std::unique_lock lock{mutex};
                // The wait only learns that a request exists. It stays queued, and the driver's
                // lock is dropped before Flip runs.
                if (!request_cv.wait_until(lock, deadline, [&] { return !requests.empty(); })) {
                    break;
                }
            }
            if (Clock::now() < next_flip) {
                // The next flip is not due within this tick, so the request is left for a later
                // one.
                if (next_flip >= deadline) {
                    break;
                }
                Common::PreciseSleepUntil(next_flip);
            }
            Request request;
            if (PopRequest(request)) {
                paced_flip(request);
            }
        }
        // An early break leaves part of the tick; sleeping until the deadline keeps the vblanks
        // from coming faster than the period.
        std::this_thread::sleep_until(deadline);
    }
}

void VideoOutDriver::SwapThread(std::stop_token stoken) {
    Common::SetCurrentThreadName(SwapThreadName);
    while (true) {
        // Declared inside the loop so that a finished job and its captures are destroyed before
        // the next wait.
        Common::UniqueFunction<void> job;
        {
            std::unique_lock lock{swap_mutex};
            // Cleared under the same lock as the look at the queue, so RunPresenter sees the
            // thread as idle only when no job is running.
            swap_busy = false;
            // Jobs queued before the stop still run.
            swap_cv.wait(lock, stoken, [&] { return !swap_queue.empty(); });
            // The wait returns with an empty queue only after a stop request, so this is the one
            // way out and it comes after the last job.
            if (swap_queue.empty()) {
                return;
            }
            job = std::move(swap_queue.front());
            swap_queue.pop_front();
            swap_busy = true;
        }
        // Runs without swap_mutex, so the present thread can queue more work while a frame is
        // being presented.
        job();
    }
}

} // namespace Libraries::VideoOut
