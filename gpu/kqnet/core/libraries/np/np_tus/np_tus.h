// libSceNpTus and TSS front end: title contexts and requests, poll, wait, abort, delete and the
// time-out rule, the common shape every title-storage operation follows, and the export table.
//
// Threads: any game thread may call any export. Replies and disconnections complete operations on
// the NP session's threads. `g_mutex` guards both tables and both id counters and is never held
// while waiting for a reply or while a sender runs; lock order: `g_mutex`, then the NP session's
// parked-TUS mutex, then one operation's mutex. All state lives in memory for the life of the
// process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/libraries/network/guest_export_table.h"
#include "core/libraries/np/np_tus/np_tus_ctx.h"
#include "core/libraries/np/np_tus/np_tus_records.h"

namespace Core::Loader {
// RegisterLib takes the resolver by pointer, so an incomplete type is enough here; a source file
// that calls its members needs the full definition.
class SymbolsResolver;
}

namespace Libraries::Np {
// This header passes the session by reference or pointer (TusSend, Handler, SetHandlerForTesting),
// so the forward declaration suffices. A sender body that calls into it has to include the real
// type.
class NpHandler;
}

namespace Libraries::Np::NpTus {

using s32 = std::int32_t;
using s64 = std::int64_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The top bit of these codes is set, so the cast to s32 gives a negative number: 0x80550006
// becomes -2141913082. That is what lets a caller tell a failure from a count or 0 by its sign.
// Compare against the constant, not the bare hexadecimal literal, which is unsigned.
inline constexpr s32 ORBIS_NP_ERROR_SIGNED_OUT = static_cast<s32>(0x80550006);
// The codes from here to TOO_MANY_NPID share the prefix 0x805507, and the COMMUNITY_SERVER ones
// share 0x805508. A game receives these raw values as export results, so changing a number changes
// what the game sees.
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80550704);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_NO_LOGIN = static_cast<s32>(0x80550705);
// There are three separate "too many" codes: this one, TOO_MANY_SLOTID and TOO_MANY_NPID. They
// have different values, so they cannot stand in for each other in a check.
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_OBJECTS = static_cast<s32>(0x80550706);
// The result an operation ends with when AbortRequest completes it, and also when AttachCtx starts
// a new operation on a request whose earlier one is still running. A waiter can therefore get this
// code without the game having called the abort export.
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_ABORTED = static_cast<s32>(0x80550707);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE = static_cast<s32>(0x80550708);
// A different value from INVALID_ARGUMENT (0x8055070c against 0x80550704), so a check that returns
// one must not be switched to the other without changing what the game is told.
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT = static_cast<s32>(0x8055070c);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_INVALID_ID = static_cast<s32>(0x8055070e);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_INVALID_TYPE = static_cast<s32>(0x80550711);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT = static_cast<s32>(0x80550714);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_SLOTID = static_cast<s32>(0x80550718);
inline constexpr s32 ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID = static_cast<s32>(0x80550719);
// First of the server group. These differ from the 0x805507 codes in the third byte, so masking
// with 0xFFFFFF00 separates the groups: 0x80550806 gives 0x80550800, while 0x80550704 gives
// 0x80550700.
inline constexpr s32 ORBIS_NP_COMMUNITY_SERVER_ERROR_FORBIDDEN = static_cast<s32>(0x80550806);
inline constexpr s32 ORBIS_NP_COMMUNITY_SERVER_ERROR_INTERNAL_SERVER_ERROR = static_cast<s32>(0x80550807);
inline constexpr s32 ORBIS_NP_COMMUNITY_SERVER_ERROR_USER_PROFILE_NOT_FOUND = static_cast<s32>(0x8055080d);
inline constexpr s32 ORBIS_NP_COMMUNITY_SERVER_ERROR_CONDITIONS_NOT_SATISFIED = static_cast<s32>(0x80550873);
// The one time-out code in this list. It has the prefix 0x8043 instead of 0x8055, so code that
// recognises this library's failures by the 0x8055 prefix would miss it. Testing for a negative
// result covers both.
inline constexpr s32 ORBIS_HTTP_ERROR_TIMEOUT = static_cast<s32>(0x80431068);
// All 32 bits are set and the type is unsigned, so compare it with a u32 label. TusTarget starts
// with label 0, which is not this value; a default target therefore does not look invalid by this
// constant.
inline constexpr u32 ORBIS_NP_INVALID_SERVICE_LABEL = 0xFFFFFFFFu;

// Title contexts live in one of the two tables under `g_mutex`. A check against this cap and the
// insertion that follows belong in the same locked section, or two game threads could both pass
// the check for the last place.
inline constexpr std::size_t kMaxTusTitleCtxs = 32;
// A separate cap from the one for contexts: spread evenly over 32 contexts, 256 comes to 8
// requests each. Since a request runs one operation at a time, the number of requests also bounds
// how many operations a game can have under way through them.
inline constexpr std::size_t kMaxTusRequests = 256;

/// The data-transfer record of a request: the chunked data operations and the TSS read keep their
/// position here between calls. Read and written only under the table mutex.
struct NpTusDataXfer {
    // False until a transfer is opened, so the other fields mean nothing in a fresh record. A
    // chunked call has to look at this before it treats itself as a continuation.
    bool active = false;
    // Slot 0 is a real slot, so the unset value is -1; with 0 a fresh record would look as if it
    // already belonged to slot 0.
    s32 slotId = -1;
    // Together with `slotId` and `virtualUser` this records what Begin was called with, so a later
    // call can be compared with the open transfer. It is signed, while OwnerOfAccount takes a u64:
    // an id with its top bit set shows up negative here, so test for equality and not for greater
    // than zero.
    s64 accountId = 0;
    // A copy held as a string, so it stays valid between calls whatever the game does with the
    // memory of the id it passed.
    std::string virtualUser;
    // Gathers the chunks of a write. With a total of 100 bytes sent as 40, 40 and 20, the buffer
    // grows to 40 and then 80 while those calls finish with 0, and reaches 100 on the third call,
    // which is the one that sends the command.
    std::vector<std::uint8_t> sendBuf;
    // The full size a write has to reach before its command goes out; compare it with the gathered
    // bytes, not with the size of a single chunk.
    u64 totalSize = 0;
    /// Data-info bytes captured by the call that opened a write; at most 384.
    std::vector<std::uint8_t> info;
    // Where the next piece of a read starts. It moves on by the buffer size, not by the bytes
    // copied: reading 150 bytes with a 64-byte buffer starts at 0, 64 and 128, copies 64, 64 and
    // 22, and leaves the position at 192. It can therefore lie past the end of the data, so check
    // it before subtracting it from an unsigned size.
    u64 recvOffset = 0;
    /// A write opened the transfer (a read or the TSS read open it too, and a write never continues
    /// those).
    bool write = false;

