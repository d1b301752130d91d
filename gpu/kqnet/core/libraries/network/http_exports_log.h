// Logging for the guest HTTP library's exports whose checks run in shared helpers: the line names
// the export, not the helper.
#pragma once

#include <utility>

#include <fmt/format.h>

#include "shim/common/log.h"

namespace Libraries::Http {

template <typename... Args>
void HttpLog(Common::Log::Level level, const char* function, fmt::format_string<Args...> format, Args&&... args) {
    if (Common::Log::ShouldLog(level)) {
        Common::Log::Write(Common::Log::Class::Lib_Http, level, __FILE__, __LINE__, function,
                           fmt::format(format, std::forward<Args>(args)...));
    }
}

} // namespace Libraries::Http
