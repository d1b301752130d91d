/*
 * Turns the game's matchmaking request records into pelonet protobuf messages; nothing is sent
 * from here. Builders that follow pointers in the record create one `GuestReader`, copy each list
 * into library memory through it, fill the message from the copies and finish with `IfRead`. The
 * reader carries the state the steps share: a byte budget for the whole request and a failure flag
 * that stays set, so helpers may carry on after a bad read and the final check drops the message.
 * Builders that need only the record's own fields return a plain message and cannot fail. The
 * create and join builders come in pairs that share templates and differ in how they name users:
 * online ids in the plain form, account ids in the A form.
 */
#include "core/libraries/np/np_matching2/np_matching2_requests.h"

#include <cstring>
#include <limits>
#include <vector>

#include "core/libraries/network/guest_copy.h"
#include "pelonet/pelonet_types.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpMatching2 {
namespace {

// Reads the game's lists for one request. Everything read counts against one packet: a request
// whose lists alone exceed it could never be sent, and a count the game got wrong must not make
// the library allocate or copy without bound.
class GuestReader {
public:
    // Keeps the pointer, not a copy, so the name must outlive the reader; the builders pass string
    // literals.
    explicit GuestReader(const char* request) : m_request(request) {}

    // Once false it stays false for the life of the reader. An empty result from `List`, `One` or
    // `Bytes` does not tell an absent list from a failed read, so this is the only way to know
    // which it was.
    bool Ok() const {
        return m_ok;
    }

    /// The `count` records at `list` (none when the pointer is null or the count 0).
    template <typename T>
    std::vector<T> List(const T* list, u64 count, const char* what) {
        // Copies the records out as raw bytes, so `T` must be a plain guest record. Pointers
        // inside a copied record still point into game memory and have to go through the reader
        // again before their targets are used.
        std::vector<T> out;
        // An absent list is not an error: the result is empty and the flag stays good. After a
        // failure this same exit makes later reads do nothing, so guest memory is not touched
        // again for this request.
        if (list == nullptr || count == 0 || !m_ok) {
            return out;
        }
        // Dividing the budget instead of multiplying the count keeps a huge count from wrapping
        // round to a small size. With 20 bytes left and 8-byte account ids, 20 / 8 = 2, so two ids
        // pass and three are refused. It must stay ahead of the resize, which would otherwise
        // allocate whatever the game asked for.
        if (count > m_budget / sizeof(T)) {
            return Fail(what, "is larger than a packet", count, sizeof(T)), out;
        }
        out.resize(count);
        // The copy can fail even for a count that passed the budget. The vector has already been
        // sized by then, so it is cleared to keep zeroed records from being taken for the game's
        // data.
        if (!GuestCopy::CopyFromGuest(out.data(), list, count * sizeof(T))) {
            out.clear();
            return Fail(what, "cannot be read", count, sizeof(T)), out;
        }
        // Charged only after a successful copy. The budget counts guest bytes, records and the
        // attribute data they point to alike, across the lists of the request; it does not measure
        // the encoded message.
        m_budget -= count * sizeof(T);
        return out;
    }

    /// One record at `at`; nothing for a null pointer.
    template <typename T>
    std::optional<T> One(const T* at, const char* what) {
        // Going through `List` with a count of 1 gives single records the same budget, copy check
        // and failure flag. A failed read also comes back as nothing, and only `Ok` tells it from
        // a null pointer.
        auto list = List(at, 1, what);
        return list.empty() ? std::nullopt : std::optional<T>(list.front());
    }

    /// The bytes of a binary attribute: present only when `data` is set and `dataSize` non-zero.
    std::string Bytes(const void* data, u64 size, const char* what) {
        // With `char` as the record type the count is the byte size. The string is built from a
        // range, so zero bytes inside binary data are kept.
        const auto list = List(static_cast<const char*>(data), size, what);
        return {list.begin(), list.end()};
    }

private:
    // Reached only from `List`, which returns early once the flag is down, so a reader logs at
    // most one error: the first read that failed.
    void Fail(const char* what, const char* why, u64 count, std::size_t element) {
        LOG_ERROR(Lib_NpMatching2, "{}: {} ({} x {} bytes) {}; request not sent", m_request, what, count, element,
                  why);
        m_ok = false;
    }

