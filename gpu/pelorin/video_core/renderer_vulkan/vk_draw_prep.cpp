/*
 * Predicts the register state and pipeline inputs of each draw before the command thread reaches
 * it. A scanner replays the register packets of queued submissions in number order and leaves each
 * one a register delta and start and end checksums. Background workers turn those deltas into the
 * register file at the start of a submission, walk its packets and fill one record per draw, which
 * the command thread picks up by draw ordinal between `BeginSubmission` and `EndSubmission`. The
 * queue, the `tail_*` state and the baseline are shared under `mutex`; `tail_regs` is the register
 * file at the start of submission `tail_seq`. Nothing is scanned until the first `BeginSubmission`
 * supplies the baseline registers.
 */
#include "video_core/renderer_vulkan/vk_draw_prep.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/thread.h"
#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shim/kq_threads.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan {

namespace {

// The calls below run with `mutex` held, because one side is a register file shared between the
// command thread, the scanner and the workers.
void CopyRegs(AmdGpu::Regs& to, const AmdGpu::Regs& from) {
    to.reg_array = from.reg_array;
}

s64 SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Rounds `used` up to an even word (5 becomes 6, 6 stays), so 64-bit values stay aligned within a
// chunk. A request larger than `ChunkWords` gets a chunk of its own size; `used` then exceeds
// `ChunkWords`, and testing that first keeps the unsigned subtraction from wrapping on the next
// call. Full chunks stay in `chunks`, so pointers handed out earlier remain valid.
u32* FlatArena::Reserve(size_t words) {
    used = (used + 1) & ~size_t{1};
    if (chunks.empty() || used > ChunkWords || ChunkWords - used < words) {
        const size_t size = std::max(ChunkWords, words);
        chunks.push_back(std::make_unique<u32[]>(size));
        used = 0;
    }
    u32* const at = chunks.back().get() + used;
    used += words;
    return at;
}

// A set `value` wins and is clamped to 0..16; text that is not a number reads as 0, which starts
// no threads. Otherwise half the processors are used, at least 1 and at most 8: 6 give 3, 32 give
// 8.
u32 PrepWorkerCount(const char* value, u32 cpus) {
    if (value != nullptr) {
        return static_cast<u32>(std::clamp(std::atoi(value), 0, 16));
    }
    if (cpus < 2) {
        return 1;
    }
    return std::min(cpus / 2, 8u);
}

// The flags fold into a number from 0 to 7 (written and array give 1 + 4 = 5), so one descriptor
// used in two ways hashes differently.
u64 PreparedImageHash(bool is_written, bool is_depth, bool is_array, const u64 (&w)[4]) {
    constexpr u64 Mul = 0xFF51AFD7ED558CCDull;
    const u64 s = u64{is_written} + 2 * u64{is_depth} + 4 * u64{is_array};
    u64 h = ((s * 0x9E3779B97F4A7C15ull) ^ w[0]) * Mul;
    for (int i = 1; i < 4; ++i) {
        // Multiplication only carries bits upwards, so the high half is folded down before each
        // further word; the return statement does the same for the last product.
        h = (h ^ (h >> 32) ^ w[i]) * Mul;
    }
    return h ^ (h >> 32);
}

/// A worker's own state: its register file at the start of submission `position`, its storage
/// for the submission it prepares and its pipeline-lookup state. Scratch vectors are reused.
struct DrawPreparation::Worker {
    // `sel` points at this object's own `regs` and `prep`, so a worker has to stay at one address;
    // `WorkerLoop` keeps it behind a `unique_ptr`.
    Worker() : regs{std::make_unique<AmdGpu::Regs>()} {
        sel.regs = regs.get();
        sel.worker = &prep;
    }

