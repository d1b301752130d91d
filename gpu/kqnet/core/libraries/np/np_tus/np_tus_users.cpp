// libSceNpTus's queries over many users: one slot of the users the game lists (by online id, virtual
// user or account id) or of the caller's friends (sorted and paged by the server), read as variables
// or as data statuses. Each family has its own check list in its own order; then the common shape
// of a title-storage operation resolves, attaches and sends.
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_tus/np_tus.h"
#include "core/libraries/np/np_tus/np_tus_checks.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpTus {

namespace {

// The codes depend on which check fails first, so reordering the checks below changes what a game
// sees for a call with several bad arguments.
constexpr s32 kInsufficient = ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
constexpr s32 kInvalid = ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
constexpr s32 kTooMany = ORBIS_NP_COMMUNITY_ERROR_TOO_MANY_NPID;
// Returned when a byte size does not match, be it the size of the record array or the size field
// of the option.
constexpr s32 kAlignment = ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;

// Both limits are inclusive, as the checks use len > limit: 101 listed users pass and 102 are
// refused, while a friends query takes 100 entries and refuses 101.
constexpr s32 kMaxUsers = 101;
constexpr s32 kMaxFriends = 100;

// Tells ReadUsers how to interpret the untyped list pointer. The element sizes differ (36, 20 and
// 8 bytes), so a wrong value would read the wrong number of bytes and cut the entries at the wrong
// places.
enum class List : std::uint8_t { None, NpId, VirtualUser, Account };

/// One form of a query family: the export named in its error lines, whether it checks with the
/// second list of its family (M2, F2), the list it reads (friends forms read none), the size of one
/// record and the texts of its size checks; friends forms also their last sort type.
struct Query {
    // Goes into refusal lines as the export's name; the synchronous forms start their asynchronous
    // partner, so their refusals carry the asynchronous name.
    const char* name;
    // Changes codes as well as wording: with valid pointers and a length of 0, a multi-user query
    // returns kInsufficient when this is false and kInvalid when it is true.
    bool second;
    // Has to agree with the pointer type the export passes, because the list travels as const
    // void* and the compiler cannot check the pairing.
    List list;
    // Has to be the size of the Row type the export passes; it is what the game's byte count is
    // measured against.
    u64 rowSize;
    // A format string with three placeholders, filled with the given size, the length and the
    // expected byte count, in that order.
    const char* sizeText;
    // The highest sort type accepted, with 1 as the lowest. The multi-user forms leave it at 0 and
    // never consult it.
    s32 maxSort = 0;
    // A format string with two placeholders, the option's own size field and the expected size. It
    // stays null for multi-user forms, which refuse an option outright and so never reach
    // ReadPage.
    const char* optionSizeText = nullptr;
};

// The struct name inside the text is plain characters, not tied to the sizeof beside it, so the
// two must be changed together. One row is 120 bytes here.
constexpr Query kMultiUserVariable{
    "sceNpTusGetMultiUserVariableAsync", false, List::NpId, sizeof(OrbisNpTusVariable),
    "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariable)={}"};
constexpr Query kMultiUserVariableVUser{
    "sceNpTusGetMultiUserVariableVUserAsync", false, List::VirtualUser, sizeof(OrbisNpTusVariable),
    "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariable)={}"};
// Rows are 120 bytes, as in the plain form, so this entry differs from it by the account list, the
// second check list and the wording.
constexpr Query kMultiUserVariableA{
    "sceNpTusGetMultiUserVariableAAsync", true, List::Account, sizeof(OrbisNpTusVariableA),
    "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariableA)={}"};
constexpr Query kMultiUserVariableAVUser{
    "sceNpTusGetMultiUserVariableAVUserAsync", true, List::VirtualUser, sizeof(OrbisNpTusVariableA),
    "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariableA)={}"};
// Listed by account id like the A form; the Row type at the export, not this entry, decides which
// record pointer the sender receives.
constexpr Query kMultiUserVariableForCrossSave{
    "sceNpTusGetMultiUserVariableForCrossSaveAsync", true, List::Account, sizeof(OrbisNpTusVariableForCrossSave),
    "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariableForCrossSave)={}"};
constexpr Query kMultiUserVariableForCrossSaveVUser{
    "sceNpTusGetMultiUserVariableForCrossSaveVUserAsync", true, List::VirtualUser,
    sizeof(OrbisNpTusVariableForCrossSave),
    "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariableForCrossSave)={}"};
// The 4 admits sort types by date and by value. With second false, any non-null option is refused
// before its size is looked at.
constexpr Query kFriendsVariable{"sceNpTusGetFriendsVariableAsync",
                                 false,
                                 List::None,
                                 sizeof(OrbisNpTusVariable),
                                 "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariable)={}",
                                 4,
                                 "size mismatch: option->size={} but sizeof(OrbisNpTusGetFriendsVariableOptParam)={}"};
// With second true an option is allowed, and optionSizeText is used when its size field is not 24.
constexpr Query kFriendsVariableA{
    "sceNpTusGetFriendsVariableAAsync",
    true,
    List::None,
    sizeof(OrbisNpTusVariableA),
    "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariableA)={}",
    4,
    "size mismatch: option->size={} but sizeof(OrbisNpTusGetFriendsVariableOptParam)={}"};
constexpr Query kFriendsVariableForCrossSave{
    "sceNpTusGetFriendsVariableForCrossSaveAsync",
    true,
    List::None,
    sizeof(OrbisNpTusVariableForCrossSave),
    "size mismatch: variableArraySize={} but arrayLen {} * sizeof(OrbisNpTusVariableForCrossSave)={}",
    4,
    "size mismatch: option->size={} but sizeof(OrbisNpTusGetFriendsVariableOptParam)={}"};
// Rows are 496 bytes: for 2 users the game must announce 992 bytes.
constexpr Query kMultiUserDataStatus{
    "sceNpTusGetMultiUserDataStatusAsync", false, List::NpId, sizeof(OrbisNpTusDataStatus),
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatus)={}"};
constexpr Query kMultiUserDataStatusVUser{
    "sceNpTusGetMultiUserDataStatusVUserAsync", false, List::VirtualUser, sizeof(OrbisNpTusDataStatus),
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatus)={}"};
// Rows grow to 528 bytes with the account ids at the end, so 2 users need 1056 bytes, and an array
// sized for the plain record is refused.
constexpr Query kMultiUserDataStatusA{
    "sceNpTusGetMultiUserDataStatusAAsync", true, List::Account, sizeof(OrbisNpTusDataStatusA),
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatusA)={}"};
constexpr Query kMultiUserDataStatusAVUser{
    "sceNpTusGetMultiUserDataStatusAVUserAsync", true, List::VirtualUser, sizeof(OrbisNpTusDataStatusA),
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatusA)={}"};
constexpr Query kMultiUserDataStatusForCrossSave{
    "sceNpTusGetMultiUserDataStatusForCrossSaveAsync", true, List::Account, sizeof(OrbisNpTusDataStatusForCrossSave),
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatusForCrossSave)={}"};
constexpr Query kMultiUserDataStatusForCrossSaveVUser{
    "sceNpTusGetMultiUserDataStatusForCrossSaveVUserAsync", true, List::VirtualUser,
    sizeof(OrbisNpTusDataStatusForCrossSave),
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatusForCrossSave)={}"};
// The 2 limits sorting to the two date orders, since data statuses have no value order.
constexpr Query kFriendsDataStatus{
    "sceNpTusGetFriendsDataStatusAsync",
    false,
    List::None,
    sizeof(OrbisNpTusDataStatus),
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatus)={}",
    2,
    "size mismatch: option->size={} but sizeof(OrbisNpTusGetFriendsDataStatusOptParam)={}"};
