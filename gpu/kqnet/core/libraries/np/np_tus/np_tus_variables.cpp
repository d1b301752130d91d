// libSceNpTus's variable exports: multi-slot get, set and delete, add-and-get and try-and-set, in
// every target form, each checked by its member's row of checks (np_tus_checks) before the common
// shape of a title-storage operation resolves, attaches and sends.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_tus/np_tus.h"
#include "core/libraries/np/np_tus/np_tus_checks.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpTus {

namespace {

using namespace Checks;

// Args takes a result pointer, a byte size and a count, but nothing that tells which of the three
// record types lies behind the pointer. Equal sizes make that harmless: a size test that works
// from Args alone gives the same answer for all three.
constexpr u64 kVariableSize = sizeof(OrbisNpTusVariable);
// A field added to one record type alone stops the build here, rather than turning up at run time
// as a size refusal for a buffer the game measured correctly.
static_assert(sizeof(OrbisNpTusVariableA) == kVariableSize && sizeof(OrbisNpTusVariableForCrossSave) == kVariableSize);

// The five codes from here to kInvalidType are the whole vocabulary of the check lists below. A
// refusal goes back unchanged through the senders to the async export's return value, so swapping
// one code for another changes what the game sees.
constexpr s32 kInsufficient = ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
constexpr s32 kInvalid = ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
constexpr s32 kTooMany = ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_SLOTID;
// Paired below only with RowsSize and RowSize, so it reports a result buffer whose byte count is
// wrong. Despite the name, no list ties it to the address of the buffer.
constexpr s32 kAlignment = ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
// Only the two account-style try-and-set lists use this code. The plain ones answer an undefined
// opeType with kInvalid, so the same mistake has two codes depending on the export.
constexpr s32 kInvalidType = ORBIS_NP_COMMUNITY_ERROR_INVALID_TYPE;

// Check lists of the multi-slot members.
constexpr Check kGet[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::EmptyOrOption, kInvalid, "Invalid argument"},
    {Test::TooManySlots, kTooMany, "Too many slots requested: {}"},
    {Test::NegativeSlotId, kInvalid, "Invalid slot ID found"},
    {Test::RowsSize, kAlignment, nullptr},
};
// The kGet list with the virtual user test added at the end. A call that has both a bad slot ID
// and a bad virtual user therefore meets the slot test earlier in the list. It serves the A and
// cross-save virtual user gets, while the plain record's virtual user get has its own list.
constexpr Check kGetVUser[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::EmptyOrOption, kInvalid, "Invalid argument"},
    {Test::TooManySlots, kTooMany, "Too many slots requested: {}"},
    {Test::NegativeSlotId, kInvalid, "Invalid slot ID found"},
    {Test::RowsSize, kAlignment, nullptr},
    {Test::VirtualUser, kInvalid, "Invalid virtual user ID"},
};
// Stands apart from kGetVUser because the empty case is grouped with the missing arguments instead
// of with the option. An empty request is thus kInsufficient here but kInvalid in kGetVUser. The
// texts differ too, so merging the two lists would change both the code and the log.
constexpr Check kGetVUserLower[] = {
    {Test::MissingOrEmpty, kInsufficient, "insufficient argument"},
    {Test::Option, kInvalid, "invalid argument"},
    {Test::TooManySlots, kTooMany, "too many slots: arrayLen={} (max {})"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
    {Test::RowsSize, kAlignment, nullptr},
    {Test::VirtualUser, kInvalid, "invalid argument"},
};
// No RowsSize row, because a set returns no records and its exports take no byte size. The amount
// to read from the game follows from the slot count alone, in SetVariables.
constexpr Check kSet[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::EmptyOrOption, kInvalid, "Invalid argument"},
    {Test::TooManySlots, kTooMany, "Too many slots requested: {}"},
    {Test::NegativeSlotId, kInvalid, "Invalid slot ID found"},
};
// The extra row is the only difference from kSet. The values array has no row of its own for
// readability: SetVariables finds that out when it copies, which is after this whole list has
// passed.
constexpr Check kSetVUser[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::EmptyOrOption, kInvalid, "Invalid argument"},
    {Test::TooManySlots, kTooMany, "Too many slots requested: {}"},
    {Test::NegativeSlotId, kInvalid, "Invalid slot ID found"},
    {Test::VirtualUser, kInvalid, "Invalid virtual user ID"},
};
// Here the empty case shares kInsufficient with the missing arguments, as in kGetVUserLower. The
// text for too many slots has two placeholders where the kGet text has one. With run-time format
// strings fmt ignores surplus arguments, so one argument list can serve both wordings.
constexpr Check kDelete[] = {
    {Test::MissingOrEmpty, kInsufficient, "missing required argument"},
    {Test::Option, kInvalid, "invalid argument"},
    {Test::TooManySlots, kTooMany, "too many slots: arrayLen={} (max {})"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
};
// Repeats the rows of kDelete and appends the virtual user test. The lists are separate arrays, so
// a change to a shared row has to be made in both.
constexpr Check kDeleteVUser[] = {
    {Test::MissingOrEmpty, kInsufficient, "missing required argument"},
    {Test::Option, kInvalid, "invalid argument"},
    {Test::TooManySlots, kTooMany, "too many slots: arrayLen={} (max {})"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
    {Test::VirtualUser, kInvalid, "invalid argument"},
};
// Not interchangeable with kDelete: the empty case moves from kInsufficient to kInvalid. Deleting
// with an empty slot list therefore gives a different code in the account export than in the NP ID
// and virtual user ones.
constexpr Check kDeleteA[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::EmptyOrOption, kInvalid, "invalid argument"},
    {Test::TooManySlots, kTooMany, "too many slots: arrayLen={} (max {})"},
    {Test::NegativeSlotId, kInvalid, "invalid argument"},
};

// Check lists of add-and-get and try-and-set.
constexpr Check kAddPlain[] = {
    {Test::Option, kInvalid, "Invalid argument"},
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::Slot, kInvalid, "Invalid slot ID"},
    {Test::RowSize, kAlignment, nullptr},
};
// Follows the order of kAddPlain, with Option ahead of Missing, where the other add and try lists
// put Missing before or combine the option with the slot. The two rows carry different codes, so a
// call that breaks both rules gets the code of whichever is tested first.
constexpr Check kAddVUser[] = {
    {Test::Option, kInvalid, "Invalid argument"},
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::Slot, kInvalid, "Invalid slotId"},
    {Test::RowSize, kAlignment, nullptr},
    {Test::VirtualUser, kInvalid, "Invalid vuser"},
};
// Option and slot ID share one row and one text here, so the log does not tell which of the two
// was refused. This row stands ahead of Missing, the reverse of kAddAccountVUser.
constexpr Check kAddAccount[] = {
    {Test::OptionOrSlot, kInvalid, "invalid argument"},
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::RowSize, kAlignment, nullptr},
};
// Missing comes first here and second in kAddAccount. For a call with a null result pointer and a
// bad slot ID the order decides between kInsufficient and kInvalid, so the lists cannot be made
// uniform without changing what a game is told.
constexpr Check kAddAccountVUser[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::OptionOrSlot, kInvalid, "invalid argument"},
    {Test::RowSize, kAlignment, nullptr},
    {Test::VirtualUser, kInvalid, "invalid argument"},
};
// OpeType sits after the slot and before the result size. Its code and text are the same as those
// of the row above, so a log line from this list does not separate a bad opeType from a bad slot
// or option.
constexpr Check kTryPlain[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::OptionOrSlot, kInvalid, "invalid argument"},
    {Test::OpeType, kInvalid, "invalid argument"},
    {Test::RowSize, kAlignment, nullptr},
};
// Matches kTryPlain row for row up to the virtual user test, which has its own text and can be
// told apart in the log.
constexpr Check kTryVUser[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::OptionOrSlot, kInvalid, "invalid argument"},
    {Test::OpeType, kInvalid, "invalid argument"},
    {Test::RowSize, kAlignment, nullptr},
    {Test::VirtualUser, kInvalid, "invalid vuser"},
};
// The one difference from kTryPlain is the OpeType row, which has its own code, kInvalidType, and
// a placeholder for the offending value.
constexpr Check kTryAccount[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::OptionOrSlot, kInvalid, "invalid argument"},
    {Test::OpeType, kInvalidType, "undefined opeType {}"},
    {Test::RowSize, kAlignment, nullptr},
};
// Serves both the A and the cross-save virtual user exports. The two differ only in record type,
// and that shows in the size text of their Member, not in this list.
constexpr Check kTryAccountVUser[] = {
    {Test::Missing, kInsufficient, "insufficient argument"},
    {Test::OptionOrSlot, kInvalid, "invalid argument"},
    {Test::OpeType, kInvalidType, "undefined opeType {}"},
    {Test::RowSize, kAlignment, nullptr},
    {Test::VirtualUser, kInvalid, "invalid argument"},
};

