// The online layer's entry points (shim/kqnet.h) and what they are built from: the game's identity
// with its NP communication ids, the choice and registration order of the online back end, and a
// guarded reader of game memory for the session back end.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace Core::Loader {
class SymbolsResolver;
}

namespace Core::Emulator {

/// Fills Common::ElfInfo: serial, title and version ("" for null), the game folder (empty for
/// null) and the NP communication ids of its "sce_sys/npbind.dat", replacing earlier ones. Main
/// thread, at start-up; may run again.
void SetGame(const char* app0, const char* serial, const char* title, const char* app_ver);

} // namespace Core::Emulator

namespace KqEngine {

/// Copies `size` bytes of game memory at `source` into `dest` (runtime_guest_copy_in on the game's
/// behalf, without host memory): the range is made ready first, so bytes the GPU wrote there are
/// read back, then copied through the backing view; readable segments of the game's loaded modules
/// too. False, with `dest` untouched, unless the whole range is such memory and the game may read
/// it. Any thread holding none of the locks runtime_guest_touch forbids.
bool host_read_safe(const void* source, void* dest, std::uint64_t size);

/// True when the guest memory manager maps every byte of the range, whatever its protection
/// (the GPU side's IsValidMapping). Any thread.
bool host_range_mapped(const void* address, std::uint64_t size);

} // namespace KqEngine

namespace KqNet {

/// One step of the back end's registration.
struct Registration {
    std::string_view library;
    void (*register_lib)(Core::Loader::SymbolsResolver* sym);
};

/// The chosen back end's libraries in the order they are registered: the session back end with the
/// HTTP and TLS libraries when KqEmh::Enabled(), else the full stack.
std::span<const Registration> BackEndRegistrations();

} // namespace KqNet
