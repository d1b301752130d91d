// libSceNpAuth without an authorization server: its own table of 16 requests (ids from
// 0x10000001), each completed inside the call that uses it. Online (the flag fixed at
// registration) an authorization code or ID token is answered at once with the placeholder texts
// of the settings KQ_NP_AUTH_CODE and KQ_NP_ID_TOKEN; offline the request completes signed out.
// The placeholders are credentials as far as the game knows: they are never logged.
//
// Any game thread; one mutex serialises the table and is held across a whole check-and-complete.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpAuth {

using s32 = std::int32_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr s32 kNpAuthErrorInvalidArgument = static_cast<s32>(0x80550301);
inline constexpr s32 kNpAuthErrorInvalidSize = static_cast<s32>(0x80550302);
inline constexpr s32 kNpAuthErrorAborted = static_cast<s32>(0x80550304);
inline constexpr s32 kNpAuthErrorRequestMax = static_cast<s32>(0x80550305);
inline constexpr s32 kNpAuthErrorRequestNotFound = static_cast<s32>(0x80550306);
inline constexpr s32 kNpAuthErrorInvalidId = static_cast<s32>(0x80550307);
inline constexpr s32 kNpErrorSignedOut = static_cast<s32>(0x80550006);
inline constexpr s32 kNpErrorUserNotFound = static_cast<s32>(0x80550007);
inline constexpr s32 kNpAuthRequestLimit = 16;
inline constexpr s32 kNpAuthFirstRequestId = 0x10000001;
inline constexpr s32 kNpAuthIssuerId = 256;

/// The placeholders when their settings are unset.
inline constexpr const char* kDefaultAuthorizationCode = "QnAuth";
inline constexpr const char* kDefaultIdToken = "QnTok";

struct OrbisNpClientId;
struct OrbisNpClientSecret;

struct OrbisNpAuthCreateAsyncRequestParameter {
    u64 size;
    u64 cpu_affinity_mask;
    s32 thread_priority;
    std::uint8_t padding[4];
};
static_assert(sizeof(OrbisNpAuthCreateAsyncRequestParameter) == 24);

struct OrbisNpAuthGetAuthorizationCodeParameter {
    u64 size;
    const OrbisNpOnlineId* online_id;
    const OrbisNpClientId* client_id;
    const char* scope;
};
static_assert(sizeof(OrbisNpAuthGetAuthorizationCodeParameter) == 32);

struct OrbisNpAuthGetAuthorizationCodeParameterA {
    u64 size;
    s32 user_id;
    std::uint8_t padding[4];
    const OrbisNpClientId* client_id;
    const char* scope;
};
static_assert(sizeof(OrbisNpAuthGetAuthorizationCodeParameterA) == 32);

struct OrbisNpAuthGetIdTokenParameter {
    u64 size;
    const OrbisNpOnlineId* online_id;
    const OrbisNpClientId* client_id;
    const OrbisNpClientSecret* client_secret;
    const char* scope;
};
static_assert(sizeof(OrbisNpAuthGetIdTokenParameter) == 40);

struct OrbisNpAuthGetIdTokenParameterA {
    u64 size;
    s32 user_id;
    std::uint8_t padding[4];
    const OrbisNpClientId* client_id;
    const OrbisNpClientSecret* client_secret;
    const char* scope;
};
static_assert(sizeof(OrbisNpAuthGetIdTokenParameterA) == 40);

struct OrbisNpAuthorizationCode {
    char code[129];
    std::uint8_t padding[7];
};
static_assert(sizeof(OrbisNpAuthorizationCode) == 136);

struct OrbisNpIdToken {
    char token[4097];
    std::uint8_t padding[7];
};
static_assert(sizeof(OrbisNpIdToken) == 4104);

s32 sceNpAuthCreateRequest();
s32 sceNpAuthCreateAsyncRequest(const OrbisNpAuthCreateAsyncRequestParameter* param);
s32 sceNpAuthGetAuthorizationCode(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameter* param,
                                  OrbisNpAuthorizationCode* auth_code, s32* issuer_id);
s32 sceNpAuthGetAuthorizationCodeA(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                                   OrbisNpAuthorizationCode* auth_code, s32* issuer_id);
s32 sceNpAuthGetAuthorizationCodeV3(s32 req_id, const OrbisNpAuthGetAuthorizationCodeParameterA* param,
                                    OrbisNpAuthorizationCode* auth_code, s32* issuer_id);
s32 sceNpAuthGetIdToken(s32 req_id, const OrbisNpAuthGetIdTokenParameter* param, OrbisNpIdToken* token);
s32 sceNpAuthGetIdTokenA(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param, OrbisNpIdToken* token);
s32 sceNpAuthGetIdTokenV3(s32 req_id, const OrbisNpAuthGetIdTokenParameterA* param, OrbisNpIdToken* token);
/// Checks nothing and keeps nothing.
s32 sceNpAuthSetTimeout(s32 req_id, s32 resolve_retry, u32 resolve_timeout, u32 conn_timeout, u32 send_timeout,
                        u32 recv_timeout);
s32 sceNpAuthAbortRequest(s32 req_id);
/// Never blocks: a request is complete once a worker returned.
s32 sceNpAuthWaitAsync(s32 req_id, s32* result);
s32 sceNpAuthPollAsync(s32 req_id, s32* result);
s32 sceNpAuthDeleteRequest(s32 req_id);

/// The placeholder texts as the settings give them (cut to what the output holds).
std::string AuthorizationCodeText();
std::string IdTokenText();
/// The online flag (fixed by RegisterLib; tests set it directly).
void SetOnline(bool online);

/// libSceNpAuth (13 rows) then libSceNpAuthCompat (2), module "libSceNpAuth".
std::span<const GuestExports::ExportRow> NpAuthExports();
std::span<const GuestExports::ExportRow> NpAuthCompatExports();
/// Fixes the online flag from KqNetSettingsImpl::IsPeloNetEnabled, then registers the 15 rows.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpAuth
