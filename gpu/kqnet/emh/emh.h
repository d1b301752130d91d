// The session back end as the online layer's entry points see it: whether it is chosen, and its
// registration, start and image hooks.
#pragma once

#include <cstdint>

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
/// Builds the back end's configuration and loads the signed-in account. Main thread, once, just
/// before the game's entry point.
void Initialize();
/// Keeps the mapped game image for the back end's game hooks when it is the supported build,
/// else forgets any image kept before. True when kept.
bool SetImage(const void* image, std::uint64_t size);

} // namespace KqEmh
