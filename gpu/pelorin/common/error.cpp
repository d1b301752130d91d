#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace Common {

std::string NativeErrorToString(int error) {
    char buffer[256] = {};
    // GNU strerror_r: returns either the buffer or a static string, never fails.
    const char* text = strerror_r(error, buffer, sizeof(buffer));
    return text ? text : "(strerror_r failed to format error)";
}

std::string GetLastErrorMsg() {
    return NativeErrorToString(errno);
}

} // namespace Common
