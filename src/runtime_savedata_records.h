// The save-data library's guest records (the console's layouts, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime_savedata.h"

namespace savedata {

struct MountPoint {
    char data[16];
};
struct TitleId {
    char data[10];
    char pad[6];
};
struct DirName {
    char data[32];
};
struct Mount1 {
    int32_t user;
    int32_t pad;
    const TitleId* title;
    const DirName* dir;
    const void* fingerprint;
    uint64_t blocks;
    uint32_t mode;
    uint8_t reserved[32];
};
struct Mount2 {
    int32_t user;
    int32_t pad;
    const DirName* dir;
    uint64_t blocks;
    uint32_t mode;
    uint8_t reserved[32];
    int32_t pad2;
};
struct MountResult {
    MountPoint point;
    uint64_t required_blocks;
    uint32_t unused;
    uint32_t status;
    uint8_t reserved[28];
    int32_t pad;
};
struct Icon {
    const void* buffer;
    uint64_t buffer_size;
    uint64_t data_size;
    uint8_t reserved[32];
};
struct Delete {
    int32_t user;
    int32_t pad;
    const TitleId* title;
    const DirName* dir;
    uint32_t unused;
    uint8_t reserved[32];
    int32_t pad2;
};
struct SearchCond {
    int32_t user;
    int32_t pad;
    const TitleId* title;
    const DirName* dir;
    uint32_t key;
    uint32_t order;
    uint8_t reserved[32];
};
struct SearchInfo {
    uint64_t blocks;
    uint64_t free_blocks;
    uint8_t reserved[32];
};
struct SearchResult {
    uint32_t hits;
    int32_t pad;
    DirName* names;
    uint32_t names_capacity;
    uint32_t set_count;
    Param* params;
    SearchInfo* infos;
    uint8_t reserved[12];
    int32_t pad2;
};
static_assert(sizeof(Mount1) == 80 && offsetof(Mount1, mode) == 40);
static_assert(sizeof(Mount2) == 64 && offsetof(Mount2, mode) == 24 && offsetof(Mount2, pad2) == 60);
static_assert(sizeof(MountResult) == 64 && offsetof(MountResult, status) == 28);
static_assert(sizeof(Icon) == 56 && sizeof(Delete) == 64 && offsetof(Delete, pad2) == 60);
static_assert(sizeof(SearchCond) == 64 && offsetof(SearchCond, order) == 28);
static_assert(sizeof(SearchResult) == 56 && offsetof(SearchResult, infos) == 32 && offsetof(SearchResult, pad2) == 52);
static_assert(sizeof(SearchInfo) == 48);

// ---- Checks of the records (pure; any thread) ----

// A title id: 1 to 15 letters and digits.
bool is_title_id(std::string_view text);
// The title id of a record: true with an empty `title` for a null or empty record (the configured
// title), true with the id, or false when the record holds anything else.
bool read_title(const TitleId* record, std::string& title);
// A save's folder name: 1 to 31 characters, no separator, no "..", not hidden; else false.
bool read_dir_name(const DirName* record, std::string& name);
// SQL LIKE over the whole name: '%' any run of characters, '_' any one, everything else itself.
bool name_like(std::string_view name, std::string_view pattern);
// Stores parameter `type` (0 the whole record, 1 title, 2 subtitle, 3 detail, 4 user value) from
// the game's `size` bytes; texts are cut to their field and terminated. False for an unknown type
// or too few bytes.
bool set_param(Param& param, uint32_t type, const void* buffer, uint64_t size);

} // namespace savedata
