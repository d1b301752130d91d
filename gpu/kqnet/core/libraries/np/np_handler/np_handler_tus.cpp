// The title-storage senders (commands 201 to 214) and their replies: one command per operation,
// parked until its reply fills the game's variable rows, data statuses, data buffer or TSS status.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/string_util.h"
#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_tus/np_tus.h"
#include "kqnet_glue_notify.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_framing.h"
#include "shim/common/log.h"

namespace Libraries::Np {

using PeloNet::CommandType;
using PeloNet::ErrorType;
using namespace NpTus;

namespace {

// FillStatus cuts the info bytes of a reply to this many. It is taken from the array inside the
// record, so it follows the record if that array changes size.
constexpr std::size_t kMaxInfoBytes = sizeof(OrbisNpTusDataInfo::data);

/// The owner fields of a request naming one user's slots. A virtual user goes alone; an online id
/// alone that is the client's own (in any letter case) travels with the own account id, since the
/// server keys storage by account.
template <typename Message>
void SetOwner(Message& message, const PeloNet::PeloNetClient& client, const std::string& ownerNpId,
              const std::string& virtualUser, s64 ownerAccountId) {
    message.set_ownernpid(ownerNpId);
    // The branches are in order of priority and at most one of them runs: with a virtual user and
    // account id 5 both given, only the virtual user is added and the 5 is dropped. The online id
    // field above is set in each case, even when it is empty.
    if (!virtualUser.empty()) {
        message.set_virtualuser(virtualUser);
    } else if (ownerAccountId != 0) {
        message.set_owneraccountid(ownerAccountId);
    } else if (ownerNpId.empty() || Common::ToLower(ownerNpId) == Common::ToLower(client.GetNpid())) {
        // Reached with no virtual user and no account id, when the online id is empty or the
        // client's own. Another user's online id falls through all branches and goes out without
        // an account id.
        message.set_owneraccountid(static_cast<s64>(client.GetUserId()));
    }
}

// Adds the optional conditions of a write. Each condition travels as a flag plus its value, so a
// check against author 0 or date 0 differs from no check at all. When a flag is false its value
// argument is ignored and the message fields stay unset.
template <typename Message>
void SetChecks(Message& message, bool hasAuthorCheck, s64 isLastChangedAuthor,
               const std::string& isLastChangedAuthorNpId, bool hasDateCheck, u64 isLastChangedDate) {
    if (hasAuthorCheck) {
        message.set_hasauthorcheck(true);
        message.set_islastchangedauthor(isLastChangedAuthor);
        // The author's online id goes along with the account id, not in place of it, and an empty
        // one is left out.
        if (!isLastChangedAuthorNpId.empty()) {
            message.set_islastchangedauthornpid(isLastChangedAuthorNpId);
        }
    }
    if (hasDateCheck) {
        message.set_hasdatecheck(true);
        message.set_islastchangeddate(isLastChangedDate);
    }
}

// Appends a whole list to a repeated protobuf field in the order given; an empty list adds
// nothing. Order matters where two lists belong together, as the slots and values in
// TusSetMultiSlotVariable do.
template <typename Field, typename Values>
void AddAll(Field* field, const Values& values) {
    field->Add(values.begin(), values.end());
}

// Starts every parked request. The user id must be set here, because SubmitTus later takes it from
// the record as half of the key under which OnTusReply finds the request. The output fields keep
// their defaults until the caller fills them, and a command without outputs parks the record as it
// is.
NpHandler::PendingTusRequest Record(s32 user_id, NpHandler::TusCtx ctx) {
    NpHandler::PendingTusRequest record;
    record.req = std::move(ctx);
    record.user_id = user_id;
    return record;
}

/// The parked outputs of a variable reply: one of the three row forms, the rows given, the total.
NpHandler::PendingTusRequest VariableRecord(s32 user_id, NpHandler::TusCtx ctx, OrbisNpTusVariable* plain,
                                            OrbisNpTusVariableA* a_form, OrbisNpTusVariableForCrossSave* cross,
                                            u64 arrayNum, u32* totalOut = nullptr) {
    // Callers pass all three row pointers and leave the unused ones null. If more than one is set,
    // DecodeTusReply takes the A form first, then the cross-save form, then the plain one, and
    // writes only that array.
    NpHandler::PendingTusRequest record = Record(user_id, std::move(ctx));
    record.variableArray = plain;
    record.variableArrayA = a_form;
    record.variableArrayCS = cross;
    record.arrayNum = arrayNum;
    record.totalOut = totalOut;
    return record;
}

/// The parked outputs of a data-status reply, as above.
NpHandler::PendingTusRequest StatusRecord(s32 user_id, NpHandler::TusCtx ctx, OrbisNpTusDataStatus* plain,
                                          OrbisNpTusDataStatusA* a_form, OrbisNpTusDataStatusForCrossSave* cross,
                                          u64 arrayNum, u32* totalOut = nullptr) {
    NpHandler::PendingTusRequest record = Record(user_id, std::move(ctx));
    record.statusArray = plain;
    record.statusArrayA = a_form;
    record.statusArrayCS = cross;
    record.arrayNum = arrayNum;
    record.totalOut = totalOut;
    return record;
}

/// The fields of the two friends queries (commands 208 and 212).
template <typename Message>
void SetFriendsQuery(Message& message, s32 slotId, bool includeSelf, s32 sortType, u32 max, u32 startOffset) {
    message.set_slotid(slotId);
    message.set_includeself(includeSelf);
    message.set_sorttype(sortType);
    message.set_max(max);
    message.set_startoffset(startOffset);
}

/// The fields of the two queries over listed users (commands 207 and 210): no owner rule.
template <typename Message>
void SetUsers(Message& message, s32 slotId, const std::vector<std::string>& ownerNpIds,
              const std::vector<std::string>& virtualUsers, const std::vector<long long>& ownerAccountIds) {
    message.set_slotid(slotId);
    AddAll(message.mutable_virtualusers(), virtualUsers);
    AddAll(message.mutable_ownernpids(), ownerNpIds);
    AddAll(message.mutable_owneraccountids(), ownerAccountIds);
}

// OnTusReply hands this table to MapServerError for a reply that carries an error. It is the one
// table for all commands here, the TSS read included.
constexpr ServerErrorCode kServerErrors[] = {
    {ErrorType::Unauthorized, ORBIS_NP_COMMUNITY_SERVER_ERROR_FORBIDDEN},
    {ErrorType::DbFail, ORBIS_NP_COMMUNITY_SERVER_ERROR_INTERNAL_SERVER_ERROR},
    {ErrorType::NotFound, ORBIS_NP_COMMUNITY_SERVER_ERROR_USER_PROFILE_NOT_FOUND},
    {ErrorType::CondFail, ORBIS_NP_COMMUNITY_SERVER_ERROR_CONDITIONS_NOT_SATISFIED},
};

/// An online id into a plain or cross-save row: the whole record zero, then up to 16 characters
/// (the 16-byte `data` holds them all; `term` stays NUL).
void CopyNpHandle(OrbisNpId& dst, const std::string& src) {
    // The reset comes first so that a short id leaves no characters of an earlier one behind:
    // "abc" copies 3 bytes and the other 13 stay zero.
    dst = OrbisNpId{};
    std::memcpy(dst.handle.data, src.data(), std::min<std::size_t>(src.size(), sizeof(dst.handle.data)));
}

// The same copy for rows that name a user by a bare online id. An id longer than the array is cut
// at the array's size, without an error.
void CopyOnlineId(OrbisNpOnlineId& dst, const std::string& src) {
    dst = OrbisNpOnlineId{};
    std::memcpy(dst.data, src.data(), std::min<std::size_t>(src.size(), sizeof(dst.data)));
}

// Lets one row filler serve record forms whose id fields differ in type. The choice must be made
// at compile time, since each copy function accepts only its own id type and a plain `if` would
// have to compile both calls.
template <typename Id>
void CopyId(Id& dst, const std::string& src) {
    if constexpr (std::is_same_v<Id, OrbisNpOnlineId>) {
        CopyOnlineId(dst, src);
    } else {
        CopyNpHandle(dst, src);
    }
}

// Serves all three variable forms, so a field used here must exist under the same name in each of
// them. WriteRows calls it once for each row of its host array.
template <typename Row>
void FillVariable(Row& row, const pelonet::TusVariable& v) {
    row = Row{};
    CopyId(row.ownerId, v.ownernpid());
    // An unset slot still gets a row, with hasData 0, so row i of the game's array always matches
    // entry i of the reply.
    row.hasData = v.set() ? 1 : 0;
    row.lastChangedDate.tick = v.lastchangeddate();
    CopyId(row.lastChangedAuthorId, v.lastchangedauthornpid());
    row.variable = v.variable();
    row.oldVariable = v.oldvariable();
    row.ownerAccountId = static_cast<u64>(v.owneraccountid());
    row.lastChangedAuthorAccountId = static_cast<u64>(v.lastchangedauthoraccountid());
}

// Builds one status row for both the list replies and the single data read. It leaves `data` zero,
// because only a data read has a buffer to point to, and WriteStatus sets that pointer afterwards.
template <typename Row>
void FillStatus(Row& row, const pelonet::TusDataStatus& s) {
    // Clears the whole record, padding included, before it is copied out byte by byte. WriteStatus
    // passes in a row it has not initialised, so without this line stack contents would reach the
    // game's memory.
    std::memset(&row, 0, sizeof(row));
    CopyId(row.ownerId, s.ownernpid());
    row.hasData = s.set() ? 1 : 0;
    row.lastChangedDate.tick = s.lastchangeddate();
    CopyId(row.lastChangedAuthorId, s.lastchangedauthornpid());
    // This is the size the server reports for the slot, not the number of bytes a read delivered;
    // TusGetData returns that number as its result.
    row.dataSize = s.datasize();
    // The limit guards the copy below against info longer than the record's array. The size stored
    // in the row is the limited one, so it matches the bytes really present.
    const std::size_t info = std::min(s.info().size(), kMaxInfoBytes);
    row.info.size = info;
    std::memcpy(row.info.data, s.info().data(), info);
    // The plain form is handled without account ids. The test is at compile time so that these
    // assignments are never compiled for it.
    if constexpr (!std::is_same_v<Row, OrbisNpTusDataStatus>) {
        row.ownerAccountId = static_cast<u64>(s.owneraccountid());
        row.lastChangedAuthorAccountId = static_cast<u64>(s.lastchangedauthoraccountid());
    }
}

/// Rows 0 to n-1 of the reply into the game's array, built on the host and written in one copy.
template <typename Row, typename Source, typename Fill>
void WriteRows(Row* out, std::size_t n, const Source& rows, Fill fill) {
    // A null array or a zero count writes nothing. Otherwise the caller must already have limited
    // n to both the game's room and the reply's rows, as nothing below checks either again.
    if (out == nullptr || n == 0) {
        return;
    }
    std::vector<Row> host(n);
    for (std::size_t i = 0; i < n; ++i) {
        fill(host[i], rows.Get(static_cast<int>(i)));
    }
    // Only the first n rows are touched. With room for 10 rows and a reply of 3, rows 3 to 9 keep
    // what the game had in them.
    GuestCopy::CopyToGuest(out, host.data(), n * sizeof(Row));
}

// Unwraps the length-prefixed protobuf from a reply body and parses it. On false the reason is
// already logged and the message must not be used; DecodeTusReply then returns the bad-response
// code before it has written any output.
template <typename Message>
bool ParseTusBody(CommandType cmd, const std::vector<u8>& body, Message& message) {
    std::string bytes;
    switch (ReadReplyBlob(body, bytes)) {
    case BlobStatus::Truncated:
        LOG_ERROR(NpHandler, "OnTusReply: cmd={} body too small ({})", static_cast<u16>(cmd), body.size());
        return false;
    case BlobStatus::ShortBlob: {
        // The length prefix is read again just for the log line. This relies on ReadReplyBlob
        // reporting Truncated, not ShortBlob, when the body has fewer than four bytes.
        u32 length = 0;
        std::memcpy(&length, body.data(), 4);
        LOG_ERROR(NpHandler, "OnTusReply: cmd={} proto size {} exceeds body size {}", static_cast<u16>(cmd), length,
                  body.size());
        return false;
    }
    case BlobStatus::Ok:
        break;
    }
    if (!message.ParseFromString(bytes)) {
        LOG_ERROR(NpHandler, "OnTusReply: cmd={} proto parse failed", static_cast<u16>(cmd));
        return false;
    }
    return true;
}

/// The status of a data read into the first `cap` bytes the game accepts (0: the whole record).
template <typename Row>
void WriteStatus(Row* out, const pelonet::TusDataStatus& status, void* data, u64 cap) {
    if (out == nullptr) {
        return;
    }
    Row row;
    FillStatus(row, status);
    // Must come after FillStatus, which zeroes the whole row and would wipe the pointer.
    row.data = data;
    // A cap from 1 to sizeof(Row) is used as it is; 0 or anything larger means sizeof(Row). A cap
    // of 24, for instance, writes 24 bytes and leaves the rest of the game's record alone, while
    // the copy never reads past the local row.
    const std::size_t n = cap >= 1 && cap <= sizeof(Row) ? static_cast<std::size_t>(cap) : sizeof(Row);
    GuestCopy::CopyToGuest(out, &row, n);
}

/// The count and total of a list reply: `total`, or the row count when the server gave none.
void StoreTotal(u32* totalOut, u32 total, int rows) {
    // The total may exceed the rows written. A server total of 40 with 10 rows stores 40; a total
    // of 0 with 3 rows stores 3, even if the game had room for only 2 and the operation's result
    // is therefore 2.
    if (totalOut != nullptr) {
        GuestCopy::StoreToGuest(totalOut, total != 0 ? total : static_cast<u32>(rows));
    }
}

/// Decodes a successful reply into the game's records: the operation's result.
s32 DecodeTusReply(CommandType cmd, const std::vector<u8>& body, const NpHandler::PendingTusRequest& r) {
    // Each case parses its own message type before it touches the game's memory, so a malformed
    // reply leaves all outputs as they were. The return value becomes the operation's result: a
    // row count, a byte count, 0 or an error code, depending on the command.
    switch (cmd) {
    case CommandType::TusGetMultiSlotVariable:
    case CommandType::TusAddAndGetVariable:
    case CommandType::TusGetMultiUserVariable:
    case CommandType::TusTryAndSetVariable:
    case CommandType::TusGetFriendsVariable: {
        pelonet::TusVariableResponse resp;
        if (!ParseTusBody(cmd, body, resp)) {
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        // Never more rows than the game gave room for, nor than the reply holds.
        std::size_t n = static_cast<std::size_t>(std::min<u64>(r.arrayNum, resp.variables_size()));
        // The form is recognised by which pointer was parked; the reply itself is the same for all
        // three.
        if (r.variableArrayA != nullptr) {
            WriteRows(r.variableArrayA, n, resp.variables(), FillVariable<OrbisNpTusVariableA>);
        } else if (r.variableArrayCS != nullptr) {
            WriteRows(r.variableArrayCS, n, resp.variables(), FillVariable<OrbisNpTusVariableForCrossSave>);
        } else if (r.variableArray != nullptr) {
            WriteRows(r.variableArray, n, resp.variables(), FillVariable<OrbisNpTusVariable>);
        } else {
            // With no array to fill, the result reports 0 rows and not the number the server sent.
            n = 0;
        }
        StoreTotal(r.totalOut, resp.total(), resp.variables_size());
        // The two single-slot writes report plain success as 0, while the queries report how many
        // rows were written: reading 3 slots with room for 3 gives 3, adding to one slot gives 0.
        const bool single = cmd == CommandType::TusAddAndGetVariable || cmd == CommandType::TusTryAndSetVariable;
        return single ? 0 : static_cast<s32>(n);
    }
    case CommandType::TusGetMultiSlotDataStatus:
    case CommandType::TusGetMultiUserDataStatus:
    case CommandType::TusGetFriendsDataStatus: {
        pelonet::TusDataStatusResponse resp;
        if (!ParseTusBody(cmd, body, resp)) {
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(r.arrayNum, resp.statuses_size()));
        if (r.statusArrayA != nullptr) {
            WriteRows(r.statusArrayA, n, resp.statuses(), FillStatus<OrbisNpTusDataStatusA>);
        } else if (r.statusArrayCS != nullptr) {
            WriteRows(r.statusArrayCS, n, resp.statuses(), FillStatus<OrbisNpTusDataStatusForCrossSave>);
        } else if (r.statusArray != nullptr) {
            WriteRows(r.statusArray, n, resp.statuses(), FillStatus<OrbisNpTusDataStatus>);
        }
        StoreTotal(r.totalOut, resp.total(), resp.statuses_size());
        return static_cast<s32>(n);
    }
    case CommandType::TusGetData: {
        pelonet::TusGetDataResponse resp;
        if (!ParseTusBody(cmd, body, resp)) {
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        const std::string& blob = resp.data();
        u64 recv = 0;
        // The offset test must come before the subtraction, which is unsigned and would wrap
        // around for an offset past the end. With a blob of 100 bytes, offset 40 and room for 50,
        // the copy takes min(60, 50) = 50 bytes, numbers 40 to 89. An offset of 100 or more copies
        // nothing and gives 0.
        if (r.dataOut != nullptr && r.dataOffset < blob.size()) {
            recv = std::min<u64>(blob.size() - r.dataOffset, r.dataCap);
            GuestCopy::CopyToGuest(r.dataOut, blob.data() + r.dataOffset, static_cast<std::size_t>(recv));
        }
        // The status row points at the game's buffer only if something was written there. The row
        // itself is still filled when no bytes were copied, so the game can learn the slot's size
        // and info.
        void* const data = recv > 0 ? r.dataOut : nullptr;
        if (r.statusArrayA != nullptr) {
            WriteStatus(r.statusArrayA, resp.status(), data, r.statusCap);
        } else if (r.statusArrayCS != nullptr) {
            WriteStatus(r.statusArrayCS, resp.status(), data, r.statusCap);
        } else if (r.statusArray != nullptr) {
            WriteStatus(r.statusArray, resp.status(), data, r.statusCap);
        }
        return static_cast<s32>(recv);
    }
    case CommandType::TssGetData: {
        pelonet::TssGetDataResponse resp;
        if (!ParseTusBody(cmd, body, resp)) {
            return ORBIS_NP_COMMUNITY_ERROR_BAD_RESPONSE;
        }
        // No offset is applied here, unlike in the TUS read: TssGetData sends the range to the
        // server, so the reply's data is copied from its first byte, up to the room given.
        if (r.dataOut != nullptr && !resp.data().empty()) {
            GuestCopy::CopyToGuest(r.dataOut, resp.data().data(),
                                   static_cast<std::size_t>(std::min<u64>(resp.data().size(), r.dataCap)));
        }
        // The length is the one the server reports and is not limited to the buffer. With room for
        // 1024 bytes and a reported length of 4096, at most 1024 bytes are copied and 4096 is
        // stored.
        if (r.tssContentLengthOut != nullptr) {
            GuestCopy::StoreToGuest(r.tssContentLengthOut, static_cast<u64>(resp.contentlength()));
        }
        if (r.tssStatusOut != nullptr) {
            // Built zeroed on the host and stored as a whole, so fields not set below reach the
            // game as zero.
            OrbisNpTssDataStatus status{};
            status.modified.tick = resp.lastmodified();
            status.status = static_cast<OrbisNpTssStatus>(resp.statuscodetype());
            status.contentLength = resp.contentlength();
            GuestCopy::StoreToGuest(r.tssStatusOut, status);
        }
        return 0;
    }
    // The set and delete commands of this unit end here, since they park no outputs. Their body is
    // not looked at, and the absence of a server error is enough for success.
    default:
        LOG_DEBUG(NpHandler, "cmd={} ok (no payload)", static_cast<u16>(cmd));
        return 0;
    }
}

} // namespace

std::vector<u8> BuildTusPayload(const std::string& com_id, const std::string& proto_bytes) {
    return PeloNet::MakeComIdPayload(com_id, proto_bytes);
}

// Completes the request that SubmitTus parked under the same user and packet id. The order is
// fixed: take the record out, claim the operation, write the outputs, then finish it. Only a
// caller that wins the claim may write to the game's buffers or set the result.
void NpHandler::OnTusReply(int user_id, CommandType cmd, u64 pkt_id, ErrorType error, const std::vector<u8>& body) {
    PendingTusRequest record;
    {
        // The lock covers just the lookup and removal, so decoding, copying to the game and
        // finishing the operation do not hold up other senders. Since the record leaves the map
        // here, a second reply with the same id finds nothing and is only logged.
        std::scoped_lock lock{m_mutex_pending_tus};
        const auto it = m_pending_tus.find({user_id, pkt_id});
        if (it == m_pending_tus.end()) {
            LOG_WARNING(NpHandler, "no pending request for pkt_id={} cmd={}", pkt_id, static_cast<u16>(cmd));
            return;
        }
        // The record has to be moved out before the erase, which destroys the map's entry.
        record = std::move(it->second);
        m_pending_tus.erase(it);
    }
    const TusCtx& ctx = record.req;
    if (!ctx) {
        return;
    }
    // An abort or timeout that completed the operation meanwhile may have handed the buffers back
    // to the game: then nothing is written.
    if (!ctx->Claim()) {
        LOG_WARNING(NpHandler, "reply for pkt_id={} cmd={} came after its operation ended", pkt_id,
                    static_cast<u16>(cmd));
        return;
    }
    // An error reply is never decoded: the outputs stay untouched and the operation ends with the
    // mapped code.
    if (error != ErrorType::NoError) {
        const s32 code = MapServerError(kServerErrors, error);
        LOG_WARNING(NpHandler, "user_id={} pkt_id={} cmd={} server_error={} -> orbis {:#x}", user_id, pkt_id,
                    static_cast<u16>(cmd), static_cast<int>(error), static_cast<u32>(code));
        ctx->Finish(code);
        return;
    }
    // The decoding runs first, as the argument, so every output is in place before the operation
    // counts as finished and the game may look at it.
    ctx->Finish(DecodeTusReply(cmd, body, record));
}

// The gate each sender passes first. It returns 0 with `client` filled, or an error code on which
// the sender must return before building anything. Callers hand in an empty pointer, as a user who
// is not in the map leaves it unchanged.
s32 NpHandler::TusClient(int user_id, std::shared_ptr<PeloNet::PeloNetClient>& client) {
    {
        std::scoped_lock lock{m_mutex_clients};
        const auto it = m_clients.find(user_id);
        if (it != m_clients.end()) {
            // Copies the shared pointer under the lock, so the client stays alive for the sender
            // even if its map entry is removed meanwhile.
            client = it->second;
        }
    }
    if (!client) {
        return ORBIS_NP_ERROR_SIGNED_OUT;
    }
    // A write must not leave before the session is authenticated.
    if (!client->IsAuthenticated()) {
        LOG_WARNING(NpHandler, "user_id={} not authenticated", user_id);
        return ORBIS_NP_COMMUNITY_ERROR_NO_LOGIN;
    }
    return 0;
}

// The common end of all senders. A return of 0 means only that the request was sent and parked;
// its real result comes later through the context, from OnTusReply. On an error nothing was sent
// or parked and the context is not finished here, so the caller has to deal with the returned
// code.
s32 NpHandler::SubmitTus(PeloNet::PeloNetClient& client, int service_label, CommandType command,
                         const std::string& message, PendingTusRequest record) {
    const std::string com_id = GetNpCommId(service_label);
    // Checked before anything is sent, so a service label without a valid communication id fails
    // at once and needs no reply.
    if (!IsValidNpCommId(com_id)) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    record.cmd = command;
    const std::vector<u8> payload = BuildTusPayload(com_id, message);
    // Held across the send: the reply cannot be routed before the record is parked.
    std::scoped_lock lock{m_mutex_pending_tus};
    // OnTusReply takes the same mutex, so a reply arriving on another thread waits until the
    // record is in. For the same reason SubmitRequest must not deliver a reply from within this
    // call.
    const u64 pkt_id = client.SubmitRequest(command, payload);
    // The key pairs the user with the packet id, which keeps requests of different users apart
    // even if their ids are equal. It is built before the record's contents are moved, so reading
    // user_id here is still valid.
    m_pending_tus.try_emplace({record.user_id, pkt_id}, std::move(record));
    return 0;
}

// Shows the shape of every sender below: get the client, fill the message, record where the
// outputs go, submit. This one parks no outputs, so a successful reply ends with result 0.
s32 NpHandler::TusSetData(s32 user_id, s32 service_label, const std::string& ownerNpId,
                          const std::string& virtualUser, s64 ownerAccountId, s32 slotId,
                          const std::vector<u8>& blob, const std::vector<u8>& info, bool hasAuthorCheck,
                          s64 isLastChangedAuthor, const std::string& isLastChangedAuthorNpId, bool hasDateCheck,
                          u64 isLastChangedDate, TusCtx ctx) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusSetDataRequest m;
    SetOwner(m, *client, ownerNpId, virtualUser, ownerAccountId);
    m.set_slotid(slotId);
    // A protobuf bytes field takes a std::string, which holds zero bytes without trouble. The data
    // is set even if the blob is empty, whereas empty info is left out of the message.
    m.set_data(std::string(blob.begin(), blob.end()));
    if (!info.empty()) {
        m.set_info(std::string(info.begin(), info.end()));
    }
    // If the server answers that a condition failed, OnTusReply ends the operation with the
    // conditions-not-satisfied code.
    SetChecks(m, hasAuthorCheck, isLastChangedAuthor, isLastChangedAuthorNpId, hasDateCheck, isLastChangedDate);
    return SubmitTus(*client, service_label, CommandType::TusSetData, m.SerializeAsString(),
                     Record(user_id, std::move(ctx)));
}

// The request names only the owner and the slot. Offset and room are not sent but parked, and
// DecodeTusReply cuts the wanted part out of the data that arrives.
s32 NpHandler::TusGetData(s32 user_id, s32 service_label, const std::string& ownerNpId,
                          const std::string& virtualUser, s64 ownerAccountId, s32 slotId,
                          OrbisNpTusDataStatusA* statusAOut, u64 statusCap, void* dataOut, u64 dataCap,
                          u64 dataOffset, TusCtx ctx, OrbisNpTusDataStatus* statusOut,
                          OrbisNpTusDataStatusForCrossSave* statusCSOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusGetDataRequest m;
    SetOwner(m, *client, ownerNpId, virtualUser, ownerAccountId);
    m.set_slotid(slotId);
    PendingTusRequest record = Record(user_id, std::move(ctx));
    // Only the status form the game asked for should be non-null. dataOut and the chosen status
    // record must stay valid until the operation ends, because the reply is written straight into
    // them.
    record.statusArray = statusOut;
    record.statusArrayA = statusAOut;
    record.statusArrayCS = statusCSOut;
    // The size limit for the status record, separate from dataCap, which limits the data. A 0 here
    // means the whole record, but a dataCap of 0 copies no data.
    record.statusCap = statusCap;
    record.dataOut = dataOut;
    record.dataCap = dataCap;
    record.dataOffset = dataOffset;
    return SubmitTus(*client, service_label, CommandType::TusGetData, m.SerializeAsString(), std::move(record));
}

// Note that the owner's account id is the last parameter here, after the context, while most
// senders take it next to the virtual user.
s32 NpHandler::TusSetMultiSlotVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                       const std::string& virtualUser, const std::vector<int>& slotIds,
                                       const std::vector<long long>& values, TusCtx ctx, s64 ownerAccountId) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusSetMultiSlotVariableRequest m;
    SetOwner(m, *client, ownerNpId, virtualUser, ownerAccountId);
    // Slots and values go out as two parallel lists. Their lengths are not compared here, so the
    // caller must pass one value for each slot, in the same order.
    AddAll(m.mutable_slotids(), slotIds);
    AddAll(m.mutable_values(), values);
    return SubmitTus(*client, service_label, CommandType::TusSetMultiSlotVariable, m.SerializeAsString(),
                     Record(user_id, std::move(ctx)));
}

