// The common dialogs and text entry: the message, save-data and profile dialogs and the on-screen
// keyboard, a library of their own beside the services. Nothing of them is drawn by the runtime:
// the message and profile dialogs complete at once, the save-data list and text entry are the
// window's (behind the bridge), and without a window every dialog completes at once with its
// default answer.
//
// Threads and locks: the exports run on the game's threads; one mutex of their own guards the
// message dialog's last line.
#pragma once

#include <cstdint>

// The handler of the dialog or text-entry export named by the import `name`, else 0.
uint64_t runtime_dialogs_resolve(const char* name);

// Tests only, with no dialog export running: forgets the dialogs' and text entry's state.
void runtime_dialogs_reset_for_test();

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
