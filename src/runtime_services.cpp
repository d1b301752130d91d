#include "runtime_services.h"

#include <SDL2/SDL.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "compat_win.h"
#include "runtime_export.h"
#include "runtime_stub.h"
#include "runtime_file.h"
#include "runtime_savedata.h"
#include "runtime_services_internal.h"

namespace {

constexpr int32_t kUserErrorInvalidArg = static_cast<int32_t>(0x80960005u);
constexpr int32_t kUserErrorNoEvent = static_cast<int32_t>(0x80960007u);
constexpr int32_t kUserErrorBufferTooShort = static_cast<int32_t>(0x8096000Au);
constexpr int32_t kSystemErrorParameter = static_cast<int32_t>(0x80A10003u);
constexpr int32_t kSystemErrorNoEvent = static_cast<int32_t>(0x80A10004u);
constexpr int32_t kNetErrorAfNotSupported = static_cast<int32_t>(0x80410116u);
constexpr int32_t kNetErrorUnreachable = static_cast<int32_t>(0x80410133u);
constexpr int32_t kNetCtlErrorInvalidAddr = static_cast<int32_t>(0x80412107u);
constexpr int32_t kNetCtlErrorNotConnected = static_cast<int32_t>(0x80412108u);
constexpr int32_t kHttpErrorInvalidValue = static_cast<int32_t>(0x80431077u);
constexpr int32_t kHttpErrorNetwork = static_cast<int32_t>(0x80431063u);
constexpr int32_t kNpErrorInvalidArgument = static_cast<int32_t>(0x80550003u);
constexpr int32_t kNpErrorSignedOut = static_cast<int32_t>(0x80550006u);
constexpr int32_t kNpErrorNotMatch = static_cast<int32_t>(0x80550609u);
constexpr int32_t kVoiceErrorArgument = static_cast<int32_t>(0x8029000Bu);
constexpr int32_t kAudioInErrorNotOpened = static_cast<int32_t>(0x80260109u);
constexpr int32_t kMouseErrorInvalidArg = static_cast<int32_t>(0x80DF0001u);
constexpr int32_t kDiscMapErrorNoBitmap = static_cast<int32_t>(0x81100004u);
constexpr int32_t kPlayGoErrorBadHandle = static_cast<int32_t>(0x80B20009u);
constexpr int32_t kPlayGoErrorBadPointer = static_cast<int32_t>(0x80B2000Au);
constexpr int32_t kPlayGoErrorBadSize = static_cast<int32_t>(0x80B2000Bu);
constexpr int32_t kPlayGoErrorBadChunkId = static_cast<int32_t>(0x80B2000Cu);

constexpr int kNetEafnosupport = 47;
constexpr int kNetEnetunreach = 51;
constexpr time_t kQuitWindowSeconds = 120;

std::mutex lock;
bool login_event_delivered = false;
std::set<int32_t> unknown_params_logged;

std::mutex quit_lock;
bool quit_pending = false;
time_t quit_armed = 0;
bool quit_waiting = false;
std::atomic<time_t (*)()> quit_clock{nullptr};
std::atomic<void (*)()> quit_hook{nullptr};

// Shared by every thread, as on the console's offline library.
int32_t net_errno = 0;

using NpStateCallback = void (*)(int32_t user, int32_t state, void* arg);
struct NpCallback {
    NpStateCallback func = nullptr;
    void* arg = nullptr;
    bool pending = false;
};
std::mutex np_cb_lock;
NpCallback np_toolkit_cb;
NpCallback np_reach_cb;

std::mutex playgo_lock;
int32_t playgo_chunks = -1;
int32_t playgo_handle = 0;

uint32_t new_id() {
    return services_new_id();
}

time_t now() {
    time_t (*clock)() = quit_clock.load();
    return clock != nullptr ? clock() : std::time(nullptr);
}

const char* user_name() {
    const char* name = std::getenv("KQ_USER_NAME");
    return name != nullptr && name[0] != '\0' ? name : "Player";
}

// Prints the quit line, then hands the window system its quit event: the window thread ends the
// process. Without a window (--cpu-only) nothing would read the event, so the process ends here.
void quit() {
    std::printf("Runtime: %s\n", "Quit to Desktop");
    std::fflush(stdout);
    if (void (*hook)() = quit_hook.load()) {
        hook();
        return;
    }
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        SDL_Event event{};
        event.type = SDL_QUIT;
        if (SDL_PushEvent(&event) == 1) {
            return;
        }
    }
    std::fflush(nullptr);
    _exit(0);
}

bool armed_and_young() {
    return quit_armed != 0 && now() - quit_armed < kQuitWindowSeconds;
}

// ---- Handler families ----

int32_t new_identifier() {
    return static_cast<int32_t>(new_id());
}

int32_t np_signed_out() {
    return kNpErrorSignedOut;
}