    // Used only as the first part of the error line.
    const char* m_request;
    // Bytes the request may still read. It only goes down, so a large early list leaves less for
    // the ones after it.
    u64 m_budget = PeloNet::PELO_MAX_PACKET_SIZE;
    bool m_ok = true;
};

// The last step of the builders that use a reader: every read must come before it, since a later
// failure would go unseen. Callers pass the message with `std::move`; an lvalue would deduce a
// reference type, which `std::optional` cannot hold.
template <typename Message>
std::optional<Message> IfRead(const GuestReader& reader, Message&& message) {
    return reader.Ok() ? std::optional<Message>(std::move(message)) : std::nullopt;
}

// `attr` is already a copy in library memory, but its `data` still points at the game, so the
// bytes are fetched through the reader. The id is set even when there are no bytes, leaving the
// data field unset. If the fetch fails the data is set to an empty string, which does no harm
// because `IfRead` then discards the message.
void FillBinAttr(GuestReader& reader, pelonet::MatchingBinAttr& out, const OrbisNpMatching2BinAttr& attr,
                 const char* what) {
    out.set_attr_id(attr.id);
    if (attr.data != nullptr && attr.dataSize != 0) {
        out.set_data(reader.Bytes(attr.data, attr.dataSize, what));
    }
}

void FillIntAttr(pelonet::MatchingIntAttr& out, const OrbisNpMatching2IntAttr& attr) {
    out.set_attr_id(attr.id);
    out.set_attr_value(attr.num);
}

// Logged attributes carry what was read, so a log line never reaches into game memory itself.
void LogBinAttr(const char* prefix, std::size_t index, const OrbisNpMatching2BinAttr& attr,
                const pelonet::MatchingBinAttr& sent) {
    // Checked first so that the hex text is not built for a line that would be thrown away.
    if (!Common::Log::ShouldLog(Common::Log::Level::info)) {
        return;
    }
    const std::string& bytes = sent.data();
    const bool has_data = attr.data != nullptr && static_cast<u32>(attr.dataSize) != 0;
    // The bytes come from the filled message and the size from the game's record. If the read
    // failed, the bytes are empty and so is the text, while the size still shows what the game
    // asked for.
    const std::string text =
        has_data ? BinAttrDataText({reinterpret_cast<const u8*>(bytes.data()), bytes.size()}, attr.dataSize) : "";
    LOG_INFO(Lib_NpMatching2, "{}[{}]: id={:#x} size={} data={}", prefix, index, attr.id, attr.dataSize, text);
}

void LogIntAttr(const char* prefix, std::size_t index, const OrbisNpMatching2IntAttr& attr) {
    LOG_INFO(Lib_NpMatching2, "{}[{}]: id={:#x} value={}", prefix, index, attr.id, attr.num);
}

/// Each attribute of a list, logged then appended to `out`.
template <typename Repeated>
void AppendBinAttrs(GuestReader& reader, Repeated& out, const OrbisNpMatching2BinAttr* list, u64 count,
                    const char* prefix) {
    const auto attrs = reader.List(list, count, prefix);
    // Each attribute needs a second read for its data, which may fail halfway through the list, so
    // the flag is tested on every turn. The attribute that failed is still logged, then the loop
    // ends.
    for (std::size_t i = 0; i < attrs.size() && reader.Ok(); ++i) {
        auto* sent = out.Add();
        FillBinAttr(reader, *sent, attrs[i], prefix);
        LogBinAttr(prefix, i, attrs[i], *sent);
    }
}

template <typename Repeated>
void AppendIntAttrs(GuestReader& reader, Repeated& out, const OrbisNpMatching2IntAttr* list, u64 count,
                    const char* prefix) {
    // Integer attributes hold their value in the record, so there is no second read and no flag to
    // test in the loop. A failed list is simply empty.
    const auto attrs = reader.List(list, count, prefix);
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        LogIntAttr(prefix, i, attrs[i]);
        FillIntAttr(*out.Add(), attrs[i]);
    }
}

template <typename Repeated>
void AppendAttrIds(GuestReader& reader, Repeated& out, const OrbisNpMatching2AttributeId* list, u64 count,
                   const char* what) {
    // Shared by the requests that name the attributes they want returned. The ids are passed on in
    // the game's order, with duplicates kept.
    for (const auto id : reader.List(list, count, what)) {
        out.Add(id);
    }
}

// Chooses the message list by attribute id alone; `source`, the guest list it came from, only
// appears in the log. An attribute with id 0x55 found in the internal list therefore ends up in
// the external one.
void AppendCreateRoomBinAttrById(pelonet::CreateRoomRequest& message, pelonet::MatchingBinAttr&& attr,
                                 const char* source, u64 size) {
    // Copied out before the switch because the branches move `attr` away.
    const u32 id = attr.attr_id();
    switch (RouteCreateRoomBinAttr(static_cast<OrbisNpMatching2AttributeId>(id))) {
    case CreateRoomAttrRoute::External:
        LOG_INFO(Lib_NpMatching2, "CreateJoinRoom: routed bin attr id={:#x} from {} to external size={}", id, source,
                 size);
        *message.add_external_bin_attrs() = std::move(attr);
        break;
    case CreateRoomAttrRoute::Internal:
        LOG_INFO(Lib_NpMatching2, "CreateJoinRoom: routed bin attr id={:#x} from {} to internal size={}", id, source,
                 size);
        *message.add_internal_bin_attrs() = std::move(attr);
        break;
    case CreateRoomAttrRoute::SearchExternal:
        LOG_INFO(Lib_NpMatching2, "CreateJoinRoom: routed bin attr id={:#x} from {} to search external size={}", id,
                 source, size);
        *message.add_external_search_bin_attrs() = std::move(attr);
        break;
    case CreateRoomAttrRoute::Dropped:
        // The attribute is left out and the request goes on without it. Its bytes were already
        // read, so they still count against the packet budget.
        LOG_WARNING(Lib_NpMatching2, "CreateJoinRoom: unexpected bin attr id={:#x} from {} size={}", id, source, size);
        break;
    }
}

