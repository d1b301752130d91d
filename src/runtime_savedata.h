// Save data: each save is a host folder "<user folder>/savedata/<user id>/<title id>/<name>" with
// its parameters and icon in "<name>.sce_sys" beside it, mounted into the guest file system as
// "/savedata<slot>" while the game uses it. The save-data memory of a user is the one file
// "memory.dat" in "<title root>.memory". Every file this unit writes is replaced through a
// temporary copy, so a crash leaves either the old or the new file.
//
// All functions are safe on any thread. Lock order: the services' quit lock, then this unit's
// lock, then the file system's.
#pragma once

#include <cstdint>

// The save's parameter record, stored as "param.bin" (1328 bytes, little-endian).
struct Param {
    char title[128];
    char subtitle[128];
    char detail[1024];
    uint32_t user_param;
    int32_t pad;
    int64_t mtime; // seconds since 1970
    uint8_t reserved[32];
};
static_assert(sizeof(Param) == 1328);

// The save-data title (param.sfo INSTALL_DIR_SAVEDATA, else TITLE_ID); a text that is not a title
// id (letters and digits, at most 15) is refused and "UNKNOWN" kept. Then the sibling game's sound
// fix-up. Called once by main before any guest code runs.
void runtime_savedata_configure(const char* title);

// The number of mounted saves.
int runtime_savedata_mounted();

// The parameters of save `dir` of the configured title for `user` (mtime from the file's time).
// 0, or -1 (and `out` zeroed) when the name is not a save name or "param.bin" cannot be read whole.
int runtime_savedata_param(int user, const char* dir, Param* out);

// Prints the mount and memory-write counters (one "Runtime: save data ..." line).
void runtime_savedata_report();

// The save-data library's resolver.
uint64_t runtime_savedata_resolve(const char* name);
