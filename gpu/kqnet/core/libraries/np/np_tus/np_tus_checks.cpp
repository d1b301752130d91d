/*
 * Evaluates a member's rows of checks against one call's arguments and passes an accepted call on
 * to the request layer. Run calls Checked, which walks the rows through Fails; the first failing
 * row gives the returned code and, through Refusal, the logged text. Two tests also fill Args:
 * NegativeSlotId stores the copied slot ids and VirtualUser stores the name, and the send and
 * OwnerFor use these later. ConditionsOf is a separate step for operations that carry conditions.
 */
#include "core/libraries/np/np_tus/np_tus_checks.h"

#include <cstring>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpTus::Checks {

namespace {

// Only pointers whose bit is in `required` count: kTarget | kSlots (3) lets null values and a null
// result pass.
bool IsMissing(std::uint8_t required, const Args& a) {
    return ((required & kTarget) && a.target == nullptr) || ((required & kSlots) && a.slotIds == nullptr) ||
           ((required & kValues) && a.values == nullptr) || ((required & kResult) && a.result == nullptr);
}

/// Copies the slot ids (known not null, at most 64); false when one is negative or the array cannot
/// be read.
bool ReadSlots(Args& a) {
    // Needs a non-negative len, since -1 would turn into a huge size_t. The send uses this copy,
    // so the ids sent are the ids checked even if the game changes its array meanwhile.
    a.slots.assign(static_cast<std::size_t>(a.len), 0);
    if (!GuestCopy::CopyFromGuest(a.slots.data(), a.slotIds, a.slots.size() * sizeof(s32))) {
        return false;
    }
    for (const int slot : a.slots) {
        if (slot < 0) {
            return false;
        }
    }
    return true;
}

// True means refuse. The order of a member's rows matters, because some tests rely on what earlier
// rows have excluded.
bool Fails(const Member& m, Test test, Args& a) {
    switch (test) {
    case Test::Missing:
        return IsMissing(m.required, a);
    case Test::MissingOrEmpty:
        return IsMissing(m.required, a) || a.len < 1;
    case Test::MissingOrZero:
        return IsMissing(m.required, a) || a.size == 0;
    case Test::EmptyOrOption:
        return a.len < 1 || a.option != nullptr;
    case Test::Option:
        return a.option != nullptr;
    case Test::OptionOrSlot:
        return a.option != nullptr || a.slotId < 0;
    case Test::Slot:
        return a.slotId < 0;
    case Test::SlotOrOvershoot:
        // A chunk equal to the whole write passes; 40 bytes of a 30-byte write fail.
        return a.slotId < 0 || a.size > a.total;
    case Test::TooManySlots:
        return a.len > kMaxSlots;
    case Test::NegativeSlotId:
        // The rows before this one must have excluded null slot ids and a len outside 1 to 64.
        return !ReadSlots(a);
    case Test::RowsSize:
        // With rowSize 120 and len 3, only a size of 360 passes.
        return a.size != static_cast<u64>(a.len) * m.rowSize;
    case Test::RowSize:
        return a.size != m.rowSize;
    case Test::OpeType:
        return a.opeType < 1 || a.opeType > 6;
    case Test::VirtualUser:
        // Kept for OwnerFor, so a member of the VirtualUser form needs this row in its list.
        a.virtualUser = VirtualUserText(static_cast<const OrbisNpTusVirtualUserId*>(a.target));
        return a.virtualUser.empty();
    }
    return false;
}

std::string Refusal(const Member& m, const Check& check, const Args& a) {
    // Runtime format text is not checked by the compiler: a placeholder without an argument
    // throws, while surplus arguments are ignored. A row with null text needs a member with
    // sizeText.
    const auto text = fmt::runtime(check.text != nullptr ? check.text : m.sizeText);
    switch (check.test) {
    case Test::TooManySlots:
        return fmt::format(text, a.len, kMaxSlots);
    case Test::RowsSize:
        return fmt::format(text, a.size, a.len, static_cast<u64>(a.len) * m.rowSize);
    case Test::RowSize:
        return fmt::format(text, a.size, m.rowSize);
    case Test::OpeType:
        return fmt::format(text, a.opeType);
    default:
        return fmt::format(text);
    }
}

/// An author named by NpId: its text from offset 0 up to the first NUL.
bool ReadAuthor(const OrbisNpId* author, Conditions& c) {
    // No author named is no failure; hasAuthor simply stays false.
    if (author == nullptr) {
        return true;
    }
    OrbisNpId id{};
    if (!GuestCopy::CopyFromGuest(&id, author, sizeof(id))) {
        return false;
    }
    c.hasAuthor = true;
    // The bound covers a handle that fills its array without a NUL.
    c.authorNpId.assign(id.handle.data, strnlen(id.handle.data, sizeof(id.handle.data)));
    return true;
}

bool ReadAuthor(const OrbisNpAccountId* author, Conditions& c) {
    if (author == nullptr) {
        return true;
    }
    OrbisNpAccountId account = 0;
    if (!GuestCopy::CopyFromGuest(&account, author, sizeof(account))) {
        return false;
    }
    c.hasAuthor = true;
    c.authorAccount = static_cast<s64>(account);
    return true;
}

// Each flag is set only after its copy succeeded.
bool ReadDateAndCompare(const OrbisRtcTick* date, const s64* compare, Conditions& c) {
    if (date != nullptr) {
        OrbisRtcTick tick{};
        if (!GuestCopy::CopyFromGuest(&tick, date, sizeof(tick))) {
            return false;
        }
        c.hasDate = true;
        c.date = tick.tick;
    }
    if (compare != nullptr) {
        if (!GuestCopy::CopyFromGuest(&c.compare, compare, sizeof(c.compare))) {
            return false;
        }
        c.hasCompare = true;
    }
    return true;
}

template <typename Author>
s32 ReadConditions(const Member& m, const Author* author, const OrbisRtcTick* date, const s64* compare,
                   Conditions& c) {
    // On failure `c` may be partly filled, so callers must drop it.
    if (ReadAuthor(author, c) && ReadDateAndCompare(date, compare, c)) {
        return 0;
    }
    LogRefusal(m, "a condition is not readable");
    return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
}

} // namespace

