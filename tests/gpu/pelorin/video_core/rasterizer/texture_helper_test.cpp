// Textures bound on the helper thread "kq:TexBind" beside the recording thread, on lavapipe with the
// validation layers: the descriptor writes (with the image, sampler and buffer infos they point
// at) equal those of serial binding, over scene b's texturing pixel program drawn through
// DrawRecord and over random mixes of stages; which draws and stages the helper takes; and the
// helper thread's own fork, join, sleep and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding_fixture.h"
#include "scene_b_draw.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace texture_helper_test {

using namespace BindingTest;
using namespace std::chrono_literals;

/// One binding's result: the writes with their infos resolved to positions and contents.
struct Bound {
    // Holds positions rather than pointers: the rasterizer's info arrays are reset and filled
    // again by the next binding, so a raw pointer kept in a capture would show later contents. A
    // position still fits the copies kept beside it in Bound.
    struct Write {
        u32 binding, element, count;
        vk::DescriptorType type;
        std::ptrdiff_t image_at = -1; // position in image_infos, -1 without
        std::ptrdiff_t buffer_at = -1;
    };
    std::vector<Write> writes;
    std::vector<vk::DescriptorImageInfo> images;
    std::vector<vk::DescriptorBufferInfo> buffers;
    std::array<u8, 56> buf_offsets{};
    std::vector<VideoCore::ImageId> bound_images;
};

// Has to run on the recording thread after the binding and before ResetBindings, since it reads
// the rasterizer's working arrays as the last binding left them. Everything is copied, so the
// result outlives the next binding.
Bound Capture(const Vulkan::Rasterizer& r) {
    Bound out;
    for (const vk::WriteDescriptorSet& w : r.set_writes) {
        // Subtracting the start of the array turns a pointer into an index: a write whose
        // pImageInfo is the address of the third image info gets image_at 2. A null pointer gives
        // -1, which the comparison takes as "no info of this kind".
        out.writes.push_back({w.dstBinding, w.dstArrayElement, w.descriptorCount, w.descriptorType,
                              w.pImageInfo ? w.pImageInfo - r.image_infos.data() : -1,
                              w.pBufferInfo ? w.pBufferInfo - r.buffer_infos.data() : -1});
    }
    out.images.assign(r.image_infos.begin(), r.image_infos.end());
    out.buffers.assign(r.buffer_infos.begin(), r.buffer_infos.end());
    // std::copy goes by the length of the source alone, so the push data may hold at most the 56
    // offsets that Bound has room for. Raise both together.
    std::copy(r.push_data.buf_offsets.begin(), r.push_data.buf_offsets.end(), out.buf_offsets.begin());
    out.bound_images.assign(r.bound_images.begin(), r.bound_images.end());
    return out;
}

/// Every field of every write and of every info it points at. Small read-only buffers are copies in
/// the stream buffer, made afresh by every binding: of those only the bytes bound are compared (the
/// range less the push data's offset into it), not where the copy lies.
void ExpectSameWrites(const Bound& helper, const Bound& serial, const std::string& where, vk::Buffer stream) {
    // Equal lengths are what makes indexing both lists with one counter valid below. A failed
    // ASSERT leaves only this function, not the calling test, so callers with loops go on unless
    // they check for failure themselves.
    ASSERT_EQ(helper.writes.size(), serial.writes.size()) << where;
    // Counts the buffer writes met so far and serves as the index into buf_offsets. This holds
    // only while buffer writes come in the same order as their offsets in the push data; image and
    // sampler writes don't advance it.
    u32 slot = 0;
    for (size_t i = 0; i < helper.writes.size(); ++i) {
        const Bound::Write& a = helper.writes[i];
        const Bound::Write& b = serial.writes[i];
        EXPECT_EQ(a.binding, b.binding) << where << " write " << i;
        EXPECT_EQ(a.element, b.element) << where << " write " << i;
        EXPECT_EQ(a.count, b.count) << where << " write " << i;
        EXPECT_EQ(a.type, b.type) << where << " write " << i;
        EXPECT_EQ(a.image_at, b.image_at) << where << " write " << i;
        EXPECT_EQ(a.buffer_at, b.buffer_at) << where << " write " << i;
        // A write without image infos has image_at -1 and skips the loop. Otherwise count infos in
        // a row are compared: image_at 2 with count 3 covers infos 2, 3 and 4. The helper's
        // position is used for both sides, and at() throws if the serial capture is shorter
        // instead of reading past its end.
        for (u32 k = 0; a.image_at >= 0 && k < a.count; ++k) {
            const vk::DescriptorImageInfo& x = helper.images.at(a.image_at + k);
            const vk::DescriptorImageInfo& y = serial.images.at(a.image_at + k);
            EXPECT_EQ(x.sampler, y.sampler) << where << " write " << i;
            EXPECT_EQ(x.imageView, y.imageView) << where << " write " << i;
            EXPECT_EQ(x.imageLayout, y.imageLayout) << where << " write " << i;
        }
        if (a.buffer_at >= 0) {
            const vk::DescriptorBufferInfo& x = helper.buffers.at(a.buffer_at);
            const vk::DescriptorBufferInfo& y = serial.buffers.at(a.buffer_at);
            EXPECT_EQ(x.buffer, y.buffer) << where << " write " << i;
            // The exception for stream copies applies only if both bindings used the stream
            // buffer. If just one of them did, the strict branch runs and the differing handles
            // have already been reported.
            if (x.buffer == stream && y.buffer == stream) {
                // The bound range includes the offset that the push data adds, so the offset is
                // taken off first. A range of 20 with offset 4 and a range of 28 with offset 12
                // both bind 16 bytes and count as equal.
                EXPECT_EQ(x.range - helper.buf_offsets[slot], y.range - serial.buf_offsets[slot])
                    << where << " write " << i;
            } else {
                EXPECT_EQ(x.offset, y.offset) << where << " write " << i;
                EXPECT_EQ(x.range, y.range) << where << " write " << i;
                EXPECT_EQ(helper.buf_offsets[slot], serial.buf_offsets[slot]) << where << " write " << i;
            }
            ++slot;
        }
    }
    // Catches infos that were added but that no write points at, which the loop above can't see.
    // The list of bound images is compared in order too, not as a set.
    EXPECT_EQ(helper.images.size(), serial.images.size()) << where;
    EXPECT_EQ(helper.buffers.size(), serial.buffers.size()) << where;
    EXPECT_EQ(helper.bound_images, serial.bound_images) << where;
}

