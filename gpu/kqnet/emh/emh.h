// The session back end as the online layer's entry points see it: whether it is chosen, its
// registration, start and image hooks, and the headers it adds to the game's HTTP requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Core::Loader {
class SymbolsResolver;
}

namespace KqEmh {

/// True only when KQ_ONLINE is exactly "1" and KQ_NET_BACKEND exactly "emh" (unset reads as "").
/// Read on the first call and fixed for the process, so every caller sees one answer. Any thread.
bool Enabled();

/// Appends the back end's network, matchmaking and NP exports to the symbol table. Main thread,
/// once, before imports are bound.
void Register(Core::Loader::SymbolsResolver* sym);
/// Prints the back end's start-up line: offline without a session service or without a signed-in
/// account, else the account, the service and the P2P port. Main thread, once, just before the
/// game's entry point.
void Initialize();
/// Keeps the mapped game image for the back end's game hooks when it is the supported build,
/// else forgets any image kept before. True when kept.
bool SetImage(const void* image, std::uint64_t size);

/// A game request's header list, as the guest HTTP library keeps it.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
/// Appends the client text to the request's first User-Agent; when the request goes to the
/// session service's own origin (scheme, host and port; over plain http only a loopback host gets
/// the token) also the token and the ruleset. Any thread; takes only the account mutex, a leaf.
void AddGameHeaders(HeaderList& headers, std::string_view scheme, std::string_view host, int port);

} // namespace KqEmh
