#include "core/libraries/network/guest_copy.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

bool IsReadable(const void* guest, std::size_t size) {
    char scratch[kPage];
    auto at = reinterpret_cast<std::uintptr_t>(guest);
    while (size != 0) {
        const std::size_t n = std::min(size, kPage);
        if (!CopyFromGuest(scratch, reinterpret_cast<const void*>(at), n)) {
            return false;
        }
        at += n;
        size -= n;
    }
    return true;
}

std::optional<std::size_t> GuestStringLength(const char* guest, std::size_t max_length) {
    if (guest == nullptr) {
        return std::nullopt;
    }
    char chunk[kPage];
    std::size_t length = 0;
    auto at = reinterpret_cast<std::uintptr_t>(guest);
    for (;;) {
        // Never past the current page: the terminator may be the last readable byte.
        const std::size_t n = kPage - (at % kPage);
        if (!CopyFromGuest(chunk, reinterpret_cast<const void*>(at), n)) {
            return std::nullopt;
        }
        const void* zero = std::memchr(chunk, 0, n);
        length += zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - chunk) : n;
        if (length > max_length) {
            return std::nullopt;
        }
        if (zero != nullptr) {
            return length;
        }
        at += n;
    }
}

std::optional<std::string> ReadGuestString(const char* guest, std::size_t max_length) {
    const auto length = GuestStringLength(guest, max_length);
    if (!length) {
        return std::nullopt;
    }
    std::string text(*length, '\0');
    if (!CopyFromGuest(text.data(), guest, text.size())) {
        return std::nullopt;
    }
    return text;
}

} // namespace Libraries::GuestCopy