int32_t net_unreachable() {
    net_errno = kNetEnetunreach;
    return kNetErrorUnreachable;
}

int32_t http_fail() {
    return kHttpErrorNetwork;
}

int32_t audio_in_open() {
    return kAudioInErrorNotOpened;
}

// Request and title-context creators, state-callback registration and library initialisers:
// every one hands out a fresh identifier.
constexpr auto np_request = new_identifier;
constexpr auto np_request_ctx = new_identifier;
constexpr auto np_register = new_identifier;
constexpr auto lib_init_id = new_identifier;
constexpr auto http_object = new_identifier;

int32_t np_poll(int32_t /*request*/, int32_t* result) {
    if (result != nullptr) {
        *result = kNpErrorSignedOut;
    }
    return 0;
}

int32_t np_compare(const void* a, const void* b, int32_t* /*result*/) {
    if (a == nullptr || b == nullptr) {
        return kNpErrorInvalidArgument;
    }
    return std::memcmp(a, b, 16) == 0 ? 0 : kNpErrorNotMatch;
}

// ---- User service ----

int32_t user_service_initialize(const void*) {
    std::printf("Runtime: %s\n", "UserService initialized (user 1 logged in)");
    return 0;
}

int32_t user_service_get_initial_user(int32_t* id) {
    if (id == nullptr) {
        return kUserErrorInvalidArg;
    }
    *id = 1;
    return 0;
}

int32_t user_service_get_login_user_id_list(int32_t* list) {
    if (list == nullptr) {
        return kUserErrorInvalidArg;
    }
    list[0] = 1;
    list[1] = list[2] = list[3] = -1;
    return 0;
}

int32_t user_service_get_user_name(int32_t id, char* name, uint64_t size) {
    if (id != 1 || name == nullptr) {
        return kUserErrorInvalidArg;
    }
    const char* text = user_name();
    const size_t length = std::strlen(text);
    if (length + 1 > size) {
        return kUserErrorBufferTooShort;
    }
    std::memcpy(name, text, length + 1);
    return 0;
}

int32_t user_service_get_event(int32_t* event) {
    if (event == nullptr) {
        return kUserErrorInvalidArg;
    }
    {
        std::lock_guard guard(lock);
        if (login_event_delivered) {
            return kUserErrorNoEvent;
        }
        login_event_delivered = true;
    }
    event[0] = 0; // login
    event[1] = 1;
    return 0;
}

// ---- System service ----