constexpr Query kFriendsDataStatusA{
    "sceNpTusGetFriendsDataStatusAAsync",
    true,
    List::None,
    sizeof(OrbisNpTusDataStatusA),
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatusA)={}",
    2,
    "size mismatch: option->size={} but sizeof(OrbisNpTusGetFriendsDataStatusOptParam)={}"};
// Combines the 528-byte record with the date-only sort range and an optional page.
constexpr Query kFriendsDataStatusForCrossSave{
    "sceNpTusGetFriendsDataStatusForCrossSaveAsync",
    true,
    List::None,
    sizeof(OrbisNpTusDataStatusForCrossSave),
    "size mismatch: statusArraySize={} but arrayLen {} * sizeof(OrbisNpTusDataStatusForCrossSave)={}",
    2,
    "size mismatch: option->size={} but sizeof(OrbisNpTusGetFriendsDataStatusOptParam)={}"};

// Logs only; the caller still has to return the code. The refusal log takes a Member, of which
// just the export's name matters to these queries, so the other fields are fixed fillers, and
// Form::NpId is passed even for virtual user and account queries.
void Refuse(const Query& q, std::string text) {
    Checks::LogRefusal(Checks::Member{q.name, Checks::Form::NpId, 0, {}, nullptr}, std::move(text));
}

// Shared by both families so that the log shows the same product the check used. For 3 plain
// variable rows announced as 240 bytes, it reports size 240, length 3 and the expected 360, then
// returns kAlignment.
s32 RefuseSize(const Query& q, u64 size, s32 len) {
    // The text is picked at run time, hence fmt::runtime; the compiler no longer checks its
    // placeholders against these three arguments. Widening len first keeps the multiplication in
    // 64 bits.
    Refuse(q, fmt::format(fmt::runtime(q.sizeText), size, len, static_cast<u64>(len) * q.rowSize));
    return kAlignment;
}

/// The text of a 16-character id record: up to its first NUL, at most 16 characters.
std::string IdText(const char (&data)[16]) {
    // The parameter is a reference to an array, so sizeof gives 16; with a plain pointer it would
    // give the pointer's size. The bound matters because a full 16-character id has no NUL inside
    // data.
    return std::string(data, strnlen(data, sizeof(data)));
}

/// The users a multi-user query names, copied from the game's list once its checks passed.
struct Users {
    // Kept as raw records rather than text, because an empty online id can be replaced only once
    // the title context is known, which is inside the operation. Of the three vectors just the one
    // selected by Query::list is filled; the others go to the sender empty.
    std::vector<OrbisNpId> npIds;
    std::vector<std::string> virtualUsers;
    // Signed to fit the sender's parameter type, though the game's account ids are unsigned.
    std::vector<long long> accounts;
};

/// Reads the list: 0, or the refusal code (logged) when it cannot be read or, for virtual users,
/// when an entry is empty.
s32 ReadUsers(const Query& q, const void* list, s32 len, Users& users) {
    // The caller has already limited len to 1 through 101, so the cast cannot turn a negative
    // length into a huge allocation.
    const auto n = static_cast<std::size_t>(len);
    bool readable = false;
    switch (q.list) {
    // Returns directly, since falling out of the switch with readable still false would be
    // reported as an unreadable list.
    case List::None:
        return 0;
    case List::NpId:
        // The vector must have its full size before the copy, which writes straight into its
        // storage: 3 ids take 3 * 36 = 108 bytes.
        users.npIds.resize(n);
        readable = GuestCopy::CopyFromGuest(users.npIds.data(), list, n * sizeof(OrbisNpId));
        break;
    // The ids are copied in the game's unsigned type and then converted one by one. If the copy
    // fails the loop still runs over the local vector, but the check after the switch returns
    // kInvalid and the values are not sent.
    case List::Account: {
        std::vector<OrbisNpAccountId> ids(n);
        readable = GuestCopy::CopyFromGuest(ids.data(), list, n * sizeof(OrbisNpAccountId));
        users.accounts.reserve(n);
        for (const OrbisNpAccountId id : ids) {
            users.accounts.push_back(static_cast<long long>(id));
        }
        break;
    }
    // Only data is read from each record; term and dummy have no influence on the name.
    case List::VirtualUser: {
        std::vector<OrbisNpTusVirtualUserId> ids(n);
        readable = GuestCopy::CopyFromGuest(ids.data(), list, n * sizeof(OrbisNpTusVirtualUserId));
        // Leaves before the names are examined; otherwise a failed copy could be reported as an
        // empty virtual user.
        if (!readable) {
            break;
        }
        users.virtualUsers.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::string name = IdText(ids[i].data);
            // One empty name refuses the whole query, even when the others are good. With names
            // "a", "" and "c" the loop stops at index 1 and nothing is sent.
            if (name.empty()) {
                // The second check list names the index, the first gives its general text; the
                // code returned is the same for both.
                Refuse(q, q.second ? fmt::format("empty virtual user at index {}", i) : "invalid argument");
                // Drops the names gathered before the bad entry, so a refused call leaves no
                // partial list in users.
                users.virtualUsers.clear();
                return kInvalid;
            }
            users.virtualUsers.push_back(std::move(name));
        }
        break;
    }
    }
    // Common exit for the three list types. The empty-name refusal returned earlier, so a call
    // logs one reason and not two.
    if (!readable) {
        Refuse(q, "the list of users is not readable");
        return kInvalid;
    }
    return 0;
}