void AppendRoutedBinAttrs(GuestReader& reader, pelonet::CreateRoomRequest& message,
                          const OrbisNpMatching2BinAttr* list, u64 count, const char* prefix, const char* source) {
    const auto attrs = reader.List(list, count, source);
    for (std::size_t i = 0; i < attrs.size() && reader.Ok(); ++i) {
        // Built as a local because the list it belongs to is not known until its id has been
        // routed. Logging has to come before the routing call, which moves the contents out.
        pelonet::MatchingBinAttr attr;
        FillBinAttr(reader, attr, attrs[i], source);
        LogBinAttr(prefix, i, attrs[i], attr);
        AppendCreateRoomBinAttrById(message, std::move(attr), source, attrs[i].dataSize);
    }
}

void AppendCreateJoinRoomCommon(GuestReader& reader, pelonet::CreateRoomRequest& message,
                                const OrbisNpMatching2SessionPassword* room_passwd,
                                const OrbisNpMatching2RoomPasswordSlotMask* passwd_slot_mask,
                                const OrbisNpMatching2RoomGroupConfig* group_config, u64 group_configs,
                                const OrbisNpMatching2GroupLabel* join_group_label) {
    // An absent password leaves the field unset. A present one is sent as the whole fixed-size
    // array, including whatever bytes follow the text.
    if (const auto password = reader.One(room_passwd, "roomPasswd")) {
        message.set_room_password(password->data, sizeof(password->data));
    }
    if (const auto mask = reader.One(passwd_slot_mask, "passwdSlotMask")) {
        // The separate flag lets a mask of 0 be told from no mask at all.
        message.set_has_passwd_slot_mask(true);
        message.set_passwd_slot_mask(*mask);
    }
    for (const auto& config : reader.List(group_config, group_configs, "groupConfig")) {
        auto* out = message.add_group_configs();
        // The game's bool bytes are read as bytes: any value may be there, and only a label flagged
        // with exactly 1 is sent.
        u8 has_label = 0;
        // Both bytes are copied with `memcpy` because loading a `bool` that holds something other
        // than 0 or 1 is undefined behaviour in C++.
        u8 has_password = 0;
        std::memcpy(&has_label, &config.hasLabel, 1);
        std::memcpy(&has_password, &config.hasPassword, 1);
        out->set_slot_count(config.slots);
        // Any non-zero byte is reported as set, whereas the label text below needs exactly 1. A
        // byte of 2 thus gives `has_label` true with no label bytes.
        out->set_has_label(has_label != 0);
        out->set_has_passwd(has_password != 0);
        if (has_label == 1) {
            out->set_label(config.label.data, sizeof(config.label.data));
        }
    }
    if (const auto label = reader.One(join_group_label, "joinGroupLabel")) {
        message.set_join_group_label(label->data, sizeof(label->data));
    }
}

// Log names for one form of the create request. The prefix strings start the line logged for each
// attribute, and the source strings name the list in routing lines and read errors. The integer
// and member lists are not routed, so they have a prefix only, which serves for their errors too.
struct CreateNames {
    const char* internal_prefix;
    const char* internal_source;
    const char* search_int_prefix;
    const char* search_bin_prefix;
    const char* search_bin_source;
    const char* external_prefix;
    const char* external_source;
    const char* member_prefix;
};
// Initialised by position: the strings must follow the order of the fields, and since all are
// plain strings the compiler will not notice a swap.
constexpr CreateNames kCreateNames{"  createInternalBin",       "internalBinAttr",
                                   "  createExternalSearchInt", "  createExternalSearchBin",
                                   "externalSearchBinAttr",     "  createExternalBin",
                                   "externalBinAttr",           "  createMemberInternalBin"};
// The same set with an A at the end of each name, so that a log shows which form of the request
// the game used.
constexpr CreateNames kCreateNamesA{"  createInternalBinA",       "internalBinAttrA",
                                    "  createExternalSearchIntA", "  createExternalSearchBinA",
                                    "externalSearchBinAttrA",     "  createExternalBinA",
                                    "externalBinAttrA",           "  createMemberInternalBinA"};

