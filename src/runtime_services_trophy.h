// The trophy library (sceNpTrophy), a library of its own beside the services: contexts and handles
// are identifiers of the services' counter; unlocks go to the per-user state (runtime_trophy.h)
// and the unlock log, whose appends one mutex of the library's own orders, and show a card in the
// overlay.
#pragma once

#include <cstdint>

// The handler of the trophy export named by the import `name`, else 0.
uint64_t runtime_trophies_resolve(const char* name);

// Tests only, with no trophy export running: forgets the trophy state and that the test cards were
// shown.
void runtime_trophies_reset_for_test();
