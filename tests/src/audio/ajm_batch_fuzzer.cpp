// Batch buffers as the game writes them: the walk reads only inside the buffer and hands out only
// well-formed jobs (a flags record, at most 16 inputs and 16 outputs).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime_ajm.h"
#include "src/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    const std::vector<uint8_t> batch(data, data + size); // exactly sized: a read past it is reported
    struct Seen {
        const uint8_t* begin;
        const uint8_t* end;
    } seen{batch.data(), batch.data() + batch.size()};
    const uint8_t* bad = ajm_walk_batch(
        batch.data(), static_cast<uint32_t>(batch.size()),
        [](const AjmJob& job, void*) {
            FuzzCheck(job.has_flags, "a job without flags ran");
            FuzzCheck(job.input_count <= 16 && job.output_count <= 16, "more than 16 buffers");
        },
        &seen);
    FuzzCheck(bad == nullptr || (bad >= seen.begin && bad < seen.end), "the bad record lies outside the batch");
    return 0;
}
