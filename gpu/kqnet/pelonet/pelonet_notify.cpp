/*
 * Turns the payload of a server notification into a plain record and passes it to the matching
 * client callback. HandleNotification has two routes: a web-API push event is read item by item
 * through PushReader, while the other known kinds are unwrapped with ExtractBlob, parsed as
 * protobuf and copied field by field. Callbacks run synchronously on the thread that called
 * HandleNotification, with a record that is local to that call. A protobuf message that fails to
 * parse is logged and dropped without a callback.
 */
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_client.h"
#include "pelonet/pelonet_framing.h"
#include "shim/common/log.h"

namespace PeloNet {

namespace {

// Bounds the key/value pairs kept from one push event. The count comes off the wire, so this caps
// the loop and the vector whatever number is announced.
constexpr std::size_t kMaxPushPairs = 256;

/// Little-endian items of a push-event payload. Once an item does not fit, the cursor is spent:
/// every later read gives empty or 0.
class PushReader {
public:
    // Keeps a view and copies nothing, so the payload must outlive the reader.
    explicit PushReader(std::span<const u8> bytes) : bytes_(bytes) {}

    // Gives 0 once the cursor is spent, so the length checks of later reads fail without a test of
    // their own. The subtraction cannot wrap: each read checks the bytes left before it moves
    // pos_.
    std::size_t Remaining() const {
        return spent_ ? 0 : bytes_.size() - pos_;
    }
    // Tells a stopped cursor from one that ended exactly on the last byte; Remaining gives 0 for
    // both.
    bool Spent() const {
        return spent_;
    }
    /// Stops the cursor when fewer than 4 bytes remain, unlike the optional label read.
    bool U32(u32& out) {
        // A failed read leaves `out` as it was, which is how unread numbers stay 0 in the record.
        if (Remaining() < 4) {
            spent_ = true;
            return false;
        }
        out = GetLE32(bytes_.data() + pos_);
        pos_ += 4;
        return true;
    }
    // Needs all 8 bytes: with 5 left it takes nothing, spends the cursor and leaves `out` alone.
    bool U64(u64& out) {
        if (Remaining() < 8) {
            spent_ = true;
            return false;
        }
        out = GetLE64(bytes_.data() + pos_);
        pos_ += 8;
        return true;
    }
    // Reads a 32-bit length, then that many raw bytes, which may include zero bytes. For the bytes
    // 03 00 00 00 'a' 'b' 'c' the cursor moves 4 + 3 = 7. A length of 0 succeeds with an empty
    // string.
    bool String(std::string& out) {
        u32 length = 0;
        if (!U32(length)) {
            return false;
        }
        // Compares with what is left instead of adding to pos_, so a huge length cannot overflow
        // the test. The length word is already consumed at this point; spending the cursor keeps
        // the following bytes from being read as another item.
        if (length > Remaining()) {
            spent_ = true;
            return false;
        }
        out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), length);
        pos_ += length;
        return true;
    }

private:
    std::span<const u8> bytes_;
    std::size_t pos_ = 0;
    bool spent_ = false;
};

// The protobuf class and the record share a name and differ only by namespace. The protobuf bytes
// field is a string of char, hence the element-wise copy into a vector of u8.
MatchingBinAttr ToRecord(const pelonet::MatchingBinAttr& attr) {
    MatchingBinAttr out;
    out.attr_id = attr.attr_id();
    out.update_date = attr.update_date();
    out.update_member_id = attr.update_member_id();
    out.data.assign(attr.data().begin(), attr.data().end());
    return out;
}

// A template so that the protobuf container type need not be named. Order is kept, and an empty
// field gives an empty vector.
template <typename Repeated>
std::vector<MatchingBinAttr> ToRecords(const Repeated& attrs) {
    std::vector<MatchingBinAttr> out;
    out.reserve(attrs.size());
    for (const auto& attr : attrs) {
        out.push_back(ToRecord(attr));
    }
    return out;
}

const char* OnlineText(bool online) {
    return online ? "online" : "offline";
}

} // namespace

