// Patch files against a fixed small image: any bytes are refused with one of the loader's errors
// or accepted, and every accepted write and rebased slot lies inside the patch span.
#include <cstdint>

#include "fuzz_check.h"
#include "probe_boot.h"

namespace {

// An image of 0x3000 bytes: code, read-only data and data, with a relative slot in each of the
// last two and two import slots in the data (the layout of the seed corpus).
BootImage MakeImage() {
    BootImage b;
    b.size = 0x3000;
    b.import_count = 2;
    b.segments = {{0x0, 0x1000, kSegmentExecute | kSegmentRead},
                  {0x1000, 0x1000, kSegmentRead},
                  {0x2000, 0x1000, kSegmentRead | kSegmentWrite}};
    b.relocs = {{0x1000, kRelocRelative, 0x10, 0},
                {0x2000, kRelocRelative, 0x1008, 0},
                {0x2010, kRelocFunction, 0, 0},
                {0x2018, kRelocData, 1, 8}};
    b.patch_span = 0x4000 + kPatchSpare;
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const BootImage image = MakeImage();
    PatchPlan plan;
    if (patch_parse(data, size, image, plan) != nullptr) {
        return 0;
    }
    FuzzCheck(plan.note.empty(), "note without an error");
    for (const PatchWrite& w : plan.writes) {
        FuzzCheck(w.length >= 1 && w.length <= kMaxPatchLength, "length");
        FuzzCheck(w.offset <= image.patch_span && w.length <= image.patch_span - w.offset, "write in the span");
        FuzzCheck(w.data >= data && w.data + w.length <= data + size, "data in the file");
        for (uint64_t target : w.rebase) {
            FuzzCheck(target >= w.offset && target + 8 <= w.offset + w.length, "rebased slot inside its write");
        }
    }
    return 0;
}
