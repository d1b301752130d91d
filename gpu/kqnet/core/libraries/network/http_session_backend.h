// What the guest HTTP send step asks of the online session back end: whether it is the active
// back end (the online layer's one choice, KqEmh::Enabled), and the headers it adds to every
// request the game sends (KqEmh::AddGameHeaders).
#pragma once

#include "core/libraries/network/http_state.h"

namespace Libraries::Http {

/// True when the session service back end is the active online back end. Called under
/// `HttpState::m_mutex` at every send; takes no lock of its own.
bool kqemh_enabled();

/// Appends the back end's own pairs to `headers` (null: nothing) for a request to
/// `scheme`://`host`:`port`, whose origin decides whether the session token goes along. Called
/// under `HttpState::m_mutex`, after the User-Agent pair has been ensured; takes only the back
/// end's account mutex, a leaf.
void kqemh_add_game_headers(HeaderList* headers, const std::string& scheme, const std::string& host,
                            std::uint16_t port);

} // namespace Libraries::Http