// The RowsSize rows leave their text null because the wording depends on the record type, which a
// shared list cannot name. Each Member brings the fitting text instead. The placeholders are the
// size given, the slot count and the size expected: a buffer measured for 2 records with an
// arrayLen of 3 shows the 2-record size, then 3, then 3 times the record size.
constexpr const char* kGetSize = "size mismatch: variablesSize={} but arrayLen {} * sizeof(OrbisNpTusVariable)={}";
constexpr const char* kGetSizeA = "size mismatch: variablesSize={} but arrayLen {} * sizeof(OrbisNpTusVariableA)={}";
constexpr const char* kGetSizeCS =
    "size mismatch: variablesSize={} but arrayLen {} * sizeof(OrbisNpTusVariableForCrossSave)={}";
// Worded separately because this one export calls its parameter variableArraySize, while the other
// multi-slot gets say variablesSize. The log thus names the parameter the way the export declares
// it.
constexpr const char* kGetSizeVUser =
    "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariable)={}";
// The add and try texts have two placeholders, not three: a single record comes back, so there is
// no count to multiply by. They go with RowSize, the multi-slot texts with RowsSize.
constexpr const char* kAddSize = "size mismatch: outVariableSize={} but sizeof(OrbisNpTusVariable)={}";
constexpr const char* kAddSizeA = "size mismatch: outVariableSize={} but sizeof(OrbisNpTusVariableA)={}";
constexpr const char* kAddSizeCS = "size mismatch: outVariableSize={} but sizeof(OrbisNpTusVariableForCrossSave)={}";
// The try texts differ from the add texts in the parameter name only, resultVariableSize against
// outVariableSize, again following the exports.
constexpr const char* kTrySize = "size mismatch: resultVariableSize={} but sizeof(OrbisNpTusVariable)={}";
constexpr const char* kTrySizeA = "size mismatch: resultVariableSize={} but sizeof(OrbisNpTusVariableA)={}";
constexpr const char* kTrySizeCS =
    "size mismatch: resultVariableSize={} but sizeof(OrbisNpTusVariableForCrossSave)={}";

// A Member ties an export's name to its target form, the pointers it flags, its check list and its
// size text. These must agree: a list with a RowsSize or RowSize row needs a size text, and one
// without has null here. The blocking export has no Member of its own, since it goes through the
// async one. An absent kTarget means this get does not flag its NP ID as required.
constexpr Member kGetMember{"sceNpTusGetMultiSlotVariableAsync", Form::NpId, kSlots | kResult, kGet, kGetSize};
// A virtual user has no fallback, so kTarget is flagged in every virtual user Member. This is the
// only Member with kGetVUserLower and the variableArraySize text.
constexpr Member kGetVUserMember{"sceNpTusGetMultiSlotVariableVUserAsync", Form::VirtualUser,
                                 kTarget | kSlots | kResult, kGetVUserLower, kGetSizeVUser};
// Account forms leave kTarget out because their exports pass a null target and hand the account ID
// over as a separate number. Flagging it here would demand a pointer that is never supplied.
constexpr Member kGetAMember{"sceNpTusGetMultiSlotVariableAAsync", Form::Account, kSlots | kResult, kGet, kGetSizeA};
constexpr Member kGetAVUserMember{"sceNpTusGetMultiSlotVariableAVUserAsync", Form::VirtualUser,
                                  kTarget | kSlots | kResult, kGetVUser, kGetSizeA};
// Shares its list and flags with kGetAMember. Name and size text are all that tell the two apart,
// as the record type itself is settled by the Row template parameter of GetVariables.
constexpr Member kGetCSMember{"sceNpTusGetMultiSlotVariableForCrossSaveAsync", Form::Account, kSlots | kResult, kGet,
                              kGetSizeCS};
constexpr Member kGetCSVUserMember{"sceNpTusGetMultiSlotVariableForCrossSaveVUserAsync", Form::VirtualUser,
                                   kTarget | kSlots | kResult, kGetVUser, kGetSizeCS};
// kValues takes the place of kResult: the game's array is read, not written. The size text is null
// because kSet has no row that would need it.
constexpr Member kSetMember{"sceNpTusSetMultiSlotVariableAsync", Form::NpId, kSlots | kValues, kSet, nullptr};
constexpr Member kSetVUserMember{"sceNpTusSetMultiSlotVariableVUserAsync", Form::VirtualUser,
                                 kTarget | kSlots | kValues, kSetVUser, nullptr};
// Sets and deletes have three forms where gets have six. They hand no records back, so the record
// type that multiplies the other families does not arise.
constexpr Member kSetAMember{"sceNpTusSetMultiSlotVariableAAsync", Form::Account, kSlots | kValues, kSet, nullptr};
// Unlike the NP ID forms of get, set and add, a delete flags its target as required. Taking
// kTarget out would let a delete through with no target named.
constexpr Member kDeleteMember{"sceNpTusDeleteMultiSlotVariableAsync", Form::NpId, kTarget | kSlots, kDelete, nullptr};
constexpr Member kDeleteVUserMember{"sceNpTusDeleteMultiSlotVariableVUserAsync", Form::VirtualUser, kTarget | kSlots,
                                    kDeleteVUser, nullptr};
