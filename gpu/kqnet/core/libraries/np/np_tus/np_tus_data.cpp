// libSceNpTus's data exports: a slot's data written in chunks and read in pieces through the
// request's transfer record, the data status of several slots and their deletion, in every target
// form, each checked by its member's row of checks (np_tus_checks).
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_tus/np_tus.h"
#include "core/libraries/np/np_tus/np_tus_checks.h"
#include "kqnet_settings.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpTus {

namespace {

using namespace Checks;

// The code a row returns depends on how the member groups its tests. An arrayLen of 0 gives
// kInsufficient where the row is MissingOrEmpty, but kInvalid where it is EmptyOrOption, so
// merging two similar tables would change what the game sees.
constexpr s32 kInsufficient = ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
constexpr s32 kInvalid = ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
// Used by the deletions and by the account and cross-save status queries; the plain and VUser
// status queries return the NpId-count code for the same test.
constexpr s32 kTooManySlots = ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_SLOTID;
constexpr s32 kAlignment = ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;

// Status queries of the plain and VUser forms (the count is refused with the NpId-count code) and
// of the other forms; deletions of the plain and VUser forms and of the A form.
constexpr Check kStatus[] = {
    {Test::MissingOrEmpty, kInsufficient, "insufficient argument"},
    {Test::Option, kInvalid, "invalid argument"},
    {Test::TooManySlots, ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID, "too many slots per request"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
    {Test::RowsSize, kAlignment, nullptr},
};
// The name is checked last, so a call with both a wrong array size and an empty name gets
// kAlignment. NegativeSlotId has to stay behind the first and third rows: it sizes its copy from
// arrayLen and reads through slotIds, so both must be known good by then.
constexpr Check kStatusVUser[] = {
    {Test::MissingOrEmpty, kInsufficient, "insufficient argument"},
    {Test::Option, kInvalid, "invalid argument"},
    {Test::TooManySlots, ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID, "too many slots per request"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
    {Test::RowsSize, kAlignment, nullptr},
    {Test::VirtualUser, kInvalid, "invalid vuser"},
};
// Shared by the A and the cross-save query by account id. Here a null pointer and a bad count are
// told apart: null slotIds give kInsufficient, arrayLen 0 gives kInvalid. An arrayLen of 65 is
// logged as "arrayLen=65 (max 64)".
constexpr Check kStatusAccount[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::EmptyOrOption, kInvalid, "invalid argument"},
    {Test::TooManySlots, kTooManySlots, "too many slots: arrayLen={} (max {})"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
    {Test::RowsSize, kAlignment, nullptr},
};
// The account rows plus the name check. The last row also stores the name that OwnerFor puts into
// the owner, so dropping it would send the query with an empty virtual user.
constexpr Check kStatusAccountVUser[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::EmptyOrOption, kInvalid, "invalid argument"},
    {Test::TooManySlots, kTooManySlots, "too many slots: arrayLen={} (max {})"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
    {Test::RowsSize, kAlignment, nullptr},
    {Test::VirtualUser, kInvalid, "invalid argument"},
};
// A deletion fills no result array, so there is no size row. Each row brings its own text, which
// is why the deletion members can leave sizeText null.
constexpr Check kDelete[] = {
    {Test::MissingOrEmpty, kInsufficient, "missing required argument"},
    {Test::Option, kInvalid, "invalid argument"},
    {Test::TooManySlots, kTooManySlots, "too many slots: arrayLen={} (max {})"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
};
// The same order as the plain deletion, with the name read only once the slot ids have been
// accepted.
constexpr Check kDeleteVUser[] = {
    {Test::MissingOrEmpty, kInsufficient, "missing required argument"},
    {Test::Option, kInvalid, "invalid argument"},
    {Test::TooManySlots, kTooManySlots, "too many slots: arrayLen={} (max {})"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
    {Test::VirtualUser, kInvalid, "invalid argument"},
};
// Differs from the plain deletion in the first two rows: an arrayLen below 1 is grouped with
// `option` and returns kInvalid instead of kInsufficient.
constexpr Check kDeleteA[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::EmptyOrOption, kInvalid, "invalid argument"},
    {Test::TooManySlots, kTooManySlots, "too many slots: arrayLen={} (max {})"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
};

// Used through the null text of a RowsSize row. Refusal fills the three places with the size
// given, arrayLen and the expected product; if a record took 120 bytes, a size of 240 for 3 slots
// would log 240, 3 and 360.
constexpr const char* kStatusSize =
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatus)={}";
constexpr const char* kStatusSizeA =
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatusA)={}";
constexpr const char* kStatusSizeCS =
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatusForCrossSave)={}";
// The row sizes come from the record types, so the RowsSize check follows when a record's layout
// changes. Each must be paired with the member whose export takes an array of that same type.
constexpr u64 kStatusRow = sizeof(OrbisNpTusDataStatus);
constexpr u64 kStatusRowA = sizeof(OrbisNpTusDataStatusA);
constexpr u64 kStatusRowCS = sizeof(OrbisNpTusDataStatusForCrossSave);

// The NpId is passed by pointer, so it is among the required pointers here, and a null target is
// refused before the request is looked at.
constexpr Member kStatusMember{"sceNpTusGetMultiSlotDataStatusAsync", Form::NpId, kTarget | kSlots | kResult, kStatus,
                               kStatusSize, kStatusRow};
constexpr Member kStatusVUserMember{"sceNpTusGetMultiSlotDataStatusVUserAsync", Form::VirtualUser,
                                    kTarget | kSlots | kResult, kStatusVUser, kStatusSize, kStatusRow};
// The account id is passed by value and GetStatuses gets a null target for this form. Adding
// kTarget here would therefore refuse each call.
constexpr Member kStatusAMember{"sceNpTusGetMultiSlotDataStatusAAsync", Form::Account, kSlots | kResult,
                                kStatusAccount, kStatusSizeA, kStatusRowA};
constexpr Member kStatusAVUserMember{"sceNpTusGetMultiSlotDataStatusAVUserAsync", Form::VirtualUser,
                                     kTarget | kSlots | kResult, kStatusAccountVUser, kStatusSizeA, kStatusRowA};
// Takes the same rows as the A query; only the size text and the record size differ, and those
// live in the member, not in the table.
constexpr Member kStatusCSMember{"sceNpTusGetMultiSlotDataStatusForCrossSaveAsync", Form::Account, kSlots | kResult,
                                 kStatusAccount, kStatusSizeCS, kStatusRowCS};
// Form::VirtualUser goes together with a table that ends in a VirtualUser row. The form makes
// OwnerFor use the stored name, and the row is what stores it.
constexpr Member kStatusCSVUserMember{"sceNpTusGetMultiSlotDataStatusForCrossSaveVUserAsync", Form::VirtualUser,
                                      kTarget | kSlots | kResult, kStatusAccountVUser, kStatusSizeCS, kStatusRowCS};
// With no size row in the table, neither the null sizeText nor the default rowSize is read. Adding
// a RowsSize row with null text would need both to be set.
constexpr Member kDeleteMember{"sceNpTusDeleteMultiSlotDataAsync", Form::NpId, kTarget | kSlots, kDelete, nullptr};
constexpr Member kDeleteVUserMember{"sceNpTusDeleteMultiSlotDataVUserAsync", Form::VirtualUser, kTarget | kSlots,
                                    kDeleteVUser, nullptr};
// Only the slot ids are required, as the account id is a value and nothing is written back to the
// game.
constexpr Member kDeleteAMember{"sceNpTusDeleteMultiSlotDataAAsync", Form::Account, kSlots, kDeleteA, nullptr};

/// The status pointers of the sender: the one the record type names, the others null.
struct Statuses {
    // Of the three pointers one at most is set, and which one it is tells the sender what record
    // layout to write.
    OrbisNpTusDataStatus* plain = nullptr;
    OrbisNpTusDataStatusA* a = nullptr;
    OrbisNpTusDataStatusForCrossSave* cross = nullptr;
};
// The overload is picked by the static type of the export's array, so the templates below need no
// switch on the member. A new record type needs an overload of its own here and a field in
// Statuses.
Statuses StatusesOf(OrbisNpTusDataStatus* rows) {
    return {rows, nullptr, nullptr};
}
Statuses StatusesOf(OrbisNpTusDataStatusA* rows) {
    return {nullptr, rows, nullptr};
}
Statuses StatusesOf(OrbisNpTusDataStatusForCrossSave* rows) {
    return {nullptr, nullptr, rows};
}

// fmt formats only void pointers and rejects other object pointers at compile time. This
// conversion lets the log lines print the address of a typed pointer without reading what it
// points to.
const void* Address(const void* p) {
    return p;
}

// The second and third places take the name and the value of the target, so one line serves the
// three ways to name it, for example "targetAccountId = 77". The order of the arguments in the
// LOG_INFO calls must follow this text.
constexpr const char* kStatusLine =
    "reqId = {}, {} = {}, slotIds = {}, statusArray = {}, statusArraySize = {}, arrayLen = {}, option = {}";
constexpr const char* kDeleteLine = "reqId = {}, {} = {}, slotIds = {}, arrayLen = {}, option = {}";

// Common body of the status queries: Row selects the record layout, while the member selects the
// checks and the way the owner is found. Callers pass either a target pointer or an account id and
// leave the other null or 0. The value returned is the code of the first failed check or what
// Run's operation gives.
template <typename Row>
s32 GetStatuses(const Member& m, s32 reqId, const void* target, u64 account, const s32* slotIds, Row* rows, u64 size,
                s32 len, const void* option) {
    Args a{.target = target, .slotIds = slotIds, .result = rows, .option = option, .size = size, .len = len,
           .account = account};
    // The callback captures by reference, so it is valid only while this call is running. By the
    // time it runs, the checks have filled a.slots, and that copy is sent instead of the game's
    // own slotIds array.
    return Run(m, a, reqId, [&](NpHandler& h, const TusTarget& t, const TusOwner& owner, auto ctx) {
        const Statuses out = StatusesOf(rows);
        // The sender takes the three record pointers at separate places, with the cross-save one
        // last. The cast of len is harmless because the checks have limited it to 1 to 64.
        return h.TusGetMultiSlotDataStatus(t.userId, static_cast<s32>(t.serviceLabel), owner.npId, owner.virtualUser,
                                           owner.accountId, a.slots, out.plain, out.a, static_cast<u64>(len),
                                           std::move(ctx), out.cross);
    });
}

// Common body of the deletions. It leaves result and size at their defaults, so a table used here
// must not contain a size test and its member must not require kResult.
s32 DeleteData(const Member& m, s32 reqId, const void* target, u64 account, const s32* slotIds, s32 len,
               const void* option) {
    Args a{.target = target, .slotIds = slotIds, .option = option, .len = len, .account = account};
    // The slot ids come from a.slots, which the NegativeSlotId row filled. A deletion table
    // without that row would send an empty list.
    return Run(m, a, reqId, [&](NpHandler& h, const TusTarget& t, const TusOwner& owner, auto ctx) {
        return h.TusDeleteMultiSlotData(t.userId, static_cast<s32>(t.serviceLabel), owner.npId, owner.virtualUser,
                                        owner.accountId, a.slots, std::move(ctx));
    });
}

} // namespace

// ---- Data status of several slots ----

s32 sceNpTusGetMultiSlotDataStatusAsync(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds,
                                        OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                        const void* option) {
    // The call is logged before it is checked, so a refused call leaves this line as well as its
    // error line. NpIdText copies the id through the guest copy and gives an empty text when the
    // pointer is null or cannot be read.
    LOG_INFO(Lib_NpTus, fmt::runtime(kStatusLine), reqId, "targetNpId", NpIdText(targetNpId), Address(slotIds),
             Address(statusArray), statusArraySize, arrayLen, Address(option));
    // The 0 stands in the account place, which OwnerFor does not read for the NpId form.
    return GetStatuses(kStatusMember, reqId, targetNpId, 0, slotIds, statusArray, statusArraySize, arrayLen, option);
}

s32 sceNpTusGetMultiSlotDataStatusVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                             const s32* slotIds, OrbisNpTusDataStatus* statusArray,
                                             u64 statusArraySize, s32 arrayLen, const void* option) {
    // The name is read here for the log only. The VirtualUser row reads it again, and that second
    // reading is the one that is checked and sent.
    LOG_INFO(Lib_NpTus, fmt::runtime(kStatusLine), reqId, "targetVirtualUserId",
             VirtualUserText(targetVirtualUserId), Address(slotIds), Address(statusArray), statusArraySize, arrayLen,
             Address(option));
    return GetStatuses(kStatusVUserMember, reqId, targetVirtualUserId, 0, slotIds, statusArray, statusArraySize,
                       arrayLen, option);
}

