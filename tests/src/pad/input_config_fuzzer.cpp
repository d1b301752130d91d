// The input-mapping file's parser: any text gives a record within its limits (at most four bindings
// per output, at most two extra parts, dead zones and settings in their ranges, the ignored lines
// kept in file order with a reason), and every binding's keyboard text fits its buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "runtime_input_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static InputConfig c;
    input_config_parse(&c, text.c_str());
    for (int o = 0; o < OUT_COUNT; ++o) {
        FuzzCheck(c.table.binding_count[o] <= kInputMaxBindings, "binding count");
        for (int i = 0; i < c.table.binding_count[o]; ++i) {
            const InputBinding& b = c.table.bindings[o][i];
            FuzzCheck(b.kind >= IN_KEY && b.kind <= IN_AXIS_HALF, "binding kind");
            FuzzCheck(b.extra_count <= 2, "extra parts");
            FuzzCheck((b.kind == IN_AXIS_HALF) == (b.half_sign != 0), "half sign");
            char label[24];
            std::memset(label, 0x55, sizeof(label));
            if (input_binding_keyboard_text(&b, label, sizeof(label))) {
                FuzzCheck(std::memchr(label, 0, sizeof(label)) != nullptr, "label terminated");
            }
        }
    }
    for (const AxisDeadzone& dz : c.deadzone) {
        FuzzCheck(dz.inner >= 1 && dz.inner <= dz.outer && dz.outer <= 127, "dead zone");
    }
    FuzzCheck(c.mouse.stick >= 0 && c.mouse.stick <= 2, "mouse stick");
    FuzzCheck(c.mouse.speed >= 0.01f && c.mouse.speed <= 20.0f, "mouse speed");
    FuzzCheck(c.stick_release_delay_ms >= 0 && c.stick_release_delay_ms <= 200, "release delay");
    FuzzCheck(c.stick_turn_rate >= 0 && c.stick_turn_rate <= 5000, "turn rate");
    FuzzCheck(c.toggle_scancode != 66 && c.reload_scancode != 66, "F9 stays free");
    const unsigned kept = c.warnings < kInputIgnoredKept ? c.warnings : kInputIgnoredKept;
    for (unsigned i = 0; i < kept; ++i) {
        FuzzCheck(c.ignored[i].line >= 1 && (i == 0 || c.ignored[i - 1].line <= c.ignored[i].line), "line order");
        FuzzCheck(c.ignored[i].reason >= IGNORE_NO_EQUALS && c.ignored[i].reason <= IGNORE_TOO_MANY_BINDINGS,
                  "ignore reason");
    }
    return 0;
}
