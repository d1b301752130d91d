/*
 * Forwards the send step's two back-end calls straight to KqEmh, keeping no state and dropping the
 * header call when the list pointer is null.
 */
#include "core/libraries/network/http_session_backend.h"

#include "emh/emh.h"

namespace Libraries::Http {

bool kqemh_enabled() {
    return KqEmh::Enabled();
}

void kqemh_add_game_headers(HeaderList* headers, const std::string& scheme, const std::string& host,
                            std::uint16_t port) {
    if (headers != nullptr) {
        KqEmh::AddGameHeaders(*headers, scheme, host, port);
    }
}

} // namespace Libraries::Http