s32 sceNpTusGetMultiSlotDataStatusAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                         OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                         const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kStatusLine), reqId, "targetAccountId", targetAccountId, Address(slotIds),
             Address(statusArray), statusArraySize, arrayLen, Address(option));
    // The null target is expected: kStatusAMember does not require one, and the owner is made from
    // the account id.
    return GetStatuses(kStatusAMember, reqId, nullptr, targetAccountId, slotIds, statusArray, statusArraySize,
                       arrayLen, option);
}

s32 sceNpTusGetMultiSlotDataStatusAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                              const s32* slotIds, OrbisNpTusDataStatusA* statusArray,
                                              u64 statusArraySize, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kStatusLine), reqId, "targetVirtualUserId",
             VirtualUserText(targetVirtualUserId), Address(slotIds), Address(statusArray), statusArraySize, arrayLen,
             Address(option));
    // Writes the A record although the target is a virtual user. The record type follows the
    // export's array and the owner follows the member, independently of each other.
    return GetStatuses(kStatusAVUserMember, reqId, targetVirtualUserId, 0, slotIds, statusArray, statusArraySize,
                       arrayLen, option);
}

s32 sceNpTusGetMultiSlotDataStatusForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                                    OrbisNpTusDataStatusForCrossSave* statusArray,
                                                    u64 statusArraySize, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kStatusLine), reqId, "targetAccountId", targetAccountId, Address(slotIds),
             Address(statusArray), statusArraySize, arrayLen, Address(option));
    // The array type selects the cross-save layout and kStatusCSMember expects the size of that
    // same record. The two must be changed together, or a correctly sized array would be refused.
    return GetStatuses(kStatusCSMember, reqId, nullptr, targetAccountId, slotIds, statusArray, statusArraySize,
                       arrayLen, option);
}