// The slots asked for and the room for rows are separate arguments. With 5 slots and arrayNum 3, a
// full reply fills 3 rows and the result is 3.
s32 NpHandler::TusGetMultiSlotVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                       const std::string& virtualUser, const std::vector<int>& slotIds,
                                       OrbisNpTusVariable* variablesOut, u64 arrayNum, TusCtx ctx,
                                       OrbisNpTusVariableA* variablesAOut, s64 ownerAccountId,
                                       OrbisNpTusVariableForCrossSave* variablesCSOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusGetMultiSlotVariableRequest m;
    SetOwner(m, *client, ownerNpId, virtualUser, ownerAccountId);
    AddAll(m.mutable_slotids(), slotIds);
    return SubmitTus(*client, service_label, CommandType::TusGetMultiSlotVariable, m.SerializeAsString(),
                     VariableRecord(user_id, std::move(ctx), variablesOut, variablesAOut, variablesCSOut, arrayNum));
}

// Changes a slot and brings back its row, which carries both the variable and its old value. The
// result is 0 on success, not a row count.
s32 NpHandler::TusAddAndGetVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                    const std::string& virtualUser, s64 ownerAccountId, s32 slotId, s64 inVariable,
                                    bool hasAuthorCheck, s64 isLastChangedAuthor,
                                    const std::string& isLastChangedAuthorNpId, bool hasDateCheck,
                                    u64 isLastChangedDate, OrbisNpTusVariable* variableOut,
                                    OrbisNpTusVariableA* variableAOut, TusCtx ctx,
                                    OrbisNpTusVariableForCrossSave* variableCSOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusAddAndGetVariableRequest m;
    SetOwner(m, *client, ownerNpId, virtualUser, ownerAccountId);
    m.set_slotid(slotId);
    m.set_invalue(inVariable);
    SetChecks(m, hasAuthorCheck, isLastChangedAuthor, isLastChangedAuthorNpId, hasDateCheck, isLastChangedDate);
    // The final 1 is the room for rows: further rows in the reply are ignored, and a reply without
    // rows leaves the game's record unchanged.
    return SubmitTus(*client, service_label, CommandType::TusAddAndGetVariable, m.SerializeAsString(),
                     VariableRecord(user_id, std::move(ctx), variableOut, variableAOut, variableCSOut, 1));
}

