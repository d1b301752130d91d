/*
 * Forwards player calls to an AvPlayerState and turns its yes-or-no answers into result codes. The
 * constructor makes a second copy of the game's init data whose callbacks point at the static
 * forwarders here, with this object as their handle. The state is built from that copy, so a
 * request for memory or file data passes through a forwarder, which calls the game's own callback
 * with the game's own object pointer. The unmodified original is kept because the forwarders read
 * it on every call.
 */
#include "core/libraries/avplayer/avplayer_impl.h"

#include "core/libraries/avplayer/avplayer_state.h"
#include "shim/common/log.h"

namespace Libraries::AvPlayer {

namespace {

s32 Result(bool ok) {
    return ok ? 0 : ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
}

} // namespace

// `handle` is the AvPlayer that StubInitData stored as object pointer, so the game's own pointer
// has to be put back before its callback runs.
void* AvPlayer::Allocate(void* handle, u32 alignment, u32 size) {
    const AvPlayerMemAllocator& game = static_cast<AvPlayer*>(handle)->m_init_data_original.memory_replacement;
    return game.allocate(game.object_ptr, alignment, size);
}

void AvPlayer::Deallocate(void* handle, void* memory) {
    const AvPlayerMemAllocator& game = static_cast<AvPlayer*>(handle)->m_init_data_original.memory_replacement;
    game.deallocate(game.object_ptr, memory);
}

void* AvPlayer::AllocateTexture(void* handle, u32 alignment, u32 size) {
    const AvPlayerMemAllocator& game = static_cast<AvPlayer*>(handle)->m_init_data_original.memory_replacement;
    return game.allocate_texture(game.object_ptr, alignment, size);
}

void AvPlayer::DeallocateTexture(void* handle, void* memory) {
    const AvPlayerMemAllocator& game = static_cast<AvPlayer*>(handle)->m_init_data_original.memory_replacement;
    game.deallocate_texture(game.object_ptr, memory);
}

// The mutex is not recursive and stays held while the game's callback runs, so that callback must
// not re-enter a file forwarder of the same player.
s32 AvPlayer::OpenFile(void* handle, const char* filename) {
    auto* const self = static_cast<AvPlayer*>(handle);
    std::scoped_lock lock{self->m_file_io_mutex};
    const AvPlayerFileReplacement& game = self->m_init_data_original.file_replacement;
    return game.open(game.object_ptr, filename);
}

s32 AvPlayer::CloseFile(void* handle) {
    auto* const self = static_cast<AvPlayer*>(handle);
    std::scoped_lock lock{self->m_file_io_mutex};
    const AvPlayerFileReplacement& game = self->m_init_data_original.file_replacement;
    return game.close(game.object_ptr);
}

s32 AvPlayer::ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length) {
    auto* const self = static_cast<AvPlayer*>(handle);
    std::scoped_lock lock{self->m_file_io_mutex};
    const AvPlayerFileReplacement& game = self->m_init_data_original.file_replacement;
    return game.read_offset(game.object_ptr, buffer, position, length);
}

u64 AvPlayer::SizeFile(void* handle) {
    auto* const self = static_cast<AvPlayer*>(handle);
    std::scoped_lock lock{self->m_file_io_mutex};
    const AvPlayerFileReplacement& game = self->m_init_data_original.file_replacement;
    return game.size(game.object_ptr);
}

// Runs while m_init_data is being initialised, before m_init_data_original is filled, so it reads
// the argument and takes only the address of this object.
AvPlayerInitData AvPlayer::StubInitData(const AvPlayerInitData& data) {
    AvPlayerInitData result = data;
    result.memory_replacement = {this, &Allocate, &Deallocate, &AllocateTexture, &DeallocateTexture};
    const AvPlayerFileReplacement& file = data.file_replacement;
    // All four or none: AvPlayerSource::Init tests `open` alone, so a partial set is cleared and
    // the movie is opened from the host path instead.
    if (file.open != nullptr && file.close != nullptr && file.read_offset != nullptr && file.size != nullptr) {
        result.file_replacement = {this, &OpenFile, &CloseFile, &ReadOffsetFile, &SizeFile};
    } else {
        result.file_replacement = {};
    }
    return result;
}

// Members are built in declaration order: the original data and the file mutex exist before the
// state, and outlive it on destruction, so the forwarders work for the state's whole life.
AvPlayer::AvPlayer(const AvPlayerInitData& data)
    : m_init_data{StubInitData(data)}, m_init_data_original{data},
      m_state{std::make_unique<AvPlayerState>(m_init_data)} {}

// Defaulted here because the header only declares AvPlayerState, and unique_ptr needs the complete
// type to delete it.
AvPlayer::~AvPlayer() = default;

void AvPlayer::PostInit(const AvPlayerPostInitData& data) {
    m_state->PostInit(data);
}

s32 AvPlayer::AddSource(std::string_view path) {
    return AddSourceEx(path, AvPlayerSourceType::Unknown);
}

// An Unknown type is replaced by the one derived from the path, so HLS is refused both when the
// caller names it and when the path shows it.
s32 AvPlayer::AddSourceEx(std::string_view path, AvPlayerSourceType source_type) {
    if (source_type == AvPlayerSourceType::Unknown) {
        source_type = GetSourceType(path);
    }
    if (source_type == AvPlayerSourceType::Hls) {
        LOG_ERROR(Lib_AvPlayer, "HTTP Live Streaming is not implemented");
        return ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED;
    }
    if (!m_state) {
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
    return Result(m_state->AddSource(path, GetSourceType(path)));
}

s32 AvPlayer::GetStreamCount() {
    if (!m_state) {
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
    const s32 count = m_state->GetStreamCount();
    // Zero is a valid count and passes through; any negative answer becomes the one error code.
    return count < 0 ? ORBIS_AVPLAYER_ERROR_OPERATION_FAILED : count;
}

s32 AvPlayer::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    // The pointer is tested first, so a missing state gives the error code instead of a null
    // dereference.
    return Result(m_state && m_state->GetStreamInfo(stream_index, info));
}

s32 AvPlayer::EnableStream(u32 stream_index) {
    return Result(m_state && m_state->EnableStream(stream_index));
}

s32 AvPlayer::Start() {
    return Result(m_state && m_state->Start());
}

s32 AvPlayer::Stop() {
    return Result(m_state && m_state->Stop());
}

s32 AvPlayer::Pause() {
    return Result(m_state && m_state->Pause());
}

s32 AvPlayer::Resume() {
    return Result(m_state && m_state->Resume());
}

s32 AvPlayer::SetAvSyncMode(AvPlayerAvSyncMode sync_mode) {
    if (!m_state) {
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
    m_state->SetAvSyncMode(sync_mode);
    return 0;
}

// The frame getters answer with a bool, not a result code; a missing state reads as no frame.
bool AvPlayer::GetVideoData(AvPlayerFrameInfo& video_info) {
    return m_state && m_state->GetVideoData(video_info);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    return m_state && m_state->GetVideoData(video_info);
}

bool AvPlayer::GetAudioData(AvPlayerFrameInfo& audio_info) {
    return m_state && m_state->GetAudioData(audio_info);
}

bool AvPlayer::IsActive() {
    return m_state && m_state->IsActive();
}

bool AvPlayer::SetLooping(bool is_looping) {
    return m_state && m_state->SetLooping(is_looping);
}

u64 AvPlayer::CurrentTime() {
    return m_state ? m_state->CurrentTime() : 0;
}

} // namespace Libraries::AvPlayer
