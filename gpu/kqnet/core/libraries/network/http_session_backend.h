// What the guest HTTP send step asks of the online session back end: whether it is the active
// back end (the online layer's one choice, KqEmh::Enabled), and the headers it adds to every
// request the game sends, of which it has none yet in this build.
#pragma once

#include "core/libraries/network/http_state.h"

namespace Libraries::Http {

/// True when the session service back end is the active online back end. Called under
/// `HttpState::m_mutex` at every send; takes no lock of its own.
bool kqemh_enabled();

/// Appends the back end's own pairs to `headers` (null: nothing). Called under
/// `HttpState::m_mutex`, after the User-Agent pair has been ensured.
void kqemh_add_game_headers(HeaderList* headers);

} // namespace Libraries::Http
