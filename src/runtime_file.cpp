// Guest file system: mounts and the translation of guest paths to host paths, with the checks that
// keep every host path inside its mount. Descriptors and I/O, save copies and the guest exports
// live in their own units (runtime_file_io, runtime_file_save, runtime_file_exports).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "compat_win.h"
#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_services.h"
#include "runtime_status.h"
#include "runtime_file_internal.h"

namespace guest_files {

std::mutex lock;
std::vector<Mount> mounts;
File files[kFileLimit];
std::vector<Commit> committing;
std::string user_root = "user";
std::string app_root;
std::string update_root;

std::atomic<uint64_t> opens{0};
std::atomic<uint64_t> reads{0};
std::atomic<uint64_t> bytes_read{0};
std::atomic<uint64_t> writes{0};
std::atomic<uint64_t> missing{0};
std::atomic<uint32_t> temp_sequence{0};
std::atomic<int> mod_traces{0};


bool On(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

const Switches& Traces() {
    static const Switches switches = [] {
        Switches s;
        s.file = On("KQ_FILE_TRACE");
        s.save = On("KQ_SAVE_TRACE");
        s.audio = On("KQ_AUDIO_TRACE");
        s.mod = On("KQ_MOD_TRACE");
        if (const char* mods = std::getenv("KQ_MODS_DIR"); mods != nullptr) {
            s.mods_dir = mods;
        }
        return s;
    }();
    return switches;
}


bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// `text` is `prefix` itself or lies below it.
bool IsAtOrBelow(std::string_view text, std::string_view prefix, std::string_view separators) {
    return StartsWith(text, prefix) &&
           (text.size() == prefix.size() || separators.find(text[prefix.size()]) != std::string_view::npos);
}

bool IsSavePath(const char* guest) {
    return std::strncmp(guest, "/savedata", 9) == 0;
}

bool IsGameArea(const char* guest) {
    return guest[0] != '/' || IsAtOrBelow(guest, "/app0") || IsAtOrBelow(guest, "/hostapp");
}

bool HasDotDotComponent(std::string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if ((i == 0 || text[i - 1] == '/') && text[i] == '.' && text[i + 1] == '.' &&
            (i + 2 == text.size() || text[i + 2] == '/')) {
            return true;
        }
    }
    return false;
}

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// The canonical form of `path`: of the path itself when it exists, else of its deepest existing
// ancestor (what an open with create would write into). 0 or a host errno; a name that exists yet
// does not resolve (a dangling link) gives ENOENT, so nothing is ever created through a link.
int ResolveExisting(std::string path, std::string& resolved) {
    for (;;) {
        if (path.empty()) {
            path = ".";
        }
        char buffer[PATH_MAX];
        if (realpath(path.c_str(), buffer) != nullptr) {
            resolved = buffer;
            return 0;
        }
        if (errno != ENOENT) {
            return errno;
        }
        struct stat st{};
        if (lstat(path.c_str(), &st) == 0) {
            return ENOENT;
        }
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) {
            path = ".";
        } else {
            path.resize(slash == 0 ? 1 : slash);
        }
    }
}

// 0 when `path` resolves inside one of `roots`; EACCES when it leads elsewhere.
int CheckBeneath(const std::string& path, std::initializer_list<const std::string*> roots) {
    std::string resolved;
    if (const int error = ResolveExisting(path, resolved); error != 0) {
        return error;
    }
    bool any_root = false;
    for (const std::string* root : roots) {
        if (root->empty()) {
            continue;
        }
        const std::string real = RealPath(*root);
        if (real.empty()) {
            continue;
        }
        any_root = true;
        if (real == "/" || IsAtOrBelow(resolved, real)) {
            return 0;
        }
    }
    return any_root ? EACCES : ENOENT;
}

// The game-folder twin of a host path in the update folder, or the update twin of one in the game
// folder; empty when there is no update folder or the path is in neither.
std::string TwinOf(const std::string& host, const std::string& app, const std::string& update) {
    if (update.empty()) {
        return {};
    }
    if (IsAtOrBelow(host, update, "/\\")) {
        return app + host.substr(update.size());
    }
    if (!app.empty() && IsAtOrBelow(host, app, "/\\")) {
        return update + host.substr(app.size());
    }
    return {};
}

// The Brazilian Portuguese text folders, when the game runs in language 17 and they exist.
void ApplyLanguageFolders(std::string& host) {
    if (host.find("/dvdroot_ps4/") == std::string::npos) {
        return;
    }
    const char* language = std::getenv("TQ_LANGUAGE");
    if (language == nullptr || language[0] == '\0') {
        language = std::getenv("KQ_LANGUAGE");
    }
    if (language == nullptr || std::strcmp(language, "17") != 0) {
        return;
    }
    for (const char* segment : {"/msg/porpt/", "/menu/porpt/", "/msg/engus/", "/menu/engus/"}) {
        const size_t at = host.find(segment);
        if (at == std::string::npos) {
            continue;
        }
        const size_t code = at + std::strlen(segment) - 6;
        std::string changed = host;
        changed.replace(code, 5, "porbr");
        if (Exists(changed)) {
            host = std::move(changed);
        }
        return;
    }
}

