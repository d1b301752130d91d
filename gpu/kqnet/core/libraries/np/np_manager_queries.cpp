// The libSceNpManager account and identity queries: answered from the session handler and the
// local user record, without a request id.
#include <cctype>
#include <cstring>

#include "core/libraries/np/np_manager.h"
#include "core/user_manager.h"

namespace Libraries::Np::NpManager {

namespace {

// Both are compared with CompiledSdkVersion() as plain integers. At or above the first, the
// reachability query refuses user id -1; at or above the second, the state and sign-up queries
// refuse it too.
constexpr u32 kSdk400 = 0x04000000;
constexpr u32 kSdk900 = 0x09000000;

// The result is null for an id without a local record, so callers test it before they read a
// field.
const User* LocalUser(s32 user_id) {
    return UserSettingsImpl::GetInstance().manager.GetUserByID(user_id);
}

NpHandler& Handler() {
    return NpHandler::GetInstance();
}

// Both halves must hold. The handler is not asked while IsOnline() is false, so a session it still
// remembers does not count as signed in.
bool SignedIn(s32 user_id) {
    return IsOnline() && Handler().IsPsnSignedIn(user_id);
}

/// The code for user id -1 where the SDK decides: not found before SDK 9.00, else invalid.
s32 InvalidUserCode() {
    return CompiledSdkVersion() < kSdk900 ? kNpErrorUserNotFound : kNpErrorInvalidArgument;
}

// The caller guarantees that `at` lies inside the text. The plain range test does not depend on
// the locale and is well defined for negative char values.
bool DigitAt(const std::string& text, std::size_t at) {
    return text[at] >= '0' && text[at] <= '9';
}

// Reads `count` digits from `at`, most significant first; the caller has already checked that they
// are digits. For "2001-02-31" with at 5 and count 2, the value goes 0, then 0 * 10 + 2 = 2.
int Number(const std::string& text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = value * 10 + (text[at + i] - '0');
    }
    return value;
}

// Centuries are leap years only when 400 divides them: 2000 and 2024 are, 1900 is not.
bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, because it indexes the table as month - 1. ParseDateOfBirth tests the
// month earlier in the same condition, so a bad month never gets here.
int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

/// Steps 1 to 4 of the profile queries; 0 when the output may be filled.
s32 ProfileChecks(s32 user_id) {
    // The local record is looked up before the session, so an unknown user id is reported as not
    // found even while offline.
    if (LocalUser(user_id) == nullptr) {
        return kNpErrorUserNotFound;
    }
    return SignedIn(user_id) ? 0 : kNpErrorSignedOut;
}

// Writes user_id even on failure: it is -1 when no user has this online id. Only a return of 0
// makes it usable. The local record is not checked here, which is why the two fill helpers below
// handle a missing one.
s32 ProfileChecksByOnlineId(const OrbisNpOnlineId& online_id, s32& user_id) {
    user_id = Handler().GetUserIdByOnlineId(online_id);
    if (user_id == -1) {
        return kNpErrorUserNotFound;
    }
    return SignedIn(user_id) ? 0 : kNpErrorSignedOut;
}

// A missing record is passed on as an empty text. That fails the two-letter test in
// FillCountryCode, so the output is still filled, with the fallback code.
void FillCountryCodeFromProfile(s32 user_id, OrbisNpCountryCode* out) {
    const User* user = LocalUser(user_id);
    FillCountryCode(user != nullptr ? user->np_country : std::string{}, out);
}

// A missing record ends in the fallback date in the same way, through the length test of
// ParseDateOfBirth.
void FillDateOfBirthFromProfile(s32 user_id, OrbisNpDate* out) {
    const User* user = LocalUser(user_id);
    *out = ParseDateOfBirth(user != nullptr ? user->np_date_of_birth : std::string{});
}

} // namespace

// The whole record is cleared first, so the bytes behind the two letters are zero and the code
// reads as a terminated string.
void FillCountryCode(const std::string& text, OrbisNpCountryCode* out) {
    std::memset(out, 0, sizeof(*out));
    // The size is tested before the letters are indexed. The casts are needed because std::isalpha
    // is undefined for negative char values. Case is kept: "gb" stays "gb", while "gbr" and "g1"
    // become "us".
    const bool two_letters = text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                             std::isalpha(static_cast<unsigned char>(text[1]));
    std::memcpy(out->country_code, two_letters ? text.data() : "us", 2);
}

