// The online layer's entry points, called by the runtime at fixed points of start-up (plain C
// symbols): with shim/kqgpu.h, the GPU library's interface to the runtime.
#pragma once

#include <cstdint>

extern "C" {
// Game folder and identity; called only with "--app0".
void kqnet_configure(const char* game_folder, const char* title_id, const char* title, const char* version);
// Registers the online libraries into the GPU library's symbol table.
int kqnet_register();
// The loaded image, once relocated and bound.
void kqnet_set_image(void* image, uint64_t size);
// Starts the online back end; called once just before the game's entry.
void kqnet_initialize();
}
