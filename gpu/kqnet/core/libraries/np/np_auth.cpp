#include "core/libraries/np/np_auth.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/user_manager.h"
#include "kqnet_settings.h"

namespace Libraries::Np::NpAuth {

namespace {

enum class NpAuthRequestState : u32 { None = 0, Ready = 1, Aborted = 2, Complete = 3 };

struct NpAuthRequest {
    NpAuthRequestState state = NpAuthRequestState::None;
    bool async = false;
    s32 result = 0;
};

std::mutex g_auth_request_mutex;
std::vector<NpAuthRequest> g_auth_requests;
s32 g_active_auth_requests = 0;
std::atomic<bool> g_pelonet_enabled{false};

s32 CreateNpAuthRequest(bool async) {
    std::scoped_lock lock{g_auth_request_mutex};
    if (g_active_auth_requests == kNpAuthRequestLimit) {
        return kNpAuthErrorRequestMax;
    }
    std::size_t slot = 0;
    while (slot < g_auth_requests.size() && g_auth_requests[slot].state != NpAuthRequestState::None) {
        ++slot;
    }
    if (slot == g_auth_requests.size()) {
        g_auth_requests.push_back({});
    }
    g_auth_requests[slot] = {NpAuthRequestState::Ready, async, 0};
    ++g_active_auth_requests;
    LOG_DEBUG(Lib_NpAuth, "called, async = {}", async);
    return kNpAuthFirstRequestId + static_cast<s32>(slot);
}

/// The live slot of `req_id`, or null; g_auth_request_mutex held.
NpAuthRequest* LiveRequest(s32 req_id) {
    const std::int64_t index = static_cast<std::int64_t>(req_id) - kNpAuthFirstRequestId;
    if (g_active_auth_requests == 0 || index < 0 || index >= static_cast<std::int64_t>(g_auth_requests.size())) {
        return nullptr;
    }
    NpAuthRequest& request = g_auth_requests[static_cast<std::size_t>(index)];
    return request.state == NpAuthRequestState::None ? nullptr : &request;
}

std::string Setting(const char* name, const char* fallback, std::size_t capacity) {
    const char* value = std::getenv(name);
    std::string text = value != nullptr && value[0] != '\0' ? value : fallback;
    if (text.size() > capacity) {
        text.resize(capacity);
    }
    return text;
}

/// Writes `text`, a NUL and zeros to the end of the `size` bytes at `out`.
void WritePadded(char* out, std::size_t size, const std::string& text) {
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), text.size());
}

/// The shared steps of the two workers after their argument checks; `fill` writes the outputs.
template <typename Fill>
s32 Complete(const char* worker, s32 req_id, Fill fill) {
    std::scoped_lock lock{g_auth_request_mutex};
    NpAuthRequest* request = LiveRequest(req_id);
    if (request == nullptr) {
        return kNpAuthErrorRequestNotFound;
    }
    if (request->state == NpAuthRequestState::Aborted) {
        request->result = kNpAuthErrorAborted;
        return kNpAuthErrorAborted;
    }
    if (request->state == NpAuthRequestState::Complete) {
        request->result = kNpAuthErrorInvalidArgument;
        return kNpAuthErrorInvalidArgument;
    }
    request->state = NpAuthRequestState::Complete;
    if (!g_pelonet_enabled.load(std::memory_order_relaxed)) {
        request->result = kNpErrorSignedOut;
        return request->async ? 0 : kNpErrorSignedOut;
    }
    // Once per process: the answers are fixed texts, so a server that checks them refuses them.
    static std::atomic<bool> told{false};
    if (!told.exchange(true, std::memory_order_relaxed)) {
        LOG_INFO(Lib_NpAuth,
                 "{}: the authorization code and ID token are the fixed texts of KQ_NP_AUTH_CODE and KQ_NP_ID_TOKEN, "
                 "not issued by any server: a game server that verifies them refuses the login",
                 worker);
    }
    fill(request->async);
    request->result = 0;
    return 0;
}

} // namespace

std::string AuthorizationCodeText() {
    return Setting("KQ_NP_AUTH_CODE", kDefaultAuthorizationCode, sizeof(OrbisNpAuthorizationCode::code) - 1);
}