// Accepts just the ten-character form with dashes at positions 4 and 7. "1994-07-15" gives {1994,
// 7, 15}; "1994-7-15" has nine characters and gives the fallback, 2000-01-01.
OrbisNpDate ParseDateOfBirth(const std::string& text) {
    constexpr OrbisNpDate kFallback{2000, 1, 1};
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return kFallback;
    }
    // These are the positions beside the two dashes. Checking them first lets Number() convert
    // without any test of its own.
    for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!DigitAt(text, at)) {
            return kFallback;
        }
    }
    const int year = Number(text, 0, 4);
    const int month = Number(text, 5, 2);
    const int day = Number(text, 8, 2);
    // A day past the month's end (2001-02-31) is no date at all; the game gets the fallback.
    if (year < 1900 || year > 2100 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
        return kFallback;
    }
    // The narrowing casts lose nothing: the range test above caps the year at 2100, the month at
    // 12 and the day at 31.
    return OrbisNpDate{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                       static_cast<std::uint8_t>(day)};
}

// The pointers are tested first, then the online id is resolved, then the session is checked. The
// country record is left untouched on every error.
s32 sceNpGetAccountCountry(OrbisNpOnlineId* online_id, OrbisNpCountryCode* country_code) {
    if (online_id == nullptr || country_code == nullptr) {
        return kNpErrorInvalidArgument;
    }
    s32 user_id = -1;
    if (const s32 error = ProfileChecksByOnlineId(*online_id, user_id); error != 0) {
        return error;
    }
    FillCountryCodeFromProfile(user_id, country_code);
    return 0;
}

