// The libSceNpManager export table, with the libSceNpManagerForToolkit and libSceNpManagerCompat
// rows that reach the same handlers.
#include "core/libraries/np/np_manager.h"

namespace Libraries::Np::NpManager {

namespace {

using GuestExports::ExportRow;
using GuestExports::Row;

// Takes the function and its exported name from one token, so the two cannot drift apart:
// sceNpGetState becomes Row<&sceNpGetState, "sceNpGetState">(). The comma is part of the macro,
// which is why the rows below have none.
#define NP_MANAGER_ROW(name) Row<&name, #name>(),

// Shared by all three libraries; only the library name differs between them.
constexpr std::string_view kModule = "libSceNpManager";

} // namespace

// The tables are static because the result and the spans inside it point into them; they stay
// valid for the rest of the process.
std::span<const LibraryRows> NpManagerExports() {
    static const ExportRow manager[] = {
        NP_MANAGER_ROW(sceNpCreateRequest)
        NP_MANAGER_ROW(sceNpCreateAsyncRequest)
        NP_MANAGER_ROW(sceNpCheckNpAvailability)
        NP_MANAGER_ROW(sceNpCheckNpAvailabilityA)
        NP_MANAGER_ROW(sceNpCheckNpReachability)
        NP_MANAGER_ROW(sceNpGetAccountLanguage)
        NP_MANAGER_ROW(sceNpGetAccountLanguageA)
        NP_MANAGER_ROW(sceNpGetParentalControlInfo)
        NP_MANAGER_ROW(sceNpGetParentalControlInfoA)
        NP_MANAGER_ROW(sceNpAbortRequest)
        NP_MANAGER_ROW(sceNpSetTimeout)
        NP_MANAGER_ROW(sceNpWaitAsync)
        NP_MANAGER_ROW(sceNpPollAsync)
        NP_MANAGER_ROW(sceNpDeleteRequest)
        NP_MANAGER_ROW(sceNpGetAccountCountry)
        NP_MANAGER_ROW(sceNpGetAccountCountryA)
        NP_MANAGER_ROW(sceNpGetAccountDateOfBirth)
        NP_MANAGER_ROW(sceNpGetAccountDateOfBirthA)
        NP_MANAGER_ROW(sceNpGetGamePresenceStatus)
        NP_MANAGER_ROW(sceNpGetGamePresenceStatusA)
        NP_MANAGER_ROW(sceNpSetGamePresenceOnline)
        NP_MANAGER_ROW(sceNpSetGamePresenceOnlineA)
        NP_MANAGER_ROW(sceNpRegisterGamePresenceCallback)
        NP_MANAGER_ROW(sceNpRegisterGamePresenceCallbackA)
        NP_MANAGER_ROW(sceNpUnregisterGamePresenceCallbackA)
        NP_MANAGER_ROW(sceNpGetNpReachabilityState)
        NP_MANAGER_ROW(sceNpGetAccountId)
        NP_MANAGER_ROW(sceNpGetAccountIdA)
        NP_MANAGER_ROW(sceNpGetNpId)
        NP_MANAGER_ROW(sceNpGetOnlineId)
        NP_MANAGER_ROW(sceNpGetState)
        NP_MANAGER_ROW(sceNpGetUserIdByAccountId)
        NP_MANAGER_ROW(sceNpGetUserIdByOnlineId)
        NP_MANAGER_ROW(sceNpSetContentRestriction)
        NP_MANAGER_ROW(sceNpSetNpTitleId)
        NP_MANAGER_ROW(sceNpHasSignedUp)
        NP_MANAGER_ROW(sceNpCheckCallback)
        NP_MANAGER_ROW(sceNpCheckCallbackForLib)
        NP_MANAGER_ROW(sceNpRegisterStateCallback)
        NP_MANAGER_ROW(sceNpUnregisterStateCallback)
        NP_MANAGER_ROW(sceNpRegisterStateCallbackA)
        NP_MANAGER_ROW(sceNpUnregisterStateCallbackA)
        NP_MANAGER_ROW(sceNpRegisterNpReachabilityStateCallback)
        NP_MANAGER_ROW(sceNpUnregisterNpReachabilityStateCallback)
    };
    // sceNpCheckCallbackForLib is listed here and in the table above, so both names reach one
    // handler and one event queue. The other two rows are exported only here.
    static const ExportRow toolkit[] = {
        NP_MANAGER_ROW(sceNpCheckCallbackForLib)
        NP_MANAGER_ROW(sceNpRegisterStateCallbackForToolkit)
        NP_MANAGER_ROW(sceNpUnregisterStateCallbackForToolkit)
    };
    // Each of these is also in the first table. They are the forms that name the user by online
    // id, not the "A" forms that take a user id.
    static const ExportRow compat[] = {
        NP_MANAGER_ROW(sceNpCheckNpAvailability)
        NP_MANAGER_ROW(sceNpGetAccountId)
        NP_MANAGER_ROW(sceNpGetAccountLanguage)
        NP_MANAGER_ROW(sceNpGetAccountCountry)
        NP_MANAGER_ROW(sceNpGetAccountDateOfBirth)
        NP_MANAGER_ROW(sceNpGetGamePresenceStatus)
        NP_MANAGER_ROW(sceNpGetParentalControlInfo)
    };
    // Adding or dropping a row stops the build until the count here is changed, so a row cannot be
    // lost unnoticed. The counts are also written in the header.
    static_assert(std::size(manager) == 44 && std::size(toolkit) == 3 && std::size(compat) == 7);
    static const LibraryRows libraries[] = {
        {"libSceNpManager", manager},
        {"libSceNpManagerForToolkit", toolkit},
        {"libSceNpManagerCompat", compat},
    };
    return libraries;
}

#undef NP_MANAGER_ROW

// Registers 54 rows for 46 different functions, as eight of them appear under two libraries. A new
// library needs only an entry in the list above to be registered here.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    for (const LibraryRows& library : NpManagerExports()) {
        GuestExports::RegisterRows(sym, library.rows, library.library, kModule);
    }
}

} // namespace Libraries::Np::NpManager
