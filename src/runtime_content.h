// The system-module library (sceSysmodule): every library the game asks to load is already served
// by the runtime, so a load is only counted and acknowledged, one reference count per 16-bit
// module id.
//
// The exports run on any game thread; the counts are updated atomically, without a lock, so loads
// and unloads racing on several threads never lose a reference.
#pragma once

#include <cstdint>

// The host routine of the three system-module exports, keyed by the full import name
// ("g8cM39EUZ6o#M#N" and its two siblings), else 0.
uint64_t runtime_content_resolve(const char* name);

// Prints "Runtime: system module loads=..., unloads=..., modules loaded=..." on standard output.
void runtime_content_report();

// Guest exports (System V). Module id 0 gives 0x805A1000; a module that is not loaded 0x805A1001.
// A load prints "Runtime: system module 0x%x loaded (host implementation)" every time; a count
// already at 0xFFFFFFFF stops the process ("STOP: module reference overflow", status 21).
int32_t guest_sysmodule_load(uint16_t id);
int32_t guest_sysmodule_is_loaded(uint16_t id);
int32_t guest_sysmodule_unload(uint16_t id);

// Tests only, with no export running: sets the count of module `id`.
void runtime_content_set_refs_for_test(uint16_t id, uint32_t count);