/// Online ids to send: an entry whose online id begins with NUL names the title context's own user.
std::vector<std::string> OnlineIds(const std::vector<OrbisNpId>& ids, const TusTarget& target) {
    // The result keeps the order and length of the input, so position i still stands for the
    // game's entry i. For virtual user and account queries the input is empty and so is the
    // result.
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const OrbisNpId& id : ids) {
        // The test looks at the first character alone: whatever follows a leading NUL is ignored.
        // An entry "abc" is sent as "abc", an entry starting with NUL as target.selfNpId.
        out.push_back(id.handle.data[0] == '\0' ? target.selfNpId : IdText(id.handle.data));
    }
    return out;
}

using MultiSend = std::function<s32(NpHandler&, const TusTarget&, const std::vector<std::string>& npIds,
                                    const std::vector<std::string>& virtualUsers,
                                    const std::vector<long long>& accounts, std::shared_ptr<TusRequestCtx>)>;

// Checks run from cheap to costly: pointers and numbers, the user limit, the byte size, then the
// copy of the list. A refusal at any of them returns before RunTusOperation is called. The rows
// are merely tested for null here and passed on through send, which fills in the type-specific
// part of the call.
s32 MultiUser(const Query& q, s32 reqId, const void* list, s32 slotId, const void* rows, u64 size, s32 len,
              const void* option, const MultiSend& send) {
    if (!q.second) {
        // In the first list a length below 1 counts as a missing argument, so it wins over a bad
        // slot: length 0 with slot -1 gives kInsufficient.
        if (list == nullptr || rows == nullptr || len < 1) {
            Refuse(q, "missing required argument");
            return kInsufficient;
        }
        // The option has no content in multi-user queries; any non-null pointer is refused without
        // being read.
        if (option != nullptr || slotId < 0) {
            Refuse(q, "invalid argument");
            return kInvalid;
        }
    } else {
        // In the second list only the two pointers can be missing. Length 0 with slot -1 falls
        // through to the next check and gives kInvalid.
        if (list == nullptr || rows == nullptr) {
            Refuse(q, "insufficient argument");
            return kInsufficient;
        }
        if (slotId < 0 || len < 1 || option != nullptr) {
            Refuse(q, "invalid argument");
            return kInvalid;
        }
    }
    // Stands after the lower bound and before the size check, so 102 users give kTooMany even when
    // the size is wrong as well.
    if (len > kMaxUsers) {
        Refuse(q, fmt::format("too many users: arrayLen={} (max {})", len, kMaxUsers));
        return kTooMany;
    }
    // The match is exact in both directions: for 2 rows of 120 bytes, 240 passes while 239 and 360
    // are refused. From here on, size carries no information beyond len and is not passed to send.
    if (size != static_cast<u64>(len) * q.rowSize) {
        return RefuseSize(q, size, len);
    }
    // Read before the request is looked up: an empty virtual user is refused whatever the request.
    Users users;
    if (const s32 refused = ReadUsers(q, list, len, users); refused != 0) {
        return refused;
    }
    // The lambda holds users and send by reference, so it has to run before this function returns.
    // The request context is moved on to the sender, which becomes its holder.
    return RunTusOperation(reqId, [&](NpHandler& h, const TusTarget& t, std::shared_ptr<TusRequestCtx> ctx) {
        // Online ids are turned to text here and not in ReadUsers, because the target t, with the
        // context's own id, exists only inside the operation.
        return send(h, t, OnlineIds(users.npIds, t), users.virtualUsers, users.accounts, std::move(ctx));
    });
}

/// Where a friends query's page starts (0-based) and where its hit count goes.
struct Page {
    // Zero, the default, is the first entry; it stands whenever no option or no rank is given.
    u32 startOffset = 0;
    // An address in the game's memory, carried along without being read or tested here. Null means
    // no count was asked for.
    u32* hits = nullptr;
};

using FriendsSend = std::function<s32(NpHandler&, const TusTarget&, const Page&, std::shared_ptr<TusRequestCtx>)>;