/// The rasterizer's helper counters at one moment.
struct Counts {
    // The first three sort draws by outcome, while posted counts tasks handed to the helper
    // thread. They move separately: a draw that is forked and then declined raises both posted and
    // serial.
    u64 full, partial, serial, posted;
};

class HelperBinding : public BindingTables {
protected:
    void SetUp() override {
        // The variable must be in place before the base SetUp creates the rasterizer, which reads
        // it. It is removed right after, so that a later fixture in the same process doesn't
        // inherit the helper.
        setenv("KQ_TEXTURE_HELPER", "1", 1);
        BindingTables::SetUp();
        unsetenv("KQ_TEXTURE_HELPER");
    }

    /// Binds on the recording thread, with the helper (bit 34 clear) or serially (set).
    Bound BindWith(const Stages& stages, bool helper, bool is_compute = false) {
        // The toggle is set before the binding starts and cleared once it is over, so each call
        // leaves the helper allowed for whatever follows.
        SetSerial(!helper);
        Bound out;
        OnGpuThread([&] {
            EXPECT_TRUE(rasterizer->BindStages(stages, is_compute, 0));
            // The order matters: the capture comes between the binding and the reset. Locals are
            // captured by reference, so this also relies on OnGpuThread having run the lambda by
            // the time it returns.
            out = Capture(*rasterizer);
            rasterizer->ResetBindings(is_compute);
        });
        SetSerial(false);
        return out;
    }
    // The bit lists a disabled optimization, so setting it turns the helper off. It is global
    // state shared with the rasterizer, and a test that leaves it set would make later bindings
    // serial.
    static void SetSerial(bool serial) {
        if (serial) {
            runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptTextureBindHelper);
        } else {
            runtime_disabled_optimizations &= ~AmdGpu::ToggleBit(AmdGpu::OptTextureBindHelper);
        }
    }
    /// Binds serially until every image is found and remembered (a binding that registers an image
    /// remembers nothing: the registry changed under it).
    void Warm(const Stages& stages, bool is_compute = false) {
        // The first pass may register images, which changes the registry and so leaves no usable
        // memo. The second finds them registered and remembers them. One pass would be enough only
        // for images that are already registered.
        BindWith(stages, false, is_compute);
        BindWith(stages, false, is_compute);
    }
    void ExpectSame(const Bound& helper, const Bound& serial, const std::string& where) {
        ExpectSameWrites(helper, serial, where, rasterizer->GetBufferCache().GetStreamBuffer().Handle());
    }
    Counts Now() const {
        return {rasterizer->helper_full, rasterizer->helper_partial, rasterizer->helper_serial,
                rasterizer->GetBindHelper().posted.load()};
    }
    /// The 64 x 64 texture number `k` of the fixture's pool.
    AmdGpu::Image Texture(u32 k) const {
        // Textures lie 0x4000 bytes apart, which is 64 * 64 * 4, so neighbours touch but don't
        // overlap. Number 3 starts at base + 0x4C000.
        return Tsharp(base + 0x40000 + k * 0x4000);
    }
};

