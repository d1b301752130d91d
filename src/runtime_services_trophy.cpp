// The trophy library's exports (sceNpTrophy). A card shows the trophy's name and grade from the
// names file and its icon from the game's trophy package.
#include "runtime_services_trophy.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "runtime_export.h"
#include "runtime_file.h"
#include "runtime_services_internal.h"
#include "runtime_trophy.h"
#include "runtime_trophy_files.h"
#include "shim/kqgpu.h"

namespace {

// The casts make these codes negative as the int32_t the exports return.
constexpr int32_t kTrophyErrorNullOutput = static_cast<int32_t>(0x80551604u);
constexpr int32_t kTrophyErrorBadId = static_cast<int32_t>(0x8055160Au);
constexpr int32_t kTrophyErrorAlreadyUnlocked = static_cast<int32_t>(0x8055160Cu);

// Longer lines of the names file are cut to this many bytes before they are parsed.
constexpr size_t kNamesLineLimit = 511;
// Console ticks (microseconds since 0001-01-01) at 1970-01-01.
constexpr uint64_t kTicksAtUnixEpoch = 62'135'596'800'000'000ull;

// Orders the appends to the unlock log.
std::mutex log_lock;

// KQ_TROPHY_TEST's cards are shown at the first context creation of the process.
std::atomic<bool> test_cards_shown{false};

// The guest record's leading 64-bit size, when it lies between 9 and 4095; else 0.
uint64_t RecordSize(const void* record) {
    if (record == nullptr) {
        return 0;
    }
    uint64_t size;
    // Copied rather than dereferenced, so the guest's pointer needs no particular alignment.
    std::memcpy(&size, record, sizeof size);
    return size >= 9 && size <= 4095 ? size : 0;
}

// Keeps the size field and clears the rest: a record of size 24 has bytes 8 to 23 zeroed. A null
// record or a size outside RecordSize's range leaves the memory untouched, which bounds what a
// garbage size can overwrite.
void ZeroAfterSize(void* record) {
    if (const uint64_t size = RecordSize(record)) {
        std::memset(static_cast<uint8_t*>(record) + 8, 0, size - 8);
    }
}

// Reads the file afresh on each call and takes the first line that parses for `id`. A missing file
// fails the first getline, so it ends like an unknown id, with both strings empty.
void NameAndGrade(int id, std::string* grade, std::string* name) {
    std::ifstream in(std::string(runtime_file_user_dir()) + "/trophy-names.txt", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kNamesLineLimit) {
            line.resize(kNamesLineLimit);
        }
        if (trophy_parse_name_line(line, id, grade, name)) {
            return;
        }
    }
    grade->clear();
    name->clear();
}

