/*
 * Serves the game's save data calls from host folders: each save is a folder under the user's
 * title folder, with a companion ".sce_sys" folder holding its parameters and icon. A mount picks
 * one of a fixed set of slots, binds its "/savedata<n>" path to the host folder and records both
 * folders, which the later parameter, icon and unmount calls find again by that path. The save
 * data memory calls work on one separate file that must be set up before it is read or written.
 * Slots, the configured title and the memory area share one mutex, which also covers the writes
 * into those folders. The exports refuse to run until the initialize call has set its flag; the
 * functions for the host side at the end do not check it.
 */
#include "runtime_savedata.h"
#include "runtime_savedata_records.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compat_win.h"
#include "runtime_export.h"
#include "runtime_file.h"
#include "runtime_gpu_services.h"
#include "runtime_services.h"

namespace {

// Result codes of the exports, kept unsigned here and turned into the signed return type by Code.
constexpr uint32_t kErrParameter = 0x809F0000;
constexpr uint32_t kErrNotInitialized = 0x809F0001;
// SetParam and SaveIcon answer this for a mount point that is not in use; the unmount call answers
// kErrNotFound for the same state.
constexpr uint32_t kErrNotMounted = 0x809F0004;
constexpr uint32_t kErrExists = 0x809F0007;
constexpr uint32_t kErrNotFound = 0x809F0008;
constexpr uint32_t kErrInternal = 0x809F000B;
constexpr uint32_t kErrNoSlot = 0x809F000C;
constexpr uint32_t kErrBusy = 0x809F000D;
constexpr uint32_t kErrBadUser = 0x809F0011;
// Means that no save data memory has been set up (memory_size is 0), not that the host ran out of
// memory.
constexpr uint32_t kErrNoMemory = 0x809F0012;

// Mount points run from "/savedata0" to "/savedata15". The longest takes 12 bytes with its
// terminator, which fits the 16-byte buffer in DoMount; a larger count must keep fitting.
constexpr int kSlotCount = 16;
constexpr uint32_t kModeReadOnly = 0x1;
// With this bit an existing save is an error; with kModeCreateIfMissing alone it is opened. With
// neither bit the save must already exist.
constexpr uint32_t kModeCreate = 0x4;
constexpr uint32_t kModeCreateIfMissing = 0x20;
// Sort keys of the directory search. A key other than these two sorts by name alone.
constexpr uint32_t kSortUserParam = 1;
constexpr uint32_t kSortMtime = 3;

using namespace savedata;

// One mount point. `host` is the save folder and `meta` the same path with ".sce_sys" added; both
// are meaningful only while `used` is set, and unmounting resets all three.
struct Slot {
    bool used = false;
    std::string host;
    std::string meta;
};

// Guards slots, title_id, memory_path and memory_size, and is held across the file writes of the
// mounted saves and the memory file. It is not recursive and Root takes it, so Root must be called
// before locking, as DoMount and the memory setup do.
std::mutex lock;
Slot slots[kSlotCount];
std::string title_id = "UNKNOWN";
std::atomic<bool> initialized{false};
std::atomic<uint64_t> mounts_done{0};
std::atomic<uint64_t> memory_writes{0};
// There is one memory area for the whole process: the latest setup call decides path and size, and
// the read and write calls ignore their user argument. Size 0 means not set up.
std::string memory_path;
uint64_t memory_size = 0;
std::atomic<bool> fallback_noticed{false};

// Titles that can use one another's saves. The order matters: Root takes the first of these whose
// folder exists.
constexpr const char* kTorquenIds[] = {"CUSA90001", "CUSA90002", "CUSA90003", "CUSA90004", "CUSA90005"};
constexpr const char* kNocthraIds[] = {"CUSA90006", "CUSA90007", "CUSA90008", "CUSA90009", "CUSA90010",
                                       "CUSA90011", "CUSA90012", "CUSA90013", "CUSA90014"};
// Path below a title's folder: the save's folder, then the file in it. The flag is the byte at
// offset 8270, so the file needs at least 8271 bytes.
constexpr char kSoundFile[] = "QVRL7310/userdata0010";
constexpr off_t kSoundFlagOffset = 8270;

// The codes lie above the largest int32_t, so they reach the game as negative numbers with the
// same bits: 0x809F0000 becomes -2137063424.
int32_t Code(uint32_t code) {
    return static_cast<int32_t>(code);
}

// Follows symbolic links. Any stat failure, not just a missing path, counts as no folder.
bool IsFolder(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its parents. 0, or the host errno of the first folder that could not be made.
int MakeFolders(const std::string& path) {
    // The search starts at index 1, so a leading '/' is not taken for a folder: "/a/b/c" makes
    // "/a", then "/a/b", and the last part after the loop. Results are ignored here because a
    // parent usually exists already; a parent that could not be made shows up as the error of the
    // final mkdir.
    size_t at = 0;
    while ((at = path.find('/', at + 1)) != std::string::npos) {
        mkdir(path.substr(0, at).c_str(), 0777);
    }
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        return errno;
    }
    // EEXIST is also what mkdir gives when a plain file has the name, so the type is checked
    // before reporting success.
    return IsFolder(path) ? 0 : ENOTDIR;
}

// A whole-file replacement of `path`: 0, or 0x809F000B after one line naming the file and the
// host's reason.
// `guest`: the bytes are in the game's memory, made ready for the host's write first.
int32_t Replace(const std::string& path, const void* data, size_t size, bool guest = false) {
    // Tells the two failures apart: the new content is in place but the folder flush failed, or
    // the old file is still there. The caller gets kErrInternal for both; only the printed line
    // differs.
    bool replaced = false;
    const int error = guest ? runtime_file_replace_guest(path.c_str(), data, size, &replaced)
                            : runtime_file_replace(path.c_str(), data, size, &replaced);
    if (error == 0) {
        return 0;
    }
    if (guest && error == EFAULT) {
        return Code(kErrParameter); // the game's buffer cannot be read; the old file is kept
    }
    if (replaced) {
        std::printf("Runtime: save data %s written, but its folder could not be flushed (%s)\n", path.c_str(),
                    std::strerror(error));
    } else {
        std::printf("Runtime: save data %s not written (%s); the old one is kept\n", path.c_str(),
                    std::strerror(error));
    }
    return Code(kErrInternal);
}

std::string TitleRoot(int user, const char* title) {
    return std::string(runtime_file_user_dir()) + "/savedata/" + std::to_string(user) + "/" + title;
}

// The save root of `user` for the guest's title record (null or empty: the configured title).
// False when the record does not hold a title id.
bool Root(int user, const TitleId* record, std::string& root) {
    // An empty title after read_title means the record named none. The configured title is copied
    // under the lock, which is released before the folders are probed.
    std::string title;
    if (!read_title(record, title)) {
        return false;
    }
    if (title.empty()) {
        std::lock_guard guard(lock);
        title = title_id;
    }
    root = TitleRoot(user, title.c_str());
    // Only the listed titles fall back, and only while their own folder is missing. For example,
    // CUSA90003 without a folder, next to folders of CUSA90002 and CUSA90005, gets the CUSA90002
    // root, and new saves go there too. If none exists, the title's own root is returned and a
    // creating mount makes it.
    const bool torquen = std::any_of(std::begin(kTorquenIds), std::end(kTorquenIds),
                                     [&](const char* id) { return title == id; });
    if (!torquen || IsFolder(root)) {
        return true;
    }
    for (const char* id : kTorquenIds) {
        std::string other = TitleRoot(user, id);
        if (IsFolder(other)) {
            if (!fallback_noticed.exchange(true)) {
                std::printf("Runtime: %s has no save folder; using the %s saves\n", title.c_str(), id);
            }
            root = std::move(other);
            break;
        }
    }
    return true;
}

// Damaged does not mean empty: a file of the wrong size still delivers the bytes it has.
enum class ParamRead { Whole, Missing, Damaged };

// Separate from `lock` because ReadParam runs both with that mutex held (SetParam) and without it
// (the search). Where both are held, `lock` is taken first.
std::mutex damaged_lock;
std::vector<std::string> damaged_named; // param.bin files already named this run

// Names a damaged "param.bin" once per run: the file, what was wrong and what is used instead.
void NameDamaged(const std::string& path, const std::string& what, const std::string& kept) {
    // Remembered by path alone, so a second, different problem with the same file prints nothing.
    std::lock_guard guard(damaged_lock);
    if (std::find(damaged_named.begin(), damaged_named.end(), path) != damaged_named.end()) {
        return;
    }
    damaged_named.push_back(path);
    std::printf("Runtime: damaged save parameters %s (%s); %s\n", path.c_str(), what.c_str(), kept.c_str());
}

// Reads "param.bin" of a ".sce_sys" folder; the time is the file's. A file cut short keeps what it
// holds (the rest zero) and is named as damaged; an unreadable or missing one gives zeroes.
ParamRead ReadParam(const std::string& meta, Param& out) {
    // Cleared first so that after a short read the fields beyond the end of the file are zero.
    std::memset(&out, 0, sizeof(out));
    const std::string path = meta + "/param.bin";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return ParamRead::Missing;
        }
        NameDamaged(path, std::string("cannot be opened: ") + std::strerror(errno), "read as empty");
        return ParamRead::Damaged;
    }
    const ssize_t n = compat_pread(fd, &out, sizeof(out), 0);
    // Saved at once, since fstat and close below may overwrite errno.
    const int read_error = errno;
    struct stat st{};
    const bool stated = fstat(fd, &st) == 0;
    close(fd);
    if (n < 0) {
        std::memset(&out, 0, sizeof(out));
        NameDamaged(path, std::string("cannot be read: ") + std::strerror(read_error), "read as empty");
        return ParamRead::Damaged;
    }
    // A file that is too long counts as damaged as well, although its leading bytes fill the whole
    // record; only the size is checked, not the content.
    if (n != static_cast<ssize_t>(sizeof(out)) || (stated && st.st_size != static_cast<off_t>(sizeof(out)))) {
        const long long size = stated ? static_cast<long long>(st.st_size) : static_cast<long long>(n);
        NameDamaged(path, std::to_string(size) + " bytes, not " + std::to_string(sizeof(out)),
                    "its first " + std::to_string(n) + " bytes are used, the rest read as empty");
        if (stated) {
            // The file's own modification time replaces the stored field, so what the search sorts
            // by follows the file on disk.
            out.mtime = st.st_mtim.tv_sec;
        }
        return ParamRead::Damaged;
    }
    if (stated) {
        out.mtime = st.st_mtim.tv_sec;
    }
    return ParamRead::Whole;
}

