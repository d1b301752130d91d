// Guest file system: what start-up and the binder use of it.
#pragma once

#include <cstddef>
#include <cstdint>

// The game folder, its update folder (null or empty: none) and the user folder; mounts them.
void runtime_file_configure(const char* app0, const char* update, const char* user);

// Guest path to host path in `out`; 0 or a positive host errno.
int runtime_file_translate(const char* guest, char* out, size_t size);

// The file library's resolver.
uint64_t runtime_file_resolve(const char* name);
