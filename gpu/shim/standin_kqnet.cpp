// The online layer's entry points as no-ops until the online layer lands: that unit defines them
// and this file is deleted.
#include "shim/kqnet.h"

extern "C" {
void kqnet_configure(const char*, const char*, const char*, const char*) {}
int kqnet_register() {
    return 0;
}
void kqnet_set_image(void*, uint64_t) {}
void kqnet_initialize() {}
}