    std::unique_ptr<AmdGpu::Regs> regs;
    // Empty until the first claim, which forces a copy of `tail_regs`.
    std::optional<u64> position;
    FlatArena arena;
    // Shared ownership keeps these submissions alive while their deltas are applied without the
    // lock, even if `Collect` pops them meanwhile.
    std::vector<std::shared_ptr<PreparedSubmission>> path;
    PrepWorker prep;
    PipelineSelection sel;
    std::vector<AmdGpu::Image> images;
    std::vector<u64> image_hashes;
    std::vector<AmdGpu::Sampler> samplers;
    std::vector<AmdGpu::Buffer> buffers;
    std::vector<vk::VertexInputAttributeDescription2EXT> attributes;
    std::vector<vk::VertexInputBindingDescription2EXT> bindings;
    std::vector<PreparedVertexInputs::Range> ranges;
    std::vector<PreparedVertexInputs::Range> merged;
    // Indices into `merged`, one for each buffer that covers any bytes, in buffer order.
    std::vector<u8> range_index;
};

namespace {

/// Resolves the draw's vertex inputs from the worker's fetch shader into `vertex`. False when a
/// descriptor the fetch shader reads through a user-data pointer is not readable guest memory.
bool PrepareVertexInputs(DrawPreparation::Worker& worker, PreparedVertexInputs& vertex) {
    // There are three outcomes. Reaching the end sets `valid`; an early `true` leaves this reset
    // record and the rest of the draw is still prepared; `false` makes `Prepare` mark the whole
    // draw Unavailable.
    vertex = {};
    const Shader::Info* const vs = worker.sel.infos[static_cast<size_t>(Shader::SwStage::Vertex)];
    if (vs == nullptr || !worker.sel.fetch_shader) {
        return true;
    }
    worker.attributes.clear();
    worker.bindings.clear();
    worker.buffers.clear();
    worker.ranges.clear();
    worker.merged.clear();
    worker.range_index.clear();
    const AmdGpu::Regs& regs = *worker.regs;
    u32 location = 0;
    for (const Shader::Gcn::VertexAttribute& attribute : worker.sel.fetch_shader->attributes) {
        // Read through the guest-memory interface: the pointer is a prediction and may be stale.
        const std::optional<AmdGpu::Buffer> found = Shader::Gcn::FindAttributeSharp(*vs, attribute);
        if (!found) {
            return false;
        }
        AmdGpu::Buffer buffer = *found;
        // The sum wraps within 40 address bits: 0xFFFFFFFFF0 plus 0x20 gives 0x10.
        buffer.base_address.Assign((buffer.base_address.Value() + attribute.inst_offset) & ((u64{1} << 40) - 1));
        // A non-zero format in the attribute replaces the one in the descriptor; zero keeps the
        // descriptor's.
        if (attribute.data_format != 0) {
            buffer.data_format.Assign(attribute.data_format & 0xF);
            buffer.num_format.Assign(attribute.num_format & 0x7);
        }
        // The formats as the command thread's own resolve reads them, remapped for the host.
        const AmdGpu::DataFormat data_format = buffer.GetDataFmt();
        const vk::Format format = LiverpoolToVK::TrySurfaceFormat(data_format, buffer.GetNumberFmt());
        if (data_format != AmdGpu::DataFormat::FormatInvalid && format == vk::Format::eUndefined) {
            return true; // the command thread resolves this draw's inputs
        }
        const u32 stride = buffer.stride.Value();
        // Per-instance attributes take their divisor from one of the two step-rate registers, read
        // from the predicted register file, so the result holds only for the register state this
        // draw was prepared with.
        const u32 divisor = attribute.instance_data == 2   ? regs.vgt_instance_step_rate_1
                            : attribute.instance_data == 1 ? regs.vgt_instance_step_rate_0
                                                           : 1;
        worker.attributes.push_back(
            vk::VertexInputAttributeDescription2EXT{.location = location, .binding = location, .format = format});
        worker.bindings.push_back(vk::VertexInputBindingDescription2EXT{
            .binding = location,
            .stride = stride,
            .inputRate = attribute.instance_data != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex,
            .divisor = divisor,
        });
        worker.buffers.push_back(buffer);
        const VAddr base = buffer.base_address.Value();
        // A stride of 0 counts each record as one byte: stride 16 with 100 records covers 1600
        // bytes, stride 0 with 256 records covers 256.
        const u64 size = u64{stride != 0 ? stride : 1u} * buffer.num_records.Value();
        // A null or empty buffer adds no range but keeps its attribute, binding and location.
        if (base != 0 && size != 0) {
            worker.ranges.push_back({base, base + size});
        }
        ++location;
    }
    std::sort(worker.ranges.begin(), worker.ranges.end(),
              [](const auto& a, const auto& b) { return a.base < b.base; });
    // Sorting by base means only the last merged range can overlap the next one. Touching ranges
    // join too: [0x1000, 0x1100), [0x1080, 0x1200) and [0x1200, 0x1300) become [0x1000, 0x1300).
    // The `max` keeps the end when a range lies inside the previous one.
    for (const PreparedVertexInputs::Range& range : worker.ranges) {
        if (!worker.merged.empty() && range.base <= worker.merged.back().end) {
            worker.merged.back().end = std::max(worker.merged.back().end, range.end);
        } else {
            worker.merged.push_back(range);
        }
    }
    // Indices are known only after merging, hence a second pass. Buffers without bytes are skipped
    // here as above, so `range_index` can be shorter than `buffers` and a reader has to skip the
    // same ones. Testing the base alone is enough, since a merged range contains each source range
    // whole.
    for (const AmdGpu::Buffer& buffer : worker.buffers) {
        const VAddr base = buffer.base_address.Value();
        const u64 size = u64{buffer.stride.Value() != 0 ? buffer.stride.Value() : 1u} * buffer.num_records.Value();
        if (base == 0 || size == 0) {
            continue;
        }
        for (size_t i = 0; i < worker.merged.size(); ++i) {
            if (base >= worker.merged[i].base && base < worker.merged[i].end) {
                worker.range_index.push_back(static_cast<u8>(i));
                break;
            }
        }
    }
    // The scratch vectors are cleared for the next draw, so the record gets arrays in the arena,
    // whose chunks go to the submission.
    FlatArena& arena = worker.arena;
    vertex.attributes = arena.AppendArray(worker.attributes.data(), worker.attributes.size());
    vertex.bindings = arena.AppendArray(worker.bindings.data(), worker.bindings.size());
    vertex.buffers = arena.AppendArray(worker.buffers.data(), worker.buffers.size());
    vertex.range_index = arena.AppendArray(worker.range_index.data(), worker.range_index.size());
    vertex.ranges = arena.AppendArray(worker.merged.data(), worker.merged.size());
    vertex.count = static_cast<u32>(worker.attributes.size());
    vertex.num_ranges = static_cast<u32>(worker.merged.size());
    vertex.buffers_hash =
        worker.buffers.empty() ? 0 : XXH3_64bits(worker.buffers.data(), worker.buffers.size() * sizeof(AmdGpu::Buffer));
    vertex.valid = true;
    return true;
}

} // namespace

DrawPreparation::DrawPreparation(PipelineCache& pipeline_cache_)
    : DrawPreparation{pipeline_cache_, PrepWorkerCount(std::getenv("KQ_PREP_WORKERS"), KqThreads::Available())} {}

DrawPreparation::DrawPreparation(PipelineCache& pipeline_cache_, u32 worker_count_)
    : pipeline_cache{pipeline_cache_}, initial_regs{std::make_unique<AmdGpu::Regs>()},
      tail_regs{std::make_unique<AmdGpu::Regs>()}, worker_count{worker_count_} {
    // With a count of 0 neither the scanner nor any worker starts.
    if (worker_count != 0) {
        scanner = std::jthread{[this](std::stop_token stop) { ScannerLoop(stop); }};
        workers.reserve(worker_count);
        for (u32 i = 0; i < worker_count; ++i) {
            workers.emplace_back([this, i](std::stop_token stop) { WorkerLoop(stop, i); });
        }
    }
    std::printf("GPU: draw preparation workers: %u (+1 scanner, %u hardware threads)\n", worker_count,
                KqThreads::Available());
    std::fflush(stdout);
}

DrawPreparation::~DrawPreparation() {
    // Stop is requested on all threads before any is joined, so they wind down together. A worker
    // tests for it between submissions, so the join can last as long as the submission in hand.
    for (std::jthread& worker : workers) {
        worker.request_stop();
    }
    scanner.request_stop();
    {
        // A waiter between its predicate check and its sleep holds the mutex: taking it here
        // makes the wake below reach it.
        std::scoped_lock lock{mutex};
    }
    cv.notify_all();
    while (!workers.empty()) {
        workers.back().join();
        workers.pop_back();
    }
    if (scanner.joinable()) {
        scanner.join();
    }
}

// Works on a private copy of the commands, so the draw count, the scanner and the workers all see
// the same words whatever happens to `dcb` later. Returns null when preparation is off, which
// `Enqueue` accepts.
std::shared_ptr<PreparedSubmission> DrawPreparation::Build(std::span<const u32> dcb) {
    if (!Enabled()) {
        return nullptr;
    }
    auto submission = std::make_shared<PreparedSubmission>();
    submission->commands.assign(dcb.begin(), dcb.end());
    submission->num_draws = AmdGpu::CountDrawPackets(submission->commands);
    submission->draws = std::make_unique<PreparedDraw[]>(submission->num_draws);
    return submission;
}

// Submissions have to arrive with consecutive numbers, because lookups index the queue by `seq`
// minus the front's number. The number is written before the push, after which other threads can
// see the object.
void DrawPreparation::Enqueue(u64 seq, std::shared_ptr<PreparedSubmission> submission) {
    if (!submission) {
        return;
    }
    submission->seq = seq;
    {
        std::scoped_lock lock{mutex};
        submissions.push_back(std::move(submission));
    }
    cv.notify_all();
}

// Runs on the command thread before the submission's first draw; `regs` and `checksum` have to
// describe the state at its start. The first call makes them the baseline for the scanner and the
// workers.
void DrawPreparation::BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 checksum) {
    current_draw = 0;
    current.reset();
    if (!Enabled()) {
        return;
    }
    // Stored before taking the lock, so a worker busy with an older submission sees it at its next
    // draw and skips the remaining preparation.
    gpu_seq.store(seq, std::memory_order_release);
    bool wake = false;
    std::scoped_lock lock{mutex};
    if (!baseline_ready) {
        CopyRegs(*initial_regs, regs);
        CopyRegs(*tail_regs, regs);
        initial_checksum = tail_checksum = checksum;
        baseline_seq = tail_seq = seq;
        baseline_ready = true;
        wake = true;
    }
    // Applies only when the tail is more than 64 submissions behind and the oldest queued one is
    // still unscanned: with `tail_seq` 100, submission 165 is the first that qualifies. The older
    // entries are dropped because the new tail already contains their effect.
    if (!submissions.empty() && seq > tail_seq + 64 && submissions.front()->seq < seq &&
        !submissions.front()->scanned.load(std::memory_order_acquire)) {
        // The scanner fell too far behind: restart the prediction from the live registers.
        CopyRegs(*tail_regs, regs);
        tail_seq = seq;
        tail_checksum = checksum;
        while (!submissions.empty() && submissions.front()->seq < seq) {
            submissions.pop_front();
        }
        ++rebases;
        wake = true;
    }
    // With 40 at the front, submission 43 is entry 3. A number outside the queue leaves `current`
    // null, and `NextDraw` then returns null for its draws.
    if (!submissions.empty() && seq >= submissions.front()->seq && seq <= submissions.back()->seq) {
        current = submissions[seq - submissions.front()->seq];
    }
    if (wake) {
        cv.notify_all();
    }
}

