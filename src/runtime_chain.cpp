// The fixed order in which the guest libraries are asked for an import and report their counters.
// A library lands by adding its resolver and its report at their places below; the commented
// lines are the libraries that have not landed yet, in order.
#include "runtime.h"
#include "runtime_ajm.h"
#include "runtime_audio.h"
#include "runtime_cond.h"
#include "runtime_content.h"
#include "runtime_eventflag.h"
#include "runtime_fiber.h"
#include "runtime_file.h"
#include "runtime_image.h"
#include "runtime_kernel.h"
#include "runtime_memory.h"
#include "runtime_mutex.h"
#include "runtime_ngs2.h"
#include "runtime_pad.h"
#include "runtime_photo.h"
#include "runtime_rtc.h"
#include "runtime_rwlock.h"
#include "runtime_savedata.h"
#include "runtime_services.h"
#include "runtime_sema.h"
#include "runtime_thread.h"
#include "runtime_time.h"
#include "runtime_tq.h"
#include "shim/kqgpu.h"

namespace {

// The first nonzero answer wins: the runtime's services before the GPU library's symbol table,
// and both before the extra exports.
constexpr RuntimeResolver kResolverChain[] = {
    runtime_mutex_resolve,
    runtime_cond_resolve,
    runtime_thread_resolve,
    runtime_content_resolve,
    runtime_time_resolve,
    runtime_sema_resolve,
    runtime_eventflag_resolve,
    runtime_fiber_resolve,
    runtime_rwlock_resolve,
    runtime_memory_resolve,
    runtime_kernel_resolve,
    runtime_services_resolve,
    runtime_ajm_resolve,
    runtime_ngs2_resolve,
    runtime_audio_resolve,
    runtime_pad_resolve,
    runtime_rtc_resolve,
    runtime_image_resolve,
    runtime_photo_resolve,
    runtime_savedata_resolve,
    runtime_file_resolve,
    kqgpu_resolve,
    runtime_tq_resolve,
};

} // namespace

std::span<const RuntimeResolver> runtime_resolver_chain() {
    return kResolverChain;
}

void runtime_service_reports() {
    runtime_thread_report();
    runtime_mutex_report();
    runtime_cond_report();
    runtime_rwlock_report();
    runtime_sema_report();
    runtime_eventflag_report();
    runtime_fiber_report();
    runtime_content_report();
    runtime_memory_report();
    runtime_ajm_report();
    runtime_audio_report();
    runtime_pad_report();
    runtime_savedata_report();
    runtime_file_report();
}