TEST_F(HelperBinding, TheHelperThreadRunsNamedTexBind) {
    Vulkan::BindHelper& helper = rasterizer->GetBindHelper();
    ASSERT_TRUE(helper.running);
    std::string name;
    helper.Post(
        [](void* context) {
            // pthread_getname_np needs room for 16 bytes, the Linux limit for a thread name with
            // its terminator. The string is written on the helper thread, and the Join below is
            // what makes reading it on this thread valid.
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
            *static_cast<std::string*>(context) = buffer;
        },
        &name);
    helper.Join();
    EXPECT_EQ(name, "kq:TexBind");
}

TEST_F(HelperBinding, AnImageOperationOnAnotherThreadWaitsForTheActiveTask) {
    Vulkan::BindHelper& helper = rasterizer->GetBindHelper();
    struct Task {
        std::atomic<bool> release = false;
        std::atomic<bool> finished = false;
    } task;
    // The task spins until it is released, which keeps the helper active for as long as the test
    // needs. The context is a local of the test, so the task has to be joined before the function
    // ends.
    helper.Post(
        [](void* context) {
            auto& t = *static_cast<Task*>(context);
            while (!t.release.load()) {
                std::this_thread::yield();
            }
            t.finished = true;
        },
        &task);
    std::atomic<bool> joined = false;
    bool finished_at_join = false;
    std::thread other{[&] {
        // The runtime calls the rasterizer's hook before it touches an image.
        device->runtime.BeforeImageAccess();
        // Read before joined is set, so it records whether the task was over at the moment the
        // hook returned. A plain bool is enough because this thread reads it only after
        // other.join().
        finished_at_join = task.finished.load();
        joined = true;
    }};
    // Gives the hook time to return too early. A slow machine can't make the check fail wrongly:
    // if the other thread hasn't even started after 30 ms, joined is still false.
    std::this_thread::sleep_for(30ms);
    // EXPECT rather than ASSERT matters here: returning at this point would destroy a std::thread
    // that is still joinable, which ends the process, and would leave the task spinning on a dead
    // local.
    EXPECT_FALSE(joined.load()) << "the hook returned while the task ran";
    // The release must come before other.join(). The other thread waits for the task and the task
    // waits for this flag, so the reverse order would never finish.
    task.release = true;
    other.join();
    EXPECT_TRUE(finished_at_join);
    EXPECT_TRUE(helper.Active()) << "only the posting thread ends the task's span";
    helper.Join();
    EXPECT_FALSE(helper.Active());
    // With nothing active the hook returns at once.
    Vulkan::Rasterizer::JoinBindHelper(rasterizer.get());
}

TEST_F(HelperBinding, AStageWithAKnownImageIsBoundOnTheHelperWithTheWritesOfSerialBinding) {
    Stage fragment{SwStage::Fragment, 0xF10};
    // The fragment stage mixes a known image with a null one. The null descriptor has nothing to
    // look up and must not make the helper decline the stage, as the expected rise of the full
    // counter shows.
    fragment.Buffer(Vsharp(base + 0x100040, 16, 4)).Image(Texture(0)).Image(Tsharp(0)).Sampler(AmdGpu::Sampler{});
    Stage vertex{SwStage::Vertex, 0xE10};
    vertex.Buffer(Vsharp(base + 0x100400, 4, 64)).Image(Texture(1)).Sampler(AmdGpu::Sampler{});
    const Stages stages = Graphics(fragment.info.get(), vertex.info.get());
    Warm(stages);

    const Counts before = Now();
    const Bound helper = BindWith(stages, true);
    // The task counts stages, not images: these two stages hold three images between them, yet
    // both numbers are 2.
    EXPECT_EQ(rasterizer->texture_task.count, 2u);
    EXPECT_EQ(rasterizer->texture_task.completed, 2u);
    EXPECT_EQ(Now().full, before.full + 1);
    EXPECT_EQ(Now().posted, before.posted + 1);
    const Bound serial = BindWith(stages, false);
    EXPECT_EQ(Now().serial, before.serial + 1);
    ExpectSame(helper, serial, "two stages");
    // Equality alone would also hold if both bindings had written empty views, so one known image
    // is checked for a real view.
    EXPECT_TRUE(helper.images[0].imageView);
}