s32 sceNpTusGetMultiSlotDataStatusForCrossSaveVUserAsync(s32 reqId,
                                                         const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                                         const s32* slotIds,
                                                         OrbisNpTusDataStatusForCrossSave* statusArray,
                                                         u64 statusArraySize, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kStatusLine), reqId, "targetVirtualUserId",
             VirtualUserText(targetVirtualUserId), Address(slotIds), Address(statusArray), statusArraySize, arrayLen,
             Address(option));
    // Combines the cross-save record with a virtual user as the owner, so an empty name is refused
    // only after the array size was found right.
    return GetStatuses(kStatusCSVUserMember, reqId, targetVirtualUserId, 0, slotIds, statusArray, statusArraySize,
                       arrayLen, option);
}

s32 sceNpTusGetMultiSlotDataStatus(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds,
                                   OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                   const void* option) {
    // The synchronous forms hold no checks or logging of their own. They start the asynchronous
    // export on the same request and give its return code to WaitSync, so a refusal is logged
    // under the asynchronous name.
    return WaitSync(reqId, sceNpTusGetMultiSlotDataStatusAsync(reqId, targetNpId, slotIds, statusArray,
                                                               statusArraySize, arrayLen, option));
}

s32 sceNpTusGetMultiSlotDataStatusVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                        const s32* slotIds, OrbisNpTusDataStatus* statusArray, u64 statusArraySize,
                                        s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotDataStatusVUserAsync(reqId, targetVirtualUserId, slotIds, statusArray,
                                                                    statusArraySize, arrayLen, option));
}

s32 sceNpTusGetMultiSlotDataStatusA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                    OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                    const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotDataStatusAAsync(reqId, targetAccountId, slotIds, statusArray,
                                                                statusArraySize, arrayLen, option));
}

s32 sceNpTusGetMultiSlotDataStatusAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                         const s32* slotIds, OrbisNpTusDataStatusA* statusArray, u64 statusArraySize,
                                         s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotDataStatusAVUserAsync(reqId, targetVirtualUserId, slotIds,
                                                                     statusArray, statusArraySize, arrayLen, option));
}

s32 sceNpTusGetMultiSlotDataStatusForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                               OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                               s32 arrayLen, const void* option) {
    // The caller's array is handed on as it is, without a buffer in between, so it has to stay
    // valid until the operation has ended.
    return WaitSync(reqId, sceNpTusGetMultiSlotDataStatusForCrossSaveAsync(reqId, targetAccountId, slotIds,
                                                                           statusArray, statusArraySize, arrayLen,
                                                                           option));
}

s32 sceNpTusGetMultiSlotDataStatusForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                                    const s32* slotIds,
                                                    OrbisNpTusDataStatusForCrossSave* statusArray,
                                                    u64 statusArraySize, s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotDataStatusForCrossSaveVUserAsync(reqId, targetVirtualUserId, slotIds,
                                                                                statusArray, statusArraySize,
                                                                                arrayLen, option));
}

// ---- Deletion of the data of several slots ----

