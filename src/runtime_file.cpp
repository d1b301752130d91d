#include "runtime_file.h"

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
#include "runtime.h"
#include "runtime_errno.h"
#include "runtime_services.h"
#include "runtime_status.h"

namespace {

// Five fixed mounts, sixteen save slots and the photo album must all fit.
constexpr size_t kMountLimit = 32;
constexpr size_t kGuestPrefixLimit = 64;
constexpr size_t kHostFolderLimit = 512;
constexpr int kFileLimit = 1024;
constexpr int kFirstFd = 3;
constexpr size_t kGuestPathLimit = 512;
constexpr size_t kWorkingLimit = 1024;
constexpr size_t kHostPathLimit = 1024;
constexpr uint64_t kTransferLimit = 0x7FFFF000;
constexpr size_t kCopyBlock = 65536;
constexpr size_t kPage = 4096;
constexpr int kStaleDepth = 4;
constexpr int kModTraceLimit = 32;
constexpr int kWriteLikeFlags =
    kGuestOpenWrite | kGuestOpenReadWrite | kGuestOpenAppend | kGuestOpenCreate | kGuestOpenTruncate | kGuestOpenExclusive;

constexpr std::string_view kTempSuffix = ".kqtmp";

struct Mount {
    std::string guest;
    std::string host;
};

struct Listing {
    std::vector<std::string> names;
    std::vector<uint8_t> types;
};

constexpr int kSlotFree = 0;
constexpr int kSlotOpen = 1;
constexpr int kSlotReserved = 2; // taken by an open still in progress

// One guest descriptor. `used`, `host` and `dirty` are read without the lock by read, write and
// seek; the rest changes only under the lock while the slot is not open.
struct File {
    std::atomic<int> used{kSlotFree};
    std::atomic<int> host{-1};
    std::atomic<int> dirty{0};
    std::unique_ptr<Listing> dir;
    size_t position = 0;
    char path[kGuestPathLimit] = {};
    bool save = false;
    std::string commit;
    std::string temp;
};

// A closed handle's copy between leaving its slot and landing on the real file.
struct Commit {
    std::string commit;
    std::string temp;
};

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

struct Switches {
    bool file = false;
    bool save = false;
    bool audio = false;
    bool mod = false;
    std::string mods_dir;
};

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
bool IsAtOrBelow(std::string_view text, std::string_view prefix, std::string_view separators = "/") {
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

struct Translation {
    std::string host;
    std::string twin; // the other folder of the game's overlay, when the mount is a game mount
};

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
std::string CurrentCopyLocked(const std::string& real, int* writer) {
    for (int fd = kFirstFd; fd < kFileLimit; ++fd) {
        File& f = files[fd];
        if (f.used.load(std::memory_order_relaxed) == kSlotOpen && !f.temp.empty() && f.commit == real) {
            if (writer != nullptr) {
                *writer = fd;
            }
            return f.temp;
        }
    }
    for (const Commit& c : committing) {
        if (c.commit == real) {
            return c.temp;
        }
    }
    return real;
}

std::string CurrentCopy(const std::string& real) {
    std::lock_guard guard(lock);
    return CurrentCopyLocked(real, nullptr);
}

bool IsOpenCopy(const std::string& path) {
    std::lock_guard guard(lock);
    for (int fd = kFirstFd; fd < kFileLimit; ++fd) {
        if (files[fd].used.load(std::memory_order_relaxed) == kSlotOpen && files[fd].temp == path) {
            return true;
        }
    }
    return std::any_of(committing.begin(), committing.end(), [&](const Commit& c) { return c.temp == path; });
}

std::string TempName(const std::string& real) {
    return real + "." + std::to_string(temp_sequence.fetch_add(1) + 1) + std::string(kTempSuffix);
}

int WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Forces the folder holding `path` to the disk, so that a rename into it survives a crash.
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Copies the whole of `source` into `out`. 0 or a host errno.
int CopyInto(const std::string& source, int out) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    std::unique_ptr<char[]> block(new (std::nothrow) char[kCopyBlock]);
    int error = block ? 0 : ENOMEM;
    while (error == 0) {
        const ssize_t n = ::read(in, block.get(), kCopyBlock);
        if (n < 0) {
            if (errno != EINTR) {
                error = errno != 0 ? errno : EIO;
            }
            continue;
        }
        if (n == 0) {
            break;
        }
        error = WriteAll(out, block.get(), static_cast<size_t>(n));
    }
    close(in);
    return error;
}

struct Opened {
    int host = -1;
    std::string commit;
    std::string temp;
};

// A save file opened for writing: a fresh copy of its current content (none with O_TRUNC) that the
// handle writes instead of the file. 0 or a host errno.
int OpenSaveCopy(const std::string& real, int flags, int host_flags, Opened& out) {
    for (int attempt = 0;; ++attempt) {
        const std::string current = CurrentCopy(real);
        struct stat st{};
        const bool exists = stat(current.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) {
            return errno;
        }
        if (exists && !S_ISREG(st.st_mode)) {
            out.host = open(real.c_str(), host_flags, 0666);
            return out.host >= 0 ? 0 : errno;
        }
        if (exists && (flags & kGuestOpenCreate) && (flags & kGuestOpenExclusive)) {
            return EEXIST;
        }
        if (!exists && !(flags & kGuestOpenCreate)) {
            return ENOENT;
        }
        const std::string temp = TempName(real);
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            return errno;
        }
        int error = exists && !(flags & kGuestOpenTruncate) ? CopyInto(current, fd) : 0;
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error == ENOENT && current != real && attempt < 3) {
            // The copy landed on the real file while we read it: start again from the new content.
            unlink(temp.c_str());
            continue;
        }
        if (error != 0) {
            unlink(temp.c_str());
            return error;
        }
        const int access = host_flags & (O_ACCMODE | O_APPEND);
        out.host = open(temp.c_str(), access | O_CLOEXEC);
        if (out.host < 0) {
            error = errno;
            unlink(temp.c_str());
            return error;
        }
        out.commit = real;
        out.temp = temp;
        return 0;
    }
}

