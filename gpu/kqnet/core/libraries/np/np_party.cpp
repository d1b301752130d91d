/*
 * Answers the guest's party calls with fixed results and lists the functions in two tables that
 * RegisterLib hands to the symbol resolver. Most of the functions come from one macro that logs
 * and returns a constant. The frame callback and the state query are written out, as one logs once
 * and the other fills an output. The macro list, the header's declarations and the export tables
 * have to change together.
 */
#include "core/libraries/np/np_party.h"

#include <atomic>

namespace Libraries::Np::NpParty {

namespace {

// Games call the check every frame: after its first line it only loads this flag.
std::atomic<bool> g_check_logged{false};

// A macro ignores the namespace around it. It is expanded after the unnamed namespace closes, so
// the functions get external linkage and match the header's declarations.
#define NP_PARTY_STUB(name, result)                 \
    s32 name() {                                    \
        LOG_ERROR(Lib_NpParty, "(STUBBED) called"); \
        return result;                              \
    }

} // namespace

s32 sceNpPartyCheckCallback() {
    // The relaxed load keeps later frames free of atomic writes. If two threads both read false on
    // the first call, exchange returns false to just one of them, so one line is logged.
    if (!g_check_logged.load(std::memory_order_relaxed) && !g_check_logged.exchange(true)) {
        LOG_ERROR(Lib_NpParty, "(STUBBED) called");
    }
    return 0;
}

NP_PARTY_STUB(sceNpPartyCreate, 0)
NP_PARTY_STUB(sceNpPartyCreateA, 0)
NP_PARTY_STUB(sceNpPartyGetId, 0)
NP_PARTY_STUB(sceNpPartyGetMemberInfo, kNpPartyErrorNotInParty)
NP_PARTY_STUB(sceNpPartyGetMemberInfoA, kNpPartyErrorNotInParty)
NP_PARTY_STUB(sceNpPartyGetMembers, kNpPartyErrorNotInParty)
NP_PARTY_STUB(sceNpPartyGetMembersA, kNpPartyErrorNotInParty)
NP_PARTY_STUB(sceNpPartyGetMemberSessionInfo, 0)
NP_PARTY_STUB(sceNpPartyGetMemberVoiceInfo, 0)
NP_PARTY_STUB(sceNpPartyGetStateAsUser, 0)
NP_PARTY_STUB(sceNpPartyGetStateAsUserA, 0)
NP_PARTY_STUB(sceNpPartyGetVoiceChatPriority, 0)
NP_PARTY_STUB(sceNpPartyInitialize, 0)
NP_PARTY_STUB(sceNpPartyJoin, 0)
NP_PARTY_STUB(sceNpPartyLeave, 0)
NP_PARTY_STUB(sceNpPartyRegisterHandler, 0)
NP_PARTY_STUB(sceNpPartyRegisterHandlerA, 0)
NP_PARTY_STUB(sceNpPartyRegisterPrivateHandler, 0)
NP_PARTY_STUB(sceNpPartySendBinaryMessage, 0)
NP_PARTY_STUB(sceNpPartySetVoiceChatPriority, 0)
NP_PARTY_STUB(sceNpPartyShowInvitationList, 0)
NP_PARTY_STUB(sceNpPartyShowInvitationListA, 0)
NP_PARTY_STUB(sceNpPartyTerminate, 0)
NP_PARTY_STUB(sceNpPartyUnregisterPrivateHandler, 0)

#undef NP_PARTY_STUB

s32 sceNpPartyGetState(OrbisNpPartyState* state) {
    LOG_ERROR(Lib_NpParty, "(STUBBED) called");
    // A null pointer is not an error here: the write is skipped and the call still returns 0.
    if (state != nullptr) {
        *state = OrbisNpPartyState::NotInParty;
    }
    return 0;
}

namespace {
using GuestExports::ExportRow;
using GuestExports::Row;
// The macro supplies the trailing comma, so the tables below list their rows without separators.
// The exported name is the function's own identifier.
#define NP_PARTY_ROW(name) Row<&name, #name>(),
constexpr std::string_view kModule = "libSceNpParty";
} // namespace

std::span<const ExportRow> NpPartyExports() {
    // Static storage keeps the returned span valid after the function returns.
    static const ExportRow rows[] = {
        NP_PARTY_ROW(sceNpPartyCheckCallback) NP_PARTY_ROW(sceNpPartyCreate) NP_PARTY_ROW(sceNpPartyCreateA)
        NP_PARTY_ROW(sceNpPartyGetId) NP_PARTY_ROW(sceNpPartyGetMemberInfo) NP_PARTY_ROW(sceNpPartyGetMemberInfoA)
        NP_PARTY_ROW(sceNpPartyGetMembers) NP_PARTY_ROW(sceNpPartyGetMembersA)
        NP_PARTY_ROW(sceNpPartyGetMemberSessionInfo) NP_PARTY_ROW(sceNpPartyGetMemberVoiceInfo)
        NP_PARTY_ROW(sceNpPartyGetState) NP_PARTY_ROW(sceNpPartyGetStateAsUser)
        NP_PARTY_ROW(sceNpPartyGetStateAsUserA) NP_PARTY_ROW(sceNpPartyGetVoiceChatPriority)
        NP_PARTY_ROW(sceNpPartyInitialize) NP_PARTY_ROW(sceNpPartyJoin) NP_PARTY_ROW(sceNpPartyLeave)
        NP_PARTY_ROW(sceNpPartyRegisterHandler) NP_PARTY_ROW(sceNpPartyRegisterHandlerA)
        NP_PARTY_ROW(sceNpPartyRegisterPrivateHandler) NP_PARTY_ROW(sceNpPartySendBinaryMessage)
        NP_PARTY_ROW(sceNpPartySetVoiceChatPriority) NP_PARTY_ROW(sceNpPartyShowInvitationList)
        NP_PARTY_ROW(sceNpPartyShowInvitationListA) NP_PARTY_ROW(sceNpPartyTerminate)
        NP_PARTY_ROW(sceNpPartyUnregisterPrivateHandler)};
    // The 24 macro stubs plus sceNpPartyCheckCallback and sceNpPartyGetState. Adding or dropping a
    // row stops the build until this count is changed too.
    static_assert(std::size(rows) == 26);
    return rows;
}

// A subset of the main table that points at the same functions, so a call through either library
// behaves alike.
std::span<const ExportRow> NpPartyCompatExports() {
    static const ExportRow rows[] = {
        NP_PARTY_ROW(sceNpPartyCreate) NP_PARTY_ROW(sceNpPartyGetMemberInfo) NP_PARTY_ROW(sceNpPartyGetMembers)
        NP_PARTY_ROW(sceNpPartyGetStateAsUser) NP_PARTY_ROW(sceNpPartyRegisterHandler)
        NP_PARTY_ROW(sceNpPartyShowInvitationList)};
    static_assert(std::size(rows) == 6);
    return rows;
}

#undef NP_PARTY_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // The two tables differ in library name but share one module name.
    GuestExports::RegisterRows(sym, NpPartyExports(), "libSceNpParty", kModule);
    GuestExports::RegisterRows(sym, NpPartyCompatExports(), "libSceNpPartyCompat", kModule);
}

} // namespace Libraries::Np::NpParty
