// Arbitrary sequences of guest network calls (ids, ops, event masks, flags and lengths as the guest
// may pass them) against sockets, epolls and external objects, none of which blocks: every result
// must be a known error or a sane value, and closing everything must leave no object behind.
#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "core/net/guest_epoll.h"
#include "core/net/guest_net.h"
#include "core/net/guest_socket.h"

using namespace Core::Net;
using Host::Error;

namespace {

// Turns fuzzer bytes into at most 64 guest network calls and traps when a checked result breaks
// the contract. Each pass takes one byte to choose the call and more for its ids and arguments;
// Input yields zeros once the bytes run out, so a step begun on the last byte still completes. New
// ids go into a list that pick draws from, which lets later calls meet objects made by earlier
// ones. After the loop the listed ids are closed, and the object table must then list no socket.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t Word() { return Byte() | (Byte() << 8) | (Byte() << 16) | (std::uint32_t{Byte()} << 24); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Success must carry a value of zero or more, and a failure must carry -1 with an error number
// from 1 to 204. So {0, Ok} passes while {-1, Ok} traps.
void Check(const NetResult& r) {
    const bool known = r.error == Error::Ok || (static_cast<int>(r.error) > 0 && static_cast<int>(r.error) <= 204);
    if (!known || (r.error != Error::Ok && r.value != -1) || (r.error == Error::Ok && r.value < 0)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::vector<std::int32_t> ids;
    // With three ids listed, byte 5 picks ids[2], while byte 0x83 gives 3 - 2 = 1. The second form
    // spans -2 to 125, so zero and negative ids are tried too, and it is the one used while the
    // list is empty.
    auto pick = [&]() -> std::int32_t {
        const std::uint8_t b = in.Byte();
        // Mostly live ids; sometimes any small number (closed, unknown or of another kind).
        return (b & 0x80) == 0 && !ids.empty() ? ids[b % ids.size()] : static_cast<std::int32_t>(b & 0x7F) - 2;
    };
    auto keep = [&](const NetResult& r) {
        Check(r);
        if (r.error == Error::Ok) {
            ids.push_back(static_cast<std::int32_t>(r.value));
        }
    };
    char buffer[2048] = {};
    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        switch (in.Byte() % 16) {
        case 0: {
            std::int32_t pair[2];
            const NetResult r = SocketCreatePair(AF_INET, SOCK_STREAM, 0, pair);
            Check(r);
            if (r.error == Error::Ok) {
                // The ids come back in the array and r.value is 0 here, so keep, which lists
                // r.value, would record the wrong number.
                for (std::int32_t id : pair) {
                    SocketSetNonBlocking(id, true);
                    ids.push_back(id);
                }
            }
            break;
        }
        case 1: {
            const NetResult r = SocketCreate(AF_INET, SOCK_DGRAM, 0);
            keep(r);
            if (r.error == Error::Ok) {
                // The port stays 0, so the host chooses a free one and many of these sockets can
                // be bound at once.
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                SocketBind(static_cast<std::int32_t>(r.value), reinterpret_cast<sockaddr*>(&a), sizeof(a));
                SocketSetNonBlocking(static_cast<std::int32_t>(r.value), true);
            }
            break;
        }
        case 2:
            keep(EpollCreate());
            break;
        case 3:
            keep(ReserveExternalId());
            break;
        case 4: {
            const std::int32_t id = pick();
            // CloseObject answers BadF for an external id, so that kind needs its own release. An
            // unknown id has no kind, compares unequal to External and goes to CloseObject, whose
            // BadF is an accepted result.
            Check(GetObjectKind(id) == NetObjectKind::External ? ReleaseExternalId(id) : CloseObject(id));
            std::erase(ids, id);
            break;
        }
        case 5: {
            const std::int32_t epoll = pick();
            const std::int32_t id = pick();
            Check(EpollControl(epoll, static_cast<EpollOp>(in.Byte() % 4), id, in.Byte() & 0x1F, in.Byte() & 3,
                               in.Word()));
            break;
        }
        case 6: {
            GuestEpollEvent out[8];
            // Gives 0 to 8, so the empty span is tried as well and the array is never overrun.
            const std::size_t room = in.Byte() % 9;
            const NetResult r = EpollWait(pick(), std::span<GuestEpollEvent>(out, room), 0);
            Check(r);
            if (r.error == Error::Ok && static_cast<std::size_t>(r.value) > room) {
                __builtin_trap();
            }
            break;
        }
        case 7:
            Check(EpollAbort(pick(), in.Byte() & 3));
            break;
        case 8:
            Check(SocketAbort(pick(), in.Byte() & 7));
            break;
        case 9: {
            // At most 255 * 8 = 2040 bytes, which stays inside the 2048-byte buffer.
            const std::size_t n = in.Byte() * 8u;
            Check(SocketSendTo(pick(), buffer, n, 0, true, nullptr, 0));
            break;
        }
        case 10: {
            const std::size_t n = in.Byte() * 8u;
            Check(SocketRecvFrom(pick(), buffer, std::min(n, sizeof(buffer)), (in.Byte() & 1) ? MSG_WAITALL : 0, true,
                                 nullptr, nullptr));
            break;
        }
        case 11:
            Check(SignalExternal(pick(), (in.Byte() & 1) != 0));
            break;
        case 12: {
            SelectEntry entries[4];
            const std::size_t count = in.Byte() % 5;
            for (std::size_t i = 0; i < count; ++i) {
                entries[i] = {pick(), in.Byte() & 0xFu, 0};
            }
            Check(SocketSelect(std::span<SelectEntry>(entries, count), 0));
            break;
        }
        case 13:
            Check(SocketShutdown(pick(), in.Byte() % 4));
            break;
        case 14: {
            SocketInfo info;
            Check(SocketGetInfo(pick(), info));
            break;
        }
        case 15:
            Check(SocketBytesReadable(pick()));
            break;
        }
    }
    for (const std::int32_t id : ids) {
        GetObjectKind(id) == NetObjectKind::External ? ReleaseExternalId(id) : CloseObject(id);
    }
    // The table behind Objects() outlives this call, so a socket left here would also be met by
    // the next input. Epolls are not part of this list.
    if (!Objects().ListSockets().empty()) {
        __builtin_trap(); // a socket outlived every close
    }
    return 0;
}