/// The option of the A and ForCrossSave friends forms: 0 with the page, or the refusal code.
s32 ReadPage(const Query& q, const void* option, Page& page) {
    // Leaves the default page in place. Forms on the first check list get here with a null option
    // in every case, as Friends has refused anything else.
    if (option == nullptr) {
        return 0;
    }
    OrbisNpTusGetFriendsVariableOptParam opt{};
    // The size field is read alone first, so that a shorter struct from the game is refused before
    // bytes past its end are touched.
    if (!GuestCopy::CopyFromGuest(&opt.size, option, sizeof(opt.size))) {
        Refuse(q, "option is not readable");
        return kInvalid;
    }
    // Has to be exactly 24; the refusal uses the alignment code, like a mismatch of the record
    // array.
    if (opt.size != sizeof(opt)) {
        Refuse(q, fmt::format(fmt::runtime(q.optionSizeText), opt.size, sizeof(opt)));
        return kAlignment;
    }
    if (!GuestCopy::CopyFromGuest(&opt, option, sizeof(opt))) {
        Refuse(q, "option is not readable");
        return kInvalid;
    }
    // The rank sits behind a second pointer into the game's memory, so it gets its own guarded
    // copy.
    if (opt.startSerialRank != nullptr) {
        u32 rank = 0;
        if (!GuestCopy::CopyFromGuest(&rank, opt.startSerialRank, sizeof(rank))) {
            Refuse(q, "startSerialRank is not readable");
            return kInvalid;
        }
        // Must come before the subtraction: with unsigned arithmetic, 0 - 1 would become
        // 4294967295 and ask for a page far past the end.
        if (rank == 0) {
            Refuse(q, "startSerialRank must be 1-based");
            return kInvalid;
        }
        // Converts the 1-based rank to an offset: rank 1 gives 0, rank 101 gives 100, the start of
        // the second page of 100.
        page.startOffset = rank - 1;
    }
    page.hits = opt.hits;
    return 0;
}

// The friends counterpart of MultiUser: no list is read, and a sort type and a page take its
// place. includeSelf is not among the parameters because no value of it is refused; the calling
// template captures it for the send.
s32 Friends(const Query& q, s32 reqId, s32 slotId, s32 sortType, const void* rows, u64 size, s32 len,
            const void* option, const FriendsSend& send) {
    // Worked out early but reported late, after the length checks. Sort type 3 is good for
    // variables, where maxSort is 4, and bad for data statuses, where it is 2.
    const bool sorted = sortType >= 1 && sortType <= q.maxSort;
    // Comes first for both check lists, so a null array gives kInsufficient whatever else is
    // wrong.
    if (rows == nullptr) {
        Refuse(q, "insufficient argument");
        return kInsufficient;
    }
    if (!q.second) {
        // The first list has no paging, so an option is an invalid argument here, while the second
        // list leaves it to ReadPage.
        if (slotId < 0 || len < 1 || option != nullptr) {
            Refuse(q, "invalid argument");
            return kInvalid;
        }
        // Precedes the sort check: 101 entries with sort type 9 give kTooMany, not kInvalid.
        if (len > kMaxFriends) {
            Refuse(q, "too many friends");
            return kTooMany;
        }
        if (!sorted) {
            Refuse(q, "invalid argument");
            return kInvalid;
        }
    } else {
        // An option is deliberately absent from this condition; it is examined at the end, after
        // the array size.
        if (len < 1 || slotId < 0) {
            Refuse(q, "invalid argument");
            return kInvalid;
        }
        if (len > kMaxFriends) {
            Refuse(q, fmt::format("too many entries: arrayLen={} (max {})", len, kMaxFriends));
            return kTooMany;
        }
        // Same code as in the first list, but the log line names the offending value.
        if (!sorted) {
            Refuse(q, fmt::format("invalid sortType {}", sortType));
            return kInvalid;
        }
    }
    // For 100 data statuses of 496 bytes the game must announce 49600 bytes.
    if (size != static_cast<u64>(len) * q.rowSize) {
        return RefuseSize(q, size, len);
    }
    Page page;
    // Runs last of the checks, so a wrong array size is reported ahead of a bad option, and the
    // game's option memory is read only for calls that are otherwise in order.
    if (const s32 refused = ReadPage(q, option, page); refused != 0) {
        return refused;
    }
    // The page is a local captured by reference, so this lambda too must run before the function
    // returns.
    return RunTusOperation(reqId, [&](NpHandler& h, const TusTarget& t, std::shared_ptr<TusRequestCtx> ctx) {
        return send(h, t, page, std::move(ctx));
    });
}

/// The record pointers of a sender: the one the record type names, the others null.
template <typename Plain, typename A, typename Cross> struct Records {
    // The handler's methods take one pointer per record layout, and a non-null pointer marks the
    // layout in use. Null defaults let RecordsOf set one and leave the others alone.
    Plain* plain = nullptr;
    A* a = nullptr;
    Cross* cross = nullptr;
};
using VariableRecords = Records<OrbisNpTusVariable, OrbisNpTusVariableA, OrbisNpTusVariableForCrossSave>;
using StatusRecords = Records<OrbisNpTusDataStatus, OrbisNpTusDataStatusA, OrbisNpTusDataStatusForCrossSave>;

// Set is named by the caller and Row deduced from the pointer. The choice is made at compile time:
// for OrbisNpTusVariableA the result is {null, rows, null}. A type that matches neither of the
// first two goes to the last branch, where the assignment fails to compile unless it is the
// cross-save record.
template <typename Set, typename Row> Set RecordsOf(Row* rows) {
    Set out;
    if constexpr (std::is_same_v<Row, std::remove_pointer_t<decltype(out.plain)>>) {
        out.plain = rows;
    } else if constexpr (std::is_same_v<Row, std::remove_pointer_t<decltype(out.a)>>) {
        out.a = rows;
    } else {
        out.cross = rows;
    }
    return out;
}

// Row carries the record type that the untyped pointer in MultiUser loses. It comes from the
// export's parameter and has to correspond to q.rowSize; as the three variable records are all 120
// bytes, the size check would not notice a wrong pairing.
template <typename Row>
s32 MultiUserVariable(const Query& q, s32 reqId, const void* list, s32 slotId, Row* rows, u64 size, s32 len,
                      const void* option) {
    return MultiUser(q, reqId, list, slotId, rows, size, len, option,
                     [&](NpHandler& h, const TusTarget& t, const auto& npIds, const auto& vusers, const auto& accounts,
                         std::shared_ptr<TusRequestCtx> ctx) {
                         const auto out = RecordsOf<VariableRecords>(rows);
                         // Exactly one of npIds, vusers and accounts has entries, according to the
                         // query's list. The cross-save pointer is the last argument, after the
                         // context, apart from the other two record pointers. len is known to be
                         // positive, so widening it is harmless.
                         return h.TusGetMultiUserVariable(t.userId, static_cast<s32>(t.serviceLabel), slotId, npIds,
                                                          vusers, accounts, out.plain, out.a, static_cast<u64>(len),
                                                          std::move(ctx), out.cross);
                     });
}