NotifyWebApiPushEvent ReadWebApiPushEvent(std::span<const u8> payload) {
    NotifyWebApiPushEvent out;
    PushReader reader(payload);
    // The items carry no tags, so the order of these reads is the wire format and must not change.
    // The results are ignored on purpose: after a failure the later reads do nothing and their
    // fields keep the defaults.
    reader.String(out.npServiceName);
    // With fewer than 4 bytes left the label stays 0 and the cursor is not yet spent; the dataType
    // read that follows then finds no length word and stops it.
    if (reader.Remaining() >= 4) {
        reader.U32(out.npServiceLabel);
    }
    reader.String(out.dataType);
    reader.String(out.data);
    reader.String(out.fromNpid);
    reader.String(out.toNpid);
    u32 count = 0;
    reader.U32(count);
    // `count` is still 0 when it could not be read. An announced 300 gives 256 pairs here, while
    // `count` keeps the 300 for the test after the loop.
    const std::size_t pairs = std::min<std::size_t>(count, kMaxPushPairs);
    for (std::size_t i = 0; i < pairs && !reader.Spent(); ++i) {
        std::string key;
        std::string value;
        // A pair is stored when both halves were read. A key whose value is cut off is dropped,
        // and the spent cursor ends the loop.
        if (reader.String(key) && reader.String(value)) {
            out.extdData.emplace_back(std::move(key), std::move(value));
        }
    }
    // The account ids follow the last pair. With more than 256 announced pairs the cursor still
    // stands in front of pair 257, so the next bytes would be pair data and both ids stay 0.
    // Asking for 16 bytes at once means that either both ids are read or neither.
    if (count <= kMaxPushPairs && reader.Remaining() >= 16) {
        reader.U64(out.fromAccountId);
        reader.U64(out.toAccountId);
    }
    return out;
}