// The account delete flags the slot list alone, since the account travels as a number and there is
// neither a result nor a values array.
constexpr Member kDeleteAMember{"sceNpTusDeleteMultiSlotVariableAAsync", Form::Account, kSlots, kDeleteA, nullptr};
// Flags only the result record. The author and date conditions are not flagged in any Member; they
// are handled later, by ConditionsOf.
constexpr Member kAddMember{"sceNpTusAddAndGetVariableAsync", Form::NpId, kResult, kAddPlain, kAddSize};
constexpr Member kAddVUserMember{"sceNpTusAddAndGetVariableVUserAsync", Form::VirtualUser, kTarget | kResult,
                                 kAddVUser, kAddSize};
constexpr Member kAddAMember{"sceNpTusAddAndGetVariableAAsync", Form::Account, kResult, kAddAccount, kAddSizeA};
// Takes its list from the account family although its target is a virtual user. What the A exports
// share is the record type and account-typed authors, not the form of the target.
constexpr Member kAddAVUserMember{"sceNpTusAddAndGetVariableAVUserAsync", Form::VirtualUser, kTarget | kResult,
                                  kAddAccountVUser, kAddSizeA};
constexpr Member kAddCSMember{"sceNpTusAddAndGetVariableForCrossSaveAsync", Form::Account, kResult, kAddAccount,
                              kAddSizeCS};
constexpr Member kAddCSVUserMember{"sceNpTusAddAndGetVariableForCrossSaveVUserAsync", Form::VirtualUser,
                                   kTarget | kResult, kAddAccountVUser, kAddSizeCS};
// Flags the target NP ID, which kAddMember does not. The two exports look alike in their
// parameters, so this difference is easy to lose when one is copied from the other.
constexpr Member kTryMember{"sceNpTusTryAndSetVariableAsync", Form::NpId, kTarget | kResult, kTryPlain, kTrySize};
constexpr Member kTryVUserMember{"sceNpTusTryAndSetVariableVUserAsync", Form::VirtualUser, kTarget | kResult,
                                 kTryVUser, kTrySize};
// The compare value is not flagged here or in the other try Members, so a null one is not among
// the pointers that the Missing row is told to require.
constexpr Member kTryAMember{"sceNpTusTryAndSetVariableAAsync", Form::Account, kResult, kTryAccount, kTrySizeA};
constexpr Member kTryAVUserMember{"sceNpTusTryAndSetVariableAVUserAsync", Form::VirtualUser, kTarget | kResult,
                                  kTryAccountVUser, kTrySizeA};
constexpr Member kTryCSMember{"sceNpTusTryAndSetVariableForCrossSaveAsync", Form::Account, kResult, kTryAccount,
                              kTrySizeCS};
// The last of the try Members, with the same list as kTryAVUserMember and the size text for the
// cross-save record.
constexpr Member kTryCSVUserMember{"sceNpTusTryAndSetVariableForCrossSaveVUserAsync", Form::VirtualUser,
                                   kTarget | kResult, kTryAccountVUser, kTrySizeCS};

/// The row pointers of a sender: the one the record type names, the others null.
struct Rows {
    // At most one of these three is set, and RowsOf picks it by overload, so the choice is made at
    // compile time. NpHandler's calls take all three pointers as separate parameters, and the null
    // ones show which record layouts are not wanted.
    OrbisNpTusVariable* plain = nullptr;
    OrbisNpTusVariableA* a = nullptr;
    OrbisNpTusVariableForCrossSave* cross = nullptr;
};
// Called from the sender templates with their Row pointer. A fourth record type would need its own
// overload and field, and until it had them a sender instantiated with it would not compile.
Rows RowsOf(OrbisNpTusVariable* rows) {
    return {rows, nullptr, nullptr};
}
// For example, a get with OrbisNpTusVariableA rows yields {nullptr, rows, nullptr}, so the handler
// receives a null plain pointer, the array as its A pointer and a null cross-save pointer.
Rows RowsOf(OrbisNpTusVariableA* rows) {
    return {nullptr, rows, nullptr};
}
Rows RowsOf(OrbisNpTusVariableForCrossSave* rows) {
    return {nullptr, nullptr, rows};
}

// fmt formats void pointers but rejects other object pointers such as s32* at compile time, so the
// log lines pass guest pointers through here. It also keeps the log to the address, without
// reading what the pointer refers to before the checks have run.
const void* Address(const void* p) {
    return p;
}

// One body for the six gets: the Member brings what differs in checking, and Row what differs in
// the result. Either target or account is meaningful, depending on the form, and the exports pass
// nullptr or 0 for the other. Nothing needs doing between checking and sending, so both steps are
// left to Run.
template <typename Row>
s32 GetVariables(const Member& m, s32 reqId, const void* target, u64 account, const s32* slotIds, Row* rows,
                 u64 size, s32 len, const void* option) {
    // a.slots is not set here. The slot list that the handler gets is the one the checks leave in
    // a, not the raw slotIds pointer, so the lambda has to run after them.
    Args a{.target = target, .slotIds = slotIds, .result = rows, .option = option, .size = size, .len = len,
           .account = account};
    // The lambda captures a, rows and len by reference. They live on this stack frame, so it may
    // be called only before GetVariables returns; what must outlive the call has to go through the
    // handler's arguments.
    return Run(m, a, reqId, [&](NpHandler& h, const TusTarget& t, const TusOwner& owner, auto ctx) {
        const Rows out = RowsOf(rows);
        // The record pointers are not next to each other in this parameter list: plain comes
        // before the count, a and cross after the context. The cast of len relies on the checks
        // having refused a negative count, as -1 would become 18446744073709551615.
        return h.TusGetMultiSlotVariable(t.userId, static_cast<s32>(t.serviceLabel), owner.npId, owner.virtualUser,
                                         a.slots, out.plain, static_cast<u64>(len), std::move(ctx), out.a,
                                         owner.accountId, out.cross);
    });
}

// Spells out the steps that Run combines for gets and deletes, because the values have to be
// copied after the checks and before the operation starts. No template is needed, as no record
// type is involved.
s32 SetVariables(const Member& m, s32 reqId, const void* target, u64 account, const s32* slotIds,
                 const s64* variables, s32 len, const void* option) {
    Args a{.target = target, .slotIds = slotIds, .values = variables, .option = option, .len = len,
           .account = account};
    // Checked must come first, since it leaves a.slots filled, and the size of the copy depends on
    // that. It is not given reqId, so bad arguments are reported before the request itself is
    // looked at.
    if (const s32 refused = Checked(m, a); refused != 0) {
        return refused;
    }
    // One value per checked slot. The element type is long long because that is what the handler
    // takes, while the guest array holds s64; the byte copy below relies on both being 8 bytes
    // wide.
    std::vector<long long> values(a.slots.size());
    // Copies the values into host memory while the game's call is still in progress, so the
    // handler works from this copy and not from the guest array. With 3 slots, 3 * 8 = 24 bytes
    // are read.
    if (!GuestCopy::CopyFromGuest(values.data(), variables, values.size() * sizeof(s64))) {
        // An unreadable array is logged like a failed check and returned as kInvalid.
        // RunTusOperation has not been called yet, so nothing has been sent.
        LogRefusal(m, "variables are not readable");
        return kInvalid;
    }
    // values is captured by reference along with a, so the lambda depends on both still being
    // alive and must be called before SetVariables returns.
    return RunTusOperation(reqId, [&](NpHandler& h, const TusTarget& t, std::shared_ptr<TusRequestCtx> ctx) {
        // Resolved inside the lambda because OwnerFor needs the TusTarget, which exists only once
        // RunTusOperation has found it. Run does the equivalent for its callers and passes the
        // owner in.
        const TusOwner owner = OwnerFor(m, a, t);
        return h.TusSetMultiSlotVariable(t.userId, static_cast<s32>(t.serviceLabel), owner.npId, owner.virtualUser,
                                         a.slots, values, std::move(ctx), owner.accountId);
    });
}

