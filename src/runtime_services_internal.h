// What the services' units share: the dialogs live beside the services table.
#pragma once

#include <cstdint>
#include <mutex>

// Guards the identifier counter, the login event and the message dialog's last line.
std::mutex& services_lock();

// The dialog and text-entry exports: the handler of import `name`, else 0.
uint64_t services_dialog_lookup(const char* name);

// Tests only: forgets the dialogs' and text entry's state.
void services_dialogs_reset();

// UTF-8 text into at most `limit` UTF-16 units (a surrogate pair that would not fit ends it); the
// number of units written, no terminator. A lead byte takes as many continuation bytes as it
// announces; a byte that is not one ends the sequence early, so decoding never reads past the NUL.
uint32_t services_utf8_to_utf16(const char* in, uint16_t* out, uint32_t limit);

// UTF-16 text (up to a NUL or `limit` units) into `out`, stopping while fewer than five bytes of
// room remain; a lone surrogate is encoded as its own value. Always terminated; the length.
size_t services_utf16_to_utf8(const uint16_t* in, uint32_t limit, char* out, size_t size);