    /// Drops any earlier transfer and opens a new one.
    void Begin(s32 slot, s64 account, const std::string& vuser);
};

/// What an operation learns of its request's title context.
struct TusTarget {
    // Comes from the title context, not from the operation's own arguments: the operation exports
    // take a request id and no label, so this is how a sender learns which service to address.
    u32 serviceLabel = 0;
    /// The local user whose online id the context names; -1 when none does.
    s32 userId = -1;
    /// The context's own online id (at most 16 characters).
    std::string selfNpId;
};

/// Whose slots an operation names: an online id, a virtual user or an account id.
struct TusOwner {
    // Filled for the NpId forms. OwnerOfNpId falls back to the caller's own online id when the
    // game names nobody, so a missing target in those forms means "myself" and is not an error.
    std::string npId;
    // Filled for the virtual-user forms. There is no fallback to the caller here: an empty or
    // unreadable name leaves the owner empty and the operation has to refuse it, or it would act
    // on slots the game never named.
    std::string virtualUser;
    // Filled for the account-id forms. The game's id is unsigned and this field is signed, so the
    // 64 bits are kept but a large id reads as negative.
    s64 accountId = 0;
};

// Exports (guest functions; s32 results, negative on failure).
s32 sceNpTusCreateNpTitleCtx(OrbisNpServiceLabel serviceLabel, const Libraries::Np::OrbisNpId* npId);
// Takes the same arguments as the TUS creator. No separate TSS request creator is declared, so the
// TSS reads also run on requests from sceNpTusCreateRequest.
s32 sceNpTssCreateNpTitleCtx(OrbisNpServiceLabel serviceLabel, const Libraries::Np::OrbisNpId* npId);
// The A creators name the owner by local user id where the older ones take an online id.
// Operations later see both kinds of context through the same TusTarget, which carries a user id
// as well as an online id.
s32 sceNpTusCreateNpTitleCtxA(OrbisNpServiceLabel serviceLabel, s32 userId);
// The result is the context id on success and negative on failure, so test its sign before passing
// it on to sceNpTusCreateRequest.
s32 sceNpTssCreateNpTitleCtxA(OrbisNpServiceLabel serviceLabel, s32 userId);
// Takes the context id, not a request id; the two kinds come from separate counters, so the same
// number can be valid as both. ResolveTus reads the context through the request when an operation
// starts, so finish with a context's requests before deleting it.
s32 sceNpTusDeleteNpTitleCtx(s32 ctxId);
// The second step of the call order: create a title context, create a request on it, run
// operations with the request id, collect each result by poll or wait, then delete the request and
// the context. The request keeps the link to the context, which is why later calls pass the
// request id alone.
s32 sceNpTusCreateRequest(s32 libCtxId);
// May run while another thread is starting an operation on the same request. AttachCtx then
// returns null and WithTransfer returns false, so code using either must handle the request
// vanishing between two steps. Completion objects are held by shared_ptr, so a thread still
// holding one can go on using it after the table entry has gone.
s32 sceNpTusDeleteRequest(s32 requestId);
// Can be called from another game thread while a synchronous call or a wait blocks on the request,
// because `g_mutex` is not held during the wait. The blocked thread then gets 0x80550707 as the
// operation's result.
s32 sceNpTusAbortRequest(s32 reqId);
/// 0 with the result written (when `result` is not null) once finished, 1 while running or never
/// started.
s32 sceNpTusPollAsync(s32 reqId, s32* result);
/// Blocks until the operation finishes (bounded by its timeout); its result goes only to `result`.
s32 sceNpTusWaitAsync(s32 reqId, s32* result);
// Declared without parameters, so nothing the game passes reaches it and it cannot single out a
// context or request.
s32 sceNpTusChangeModeForOtherSaveDataOwners();
// Unlike the NpTitleCtx creators it receives neither a service label nor a user, so it has nothing
// from which to build a context for a particular title or player.
s32 sceNpTusCreateTitleCtx();
// Receives no thread settings. Operations are completed on the NP session's threads, not on
// threads configured here.
s32 sceNpTusSetThreadParam();
// Receives no time value, so the figure a game passes is not seen. The time-out of an operation
// comes from its title context, 20 seconds by default.
s32 sceNpTusSetTimeout();

// Variable exports: multi-slot get, set and delete, add-and-get and try-and-set in every target
// form. The Async form checks, sends and returns 0 (or the first failing check's code); the
// operation's result (records filled for a get, else 0) comes through poll or wait. The
// synchronous form returns that result.
s32 sceNpTusGetMultiSlotVariableAsync(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                      OrbisNpTusVariable* variableArray, u64 variablesSize, s32 arrayLen,
                                      const void* option);
// Names a virtual user but fills the same record type as the NpId form. Like the other Async gets
// it returns before the reply arrives, so the record array has to stay valid until poll or wait
// reports the operation finished, not just until this call returns.
s32 sceNpTusGetMultiSlotVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                           const s32* slotIds, OrbisNpTusVariable* variableArray, u64 variableArraySize,
                                           s32 arrayLen, const void* option);
// The account id is passed by value, so unlike the NpId form there is no pointer that could be
// null or unreadable. The records are of the A type; its array must not be handed to a form that
// fills another record type.
s32 sceNpTusGetMultiSlotVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                       OrbisNpTusVariableA* variableArray, u64 variablesSize, s32 arrayLen,
                                       const void* option);
// Names its owner exactly as the VUser form does and differs in the record type it fills. Choose
// between the virtual-user forms by the type of the output array.
s32 sceNpTusGetMultiSlotVariableAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId, const s32* slotIds,
                                            OrbisNpTusVariableA* variableArray, u64 variablesSize, s32 arrayLen,
                                            const void* option);
// Same target as the A form, with the cross-save record type. The work differs in how the reply is
// written out, so a change to one get form usually has a counterpart in the other record types.
s32 sceNpTusGetMultiSlotVariableForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                                  OrbisNpTusVariableForCrossSave* variableArray, u64 variablesSize,
                                                  s32 arrayLen, const void* option);
// A positive result from poll or wait is the number of records filled, while this call itself
// returns 0 once the command is sent. Reading the Async return as a count would always give zero
// records.
s32 sceNpTusGetMultiSlotVariableForCrossSaveVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId,
                                                       const s32* slotIds,
                                                       OrbisNpTusVariableForCrossSave* variableArray, u64 variablesSize,
                                                       s32 arrayLen, const void* option);
