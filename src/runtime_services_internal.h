// What the services' units share: the dialogs live beside the services table.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime_services_text.h"

// Guards the identifier counter, the login event, the message dialog's last line and the trophy
// unlock log.
std::mutex& services_lock();

// The next identifier of the services' counter (contexts, handles, requests).
uint32_t services_new_id();

// The dialog and text-entry exports: the handler of import `name`, else 0.
uint64_t services_dialog_lookup(const char* name);

// Tests only: forgets the dialogs' and text entry's state.
void services_dialogs_reset();

// The trophy exports: the handler of import `name`, else 0.
uint64_t services_trophy_lookup(const char* name);

// Tests only: forgets the trophy state and that the test cards were shown.
void services_trophies_reset();