s32 sceNpTusDeleteMultiSlotDataAsync(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds, s32 arrayLen,
                                     const void* option) {
    // Label and value of the target come before the slot ids, as kDeleteLine expects. Only the
    // address of slotIds is printed; the ids themselves are first read by the checks.
    LOG_INFO(Lib_NpTus, fmt::runtime(kDeleteLine), reqId, "targetNpId", NpIdText(targetNpId), Address(slotIds),
             arrayLen, Address(option));
    return DeleteData(kDeleteMember, reqId, targetNpId, 0, slotIds, arrayLen, option);
}

s32 sceNpTusDeleteMultiSlotDataVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                          const s32* slotIds, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kDeleteLine), reqId, "targetVirtualUserId",
             VirtualUserText(targetVirtualUserId), Address(slotIds), arrayLen, Address(option));
    // The name reaches the sender through the VirtualUser row of kDeleteVUser, not through the
    // text made for the log line above.
    return DeleteData(kDeleteVUserMember, reqId, targetVirtualUserId, 0, slotIds, arrayLen, option);
}

s32 sceNpTusDeleteMultiSlotDataAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds, s32 arrayLen,
                                      const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kDeleteLine), reqId, "targetAccountId", targetAccountId, Address(slotIds),
             arrayLen, Address(option));
    // An arrayLen of 0 returns kInvalid here, whereas the plain and VUser deletions return
    // kInsufficient for it.
    return DeleteData(kDeleteAMember, reqId, nullptr, targetAccountId, slotIds, arrayLen, option);
}

s32 sceNpTusDeleteMultiSlotData(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds, s32 arrayLen,
                                const void* option) {
    // The arguments are checked inside the asynchronous export, so its refusal code arrives here
    // as the second argument of WaitSync.
    return WaitSync(reqId, sceNpTusDeleteMultiSlotDataAsync(reqId, targetNpId, slotIds, arrayLen, option));
}

s32 sceNpTusDeleteMultiSlotDataVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                     const s32* slotIds, s32 arrayLen, const void* option) {
    return WaitSync(reqId,
                    sceNpTusDeleteMultiSlotDataVUserAsync(reqId, targetVirtualUserId, slotIds, arrayLen, option));
}

s32 sceNpTusDeleteMultiSlotDataA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds, s32 arrayLen,
                                 const void* option) {
    return WaitSync(reqId, sceNpTusDeleteMultiSlotDataAAsync(reqId, targetAccountId, slotIds, arrayLen, option));
}

// ---- Data: chunked writes and positioned reads ----

