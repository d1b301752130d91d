// The save-data library's guest records (the console's layouts, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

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

} // namespace savedata