int32_t language_from(const char* variable) {
    const char* text = std::getenv(variable);
    if (text == nullptr || text[0] == '\0') {
        return -1;
    }
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

int32_t system_service_param_get_int(int32_t id, int32_t* value) {
    if (value == nullptr) {
        return kSystemErrorParameter;
    }
    switch (id) {
    case 1: {
        int32_t language = language_from("TQ_LANGUAGE");
        if (language < 0) {
            language = language_from("KQ_LANGUAGE");
        }
        *value = language < 0 ? 1 : language;
        return 0;
    }
    case 2:
    case 3:
    case 1000:
        *value = 1;
        return 0;
    case 4:
        *value = compat_utc_offset(std::time(nullptr)) / 60;
        return 0;
    case 5:
    case 7:
        *value = 0;
        return 0;
    default: {
        // A game may ask for any parameter: answer that this one is not known, once in the log.
        std::lock_guard guard(lock);
        if (unknown_params_logged.insert(id).second) {
            std::printf("Runtime: SystemService: unsupported system parameter %d\n", id);
        }
        return kSystemErrorParameter;
    }
    }
}

int32_t system_service_get_status(void* status) {
    if (status == nullptr) {
        return kSystemErrorParameter;
    }
    std::memset(status, 0, 12);
    return 0;
}

int32_t system_service_receive_event(void*) {
    return kSystemErrorNoEvent;
}

int32_t system_service_hide_splash_screen() {
    std::printf("Runtime: %s\n", "SystemService: splash screen hidden");
    return 0;
}

int32_t system_service_launch_web_browser_stub(const char* address, const void* /*param*/) {
    if (address != nullptr && std::strcmp(address, "kq:q") == 0) {
        quit();
        return 0;
    }
    if (address != nullptr && std::strcmp(address, "kq:p") == 0) {
        std::lock_guard guard(quit_lock);
        quit_pending = true;
        return 0;
    }
    if (address != nullptr && std::strcmp(address, "kq:d") == 0) {
        std::lock_guard guard(quit_lock);
        const bool was = quit_pending;
        quit_pending = false;
        quit_armed = was ? now() : 0;
        return was ? 1 : 0;
    }
    if (address != nullptr && std::strcmp(address, "kq:t") == 0) {
        bool go = false;
        {
            std::lock_guard guard(quit_lock);
            go = armed_and_young() || quit_waiting;
            quit_armed = 0;
            quit_waiting = false;
        }
        if (go) {
            quit();
        }
        return 0;
    }
    std::printf("Runtime: %s\n", "SystemService: web browser request ignored (offline)");
    return 0;
}

// ---- Network ----

int32_t* net_errno_loc() {
    return &net_errno;
}

uint16_t net_swap16(uint16_t v) {
    return __builtin_bswap16(v);
}

uint32_t net_swap32(uint32_t v) {
    return __builtin_bswap32(v);
}

int32_t net_inet_pton(int32_t af, const char* src, void* dst) {
    if (af != 2) {
        net_errno = kNetEafnosupport;
        return kNetErrorAfNotSupported;
    }
    return inet_pton(AF_INET, src, dst);
}

const char* net_inet_ntop(int32_t af, const void* src, char* dst, uint32_t size) {
    if (af != 2) {
        net_errno = kNetEafnosupport;
        return nullptr;
    }
    return inet_ntop(AF_INET, src, dst, size);
}

int32_t net_ctl_get_state(int32_t* state) {
    if (state == nullptr) {
        return kNetCtlErrorInvalidAddr;
    }
    *state = 0; // disconnected
    return 0;
}

int32_t net_ctl_get_info(int32_t, void*) {
    return kNetCtlErrorNotConnected;
}

int32_t net_ctl_register_callback(const void* /*func*/, void* /*arg*/, int32_t* cid) {
    if (cid == nullptr) {
        return kNetCtlErrorInvalidAddr;
    }
    *cid = static_cast<int32_t>(new_id());
    return 0;
}

// After the record's size field: STUN status, NAT type and the mapped address.
int32_t net_ctl_get_nat_info(uint32_t* info) {
    if (info == nullptr) {
        return kNetCtlErrorInvalidAddr;
    }
    info[1] = 0;
    info[2] = 3;
    info[3] = 0;
    return 0;
}

int32_t http_create_epoll(int32_t /*ctx*/, int32_t* handle) {
    if (handle == nullptr) {
        return kHttpErrorInvalidValue;
    }
    *handle = static_cast<int32_t>(new_id()) + 256;
    return 0;
}

int32_t http_wait_request(int32_t /*handle*/, void* /*events*/, int32_t /*max*/, int64_t timeout_us) {
    if (timeout_us > 0) {
        compat_sleep_ns(static_cast<uint64_t>(timeout_us) * 1000);
    }
    return 0;
}

// ---- NP ----

int32_t np_get_state(int32_t /*user*/, int32_t* state) {
    if (state == nullptr) {
        return kNpErrorInvalidArgument;
    }
    *state = 1; // signed out
    return 0;
}

void np_register_game_presence_callback(const void*, void*) {}

void np_store(NpCallback& cb, NpStateCallback func, void* arg) {
    std::lock_guard guard(np_cb_lock);
    cb.func = func;
    cb.arg = arg;
    cb.pending = func != nullptr;
}

int32_t np_register_state_callback_for_toolkit(NpStateCallback func, void* arg) {
    np_store(np_toolkit_cb, func, arg);
    return 0;
}

int32_t np_unregister_state_callback_for_toolkit() {
    np_store(np_toolkit_cb, nullptr, nullptr);
    return 0;
}

int32_t np_register_np_reachability_state_callback(NpStateCallback func, void* arg) {
    np_store(np_reach_cb, func, arg);
    return 0;
}

int32_t np_unregister_np_reachability_state_callback() {
    np_store(np_reach_cb, nullptr, nullptr);
    return 0;
}

// The callbacks may call back into this library: they run after the lock is released.
int32_t np_check_callback_for_lib() {
    NpCallback toolkit, reach;
    {
        std::lock_guard guard(np_cb_lock);
        if (np_toolkit_cb.pending) {
            toolkit = np_toolkit_cb;
            np_toolkit_cb.pending = false;
        }
        if (np_reach_cb.pending) {
            reach = np_reach_cb;
            np_reach_cb.pending = false;
        }
    }
    if (toolkit.pending) {
        std::printf("NP: toolkit told the user is signed out (offline)\n");
        toolkit.func(1, 1, toolkit.arg);
    }
    if (reach.pending) {
        reach.func(1, 0, reach.arg);
    }
    return 0;
}

// ---- Voice, audio input, mouse, disc map ----

int32_t voice_create_port(const void* /*param*/, uint32_t* port) {
    if (port == nullptr) {
        return kVoiceErrorArgument;
    }
    *port = new_id();
    return 0;
}

int32_t voice_get_port_info(uint32_t /*port*/, void* info) {
    if (info == nullptr) {
        return kVoiceErrorArgument;
    }
    std::memset(info, 0, 40);
    return 0;
}

int32_t voice_read_from_oport(uint32_t /*port*/, void* /*data*/, uint32_t* size) {
    if (size != nullptr) {
        *size = 0;
    }
    return 0;
}

int32_t mouse_read(int32_t /*handle*/, void* data, int32_t count) {
    if (data == nullptr || count < 1) {
        return kMouseErrorInvalidArg;
    }
    std::memset(data, 0, 40);
    return 1;
}

int32_t disc_map_no_bitmap() {
    return kDiscMapErrorNoBitmap;
}

// ---- PlayGo: every chunk installed ----

int32_t play_go_initialize(const void*) {
    int32_t chunks = 1;
    const int fd = runtime_file_open("/app0/sce_sys/playgo-chunk.dat", 0, 0);
    if (fd >= 0) {
        uint8_t head[12];
        if (runtime_file_read(fd, head, sizeof head) == sizeof head) {
            chunks = head[10] | (head[11] << 8);
        }
        runtime_file_close(fd);
    }
    {
        std::lock_guard guard(playgo_lock);
        playgo_chunks = chunks;
    }
    std::printf("Runtime: PlayGo initialized; %d chunks, all installed locally\n", chunks);
    return 0;
}

int32_t play_go_open(int32_t* handle, const void*) {
    if (handle == nullptr) {
        return kPlayGoErrorBadPointer;
    }
    std::lock_guard guard(playgo_lock);
    playgo_handle = 1;
    *handle = playgo_handle;
    return 0;
}

// The chunk count, or -1 when `handle` is not the open one.
int32_t playgo_chunks_for(int32_t handle) {
    std::lock_guard guard(playgo_lock);
    if (handle == 0 || handle != playgo_handle) {
        return -1;
    }
    return playgo_chunks < 0 ? 1 : playgo_chunks;
}

int32_t play_go_get_chunk_id(int32_t handle, uint16_t* ids, uint32_t count, uint32_t* out) {
    const int32_t chunks = playgo_chunks_for(handle);
    if (chunks < 0) {
        return kPlayGoErrorBadHandle;
    }
    if (out == nullptr) {
        return kPlayGoErrorBadPointer;
    }
    if (ids == nullptr) {
        *out = static_cast<uint32_t>(chunks);
        return 0;
    }
    if (count == 0) {
        return kPlayGoErrorBadSize;
    }
    const uint32_t n = count < static_cast<uint32_t>(chunks) ? count : static_cast<uint32_t>(chunks);
    for (uint32_t i = 0; i < n; ++i) {
        ids[i] = static_cast<uint16_t>(i);
    }
    *out = n;
    return 0;
}

int32_t play_go_get_locus(int32_t handle, const uint16_t* ids, uint32_t count, int8_t* loci) {
    const int32_t chunks = playgo_chunks_for(handle);
    if (chunks < 0) {
        return kPlayGoErrorBadHandle;
    }
    if (ids == nullptr || loci == nullptr) {
        return kPlayGoErrorBadPointer;
    }
    if (count == 0) {
        return kPlayGoErrorBadSize;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] >= chunks) {
            return kPlayGoErrorBadChunkId;
        }
        loci[i] = 3; // available locally
    }
    return 0;
}

