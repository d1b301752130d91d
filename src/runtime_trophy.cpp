/*
 * Keeps each user's earned times in a small in-memory cache and mirrors them to one text file per
 * user. The earning and query calls take the lock, turn the context into a user, then get that
 * user's slot, which reads the files on first use. From then on the slot answers queries, and a
 * new trophy changes the slot before the whole file is rewritten from it. Functions ending in
 * Locked expect the caller to hold trophy_lock; the mutex is not recursive, so they must not take
 * it themselves.
 */
#include "runtime_trophy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "runtime_file.h"
#include "runtime_trophy_files.h"

namespace {

constexpr int kUserSlots = 4;
constexpr int kContextPairs = 16;
constexpr size_t kStateLineLimit = 127;

// One cached user. The slot is usable once `loaded` is set, which also holds for a user who has no
// files yet.
struct TrophyUser {
    int32_t user = 0; // 0: unused slot
    int loaded = 0;
    // Indexed by trophy id; 0 means not earned, so a stored time must be at least 1.
    int64_t earned[kTrophyCount] = {};
};

struct ContextPair {
    int32_t context = 0; // 0: unused pair
    int32_t user = 0;
};

std::mutex trophy_lock;
TrophyUser users[kUserSlots];
ContextPair contexts[kContextPairs];
bool folder_swept = false; // the state folder's leftovers were removed this run

// The variable is read again at each call. Unset or empty counts as reported, since the first
// character must be '0' to switch reporting off.
bool StateReported() {
    const char* value = std::getenv("KQ_TQ_TROPHY_STATE");
    return value == nullptr || value[0] != '0';
}

std::string StateFolder() {
    return std::string(runtime_file_user_dir()) + "/trophies";
}

std::string StatePath(int32_t user) {
    return StateFolder() + "/" + std::to_string(user) + ".txt";
}

// Context 0 marks unused pairs, so it is excluded from the match; otherwise looking up 0 would hit
// an empty pair and give user 0 instead of the default.
int32_t ContextUserLocked(int32_t context) {
    for (const ContextPair& pair : contexts) {
        if (pair.context != 0 && pair.context == context) {
            return pair.user;
        }
    }
    return 1;
}

// The whole of a file; false when it is missing or cannot be read (`error` then says why).
bool ReadWhole(const std::string& path, std::string& out, int& error) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    char block[4096];
    error = 0;
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        // A signal can interrupt the read before any data arrives, so this is retried rather than
        // taken as a failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file. On an error the blocks read so far stay in `out`, and
        // ReadList still uses them.
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        out.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return error == 0;
}

// Merges the "id time" lines of `path` into `earned`: the earliest time of an id wins. Lines that
// are not "id time" (a last line without its line end is one cut short) are ignored and named.
void ReadList(const std::string& path, int64_t* earned) {
    std::string text;
    int error = 0;
    if (!ReadWhole(path, text, error)) {
        // A user without saved trophies has no file or folder yet, so those two errors pass
        // silently.
        if (error != ENOENT && error != ENOTDIR) {
            std::printf("Runtime: trophy file %s cannot be read (%s); %s\n", path.c_str(), std::strerror(error),
                        text.empty() ? "nothing of it is used" : "the lines read are used");
        }
        if (text.empty()) {
            return;
        }
    }
    int line_number = 0;
    int bad = 0;
    int first_bad = 0;
    int kept = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const bool whole = end != std::string::npos;
        const std::string_view line(text.data() + at, (whole ? end : text.size()) - at);
        at = whole ? end + 1 : text.size();
        ++line_number;
        int id = 0;
        int64_t time = 0;
        // The parser has checked that the id lies inside the array before it is used as an index
        // below.
        if (!whole || line.size() > kStateLineLimit || !trophy_parse_state_line(line, &id, &time)) {
            if (bad++ == 0) {
                first_bad = line_number;
            }
            continue;
        }
        ++kept;
        if (earned[id] == 0 || time < earned[id]) {
            earned[id] = time;
        }
    }
    if (bad != 0) {
        std::printf("Runtime: damaged trophy file %s: %d line(s) not \"id time\" ignored (the first is line %d); "
                    "%d line(s) kept\n",
                    path.c_str(), bad, first_bad, kept);
    }
}

// Removes the ".new" copies of state files that a run killed while saving left behind. Every
// writer holds the lock, so none of them is in use.
void SweepFolderLocked() {
    if (folder_swept) {
        return;
    }
    // Set before the folder is opened, so a missing folder is not tried again at every load.
    folder_swept = true;
    const std::string folder = StateFolder();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        // The suffix is 8 characters long, so at least one must precede it: "1.txt.new" is
        // removed, a bare ".txt.new" is left.
        if (name.size() > 8 && name.ends_with(".txt.new")) {
            const std::string path = folder + "/" + std::string(name);
            if (unlink(path.c_str()) == 0) {
                std::printf("Runtime: removed %s (a trophy save interrupted earlier; the state it would have "
                            "replaced is intact)\n",
                            path.c_str());
            }
        }
    }
    closedir(dir);
}