// The data status twin of MultiUserVariable: same checks through MultiUser, but StatusRecords and
// the status method of the handler. The captures are by reference and rely on the operation
// calling back before MultiUser returns.
template <typename Row>
s32 MultiUserDataStatus(const Query& q, s32 reqId, const void* list, s32 slotId, Row* rows, u64 size, s32 len,
                        const void* option) {
    return MultiUser(q, reqId, list, slotId, rows, size, len, option,
                     [&](NpHandler& h, const TusTarget& t, const auto& npIds, const auto& vusers, const auto& accounts,
                         std::shared_ptr<TusRequestCtx> ctx) {
                         const auto out = RecordsOf<StatusRecords>(rows);
                         return h.TusGetMultiUserDataStatus(t.userId, static_cast<s32>(t.serviceLabel), slotId, npIds,
                                                            vusers, accounts, out.plain, out.a, static_cast<u64>(len),
                                                            std::move(ctx), out.cross);
                     });
}

// includeSelf and sortType bypass the generic sender signature: the lambda captures them, while
// Friends itself sees only the sort type for its range check.
template <typename Row>
s32 FriendsVariable(const Query& q, s32 reqId, s32 slotId, s32 includeSelf, s32 sortType, Row* rows, u64 size, s32 len,
                    const void* option) {
    return Friends(q, reqId, slotId, sortType, rows, size, len, option,
                   [&](NpHandler& h, const TusTarget& t, const Page& page, std::shared_ptr<TusRequestCtx> ctx) {
                       const auto out = RecordsOf<VariableRecords>(rows);
                       // Any non-zero includeSelf counts as true, so 2 behaves like 1. The length
                       // is passed twice, as 32 and as 64 bits, both from the same value checked
                       // to be 1 through 100.
                       return h.TusGetFriendsVariable(t.userId, static_cast<s32>(t.serviceLabel), slotId,
                                                      includeSelf != 0, sortType, static_cast<u32>(len), out.plain,
                                                      out.a, static_cast<u64>(len), std::move(ctx), page.startOffset,
                                                      page.hits, out.cross);
                   });
}

// Differs from FriendsVariable in its record set and handler method; the narrower sort range comes
// from the Query and not from this code.
template <typename Row>
s32 FriendsDataStatus(const Query& q, s32 reqId, s32 slotId, s32 includeSelf, s32 sortType, Row* rows, u64 size,
                      s32 len, const void* option) {
    return Friends(q, reqId, slotId, sortType, rows, size, len, option,
                   [&](NpHandler& h, const TusTarget& t, const Page& page, std::shared_ptr<TusRequestCtx> ctx) {
                       const auto out = RecordsOf<StatusRecords>(rows);
                       // The offset and the hit count pointer come from the page, so without an
                       // option they are 0 and null.
                       return h.TusGetFriendsDataStatus(t.userId, static_cast<s32>(t.serviceLabel), slotId,
                                                        includeSelf != 0, sortType, static_cast<u32>(len), out.plain,
                                                        out.a, static_cast<u64>(len), std::move(ctx), page.startOffset,
                                                        page.hits, out.cross);
                   });
}

// Log arguments go through here because fmt formats void pointers as addresses but rejects
// pointers to other types at compile time.
const void* Address(const void* p) {
    return p;
}

// Takes eight arguments, the second and third being the name of the list parameter and its
// address, which lets one line serve all three list types. It is used through fmt::runtime, so the
// argument order at each call has to be kept by hand.
constexpr const char* kMultiUserVariableLine =
    "reqId = {}, {} = {}, slotId = {}, variableArray = {}, variableArraySize = {}, arrayLen = {}, option = {}";
constexpr const char* kMultiUserDataStatusLine =
    "reqId = {}, {} = {}, slotId = {}, statusArray = {}, statusArraySize = {}, arrayLen = {}, option = {}";
// Also eight arguments, with includeSelf and sortType in place of the list's name and address.
constexpr const char* kFriendsVariableLine = "reqId = {}, slotId = {}, includeSelf = {}, sortType = {}, "
                                             "variableArray = {}, variableArraySize = {}, arrayLen = {}, option = {}";
constexpr const char* kFriendsDataStatusLine = "reqId = {}, slotId = {}, includeSelf = {}, sortType = {}, "
                                               "statusArray = {}, statusArraySize = {}, arrayLen = {}, option = {}";

} // namespace

// For 3 users the list is 3 * 36 = 108 bytes and variableArraySize must be 360. An entry with an
// empty online id asks for the context's own user.
s32 sceNpTusGetMultiUserVariableAsync(s32 reqId, const OrbisNpId* targetNpIdArray, s32 slotId,
                                      OrbisNpTusVariable* variableArray, u64 variableArraySize, s32 arrayLen,
                                      const void* option) {
    // Logged ahead of the checks, so a refused call also leaves its arguments in the log, followed
    // by the line with the reason.
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserVariableLine), reqId, "targetNpIdArray", Address(targetNpIdArray),
             slotId, Address(variableArray), variableArraySize, arrayLen, Address(option));
    return MultiUserVariable(kMultiUserVariable, reqId, targetNpIdArray, slotId, variableArray, variableArraySize,
                             arrayLen, option);
}

