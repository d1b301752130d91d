// Start-up helpers of the process entry: the command line, param.sfo values, the window size, the
// game-argument block and the relaunch through an outside command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct StartOptions {
    const char* boot_path = nullptr;
    bool cpu_only = false;
    bool strict_imports = false;
    const char* app0 = nullptr;
    const char* app0_update = nullptr;
    const char* user = "user";
    const char* patches = nullptr;
};

// Parses the command line (argv[1] is the boot file; options follow in any order). Returns 0,
// or 1 after printing one line on standard error: the usage line (no arguments), "Unknown option:
// %s", "%s needs <what>" (a value option given last, "--app0 needs a folder") or "--app0-update
// needs --app0 ...". "--vulkan-only" is not handled here.
int parse_options(int argc, char** argv, StartOptions& out);

// Checks the parsed options against the host, before anything is set up: the game folder must be
// a folder that can be read and the patch file must open. Empty when they hold, else the message
// for `fail` ("game folder <path>: <reason>", "patch file <path>: <reason>"). An update folder
// that is not there is dropped (`app0_update` cleared) after one "Runtime: " line.
std::string check_options(StartOptions& options);

// Creates the user folder and its parents when missing and checks that the runtime can write in
// it. 0, or the host errno that makes it unusable (ENOTDIR for a file of that name).
int prepare_user_folder(const char* path);

// One key of a param.sfo file: 1 when the key is found (also when nothing could be stored), else
// 0 (also for an unreadable or malformed file). An integer entry goes to `number` when given;
// otherwise text is copied to `text` (at most text_size - 1 bytes, terminated).
int sfo_value(const char* path, const char* key, char* text, size_t text_size, uint32_t* number);

// The same over the first `size` bytes of a param.sfo held in memory (sfo_value reads the first
// 64 KiB of the file); no byte outside them is read.
int sfo_find(const uint8_t* data, size_t size, const char* key, char* text, size_t text_size, uint32_t* number);

// KQ_WINDOW_SIZE ("%ux%u", width 640..7680, height 360..4320), else 1920 by 1080.
void window_size(const char* value, int32_t& width, int32_t& height);

// The 19-word block handed to the game's entry: {argc, argv[0..17]}. argv[0] is
// "/app0/eboot.bin"; TQ_GAME_ARGS adds up to 16 words split at spaces and tabs, each printed as
// "Game argument %llu: %s\n". The words live in a static buffer for the life of the process.
struct GameArgs {
    uint64_t words[19];
};
GameArgs build_game_args(const char* value);

// Splits a command line into an argument vector without a shell: blanks separate words; single
// quotes keep text literally; double quotes group and take \" and \\ as escapes; a backslash
// outside quotes keeps the next character. Nothing is expanded. Empty on an unterminated quote.
std::optional<std::vector<std::string>> split_command_line(const char* line);

// Relaunches the game through KQ_RESTART_COMMAND (started directly with posix_spawn, inheriting
// the standard streams and the environment) and ends this process with status 0; status 1 when the
// variable is unset or empty or the command cannot be started.
[[noreturn]] void runtime_restart();