// Rewrites "param.bin" of `meta` whole (as Replace). A damaged file there is first kept as
// "param.bin.bad" (one copy, replaced by the next).
int32_t WriteParam(const std::string& meta, Param param) {
    const std::string path = meta + "/param.bin";
    struct stat st{};
    // Damage is judged by size, as in ReadParam. Failing to keep the copy does not stop the new
    // file from being written.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != static_cast<off_t>(sizeof(param))) {
        std::vector<uint8_t> old;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            old.resize(static_cast<size_t>(st.st_size));
            const ssize_t n = compat_pread(fd, old.data(), old.size(), 0);
            // Shrunk to what was really read, so the kept copy holds no padding zeroes.
            old.resize(n > 0 ? static_cast<size_t>(n) : 0);
            close(fd);
        }
        const std::string bad = path + ".bad";
        if (runtime_file_replace(bad.c_str(), old.data(), old.size()) == 0) {
            std::printf("Runtime: damaged save parameters %s kept as %s\n", path.c_str(), bad.c_str());
        }
    }
    // `param` is a copy, so stamping the time leaves the caller's record as it was.
    param.mtime = static_cast<int64_t>(std::time(nullptr));
    return Replace(path, &param, sizeof(param));
}

// The slot of a mount point "/savedata<n>", or -1. Under the lock for the used flag.
int SlotOf(const MountPoint* point) {
    if (point == nullptr) {
        return -1;
    }
    // The length is bounded by the field, as the guest's text may fill it without a terminator.
    const std::string_view text(point->data, strnlen(point->data, sizeof(point->data)));
    for (int i = 0; i < kSlotCount; ++i) {
        // The whole text must match: "/savedata1" does not find slot 12, and "/savedata01" finds
        // none.
        if (text == "/savedata" + std::to_string(i)) {
            return i;
        }
    }
    return -1;
}

