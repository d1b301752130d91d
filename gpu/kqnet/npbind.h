// The game's NP binding file ("sce_sys/npbind.dat"): the NP communication ids it names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace Core::Emulator {

/// The NP communication ids of a binding file in file order; a missing, short or truncated file
/// gives the ids read before the fault.
std::vector<std::string> ReadNpCommIds(const std::filesystem::path& path);
/// The same over the file's bytes: after a 128-byte header, records {type u16 BE, length u16 BE,
/// body}; each type 0x0010 record with a body gives the body's text up to its first NUL.
std::vector<std::string> ParseNpCommIds(std::span<const std::uint8_t> bytes);

} // namespace Core::Emulator
