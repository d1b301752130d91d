#include "runtime_trophy.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "runtime_file.h"
#include "runtime_trophy_files.h"

namespace {

constexpr int kUserSlots = 4;
constexpr int kContextPairs = 16;
constexpr size_t kStateLineLimit = 127;

struct TrophyUser {
    int32_t user = 0; // 0: unused slot
    int loaded = 0;
    int64_t earned[kTrophyCount] = {};
};

struct ContextPair {
    int32_t context = 0; // 0: unused pair
    int32_t user = 0;
};

std::mutex trophy_lock;
TrophyUser users[kUserSlots];
ContextPair contexts[kContextPairs];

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

int32_t ContextUserLocked(int32_t context) {
    for (const ContextPair& pair : contexts) {
        if (pair.context != 0 && pair.context == context) {
            return pair.user;
        }
    }
    return 1;
}

// Merges the "id time" lines of `path` into `earned`: the earliest time of an id wins.
void ReadList(const std::string& path, int64_t* earned) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kStateLineLimit) {
            continue;
        }
        int id = 0;
        int64_t time = 0;
        if (trophy_parse_state_line(line, &id, &time) && (earned[id] == 0 || time < earned[id])) {
            earned[id] = time;
        }
    }
}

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
    *slot = TrophyUser{};
    slot->user = user;
    slot->loaded = 1;
    ReadList(StatePath(user), slot->earned);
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
        return StateReported() ? 1 : 0;
    }
    u.earned[id] = now < 2 ? 1 : now;
    const std::string path = StatePath(u.user);
    const std::string text = StateText(u);
    mkdir(StateFolder().c_str(), 0777);
    if (runtime_file_replace_through(path.c_str(), (path + ".new").c_str(), text.data(), text.size()) != 0) {
        std::fprintf(stderr, "Runtime: trophy %d could not be saved to %s\n", id, path.c_str());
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
}
