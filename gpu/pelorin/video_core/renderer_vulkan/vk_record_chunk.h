// One block of recorded Vulkan commands: each command is a callable taking the command buffer,
// placed with its data in a fixed 128 KiB storage, replayed in placement order and destroyed in
// place. A chunk belongs to one thread at a time (the recording thread fills it, the recorder
// thread executes it); it has no lock of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class RecordChunk {
public:
    static constexpr std::size_t Capacity = 128 * 1024;

    struct CommandBase {
        virtual ~CommandBase() = default;
        virtual void Execute(vk::CommandBuffer cmdbuf) = 0;

        CommandBase* next = nullptr;
    };

    template <typename F>
    struct TypedCommand final : CommandBase {
        template <typename G>
        explicit TypedCommand(G&& func_) : func{std::forward<G>(func_)} {}
        void Execute(vk::CommandBuffer cmdbuf) override {
            func(cmdbuf);
        }

        F func;
    };

    /// A new chunk, 64-byte aligned and zero-filled.
    static std::unique_ptr<RecordChunk> Create() {
        return std::make_unique<RecordChunk>();
    }

    RecordChunk() = default;
    RecordChunk(const RecordChunk&) = delete;
    RecordChunk& operator=(const RecordChunk&) = delete;
    /// Commands never executed (a scheduler torn down without submitting) are destroyed unrun.
    ~RecordChunk() {
        Clear(vk::CommandBuffer{}, false);
    }

    /// Places a command for `func` (moved from an rvalue, else copied) after the last one; false,
    /// with `func` untouched, when it does not fit in what is left.
    template <typename F>
    bool Push(F&& func) {
        using Command = TypedCommand<std::decay_t<F>>;
        const std::size_t offset = AlignUp(used, alignof(Command));
        if (offset + sizeof(Command) > Capacity) {
            return false;
        }
        auto* command = new (storage + offset) Command{std::forward<F>(func)};
        if (last != nullptr) {
            last->next = command;
        } else {
            first = command;
        }
        last = command;
        used = offset + sizeof(Command);
        PrefetchAhead();
        return true;
    }

    /// Raw storage for data a later command of this chunk points to; null when it does not fit.
    void* Allocate(std::size_t size, std::size_t align) {
        const std::size_t offset = AlignUp(used, align);
        if (offset + size > Capacity) {
            return nullptr;
        }
        used = offset + size;
        PrefetchAhead();
        return storage + offset;
    }

    /// Runs every command in placement order into `cmdbuf`, destroying each after it ran; the
    /// chunk is empty afterwards.
    void Execute(vk::CommandBuffer cmdbuf) {
        Clear(cmdbuf, true);
    }

    bool Empty() const {
        return first == nullptr;
    }
    std::size_t Size() const {
        return used;
    }

private:
    static constexpr std::size_t AlignUp(std::size_t value, std::size_t align) {
        return (value + align - 1) & ~(align - 1);
    }

    void Clear(vk::CommandBuffer cmdbuf, bool execute) {
        for (CommandBase* command = first; command != nullptr;) {
            CommandBase* const next = command->next;
            if (execute) {
                command->Execute(cmdbuf);
            }
            command->~CommandBase();
            command = next;
        }
        used = 0;
        first = nullptr;
        last = nullptr;
    }

    // The lines the next placements will write; the addresses may lie past the chunk (a hint only).
    void PrefetchAhead() const {
        if (AmdGpu::OptimizationDisabled(AmdGpu::OptRecordPrefetch)) {
            return;
        }
        const u8* end = storage + used;
        __builtin_prefetch(end + 384, 1, 3);
        __builtin_prefetch(end + 448, 1, 3);
    }

    alignas(64) u8 storage[Capacity];
    std::size_t used = 0;
    CommandBase* first = nullptr;
    CommandBase* last = nullptr;
};

} // namespace Vulkan