// Common part of both mount calls. Arguments and mode are checked first; then, under the lock, a
// slot is chosen, the folders of a new save are made and the path is bound. The slot is marked
// used only after the binding succeeded, so a failure on the way leaves it free.
int32_t DoMount(int32_t user, const TitleId* title, const DirName* dir, uint32_t mode, MountResult* result) {
    if (user < 0) {
        return Code(kErrBadUser);
    }
    std::string name, root;
    if (dir == nullptr || result == nullptr || !read_dir_name(dir, name) || !Root(user, title, root)) {
        return Code(kErrParameter);
    }
    const std::string save = root + "/" + name;
    const std::string meta = save + ".sce_sys";
    const bool exists = IsFolder(save);
    // Tested before the other mode bit, so a request with both bits still fails on an existing
    // save.
    if ((mode & kModeCreate) && exists) {
        return Code(kErrExists);
    }
    if (!(mode & (kModeCreate | kModeCreateIfMissing)) && !exists) {
        return Code(kErrNotFound);
    }
    char point[16];
    {
        std::lock_guard guard(lock);
        int slot = -1;
        // Goes through all slots without stopping early, because a higher or lower one may already
        // hold this save. Counting down leaves the lowest free index in `slot`: with 0 and 2 in
        // use it ends as 1.
        for (int i = kSlotCount - 1; i >= 0; --i) {
            if (slots[i].used && slots[i].host == save) {
                return Code(kErrBusy);
            }
            if (!slots[i].used) {
                slot = i;
            }
        }
        if (slot < 0) {
            return Code(kErrNoSlot);
        }
        // A new save gets a complete, zeroed "param.bin" right away, so later reads do not report
        // it as missing. `failed` follows the step in progress and names the culprit in the
        // message.
        if (!exists) {
            Param fresh{};
            fresh.mtime = static_cast<int64_t>(std::time(nullptr));
            std::string failed = save;
            int error = MakeFolders(save);
            if (error == 0 && (error = MakeFolders(meta)) != 0) {
                failed = meta;
            }
            if (error == 0) {
                failed = meta + "/param.bin";
                error = runtime_file_replace(failed.c_str(), &fresh, sizeof(fresh));
            }
            if (error != 0) {
                // Takes back a half-made save; otherwise the next mount would find the folder and
                // treat it as an existing save.
                compat_remove_tree(save.c_str());
                compat_remove_tree(meta.c_str());
                std::printf("Runtime: save data '%s' cannot be created: %s: %s (0x%08X)\n", name.c_str(),
                            failed.c_str(), std::strerror(error), kErrInternal);
                return Code(kErrInternal);
            }
        }
        std::snprintf(point, sizeof(point), "/savedata%d", slot);
        if (runtime_file_mount(point, save.c_str()) != 0) {
            return Code(kErrInternal);
        }
        // Done under the lock and after the busy check: the parameter and icon writes into this
        // folder hold the same lock, so none of them is in progress.
        runtime_file_remove_stale(meta.c_str());
        slots[slot] = {true, save, meta};
        std::memset(result, 0, sizeof(*result));
        std::memcpy(result->point.data, point, sizeof(point));
        // 1 tells the game that the save was created by this mount, 0 that it was there before.
        result->status = exists ? 0 : 1;
        mounts_done.fetch_add(1, std::memory_order_relaxed);
    }
    std::printf("Runtime: save data '%s' mounted at %s (%s%s)\n", name.c_str(), point, exists ? "existing" : "created",
                (mode & kModeReadOnly) ? ", read-only" : "");
    return 0;
}