void AppendOnlineIds(GuestReader& reader, google::protobuf::RepeatedPtrField<std::string>& out,
                     const OrbisNpOnlineId* list, u64 count, const char* what) {
    // Each id is a fixed-size record turned into text by `OnlineIdText`, so an id that fills its
    // array without a terminator is still read within bounds.
    for (const auto& id : reader.List(list, count, what)) {
        out.Add(OnlineIdText(id));
    }
}

void AppendAccountIds(GuestReader& reader, google::protobuf::RepeatedField<u64>& out, const OrbisNpAccountId* list,
                      u64 count, const char* what) {
    for (const auto id : reader.List(list, count, what)) {
        out.Add(id);
    }
}

// The create-room fields both record forms share; the user lists differ and are filled by the caller.
template <typename Record>
void FillCreateRoom(GuestReader& reader, pelonet::CreateRoomRequest& message, OrbisNpMatching2ContextId ctx_id,
                    OrbisNpMatching2RequestId req_id, const Record& request) {
    // The record is a template parameter because the two forms are separate types with the same
    // names for the fields used here. Only the group configs, password, mask and label are read
    // through pointers at this stage.
    message.set_req_id(req_id);
    message.set_max_slots(request.maxSlot);
    message.set_team_id(request.teamId);
    message.set_world_id(request.worldId);
    // The schema's lobby id is 32 bits wide.
    message.set_lobby_id(static_cast<u32>(request.lobbyId));
    message.set_flags(request.flags);
    // These counts are the game's own numbers, not the sizes of the lists in the message. A null
    // list with a count of 3 sends a count of 3 and no entries, and the internal attribute count
    // is taken before routing moves attributes between lists.
    message.set_group_config_count(static_cast<u32>(request.groupConfigs));
    message.set_allowed_user_count(static_cast<u32>(request.allowedUsers));
    message.set_blocked_user_count(static_cast<u32>(request.blockedUsers));
    message.set_internal_bin_attr_count(static_cast<u32>(request.internalBinAttrs));
    LOG_INFO(Lib_NpMatching2,
             "ctx={} reqId={} maxSlot={} world={} lobby={} flags={:#x} internalBin={} searchInt={} searchBin={} "
             "extBin={} memberBin={}",
             ctx_id, req_id, request.maxSlot, request.worldId, request.lobbyId, request.flags,
             request.internalBinAttrs, request.externalSearchIntAttrs, request.externalSearchBinAttrs,
             request.externalBinAttrs, request.memberInternalBinAttrs);
    AppendCreateJoinRoomCommon(reader, message, request.roomPasswd, request.passwdSlotMask, request.groupConfig,
                               request.groupConfigs, request.joinGroupLabel);
}

template <typename Record>
void FillCreateRoomAttrs(GuestReader& reader, pelonet::CreateRoomRequest& message, const Record& request,
                         const CreateNames& names) {
    // The three routed lists feed the same message fields, so the order of these calls sets the
    // order of attributes there: those with one route that came from the internal list precede
    // those from the search and external lists.
    AppendRoutedBinAttrs(reader, message, request.internalBinAttr, request.internalBinAttrs, names.internal_prefix,
                         names.internal_source);
    // Integer search attributes, like the member attributes further down, go straight to their own
    // field without being routed by id.
    AppendIntAttrs(reader, *message.mutable_external_search_int_attrs(), request.externalSearchIntAttr,
                   request.externalSearchIntAttrs, names.search_int_prefix);
    AppendRoutedBinAttrs(reader, message, request.externalSearchBinAttr, request.externalSearchBinAttrs,
                         names.search_bin_prefix, names.search_bin_source);
    AppendRoutedBinAttrs(reader, message, request.externalBinAttr, request.externalBinAttrs, names.external_prefix,
                         names.external_source);
    AppendBinAttrs(reader, *message.mutable_member_bin_attrs(), request.memberInternalBinAttr,
                   request.memberInternalBinAttrs, names.member_prefix);
    // Records whether the game passed a pointer. The contents were read earlier by
    // `AppendCreateJoinRoomCommon`, and if that failed the message is dropped whatever is set
    // here.
    message.set_join_group_label_present(request.joinGroupLabel != nullptr);
    message.set_room_password_present(request.roomPasswd != nullptr);
    // Without a signalling record the three fields stay unset, which differs from a record whose
    // values are all zero only where the schema tracks presence.
    if (const auto signaling = reader.One(request.signalingParam, "signalingParam")) {
        message.set_sig_type(signaling->type);
        message.set_sig_flag(signaling->flag);
        message.set_sig_main_member(signaling->memberId);
    }
}

