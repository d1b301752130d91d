// The online layer's entry points (shim/kqnet.h) and what they are built from: the game's identity
// with its NP communication ids, the choice and registration order of the online back end, and a
// guarded reader of game memory for the session back end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Core::Loader {
class SymbolsResolver;
}

namespace Core::Emulator {

/// Fills Common::ElfInfo: serial, title and version ("" for null), the game folder (empty for
/// null) and the NP communication ids of its "sce_sys/npbind.dat", replacing earlier ones. Main
/// thread, at start-up; may run again.
void SetGame(const char* app0, const char* serial, const char* title, const char* app_ver);

/// The NP communication ids of a binding file in file order; a missing, short or truncated file
/// gives the ids read before the fault.
std::vector<std::string> ReadNpCommIds(const std::filesystem::path& path);
/// The same over the file's bytes: after a 128-byte header, records {type u16 BE, length u16 BE,
/// body}; each type 0x0010 record with a body gives the body's text up to its first NUL.
std::vector<std::string> ParseNpCommIds(std::span<const std::uint8_t> bytes);

} // namespace Core::Emulator

namespace KqEngine {

/// Copies `size` bytes of game memory at `source` into `dest` through the backing view, so a page
/// the GPU side protects never faults here. False, with `dest` untouched, unless the whole range
/// is mapped guest memory. Any thread.
bool host_read_safe(const void* source, void* dest, std::uint64_t size);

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
