#pragma once

#include <string>
#include <string_view>

namespace Common {

/// Lower-cased copy, byte by byte with the C library's tolower (ASCII letters only).
std::string ToLower(std::string_view str);

} // namespace Common
