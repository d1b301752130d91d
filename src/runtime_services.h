// User and system services: the one local user, the system parameters, the quit requests the game
// sends as browser addresses, and the offline answers of the network, HTTP, SSL, NP, voice, PlayGo,
// mouse, disc-map and audio-input libraries. The common dialogs and text entry
// (runtime_services_dialog.h) and the trophies (runtime_services_trophy.h) are libraries of their
// own; the trophies take their identifiers from the services' counter.
//
// Threads and locks: the exports run on the game's threads. The identifier counter is atomic; one
// mutex guards the login event and the unknown parameters already reported; the quit lock guards
// the quit state and is taken before the save-data lock; the NP callback lock is released before a
// callback runs.
#pragma once

#include <cstdint>
#include <ctime>

// The host address of the export named by the import `name`, else 0: the offline answers. (The
// binder offers the network, NP, HTTP and SSL imports to the GPU library's online libraries first:
// runtime.h.)
uint64_t runtime_services_resolve(const char* name);

// Called by the file system's open with every guest path: opening a "/menu/logo_" file carries out
// an armed quit request.
void runtime_quit_on_open(const char* guest);

// Called by the save-data unmount after it released its lock: a quit that waited for the last
// save to be unmounted happens now.
void runtime_quit_on_save_done();

// Tests only, with no export running: forgets every state (the identifier counter, login event,
// quit, NP callbacks, PlayGo), reads the quit window's clock from `clock` (null: the host's) and,
// when `quit` is not null, calls it in place of ending the process.
void runtime_services_reset_for_test(time_t (*clock)(), void (*quit)());
