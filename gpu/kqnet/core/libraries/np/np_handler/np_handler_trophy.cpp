// Trophy unlocks mirrored to the game server and the server's record fetched back, keyed by the
// game's NP communication id.
#include "core/libraries/np/np_handler/np_handler.h"
#include "pelonet/pelonet.pb.h"
#include "shim/common/log.h"

namespace Libraries::Np {

using PeloNet::CommandType;
using PeloNet::ErrorType;

// Shared gate for ReportTrophyUnlock and SyncTrophies: returns a client only when it is present,
// authenticated, supports trophies and the service label maps to a valid communication id. A null
// return means nothing may be sent. com_id is written only once the client checks pass, and after
// a refusal it may hold an invalid id, so callers use it only with a non-null client. log_refusal
// receives a reason string, or nullptr when the id itself is the problem; a missing session or
// null client skips it and logs at debug level.
std::shared_ptr<PeloNet::PeloNetClient> NpHandler::TrophyClient(int user_id, int service_label, std::string& com_id,
                                                                const std::function<void(const char*)>& log_refusal) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    {
        std::scoped_lock lock{m_mutex_clients};
        const auto it = m_clients.find(user_id);
        if (it == m_clients.end()) {
            LOG_DEBUG(NpHandler, "no peloNet session for user_id={}; skipping", user_id);
            return nullptr;
        }
        // Copying the shared_ptr keeps the client alive after the lock is released, even if its
        // map entry is removed, so the checks below need not hold m_mutex_clients.
        client = it->second;
    }
    if (!client) {
        LOG_DEBUG(NpHandler, "null client for user_id={}; skipping", user_id);
        return nullptr;
    }
    if (!client->IsAuthenticated()) {
        log_refusal("not authenticated");
        return nullptr;
    }
    if (!client->IsTrophiesEnabled()) {
        log_refusal("server has not advertised trophy support");
        return nullptr;
    }
    com_id = GetNpCommId(service_label);
    if (!IsValidNpCommId(com_id)) {
        log_refusal(nullptr);
        return nullptr;
    }
    return client;
}

void NpHandler::ReportTrophyUnlock(int user_id, int service_label, int trophy_id, u64 timestamp) {
    std::string com_id;
    const auto client = TrophyClient(user_id, service_label, com_id, [&](const char* reason) {
        if (reason != nullptr) {
            LOG_WARNING(NpHandler, "{}; trophy {} not mirrored", reason, trophy_id);
        } else {
            LOG_WARNING(NpHandler, "no valid NP Communication ID for service_label={}; skipping trophy {}",
                        service_label, trophy_id);
        }
    });
    if (!client) {
        return;
    }
    // No callback is parked for an unlock: the packet id is only logged, and OnTrophyReply does no
    // more than log a rejection.
    const u64 packet_id = client->UnlockTrophy(com_id, trophy_id, timestamp);
    LOG_INFO(NpHandler, "user_id={} trophy={} com_id='{}' pkt_id={}", user_id, trophy_id, com_id, packet_id);
}

// on_merged runs later, from OnTrophyReply, and only if the reply decodes. When TrophyClient
// refuses, it is dropped without being called.
void NpHandler::SyncTrophies(int user_id, int service_label, const TrophyList& local_trophies,
                             std::function<void(const TrophyList&)> on_merged) {
    std::string com_id;
    const auto client = TrophyClient(user_id, service_label, com_id, [&](const char* reason) {
        if (reason != nullptr) {
            LOG_WARNING(NpHandler, "{}; skipping sync", reason);
        } else {
            LOG_WARNING(NpHandler, "no valid NP Communication ID for service_label={}; skipping", service_label);
        }
    });
    if (!client) {
        return;
    }
    u64 packet_id = 0;
    {
        // Held across the send: the reply cannot be routed before the callback is parked.
        std::scoped_lock lock{m_mutex_pending_trophy};
        packet_id = client->SyncTrophies(com_id, local_trophies);
        if (on_merged) {
            // The key pairs user and packet, so packet 7 of user 1 and packet 7 of user 2 wait as
            // separate entries. An empty callback is not parked, so any reply to that sync is
            // ignored.
            m_pending_trophy.try_emplace({user_id, packet_id}, std::move(on_merged));
        }
    }
    LOG_INFO(NpHandler, "user_id={} uploading {} com_id='{}' pkt_id={}", user_id, local_trophies.size(), com_id,
             packet_id);
}

void NpHandler::OnTrophyReply(int user_id, CommandType command, u64 packet_id, ErrorType error,
                              const std::vector<u8>& body) {
    if (command == CommandType::UnlockTrophy) {
        if (error != ErrorType::NoError) {
            LOG_WARNING(NpHandler, "UnlockTrophy rejected by server: error={}", static_cast<int>(error));
        }
        return;
    }
    if (command != CommandType::SyncTrophies) {
        return;
    }
    // Moved out of the map so that decoding and the callback run without m_mutex_pending_trophy; a
    // callback may then start another sync, which takes that mutex.
    std::function<void(const TrophyList&)> on_merged;
    {
        std::scoped_lock lock{m_mutex_pending_trophy};
        const auto it = m_pending_trophy.find({user_id, packet_id});
        if (it == m_pending_trophy.end()) {
            // With no parked callback the reply is dropped before decoding, so even a server error
            // in it goes unlogged here.
            return;
        }
        on_merged = std::move(it->second);
        // Erased before decoding, so a failed reply also uses up its entry.
        m_pending_trophy.erase(it);
    }
    const std::optional<TrophyList> merged = DecodeSyncTrophiesReply(error, body);
    if (!merged) {
        return;
    }
    LOG_INFO(NpHandler, "server holds {} trophies for user_id={}", merged->size(), user_id);
    on_merged(*merged);
}

// Returns nullopt for a server error, a malformed blob or a parse failure. A valid reply without
// trophies gives an empty list instead, so the callback still runs.
std::optional<NpHandler::TrophyList> DecodeSyncTrophiesReply(ErrorType error, const std::vector<u8>& body) {
    if (error != ErrorType::NoError) {
        LOG_WARNING(NpHandler, "SyncTrophies failed: error={}", static_cast<int>(error));
        return std::nullopt;
    }
    std::string message;
    switch (ReadReplyBlob(body, message)) {
    case BlobStatus::Truncated:
        LOG_WARNING(NpHandler, "SyncTrophies: truncated reply");
        return std::nullopt;
    case BlobStatus::ShortBlob:
        LOG_WARNING(NpHandler, "SyncTrophies: reply shorter than declared blob");
        return std::nullopt;
    case BlobStatus::Ok:
        break;
    }
    pelonet::SyncTrophiesReply reply;
    if (!reply.ParseFromString(message)) {
        LOG_WARNING(NpHandler, "could not parse reply");
        return std::nullopt;
    }
    NpHandler::TrophyList merged;
    merged.reserve(static_cast<size_t>(reply.trophies_size()));
    for (const pelonet::TrophyEntry& entry : reply.trophies()) {
        merged.emplace_back(entry.trophyid(), entry.timestamp());
    }
    return merged;
}

// Counts parked sync callbacks across all users, not unlocks; the value can be out of date once
// the lock is released.
size_t NpHandler::PendingTrophyCount() {
    std::scoped_lock lock{m_mutex_pending_trophy};
    return m_pending_trophy.size();
}

} // namespace Libraries::Np
