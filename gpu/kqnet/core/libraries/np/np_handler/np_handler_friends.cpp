// The per-user copy of the server's friend state, its notices and the friendship commands.
#include <algorithm>

#include "core/libraries/np/np_handler/np_handler.h"
#include "kqnet_glue_notify.h"
#include "shim/common/log.h"
#include "shim/common/printable_text.h"

namespace Libraries::Np {

using Notify = ImGui::PeloNetNotify;

namespace {

// Keeps one friend-state snapshot per user and changes it from two directions: notices sent by the
// server and friendship commands issued locally. A successful login seeds the snapshot; notices
// and commands then edit it through ModifyFriends, which holds m_mutex_friend_state around the
// edit. A command needs an authenticated client, hands its request to that client and updates the
// local lists at once, without waiting for an answer. GetFriendList copies the snapshot out, while
// the friend count and the lookup by index ask the client itself under m_mutex_clients, so the two
// sources can differ.
void EraseName(std::vector<std::string>& names, const std::string& name) {
    std::erase(names, name);
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Updates the row with this npid or appends one, so a repeated notice changes the online flag
// instead of adding a second row for the same friend.
void SetFriend(NpHandler::FriendListSnapshot& s, const std::string& npid, bool online) {
    const auto it = std::find_if(s.friends.begin(), s.friends.end(),
                                 [&](const NpHandler::FriendInfo& f) { return f.npid == npid; });
    if (it != s.friends.end()) {
        it->online = online;
    } else {
        s.friends.push_back({npid, online});
    }
}

void EraseFriend(NpHandler::FriendListSnapshot& s, const std::string& npid) {
    std::erase_if(s.friends, [&](const NpHandler::FriendInfo& f) { return f.npid == npid; });
}

const char* OnlineText(bool online) {
    return online ? "online" : "offline";
}

} // namespace

// Runs the change with the lock held, so a reader sees the lists before or after the whole edit,
// not halfway. Indexing the map creates an empty snapshot for a user without one, so a notice that
// arrives before the login result still has somewhere to go. The callback should not call back
// into methods that take this lock.
void NpHandler::ModifyFriends(int user_id, const std::function<void(FriendListSnapshot&)>& change) {
    std::scoped_lock lock{m_mutex_friend_state};
    change(m_friend_state[user_id]);
}

void NpHandler::OnLoginResult(int user_id, const PeloNet::LoginResult& result) {
    // A failed login leaves the snapshot from an earlier login as it was.
    if (result.error != PeloNet::ErrorType::NoError) {
        return;
    }
    // Built apart from the shared map and swapped in whole, so the lock is held just for the move
    // and names the server no longer reports disappear.
    FriendListSnapshot snapshot;
    for (const PeloNet::FriendEntry& entry : result.friends) {
        snapshot.friends.push_back({entry.npid, entry.online});
    }
    snapshot.requests_received = result.requestsReceived;
    snapshot.requests_sent = result.requestsSent;
    snapshot.blocked = result.blocked;
    {
        std::scoped_lock lock{m_mutex_friend_state};
        m_friend_state[user_id] = std::move(snapshot);
    }
    // The counts come from the login result because the snapshot has been moved from by now.
    LOG_INFO(NpHandler, "user_id={} friend state seeded: {} friends, {} received, {} sent, {} blocked", user_id,
             result.friends.size(), result.requestsReceived.size(), result.requestsSent.size(), result.blocked.size());
    if (!result.requestsReceived.empty()) {
        Notify::Push(Notify::Kind::FriendRequest,
                     std::to_string(result.requestsReceived.size()) + " pending friend request(s)");
    }
}

void NpHandler::OnFriendQuery(int user_id, const PeloNet::NotifyFriendQuery& notice) {
    LOG_INFO(NpHandler, "user_id={} FriendQuery from '{}'", user_id, Common::PrintableText(notice.fromNpid));
    Notify::Push(Notify::Kind::FriendRequest, "Friend request from " + notice.fromNpid);
    ModifyFriends(user_id, [&](FriendListSnapshot& s) {
        // A repeated query raises the notification again but is stored once.
        if (!Contains(s.requests_received, notice.fromNpid)) {
            s.requests_received.push_back(notice.fromNpid);
        }
    });
}

void NpHandler::OnFriendNew(int user_id, const PeloNet::NotifyFriendNew& notice) {
    LOG_INFO(NpHandler, "user_id={} FriendNew '{}' ({})", user_id, Common::PrintableText(notice.npid),
             OnlineText(notice.online));
    Notify::Push(Notify::Kind::FriendNew, notice.npid + " is now your friend");
    ModifyFriends(user_id, [&](FriendListSnapshot& s) {
        SetFriend(s, notice.npid, notice.online);
        // A new friendship settles the request whichever side sent it, so the name leaves both
        // lists in the same locked edit.
        EraseName(s.requests_received, notice.npid);
        EraseName(s.requests_sent, notice.npid);
    });
}

void NpHandler::OnFriendLost(int user_id, const PeloNet::NotifyFriendLost& notice) {
    LOG_INFO(NpHandler, "user_id={} FriendLost '{}'", user_id, Common::PrintableText(notice.npid));
    Notify::Push(Notify::Kind::FriendLost, notice.npid + " removed you as a friend");
    ModifyFriends(user_id, [&](FriendListSnapshot& s) { EraseFriend(s, notice.npid); });
}

void NpHandler::OnFriendStatus(int user_id, const PeloNet::NotifyFriendStatus& notice) {
    LOG_DEBUG(NpHandler, "user_id={} FriendStatus '{}' is {}", user_id, Common::PrintableText(notice.npid),
              OnlineText(notice.online));
    // Going offline raises no notification, yet the state below is updated in both cases.
    if (notice.online) {
        Notify::Push(Notify::Kind::Online, notice.npid + " is online");
    }
    ModifyFriends(user_id, [&](FriendListSnapshot& s) { SetFriend(s, notice.npid, notice.online); });
}

// Gives null both for a missing session and for one that has not logged in, so callers need a
// single check. The shared pointer keeps the client alive while the command uses it.
std::shared_ptr<PeloNet::PeloNetClient> NpHandler::AuthenticatedClient(int user_id) {
    std::shared_ptr<PeloNet::PeloNetClient> client = GetClient(user_id);
    return client && client->IsAuthenticated() ? client : nullptr;
}

s32 NpHandler::SendFriendRequest(int user_id, const std::string& npid) {
    const auto client = AuthenticatedClient(user_id);
    if (!client) {
        return kNpErrorSignedOut;
    }
    client->AddFriend(npid);
    LOG_INFO(NpHandler, "user_id={} AddFriend '{}'", user_id, Common::PrintableText(npid));
    ModifyFriends(user_id, [&](FriendListSnapshot& s) {
        // A name that already asked this user is not listed as sent, since the command then
        // answers that request. With "bob" in requests_received, requests_sent stays unchanged and
        // OnFriendNew later clears "bob" from the received list.
        if (!Contains(s.requests_received, npid) && !Contains(s.requests_sent, npid)) {
            s.requests_sent.push_back(npid);
        }
    });
    return 0;
}

s32 NpHandler::RemoveFriend(int user_id, const std::string& npid) {
    const auto client = AuthenticatedClient(user_id);
    if (!client) {
        return kNpErrorSignedOut;
    }
    client->RemoveFriend(npid);
    LOG_INFO(NpHandler, "user_id={} RemoveFriend '{}'", user_id, Common::PrintableText(npid));
    // Pending requests go as well as the friend row, so the command also clears a name that was
    // merely waiting in either list.
    ModifyFriends(user_id, [&](FriendListSnapshot& s) {
        EraseFriend(s, npid);
        EraseName(s.requests_received, npid);
        EraseName(s.requests_sent, npid);
    });
    return 0;
}

s32 NpHandler::BlockUser(int user_id, const std::string& npid) {
    const auto client = AuthenticatedClient(user_id);
    if (!client) {
        return kNpErrorSignedOut;
    }
    client->AddBlock(npid);
    LOG_INFO(NpHandler, "user_id={} AddBlock '{}'", user_id, Common::PrintableText(npid));
    // Blocking ends the other relations in one locked edit: a blocked name is listed once and is
    // no longer a friend or a pending request.
    ModifyFriends(user_id, [&](FriendListSnapshot& s) {
        if (!Contains(s.blocked, npid)) {
            s.blocked.push_back(npid);
        }
        EraseFriend(s, npid);
        EraseName(s.requests_received, npid);
        EraseName(s.requests_sent, npid);
    });
    return 0;
}

s32 NpHandler::UnblockUser(int user_id, const std::string& npid) {
    const auto client = AuthenticatedClient(user_id);
    if (!client) {
        return kNpErrorSignedOut;
    }
    client->RemoveBlock(npid);
    LOG_INFO(NpHandler, "user_id={} RemoveBlock '{}'", user_id, Common::PrintableText(npid));
    // Lifting a block does not bring back the friend row or requests that BlockUser erased.
    ModifyFriends(user_id, [&](FriendListSnapshot& s) { EraseName(s.blocked, npid); });
    return 0;
}

NpHandler::FriendListSnapshot NpHandler::GetFriendList(int user_id) {
    std::scoped_lock lock{m_mutex_friend_state};
    const auto it = m_friend_state.find(user_id);
    // Returns a copy made under the lock, or an empty snapshot for an unknown user; the find
    // avoids creating an entry just by asking.
    return it != m_friend_state.end() ? it->second : FriendListSnapshot{};
}

u32 NpHandler::GetNumFriends(int user_id) {
    std::scoped_lock lock{m_mutex_clients};
    const auto it = m_clients.find(user_id);
    // An unknown user or a null client counts as zero friends.
    return it != m_clients.end() && it->second ? it->second->GetNumFriends() : 0;
}

std::optional<std::string> NpHandler::GetFriendNpid(int user_id, u32 index) {
    std::scoped_lock lock{m_mutex_clients};
    const auto it = m_clients.find(user_id);
    return it != m_clients.end() && it->second ? it->second->GetFriendNpid(index) : std::nullopt;
}

} // namespace Libraries::Np