// Synchronous counterpart of the Async form with the same arguments. It blocks the calling thread
// until a reply, an abort, a disconnection or the time-out ends the operation, and then returns
// the operation's own result.
s32 sceNpTusGetMultiSlotVariable(s32 reqId, const OrbisNpId* npId, const s32* slotIds,
                                 OrbisNpTusVariable* variableArray, u64 variablesSize, s32 arrayLen,
                                 const void* option);
// A failing argument check comes back directly from the Async step, so the caller sees one s32
// whether the failure was local or came with the reply.
s32 sceNpTusGetMultiSlotVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, const s32* slotIds,
                                      OrbisNpTusVariable* variableArray, u64 variableArraySize, s32 arrayLen,
                                      const void* option);
// Uses the request in the same way as an Async call: if one is still running on `reqId`, starting
// this operation ends the earlier one with 0x80550707. Use a second request to run two operations
// side by side.
s32 sceNpTusGetMultiSlotVariableA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                  OrbisNpTusVariableA* variableArray, u64 variablesSize, s32 arrayLen,
                                  const void* option);
// Here the result gives the number of records filled, because the wait for the operation has
// already happened inside the call.
s32 sceNpTusGetMultiSlotVariableAVUser(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId, const s32* slotIds,
                                       OrbisNpTusVariableA* variableArray, u64 variablesSize, s32 arrayLen,
                                       const void* option);
// The target is given by account id, since no cross-save get takes an online id.
s32 sceNpTusGetMultiSlotVariableForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                             OrbisNpTusVariableForCrossSave* variableArray, u64 variablesSize,
                                             s32 arrayLen, const void* option);
// The records are complete once this returns, so the array may be a local of the caller; the Async
// form needs longer-lived storage.
s32 sceNpTusGetMultiSlotVariableForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId,
                                                  const s32* slotIds, OrbisNpTusVariableForCrossSave* variableArray,
                                                  u64 variablesSize, s32 arrayLen, const void* option);
// `slotIds` and `variables` run in parallel and share `arrayLen`: slots {2, 5} with values {10,
// -1} set slot 2 to 10 and slot 5 to -1. The order of one array cannot be changed without the
// other.
s32 sceNpTusSetMultiSlotVariableAsync(s32 reqId, const OrbisNpId* npId, const s32* slotIds, const s64* variables,
                                      s32 arrayLen, const void* option);
// A set returns no records, so there is no choice of record type and a single virtual-user form is
// enough where the gets need three.
s32 sceNpTusSetMultiSlotVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId, const s32* slotIds,
                                           const s64* variables, s32 arrayLen, const void* option);
// Success is 0 twice over: first from this call when the command has been sent, then from poll or
// wait when the operation has finished. The first says nothing about whether the server stored the
// values.
s32 sceNpTusSetMultiSlotVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                       const s64* variables, s32 arrayLen, const void* option);
// With a null or empty `npId` the caller's own slots are written, following OwnerOfNpId.
s32 sceNpTusSetMultiSlotVariable(s32 reqId, const OrbisNpId* npId, const s32* slotIds, const s64* variables,
                                 s32 arrayLen, const void* option);
// An empty virtual user name is refused and does not fall back to the caller, in contrast to the
// NpId form.
s32 sceNpTusSetMultiSlotVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* virtualUserId, const s32* slotIds,
                                      const s64* variables, s32 arrayLen, const void* option);
// Returns 0 on success, not the number of slots written; do not compare the result with
// `arrayLen`.
s32 sceNpTusSetMultiSlotVariableA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds, const s64* variables,
                                  s32 arrayLen, const void* option);
// Takes slot numbers and no values, and reports 0 on success like the set. A missing target means
// the caller, so passing null deletes the caller's own variables.
s32 sceNpTusDeleteMultiSlotVariableAsync(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds, s32 arrayLen,
                                         const void* option);
// The slots deleted belong to the one virtual user named; deleting for several users takes one
// operation for each.
s32 sceNpTusDeleteMultiSlotVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                              const s32* slotIds, s32 arrayLen, const void* option);
// The two ids sit next to each other but have different widths: the request id is 32 bits and
// selects the context, the account id is 64 bits and selects whose slots are deleted.
s32 sceNpTusDeleteMultiSlotVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds, s32 arrayLen,
                                          const void* option);
// Returns after the server has answered, so a get issued next on the same request does not cut the
// deletion short, as it could after the Async form.
s32 sceNpTusDeleteMultiSlotVariable(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds, s32 arrayLen,
                                    const void* option);
// Variables and slot data have separate deletions; this one acts on variables, and
// sceNpTusDeleteMultiSlotDataVUser on data.
s32 sceNpTusDeleteMultiSlotVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                         const s32* slotIds, s32 arrayLen, const void* option);
// As with the other synchronous forms, `g_mutex` is free while this blocks, so other game threads
// can use the library meanwhile.
s32 sceNpTusDeleteMultiSlotVariableA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds, s32 arrayLen,
                                     const void* option);
// The amount is signed, so the same call counts down: a slot holding 10 with an amount of -3 ends
// at 7. The sum is delivered in `outVariable`; the operation's result is 0 on success, so it must
// not be read as the new value.
s32 sceNpTusAddAndGetVariableAsync(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, s64 inVariable,
                                   const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                                   OrbisNpTusVariable* outVariable, u64 outVariableSize, const void* option);
// The author condition is an online id even though the target is a virtual user: the two arguments
// describe different people, the last writer and the slot's owner.
s32 sceNpTusAddAndGetVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                        s64 inVariable, const OrbisNpId* isLastChangedAuthor,
                                        const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariable* outVariable,
                                        u64 outVariableSize, const void* option);
// In the A forms the last-author condition is an account id passed by pointer, while the target
// account is passed by value. Passing a pointer leaves room for null, which a plain id could not
// express.
s32 sceNpTusAddAndGetVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s64 inVariable,
                                    const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                                    OrbisNpTusVariableA* outVariable, u64 outVariableSize, const void* option);
// Differs from the VUser form in two places that must change together: the type of the author
// condition and the type of the output record.
s32 sceNpTusAddAndGetVariableAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                         s64 inVariable, const OrbisNpAccountId* isLastChangedAuthor,
                                         const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* outVariable,
                                         u64 outVariableSize, const void* option);
// Shares the author type with the A form and differs in the output record alone.
s32 sceNpTusAddAndGetVariableForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s64 inVariable,
                                               const OrbisNpAccountId* isLastChangedAuthor,
                                               const OrbisRtcTick* isLastChangedDate,
                                               OrbisNpTusVariableForCrossSave* outVariable, u64 outVariableSize,
                                               const void* option);