// The shortest sender: no result, no values and no byte size, so Args leaves those members at
// their defaults and the Member must not flag them.
s32 DeleteVariables(const Member& m, s32 reqId, const void* target, u64 account, const s32* slotIds, s32 len,
                    const void* option) {
    Args a{.target = target, .slotIds = slotIds, .option = option, .len = len, .account = account};
    return Run(m, a, reqId, [&](NpHandler& h, const TusTarget& t, const TusOwner& owner, auto ctx) {
        // accountId comes before the slots here, while the get and set calls take it near or at
        // the end. These calls are positional, so arguments should not be copied from one to
        // another without checking the order.
        return h.TusDeleteMultiSlotVariable(t.userId, static_cast<s32>(t.serviceLabel), owner.npId,
                                            owner.virtualUser, owner.accountId, a.slots, std::move(ctx));
    });
}

// Author and Row are separate parameters. In the six exports OrbisNpId authors go with plain
// records and account ID authors with the A and cross-save ones, whatever the form of the target.
// A virtual user target can therefore appear with either kind of author.
template <typename Author, typename Row>
s32 AddAndGet(const Member& m, s32 reqId, const void* target, u64 account, s32 slotId, s64 inVariable,
              const Author* author, const OrbisRtcTick* date, Row* out, u64 size, const void* option) {
    Args a{.target = target, .result = out, .option = option, .size = size, .slotId = slotId, .account = account};
    // The conditions are read only after this has passed. A call with both a bad slot ID and a bad
    // author is thus refused for the slot ID.
    if (const s32 refused = Checked(m, a); refused != 0) {
        return refused;
    }
    Conditions c;
    // Turns the optional author and date into c, and can refuse the call in its turn. The nullptr
    // is the compare value, which an add does not have. ConditionsOf is given the Member too, so
    // that it has the export at hand when it refuses.
    if (const s32 refused = ConditionsOf(m, author, date, nullptr, c); refused != 0) {
        return refused;
    }
    // From here on the request is involved: the arguments have passed, and RunTusOperation
    // supplies the handler, the target and the context for the lambda.
    return RunTusOperation(reqId, [&](NpHandler& h, const TusTarget& t, std::shared_ptr<TusRequestCtx> ctx) {
        const TusOwner owner = OwnerFor(m, a, t);
        const Rows rows = RowsOf(out);
        // Each condition travels as a flag and a value, so an absent condition does not have to be
        // marked by a special value. The author has two value fields, for an account ID and for an
        // NP ID, because the handler's signature is not templated on the author type.
        return h.TusAddAndGetVariable(t.userId, static_cast<s32>(t.serviceLabel), owner.npId, owner.virtualUser,
                                      owner.accountId, slotId, inVariable, c.hasAuthor, c.authorAccount,
                                      c.authorNpId, c.hasDate, c.date, rows.plain, rows.a, std::move(ctx),
                                      rows.cross);
    });
}

// Follows AddAndGet with two additions: opeType, which goes into Args so that the OpeType row can
// test it, and the compare value, which joins the conditions. The value to be written is in
// neither, as no check concerns it.
template <typename Author, typename Row>
s32 TryAndSet(const Member& m, s32 reqId, const void* target, u64 account, s32 slotId, s32 opeType, s64 variable,
              const s64* compareValue, const Author* author, const OrbisRtcTick* date, Row* out, u64 size,
              const void* option) {
    Args a{.target = target, .result = out, .option = option, .size = size, .slotId = slotId, .opeType = opeType,
           .account = account};
    if (const s32 refused = Checked(m, a); refused != 0) {
        return refused;
    }
    Conditions c;
    // The parameter order differs from that of the exports: ConditionsOf takes the compare value
    // after author and date, the exports before them.
    if (const s32 refused = ConditionsOf(m, author, date, compareValue, c); refused != 0) {
        return refused;
    }
    // c, a and the scalar arguments are captured by reference, so as in the other senders the
    // lambda is valid only until this function returns.
    return RunTusOperation(reqId, [&](NpHandler& h, const TusTarget& t, std::shared_ptr<TusRequestCtx> ctx) {
        const TusOwner owner = OwnerFor(m, a, t);
        const Rows rows = RowsOf(out);
        // hasCompare is passed next to compare so that comparing with 0 stays distinct from giving
        // no compare value. The operation itself, with its test and conditional write, is not
        // carried out here; this call only hands over the operands.
        return h.TusTryAndSetVariable(t.userId, static_cast<s32>(t.serviceLabel), owner.npId, owner.virtualUser,
                                      owner.accountId, slotId, opeType, variable, c.hasCompare, c.compare,
                                      c.hasAuthor, c.authorAccount, c.authorNpId, c.hasDate, c.date, rows.plain,
                                      rows.a, std::move(ctx), rows.cross);
    });
}

} // namespace

// ---- Multi-slot get ----

s32 sceNpTusGetMultiSlotVariableAsync(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                      OrbisNpTusVariable* variableArray, u64 variablesSize, s32 arrayLen,
                                      const void* option) {
    // Written before any check, so refused calls leave a trace of their arguments too. The slot
    // list appears as an address because its contents have not been looked at yet.
    LOG_INFO(Lib_NpTus,
             "reqId = {}, npId = {}, slotIds = {}, variableArray = {}, variablesSize = {}, arrayLen = {}, option = {}",
             reqId, NpIdText(npId), Address(slotIds), Address(variableArray), variablesSize, arrayLen,
             Address(option));
    // The 0 stands for the account, which the NP ID form does not use. npId turns into an untyped
    // pointer on this call; Form::NpId in the Member is what records its real type, so Member and
    // pointer must match.
    return GetVariables(kGetMember, reqId, npId, 0, slotIds, variableArray, variablesSize, arrayLen, option);
}

// The compiler would not notice if another form's Member were passed here, as the target is a
// const void* inside GetVariables. The Member's Form must be the virtual user one.
s32 sceNpTusGetMultiSlotVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                           const s32* slotIds, OrbisNpTusVariable* variableArray,
                                           u64 variableArraySize, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, targetVirtualUserId = {}, slotIds = {}, variableArray = {}, variableArraySize = {}, "
             "arrayLen = {}, option = {}",
             reqId, VirtualUserText(targetVirtualUserId), Address(slotIds), Address(variableArray),
             variableArraySize, arrayLen, Address(option));
    return GetVariables(kGetVUserMember, reqId, targetVirtualUserId, 0, slotIds, variableArray, variableArraySize,
                        arrayLen, option);
}

