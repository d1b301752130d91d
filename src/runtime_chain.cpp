// The chain of libraries: the one place that knows every library. An import is offered to the rows
// in this order and the first nonzero answer wins (after the fixed names of the C runtime
// support); the reports print in the same order. A library lands by adding its row.
#include "runtime.h"
#include "runtime_ajm.h"
#include "runtime_audio.h"
#include "runtime_cond.h"
#include "runtime_content.h"
#include "runtime_eventflag.h"
#include "runtime_fiber.h"
#include "runtime_file.h"
#include "runtime_font.h"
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
#include "runtime_sema.h"
#include "runtime_services.h"
#include "runtime_services_dialog.h"
#include "runtime_services_trophy.h"
#include "runtime_thread.h"
#include "runtime_time.h"
#include "runtime_tq.h"
#include "shim/kqgpu.h"

namespace {

// The runtime's libraries before the GPU library's symbol table, and both before the font library
// and the extra exports, which serve only what nothing else does.
// clang-format off
constexpr RuntimeLibrary kChain[] = {
    {"thread",    runtime_thread_resolve,    runtime_thread_report},
    {"mutex",     runtime_mutex_resolve,     runtime_mutex_report},
    {"cond",      runtime_cond_resolve,      runtime_cond_report},
    {"rwlock",    runtime_rwlock_resolve,    runtime_rwlock_report},
    {"sema",      runtime_sema_resolve,      runtime_sema_report},
    {"eventflag", runtime_eventflag_resolve, runtime_eventflag_report},
    {"fiber",     runtime_fiber_resolve,     runtime_fiber_report},
    {"content",   runtime_content_resolve,   runtime_content_report},
    {"time",      runtime_time_resolve},
    {"memory",    runtime_memory_resolve,    runtime_memory_report},
    {"kernel",    runtime_kernel_resolve},
    {"services",  runtime_services_resolve,  nullptr,                  kLibraryOnlineFirst},
    {"trophies",  runtime_trophies_resolve},
    {"dialogs",   runtime_dialogs_resolve},
    {"ajm",       runtime_ajm_resolve,       runtime_ajm_report},
    {"ngs2",      runtime_ngs2_resolve},
    {"audio",     runtime_audio_resolve,     runtime_audio_report},
    {"pad",       runtime_pad_resolve,       runtime_pad_report},
    {"rtc",       runtime_rtc_resolve},
    {"image",     runtime_image_resolve},
    {"photo",     runtime_photo_resolve},
    {"savedata",  runtime_savedata_resolve,  runtime_savedata_report},
    {"file",      runtime_file_resolve,      runtime_file_report},
    {"gpu",       kqgpu_resolve,             nullptr,                  kLibraryOnlineTable},
    {"font",      runtime_font_resolve,      nullptr,                  kLibraryTraced},
    {"tq",        runtime_tq_resolve,        nullptr,                  kLibraryTraced},
};
// clang-format on

} // namespace

std::span<const RuntimeLibrary> runtime_library_chain() {
    return kChain;
}