// Has to be called once for each draw packet, in packet order, since the record is found by
// ordinal alone. The record may still be unfinished; its `state` tells.
const PreparedDraw* DrawPreparation::NextDraw() {
    if (!current || current_draw >= current->num_draws) {
        return nullptr;
    }
    // The ordinal advances before the toggle is checked, so switching the option in mid-submission
    // does not shift later draws onto the wrong records.
    const u32 index = current_draw++;
    if (AmdGpu::OptimizationDisabled(AmdGpu::OptPreparedDraws)) {
        return nullptr;
    }
    return &current->draws[index];
}

void DrawPreparation::EndSubmission() {
    if (current) {
        // Lets `Collect` remove the submission.
        current->gpu_done.store(true, std::memory_order_release);
        current.reset();
    }
    if (Enabled()) {
        Collect();
    }
}

// Retires finished submissions from the front and folds their deltas into the tail. After 40 is
// folded in, `tail_seq` is 41 and `tail_regs` is the state at the start of 41. A finished but
// unscanned submission stops the loop, because the tail cannot move past it without its delta.
// Those numbered below `baseline_seq` are dropped unapplied: the baseline was taken after them.
void DrawPreparation::Collect() {
    bool moved = false;
    {
        std::scoped_lock lock{mutex};
        while (!submissions.empty() && baseline_ready) {
            const std::shared_ptr<PreparedSubmission>& front = submissions.front();
            if (!front->gpu_done.load(std::memory_order_acquire)) {
                break;
            }
            if (front->seq >= baseline_seq) {
                if (!front->scanned.load(std::memory_order_acquire)) {
                    break;
                }
                front->delta.Apply(*tail_regs);
                tail_seq = front->seq + 1;
                tail_checksum = front->end_checksum;
                moved = true;
            }
            submissions.pop_front();
        }
    }
    // The scanner and the workers test `tail_seq` in their wait conditions.
    if (moved) {
        cv.notify_all();
    }
}