namespace {

// Writes (table W): plain, VUser, A, AVUser.
constexpr Check kWrite[] = {
    {Test::Option, kInvalid, "Invalid argument"},
    {Test::MissingOrZero, kInsufficient, "insufficient argument"},
    {Test::SlotOrOvershoot, kInvalid, "Invalid argument"},
};
// The option is tested before the pointers, the reverse of the status tables: a call with both an
// option and null data gets kInvalid. A totalSize of 0 cannot pass, since sendSize must be at
// least 1 and must not exceed it.
constexpr Check kWriteVUser[] = {
    {Test::Option, kInvalid, "Invalid argument"},
    {Test::MissingOrZero, kInsufficient, "insufficient argument"},
    {Test::SlotOrOvershoot, kInvalid, "Invalid argument"},
    {Test::VirtualUser, kInvalid, "Invalid vuser"},
};
// The same tests and codes as the plain write; only the wording of the error lines differs, which
// is why the table is separate.
constexpr Check kWriteA[] = {
    {Test::Option, kInvalid, "Invalid option provided"},
    {Test::MissingOrZero, kInsufficient, "Insufficient argument"},
    {Test::SlotOrOvershoot, kInvalid, "Invalid argument"},
};
// Its third text speaks of the slot id, but the row also fails when sendSize is above totalSize.
constexpr Check kWriteAVUser[] = {
    {Test::Option, kInvalid, "Invalid option provided"},
    {Test::MissingOrZero, kInsufficient, "Insufficient argument"},
    {Test::SlotOrOvershoot, kInvalid, "Invalid slot ID"},
    {Test::VirtualUser, kInvalid, "Invalid virtual user ID"},
};
// Reads (table R).
constexpr Check kRead[] = {
    {Test::Option, kInvalid, "invalid argument"},
    {Test::MissingOrZero, kInsufficient, "insufficient argument"},
    {Test::Slot, kInvalid, "invalid slotId"},
};
// For the reads, MissingOrZero looks at the status size, not at recvSize. A recvSize of 0
// therefore passes the checks.
constexpr Check kReadVUser[] = {
    {Test::Option, kInvalid, "invalid argument"},
    {Test::MissingOrZero, kInsufficient, "insufficient argument"},
    {Test::Slot, kInvalid, "invalid slotId"},
    {Test::VirtualUser, kInvalid, "invalid vuser"},
};
constexpr Check kReadA[] = {
    {Test::Option, kInvalid, "invalid argument"},
    {Test::MissingOrZero, kInsufficient, "insufficient argument"},
    {Test::Slot, kInvalid, "Invalid slot ID"},
};
constexpr Check kReadAVUser[] = {
    {Test::Option, kInvalid, "Invalid option provided"},
    {Test::MissingOrZero, kInsufficient, "Insufficient argument"},
    {Test::Slot, kInvalid, "Invalid slot ID"},
    {Test::VirtualUser, kInvalid, "Invalid virtual user ID"},
};
// RowSize wants exactly one cross-save record, compared with the member's rowSize. Both numbers
// are logged by the row's own text, so the members need no sizeText, but they must set rowSize or
// the default of 120 would be compared.
constexpr Check kReadCS[] = {
    {Test::Option, kInvalid, "invalid argument"},
    {Test::MissingOrZero, kInsufficient, "insufficient argument"},
    {Test::RowSize, kAlignment, "size mismatch: dataStatusSize={} but sizeof(OrbisNpTusDataStatusForCrossSave)={}"},
};
constexpr Check kReadCSVUser[] = {
    {Test::Option, kInvalid, "invalid argument"},
    {Test::MissingOrZero, kInsufficient, "insufficient argument"},
    {Test::RowSize, kAlignment, "size mismatch: dataStatusSize={} but sizeof(OrbisNpTusDataStatusForCrossSave)={}"},
    {Test::VirtualUser, kInvalid, "invalid argument"},
};

// Only the data pointer is required. A null targetNpId passes the checks and is handed to
// OwnerOfNpId together with the resolved target.
constexpr Member kWriteMember{"sceNpTusSetDataAsync", Form::NpId, kValues, kWrite, nullptr};
// Here the target is required, since the virtual user's name can only come from that pointer.
constexpr Member kWriteVUserMember{"sceNpTusSetDataVUserAsync", Form::VirtualUser, kTarget | kValues, kWriteVUser,
                                   nullptr};
constexpr Member kWriteAMember{"sceNpTusSetDataAAsync", Form::Account, kValues, kWriteA, nullptr};
constexpr Member kWriteAVUserMember{"sceNpTusSetDataAVUserAsync", Form::VirtualUser, kTarget | kValues, kWriteAVUser,
                                    nullptr};
// As with the plain write, the target is not required; the status record is. The data pointer is
// not covered by a check, because a read without it asks for the status alone.
constexpr Member kReadMember{"sceNpTusGetDataAsync", Form::NpId, kResult, kRead, nullptr};
constexpr Member kReadVUserMember{"sceNpTusGetDataVUserAsync", Form::VirtualUser, kTarget | kResult, kReadVUser,
                                  nullptr};
constexpr Member kReadAMember{"sceNpTusGetDataAAsync", Form::Account, kResult, kReadA, nullptr};
constexpr Member kReadAVUserMember{"sceNpTusGetDataAVUserAsync", Form::VirtualUser, kTarget | kResult, kReadAVUser,
                                   nullptr};
// kStatusRowCS is what the RowSize row compares dataStatusSize with.
constexpr Member kReadCSMember{"sceNpTusGetDataForCrossSaveAsync", Form::Account, kResult, kReadCS, nullptr,
                               kStatusRowCS};
constexpr Member kReadCSVUserMember{"sceNpTusGetDataForCrossSaveVUserAsync", Form::VirtualUser, kTarget | kResult,
                                    kReadCSVUser, nullptr, kStatusRowCS};

// Taken from the array member itself, so it is the most that can be copied out of a data-info
// block, whatever its size field says.
constexpr std::size_t kMaxInfoBytes = sizeof(OrbisNpTusDataInfo::data);

/// The transfer key of a call: its slot and the account id and text its form names.
struct Key {
    s32 slot;
    s64 account;
    std::string text;
};

// The text is the NpId for the NpId form and the virtual user's name for the others. The account
// id is part of the key too, so two calls by account id with different targets do not share a
// record.
Key KeyOf(const Member& m, const TusOwner& owner, s32 slot) {
    return Key{slot, owner.accountId, m.form == Form::NpId ? owner.npId : owner.virtualUser};
}

// A call goes on with the request's record only when the slot, the account id and the text all
// match. x.virtualUser holds the key's text, so for the NpId form it is compared with an NpId. A
// change of target or slot between two chunks thus starts over.
bool Continues(const NpTusDataXfer& x, const Key& key) {
    return x.active && x.slotId == key.slot && x.accountId == key.account && x.virtualUser == key.text;
}

// Adds one chunk to the request's transfer record and sends the whole blob once the last byte is
// there. For a write of 100 bytes in chunks of 40, 40 and 20, the first two calls complete at once
// with 0 and the third sends 100 bytes. Author is the type in which the export names the last
// author, and it selects the ConditionsOf overload.
template <typename Author>
s32 WriteChunk(const Member& m, s32 reqId, const void* target, u64 account, s32 slotId, u64 totalSize, u64 sendSize,
               const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize, const Author* author,
               const OrbisRtcTick* date, const void* option) {
    // `size` is this chunk and `total` the whole write, which is what SlotOrOvershoot compares.
    Args a{.target = target, .values = data, .option = option, .size = sendSize, .total = totalSize,
           .slotId = slotId, .account = account};
    if (const s32 refused = Checked(m, a); refused != 0) {
        return refused;
    }
    // Reserved in one piece when the write opens: a bound keeps a guest's size from reserving
    // whatever it names.
    const u64 limit = KqNetSettingsImpl::GetInstance().GetTusDataLimit();
    // Compares the totalSize of the present call, on later chunks too, although the record keeps
    // the size given when the write was opened.
    if (totalSize > limit) {
        LogRefusal(m, fmt::format("totalSize {} exceeds the limit of {} bytes", totalSize, limit));
        return kInvalid;
    }
    Conditions c;
    // Read before the request is touched, so an unreadable condition adds nothing to the gathered
    // data. The conditions are not kept in the record: those sent are the ones given with the
    // completing chunk. A write has no compare value, hence the null.
    if (const s32 refused = ConditionsOf(m, author, date, nullptr, c); refused != 0) {
        return refused;
    }
    TusTarget t;
    // The owner and the key are built from the resolved target, so this has to come before both.
    if (const s32 resolved = ResolveTus(reqId, t); resolved != 0) {
        return resolved;
    }
    const TusOwner owner = OwnerFor(m, a, t);
    const Key key = KeyOf(m, owner, slotId);
    std::vector<u8> blob;
    std::vector<u8> infoBytes;
    bool complete = false;
    s32 refused = 0;
    // The callback cannot return a code from this function, so it leaves its outcome in `refused`,
    // `complete` and the two buffers. They are read only after WithTransfer has come back.
    const bool found = WithTransfer(reqId, [&](NpTusDataXfer& x) {
        // A record a read opened is never continued by a write: the write gathers all of its own
        // chunks and sends its own data-info block.
        if (!Continues(x, key) || !x.write) {
            OrbisNpTusDataInfo block{};
            // A null info or a struct size below the block's own size opens the write without info
            // bytes and is not refused. The block is copied before Begin, so an unreadable one
            // leaves the record as it was.
            const bool with_info = info != nullptr && infoStructSize >= sizeof(OrbisNpTusDataInfo);
            if (with_info && !GuestCopy::CopyFromGuest(&block, info, sizeof(block))) {
                LogRefusal(m, "info is not readable");
                refused = kInvalid;
                return;
            }
            // Replaces whatever transfer the record held. Info and total size are taken here only;
            // a later chunk's values for them do not change the open write.
            x.Begin(key.slot, key.account, key.text);
            x.write = true;
            x.totalSize = totalSize;
            x.sendBuf.reserve(totalSize);
            if (with_info) {
                // The size field comes from the game, so it is cut to the array's length before it
                // is used as an end pointer.
                const std::size_t n = static_cast<std::size_t>(std::min<u64>(block.size, kMaxInfoBytes));
                x.info.assign(block.data, block.data + n);
            }
        } else if (x.sendBuf.size() + sendSize > x.totalSize) {
            // Nothing past the size the write named is sent; what was gathered stays.
            LogRefusal(m, fmt::format("chunk of {} bytes overshoots the write: {} of {} bytes gathered", sendSize,
                                      x.sendBuf.size(), x.totalSize));
            refused = kInvalid;
            return;
        }
        // The buffer grows first and the guest bytes are copied straight into the new tail. If the
        // copy fails, the buffer is cut back to `at`, so its size again counts only bytes really
        // gathered and the same chunk can be given again.
        const std::size_t at = x.sendBuf.size();
        x.sendBuf.resize(at + sendSize);
        if (!GuestCopy::CopyFromGuest(x.sendBuf.data() + at, data, sendSize)) {
            x.sendBuf.resize(at);
            LogRefusal(m, "data is not readable");
            refused = kInvalid;
            return;
        }
        // The size can reach totalSize but not pass it: the checks bound the first chunk and the
        // branch above bounds the later ones. With 80 of 100 bytes gathered, a chunk of 30 is
        // refused and the 80 stay.
        complete = x.sendBuf.size() >= x.totalSize;
        if (complete) {
            // Moved out because the send happens after the callback. Setting the record back to
            // its default keeps the finished write's bytes and key out of the next transfer.
            blob = std::move(x.sendBuf);
            infoBytes = std::move(x.info);
            x = NpTusDataXfer{};
        }
    });
    if (!found) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // Returned before AttachCtx, so a refused chunk does not put a new operation on the request.
    if (refused != 0) {
        return refused;
    }
    std::shared_ptr<TusRequestCtx> ctx = AttachCtx(reqId);
    if (!ctx) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // More chunks are to come, so nothing is sent. The operation is completed here with 0 because
    // no reply will ever do it; without this a wait on the request would last until its timeout.
    if (!complete) {
        ctx->SetResult(0);
        return 0;
    }
    // Sends the blob that holds all chunks, not just the last one. `ctx` is copied, not moved,
    // because the error path below still needs it.
    const s32 sent = Handler().TusSetData(t.userId, static_cast<s32>(t.serviceLabel), owner.npId, owner.virtualUser,
                                          owner.accountId, slotId, blob, infoBytes, c.hasAuthor, c.authorAccount,
                                          c.authorNpId, c.hasDate, c.date, ctx);
    // A failed send gets no reply, so the operation is completed with the code here to release its
    // waiters. When the send succeeds, 0 means only that it was started; its result arrives
    // through ctx.
    if (sent < 0) {
        ctx->SetResult(sent);
        return sent;
    }
    return 0;
}

// Reads the next piece of a slot's data and its status. The position is kept in the request's
// transfer record, so repeated calls with the same slot and target walk through the data without
// the game naming an offset.
template <typename Status>
s32 ReadData(const Member& m, s32 reqId, const void* target, u64 account, s32 slotId, Status* status,
             u64 statusSize, void* data, u64 recvSize, const void* option) {
    // `size` is the size of the status record, so the size tests of the read tables apply to that
    // and not to recvSize.
    Args a{.target = target, .result = status, .option = option, .size = statusSize, .slotId = slotId,
           .account = account};
    if (const s32 refused = Checked(m, a); refused != 0) {
        return refused;
    }
    TusTarget t;
    if (const s32 resolved = ResolveTus(reqId, t); resolved != 0) {
        return resolved;
    }
    const TusOwner owner = OwnerFor(m, a, t);
    const Key key = KeyOf(m, owner, slotId);
    u64 offset = 0;
    const bool found = WithTransfer(reqId, [&](NpTusDataXfer& x) {
        // Another slot or target starts a new transfer, so the position of an earlier read is not
        // applied to different data.
        if (!Continues(x, key)) {
            x.Begin(key.slot, key.account, key.text);
        }
        // The position is taken before it is advanced: with a recvSize of 4096, the first call
        // reads at 0 and the second at 4096. It moves by the size asked for, not by the number of
        // bytes a reply brings.
        offset = x.recvOffset;
        // A call for the status alone leaves the position where it is, so the next read with a
        // buffer misses nothing.
        if (data != nullptr) {
            x.recvOffset += recvSize;
        }
    });
    if (!found) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // Attached only after the record was found and the offset fixed, and before the send, because
    // the reply needs this object to complete.
    std::shared_ptr<TusRequestCtx> ctx = AttachCtx(reqId);
    if (!ctx) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    const Statuses out = StatusesOf(status);
    // For cross-save the checks have already required statusSize to equal this row size. The other
    // two forms only know that it is not 0, so the size given by the game goes along as the limit.
    const u64 cap = out.cross != nullptr ? kStatusRowCS : statusSize;
    // out.a stands apart from out.plain and out.cross in the argument list; only the one matching
    // Status is set. Without a data buffer the receive size is sent as 0, whatever the game
    // passed.
    const s32 sent = Handler().TusGetData(t.userId, static_cast<s32>(t.serviceLabel), owner.npId, owner.virtualUser,
                                          owner.accountId, slotId, out.a, cap, data, data != nullptr ? recvSize : 0,
                                          offset, ctx, out.plain, out.cross);
    // As with the write, a failed start is stored in the operation too, so that a later wait or
    // poll finds the same code that is returned here.
    if (sent < 0) {
        ctx->SetResult(sent);
        return sent;
    }
    return 0;
}

// The last-author and last-date conditions are not part of the line. As in the status lines, the
// second and third places are the target's label and value.
constexpr const char* kWriteLine = "reqId = {}, {} = {}, slotId = {}, totalSize = {}, sendSize = {}, data = {}, "
                                   "info = {}, infoStructSize = {}, option = {}";
constexpr const char* kReadLine = "reqId = {}, {} = {}, slotId = {}, dataStatus = {}, dataStatusSize = {}, "
                                  "data = {}, recvSize = {}, option = {}";

} // namespace