// The asynchronous form is evaluated first, as an argument; its result, be it a start or a
// refusal, goes to WaitSync together with the same reqId. Refusal codes thus pass through WaitSync
// and are not returned from here directly.
s32 sceNpTusGetMultiUserVariable(s32 reqId, const OrbisNpId* targetNpIdArray, s32 slotId,
                                 OrbisNpTusVariable* variableArray, u64 variableArraySize, s32 arrayLen,
                                 const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserVariableAsync(reqId, targetNpIdArray, slotId, variableArray,
                                                             variableArraySize, arrayLen, option));
}

// Uses the first check list: an empty virtual user gives kInvalid with the general text and no
// index.
s32 sceNpTusGetMultiUserVariableVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                           s32 slotId, OrbisNpTusVariable* variableArray, u64 variableArraySize,
                                           s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserVariableLine), reqId, "targetVirtualUserIdArray",
             Address(targetVirtualUserIdArray), slotId, Address(variableArray), variableArraySize, arrayLen,
             Address(option));
    return MultiUserVariable(kMultiUserVariableVUser, reqId, targetVirtualUserIdArray, slotId, variableArray,
                             variableArraySize, arrayLen, option);
}

// Adds no checks of its own; argument errors are found and logged by the asynchronous form before
// WaitSync is entered.
s32 sceNpTusGetMultiUserVariableVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray, s32 slotId,
                                      OrbisNpTusVariable* variableArray, u64 variableArraySize, s32 arrayLen,
                                      const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserVariableVUserAsync(reqId, targetVirtualUserIdArray, slotId,
                                                                  variableArray, variableArraySize, arrayLen, option));
}

// The second check list applies, so arrayLen 0 is kInvalid here but kInsufficient in the online id
// form. Account ids are 8 bytes each and are passed on without a test of their value.
s32 sceNpTusGetMultiUserVariableAAsync(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                       OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                       const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserVariableLine), reqId, "targetAccountIdArray",
             Address(targetAccountIdArray), slotId, Address(variableArray), variableArraySize, arrayLen,
             Address(option));
    return MultiUserVariable(kMultiUserVariableA, reqId, targetAccountIdArray, slotId, variableArray, variableArraySize,
                             arrayLen, option);
}

s32 sceNpTusGetMultiUserVariableA(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                  OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                  const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserVariableAAsync(reqId, targetAccountIdArray, slotId, variableArray,
                                                              variableArraySize, arrayLen, option));
}

// Second check list with virtual users: an empty entry is refused with its index in the log.
s32 sceNpTusGetMultiUserVariableAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                            s32 slotId, OrbisNpTusVariableA* variableArray, u64 variableArraySize,
                                            s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserVariableLine), reqId, "targetVirtualUserIdArray",
             Address(targetVirtualUserIdArray), slotId, Address(variableArray), variableArraySize, arrayLen,
             Address(option));
    return MultiUserVariable(kMultiUserVariableAVUser, reqId, targetVirtualUserIdArray, slotId, variableArray,
                             variableArraySize, arrayLen, option);
}

s32 sceNpTusGetMultiUserVariableAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray, s32 slotId,
                                       OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                       const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserVariableAVUserAsync(reqId, targetVirtualUserIdArray, slotId,
                                                                   variableArray, variableArraySize, arrayLen, option));
}

// Same list and checks as the A form; the row pointer's type alone routes the results to the
// handler's cross-save parameter.
s32 sceNpTusGetMultiUserVariableForCrossSaveAsync(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                                  OrbisNpTusVariableForCrossSave* variableArray, u64 variableArraySize,
                                                  s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserVariableLine), reqId, "targetAccountIdArray",
             Address(targetAccountIdArray), slotId, Address(variableArray), variableArraySize, arrayLen,
             Address(option));
    return MultiUserVariable(kMultiUserVariableForCrossSave, reqId, targetAccountIdArray, slotId, variableArray,
                             variableArraySize, arrayLen, option);
}

s32 sceNpTusGetMultiUserVariableForCrossSave(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                             OrbisNpTusVariableForCrossSave* variableArray, u64 variableArraySize,
                                             s32 arrayLen, const void* option) {
    return WaitSync(reqId,
                    sceNpTusGetMultiUserVariableForCrossSaveAsync(reqId, targetAccountIdArray, slotId, variableArray,
                                                                  variableArraySize, arrayLen, option));
}

// Joins the 20-byte virtual user list with cross-save rows: 4 users mean an 80-byte list and a
// variableArraySize of 480.
s32 sceNpTusGetMultiUserVariableForCrossSaveVUserAsync(s32 reqId,
                                                       const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                                       s32 slotId, OrbisNpTusVariableForCrossSave* variableArray,
                                                       u64 variableArraySize, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserVariableLine), reqId, "targetVirtualUserIdArray",
             Address(targetVirtualUserIdArray), slotId, Address(variableArray), variableArraySize, arrayLen,
             Address(option));
    return MultiUserVariable(kMultiUserVariableForCrossSaveVUser, reqId, targetVirtualUserIdArray, slotId,
                             variableArray, variableArraySize, arrayLen, option);
}

// The row array must stay valid across the wait, as its address is handed to the operation.
s32 sceNpTusGetMultiUserVariableForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                                  s32 slotId, OrbisNpTusVariableForCrossSave* variableArray,
                                                  u64 variableArraySize, s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserVariableForCrossSaveVUserAsync(reqId, targetVirtualUserIdArray, slotId,
                                                                              variableArray, variableArraySize,
                                                                              arrayLen, option));
}

// option has to be null in this form; paging exists in the A and cross-save forms. Sort types 1 to
// 4 are accepted.
s32 sceNpTusGetFriendsVariableAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                    OrbisNpTusVariable* variableArray, u64 variableArraySize, s32 arrayLen,
                                    const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kFriendsVariableLine), reqId, slotId, includeSelf, sortType,
             Address(variableArray), variableArraySize, arrayLen, Address(option));
    return FriendsVariable(kFriendsVariable, reqId, slotId, includeSelf, sortType, variableArray, variableArraySize,
                           arrayLen, option);
}