std::string IdTokenText() {
    return Setting("KQ_NP_ID_TOKEN", kDefaultIdToken, sizeof(OrbisNpIdToken::token) - 1);
}

void SetOnline(bool online) {
    g_pelonet_enabled.store(online, std::memory_order_relaxed);
}

s32 sceNpAuthCreateRequest() {
    return CreateNpAuthRequest(false);
}

s32 sceNpAuthCreateAsyncRequest(const OrbisNpAuthCreateAsyncRequestParameter* param) {
    if (param == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthCreateAsyncRequestParameter)) {
        return kNpAuthErrorInvalidSize;
    }
    return CreateNpAuthRequest(true);
}

namespace {

s32 GetAuthorizationCode(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                         OrbisNpAuthorizationCode* auth_code, s32* issuer_id) {
    if (param == nullptr || auth_code == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthGetAuthorizationCodeParameterA)) {
        return kNpAuthErrorInvalidSize;
    }
    if (param->user_id == -1 || param->client_id == nullptr || param->scope == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    return Complete("GetAuthorizationCode", req_id, [&](bool async) {
        const std::string code = AuthorizationCodeText();
        WritePadded(auth_code->code, sizeof(*auth_code), code);
        if (issuer_id != nullptr) {
            *issuer_id = kNpAuthIssuerId;
        }
        // The code stands for a credential: only its length is logged.
        LOG_INFO(Lib_NpAuth, "req_id = {:#x}, async = {}, scope = '{}', code length = {}, issuer_id = {:#x}", req_id,
                 async, GuestExports::Show(param->scope), code.size(), kNpAuthIssuerId);
    });
}

s32 GetIdToken(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param, OrbisNpIdToken* token) {
    if (param == nullptr || token == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthGetIdTokenParameterA)) {
        return kNpAuthErrorInvalidSize;
    }
    if (param->user_id == -1 || param->client_id == nullptr || param->client_secret == nullptr ||
        param->scope == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    return Complete("GetIdToken", req_id, [&](bool) { WritePadded(token->token, sizeof(*token), IdTokenText()); });
}

} // namespace

s32 sceNpAuthGetAuthorizationCode(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameter* param,
                                  OrbisNpAuthorizationCode* auth_code, s32* issuer_id) {
    if (param == nullptr || auth_code == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthGetAuthorizationCodeParameter)) {
        return kNpAuthErrorInvalidSize;
    }
    if (param->online_id == nullptr || param->client_id == nullptr || param->scope == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    if (!g_pelonet_enabled.load(std::memory_order_relaxed)) {
        return kNpErrorUserNotFound;
    }
    const OrbisNpAuthGetAuthorizationCodeParameterA by_user{
        sizeof(OrbisNpAuthGetAuthorizationCodeParameterA), UserManager::RuntimeUserId, {}, param->client_id,
        param->scope};
    return GetAuthorizationCode(req_id, &by_user, auth_code, issuer_id);
}

s32 sceNpAuthGetAuthorizationCodeA(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                                   OrbisNpAuthorizationCode* auth_code, s32* issuer_id) {
    return GetAuthorizationCode(req_id, param, auth_code, issuer_id);
}

s32 sceNpAuthGetAuthorizationCodeV3(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                                    OrbisNpAuthorizationCode* auth_code, s32* issuer_id) {
    return GetAuthorizationCode(req_id, param, auth_code, issuer_id);
}