// Fills what both join forms share. The blocked users are left to the caller, as their id type
// differs, and only their count is set here.
template <typename Record>
void FillJoinRoom(GuestReader& reader, pelonet::JoinRoomRequest& message, OrbisNpMatching2RequestId req_id,
                  const Record& request) {
    message.set_room_id(request.roomId);
    message.set_req_id(req_id);
    message.set_team_id(request.teamId);
    message.set_join_flags(request.flags);
    message.set_blocked_user_count(static_cast<u32>(request.blockedUsers));
    const auto attrs = reader.List(request.roomMemberBinInternalAttr, request.roomMemberBinInternalAttrNum,
                                   "roomMemberBinInternalAttr");
    // The loop does not test the flag: after a failed read the remaining `Bytes` calls return at
    // once, so the rest of the list costs no more guest reads and the caller's `IfRead` rejects
    // the result.
    for (const auto& attr : attrs) {
        FillBinAttr(reader, *message.add_member_bin_attrs(), attr, "roomMemberBinInternalAttr");
    }
    // The password itself stays with the game: the schema has no field for it.
    message.set_room_password_present(request.roomPasswd != nullptr);
    // Only the presence of the label is passed on; its bytes are not read.
    message.set_join_group_label_present(request.joinGroupLabel != nullptr);
}

} // namespace

// Fixed table from attribute id to message list, used for create requests only; the requests that
// change room data later keep each attribute in the list the game put it in. Ids outside 0x54 to
// 0x58 are dropped, so a new id needs a case here before it can reach the message.
CreateRoomAttrRoute RouteCreateRoomBinAttr(OrbisNpMatching2AttributeId id) {
    switch (id) {
    case 0x55:
    case 0x56:
        return CreateRoomAttrRoute::External;
    case 0x57:
    case 0x58:
        return CreateRoomAttrRoute::Internal;
    case 0x54:
        return CreateRoomAttrRoute::SearchExternal;
    default:
        return CreateRoomAttrRoute::Dropped;
    }
}

// Formats the start of an attribute for the log. `bytes` is what was read and `size` is what the
// game declared; the two differ after a failed read, when `bytes` is empty and the result is an
// empty string.
std::string BinAttrDataText(std::span<const u8> bytes, u64 size) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t shown = std::min(bytes.size(), kLoggedBinAttrBytes);
    std::string text;
    // Two digits and a space for each byte, plus four characters for the trailing " ...". Three
    // bytes need 3 * 2 + 2 = 8 characters, 12 with the ellipsis, and 13 are reserved.
    text.reserve(shown * 3 + 4);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) {
            text += ' ';
        }
        // High half first, then low: 0xa7 gives index 10, 'a', and then index 7, '7'.
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xf];
    }
    // The ellipsis depends on the declared size, and the test for empty bytes keeps it from
    // standing alone when nothing was read.
    if (!bytes.empty() && size > kLoggedBinAttrBytes) {
        text += " ...";
    }
    return text;
}

std::string OnlineIdText(const OrbisNpOnlineId& id) {
    // The extra zeroed byte guarantees a terminator even when the id fills the whole array. The
    // returned string stops at the first zero byte, so anything after it in the record is left
    // out.
    char text[sizeof(id.data) + 1] = {};
    std::memcpy(text, id.data, sizeof(id.data));
    return text;
}

std::optional<pelonet::CreateRoomRequest> BuildCreateRoomRequest(
    OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
    const OrbisNpMatching2CreateJoinRoomRequest& request) {
    // One reader serves the whole request, so the user lists, attributes and attribute data all
    // draw on a single budget.
    GuestReader reader("CreateJoinRoom");
    pelonet::CreateRoomRequest message;
    FillCreateRoom(reader, message, ctx_id, req_id, request);
    // Says which pair of user lists is filled: the online id lists here, the account id lists in
    // the A form.
    message.set_user_id_kind(pelonet::MATCHING_USER_ID_ONLINE_ID);
    AppendOnlineIds(reader, *message.mutable_allowed_online_ids(), request.allowedUser, request.allowedUsers,
                    "allowedUser");
    AppendOnlineIds(reader, *message.mutable_blocked_online_ids(), request.blockedUser, request.blockedUsers,
                    "blockedUser");
    // Runs after the user lists. Since the budget is shared, this order also decides which list is
    // named in the error when the request is too large.
    FillCreateRoomAttrs(reader, message, request, kCreateNames);
    return IfRead(reader, std::move(message));
}

std::optional<pelonet::CreateRoomRequest> BuildCreateRoomRequestA(
    OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
    const OrbisNpMatching2CreateJoinRoomRequestA& request) {
    GuestReader reader("CreateJoinRoomA");
    pelonet::CreateRoomRequest message;
    FillCreateRoom(reader, message, ctx_id, req_id, request);
    message.set_user_id_kind(pelonet::MATCHING_USER_ID_ACCOUNT_ID);
    // Account ids are plain numbers, so they are copied over as they are, with no text conversion.
    AppendAccountIds(reader, *message.mutable_allowed_account_ids(), request.allowedUser, request.allowedUsers,
                     "allowedUser");
    AppendAccountIds(reader, *message.mutable_blocked_account_ids(), request.blockedUser, request.blockedUsers,
                     "blockedUser");
    FillCreateRoomAttrs(reader, message, request, kCreateNamesA);
    return IfRead(reader, std::move(message));
}

