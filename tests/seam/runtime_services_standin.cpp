// The runtime's services as a GPU-library component tested without the runtime sees them: no
// optimisation switched off. Only what such components use is here.
#include "runtime_gpu_services.h"

std::atomic<uint64_t> runtime_disabled_optimizations{0};
