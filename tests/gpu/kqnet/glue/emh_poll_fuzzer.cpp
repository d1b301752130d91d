// Poll and resolve replies of the session service, whatever their bytes: each line of the input is
// one reply (the first byte of a line says whether the poll failed and whether the account is
// refused), fed to the poller's rules one after another. The rules keep the wait within what the
// client asks, the back-off within its steps, and the cursor from going back without an event; a
// resolve reply read as a success names an address and a port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/libraries/network/outside_json.h"
#include "emh/emh_internal.h"
#include "kqnet_glue_notify.h"
#include "shim/common/printable_text.h"

namespace {

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

bool BackoffStep(int backoff) {
    return backoff == 0 || backoff == 1000 || backoff == 2000 || backoff == 4000 || backoff == 8000 ||
           backoff == 16000 || backoff == 30000;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    KqEmh::Detail::PollState state;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t end = input.find('\n', at);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        const std::string_view line = input.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            continue;
        }
        const auto flags = static_cast<std::uint8_t>(line[0]);
        nlohmann::json reply;
        std::string parse_error;
        const bool ok = Libraries::Http::ParseOutsideJson(line.substr(1), reply, parse_error) && (flags & 1) == 0;
        const KqEmh::Detail::PollState before = state;

        const nlohmann::json request = KqEmh::Detail::PollRequest(state, "Fuzz");
        Check(request.contains("WaitMs") == (state.wait > 0));
        const int timeout = KqEmh::Detail::PollTimeoutMs(state);
        Check(timeout == (state.wait > 0 ? state.wait + 5000 : 4000));
        (void)KqEmh::Detail::BodyText(request);

        const KqEmh::Detail::PollStep step = KqEmh::Detail::PollOutcome(state, ok, reply, (flags & 2) != 0);
        Check(state.wait >= 0 && state.wait <= 25000);
        Check(BackoffStep(state.backoff));
        Check(step.pause_ms >= 0 && step.pause_ms <= 60000);
        if (!ok) {
            Check(!step.handle && state.cursor == before.cursor && state.wait == before.wait);
        } else {
            Check(state.backoff == 0);
            if (!step.handle) {
                Check(state.cursor >= before.cursor);
                Check(step.pause_ms == (state.wait == 0 ? 250 : 0));
            } else {
                Check(state.cursor == step.ack_cursor && step.pause_ms == 0);
                // What the event line prints of it.
                (void)KqEmh::IntOf(reply, "EventId", 0);
                const std::string name = Common::PrintableText(KqEmh::StrOf(reply, "Name", ""));
                for (const char c : name) {
                    Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
                }
            }
        }
        if (step.jitter) {
            const int paused = KqEmh::Detail::Jitter(step.pause_ms);
            Check(paused >= step.pause_ms * 8 / 10 && paused < step.pause_ms * 12 / 10 + 1);
        }

        std::uint32_t addr = 0;
        std::uint16_t port = 0;
        std::string error;
        if (KqEmh::Detail::ResolveReply(reply, &addr, &port, error)) {
            Check(addr != 0 && port != 0);
        } else {
            Check(error == "not registered" || error == "no address");
        }
    }
    return 0;
}
