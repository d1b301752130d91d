/*
 * Bridges the game's calls to the AvPlayer object behind each handle. An init export checks the
 * allocators and creates the object, the calls in between validate their pointers and mostly
 * forward to the method that does the work, and sceAvPlayerClose destroys it. No playback state is
 * kept here, so whatever lasts between calls lives in that object. Separate from the handles,
 * GetSourceType classifies a path by its extension, and RegisterLib walks ExportTable at start-up
 * to publish the entry address of each listed function.
 */
#include "core/libraries/avplayer/avplayer.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <string>

#include "core/libraries/avplayer/avplayer_impl.h"
#include "shim/common/log.h"
#include "shim/core/guest_entry.h"
#include "shim/core/symbols_resolver.h"

namespace Libraries::AvPlayer {

namespace {

/// The handle code of a bad argument, sign-extended as the 64-bit result of CurrentTime.
constexpr u64 InvalidParamsTime = static_cast<u64>(static_cast<s64>(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS));

// Tests the four function pointers but not object_ptr, which is only passed back to the game and
// may be null. GuestBuffer calls these pointers without checking them, so both init exports must
// refuse an incomplete table before a player exists.
bool HasAllAllocators(const AvPlayerMemAllocator& memory) {
    return memory.allocate != nullptr && memory.deallocate != nullptr && memory.allocate_texture != nullptr &&
           memory.deallocate_texture != nullptr;
}

} // namespace

bool iequals(std::string_view l, std::string_view r) {
    // Besides being a quick rejection, this keeps r[i] in range, since the loop is bounded by l
    // alone. Two empty views compare equal.
    if (l.size() != r.size()) {
        return false;
    }
    for (size_t i = 0; i < l.size(); ++i) {
        // tolower is undefined for negative values other than EOF, and a plain char above 0x7F can
        // be negative, hence the casts. Folding goes byte by byte, so the letters of a multi-byte
        // UTF-8 character are not matched across case.
        if (std::tolower(static_cast<unsigned char>(l[i])) != std::tolower(static_cast<unsigned char>(r[i]))) {
            return false;
        }
    }
    return true;
}

AvPlayerSourceType GetSourceType(std::string_view path) {
    if (path.empty()) {
        return AvPlayerSourceType::Unknown;
    }
    std::string_view name = path;
    const size_t scheme = path.find("://");
    // Counts as a URI only with at least one character before "://" and one after it. A plain path
    // skips the cut below, because '?' and '#' are legal in file names: "a.mp4?x" keeps the
    // extension ".mp4?x" and ends as Unknown.
    if (scheme != std::string_view::npos && scheme >= 1 && scheme + 3 < path.size()) {
        // The cut has to come before the search for the last dot, or a dot inside the query, as in
        // "?v=1.2", would be taken for the start of the extension.
        name = path.substr(0, path.find_first_of("?#"));
        if (name.empty()) {
            return AvPlayerSourceType::Unknown;
        }
    }
    const size_t dot = name.rfind('.');
    // Rejects a name without a dot and one that ends in its dot, such as "movie.".
    if (dot == std::string_view::npos || dot + 1 == name.size()) {
        return AvPlayerSourceType::Unknown;
    }
    // The last dot may sit in a directory name, so the extension stops at the next slash:
    // "/app0/v1.2/movie" gives ".2" and so Unknown.
    const size_t slash = name.find('/', dot);
    const std::string_view extension = name.substr(dot, slash == std::string_view::npos ? name.npos : slash - dot);
    for (const char* mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (iequals(extension, mp4)) {
            return AvPlayerSourceType::FileMp4;
        }
    }
    if (iequals(extension, ".m3u8")) {
        return AvPlayerSourceType::Hls;
    }
    return AvPlayerSourceType::Unknown;
}

// Has no error code to return, so each refusal is a null handle. On success the caller owns the
// new player and gives it back through sceAvPlayerClose.
AvPlayerHandle sceAvPlayerInit(AvPlayerInitData* data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (data == nullptr) {
        return nullptr;
    }
    if (!HasAllAllocators(data->memory_replacement)) {
        LOG_ERROR(Lib_AvPlayer, "All allocators are required for AvPlayer Initialisation.");
        return nullptr;
    }
    return new AvPlayer(*data);
}

// Reduces the extended structure to an AvPlayerInitData, so both init exports build the player the
// same way. *p_player is written only on success; after an error it still holds whatever the
// caller had there.
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* p_data, AvPlayerHandle* p_player) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (p_data == nullptr || p_player == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    if (!HasAllAllocators(p_data->memory_replacement)) {
        LOG_ERROR(Lib_AvPlayer, "All allocators are required for AvPlayer Initialisation.");
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // Value-initialised, so debug_level and base_priority, which are not copied below, stay zero.
    // The members are assigned one by one because the two structures order them differently;
    // default_language, for instance, comes last in one and before debug_level in the other.
    AvPlayerInitData data{};
    data.memory_replacement = p_data->memory_replacement;
    data.file_replacement = p_data->file_replacement;
    data.event_replacement = p_data->event_replacement;
    data.default_language = p_data->default_language;
    data.num_output_video_framebuffers = p_data->num_output_video_framebuffers;
    data.auto_start = p_data->auto_start;
    *p_player = new AvPlayer(data);
    return 0;
}

s32 sceAvPlayerPostInit(AvPlayerHandle handle, AvPlayerPostInitData* data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr || data == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    handle->PostInit(*data);
    return 0;
}

// Ends the handle's life. The pointer dangles afterwards, so no other export may still be running
// on it or receive it later.
s32 sceAvPlayerClose(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    delete handle;
    return 0;
}

s32 sceAvPlayerAddSource(AvPlayerHandle handle, const char* filename) {
    // The log line runs before the parameter check, so it has to replace a null filename itself; a
    // null C string cannot be formatted.
    LOG_TRACE(Lib_AvPlayer, "filename = {}", filename != nullptr ? filename : "(null)");
    if (handle == nullptr || filename == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->AddSource(filename);
}

// Source is the one URI type accepted. Unlike sceAvPlayerAddSource, the game also supplies a
// source type, which is forwarded as given.
s32 sceAvPlayerAddSourceEx(AvPlayerHandle handle, AvPlayerUriType uri_type, AvPlayerSourceDetails* source_details) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr || uri_type != AvPlayerUriType::Source || source_details == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // The name is taken with its explicit length and needs no terminator, so code receiving the
    // view must not treat its data as a C string. A null name becomes an empty path whatever the
    // length says, and AddSourceEx decides what to do with that.
    const AvPlayerUri& uri = source_details->uri;
    const std::string_view path =
        uri.name != nullptr ? std::string_view{uri.name, uri.length} : std::string_view{};
    return handle->AddSourceEx(path, source_details->source_type);
}

s32 sceAvPlayerStreamCount(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->GetStreamCount();
}

s32 sceAvPlayerGetStreamInfo(AvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* p_info) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    if (handle == nullptr || p_info == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->GetStreamInfo(stream_id, *p_info);
}

s32 sceAvPlayerEnableStream(AvPlayerHandle handle, u32 stream_id) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->EnableStream(stream_id);
}