int32_t play_go_set_install_speed(int32_t handle, int32_t /*speed*/) {
    return playgo_chunks_for(handle) < 0 ? kPlayGoErrorBadHandle : 0;
}

// clang-format off
const RuntimeExport kExports[] = {
    // answers 0, doing nothing
    {"sceSslTerm", runtime_nothing_held},
    {"sceHttpTerm", runtime_nothing_held},
    {"sceHttpDeleteTemplate", runtime_nothing_held},
    {"sceHttpSetNonblock", runtime_stub_ok},
    {"sceHttpSetConnectTimeOut", runtime_stub_ok},
    {"sceHttpsEnableOption", runtime_stub_ok},
    {"sceHttpsDisableOption", runtime_stub_ok},
    {"sceHttpAddRequestHeader", runtime_stub_ok},
    {"sceHttpSetRequestContentLength", runtime_stub_ok},
    {"sceHttpDeleteConnection", runtime_nothing_held},
    {"sceHttpDeleteRequest", runtime_nothing_held},
    {"sceHttpAbortWaitRequest", runtime_nothing_held},
    {"sceHttpDestroyEpoll", runtime_nothing_held},
    {"sceHttpSetEpoll", runtime_stub_ok},
    {"sceHttpUnsetEpoll", runtime_stub_ok},
    {"sceNpUnregisterStateCallback", runtime_nothing_held},
    {"sceNpUnregisterPlusEventCallback", runtime_nothing_held},
    {"sceNpCheckCallback", runtime_stub_ok},
    {"sceNpSetNpTitleId", runtime_stub_ok},
    {"sceNpNotifyPlusFeature", runtime_stub_ok},
    {"sceNpSetContentRestriction", runtime_stub_ok},
    {"sceNpDeleteRequest", runtime_nothing_held},
    {"sceNpAbortRequest", runtime_nothing_held},
    {"sceNpAuthDeleteRequest", runtime_nothing_held},
    {"sceNpLookupDeleteTitleCtx", runtime_nothing_held},
    {"sceNpLookupDeleteRequest", runtime_nothing_held},
    {"sceNpLookupAbortRequest", runtime_nothing_held},
    {"sceNpScoreDeleteNpTitleCtx", runtime_nothing_held},
    {"sceNpScoreDeleteRequest", runtime_nothing_held},
    {"sceNpScoreAbortRequest", runtime_nothing_held},
    {"sceNpWebApiTerminate", runtime_nothing_held},
    {"sceNpWebApiDeleteRequest", runtime_nothing_held},
    {"sceNpWebApiAbortRequest", runtime_nothing_held},
    {"sceNpWebApiDeleteContext", runtime_nothing_held},
    {"sceNpWebApiDeletePushEventFilter", runtime_nothing_held},
    {"sceNpWebApiUnregisterPushEventCallback", runtime_nothing_held},
    {"sceNpMatching2ContextStop", runtime_nothing_held},
    {"sceNpMatching2DestroyContext", runtime_nothing_held},
    {"sceNpMatching2RegisterContextCallback", runtime_stub_ok},
    {"sceNpMatching2RegisterLobbyEventCallback", runtime_stub_ok},
    {"sceNpMatching2RegisterRoomEventCallback", runtime_stub_ok},
    {"sceNpMatching2RegisterSignalingCallback", runtime_stub_ok},
    {"sceNpMatching2SetDefaultRequestOptParam", runtime_stub_ok},
    {"sceNpSignalingDeleteContext", runtime_nothing_held},
    {"sceNpSignalingDeactivateConnection", runtime_nothing_held},
    {"sceNpScoreSetPlayerCharacterId", runtime_stub_ok},
    {"sceNpScoreSetTimeout", runtime_stub_ok},
    {"sceNpScoreRecordScoreAsync", runtime_stub_ok},
    {"sceNpScoreRecordGameDataAsync", runtime_stub_ok},
    {"sceNpScoreGetRankingByRangeAsync", runtime_stub_ok},
    {"sceNpScoreGetRankingByNpIdAsync", runtime_stub_ok},
    {"sceNpScoreGetFriendsRankingAsync", runtime_stub_ok},
    {"sceNpScoreGetGameDataAsync", runtime_stub_ok},
    {"sceNpScoreGetBoardInfoAsync", runtime_stub_ok},
    {"sceNpTusDeleteNpTitleCtx", runtime_nothing_held},
    {"sceNpTusDeleteRequest", runtime_nothing_held},
    {"sceNpTusAbortRequest", runtime_nothing_held},
    {"sceNpTusSetTimeout", runtime_stub_ok},
    {"sceNpWebApiDeleteHandle", runtime_nothing_held},
    {"sceNpWebApiDeleteServicePushEventFilter", runtime_nothing_held},
    {"sceNpWebApiUnregisterServicePushEventCallback", runtime_nothing_held},
    {"sceNpWordFilterDeleteTitleCtx", runtime_nothing_held},
    {"sceNpWordFilterDeleteRequest", runtime_nothing_held},
    {"sceNpWordFilterAbortRequest", runtime_nothing_held},
    {"sceNpInGameMessageTerminate", runtime_nothing_held},
    {"sceNpInGameMessageDeleteHandle", runtime_nothing_held},
    {"sceHttpSetResolveTimeOut", runtime_stub_ok},
    {"sceHttpSetResolveRetry", runtime_stub_ok},
    {"sceHttpSetSendTimeOut", runtime_stub_ok},
    {"sceHttpSetRecvTimeOut", runtime_stub_ok},
    {"sceHttpSetAutoRedirect", runtime_stub_ok},
    {"sceHttpSetAuthEnabled", runtime_stub_ok},
    {"sceHttpsSetSslCallback", runtime_stub_ok},
    {"sceHttpAbortRequest", runtime_nothing_held},
    {"sceVoiceDeletePort", runtime_nothing_held},
    {"sceVoiceConnectIPortToOPort", runtime_stub_ok},
    {"sceVoiceDisconnectIPortFromOPort", runtime_nothing_held},
    {"sceVoiceStart", runtime_stub_ok},
    {"sceVoiceStop", runtime_nothing_held},
    {"sceNpMatching2Initialize", runtime_nothing_needed},
    {"sceNpMatching2Terminate", runtime_nothing_held},
    {"sceNpSignalingInitialize", runtime_nothing_needed},
    {"sceNpSignalingTerminate", runtime_nothing_held},
    {"sceMouseInit", runtime_nothing_needed},
    {"sceVoiceInit", runtime_nothing_needed},
    {"sceVoiceEnd", runtime_nothing_held},
    // np_signed_out
    {"sceNpGetOnlineId", np_signed_out},
    {"sceNpGetNpId", np_signed_out},
    {"sceNpCheckNpAvailability", np_signed_out},
    {"sceNpGetParentalControlInfo", np_signed_out},
    {"sceNpCheckPlus", np_signed_out},
    {"sceNpGetGamePresenceStatus", np_signed_out},
    {"sceNpAuthGetAuthorizationCode", np_signed_out},
    {"sceNpLookupNpId", np_signed_out},
    {"sceNpWebApiCreateContext", np_signed_out},
    {"sceNpWebApiCreateRequest", np_signed_out},
    {"sceNpWebApiSendRequest", np_signed_out},
    {"sceNpWebApiReadData", np_signed_out},
    {"sceNpWebApiGetHttpStatusCode", np_signed_out},
    {"sceNpWebApiGetHttpResponseHeaderValue", np_signed_out},
    {"sceNpWebApiGetHttpResponseHeaderValueLength", np_signed_out},
    {"sceNpWebApiCreatePushEventFilter", np_signed_out},
    {"sceNpWebApiRegisterPushEventCallback", np_signed_out},
    {"sceNpWebApiUtilityParseNpId", np_signed_out},
    {"sceNpMatching2ContextStart", np_signed_out},
    {"sceNpMatching2CreateJoinRoom", np_signed_out},
    {"sceNpMatching2JoinRoom", np_signed_out},
    {"sceNpMatching2LeaveRoom", np_signed_out},
    {"sceNpMatching2SearchRoom", np_signed_out},
    {"sceNpMatching2GetServerId", np_signed_out},
    {"sceNpMatching2GetWorldInfoList", np_signed_out},
    {"sceNpMatching2GetLobbyInfoList", np_signed_out},
    {"sceNpMatching2JoinLobby", np_signed_out},
    {"sceNpMatching2LeaveLobby", np_signed_out},
    {"sceNpMatching2GrantRoomOwner", np_signed_out},
    {"sceNpMatching2KickoutRoomMember", np_signed_out},
    {"sceNpMatching2SetRoomDataExternal", np_signed_out},
    {"sceNpMatching2SetRoomDataInternal", np_signed_out},
    {"sceNpMatching2SetRoomMemberDataInternal", np_signed_out},
    {"sceNpMatching2SignalingGetConnectionStatus", np_signed_out},
    {"sceNpMatching2SignalingGetPingInfo", np_signed_out},
    {"sceNpSignalingActivateConnection", np_signed_out},
    {"sceNpSignalingGetConnectionStatus", np_signed_out},
    {"sceNpScoreCensorComment", np_signed_out},
    {"sceNpScoreSanitizeComment", np_signed_out},
    {"sceNpScoreGetBoardInfo", np_signed_out},
    {"sceNpScoreGetGameData", np_signed_out},
    {"sceNpScoreGetRankingByNpIdPcId", np_signed_out},
    {"sceNpScoreGetRankingByRange", np_signed_out},
    {"sceNpScoreRecordGameData", np_signed_out},
    {"sceNpScoreRecordScore", np_signed_out},
    {"sceNpGetAccountId", np_signed_out},
    {"sceNpGetAccountCountry", np_signed_out},
    {"sceNpGetAccountLanguage", np_signed_out},
    {"sceNpGetUserIdByOnlineId", np_signed_out},
    {"sceNpScoreGetFriendsRanking", np_signed_out},
    {"sceNpScoreGetRankingByNpId", np_signed_out},
    {"sceNpTusSetData", np_signed_out},
    {"sceNpTusSetDataVUser", np_signed_out},
    {"sceNpTusGetData", np_signed_out},
    {"sceNpTusGetDataVUser", np_signed_out},
    {"sceNpTusSetMultiSlotVariable", np_signed_out},
    {"sceNpTusSetMultiSlotVariableVUser", np_signed_out},
    {"sceNpTusGetMultiSlotVariable", np_signed_out},
    {"sceNpTusGetMultiSlotVariableVUser", np_signed_out},
    {"sceNpTusAddAndGetVariable", np_signed_out},
    {"sceNpTusAddAndGetVariableVUser", np_signed_out},
    {"sceNpTusDeleteMultiSlotData", np_signed_out},
    {"sceNpTusDeleteMultiSlotDataVUser", np_signed_out},
    {"sceNpTssGetData", np_signed_out},
    {"sceNpWebApiSendRequest2", np_signed_out},
    {"sceNpWebApiCreateServicePushEventFilter", np_signed_out},
    {"sceNpWebApiRegisterServicePushEventCallback", np_signed_out},
    {"sceNpWordFilterCensorComment", np_signed_out},
    {"sceNpWordFilterSanitizeComment", np_signed_out},
    {"sceNpInGameMessagePrepare", np_signed_out},
    {"sceNpInGameMessageSendData", np_signed_out},
    {"sceNpBandwidthTestInitStart", np_signed_out},
    {"sceNpBandwidthTestGetStatus", np_signed_out},
    {"sceNpBandwidthTestShutdown", np_signed_out},
    {"sceNpMatching2CreateContext", np_signed_out},
    {"sceNpSignalingCreateContext", np_signed_out},
    // net_unreachable
    {"sceNetSocket", net_unreachable},
    {"sceNetConnect", net_unreachable},
    {"sceNetBind", net_unreachable},
    {"sceNetListen", net_unreachable},
    {"sceNetAccept", net_unreachable},
    {"sceNetSend", net_unreachable},
    {"sceNetSendto", net_unreachable},
    {"sceNetRecv", net_unreachable},
    {"sceNetRecvfrom", net_unreachable},
    {"sceNetSetsockopt", net_unreachable},
    {"sceNetGetsockopt", net_unreachable},
    {"sceNetGetsockname", net_unreachable},
    {"sceNetShutdown", net_unreachable},
    {"sceNetSocketClose", net_unreachable},
    {"sceNetSocketAbort", net_unreachable},
    {"sceNetEpollControl", net_unreachable},
    {"sceNetEpollWait", net_unreachable},
    {"sceNetEpollAbort", net_unreachable},
    {"sceNetResolverStartNtoa", net_unreachable},
    {"sceNetResolverStartAton", net_unreachable},
    // np_request
    {"sceNpCreateAsyncRequest", np_request},
    {"sceNpAuthCreateAsyncRequest", np_request},
    {"sceNpLookupCreateTitleCtx", np_request},
    {"sceNpScoreCreateRequest", np_request},
    {"sceNpCreateRequest", np_request},
    {"sceNpAuthCreateRequest", np_request},
    {"sceNpLookupCreateRequest", np_request},
    {"sceNpTusCreateRequest", np_request},
    {"sceNpWebApiCreateHandle", np_request},
    {"sceNpWordFilterCreateTitleCtx", np_request},
    {"sceNpInGameMessageCreateHandle", np_request},
    // np_request_ctx
    {"sceNpLookupCreateAsyncRequest", np_request_ctx},
    {"sceNpScoreCreateNpTitleCtx", np_request_ctx},
    {"sceNpTusCreateNpTitleCtx", np_request_ctx},
    {"sceNpTusCreateTitleCtx", np_request_ctx},
    {"sceNpWordFilterCreateRequest", np_request_ctx},
    {"sceNpWordFilterCreateAsyncRequest", np_request_ctx},
    // np_poll
    {"sceNpPollAsync", np_poll},
    {"sceNpAuthPollAsync", np_poll},
    {"sceNpLookupPollAsync", np_poll},
    {"sceNpWaitAsync", np_poll},
    {"sceNpScorePollAsync", np_poll},
    {"sceNpScoreWaitAsync", np_poll},
    {"sceNpTusPollAsync", np_poll},
    {"sceNpTusWaitAsync", np_poll},
    {"sceNpWordFilterPollAsync", np_poll},
    {"sceNpWordFilterWaitAsync", np_poll},
    // http_fail
    {"sceHttpSendRequest", http_fail},
    {"sceHttpGetStatusCode", http_fail},
    {"sceHttpGetResponseContentLength", http_fail},
    {"sceHttpReadData", http_fail},
    {"sceHttpGetAllResponseHeaders", http_fail},
    {"sceHttpParseResponseHeader", http_fail},
    // lib_init_id
    {"sceSslInit", lib_init_id},
    {"sceHttpInit", lib_init_id},
    {"sceNpWebApiInitialize", lib_init_id},
    {"sceNpInGameMessageInitialize", lib_init_id},
    // http_object
    {"sceHttpCreateTemplate", http_object},
    {"sceHttpCreateConnectionWithURL", http_object},
    {"sceHttpCreateRequestWithURL", http_object},
    // np_register
    {"sceNpRegisterStateCallback", np_register},
    {"sceNpRegisterPlusEventCallback", np_register},
    // np_compare
    {"sceNpCmpNpId", np_compare},
    {"sceNpCmpOnlineId", np_compare},
    // audio_in_open
    {"sceAudioInInput", audio_in_open},
    {"sceAudioInClose", audio_in_open},
    {"sceAudioInOpen", audio_in_open},
    // one row each
    {"sceUserServiceInitialize", user_service_initialize},
    {"sceUserServiceTerminate", runtime_nothing_held},
    {"sceUserServiceGetInitialUser", user_service_get_initial_user},
    {"sceUserServiceGetLoginUserIdList", user_service_get_login_user_id_list},
    {"sceUserServiceGetUserName", user_service_get_user_name},
    {"sceUserServiceGetEvent", user_service_get_event},
    {"sceSystemServiceParamGetInt", system_service_param_get_int},
    {"sceSystemServiceGetStatus", system_service_get_status},
    {"sceSystemServiceReceiveEvent", system_service_receive_event},
    {"sceSystemServiceHideSplashScreen", system_service_hide_splash_screen},
    {"sceSystemServiceLaunchWebBrowser", system_service_launch_web_browser_stub},
    {"sceNetInit", runtime_nothing_needed},
    {"sceNetTerm", runtime_nothing_held},
    {"sceNetErrnoLoc", net_errno_loc},
    {"sceNetPoolCreate", new_identifier},
    {"sceNetPoolDestroy", runtime_nothing_held},
    {"sceNetEpollCreate", new_identifier},
    {"sceNetEpollDestroy", runtime_nothing_held},
    {"sceNetResolverCreate", new_identifier},
    {"sceNetResolverDestroy", runtime_nothing_held},
    {"sceNetHtons", net_swap16},
    {"sceNetNtohs", net_swap16},
    {"sceNetHtonl", net_swap32},
    {"sceNetNtohl", net_swap32},
    {"sceNetInetPton", net_inet_pton},
    {"sceNetInetNtop", net_inet_ntop},
    {"sceNetCtlGetState", net_ctl_get_state},
    {"sceNetCtlGetInfo", net_ctl_get_info},
    {"sceNetCtlRegisterCallback", net_ctl_register_callback},
    {"sceNetCtlCheckCallback", runtime_stub_ok},
    {"sceNetCtlUnregisterCallback", runtime_nothing_held},
    {"sceNetCtlGetNatInfo", net_ctl_get_nat_info},
    {"sceHttpCreateEpoll", http_create_epoll},
    {"sceHttpWaitRequest", http_wait_request},
    {"sceNpGetState", np_get_state},
    {"sceNpRegisterGamePresenceCallback", np_register_game_presence_callback},
    {"sceNpRegisterStateCallbackForToolkit", np_register_state_callback_for_toolkit},
    {"sceNpUnregisterStateCallbackForToolkit", np_unregister_state_callback_for_toolkit},
    {"sceNpRegisterNpReachabilityStateCallback", np_register_np_reachability_state_callback},
    {"sceNpUnregisterNpReachabilityStateCallback", np_unregister_np_reachability_state_callback},
    {"sceNpCheckCallbackForLib", np_check_callback_for_lib},
    {"sceVoiceCreatePort", voice_create_port},
    {"sceVoiceGetPortInfo", voice_get_port_info},
    {"sceVoiceReadFromOPort", voice_read_from_oport},
    {"sceVoiceWriteToIPort", runtime_stub_ok},
    {"scePlayGoInitialize", play_go_initialize},
    {"scePlayGoOpen", play_go_open},
    {"scePlayGoGetChunkId", play_go_get_chunk_id},
    {"scePlayGoGetLocus", play_go_get_locus},
    {"scePlayGoSetInstallSpeed", play_go_set_install_speed},
    {"sceMouseOpen", new_identifier},
    {"sceMouseRead", mouse_read},
    {"sceMouseClose", runtime_nothing_held},
    {"sceDiscMapIsRequestOnHDD", disc_map_no_bitmap},
    {"sceDiscMap_8A828CAEE7EDD5E9", disc_map_no_bitmap},
};
// clang-format on

} // namespace