// Reads the status of several slots of one owner, without their data: the `data` pointer in each
// row written is null. The result is the row count, limited by arrayNum.
s32 NpHandler::TusGetMultiSlotDataStatus(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                         const std::string& virtualUser, s64 ownerAccountId,
                                         const std::vector<int>& slotIds, OrbisNpTusDataStatus* statusOut,
                                         OrbisNpTusDataStatusA* statusAOut, u64 arrayNum, TusCtx ctx,
                                         OrbisNpTusDataStatusForCrossSave* statusCSOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusGetMultiSlotDataStatusRequest m;
    SetOwner(m, *client, ownerNpId, virtualUser, ownerAccountId);
    AddAll(m.mutable_slotids(), slotIds);
    return SubmitTus(*client, service_label, CommandType::TusGetMultiSlotDataStatus, m.SerializeAsString(),
                     StatusRecord(user_id, std::move(ctx), statusOut, statusAOut, statusCSOut, arrayNum));
}

s32 NpHandler::TusGetMultiUserDataStatus(s32 user_id, s32 service_label, s32 slotId,
                                         const std::vector<std::string>& ownerNpIds,
                                         const std::vector<std::string>& virtualUsers,
                                         const std::vector<long long>& ownerAccountIds,
                                         OrbisNpTusDataStatus* statusOut, OrbisNpTusDataStatusA* statusAOut,
                                         u64 arrayNum, TusCtx ctx, OrbisNpTusDataStatusForCrossSave* statusCSOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusGetMultiUserDataStatusRequest m;
    // The client's own online id is not completed with its account id here, as SetOwner would do,
    // so the caller must supply whatever identifies each user. The three kinds of id travel as
    // separate lists, and the message does not say how entries of different lists were ordered
    // among each other.
    SetUsers(m, slotId, ownerNpIds, virtualUsers, ownerAccountIds);
    return SubmitTus(*client, service_label, CommandType::TusGetMultiUserDataStatus, m.SerializeAsString(),
                     StatusRecord(user_id, std::move(ctx), statusOut, statusAOut, statusCSOut, arrayNum));
}