// `outVariable` receives a single record, with no array length to go with it; this operation acts
// on one slot of one user.
s32 sceNpTusAddAndGetVariableForCrossSaveVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                                    s32 slotId, s64 inVariable,
                                                    const OrbisNpAccountId* isLastChangedAuthor,
                                                    const OrbisRtcTick* isLastChangedDate,
                                                    OrbisNpTusVariableForCrossSave* outVariable, u64 outVariableSize,
                                                    const void* option);
// The add and the read are one server command, so the value returned belongs to this add. A
// separate get followed by a set could lose an update made by another player in between.
s32 sceNpTusAddAndGetVariable(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, s64 inVariable,
                              const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                              OrbisNpTusVariable* outVariable, u64 outVariableSize, const void* option);
// `outVariableSize` travels with the pointer because the record types of these forms differ; it
// has to describe the type this form takes.
s32 sceNpTusAddAndGetVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                   s64 inVariable, const OrbisNpId* isLastChangedAuthor,
                                   const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariable* outVariable,
                                   u64 outVariableSize, const void* option);
// Repeating the call after a time-out may add twice: a time-out says that no reply came in time,
// not that the server left the slot alone.
s32 sceNpTusAddAndGetVariableA(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s64 inVariable,
                               const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                               OrbisNpTusVariableA* outVariable, u64 outVariableSize, const void* option);
// On success the return value is 0 and the new value is in the record, so check the sign first and
// read `outVariable` afterwards.
s32 sceNpTusAddAndGetVariableAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                    s64 inVariable, const OrbisNpAccountId* isLastChangedAuthor,
                                    const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* outVariable,
                                    u64 outVariableSize, const void* option);
// The option is an untyped pointer here, as in every add-and-get form, so the compiler cannot
// catch a wrong structure being passed.
s32 sceNpTusAddAndGetVariableForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s64 inVariable,
                                          const OrbisNpAccountId* isLastChangedAuthor,
                                          const OrbisRtcTick* isLastChangedDate,
                                          OrbisNpTusVariableForCrossSave* outVariable, u64 outVariableSize,
                                          const void* option);
// The longest name in the family is still the same operation: a virtual user as owner, account ids
// for the author and the cross-save record for the output.
s32 sceNpTusAddAndGetVariableForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                               s32 slotId, s64 inVariable, const OrbisNpAccountId* isLastChangedAuthor,
                                               const OrbisRtcTick* isLastChangedDate,
                                               OrbisNpTusVariableForCrossSave* outVariable, u64 outVariableSize,
                                               const void* option);
// Carries two values that are easy to swap: `variable` is what gets stored and `compareValue` is
// what the slot is tested against using `opeType`. The first is passed by value, the second by
// pointer, so a missing comparison value can be told apart from a comparison with 0.
s32 sceNpTusTryAndSetVariableAsync(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, s32 opeType, s64 variable,
                                   const s64* compareValue, const OrbisNpId* isLastChangedAuthor,
                                   const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariable* resultVariable,
                                   u64 resultVariableSize, const void* option);
// The comparison and the store travel as one command, which is the point of using it instead of a
// get followed by a set when several players write the same slot.
s32 sceNpTusTryAndSetVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                        s32 opeType, s64 variable, const s64* compareValue,
                                        const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                                        OrbisNpTusVariable* resultVariable, u64 resultVariableSize, const void* option);
// `slotId` and `opeType` are neighbouring s32 arguments, so exchanging them compiles without a
// warning.
s32 sceNpTusTryAndSetVariableAAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s32 opeType, s64 variable,
                                    const s64* compareValue, const OrbisNpAccountId* isLastChangedAuthor,
                                    const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* resultVariable,
                                    u64 resultVariableSize, const void* option);
// The target form changes whose slot is tried; the comparison arguments are the same in all of
// these forms.
s32 sceNpTusTryAndSetVariableAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                         s32 opeType, s64 variable, const s64* compareValue,
                                         const OrbisNpAccountId* isLastChangedAuthor,
                                         const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* resultVariable,
                                         u64 resultVariableSize, const void* option);
// `resultVariable` is an output and `compareValue` an input, though both are pointers. The output
// must outlive the call because it is filled for a reply that arrives later.
s32 sceNpTusTryAndSetVariableForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s32 opeType,
                                               s64 variable, const s64* compareValue,
                                               const OrbisNpAccountId* isLastChangedAuthor,
                                               const OrbisRtcTick* isLastChangedDate,
                                               OrbisNpTusVariableForCrossSave* resultVariable, u64 resultVariableSize,
                                               const void* option);
// The author and date conditions come in addition to the value comparison and describe the last
// change to the slot, not the new write.
s32 sceNpTusTryAndSetVariableForCrossSaveVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                                    s32 slotId, s32 opeType, s64 variable, const s64* compareValue,
                                                    const OrbisNpAccountId* isLastChangedAuthor,
                                                    const OrbisRtcTick* isLastChangedDate,
                                                    OrbisNpTusVariableForCrossSave* resultVariable,
                                                    u64 resultVariableSize, const void* option);
// The operation's success value is 0, so the slot's content has to be taken from `resultVariable`
// and not from the return.
s32 sceNpTusTryAndSetVariable(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, s32 opeType, s64 variable,
                              const s64* compareValue, const OrbisNpId* isLastChangedAuthor,
                              const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariable* resultVariable,
                              u64 resultVariableSize, const void* option);
// Blocks for at most the operation's time-out, so a lost reply cannot hang the game thread for
// good.
s32 sceNpTusTryAndSetVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                   s32 opeType, s64 variable, const s64* compareValue,
                                   const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                                   OrbisNpTusVariable* resultVariable, u64 resultVariableSize, const void* option);
// Both `variable` and the pointed-to comparison value are signed 64-bit numbers, so negative
// scores and counters can be stored and compared.
s32 sceNpTusTryAndSetVariableA(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s32 opeType, s64 variable,
                               const s64* compareValue, const OrbisNpAccountId* isLastChangedAuthor,
                               const OrbisRtcTick* isLastChangedDate, OrbisNpTusVariableA* resultVariable,
                               u64 resultVariableSize, const void* option);
// Fills the A record for a virtual user; the plain VUser form takes the same target but another
// record and author type.
s32 sceNpTusTryAndSetVariableAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                    s32 opeType, s64 variable, const s64* compareValue,
                                    const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                                    OrbisNpTusVariableA* resultVariable, u64 resultVariableSize, const void* option);