// Reads up to `size` bytes at `offset`; the number read (short at the file's end or an error).
size_t ReadUpTo(int fd, void* out, size_t size, off_t offset) {
    auto* bytes = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < size) {
        // Reading at an explicit offset leaves the descriptor's position alone, so Icon can fetch
        // header, table and image in turn without seeking.
        const ssize_t n = pread(fd, bytes + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

// The icon "TROP<id>.PNG" of the game's trophy package; empty on any failure.
std::vector<uint8_t> Icon(int id) {
    const std::string game = runtime_file_app_dir();
    if (game.empty()) {
        return {};
    }
    const int fd = open((game + "/sce_sys/trophy/trophy00.trp").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::vector<uint8_t> icon;
    uint8_t header[kTrophyPackageHeader];
    uint32_t entries = 0;
    uint32_t entry_size = 0;
    if (ReadUpTo(fd, header, sizeof header, 0) == sizeof header &&
        trophy_package_header(header, sizeof header, &entries, &entry_size)) {
        // A table cut short by the file's end is searched as far as it goes.
        std::vector<uint8_t> table(size_t{entries} * entry_size);
        const size_t got = ReadUpTo(fd, table.data(), table.size(), kTrophyPackageHeader);
        TrophyIconPlace place{};
        if (trophy_package_icon(table.data(), got, entry_size, id, &place)) {
            icon.resize(place.size);
            // A partly read image is dropped, so the card gets a whole icon or none.
            if (ReadUpTo(fd, icon.data(), icon.size(), static_cast<off_t>(place.offset)) != icon.size()) {
                icon.clear();
            }
        }
    }
    // Failed reads and lookups above fall through to here instead of returning, which keeps the
    // descriptor from leaking.
    close(fd);
    return icon;
}

// Runs on the caller's thread, file reads included. A missing name or icon does not stop the card:
// it is then shown with empty strings or with a null icon of size 0.
void ShowCard(int id) {
    std::string grade;
    std::string name;
    NameAndGrade(id, &grade, &name);
    const std::vector<uint8_t> icon = Icon(id);
    kqgpu_trophy(id, name.c_str(), grade.c_str(), icon.empty() ? nullptr : icon.data(), icon.size());
}

// Shows cards without earning or logging anything. With "3,x,7", strtol reads 3, finds no number
// at "x", and the search for the next comma moves on to 7; ids outside 0 to kTrophyCount - 1 are
// skipped.
void ShowTestCards() {
    const char* list = std::getenv("KQ_TROPHY_TEST");
    // The exchange comes last so that an unset or empty variable does not use up the one showing;
    // being atomic, it lets just one of several racing threads through.
    if (list == nullptr || list[0] == '\0' || test_cards_shown.exchange(true)) {
        return;
    }
    for (const char* at = list; *at != '\0';) {
        char* end = nullptr;
        const long id = std::strtol(at, &end, 10);
        if (end != at && id >= 0 && id < kTrophyCount) {
            ShowCard(static_cast<int>(id));
        }
        const char* comma = std::strchr(end != at ? end : at, ',');
        if (comma == nullptr) {
            break;
        }
        at = comma + 1;
    }
}

int32_t trophy_create_context(int32_t* context, int32_t user, uint32_t /*service_label*/, uint64_t /*options*/) {
    if (context == nullptr) {
        return kTrophyErrorNullOutput;
    }
    *context = static_cast<int32_t>(services_new_id());
    // Ties the context to its user before the game can pass it to an unlock or a trophy query,
    // which hand it on to the per-user state.
    runtime_trophy_context(*context, user);
    ShowTestCards();
    return 0;
}

// The handle is only a fresh number: the other exports here accept a handle and ignore it, so
// nothing is recorded for it.
int32_t trophy_create_handle(int32_t* handle) {
    if (handle == nullptr) {
        return kTrophyErrorNullOutput;
    }
    *handle = static_cast<int32_t>(services_new_id());
    return 0;
}

// Nothing is left to register, since trophy_create_context has already recorded the context.
int32_t trophy_stub_register_context(int32_t /*context*/, int32_t /*handle*/, uint64_t /*options*/) {
    return 0;
}

int32_t trophy_unlock(int32_t context, int32_t /*handle*/, int32_t id, int32_t* platinum) {
    // Written before any check, so a failing call sets it too; no later step replaces the -1.
    if (platinum != nullptr) {
        *platinum = -1;
    }
    // The cast turns a negative id into a large number, so one comparison rejects both ends of the
    // range.
    if (static_cast<uint32_t>(id) >= kTrophyCount) {
        return kTrophyErrorBadId;
    }
    const int64_t now = std::time(nullptr);
    // Earning comes first and decides the rest: any nonzero answer returns here, so a repeated
    // unlock adds no second log line and shows no second card.
    if (runtime_trophy_earn(context, id, now) != 0) {
        return kTrophyErrorAlreadyUnlocked;
    }
    {
        // The block releases the lock before ShowCard, so other unlocks do not wait for its file
        // reads.
        std::lock_guard guard(log_lock);
        // The longest line is 10 digits, a space, 20 characters of time, a newline and the NUL, 33
        // bytes, so `length` is what the buffer really holds.
        char line[48];
        const int length = std::snprintf(line, sizeof line, "%d %lld\n", id, static_cast<long long>(now));
        const std::string log = runtime_trophy_log_path();
        // A failed append is only reported: the trophy is already earned, so the call still shows
        // the card and succeeds.
        if (const int error = runtime_file_append(log.c_str(), line, static_cast<size_t>(length)); error != 0) {
            std::fprintf(stderr, "Runtime: trophy %d could not be added to %s (%s)\n", id, log.c_str(),
                         std::strerror(error));
        }
    }
    std::printf("Runtime: trophy %d unlocked\n", id);
    ShowCard(id);
    return 0;
}

// Reports success with everything after each record's size zeroed; either pointer may be null.
int32_t trophy_get_game_info(int32_t /*context*/, int32_t /*handle*/, void* details, void* data) {
    ZeroAfterSize(details);
    ZeroAfterSize(data);
    return 0;
}

int32_t trophy_get_trophy_info(int32_t context, int32_t /*handle*/, int32_t id, void* details, void* data) {
    if (static_cast<uint32_t>(id) >= kTrophyCount) {
        return kTrophyErrorBadId;
    }
    ZeroAfterSize(details);
    ZeroAfterSize(data);
    // The id fills bytes 8 to 11, so a shorter record is left without it.
    if (const uint64_t size = RecordSize(details); size >= 12) {
        std::memcpy(static_cast<uint8_t*>(details) + 8, &id, sizeof id);
    }
    uint64_t data_size = 0;
    if (data != nullptr) {
        std::memcpy(&data_size, data, sizeof data_size);
    }
    // The fields written below end at byte 24: id at 8, unlocked flag at 12, timestamp at 16.
    if (data_size >= 24) {
        const int64_t time = runtime_trophy_time(context, id);
        const uint8_t unlocked = time != 0 ? 1 : 0;
        // Unix seconds become console ticks: a time of 1 gives 62,135,596,801,000,000. A time of 0
        // means locked and stays 0 instead of becoming the tick count of 1970.
        const uint64_t timestamp = time != 0 ? static_cast<uint64_t>(time) * 1'000'000 + kTicksAtUnixEpoch : 0;
        auto* bytes = static_cast<uint8_t*>(data);
        std::memcpy(bytes + 8, &id, sizeof id);
        bytes[12] = unlocked;
        // ZeroAfterSize skips records larger than 4095 bytes, so the gap between flag and
        // timestamp is cleared here as well.
        std::memset(bytes + 13, 0, 3);
        std::memcpy(bytes + 16, &timestamp, sizeof timestamp);
    }
    return 0;
}

const RuntimeExport kTrophyExports[] = {
    {"sceNpTrophyCreateContext", trophy_create_context},
    {"sceNpTrophyCreateHandle", trophy_create_handle},
    {"sceNpTrophyRegisterContext", trophy_stub_register_context},
    {"sceNpTrophyUnlockTrophy", trophy_unlock},
    {"sceNpTrophyGetGameInfo", trophy_get_game_info},
    {"sceNpTrophyGetTrophyInfo", trophy_get_trophy_info},
};

} // namespace

uint64_t runtime_trophies_resolve(const char* name) {
    return runtime_lookup(kTrophyExports, name);
}

// The shared identifier counter and the unlock log are not reset here, so later contexts and
// handles continue the old numbering.
void runtime_trophies_reset_for_test() {
    test_cards_shown.store(false);
    runtime_trophy_reset_for_test();
}
