/*
 * Implements the ownership of guest memory blocks and the custom FFmpeg input over the game's file
 * callbacks. A GuestBuffer obtains its block on construction and returns it through Release, with
 * moves passing that duty on. For files, Init opens the source and builds the AVIO context, after
 * which FFmpeg calls ReadPacket and Seek, which share m_position and the size read at opening.
 */
#include "core/libraries/avplayer/avplayer_common.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "shim/common/assert.h"

namespace Libraries::AvPlayer {

// Keeps a pointer to the allocator table, not a copy, so the table must outlive the buffer and
// every buffer moved from it.
GuestBuffer::GuestBuffer(const AvPlayerMemAllocator& memory_replacement, u32 alignment, u32 size, bool is_texture)
    : m_memory_replacement{&memory_replacement}, m_size{size}, m_is_texture{is_texture} {
    void* const memory = is_texture ? memory_replacement.allocate_texture(memory_replacement.object_ptr, alignment, size)
                                    : memory_replacement.allocate(memory_replacement.object_ptr, alignment, size);
    ASSERT_MSG(memory != nullptr, "Could not allocate frame buffer.");
    m_data = static_cast<u8*>(memory);
}

GuestBuffer::~GuestBuffer() {
    Release();
}

// Clearing the source's m_data leaves one owner, so the block is returned once.
GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : m_memory_replacement{other.m_memory_replacement}, m_data{std::exchange(other.m_data, nullptr)},
      m_size{other.m_size}, m_is_texture{other.m_is_texture} {}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    if (this != &other) {
        // Must run before the members are overwritten, because the old block goes back through its
        // own table and texture flag.
        Release();
        m_memory_replacement = other.m_memory_replacement;
        m_data = std::exchange(other.m_data, nullptr);
        m_size = other.m_size;
        m_is_texture = other.m_is_texture;
    }
    return *this;
}

void GuestBuffer::Release() {
    if (m_data == nullptr) {
        return;
    }
    const AvPlayerMemAllocator& memory = *m_memory_replacement;
    if (m_is_texture) {
        memory.deallocate_texture(memory.object_ptr, m_data);
    } else {
        memory.deallocate(memory.object_ptr, m_data);
    }
    m_data = nullptr;
}

AvPlayerFileStreamer::AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement)
    : m_file_replacement{file_replacement} {}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (m_avio_context != nullptr) {
        // FFmpeg may have replaced the buffer it was given; the context's own is the one to free.
        av_freep(&m_avio_context->buffer);
        avio_context_free(&m_avio_context);
    }
    if (m_file_replacement.close != nullptr && m_fd >= 0) {
        m_file_replacement.close(m_file_replacement.object_ptr);
    }
}

bool AvPlayerFileStreamer::Init(std::string_view path) {
    // A string_view need not be terminated, and the game's open expects a C string.
    const std::string name{path};
    m_fd = m_file_replacement.open(m_file_replacement.object_ptr, name.c_str());
    if (m_fd < 0) {
        return false;
    }
    m_file_size = m_file_replacement.size(m_file_replacement.object_ptr);
    constexpr int BufferSize = 4096;
    auto* const buffer = static_cast<u8*>(av_malloc(BufferSize));
    // `this` becomes the opaque pointer of both callbacks, so the streamer must stay at its
    // address while the context exists. The 0 and the null write callback make the input
    // read-only.
    m_avio_context = avio_alloc_context(buffer, BufferSize, 0, this, &ReadPacket, nullptr, &Seek);
    if (m_avio_context == nullptr) {
        // A failed allocation leaves the buffer with the caller. The opened file is closed by the
        // destructor.
        av_free(buffer);
        return false;
    }
    return true;
}

void AvPlayerFileStreamer::Reset() {
    m_position.store(0);
}

int AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, int size) {
    auto* const self = static_cast<AvPlayerFileStreamer*>(opaque);
    const u64 position = self->m_position.load();
    if (position >= self->m_file_size || size <= 0) {
        return AVERROR_EOF;
    }
    // With 10000 bytes in the file and the position at 8192, a request for 4096 is cut to 1808.
    const u32 length = static_cast<u32>(std::min<u64>(static_cast<u64>(size), self->m_file_size - position));
    const s32 read =
        self->m_file_replacement.read_offset(self->m_file_replacement.object_ptr, buffer, position, length);
    if (read == 0) {
        return AVERROR_EOF;
    }
    if (read < 0) {
        return read;
    }
    // Capped at length so that a callback reporting more than was asked cannot push the position
    // past the file.
    self->m_position.store(position + std::min<u64>(static_cast<u64>(read), length));
    return std::min(read, static_cast<s32>(length));
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, int whence) {
    auto* const self = static_cast<AvPlayerFileStreamer*>(opaque);
    // This flag asks for the size and is no real seek, so it is answered before whence is
    // interpreted and leaves the position alone.
    if ((whence & AVSEEK_SIZE) != 0) {
        return static_cast<s64>(self->m_file_size);
    }
    s64 target = 0;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<s64>(self->m_position.load()) + offset;
        break;
    case SEEK_END:
        target = static_cast<s64>(self->m_file_size) + offset;
        break;
    default:
        return -1;
    }
    // In a file of 10000 bytes, SEEK_END with offset 50 lands on 10000, where the next read
    // reports the end.
    target = std::clamp<s64>(target, 0, static_cast<s64>(self->m_file_size));
    self->m_position.store(static_cast<u64>(target));
    return target;
}

} // namespace Libraries::AvPlayer