// The acquire load pairs with the release store in SaveDataInitialize.
bool Ready() {
    return initialized.load(std::memory_order_acquire);
}

// Ignores its argument and may be repeated; three export names lead here.
int32_t SaveDataInitialize(const void*) {
    initialized.store(true, std::memory_order_release);
    return 0;
}

// The exchange lets just one of several concurrent calls succeed; the others get
// kErrNotInitialized. Only the flag changes: mounted slots and the memory area stay as they are.
int32_t SaveDataTerminate() {
    if (!initialized.exchange(false)) {
        return Code(kErrNotInitialized);
    }
    return 0;
}

int32_t SaveDataMount(const Mount1* mount, MountResult* result) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    if (mount == nullptr) {
        return Code(kErrParameter);
    }
    return DoMount(mount->user, mount->title, mount->dir, mount->mode, result);
}

// This request form has no title field, so the null passed on selects the configured title.
int32_t SaveDataMount2(const Mount2* mount, MountResult* result) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    if (mount == nullptr) {
        return Code(kErrParameter);
    }
    return DoMount(mount->user, nullptr, mount->dir, mount->mode, result);
}

int32_t SaveDataUmount(const MountPoint* point) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    {
        std::lock_guard guard(lock);
        const int slot = SlotOf(point);
        if (slot < 0 || !slots[slot].used) {
            return Code(kErrNotFound);
        }
        // Unbinding and freeing the slot happen under one lock, so no mount can reuse the number
        // while the old path is still bound.
        runtime_file_unmount(point->data);
        slots[slot] = {};
    }
    // Reached only after a successful unmount and with the lock released; holding it would
    // deadlock anything called from here that asks runtime_savedata_mounted.
    runtime_quit_on_save_done();
    return 0;
}