// The target is a number, so null goes in as the target pointer. The type of variableArray selects
// the A record in the RowsOf overload.
s32 sceNpTusGetMultiSlotVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                       OrbisNpTusVariableA* variableArray, u64 variablesSize, s32 arrayLen,
                                       const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, targetAccountId = {}, slotIds = {}, variableArray = {}, variablesSize = {}, arrayLen = {}, "
             "option = {}",
             reqId, targetAccountId, Address(slotIds), Address(variableArray), variablesSize, arrayLen,
             Address(option));
    return GetVariables(kGetAMember, reqId, nullptr, targetAccountId, slotIds, variableArray, variablesSize, arrayLen,
                        option);
}

// Takes kGetVUser, not the list of the plain virtual user get, so an empty request is kInvalid
// here and kInsufficient there.
s32 sceNpTusGetMultiSlotVariableAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId,
                                            const s32* slotIds, OrbisNpTusVariableA* variableArray,
                                            u64 variablesSize, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, virtualUserId = {}, slotIds = {}, variableArray = {}, variablesSize = {}, arrayLen = {}, "
             "option = {}",
             reqId, VirtualUserText(virtualUserId), Address(slotIds), Address(variableArray), variablesSize,
             arrayLen, Address(option));
    return GetVariables(kGetAVUserMember, reqId, virtualUserId, 0, slotIds, variableArray, variablesSize, arrayLen,
                        option);
}

// Apart from the Member this differs from the A get only in the array type, which leads RowsOf to
// fill the cross pointer in place of a.
s32 sceNpTusGetMultiSlotVariableForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                                  OrbisNpTusVariableForCrossSave* variableArray, u64 variablesSize,
                                                  s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, targetAccountId = {}, slotIds = {}, variableArray = {}, variablesSize = {}, arrayLen = {}, "
             "option = {}",
             reqId, targetAccountId, Address(slotIds), Address(variableArray), variablesSize, arrayLen,
             Address(option));
    return GetVariables(kGetCSMember, reqId, nullptr, targetAccountId, slotIds, variableArray, variablesSize,
                        arrayLen, option);
}

// Same checks as the A virtual user get; a size mismatch is logged with the cross-save record's
// name.
s32 sceNpTusGetMultiSlotVariableForCrossSaveVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId,
                                                       const s32* slotIds,
                                                       OrbisNpTusVariableForCrossSave* variableArray,
                                                       u64 variablesSize, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, virtualUserId = {}, slotIds = {}, variableArray = {}, variablesSize = {}, arrayLen = {}, "
             "option = {}",
             reqId, VirtualUserText(virtualUserId), Address(slotIds), Address(variableArray), variablesSize,
             arrayLen, Address(option));
    return GetVariables(kGetCSVUserMember, reqId, virtualUserId, 0, slotIds, variableArray, variablesSize, arrayLen,
                        option);
}

// The async export is evaluated as an argument, so the request has been checked, logged and
// started, or refused, before WaitSync is entered. Its code is passed along with reqId, which lets
// WaitSync tell a refused start from one worth waiting for. The other blocking exports are built
// the same way and add no log line of their own.
s32 sceNpTusGetMultiSlotVariable(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                 OrbisNpTusVariable* variableArray, u64 variablesSize, s32 arrayLen,
                                 const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotVariableAsync(reqId, npId, slotIds, variableArray, variablesSize,
                                                             arrayLen, option));
}

// Gets its checks and refusal codes from the async form, including kInsufficient for an empty
// request. A change to kGetVUserMember therefore affects both exports.
s32 sceNpTusGetMultiSlotVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                      const s32* slotIds, OrbisNpTusVariable* variableArray, u64 variableArraySize,
                                      s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotVariableVUserAsync(reqId, targetVirtualUserId, slotIds, variableArray,
                                                                  variableArraySize, arrayLen, option));
}

s32 sceNpTusGetMultiSlotVariableA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                  OrbisNpTusVariableA* variableArray, u64 variablesSize, s32 arrayLen,
                                  const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotVariableAAsync(reqId, targetAccountId, slotIds, variableArray,
                                                              variablesSize, arrayLen, option));
}

// Both uses of reqId must name the same request: one starts the operation on it, the other waits
// on it.
s32 sceNpTusGetMultiSlotVariableAVUser(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId, const s32* slotIds,
                                       OrbisNpTusVariableA* variableArray, u64 variablesSize, s32 arrayLen,
                                       const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotVariableAVUserAsync(reqId, virtualUserId, slotIds, variableArray,
                                                                   variablesSize, arrayLen, option));
}

s32 sceNpTusGetMultiSlotVariableForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                             OrbisNpTusVariableForCrossSave* variableArray, u64 variablesSize,
                                             s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotVariableForCrossSaveAsync(reqId, targetAccountId, slotIds,
                                                                         variableArray, variablesSize, arrayLen,
                                                                         option));
}

// The result array has to stay valid throughout the wait, as the records are delivered through the
// pointer that the async call handed to the handler.
s32 sceNpTusGetMultiSlotVariableForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId,
                                                  const s32* slotIds, OrbisNpTusVariableForCrossSave* variableArray,
                                                  u64 variablesSize, s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiSlotVariableForCrossSaveVUserAsync(reqId, virtualUserId, slotIds,
                                                                              variableArray, variablesSize, arrayLen,
                                                                              option));
}

// ---- Multi-slot set ----

s32 sceNpTusSetMultiSlotVariableAsync(s32 reqId, const OrbisNpId* npId, const s32* slotIds, const s64* variables,
                                      s32 arrayLen, const void* option) {
    // variables is logged as an address only. The values are not read until SetVariables copies
    // them, after the checks.
    LOG_INFO(Lib_NpTus, "reqId = {}, npId = {}, slotIds = {}, variables = {}, arrayLen = {}, option = {}", reqId,
             NpIdText(npId), Address(slotIds), Address(variables), arrayLen, Address(option));
    // With no kTarget in kSetMember, a null npId is not flagged as missing here, in contrast to
    // the delete with an NP ID.
    return SetVariables(kSetMember, reqId, npId, 0, slotIds, variables, arrayLen, option);
}

// The virtual user test comes last in the list but still before the values are copied, so a bad
// virtual user is reported in preference to an unreadable array.
s32 sceNpTusSetMultiSlotVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId,
                                           const s32* slotIds, const s64* variables, s32 arrayLen,
                                           const void* option) {
    LOG_INFO(Lib_NpTus, "reqId = {}, virtualUserId = {}, slotIds = {}, variables = {}, arrayLen = {}, option = {}",
             reqId, VirtualUserText(virtualUserId), Address(slotIds), Address(variables), arrayLen,
             Address(option));
    return SetVariables(kSetVUserMember, reqId, virtualUserId, 0, slotIds, variables, arrayLen, option);
}

// Named like the A gets for its account ID target. The values are plain s64 as in the other two
// sets, so no A record is involved.
s32 sceNpTusSetMultiSlotVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                       const s64* variables, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, "reqId = {}, targetAccountId = {}, slotIds = {}, variables = {}, arrayLen = {}, option = {}",
             reqId, targetAccountId, Address(slotIds), Address(variables), arrayLen, Address(option));
    return SetVariables(kSetAMember, reqId, nullptr, targetAccountId, slotIds, variables, arrayLen, option);
}

