// User and system services: what the file system and save data use of them.
#pragma once

// Called by the file system's open with every guest path: opening a "/menu/logo_" file carries out
// an armed quit request.
void runtime_quit_on_open(const char* guest);

// Called by the save-data unmount after it released its lock: a quit that waited for the last
// save to be unmounted happens now.
void runtime_quit_on_save_done();
