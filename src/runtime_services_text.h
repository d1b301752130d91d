// The text entry's UTF-8 and UTF-16 conversions (no state; any thread).
#pragma once

#include <cstddef>
#include <cstdint>

// UTF-8 text into at most `limit` UTF-16 units (a surrogate pair that would not fit ends it); the
// number of units written, no terminator. A lead byte takes as many continuation bytes as it
// announces; a byte that is not one ends the sequence early, so decoding never reads past the NUL.
uint32_t services_utf8_to_utf16(const char* in, uint16_t* out, uint32_t limit);

// UTF-16 text (up to a NUL or `limit` units) into `out`, stopping while fewer than five bytes of
// room remain; a lone surrogate is encoded as its own value. Always terminated; the length.
size_t services_utf16_to_utf8(const uint16_t* in, uint32_t limit, char* out, size_t size);