// Uses the account id both for the target and for the author condition, the first by value and the
// second by pointer.
s32 sceNpTusTryAndSetVariableForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, s32 opeType,
                                          s64 variable, const s64* compareValue,
                                          const OrbisNpAccountId* isLastChangedAuthor,
                                          const OrbisRtcTick* isLastChangedDate,
                                          OrbisNpTusVariableForCrossSave* resultVariable, u64 resultVariableSize,
                                          const void* option);
// Completes the set: every target form of try-and-set has an Async and a synchronous entry, so a
// change to the shared argument order has to be made in both lists.
s32 sceNpTusTryAndSetVariableForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                               s32 slotId, s32 opeType, s64 variable, const s64* compareValue,
                                               const OrbisNpAccountId* isLastChangedAuthor,
                                               const OrbisRtcTick* isLastChangedDate,
                                               OrbisNpTusVariableForCrossSave* resultVariable, u64 resultVariableSize,
                                               const void* option);

// Queries over many users: one slot of the users the game lists (online ids, virtual users or
// account ids, at most 101) or of the caller's friends (at most 100, sorted and paged by the server),
// as variables or data statuses. The result is the number of records filled; a friends query also
// stores the hit count where its option asks.
s32 sceNpTusGetMultiUserVariableAsync(s32 reqId, const OrbisNpId* targetNpIdArray, s32 slotId,
                                      OrbisNpTusVariable* variableArray, u64 variableArraySize, s32 arrayLen,
                                      const void* option);
// The shape is the reverse of the multi-slot gets: a list of users with a single slot number,
// where those take one user and a list of slots. `arrayLen` therefore counts users, and 101 is the
// largest list.
s32 sceNpTusGetMultiUserVariable(s32 reqId, const OrbisNpId* targetNpIdArray, s32 slotId,
                                 OrbisNpTusVariable* variableArray, u64 variableArraySize, s32 arrayLen,
                                 const void* option);
// The target is an array of virtual user ids, not a pointer to one as in the multi-slot forms,
// although the parameter type is the same. Passing a single id with `arrayLen` above 1 would read
// past it.
s32 sceNpTusGetMultiUserVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                           s32 slotId, OrbisNpTusVariable* variableArray, u64 variableArraySize,
                                           s32 arrayLen, const void* option);
// The result counts filled records, so treat it as a success when it is 0 or more and do not
// compare it with 0 alone.
s32 sceNpTusGetMultiUserVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray, s32 slotId,
                                      OrbisNpTusVariable* variableArray, u64 variableArraySize, s32 arrayLen,
                                      const void* option);
// The account ids come as an array here, unlike the multi-slot A forms that take one by value. The
// output array must hold room for `arrayLen` records.
s32 sceNpTusGetMultiUserVariableAAsync(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                       OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                       const void* option);
// One request serves the whole list, so asking for 50 users costs one operation where separate
// gets would need 50.
s32 sceNpTusGetMultiUserVariableA(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                  OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                  const void* option);
// Fills A records for virtual users; pair the array type with the form, since the target type
// alone does not tell this from the plain or cross-save form.
s32 sceNpTusGetMultiUserVariableAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                            s32 slotId, OrbisNpTusVariableA* variableArray, u64 variableArraySize,
                                            s32 arrayLen, const void* option);
// Waits for the whole list to be answered; there is no partial result to look at while it blocks.
s32 sceNpTusGetMultiUserVariableAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray, s32 slotId,
                                       OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                       const void* option);
// Keep the record array alive until poll or wait reports the end, and do not start another
// operation on the request before then, because that would end this one.
s32 sceNpTusGetMultiUserVariableForCrossSaveAsync(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                                  OrbisNpTusVariableForCrossSave* variableArray, u64 variableArraySize,
                                                  s32 arrayLen, const void* option);
// The synchronous list query for cross-save records, with the same cap on users as the other
// listed forms.
s32 sceNpTusGetMultiUserVariableForCrossSave(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                             OrbisNpTusVariableForCrossSave* variableArray, u64 variableArraySize,
                                             s32 arrayLen, const void* option);
// The second-longest argument list among the user queries differs from the A form in its target
// array, not in how the result is counted.
s32 sceNpTusGetMultiUserVariableForCrossSaveVUserAsync(s32 reqId,
                                                       const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                                       s32 slotId, OrbisNpTusVariableForCrossSave* variableArray,
                                                       u64 variableArraySize, s32 arrayLen, const void* option);
// Negative results are codes and the others are counts, so a loop over the records should start
// after the sign has been checked.
s32 sceNpTusGetMultiUserVariableForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                                  s32 slotId, OrbisNpTusVariableForCrossSave* variableArray,
                                                  u64 variableArraySize, s32 arrayLen, const void* option);
// Takes no target list: the users are the caller's friends, found on the server's side.
// `includeSelf` decides whether the caller counts among them, and `arrayLen` is the size of the
// page, at most 100, not a number of users the game has named.
s32 sceNpTusGetFriendsVariableAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                    OrbisNpTusVariable* variableArray, u64 variableArraySize, s32 arrayLen,
                                    const void* option);
// The cap is 100 here against 101 for a listed query, so the two length checks cannot share one
// constant.
s32 sceNpTusGetFriendsVariable(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType, OrbisNpTusVariable* variableArray,
                               u64 variableArraySize, s32 arrayLen, const void* option);
// The option is a typed structure in the A and cross-save friends forms, while the plain form
// takes an untyped pointer. It is where the caller asks for the hit count, which is a different
// number from the result: the result counts the records on this page.
s32 sceNpTusGetFriendsVariableAAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                     OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                     const OrbisNpTusGetFriendsVariableOptParam* option);
// The server sorts before it cuts the page, so the order of the records is the ranking asked for
// with `sortType`; sorting one page locally would not give the same ranking over all friends.
s32 sceNpTusGetFriendsVariableA(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                const OrbisNpTusGetFriendsVariableOptParam* option);
// Where the option asks for the hit count, the place it is stored must stay valid until the
// operation finishes, just like the record array.
s32 sceNpTusGetFriendsVariableForCrossSaveAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                                OrbisNpTusVariableForCrossSave* variableArray, u64 variableArraySize,
                                                s32 arrayLen, const OrbisNpTusGetFriendsVariableOptParam* option);
// A page shorter than `arrayLen` is a normal outcome, so use the returned count as the loop limit.
s32 sceNpTusGetFriendsVariableForCrossSave(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                           OrbisNpTusVariableForCrossSave* variableArray, u64 variableArraySize,
                                           s32 arrayLen, const OrbisNpTusGetFriendsVariableOptParam* option);
