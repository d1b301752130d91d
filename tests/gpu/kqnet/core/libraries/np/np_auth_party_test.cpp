// libSceNpAuth's request table and placeholder answers, and libSceNpParty's never-in-a-party
// answers, through their registered rows where the game's path matters.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_auth.h"
#include "core/libraries/np/np_party.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace np_auth_party_test {

using namespace Libraries::Np::NpAuth;
namespace Party = Libraries::Np::NpParty;

// Short strings serve as non-null pointers of the required types; they do not fill the records
// they are cast to.
const auto* kClient = reinterpret_cast<const OrbisNpClientId*>("client");
const auto* kSecret = reinterpret_cast<const OrbisNpClientSecret*>("secret");

// Fills the table, frees one slot in the middle and expects the next create to return that same
// id. The ids vector is then valid again as it stands, so the loop can delete all sixteen.
TEST(NpAuth, SixteenRequestsThenTheLimitAndADeletedIdIsReused) {
    std::vector<s32> ids;
    for (s32 i = 0; i < 16; ++i) {
        ids.push_back(sceNpAuthCreateRequest());
        // An assert, because the later steps rely on this exact numbering.
        ASSERT_EQ(ids.back(), kNpAuthFirstRequestId + i);
    }
    EXPECT_EQ(sceNpAuthCreateRequest(), kNpAuthErrorRequestMax);
    EXPECT_EQ(sceNpAuthDeleteRequest(0x10000003), 0);
    EXPECT_EQ(sceNpAuthCreateRequest(), 0x10000003);
    for (const s32 id : ids) {
        EXPECT_EQ(sceNpAuthDeleteRequest(id), 0);
    }
    // The loop above has already deleted this id, so a second delete must report it as missing.
    EXPECT_EQ(sceNpAuthDeleteRequest(ids[0]), kNpAuthErrorRequestNotFound);
    // The first member is the size: 16 is refused here, while the offline test creates its async
    // requests with 24.
    const OrbisNpAuthCreateAsyncRequestParameter bad{16, 0, 0, {}};
    EXPECT_EQ(sceNpAuthCreateAsyncRequest(&bad), kNpAuthErrorInvalidSize);
    EXPECT_EQ(sceNpAuthCreateAsyncRequest(nullptr), kNpAuthErrorInvalidArgument);
    // No request with this id was created, yet the answer is still 0.
    EXPECT_EQ(sceNpAuthSetTimeout(0x7777, -1, 1, 1, 1, 1), 0);
}

// Surrounds the output with 16 bytes on each side. They are filled with 0xAB before the call, so a
// write that runs outside the record changes a guard byte and is noticed.
struct GuardedCode {
    std::uint8_t before[16];
    OrbisNpAuthorizationCode code;
    std::uint8_t after[16];
};
struct GuardedToken {
    std::uint8_t before[16];
    OrbisNpIdToken token;
    std::uint8_t after[16];
};

