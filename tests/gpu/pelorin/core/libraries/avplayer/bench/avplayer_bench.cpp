// Two costs of video playback. The console-layout copy of a 1080p NV12 picture against a plain
// memcpy of the same bytes; and 1080p pictures handed out per second (through the game's
// allocator and file callbacks, no pacing) against ffmpeg's own decode of the same file.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "bench_main.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/videodec/videodec_nv12.h"
#include "game_callbacks.h"
#include "movies.h"
#include "runtime_memory.h"
#include "shim/core/symbols_resolver.h"

namespace {

using namespace Libraries::AvPlayer;
using Clock = std::chrono::steady_clock;

constexpr int Width = 1920;
constexpr int Height = 1080;
constexpr int Copies = 300;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The source planes and both destination buffers are allocated and filled before the first clock
// reading, so neither timed loop pays for first-touch page faults. The copy and the memcpy write
// the same number of bytes into the same buffer, which is what makes the two times comparable.
void CopyBench() {
    std::vector<u8> luma(size_t(Width) * Height, 1), chroma(size_t(Width) * Height / 2, 2);
    AVFrame frame{};
    frame.width = Width;
    frame.height = Height;
    frame.format = 23; // NV12
    frame.data[0] = luma.data();
    frame.data[1] = chroma.data();
    // Both planes are tightly packed: NV12 interleaves U and V at half resolution, so a chroma row
    // is as many bytes wide as a luma row.
    frame.linesize[0] = frame.linesize[1] = Width;
    const u64 size = Libraries::Videodec::Nv12Size(Width, Height);
    std::vector<u8> out(size), flat(size, 3);

    auto start = Clock::now();
    for (int i = 0; i < Copies; ++i) {
        Libraries::Videodec::CopyNV12Data(out.data(), out.size(), frame);
        // The empty asm takes the buffer's address and clobbers memory, so the compiler must
        // assume the bytes are read and cannot drop or merge the repeated copies.
        asm volatile("" : : "r"(out.data()) : "memory");
    }
    const double copy = SecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < Copies; ++i) {
        std::memcpy(out.data(), flat.data(), size);
        asm volatile("" : : "r"(out.data()) : "memory");
    }
    const double plain = SecondsSince(start);
    const double gib = double(size) * Copies / (1 << 30);
    // The ratio divides the times, plain over copy, which equals copy throughput over memcpy
    // throughput: 0.50 means the layout copy took twice as long.
    std::printf("CopyNV12Data 1080p: %.2f GiB/s; memcpy of the same bytes: %.2f GiB/s; ratio %.2f\n", gib / copy,
                gib / plain, plain / copy);
}

/// Pictures per second of ffmpeg's decode, from its -benchmark line.
double FfmpegFps(const std::string& movie, int frames) {
    // ffmpeg reports on standard error while Capture reads standard output, hence the redirection.
    // The null muxer discards the pictures, so no encoding is timed.
    const std::string out = AvPlayerTest::Capture("ffmpeg -nostdin -benchmark -i '" + movie + "' -f null - 2>&1");
    std::smatch match;
    if (!std::regex_search(out, match, std::regex{R"(rtime=([0-9.]+)s)"})) {
        return 0;
    }
    // The count comes from the caller, not from ffmpeg's report: 100 pictures with rtime=0.5s give
    // 200 per second.
    return frames / std::stod(match[1].str());
}

// The lookup uses a temporary resolver although RegisterLib was given another instance, so it
// relies on the instances sharing one table and on registration having come first.
template <typename F>
F* Export(const char* nid) {
    return reinterpret_cast<F*>(Core::Loader::SymbolsResolver{}.Lookup(nid));
}

void HandOutBench() {
    const std::string movie = AvPlayerTest::MovieDir() + "/bench_1080.mp4";
    // The clip is encoded on the first run and reused afterwards; 4 s at 25 fps is 100 pictures.
    AvPlayerTest::Run("test -f '" + movie +
                      "' || ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 "
                      "-c:v libx264 -preset veryfast -pix_fmt yuv420p '" + movie + "'");
    runtime_memory_reserve();
    constexpr u64 HeapBase = 0x2000000000, HeapSize = u64{128} << 20;
    void* at = reinterpret_cast<void*>(HeapBase);
    if (guest_kernel_map_flexible_memory(&at, HeapSize, 3, kMapFixed) != 0) {
        std::printf("no guest memory\n");
        return;
    }
    // The player keeps using heap and file through the callbacks, so it must be closed before
    // these locals go out of scope.
    GameHeap heap;
    GameFile file;
    game_heap_init(&heap, at, HeapSize);
    game_file_init(&file, nullptr);
    AvPlayerInitData data{};
    data.memory_replacement = {&heap, &game_allocate, &game_deallocate, &game_allocate_texture,
                               &game_deallocate_texture};
    data.file_replacement = {&file, &game_open, &game_close, &game_read_offset, &game_size};
    data.num_output_video_framebuffers = 8;
    Core::Loader::SymbolsResolver symbols;
    RegisterLib(&symbols);
    const auto start = Clock::now();
    AvPlayerHandle player = Export<AvPlayerHandle(AvPlayerInitData*)>("aS66RI0gGgo")(&data);
    Export<s32(AvPlayerHandle, AvPlayerAvSyncMode)>("k-q+xOxdc3E")(player, AvPlayerAvSyncMode::None);
    Export<s32(AvPlayerHandle, const char*)>("KMcEa+rHsIo")(player, movie.c_str());
    // Looked up once, so that the polling loop does not time the symbol table.
    auto* const video = Export<bool(AvPlayerHandle, AvPlayerFrameInfoEx*)>("JdksQu8pNdQ");
    auto* const active = Export<bool(AvPlayerHandle)>("UbQoYawOsfY");
    int frames = 0;
    // Started by the player itself; timed from the player's creation, as ffmpeg's time counts its
    // opening of the file.
    while (frames == 0 || active(player)) {
        AvPlayerFrameInfoEx info{};
        if (video(player, &info)) {
            ++frames;
        } else {
            std::this_thread::yield();
        }
    }
    // Read before the player is closed and before ffmpeg runs, so neither counts towards the
    // hand-out time.
    const double fps = frames / SecondsSince(start);
    Export<s32(AvPlayerHandle)>("NkJwDzKmIlw")(player);
    const double reference = FfmpegFps(movie, frames);
    std::printf("1080p hand-out: %d pictures, %.1f per second; ffmpeg -benchmark: %.1f per second; ratio %.2f\n",
                frames, fps, reference, reference > 0 ? fps / reference : 0.0);
}

} // namespace

KQ_BENCH_MAIN(avplayer_bench) {
    CopyBench();
    HandOutBench();
    return 0;
}