s32 sceAvPlayerDisableStream(AvPlayerHandle handle, u32 stream_id) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return 0;
}

int sceAvPlayerChangeStream() {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerStart(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->Start();
}

s32 sceAvPlayerStop(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // A std::exception raised while stopping is turned into an error code here, because the game
    // calling this export expects a result and cannot catch a C++ exception.
    try {
        return handle->Stop();
    } catch (const std::exception& e) {
        LOG_ERROR(Lib_AvPlayer, "Stop failed: {}", e.what());
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
}

s32 sceAvPlayerPause(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->Pause();
}

s32 sceAvPlayerResume(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->Resume();
}

s32 sceAvPlayerSetAvSyncMode(AvPlayerHandle handle, AvPlayerAvSyncMode sync_mode) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->SetAvSyncMode(sync_mode);
}

s32 sceAvPlayerSetLooping(AvPlayerHandle handle, bool loop_flag) {
    LOG_TRACE(Lib_AvPlayer, "called, looping = {}", loop_flag);
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // SetLooping reports success as a bool, so it is translated: true becomes 0 and false the
    // operation-failed code.
    return handle->SetLooping(loop_flag) ? 0 : ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
}

s32 sceAvPlayerSetTrickSpeed(AvPlayerHandle handle, s32 trick_speed) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called speed = {}", trick_speed);
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return 0;
}

s32 sceAvPlayerJumpToTime(AvPlayerHandle handle, u64 time) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called, time (msec) = {}", time);
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return 0;
}

// A bool cannot carry an error code, so a null handle reads as not active.
bool sceAvPlayerIsActive(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle != nullptr && handle->IsActive();
}

// The result is an unsigned time, so a null handle is reported as 0xFFFFFFFF806A0001, the 32-bit
// error widened with its sign. A caller has to compare with that value, since a u64 is never
// negative.
u64 sceAvPlayerCurrentTime(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return InvalidParamsTime;
    }
    return handle->CurrentTime();
}

