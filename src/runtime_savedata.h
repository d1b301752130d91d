// Save data: what start-up uses of it.
#pragma once

// The save-data title (param.sfo INSTALL_DIR_SAVEDATA, else TITLE_ID).
void runtime_savedata_configure(const char* title);