int32_t SaveDataSetParam(const MountPoint* point, uint32_t type, const void* buffer, uint64_t size) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    if (buffer == nullptr || point == nullptr) {
        return Code(kErrParameter);
    }
    // Held from reading "param.bin" to rewriting it. Each call changes one part of the record but
    // writes the whole, so two unlocked calls could lose one of the changes.
    std::lock_guard guard(lock);
    const int slot = SlotOf(point);
    if (slot < 0 || !slots[slot].used) {
        return Code(kErrNotMounted);
    }
    Param param;
    ReadParam(slots[slot].meta, param); // what a damaged file still holds is kept
    const bool accepted = set_param(param, type, buffer, size);
    const auto shown = static_cast<unsigned long long>(size);
    if (!accepted) {
        std::printf("Runtime: save data param %u refused (%llu bytes)\n", type, shown);
        return Code(kErrParameter);
    }
    if (const int32_t error = WriteParam(slots[slot].meta, param); error != 0) {
        return error;
    }
    std::printf("Runtime: save data param %u set (%llu bytes)\n", type, shown);
    return 0;
}

int32_t SaveDataSaveIcon(const MountPoint* point, const Icon* icon) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    if (icon == nullptr || icon->buffer == nullptr || point == nullptr) {
        return Code(kErrParameter);
    }
    std::lock_guard guard(lock);
    const int slot = SlotOf(point);
    if (slot < 0 || !slots[slot].used) {
        return Code(kErrNotMounted);
    }
    const std::string path = slots[slot].meta + "/icon0.png";
    // The icon is still in the game's memory, hence the guest form: an unreadable buffer gives
    // kErrParameter and the old icon stays.
    return Replace(path, icon->buffer, icon->data_size, /*guest=*/true);
}

int32_t SaveDataDelete(const Delete* request) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    std::string name, root;
    if (request == nullptr || request->dir == nullptr || !read_dir_name(request->dir, name) ||
        !Root(request->user, request->title, root)) {
        return Code(kErrParameter);
    }
    const std::string save = root + "/" + name;
    if (!IsFolder(save)) {
        return Code(kErrNotFound);
    }
    // Both removals are tried before either result is judged, so trouble with the save folder does
    // not leave the companion folder untouched.
    const bool removed = compat_remove_tree(save.c_str()) == 0;
    const bool meta_removed = compat_remove_tree((save + ".sce_sys").c_str()) == 0;
    if (!removed || !meta_removed) {
        return Code(kErrInternal);
    }
    std::printf("Runtime: save data '%s' deleted\n", name.c_str());
    return 0;
}

// One search hit. The name field has room for 31 characters and the terminator.
struct Entry {
    char name[32];
    Param param;
};

