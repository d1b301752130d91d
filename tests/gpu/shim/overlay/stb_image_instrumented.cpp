// stb_image compiled into the fuzzer, so that its decoder is instrumented too.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
