#include "core/libraries/network/http_session_backend.h"

namespace Libraries::Http {

bool kqemh_enabled() {
    return false;
}

void kqemh_add_game_headers(HeaderList* headers) {
    (void)headers;
}

} // namespace Libraries::Http