// User id -1 is an invalid argument here whatever the SDK version, unlike in sceNpGetNpId.
s32 sceNpGetAccountCountryA(s32 user_id, OrbisNpCountryCode* country_code) {
    if (user_id == -1 || country_code == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (const s32 error = ProfileChecks(user_id); error != 0) {
        return error;
    }
    FillCountryCodeFromProfile(user_id, country_code);
    return 0;
}

// Checks in the same order as sceNpGetAccountCountry, and the date is written only once they have
// passed.
s32 sceNpGetAccountDateOfBirth(OrbisNpOnlineId* online_id, OrbisNpDate* date_of_birth) {
    if (online_id == nullptr || date_of_birth == nullptr) {
        return kNpErrorInvalidArgument;
    }
    s32 user_id = -1;
    if (const s32 error = ProfileChecksByOnlineId(*online_id, user_id); error != 0) {
        return error;
    }
    FillDateOfBirthFromProfile(user_id, date_of_birth);
    return 0;
}

// Needs a local record as well as a session: ProfileChecks tells the two failures apart by their
// codes.
s32 sceNpGetAccountDateOfBirthA(s32 user_id, OrbisNpDate* date_of_birth) {
    if (user_id == -1 || date_of_birth == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (const s32 error = ProfileChecks(user_id); error != 0) {
        return error;
    }
    FillDateOfBirthFromProfile(user_id, date_of_birth);
    return 0;
}

// Unlike the country and date queries, this one writes its output on failure too: once both
// pointers are valid, an unknown or signed-out user leaves 0 in account_id.
s32 sceNpGetAccountId(OrbisNpOnlineId* online_id, u64* account_id) {
    LOG_DEBUG(Lib_NpManager, "called");
    if (online_id == nullptr || account_id == nullptr) {
        return kNpErrorInvalidArgument;
    }
    const s32 user_id = Handler().GetUserIdByOnlineId(*online_id);
    if (user_id == -1) {
        *account_id = 0;
        return kNpErrorUserNotFound;
    }
    if (!SignedIn(user_id)) {
        *account_id = 0;
        return kNpErrorSignedOut;
    }
    *account_id = Handler().GetAccountId(user_id);
    return 0;
}

// No local record is looked up, so the id is judged by its session alone and a failed sign-in test
// gives the signed-out code, with account_id set to 0.
s32 sceNpGetAccountIdA(s32 user_id, u64* account_id) {
    LOG_DEBUG(Lib_NpManager, "user_id {}", user_id);
    if (user_id == -1 || account_id == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (!SignedIn(user_id)) {
        *account_id = 0;
        return kNpErrorSignedOut;
    }
    *account_id = Handler().GetAccountId(user_id);
    return 0;
}

// User id -1 is tested before the null pointer, so when both are wrong the SDK-dependent code is
// the one returned.
s32 sceNpGetNpId(s32 user_id, OrbisNpId* np_id) {
    LOG_DEBUG(Lib_NpManager, "user_id {}", user_id);
    if (user_id == -1) {
        return InvalidUserCode();
    }
    if (np_id == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (!SignedIn(user_id)) {
        // The two halves of SignedIn() are logged separately, to show which of them failed.
        LOG_WARNING(Lib_NpManager, "sceNpGetNpId: SIGNED_OUT (user_id={} pelonet_enabled={} signed_in={})", user_id,
                    IsOnline(), Handler().IsPsnSignedIn(user_id));
        return kNpErrorSignedOut;
    }
    *np_id = Handler().GetNpId(user_id);
    // strnlen bounds the view by the array size, so a handle that fills the array without a
    // terminator is still logged within its bounds.
    LOG_INFO(Lib_NpManager, "sceNpGetNpId: user_id={} handle.data='{}' (strnlen={})", user_id,
             std::string_view(np_id->handle.data, strnlen(np_id->handle.data, sizeof(np_id->handle.data))),
             strnlen(np_id->handle.data, sizeof(np_id->handle.data)));
    return 0;
}

// Keeps the order of sceNpGetNpId: user id -1, then the null output, then the session. The output
// is written only on success.
s32 sceNpGetOnlineId(s32 user_id, OrbisNpOnlineId* online_id) {
    LOG_DEBUG(Lib_NpManager, "user_id {}", user_id);
    if (user_id == -1) {
        return InvalidUserCode();
    }
    if (online_id == nullptr) {
        LOG_ERROR(Lib_NpManager, "invalid argument: online_id is null");
        return kNpErrorInvalidArgument;
    }
    if (!SignedIn(user_id)) {
        LOG_INFO(Lib_NpManager, "sceNpGetOnlineId: SIGNED_OUT (user_id={} pelonet_enabled={} signed_in={})", user_id,
                 IsOnline(), Handler().IsPsnSignedIn(user_id));
        return kNpErrorSignedOut;
    }
    *online_id = Handler().GetOnlineId(user_id);
    return 0;
}

// Being signed out is an answer, Unavailable, and not an error. Below the first SDK threshold,
// user id -1 is passed on to the session check like any other id.
s32 sceNpGetNpReachabilityState(s32 user_id, OrbisNpReachabilityState* state) {
    if (state == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (user_id == -1 && CompiledSdkVersion() >= kSdk400) {
        return kNpErrorInvalidArgument;
    }
    *state = SignedIn(user_id) ? OrbisNpReachabilityState::Reachable : OrbisNpReachabilityState::Unavailable;
    return 0;
}

// Differs from the reachability query in its threshold: user id -1 is refused only from kSdk900
// on. Being offline returns 0 with SignedOut.
s32 sceNpGetState(s32 user_id, OrbisNpState* state) {
    if (state == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (user_id == -1 && CompiledSdkVersion() >= kSdk900) {
        return kNpErrorInvalidArgument;
    }
    if (!IsOnline()) {
        *state = OrbisNpState::SignedOut;
        LOG_DEBUG(Lib_NpManager, "peloNet disabled,SignedOut");
        return 0;
    }
    // Asked once and kept, so that the stored state and the log line cannot disagree.
    const bool signed_in = Handler().IsPsnSignedIn(user_id);
    *state = signed_in ? OrbisNpState::SignedIn : OrbisNpState::SignedOut;
    LOG_DEBUG(Lib_NpManager, "user_id={} state={}", user_id, signed_in ? "SignedIn" : "SignedOut");
    return 0;
}

// Account id 0 is refused, being the value the account id queries store on failure. An id without
// a session user counts as signed out; a session user without a logged-in local record counts as
// not found. user_id is written only on success.
s32 sceNpGetUserIdByAccountId(u64 account_id, s32* user_id) {
    if (account_id == 0 || user_id == nullptr) {
        LOG_ERROR(Lib_NpManager, "invalid argument: account_id={}", account_id);
        return kNpErrorInvalidArgument;
    }
    if (!IsOnline()) {
        return kNpErrorSignedOut;
    }
    const s32 found = Handler().GetUserIdByAccountId(account_id);
    if (found == -1) {
        return kNpErrorSignedOut;
    }
    const User* user = LocalUser(found);
    if (user == nullptr || !user->logged_in) {
        return kNpErrorUserNotFound;
    }
    *user_id = found;
    LOG_DEBUG(Lib_NpManager, "account_id={} returns user_id={}", account_id, found);
    return 0;
}

// Same path as sceNpGetUserIdByAccountId with the online id as key, including the split between
// the signed-out and the not-found code.
s32 sceNpGetUserIdByOnlineId(const OrbisNpOnlineId* online_id, s32* user_id) {
    if (online_id == nullptr || user_id == nullptr) {
        LOG_ERROR(Lib_NpManager, "invalid argument");
        return kNpErrorInvalidArgument;
    }
    if (!IsOnline()) {
        return kNpErrorSignedOut;
    }
    const s32 found = Handler().GetUserIdByOnlineId(*online_id);
    if (found == -1) {
        return kNpErrorSignedOut;
    }
    const User* user = LocalUser(found);
    if (user == nullptr || !user->logged_in) {
        return kNpErrorUserNotFound;
    }
    *user_id = found;
    LOG_DEBUG(Lib_NpManager, "returns user_id={}", found);
    return 0;
}

// The output is set to false before the remaining checks, so a refused or unknown user reads as
// not signed up. The answer comes from the local record alone: a user with a non-empty
// pelonet_npid has signed up, online or not.
s32 sceNpHasSignedUp(s32 user_id, bool* has_signed_up) {
    LOG_DEBUG(Lib_NpManager, "called");
    if (has_signed_up == nullptr) {
        return kNpErrorInvalidArgument;
    }
    *has_signed_up = false;
    if (user_id == -1 && CompiledSdkVersion() >= kSdk900) {
        return kNpErrorInvalidArgument;
    }
    const User* user = LocalUser(user_id);
    if (user == nullptr) {
        return kNpErrorUserNotFound;
    }
    *has_signed_up = !user->pelonet_npid.empty();
    return 0;
}

// Validates the record and stores nothing. The size is compared before the other fields are read,
// since their layout depends on it.
s32 sceNpSetContentRestriction(const OrbisNpContentRestriction* restriction) {
    LOG_ERROR(Lib_NpManager, "(STUBBED) called");
    if (restriction == nullptr) {
        return kNpErrorInvalidArgument;
    }
    if (restriction->size != sizeof(OrbisNpContentRestriction)) {
        return kNpErrorInvalidSize;
    }
    constexpr s32 kMaxAgeRestrictions = 256;
    // A count of 256 passes and 257 does not. A null array is accepted as long as the count is 0.
    if (restriction->default_age_restriction < 0 || restriction->age_restriction_count > kMaxAgeRestrictions ||
        (restriction->age_restriction_count >= 1 && restriction->age_restriction == nullptr)) {
        return kNpErrorInvalidArgument;
    }
    return 0;
}

// Requires both pointers but keeps neither value. The title id is logged through a bounded view;
// the secret is not logged.
s32 sceNpSetNpTitleId(const OrbisNpTitleId* title_id, const OrbisNpTitleSecret* title_secret) {
    if (title_id == nullptr || title_secret == nullptr) {
        LOG_ERROR(Lib_NpManager, "called with invalid arguments");
        return kNpErrorInvalidArgument;
    }
    LOG_ERROR(Lib_NpManager, "(STUBBED) called, title_id = {}",
              std::string_view(title_id->id, strnlen(title_id->id, sizeof(title_id->id))));
    return 0;
}

} // namespace Libraries::Np::NpManager