void LogRefusal(const Member& m, std::string text) {
    if (Common::Log::ShouldLog(Common::Log::Level::err)) {
        Common::Log::Write(Common::Log::Class::Lib_NpTus, Common::Log::Level::err, __FILE__, __LINE__, m.name,
                           std::move(text));
    }
}

s32 ConditionsOf(const Member& m, const OrbisNpId* author, const OrbisRtcTick* date, const s64* compare,
                 Conditions& c) {
    return ReadConditions(m, author, date, compare, c);
}

s32 ConditionsOf(const Member& m, const OrbisNpAccountId* author, const OrbisRtcTick* date, const s64* compare,
                 Conditions& c) {
    return ReadConditions(m, author, date, compare, c);
}

s32 Checked(const Member& m, Args& a) {
    for (const Check& check : m.checks) {
        if (Fails(m, check.test, a)) {
            // Tested before Refusal runs, so no text is formatted when errors are not logged.
            if (Common::Log::ShouldLog(Common::Log::Level::err)) {
                LogRefusal(m, Refusal(m, check, a));
            }
            return check.code;
        }
    }
    return 0;
}

// For the VirtualUser form the name comes from the checks, so Checked must have run on `a` first.
TusOwner OwnerFor(const Member& m, const Args& a, const TusTarget& target) {
    switch (m.form) {
    case Form::NpId:
        return OwnerOfNpId(static_cast<const OrbisNpId*>(a.target), target);
    case Form::VirtualUser:
        return TusOwner{{}, a.virtualUser, 0};
    case Form::Account:
        return OwnerOfAccount(a.account);
    }
    return {};
}

s32 Run(const Member& m, Args& a, s32 reqId, const Send& send) {
    if (const s32 refused = Checked(m, a); refused != 0) {
        return refused;
    }
    return RunTusOperation(reqId, [&](NpHandler& h, const TusTarget& target, std::shared_ptr<TusRequestCtx> ctx) {
        return send(h, target, OwnerFor(m, a, target), std::move(ctx));
    });
}

std::string NpIdText(const OrbisNpId* id) {
    OrbisNpId copy{};
    if (id == nullptr || !GuestCopy::CopyFromGuest(&copy, id, sizeof(copy))) {
        return {};
    }
    return std::string(copy.handle.data, strnlen(copy.handle.data, sizeof(copy.handle.data)));
}

std::string VirtualUserText(const OrbisNpTusVirtualUserId* user) {
    return OwnerOfVirtualUser(user).virtualUser;
}

} // namespace Libraries::Np::NpTus::Checks
