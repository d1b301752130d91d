// Host error texts.
#pragma once

#include <string>

namespace Common {

/// The host's message for an errno value, e.g. "No such file or directory".
std::string NativeErrorToString(int error);

/// NativeErrorToString of the calling thread's errno.
std::string GetLastErrorMsg();

} // namespace Common
