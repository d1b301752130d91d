// The guest's default-state calls.
#include <algorithm>
#include <span>

#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"

namespace Libraries::GnmDriver {

// Fills guest command buffers with the default register state for draws and for compute. The draw
// calls choose a constant sequence by SDK generation and, where both forms exist, by Neo mode,
// then pass it to a shared writer; the compute call builds its packets in place. The writing calls
// return the number of dwords filled, or 0 with the buffer untouched when the size is refused. The
// version held here only selects the context form of the two Internal calls; while it is 0 they
// use the 32-dword form.
std::atomic<u32> sdk_version{0};

namespace {

constexpr u32 HardwareStateDwords = 256;
constexpr u32 ContextStateDwords = 32;
constexpr u32 ContextState400Dwords = 256;
/// From this SDK version on the context state takes the 256-dword form.
constexpr u32 ContextState400Sdk = 0x4000000;

u32* Copy(u32* at, std::span<const u32> words) {
    return std::copy(words.begin(), words.end(), at);
}

/// The clear-state preamble takes the place of the sequence's own leading ClearState packet;
/// a filler covers the rest of the 256 dwords.
s32 WriteHardwareState(u32* cmdbuf, u32 size, std::span<const u32> sequence) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // A larger buffer is accepted, but only its first 256 dwords are filled.
    if (size < HardwareStateDwords) {
        return 0;
    }
    u32* p = Copy(cmdbuf, ClearStateSequence);
    // Skips the two words of the ClearState packet, since the preamble just copied already holds
    // one.
    p = Copy(p, sequence.subspan(2));
    // With the 117-dword base sequence, p stands at 12 + 115 = 127 here, so the filler spans 129
    // dwords.
    WriteFiller(p, HardwareStateDwords - static_cast<u32>(p - cmdbuf));
    return HardwareStateDwords;
}

// The size must match the slot exactly. The sequence is shorter than the slot and ends in a filler
// header whose count spans the rest, so the words after the copy keep their old contents.
s32 WriteContextState(u32* cmdbuf, u32 size, u32 slot_dwords, std::span<const u32> sequence) {
    if (size != slot_dwords) {
        return 0;
    }
    Copy(cmdbuf, sequence);
    return static_cast<s32>(slot_dwords);
}

bool Neo() {
    return Libraries::Kernel::sceKernelIsNeoMode();
}

} // namespace

s32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    return WriteHardwareState(cmdbuf, size, InitSequence);
}

s32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    return WriteHardwareState(cmdbuf, size, InitSequence175);
}

s32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    return Neo() ? WriteHardwareState(cmdbuf, size, InitSequence200Neo)
                 : WriteHardwareState(cmdbuf, size, InitSequence200);
}

s32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    return Neo() ? WriteHardwareState(cmdbuf, size, InitSequence350Neo)
                 : WriteHardwareState(cmdbuf, size, InitSequence350);
}

s32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return Neo() ? WriteContextState(cmdbuf, size, ContextStateDwords, CtxInitSequenceNeo)
                 : WriteContextState(cmdbuf, size, ContextStateDwords, CtxInitSequence);
}

s32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return Neo() ? WriteContextState(cmdbuf, size, ContextState400Dwords, CtxInitSequence400Neo)
                 : WriteContextState(cmdbuf, size, ContextState400Dwords, CtxInitSequence400);
}

// The size must come from sceGnmDrawInitToDefaultContextStateInternalSize under the same SDK
// version; the other form's size is refused with 0.
s32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return sdk_version.load(std::memory_order_relaxed) >= ContextState400Sdk
               ? sceGnmDrawInitToDefaultContextState400(cmdbuf, size)
               : sceGnmDrawInitToDefaultContextState(cmdbuf, size);
}

u32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    LOG_TRACE(Lib_GnmDriver, "called");
    return sdk_version.load(std::memory_order_relaxed) >= ContextState400Sdk ? ContextState400Dwords
                                                                              : ContextStateDwords;
}

s32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (size < HardwareStateDwords) {
        return 0;
    }
    DefaultState::SequenceWriter w{cmdbuf};
    const auto compute_sh = [&w](u32 reg, u32 value) { w.Set(Op::SetShReg, reg - ShRegBase, {value}, true); };
    compute_sh(0x2E16, 0xFFFFFFFF);
    compute_sh(0x2E17, 0xFFFFFFFF);
    if (Neo()) {
        compute_sh(0x2E19, 0xFFFFFFFF);
        compute_sh(0x2E1A, 0xFFFFFFFF);
    }
    compute_sh(0x2E15, 0x170); // compute resource limits
    w.AcquireMem(0x28000000, 0);
    // The packets above take 16 dwords, or 22 on Neo, which leaves a filler of 240 or 234.
    w.Filler(HardwareStateDwords - static_cast<u32>(w.p - cmdbuf));
    return HardwareStateDwords;
}

} // namespace Libraries::GnmDriver
