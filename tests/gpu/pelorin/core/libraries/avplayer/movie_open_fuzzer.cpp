// A movie from the game, opened through its file callbacks: the custom input's reads and seeks,
// the container's probing limited to MP4/QuickTime, and the listing of its streams must cope with
// any bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "core/libraries/avplayer/avplayer_source.h"
#include "shim/core/memory.h"

// Only decoders write guest memory, and none runs here.
bool Core::MemoryManager::TryWriteGuest(VAddr, const void*, u64) {
    std::abort();
}

namespace {

using namespace Libraries::AvPlayer;

struct Movie {
    const uint8_t* data;
    size_t size;
};

s32 Open(void*, const char*) {
    return 3;
}
s32 Close(void*) {
    return 0;
}
s32 ReadOffset(void* object, u8* buffer, u64 position, u32 length) {
    const Movie& movie = *static_cast<Movie*>(object);
    if (position >= movie.size) {
        return 0;
    }
    const size_t n = std::min<size_t>(length, movie.size - position);
    std::memcpy(buffer, movie.data + position, n);
    return static_cast<s32>(n);
}
u64 Size(void* object) {
    return static_cast<Movie*>(object)->size;
}

class Reports : public AvPlayerStateCallback {
public:
    AvPlayerAvSyncMode GetSyncMode() override {
        return AvPlayerAvSyncMode::Default;
    }
    void OnWarning(u32) override {}
    void OnError() override {}
    void OnEOF() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    av_log_set_level(AV_LOG_QUIET);
    Movie movie{data, size};
    AvPlayerInitData init{};
    init.file_replacement = {&movie, &Open, &Close, &ReadOffset, &Size};
    Reports reports;
    AvPlayerSource source(reports);
    if (source.Init(init, "movie.mp4") && source.FindStreams()) {
        const s32 count = source.GetStreamCount();
        for (s32 i = 0; i <= count; ++i) {
            AvPlayerStreamInfo info{};
            source.GetStreamInfo(static_cast<u32>(i), info);
            source.EnableStream(static_cast<u32>(i));
        }
    }
    return 0;
}