TEST(NpAuth, OnlineBothAnswersArePaddedPlaceholdersWithinTheirRecords) {
    ::unsetenv("KQ_NP_AUTH_CODE");
    ::setenv("KQ_NP_ID_TOKEN", "token-from-settings", 1);
    SetOnline(true);
    const s32 req = sceNpAuthCreateRequest();
    GuardedCode code;
    // Fills the record as well as the guards, so a byte the call leaves unwritten shows as 0xAB
    // and not as a zero that happened to be there.
    std::memset(&code, 0xAB, sizeof(code));
    s32 issuer = 0;
    const OrbisNpAuthGetAuthorizationCodeParameterA param{32, 1, {}, kClient, "openid"};
    ASSERT_EQ(sceNpAuthGetAuthorizationCodeA(req, &param, &code.code, &issuer), 0);
    EXPECT_EQ(issuer, kNpAuthIssuerId);
    EXPECT_STREQ(code.code.code, kDefaultAuthorizationCode);
    const std::size_t code_length = std::strlen(kDefaultAuthorizationCode);
    // Starts at the terminator and runs to the end of the record. The string comparison stops at
    // the first zero byte, so it would miss leftover bytes after it.
    for (std::size_t i = code_length; i < sizeof(code.code); ++i) {
        ASSERT_EQ(reinterpret_cast<const std::uint8_t*>(&code.code)[i], 0) << i;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(code.before[i], 0xAB);
        EXPECT_EQ(code.after[i], 0xAB);
    }
    // A request gives one answer only. The null issuer is not the cause of this error, since the
    // online-id call further down passes null too and succeeds.
    EXPECT_EQ(sceNpAuthGetAuthorizationCodeA(req, &param, &code.code, nullptr), kNpAuthErrorInvalidArgument)
        << "a second use of one request";
    EXPECT_EQ(sceNpAuthDeleteRequest(req), 0);

    const s32 token_req = sceNpAuthCreateRequest();
    auto token = std::make_unique<GuardedToken>();
    std::memset(token.get(), 0xAB, sizeof(*token));
    const OrbisNpAuthGetIdTokenParameterA token_param{40, 1, {}, kClient, kSecret, "openid"};
    ASSERT_EQ(sceNpAuthGetIdTokenV3(token_req, &token_param, &token->token), 0);
    // The token text comes from the KQ_NP_ID_TOKEN variable set at the top, whereas the code fell
    // back to its default because its variable was unset.
    EXPECT_STREQ(token->token.token, "token-from-settings");
    for (std::size_t i = std::strlen("token-from-settings"); i < sizeof(token->token); ++i) {
        ASSERT_EQ(reinterpret_cast<const std::uint8_t*>(&token->token)[i], 0) << i;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(token->before[i], 0xAB);
        EXPECT_EQ(token->after[i], 0xAB);
    }
    EXPECT_EQ(sceNpAuthDeleteRequest(token_req), 0);

    // The online-id form answers for the local user; null issuer accepted.
    const s32 by_id = sceNpAuthCreateRequest();
    const Libraries::Np::OrbisNpOnlineId online{};
    const OrbisNpAuthGetAuthorizationCodeParameter by_online{32, &online, kClient, "openid"};
    EXPECT_EQ(sceNpAuthGetAuthorizationCode(by_id, &by_online, &code.code, nullptr), 0);
    EXPECT_EQ(sceNpAuthDeleteRequest(by_id), 0);
    ::unsetenv("KQ_NP_ID_TOKEN");
}

// The fixed answers are an informational note, not an error-level stub line on every call.
TEST(NpAuth, FixedAnswersLogNoErrorPerCall) {
    SetOnline(true);
    const OrbisNpAuthGetAuthorizationCodeParameterA param{32, 1, {}, kClient, "openid"};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        // Each pass needs a new request, because a used one is refused.
        const s32 req = sceNpAuthCreateRequest();
        OrbisNpAuthorizationCode code{};
        EXPECT_EQ(sceNpAuthGetAuthorizationCodeA(req, &param, &code, nullptr), 0);
        EXPECT_EQ(sceNpAuthDeleteRequest(req), 0);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("(STUBBED)"), std::string::npos) << log;
    EXPECT_EQ(log.find("<Error>"), std::string::npos) << log;
    // Restores the offline state, so that it does not carry over into later tests.
    SetOnline(false);
}

