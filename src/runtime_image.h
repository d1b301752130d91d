// Image codecs: the guest JPEG encoder, JPEG decoder and PNG decoder libraries over the stb image
// libraries. Handles live in memory the game provides; every parameter record is checked the way
// the console's library checks it, with its codes. Sizes the guest gives are multiplied in 64 bits,
// so no pitch can wrap a check and send a write past the game's buffer.
//
// The encoder feeds the photo album: a picture of the photo-mode size is first read back from the
// GPU (kqgpu_photo_download) and the result handed to runtime_photo_save.
//
// Threads: the exports run on the game's threads; the game serialises the use of one handle. The
// only shared state is the encoder's print-once flag.
#pragma once

#include <cstdint>

// The codecs' resolver.
uint64_t runtime_image_resolve(const char* name);

// Tests only: the next successful encode prints its summary line again.
void runtime_image_reset_for_test();
