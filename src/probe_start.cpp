/*
 * Turns the process's inputs into settings and, on request, hands over to a new process.
 * parse_options stores pointers into argv, not copies; check_options then tests those paths on the
 * host and may clear the update folder, so it has to run after parsing and before the paths are
 * used. build_game_args cuts its text inside a static buffer that the returned block points into,
 * whereas split_command_line builds strings of its own, which runtime_restart lends to the spawned
 * command. runtime_restart does not return on any path.
 */
#include "probe_start.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_status.h"

extern char** environ;

namespace {

// With the count and the boot name, 16 words fill 18 of the block's 19 entries; the last stays 0
// and ends the argument vector.
constexpr size_t kMaxGameWords = 16;

// Holds the words that the block points to, so a second build_game_args call with text overwrites
// the first one's words.
char game_args[512];
const char* const kBootName = "/app0/eboot.bin";

} // namespace

int parse_options(int argc, char** argv, StartOptions& out) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s boot.bin [--cpu-only] [--strict-imports] [--app0 dir] [--app0-update dir] "
                     "[--user dir] [--patches file] [--timeout seconds] | --vulkan-only\n",
                     argv[0]);
        return kStatusLoadError;
    }
    struct ValueOption {
        const char* name;
        const char* needs; // what its value is, for the line that says it is missing
        const char** value;
    };
    const char* timeout = nullptr;
    // Each row points at the variable its value goes to, so one assignment below serves every
    // value option. A repeated option keeps its last value.
    const ValueOption value_options[] = {
        {"--app0", "a folder", &out.app0},          {"--app0-update", "a folder", &out.app0_update},
        {"--user", "a folder", &out.user},          {"--patches", "a file", &out.patches},
        {"--timeout", "a number of seconds", &timeout},
    };
    out.boot_path = argv[1];
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--cpu-only") == 0) {
            out.cpu_only = true;
            continue;
        }
        if (std::strcmp(arg, "--strict-imports") == 0) {
            out.strict_imports = true;
            continue;
        }
        const ValueOption* option = nullptr;
        for (const ValueOption& candidate : value_options) {
            if (std::strcmp(arg, candidate.name) == 0) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            std::fprintf(stderr, "Unknown option: %s\n", arg);
            return kStatusLoadError;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs %s\n", arg, option->needs);
            return kStatusLoadError;
        }
        *option->value = argv[++i];
    }
    if (timeout != nullptr) {
        (void)std::strtoull(timeout, nullptr, 10); // accepted and ignored
    }
    // Tested after the loop because the two options may come in either order.
    if (out.app0_update != nullptr && out.app0 == nullptr) {
        std::fprintf(stderr, "--app0-update needs --app0 (the game folder it updates)\n");
        return kStatusLoadError;
    }
    return 0;
}

