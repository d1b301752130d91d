/*
 * Implements the video-out calls a game makes, on top of a single VideoOutDriver. A call looks up
 * its port through Driver, Port or OpenPort, checks its arguments, and then acts on the port or
 * forwards to the driver. RegisterLib builds the driver and the link that carries its requests to
 * the presenter, then publishes the driver through an atomic pointer; while that pointer is null,
 * port lookups fail. Flips arrive directly from sceVideoOutSubmitFlip or, for end-of-pipe flips,
 * from a handler that runs on the GPU's flip interrupt.
 */
#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform/platform.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "shim/core/symbols_resolver.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace Libraries::VideoOut {

namespace {

using Kernel::OrbisKernelEqueue;
using Kernel::OrbisKernelEvent;

/// The library's presenter as the driver reaches it.
class PresenterLink final : public Presentation {
public:
    // Keeps only a reference, so the presenter has to outlive the link.
    explicit PresenterLink(Vulkan::Presenter& presenter_) : presenter{presenter_} {}
    void RegisterVideoOutSurface(const BufferAttributeGroup& group, VAddr address) override {
        presenter.RegisterVideoOutSurface(group, address);
    }
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, VAddr address) override {
        return presenter.PrepareFrame(group, address);
    }
    Vulkan::Frame* PrepareBlankFrame(bool present_thread) override {
        return presenter.PrepareBlankFrame(present_thread);
    }
    Vulkan::Frame* PrepareLastFrame() override {
        return presenter.PrepareLastFrame();
    }
    void SetHDR(bool hdr) override {
        presenter.SetHDR(hdr);
    }
    void Present(Vulkan::Frame* frame, bool is_reusing_frame, bool is_game_frame) override {
        presenter.Present(frame, is_reusing_frame, is_game_frame);
    }
    bool IsHDRSupported() const override {
        return presenter.IsHDRSupported();
    }
    // Changes one field of the presenter's own settings; there is no gamma per port.
    void SetGamma(float gamma) override {
        presenter.GetPPSettingsRef().gamma = gamma;
    }

private:
    Vulkan::Presenter& presenter;
};

// The owning pointer, deleted only by RegisterLib and its exit handler.
VideoOutDriver* registered_driver = nullptr;
PresenterLink* registered_link = nullptr; // outlives registered_driver
// What the calls actually use. It is kept apart from the owning pointer so that a test can put its
// own driver here without RegisterLib ever deleting it.
std::atomic<VideoOutDriver*> driver{nullptr};
// Stands in for the main port's labels while no driver is published; see
// sceVideoOutGetBufferLabelAddress.
AmdGpu::VoPortLabels* label_port = nullptr;
/// Flips raised before their label was set, reported on standard output.
constexpr u32 MaxEarlyFlipLines = 5;
// Counts across all ports for the life of the process. It keeps rising after the limit, but no
// further lines are printed.
std::atomic<u32> early_flip_lines{0};
// The longest the flip interrupt handler waits for a label before it flips anyway.
constexpr auto EopLabelWait = std::chrono::milliseconds{20};

// Both ends of the gamma range are accepted.
constexpr float MinGamma = 0.1f;
constexpr float MaxGamma = 2.0f;
/// The resolution status the game sees: every field but the trailing padding.
constexpr std::size_t ResolutionStatusBytes = offsetof(SceVideoOutResolutionStatus, reserved1) + 3 * sizeof(u32);

// Gives null when there is no driver as well as for a handle the driver does not know, so callers
// need one test for both. It does not look at whether the port is open.
VideoOutPort* Port(s32 handle) {
    VideoOutDriver* const current = Driver();
    return current ? current->GetPort(handle) : nullptr;
}

// The stricter lookup, for calls on buffers and resolution: a port that exists but is closed
// counts as an invalid handle.
VideoOutPort* OpenPort(s32 handle) {
    VideoOutPort* const port = Port(handle);
    return port != nullptr && port->is_open ? port : nullptr;
}

// Read from the game's own metadata, so it tells what the game declares, not what the display can
// do.
bool GameSupportsHdr() {
    return Common::Singleton<Common::ElfInfo>::Instance()->GetPSFAttributes().support_hdr != 0;
}