TEST(NpAuth, ArgumentChecksAndTheOfflineForms) {
    SetOnline(false);
    OrbisNpAuthorizationCode code;
    std::memset(&code, 0xAB, sizeof(code));
    // An arbitrary starting value that lets the test see that no failing call wrote an issuer.
    s32 issuer = 7;
    const s32 sync = sceNpAuthCreateRequest();
    const OrbisNpAuthCreateAsyncRequestParameter async_param{24, 0, 0, {}};
    const s32 async = sceNpAuthCreateAsyncRequest(&async_param);
    const OrbisNpAuthGetAuthorizationCodeParameterA param{32, 1, {}, kClient, "openid"};
    const OrbisNpAuthGetAuthorizationCodeParameterA size24{24, 1, {}, kClient, "openid"};
    const OrbisNpAuthGetAuthorizationCodeParameterA no_user{32, -1, {}, kClient, "openid"};
    const OrbisNpAuthGetAuthorizationCodeParameterA no_scope{32, 1, {}, kClient, nullptr};
    const Libraries::Np::OrbisNpOnlineId online{};
    const OrbisNpAuthGetAuthorizationCodeParameter by_online{32, &online, kClient, "openid"};
    // Pairs an expected code with the result of a call that has already been made; the text names
    // the row when they differ.
    struct Case {
        const char* what;
        s32 code;
        s32 got;
    };
    s32 result = 0;
    // The calls run while the table is initialised, from top to bottom, and the order matters. The
    // four argument errors leave the sync request unused, so it can still reach the signed-out
    // answer further down, and it is waited on both before and after that use.
    const Case cases[] = {
        {"size 24", kNpAuthErrorInvalidSize, sceNpAuthGetAuthorizationCodeA(sync, &size24, &code, &issuer)},
        {"user -1", kNpAuthErrorInvalidArgument, sceNpAuthGetAuthorizationCodeA(sync, &no_user, &code, &issuer)},
        {"no scope", kNpAuthErrorInvalidArgument, sceNpAuthGetAuthorizationCodeA(sync, &no_scope, &code, &issuer)},
        {"no output", kNpAuthErrorInvalidArgument, sceNpAuthGetAuthorizationCodeA(sync, &param, nullptr, &issuer)},
        {"online-id form offline", kNpErrorUserNotFound,
         sceNpAuthGetAuthorizationCode(sync, &by_online, &code, &issuer)},
        {"wait on the untouched sync request", kNpAuthErrorInvalidId, sceNpAuthWaitAsync(sync, &result)},
        {"sync offline", kNpErrorSignedOut, sceNpAuthGetAuthorizationCodeA(sync, &param, &code, &issuer)},
        {"async offline", 0, sceNpAuthGetAuthorizationCodeV3(async, &param, &code, &issuer)},
        {"wait id 0", kNpAuthErrorRequestNotFound, sceNpAuthWaitAsync(0, &result)},
        {"wait on a sync request", kNpAuthErrorInvalidId, sceNpAuthWaitAsync(sync, &result)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.code) << c.what;
    }
    EXPECT_EQ(issuer, 7) << "offline nothing is written";
    // The cast is needed because plain char may be signed: 0xAB would then read as -85 and not
    // equal 171.
    EXPECT_EQ(static_cast<std::uint8_t>(code.code[0]), 0xAB);
    // The async call returned 0 although the user is offline; its real outcome arrives here. The
    // poll's own return value only says that it finished, and the signed-out error is in result.
    ASSERT_EQ(sceNpAuthPollAsync(async, &result), 0);
    EXPECT_EQ(result, kNpErrorSignedOut);
    // Aborted before its first use, so the later call returns the abort error directly and the
    // wait reports the same code as the result.
    const s32 aborted = sceNpAuthCreateAsyncRequest(&async_param);
    EXPECT_EQ(sceNpAuthAbortRequest(aborted), 0);
    EXPECT_EQ(sceNpAuthGetAuthorizationCodeA(aborted, &param, &code, &issuer), kNpAuthErrorAborted);
    ASSERT_EQ(sceNpAuthWaitAsync(aborted, &result), 0);
    EXPECT_EQ(result, kNpAuthErrorAborted);
    const OrbisNpIdToken* no_token = nullptr;
    // The secret is null as well as the output, so this row does not show which of the two is
    // refused first.
    const OrbisNpAuthGetIdTokenParameterA token_param{40, 1, {}, kClient, nullptr, "openid"};
    EXPECT_EQ(sceNpAuthGetIdTokenA(sync, &token_param, const_cast<OrbisNpIdToken*>(no_token)),
              kNpAuthErrorInvalidArgument);
    for (const s32 id : {sync, async, aborted}) {
        EXPECT_EQ(sceNpAuthDeleteRequest(id), 0);
    }
}