uint8_t EntryType(int dir_fd, const char* name) {
    struct stat st{};
    if (fstatat(dir_fd, name, &st, 0) != 0) {
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 4 : S_ISREG(st.st_mode) ? 8 : 0;
}

// Appends the entries of `folder` whose names are not in `seen`. False when it cannot be listed.
bool ListInto(const std::string& folder, Listing& listing, std::unordered_set<std::string>& seen) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        if (!seen.insert(entry->d_name).second) {
            continue;
        }
        listing.names.emplace_back(entry->d_name);
        listing.types.push_back(EntryType(dirfd(dir), entry->d_name));
    }
    closedir(dir);
    return true;
}

// The snapshot of a folder, with the names its overlay twin adds. Null when it cannot be listed.
std::unique_ptr<Listing> ListFolder(const std::string& host, const std::string& twin) {
    try {
        auto listing = std::make_unique<Listing>();
        listing->names.reserve(64);
        listing->types.reserve(64);
        std::unordered_set<std::string> seen;
        if (!ListInto(host, *listing, seen)) {
            return nullptr;
        }
        if (!twin.empty() && twin != host) {
            ListInto(twin, *listing, seen);
        }
        return listing;
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fputs("Out of memory listing directory\n", stderr);
        _exit(kStatusLoadError);
    }
}

void PrintSaveOpen(const char* path, int flags, int host, const std::string& temp) {
    std::printf("Save trace: open(%s, flags 0x%x) -> host %d%s%s\n", path, static_cast<unsigned>(flags), host,
                temp.empty() ? "" : ", copy ", temp.c_str());
}

void CountMissing(const char* path) {
    missing.fetch_add(1, std::memory_order_relaxed);
    if (Traces().file) {
        std::printf("Runtime: open(%s) -> not found\n", path);
    }
}