std::optional<pelonet::JoinRoomRequest> BuildJoinRoomRequest(OrbisNpMatching2RequestId req_id,
                                                              const OrbisNpMatching2JoinRoomRequest& request) {
    GuestReader reader("JoinRoom");
    pelonet::JoinRoomRequest message;
    // Reads the member attributes, so those are charged to the budget before the blocked users.
    FillJoinRoom(reader, message, req_id, request);
    message.set_user_id_kind(pelonet::MATCHING_USER_ID_ONLINE_ID);
    AppendOnlineIds(reader, *message.mutable_blocked_online_ids(), request.blockedUser, request.blockedUsers,
                    "blockedUser");
    return IfRead(reader, std::move(message));
}

std::optional<pelonet::JoinRoomRequest> BuildJoinRoomRequestA(OrbisNpMatching2RequestId req_id,
                                                               const OrbisNpMatching2JoinRoomRequestA& request) {
    GuestReader reader("JoinRoomA");
    pelonet::JoinRoomRequest message;
    FillJoinRoom(reader, message, req_id, request);
    message.set_user_id_kind(pelonet::MATCHING_USER_ID_ACCOUNT_ID);
    AppendAccountIds(reader, *message.mutable_blocked_account_ids(), request.blockedUser, request.blockedUsers,
                     "blockedUser");
    return IfRead(reader, std::move(message));
}

// Uses only values held in the record itself, so there is no reader and no failure to report.
pelonet::LeaveRoomRequest BuildLeaveRoomRequest(OrbisNpMatching2RequestId req_id,
                                                const OrbisNpMatching2LeaveRoomRequest& request) {
    pelonet::LeaveRoomRequest message;
    message.set_room_id(request.roomId);
    message.set_req_id(req_id);
    return message;
}

std::optional<pelonet::SearchRoomRequest> BuildSearchRoomRequest(const OrbisNpMatching2SearchRoomRequest& request) {
    GuestReader reader("SearchRoom");
    pelonet::SearchRoomRequest message;
    message.set_world_id(request.worldId);
    message.set_lobby_id(request.lobbyId);
    message.set_range_filter_start(request.rangeFilter.start);
    message.set_range_filter_max(request.rangeFilter.max);
    message.set_flag_filter(request.flags1);
    message.set_flag_attr(request.flags2);
    // Logged before any list is read, so the counts the game gave are visible even when the
    // request is then refused.
    LOG_DEBUG(Lib_NpMatching2, "search world={} lobby={} range={}+{} flags={:#x}/{:#x} intN={} binN={} attrN={}",
              request.worldId, request.lobbyId, request.rangeFilter.start, request.rangeFilter.max, request.flags1,
              request.flags2, request.intFilters, request.binFilters, request.attrs);
    const auto int_filters = reader.List(request.intFilter, request.intFilters, "intFilter");
    for (std::size_t i = 0; i < int_filters.size(); ++i) {
        // The attribute sits inside the filter record, so copying the list has already fetched the
        // id and value to compare.
        const auto& filter = int_filters[i];
        LOG_DEBUG(Lib_NpMatching2, "  intFilter[{}] op={} id={:#x} num={}", i, filter.searchOperator, filter.attr.id,
                  filter.attr.num);
        auto* out = message.add_int_filters();
        out->set_op(filter.searchOperator);
        out->set_attr_id(filter.attr.id);
        out->set_attr_value(filter.attr.num);
    }
    for (const auto& filter : reader.List(request.binFilter, request.binFilters, "binFilter")) {
        auto* out = message.add_bin_filters();
        out->set_op(filter.searchOperator);
        out->set_attr_id(filter.attr.id);
        // The same rule as in `FillBinAttr`, repeated because a filter is a different message
        // type. A filter without bytes is still sent, with its operator and id but no data.
        if (filter.attr.data != nullptr && filter.attr.dataSize != 0) {
            out->set_data(reader.Bytes(filter.attr.data, filter.attr.dataSize, "binFilter"));
        }
    }
    AppendAttrIds(reader, *message.mutable_attr_ids(), request.attr, request.attrs, "attr");
    return IfRead(reader, std::move(message));
}

