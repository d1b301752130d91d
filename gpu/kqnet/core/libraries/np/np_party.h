// libSceNpParty without a party service: the user is never in a party. Every export logs and
// returns a fixed result; only sceNpPartyGetState writes an output. Any game thread; the only state
// is the atomic flag that keeps sceNpPartyCheckCallback, called every frame, to one log line.
#pragma once

#include <cstdint>
#include <span>

#include "core/libraries/network/guest_export_table.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpParty {

using s32 = std::int32_t;

enum class OrbisNpPartyState : std::uint16_t { NotInParty = 2, InPrivateParty = 3 };

inline constexpr s32 kNpPartyErrorNotInParty = static_cast<s32>(0x80552506);

s32 sceNpPartyCheckCallback();
s32 sceNpPartyCreate();
s32 sceNpPartyCreateA();
s32 sceNpPartyGetId();
s32 sceNpPartyGetMemberInfo();
s32 sceNpPartyGetMemberInfoA();
s32 sceNpPartyGetMembers();
s32 sceNpPartyGetMembersA();
s32 sceNpPartyGetMemberSessionInfo();
s32 sceNpPartyGetMemberVoiceInfo();
/// Writes NotInParty (a 16-bit value) unless `state` is null; 0.
s32 sceNpPartyGetState(OrbisNpPartyState* state);
s32 sceNpPartyGetStateAsUser();
s32 sceNpPartyGetStateAsUserA();
s32 sceNpPartyGetVoiceChatPriority();
s32 sceNpPartyInitialize();
s32 sceNpPartyJoin();
s32 sceNpPartyLeave();
s32 sceNpPartyRegisterHandler();
s32 sceNpPartyRegisterHandlerA();
s32 sceNpPartyRegisterPrivateHandler();
s32 sceNpPartySendBinaryMessage();
s32 sceNpPartySetVoiceChatPriority();
s32 sceNpPartyShowInvitationList();
s32 sceNpPartyShowInvitationListA();
s32 sceNpPartyTerminate();
s32 sceNpPartyUnregisterPrivateHandler();

/// libSceNpParty (26 rows) then libSceNpPartyCompat (6), module "libSceNpParty".
std::span<const GuestExports::ExportRow> NpPartyExports();
std::span<const GuestExports::ExportRow> NpPartyCompatExports();
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpParty
