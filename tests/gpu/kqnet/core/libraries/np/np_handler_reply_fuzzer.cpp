// The session handler's readers of server replies and notices on any bytes: routing of any
// command, the lookup and trophy bodies (lengths past the end, huge repeated fields) and the
// refusal notices with any numbers and texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/libraries/np/np_handler/np_handler.h"
#include "kqnet_glue_notify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Libraries::Np;
    static NpHandler& handler = *new NpHandler();
    // Every notice is also printed as a "Co-op: " line.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 3) {
        return 0;
    }
    const auto command = static_cast<PeloNet::CommandType>(data[0] | (data[1] << 8));
    const auto error = static_cast<PeloNet::ErrorType>(data[2]);
    const std::vector<std::uint8_t> body(data + 3, data + size);
    handler.OnAsyncReply(1, command, size, error, body);
    (void)DecodeLookupReply(1, 1, error, body);
    (void)DecodeSyncTrophiesReply(error, body);
    const std::string text(body.begin(), body.end());
    PeloNet::NotifyServiceUnavailable unavailable;
    if (body.size() >= 16) {
        std::memcpy(&unavailable, body.data(), 16);
    }
    handler.OnServiceUnavailable(1, unavailable);
    handler.OnClientRejected(1, {data[2], text, text});
    ImGui::PeloNetNotify::ClearHistory();
    return 0;
}
