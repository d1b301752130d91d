// Reading and writing guest memory without trusting the address. The game hands libraries pointers
// into its own address space; an export that dereferenced one the game never mapped would fault the
// process. These copies go through the runtime's checked copy (as the socket exports do), which
// judges the game's mappings by their own protection, reads its modules' segments in place and
// leaves host memory (stacks, pools) to the kernel, so an unusable address is reported as EFAULT.
//
// Any thread, no lock, no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace Libraries::GuestCopy {

/// Copies `size` bytes at guest address `guest` into `host`. False when any of them cannot be read
/// (EFAULT): `host` may then hold a part of them. A size of 0 always succeeds.
bool CopyFromGuest(void* host, const void* guest, std::size_t size);

/// Copies `size` bytes from `host` to guest address `guest`. False when the range cannot be written
/// (nothing is written to the game's mappings then; host memory may hold a prefix). A size of 0
/// always succeeds.
bool CopyToGuest(void* guest, const void* host, std::size_t size);

/// Stores `value` at guest address `guest` through CopyToGuest.
template <typename T>
bool StoreToGuest(T* guest, const T& value) {
    return CopyToGuest(guest, &value, sizeof(T));
}

/// Whether all `size` bytes at `guest` can be read (copied in pieces; nothing is kept).
bool IsReadable(const void* guest, std::size_t size);

/// The length of the zero-terminated text at `guest` (at most `max_length`), read through the
/// checked copy without keeping it. Text that ends where readable memory ends (a segment ending
/// inside a page) is read. Nothing when a byte before the terminator cannot be read or the text is
/// longer.
std::optional<std::size_t> GuestStringLength(const char* guest, std::size_t max_length);

/// The zero-terminated text at `guest`, read up to its terminator (at most `max_length` bytes
/// before it). Nothing when a byte before the terminator cannot be read or the text is longer.
std::optional<std::string> ReadGuestString(const char* guest, std::size_t max_length);

} // namespace Libraries::GuestCopy
