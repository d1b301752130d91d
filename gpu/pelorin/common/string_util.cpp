#include "common/string_util.h"

#include <cctype>

namespace Common {

std::string ToLower(std::string_view str) {
    std::string out{str};
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace Common