int32_t SaveDataDirNameSearch(const SearchCond* cond, SearchResult* result) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    std::string root;
    if (cond == nullptr || result == nullptr || !Root(cond->user, cond->title, root)) {
        return Code(kErrParameter);
    }
    // An empty pattern, or none, matches every save.
    const std::string pattern =
        cond->dir != nullptr ? std::string(cond->dir->data, strnlen(cond->dir->data, sizeof(cond->dir->data))) : "";
    std::vector<Entry> hits;
    hits.reserve(16);
    // A root that cannot be opened, such as that of a user without saves, gives zero hits and
    // success rather than an error.
    if (DIR* dir = opendir(root.c_str())) {
        while (const dirent* e = readdir(dir)) {
            const std::string_view name = e->d_name;
            // Leaves out names that would not fit the 32-byte field, dot entries including "." and
            // "..", and the companion folders, which belong to a save and are not saves
            // themselves.
            if (name.size() >= 32 || name.empty() || name[0] == '.' || name.ends_with(".sce_sys") ||
                (!pattern.empty() && !name_like(name, pattern))) {
                continue;
            }
            Entry& hit = hits.emplace_back();
            std::memset(hit.name, 0, sizeof(hit.name));
            std::memcpy(hit.name, name.data(), name.size());
            // The result is ignored: a save without parameters is still listed, with zeroes, and
            // so sorts first by time.
            ReadParam(root + "/" + std::string(name) + ".sce_sys", hit.param);
        }
        closedir(dir);
    }
    const uint32_t key = cond->key;
    // Equal keys fall through to the name. Names within one folder are unique, so the order does
    // not depend on how the host lists them.
    auto before = [key](const Entry& a, const Entry& b) {
        if (key == kSortMtime && a.param.mtime != b.param.mtime) {
            return a.param.mtime < b.param.mtime;
        }
        if (key == kSortUserParam && a.param.user_param != b.param.user_param) {
            return a.param.user_param < b.param.user_param;
        }
        return std::strcmp(a.name, b.name) < 0;
    };
    std::sort(hits.begin(), hits.end(), before);
    if (cond->order != 0) {
        // Reverses the finished order, ties included, so equal times then come out by descending
        // name.
        std::reverse(hits.begin(), hits.end());
    }
    // `hits` is the full count and `set_count` what fits: 20 saves with a capacity of 8 give 20
    // and 8, and entries 0 to 7 are filled. Each output array may be null and is then skipped.
    result->hits = static_cast<uint32_t>(hits.size());
    result->set_count = std::min<uint32_t>(result->hits, result->names_capacity);
    for (uint32_t i = 0; i < result->set_count; ++i) {
        if (result->names != nullptr) {
            std::memcpy(result->names[i].data, hits[i].name, sizeof(hits[i].name));
        }
        if (result->params != nullptr) {
            std::memcpy(&result->params[i], &hits[i].param, sizeof(Param));
        }
        if (result->infos != nullptr) {
            SearchInfo info{};
            // Fixed figures, the same for every save and not measured on the host: 0x8000 blocks,
            // half of them free.
            info.blocks = 0x8000;
            info.free_blocks = 0x4000;
            std::memcpy(&result->infos[i], &info, sizeof(info));
        }
    }
    std::printf("Runtime: save data search '%s' in %s: %zu found\n", pattern.c_str(), root.c_str(), hits.size());
    return 0;
}

// The whole of a file (empty when missing). False on a read failure other than a missing file.
bool ReadWhole(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;
    }
    struct stat st{};
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        // One read must deliver the full size just reported; a file that shrinks in between counts
        // as a failure. `out` may then hold partial data, which callers discard.
        ok = compat_pread(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
    }
    close(fd);
    return ok;
}

int32_t SaveDataSetupSaveDataMemory(int32_t user, uint64_t size, const Param* param) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    if (size == 0) {
        return Code(kErrParameter);
    }
    std::string root;
    Root(user, nullptr, root);
    // Lies beside the title's folder, not in it, so the directory search does not list it as a
    // save.
    const std::string folder = root + ".memory";
    if (const int error = MakeFolders(folder); error != 0) {
        std::printf("Runtime: save data memory folder %s cannot be created (%s)\n", folder.c_str(),
                    std::strerror(error));
        return Code(kErrInternal);
    }
    const std::string path = folder + "/memory.dat";
    // Every write into the folder happens under the lock, so no copy in flight is swept away.
    std::lock_guard guard(lock);
    runtime_file_remove_stale(folder.c_str());
    std::vector<uint8_t> content;
    if (!ReadWhole(path, content)) {
        return Code(kErrInternal);
    }
    // The file only grows: existing bytes stay and the added ones are zero. A smaller request
    // leaves the file alone but narrows the accessible area; with a 4096-byte file and a size of
    // 2048, accesses past 2048 are refused.
    if (content.size() < size) {
        content.resize(size, 0);
        if (const int32_t error = Replace(path, content.data(), content.size()); error != 0) {
            return error;
        }
    }
    // Set only once the file is known to hold at least `size` bytes. From here the area is usable,
    // even if writing the parameters below fails.
    memory_path = path;
    memory_size = size;
    if (param != nullptr) {
        if (const int32_t error = WriteParam(folder, *param); error != 0) {
            return error;
        }
    }
    std::printf("Runtime: save data memory ready (%llu bytes)\n", static_cast<unsigned long long>(size));
    return 0;
}

