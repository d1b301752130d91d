#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Common {

/// Lower-cased copy, byte by byte with the C library's tolower (ASCII letters only).
std::string ToLower(std::string_view str);
void ToLowerInPlace(std::string& str);

/// Splits at `delimiter` the way reading lines does: no trailing empty piece ("a,b," gives
/// "a", "b"; "" gives nothing).
std::vector<std::string> SplitString(const std::string& str, char delimiter);

/// UTF-8 to UTF-16 and back. Invalid or truncated sequences and unpaired surrogates become
/// U+FFFD; an empty input gives an empty result.
std::u16string UTF8ToUTF16W(std::string_view input);
std::string UTF16ToUTF8(std::u16string_view input);

/// The bytes of a UTF-8 string as a plain string.
std::string U8stringToString(std::u8string_view u8str);

} // namespace Common
