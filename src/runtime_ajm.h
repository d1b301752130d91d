// The audio-decode library (sceAjm): decode contexts, ATRAC9 codec instances, the job-building
// functions that write decode jobs into the game's batch buffer, and the batch execution that
// decodes each job's compressed input into its output buffers and reports per-job results in its
// sideband buffer. Batches run completely and synchronously inside the submit call; waiting only
// collects them.
//
// Threads and locks: any game thread. One process-wide mutex serialises every entry point (a batch
// start holds it while it decodes all its jobs); the job builders touch only the caller's buffer
// and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct Atrac9Api;

inline constexpr int32_t kAjmErrorInvalidContext = static_cast<int32_t>(0x80930002u);
inline constexpr int32_t kAjmErrorInvalidInstance = static_cast<int32_t>(0x80930003u);
inline constexpr int32_t kAjmErrorInvalidBatch = static_cast<int32_t>(0x80930004u);
inline constexpr int32_t kAjmErrorInvalidParameter = static_cast<int32_t>(0x80930005u);
inline constexpr int32_t kAjmErrorOutOfResources = static_cast<int32_t>(0x80930007u);
inline constexpr int32_t kAjmErrorCodecAlreadyRegistered = static_cast<int32_t>(0x80930009u);
inline constexpr int32_t kAjmErrorCodecNotRegistered = static_cast<int32_t>(0x8093000Au);
inline constexpr int32_t kAjmErrorWrongRevisionFlag = static_cast<int32_t>(0x8093000Bu);
inline constexpr int32_t kAjmErrorMalformedBatch = static_cast<int32_t>(0x80930011u);

// Result bits of a job's sideband result record.
inline constexpr uint32_t kAjmResultNotInitialized = 0x1;
inline constexpr uint32_t kAjmResultInvalidParameter = 0x4;
inline constexpr uint32_t kAjmResultNotEnoughInput = 0x8;
inline constexpr uint32_t kAjmResultNotEnoughRoom = 0x10;
inline constexpr uint32_t kAjmResultCodecError = 0xC0000000u;
inline constexpr uint32_t kAjmResultInvalidInstance = 0x80000004u;

// The context-wide instance of control jobs.
inline constexpr uint32_t kAjmContextInstance = 0x80000;
inline constexpr uint32_t kAjmCodecAtrac9 = 1;

// Job flag bits.
inline constexpr uint64_t kAjmFlagCodecInfo = 1ull << 11;
inline constexpr uint64_t kAjmFlagMultipleFrames = 1ull << 12;
inline constexpr uint64_t kAjmFlagReset = 1ull << 13;
inline constexpr uint64_t kAjmFlagInitialize = 1ull << 14;
inline constexpr uint64_t kAjmFlagSkipRecord = 1ull << 15;
inline constexpr uint64_t kAjmFlagGapless = 1ull << 45;
inline constexpr uint64_t kAjmFlagFormat = 1ull << 46;
inline constexpr uint64_t kAjmFlagStream = 1ull << 47;

struct AjmBuffer {
    void* address;
    uint64_t size;
};
static_assert(sizeof(AjmBuffer) == 16);

struct AjmBatchError {
    int32_t error_code;
    uint32_t padding;
    const void* job_address;
    uint32_t command_offset;
    uint32_t padding2;
    const void* job_return_address;
};
static_assert(sizeof(AjmBatchError) == 32);

struct AjmSidebandResult {
    int32_t result;
    int32_t internal_result;
};
struct AjmSidebandStream {
    int32_t input_consumed;
    int32_t output_written;
    uint64_t total_decoded_samples;
};
struct AjmSidebandFormat {
    uint32_t channels;
    uint32_t channel_mask;
    uint32_t sample_rate;
    uint32_t encoding;
    uint32_t bitrate;
    uint32_t reserved;
};
struct AjmSidebandGapless {
    uint32_t total_samples;
    uint16_t skip_samples;
    uint16_t skipped_samples;
};
struct AjmSidebandFrames {
    uint32_t frames;
    uint32_t reserved;
};
struct AjmSidebandAt9Info {
    uint32_t super_frame_size;
    uint32_t frames_in_super_frame;
    uint32_t next_frame_size;
    uint32_t frame_samples;
};
static_assert(sizeof(AjmSidebandStream) == 16 && sizeof(AjmSidebandFormat) == 24 && sizeof(AjmSidebandGapless) == 8);

// One well-formed job of a batch, as its records give it.
struct AjmJob {
    uint32_t instance = 0;
    AjmBuffer inputs[16];
    int input_count = 0;
    AjmBuffer outputs[16];
    int output_count = 0;
    AjmBuffer control{};
    bool has_control = false;
    AjmBuffer sideband{};
    bool has_sideband = false;
    uint64_t flags = 0;
    bool has_flags = false;
};

// Walks a batch buffer of `size` bytes (never reading outside it) and calls `run` for each
// well-formed job in order, skipping inline records. Returns null, or the first malformed record
// (an unknown id, a 17th input or output, a job without flags, a record or body reaching past its
// end, an empty body), before which the earlier jobs have run.
const uint8_t* ajm_walk_batch(const uint8_t* batch, uint32_t size, void (*run)(const AjmJob& job, void* user),
                              void* user);

// The host address of the library's export named by the import `name`, else 0.
uint64_t runtime_ajm_resolve(const char* name);
// "Runtime: Ajm batches=..., jobs=..., ATRAC9 frames decoded=..." on standard output.
void runtime_ajm_report();

// Guest exports (System V).
int32_t ajm_initialize(int64_t reserved, uint32_t* context);
int32_t ajm_finalize(uint32_t context);
int32_t ajm_module_register(uint32_t context, uint32_t codec, int64_t reserved);
int32_t ajm_module_unregister(uint32_t context, uint32_t codec);
int32_t ajm_instance_create(uint32_t context, uint32_t codec, uint64_t flags, uint32_t* instance);
int32_t ajm_instance_destroy(uint32_t context, uint32_t instance);
uint32_t ajm_instance_codec(uint32_t instance);
void* job_control(void* position, uint32_t instance, uint64_t flags, const void* input, uint64_t input_size,
                  void* sideband, uint64_t sideband_size, const void* return_address);
void* job_run(void* position, uint32_t instance, uint64_t flags, const void* input, uint64_t input_size, void* output,
              uint64_t output_size, void* sideband, uint64_t sideband_size, const void* return_address);
void* job_run_split(void* position, uint32_t instance, uint64_t flags, const AjmBuffer* inputs, uint64_t input_count,
                    const AjmBuffer* outputs, uint64_t output_count, void* sideband, uint64_t sideband_size,
                    const void* return_address);
void* job_inline(void* position, const void* data, uint64_t size, void** copy);
int32_t ajm_batch_start(uint32_t context, const void* batch, uint32_t size, int32_t priority, AjmBatchError* error,
                        uint32_t* batch_id);
int32_t ajm_batch_wait(uint32_t context, uint32_t batch_id, uint32_t timeout, AjmBatchError* error);
int32_t ajm_batch_cancel(uint32_t context, uint32_t batch_id);
int32_t ajm_stub_error_dump();
int32_t ajm_memory_register(uint32_t context, void* pointer, uint64_t pages);

// Tests: the decoder behind the instances (null: the ATRAC9 library). Only with no context open.
void runtime_ajm_set_decoder(const Atrac9Api* api);