// Since SetVariables copies the array before the operation starts, the wait concerns only the
// request and not the game's values.
s32 sceNpTusSetMultiSlotVariable(s32 reqId, const OrbisNpId* npId, const s32* slotIds, const s64* variables,
                                 s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusSetMultiSlotVariableAsync(reqId, npId, slotIds, variables, arrayLen, option));
}

s32 sceNpTusSetMultiSlotVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId, const s32* slotIds,
                                      const s64* variables, s32 arrayLen, const void* option) {
    return WaitSync(reqId,
                    sceNpTusSetMultiSlotVariableVUserAsync(reqId, virtualUserId, slotIds, variables, arrayLen, option));
}

s32 sceNpTusSetMultiSlotVariableA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                  const s64* variables, s32 arrayLen, const void* option) {
    return WaitSync(reqId,
                    sceNpTusSetMultiSlotVariableAAsync(reqId, targetAccountId, slotIds, variables, arrayLen, option));
}

// ---- Multi-slot delete ----

s32 sceNpTusDeleteMultiSlotVariableAsync(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds, s32 arrayLen,
                                         const void* option) {
    // arrayLen is logged as the game gave it, so a refusal for too many slots can be matched with
    // this line.
    LOG_INFO(Lib_NpTus, "reqId = {}, targetNpId = {}, slotIds = {}, arrayLen = {}, option = {}", reqId,
             NpIdText(targetNpId), Address(slotIds), arrayLen, Address(option));
    // An empty slot list gives kInsufficient through kDelete, not success with nothing to do.
    return DeleteVariables(kDeleteMember, reqId, targetNpId, 0, slotIds, arrayLen, option);
}

s32 sceNpTusDeleteMultiSlotVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                              const s32* slotIds, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, "reqId = {}, targetVirtualUserId = {}, slotIds = {}, arrayLen = {}, option = {}", reqId,
             VirtualUserText(targetVirtualUserId), Address(slotIds), arrayLen, Address(option));
    return DeleteVariables(kDeleteVUserMember, reqId, targetVirtualUserId, 0, slotIds, arrayLen, option);
}

// Goes through kDeleteA, so an empty slot list is kInvalid here where the other two deletes say
// kInsufficient.
s32 sceNpTusDeleteMultiSlotVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                          s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, "reqId = {}, targetAccountId = {}, slotIds = {}, arrayLen = {}, option = {}", reqId,
             targetAccountId, Address(slotIds), arrayLen, Address(option));
    return DeleteVariables(kDeleteAMember, reqId, nullptr, targetAccountId, slotIds, arrayLen, option);
}

// A refused delete comes back through WaitSync as the second argument; the code is decided
// entirely in the async form.
s32 sceNpTusDeleteMultiSlotVariable(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds, s32 arrayLen,
                                    const void* option) {
    return WaitSync(reqId, sceNpTusDeleteMultiSlotVariableAsync(reqId, targetNpId, slotIds, arrayLen, option));
}

s32 sceNpTusDeleteMultiSlotVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                         const s32* slotIds, s32 arrayLen, const void* option) {
    return WaitSync(reqId,
                    sceNpTusDeleteMultiSlotVariableVUserAsync(reqId, targetVirtualUserId, slotIds, arrayLen, option));
}

s32 sceNpTusDeleteMultiSlotVariableA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds, s32 arrayLen,
                                     const void* option) {
    return WaitSync(reqId, sceNpTusDeleteMultiSlotVariableAAsync(reqId, targetAccountId, slotIds, arrayLen, option));
}

// ---- Add and get ----

s32 sceNpTusAddAndGetVariableAsync(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, s64 inVariable,
                                   const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                                   OrbisNpTusVariable* outVariable, u64 outVariableSize, const void* option) {
    // The author and date conditions are left out of this line, so the log does not show whether a
    // call was conditional. The same goes for the other add exports.
    LOG_INFO(Lib_NpTus,
             "reqId = {}, targetNpId = {}, slotId = {}, inVariable = {}, outVariable = {}, outVariableSize = {}, "
             "option = {}",
             reqId, NpIdText(targetNpId), slotId, inVariable, Address(outVariable), outVariableSize, Address(option));
    // isLastChangedAuthor is an OrbisNpId pointer here, which makes the template take the author
    // as an NP ID. The type of outVariable makes it a plain record.
    return AddAndGet(kAddMember, reqId, targetNpId, 0, slotId, inVariable, isLastChangedAuthor, isLastChangedDate,
                     outVariable, outVariableSize, option);
}

// The author stays an OrbisNpId although the target is a virtual user: the plain record family
// names authors by NP ID in both of its forms.
s32 sceNpTusAddAndGetVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                        s64 inVariable, const OrbisNpId* isLastChangedAuthor,
                                        const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariable* outVariable,
                                        u64 outVariableSize, const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, targetVirtualUserId = {}, slotId = {}, inVariable = {}, outVariable = {}, "
             "outVariableSize = {}, option = {}",
             reqId, VirtualUserText(targetVirtualUserId), slotId, inVariable, Address(outVariable), outVariableSize,
             Address(option));
    return AddAndGet(kAddVUserMember, reqId, targetVirtualUserId, 0, slotId, inVariable, isLastChangedAuthor,
                     isLastChangedDate, outVariable, outVariableSize, option);
}

// Here the author is an account ID passed by pointer, while the target account is passed by value.
// The pointer leaves room for a missing author; the target has no such case.
s32 sceNpTusAddAndGetVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s64 inVariable,
                                    const OrbisNpAccountId* isLastChangedAuthor,
                                    const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* outVariable,
                                    u64 outVariableSize, const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, targetAccountId = {}, slotId = {}, inVariable = {}, outVariable = {}, outVariableSize = {}, "
             "option = {}",
             reqId, targetAccountId, slotId, inVariable, Address(outVariable), outVariableSize, Address(option));
    return AddAndGet(kAddAMember, reqId, nullptr, targetAccountId, slotId, inVariable, isLastChangedAuthor,
                     isLastChangedDate, outVariable, outVariableSize, option);
}

// Uses the account family's list, in which Missing comes before the option and slot row. The
// account ID form has them the other way round, so a call with both mistakes can get different
// codes from the two.
s32 sceNpTusAddAndGetVariableAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                         s64 inVariable, const OrbisNpAccountId* isLastChangedAuthor,
                                         const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* outVariable,
                                         u64 outVariableSize, const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, targetVirtualUserId = {}, slotId = {}, inVariable = {}, outVariable = {}, "
             "outVariableSize = {}, option = {}",
             reqId, VirtualUserText(targetVirtualUserId), slotId, inVariable, Address(outVariable), outVariableSize,
             Address(option));
    return AddAndGet(kAddAVUserMember, reqId, targetVirtualUserId, 0, slotId, inVariable, isLastChangedAuthor,
                     isLastChangedDate, outVariable, outVariableSize, option);
}

