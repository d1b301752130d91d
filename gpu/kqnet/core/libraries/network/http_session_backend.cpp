#include "core/libraries/network/http_session_backend.h"

#include "emh/emh.h"

namespace Libraries::Http {

bool kqemh_enabled() {
    return KqEmh::Enabled();
}

// The session back end keeps no token or ruleset in this build, so it adds no headers yet.
void kqemh_add_game_headers(HeaderList* headers) {
    (void)headers;
}

} // namespace Libraries::Http