// Keeps a private register file that stands at the start of submission `next`, and advances it one
// submission at a time.
void DrawPreparation::ScannerLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("kq:DrawScan");
    KqThreads::MakeBackground();
    const auto regs = std::make_unique<AmdGpu::Regs>();
    u64 checksum = 0;
    u64 next = 0;
    {
        std::unique_lock lock{mutex};
        if (!cv.wait(lock, stop, [&] { return baseline_ready; })) {
            return;
        }
        CopyRegs(*regs, *initial_regs);
        checksum = initial_checksum;
        next = baseline_seq;
    }
    AmdGpu::RegDirty dirty;
    while (!stop.stop_requested()) {
        std::shared_ptr<PreparedSubmission> submission;
        {
            std::unique_lock lock{mutex};
            // There is work when the tail has overtaken `next` or the queue reaches it.
            // `scanner_held` blocks both.
            if (!cv.wait(lock, stop, [&] {
                    return !scanner_held &&
                           (next < tail_seq || (!submissions.empty() && submissions.back()->seq >= next));
                })) {
                return;
            }
            if (next < tail_seq) {
                // A rebase or collection overtook the scanner.
                CopyRegs(*regs, *tail_regs);
                checksum = tail_checksum;
                next = tail_seq;
                continue;
            }
            if (submissions.front()->seq > next) {
                // Numbers the command thread never began: its records simply will not match.
                next = submissions.front()->seq;
            }
            submission = submissions[next - submissions.front()->seq];
        }
        // The scan runs without the lock: the workers and `Collect` read the delta and checksums
        // only after seeing `scanned`, whose release store below publishes them.
        submission->start_checksum = checksum;
        // Cleared for each submission, so the delta covers just the registers this one touched.
        dirty = {};
        AmdGpu::ScanRegisterPackets(submission->commands, *regs, checksum, dirty);
        submission->delta.Capture(*regs, dirty);
        submission->end_checksum = checksum;
        {
            // Setting the flag under the mutex keeps a waiter from testing its condition just
            // before the store and then sleeping through the notification.
            std::scoped_lock lock{mutex};
            submission->scanned.store(true, std::memory_order_release);
        }
        cv.notify_all();
        ++next;
    }
}