std::optional<pelonet::SetUserInfoRequest> BuildSetUserInfoRequest(const OrbisNpMatching2SetUserInfoRequest& request) {
    GuestReader reader("SetUserInfo");
    pelonet::SetUserInfoRequest message;
    message.set_server_id(request.serverId);
    LOG_DEBUG(Lib_NpMatching2, "setUserInfo server={} binAttrs={}", request.serverId, request.userBinAttrs);
    for (const auto& attr : reader.List(request.userBinAttr, request.userBinAttrs, "userBinAttr")) {
        // The entry is added before its data is read. A failure leaves a partly filled entry
        // behind, which is never returned because `IfRead` gives nothing.
        FillBinAttr(reader, *message.add_user_bin_attrs(), attr, "userBinAttr");
    }
    return IfRead(reader, std::move(message));
}

std::optional<pelonet::SetRoomDataInternalRequest> BuildSetRoomDataInternalRequest(
    OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
    const OrbisNpMatching2SetRoomDataInternalRequest& request) {
    GuestReader reader("SetRoomDataInternal");
    pelonet::SetRoomDataInternalRequest message;
    message.set_req_id(req_id);
    message.set_room_id(request.roomId);
    message.set_flag_filter(request.flagFilter);
    message.set_flag_attr(request.flagAttr);
    // The mask is logged as a pointer value, cast to `const void*` so that it is printed as an
    // address and game memory is not read for the log.
    LOG_INFO(Lib_NpMatching2, "ctx={} reqId={} room={} flags={:#x}/{:#x} binAttrs={} passwdMask={}", ctx_id, req_id,
             request.roomId, request.flagFilter, request.flagAttr, request.roomBinAttrInternalNum,
             static_cast<const void*>(request.passwordSlotMask));
    AppendBinAttrs(reader, *message.mutable_bin_attrs(), request.roomBinAttrInternal, request.roomBinAttrInternalNum,
                   "  internalBin");
    // No pointer means the request carries no mask. A mask of 0 is still sent, with
    // `has_passwd_mask` set to show it was given.
    if (const auto mask = reader.One(request.passwordSlotMask, "passwordSlotMask")) {
        message.set_has_passwd_mask(true);
        message.set_passwd_slot_mask(*mask);
    }
    return IfRead(reader, std::move(message));
}

std::optional<pelonet::SetRoomDataExternalRequest> BuildSetRoomDataExternalRequest(
    OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
    const OrbisNpMatching2SetRoomDataExternalRequest& request) {
    GuestReader reader("SetRoomDataExternal");
    pelonet::SetRoomDataExternalRequest message;
    message.set_req_id(req_id);
    message.set_room_id(request.roomId);
    LOG_INFO(Lib_NpMatching2, "ctx={} reqId={} room={} searchInt={} searchBin={} extBin={}", ctx_id, req_id,
             request.roomId, request.roomSearchableIntAttrExternalNum, request.roomSearchableBinAttrExternalNum,
             request.roomBinAttrExternalNum);
    // The three lists are copied to their matching fields without the id routing that create
    // requests use, so here the game's choice of list stands.
    AppendIntAttrs(reader, *message.mutable_search_int_attrs(), request.roomSearchableIntAttrExternal,
                   request.roomSearchableIntAttrExternalNum, "  externalSearchInt");
    AppendBinAttrs(reader, *message.mutable_search_bin_attrs(), request.roomSearchableBinAttrExternal,
                   request.roomSearchableBinAttrExternalNum, "  externalSearchBin");
    AppendBinAttrs(reader, *message.mutable_ext_bin_attrs(), request.roomBinAttrExternal,
                   request.roomBinAttrExternalNum, "  externalBin");
    return IfRead(reader, std::move(message));
}

// Every value comes straight from the record, so the message is always produced.
pelonet::KickoutRoomMemberRequest BuildKickoutRoomMemberRequest(
    OrbisNpMatching2RequestId req_id, const OrbisNpMatching2KickoutRoomMemberRequest& request) {
    pelonet::KickoutRoomMemberRequest message;
    message.set_req_id(req_id);
    message.set_room_id(request.roomId);
    message.set_target_member_id(request.memberId);
    message.set_block_kick_flag(request.blockKickFlag);
    return message;
}

pelonet::GetWorldInfoListRequest BuildGetWorldInfoListRequest(const OrbisNpMatching2GetWorldInfoListRequest& request) {
    pelonet::GetWorldInfoListRequest message;
    message.set_server_id(request.serverId);
    return message;
}

std::optional<pelonet::GetRoomDataExternalListRequest> BuildGetRoomDataExternalListRequest(
    const OrbisNpMatching2GetRoomDataExternalListRequest& request) {
    GuestReader reader("GetRoomDataExternalList");
    pelonet::GetRoomDataExternalListRequest message;
    LOG_INFO(Lib_NpMatching2, "getRoomDataExternalList roomN={} attrN={}", request.roomIdNum, request.attrIdNum);
    const auto rooms = reader.List(request.roomId, request.roomIdNum, "roomId");
    // Each id is logged one by one from the library's copy, so the log shows exactly what goes
    // into the message.
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        LOG_INFO(Lib_NpMatching2, "  getRoomDataExternalList roomId[{}]={}", i, rooms[i]);
        message.add_room_ids(rooms[i]);
    }
    const auto attrs = reader.List(request.attrId, request.attrIdNum, "attrId");
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        LOG_INFO(Lib_NpMatching2, "  getRoomDataExternalList attrId[{}]={:#x}", i, attrs[i]);
        message.add_attr_ids(attrs[i]);
    }
    return IfRead(reader, std::move(message));
}

