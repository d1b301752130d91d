// Key-binding texts come from the user's input-mapping file: any bytes go through the splitting,
// the key labels, the text decoder and the drawing of the keyboard icon.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shim/dellmast_prompt_icons.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace KqPromptIcons;
    static const bool font = SetFont(BuiltInFont());
    (void)font;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto words = SplitInputs(text);
    for (const auto& word : words) {
        (void)Codepoints(KeyLabel(word));
    }
    (void)Codepoints(text);
    const Pixels icon = Draw(words);
    (void)Encode(icon);
    return 0;
}
