// Per-user trophy state: which of the 128 trophies each local user has earned and when, loaded on
// first use from the user's state file "trophies/<user>.txt" (and, for user 1, the unlock log
// "trophies.log") under the user folder, and written back whole at each new trophy: to
// "<user>.txt.new", forced to the disk, renamed over the state file, and the folder forced to the
// disk, so that a crash at any moment leaves either the old file or the new one whole.
//
// Four user slots (a fifth user takes over slot 0 and reloads it from its own files) and sixteen
// context-to-user pairs. User ids below 2 all mean user 1; an unknown context means user 1.
//
// With KQ_TQ_TROPHY_STATE beginning with '0' the earned state is not reported: flags are clear,
// times 0, and a repeated unlock is accepted again.
//
// All functions are safe on any thread: one mutex guards the users and contexts, and is held while
// a state file is read or written.
#pragma once

#include <cstdint>
#include <string>

// Records (or updates) the user of a context; context 0 means none and is ignored.
void runtime_trophy_context(int32_t context, int32_t user);

// Earns trophy `id` for the context's user at `now` (seconds since 1970; below 2 counts as 1) and
// writes the user's state file. 0 when newly earned (also when the file could not be written:
// that is reported on standard error and the trophy stays earned in memory) or when the state is
// not reported; 1 when already earned; -1 for an id outside 0 to 127.
int runtime_trophy_earn(int32_t context, int32_t id, int64_t now);

// Fills four 32-bit words, bit i set for earned trophy i, and gives the number earned.
uint32_t runtime_trophy_flags(int32_t context, uint32_t flags[4]);

// The time trophy `id` was earned (seconds since 1970), or 0.
int64_t runtime_trophy_time(int32_t context, int32_t id);

// The unlock log, "<user folder>/trophies.log".
std::string runtime_trophy_log_path();

// Tests only, with no call running: forgets every user and context.
void runtime_trophy_reset_for_test();