TEST(NpParty, NeverInAPartyAndTheCheckLogsOnce) {
    // Starts as a different state, so the NotInParty check below proves that the call wrote its
    // output.
    Party::OrbisNpPartyState state = Party::OrbisNpPartyState::InPrivateParty;
    EXPECT_EQ(Party::sceNpPartyJoin(), 0);
    EXPECT_EQ(Party::sceNpPartyCreate(), 0);
    EXPECT_EQ(Party::sceNpPartyGetState(&state), 0);
    EXPECT_EQ(state, Party::OrbisNpPartyState::NotInParty);
    // A null output is accepted and still answers 0.
    EXPECT_EQ(Party::sceNpPartyGetState(nullptr), 0);
    // The four functions share one signature, which is what lets a single pointer type loop over
    // them.
    for (auto* member : {&Party::sceNpPartyGetMemberInfo, &Party::sceNpPartyGetMemberInfoA,
                         &Party::sceNpPartyGetMembers, &Party::sceNpPartyGetMembersA}) {
        EXPECT_EQ(member(), Party::kNpPartyErrorNotInParty);
    }
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Party::sceNpPartyCheckCallback(), 0);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    int lines = 0;
    // Counts occurrences of the function's name, moving on one character after each hit. A
    // thousand calls must leave exactly one.
    for (std::size_t at = log.find("sceNpPartyCheckCallback"); at != std::string::npos;
         at = log.find("sceNpPartyCheckCallback", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1) << log;
}

TEST(NpAuthPartyExports, RowCountsAndCompatRowsReachTheSameAdapters) {
    Core::Loader::SymbolsResolver sym;
    // Remembers the table size before each registration, so that Rows returns only what that
    // library has added.
    u32 first = sym.Size();
    Libraries::Np::NpAuth::RegisterLib(&sym);
    const auto auth = sym.Rows(first);
    first = sym.Size();
    Party::RegisterLib(&sym);
    const auto party = sym.Rows(first);
    ASSERT_EQ(auth.size(), 15u);
    ASSERT_EQ(party.size(), 32u);
    // Looks a row up by library and by the id derived from the export's name, and gives 0 when
    // there is none. That is why each comparison below is preceded by a check against 0: two
    // missing rows would otherwise count as equal.
    const auto address = [](const std::vector<Core::Loader::SymbolRecord>& rows, const std::string& library,
                            const char* name) {
        for (const auto& row : rows) {
            if (row.library == library && row.nid == std::string(kq::ExportNid(name).data())) {
                return row.address;
            }
        }
        return u64{0};
    };
    EXPECT_NE(address(auth, "libSceNpAuthCompat", "sceNpAuthGetIdToken"), 0u);
    EXPECT_EQ(address(auth, "libSceNpAuthCompat", "sceNpAuthGetIdToken"),
              address(auth, "libSceNpAuth", "sceNpAuthGetIdToken"));
    EXPECT_NE(address(party, "libSceNpPartyCompat", "sceNpPartyGetMembers"), 0u);
    EXPECT_EQ(address(party, "libSceNpPartyCompat", "sceNpPartyGetMembers"),
              address(party, "libSceNpParty", "sceNpPartyGetMembers"));
    // Rows of the Compat library are included, so they too must name the main library as their
    // module.
    for (const auto& row : auth) {
        EXPECT_EQ(row.module, "libSceNpAuth");
    }
    for (const auto& row : party) {
        EXPECT_EQ(row.module, "libSceNpParty");
    }
}

} // namespace np_auth_party_test
