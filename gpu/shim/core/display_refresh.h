// The primary display's refresh rate as the GPU library paces against it.
#pragma once

#include "common/types.h"

/// Computed once per process: the refresh rate of the primary display's current mode, rounded to
/// the nearest integer and raised to at least 60, or 60 when unknown. Prints "GPU: vblank follows
/// the display refresh rate, %u Hz\n" on standard output with the value before raising. Any
/// thread may call it; SDL's video subsystem is brought up for the query when nobody has yet.
u32 KqDisplayRefreshHz();