void TraceOpened(const char* path, int fd, int host) {
    const Switches& traces = Traces();
    if (traces.audio && std::strstr(path, "sound/") != nullptr) {
        struct stat st{};
        const long long size = host >= 0 && fstat(host, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", path, fd, size);
    }
    if (traces.mod && !traces.mods_dir.empty() && host >= 0 && mod_traces.load() < kModTraceLimit) {
        const std::string opened = RealPath("/proc/self/fd/" + std::to_string(host));
        const std::string mods = RealPath(traces.mods_dir);
        if (!mods.empty() && opened.size() <= 260 && opened.size() > mods.size() && IsAtOrBelow(opened, mods) &&
            mod_traces.fetch_add(1) < kModTraceLimit) {
            std::printf("Mods: open %s -> %s\n", path, opened.c_str());
        }
    }
}

int HostAccessFlags(int flags) {
    switch (flags & kGuestOpenAccessMask) {
    case 0:
        return O_RDONLY;
    case kGuestOpenWrite:
        return O_WRONLY;
    default:
        return O_RDWR;
    }
}

// The lowest free descriptor, reserved for an open in progress; -1 when all are taken.
int ReserveSlot() {
    std::lock_guard guard(lock);
    for (int fd = kFirstFd; fd < kFileLimit; ++fd) {
        if (files[fd].used.load(std::memory_order_relaxed) == kSlotFree) {
            files[fd].used.store(kSlotReserved, std::memory_order_relaxed);
            return fd;
        }
    }
    return -1;
}

void ReleaseSlot(int fd) {
    std::lock_guard guard(lock);
    files[fd].used.store(kSlotFree, std::memory_order_relaxed);
}

int OpenInSlot(int fd, const char* path, int flags);

int DoOpen(const char* path, int flags) {
    if (path != nullptr) {
        runtime_quit_on_open(path);
    }
    if (path != nullptr && path[0] != '\0' && IsGameArea(path) && (flags & kWriteLikeFlags) != 0) {
        return -EROFS;
    }
    // The descriptor is taken before the host open, so that a full table never creates or
    // truncates a file it then cannot hand out.
    const int fd = ReserveSlot();
    if (fd < 0) {
        return -EMFILE;
    }
    const int result = OpenInSlot(fd, path, flags);
    if (result < 0) {
        ReleaseSlot(fd);
    }
    return result;
}

int OpenInSlot(int fd, const char* path, int flags) {
    Translation t;
    if (const int error = Translate(path, t, kHostPathLimit); error != 0) {
        return -error;
    }
    const bool save = IsSavePath(path);
    std::unique_ptr<Listing> listing;
    Opened opened;
    struct stat st{};
    const int stat_result = stat(t.host.c_str(), &st);
    if (stat_result == 0 && S_ISDIR(st.st_mode)) {
        if ((flags & kGuestOpenAccessMask) != 0) {
            return -EISDIR;
        }
        listing = ListFolder(t.host, t.twin);
        if (!listing) {
            return -EACCES;
        }
    } else {
        if (flags & kGuestOpenDirectory) {
            if (stat_result != 0 && errno == ENOENT) {
                CountMissing(path);
                return -ENOENT;
            }
            return stat_result != 0 ? -errno : -ENOTDIR;
        }
        int host_flags = HostAccessFlags(flags) | O_CLOEXEC;
        if (flags & kGuestOpenCreate) host_flags |= O_CREAT;
        if (flags & kGuestOpenTruncate) host_flags |= O_TRUNC;
        if (flags & kGuestOpenExclusive) host_flags |= O_EXCL;
        if (flags & kGuestOpenAppend) host_flags |= O_APPEND;
        int error = 0;
        if (save && (flags & kGuestOpenAccessMask) != 0) {
            error = OpenSaveCopy(t.host, flags, host_flags, opened);
        } else {
            // A save file is never changed in place, not even truncated by a read-only open.
            const std::string target = save ? CurrentCopy(t.host) : t.host;
            opened.host = open(target.c_str(), save ? host_flags & ~O_TRUNC : host_flags, 0666);
            error = opened.host >= 0 ? 0 : errno;
        }
        if (save && Traces().save) {
            PrintSaveOpen(path, flags, opened.host, opened.temp);
        }
        if (error != 0) {
            if (error == ENOENT) {
                CountMissing(path);
            }
            return -error;
        }
    }
    {
        std::lock_guard guard(lock);
        File& f = files[fd];
        f.host.store(opened.host, std::memory_order_relaxed);
        f.dirty.store(0, std::memory_order_relaxed);
        f.dir = std::move(listing);
        f.position = 0;
        std::snprintf(f.path, sizeof(f.path), "%s", path);
        f.save = save;
        f.commit = std::move(opened.commit);
        f.temp = std::move(opened.temp);
        f.used.store(kSlotOpen, std::memory_order_release);
    }
    opens.fetch_add(1, std::memory_order_relaxed);
    TraceOpened(path, fd, opened.host);
    return fd;
}

// The slot of an open descriptor, or null.
File* Slot(int fd) {
    if (fd < kFirstFd || fd >= kFileLimit || files[fd].used.load(std::memory_order_acquire) != kSlotOpen) {
        return nullptr;
    }
    return &files[fd];
}

// The host handle for a transfer: descriptors 0 to 2 are the process's own; -1 when unusable.
int TransferHandle(int fd) {
    if (fd >= 0 && fd < kFirstFd) {
        return fd;
    }
    const File* f = Slot(fd);
    return f != nullptr ? f->host.load(std::memory_order_relaxed) : -1;
}

int DoClose(int fd) {
    if (fd >= 0 && fd < kFirstFd) {
        return 0;
    }
    File* f = Slot(fd);
    if (f == nullptr) {
        return -EBADF;
    }
    int host;
    bool dirty;
    std::string path, commit, temp;
    bool save;
    std::unique_ptr<Listing> listing;
    {
        std::lock_guard guard(lock);
        if (f->used.load(std::memory_order_relaxed) != kSlotOpen) {
            return -EBADF;
        }
        host = f->host.exchange(-1);
        dirty = f->dirty.exchange(0) != 0;
        listing = std::move(f->dir);
        path = f->path;
        save = f->save;
        commit = std::move(f->commit);
        temp = std::move(f->temp);
        f->commit.clear();
        f->temp.clear();
        if (!temp.empty() && dirty) {
            committing.push_back({commit, temp});
        }
        f->used.store(kSlotFree, std::memory_order_release);
    }
    listing.reset();
    int error = 0;
    if (!temp.empty() && dirty) {
        if (fsync(host) != 0) {
            error = errno;
        }
        if (close(host) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0 && rename(temp.c_str(), commit.c_str()) != 0) {
            error = errno;
        }
        if (error == 0) {
            SyncFolderOf(commit);
        } else {
            std::fprintf(stderr, "Runtime: save file %s not replaced (%s); the old one is kept\n", path.c_str(),
                         std::strerror(error));
            unlink(temp.c_str());
        }
        std::lock_guard guard(lock);
        const auto it = std::find_if(committing.begin(), committing.end(),
                                     [&](const Commit& c) { return c.temp == temp; });
        if (it != committing.end()) {
            committing.erase(it);
        }
    } else if (!temp.empty()) {
        close(host);
        unlink(temp.c_str());
    } else if (host >= 0) {
        if (close(host) != 0 && errno != EINTR) {
            error = errno;
        }
    }
    if (save && Traces().save) {
        std::printf("Save trace: close(fd %d, %s)%s -> %d\n", fd, path.c_str(),
                    temp.empty() ? "" : dirty ? " commit" : " unwritten", -error);
    }
    return -error;
}

void TraceFailedRead(int fd, uint64_t size, const int64_t* offset, int error) {
    if (!Traces().audio) {
        return;
    }
    if (offset == nullptr) {
        std::printf("Audio trace: read(fd %d, %llu) failed, errno %d\n", fd, static_cast<unsigned long long>(size),
                    error);
    } else {
        std::printf("Audio trace: pread(fd %d, %llu @%lld) failed, errno %d\n", fd,
                    static_cast<unsigned long long>(size), static_cast<long long>(*offset), error);
    }
}

int64_t DoRead(int fd, void* buffer, uint64_t size, const int64_t* offset) {
    const int host = TransferHandle(fd);
    int64_t result;
    if (host < 0) {
        result = -EBADF;
    } else if (buffer == nullptr && size != 0) {
        result = -EFAULT;
    } else {
        size = std::min(size, kTransferLimit);
        runtime_file_touch_for_write(buffer, size);
        ssize_t n;
        if (offset != nullptr) {
            n = compat_pread(host, buffer, size, *offset);
        } else {
            do {
                n = ::read(host, buffer, size);
            } while (n < 0 && errno == EINTR);
        }
        result = n >= 0 ? n : -errno;
    }
    if (result < 0) {
        TraceFailedRead(fd, size, offset, static_cast<int>(-result));
        return result;
    }
    reads.fetch_add(1, std::memory_order_relaxed);
    bytes_read.fetch_add(static_cast<uint64_t>(result), std::memory_order_relaxed);
    return result;
}

// Marks a handle written, before its host handle is checked; traces the first write of a save.
void MarkDirty(int fd) {
    File* f = Slot(fd);
    if (f != nullptr && f->dirty.exchange(1) == 0 && f->save && Traces().save) {
        std::printf("Save trace: first write to fd %d (%s)\n", fd, f->path);
    }
}

int64_t DoWrite(int fd, const void* buffer, uint64_t size, const int64_t* offset) {
    MarkDirty(fd);
    const int host = TransferHandle(fd);
    if (host < 0) {
        return -EBADF;
    }
    if (buffer == nullptr && size != 0) {
        return -EFAULT;
    }
    size = std::min(size, kTransferLimit);
    if (host == 1 || host == 2) {
        // The runtime's own lines go through stdio: keep them in order with the guest's.
        std::fflush(host == 1 ? stdout : stderr);
    }
    ssize_t n;
    if (offset != nullptr) {
        n = compat_pwrite(host, buffer, size, *offset);
    } else {
        do {
            n = ::write(host, buffer, size);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        return -errno;
    }
    if (offset == nullptr) {
        writes.fetch_add(1, std::memory_order_relaxed);
    }
    return n;
}

int64_t DoLseek(int fd, int64_t offset, int whence) {
    File* f = Slot(fd);
    if (f == nullptr) {
        return -EBADF;
    }
    if (whence < 0 || whence > 2) {
        return -EINVAL;
    }
    const int host = f->host.load(std::memory_order_relaxed);
    if (host < 0) {
        if (whence != SEEK_SET || offset < 0) {
            return -EINVAL;
        }
        std::lock_guard guard(lock);
        f->position = static_cast<size_t>(offset);
        return offset;
    }
    const off_t at = lseek(host, static_cast<off_t>(offset), whence);
    return at >= 0 ? at : -errno;
}

void FillStat(const struct stat& st, GuestStat* out) {
    GuestStat g{};
    g.dev = static_cast<uint32_t>(st.st_dev);
    g.ino = static_cast<uint32_t>(st.st_ino);
    g.mode = S_ISDIR(st.st_mode) ? 040755 : 0100644;
    g.nlink = static_cast<uint16_t>(st.st_nlink);
    g.size = st.st_size;
    g.blocks = (st.st_size + 511) / 512;
    g.blksize = 4096;
    g.atime.sec = st.st_atim.tv_sec;
    g.mtime.sec = st.st_mtim.tv_sec;
    g.ctime.sec = st.st_ctim.tv_sec;
    g.birthtime = g.ctime;
    std::memcpy(out, &g, sizeof(g));
}

// Translates a path for a by-path operation; save paths lead to the current copy.
int TranslateCurrent(const char* path, std::string& host) {
    Translation t;
    if (const int error = Translate(path, t, kHostPathLimit); error != 0) {
        return error;
    }
    host = IsSavePath(path) ? CurrentCopy(t.host) : std::move(t.host);
    return 0;
}

int DoStat(const char* path, GuestStat* out) {
    std::string host;
    if (const int error = TranslateCurrent(path, host); error != 0) {
        return -error;
    }
    if (out == nullptr) {
        return -EFAULT;
    }
    struct stat st{};
    if (stat(host.c_str(), &st) != 0) {
        return -errno;
    }
    FillStat(st, out);
    return 0;
}

int DoFstat(int fd, GuestStat* out) {
    if (out == nullptr) {
        return -EFAULT;
    }
    struct stat st{};
    if (fd >= 0 && fd < kFirstFd) {
        if (fstat(fd, &st) != 0) {
            return -errno;
        }
        FillStat(st, out);
        return 0;
    }
    File* f = Slot(fd);
    if (f == nullptr) {
        return -EBADF;
    }
    const int host = f->host.load(std::memory_order_relaxed);
    if (host >= 0) {
        if (fstat(host, &st) != 0) {
            return -errno;
        }
        FillStat(st, out);
        return 0;
    }
    std::string path;
    {
        std::lock_guard guard(lock);
        path = f->path;
    }
    Translation t;
    if (Translate(path.c_str(), t, kHostPathLimit) != 0 || stat(t.host.c_str(), &st) != 0) {
        return -EBADF;
    }
    FillStat(st, out);
    return 0;
}

int DoGetdents(int fd, void* buffer, uint64_t size, int64_t* basep) {
    std::lock_guard guard(lock);
    File* f = Slot(fd);
    if (f == nullptr) {
        return -EBADF;
    }
    if (!f->dir) {
        return -EINVAL;
    }
    if (buffer == nullptr) {
        return -EFAULT;
    }
    if (size < 512) {
        return -EINVAL;
    }
    if (basep != nullptr) {
        *basep = static_cast<int64_t>(f->position);
    }
    size = std::min<uint64_t>(size, INT_MAX);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t written = 0;
    const Listing& listing = *f->dir;
    while (f->position < listing.names.size()) {
        const std::string& name = listing.names[f->position];
        const size_t length = std::min<size_t>(name.size(), 255);
        const size_t record = (8 + length + 1 + 7) & ~size_t{7};
        if (written + record > size) {
            break;
        }
        uint8_t* r = out + written;
        std::memset(r, 0, record);
        const uint32_t number = static_cast<uint32_t>(f->position + 1);
        const uint16_t reclen = static_cast<uint16_t>(record);
        std::memcpy(r, &number, 4);
        std::memcpy(r + 4, &reclen, 2);
        r[6] = listing.types[f->position];
        r[7] = static_cast<uint8_t>(length);
        std::memcpy(r + 8, name.data(), length);
        written += record;
        ++f->position;
    }
    return static_cast<int>(written);
}

int DoRename(const char* from, const char* to) {
    if ((from != nullptr && from[0] != '\0' && IsGameArea(from)) || (to != nullptr && to[0] != '\0' && IsGameArea(to))) {
        return -EROFS;
    }
    Translation a, b;
    if (const int error = Translate(from, a, kHostPathLimit); error != 0) {
        return -error;
    }
    if (const int error = Translate(to, b, kHostPathLimit); error != 0) {
        return -error;
    }
    return rename(a.host.c_str(), b.host.c_str()) == 0 ? 0 : -errno;
}

int DoFtruncate(int fd, int64_t length) {
    MarkDirty(fd);
    const int host = TransferHandle(fd);
    if (host < 0) {
        return -EBADF;
    }
    return ftruncate(host, static_cast<off_t>(length)) == 0 ? 0 : -errno;
}

int DoTruncate(const char* path, int64_t length) {
    if (path != nullptr && path[0] != '\0' && IsGameArea(path)) {
        return -EROFS;
    }
    Translation t;
    if (const int error = Translate(path, t, kHostPathLimit); error != 0) {
        return -error;
    }
    std::string host = std::move(t.host);
    if (IsSavePath(path)) {
        int writer = -1;
        {
            std::lock_guard guard(lock);
            host = CurrentCopyLocked(host, &writer);
        }
        if (writer >= 0) {
            MarkDirty(writer);
        }
    }
    const int fd = open(host.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    const int result = ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : -errno;
    close(fd);
    return result;
}

int DoFsync(int fd) {
    if (fd >= 0 && fd < kFirstFd) {
        // Pipes and terminals have nothing to force to a disk.
        return fsync(fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : -errno;
    }
    const File* f = Slot(fd);
    const int host = f != nullptr ? f->host.load(std::memory_order_relaxed) : -1;
    if (host < 0) {
        return -EBADF;
    }
    return fsync(host) == 0 ? 0 : -errno;
}

int DoAccess(const char* path, int mode) {
    std::string host;
    if (const int error = TranslateCurrent(path, host); error != 0) {
        return -error;
    }
    return access(host.c_str(), mode & (R_OK | W_OK)) == 0 ? 0 : -errno;
}

int DoCheckReachability(const char* path) {
    GuestStat st;
    return DoStat(path, &st);
}

enum class PathOp { Mkdir, Rmdir, Unlink };

int DoPathOp(const char* path, PathOp op) {
    if (path != nullptr && path[0] != '\0' && IsGameArea(path)) {
        return -EROFS;
    }
    Translation t;
    if (const int error = Translate(path, t, kHostPathLimit); error != 0) {
        return -error;
    }
    int result = 0;
    switch (op) {
    case PathOp::Mkdir:
        result = mkdir(t.host.c_str(), 0777);
        break;
    case PathOp::Rmdir:
        result = rmdir(t.host.c_str());
        break;
    case PathOp::Unlink:
        result = unlink(t.host.c_str());
        break;
    }
    return result == 0 ? 0 : -errno;
}

void RemoveStale(const std::string& folder, int depth) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> subfolders;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        struct stat st{};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::string path = folder + "/" + std::string(name);
        if (S_ISDIR(st.st_mode)) {
            if (depth < kStaleDepth) {
                subfolders.push_back(path);
            }
        } else if (S_ISREG(st.st_mode) && name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix) &&
                   !IsOpenCopy(path) && unlink(path.c_str()) == 0) {
            std::printf("Runtime: removed %s (a save interrupted earlier; the file it would have replaced is intact)\n",
                        path.c_str());
        }
    }
    closedir(dir);
    for (const std::string& sub : subfolders) {
        RemoveStale(sub, depth + 1);
    }
}

bool MakeFolders(const std::string& path) {
    std::string partial;
    size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Results of the two export forms.
int64_t SceResult(int64_t result) {
    if (result >= 0) {
        return result;
    }
    const uint32_t code = 0x80020000u | static_cast<uint32_t>(runtime_guest_errno(static_cast<int>(-result)));
    return static_cast<int32_t>(code);
}

int64_t PosixResult(int64_t result) {
    if (result >= 0) {
        return result;
    }
    *runtime_errno() = runtime_guest_errno(static_cast<int>(-result));
    return -1;
}

template <auto Op>
struct Forms;
template <typename R, typename... A, R (*Op)(A...)>
struct Forms<Op> {
    static int64_t sce(A... a) { return SceResult(Op(a...)); }
    static int64_t posix(A... a) { return PosixResult(Op(a...)); }
};

// The guest's argument lists.
int64_t GuestOpen(const char* path, int flags, int) {
    return DoOpen(path, flags);
}
int64_t GuestClose(int fd) {
    return DoClose(fd);
}
int64_t GuestRead(int fd, void* buffer, uint64_t size) {
    return DoRead(fd, buffer, size, nullptr);
}
int64_t GuestPread(int fd, void* buffer, uint64_t size, int64_t offset) {
    return DoRead(fd, buffer, size, &offset);
}
int64_t GuestWrite(int fd, const void* buffer, uint64_t size) {
    return DoWrite(fd, buffer, size, nullptr);
}
int64_t GuestPwrite(int fd, const void* buffer, uint64_t size, int64_t offset) {
    return DoWrite(fd, buffer, size, &offset);
}
int64_t GuestLseek(int fd, int64_t offset, int whence) {
    return DoLseek(fd, offset, whence);
}
int64_t GuestFstat(int fd, GuestStat* stat) {
    return DoFstat(fd, stat);
}
int64_t GuestStatPath(const char* path, GuestStat* stat) {
    return DoStat(path, stat);
}
int64_t GuestGetdirentries(int fd, void* buffer, int size, int64_t* basep) {
    return size < 0 ? -EINVAL : DoGetdents(fd, buffer, static_cast<uint64_t>(size), basep);
}
int64_t GuestRename(const char* from, const char* to) {
    return DoRename(from, to);
}
int64_t GuestFtruncate(int fd, int64_t length) {
    return DoFtruncate(fd, length);
}
int64_t GuestTruncate(const char* path, int64_t length) {
    return DoTruncate(path, length);
}
int64_t GuestFsync(int fd) {
    return DoFsync(fd);
}
int64_t GuestAccess(const char* path, int mode) {
    return DoAccess(path, mode);
}
int64_t GuestCheckReachability(const char* path) {
    return DoCheckReachability(path);
}
int64_t GuestMkdir(const char* path, int) {
    return DoPathOp(path, PathOp::Mkdir);
}
int64_t GuestRmdir(const char* path) {
    return DoPathOp(path, PathOp::Rmdir);
}
int64_t GuestUnlink(const char* path) {
    return DoPathOp(path, PathOp::Unlink);
}

const RuntimeExport kExports[] = {
    {"sceKernelOpen", Forms<GuestOpen>::sce},
    {"open", Forms<GuestOpen>::posix},
    {"_open", Forms<GuestOpen>::posix},
    {"sceKernelClose", Forms<GuestClose>::sce},
    {"close", Forms<GuestClose>::posix},
    {"_close", Forms<GuestClose>::posix},
    {"sceKernelRead", Forms<GuestRead>::sce},
    {"read", Forms<GuestRead>::posix},
    {"_read", Forms<GuestRead>::posix},
    {"sceKernelPread", Forms<GuestPread>::sce},
    {"pread", Forms<GuestPread>::posix},
    {"sceKernelWrite", Forms<GuestWrite>::sce},
    {"write", Forms<GuestWrite>::posix},
    {"_write", Forms<GuestWrite>::posix},
    {"sceKernelPwrite", Forms<GuestPwrite>::sce},
    {"pwrite", Forms<GuestPwrite>::posix},
    {"sceKernelLseek", Forms<GuestLseek>::sce},
    {"lseek", Forms<GuestLseek>::posix},
    {"sceKernelFstat", Forms<GuestFstat>::sce},
    {"fstat", Forms<GuestFstat>::posix},
    {"sceKernelStat", Forms<GuestStatPath>::sce},
    {"stat", Forms<GuestStatPath>::posix},
    {"sceKernelGetdirentries", Forms<GuestGetdirentries>::sce},
    {"getdirentries", Forms<GuestGetdirentries>::posix},
    {"sceKernelRename", Forms<GuestRename>::sce},
    {"rename", Forms<GuestRename>::posix},
    {"sceKernelFtruncate", Forms<GuestFtruncate>::sce},
    {"ftruncate", Forms<GuestFtruncate>::posix},
    {"sceKernelTruncate", Forms<GuestTruncate>::sce},
    {"truncate", Forms<GuestTruncate>::posix},
    {"sceKernelFsync", Forms<GuestFsync>::sce},
    {"fsync", Forms<GuestFsync>::posix},
    {"access", Forms<GuestAccess>::posix},
    {"sceKernelCheckReachability", Forms<GuestCheckReachability>::sce},
    {"sceKernelMkdir", Forms<GuestMkdir>::sce},
    {"mkdir", Forms<GuestMkdir>::posix},
    {"sceKernelRmdir", Forms<GuestRmdir>::sce},
    {"rmdir", Forms<GuestRmdir>::posix},
    {"sceKernelUnlink", Forms<GuestUnlink>::sce},
    {"unlink", Forms<GuestUnlink>::posix},
};

} // namespace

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
    runtime_file_mount("/app0", app_root.c_str());
    runtime_file_mount("/hostapp", app_root.c_str());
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

void runtime_file_remove_stale(const char* folder) {
    if (folder != nullptr) {
        RemoveStale(folder, 0);
    }
}

int runtime_file_replace(const char* host, const void* data, size_t size) {
    const std::string real = host;
    const std::string temp = TempName(real);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    int error = WriteAll(fd, data, size);
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temp.c_str(), real.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temp.c_str());
        return error;
    }
    SyncFolderOf(real);
    return 0;
}