// Fills status records and takes no buffer for content; the data of a slot has to be read with
// sceNpTusGetData, one user and slot at a time.
s32 sceNpTusGetMultiUserDataStatusAsync(s32 reqId, const OrbisNpId* targetNpIdArray, s32 slotId,
                                        OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                        const void* option);
// Uses the same users-by-one-slot shape as the variable query, with status records in place of
// variables.
s32 sceNpTusGetMultiUserDataStatus(s32 reqId, const OrbisNpId* targetNpIdArray, s32 slotId,
                                   OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                   const void* option);
// The target list follows the virtual-user rules: a name is required, with no fallback to the
// caller.
s32 sceNpTusGetMultiUserDataStatusVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                             s32 slotId, OrbisNpTusDataStatus* statusArray, u64 statusArraySize,
                                             s32 arrayLen, const void* option);
// A data status and a variable are separate things even at the same slot number, so this does not
// replace the variable query.
s32 sceNpTusGetMultiUserDataStatusVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray, s32 slotId,
                                        OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                        const void* option);
// Returns 0 when the query has been sent; the number of statuses arrives later through poll or
// wait.
s32 sceNpTusGetMultiUserDataStatusAAsync(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                         OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                         const void* option);
// The status type matches the A family, as in the variable queries, so the two sets of forms can
// be changed along the same lines.
s32 sceNpTusGetMultiUserDataStatusA(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                    OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                    const void* option);
// The virtual-user list is shared by three status forms; the record type in the signature is what
// separates them.
s32 sceNpTusGetMultiUserDataStatusAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                              s32 slotId, OrbisNpTusDataStatusA* statusArray, u64 statusArraySize,
                                              s32 arrayLen, const void* option);
// Safe to read the array as far as the returned count; entries past it are not covered by the
// result.
s32 sceNpTusGetMultiUserDataStatusAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray, s32 slotId,
                                         OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                         const void* option);
// The account list is an array passed by pointer, so `arrayLen` is the one thing that says where
// it ends.
s32 sceNpTusGetMultiUserDataStatusForCrossSaveAsync(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                                    OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                                    s32 arrayLen, const void* option);
// Occupies the request until it returns, so another thread that wants to run its own query needs
// its own request.
s32 sceNpTusGetMultiUserDataStatusForCrossSave(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                               OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                               s32 arrayLen, const void* option);
// The statuses are written in the cross-save layout, which fixes the element type the caller must
// allocate.
s32 sceNpTusGetMultiUserDataStatusForCrossSaveVUserAsync(s32 reqId,
                                                         const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                                         s32 slotId, OrbisNpTusDataStatusForCrossSave* statusArray,
                                                         u64 statusArraySize, s32 arrayLen, const void* option);
// Ends early with 0x80550707 if another thread aborts the request, in which case the array holds
// no result to use.
s32 sceNpTusGetMultiUserDataStatusForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                                    s32 slotId, OrbisNpTusDataStatusForCrossSave* statusArray,
                                                    u64 statusArraySize, s32 arrayLen, const void* option);
// The friends query for data statuses, with the same page limit and server-side order as the one
// for variables.
s32 sceNpTusGetFriendsDataStatusAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                      OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                      const void* option);
// `slotId`, `includeSelf` and `sortType` are three neighbouring s32 arguments, so a wrong order
// compiles without complaint.
s32 sceNpTusGetFriendsDataStatus(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                 OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                 const void* option);
// Its option type is not the one of the friends variable query, although both serve the same
// purpose; the two structures must not be interchanged.
s32 sceNpTusGetFriendsDataStatusAAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                       OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                       const OrbisNpTusGetFriendsDataStatusOptParam* option);
// The result counts the statuses of this page, while the hit count goes to where the option asks
// for it.
s32 sceNpTusGetFriendsDataStatusA(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                  OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                  const OrbisNpTusGetFriendsDataStatusOptParam* option);
// Shares its option type with the A form, so a change to that structure reaches both.
s32 sceNpTusGetFriendsDataStatusForCrossSaveAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                                  OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                                  s32 arrayLen, const OrbisNpTusGetFriendsDataStatusOptParam* option);
// Last of the friends queries. No virtual-user form exists for them, since the list of users comes
// from the caller's own friends.
s32 sceNpTusGetFriendsDataStatusForCrossSave(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                             OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                             s32 arrayLen, const OrbisNpTusGetFriendsDataStatusOptParam* option);

// Data exports: a slot's data written in chunks gathered on the request (the command goes out with
// the chunk that completes the write; earlier chunks finish at once with 0) and read in pieces from
// a position that moves on by the buffer size; the data status of several slots and their
// deletion. A read's result is the number of bytes it copied; a status query's the records filled.
s32 sceNpTusGetMultiSlotDataStatusAsync(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds,
                                        OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                        const void* option);
// Back to one owner and many slots: `arrayLen` counts slot numbers here, where the multi-user
// status query counts users.
s32 sceNpTusGetMultiSlotDataStatusVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                             const s32* slotIds, OrbisNpTusDataStatus* statusArray, u64 statusArraySize,
                                             s32 arrayLen, const void* option);
// Asks about slots without moving any read position: it takes no content buffer and reports the
// statuses as records filled.
s32 sceNpTusGetMultiSlotDataStatusAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                         OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                         const void* option);
// The record type is that of the A forms, and the owner is a single virtual user, not an array.
s32 sceNpTusGetMultiSlotDataStatusAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                              const s32* slotIds, OrbisNpTusDataStatusA* statusArray,
                                              u64 statusArraySize, s32 arrayLen, const void* option);
// `slotIds` and `statusArray` share one length, so allocate as many records as there are slots
// asked for.
s32 sceNpTusGetMultiSlotDataStatusForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                                    OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                                    s32 arrayLen, const void* option);
// No cross-save set or delete of data is declared; the cross-save forms cover the status queries
// and the reads.
s32 sceNpTusGetMultiSlotDataStatusForCrossSaveVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                                         const s32* slotIds,
                                                         OrbisNpTusDataStatusForCrossSave* statusArray,
                                                         u64 statusArraySize, s32 arrayLen, const void* option);
// A null or empty target asks about the caller's own slots.
s32 sceNpTusGetMultiSlotDataStatus(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds,
                                   OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                   const void* option);
// Refuses an empty virtual user name where the NpId form would quietly ask about the caller.
s32 sceNpTusGetMultiSlotDataStatusVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                        const s32* slotIds, OrbisNpTusDataStatus* statusArray, u64 statusArraySize,
                                        s32 arrayLen, const void* option);
