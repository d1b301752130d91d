// The online layer's entry points, called by the runtime at fixed points of start-up (plain C
// symbols): with shim/kqgpu.h, the GPU library's interface to the runtime. All but
// kqnet_printable_text run on the process main thread, in this order.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Records the game (serial, title, version, folder and the NP communication ids of its
// "sce_sys/npbind.dat"; null strings read as empty) and prints "Co-op: <serial or ?>, NP
// communication id <first id or missing>[; online play on]". Called only with "--app0".
void kqnet_configure(const char* game_folder, const char* title_id, const char* title, const char* version);
// Chooses the online back end (once per process: KQ_ONLINE exactly "1" and KQ_NET_BACKEND exactly
// "emh" choose the session back end, anything else the full stack) and registers its libraries
// into the GPU library's symbol table in their fixed order; returns 0.
int kqnet_register();
// The loaded image, once relocated and bound; handed to the session back end's game hooks. Also
// records the game's compiled SDK version (0 when the boot file carries none) unless the GPU
// library recorded one, so the online libraries' SDK rules hold without the GPU too.
void kqnet_set_image(void* image, uint64_t size, uint32_t sdk_version);
// Starts the chosen back end; called once just before the game's entry.
void kqnet_initialize();
// Copies `text` into `out` (`size` bytes, at least 1; always terminated, cut at a whole character)
// without what could steer a terminal, as the session back end's log prints a server's text:
// control characters and DEL left out, each byte of malformed UTF-8 a '?'. The runtime prints a
// boot file's import names through it. Pure; any thread, at any time.
void kqnet_printable_text(const char* text, char* out, size_t size);
}