s32 sceNpTusSetDataAsync(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, u64 totalSize, u64 sendSize,
                         const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                         const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                         const void* option) {
    // Logged once for each chunk, so a write in three chunks leaves three lines with the same
    // totalSize.
    LOG_INFO(Lib_NpTus, fmt::runtime(kWriteLine), reqId, "targetNpId", NpIdText(targetNpId), slotId, totalSize,
             sendSize, Address(data), Address(info), infoStructSize, Address(option));
    return WriteChunk(kWriteMember, reqId, targetNpId, 0, slotId, totalSize, sendSize, data, info, infoStructSize,
                      isLastChangedAuthor, isLastChangedDate, option);
}

s32 sceNpTusSetDataVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                              u64 totalSize, u64 sendSize, const void* data, const OrbisNpTusDataInfo* info,
                              u64 infoStructSize, const OrbisNpId* isLastChangedAuthor,
                              const OrbisRtcTick* isLastChangedDate, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kWriteLine), reqId, "targetVirtualUserId", VirtualUserText(targetVirtualUserId),
             slotId, totalSize, sendSize, Address(data), Address(info), infoStructSize, Address(option));
    // The target is a virtual user, but the last author is still named by an NpId. The author's
    // type is independent of the form and only selects how the condition is read.
    return WriteChunk(kWriteVUserMember, reqId, targetVirtualUserId, 0, slotId, totalSize, sendSize, data, info,
                      infoStructSize, isLastChangedAuthor, isLastChangedDate, option);
}

