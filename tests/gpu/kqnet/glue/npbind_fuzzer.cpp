// The NP binding file parser over arbitrary bytes: it must stay inside the input and every id it
// gives must be a body's text without a NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "npbind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto ids = Core::Emulator::ParseNpCommIds(std::span{data, size});
    std::size_t text = 0;
    for (const auto& id : ids) {
        if (id.find('\0') != std::string::npos) {
            std::abort();
        }
        text += id.size() + 4;
    }
    if (size < 132 ? !ids.empty() : text > size - 128) {
        std::abort();
    }
    return 0;
}