TEST_F(HelperBinding, AStaleMemoInTheSecondStageLeavesThatStageToTheRecordingThread) {
    Stage fragment{SwStage::Fragment, 0xF11};
    fragment.Image(Texture(2)).Sampler(AmdGpu::Sampler{});
    // Warms the fragment stage alone. Adding the vertex stage here would register its texture and
    // take away the stale memo that the test is about.
    Warm(Graphics(fragment.info.get(), nullptr));
    // The vertex stage's image was never looked up: its memo is of no registry generation.
    Stage vertex{SwStage::Vertex, 0xE11};
    vertex.Buffer(Vsharp(base + 0x100800, 16, 8)).Image(Texture(3));
    const Stages stages = Graphics(fragment.info.get(), vertex.info.get());

    const Counts before = Now();
    // The helper's binding has to come first, because the serial one looks the vertex image up and
    // would leave nothing stale.
    const Bound helper = BindWith(stages, true);
    // Stages are taken in order with the fragment stage ahead of the vertex stage, so 1 means that
    // the fragment stage was done on the helper and the vertex stage was left over.
    EXPECT_EQ(rasterizer->texture_task.completed, 1u);
    EXPECT_EQ(Now().partial, before.partial + 1);
    EXPECT_EQ(Now().full, before.full);
    EXPECT_EQ(Now().serial, before.serial);
    const Bound serial = BindWith(stages, false);
    ExpectSame(helper, serial, "stale second stage");
    // Two images and one sampler share the info array in stage order: fragment image 0, fragment
    // sampler 1, vertex image 2. Entry 2 is therefore the one the recording thread filled in.
    ASSERT_EQ(helper.images.size(), 3u);
    EXPECT_TRUE(helper.images[2].imageView);
}

TEST_F(HelperBinding, ADeclinedFirstStageCountsTheDrawAsSerial) {
    Stage vertex{SwStage::Vertex, 0xE12};
    vertex.Image(Texture(4));
    Warm(Graphics(nullptr, vertex.info.get()));
    Stage fragment{SwStage::Fragment, 0xF12};
    fragment.Image(Texture(5)).Sampler(AmdGpu::Sampler{});
    const Stages stages = Graphics(fragment.info.get(), vertex.info.get());

    const Counts before = Now();
    const Bound helper = BindWith(stages, true);
    // The helper stops at the first stage it declines. The vertex stage is warm and could have
    // been bound, but it comes after the fragment stage and so isn't reached.
    EXPECT_EQ(rasterizer->texture_task.completed, 0u);
    EXPECT_EQ(Now().serial, before.serial + 1);
    EXPECT_EQ(Now().partial, before.partial);
    EXPECT_EQ(Now().posted, before.posted + 1) << "the draw was forked, the helper declined";
    const Bound serial = BindWith(stages, false);
    ExpectSame(helper, serial, "declined first stage");
}

TEST_F(HelperBinding, ADispatchIsAlwaysBoundSerially) {
    Stage compute{SwStage::Compute, 0xC12};
    compute.Buffer(Vsharp(base + 0x100c00, 4, 16)).Image(Texture(6)).Sampler(AmdGpu::Sampler{});
    Warm(Compute(compute.info.get()), true);
    const Counts before = Now();
    // The helper is allowed here and the image is known, so the unchanged posted count below can
    // only come from the binding being a dispatch.
    BindWith(Compute(compute.info.get()), true, true);
    EXPECT_EQ(Now().serial, before.serial + 1);
    EXPECT_EQ(Now().posted, before.posted);
}

// The scene targets read the texture cache's slots without its lock; the check the rasterizer
// hands them (asserted by their lookup) admits the recording thread and refuses the helper.
TEST_F(HelperBinding, SceneTargetLookupsBelongToTheRecordingThread) {
    Vulkan::SceneTargets& scene = rasterizer->GetSceneTargets();
    ASSERT_TRUE(scene.on_recording_thread);
    bool recording = false;
    OnGpuThread([&] { recording = scene.on_recording_thread(); });
    EXPECT_TRUE(recording);
    // Starts at the answer that fails, as recording does above with false, so the expectation
    // passes only if the check really ran and refused.
    bool helper = true;
    std::thread([&] {
        Vulkan::BindHelper::on_helper = true;
        helper = scene.on_recording_thread();
    }).join();
    EXPECT_FALSE(helper);
}