// `type` is the command field of the frame header. The cast does not check it, so a number without
// an enumerator simply reaches the default case of the switch.
void PeloNetClient::HandleNotification(u16 type, const std::vector<u8>& payload) {
    const auto kind = static_cast<NotificationType>(type);
    // Handled before ExtractBlob because this payload has no outer length. Its first word is the
    // length of npServiceName, which ExtractBlob would take for the size of the whole message.
    if (kind == NotificationType::WebApiPushEvent) {
        const NotifyWebApiPushEvent record = ReadWebApiPushEvent(payload);
        LOG_INFO(PeloNet, "WebApiPushEvent svc='{}' type='{}' from='{}'({}) to='{}'({}) bytes={} extd={}",
                 record.npServiceName, record.dataType, record.fromNpid, record.fromAccountId, record.toNpid,
                 record.toAccountId, record.data.size(), record.extdData.size());
        if (onWebApiPushEvent) {
            onWebApiPushEvent(record);
        }
        return;
    }
    const std::string blob = ExtractBlob(payload, 0);
    // A blob that announces 0 bytes ends here just like a truncated one, before its kind is looked
    // at.
    if (blob.empty()) {
        LOG_WARNING(PeloNet, "Empty notification payload type={}", type);
        return;
    }
    switch (kind) {
    case NotificationType::FriendQuery: {
        pelonet::NotifyFriendQuery message;
        if (!message.ParseFromString(blob)) {
            LOG_WARNING(PeloNet, "FriendQuery parse error");
            return;
        }
        NotifyFriendQuery record;
        record.fromNpid = message.from_npid();
        LOG_DEBUG(PeloNet, "FriendQuery from '{}'", record.fromNpid);
        // Callbacks are optional; with none set, the notification has no effect beyond the log
        // line. The other cases follow the same pattern.
        if (onFriendQuery) {
            onFriendQuery(record);
        }
        return;
    }
    case NotificationType::FriendNew: {
        pelonet::NotifyFriendNew message;
        if (!message.ParseFromString(blob)) {
            LOG_WARNING(PeloNet, "FriendNew parse error");
            return;
        }
        NotifyFriendNew record;
        record.npid = message.npid();
        record.online = message.online();
        LOG_DEBUG(PeloNet, "FriendNew '{}' ({})", record.npid, OnlineText(record.online));
        if (onFriendNew) {
            onFriendNew(record);
        }
        return;
    }
    case NotificationType::FriendLost: {
        pelonet::NotifyFriendLost message;
        if (!message.ParseFromString(blob)) {
            LOG_WARNING(PeloNet, "FriendLost parse error");
            return;
        }
        NotifyFriendLost record;
        record.npid = message.npid();
        LOG_DEBUG(PeloNet, "FriendLost '{}'", record.npid);
        if (onFriendLost) {
            onFriendLost(record);
        }
        return;
    }
    case NotificationType::FriendStatus: {
        pelonet::NotifyFriendStatus message;
        if (!message.ParseFromString(blob)) {
            LOG_WARNING(PeloNet, "FriendStatus parse error");
            return;
        }
        NotifyFriendStatus record;
        record.npid = message.npid();
        record.online = message.online();
        record.timestamp = message.timestamp();
        LOG_DEBUG(PeloNet, "FriendStatus '{}' is {}", record.npid, OnlineText(record.online));
        if (onFriendStatus) {
            onFriendStatus(record);
        }
        return;
    }
    case NotificationType::RoomEvent: {
        pelonet::NotifyRoomEvent message;
        if (!message.ParseFromString(blob)) {
            LOG_WARNING(PeloNet, "RoomEvent parse error");
            return;
        }
        NotifyRoomEvent record;
        record.ctx_id = message.ctx_id();
        record.room_id = message.room_id();
        record.event = message.event();
        record.event_cause = message.event_cause();
        record.error_code = message.error_code();
        record.flags = message.flags();
        record.has_passwd_mask = message.has_passwd_mask();
        record.passwd_slot_mask = message.passwd_slot_mask();
        // An event without a member leaves all the member_ fields at zero or empty, so a reader of
        // the record sees member_id 0 and an empty member_npid.
        if (message.has_member()) {
            const auto& member = message.member();
            record.member_npid = member.npid();
            record.member_account_id = member.account_id();
            record.member_platform = member.platform();
            record.member_id = member.member_id();
            record.member_team_id = member.team_id();
            record.member_is_owner = member.is_owner();
            record.member_join_date = member.join_date();
            record.member_nat_type = member.nat_type();
            record.member_flag_attr = member.flag_attr();
            record.member_group_id = member.group_id();
            record.member_addr = member.addr();
            record.member_port = member.port();
            record.member_bin_attrs = ToRecords(member.bin_attrs_internal());
        }
        // These attributes belong to the event itself and are copied with or without a member;
        // those of the member went to member_bin_attrs.
        record.bin_attrs = ToRecords(message.bin_attrs());
        LOG_DEBUG(PeloNet, "RoomEvent room_id={} event={:#x} cause={}", record.room_id, record.event,
                  record.event_cause);
        if (onRoomEvent) {
            onRoomEvent(record);
        }
        return;
    }
    case NotificationType::RoomMessage: {
        pelonet::NotifyRoomMessage message;
        if (!message.ParseFromString(blob)) {
            LOG_WARNING(PeloNet, "RoomMessage parse error");
            return;
        }
        NotifyRoomMessage record;
        record.ctx_id = message.ctx_id();
        record.room_id = message.room_id();
        record.src_member_id = message.src_member_id();
        record.event = message.event();
        record.cast_type = message.cast_type();
        // An empty list of destination ids is passed on as an empty vector, with no special
        // meaning given to it here.
        record.dst_member_ids.assign(message.dst_member_ids().begin(), message.dst_member_ids().end());
        record.src_npid = message.src_npid();
        record.src_account_id = message.src_account_id();
        record.src_platform = message.src_platform();
        record.msg.assign(message.msg().begin(), message.msg().end());
        LOG_DEBUG(PeloNet, "RoomMessage room_id={} src={} event={:#x} bytes={}", record.room_id,
                  record.src_member_id, record.event, record.msg.size());
        if (onRoomMessage) {
            onRoomMessage(record);
        }
        return;
    }
    case NotificationType::ServiceUnavailable: {
        pelonet::NotifyServiceUnavailable message;
        if (!message.ParseFromString(blob)) {
            LOG_WARNING(PeloNet, "ServiceUnavailable parse error");
            return;
        }
        NotifyServiceUnavailable record;
        record.service = message.service();
        record.reason = message.reason();
        record.inUse = message.in_use();
        record.limit = message.limit();
        LOG_INFO(PeloNet, "ServiceUnavailable service={} reason={} in_use={} limit={}", record.service,
                 record.reason, record.inUse, record.limit);
        if (onServiceUnavailable) {
            onServiceUnavailable(record);
        }
        return;
    }
    case NotificationType::ClientRejected: {
        pelonet::NotifyClientRejected message;
        if (!message.ParseFromString(blob)) {
            LOG_WARNING(PeloNet, "ClientRejected parse error");
            return;
        }
        NotifyClientRejected record;
        record.reason = message.reason();
        record.message = message.message();
        record.version = message.version();
        // The connection stays up unless the server ends it.
        LOG_ERROR(PeloNet, "Server rejected this client (reason={}, version='{}'): {}", record.reason,
                  record.version, record.message);
        if (onClientRejected) {
            onClientRejected(record);
        }
        return;
    }
    // Reached by a number outside NotificationType whose blob was not empty. It is logged at debug
    // level and otherwise ignored.
    default:
        LOG_DEBUG(PeloNet, "Unknown notification type {}", type);
        return;
    }
}

} // namespace PeloNet
