// Watcher counts of one guest page and the walk that merges their protection changes into runs.
#pragma once

#include <atomic>

#include "shim/common/assert.h"
#include "common/types.h"
#include "shim/core/memory.h"

namespace VideoCore {

enum class PageOp : s8 { None = 0, Track = 1, Untrack = -1 };

/// Watchers of one 4 KiB guest page: any number of write watchers (one per tracked image or
/// buffer on the page) and at most one read watcher, which needs a write watcher beside it.
struct PageState {
    u16 num_write_watchers;
    u8 num_read_watchers;

    Core::MemoryPermission WritePerm() const {
        return num_write_watchers == 0 ? Core::MemoryPermission::Write : Core::MemoryPermission::None;
    }
    Core::MemoryPermission ReadPerm() const {
        return num_read_watchers == 0 ? Core::MemoryPermission::Read : Core::MemoryPermission::None;
    }
    Core::MemoryPermission Perms() const {
        return static_cast<Core::MemoryPermission>(static_cast<u32>(WritePerm()) | static_cast<u32>(ReadPerm()));
    }

    /// The permission read without the page's lock, for the watchers of another mapping of the
    /// same memory (whose lock the reader must not take). Relaxed loads: ordered by whatever lock
    /// the reader and the writer share.
    Core::MemoryPermission LoadPerms() const {
        const u16 writes = std::atomic_ref<u16>{const_cast<u16&>(num_write_watchers)}.load(std::memory_order_relaxed);
        const u8 reads = std::atomic_ref<u8>{const_cast<u8&>(num_read_watchers)}.load(std::memory_order_relaxed);
        return PageState{writes, reads}.Perms();
    }

    /// Applies the operations whose flag is set, the read count first; returns the permission after.
    /// Removing a watcher that is not there, a second read watcher or a write watcher past the
    /// count's range are broken invariants of the caller and stop the process. The caller holds
    /// the page's lock; the counts are stored atomically for LoadPerms.
    Core::MemoryPermission Update(PageOp write_op, bool update_write, PageOp read_op, bool update_read) {
        if (update_read) {
            ASSERT_MSG(read_op != PageOp::Untrack || num_read_watchers != 0, "Not enough watchers");
            ASSERT_MSG(read_op != PageOp::Track || num_read_watchers == 0, "Too many watchers");
            std::atomic_ref<u8>{num_read_watchers}.store(static_cast<u8>(num_read_watchers + static_cast<s8>(read_op)),
                                                        std::memory_order_relaxed);
        }
        if (update_write) {
            ASSERT_MSG(write_op != PageOp::Untrack || num_write_watchers != 0, "Not enough watchers");
            ASSERT_MSG(write_op != PageOp::Track || num_write_watchers != MAX_WRITE_WATCHERS, "Too many watchers");
            std::atomic_ref<u16>{num_write_watchers}.store(
                static_cast<u16>(num_write_watchers + static_cast<s8>(write_op)), std::memory_order_relaxed);
        }
        return Perms();
    }

    static constexpr u16 MAX_WRITE_WATCHERS = 0xFFFF;
};

/// Gathers the permission changes of pages visited in increasing order into as few protection
/// calls as possible: each maximal run ending in one permission is one call, stretched over pages
/// in its middle that already had that permission, never starting or ending on an unchanged page.
/// A visited page that does not follow the previous one ends the pending run, so a call never
/// covers pages that were not visited. `protect(address, size, perms)` is called from `Visit` and
/// `Finish` on the caller's thread.
template <typename ProtectFunc>
class ProtectRunMerger {
public:
    explicit ProtectRunMerger(ProtectFunc& protect) : protect{protect} {}

    void Visit(u64 page, Core::MemoryPermission old_perms, Core::MemoryPermission new_perms) {
        if (!started || page != last_page + 1) {
            Flush();
            perms = old_perms;
            started = true;
        }
        last_page = page;
        if (new_perms != perms) {
            Flush();
            perms = new_perms;
        } else if (range_pages != 0) {
            ++potential_pages;
        }
        if (new_perms == old_perms) {
            return;
        }
        if (range_pages != 0) {
            range_pages = potential_pages;
        } else {
            range_begin = page;
            range_pages = potential_pages = 1;
        }
    }

    void Finish() {
        Flush();
    }

private:
    void Flush() {
        if (range_pages != 0) {
            protect(range_begin * BYTES_PER_PAGE, range_pages * BYTES_PER_PAGE, perms);
        }
        range_pages = potential_pages = 0;
    }

    static constexpr u64 BYTES_PER_PAGE = 4096;

    ProtectFunc& protect;
    Core::MemoryPermission perms = Core::MemoryPermission::None;
    u64 range_begin = 0;
    u64 range_pages = 0;
    u64 potential_pages = 0;
    u64 last_page = 0;
    bool started = false;
};

} // namespace VideoCore