// Takes the same includeSelf and sortType as the asynchronous form, so a sort type outside 1 to 4
// is refused there and its code handed to WaitSync.
s32 sceNpTusGetFriendsVariable(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType, OrbisNpTusVariable* variableArray,
                               u64 variableArraySize, s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetFriendsVariableAsync(reqId, slotId, includeSelf, sortType, variableArray,
                                                           variableArraySize, arrayLen, option));
}

// The typed option selects the page: with a rank of 11 and arrayLen 10, the query starts at offset
// 10 and asks for 10 entries.
s32 sceNpTusGetFriendsVariableAAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                     OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                     const OrbisNpTusGetFriendsVariableOptParam* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kFriendsVariableLine), reqId, slotId, includeSelf, sortType,
             Address(variableArray), variableArraySize, arrayLen, Address(option));
    return FriendsVariable(kFriendsVariableA, reqId, slotId, includeSelf, sortType, variableArray, variableArraySize,
                           arrayLen, option);
}

s32 sceNpTusGetFriendsVariableA(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                OrbisNpTusVariableA* variableArray, u64 variableArraySize, s32 arrayLen,
                                const OrbisNpTusGetFriendsVariableOptParam* option) {
    return WaitSync(reqId, sceNpTusGetFriendsVariableAAsync(reqId, slotId, includeSelf, sortType, variableArray,
                                                            variableArraySize, arrayLen, option));
}

// Pages like the A form, with the cross-save record as the row type.
s32 sceNpTusGetFriendsVariableForCrossSaveAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                                OrbisNpTusVariableForCrossSave* variableArray, u64 variableArraySize,
                                                s32 arrayLen, const OrbisNpTusGetFriendsVariableOptParam* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kFriendsVariableLine), reqId, slotId, includeSelf, sortType,
             Address(variableArray), variableArraySize, arrayLen, Address(option));
    return FriendsVariable(kFriendsVariableForCrossSave, reqId, slotId, includeSelf, sortType, variableArray,
                           variableArraySize, arrayLen, option);
}

// Both pointers inside the option lead to the game's memory: the rank is read during the start,
// while hits is passed on to the operation.
s32 sceNpTusGetFriendsVariableForCrossSave(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                           OrbisNpTusVariableForCrossSave* variableArray, u64 variableArraySize,
                                           s32 arrayLen, const OrbisNpTusGetFriendsVariableOptParam* option) {
    return WaitSync(reqId,
                    sceNpTusGetFriendsVariableForCrossSaveAsync(reqId, slotId, includeSelf, sortType, variableArray,
                                                                variableArraySize, arrayLen, option));
}

// Checks match the online id variable query, but each row is 496 bytes, so 3 users need a
// statusArraySize of 1488.
s32 sceNpTusGetMultiUserDataStatusAsync(s32 reqId, const OrbisNpId* targetNpIdArray, s32 slotId,
                                        OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                        const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserDataStatusLine), reqId, "targetNpIdArray", Address(targetNpIdArray),
             slotId, Address(statusArray), statusArraySize, arrayLen, Address(option));
    return MultiUserDataStatus(kMultiUserDataStatus, reqId, targetNpIdArray, slotId, statusArray, statusArraySize,
                               arrayLen, option);
}

s32 sceNpTusGetMultiUserDataStatus(s32 reqId, const OrbisNpId* targetNpIdArray, s32 slotId,
                                   OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                   const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserDataStatusAsync(reqId, targetNpIdArray, slotId, statusArray,
                                                               statusArraySize, arrayLen, option));
}

// The virtual user list uses the first check list here: a length of 0 is reported as a missing
// argument.
s32 sceNpTusGetMultiUserDataStatusVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                             s32 slotId, OrbisNpTusDataStatus* statusArray, u64 statusArraySize,
                                             s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserDataStatusLine), reqId, "targetVirtualUserIdArray",
             Address(targetVirtualUserIdArray), slotId, Address(statusArray), statusArraySize, arrayLen,
             Address(option));
    return MultiUserDataStatus(kMultiUserDataStatusVUser, reqId, targetVirtualUserIdArray, slotId, statusArray,
                               statusArraySize, arrayLen, option);
}

s32 sceNpTusGetMultiUserDataStatusVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray, s32 slotId,
                                        OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                        const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserDataStatusVUserAsync(reqId, targetVirtualUserIdArray, slotId,
                                                                    statusArray, statusArraySize, arrayLen, option));
}

// Rows of 528 bytes set this form apart from the plain one by size: 3 users need 1584 bytes, and
// 1488 is refused with kAlignment.
s32 sceNpTusGetMultiUserDataStatusAAsync(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                         OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                         const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserDataStatusLine), reqId, "targetAccountIdArray",
             Address(targetAccountIdArray), slotId, Address(statusArray), statusArraySize, arrayLen, Address(option));
    return MultiUserDataStatus(kMultiUserDataStatusA, reqId, targetAccountIdArray, slotId, statusArray, statusArraySize,
                               arrayLen, option);
}

s32 sceNpTusGetMultiUserDataStatusA(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                    OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                    const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserDataStatusAAsync(reqId, targetAccountIdArray, slotId, statusArray,
                                                                statusArraySize, arrayLen, option));
}

// Reads 20-byte virtual user entries and passes A rows on, under the second check list.
s32 sceNpTusGetMultiUserDataStatusAVUserAsync(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                              s32 slotId, OrbisNpTusDataStatusA* statusArray, u64 statusArraySize,
                                              s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserDataStatusLine), reqId, "targetVirtualUserIdArray",
             Address(targetVirtualUserIdArray), slotId, Address(statusArray), statusArraySize, arrayLen,
             Address(option));
    return MultiUserDataStatus(kMultiUserDataStatusAVUser, reqId, targetVirtualUserIdArray, slotId, statusArray,
                               statusArraySize, arrayLen, option);
}