// Claims one scanned submission at a time, brings its own register file to that submission's
// start, then replays the packets and prepares each draw with the registers in force at that
// point.
void DrawPreparation::WorkerLoop(std::stop_token stop, u32 index) {
    char name[16];
    std::snprintf(name, sizeof(name), "kq:DrawPrep%u", index);
    Common::SetCurrentThreadName(name);
    KqThreads::MakeBackground();
    const auto worker = std::make_unique<Worker>();
    while (!stop.stop_requested()) {
        std::shared_ptr<PreparedSubmission> target;
        {
            std::unique_lock lock{mutex};
            // Picks the oldest unclaimed submission and leaves it in `target`. Those the command
            // thread has passed are useless by now, and those below `tail_seq` cannot be reached,
            // since `tail_regs` is already beyond their start.
            const auto claimable = [&] {
                const u64 started = gpu_seq.load(std::memory_order_acquire);
                for (const std::shared_ptr<PreparedSubmission>& submission : submissions) {
                    if (!submission->scanned.load(std::memory_order_acquire)) {
                        break; // scanned in number order
                    }
                    if (!submission->claimed.load(std::memory_order_relaxed) && submission->seq >= started &&
                        submission->seq >= tail_seq) {
                        target = submission;
                        return true;
                    }
                }
                return false;
            };
            if (!cv.wait(lock, stop, claimable)) {
                return;
            }
            // Relaxed order suffices because `claimed` is accessed only under the mutex.
            target->claimed.store(true, std::memory_order_relaxed);
            ++busy_workers;
            // Deltas only lead forwards, and those below the tail may be gone, so a file that is
            // too old or already past the target restarts from the tail. With tail 10 and target
            // 15, position 12 applies 12 to 14, while position 8 copies the tail and applies 10 to
            // 14.
            if (!worker->position || *worker->position < tail_seq || *worker->position > target->seq) {
                CopyRegs(*worker->regs, *tail_regs);
                worker->position = tail_seq;
            }
            // These deltas are complete: scanning goes in number order and the target is already
            // scanned.
            for (const std::shared_ptr<PreparedSubmission>& submission : submissions) {
                if (submission->seq >= *worker->position && submission->seq < target->seq) {
                    worker->path.push_back(submission);
                }
            }
        }
        for (const std::shared_ptr<PreparedSubmission>& submission : worker->path) {
            submission->delta.Apply(*worker->regs);
        }
        worker->path.clear();

        u64 checksum = target->start_checksum;
        worker->arena.Discard();
        u32 ordinal = 0;
        AmdGpu::ForEachPacket(target->commands, [&](std::span<const u32> packet) {
            // Every packet is applied, even when its draw is skipped, so the register file ends at
            // the start of the next submission and can be reused from there.
            AmdGpu::ApplyGraphicsRegisterPacket(*worker->regs, packet, checksum, nullptr);
            if (!AmdGpu::IsDrawPacketOpcode((packet[0] >> 8) & 0xFF)) {
                return;
            }
            // Rechecked for each draw, because the command thread may move on meanwhile. `ordinal`
            // still counts skipped draws, to stay in step with `NextDraw`.
            if (ordinal < target->num_draws && target->seq >= gpu_seq.load(std::memory_order_acquire)) {
                Prepare(*worker, target->draws[ordinal], checksum);
            }
            ++ordinal;
        });
        // The records point into these chunks, so the submission takes them over and they live as
        // long as it does.
        target->flat_chunks = worker->arena.TakeChunks();
        worker->position = target->seq + 1;
        {
            // `WaitIdle` reads `busy_workers` under this mutex.
            std::scoped_lock lock{mutex};
            --busy_workers;
        }
        cv.notify_all();
    }
}

