// Reply routing by command number, the online-id lookup, cancellation of parked score and
// title-storage requests, the NP communication ids and the server's refusal notices.
#include <cstring>
#include <optional>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "kqnet_glue_notify.h"
#include "kqnet_settings.h"
#include "pelonet/pelonet.pb.h"
#include "shim/common/log.h"
#include "shim/common/printable_text.h"

namespace Libraries::Np {

using PeloNet::CommandType;
using PeloNet::ErrorType;
using Notify = ImGui::PeloNetNotify;

namespace {

// Routes server replies by command number and completes the online-id lookups that wait for them.
// OnAsyncReply tries the range table first and gives anything left over to the score handler. A
// lookup is parked under its user and packet id while the request is sent; it then ends through
// OnLookupReply or through SweepLookups, whichever takes it out of the map first, and its callback
// runs after the lock is released. The reply decoding helpers, the cancellation of parked score
// and title-storage requests, the communication id lookup and the server's refusal notices
// complete the set.
struct RouteRange {
    u16 first;
    u16 last;
    void (*route)(NpHandler&, int, CommandType, u64, ErrorType, const std::vector<u8>&);
};

// Both ends of a range are inclusive and the ranges do not overlap, so their order does not affect
// the result. The lambdas capture nothing, which lets them convert to the plain function pointer
// in the table.
constexpr RouteRange kRoutes[] = {
    {100, 200,
     [](NpHandler&, int, CommandType c, u64 id, ErrorType e, const std::vector<u8>& b) {
         NpMatching2::OnMatchingReply(c, id, e, b);
     }},
    {201, 300,
     [](NpHandler& h, int u, CommandType c, u64 id, ErrorType e, const std::vector<u8>& b) {
         h.OnTusReply(u, c, id, e, b);
     }},
    {301, 400,
     [](NpHandler& h, int u, CommandType c, u64 id, ErrorType e, const std::vector<u8>& b) {
         h.OnTrophyReply(u, c, id, e, b);
     }},
    {41, 41,
     [](NpHandler& h, int u, CommandType c, u64 id, ErrorType e, const std::vector<u8>& b) {
         h.OnLookupReply(u, c, id, e, b);
     }},
};

} // namespace

// The first matching entry wins, and an error the table does not list becomes the bad-response
// code below, so callers get a code for every server error.
s32 MapServerError(std::span<const ServerErrorCode> table, ErrorType error) {
    for (const ServerErrorCode& entry : table) {
        if (entry.error == error) {
            return entry.code;
        }
    }
    return static_cast<s32>(0x80550708); // a bad response
}

// Reads a 4-byte length followed by that many bytes. A 10-byte body may declare up to 6: with 6
// the blob is returned, with 7 the result is ShortBlob. Bytes after the declared length are
// ignored, and the message is left untouched on failure.
BlobStatus ReadReplyBlob(const std::vector<u8>& body, std::string& message) {
    if (body.size() < 4) {
        return BlobStatus::Truncated;
    }
    u32 length = 0;
    std::memcpy(&length, body.data(), 4);
    // The subtraction cannot wrap because bodies under 4 bytes have already returned.
    if (body.size() - 4 < length) {
        return BlobStatus::ShortBlob;
    }
    message.assign(reinterpret_cast<const char*>(body.data()) + 4, length);
    return BlobStatus::Ok;
}

void NpHandler::OnAsyncReply(int user_id, CommandType command, u64 packet_id, ErrorType error,
                             const std::vector<u8>& body) {
    const u16 number = static_cast<u16>(command);
    // Number 250 falls in 201 to 300 and goes to OnTusReply, and 41 goes to OnLookupReply. Number
    // 35 matches no range and reaches OnScoreReply, so a new command family needs its own entry
    // here.
    for (const RouteRange& range : kRoutes) {
        if (number >= range.first && number <= range.last) {
            range.route(*this, user_id, command, packet_id, error, body);
            return;
        }
    }
    OnScoreReply(user_id, command, packet_id, error, body);
}

// Refusals call on_result before this method returns; other outcomes arrive later from
// OnLookupReply or SweepLookups. Callers must therefore not hold a lock that their callback also
// takes.
void NpHandler::ResolveOnlineId(int user_id, const std::string& online_id, LookupResult on_result,
                                std::chrono::microseconds limit) {
    const std::shared_ptr<PeloNet::PeloNetClient> client = GetClient(user_id);
    const auto refuse = [&](s32 code) {
        if (on_result) {
            on_result(code, 0, std::string{});
        }
    };
    if (!client) {
        LOG_WARNING(NpHandler, "No peloNet session for user_id={}", user_id);
        refuse(kNpErrorSignedOut);
        return;
    }
    if (!client->IsAuthenticated()) {
        LOG_WARNING(NpHandler, "user_id={} not authenticated", user_id);
        refuse(kNpLookupNotSignedIn);
        return;
    }
    // An empty name is answered locally as an unknown account, with no request sent.
    if (online_id.empty()) {
        refuse(kNpLookupNoSuchAccount);
        return;
    }
    // A server that never answers leaves nothing parked past its waiter's limit.
    SweepLookups();
    // Uses the replaceable clock when one is set, as SweepLookups does, so deadlines and sweeps
    // are measured on the same time line.
    const Clock::time_point now = m_clock.now ? m_clock.now() : Clock::now();
    const Clock::time_point deadline =
        limit >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                : now + std::chrono::duration_cast<Clock::duration>(limit);
    u64 packet_id = 0;
    {
        // Held across the send: the reply cannot be routed before the entry is parked.
        std::scoped_lock lock{m_mutex_pending_lookup};
        packet_id = client->LookupOnlineId(online_id);
        // Without a callback the request still goes out, but nothing is parked and OnLookupReply
        // drops the answer.
        if (on_result) {
            m_pending_lookup.try_emplace({user_id, packet_id},
                                         PendingLookupRequest{user_id, std::move(on_result), deadline});
        }
    }
    LOG_INFO(NpHandler, "user_id={} onlineId='{}' pkt_id={}", user_id, online_id, packet_id);
}

// Collects expired entries under the lock and calls them after it is released, so a callback can
// start another lookup without blocking on m_mutex_pending_lookup. Taking the entry out of the map
// also means a late reply finds nothing and cannot call it again.
void NpHandler::SweepLookups() {
    const Clock::time_point now = m_clock.now ? m_clock.now() : Clock::now();
    std::vector<LookupResult> expired;
    {
        std::scoped_lock lock{m_mutex_pending_lookup};
        for (auto it = m_pending_lookup.begin(); it != m_pending_lookup.end();) {
            // A deadline equal to the current time already counts as expired.
            if (it->second.deadline <= now) {
                expired.push_back(std::move(it->second.on_result));
                it = m_pending_lookup.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!expired.empty()) {
        LOG_WARNING(NpHandler, "{} lookup(s) unanswered by their limit; ended with {:#x}", expired.size(),
                    static_cast<u32>(kNpLookupTimedOut));
    }
    for (LookupResult& on_result : expired) {
        if (on_result) {
            on_result(kNpLookupTimedOut, 0, std::string{});
        }
    }
}

// Counts entries past their deadline too, until a sweep removes them.
std::size_t NpHandler::PendingLookupCount() {
    std::scoped_lock lock{m_mutex_pending_lookup};
    return m_pending_lookup.size();
}

void NpHandler::OnLookupReply(int user_id, CommandType, u64 packet_id, ErrorType error, const std::vector<u8>& body) {
    LookupResult on_result;
    {
        std::scoped_lock lock{m_mutex_pending_lookup};
        // The user id is part of the key, so equal packet numbers from two users' sessions stay
        // apart. A miss is normal for a lookup that was already swept or had no callback.
        const auto it = m_pending_lookup.find({user_id, packet_id});
        if (it == m_pending_lookup.end()) {
            return;
        }
        on_result = std::move(it->second.on_result);
        m_pending_lookup.erase(it);
    }
    if (!on_result) {
        return;
    }
    // Decoding and the callback run without the lock, as the entry is already out of the map.
    const LookupAnswer answer = DecodeLookupReply(user_id, packet_id, error, body);
    on_result(answer.result, answer.account_id, answer.npid);
}

// Turns a reply into a result code, account id and npid. Failure paths set just the code; success
// is code 0 with both values from the parsed message.
LookupAnswer DecodeLookupReply(int user_id, u64 packet_id, ErrorType error, const std::vector<u8>& body) {
    if (error != ErrorType::NoError) {
        if (error == ErrorType::InvalidInput) {
            return {kNpLookupInvalidInput};
        }
        if (error == ErrorType::NotFound) {
            LOG_INFO(NpHandler, "LookupOnlineId: user_id={} pkt_id={} -> not found", user_id, packet_id);
            return {kNpLookupNoSuchAccount};
        }
        LOG_WARNING(NpHandler, "LookupOnlineId failed: error={}", static_cast<int>(error));
        return {kNpLookupFailed};
    }
    std::string message;
    switch (ReadReplyBlob(body, message)) {
    case BlobStatus::Truncated:
        LOG_WARNING(NpHandler, "LookupOnlineId: truncated reply");
        return {kNpLookupFailed};
    case BlobStatus::ShortBlob:
        LOG_WARNING(NpHandler, "LookupOnlineId: reply shorter than declared blob");
        return {kNpLookupFailed};
    case BlobStatus::Ok:
        break;
    }
    pelonet::LookupOnlineIdReply reply;
    if (!reply.ParseFromString(message)) {
        LOG_WARNING(NpHandler, "LookupOnlineId: could not parse reply");
        return {kNpLookupFailed};
    }
    LOG_INFO(NpHandler, "LookupOnlineId: user_id={} pkt_id={} -> accountId={} npid='{}'", user_id, packet_id,
             reply.account_id(), Common::PrintableText(reply.npid()));
    return {0, reply.account_id(), reply.npid()};
}

namespace {

template <typename Map, typename Ctx>
bool CancelIn(std::mutex& mutex, Map& map, const std::shared_ptr<Ctx>& req, int error) {
    std::scoped_lock lock{mutex};
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Matches by pointer identity, so the caller must pass the same request object that was
        // parked.
        if (it->second.req == req) {
            map.erase(it);
            if (req) {
                // The request's mutex is taken while the map's mutex is held. Code that needs both
                // must keep this order, or two threads could wait on each other.
                std::scoped_lock req_lock{req->mutex};
                // A result that is already set is kept, so the first outcome stands. The method
                // still returns true because the entry was found and removed.
                if (!req->result) {
                    req->result = error;
                    req->cv.notify_all();
                }
            }
            return true;
        }
    }
    return false;
}

} // namespace

bool NpHandler::CancelPendingRequest(const std::shared_ptr<NpScore::ScoreRequestCtx>& req, int error) {
    return CancelIn(m_mutex_pending_score, m_pending_score, req, error);
}

bool NpHandler::CancelPendingRequest(const std::shared_ptr<NpTus::TusRequestCtx>& req, int error) {
    return CancelIn(m_mutex_pending_tus, m_pending_tus, req, error);
}

// Returns exactly 12 bytes whatever the source holds: shorter ids are padded with NUL and longer
// ones cut. The score senders build payloads on that length and check the id with ValidComId
// before sending.
std::string NpHandler::GetNpCommId(int service_label) {
    const Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    const std::vector<std::string>& ids = info.npCommIds;
    std::string result;
    if (!ids.empty()) {
        const bool in_range = service_label >= 0 && static_cast<size_t>(service_label) < ids.size();
        if (!in_range) {
            LOG_WARNING(NpHandler, "service_label={} >= npbind entry count {} — falling back to index 0",
                        service_label, ids.size());
        }
        // With two ids, label 1 picks the second one, while label 2 or -1 falls back to the first.
        result = ids[in_range ? static_cast<size_t>(service_label) : 0];
    }
    result.resize(12, '\0');
    return result;
}

void NpHandler::OnClientRejected(int user_id, const PeloNet::NotifyClientRejected& notice) {
    // The switch covers the whole session, not just this user. It is set before the pending
    // reconnect is dropped.
    KqNetSettingsImpl::GetInstance().SetPeloNetSessionDisabled(true);
    {
        std::scoped_lock lock{m_mutex_clients};
        m_reconnect.erase(user_id);
    }
    const std::string text =
        notice.message.empty()
            ? std::string("The peloNet server doesn't accept this Pelorin build. Online features are off for this "
                          "session.")
            : notice.message + " Online features are off for this session.";
    LOG_ERROR(NpHandler, "user_id={} signed out by the server (reason {}, version '{}'): {}", user_id, notice.reason,
              Common::PrintableText(notice.version), Common::PrintableText(notice.message));
    Notify::Push(Notify::Kind::Warning, text);
}

void NpHandler::OnServiceUnavailable(int user_id, const PeloNet::NotifyServiceUnavailable& notice) {
    // Service 1 is the one whose refusal is shown to the player; refusals of other services are
    // just logged.
    if (notice.service != 1) {
        LOG_INFO(NpHandler, "user_id={} server refused service {} (reason {})", user_id, notice.service,
                 notice.reason);
        return;
    }
    std::string text;
    switch (notice.reason) {
    case 3:
        text = "Online matchmaking is turned off on this peloNet server.";
        break;
    case 2:
        text = "Your peloNet account isn't allowed to use online matchmaking.";
        break;
    case 1:
        // A limit of zero means there are no figures to show, so the text leaves out the player
        // counts.
        text = notice.limit != 0
                   ? fmt::format("Online matchmaking is full right now ({}/{} players). Try again in a few minutes.",
                                 notice.inUse, notice.limit)
                   : std::string("Online matchmaking is full right now. Try again in a few minutes.");
        break;
    default:
        text = "The peloNet server refused online matchmaking.";
        break;
    }
    LOG_WARNING(NpHandler, "user_id={} matchmaking unavailable: {}", user_id, text);
    // The text is moved here, so the log line that uses it has to come first.
    Notify::Push(Notify::Kind::Warning, std::move(text));
}

} // namespace Libraries::Np