s32 sceNpTusSetDataAAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, u64 totalSize, u64 sendSize,
                          const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                          const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                          const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kWriteLine), reqId, "targetAccountId", targetAccountId, slotId, totalSize,
             sendSize, Address(data), Address(info), infoStructSize, Address(option));
    // Here the last author is an account id, so the condition ends up in authorAccount and
    // authorNpId stays empty.
    return WriteChunk(kWriteAMember, reqId, nullptr, targetAccountId, slotId, totalSize, sendSize, data, info,
                      infoStructSize, isLastChangedAuthor, isLastChangedDate, option);
}

s32 sceNpTusSetDataAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                               u64 totalSize, u64 sendSize, const void* data, const OrbisNpTusDataInfo* info,
                               u64 infoStructSize, const OrbisNpAccountId* isLastChangedAuthor,
                               const OrbisRtcTick* isLastChangedDate, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kWriteLine), reqId, "targetVirtualUserId", VirtualUserText(targetVirtualUserId),
             slotId, totalSize, sendSize, Address(data), Address(info), infoStructSize, Address(option));
    // A virtual user as the target with an account id as the last author. The owner still comes
    // from the name stored by the VirtualUser row.
    return WriteChunk(kWriteAVUserMember, reqId, targetVirtualUserId, 0, slotId, totalSize, sendSize, data, info,
                      infoStructSize, isLastChangedAuthor, isLastChangedDate, option);
}

s32 sceNpTusSetData(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, u64 totalSize, u64 sendSize,
                    const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                    const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate, const void* option) {
    // Also works for a chunk that does not finish the write: the asynchronous form has then
    // already completed the operation with 0, so no reply is needed. The game calls this once per
    // chunk on the same request.
    return WaitSync(reqId, sceNpTusSetDataAsync(reqId, targetNpId, slotId, totalSize, sendSize, data, info,
                                                infoStructSize, isLastChangedAuthor, isLastChangedDate, option));
}

s32 sceNpTusSetDataVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId, u64 totalSize,
                         u64 sendSize, const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                         const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                         const void* option) {
    return WaitSync(reqId, sceNpTusSetDataVUserAsync(reqId, targetVirtualUserId, slotId, totalSize, sendSize, data,
                                                     info, infoStructSize, isLastChangedAuthor, isLastChangedDate,
                                                     option));
}

s32 sceNpTusSetDataA(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, u64 totalSize, u64 sendSize,
                     const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                     const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                     const void* option) {
    // A totalSize above the configured limit is refused in the asynchronous form, so both forms
    // share that limit.
    return WaitSync(reqId, sceNpTusSetDataAAsync(reqId, targetAccountId, slotId, totalSize, sendSize, data, info,
                                                 infoStructSize, isLastChangedAuthor, isLastChangedDate, option));
}

s32 sceNpTusSetDataAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId, u64 totalSize,
                          u64 sendSize, const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                          const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                          const void* option) {
    return WaitSync(reqId, sceNpTusSetDataAVUserAsync(reqId, targetVirtualUserId, slotId, totalSize, sendSize, data,
                                                      info, infoStructSize, isLastChangedAuthor, isLastChangedDate,
                                                      option));
}

s32 sceNpTusGetDataAsync(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, OrbisNpTusDataStatus* dataStatus,
                         u64 dataStatusSize, void* data, u64 recvSize, const void* option) {
    // dataStatusSize and recvSize are easily confused: the first belongs to the status record and
    // is checked, the second is the room in `data` and also the step by which the position moves.
    LOG_INFO(Lib_NpTus, fmt::runtime(kReadLine), reqId, "targetNpId", NpIdText(targetNpId), slotId,
             Address(dataStatus), dataStatusSize, Address(data), recvSize, Address(option));
    return ReadData(kReadMember, reqId, targetNpId, 0, slotId, dataStatus, dataStatusSize, data, recvSize, option);
}

