// The video-out driver: the one display port the game opens, the display buffers it registers on
// it, the flip queue and the emulated display's vblank. Guest records have the console's layout
// and are copied verbatim from the game's arguments.
//
// Threads: game threads call the port and buffer operations and SubmitFlip; the thread that raises
// the GPU flip interrupt submits end-of-pipe flips; the command processor's thread prepares direct
// flips (posted commands); "Pelorin:PresentThread" paces vblanks and performs every flip;
// "kq:Present" runs the presenter's present step when KQ_PRESENT_THREAD is not '0'.
// Locks (never two at once, except `event_mutex` before an event queue's own mutex): the driver's
// `mutex` (request queue, Close), the port's `port_mutex` (buffer slots, attribute groups, flip
// status), `vo_mutex` (labels, vblank status), `event_mutex` (event-queue lists), `swap_mutex`
// (presenter jobs). Presenter calls and event triggers are made with none of the first three held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "common/command_processor_lock.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/vo_port_labels.h"

namespace AmdGpu {
class Liverpool;
}
namespace Vulkan {
struct Frame;
} // namespace Vulkan

/// Completed flips; the freeze monitor reads it from its own thread.
extern std::atomic<u64> kqgpu_flips;

namespace Libraries::VideoOut {

constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE = static_cast<s32>(0x80290001);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS = static_cast<s32>(0x80290002);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH = static_cast<s32>(0x80290004);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE = static_cast<s32>(0x80290007);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO = static_cast<s32>(0x80290008);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY = static_cast<s32>(0x80290009);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE = static_cast<s32>(0x8029000B);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT = static_cast<s32>(0x8029000F);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED = static_cast<s32>(0x80290010);

constexpr s32 MainPortHandle = 1;
constexpr u32 MaxDisplayBuffers = 16;
constexpr u32 MaxDisplayBufferGroups = 4;
/// Flips admitted and not yet performed, blank flips aside.
constexpr s32 MaxPendingFlips = 17;
/// Event idents: a flip, a vblank (filter VideoOut).
constexpr u64 FlipEventIdent = 6;
constexpr u64 VblankEventIdent = 7;

enum class PixelFormat : u32 {
    Unknown = 0,
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

enum class TilingMode : u32 {
    Tile = 0,
    Linear = 1,
};

struct BufferAttribute {
    PixelFormat pixel_format;
    TilingMode tiling_mode;
    s32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);
static_assert(offsetof(BufferAttribute, reserved1) == 32);

struct BufferAttributeGroup {
    bool is_occupied;
    BufferAttribute attrib;
};

struct VideoOutBuffer {
    s32 group_index = -1; // -1: free
    VAddr address_left = 0;
    VAddr address_right = 0;
};

struct SceVideoOutResolutionStatus {
    s32 full_width;
    s32 full_height;
    s32 pane_width;
    s32 pane_height;
    u64 refresh_rate;
    float screen_size_in_inch;
    u16 flags;
    u16 reserved0;
    u32 reserved1[3];
};
static_assert(sizeof(SceVideoOutResolutionStatus) == 48);

struct FlipStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    s64 flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    s32 gc_queue_num;
    s32 flip_pending_num;
    s32 current_buffer;
    u32 reserved1;
};
static_assert(sizeof(FlipStatus) == 64);

struct SceVideoOutVblankStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    u64 reserved;
    u8 flags;
    u8 pad1[7];
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);

/// The display port. The command processor reaches its labels through AmdGpu::VoPortLabels.
struct VideoOutPort final : AmdGpu::VoPortLabels {
    SceVideoOutResolutionStatus resolution{};
    std::array<VideoOutBuffer, MaxDisplayBuffers> buffer_slots{};  // under port_mutex
    /// 0: the buffer may be drawn into; set by the GPU's flip packet, cleared when the buffer
    /// leaves the screen. Read and written as atomics: the GPU writes them as guest memory.
    std::array<u64, MaxDisplayBuffers> buffer_labels{};
    std::array<BufferAttributeGroup, MaxDisplayBufferGroups> groups{}; // under port_mutex
    FlipStatus flip_status{};                // under port_mutex
    SceVideoOutVblankStatus vblank_status{}; // under vo_mutex
    std::vector<s64> flip_events;            // under event_mutex
    std::vector<s64> vblank_events;          // under event_mutex
    std::mutex vo_mutex;
    std::condition_variable vo_cv;     // a label changed (or Wake)
    std::condition_variable vblank_cv; // a vblank passed
    // Taken by the command processor's flip interrupts: never held while guest memory is touched.
    Common::CommandProcessorMutex port_mutex;
    std::mutex event_mutex;
    std::atomic<s32> flip_rate{0}; // flip at every (flip_rate + 1)-th vblank
    s32 prev_index = -1;           // present thread (and Close)
    std::atomic<bool> is_open{false};
    std::atomic<bool> is_hdr{false};

    VAddr LabelsAddress() const override { return reinterpret_cast<VAddr>(buffer_labels.data()); }
    void WaitVoLabel(const std::function<bool()>& done) override;
    void Wake() override;