// Shares kAddAccount with the A form, so both refuse the same arguments with the same codes; only
// the record type and the wording of a size mismatch differ.
s32 sceNpTusAddAndGetVariableForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId,
                                               s64 inVariable, const OrbisNpAccountId* isLastChangedAuthor,
                                               const OrbisRtcTick* isLastChangedDate,
                                               OrbisNpTusVariableForCrossSave* outVariable, u64 outVariableSize,
                                               const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, targetAccountId = {}, slotId = {}, inVariable = {}, outVariable = {}, outVariableSize = {}, "
             "option = {}",
             reqId, targetAccountId, slotId, inVariable, Address(outVariable), outVariableSize, Address(option));
    return AddAndGet(kAddCSMember, reqId, nullptr, targetAccountId, slotId, inVariable, isLastChangedAuthor,
                     isLastChangedDate, outVariable, outVariableSize, option);
}

// Passes 0 as the account, since the target is a virtual user, even though the author is an
// account ID. The two are independent.
s32 sceNpTusAddAndGetVariableForCrossSaveVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                                    s32 slotId, s64 inVariable,
                                                    const OrbisNpAccountId* isLastChangedAuthor,
                                                    const OrbisRtcTick* isLastChangedDate,
                                                    OrbisNpTusVariableForCrossSave* outVariable, u64 outVariableSize,
                                                    const void* option) {
    LOG_INFO(Lib_NpTus,
             "reqId = {}, targetVirtualUserId = {}, slotId = {}, inVariable = {}, outVariable = {}, "
             "outVariableSize = {}, option = {}",
             reqId, VirtualUserText(targetVirtualUserId), slotId, inVariable, Address(outVariable), outVariableSize,
             Address(option));
    return AddAndGet(kAddCSVUserMember, reqId, targetVirtualUserId, 0, slotId, inVariable, isLastChangedAuthor,
                     isLastChangedDate, outVariable, outVariableSize, option);
}

// outVariable is a single record, not an array, and it must remain valid until WaitSync returns.
s32 sceNpTusAddAndGetVariable(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, s64 inVariable,
                              const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                              OrbisNpTusVariable* outVariable, u64 outVariableSize, const void* option) {
    return WaitSync(reqId, sceNpTusAddAndGetVariableAsync(reqId, targetNpId, slotId, inVariable, isLastChangedAuthor,
                                                          isLastChangedDate, outVariable, outVariableSize, option));
}

s32 sceNpTusAddAndGetVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                   s64 inVariable, const OrbisNpId* isLastChangedAuthor,
                                   const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariable* outVariable,
                                   u64 outVariableSize, const void* option) {
    return WaitSync(reqId, sceNpTusAddAndGetVariableVUserAsync(reqId, targetVirtualUserId, slotId, inVariable,
                                                               isLastChangedAuthor, isLastChangedDate, outVariable,
                                                               outVariableSize, option));
}

s32 sceNpTusAddAndGetVariableA(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s64 inVariable,
                               const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                               OrbisNpTusVariableA* outVariable, u64 outVariableSize, const void* option) {
    return WaitSync(reqId, sceNpTusAddAndGetVariableAAsync(reqId, targetAccountId, slotId, inVariable,
                                                           isLastChangedAuthor, isLastChangedDate, outVariable,
                                                           outVariableSize, option));
}

// Any refusal by ConditionsOf reaches WaitSync in the same way as one by the check list, as both
// are return values of the async form.
s32 sceNpTusAddAndGetVariableAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                    s64 inVariable, const OrbisNpAccountId* isLastChangedAuthor,
                                    const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* outVariable,
                                    u64 outVariableSize, const void* option) {
    return WaitSync(reqId, sceNpTusAddAndGetVariableAVUserAsync(reqId, targetVirtualUserId, slotId, inVariable,
                                                                isLastChangedAuthor, isLastChangedDate, outVariable,
                                                                outVariableSize, option));
}

s32 sceNpTusAddAndGetVariableForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s64 inVariable,
                                          const OrbisNpAccountId* isLastChangedAuthor,
                                          const OrbisRtcTick* isLastChangedDate,
                                          OrbisNpTusVariableForCrossSave* outVariable, u64 outVariableSize,
                                          const void* option) {
    return WaitSync(reqId, sceNpTusAddAndGetVariableForCrossSaveAsync(reqId, targetAccountId, slotId, inVariable,
                                                                      isLastChangedAuthor, isLastChangedDate,
                                                                      outVariable, outVariableSize, option));
}

s32 sceNpTusAddAndGetVariableForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                               s32 slotId, s64 inVariable,
                                               const OrbisNpAccountId* isLastChangedAuthor,
                                               const OrbisRtcTick* isLastChangedDate,
                                               OrbisNpTusVariableForCrossSave* outVariable, u64 outVariableSize,
                                               const void* option) {
    return WaitSync(reqId, sceNpTusAddAndGetVariableForCrossSaveVUserAsync(reqId, targetVirtualUserId, slotId,
                                                                           inVariable, isLastChangedAuthor,
                                                                           isLastChangedDate, outVariable,
                                                                           outVariableSize, option));
}

// ---- Try and set ----

namespace {
// Shared by the six async try exports, with the name of the target parameter filled in by the
// first half of the {} = {} pair. It has ten placeholders, and each of the six calls passes ten
// arguments in this order. Because it goes through fmt::runtime, a mismatch is not caught by the
// compiler: fmt throws format_error when an argument is lacking.
constexpr const char* kTryLine = "reqId = {}, {} = {}, slotId = {}, opeType = {}, variable = {}, compareValue = {}, "
                                 "resultVariable = {}, resultVariableSize = {}, option = {}";
} // namespace

// A null targetNpId is flagged as missing here, unlike in the matching add. opeType goes through
// unchanged, and an undefined one is refused with kInvalid by this list.
s32 sceNpTusTryAndSetVariableAsync(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, s32 opeType, s64 variable,
                                   const s64* compareValue, const OrbisNpId* isLastChangedAuthor,
                                   const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariable* resultVariable,
                                   u64 resultVariableSize, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kTryLine), reqId, "targetNpId", NpIdText(targetNpId), slotId, opeType, variable,
             Address(compareValue), Address(resultVariable), resultVariableSize, Address(option));
    return TryAndSet(kTryMember, reqId, targetNpId, 0, slotId, opeType, variable, compareValue, isLastChangedAuthor,
                     isLastChangedDate, resultVariable, resultVariableSize, option);
}

// compareValue is logged as an address, so the number compared against is not in the log; variable
// is passed by value and does appear.
s32 sceNpTusTryAndSetVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                        s32 opeType, s64 variable, const s64* compareValue,
                                        const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                                        OrbisNpTusVariable* resultVariable, u64 resultVariableSize,
                                        const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kTryLine), reqId, "targetVirtualUserId", VirtualUserText(targetVirtualUserId),
             slotId, opeType, variable, Address(compareValue), Address(resultVariable), resultVariableSize,
             Address(option));
    return TryAndSet(kTryVUserMember, reqId, targetVirtualUserId, 0, slotId, opeType, variable, compareValue,
                     isLastChangedAuthor, isLastChangedDate, resultVariable, resultVariableSize, option);
}