// Sound banks of another voice language ("..._eng.fsb" to "..._frf.fsb"), when they exist.
void ApplyVoiceLanguage(std::string& host) {
    static constexpr const char* kVoices[] = {"eng", "ptb", "ded", "esa", "ese", "frf", "iti", "jaj"};
    auto known = [](std::string_view code) {
        return std::any_of(std::begin(kVoices), std::end(kVoices), [&](const char* v) { return code == v; });
    };
    const char* voice = std::getenv("KQ_VOICE_LANGUAGE");
    if (voice == nullptr || !known(voice) || host.find("/dvdroot_ps4/sound/") == std::string::npos) {
        return;
    }
    const size_t underscore = host.find_last_of('_');
    if (underscore == std::string::npos || host.size() - underscore != 8 || !host.ends_with(".fsb") ||
        !known(std::string_view(host).substr(underscore + 1, 3))) {
        return;
    }
    std::string changed = host;
    changed.replace(underscore + 1, 3, voice, 3);
    if (Exists(changed)) {
        host = std::move(changed);
    }
}

int Translate(const char* guest, Translation& out, size_t size) {
    if (guest == nullptr || guest[0] == '\0') {
        return ENOENT;
    }
    std::string working = guest[0] == '/' ? std::string(guest) : "/app0/" + std::string(guest);
    if (working.size() > kWorkingLimit - 1) {
        working.resize(kWorkingLimit - 1);
    }
    if (HasDotDotComponent(working)) {
        return EACCES;
    }
    std::string prefix, folder, app, update;
    {
        std::lock_guard guard(lock);
        const Mount* best = nullptr;
        for (const Mount& m : mounts) {
            if (IsAtOrBelow(working, m.guest) && (best == nullptr || m.guest.size() > best->guest.size())) {
                best = &m;
            }
        }
        if (best != nullptr) {
            prefix = best->guest;
            folder = best->host;
            app = app_root;
            update = update_root;
        }
    }
    if (folder.empty()) {
        std::fprintf(stderr, "Runtime: no mount for guest path %s\n", working.c_str());
        return ENOENT;
    }
    std::string host = folder + working.substr(prefix.size());
    if (host.size() + 1 > size) {
        return ENAMETOOLONG;
    }
    const bool game = prefix == "/app0" || prefix == "/hostapp";
    std::string twin;
    if (game) {
        twin = TwinOf(host, app, update);
        if (!twin.empty() && Exists(twin)) {
            if (twin.size() + 1 > size) {
                return ENAMETOOLONG;
            }
            std::swap(host, twin);
        }
    }
    ApplyLanguageFolders(host);
    ApplyVoiceLanguage(host);
    if (host.size() + 1 > size) {
        return ENAMETOOLONG;
    }
    // Mods live outside the game's folders and are reached through links in them.
    const std::string none;
    const char* mods_dir = game ? std::getenv("KQ_MODS_DIR") : nullptr;
    const std::string mods = mods_dir != nullptr ? mods_dir : "";
    if (const int error = CheckBeneath(host, {&folder, game ? &update : &none, &mods}); error != 0) {
        return error;
    }
    out.host = std::move(host);
    out.twin = game ? std::move(twin) : std::string();
    return 0;
}

// The file a reader of `real` sees now: the copy of the handle rewriting it, else `real`.
// Under the lock.

} // namespace guest_files

using namespace guest_files;

void runtime_file_configure(const char* app0, const char* update, const char* user) {
    {
        std::lock_guard guard(lock);
        app_root = app0 != nullptr ? app0 : "";
        struct stat st{};
        update_root = update != nullptr && update[0] != '\0' && stat(update, &st) == 0 && S_ISDIR(st.st_mode) ? update : "";
        user_root = user != nullptr && user[0] != '\0' ? user : "user";
    }
    if (!update_root.empty()) {
        std::printf("Runtime: game update folder %s (its files replace the game's)\n", update_root.c_str());
    }
    if (!app_root.empty()) {
        runtime_file_mount("/app0", app_root.c_str());
        runtime_file_mount("/hostapp", app_root.c_str());
    }
    MakeFolders(user_root);
    for (const char* name : {"temp0", "download0", "data"}) {
        const std::string folder = user_root + "/" + name;
        mkdir(folder.c_str(), 0777);
        runtime_file_mount(("/" + std::string(name)).c_str(), folder.c_str());
    }
    // The game may hold up to 1021 files open besides the runtime's own descriptors.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

const char* runtime_file_user_dir() {
    return user_root.c_str();
}

const char* runtime_file_app_dir() {
    return app_root.c_str();
}

int runtime_file_mount(const char* guest, const char* host) {
    if (guest == nullptr || host == nullptr || std::strlen(guest) >= kGuestPrefixLimit ||
        std::strlen(host) >= kHostFolderLimit) {
        return -1;
    }
    {
        std::lock_guard guard(lock);
        const auto it = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.guest == guest; });
        if (it != mounts.end()) {
            it->host = host;
        } else if (mounts.size() >= kMountLimit) {
            return -1;
        } else {
            mounts.push_back({guest, host});
        }
    }
    if (IsSavePath(guest)) {
        runtime_file_remove_stale(host);
    }
    return 0;
}

void runtime_file_unmount(const char* guest) {
    if (guest == nullptr) {
        return;
    }
    std::lock_guard guard(lock);
    const auto it = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.guest == guest; });
    if (it != mounts.end()) {
        *it = std::move(mounts.back());
        mounts.pop_back();
    }
}

int runtime_file_translate(const char* guest, char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return ENAMETOOLONG;
    }
    Translation t;
    if (const int error = Translate(guest, t, size); error != 0) {
        return error;
    }
    std::memcpy(out, t.host.c_str(), t.host.size() + 1);
    return 0;
}