// Checks a memory access; 0 when it lies inside the set-up area.
int32_t CheckMemoryAccess(const void* buffer, uint64_t size, int64_t offset) {
    if (buffer == nullptr || offset < 0) {
        return Code(kErrParameter);
    }
    if (memory_size == 0) {
        return Code(kErrNoMemory);
    }
    // Compares with the space left instead of adding, because offset + size could wrap. With an
    // area of 100 and offset 60, 40 bytes pass and 41 do not; offset 100 passes only with size 0.
    if (static_cast<uint64_t>(offset) > memory_size || size > memory_size - static_cast<uint64_t>(offset)) {
        return Code(kErrParameter);
    }
    return 0;
}

int32_t SaveDataGetSaveDataMemory(int32_t, void* buffer, uint64_t size, int64_t offset) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    // The bytes pass through this host buffer so that the lock can be dropped before the game's
    // memory is touched.
    std::vector<uint8_t> bytes;
    {
        std::lock_guard guard(lock);
        if (const int32_t error = CheckMemoryAccess(buffer, size, offset); error != 0) {
            return error;
        }
        const int fd = open(memory_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return Code(kErrInternal);
        }
        bytes.resize(size);
        const ssize_t n = compat_pread(fd, bytes.data(), size, offset);
        close(fd);
        if (n != static_cast<ssize_t>(size)) {
            return Code(kErrInternal);
        }
    }
    // Into the game's memory with no lock held: the GPU side may have to read the pages back first.
    return runtime_guest_copy_out(reinterpret_cast<uint64_t>(buffer), bytes.data(), size, kGuestCopyHostMemory) != 0
               ? 0
               : Code(kErrInternal);
}

// Reads the whole file, patches the range in host memory and replaces the file. The lock spans all
// three steps, so concurrent writes to different ranges do not undo each other.
int32_t SaveDataSetSaveDataMemory(int32_t, const void* buffer, uint64_t size, int64_t offset) {
    if (!Ready()) {
        return Code(kErrNotInitialized);
    }
    std::lock_guard guard(lock);
    if (const int32_t error = CheckMemoryAccess(buffer, size, offset); error != 0) {
        return error;
    }
    std::vector<uint8_t> content;
    // The file may have been shortened since setup, so its real size is checked before the patch.
    // The sum cannot wrap, as CheckMemoryAccess has bounded it.
    if (!ReadWhole(memory_path, content) || content.size() < static_cast<uint64_t>(offset) + size) {
        return Code(kErrInternal);
    }
    // Copies into the host copy first; if the game's buffer cannot be read, the file has not been
    // touched.
    if (runtime_guest_copy_in(content.data() + offset, reinterpret_cast<uint64_t>(buffer), size,
                              kGuestCopyHostMemory) == 0) {
        return Code(kErrInternal);
    }
    if (const int32_t error = Replace(memory_path, content.data(), content.size()); error != 0) {
        return error;
    }
    memory_writes.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The sibling game keeps its sound switched off in a flag byte of one save file; switch it on.
// Only a regular file long enough to hold the flag, whose flag byte reads 0 (off), is changed.
void FixSiblingSound(const std::string& title) {
    // Any value beginning with '0' turns this off; unset or anything else leaves it on for the
    // listed titles.
    const char* hack = std::getenv("KQ_SOUND_HACK");
    if ((hack != nullptr && hack[0] == '0') ||
        std::none_of(std::begin(kNocthraIds), std::end(kNocthraIds), [&](const char* id) { return title == id; })) {
        return;
    }
    const std::string folder = std::string(runtime_file_user_dir()) + "/savedata";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    // Each entry is taken as a user's folder; those without the file drop out at the lstat below.
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string path = folder + "/" + e->d_name + "/" + title + "/" + kSoundFile;
        struct stat st{};
        // lstat, so a symbolic link is passed over and not followed. The size must exceed 8270 for
        // the flag byte to exist.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= kSoundFlagOffset) {
            continue;
        }
        std::vector<uint8_t> content;
        // The size is tested again on what was read, since the file may have changed after the
        // lstat and the index must stay inside the buffer.
        if (!ReadWhole(path, content) || content.size() <= static_cast<size_t>(kSoundFlagOffset) ||
            content[kSoundFlagOffset] != 0) {
            continue;
        }
        content[kSoundFlagOffset] = 1;
        if (runtime_file_replace(path.c_str(), content.data(), content.size()) == 0) {
            std::printf("Runtime: Nocthra sound flag set in %s (was %d)\n", path.c_str(), 0);
        }
    }
    closedir(dir);
}