namespace {

// 0 when `path` is a folder whose entries can be read, else the host's errno.
int ReadableFolder(const char* path) {
    struct stat st{};
    if (stat(path, &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    // Reading lists the folder's entries; the execute bit is needed to reach the files inside.
    return access(path, R_OK | X_OK) == 0 ? 0 : errno;
}

} // namespace

std::string check_options(StartOptions& options) {
    if (options.app0 != nullptr) {
        if (const int error = ReadableFolder(options.app0); error != 0) {
            return std::string("game folder ") + options.app0 + ": " + std::strerror(error);
        }
    }
    if (options.app0_update != nullptr) {
        if (const int error = ReadableFolder(options.app0_update); error != 0) {
            // A launcher may always name the update folder; the game runs with its own files.
            std::printf("Runtime: game update folder %s not used (%s)\n", options.app0_update, std::strerror(error));
            options.app0_update = nullptr;
        }
    }
    if (options.patches != nullptr) {
        const int fd = open(options.patches, O_RDONLY | O_CLOEXEC);
        struct stat st{};
        // errno is taken here, before close() can change it. A folder opens read-only without
        // error, so only the fstat result can tell it from a file.
        const int error = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (fd >= 0) {
            close(fd);
        }
        if (error != 0) {
            return std::string("patch file ") + options.patches + ": " + std::strerror(error);
        }
    }
    return {};
}

int prepare_user_folder(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return ENOENT;
    }
    const std::string folder = path;
    // Makes each parent in turn: for "/a/b/c" first "/a", then "/a/b". The search starts at 1 to
    // skip a leading slash. Results are ignored, as most parents exist already and a missing one
    // makes the mkdir below fail.
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
        mkdir(folder.substr(0, at).c_str(), 0777);
    }
    // EEXIST is also the answer for a plain file of that name, which the stat below sorts out.
    if (mkdir(path, 0777) != 0 && errno != EEXIST) {
        return errno;
    }
    struct stat st{};
    if (stat(path, &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    // access() also answers EROFS for a folder on a read-only mount, whoever asks.
    return access(path, W_OK | X_OK) == 0 ? 0 : errno;
}

void window_size(const char* value, int32_t& width, int32_t& height) {
    width = 1920;
    height = 1080;
    unsigned w = 0, h = 0;
    // Both numbers must be in range or neither is used: "1280x720" is taken, "1280x200" leaves
    // 1920 by 1080.
    if (value != nullptr && std::sscanf(value, "%ux%u", &w, &h) == 2 && w >= 640 && w <= 7680 && h >= 360 &&
        h <= 4320) {
        width = static_cast<int32_t>(w);
        height = static_cast<int32_t>(h);
    }
}

GameArgs build_game_args(const char* value) {
    GameArgs block{};
    block.words[0] = 1;
    block.words[1] = reinterpret_cast<uint64_t>(kBootName);
    if (value == nullptr || *value == '\0') {
        return block;
    }
    // Text longer than 511 characters is cut here, before it is split.
    std::snprintf(game_args, sizeof(game_args), "%s", value);
    uint64_t words = 0;
    char* p = game_args;
    while (words < kMaxGameWords) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        char* word = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') {
            ++p;
        }
        // Noted before the terminator overwrites the separator; afterwards the end of the text
        // would look the same as a blank, and stepping on would leave the string.
        const bool last = *p == '\0';
        *p = '\0';
        ++words;
        std::printf("Game argument %llu: %s\n", static_cast<unsigned long long>(words), word);
        // The first word lands in words[2], behind the count and the boot name: "a b" gives 3,
        // boot name, a, b.
        block.words[1 + words] = reinterpret_cast<uint64_t>(word);
        if (last) {
            break;
        }
        ++p;
    }
    block.words[0] = 1 + words;
    return block;
}

std::optional<std::vector<std::string>> split_command_line(const char* line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (const char* p = line; *p != '\0'; ++p) {
        const char c = *p;
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
            continue;
        }
        // Set before the quotes are looked at, so '' yields an empty word. Quoted and bare pieces
        // that touch join up: a'b c'd is the one word "ab cd".
        in_word = true;
        if (c == '\'') {
            const char* end = std::strchr(p + 1, '\'');
            if (end == nullptr) {
                return std::nullopt;
            }
            word.append(p + 1, end);
            // Left on the closing quote; the loop's own increment steps over it.
            p = end;
        } else if (c == '"') {
            for (++p;; ++p) {
                if (*p == '\0') {
                    return std::nullopt;
                }
                if (*p == '"') {
                    break;
                }
                // Before other characters the backslash is kept as text, so "a\n" in double quotes
                // stays a, backslash, n.
                if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) {
                    ++p;
                }
                word += *p;
            }
        } else if (c == '\\' && p[1] != '\0') {
            // A backslash that ends the line has nothing to keep and falls to the plain case
            // below.
            word += *++p;
        } else {
            word += c;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

void runtime_restart() {
    std::fflush(nullptr);
    const char* command = std::getenv("KQ_RESTART_COMMAND");
    std::printf("Runtime: restarting through run.py\n");
    if (command == nullptr || *command == '\0') {
        std::fprintf(stderr, "runtime_restart: KQ_RESTART_COMMAND is not set\n");
        std::fflush(nullptr);
        _exit(kStatusLoadError);
    }
    const auto words = split_command_line(command);
    // Stands as the reason when the command has an unterminated quote or holds only blanks, since
    // nothing is spawned then.
    int error = EINVAL;
    if (words && !words->empty()) {
        std::vector<char*> argv;
        for (const std::string& w : *words) {
            // The vector borrows the strings in `words`, which must stay unchanged until the spawn
            // has returned.
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        // The new process inherits the standard streams and the environment; no shell is involved.
        error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
        // posix_spawnp returns the error number itself, so errno is not consulted.
        if (error == 0) {
            // _exit skips the stdio flush, so buffered lines have to be written out first.
            std::fflush(nullptr);
            _exit(kStatusOk);
        }
    }
    std::fprintf(stderr, "runtime_restart: CreateProcess failed (%lu)\n", static_cast<unsigned long>(error));
    std::fflush(nullptr);
    _exit(kStatusLoadError);
}
