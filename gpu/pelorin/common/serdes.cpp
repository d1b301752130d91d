/*
 * Moves an archive's read offset under bounds checks; the first misfit sets a sticky flag that
 * refuses later moves and is logged once.
 */
#include "common/serdes.h"

#include "shim/common/log.h"

namespace Serialization {

bool Archive::Advance(u64 n, u32* previous) {
    if (!Fits(n)) {
        Fail();
        return false;
    }
    if (previous != nullptr) {
        *previous = offset;
    }
    offset += static_cast<u32>(n);
    return true;
}

void Archive::Fail() {
    if (!failed) {
        failed = true;
        LOG_CRITICAL(Render, "Invalid or corrupted deserialization container/shader cache");
    }
}

} // namespace Serialization
