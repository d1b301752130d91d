// Tests only: a seam over the host calls that make the player's data durable, so that a test can
// make any one of them fail the way a full or failing disk would, as database engines are tested.
//
// Counted calls are every host write, flush (fsync), rename and folder flush of: save files
// (their copies, at open, write, fsync and close), whole-file replacements (parameters, icons,
// the save-data memory, trophy state, photos, key bindings) and appends (the trophy log). Nothing
// else is counted; when disarmed a call costs one relaxed atomic load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Starts counting from 0 and makes the `nth` counted call (1-based; 0: none) fail with `error`
// without reaching the host. Replaces an earlier arming; not for use while another thread writes.
void runtime_file_fault_arm(uint64_t nth, int error);

// Stops counting and returns the calls counted since the arm, in order: "write <path>",
// "flush <path>", "rename <to>" or "folder <path>" (the path of the file or folder named).
std::vector<std::string> runtime_file_fault_disarm();
