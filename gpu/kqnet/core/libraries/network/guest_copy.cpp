#include "core/libraries/network/guest_copy.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Libraries::GuestCopy {
namespace {

constexpr std::size_t kPage = 4096;

} // namespace

bool CopyFromGuest(void* host, const void* guest, std::size_t size) {
    auto* to = static_cast<char*>(host);
    auto from = reinterpret_cast<std::uintptr_t>(guest);
    while (size != 0) {
        const iovec local{to, size};
        const iovec remote{reinterpret_cast<void*>(from), size};
        const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false; // the first byte left is unreadable
        }
        to += n;
        from += static_cast<std::uintptr_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ReadGuestString(const char* guest, std::size_t max_length) {
    if (guest == nullptr) {
        return std::nullopt;
    }
    std::string text;
    auto at = reinterpret_cast<std::uintptr_t>(guest);
    char chunk[kPage];
    for (;;) {
        // Never past the current page: the terminator may be the last readable byte.
        const std::size_t n = kPage - (at % kPage);
        if (!CopyFromGuest(chunk, reinterpret_cast<const void*>(at), n)) {
            return std::nullopt;
        }
        const void* zero = std::memchr(chunk, 0, n);
        const std::size_t used = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - chunk) : n;
        if (text.size() + used > max_length) {
            return std::nullopt;
        }
        text.append(chunk, used);
        if (zero != nullptr) {
            return text;
        }
        at += n;
    }
}

} // namespace Libraries::GuestCopy
