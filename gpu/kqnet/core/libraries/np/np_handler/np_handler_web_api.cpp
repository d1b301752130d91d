// The push-event relay: a WebApiPushEvent notification of a user's session becomes a web-API push
// event in the library's queue, and a session invitation among them is recorded and announced.
// Runs on the reader thread of the user's client; takes the handler's locks one at a time.
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_web_api/np_web_api_internal.h"
#include "kqnet_glue_notify.h"
#include "shim/common/log.h"

namespace Libraries::Np {

namespace {

OrbisNpOnlineId OnlineIdOf(const std::string& npid) {
    OrbisNpOnlineId id{};
    std::memcpy(id.data, npid.data(), std::min(npid.size(), sizeof(id.data)));
    return id;
}

/// The last value of `key` among the pairs; a key may come more than once.
std::string LastValue(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
    std::string value;
    for (const auto& [k, v] : pairs) {
        if (k == key) {
            value = v;
        }
    }
    return value;
}

/// The whole text as a decimal number, else 0.
template <typename Number>
Number Decimal(const std::string& text) {
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() ? value : 0;
}

s64 UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void NpHandler::OnWebApiPushEvent(int user_id, const PeloNet::NotifyWebApiPushEvent& n) {
    LOG_INFO(NpHandler, "user_id={} WebApiPushEvent svc='{}' type='{}' bytes={}", user_id, n.npServiceName, n.dataType,
             n.data.size());
    NpWebApi::PushEventInput ev;
    ev.targetUserId = user_id;
    ev.npServiceName = n.npServiceName;
    ev.npServiceLabel = n.npServiceLabel;
    ev.dataType = n.dataType;
    ev.data = n.data;
    if (!n.fromNpid.empty()) {
        ev.hasFrom = true;
        ev.fromOnlineId = OnlineIdOf(n.fromNpid);
    }
    if (!n.toNpid.empty()) {
        ev.hasTo = true;
        ev.toOnlineId = OnlineIdOf(n.toNpid);
    }
    ev.extdData = n.extdData;
    // The user's own account and online id; a push sent with the login comes before the session
    // is registered, and the session signing in names them then.
    u64 own_account = 0;
    std::optional<OrbisNpId> own_np_id;
    {
        std::scoped_lock lock{m_mutex_clients};
        if (const auto it = m_clients.find(user_id); it != m_clients.end() && it->second) {
            own_account = it->second->GetUserId();
            if (const auto id = m_np_ids.find(user_id); id != m_np_ids.end()) {
                own_np_id = id->second;
            }
        } else if (const auto s = m_signing_in.find(user_id); s != m_signing_in.end() && s->second.second) {
            own_account = s->second.second->GetUserId();
            own_np_id = s->second.first;
        }
    }
    ev.toAccountId = n.toAccountId != 0 ? n.toAccountId : own_account;
    ev.fromAccountId = n.fromAccountId;
    if (ev.fromAccountId == 0) {
        for (const auto& [key, value] : n.extdData) {
            if (key == "fromAccountId") {
                ev.fromAccountId = Decimal<u64>(value);
                break;
            }
        }
    }
    if (ev.toAccountId != 0) {
        ev.hasTo = true;
        if (n.toNpid.empty() && own_np_id) {
            ev.toOnlineId = own_np_id->handle;
            ev.toOnlineId.term = 0;
        }
    }
    NpWebApi::EnqueuePushEvent(ev);

    if (n.dataType != "sessionInvitation") {
        return;
    }
    const std::string session_id = LastValue(n.extdData, "sessionId");
    const std::string invitation_id = LastValue(n.extdData, "invitationId");
    const s64 valid_until = Decimal<s64>(LastValue(n.extdData, "validUntil"));
    if (session_id.empty()) {
        return;
    }
    {
        std::scoped_lock lock{m_mutex_pending_invites};
        auto& list = m_pending_invites[user_id];
        // A repeated invitation replaces the earlier one; expired ones go, so the list cannot grow
        // with invitations that can no longer be taken.
        const s64 now = UnixSeconds();
        std::erase_if(list, [&](const PendingInvitation& p) {
            return p.invitation_id == invitation_id || (p.valid_until != 0 && p.valid_until < now);
        });
        list.push_back({session_id, invitation_id, n.fromNpid, n.toNpid, valid_until, ev.fromAccountId});
    }
    ImGui::InvitationPrompt::Push(user_id, invitation_id, session_id, n.fromNpid);
}

std::vector<NpHandler::PendingInvitation> NpHandler::PendingInvitations(int user_id) {
    std::scoped_lock lock{m_mutex_pending_invites};
    const auto it = m_pending_invites.find(user_id);
    return it != m_pending_invites.end() ? it->second : std::vector<PendingInvitation>{};
}

} // namespace Libraries::Np