// Resolves one draw from the worker's current registers. The record becomes Ready only in the
// final `Publish`; both failure paths store Unavailable instead, so stage data filled in before a
// vertex failure is not offered as ready.
void DrawPreparation::Prepare(Worker& worker, PreparedDraw& record, u64 checksum) {
    worker.prep.stages.clear();
    worker.prep.failed = false;
    worker.sel.draw_indirect_params = {};
    if (!pipeline_cache.PrepareGraphicsPipeline(worker.sel)) {
        record.state.store(PreparedDraw::State::Unavailable, std::memory_order_release);
        return;
    }
    for (size_t i = 0; i < worker.prep.stages.size(); ++i) {
        const PrepWorker::Stage& stage = worker.prep.stages[i];
        PreparedStage& to = record.stages[i];
        const auto found = worker.prep.infos.find(stage.program);
        // A stage without shader info keeps its record untouched, and the other stages are still
        // filled.
        if (found == worker.prep.infos.end() || !found->second) {
            continue;
        }
        const Shader::Info& info = *found->second;
        worker.images.clear();
        worker.image_hashes.clear();
        worker.samplers.clear();
        worker.buffers.clear();
        for (const Shader::ImageResource& image : info.images) {
            const AmdGpu::Image sharp = image.GetSharp(info);
            u64 words[4];
            std::memcpy(words, &sharp, sizeof(words));
            worker.images.push_back(sharp);
            // Pushed in step with `images`, so both arrays share one index.
            worker.image_hashes.push_back(PreparedImageHash(image.is_written, image.is_depth, image.is_array, words));
        }
        for (const Shader::SamplerResource& sampler : info.samplers) {
            worker.samplers.push_back(sampler.GetSharp(info));
        }
        for (const Shader::BufferResource& buffer : info.buffers) {
            if (buffer.buffer_type == Shader::BufferType::Guest) {
                worker.buffers.push_back(buffer.GetSharp(info));
            } else {
                // Buffers that are not guest buffers have no descriptor to read here; a
                // placeholder keeps the indices equal to those of `info.buffers`.
                const u64 placeholder[2] = {1, 0};
                AmdGpu::Buffer sharp;
                std::memcpy(static_cast<void*>(&sharp), placeholder, sizeof(sharp));
                worker.buffers.push_back(sharp);
            }
        }
        to.image_sharps = worker.arena.AppendArray(worker.images.data(), worker.images.size());
        to.image_hashes = worker.arena.AppendArray(worker.image_hashes.data(), worker.image_hashes.size());
        to.sampler_sharps = worker.arena.AppendArray(worker.samplers.data(), worker.samplers.size());
        to.buffer_sharps = worker.arena.AppendArray(worker.buffers.data(), worker.buffers.size());
        to.num_images = static_cast<u32>(worker.images.size());
        to.num_samplers = static_cast<u32>(worker.samplers.size());
        to.num_buffers = static_cast<u32>(worker.buffers.size());
    }
    if (!PrepareVertexInputs(worker, record.vertex)) {
        record.state.store(PreparedDraw::State::Unavailable, std::memory_order_release);
        return;
    }
    // Publishes the key and stages and stores Ready last.
    record.Publish(worker.sel, checksum);
}