    u64 Label(u32 index) const;
    /// Stores a label and wakes the label waiters.
    void SetLabel(u32 index, u64 value);

    /// Event-queue lists of the library functions: ident 6 (flips) or 7 (vblanks). Any thread.
    void AddEventQueue(u64 ident, s64 equeue);
    void RemoveEventQueue(u64 ident, s64 equeue);
    /// Triggers `ident` with `data` on every listed queue that still exists. Any thread.
    void TriggerEvents(u64 ident, u64 data);

    /// A copy of the flip status (port_mutex), and of the vblank status (vo_mutex).
    FlipStatus GetFlipStatus();
    SceVideoOutVblankStatus GetVblankStatus();

    /// Initial state: every slot free, no labels, groups or events, nothing flipped.
    void Reset();
};

/// The format's name; an unknown format stops the process.
std::string_view GetPixelFormatString(PixelFormat format);
/// The format's name, or empty for an unknown format.
std::string_view FindPixelFormatName(PixelFormat format);

class FlipStats;

/// What the driver asks of the presenter: its calls, on the threads the driver's comment names.
/// `MakeDriver` links the library's presenter; tests put a recorder in its place.
class Presentation {
public:
    virtual ~Presentation() = default;
    /// Game thread of the registration, for each buffer registered.
    virtual void RegisterVideoOutSurface(const BufferAttributeGroup& group, VAddr address) = 0;
    /// GPU command thread: the frame of a flip of a buffer, or a blank one (index -1).
    virtual Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, VAddr address) = 0;
    virtual Vulkan::Frame* PrepareBlankFrame(bool present_thread) = 0;
    /// Presentation thread, as the rest.
    virtual Vulkan::Frame* PrepareLastFrame() = 0;
    virtual void SetHDR(bool hdr) = 0;
    virtual void Present(Vulkan::Frame* frame, bool is_reusing_frame, bool is_game_frame) = 0;
    /// Any thread: whether the window offers HDR10 output; the gamma of presented pictures.
    virtual bool IsHDRSupported() const = 0;
    virtual void SetGamma(float gamma) = 0;
};

class VideoOutDriver {
public:
    struct Request {
        Vulkan::Frame* frame;
        VideoOutPort* port;
        s64 flip_arg;
        s32 index; // -1: blank
        bool eop;
    };

    /// Sets the port up for a width x height display and starts the present thread, and the swap
    /// thread unless KQ_PRESENT_THREAD begins with '0'. Both objects outlive the driver.
    VideoOutDriver(u32 width, u32 height, Presentation& presenter, AmdGpu::Liverpool& liverpool);
    /// Stops and joins the present thread, then the swap thread (whose queued jobs still run).
    ~VideoOutDriver();
    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    /// Handle 1, or 0x80290009 when the port is open already. Hands the port to the command
    /// processor. Any thread.
    int Open(const void* params);
    /// Resets the port and removes its flip and vblank events from their queues; queued requests
    /// stay queued. Any thread.
    void Close(s32 handle);
    /// The port of handle 1, else null.
    VideoOutPort* GetPort(s32 handle);
    /// The presenter the flips go to.
    Presentation& GetPresenter() { return presenter; }

    /// The attribute group used (0..3) or an error code. Any game thread.
    int RegisterBuffers(VideoOutPort* port, s32 start_index, const VAddr* addresses, s32 buffer_num,
                        const BufferAttribute* attribute);
    int UnregisterBuffers(VideoOutPort* port, s32 attribute_index);
    int ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index, const BufferAttribute* attribute);

    /// Admits a flip of slot `index` (-1: blank); false, logged, when 17 are pending (never for a
    /// blank flip). An end-of-pipe flip is prepared on the calling thread, a direct one on the
    /// command processor's thread after the work submitted before it. Any thread.
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop = false);

    /// Presents a blank frame, or the last prepared frame again, unless the swap thread is busy.
    void DrawBlankFrame();
    void DrawLastFrame();

private:
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop);
    void Flip(const Request& request);
    /// With the swap thread: queues `work` (dropped when `if_idle` and the thread has work);
    /// without: runs it on the calling thread.
    void RunPresenter(Common::UniqueFunction<void> work, bool if_idle);
    void PresentThread(std::stop_token stoken);
    void SwapThread(std::stop_token stoken);
    /// Pops the oldest request under `mutex`; false when none is queued.
    bool PopRequest(Request& out);
    /// Raises the vblank events and counts the vblank.
    void Vblank(VideoOutPort& port);

    Presentation& presenter;
    AmdGpu::Liverpool& liverpool;
    std::unique_ptr<FlipStats> flip_stats; // present thread

    std::mutex swap_mutex;
    std::condition_variable_any swap_cv;
    std::deque<Common::UniqueFunction<void>> swap_queue;
    bool swap_busy = false;
    bool separate_swap = true;
    std::jthread swap_thread;

    std::mutex mutex;
    std::condition_variable request_cv;
    VideoOutPort main_port;
    std::jthread present_thread;
    std::deque<Request> requests;
};

} // namespace Libraries::VideoOut
