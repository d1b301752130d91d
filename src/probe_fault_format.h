// printf-style formatting that is safe inside a signal handler: no locale, no allocation, no lock,
// no stream; the C library's formatter offers none of these guarantees (its floating-point path
// may allocate, and a fault can interrupt a thread that holds the allocator's lock).
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats like vsnprintf into `out` (always terminated when `size` > 0) and returns the length
// the whole text has, even when it was cut. Understood: the flags '-', '0', '+', ' ' and '#'
// (ignored), a field width and a precision (digits or '*'), the length modifiers hh, h, l, ll,
// z, j and t, and the conversions d, i, u, x, X, o, c, s, p, g and %. A %g has at most 17
// significant digits and is rounded in 64-bit long-double arithmetic: its last digit may differ
// from the C library's for a double that needs more to round exactly (never for a float's
// default six digits). Anything else is copied as written.
int fault_format(char* out, size_t size, const char* format, va_list args);