// False covers a null argument as well as the player handing out no picture; the caller cannot
// tell them apart. The && chain stops before the dereference when either pointer is null.
bool sceAvPlayerGetVideoData(AvPlayerHandle handle, AvPlayerFrameInfo* video_info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle != nullptr && video_info != nullptr && handle->GetVideoData(*video_info);
}

// Forwards to the same method name as sceAvPlayerGetVideoData; the type of video_info selects the
// overload that fills the extended frame.
bool sceAvPlayerGetVideoDataEx(AvPlayerHandle handle, AvPlayerFrameInfoEx* video_info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle != nullptr && video_info != nullptr && handle->GetVideoData(*video_info);
}

bool sceAvPlayerGetAudioData(AvPlayerHandle handle, AvPlayerFrameInfo* p_info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle != nullptr && p_info != nullptr && handle->GetAudioData(*p_info);
}

s32 sceAvPlayerSetLogCallback(AvPlayerLogCallback log_cb, void* user_data) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerVprintf(const char* format, va_list args) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerPrintf(const char* format, ...) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

namespace {

// Takes the function as a template argument, so each export gets its own GuestEntry instantiation
// and therefore its own address to register.
template <auto F>
u64 Entry() {
    return reinterpret_cast<u64>(&Core::Loader::GuestEntry<F>::Call);
}

// Pairs the string an export is registered under with the address the game will call.
struct ExportRow {
    const char* nid;
    u64 address;
};

// Each string must stay beside its own function: a swapped pair still compiles but sends the
// game's call to the wrong export. The table is const rather than constexpr because Entry's cast
// from pointer to integer is not a constant expression.
const ExportRow ExportTable[] = {
    {"KMcEa+rHsIo", Entry<sceAvPlayerAddSource>()},
    {"x8uvuFOPZhU", Entry<sceAvPlayerAddSourceEx>()},
    {"buMCiJftcfw", Entry<sceAvPlayerChangeStream>()},
    {"NkJwDzKmIlw", Entry<sceAvPlayerClose>()},
    {"wwM99gjFf1Y", Entry<sceAvPlayerCurrentTime>()},
    {"BOVKAzRmuTQ", Entry<sceAvPlayerDisableStream>()},
    {"ODJK2sn9w4A", Entry<sceAvPlayerEnableStream>()},
    {"Wnp1OVcrZgk", Entry<sceAvPlayerGetAudioData>()},
    {"d8FcbzfAdQw", Entry<sceAvPlayerGetStreamInfo>()},
    {"o3+RWnHViSg", Entry<sceAvPlayerGetVideoData>()},
    {"JdksQu8pNdQ", Entry<sceAvPlayerGetVideoDataEx>()},
    {"aS66RI0gGgo", Entry<sceAvPlayerInit>()},
    {"o9eWRkSL+M4", Entry<sceAvPlayerInitEx>()},
    {"UbQoYawOsfY", Entry<sceAvPlayerIsActive>()},
    {"XC9wM+xULz8", Entry<sceAvPlayerJumpToTime>()},
    {"9y5v+fGN4Wk", Entry<sceAvPlayerPause>()},
    {"HD1YKVU26-M", Entry<sceAvPlayerPostInit>()},
    {"w5moABNwnRY", Entry<sceAvPlayerResume>()},
    {"k-q+xOxdc3E", Entry<sceAvPlayerSetAvSyncMode>()},
    {"eBTreZ84JFY", Entry<sceAvPlayerSetLogCallback>()},
    {"OVths0xGfho", Entry<sceAvPlayerSetLooping>()},
    {"av8Z++94rs0", Entry<sceAvPlayerSetTrickSpeed>()},
    {"ET4Gr-Uu07s", Entry<sceAvPlayerStart>()},
    {"ZC17w3vB5Lo", Entry<sceAvPlayerStop>()},
    {"hdTyRzCXQeQ", Entry<sceAvPlayerStreamCount>()},
    {"yN7Jhuv8g24", Entry<sceAvPlayerVprintf>()},
};
// Catches a row lost or added by accident. It checks only the count, so a deliberate change to the
// table must update this number too.
static_assert(std::size(ExportTable) == 26);

} // namespace

// Passes every row on as a function symbol under the same library strings, so a new export needs
// only a row above.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    for (const ExportRow& row : ExportTable) {
        sym->AddSymbol(row.nid, "libSceAvPlayer", "libSceAvPlayer", Core::Loader::SymbolType::Function, row.address);
    }
}

} // namespace Libraries::AvPlayer