TEST_F(HelperBinding, ImagesTheHelperMayNotBindAreLeftToTheRecordingThread) {
    // Each case changes the image, states whether the helper may then bind it, and restores it.
    // The same image serves all cases, so an undo that leaves something behind would spoil the
    // cases after it.
    struct Case {
        const char* what;
        std::function<void(VideoCore::Image&)> change;
        std::function<void(VideoCore::Image&)> undo;
        bool bound_on_helper;
    };
    Vulkan::SceneTargets& scene = rasterizer->GetSceneTargets();
    const Case cases[] = {
        {"unchanged", [](VideoCore::Image&) {}, [](VideoCore::Image&) {}, true},
        {"to be rebound", [](VideoCore::Image& i) { i.binding.needs_rebind = 1; },
         [](VideoCore::Image& i) { i.binding.needs_rebind = 0; }, false},
        {"dirty", [](VideoCore::Image& i) { i.flags |= VideoCore::ImageFlagBits::CpuDirty; },
         [](VideoCore::Image& i) { i.flags &= ~VideoCore::ImageFlagBits::CpuDirty; }, false},
        {"tracked by the scene targets", [&](VideoCore::Image& i) { scene.tracked.insert(i.image_uid); },
         [&](VideoCore::Image&) { scene.tracked.clear(); }, false},
        {"tracked while the scene targets copy",
         [&](VideoCore::Image& i) {
             // Being tracked is a reason to decline only while the scene targets aren't copying.
             // With copying set, the same tracked image is accepted, so the expected value differs
             // from the case before.
             scene.tracked.insert(i.image_uid);
             scene.copying = true;
         },
         [&](VideoCore::Image&) {
             scene.tracked.clear();
             scene.copying = false;
         },
         true},
    };
    Stage fragment{SwStage::Fragment, 0xF13};
    fragment.Image(Texture(7));
    const Stages stages = Graphics(fragment.info.get(), nullptr);
    Warm(stages);
    for (const Case& c : cases) {
        VideoCore::ImageId id{};
        OnGpuThread([&] {
            VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
            // The range is exactly one pool texture, 64 * 64 * 4 = 16384 bytes. The image exists
            // because Warm has registered it.
            id = cache.FindImageFromRange(Texture(7).Address(), 64 * 64 * 4, false);
            ASSERT_TRUE(id);
            c.change(cache.GetImage(id));
        });
        const Counts before = Now();
        bool declined = false;
        OnGpuThread([&] {
            // Asks the rule directly, without a draw, so posted must stay as it was. The undo runs
            // in the same lambda, before other work on the recording thread can see the changed
            // image.
            declined = !rasterizer->TexturesBindableOnHelper(*fragment.info, nullptr);
            c.undo(rasterizer->GetTextureCache().GetImage(id));
        });
        EXPECT_EQ(declined, !c.bound_on_helper) << c.what;
        EXPECT_EQ(Now().posted, before.posted) << c.what;
        // And through a draw: after the change the stage is bound serially, then on the helper.
        OnGpuThread([&] { c.change(rasterizer->GetTextureCache().GetImage(id)); });
        // The rule could be right and still not be applied, so the same change is tried in a real
        // binding. Only an accepted image may raise the full count, by one.
        const u64 full = rasterizer->helper_full;
        SetSerial(false);
        OnGpuThread([&] {
            ASSERT_TRUE(rasterizer->BindStages(stages, false, 0));
            c.undo(rasterizer->GetTextureCache().GetImage(id));
            rasterizer->ResetBindings(false);
        });
        EXPECT_EQ(rasterizer->helper_full, full + (c.bound_on_helper ? 1 : 0)) << c.what;
        Warm(stages); // refreshes what the case changed
    }
}

