// Boot files of every version: any bytes are refused with one of the loader's errors or accepted,
// and what is accepted holds together: everything the loader will touch lies inside the image.
#include <cstdint>

#include "fuzz_check.h"
#include "probe_boot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BootImage b;
    if (boot_parse(data, size, b) != nullptr) {
        return 0;
    }
    FuzzCheck(b.version >= 1 && b.version <= 5 && b.linked == (b.version >= 3), "version");
    FuzzCheck(b.image_offset <= size && size - b.image_offset == b.size, "image size");
    FuzzCheck(b.entry < b.size, "entry");
    for (const Segment& s : b.segments) {
        FuzzCheck(s.address <= b.size && s.size <= b.size - s.address, "segment");
    }
    for (const Reloc& r : b.relocs) {
        FuzzCheck(in_segment(b, r.target, 8), "relocation slot");
        FuzzCheck(r.kind == kRelocRelative || r.value < b.import_count, "import index");
    }
    FuzzCheck(b.names.size() == b.import_count * kImportNameSize, "names");
    for (uint64_t i = 0; i < b.import_count; ++i) {
        FuzzCheck(b.binding_kinds[i] == 0 || in_segment(b, b.bindings[i], 1), "native binding");
    }
    if (b.linked) {
        FuzzCheck(in_segment(b, b.procparam, 64), "process parameters");
        FuzzCheck(b.main_tls.address + b.main_tls.filesz <= b.size, "main TLS");
        for (const LinkedModule& m : b.modules) {
            FuzzCheck(in_segment(b, m.init, 1), "module init");
        }
    }
    return 0;
}