uint64_t runtime_services_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

void runtime_quit_on_open(const char* guest) {
    if (guest == nullptr || std::strstr(guest, "/menu/logo_") == nullptr) {
        return;
    }
    bool go = false;
    {
        std::lock_guard guard(quit_lock);
        if (!armed_and_young()) {
            return;
        }
        quit_armed = 0;
        if (runtime_savedata_mounted() > 0) {
            quit_waiting = true;
        } else {
            go = true;
        }
    }
    if (go) {
        quit();
    }
}

void runtime_quit_on_save_done() {
    {
        std::lock_guard guard(quit_lock);
        if (!quit_waiting || runtime_savedata_mounted() > 0) {
            return;
        }
        quit_waiting = false;
    }
    quit();
}

void runtime_services_reset_for_test(time_t (*clock)(), void (*quit)()) {
    services_next_id.store(1);
    {
        std::lock_guard guard(lock);
        login_event_delivered = false;
        unknown_params_logged.clear();
    }
    {
        std::lock_guard guard(quit_lock);
        quit_pending = false;
        quit_armed = 0;
        quit_waiting = false;
    }
    quit_clock.store(clock);
    quit_hook.store(quit);
    np_store(np_toolkit_cb, nullptr, nullptr);
    np_store(np_reach_cb, nullptr, nullptr);
    {
        std::lock_guard guard(playgo_lock);
        playgo_chunks = -1;
        playgo_handle = 0;
    }
    net_errno = 0;
}