TEST_F(HelperBinding, RandomStageMixesBindTheSameWritesOnTheHelperAsSerially) {
    std::mt19937 random{0x7E4B1D};
    // Gives 0 to n - 1, so n must not be zero. The fixed seed makes each run build the same mixes,
    // and a failing draw number can be reproduced.
    const auto pick = [&](u32 n) { return static_cast<u32>(random() % n); };
    constexpr u32 Draws = 240;
    constexpr u32 PoolTextures = 12;
    const SwStage slots[] = {SwStage::Fragment, SwStage::TessellationControl, SwStage::TessellationEval, SwStage::Vertex,
                             SwStage::Geometry};
    // The stage tables hold bare pointers to each Stage's info, so the stages are kept here,
    // beyond the loop pass that made them, until the test ends.
    std::vector<std::unique_ptr<Stage>> keep;
    u64 rejected_lines = 0;
    const Counts start = Now();
    for (u32 d = 0; d < Draws; ++d) {
        Stages stages{};
        const u32 num_stages = 1 + pick(3);
        for (u32 s = 0; s < num_stages; ++s) {
            const SwStage sw = slots[pick(5)];
            // A stage drawn twice is skipped, so a draw has one to three stages. It never has
            // none, since the first pick always finds its slot empty.
            if (stages[static_cast<u32>(sw)] != nullptr) {
                continue;
            }
            // The second argument stays unique over the whole run: s is below 3 and each draw has
            // 8 numbers to itself. Draw 2 with s = 1 gets 0x10011.
            auto stage = std::make_unique<Stage>(sw, 0x10000 + d * 8 + s);
            for (u32 b = pick(4); b > 0; --b) {
                // Read only: a written range changes where the buffer cache binds it next time.
                stage->Buffer(Vsharp(base + 0x100000 + pick(64) * 0x400 + pick(16) * 4, 4, 1 + pick(64)));
            }
            for (u32 i = pick(5); i > 0; --i) {
                // Of 16 equally likely kinds, 0 is a null image, 1 has a number format that is
                // rejected and 2 is accessed with a constant index. The other 13 are plain
                // textures from the pool.
                const u32 kind = pick(16);
                AmdGpu::Image tsharp = kind == 0 ? Tsharp(0) : Texture(pick(PoolTextures));
                if (kind == 1) {
                    tsharp.num_format = 8; // rejected, with a warning
                }
                stage->Image(tsharp, kind == 2 ? Mode::ConstantIndex : Mode::None);
            }
            for (u32 j = pick(3); j > 0; --j) {
                AmdGpu::Sampler ssharp{};
                ssharp.xy_mag_filter.Assign(static_cast<AmdGpu::Filter>(pick(2)));
                stage->Sampler(ssharp);
            }
            stages[static_cast<u32>(sw)] = stage->info.get();
            keep.push_back(std::move(stage));
        }
        // GoogleTest allows one stderr capture at a time, so each is fetched before the next
        // begins. Separate captures let the warnings of the two bindings be compared by number,
        // which shows that the helper neither drops nor repeats them.
        testing::internal::CaptureStderr();
        // Binding on the helper first lets it meet textures that no earlier draw has registered.
        // Those early draws supply the partial and declined outcomes counted at the end; the
        // serial binding then registers what was new.
        const Bound helper = BindWith(stages, true);
        const std::string helper_log = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        const Bound serial = BindWith(stages, false);
        const std::string serial_log = testing::internal::GetCapturedStderr();
        ExpectSame(helper, serial, "draw " + std::to_string(d));
        EXPECT_EQ(CountLines(helper_log, "Rejecting invalid T#"), CountLines(serial_log, "Rejecting invalid T#"))
            << "draw " << d;
        rejected_lines += CountLines(helper_log, "Rejecting invalid T#");
        // ExpectSame reports but doesn't stop this loop, so the test ends at the first bad draw
        // instead of repeating similar failures for the rest.
        if (HasFailure()) {
            return;
        }
    }
    const Counts end = Now();
    // The mix takes every path: whole draws on the helper, partial ones and serial ones.
    EXPECT_GT(end.full - start.full, Draws / 4);
    EXPECT_GT(end.partial - start.partial, 0u);
    // Each draw is bound serially once on purpose, which already makes 240. Going above that needs
    // at least one draw that was meant for the helper and ended up serial.
    EXPECT_GT(end.serial - start.serial, Draws);
    EXPECT_GT(rejected_lines, 0u);
}

// ---- Scene b's texturing pixel program, drawn through DrawRecord ----

TEST_F(HelperBinding, SceneBsTexturingProgramDrawsWithTheWritesOfSerialBinding) {
    ASSERT_TRUE(SceneB::SetSceneB(regs(), base)) << "the triangle program is missing";
    const Vulkan::GraphicsPipeline* pipeline = nullptr;
    OnGpuThread([&] { pipeline = rasterizer->GetPipelineCache().GetGraphicsPipeline({}); });
    ASSERT_NE(pipeline, nullptr);
    ASSERT_TRUE(pipeline->IsValid());
    const Shader::Info* fs = pipeline->GetStages()[static_cast<u32>(SwStage::Fragment)];
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->images.size(), 2u);
    ASSERT_EQ(fs->samplers.size(), 1u);

    // Unlike BindWith there is no reset after the capture: DrawRecord does the whole draw, and the
    // arrays are read as it leaves them.
    const auto draw = [&](bool helper) {
        SetSerial(!helper);
        Bound out;
        OnGpuThread([&] {
            rasterizer->DrawRecord(pipeline, nullptr, false, 0);
            out = Capture(*rasterizer);
        });
        SetSerial(false);
        return out;
    };
    draw(false); // the target, the textures and their memos
    draw(false);
    for (u32 round = 0; round < 4; ++round) {
        const Counts before = Now();
        const Bound helper = draw(true);
        EXPECT_EQ(Now().full, before.full + 1) << "round " << round;
        const Bound serial = draw(false);
        ExpectSame(helper, serial, "round " + std::to_string(round));
        // Two images and one sampler, as checked on the fragment stage above. The sampler comes
        // last, so entries 0 and 1 must have views and entry 2 a sampler.
        ASSERT_EQ(helper.images.size(), 3u);
        EXPECT_TRUE(helper.images[0].imageView);
        EXPECT_TRUE(helper.images[1].imageView);
        EXPECT_TRUE(helper.images[2].sampler);
    }
    OnGpuThread([&] { rasterizer->GetScheduler().Finish(); });
}

// ---- The draw pipe's stage B as the recording thread ----