// Two limits apply: `max` is sent to the server, arrayNum is applied to the reply. With max 50,
// arrayNum 20 and a reply of 50 rows with a total of 120, the game gets 20 rows, hitsOut gets 120
// and the result is 20.
s32 NpHandler::TusGetFriendsDataStatus(s32 user_id, s32 service_label, s32 slotId, bool includeSelf, s32 sortType,
                                       u32 max, OrbisNpTusDataStatus* statusOut, OrbisNpTusDataStatusA* statusAOut,
                                       u64 arrayNum, TusCtx ctx, u32 startOffset, u32* hitsOut,
                                       OrbisNpTusDataStatusForCrossSave* statusCSOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusGetFriendsDataStatusRequest m;
    SetFriendsQuery(m, slotId, includeSelf, sortType, max, startOffset);
    return SubmitTus(*client, service_label, CommandType::TusGetFriendsDataStatus, m.SerializeAsString(),
                     StatusRecord(user_id, std::move(ctx), statusOut, statusAOut, statusCSOut, arrayNum, hitsOut));
}

// Deletes data slots of one owner. No outputs are parked, so success is just a result of 0 and
// does not tell how many slots held data.
s32 NpHandler::TusDeleteMultiSlotData(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                      const std::string& virtualUser, s64 ownerAccountId,
                                      const std::vector<int>& slotIds, TusCtx ctx) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusDeleteMultiSlotDataRequest m;
    SetOwner(m, *client, ownerNpId, virtualUser, ownerAccountId);
    AddAll(m.mutable_slotids(), slotIds);
    return SubmitTus(*client, service_label, CommandType::TusDeleteMultiSlotData, m.SerializeAsString(),
                     Record(user_id, std::move(ctx)));
}

