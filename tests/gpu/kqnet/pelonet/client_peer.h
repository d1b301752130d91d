// Test access to a client's socket and send queue.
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
    /// Breaks the client's sending side only: its next send fails while its reads go on.
    static void BreakSending(PeloNetClient& client) {
        std::scoped_lock lock{client.m_mutex_sock};
        ::shutdown(client.m_sock, SHUT_WR);
    }
};

} // namespace PeloNet