class HelperOnStageB : public HelperBinding {
protected:
    void SetUp() override {
        // Both variables must be set before the base SetUp, which adds the helper's own variable
        // and creates the rasterizer with all three in place.
        setenv("KQ_THREADED_RECORDING", "1", 1);
        setenv("KQ_DRAW_PIPE", "1", 1);
        HelperBinding::SetUp();
        unsetenv("KQ_THREADED_RECORDING");
        unsetenv("KQ_DRAW_PIPE");
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the rasterizer may not
        // exist. If it does, the pipe is drained first, so that no posted draw is still being
        // recorded while the fixture goes away.
        if (rasterizer != nullptr) {
            OnGpuThread([&] { rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test"); });
        }
        HelperBinding::TearDown();
    }
};

TEST_F(HelperOnStageB, StageBBindsSceneBsTexturesWithTheHelperAsSerially) {
    ASSERT_NE(rasterizer->GetDrawPackets(), nullptr);
    ASSERT_TRUE(SceneB::SetSceneB(regs(), base)) << "the triangle program is missing";
    // Posted to stage B, which records it; what its binding left is read after the drain.
    const auto draw = [&](bool helper) {
        SetSerial(!helper);
        Bound out;
        OnGpuThread([&] {
            // Marks all blocks dirty before each draw, so the helper's draw and the serial one
            // start from the same dirty state.
            device->gpu->GetPipeDirty().blocks.set();
            rasterizer->Draw(false, 0, nullptr);
            // The binding happens on stage B, so its arrays may be read only once the pipe is
            // empty. The serial toggle is also restored only after this, because stage B is still
            // recording the draw until then.
            rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test");
            out = Capture(*rasterizer);
        });
        SetSerial(false);
        return out;
    };
    draw(false);
    draw(false);
    // The ring's head is taken after the warming draws, so the last check shows that the compared
    // draws themselves went through the pipe and weren't recorded directly.
    const u64 posted_packets = rasterizer->GetDrawPackets()->Ring().Head();
    for (u32 round = 0; round < 3; ++round) {
        const Counts before = Now();
        const Bound helper = draw(true);
        EXPECT_EQ(Now().full, before.full + 1) << "round " << round;
        const Bound serial = draw(false);
        ExpectSame(helper, serial, "round " + std::to_string(round));
        ASSERT_EQ(helper.images.size(), 3u);
        EXPECT_TRUE(helper.images[0].imageView);
        EXPECT_TRUE(helper.images[2].sampler);
    }
    EXPECT_GT(rasterizer->GetDrawPackets()->Ring().Head(), posted_packets) << "the draws went through the pipe";
}

// ---- Without the variable, or with it "0", there is no helper ----

class NoHelper : public BindingTables, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        // setenv needs a real string, so the null parameter stands for "unset". Removing the
        // variable explicitly also covers a value inherited from the environment the tests were
        // started in.
        if (GetParam() != nullptr) {
            setenv("KQ_TEXTURE_HELPER", GetParam(), 1);
        } else {
            unsetenv("KQ_TEXTURE_HELPER");
        }
        BindingTables::SetUp();
        unsetenv("KQ_TEXTURE_HELPER");
    }
};