int runtime_file_open(const char* path, int flags, int) {
    return DoOpen(path, flags);
}

int runtime_file_close(int fd) {
    return DoClose(fd);
}

int64_t runtime_file_read(int fd, void* buffer, uint64_t size) {
    return DoRead(fd, buffer, size, nullptr);
}

int64_t runtime_file_pread(int fd, void* buffer, uint64_t size, int64_t offset) {
    return DoRead(fd, buffer, size, &offset);
}

int64_t runtime_file_write(int fd, const void* buffer, uint64_t size) {
    return DoWrite(fd, buffer, size, nullptr);
}

int64_t runtime_file_lseek(int fd, int64_t offset, int whence) {
    return DoLseek(fd, offset, whence);
}

int runtime_file_stat(const char* path, GuestStat* stat) {
    return DoStat(path, stat);
}

int runtime_file_fstat(int fd, GuestStat* stat) {
    return DoFstat(fd, stat);
}

int runtime_file_getdents(int fd, void* buffer, uint64_t size, int64_t* basep) {
    return DoGetdents(fd, buffer, size, basep);
}

void runtime_file_touch_for_write(void* buffer, uint64_t size) {
    if (size == 0) {
        return;
    }
    // An atomic OR with 0 is a write that changes nothing, so a concurrent writer of the same byte
    // never loses its value, yet it faults like any write on a write-protected page.
    auto touch = [](uintptr_t p) { __asm__ volatile("lock orb $0, (%0)" : : "r"(p) : "memory"); };
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t end = start + size;
    touch(start);
    for (uintptr_t page = (start & ~uintptr_t{kPage - 1}) + kPage; page < end && page > start; page += kPage) {
        touch(page);
    }
}

void runtime_file_report() {
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                static_cast<size_t>(opens.load()), static_cast<size_t>(reads.load()),
                static_cast<unsigned long long>(bytes_read.load()), static_cast<size_t>(writes.load()),
                static_cast<size_t>(missing.load()));
}

uint64_t runtime_file_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}
