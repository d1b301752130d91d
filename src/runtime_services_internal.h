// What the services' units share: the dialogs live beside the services table.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime_services_text.h"

// Guards the identifier counter, the login event and the message dialog's last line.
std::mutex& services_lock();

// The dialog and text-entry exports: the handler of import `name`, else 0.
uint64_t services_dialog_lookup(const char* name);

// Tests only: forgets the dialogs' and text entry's state.
void services_dialogs_reset();

