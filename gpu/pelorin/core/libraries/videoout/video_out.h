// The guest's video-out library (libSceVideoOut): the exports through which the game opens the
// display port, registers its display buffers, submits flips, reads flip, vblank and resolution
// status, puts flip and vblank events on its event queues and sets output mode and gamma. It
// checks arguments and turns failures into the library's error codes; the work is the driver's.
//
// Threads: the exports run on game threads, any number at once; they take only the driver's and
// the port's locks (through the driver) and an event queue's own lock, never two of them at once.
// The end-of-pipe flip handler runs on the thread that raises the GPU flip interrupt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/types.h"
#include "core/libraries/videoout/driver.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::VideoOut {

constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX = static_cast<s32>(0x8029000A);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE = static_cast<s32>(0x8029000C);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT = static_cast<s32>(0x8029000D);
constexpr s32 ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80290012);

/// Event idents as the game's queues hold them (filter VideoOut); only Flip and Vblank are used.
enum class OrbisVideoOutInternalEventId : u16 {
    Flip = 6,
    Vblank = 7,
    SetMode = 81,
    Position = 88,
    PreVblankStart = 89,
    SysVblank = 99,
};

/// Event ids as sceVideoOutGetEventId reports them.
enum class OrbisVideoOutEventId : s32 {
    Flip = 0,
    Vblank = 1,
    PreVblankStart = 2,
    SetMode = 8,
    Position = 12,
};

struct SceVideoOutDeviceCapabilityInfo {
    u64 capability; // HdrCapability: the output can show HDR
};
static_assert(sizeof(SceVideoOutDeviceCapabilityInfo) == 8);
constexpr u64 HdrCapability = 0x80;

struct SceVideoOutColorSettings {
    float gamma;
    u32 reserved[3];
};
static_assert(sizeof(SceVideoOutColorSettings) == 16);

struct Mode {
    u32 size;
    u8 encoding;
    u8 range;
    u8 colorimetry;
    u8 depth;
    u64 refresh_rate;
    u64 resolution;
    u8 reserved[8];
};
static_assert(sizeof(Mode) == 32);
static_assert(offsetof(Mode, colorimetry) == 6);
static_assert(offsetof(Mode, refresh_rate) == 8);
static_assert(offsetof(Mode, reserved) == 24);
constexpr u8 ColorimetryAny = 0xFF;
constexpr u8 ColorimetryHdr = 12;

static_assert(offsetof(FlipStatus, flip_arg) == 24);
static_assert(offsetof(FlipStatus, gc_queue_num) == 48);
static_assert(offsetof(FlipStatus, current_buffer) == 56);
static_assert(offsetof(SceVideoOutVblankStatus, flags) == 32);
static_assert(offsetof(SceVideoOutResolutionStatus, refresh_rate) == 16);
static_assert(offsetof(SceVideoOutResolutionStatus, screen_size_in_inch) == 24);
static_assert(offsetof(SceVideoOutResolutionStatus, reserved1) == 32);
static_assert(offsetof(BufferAttribute, pitch_in_pixel) == 20);

/// One export as the symbol table gets it.
struct ExportRow {
    const char* nid;
    const char* name; // the export's name, or Func_<NID value in hex> for those known only by NID
    u64 address;
};
/// Every export, in registration order (three functions appear under two NIDs).
std::span<const ExportRow> Exports();
/// Adds Exports() to the symbol table (library and module "libSceVideoOut", functions).
void RegisterExports(Core::Loader::SymbolsResolver* sym);

/// Builds the driver for the internal display size (KQ_INTERNAL_WIDTH x KQ_INTERNAL_HEIGHT),
/// which starts its threads. Both objects must outlive it.
std::unique_ptr<VideoOutDriver> MakeDriver(Presentation& presenter, AmdGpu::Liverpool& liverpool);

/// Builds the driver on the GPU driver library's presenter and command processor (replacing a
/// previous one) and adds the exports. Main thread, once, after the GPU driver library.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
/// The driver RegisterLib built (or the test's), else null.
VideoOutDriver* Driver();

/// Stores the address of the port's 16 u64 buffer labels and returns 16; 0x80290002 for a null
/// `label_address`, 0x8029000B when no port answers the handle (the one port is handle 1).
/// Any thread.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_address);
/// Registers an end-of-pipe flip of `buf_idx` for the next GfxFlip: its handler waits up to 20 ms
/// for the buffer's label to read 1, then submits the flip to the driver. Nothing is registered
/// for 0x8029000B (no port answers the handle) or 0x8029000A (an index of 16 or more). Any thread.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buf_idx, u32 flip_mode, s64 flip_arg, void** unk);

/// Test-only: makes `driver` the library's driver (null: RegisterLib's, or none). Set while no
/// guest thread runs and no registered flip is waiting.
void SetDriverForTests(VideoOutDriver* driver);
/// Test-only: without a driver, label queries answer from `port` (null: none).
void SetPortForTests(AmdGpu::VoPortLabels* port);

} // namespace Libraries::VideoOut