/// The game's event-id table, by the low 16 bits of a video-out event's ident.
constexpr std::array<std::pair<OrbisVideoOutInternalEventId, OrbisVideoOutEventId>, 6> EventIds{{
    {OrbisVideoOutInternalEventId::Flip, OrbisVideoOutEventId::Flip},
    {OrbisVideoOutInternalEventId::Vblank, OrbisVideoOutEventId::Vblank},
    {OrbisVideoOutInternalEventId::SetMode, OrbisVideoOutEventId::SetMode},
    {OrbisVideoOutInternalEventId::Position, OrbisVideoOutEventId::Position},
    {OrbisVideoOutInternalEventId::PreVblankStart, OrbisVideoOutEventId::PreVblankStart},
    {OrbisVideoOutInternalEventId::SysVblank, OrbisVideoOutEventId::Vblank},
}};

// ---- Events ----

/// The port and the queue an event export names, or the error for the first that is missing.
struct EventTarget {
    // When `error` is 0, both the port and the queue are set.
    VideoOutPort* port = nullptr;
    // The shared pointer keeps the queue object alive while the caller works on it, even if
    // another thread deletes the queue meanwhile.
    std::shared_ptr<Kernel::EqueueInternal> queue;
    s32 error = 0;
};
// The handle is checked first, so a call with both a bad handle and a bad queue gets the handle
// error.
EventTarget FindEventTarget(OrbisKernelEqueue eq, s32 handle) {
    EventTarget target{.port = Port(handle)};
    if (target.port == nullptr) {
        // The condition first assigns the queue and then tests it, so a successful lookup leaves
        // it in the target with `error` still 0.
        target.error = ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    } else if (target.queue = Kernel::GetEqueue(eq); !target.queue) {
        target.error = ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    return target;
}

// An event is registered in two places: the queue holds the record the game will receive, and the
// port holds the queue's handle so that it knows whom to trigger. DeleteEvent has to undo both.
s32 AddEvent(OrbisKernelEqueue eq, s32 handle, void* udata, u64 ident) {
    LOG_INFO(Lib_VideoOut, "handle = {}", handle);
    const EventTarget target = FindEventTarget(eq, handle);
    if (target.error != 0) {
        return target.error;
    }
    Kernel::EqueueEvent event;
    event.event = {.ident = ident,
                   .filter = OrbisKernelEvent::Filter::VideoOut,
                   .flags = OrbisKernelEvent::Flags::Add,
                   .fflags = 0,
                   .data = 0,
                   .udata = udata};
    // The port goes into the outer record; the `data` field inside the game's event starts at 0.
    event.data = target.port;
    // A queue deleted meanwhile refuses the event; its handle in the port's list then finds
    // nothing when triggered.
    target.queue->AddEvent(event);
    target.port->AddEventQueue(ident, eq);
    return 0;
}

// Uses the same ident and filter as AddEvent, since those two identify the record within the
// queue.
s32 DeleteEvent(OrbisKernelEqueue eq, s32 handle, u64 ident) {
    const EventTarget target = FindEventTarget(eq, handle);
    if (target.error != 0) {
        return target.error;
    }
    target.queue->RemoveEvent(ident, OrbisKernelEvent::Filter::VideoOut);
    target.port->RemoveEventQueue(ident, eq);
    return 0;
}

/// 0, or the error for an event record the game may not ask about.
s32 CheckEvent(const OrbisKernelEvent* ev) {
    // The null test has to come first, because the next check reads the record.
    if (ev == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (ev->filter != OrbisKernelEvent::Filter::VideoOut) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    return 0;
}

// ---- Exports ----

s32 sceVideoOutOpen(s32, s32 bus_type, s32 index, const void* param) {
    LOG_INFO(Lib_VideoOut, "called");
    // An unknown bus type stops at the assertion, while a nonzero index is an error returned to
    // the game.
    ASSERT_MSG(bus_type == 0, "Unsupported video-out bus type {}", bus_type);
    if (index != 0) {
        LOG_ERROR(Lib_VideoOut, "Index != 0");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    VideoOutDriver* const current = Driver();
    if (current == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    const int handle = current->Open(param);
    // A negative value is only logged here; it goes back to the game unchanged as the result.
    if (handle < 0) {
        LOG_ERROR(Lib_VideoOut, "All available handles are open");
    }
    return handle;
}

// Returns 0 even without a driver, and whatever the driver makes of the handle.
s32 sceVideoOutClose(s32 handle) {
    if (VideoOutDriver* const current = Driver()) {
        current->Close(handle);
    }
    return 0;
}

void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format, u32 tiling_mode,
                                   u32 aspect_ratio, u32 width, u32 height, u32 pitch_in_pixel) {
    // An empty name means the format is not in the name table; the log line then shows its number
    // in hex.
    const std::string_view format = FindPixelFormatName(pixel_format);
    LOG_INFO(Lib_VideoOut,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, pitchInPixel = {}",
             format.empty() ? fmt::format("{:#x}", static_cast<u32>(pixel_format)) : std::string{format},
             tiling_mode, aspect_ratio, width, height, pitch_in_pixel);
    // The function returns nothing, so a null record can only be logged. The arguments have been
    // logged by then, which helps to find the call.
    if (attribute == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Attribute is null");
        return;
    }
    *attribute = BufferAttribute{.pixel_format = pixel_format,
                                 .tiling_mode = static_cast<TilingMode>(tiling_mode),
                                 .aspect_ratio = static_cast<s32>(aspect_ratio),
                                 .width = width,
                                 .height = height,
                                 .pitch_in_pixel = pitch_in_pixel,
                                 .option = 0,
                                 .reserved0 = 0,
                                 .reserved1 = 0};
}

// Copies the game's pointer array into an array of addresses, which is the form the driver takes.
// Null arguments are reported before a bad handle.
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses, s32 buffer_num,
                               const BufferAttribute* attribute) {
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Addresses are null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* const port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The driver reads no more than it registers, and refuses more than 16.
    std::array<VAddr, MaxDisplayBuffers> at{};
    // Limits only the copying: 20 buffers copy 16 addresses, and -1 copies none. The driver still
    // gets the game's own `buffer_num`, so it can refuse a bad count instead of registering a
    // shortened list.
    const s32 count = std::clamp<s32>(buffer_num, 0, MaxDisplayBuffers);
    for (s32 i = 0; i < count; ++i) {
        at[i] = reinterpret_cast<VAddr>(addresses[i]);
    }
    return Driver()->RegisterBuffers(port, start_index, at.data(), buffer_num, attribute);
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* const port = OpenPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return Driver()->UnregisterBuffers(port, attribute_index);
}

s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index, const BufferAttribute* attribute) {
    // Here the handle is checked before the pointer, the reverse of sceVideoOutRegisterBuffers, so
    // the error differs when both are bad.
    VideoOutPort* const port = OpenPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (attribute == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return Driver()->ChangeBufferAttribute(port, attribute_index, attribute);
}

// Checks the request and queues it with the driver; 0 means queued, not shown. The last argument
// of SubmitFlip is false here and true for end-of-pipe flips.
s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg) {
    VideoOutPort* const port = Port(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Other modes are only logged. The mode is not passed on, so the flip proceeds as it would for
    // mode 1.
    if (flip_mode != 1) {
        LOG_WARNING(Lib_VideoOut, "flipmode = {}", flip_mode);
    }
    // With 16 display buffers the accepted range is -1 to 15, where -1 names no buffer.
    if (buffer_index < -1 || buffer_index >= static_cast<s32>(MaxDisplayBuffers)) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", buffer_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    // Index -1 has to skip this check, since it would read before the start of the slot array.
    if (buffer_index != -1) {
        // Guards the slot's group index while it is read. The lock ends with this block, so the
        // driver is called without it.
        std::scoped_lock lock{port->port_mutex};
        // A negative group index marks a slot that no registered buffer group uses.
        if (port->buffer_slots[buffer_index].group_index < 0) {
            LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", buffer_index);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
        }
    }
    LOG_DEBUG(Lib_VideoOut, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index, flip_mode, flip_arg);
    // The driver logs a refusal.
    return Driver()->SubmitFlip(port, buffer_index, flip_arg, false) ? 0 : ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
}

s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* const port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Only stored in the port; nothing else in this function acts on it.
    port->flip_rate = rate;
    return 0;
}

s32 sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* const port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The number of flips still waiting, not a yes or no: two queued flips return 2.
    return port->GetFlipStatus().flip_pending_num;
}

