// Preloaded into the runtime by the fault tests: threads that load and unload a library for the
// whole life of the process, so the loader's lock is taken and released all the time. One second
// after the start (the runtime has started the game by then) the next thread to load the library
// stops inside its initialiser, as a thread stopped in a debugger or waiting for a lock that the
// faulting thread holds would, and keeps the loader's lock for good.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

static long long started_ns;

static long long NowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

// Asked by the target library's initialiser, with the loader's lock held.
__attribute__((visibility("default"))) int dlopen_loop_stop_here(void) {
    return NowNs() - started_ns > 1000000000;
}

static void* Loop(void* unused) {
    (void)unused;
    for (;;) {
        void* library = dlopen(KQ_DLOPEN_TARGET, RTLD_NOW | RTLD_LOCAL);
        if (library != 0) {
            dlclose(library);
        }
    }
    return 0;
}

__attribute__((constructor)) static void StartLoops(void) {
    started_ns = NowNs();
    for (int i = 0; i < 3; ++i) {
        pthread_t thread;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_create(&thread, &attributes, Loop, 0);
        pthread_attr_destroy(&attributes);
    }
}
