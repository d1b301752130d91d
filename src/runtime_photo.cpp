/*
 * Keeps the game's photos as JPEG files in a host folder mounted for the guest, and answers the
 * guest's export, search and delete calls from a sorted list in memory. Saving writes the file and
 * remembers its id as pending; the export call that follows moves that id into the list, where
 * searches find it. The first call that needs the album sets it up, filling the list from the
 * folder. Comments live only in memory, while the photos themselves last between runs. One mutex
 * guards the shared state.
 */
#include "runtime_photo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "runtime_export.h"
#include "runtime_stub.h"
#include "runtime_file.h"
#include "shim/kqgpu.h"

namespace {

constexpr uint32_t kPhotoSize = 1024;
constexpr uint64_t kFirstHandle = 0x4856324400000001;
constexpr uint32_t kDefaultShown = 999;
constexpr uint32_t kFewestShown = 50;
// With ".jpg" this makes the limit of 27 characters. Generated ids take 19: 15 for the date and
// time and 4 for the number.
constexpr size_t kIdLimit = 23;
constexpr size_t kCommentLimit = 256;
constexpr const char* kGuestMount = "/screenshot";

constexpr int32_t kExportErrorNoPhoto = static_cast<int32_t>(0x809D3002u);
constexpr int32_t kSearchError = static_cast<int32_t>(0x80000000u);

struct Photo {
    std::string id; // the file name without ".jpg"
    uint64_t handle;
    std::string comment;
};

// The guest's records.
struct ExportParam {
    char title[257];
    char comment[257];
    char contenttype[65];
};
static_assert(sizeof(ExportParam) == 579);

struct SearchValue {
    uint32_t size;
    uint32_t pad;
    uint64_t value;
};
static_assert(sizeof(SearchValue) == 16);

struct SearchTerm {
    uint32_t column;
    uint32_t comparison;
    const SearchValue* value;
    uint32_t join;
    uint32_t pad;
};
static_assert(sizeof(SearchTerm) == 24);

struct SearchCondition {
    const SearchTerm* terms;
    int32_t num_terms;
    uint32_t join;
};
static_assert(sizeof(SearchCondition) == 16);

struct MetadataValue {
    uint32_t size;
    uint32_t type;
    char* buffer;
};
static_assert(sizeof(MetadataValue) == 16);

// Offsets within a row of the guest's search result. The fields don't overlap: the path ends at
// 1049, the title runs from 1060 to 1317 and the second path from 1323 to 2348, within the 2400
// bytes.
constexpr size_t kRowSize = 2400;
constexpr size_t kRowHandle = 0;
constexpr size_t kRowType = 12;
constexpr size_t kRowPath = 24;
constexpr size_t kRowTitle = 1060;
constexpr size_t kRowPathCopy = 1323;
constexpr size_t kPathField = 1025;
constexpr size_t kTitleField = 257;

// Guards all the variables below. It is not recursive, so code that holds it must call SetUpLocked
// and not SetUp.
std::mutex lock;
bool set_up = false;
bool mounted = false;
std::string host_dir;
std::vector<Photo> photos; // sorted by id: oldest first for the generated names
// Only counts up, so a deleted photo's handle is not given out again before a reset. Handles
// follow the order of insertion, at startup that of the directory, so they may differ between
// runs.
uint64_t next_handle = kFirstHandle;
uint32_t shown_photos = kDefaultShown;
// The id of a photo that is on disk but not yet exported, and so not in the list. Empty means
// there is none.
std::string pending;
// The newest comment given with an export, used for photos that have none of their own.
std::string last_comment;
// The photo whose metadata was opened last; there is one such slot, not one per open handle.
uint64_t open_content = 0;
time_t (*clock_source)() = nullptr;

time_t Now() {
    return clock_source != nullptr ? clock_source() : std::time(nullptr);
}

// Names the album keeps: 5 to 27 characters of plain ASCII ending in ".jpg".
bool IsAlbumName(const char* name) {
    const size_t length = std::strlen(name);
    if (length < 5 || length > kIdLimit + 4 || std::strcmp(name + length - 4, ".jpg") != 0) {
        return false;
    }
    return std::all_of(name, name + length, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<Photo>::iterator LowerBound(const std::string& id) {
    return std::lower_bound(photos.begin(), photos.end(), id, [](const Photo& p, const std::string& key) { return p.id < key; });
}

std::vector<Photo>::iterator FindId(const std::string& id) {
    const auto it = LowerBound(id);
    return it != photos.end() && it->id == id ? it : photos.end();
}

// Searches from end to end, because the list is sorted by id and not by handle.
std::vector<Photo>::iterator FindHandle(uint64_t handle) {
    return std::find_if(photos.begin(), photos.end(), [&](const Photo& p) { return p.handle == handle; });
}

// Adds an id at its sorted place with the next content identifier; an id already present stays.
Photo& InsertId(const std::string& id) {
    const auto it = LowerBound(id);
    if (it != photos.end() && it->id == id) {
        return *it;
    }
    // The position is kept as a number because reserve may move the list and leave the iterator
    // dangling. The returned reference likewise holds only until the list next changes.
    const auto at = it - photos.begin();
    if (photos.capacity() == photos.size()) {
        photos.reserve(std::max<size_t>(1024, photos.capacity() * 2));
    }
    return *photos.insert(photos.begin() + at, Photo{id, next_handle++, {}});
}

std::string PathOf(const std::string& id) {
    return host_dir + "/" + id + ".jpg";
}

bool MakeFolder(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Under `lock`.
void SetUpLocked() {
    if (set_up) {
        return;
    }
    set_up = true;
    kqgpu_photo_arm(kPhotoSize, kPhotoSize);
    if (const char* roll = std::getenv("KQ_PHOTO_ROLL"); roll != nullptr && roll[0] != '\0') {
        const long value = std::strtol(roll, nullptr, 10);
        // Out of range values move to the nearest limit: 10 becomes 50 and 5000 becomes 999. Text
        // that is not a number reads as 0 and so gives 50.
        shown_photos = static_cast<uint32_t>(std::clamp<long>(value, kFewestShown, kDefaultShown));
    }
    const std::string gallery = std::string(runtime_file_user_dir()) + "/Capture Gallery";
    host_dir = gallery + "/Halvaris 2";
    MakeFolder(gallery);
    if (!MakeFolder(host_dir)) {
        std::printf("Photo album: cannot create %s\n", host_dir.c_str());
        return;
    }
    if (runtime_file_mount(kGuestMount, host_dir.c_str()) != 0) {
        return;
    }
    mounted = true;
    // Copies of photos a killed run was writing; every write here holds the lock.
    runtime_file_remove_stale(host_dir.c_str());
    if (DIR* dir = opendir(host_dir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (IsAlbumName(entry->d_name)) {
                InsertId(std::string(entry->d_name, std::strlen(entry->d_name) - 4));
            }
        }
        closedir(dir);
    }
    std::printf("Photo album: %u photos in %s (the game shows the newest %u)\n", static_cast<unsigned>(photos.size()),
                host_dir.c_str(), std::min<unsigned>(static_cast<unsigned>(photos.size()), shown_photos));
}

void SetUp() {
    std::lock_guard guard(lock);
    SetUpLocked();
}

// The row must have room for kRowSize bytes. Clearing it first ends the strings, which are copied
// without their zero, and blanks the fields not filled here. Values go in by memcpy since the row
// is plain bytes.
void FillRow(uint8_t* row, const Photo& photo) {
    std::memset(row, 0, kRowSize);
    std::memcpy(row + kRowHandle, &photo.handle, sizeof(photo.handle));
    const uint32_t type = 1;
    std::memcpy(row + kRowType, &type, sizeof(type));
    char path[kPathField];
    // The path is the guest's, not the host's: id "abc" gives "/screenshot/abc.jpg".
    std::snprintf(path, sizeof(path), "%s/%s.jpg", kGuestMount, photo.id.c_str());
    std::memcpy(row + kRowPath, path, std::strlen(path));
    std::memcpy(row + kRowPathCopy, path, std::strlen(path));
    std::memcpy(row + kRowTitle, photo.id.data(), std::min(photo.id.size(), kTitleField - 1));
}

// ---- Exports ----

int32_t content_init() {
    SetUp();
    return 0;
}

int32_t export_pending(const ExportParam* param, char* out, uint32_t out_size) {
    std::lock_guard guard(lock);
    SetUpLocked();
    if (pending.empty()) {
        std::printf("Photo album: no photo to export\n");
        return kExportErrorNoPhoto;
    }
    // Takes the id and empties the slot in one step, so a second export without a new photo in
    // between returns the no-photo error.
    const std::string id = std::exchange(pending, {});
    Photo& photo = InsertId(id);
    if (param != nullptr && param->comment[0] != '\0') {
        // The guest's array may lack a terminating zero, so no more than 256 characters are looked
        // at.
        photo.comment.assign(param->comment, strnlen(param->comment, kCommentLimit));
        last_comment = photo.comment;
    }
    if (out != nullptr && out_size != 0) {
        // Cuts the id to fit and still ends it with a zero.
        std::snprintf(out, out_size, "%s", id.c_str());
    }
    return 0;
}

// The game's data and callback are not used: the encoder saved the photo already.
int32_t content_export_from_data(int32_t, const ExportParam* param, uint64_t, const void*, void*, char* out,
                                 uint32_t out_size) {
    return export_pending(param, out, out_size);
}

int32_t content_export_with_thumbnail(int32_t, const ExportParam* param, const void*, int32_t, const void*, char* out,
                                      uint32_t out_size) {
    return export_pending(param, out, out_size);
}

int32_t search_my_application_index(uint32_t* index) {
    if (index != nullptr) {
        *index = 0;
    }
    return 0;
}

// Call with the lock held. With 1200 photos and the default limit it gives 999, with 30 photos 30.
uint32_t VisibleCount() {
    return std::min<uint32_t>(static_cast<uint32_t>(photos.size()), shown_photos);
}

// The conditions are ignored; the answer is the number of photos the listing can reach.
int32_t search_count(const SearchCondition*, int32_t, uint32_t* num, uint32_t* update_counter) {
    std::lock_guard guard(lock);
    SetUpLocked();
    if (num != nullptr) {
        *num = VisibleCount();
    }
    if (update_counter != nullptr) {
        *update_counter = 0;
    }
    return 0;
}

// The content identifier a condition asks for alone, or false.
bool ByIdentifier(const SearchCondition* conditions, int32_t n, uint64_t& handle) {
    if (n != 1 || conditions == nullptr || conditions->num_terms != 1 || conditions->terms == nullptr) {
        return false;
    }
    const SearchTerm& term = conditions->terms[0];
    if (term.column != 1 || term.comparison != 0 || term.value == nullptr || term.value->size != 8) {
        return false;
    }
    handle = term.value->value;
    return true;
}

// The sort keys are not used: rows always come in album order.
int32_t search_content(const SearchCondition* conditions, int32_t n, const void*, int32_t, uint32_t offset,
                       uint32_t limit, uint32_t* hits, uint8_t* rows, uint32_t* update_counter) {
    if (hits == nullptr || rows == nullptr) {
        return kSearchError;
    }
    std::lock_guard guard(lock);
    SetUpLocked();
    uint64_t wanted = 0;
    if (ByIdentifier(conditions, n, wanted)) {
        // Looks through the whole list, so an older photo beyond the shown limit can still be
        // found by its handle. An unknown handle falls through to the listing below.
        if (const auto it = FindHandle(wanted); it != photos.end()) {
            // There is just one hit, so an offset past it or a limit of 0 leaves nothing to
            // return.
            if (limit == 0 || offset != 0) {
                return kSearchError;
            }
            FillRow(rows, *it);
            *hits = 1;
            if (update_counter != nullptr) {
                *update_counter = 0;
            }
            return 0;
        }
    }
    // Skips the oldest photos beyond the shown limit: with 1200 photos and 999 shown, offset 0
    // starts at index 201 and offset 10 at 211. The sum is made in 64 bits so that a huge offset
    // can't wrap round to a valid index.
    const uint64_t first = (photos.size() - VisibleCount()) + static_cast<uint64_t>(offset);
    // An empty album, or an offset past the end, is an error and not a result of zero hits; the
    // hit count is then left unwritten.
    if (first >= photos.size() || limit == 0) {
        return kSearchError;
    }
    uint32_t filled = 0;
    // The caller's buffer needs 2400 bytes for each row returned, up to the limit it gave.
    for (uint64_t i = first; i < photos.size() && filled < limit; ++i, ++filled) {
        FillRow(rows + static_cast<size_t>(filled) * kRowSize, photos[i]);
    }
    *hits = filled;
    if (update_counter != nullptr) {
        *update_counter = 0;
    }
    return 0;
}

// The identifier is stored without a check. The guest gets the handle 1 each time, and
// search_metadata_value ignores it and uses the stored identifier.
int32_t search_open_metadata(uint64_t content, uint32_t* handle) {
    std::lock_guard guard(lock);
    open_content = content;
    if (handle != nullptr) {
        *handle = 1;
    }
    return 0;
}

int32_t search_metadata_value(uint32_t, const char* key, MetadataValue* value) {
    if (value == nullptr || value->buffer == nullptr || value->size == 0) {
        return kSearchError;
    }
    // Clears first, so a key other than "comment" yields an empty string along with success. No
    // more than 257 bytes are touched, even if the guest names a larger size.
    std::memset(value->buffer, 0, std::min<size_t>(value->size, kCommentLimit + 1));
    if (key == nullptr || std::strcmp(key, "comment") != 0) {
        return 0;
    }
    std::lock_guard guard(lock);
    const auto it = FindHandle(open_content);
    // Photos found in the folder at startup have no comment in memory, so they show the last one
    // given in this run, or an empty one.
    const std::string& comment = it != photos.end() && !it->comment.empty() ? it->comment : last_comment;
    // One byte is held back for the terminating zero: a buffer of 100 gets at most 99 characters.
    const size_t length = std::min({comment.size(), kCommentLimit, static_cast<size_t>(value->size) - 1});
    std::memcpy(value->buffer, comment.data(), length);
    return 0;
}

// An unknown identifier counts as success. The path is copied out first, because erasing ends the
// life of the entry it is built from.
int32_t delete_by_id(uint64_t content) {
    std::lock_guard guard(lock);
    const auto it = FindHandle(content);
    if (it == photos.end()) {
        return 0;
    }
    const std::string path = PathOf(it->id);
    unlink(path.c_str());
    std::printf("Photo album: deleted %s\n", path.c_str());
    photos.erase(it);
    return 0;
}

// The guest's function names and the code that answers them, searched by runtime_photo_resolve.
// Both the export and the search start-up lead to content_init, since either may come first.
const RuntimeExport kExports[] = {
    {"sceContentExportInit", content_init},
    {"sceContentExportStart", runtime_nothing_needed},
    {"sceContentExportFinish", runtime_nothing_needed},
    {"sceContentExportTerm", runtime_nothing_held},
    {"sceContentExportFromData", content_export_from_data},
    {"sceContentExportFromDataWithThumbnail", content_export_with_thumbnail},
    {"sceContentSearchInit", content_init},
    {"sceContentSearchTerm", runtime_nothing_held},
    {"sceContentSearchCloseMetadata", runtime_nothing_held},
    {"sceContentSearchGetMyApplicationIndex", search_my_application_index},
    {"sceContentSearchGetNumOfContent", search_count},
    {"sceContentSearchSearchContent", search_content},
    {"sceContentSearchOpenMetadataByContentId", search_open_metadata},
    {"sceContentSearchGetMetadataValue", search_metadata_value},
    {"sceContentDeleteInitialize", runtime_nothing_needed},
    {"sceContentDeleteTerminate", runtime_nothing_held},
    {"sceContentDeleteById", delete_by_id},
};

} // namespace

// Sets the album up too, and takes the lock to do so, so it must not be called with the lock held.
int runtime_photo_is_target(uint32_t width, uint32_t height) {
    SetUp();
    return width == kPhotoSize && height == kPhotoSize;
}

void runtime_photo_save(const void* jpeg, size_t size) {
    std::lock_guard guard(lock);
    SetUpLocked();
    // Cleared before anything can fail, so that after a failed save the next export reports no
    // photo instead of handing out the previous one.
    pending.clear();
    if (!mounted) {
        return;
    }
    const time_t now = Now();
    tm local{};
    localtime_r(&now, &local);
    char stem[32];
    std::strftime(stem, sizeof(stem), "%Y%m%d_%H%M%S", &local);
    char id[64];
    for (unsigned n = 1; n <= 999; ++n) {
        std::snprintf(id, sizeof(id), "%s_%03u", stem, n);
        // Both places are checked because a saved photo that was never exported is on disk but not
        // in the list. A second photo in the same second thus gets "_002".
        if (FindId(id) == photos.end() && access(PathOf(id).c_str(), F_OK) != 0) {
            break;
        }
    }
    const std::string path = PathOf(id);
    // Written through a copy renamed into place: a failed write leaves no partial photo behind, and
    // the last of 999 names taken in one second replaces its file only once the new one is whole.
    if (const int error = runtime_file_replace_guest(path.c_str(), jpeg, size); error != 0) {
        std::printf("Photo album: cannot write %s (%s)\n", path.c_str(), std::strerror(error));
        return;
    }
    std::printf("Photo album: saved %s (%u bytes)\n", path.c_str(), static_cast<unsigned>(size));
    // Set only once the file is in place, so an export never names a photo that failed to be
    // written.
    pending = id;
}

// Forgets the pending id but leaves the file, which joins the album when the folder is next
// scanned.
void runtime_photo_drop() {
    std::lock_guard guard(lock);
    pending.clear();
}

uint64_t runtime_photo_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

// Returns to the state before the first call, so the next one reads the environment and the folder
// again. Files on disk stay. A null clock brings back the system time.
void runtime_photo_reset_for_test(time_t (*clock)()) {
    std::lock_guard guard(lock);
    if (mounted) {
        runtime_file_unmount(kGuestMount);
    }
    set_up = false;
    mounted = false;
    host_dir.clear();
    photos = {};
    next_handle = kFirstHandle;
    shown_photos = kDefaultShown;
    pending.clear();
    last_comment.clear();
    open_content = 0;
    clock_source = clock;
}
