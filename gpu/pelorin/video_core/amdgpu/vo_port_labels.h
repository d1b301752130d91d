// What the command processor needs of the video-out port: where its display-buffer labels are
// and how to wait for one of them to change.
#pragma once

#include <functional>

#include "common/types.h"

namespace AmdGpu {

class VoPortLabels {
public:
    static constexpr u32 NumLabels = 16;

    virtual ~VoPortLabels() = default;

    /// Guest address of the first of the port's 16 u64 buffer labels.
    virtual VAddr LabelsAddress() const = 0;

    /// Blocks the caller until `done()` holds. `done` is tested under the port's label lock at
    /// the start, whenever the driver changes a label, and after every Wake().
    virtual void WaitVoLabel(const std::function<bool()>& done) = 0;

    /// Makes a waiter in WaitVoLabel test its predicate again (any thread).
    virtual void Wake() = 0;
};

} // namespace AmdGpu
