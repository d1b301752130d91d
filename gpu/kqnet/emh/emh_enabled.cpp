/*
 * Reads both environment variables once, inside a function-local static whose initialisation C++
 * makes thread-safe, treating an unset variable as empty text.
 */
#include "emh/emh.h"

#include <cstdlib>
#include <string_view>

namespace KqEmh {

bool Enabled() {
    static const bool enabled = [] {
        const char* online = std::getenv("KQ_ONLINE");
        const char* backend = std::getenv("KQ_NET_BACKEND");
        return std::string_view{online ? online : ""} == "1" && std::string_view{backend ? backend : ""} == "emh";
    }();
    return enabled;
}

} // namespace KqEmh
