/*
 * Filters and prints log lines. The logging macros ask ShouldLog first and call Write only for
 * messages that pass, so formatting is skipped for the rest.
 */
#include "shim/common/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {
namespace {

constexpr const char* kLevelNames[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};

// Names match exactly, in lower case; anything else falls back to warning. The highest choice is
// critical, so critical messages always pass.
Level ReadThreshold() {
    const char* value = std::getenv("KQ_GPU_LOG");
    if (value == nullptr) {
        return spdlog::level::warn;
    }
    struct Entry {
        const char* text;
        Level level;
    };
    static constexpr Entry kNames[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warning", spdlog::level::warn},
        {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
    };
    for (const auto& entry : kNames) {
        if (std::strcmp(value, entry.text) == 0) {
            return entry.level;
        }
    }
    return spdlog::level::warn;
}

std::mutex g_write_mutex;

} // namespace

bool ShouldLog(Level level) {
    // Initialised once, thread-safely, on the first call; later changes to the variable have no
    // effect.
    static const Level threshold = ReadThreshold();
    return level >= threshold;
}

void Write(std::string_view log_class, Level level, const char* file, int line, const char* function,
           std::string message) {
    const char* slash = std::strrchr(file, '/');
    const char* file_name = slash != nullptr ? slash + 1 : file;
    // Levels outside the table, such as `off` (6), are labelled Critical rather than indexing past
    // its end.
    const int index = (level >= spdlog::level::trace && level <= spdlog::level::critical) ? level : 5;
    std::scoped_lock lock{g_write_mutex};
    std::fprintf(stderr, "GPU [%.*s] <%s> %s:%d %s: %s\n", static_cast<int>(log_class.size()),
                 log_class.data(), kLevelNames[index], file_name, line, function, message.c_str());
}

} // namespace Common::Log
