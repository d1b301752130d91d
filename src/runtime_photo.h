// Photos: the game's photo album, a folder of JPEG files under the user folder
// ("Capture Gallery/Halvaris 2"), mounted in the guest as "/screenshot". The JPEG encoder saves
// the photo-mode picture here; the content-export library adds it to the album and the
// content-search and content-delete libraries browse and remove it.
//
// Threads and locks: every function may be called from any thread. One mutex guards the album,
// the pending photo and the last comment; the album is set up once, on the first call that needs
// it, under that mutex (it arms the GPU photo readback and mounts "/screenshot", so that mutex is
// taken before the file system's). Nothing is called back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Sets the album up when needed; nonzero exactly for the photo-mode picture size, 1024 x 1024.
int runtime_photo_is_target(uint32_t width, uint32_t height);

// Stores an encoded photo as "<local time>_NNN.jpg" and makes it the pending photo, which the next
// export adds to the album. Any earlier pending photo is forgotten first; nothing is stored when
// the album is unusable or the game's memory at `jpeg` cannot be read.
void runtime_photo_save(const void* jpeg, size_t size);

// Forgets the pending photo (the encoder produced nothing worth keeping).
void runtime_photo_drop();

// The content-export, content-search and content-delete libraries' resolver.
uint64_t runtime_photo_resolve(const char* name);

// Tests only, with no export running: forgets the album (the next call sets it up again from the
// folder and the environment) and reads the local time of new photos from `clock` (null: the
// host's clock).
void runtime_photo_reset_for_test(time_t (*clock)());