s32 sceNpTusGetDataVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                              OrbisNpTusDataStatus* dataStatus, u64 dataStatusSize, void* data, u64 recvSize,
                              const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kReadLine), reqId, "targetVirtualUserId", VirtualUserText(targetVirtualUserId),
             slotId, Address(dataStatus), dataStatusSize, Address(data), recvSize, Address(option));
    // The name is part of the transfer key, so changing the virtual user between two reads starts
    // again at offset 0.
    return ReadData(kReadVUserMember, reqId, targetVirtualUserId, 0, slotId, dataStatus, dataStatusSize, data,
                    recvSize, option);
}

s32 sceNpTusGetDataAAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, OrbisNpTusDataStatusA* dataStatus,
                          u64 dataStatusSize, void* data, u64 recvSize, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kReadLine), reqId, "targetAccountId", targetAccountId, slotId,
             Address(dataStatus), dataStatusSize, Address(data), recvSize, Address(option));
    // The account id takes the place of the name in the transfer key, and the null target is
    // accepted because kReadAMember requires only the status record.
    return ReadData(kReadAMember, reqId, nullptr, targetAccountId, slotId, dataStatus, dataStatusSize, data, recvSize,
                    option);
}

s32 sceNpTusGetDataAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                               OrbisNpTusDataStatusA* dataStatus, u64 dataStatusSize, void* data, u64 recvSize,
                               const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kReadLine), reqId, "targetVirtualUserId", VirtualUserText(targetVirtualUserId),
             slotId, Address(dataStatus), dataStatusSize, Address(data), recvSize, Address(option));
    return ReadData(kReadAVUserMember, reqId, targetVirtualUserId, 0, slotId, dataStatus, dataStatusSize, data,
                    recvSize, option);
}

s32 sceNpTusGetDataForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId,
                                     OrbisNpTusDataStatusForCrossSave* dataStatus, u64 dataStatusSize, void* data,
                                     u64 recvSize, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kReadLine), reqId, "targetAccountId", targetAccountId, slotId,
             Address(dataStatus), dataStatusSize, Address(data), recvSize, Address(option));
    // The type of dataStatus selects both the cross-save pointer and the fixed record size in
    // ReadData, in agreement with the size that kReadCSMember checks.
    return ReadData(kReadCSMember, reqId, nullptr, targetAccountId, slotId, dataStatus, dataStatusSize, data,
                    recvSize, option);
}

s32 sceNpTusGetDataForCrossSaveVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                          OrbisNpTusDataStatusForCrossSave* dataStatus, u64 dataStatusSize,
                                          void* data, u64 recvSize, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kReadLine), reqId, "targetVirtualUserId", VirtualUserText(targetVirtualUserId),
             slotId, Address(dataStatus), dataStatusSize, Address(data), recvSize, Address(option));
    // The name check comes after the record size check, so a wrong dataStatusSize returns
    // kAlignment even when the name is empty.
    return ReadData(kReadCSVUserMember, reqId, targetVirtualUserId, 0, slotId, dataStatus, dataStatusSize, data,
                    recvSize, option);
}

s32 sceNpTusGetData(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, OrbisNpTusDataStatus* dataStatus,
                    u64 dataStatusSize, void* data, u64 recvSize, const void* option) {
    // Reading data larger than the buffer takes repeated calls on one request with the same slot
    // and target; each call gets the piece that follows the last one.
    return WaitSync(reqId,
                    sceNpTusGetDataAsync(reqId, targetNpId, slotId, dataStatus, dataStatusSize, data, recvSize, option));
}

s32 sceNpTusGetDataVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                         OrbisNpTusDataStatus* dataStatus, u64 dataStatusSize, void* data, u64 recvSize,
                         const void* option) {
    return WaitSync(reqId, sceNpTusGetDataVUserAsync(reqId, targetVirtualUserId, slotId, dataStatus, dataStatusSize,
                                                     data, recvSize, option));
}

s32 sceNpTusGetDataA(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, OrbisNpTusDataStatusA* dataStatus,
                     u64 dataStatusSize, void* data, u64 recvSize, const void* option) {
    return WaitSync(reqId, sceNpTusGetDataAAsync(reqId, targetAccountId, slotId, dataStatus, dataStatusSize, data,
                                                 recvSize, option));
}

s32 sceNpTusGetDataAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                          OrbisNpTusDataStatusA* dataStatus, u64 dataStatusSize, void* data, u64 recvSize,
                          const void* option) {
    return WaitSync(reqId, sceNpTusGetDataAVUserAsync(reqId, targetVirtualUserId, slotId, dataStatus, dataStatusSize,
                                                      data, recvSize, option));
}

s32 sceNpTusGetDataForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId,
                                OrbisNpTusDataStatusForCrossSave* dataStatus, u64 dataStatusSize, void* data,
                                u64 recvSize, const void* option) {
    // The position is kept with the request, not with the form of the call, so synchronous and
    // asynchronous reads of the same slot and target on one request continue each other.
    return WaitSync(reqId, sceNpTusGetDataForCrossSaveAsync(reqId, targetAccountId, slotId, dataStatus,
                                                            dataStatusSize, data, recvSize, option));
}

s32 sceNpTusGetDataForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                     OrbisNpTusDataStatusForCrossSave* dataStatus, u64 dataStatusSize, void* data,
                                     u64 recvSize, const void* option) {
    // The status record and the data buffer are passed through untouched, so both must remain
    // valid while the operation runs.
    return WaitSync(reqId, sceNpTusGetDataForCrossSaveVUserAsync(reqId, targetVirtualUserId, slotId, dataStatus,
                                                                 dataStatusSize, data, recvSize, option));
}

} // namespace Libraries::Np::NpTus
