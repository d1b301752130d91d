// Logging service of the GPU library: whole lines on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// The level enumeration keeps the name of the logging library the code was written against; no
// logging library is linked.
namespace spdlog::level {
enum level_enum : std::int32_t { trace = 0, debug = 1, info = 2, warn = 3, err = 4, critical = 5, off = 6 };
} // namespace spdlog::level

namespace Common::Log {

using Level = spdlog::level::level_enum;

namespace Class {
inline constexpr const char* Common_Filesystem = "Common.Filesystem";
inline constexpr const char* Core = "Core";
inline constexpr const char* Debug = "Debug";
inline constexpr const char* Frontend = "Frontend";
inline constexpr const char* ImGui = "ImGui";
inline constexpr const char* Kernel_Event = "Kernel.Event";
inline constexpr const char* Lib_AvPlayer = "Lib.AvPlayer";
inline constexpr const char* Lib_GnmDriver = "Lib.GnmDriver";
inline constexpr const char* Lib_Http = "Lib.Http";
inline constexpr const char* Lib_Http2 = "Lib.Http2";
inline constexpr const char* Lib_Net = "Lib.Net";
inline constexpr const char* Lib_NetCtl = "Lib.NetCtl";
inline constexpr const char* Lib_NpAuth = "Lib.NpAuth";
inline constexpr const char* Lib_NpCommon = "Lib.NpCommon";
inline constexpr const char* Lib_NpManager = "Lib.NpManager";
inline constexpr const char* Lib_NpMatching2 = "Lib.NpMatching2";
inline constexpr const char* Lib_NpPartner = "Lib.NpPartner";
inline constexpr const char* Lib_NpParty = "Lib.NpParty";
inline constexpr const char* Lib_NpScore = "Lib.NpScore";
inline constexpr const char* Lib_NpSignaling = "Lib.NpSignaling";
inline constexpr const char* Lib_NpTus = "Lib.NpTus";
inline constexpr const char* Lib_NpUtility = "Lib.NpUtility";
inline constexpr const char* Lib_NpWebApi = "Lib.NpWebApi";
inline constexpr const char* Lib_NpWebApi2 = "Lib.NpWebApi2";
inline constexpr const char* Lib_Ssl2 = "Lib.Ssl2";
inline constexpr const char* Lib_VideoOut = "Lib.VideoOut";
inline constexpr const char* Loader = "Loader";
inline constexpr const char* NpHandler = "NpHandler";
inline constexpr const char* PeloNet = "PeloNet";
inline constexpr const char* Render = "Render";
inline constexpr const char* Render_Recompiler = "Render.Recompiler";
inline constexpr const char* Render_Vulkan = "Render.Vulkan";
} // namespace Class

/// True when a message of this level is printed. The threshold is read once from KQ_GPU_LOG
/// (default warning); later calls only compare. Call sites test this before formatting.
bool ShouldLog(Level level);

/// Prints one whole line "GPU [class] <Level> file:line function: message". Does not test the
/// threshold; any thread may call it, lines never interleave.
void Write(std::string_view log_class, Level level, const char* file, int line, const char* function,
           std::string message);

} // namespace Common::Log

#define KQ_LOG_AT(level_, class_, ...)                                                             \
    do {                                                                                           \
        if (::Common::Log::ShouldLog(level_)) {                                                    \
            ::Common::Log::Write(::Common::Log::Class::class_, level_, __FILE__, __LINE__, __func__, \
                                 ::fmt::format(__VA_ARGS__));                                      \
        }                                                                                          \
    } while (0)

#define LOG_TRACE(class_, ...) KQ_LOG_AT(::spdlog::level::trace, class_, __VA_ARGS__)
#define LOG_DEBUG(class_, ...) KQ_LOG_AT(::spdlog::level::debug, class_, __VA_ARGS__)
#define LOG_INFO(class_, ...) KQ_LOG_AT(::spdlog::level::info, class_, __VA_ARGS__)
#define LOG_WARNING(class_, ...) KQ_LOG_AT(::spdlog::level::warn, class_, __VA_ARGS__)
#define LOG_ERROR(class_, ...) KQ_LOG_AT(::spdlog::level::err, class_, __VA_ARGS__)
#define LOG_CRITICAL(class_, ...) KQ_LOG_AT(::spdlog::level::critical, class_, __VA_ARGS__)