s32 sceNpAuthGetIdToken(s32 req_id, const OrbisNpAuthGetIdTokenParameter* param, OrbisNpIdToken* token) {
    if (param == nullptr || token == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    if (param->size != sizeof(OrbisNpAuthGetIdTokenParameter)) {
        return kNpAuthErrorInvalidSize;
    }
    if (param->online_id == nullptr || param->client_id == nullptr || param->client_secret == nullptr ||
        param->scope == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    if (!g_pelonet_enabled.load(std::memory_order_relaxed)) {
        return kNpErrorUserNotFound;
    }
    const OrbisNpAuthGetIdTokenParameterA by_user{sizeof(OrbisNpAuthGetIdTokenParameterA),
                                                  UserManager::RuntimeUserId,
                                                  {},
                                                  param->client_id,
                                                  param->client_secret,
                                                  param->scope};
    return GetIdToken(req_id, &by_user, token);
}

s32 sceNpAuthGetIdTokenA(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param, OrbisNpIdToken* token) {
    return GetIdToken(req_id, param, token);
}

s32 sceNpAuthGetIdTokenV3(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param, OrbisNpIdToken* token) {
    return GetIdToken(req_id, param, token);
}

s32 sceNpAuthSetTimeout(s32, s32, u32, u32, u32, u32) {
    LOG_ERROR(Lib_NpAuth, "(STUBBED) called");
    return 0;
}

s32 sceNpAuthAbortRequest(s32 req_id) {
    LOG_DEBUG(Lib_NpAuth, "called req_id = {:#x}", req_id);
    std::scoped_lock lock{g_auth_request_mutex};
    NpAuthRequest* request = LiveRequest(req_id);
    if (request == nullptr) {
        return kNpAuthErrorRequestNotFound;
    }
    if (request->state != NpAuthRequestState::Complete) {
        request->state = NpAuthRequestState::Aborted;
    }
    return 0;
}

s32 sceNpAuthWaitAsync(s32 req_id, s32* result) {
    if (result == nullptr) {
        return kNpAuthErrorInvalidArgument;
    }
    std::scoped_lock lock{g_auth_request_mutex};
    const NpAuthRequest* request = LiveRequest(req_id);
    if (request == nullptr) {
        return kNpAuthErrorRequestNotFound;
    }
    if (request->state == NpAuthRequestState::Ready || !request->async) {
        return kNpAuthErrorInvalidId;
    }
    *result = request->result;
    LOG_WARNING(Lib_NpAuth, "called req_id = {:#x}, returning result = {:#x}", req_id,
                static_cast<u32>(request->result));
    return 0;
}

s32 sceNpAuthPollAsync(s32 req_id, s32* result) {
    return sceNpAuthWaitAsync(req_id, result);
}

s32 sceNpAuthDeleteRequest(s32 req_id) {
    LOG_DEBUG(Lib_NpAuth, "called req_id = {:#x}", req_id);
    std::scoped_lock lock{g_auth_request_mutex};
    NpAuthRequest* request = LiveRequest(req_id);
    if (request == nullptr) {
        return kNpAuthErrorRequestNotFound;
    }
    --g_active_auth_requests;
    *request = {};
    return 0;
}

namespace {
using GuestExports::ExportRow;
using GuestExports::Row;
#define NP_AUTH_ROW(name) Row<&name, #name>(),
constexpr std::string_view kModule = "libSceNpAuth";
} // namespace

std::span<const ExportRow> NpAuthExports() {
    static const ExportRow rows[] = {
        NP_AUTH_ROW(sceNpAuthCreateRequest) NP_AUTH_ROW(sceNpAuthCreateAsyncRequest)
        NP_AUTH_ROW(sceNpAuthGetAuthorizationCode) NP_AUTH_ROW(sceNpAuthGetAuthorizationCodeA)
        NP_AUTH_ROW(sceNpAuthGetAuthorizationCodeV3) NP_AUTH_ROW(sceNpAuthGetIdToken)
        NP_AUTH_ROW(sceNpAuthGetIdTokenA) NP_AUTH_ROW(sceNpAuthGetIdTokenV3) NP_AUTH_ROW(sceNpAuthSetTimeout)
        NP_AUTH_ROW(sceNpAuthAbortRequest) NP_AUTH_ROW(sceNpAuthWaitAsync) NP_AUTH_ROW(sceNpAuthPollAsync)
        NP_AUTH_ROW(sceNpAuthDeleteRequest)};
    static_assert(std::size(rows) == 13);
    return rows;
}

std::span<const ExportRow> NpAuthCompatExports() {
    static const ExportRow rows[] = {NP_AUTH_ROW(sceNpAuthGetAuthorizationCode) NP_AUTH_ROW(sceNpAuthGetIdToken)};
    return rows;
}

#undef NP_AUTH_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    SetOnline(KqNetSettingsImpl::GetInstance().IsPeloNetEnabled());
    GuestExports::RegisterRows(sym, NpAuthExports(), "libSceNpAuth", kModule);
    GuestExports::RegisterRows(sym, NpAuthCompatExports(), "libSceNpAuthCompat", kModule);
}

} // namespace Libraries::Np::NpAuth
