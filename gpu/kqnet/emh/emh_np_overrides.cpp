// The session back end's NP identity, NP auth, lookup, score and local Web API answers, and the
// registration of the six NP libraries (the signaling exports of emh_np.cpp among them).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/libraries/np/np_types.h"
#include "emh/emh_internal.h"
#include "emh/emh_np.h"
#include "runtime_gpu_services.h"
#include "shim/core/guest_entry.h"
#include "shim/core/symbols_resolver.h"

namespace KqEmh {

namespace {

using Libraries::Np::OrbisNpId;
using Libraries::Np::OrbisNpOnlineId;

constexpr std::string_view kWebApiJsonType = "application/json; charset=utf-8";
constexpr std::string_view kFriendListBody = R"({"totalResults":0,"friendList":[]})";
constexpr std::string_view kBlockListBody = R"({"totalResults":0,"blockList":[]})";
constexpr std::string_view kEmptyBody = R"({"totalResults":0})";
constexpr std::size_t kAuthCodeSize = 128;
constexpr char kDefaultAuthCode[] = "KQEMH";
constexpr int kDefaultParentalAge = 25;
constexpr std::int32_t kAuthIssuer = 10;

std::atomic<std::uint32_t> g_np_req{1};
std::atomic<std::uint32_t> g_lookup_id{1};
std::atomic<std::uint32_t> g_score_id{1};
std::atomic<std::uint32_t> g_web_id{1};

struct WebApiReq {
    std::int32_t status = 200;
    std::string body;
    std::size_t read_off = 0;
};

std::mutex g_web_mu;
// Ordered by id, so the oldest request is the first.
std::map<std::int64_t, WebApiReq> g_web_reqs;
std::int64_t g_web_req = 1;
std::uint64_t g_web_dropped = 0;

std::int32_t Next(std::atomic<std::uint32_t>& counter) {
    return static_cast<std::int32_t>(counter.fetch_add(1));
}

struct NpSettings {
    std::string auth_code = kDefaultAuthCode;
    std::int8_t age = kDefaultParentalAge;
    bool restricted = false;
};

// Read once. A bad value keeps the default and says so, without repeating the value of the code.
const NpSettings& Settings() {
    static const NpSettings settings = [] {
        NpSettings s;
        if (const char* code = std::getenv("KQ_EMH_AUTH_CODE"); code != nullptr && code[0] != '\0') {
            if (std::strlen(code) < kAuthCodeSize) {
                s.auth_code = code;
            } else {
                Log("np: KQ_EMH_AUTH_CODE is longer than %zu characters; the default code is used",
                    kAuthCodeSize - 1);
            }
        }
        if (const char* age = std::getenv("KQ_EMH_PARENTAL_AGE"); age != nullptr && age[0] != '\0') {
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(age, &end, 10);
            if (errno == 0 && *end == '\0' && value >= 0 && value <= 127) {
                s.age = static_cast<std::int8_t>(value);
            } else {
                Log("np: KQ_EMH_PARENTAL_AGE \"%.32s\" is not an age from 0 to 127; %d is used", age,
                    kDefaultParentalAge);
            }
        }
        if (const char* restricted = std::getenv("KQ_EMH_PARENTAL_RESTRICTED"); restricted != nullptr) {
            s.restricted = std::string_view{restricted} == "1";
        }
        return s;
    }();
    return settings;
}

bool IsContentType(const char* name) {
    return std::strcmp(name, "Content-Type") == 0 || std::strcmp(name, "content-type") == 0;
}

// The quoted text starting after `open`, or nullopt without a closing quote.
bool QuotedValue(const char* open, std::string& out) {
    const char* close = std::strchr(open + 1, '"');
    if (close == nullptr) {
        return false;
    }
    out.assign(open + 1, close);
    return true;
}

} // namespace

std::int32_t np_stub_register_cb(void*, void*) {
    return 0;
}

std::int32_t np_stub_ok() {
    return 0;
}

std::int32_t np_nothing_held() {
    return 0;
}

std::int32_t np_request_nothing_held(std::int32_t) {
    return 0;
}

std::int32_t np_stub_check_availability(std::int32_t, void*, void*) {
    return 0;
}

std::int32_t np_get_state(std::int32_t, std::int32_t* state) {
    if (state == nullptr) {
        return kNpErrInval;
    }
    *state = SignedIn() ? 2 : 1;
    return 0;
}

std::int32_t np_online_id(std::int32_t, OrbisNpOnlineId* out) {
    if (out == nullptr) {
        return kNpErrInval;
    }
    std::memset(out, 0, sizeof(*out));
    const std::string id = OnlineId();
    std::memcpy(out->data, id.data(), std::min<std::size_t>(16, id.size()));
    return 0;
}

std::int32_t np_get_npid(std::int32_t, OrbisNpId* out) {
    if (out == nullptr) {
        return kNpErrInval;
    }
    FillNpId(out, OnlineId().c_str());
    return 0;
}

std::int32_t np_presence_status(std::int32_t, std::int32_t* status) {
    if (status != nullptr) {
        *status = 1;
    }
    return 0;
}

std::int32_t np_create_request(std::int32_t) {
    return Next(g_np_req);
}

std::int32_t np_poll_async(std::int32_t, std::int32_t* result) {
    if (result != nullptr) {
        *result = 0;
    }
    return 0;
}

std::int32_t np_parental(std::int32_t, const void*, std::int8_t* age, std::uint8_t* info) {
    const NpSettings& s = Settings();
    if (age != nullptr) {
        *age = s.age;
    }
    if (info != nullptr) {
        std::memset(info, s.restricted ? 1 : 0, 3);
    }
    return 0;
}

std::int32_t np_cmp_npid(const OrbisNpId* a, const OrbisNpId* b) {
    if (a == nullptr || b == nullptr) {
        return kNpErrInval;
    }
    return std::memcmp(a, b, sizeof(OrbisNpId));
}

std::int32_t np_cmp_online(const OrbisNpOnlineId* a, const OrbisNpOnlineId* b) {
    if (a == nullptr || b == nullptr) {
        return kNpErrInval;
    }
    const int r = std::memcmp(a->data, b->data, sizeof(a->data));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::int32_t npauth_get_code(std::int32_t, const void*, char* code, std::int32_t* issuer) {
    if (code != nullptr) {
        const std::string& text = Settings().auth_code;
        std::memset(code, 0, kAuthCodeSize);
        std::memcpy(code, text.data(), text.size());
    }
    if (issuer != nullptr) {
        *issuer = kAuthIssuer;
    }
    return 0;
}

std::int32_t lookup_title_ctx(const void*) {
    return Next(g_lookup_id);
}

std::int32_t lookup_async(std::int32_t, const void*) {
    return Next(g_lookup_id);
}

std::int32_t lookup_npid(std::int32_t, const OrbisNpOnlineId* online, OrbisNpId* out, const void*) {
    if (online == nullptr || out == nullptr) {
        return kNpErrInval;
    }
    char text[17] = {};
    std::memcpy(text, online->data, 16);
    FillNpId(out, text);
    return 0;
}

std::int32_t score_title_ctx(const void*, const void*) {
    return Next(g_score_id);
}

std::int32_t score_create_request(std::int32_t) {
    return Next(g_score_id);
}

std::int32_t score_stub_set_pc_id(std::int32_t, std::int32_t) {
    return 0;
}

std::int32_t score_offline() {
    return kNpScoreErrOffline;
}

std::int32_t score_stub_comment_ok(std::int32_t, const char*) {
    return 0;
}

std::int32_t webapi_init(std::int32_t, std::uint64_t) {
    return Next(g_web_id);
}

std::int32_t webapi_create_ctx(std::int32_t, const void*) {
    return Next(g_web_id);
}

std::int32_t webapi_stub_create_filter(std::int32_t, const void*, std::uint64_t) {
    return Next(g_web_id);
}

std::int32_t webapi_stub_reg_push(std::int32_t, std::int32_t, void*, void*) {
    return Next(g_web_id);
}

std::int32_t webapi_create_req(std::int32_t, const char*, const char* path, std::int32_t, const void*,
                               std::int64_t* req_id) {
    if (path == nullptr || req_id == nullptr) {
        return kWebApiErrInval;
    }
    const std::string_view p{path};
    const std::string_view body = p.find("friendList") != std::string_view::npos  ? kFriendListBody
                                  : p.find("blockList") != std::string_view::npos ? kBlockListBody
                                                                                  : kEmptyBody;
    std::int64_t id = 0;
    {
        std::lock_guard lock{g_web_mu};
        id = g_web_req++;
        // A game that never deletes its requests would otherwise grow the table without end.
        if (g_web_reqs.size() >= kWebApiRequestLimit) {
            g_web_reqs.erase(g_web_reqs.begin());
            if (g_web_dropped++ == 0) {
                Log("np: more than %zu Web API requests live; dropping the oldest", kWebApiRequestLimit);
            }
        }
        g_web_reqs[id] = WebApiReq{200, std::string{body}, 0};
    }
    // The game's outputs are written with g_web_mu released, here and below.
    *req_id = id;
    return 0;
}

std::int32_t webapi_delete_req(std::int64_t req_id) {
    std::lock_guard lock{g_web_mu};
    g_web_reqs.erase(req_id);
    return 0;
}

std::int32_t webapi_send(std::int64_t req_id, const void*, std::uint64_t) {
    std::lock_guard lock{g_web_mu};
    return g_web_reqs.count(req_id) != 0 ? 0 : kWebApiErrNoRequest;
}

std::int32_t webapi_status(std::int64_t req_id, std::int32_t* status) {
    if (status == nullptr) {
        return kWebApiErrInval;
    }
    std::int32_t found = 0;
    {
        std::lock_guard lock{g_web_mu};
        const auto it = g_web_reqs.find(req_id);
        if (it == g_web_reqs.end()) {
            return kWebApiErrNoRequest;
        }
        found = it->second.status;
    }
    *status = found;
    return 0;
}

std::int32_t webapi_read(std::int64_t req_id, void* buffer, std::uint64_t size) {
    std::string part;
    {
        std::lock_guard lock{g_web_mu};
        const auto it = g_web_reqs.find(req_id);
        if (it == g_web_reqs.end()) {
            return kWebApiErrNoRequest;
        }
        if (buffer == nullptr || size == 0) {
            return 0;
        }
        WebApiReq& r = it->second;
        const std::size_t n = std::min<std::uint64_t>(size, r.body.size() - r.read_off);
        part.assign(r.body, r.read_off, n);
        r.read_off += n;
    }
    if (runtime_guest_copy_out(reinterpret_cast<std::uint64_t>(buffer), part.data(), part.size(),
                               kGuestCopyHostMemory) == 0) {
        return kWebApiErrInval;
    }
    return static_cast<std::int32_t>(part.size());
}

std::int32_t webapi_hdr_len(std::int64_t req_id, const char* name, std::uint64_t* len) {
    if (name == nullptr || len == nullptr) {
        return kWebApiErrInval;
    }
    {
        std::lock_guard lock{g_web_mu};
        if (g_web_reqs.count(req_id) == 0) {
            return kWebApiErrNoRequest;
        }
    }
    if (!IsContentType(name)) {
        return kWebApiErrInval;
    }
    *len = kWebApiJsonType.size() + 1;
    return 0;
}

std::int32_t webapi_hdr_val(std::int64_t req_id, const char* name, char* buffer, std::uint64_t size) {
    if (name == nullptr || buffer == nullptr || size == 0) {
        return kWebApiErrInval;
    }
    {
        std::lock_guard lock{g_web_mu};
        if (g_web_reqs.count(req_id) == 0) {
            return kWebApiErrNoRequest;
        }
    }
    if (!IsContentType(name)) {
        return kWebApiErrInval;
    }
    const std::size_t n = std::min<std::uint64_t>(size - 1, kWebApiJsonType.size());
    std::memcpy(buffer, kWebApiJsonType.data(), n);
    buffer[n] = '\0';
    return 0;
}

std::int32_t webapi_parse_npid(const char* json, OrbisNpId* out) {
    if (json == nullptr || out == nullptr) {
        return kWebApiErrInval;
    }
    const char* p = json;
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ') {
        ++p;
    }
    std::string value;
    if (*p == '"' || *p == '{') {
        const char* open = p;
        if (*p == '{') {
            const char* key = std::strstr(p, "onlineId");
            if (key == nullptr) {
                key = std::strstr(p, "\"data\"");
            }
            const char* colon = key != nullptr ? std::strchr(key, ':') : nullptr;
            open = colon != nullptr ? std::strchr(colon, '"') : nullptr;
            if (open == nullptr) {
                return kWebApiErrInval;
            }
        }
        if (!QuotedValue(open, value) || value.empty() || value.size() > 16) {
            return kWebApiErrInval;
        }
    } else {
        value.assign(p, strnlen(p, 16));
    }
    FillNpId(out, value.c_str());
    return 0;
}

std::uint64_t WebApiRequestsDropped() {
    std::lock_guard lock{g_web_mu};
    return g_web_dropped;
}

// ---- Registration ----

namespace {

struct NpRow {
    const char* library;
    const char* name;
    const void* entry;
};

template <auto F>
const void* Entry() {
    return reinterpret_cast<const void*>(&Core::Loader::GuestEntry<F>::Call);
}

} // namespace

void RegisterNp(Core::Loader::SymbolsResolver* resolver) {
    constexpr const char* kManager = "libSceNpManager";
    constexpr const char* kCommon = "libSceNpCommon";
    constexpr const char* kAuth = "libSceNpAuth";
    constexpr const char* kScore = "libSceNpScore";
    constexpr const char* kWebApi = "libSceNpWebApi";
    const NpRow rows[] = {
        {kManager, "sceNpRegisterStateCallback", Entry<np_stub_register_cb>()},
        {kManager, "sceNpUnregisterStateCallback", Entry<np_nothing_held>()},
        {kManager, "sceNpRegisterGamePresenceCallback", Entry<np_stub_register_cb>()},
        {kManager, "sceNpCheckCallback", Entry<np_stub_ok>()},
        {kManager, "sceNpSetNpTitleId", Entry<np_stub_ok>()},
        {kManager, "sceNpSetContentRestriction", Entry<np_stub_ok>()},
        {kManager, "sceNpGetState", Entry<np_get_state>()},
        {kManager, "sceNpGetOnlineId", Entry<np_online_id>()},
        {kManager, "sceNpGetNpId", Entry<np_get_npid>()},
        {kManager, "sceNpGetGamePresenceStatus", Entry<np_presence_status>()},
        {kManager, "sceNpCreateAsyncRequest", Entry<np_create_request>()},
        {kManager, "sceNpDeleteRequest", Entry<np_request_nothing_held>()},
        {kManager, "sceNpAbortRequest", Entry<np_request_nothing_held>()},
        {kManager, "sceNpPollAsync", Entry<np_poll_async>()},
        {kManager, "sceNpCheckNpAvailability", Entry<np_stub_check_availability>()},
        {kManager, "sceNpGetParentalControlInfo", Entry<np_parental>()},
        {kCommon, "sceNpCmpNpId", Entry<np_cmp_npid>()},
        {kCommon, "sceNpCmpOnlineId", Entry<np_cmp_online>()},
        {kAuth, "sceNpAuthCreateAsyncRequest", Entry<np_create_request>()},
        {kAuth, "sceNpAuthDeleteRequest", Entry<np_request_nothing_held>()},
        {kAuth, "sceNpAuthPollAsync", Entry<np_poll_async>()},
        {kAuth, "sceNpAuthGetAuthorizationCode", Entry<npauth_get_code>()},
        {kManager, "sceNpLookupCreateTitleCtx", Entry<lookup_title_ctx>()},
        {kManager, "sceNpLookupDeleteTitleCtx", Entry<np_request_nothing_held>()},
        {kManager, "sceNpLookupCreateAsyncRequest", Entry<lookup_async>()},
        {kManager, "sceNpLookupDeleteRequest", Entry<np_request_nothing_held>()},
        {kManager, "sceNpLookupAbortRequest", Entry<np_request_nothing_held>()},
        {kManager, "sceNpLookupPollAsync", Entry<np_poll_async>()},
        {kManager, "sceNpLookupNpId", Entry<lookup_npid>()},
        {kScore, "sceNpScoreCreateNpTitleCtx", Entry<score_title_ctx>()},
        {kScore, "sceNpScoreDeleteNpTitleCtx", Entry<np_request_nothing_held>()},
        {kScore, "sceNpScoreCreateRequest", Entry<score_create_request>()},
        {kScore, "sceNpScoreDeleteRequest", Entry<np_request_nothing_held>()},
        {kScore, "sceNpScoreAbortRequest", Entry<np_request_nothing_held>()},
        {kScore, "sceNpScoreSetPlayerCharacterId", Entry<score_stub_set_pc_id>()},
        {kScore, "sceNpScoreGetRankingByNpIdPcId", Entry<score_offline>()},
        {kScore, "sceNpScoreGetRankingByRange", Entry<score_offline>()},
        {kScore, "sceNpScoreGetGameData", Entry<score_offline>()},
        {kScore, "sceNpScoreRecordScore", Entry<score_offline>()},
        {kScore, "sceNpScoreGetBoardInfo", Entry<score_offline>()},
        {kScore, "sceNpScoreRecordGameData", Entry<score_offline>()},
        {kScore, "sceNpScoreCensorComment", Entry<score_stub_comment_ok>()},
        {kScore, "sceNpScoreSanitizeComment", Entry<score_stub_comment_ok>()},
        {kWebApi, "sceNpWebApiInitialize", Entry<webapi_init>()},
        {kWebApi, "sceNpWebApiTerminate", Entry<np_request_nothing_held>()},
        {kWebApi, "sceNpWebApiCreateContext", Entry<webapi_create_ctx>()},
        {kWebApi, "sceNpWebApiDeleteContext", Entry<np_request_nothing_held>()},
        {kWebApi, "sceNpWebApiCreatePushEventFilter", Entry<webapi_stub_create_filter>()},
        {kWebApi, "sceNpWebApiDeletePushEventFilter", Entry<np_nothing_held>()},
        {kWebApi, "sceNpWebApiRegisterPushEventCallback", Entry<webapi_stub_reg_push>()},
        {kWebApi, "sceNpWebApiUnregisterPushEventCallback", Entry<np_nothing_held>()},
        {kWebApi, "sceNpWebApiCreateRequest", Entry<webapi_create_req>()},
        {kWebApi, "sceNpWebApiDeleteRequest", Entry<webapi_delete_req>()},
        {kWebApi, "sceNpWebApiAbortRequest", Entry<webapi_delete_req>()},
        {kWebApi, "sceNpWebApiSendRequest", Entry<webapi_send>()},
        {kWebApi, "sceNpWebApiGetHttpStatusCode", Entry<webapi_status>()},
        {kWebApi, "sceNpWebApiReadData", Entry<webapi_read>()},
        {kWebApi, "sceNpWebApiGetHttpResponseHeaderValueLength", Entry<webapi_hdr_len>()},
        {kWebApi, "sceNpWebApiGetHttpResponseHeaderValue", Entry<webapi_hdr_val>()},
        {kWebApi, "sceNpWebApiUtilityParseNpId", Entry<webapi_parse_npid>()},
    };
    const auto add = [&](const char* library, const char* name, const void* entry) {
        const auto nid = kq::ExportNid(name);
        resolver->AddSymbol(std::string_view{nid.data(), kq::kNidLength}, library, library,
                            Core::Loader::SymbolType::Function, reinterpret_cast<std::uint64_t>(entry));
    };
    for (const SignalingExport& e : SignalingExports()) {
        add("libSceNpSignaling", e.name, e.entry);
    }
    for (const NpRow& row : rows) {
        add(row.library, row.name, row.entry);
    }
}

} // namespace KqEmh