// Returns the number of statuses filled, so 0 is not a failure.
s32 sceNpTusGetMultiSlotDataStatusA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                    OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                    const void* option);
// Returns after the reply, so the slot list and the status array can both be locals of the caller.
s32 sceNpTusGetMultiSlotDataStatusAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                         const s32* slotIds, OrbisNpTusDataStatusA* statusArray, u64 statusArraySize,
                                         s32 arrayLen, const void* option);
// The account is one value for the entire slot list; statuses for several accounts come from the
// multi-user form.
s32 sceNpTusGetMultiSlotDataStatusForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds,
                                               OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                               s32 arrayLen, const void* option);
// Ends the status family, in which every form has an Async and a synchronous entry with the same
// arguments.
s32 sceNpTusGetMultiSlotDataStatusForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                                    const s32* slotIds, OrbisNpTusDataStatusForCrossSave* statusArray,
                                                    u64 statusArraySize, s32 arrayLen, const void* option);
// Deletes slot data, not variables. If a chunked write is open on the same request, run the
// deletion on another one so that the two do not share a request's state.
s32 sceNpTusDeleteMultiSlotDataAsync(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds, s32 arrayLen,
                                     const void* option);
// Success is 0 and carries no count of the slots deleted.
s32 sceNpTusDeleteMultiSlotDataVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId,
                                          const s32* slotIds, s32 arrayLen, const void* option);
// The return says that the command was sent; whether the data was deleted is known after poll or
// wait.
s32 sceNpTusDeleteMultiSlotDataAAsync(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds, s32 arrayLen,
                                      const void* option);
// With no target given it acts on the caller's own slots, so a pointer that is null by mistake
// deletes the player's own data.
s32 sceNpTusDeleteMultiSlotData(s32 reqId, const OrbisNpId* targetNpId, const s32* slotIds, s32 arrayLen,
                                const void* option);
// Needs a name for the virtual user, so a mistaken empty id is refused and does not reach the
// caller's slots.
s32 sceNpTusDeleteMultiSlotDataVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, const s32* slotIds,
                                     s32 arrayLen, const void* option);
// The account id has no "missing" form such as a null pointer, so the caller must have a real id
// in hand.
s32 sceNpTusDeleteMultiSlotDataA(s32 reqId, OrbisNpAccountId targetAccountId, const s32* slotIds, s32 arrayLen,
                                 const void* option);
// One chunk of a write: `totalSize` is the size of the whole data and `sendSize` that of this
// piece. For 100 bytes in pieces of 60 and 40, both calls pass 100 as the total; the first
// finishes at once with 0 and the second sends the command. The data info is captured by the call
// that opens the write, so it has to be right on the first chunk.
s32 sceNpTusSetDataAsync(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, u64 totalSize, u64 sendSize,
                         const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                         const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                         const void* option);
// Chunks are gathered on the request, so all pieces of a write must use the same `reqId`, slot and
// virtual user. A result of 0 for an early chunk means it was gathered, not that the server has
// it.
s32 sceNpTusSetDataVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId, u64 totalSize,
                              u64 sendSize, const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                              const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                              const void* option);
// The transfer record has no field for the author and date conditions, so they are not carried by
// it from one chunk to the next; the command is sent by the last chunk.
s32 sceNpTusSetDataAAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, u64 totalSize, u64 sendSize,
                          const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                          const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                          const void* option);
// Identical to the VUser form apart from the author condition, which is an account id here.
s32 sceNpTusSetDataAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId, u64 totalSize,
                               u64 sendSize, const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                               const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                               const void* option);
// Blocks for the server's answer on the completing chunk alone; earlier chunks need no server and
// return at once.
s32 sceNpTusSetData(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, u64 totalSize, u64 sendSize, const void* data,
                    const OrbisNpTusDataInfo* info, u64 infoStructSize, const OrbisNpId* isLastChangedAuthor,
                    const OrbisRtcTick* isLastChangedDate, const void* option);
// A write of a single piece passes the same number for `totalSize` and `sendSize`, so the first
// call is also the one that sends.
s32 sceNpTusSetDataVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId, u64 totalSize,
                         u64 sendSize, const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                         const OrbisNpId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                         const void* option);
// Two writes in progress at once need two requests, because a request holds a single transfer
// record and opening a new transfer drops the earlier one.
s32 sceNpTusSetDataA(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, u64 totalSize, u64 sendSize,
                     const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                     const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                     const void* option);
// `infoStructSize` belongs to `info` and not to `data`; at most 384 bytes of data info are
// captured.
s32 sceNpTusSetDataAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId, u64 totalSize,
                          u64 sendSize, const void* data, const OrbisNpTusDataInfo* info, u64 infoStructSize,
                          const OrbisNpAccountId* isLastChangedAuthor, const OrbisRtcTick* isLastChangedDate,
                          const void* option);
// Each call reads the next piece, so repeat it with the same request and slot to walk through the
// data. Both the status record and the buffer are outputs and must stay valid until the operation
// finishes.
s32 sceNpTusGetDataAsync(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, OrbisNpTusDataStatus* dataStatus,
                         u64 dataStatusSize, void* data, u64 recvSize, const void* option);
// The result is the number of bytes copied, which can be smaller than `recvSize` on the last
// piece.
s32 sceNpTusGetDataVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                              OrbisNpTusDataStatus* dataStatus, u64 dataStatusSize, void* data, u64 recvSize,
                              const void* option);
// Keep the buffer size the same throughout a read: the position advances by that size, so it is
// what decides where the next piece begins.
s32 sceNpTusGetDataAAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, OrbisNpTusDataStatusA* dataStatus,
                          u64 dataStatusSize, void* data, u64 recvSize, const void* option);
// The status record and the content come from the same operation, so no separate status query is
// needed to read a slot.
s32 sceNpTusGetDataAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                               OrbisNpTusDataStatusA* dataStatus, u64 dataStatusSize, void* data, u64 recvSize,
                               const void* option);
// Wait for one piece before asking for the next. Starting the second call while the first is
// running would end the first with 0x80550707.
s32 sceNpTusGetDataForCrossSaveAsync(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId,
                                     OrbisNpTusDataStatusForCrossSave* dataStatus, u64 dataStatusSize, void* data,
                                     u64 recvSize, const void* option);
// The `dataStatusSize` argument describes the status record and `recvSize` the content buffer;
// both are u64, so swapping them is not caught by the compiler.
s32 sceNpTusGetDataForCrossSaveVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                          OrbisNpTusDataStatusForCrossSave* dataStatus, u64 dataStatusSize, void* data,
                                          u64 recvSize, const void* option);
