// The runtime's services as a GPU-library component tested without the runtime sees them: no
// optimisation switched off. Only what such components use is here.
#include "runtime_gpu_services.h"

std::atomic<uint64_t> runtime_disabled_optimizations{0};
// No guarded guest-memory access is ever in progress without the runtime.
thread_local kq_jmp_buf* runtime_fault_recover = nullptr;
