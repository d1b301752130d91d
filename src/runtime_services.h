// User and system services: the one local user, the system parameters, the quit requests the game
// sends as browser addresses, and the offline answers of the network, HTTP, SSL, NP, voice, PlayGo,
// mouse, disc-map and audio-input libraries, with the common dialogs, text entry and trophies.
//
// Threads and locks: the exports run on the game's threads. One mutex guards the identifier
// counter, the login event and the message dialog's last line; the quit lock guards the quit state
// and is taken before the save-data lock; the NP callback lock is released before a callback runs.
#pragma once

#include <cstdint>
#include <ctime>

// The host address of the export named by the import `name`, else 0. With KQ_ONLINE starting with
// '1' the network, NP, HTTP and SSL imports (trophies and the profile dialog excepted) are offered
// to the GPU library's online libraries first.
uint64_t runtime_services_resolve(const char* name);

// Called by the file system's open with every guest path: opening a "/menu/logo_" file carries out
// an armed quit request.
void runtime_quit_on_open(const char* guest);

// Called by the save-data unmount after it released its lock: a quit that waited for the last
// save to be unmounted happens now.
void runtime_quit_on_save_done();

// Tests only, with no export running: forgets every state (login event, quit, NP callbacks,
// PlayGo, dialogs, KQ_ONLINE read once), reads the quit window's clock from `clock` (null: the
// host's) and, when `quit` is not null, calls it in place of ending the process.
void runtime_services_reset_for_test(time_t (*clock)(), void (*quit)());

// The overlay calls of the dialogs, as the bridge offers them (shim/kqgpu.h).
struct KqSaveEntry;
struct ServicesOverlay {
    int (*save_list_begin)(const char* heading, const KqSaveEntry* entries, int count, int focus, int can_back);
    int (*save_list_poll)(int* picked);
    void (*save_list_cancel)();
    void (*notify)(const char* text);
    int (*text_input_begin)(const char* initial, const char* prompt);
    int (*text_input_poll)(char* out, uint32_t size);
};

// Tests only, with no dialog export running: the dialogs call `overlay` in place of the bridge
// (null: the bridge again).
void runtime_services_set_overlay_for_test(const ServicesOverlay* overlay);
