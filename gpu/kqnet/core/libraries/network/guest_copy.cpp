#include "core/libraries/network/guest_copy.h"

#include <cstdint>
#include <cstring>

#include "runtime_gpu_services.h"

namespace Libraries::GuestCopy {
namespace {

constexpr std::size_t kPage = 4096;

// As much of [guest, guest + size) as the checked copy gives: the whole range, or else the longest
// prefix found by halving it (a module segment may end inside a page, and the runtime refuses a
// range that runs past it as a whole). 0 when not even the first byte can be read.
std::size_t CopyPrefix(char* host, std::uintptr_t guest, std::size_t size) {
    while (size != 0 && !CopyFromGuest(host, reinterpret_cast<const void*>(guest), size)) {
        size /= 2;
    }
    return size;
}

} // namespace

bool CopyFromGuest(void* host, const void* guest, std::size_t size) {
    return runtime_guest_copy_in(host, reinterpret_cast<std::uint64_t>(guest), size, kGuestCopyHostMemory) != 0;
}

bool CopyToGuest(void* guest, const void* host, std::size_t size) {
    return runtime_guest_copy_out(reinterpret_cast<std::uint64_t>(guest), host, size, kGuestCopyHostMemory) != 0;
}

bool IsReadable(const void* guest, std::size_t size) {
    char scratch[kPage];
    auto at = reinterpret_cast<std::uintptr_t>(guest);
    while (size != 0) {
        const std::size_t n = size < kPage ? size : kPage;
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
        const std::size_t n = CopyPrefix(chunk, at, kPage - (at % kPage));
        if (n == 0) {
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
