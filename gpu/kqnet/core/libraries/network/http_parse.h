// The guest HTTP library's two parsers of HTTP text the guest hands in. Pure: no library state, no
// lock, usable before sceHttpInit. Every byte examined lies inside the length given; results point
// into the caller's buffer.
#pragma once

#include <cstdint>

namespace Libraries::Http {

/// Returns the bytes consumed (through the line's "\n"), or a PARSE_HTTP error. Version numbers
/// saturate at INT_MAX instead of overflowing.
int sceHttpParseStatusLine(const char* statusLine, std::uint64_t lineLen, int* httpMajorVer, int* httpMinorVer,
                           int* responseCode, const char** reasonPhrase, std::uint64_t* phraseLen);

/// Finds the field named `fieldStr` (ASCII case-insensitive, colon right after the name) at the
/// start of a line of `header`; its value (folded lines kept raw) or null and 0 for an empty one.
int sceHttpParseResponseHeader(const char* header, std::uint64_t headerLen, const char* fieldStr,
                               const char** fieldValue, std::uint64_t* valueLen);

} // namespace Libraries::Http
