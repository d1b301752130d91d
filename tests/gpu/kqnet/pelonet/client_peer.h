// Test access to a client's socket, send queue and notification decoder.
#pragma once

#include <sys/socket.h>
#include <vector>

#include "pelonet/pelonet_client.h"

namespace PeloNet {

class PeloNetClientTestPeer {
public:
    /// The frames queued and not yet taken by the writer.
    static std::vector<std::vector<u8>> Queued(PeloNetClient& client) {
        std::scoped_lock lock{client.m_mutex_send_queue};
        return client.m_send_queue;
    }
    /// Runs the notification decoder as the reader thread would, on the calling thread.
    static void Notify(PeloNetClient& client, u16 type, const std::vector<u8>& payload) {
        client.HandleNotification(type, payload);
    }
    /// The server's feature flag and address as a login would have left them.
    static void SetServerFacts(PeloNetClient& client, bool matching2_enabled, u32 addr_server) {
        client.m_matching2_enabled = matching2_enabled;
        client.m_addr_server = addr_server;
    }
    /// Breaks the client's sending side only: its next send fails while its reads go on.
    static void BreakSending(PeloNetClient& client) {
        std::scoped_lock lock{client.m_mutex_sock};
        ::shutdown(client.m_sock, SHUT_WR);
    }
};

} // namespace PeloNet
