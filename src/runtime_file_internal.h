// Internal pieces of the guest file system shared by its units (mounts and paths; descriptors and
// I/O; save copies; the guest exports); not for other callers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

#include "runtime_durable.h"
#include "runtime_file.h"

namespace guest_files {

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

// One guest descriptor. `used`, `host`, `written` and `failed` are read without the lock by read,
// write and seek; the rest changes only under the lock while the slot is not open. A save copy is
// committed at close only when the caller wrote or truncated through it (`written`) and no write,
// truncation or flush of it failed (`failed`: the first such host errno).
struct File {
    std::atomic<int> used{kSlotFree};
    std::atomic<int> host{-1};
    std::atomic<int> written{0};
    std::atomic<int> failed{0};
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

// ---- State (defined with the mounts; changed under `lock` unless said otherwise) ----

extern std::mutex lock;
extern std::vector<Mount> mounts;
extern File files[kFileLimit];
extern std::vector<Commit> committing;
extern std::string user_root;
extern std::string app_root;
extern std::string update_root;

extern std::atomic<uint64_t> opens;
extern std::atomic<uint64_t> reads;
extern std::atomic<uint64_t> bytes_read;
extern std::atomic<uint64_t> writes;
extern std::atomic<uint64_t> missing;
extern std::atomic<uint32_t> temp_sequence;
extern std::atomic<int> mod_traces;

// Trace switches and the mods folder, read from the environment once.
struct Switches {
    bool file = false;
    bool save = false;
    bool audio = false;
    bool mod = false;
    std::string mods_dir;
};

struct Translation {
    std::string host;
    std::string twin; // the other folder of the game's overlay, when the mount is a game mount
};

struct Opened {
    int host = -1;
    std::string commit;
    std::string temp;
};

enum class PathOp { Mkdir, Rmdir, Unlink };

// ---- Mounts and paths ----

const Switches& Traces();
bool IsAtOrBelow(std::string_view text, std::string_view prefix, std::string_view separators = "/");
bool IsSavePath(const char* guest);
bool IsGameArea(const char* guest);
std::string RealPath(const std::string& path);
int Translate(const char* guest, Translation& out, size_t size);

// ---- Save copies ----

std::string CurrentCopyLocked(const std::string& real, int* writer);
std::string CurrentCopy(const std::string& real);

int OpenSaveCopy(const std::string& real, int flags, int host_flags, Opened& out);
bool MakeFolders(const std::string& path);

// ---- Descriptors and I/O ----

int DoOpen(const char* path, int flags);
int DoClose(int fd);
int64_t DoRead(int fd, void* buffer, uint64_t size, const int64_t* offset);
int64_t DoWrite(int fd, const void* buffer, uint64_t size, const int64_t* offset);
int64_t DoLseek(int fd, int64_t offset, int whence);
int DoStat(const char* path, GuestStat* out);
int DoFstat(int fd, GuestStat* out);
int DoGetdents(int fd, void* buffer, uint64_t size, int64_t* basep);
int DoRename(const char* from, const char* to);
int DoFtruncate(int fd, int64_t length);
int DoTruncate(const char* path, int64_t length);
int DoFsync(int fd);
int DoAccess(const char* path, int mode);
int DoCheckReachability(const char* path);
int DoPathOp(const char* path, PathOp op);

} // namespace guest_files
