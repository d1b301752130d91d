// ATRAC9 streams through whole decode jobs on FFmpeg's decoder: the configuration word, RIFF
// headers, gapless records, output formats and layouts come from the input, the stream is the rest.
// Jobs read only their input buffers, write only their output and sideband buffers, and report
// no more than they consumed and wrote.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime_ajm.h"
#include "src/fuzz/fuzz_check.h"

// Input: config word (4), instance flags (1), job flags (1), output bytes (2), gapless record (8),
// then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16 || size > 1 << 16) {
        return 0;
    }
    static uint32_t ctx = [] {
        uint32_t id = 0;
        ajm_initialize(0, &id);
        ajm_module_register(id, kAjmCodecAtrac9, 0);
        return id;
    }();
    const uint8_t shape = data[4], jobs = data[5];
    uint64_t instance_flags = 1 | (static_cast<uint64_t>(shape % 3) << 7) | (static_cast<uint64_t>((shape >> 2) & 1) << 10);
    instance_flags |= static_cast<uint64_t>((shape >> 3) & 1) << 32; // RIFF headers
    instance_flags |= static_cast<uint64_t>((shape >> 4) & 1) << 40; // channel-major output
    uint32_t instance = 0;
    FuzzCheck(ajm_instance_create(ctx, kAjmCodecAtrac9, instance_flags, &instance) == 0, "instance refused");

    std::vector<uint8_t> control;
    uint64_t control_flags = kAjmFlagInitialize;
    if ((jobs & 1) != 0) {
        control_flags |= kAjmFlagGapless;
        control.insert(control.end(), data + 8, data + 16);
    }
    if ((jobs & 8) != 0) {
        control_flags |= kAjmFlagSkipRecord;
        control.insert(control.end(), 8, 0);
    }
    if ((jobs & 4) != 0) {
        control_flags |= kAjmFlagReset;
    }
    control.insert(control.end(), data, data + 4);
    control.insert(control.end(), 4, 0);

    const size_t stream_size = size - 16;
    const size_t half = stream_size / 2;
    std::vector<uint8_t> first(data + 16, data + 16 + half), second(data + 16 + half, data + size);
    uint16_t out_bytes;
    std::memcpy(&out_bytes, data + 6, 2);
    std::vector<uint8_t> out_a(out_bytes / 3), out_b(out_bytes - out_bytes / 3);
    const AjmBuffer inputs[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
    const AjmBuffer outputs[2] = {{out_a.data(), out_a.size()}, {out_b.data(), out_b.size()}};
    std::vector<uint8_t> init_sideband(8), sideband(8 + 16 + 24 + 8 + 8 + 16);
    std::vector<uint64_t> batch(64);
    void* p = job_control(batch.data(), instance, control_flags, control.data(), control.size(), init_sideband.data(),
                          init_sideband.size(), nullptr);
    const uint64_t run_flags = ((jobs & 2) != 0 ? kAjmFlagMultipleFrames : 0) | kAjmFlagStream | kAjmFlagFormat |
                               kAjmFlagGapless | kAjmFlagCodecInfo;
    p = job_run_split(p, instance, run_flags, inputs, 2, outputs, 2, sideband.data(), sideband.size(), nullptr);
    const auto length = static_cast<uint32_t>(static_cast<uint8_t*>(p) - reinterpret_cast<uint8_t*>(batch.data()));
    uint32_t id = 0;
    FuzzCheck(ajm_batch_start(ctx, batch.data(), length, 0, nullptr, &id) == 0, "a well-formed batch was refused");
    FuzzCheck(ajm_batch_wait(ctx, id, 0, nullptr) == 0, "the batch was not pending");
    AjmSidebandStream stream;
    std::memcpy(&stream, sideband.data() + 8, sizeof(stream));
    FuzzCheck(stream.input_consumed >= 0 && static_cast<size_t>(stream.input_consumed) <= stream_size,
              "consumed more than the input");
    FuzzCheck(stream.output_written >= 0 && static_cast<size_t>(stream.output_written) <= out_bytes,
              "wrote more than the output");
    FuzzCheck(ajm_instance_destroy(ctx, instance) == 0, "instance lost");
    return 0;
}
