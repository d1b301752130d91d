// The library the preloaded loops load and unload; its initialiser stops for good when the
// preloaded library says so, keeping the loader's lock.
#include <unistd.h>

int dlopen_loop_stop_here(void);

__attribute__((constructor)) static void Loaded(void) {
    if (dlopen_loop_stop_here()) {
        for (;;) {
            pause();
        }
    }
}
