// The argument checks of the title-storage operations, kept as data: each export (a member) has its
// list of checks in its own order, each with its code and error line, read by one checker. The
// members differ in order, wording and codes, and the game sees those differences, so the rows keep
// them; the checker only evaluates and logs. Then the common shape (resolve, attach, send) runs
// with the owner the member's form names.
//
// Any game thread; the checks read only the call's arguments (and the game's slot ids and target
// records through the checked guest copy), never the request tables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/libraries/np/np_tus/np_tus.h"

namespace Libraries::Np::NpTus::Checks {

inline constexpr s32 kMaxSlots = 64;

/// What one check of a member looks at.
enum class Test : std::uint8_t {
    Missing,        // a pointer the member requires is null
    MissingOrEmpty, // the same, or `arrayLen` below 1
    MissingOrZero,  // the same, or the size or byte count the member names is 0
    EmptyOrOption,  // `arrayLen` below 1, or `option` set
    Option,         // `option` set
    OptionOrSlot,   // `option` set, or the one slot id negative
    Slot,           // the one slot id negative
    SlotOrOvershoot, // the one slot id negative, or this chunk is larger than the whole write
    TooManySlots,   // `arrayLen` above 64; logged with (arrayLen, 64)
    NegativeSlotId, // a negative id among the first `arrayLen` slot ids
    RowsSize,       // the rows' size is not `arrayLen` records; logged with (size, arrayLen, expected)
    RowSize,        // the one record's size is not the record's; logged with (size, record size)
    OpeType,        // `opeType` outside 1 to 6; logged with (opeType)
    VirtualUser,    // the virtual user's name is empty
};

struct Check {
    Test test;
    s32 code;
    /// The error line (fmt text); null: the member's size-mismatch line.
    const char* text;
};

/// The pointers a member's null check covers.
enum Required : std::uint8_t { kTarget = 1, kSlots = 2, kValues = 4, kResult = 8 };

/// How a member names its target user.
enum class Form : std::uint8_t { NpId, VirtualUser, Account };

struct Member {
    /// The asynchronous export, named in the member's error lines.
    const char* name;
    Form form;
    std::uint8_t required;
    std::span<const Check> checks;
    const char* sizeText;
    /// The size of one result record.
    u64 rowSize = 120;
};

/// The arguments the checks read, and what they leave for the send: the slot ids copied and the
/// virtual user's name.
struct Args {
    const void* target = nullptr;
    const s32* slotIds = nullptr;
    const void* values = nullptr;
    const void* result = nullptr;
    const void* option = nullptr;
    /// The result size argument, or (writes) the bytes of this chunk.
    u64 size = 0;
    /// Writes: the size of the whole write.
    u64 total = 0;
    s32 len = 0;
    s32 slotId = 0;
    s32 opeType = 0;
    u64 account = 0;
    std::vector<int> slots;
    std::string virtualUser;
};

/// Runs the member's checks in order: 0 when all pass, else the first failing check's code, logged
/// under the member's name. The request is not touched.
s32 Checked(const Member& m, Args& a);

/// The owner the member's form names, once the request is resolved.
TusOwner OwnerFor(const Member& m, const Args& a, const TusTarget& target);

/// An operation's send, given the owner its member names.
using Send = std::function<s32(NpHandler&, const TusTarget&, const TusOwner&, std::shared_ptr<TusRequestCtx>)>;

/// The checks, then the common shape: resolve, attach, send.
s32 Run(const Member& m, Args& a, s32 reqId, const Send& send);

/// The optional conditions of a write or an atomic update, as the sender takes them.
struct Conditions {
    bool hasAuthor = false;
    s64 authorAccount = 0;
    std::string authorNpId;
    bool hasDate = false;
    u64 date = 0;
    bool hasCompare = false;
    s64 compare = 0;
};

/// Reads the conditions the game named (an author by NpId: its text up to the first NUL; by account
/// id: the id): 0, or 0x80550704 (logged under the member's name) when one of them cannot be read,
/// so that nothing is sent on a guess.
s32 ConditionsOf(const Member& m, const OrbisNpId* author, const OrbisRtcTick* date, const s64* compare,
                 Conditions& c);
s32 ConditionsOf(const Member& m, const OrbisNpAccountId* author, const OrbisRtcTick* date, const s64* compare,
                 Conditions& c);

/// Logs `text` at error level under the member's name.
void LogRefusal(const Member& m, std::string text);

/// Texts for the call lines: an NpId's online id and a virtual user's name (empty when absent).
std::string NpIdText(const OrbisNpId* id);
std::string VirtualUserText(const OrbisNpTusVirtualUserId* user);

} // namespace Libraries::Np::NpTus::Checks
