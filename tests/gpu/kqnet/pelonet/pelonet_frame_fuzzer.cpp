// An arbitrary byte stream from a server, read frame by frame as the client's reader does. Each
// frame's blobs stay inside their payload; whatever parses as a reply or notification message
// serialises again to bytes that parse to the same message; every accepted frame rebuilds to the
// same header and payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_framing.h"

using namespace PeloNet;

namespace {

// A blob that does not parse passes. The first serialisation is compared with the second and not
// with the blob, because valid input may use another wire form, such as unpacked repeated fields
// or unknown fields ahead of known ones.
template <typename Message>
void CheckRoundTrip(const std::string& blob) {
    Message message;
    if (!message.ParseFromString(blob)) {
        return;
    }
    const std::string again = message.SerializeAsString();
    Message reparsed;
    if (!reparsed.ParseFromString(again) || reparsed.SerializeAsString() != again) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    // Copies n bytes or fails without moving pos. Since pos advances by amounts that fit, it stays
    // at or below size and size - pos cannot wrap.
    const auto read_exact = [&](u8* dst, std::size_t n) {
        if (size - pos < n) {
            return false;
        }
        std::copy_n(data + pos, n, dst);
        pos += n;
        return true;
    };
    Frame frame;
    while (ReadFrame(read_exact, frame) == FrameReadResult::Ok) {
        if (frame.payload.size() + PELO_HEADER_SIZE != frame.header.total_size ||
            frame.header.total_size > PELO_MAX_PACKET_SIZE) {
            __builtin_trap();
        }
        for (const s32 at : {0, 1}) {
            const std::string blob = ExtractBlob(frame.payload, at);
            // A blob at offset `at` follows a four-byte length, so in a 7-byte payload the blob at
            // 1 has at most 2 bytes. An empty blob is exempt, as ExtractBlob also returns one for
            // a payload too short to hold the length.
            if (blob.size() + at + 4 > frame.payload.size() && !blob.empty()) {
                __builtin_trap();
            }
            CheckRoundTrip<pelonet::LoginReply>(blob);
            CheckRoundTrip<pelonet::GetTokenReply>(blob);
            CheckRoundTrip<pelonet::ServerFeaturesReply>(blob);
            CheckRoundTrip<pelonet::LookupOnlineIdReply>(blob);
            CheckRoundTrip<pelonet::SyncTrophiesReply>(blob);
            CheckRoundTrip<pelonet::NotifyRoomEvent>(blob);
            CheckRoundTrip<pelonet::NotifyRoomMessage>(blob);
            CheckRoundTrip<pelonet::CreateRoomReply>(blob);
            CheckRoundTrip<pelonet::SearchRoomReply>(blob);
            CheckRoundTrip<pelonet::GetScoreResponse>(blob);
            CheckRoundTrip<pelonet::TusVariableResponse>(blob);
            CheckRoundTrip<pelonet::TusDataStatusResponse>(blob);
            CheckRoundTrip<pelonet::TssGetDataResponse>(blob);
        }
        const std::vector<u8> rebuilt =
            BuildPacket(static_cast<CommandType>(frame.header.command), frame.header.packet_id, frame.payload);
        const FrameHeader h = DecodeHeader(rebuilt.data());
        // The packet type is left out of the comparison: BuildPacket writes a request, while the
        // input may carry another type byte. The payload bytes are compared last, once the total
        // sizes are known to agree.
        if (h.command != frame.header.command || h.total_size != frame.header.total_size ||
            h.packet_id != frame.header.packet_id ||
            !std::equal(frame.payload.begin(), frame.payload.end(), rebuilt.begin() + PELO_HEADER_SIZE)) {
            __builtin_trap();
        }
    }
    return 0;
}