TEST_P(NoHelper, EveryDrawIsCountedAsSerial) {
    ASSERT_FALSE(rasterizer->GetBindHelper().running);
    Stage fragment{SwStage::Fragment, 0xF20};
    fragment.Image(Tsharp(base + 0x40000)).Sampler(AmdGpu::Sampler{});
    for (u32 i = 0; i < 5; ++i) {
        ASSERT_TRUE(Bind(Graphics(fragment.info.get(), nullptr)));
    }
    EXPECT_EQ(rasterizer->helper_serial, 5u);
    EXPECT_EQ(rasterizer->helper_full, 0u);
    EXPECT_EQ(rasterizer->helper_partial, 0u);
    EXPECT_EQ(rasterizer->GetBindHelper().posted.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Variable, NoHelper, ::testing::Values(nullptr, "0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // A test name has to be a valid, unique identifier and a null
                             // parameter can't be turned into a string, so both cases are named by
                             // hand.
                             return std::string(info.param == nullptr ? "Unset" : "Zero");
                         });

// ---- The helper thread alone ----

TEST(BindHelperThread, AStopRequestWhileTheHelperSleepsEndsIt) {
    auto helper = std::make_unique<Vulkan::BindHelper>(true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for the state under test: a stop request that arrives while the helper still spins
    // would take another path. The deadline turns a helper that never sleeps into a failure
    // instead of a hang.
    while (!helper->sleeping.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(helper->sleeping.load()) << "the helper never went to sleep after its spin";
    std::atomic<bool> ended = false;
    // The destructor runs on a thread of its own so that this one can watch it against a deadline.
    // A missed wake-up would otherwise block right here, with nothing reported.
    std::thread stopper{[&] {
        helper.reset();
        ended = true;
    }};
    const auto stop_deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended.load() && std::chrono::steady_clock::now() < stop_deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ended.load()) << "the destructor did not end the sleeping helper";
    stopper.join();
}

TEST(BindHelperThread, NoPostIsLostUnderRandomTasksAndPauses) {
    // Posts land while the helper spins, while it is about to sleep and while it sleeps; each
    // task's effects are seen after the join. Bounded: 3000 posts or 20 s.
    Vulkan::BindHelper helper{true};
    // The fields are plain on purpose of the check: Post must make spins visible to the helper,
    // and Join must make value visible here. Atomics would hide a missing ordering from the thread
    // sanitizer.
    struct Work {
        u64 value = 0;
        u32 spins = 0;
    } work;
    std::mt19937 random{77};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    u64 expected = 0;
    u32 posts = 0;
    for (; posts < 3000 && std::chrono::steady_clock::now() < deadline; ++posts) {
        work.spins = random() % 64;
        helper.Post(
            [](void* context) {
                auto& w = *static_cast<Work*>(context);
                for (u32 i = 0; i < w.spins; ++i) {
                    // A compiler barrier that emits no instruction. Without it the empty loop
                    // could be removed, and all tasks would take about the same time.
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                }
                ++w.value;
            },
            &work);
        ++expected;
        helper.Join();
        ASSERT_EQ(work.value, expected);
        // One post in eight is followed by a sleep of 90 to 129 microseconds, one in eight by 0 to
        // 1999, and the rest by none. This spreads the next post over the helper's spinning, its
        // falling asleep and its sleep.
        const u32 pause = random() % 8;
        if (pause == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds{90 + random() % 40});
        } else if (pause == 1) {
            std::this_thread::sleep_for(std::chrono::microseconds{random() % 2000});
        }
    }
    // The time limit may end the loop early on a slow machine, so a minimum makes sure that enough
    // posts were tried for the result to mean something.
    EXPECT_GE(posts, 100u);
    EXPECT_EQ(helper.done.load(), helper.posted.load());
    EXPECT_GT(helper.task_cycles.load(), 0u);
}

TEST(BindHelperThread, DisjointWritesOfBothThreadsAreSeenAfterTheJoinWhileOthersJoinFromOutside) {
    // The binding protocol in miniature, for the thread sanitizer: places fixed before the fork,
    // the helper fills its share, the posting thread the rest, and everything is read after the
    // join; a third thread keeps calling the image access hook's join meanwhile. Randomized,
    // bounded: 2000 rounds or 20 s.
    Vulkan::BindHelper helper{true};
    struct Share {
        std::array<u64, 64> slots{};
        u32 split = 0;
        u64 round = 0;
        u32 completed = 0;
    } share;
    std::atomic<bool> stop = false;
    std::atomic<u64> outside_joins = 0;
    std::thread outside{[&] {
        while (!stop.load()) {
            helper.JoinFromOutside();
            outside_joins.fetch_add(1);
            std::this_thread::yield();
        }
    }};
    std::mt19937 random{4242};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    u32 rounds = 0;
    for (; rounds < 2000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        // Ranges from 0 to 64, so both extremes occur: 0 leaves all slots to the posting thread
        // and 64 gives them all to the helper.
        share.split = random() % 65;
        share.round = rounds + 1;
        helper.Post(
            [](void* context) {
                auto& s = *static_cast<Share*>(context);
                for (u32 i = 0; i < s.split; ++i) {
                    // Slot 5 of round 3 gets 305. Slots stay below 100, so no value of one round
                    // equals a value of another, and a slot left over from an earlier round is
                    // noticed.
                    s.slots[i] = s.round * 100 + i;
                }
                s.completed = s.split;
            },
            &share);
        // Starts where the helper's share ends, so no slot is written by both threads and the two
        // loops may run at the same time without a lock.
        for (u32 i = share.split; i < share.slots.size(); ++i) {
            share.slots[i] = share.round * 100 + i;
        }
        // In about one round of 16 the posting thread dawdles for up to 299 microseconds, so that
        // the helper can be done before the join as well as after it.
        if (random() % 16 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds{random() % 300});
        }
        helper.Join();
        ASSERT_EQ(share.completed, share.split);
        for (u32 i = 0; i < share.slots.size(); ++i) {
            ASSERT_EQ(share.slots[i], share.round * 100 + i) << "round " << rounds << " slot " << i;
        }
    }
    // The outside thread loops until it sees this flag, so it must be set before the join. The
    // join in turn has to come before the helper is destroyed, as that thread still calls into it.
    stop = true;
    outside.join();
    EXPECT_GE(rounds, 100u);
    EXPECT_GT(outside_joins.load(), 0u);
}

} // namespace texture_helper_test