s32 sceNpTusGetMultiUserDataStatusAVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray, s32 slotId,
                                         OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                         const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserDataStatusAVUserAsync(reqId, targetVirtualUserIdArray, slotId,
                                                                     statusArray, statusArraySize, arrayLen, option));
}

// Its rows have the same 528 bytes as the A rows, so the size check accepts either; the pointer
// type decides which layout the handler is given.
s32 sceNpTusGetMultiUserDataStatusForCrossSaveAsync(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                                    OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                                    s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserDataStatusLine), reqId, "targetAccountIdArray",
             Address(targetAccountIdArray), slotId, Address(statusArray), statusArraySize, arrayLen, Address(option));
    return MultiUserDataStatus(kMultiUserDataStatusForCrossSave, reqId, targetAccountIdArray, slotId, statusArray,
                               statusArraySize, arrayLen, option);
}

s32 sceNpTusGetMultiUserDataStatusForCrossSave(s32 reqId, const OrbisNpAccountId* targetAccountIdArray, s32 slotId,
                                               OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                               s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserDataStatusForCrossSaveAsync(
                               reqId, targetAccountIdArray, slotId, statusArray, statusArraySize, arrayLen, option));
}

// At the limit of 101 users the array is 101 * 528 = 53328 bytes; one user more is refused before
// its size is compared.
s32 sceNpTusGetMultiUserDataStatusForCrossSaveVUserAsync(s32 reqId,
                                                         const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                                         s32 slotId, OrbisNpTusDataStatusForCrossSave* statusArray,
                                                         u64 statusArraySize, s32 arrayLen, const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kMultiUserDataStatusLine), reqId, "targetVirtualUserIdArray",
             Address(targetVirtualUserIdArray), slotId, Address(statusArray), statusArraySize, arrayLen,
             Address(option));
    return MultiUserDataStatus(kMultiUserDataStatusForCrossSaveVUser, reqId, targetVirtualUserIdArray, slotId,
                               statusArray, statusArraySize, arrayLen, option);
}

// As in the other synchronous forms, reqId is used twice, to start the operation and to wait on
// it, and both uses must name the same request.
s32 sceNpTusGetMultiUserDataStatusForCrossSaveVUser(s32 reqId, const OrbisNpTusVirtualUserId* targetVirtualUserIdArray,
                                                    s32 slotId, OrbisNpTusDataStatusForCrossSave* statusArray,
                                                    u64 statusArraySize, s32 arrayLen, const void* option) {
    return WaitSync(reqId, sceNpTusGetMultiUserDataStatusForCrossSaveVUserAsync(reqId, targetVirtualUserIdArray, slotId,
                                                                                statusArray, statusArraySize, arrayLen,
                                                                                option));
}

// Sort types 3 and 4, good for the variable query, are refused here with kInvalid. option must be
// null.
s32 sceNpTusGetFriendsDataStatusAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                      OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                      const void* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kFriendsDataStatusLine), reqId, slotId, includeSelf, sortType,
             Address(statusArray), statusArraySize, arrayLen, Address(option));
    return FriendsDataStatus(kFriendsDataStatus, reqId, slotId, includeSelf, sortType, statusArray, statusArraySize,
                             arrayLen, option);
}

s32 sceNpTusGetFriendsDataStatus(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                 OrbisNpTusDataStatus* statusArray, u64 statusArraySize, s32 arrayLen,
                                 const void* option) {
    return WaitSync(reqId, sceNpTusGetFriendsDataStatusAsync(reqId, slotId, includeSelf, sortType, statusArray,
                                                             statusArraySize, arrayLen, option));
}

// The option type is an alias of the variable queries' option, so the same ReadPage serves it and
// the same 24-byte size is required.
s32 sceNpTusGetFriendsDataStatusAAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                       OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                       const OrbisNpTusGetFriendsDataStatusOptParam* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kFriendsDataStatusLine), reqId, slotId, includeSelf, sortType,
             Address(statusArray), statusArraySize, arrayLen, Address(option));
    return FriendsDataStatus(kFriendsDataStatusA, reqId, slotId, includeSelf, sortType, statusArray, statusArraySize,
                             arrayLen, option);
}

s32 sceNpTusGetFriendsDataStatusA(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                  OrbisNpTusDataStatusA* statusArray, u64 statusArraySize, s32 arrayLen,
                                  const OrbisNpTusGetFriendsDataStatusOptParam* option) {
    return WaitSync(reqId, sceNpTusGetFriendsDataStatusAAsync(reqId, slotId, includeSelf, sortType, statusArray,
                                                              statusArraySize, arrayLen, option));
}

// Accepts a page and the date sorts 1 and 2; a full page of 100 rows needs 52800 bytes.
s32 sceNpTusGetFriendsDataStatusForCrossSaveAsync(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                                  OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                                  s32 arrayLen, const OrbisNpTusGetFriendsDataStatusOptParam* option) {
    LOG_INFO(Lib_NpTus, fmt::runtime(kFriendsDataStatusLine), reqId, slotId, includeSelf, sortType,
             Address(statusArray), statusArraySize, arrayLen, Address(option));
    return FriendsDataStatus(kFriendsDataStatusForCrossSave, reqId, slotId, includeSelf, sortType, statusArray,
                             statusArraySize, arrayLen, option);
}

// The option and the rank it points to are read while the operation is being started, before the
// wait begins.
s32 sceNpTusGetFriendsDataStatusForCrossSave(s32 reqId, s32 slotId, s32 includeSelf, s32 sortType,
                                             OrbisNpTusDataStatusForCrossSave* statusArray, u64 statusArraySize,
                                             s32 arrayLen, const OrbisNpTusGetFriendsDataStatusOptParam* option) {
    return WaitSync(reqId, sceNpTusGetFriendsDataStatusForCrossSaveAsync(
                               reqId, slotId, includeSelf, sortType, statusArray, statusArraySize, arrayLen, option));
}

} // namespace Libraries::Np::NpTus
