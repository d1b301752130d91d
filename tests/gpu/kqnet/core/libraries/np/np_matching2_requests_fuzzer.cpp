// The request builders on records the game controls entirely: every field, every count and every
// pointer. Pointers are raw addresses (mostly unmapped), or, when their top 16 bits are all ones,
// offsets into the input itself, so lists and attributes also point at data that is there, cut
// short, or overlapping the record. A builder must read through the checked copy, bound what it
// reads, and yield a message that serialises, or nothing; the address sanitizer reports any read it
// makes by hand.
//
// Input: byte 0 picks the builder (value % 18), the next bytes are its record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/libraries/np/np_matching2/np_matching2_requests.h"

namespace {

using namespace Libraries::Np::NpMatching2;

// The record from the input, 8-byte words tagged 0xFFFF.... turned into addresses inside `data`.
template <typename Record>
Record Take(const std::uint8_t* data, std::size_t size) {
    std::uint8_t raw[sizeof(Record)] = {};
    if (size != 0) {
        std::memcpy(raw, data, size < sizeof(raw) ? size : sizeof(raw));
    }
    for (std::size_t at = 0; at + 8 <= sizeof(raw); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, raw + at, 8);
        if (word >> 48 == 0xFFFF && size != 0) {
            word = reinterpret_cast<std::uintptr_t>(data) + (word & 0xFFFF) % size;
            std::memcpy(raw + at, &word, 8);
        }
    }
    Record record;
    std::memcpy(&record, raw, sizeof(record));
    return record;
}

template <typename Message>
void Check(const std::optional<Message>& message) {
    if (message) {
        std::string bytes;
        if (!message->SerializeToString(&bytes)) {
            __builtin_trap();
        }
    }
}

template <typename Message>
void Check(const Message& message) {
    Check(std::optional<Message>(message));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The records point into a copy that outlives the call, the input without its selector byte.
    const std::vector<std::uint8_t> input(data + 1, data + size);
    const std::uint8_t* in = input.data();
    const std::size_t n = input.size();
    switch (data[0] % 18) {
    case 0:
        Check(BuildCreateRoomRequest(1, 1, Take<OrbisNpMatching2CreateJoinRoomRequest>(in, n)));
        break;
    case 1:
        Check(BuildCreateRoomRequestA(1, 1, Take<OrbisNpMatching2CreateJoinRoomRequestA>(in, n)));
        break;
    case 2:
        Check(BuildJoinRoomRequest(1, Take<OrbisNpMatching2JoinRoomRequest>(in, n)));
        break;
    case 3:
        Check(BuildJoinRoomRequestA(1, Take<OrbisNpMatching2JoinRoomRequestA>(in, n)));
        break;
    case 4:
        Check(BuildLeaveRoomRequest(1, Take<OrbisNpMatching2LeaveRoomRequest>(in, n)));
        break;
    case 5:
        Check(BuildSearchRoomRequest(Take<OrbisNpMatching2SearchRoomRequest>(in, n)));
        break;
    case 6:
        Check(BuildSetUserInfoRequest(Take<OrbisNpMatching2SetUserInfoRequest>(in, n)));
        break;
    case 7:
        Check(BuildSetRoomDataInternalRequest(1, 1, Take<OrbisNpMatching2SetRoomDataInternalRequest>(in, n)));
        break;
    case 8:
        Check(BuildSetRoomDataExternalRequest(1, 1, Take<OrbisNpMatching2SetRoomDataExternalRequest>(in, n)));
        break;
    case 9:
        Check(BuildKickoutRoomMemberRequest(1, Take<OrbisNpMatching2KickoutRoomMemberRequest>(in, n)));
        break;
    case 10:
        Check(BuildGetWorldInfoListRequest(Take<OrbisNpMatching2GetWorldInfoListRequest>(in, n)));
        break;
    case 11:
        Check(BuildGetRoomDataExternalListRequest(Take<OrbisNpMatching2GetRoomDataExternalListRequest>(in, n)));
        break;
    case 12:
        Check(BuildGetUserInfoListRequest(Take<OrbisNpMatching2GetUserInfoListRequest>(in, n)));
        break;
    case 13:
        Check(BuildGetRoomMemberDataExternalListRequest(
            Take<OrbisNpMatching2GetRoomMemberDataExternalListRequest>(in, n)));
        break;
    case 14:
        Check(BuildSendRoomMessageRequest(Take<OrbisNpMatching2SendRoomMessageRequest>(in, n)));
        break;
    case 15:
        Check(BuildSetRoomMemberDataInternalRequest(1, 1,
                                                    Take<OrbisNpMatching2SetRoomMemberDataInternalRequest>(in, n)));
        break;
    default: {
        const std::size_t cut = n < 200 ? n : 200;
        const std::string text = BinAttrDataText({in, cut}, n);
        if (text.size() > kLoggedBinAttrBytes * 3 + 3) {
            __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
