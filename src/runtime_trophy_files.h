// The trophy files the runtime reads, as plain parsers over bytes (no I/O, no state), so that
// each can be fuzzed alone: lines of the per-user state file and of the unlock log, lines of the
// names file, and the header and entry table of the game's trophy package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int kTrophyCount = 128;

// A state-file or unlock-log line "id time" (without its line end). True only when the line holds
// exactly two integers (blanks around them allowed), the id 0 to 127 and the time above 0.
bool trophy_parse_state_line(std::string_view line, int* id, int64_t* time);

// A names-file line "id<tab>grade<tab>name" (without its line end). True when the line has two
// tabs and its leading number is `id`; the grade is cut to 15 characters, the name to 399.
inline constexpr size_t kTrophyGradeLimit = 15;
inline constexpr size_t kTrophyNameLimit = 399;
bool trophy_parse_name_line(std::string_view line, int id, std::string* grade, std::string* name);

// The trophy package: a 96-byte header (magic DC A2 4D 00, big-endian entry count at 16 and entry
// size at 20) followed by the entry table; each entry holds a 32-byte name, the big-endian 64-bit
// data offset at 32 and size at 40.
inline constexpr size_t kTrophyPackageHeader = 96;
inline constexpr uint32_t kTrophyPackageEntryLimit = 4096;
inline constexpr uint32_t kTrophyIconLimit = 0x7FFFFF;

// Checks a header: the magic, an entry count above 0 and an entry size of 48 to 64. Gives the
// number of entries to read (at most 4096) and their size.
bool trophy_package_header(const uint8_t* header, size_t size, uint32_t* entries, uint32_t* entry_size);

// The icon "TROP%03d.PNG" of trophy `id` among the whole entries of `table` (`size` bytes read from
// offset 96): the low 32 bits of its offset and its size, 1 to 0x7FFFFF bytes. False when the
// first entry of that name has another size, or there is none.
struct TrophyIconPlace {
    uint32_t offset;
    uint32_t size;
};
bool trophy_package_icon(const uint8_t* table, size_t size, uint32_t entry_size, int id, TrophyIconPlace* place);
