// Process entry of the runtime. Start-up grows here step by step; for now the command line only.
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s boot.bin [--cpu-only] [--strict-imports] [--app0 dir] [--app0-update dir] "
                     "[--user dir] [--patches file] [--timeout seconds] | --vulkan-only\n",
                     argv[0]);
        return 1;
    }
    std::fprintf(stderr, "ERROR: %s\n", "cannot open boot file; run prepare.py first");
    return 1;
}
