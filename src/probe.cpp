// Process entry of the runtime: checks the processor, reads the command line, loads the boot
// file, binds the game's imports, finishes the image, starts the linked modules and calls the
// game's entry on this thread. It never returns normally once the boot file is read: the process
// ends through the guest's exit, a stop, a fault or the window.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "probe_boot.h"
#include "probe_cpu.h"
#include "probe_fault.h"
#include "probe_fault_modules.h"
#include "probe_freeze.h"
#include "probe_start.h"
#include "probe_traps.h"
#include "runtime.h"
#include "runtime_file.h"
#include "runtime_libc.h"
#include "runtime_memory.h"
#include "runtime_savedata.h"
#include "runtime_thread.h"
#include "shim/kqgpu.h"
#include "shim/kqnet.h"

namespace {

void ParamSfoPath(const char* game_folder, char* out, size_t size) {
    if (runtime_file_translate("/app0/sce_sys/param.sfo", out, size) != 0) {
        std::snprintf(out, size, "%s/sce_sys/param.sfo", game_folder);
    }
}

void ConfigureGameFolder(const StartOptions& options) {
    char sfo[1024];
    ParamSfoPath(options.app0, sfo, sizeof(sfo));
    char save_title[16] = {};
    if (sfo_value(sfo, "INSTALL_DIR_SAVEDATA", save_title, sizeof(save_title), nullptr) ||
        sfo_value(sfo, "TITLE_ID", save_title, sizeof(save_title), nullptr)) {
        runtime_savedata_configure(save_title);
    }
    char title_id[16] = {}, title[128] = {}, version[16] = {};
    sfo_value(sfo, "TITLE_ID", title_id, sizeof(title_id), nullptr);
    sfo_value(sfo, "TITLE", title, sizeof(title), nullptr);
    sfo_value(sfo, "APP_VER", version, sizeof(version), nullptr);
    kqnet_configure(options.app0, title_id, title, version);
}

// The game's compiled SDK version from its process parameters (linked boot files only; else 0).
uint32_t boot_sdk_version(const BootImage& b) {
    uint32_t version = 0;
    if (b.linked) {
        std::memcpy(&version, b.image + b.procparam + 16, sizeof(version));
    }
    return version;
}

void StartGpu(const StartOptions& options, const BootImage& b) {
    char sfo[1024];
    if (options.app0 != nullptr) {
        ParamSfoPath(options.app0, sfo, sizeof(sfo));
    } else {
        std::snprintf(sfo, sizeof(sfo), "%s/sce_sys/param.sfo", ".");
    }
    char title[128] = {}, serial[16] = {};
    uint32_t attributes = 0;
    KqGpuConfig config{};
    config.title = sfo_value(sfo, "TITLE", title, sizeof(title), nullptr) ? title : "Quenrow";
    config.serial = sfo_value(sfo, "TITLE_ID", serial, sizeof(serial), nullptr) ? serial : "UNKNOWN";
    config.user_dir = options.user;
    config.sdk_version = boot_sdk_version(b);
    sfo_value(sfo, "ATTRIBUTE", nullptr, 0, &attributes);
    config.psf_attributes = attributes;
    window_size(std::getenv("KQ_WINDOW_SIZE"), config.width, config.height);
    // Without a driver the window could not get its Vulkan surface; say so plainly instead.
    char vulkan_problem[512];
    if (kqgpu_vulkan_check(vulkan_problem, sizeof(vulkan_problem)) != 0) {
        fail(vulkan_problem);
    }
    runtime_gpu_enabled.store(true);
    if (kqgpu_init(&config) != 0) {
        fail("GPU initialization failed");
    }
    // The GPU library has loaded the Vulkan driver and the window system's libraries.
    fault_modules_refresh();
    std::printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", config.sdk_version,
                kqgpu_symbol_count());
}

// The game calls this through the second argument of its entry.
void guest_exit() {
    std::printf("Runtime: process finalizer callback reached\n");
}

} // namespace

int main(int argc, char** argv) {
    // A write to a socket whose peer reset it must fail with EPIPE, not end the process: the
    // network layer passes MSG_NOSIGNAL itself, the TLS and HTTP libraries do not. Set before any
    // thread starts, so every thread inherits it.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The guest's exit, its debug exceptions and the traps print the binder's service report.
    runtime_set_exit_report(runtime_report);
    if (argc == 2 && std::strcmp(argv[1], "--vulkan-only") == 0) {
        return kqgpu_vulkan_smoke();
    }
    check_cpu(host_cpuid());
    runtime_memory_reserve();
    const uint32_t tcb_offset = runtime_thread_tcb_offset();

    StartOptions options;
    if (const int status = parse_options(argc, argv, options); status != 0) {
        return status;
    }
    if (const std::string problem = check_options(options); !problem.empty()) {
        fail(problem.c_str());
    }
    // A game that saves into nothing is worse than no game: the user folder must be usable.
    if (const int error = prepare_user_folder(options.user); error != 0) {
        const std::string problem = std::string("user folder ") + options.user + ": " + std::strerror(error);
        fail(problem.c_str());
    }
    runtime_file_configure(options.app0, options.app0_update, options.user);
    if (options.app0 != nullptr) {
        ConfigureGameFolder(options);
    }
    kqgpu_register_kernel();
    boot.page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    runtime_install_fault_handlers();
    // KQ_STRICT_HANDLES asks Windows for its strict-handle mitigation; Linux has no counterpart.
    start_freeze_monitor();

    boot_read(options.boot_path, boot, options.strict_imports, options.patches != nullptr);

    if (!options.cpu_only) {
        StartGpu(options, boot);
    }
    boot_bind_imports(boot, runtime_resolve);
    kqnet_set_image(boot.image, boot.size, boot_sdk_version(boot));
    if (options.patches != nullptr) {
        apply_patches(options.patches, boot);
    }
    // The game reads its thread pointer with a load from gs:[0], the TCB's first word (which holds
    // the TCB's own address). Under Windows gs is the TEB, so each load gets the TEB-slot
    // displacement instead. Here each guest thread's gs base is its TCB (runtime_thread_tcb_offset()
    // is 0): every load is rewritten with the 0 it already holds and no byte changes; the pass runs
    // anyway, so its count still reports the loads found.
    const uint64_t loads = patch_tcb_loads(boot, tcb_offset);
    std::printf("Guest TCB loads redirected to the TEB TLS slot: %llu\n", static_cast<unsigned long long>(loads));
    boot_protect(boot, options.patches != nullptr);
    if (boot.native_libc) {
        boot_start_modules(boot);
    }
    kqnet_initialize();

    std::printf("Entering original x86-64 code at guest offset 0x%llx\n", static_cast<unsigned long long>(boot.entry));
    runtime_entered_game.store(true);
    GameArgs args = build_game_args(std::getenv("TQ_GAME_ARGS"));
    using GuestEntry = void (*)(GameArgs*, void (*)());
    reinterpret_cast<GuestEntry>(boot.image + boot.entry)(&args, guest_exit);
    fail("entry unexpectedly returned");
}