std::optional<pelonet::GetUserInfoListRequest> BuildGetUserInfoListRequest(
    const OrbisNpMatching2GetUserInfoListRequest& request) {
    GuestReader reader("GetUserInfoList");
    pelonet::GetUserInfoListRequest message;
    LOG_DEBUG(Lib_NpMatching2, "getUserInfoList npN={} attrN={}", request.npIdNum, request.attrIdNum);
    // An NpId starts with its online id: its text is read as any online id, never past the record.
    for (const auto& np_id : reader.List(request.npId, request.npIdNum, "npId")) {
        message.add_npids(OnlineIdText(np_id.handle));
    }
    AppendAttrIds(reader, *message.mutable_attr_ids(), request.attrId, request.attrIdNum, "attrId");
    message.set_option(request.option);
    return IfRead(reader, std::move(message));
}

// The room id is the only field passed on, and no guest pointer is followed.
pelonet::GetRoomMemberDataExternalListRequest BuildGetRoomMemberDataExternalListRequest(
    const OrbisNpMatching2GetRoomMemberDataExternalListRequest& request) {
    pelonet::GetRoomMemberDataExternalListRequest message;
    message.set_room_id(request.roomId);
    LOG_DEBUG(Lib_NpMatching2, "getRoomMemberDataExternalList room={}", request.roomId);
    return message;
}

std::optional<pelonet::SendRoomMessageRequest> BuildSendRoomMessageRequest(
    const OrbisNpMatching2SendRoomMessageRequest& request) {
    static constexpr OrbisNpMatching2CastType kUnicast = 2;
    static constexpr OrbisNpMatching2CastType kMulticast = 3;
    GuestReader reader("SendRoomMessage");
    pelonet::SendRoomMessageRequest message;
    message.set_room_id(request.roomId);
    message.set_cast_type(request.castType);
    message.set_option(request.option);
    // `dst` is read only through the member that fits the cast type. For values other than 2 and 3
    // it is not looked at: the message goes out with its cast type and no destination ids.
    if (request.castType == kMulticast) {
        const auto& target = request.dst.multicastTarget;
        // The target list and the message body share one budget, so a long list of members leaves
        // less room for the body.
        for (const auto id : reader.List(target.memberId, target.memberIdNum, "multicastTarget")) {
            message.add_dst_member_ids(id);
        }
    } else if (request.castType == kUnicast) {
        message.add_dst_member_ids(request.dst.unicastTarget);
    }
    // An empty message is allowed: the field is left unset and the request is still built.
    if (request.msg != nullptr && request.msgLen != 0) {
        message.set_msg(reader.Bytes(request.msg, request.msgLen, "msg"));
    }
    // The destination count comes from the message and the byte count from the game's record.
    // After a refused multicast list the line shows 0 destinations.
    LOG_DEBUG(Lib_NpMatching2, "sendRoomMessage room={} cast={} dstN={} bytes={}", request.roomId, request.castType,
              message.dst_member_ids_size(), request.msgLen);
    return IfRead(reader, std::move(message));
}

std::optional<pelonet::SetRoomMemberDataInternalRequest> BuildSetRoomMemberDataInternalRequest(
    OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id,
    const OrbisNpMatching2SetRoomMemberDataInternalRequest& request) {
    GuestReader reader("SetRoomMemberDataInternal");
    pelonet::SetRoomMemberDataInternalRequest message;
    message.set_req_id(req_id);
    message.set_room_id(request.roomId);
    message.set_member_id(request.memberId);
    message.set_team_id(request.teamId);
    message.set_flag_filter(request.flagFilter);
    message.set_flag_attr(request.flagAttr);
    LOG_INFO(Lib_NpMatching2, "ctx={} reqId={} room={} member={} team={} flags={:#x}/{:#x} binAttrs={}", ctx_id,
             req_id, request.roomId, request.memberId, request.teamId, request.flagFilter, request.flagAttr,
             request.roomMemberBinAttrInternalNum);
    // Attribute data is copied here, after the plain fields are set; a bad attribute makes the
    // whole update fail, so a partial set of attributes is not returned.
    AppendBinAttrs(reader, *message.mutable_bin_attrs(), request.roomMemberBinAttrInternal,
                   request.roomMemberBinAttrInternalNum, "  memberInternalBin");
    return IfRead(reader, std::move(message));
}

} // namespace Libraries::Np::NpMatching2