// The variable counterpart of TusGetMultiUserDataStatus: one slot, many users, with the same plain
// id lists. No total is parked, so the number of rows is known only from the result.
s32 NpHandler::TusGetMultiUserVariable(s32 user_id, s32 service_label, s32 slotId,
                                       const std::vector<std::string>& ownerNpIds,
                                       const std::vector<std::string>& virtualUsers,
                                       const std::vector<long long>& ownerAccountIds, OrbisNpTusVariable* variablesOut,
                                       OrbisNpTusVariableA* variablesAOut, u64 arrayNum, TusCtx ctx,
                                       OrbisNpTusVariableForCrossSave* variablesCSOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusGetMultiUserVariableRequest m;
    SetUsers(m, slotId, ownerNpIds, virtualUsers, ownerAccountIds);
    return SubmitTus(*client, service_label, CommandType::TusGetMultiUserVariable, m.SerializeAsString(),
                     VariableRecord(user_id, std::move(ctx), variablesOut, variablesAOut, variablesCSOut, arrayNum));
}

// A conditional write of one slot that also returns the slot's row. The comparison is left to the
// server: opeType is passed on unchecked and nothing is compared on this side.
s32 NpHandler::TusTryAndSetVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                    const std::string& virtualUser, s64 ownerAccountId, s32 slotId, s32 opeType,
                                    s64 value, bool hasCompare, s64 compareValue, bool hasAuthorCheck,
                                    s64 isLastChangedAuthor, const std::string& isLastChangedAuthorNpId,
                                    bool hasDateCheck, u64 isLastChangedDate, OrbisNpTusVariable* variableOut,
                                    OrbisNpTusVariableA* variableAOut, TusCtx ctx,
                                    OrbisNpTusVariableForCrossSave* variableCSOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusTryAndSetVariableRequest m;
    SetOwner(m, *client, ownerNpId, virtualUser, ownerAccountId);
    m.set_slotid(slotId);
    m.set_opetype(opeType);
    m.set_value(value);
    // The flag tells a comparison with 0 from no comparison value given; without it compareValue
    // is ignored and not sent.
    if (hasCompare) {
        m.set_hascompare(true);
        m.set_comparevalue(compareValue);
    }
    SetChecks(m, hasAuthorCheck, isLastChangedAuthor, isLastChangedAuthorNpId, hasDateCheck, isLastChangedDate);
    return SubmitTus(*client, service_label, CommandType::TusTryAndSetVariable, m.SerializeAsString(),
                     VariableRecord(user_id, std::move(ctx), variableOut, variableAOut, variableCSOut, 1));
}