// Guest export names and their host routines, searched by runtime_savedata_resolve.
const RuntimeExport kExports[] = {
    {"sceSaveDataInitialize", SaveDataInitialize},
    {"sceSaveDataInitialize2", SaveDataInitialize},
    {"sceSaveDataInitialize3", SaveDataInitialize},
    {"sceSaveDataTerminate", SaveDataTerminate},
    {"sceSaveDataMount", SaveDataMount},
    {"sceSaveDataMount2", SaveDataMount2},
    {"sceSaveDataUmount", SaveDataUmount},
    {"sceSaveDataSetParam", SaveDataSetParam},
    {"sceSaveDataSaveIcon", SaveDataSaveIcon},
    {"sceSaveDataDelete", SaveDataDelete},
    {"sceSaveDataDirNameSearch", SaveDataDirNameSearch},
    {"sceSaveDataSetupSaveDataMemory", SaveDataSetupSaveDataMemory},
    {"sceSaveDataGetSaveDataMemory", SaveDataGetSaveDataMemory},
    {"sceSaveDataSetSaveDataMemory", SaveDataSetSaveDataMemory},
};

} // namespace

// A null or empty title changes nothing and skips the sound step. A malformed one keeps the
// earlier title, and the sound step then runs for that.
void runtime_savedata_configure(const char* title) {
    if (title == nullptr || title[0] == '\0') {
        return;
    }
    // A copy, so the file work after the block runs without the lock.
    std::string configured;
    {
        std::lock_guard guard(lock);
        if (is_title_id(title)) {
            title_id = title;
        } else {
            std::printf("Runtime: save data title '%s' is not a title id; keeping %s\n", title, title_id.c_str());
        }
        configured = title_id;
    }
    FixSiblingSound(configured);
}

int runtime_savedata_mounted() {
    std::lock_guard guard(lock);
    return static_cast<int>(std::count_if(std::begin(slots), std::end(slots), [](const Slot& s) { return s.used; }));
}

// Returns 0 with the record filled, or -1. Stricter than the search: a damaged file counts as a
// failure here, and its partial content is cleared again, so a non-null `out` is all zero on every
// failure.
int runtime_savedata_param(int user, const char* dir, Param* out) {
    if (out == nullptr) {
        return -1;
    }
    std::memset(out, 0, sizeof(*out));
    DirName record{};
    std::string name, root;
    if (dir == nullptr) {
        return -1;
    }
    // `record` starts zeroed, so a name shorter than the field stays terminated; a longer one is
    // cut at the field's size before read_dir_name judges it.
    std::memcpy(record.data, dir, strnlen(dir, sizeof(record.data)));
    if (!read_dir_name(&record, name) || !Root(user, nullptr, root)) {
        return -1;
    }
    if (ReadParam(root + "/" + name + ".sce_sys", *out) != ParamRead::Whole) {
        std::memset(out, 0, sizeof(*out));
        return -1;
    }
    return 0;
}

void runtime_savedata_report() {
    std::printf("Runtime: save data mounts=%zu, memory writes=%zu\n", static_cast<size_t>(mounts_done.load()),
                static_cast<size_t>(memory_writes.load()));
}

uint64_t runtime_savedata_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}