// Looks for the user's own slot first, then the first free one, then takes slot 0. The reference
// is valid only while the lock is held, because a later call may give the slot to another user.
TrophyUser& UserStateLocked(int32_t user) {
    if (user < 2) {
        user = 1;
    }
    TrophyUser* slot = nullptr;
    for (TrophyUser& u : users) {
        if (u.user == user) {
            slot = &u;
            break;
        }
    }
    for (int i = 0; slot == nullptr && i < kUserSlots; ++i) {
        if (users[i].user == 0) {
            slot = &users[i];
        }
    }
    if (slot == nullptr) {
        slot = &users[0];
    }
    if (slot->user == user && slot->loaded) {
        return *slot;
    }
    SweepFolderLocked();
    *slot = TrophyUser{};
    slot->user = user;
    slot->loaded = 1;
    ReadList(StatePath(user), slot->earned);
    // The log is merged over the state file, so a trophy found only in the log counts as earned
    // and reaches the state file at the next save.
    if (user == 1) {
        ReadList(runtime_trophy_log_path(), slot->earned);
    }
    return *slot;
}

// The whole state as the file holds it, ids ascending.
std::string StateText(const TrophyUser& u) {
    std::string text;
    char line[48];
    for (int id = 0; id < kTrophyCount; ++id) {
        if (u.earned[id] != 0) {
            std::snprintf(line, sizeof line, "%d %lld\n", id, static_cast<long long>(u.earned[id]));
            text += line;
        }
    }
    return text;
}

} // namespace

void runtime_trophy_context(int32_t context, int32_t user) {
    if (context == 0) {
        return;
    }
    std::lock_guard guard(trophy_lock);
    ContextPair* pair = nullptr;
    for (ContextPair& p : contexts) {
        if (p.context == context) {
            pair = &p;
            break;
        }
    }
    for (int i = 0; pair == nullptr && i < kContextPairs; ++i) {
        if (contexts[i].context == 0) {
            pair = &contexts[i];
        }
    }
    if (pair == nullptr) {
        // With all pairs taken, the low four bits of the context choose the one to overwrite:
        // context 35 replaces pair 3. The mask needs kContextPairs to be a power of two.
        pair = &contexts[static_cast<uint32_t>(context) & (kContextPairs - 1)];
    }
    pair->context = context;
    pair->user = user;
}

int runtime_trophy_earn(int32_t context, int32_t id, int64_t now) {
    if (id < 0 || id >= kTrophyCount) {
        return -1;
    }
    std::lock_guard guard(trophy_lock);
    TrophyUser& u = UserStateLocked(ContextUserLocked(context));
    if (u.earned[id] != 0) {
        // The first time is kept and nothing is written, even when the answer is 0 because the
        // state is not reported.
        return StateReported() ? 1 : 0;
    }
    // A time of 0 would read as not earned, so small and negative times become 1.
    u.earned[id] = now < 2 ? 1 : now;
    const std::string path = StatePath(u.user);
    const std::string text = StateText(u);
    // The result is ignored because the folder usually exists already; if it could not be made,
    // the replace below fails and is reported.
    mkdir(StateFolder().c_str(), 0777);
    if (const int error = runtime_file_replace_through(path.c_str(), (path + ".new").c_str(), text.data(), text.size());
        error != 0) {
        std::fprintf(stderr, "Runtime: trophy %d could not be saved to %s (%s)\n", id, path.c_str(),
                     std::strerror(error));
    }
    return 0;
}

uint32_t runtime_trophy_flags(int32_t context, uint32_t flags[4]) {
    flags[0] = flags[1] = flags[2] = flags[3] = 0;
    if (!StateReported()) {
        return 0;
    }
    std::lock_guard guard(trophy_lock);
    const TrophyUser& u = UserStateLocked(ContextUserLocked(context));
    uint32_t count = 0;
    for (int id = 0; id < kTrophyCount; ++id) {
        if (u.earned[id] != 0) {
            // Trophy 37, for example, is bit 5 of word 1.
            flags[id / 32] |= 1u << (id % 32);
            ++count;
        }
    }
    return count;
}

int64_t runtime_trophy_time(int32_t context, int32_t id) {
    if (id < 0 || id >= kTrophyCount || !StateReported()) {
        return 0;
    }
    std::lock_guard guard(trophy_lock);
    return UserStateLocked(ContextUserLocked(context)).earned[id];
}

// Takes no lock, as UserStateLocked calls it with the lock already held.
std::string runtime_trophy_log_path() {
    return std::string(runtime_file_user_dir()) + "/trophies.log";
}

void runtime_trophy_reset_for_test() {
    std::lock_guard guard(trophy_lock);
    for (TrophyUser& u : users) {
        u = TrophyUser{};
    }
    for (ContextPair& p : contexts) {
        p = ContextPair{};
    }
    // Lets the next load sweep the folder again, as in a fresh run.
    folder_swept = false;
}