// Works like TusGetFriendsDataStatus but fills variable rows. startOffset and hitsOut come after
// the context in the parameter list and hitsOut may be null, in which case no total is stored.
s32 NpHandler::TusGetFriendsVariable(s32 user_id, s32 service_label, s32 slotId, bool includeSelf, s32 sortType,
                                     u32 max, OrbisNpTusVariable* variablesOut, OrbisNpTusVariableA* variablesAOut,
                                     u64 arrayNum, TusCtx ctx, u32 startOffset, u32* hitsOut,
                                     OrbisNpTusVariableForCrossSave* variablesCSOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusGetFriendsVariableRequest m;
    SetFriendsQuery(m, slotId, includeSelf, sortType, max, startOffset);
    return SubmitTus(*client, service_label, CommandType::TusGetFriendsVariable, m.SerializeAsString(),
                     VariableRecord(user_id, std::move(ctx), variablesOut, variablesAOut, variablesCSOut, arrayNum,
                                    hitsOut));
}

// Differs from TusDeleteMultiSlotData only in the command and message type. The two must not be
// mixed up, as the slot numbers alone do not show whether data or variables are meant.
s32 NpHandler::TusDeleteMultiSlotVariable(s32 user_id, s32 service_label, const std::string& ownerNpId,
                                          const std::string& virtualUser, s64 ownerAccountId,
                                          const std::vector<int>& slotIds, TusCtx ctx) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TusDeleteMultiSlotVariableRequest m;
    SetOwner(m, *client, ownerNpId, virtualUser, ownerAccountId);
    AddAll(m.mutable_slotids(), slotIds);
    return SubmitTus(*client, service_label, CommandType::TusDeleteMultiSlotVariable, m.SerializeAsString(),
                     Record(user_id, std::move(ctx)));
}