// An undefined opeType is answered with kInvalidType from here on, in the account and the two
// account-style virtual user forms, and the refusal text includes the value.
s32 sceNpTusTryAndSetVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s32 opeType,
                                    s64 variable, const s64* compareValue,
                                    const OrbisNpAccountId* isLastChangedAuthor,
                                    const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* resultVariable,
                                    u64 resultVariableSize, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kTryLine), reqId, "targetAccountId", targetAccountId, slotId, opeType, variable,
             Address(compareValue), Address(resultVariable), resultVariableSize, Address(option));
    return TryAndSet(kTryAMember, reqId, nullptr, targetAccountId, slotId, opeType, variable, compareValue,
                     isLastChangedAuthor, isLastChangedDate, resultVariable, resultVariableSize, option);
}

// variable and compareValue are both s64 but travel differently: the value to write is required
// and goes by value, the compare value is optional and goes by pointer.
s32 sceNpTusTryAndSetVariableAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                         s32 opeType, s64 variable, const s64* compareValue,
                                         const OrbisNpAccountId* isLastChangedAuthor,
                                         const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* resultVariable,
                                         u64 resultVariableSize, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kTryLine), reqId, "targetVirtualUserId", VirtualUserText(targetVirtualUserId),
             slotId, opeType, variable, Address(compareValue), Address(resultVariable), resultVariableSize,
             Address(option));
    return TryAndSet(kTryAVUserMember, reqId, targetVirtualUserId, 0, slotId, opeType, variable, compareValue,
                     isLastChangedAuthor, isLastChangedDate, resultVariable, resultVariableSize, option);
}

// The result pointer ends up as the last argument of the handler's call, after the context,
// because that is where the cross-save record has its place.
s32 sceNpTusTryAndSetVariableForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s32 opeType,
                                               s64 variable, const s64* compareValue,
                                               const OrbisNpAccountId* isLastChangedAuthor,
                                               const OrbisRtcTick* isLastChangedDate,
                                               OrbisNpTusVariableForCrossSave* resultVariable, u64 resultVariableSize,
                                               const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kTryLine), reqId, "targetAccountId", targetAccountId, slotId, opeType, variable,
             Address(compareValue), Address(resultVariable), resultVariableSize, Address(option));
    return TryAndSet(kTryCSMember, reqId, nullptr, targetAccountId, slotId, opeType, variable, compareValue,
                     isLastChangedAuthor, isLastChangedDate, resultVariable, resultVariableSize, option);
}

// Combines a virtual user target, account ID authors and the cross-save record, each settled
// separately: by the Member's Form, by Author and by Row.
s32 sceNpTusTryAndSetVariableForCrossSaveVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                                    s32 slotId, s32 opeType, s64 variable, const s64* compareValue,
                                                    const OrbisNpAccountId* isLastChangedAuthor,
                                                    const OrbisRtcTick* isLastChangedDate,
                                                    OrbisNpTusVariableForCrossSave* resultVariable,
                                                    u64 resultVariableSize, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kTryLine), reqId, "targetVirtualUserId", VirtualUserText(targetVirtualUserId),
             slotId, opeType, variable, Address(compareValue), Address(resultVariable), resultVariableSize,
             Address(option));
    return TryAndSet(kTryCSVUserMember, reqId, targetVirtualUserId, 0, slotId, opeType, variable, compareValue,
                     isLastChangedAuthor, isLastChangedDate, resultVariable, resultVariableSize, option);
}

// Returns what WaitSync makes of the request. The record written to resultVariable is a separate
// output, so the two should be read together.
s32 sceNpTusTryAndSetVariable(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, s32 opeType, s64 variable,
                              const s64* compareValue, const OrbisNpId* isLastChangedAuthor,
                              const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariable* resultVariable,
                              u64 resultVariableSize, const void* option) {
    return WaitSync(reqId, sceNpTusTryAndSetVariableAsync(reqId, targetNpId, slotId, opeType, variable, compareValue,
                                                          isLastChangedAuthor, isLastChangedDate, resultVariable,
                                                          resultVariableSize, option));
}

s32 sceNpTusTryAndSetVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                   s32 opeType, s64 variable, const s64* compareValue,
                                   const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                                   OrbisNpTusVariable* resultVariable, u64 resultVariableSize, const void* option) {
    return WaitSync(reqId, sceNpTusTryAndSetVariableVUserAsync(reqId, targetVirtualUserId, slotId, opeType, variable,
                                                               compareValue, isLastChangedAuthor, isLastChangedDate,
                                                               resultVariable, resultVariableSize, option));
}

s32 sceNpTusTryAndSetVariableA(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s32 opeType, s64 variable,
                               const s64* compareValue, const OrbisNpAccountId* isLastChangedAuthor,
                               const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* resultVariable,
                               u64 resultVariableSize, const void* option) {
    return WaitSync(reqId, sceNpTusTryAndSetVariableAAsync(reqId, targetAccountId, slotId, opeType, variable,
                                                           compareValue, isLastChangedAuthor, isLastChangedDate,
                                                           resultVariable, resultVariableSize, option));
}

// compareValue, the author and the date are taken up by ConditionsOf during the async call, while
// resultVariable is needed until the wait is over.
s32 sceNpTusTryAndSetVariableAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                    s32 opeType, s64 variable, const s64* compareValue,
                                    const OrbisNpAccountId* isLastChangedAuthor,
                                    const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* resultVariable,
                                    u64 resultVariableSize, const void* option) {
    return WaitSync(reqId, sceNpTusTryAndSetVariableAVUserAsync(reqId, targetVirtualUserId, slotId, opeType, variable,
                                                                compareValue, isLastChangedAuthor, isLastChangedDate,
                                                                resultVariable, resultVariableSize, option));
}

s32 sceNpTusTryAndSetVariableForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s32 opeType,
                                          s64 variable, const s64* compareValue,
                                          const OrbisNpAccountId* isLastChangedAuthor,
                                          const OrbisRtcTick* isLastChangedDate,
                                          OrbisNpTusVariableForCrossSave* resultVariable, u64 resultVariableSize,
                                          const void* option) {
    return WaitSync(reqId, sceNpTusTryAndSetVariableForCrossSaveAsync(reqId, targetAccountId, slotId, opeType,
                                                                      variable, compareValue, isLastChangedAuthor,
                                                                      isLastChangedDate, resultVariable,
                                                                      resultVariableSize, option));
}

// Takes the longest argument list of the blocking forms. Several neighbours share a type or
// convert silently, such as slotId, opeType and variable, so a swapped pair would compile; the
// order has to follow the async declaration.
s32 sceNpTusTryAndSetVariableForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                               s32 slotId, s32 opeType, s64 variable, const s64* compareValue,
                                               const OrbisNpAccountId* isLastChangedAuthor,
                                               const OrbisRtcTick* isLastChangedDate,
                                               OrbisNpTusVariableForCrossSave* resultVariable,
                                               u64 resultVariableSize, const void* option) {
    return WaitSync(reqId, sceNpTusTryAndSetVariableForCrossSaveVUserAsync(reqId, targetVirtualUserId, slotId,
                                                                           opeType, variable, compareValue,
                                                                           isLastChangedAuthor, isLastChangedDate,
                                                                           resultVariable, resultVariableSize,
                                                                           option));
}

} // namespace Libraries::Np::NpTus