s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    // The null test comes before the handle lookup, so a null pointer is reported even for a bad
    // handle.
    if (status == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Flip status is null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* const port = Port(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *status = port->GetFlipStatus();
    // Logs from the record just filled in, so the trace shows the values handed to the game.
    LOG_TRACE(Lib_VideoOut,
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum = {}, "
              "flipPendingNum = {}, currentBuffer = {}",
              status->count, status->process_time, status->tsc, status->submit_tsc, status->flip_arg,
              status->gc_queue_num, status->flip_pending_num, status->current_buffer);
    return 0;
}

s32 sceVideoOutGetVblankStatus(int handle, SceVideoOutVblankStatus* status) {
    if (status == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* const port = Port(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *status = port->GetVblankStatus();
    return 0;
}

// Needs an open port, unlike the flip and vblank status calls. Only the first
// ResolutionStatusBytes are copied, so the trailing padding of the game's record keeps its old
// contents.
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO(Lib_VideoOut, "called");
    VideoOutPort* const port = OpenPort(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (status == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Set when the driver was built and never changed.
    std::memcpy(status, &port->resolution, ResolutionStatusBytes);
    return 0;
}

// Blocks until the port's vblank count moves; there is no timeout, so it relies on vblanks
// continuing to arrive.
s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* const port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::unique_lock lock{port->vo_mutex};
    // Read under the same lock the wait uses, so a vblank cannot slip in between the reading and
    // the wait.
    const u64 count = port->vblank_status.count;
    // Comparing with the count at entry makes the call wait for the next vblank, even if one has
    // just passed, and sends spurious wakeups back to waiting.
    port->vblank_cv.wait(lock, [&] { return port->vblank_status.count != count; });
    return 0;
}

// The ident passed on is the only thing that separates flip events from vblank events; the
// matching delete call has to use the same one.
s32 sceVideoOutAddFlipEvent(OrbisKernelEqueue eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, FlipEventIdent);
}

s32 sceVideoOutAddVblankEvent(OrbisKernelEqueue eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, VblankEventIdent);
}

s32 sceVideoOutDeleteFlipEvent(OrbisKernelEqueue eq, s32 handle) {
    return DeleteEvent(eq, handle, FlipEventIdent);
}

s32 sceVideoOutDeleteVblankEvent(OrbisKernelEqueue eq, s32 handle) {
    return DeleteEvent(eq, handle, VblankEventIdent);
}

s32 sceVideoOutGetEventId(const OrbisKernelEvent* ev) {
    if (const s32 error = CheckEvent(ev); error != 0) {
        return error;
    }
    // Only the low 16 bits select the event: an ident of 0x10006 is looked up as 6.
    const auto ident = static_cast<OrbisVideoOutInternalEventId>(ev->ident & 0xFFFF);
    // Two internal idents, the ordinary and the system vblank, give the game the same id. An ident
    // outside the table falls through to the invalid event error.
    for (const auto& [internal, id] : EventIds) {
        if (internal == ident) {
            return static_cast<s32>(id);
        }
    }
    return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
}

// Both pointers are checked before the record is read, the output pointer first.
s32 sceVideoOutGetEventData(const OrbisKernelEvent* ev, s64* data) {
    if (data == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (const s32 error = CheckEvent(ev); error != 0) {
        return error;
    }
    // Above the time stamp and the trigger count: the flip argument or the vblank count.
    *data = static_cast<s64>(ev->data >> 16);
    return 0;
}

s32 sceVideoOutGetEventCount(const OrbisKernelEvent* ev) {
    return CheckEvent(ev);
}

s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, float gamma) {
    // Written so that NaN, which fails every comparison, is refused too.
    if (!(gamma >= MinGamma && gamma <= MaxGamma)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // Tested after the range, so a bad gamma with a null record returns the value error.
    if (settings == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    settings->gamma = gamma;
    return 0;
}

// The handle is only validated. The gamma goes to the one presenter, so it applies to the whole
// output and not to this port.
s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (settings == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* const port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    Driver()->GetPresenter().SetGamma(settings->gamma);
    return 0;
}

s32 sceVideoOutGetDeviceCapabilityInfo(s32, SceVideoOutDeviceCapabilityInfo* info) {
    if (info == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // Cleared first because the HDR bit is or-ed in below. Without a driver the call still
    // succeeds and reports no capabilities.
    info->capability = 0;
    VideoOutDriver* const current = Driver();
    // HDR is offered only when the presenter supports it and the game declares it too.
    if (current != nullptr && current->GetPresenter().IsHDRSupported() && GameSupportsHdr()) {
        info->capability |= HdrCapability;
    }
    return 0;
}

void sceVideoOutModeSetAny_(Mode* mode, u32 size) {
    if (mode == nullptr) {
        return;
    }
    // The fill has to come before the size is stored, or it would overwrite it.
    std::memset(mode, 0xFF, size);
    // The game's record is `size` bytes: too short for the size field, only the fill is done.
    if (size >= sizeof(mode->size)) {
        mode->size = size;
    }
}

// Validates handle, reserved argument and pointer in that order, then uses only the colorimetry
// field, which switches the port's HDR flag.
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void*, u32, u32) {
    VideoOutPort* const port = Port(handle);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (reserved != 0) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (mode == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    switch (mode->colorimetry) {
    case ColorimetryAny:
        port->is_hdr = false;
        return 0;
    case ColorimetryHdr:
        // A game that does not declare HDR still gets 0, but the port's flag stays as it was.
        if (GameSupportsHdr()) {
            port->is_hdr = true;
        }
        return 0;
    default:
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
}

s32 sceVideoOutSetWindowModeMargins(s32, s32 top, s32 bottom) {
    LOG_ERROR(Lib_VideoOut, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

// The template deduces each function's signature, so functions of different types fit in one table
// of plain addresses.
template <typename F>
u64 Address(F* function) {
    return reinterpret_cast<u64>(function);
}

// Three functions appear under a second nid as well: the resolution status, vblank event and
// vblank status calls. sceVideoOutSubmitEopFlip has no row. The table is const and not constexpr
// because a reinterpret_cast is not allowed in a constant expression.
const ExportRow ExportTable[] = {
    {"SbU3dwp80lQ", "sceVideoOutGetFlipStatus", Address(sceVideoOutGetFlipStatus)},
    {"U46NwOiJpys", "sceVideoOutSubmitFlip", Address(sceVideoOutSubmitFlip)},
    {"w3BY+tAEiQY", "sceVideoOutRegisterBuffers", Address(sceVideoOutRegisterBuffers)},
    {"HXzjK9yI30k", "sceVideoOutAddFlipEvent", Address(sceVideoOutAddFlipEvent)},
    {"Xru92wHJRmg", "sceVideoOutAddVblankEvent", Address(sceVideoOutAddVblankEvent)},
    {"CBiu4mCE1DA", "sceVideoOutSetFlipRate", Address(sceVideoOutSetFlipRate)},
    {"i6-sR91Wt-4", "sceVideoOutSetBufferAttribute", Address(sceVideoOutSetBufferAttribute)},
    {"6kPnj51T62Y", "sceVideoOutGetResolutionStatus", Address(sceVideoOutGetResolutionStatus)},
    {"8XGijEoThE0", "Func_F171A28C4A13844D", Address(sceVideoOutGetResolutionStatus)},
    {"Ek+VR4lcJQI", "Func_124F9547895C2502", Address(sceVideoOutAddVblankEvent)},
    {"Up36PTk687E", "sceVideoOutOpen", Address(sceVideoOutOpen)},
    {"zgXifHT9ErY", "sceVideoOutIsFlipPending", Address(sceVideoOutIsFlipPending)},
    {"N5KDtkIjjJ4", "sceVideoOutUnregisterBuffers", Address(sceVideoOutUnregisterBuffers)},
    {"OcQybQejHEY", "sceVideoOutGetBufferLabelAddress", Address(sceVideoOutGetBufferLabelAddress)},
    {"uquVH4-Du78", "sceVideoOutClose", Address(sceVideoOutClose)},
    {"1FZBKy8HeNU", "sceVideoOutGetVblankStatus", Address(sceVideoOutGetVblankStatus)},
    {"d1AjT2uZJn0", "Func_7750234F6B99267D", Address(sceVideoOutGetVblankStatus)},
    {"kGVLc3htQE8", "sceVideoOutGetDeviceCapabilityInfo_", Address(sceVideoOutGetDeviceCapabilityInfo)},
    {"j6RaAUlaLv0", "sceVideoOutWaitVblank", Address(sceVideoOutWaitVblank)},
    {"U2JJtSqNKZI", "sceVideoOutGetEventId", Address(sceVideoOutGetEventId)},
    {"rWUTcKdkUzQ", "sceVideoOutGetEventData", Address(sceVideoOutGetEventData)},
    {"Mt4QHHkxkOc", "sceVideoOutGetEventCount", Address(sceVideoOutGetEventCount)},
    {"DYhhWbJSeRg", "sceVideoOutColorSettingsSetGamma_", Address(sceVideoOutColorSettingsSetGamma)},
    {"pv9CI5VC+R0", "sceVideoOutAdjustColor_", Address(sceVideoOutAdjustColor)},
    {"-Ozn0F1AFRg", "sceVideoOutDeleteFlipEvent", Address(sceVideoOutDeleteFlipEvent)},
    {"oNOQn3knW6s", "sceVideoOutDeleteVblankEvent", Address(sceVideoOutDeleteVblankEvent)},
    {"pjkDsgxli6c", "sceVideoOutModeSetAny_", Address(sceVideoOutModeSetAny_)},
    {"N1bEoJ4SRw4", "sceVideoOutConfigureOutputMode_", Address(sceVideoOutConfigureOutputMode_)},
    {"MTxxrOCeSig", "sceVideoOutSetWindowModeMargins", Address(sceVideoOutSetWindowModeMargins)},
    {"IOdgHlCGU-k", "sceVideoOutSubmitChangeBufferAttribute", Address(sceVideoOutSubmitChangeBufferAttribute)},
};

} // namespace

// The span views the static table, so it stays valid while the program runs and the caller has
// nothing to free.
std::span<const ExportRow> Exports() {
    return ExportTable;
}

void RegisterExports(Core::Loader::SymbolsResolver* sym) {
    for (const ExportRow& row : ExportTable) {
        // Symbols are registered by nid; the readable name in the row is not passed on.
        sym->AddSymbol(row.nid, "libSceVideoOut", "libSceVideoOut", Core::Loader::SymbolType::Function, row.address);
    }
}

// Takes the output size from the settings at the time of the call, and gives ownership to the
// caller.
std::unique_ptr<VideoOutDriver> MakeDriver(Presentation& presenter, AmdGpu::Liverpool& liverpool) {
    return std::make_unique<VideoOutDriver>(EmulatorSettingsImpl::GetInternalScreenWidth(),
                                            EmulatorSettingsImpl::GetInternalScreenHeight(), presenter, liverpool);
}

// Can run again, for example with a new presenter: it then replaces both the driver and the link.
// The order of the steps below matters, because the driver uses the link and other threads may be
// calling in.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    Vulkan::Presenter* const presenter = GnmDriver::GetPresenter();
    AmdGpu::Liverpool* const gpu = GnmDriver::CommandProcessor();
    ASSERT_MSG(presenter != nullptr && gpu != nullptr, "Video out registered before the GPU driver");
    // Has to be read before the pointer is replaced below; it ensures that the exit handler is
    // installed only once.
    const bool first = registered_driver == nullptr;
    // Unpublishes the old driver before deleting it, so calls that arrive from here on find none.
    driver.store(nullptr, std::memory_order_release);
    // The driver goes before the link, because it holds on to the link until its destructor is
    // done.
    delete std::exchange(registered_driver, nullptr);
    delete std::exchange(registered_link, new PresenterLink(*presenter));
    registered_driver = MakeDriver(*registered_link, *gpu).release();
    // The release store pairs with the acquire load in Driver, so a thread that sees the pointer
    // also sees a fully built driver.
    driver.store(registered_driver, std::memory_order_release);
    if (first) {
        // Registered after the GPU driver library's objects were built, so at exit the driver's
        // threads stop before the presenter and the command processor they use go away.
        std::atexit([] {
            // The same order as above: unpublish, delete the driver, then the link it used.
            driver.store(nullptr, std::memory_order_release);
            delete std::exchange(registered_driver, nullptr);
            delete std::exchange(registered_link, nullptr);
        });
    }
    RegisterExports(sym);
}

// Null before RegisterLib has run and again once the exit handler has started, so callers have to
// test the result.
VideoOutDriver* Driver() {
    return driver.load(std::memory_order_acquire);
}

// Works without a driver as well: the main port's handle then resolves to the label port set for
// tests, and any other handle is invalid.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_address) {
    if (label_address == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutDriver* const current = Driver();
    AmdGpu::VoPortLabels* const port = current ? current->GetPort(handle)
                                               : (handle == MainPortHandle ? label_port : nullptr);
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *label_address = port->LabelsAddress();
    // Success returns the number of labels, not 0.
    return static_cast<s32>(AmdGpu::VoPortLabels::NumLabels);
}

// Queues nothing itself: it registers a handler that submits the flip when the GPU raises its flip
// interrupt. A return of 0 therefore means accepted, not submitted.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buf_idx, u32, s64 flip_arg, void**) {
    VideoOutDriver* const current = Driver();
    VideoOutPort* const port = current ? current->GetPort(handle) : nullptr;
    if (port == nullptr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // It names one of the 16 labels the handler polls.
    if (buf_idx >= MaxDisplayBuffers) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    // Captures by value because the handler runs after this function has returned. The driver and
    // port are raw pointers, so both have to exist until the interrupt arrives.
    auto handler = [current, port, buf_idx, flip_arg](Platform::InterruptId irq) {
        ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
        // The GPU writes the label just before it raises the interrupt; another thread may
        // still be on its way to that write.
        const auto deadline = std::chrono::steady_clock::now() + EopLabelWait;
        const auto label_set = [&] { return port->Label(buf_idx) == 1; };
        // Yields instead of sleeping, since the label is normally set almost at once. After 20 ms
        // the loop gives up and the flip goes ahead without the label.
        while (!label_set() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // Tests the label once more, as it may have been set at the deadline. The counter is
        // raised only when the label is still missing, so flips in good order do not use up the
        // five lines.
        if (!label_set() && early_flip_lines.fetch_add(1) < MaxEarlyFlipLines) {
            std::printf("VideoOut: flip IRQ for buffer %u before its label was set; flipping anyway\n", buf_idx);
            std::fflush(stdout);
        }
        // The cast cannot change the value, as the index was checked to be below 16. The true
        // marks an end-of-pipe flip.
        const bool submitted = current->SubmitFlip(port, static_cast<s32>(buf_idx), flip_arg, true);
        // The game already received 0 for this flip, so a refusal can no longer be returned to it
        // and is asserted instead.
        ASSERT_MSG(submitted, "EOP flip submission failed");
    };
    // One registration serves one interrupt, so each submitted flip registers its own handler.
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(Platform::InterruptId::GfxFlip,
                                                                          std::move(handler));
    return 0;
}

// Null goes back to the registered driver, if there is one. The test keeps ownership of its driver
// and has to restore the pointer before destroying it.
void SetDriverForTests(VideoOutDriver* test_driver) {
    driver.store(test_driver ? test_driver : registered_driver, std::memory_order_release);
}

// Has an effect only while no driver is published, since a published driver's ports are used
// first.
void SetPortForTests(AmdGpu::VoPortLabels* port) {
    label_port = port;
}

} // namespace Libraries::VideoOut