// The clock is read only at multiples of 1024 draws. The first such multiple just starts the
// period; a later one prints once 5 s have passed and resets both counters, while the rebase count
// keeps growing.
void DrawPreparation::Count(bool usable) {
    ++(usable ? used : unused);
    static const bool stats = std::getenv("KQ_FRAME_STATS") != nullptr;
    if (!stats || (used + unused) % 1024 != 0) {
        return;
    }
    const s64 now = SteadyNanos();
    if (stats_ns < 0) {
        stats_ns = now;
        return;
    }
    if (now - stats_ns < 5'000'000'000) {
        return;
    }
    std::printf("Draw preparation: %llu prepared pipelines used, %llu not (%u workers, %llu scanner rebases)\n",
                static_cast<unsigned long long>(used), static_cast<unsigned long long>(unused), worker_count,
                static_cast<unsigned long long>(Rebases()));
    std::fflush(stdout);
    used = 0;
    unused = 0;
    stats_ns = now;
}

// Does not wait for the scanner: a scan already running completes, and the hold takes effect at
// its next wait.
void DrawPreparation::HoldScanner(bool hold) {
    {
        std::scoped_lock lock{mutex};
        scanner_held = hold;
    }
    cv.notify_all();
}

// Takes the non-recursive `mutex`, so it must not be called with the lock held.
u64 DrawPreparation::Rebases() const {
    std::scoped_lock lock{mutex};
    return rebases;
}

// Idle means no busy worker, nothing unscanned and nothing left to claim. Without a stop token, it
// blocks for as long as a queued submission stays unscanned, for instance while the scanner is
// held or before the baseline exists.
void DrawPreparation::WaitIdle() {
    std::unique_lock lock{mutex};
    cv.wait(lock, [&] {
        if (busy_workers != 0) {
            return false;
        }
        for (const std::shared_ptr<PreparedSubmission>& submission : submissions) {
            if (!submission->scanned.load(std::memory_order_acquire)) {
                return false;
            }
            const bool claimable = submission->seq >= gpu_seq.load(std::memory_order_acquire) &&
                                   submission->seq >= tail_seq;
            if (claimable && !submission->claimed.load(std::memory_order_relaxed)) {
                return false;
            }
        }
        return true;
    });
}

} // namespace Vulkan