// Reads a slot by number alone, so there is no owner to set. Success gives 0; the length and state
// reach the game through contentLengthOut and statusOut, either of which may be null.
s32 NpHandler::TssGetData(s32 user_id, s32 service_label, s32 slotId, bool hasOffset, u64 offset, bool hasLastByte,
                          u64 lastByte, bool hasIfParam, s32 ifType, u64 ifLastModified,
                          OrbisNpTssDataStatus* statusOut, void* dataOut, u64 dataCap, TusCtx ctx,
                          u64* contentLengthOut) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    if (const s32 refused = TusClient(user_id, client); refused != 0) {
        return refused;
    }
    pelonet::TssGetDataRequest m;
    m.set_slotid(slotId);
    // Each optional part goes out as a flag with its value, so an offset of 0 that was asked for
    // differs from none. The arguments behind a false flag are ignored.
    if (hasOffset) {
        m.set_hasoffset(true);
        m.set_offset(offset);
    }
    if (hasLastByte) {
        m.set_haslastbyte(true);
        m.set_lastbyte(lastByte);
    }
    // The condition type and its date belong together and are sent under one flag.
    if (hasIfParam) {
        m.set_hasifparam(true);
        m.set_iftype(ifType);
        m.set_iflastmodified(ifLastModified);
    }
    // dataOffset is left at its default because the range was already sent in the request. As with
    // the other reads, the pointers set below must stay valid until the operation ends.
    PendingTusRequest record = Record(user_id, std::move(ctx));
    record.tssStatusOut = statusOut;
    record.tssContentLengthOut = contentLengthOut;
    record.dataOut = dataOut;
    record.dataCap = dataCap;
    return SubmitTus(*client, service_label, CommandType::TssGetData, m.SerializeAsString(), std::move(record));
}

} // namespace Libraries::Np