// Reading 150 bytes with a 64-byte buffer returns 64, 64 and 22 over three calls, each blocking
// until its piece is there.
s32 sceNpTusGetData(s32 reqId, const OrbisNpId* targetNpId, s32 slotId, OrbisNpTusDataStatus* dataStatus,
                    u64 dataStatusSize, void* data, u64 recvSize, const void* option);
// Reads and writes share the request's transfer record, and a write never continues a read. Use
// separate requests to interleave them.
s32 sceNpTusGetDataVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                         OrbisNpTusDataStatus* dataStatus, u64 dataStatusSize, void* data, u64 recvSize,
                         const void* option);
// A negative result is a code and no byte count, so check the sign before adding it to a running
// total.
s32 sceNpTusGetDataA(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId, OrbisNpTusDataStatusA* dataStatus,
                     u64 dataStatusSize, void* data, u64 recvSize, const void* option);
// The A status record with a virtual user as owner; the content bytes are the same kind of buffer
// in all forms.
s32 sceNpTusGetDataAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                          OrbisNpTusDataStatusA* dataStatus, u64 dataStatusSize, void* data, u64 recvSize,
                          const void* option);
// The cross-save read differs from the A read in its status record, so the reading loop can be the
// same for both.
s32 sceNpTusGetDataForCrossSave(s32 reqId, OrbisNpAccountId targetAccountId, s32 slotId,
                                OrbisNpTusDataStatusForCrossSave* dataStatus, u64 dataStatusSize, void* data,
                                u64 recvSize, const void* option);
// Last of the slot data reads; from here on the exports take no owner.
s32 sceNpTusGetDataForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserId, s32 slotId,
                                     OrbisNpTusDataStatusForCrossSave* dataStatus, u64 dataStatusSize, void* data,
                                     u64 recvSize, const void* option);

// Title small storage: a slot's content read whole or in pieces (the position moves on along the
// request while it reads one slot), the small storage of slot 0, and the storage stub, which
// completes its request at once with 0.
s32 sceNpTssGetDataAsync(s32 reqId, s32 slotId, OrbisNpTssDataStatus* dataStatus, u64 dataStatusSize, void* data,
                         u64 recvSize, const OrbisNpTssGetDataOptParam* option);
// There is no target argument, because title small storage belongs to the title and not to a user.
// The position follows the request while the slot stays the same, so pieces of two slots should
// not be read alternately on one request.
s32 sceNpTssGetData(s32 reqId, s32 slotId, OrbisNpTssDataStatus* dataStatus, u64 dataStatusSize, void* data,
                    u64 recvSize, const OrbisNpTssGetDataOptParam* option);
// Has no slot argument because it reads slot 0. `contentLength` is a second output besides the
// buffer, and like the buffer it must stay valid until the operation finishes.
s32 sceNpTssGetSmallStorageAsync(s32 reqId, void* data, u64 maxSize, u64* contentLength, const void* option);
// `maxSize` is the capacity of the caller's buffer, while the length of the content is reported
// separately through `contentLength`.
s32 sceNpTssGetSmallStorage(s32 reqId, void* data, u64 maxSize, u64* contentLength, const void* option);
// Needs no server: it finishes the request's operation at once with 0, so a poll or wait that
// follows does not hang. It fills no buffer, as it takes none.
s32 sceNpTssGetStorageAsync(s32 reqId);
// Takes no request id, so unlike the Async stub it has no operation to complete and leaves every
// request as it was.
s32 sceNpTssGetStorage();

// Internal operations of the title-storage operations.
/// The request's title context: its service label, its local user and its own online id.
s32 ResolveTus(s32 requestId, TusTarget& out);
/// The owner of the NpId forms: the online id of `npId` when given and not empty, else the
/// caller's own. A null or unreadable pointer names the caller.
TusOwner OwnerOfNpId(const Libraries::Np::OrbisNpId* npId, const TusTarget& target);
/// The owner of the virtual-user forms; empty (refused by the caller) when the name is empty or
/// cannot be read.
TusOwner OwnerOfVirtualUser(const OrbisNpTusVirtualUserId* user);
/// The owner of the account-id forms.
TusOwner OwnerOfAccount(u64 accountId);
/// Starts a new operation on the request: its new completion object, which replaces the earlier
/// one. An earlier operation still running is ended first (its waiters get 0x80550707). Null when
/// the request is gone (deleted meanwhile).
std::shared_ptr<TusRequestCtx> AttachCtx(s32 requestId);
/// Completes an operation with 0x80550707: its parked record is taken back, or it is completed.
void AbortRequest(const std::shared_ptr<TusRequestCtx>& ctx);
/// Past its deadline, an operation still parked is taken back and completed with the timeout code.
void ExpireIfTimedOut(const std::shared_ptr<TusRequestCtx>& ctx);
/// Finishes a new operation on the request at once with `result` (operations that need no server).
s32 FakeAsyncComplete(s32 reqId, s32 result);
/// Runs `use` on the request's transfer record under the table mutex; false (logged) when the
/// request is gone. `use` must not call back into this library.
bool WithTransfer(s32 reqId, const std::function<void(NpTusDataXfer&)>& use);

/// An operation's sender, given the request's title context and owner: 0 once the command is
/// queued and parked, else its code (nothing sent).
using TusSend = std::function<s32(NpHandler& handler, const TusTarget& target, std::shared_ptr<TusRequestCtx> ctx)>;
/// The common shape after the argument checks: resolve, attach a new completion object, send; a
/// failing sender completes the operation with its code. 0 once sent, else the code.
s32 RunTusOperation(s32 reqId, const TusSend& send);
/// The synchronous form: an Async form's result, then the wait for the operation's own.
s32 WaitSync(s32 reqId, s32 async_result);

/// The NP session the library works with: the process's one, or the one a test installs.
NpHandler& Handler();
// Handler() hands out a reference, so an installed session must outlive every operation that uses
// it. Install it before the operations start: a sender already running keeps the reference it was
// given.
void SetHandlerForTesting(NpHandler* handler);
/// Test seam: the ids the next creations take.
void SetNextIdsForTesting(s32 next_ctx_id, s32 next_req_id);
/// Test seam: the timeout of title contexts created from now on (20 s by default).
void SetTimeoutForTesting(std::chrono::microseconds timeout);

/// The rows of the exports, module "libSceNpTus", in case-insensitive order of their names.
std::span<const GuestExports::ExportRow> NpTusExports();
/// The exports the module also offers as "libSceNpTusCompat": the same NIDs and entries.
std::span<const GuestExports::ExportRow> NpTusCompatExports();
/// Registers the rows, then the compat rows. Start-up thread, before any binding.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpTus
