// The sceNpTss exports of libSceNpTus: reads of the title's small storage slots (whole or from a
// position that moves on along the request, optionally under a last-change condition), the small
// storage of slot 0, and the storage stub that completes at once.
#include <string>

#include "core/libraries/network/guest_copy.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_tus/np_tus.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpTus {

namespace {

// Highest valid slot, which leaves 16 slots numbered 0 to 15.
constexpr u32 kTssMaxSlotId = 15;
// Upper bound for maxSize in the small storage call; the slot read does not check recvSize against
// it.
constexpr u64 kTssMaxSize = 65536;

/// The sender's range and condition arguments of one read.
struct TssRange {
    // The flags tell an argument that was left out from one given as zero: offset 0 with hasOffset
    // set is an explicit request for the start.
    bool hasOffset = false;
    u64 offset = 0;
    bool hasLastByte = false;
    u64 lastByte = 0;
    bool hasIfParam = false;
    s32 ifType = 0;
    u64 ifLastModified = 0;
};

/// Reads the option's pointers; false when one of them cannot be read.
bool ReadRange(const OrbisNpTssGetDataOptParam& opt, TssRange& r) {
    // A null pointer means the argument was not given and leaves its defaults. On a failed copy
    // the range may be partly filled, so the caller must drop it.
    if (opt.offset != nullptr) {
        r.hasOffset = GuestCopy::CopyFromGuest(&r.offset, opt.offset, sizeof(r.offset));
        if (!r.hasOffset) {
            return false;
        }
    }
    if (opt.lastByte != nullptr) {
        r.hasLastByte = GuestCopy::CopyFromGuest(&r.lastByte, opt.lastByte, sizeof(r.lastByte));
        if (!r.hasLastByte) {
            return false;
        }
    }
    if (opt.ifParam != nullptr) {
        // Copied into a local first, so the condition fields of the range change only once the
        // whole parameter has been read.
        OrbisNpTssIfModifiedSinceParam param{};
        if (!GuestCopy::CopyFromGuest(&param, opt.ifParam, sizeof(param))) {
            return false;
        }
        r.hasIfParam = true;
        r.ifType = param.ifType;
        r.ifLastModified = param.lastModified.tick;
    }
    return true;
}

} // namespace

s32 sceNpTssGetDataAsync(s32 reqId, s32 slotId, OrbisNpTssDataStatus* dataStatus, u64 dataStatusSize, void* data,
                         u64 recvSize, const OrbisNpTssGetDataOptParam* option) {
    LOG_INFO(Lib_NpTus, "reqId = {:#x}, slotId = {}, dataStatus = {}, dataStatusSize = {}, data = {}, recvSize = {}, "
                        "option = {}",
             reqId, slotId, static_cast<const void*>(dataStatus), dataStatusSize, data, recvSize,
             static_cast<const void*>(option));
    if (dataStatus == nullptr) {
        LOG_ERROR(Lib_NpTus, "insufficient argument: dataStatus is NULL");
        return ORBIS_NP_COMMUNITY_ERROR_INSUFFICIENT_ARGUMENT;
    }
    if (dataStatusSize != sizeof(OrbisNpTssDataStatus)) {
        LOG_ERROR(Lib_NpTus, "size mismatch: dataStatusSize={} but sizeof(OrbisNpTssDataStatus)={}", dataStatusSize,
                  sizeof(OrbisNpTssDataStatus));
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
    }
    // The cast folds both bounds into one comparison: -1 becomes 4294967295, which is above 15 and
    // is refused like 16.
    if (static_cast<u32>(slotId) > kTssMaxSlotId) {
        LOG_ERROR(Lib_NpTus, "invalid slot id {} (valid 0-{})", slotId, kTssMaxSlotId);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    TssRange range;
    if (option != nullptr) {
        OrbisNpTssGetDataOptParam opt{};
        // Only the size field is fetched at first, which relies on it being at the start of the
        // structure. The rest is read once the size matches, so a caller with a shorter structure
        // is refused without a read past its end.
        if (!GuestCopy::CopyFromGuest(&opt, option, sizeof(opt.size))) {
            LOG_ERROR(Lib_NpTus, "option is not readable");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
        if (opt.size != sizeof(OrbisNpTssGetDataOptParam)) {
            LOG_ERROR(Lib_NpTus, "size mismatch: option->size={} but sizeof(OrbisNpTssGetDataOptParam)={}", opt.size,
                      sizeof(OrbisNpTssGetDataOptParam));
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ALIGNMENT;
        }
        // The second copy brings in the pointers, and ReadRange then follows each one that is not
        // null.
        if (!GuestCopy::CopyFromGuest(&opt, option, sizeof(opt)) || !ReadRange(opt, range)) {
            LOG_ERROR(Lib_NpTus, "option is not readable");
            return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
        }
    }
    // Resolved before the transfer record is touched, so a request with an unknown id or a deleted
    // title context leaves no changed position behind.
    TusTarget t;
    if (const s32 resolved = ResolveTus(reqId, t); resolved != 0) {
        return resolved;
    }
    // The lambda runs under the request table's lock, so two reads on the same request cannot take
    // the same starting position. It must not call anything that takes that lock again, such as
    // AttachCtx.
    const bool found = WithTransfer(reqId, [&](NpTusDataXfer& x) {
        // Title storage has no owner, so its transfers carry account 0 and an empty virtual user.
        // A record left by a user's data transfer with an account or virtual user does not match
        // and is started afresh.
        if (x.active && x.slotId == slotId && x.accountId == 0 && x.virtualUser.empty()) {
            // The next piece of this slot: from where the earlier reads on this request stopped,
            // unless the game names its own offset.
            if (!range.hasOffset) {
                range.offset = x.recvOffset;
            }
            range.hasOffset = true;
        } else {
            // The first read of a slot keeps the range as the game gave it; without an offset it
            // is sent with hasOffset false.
            x.Begin(slotId, 0, {});
        }
        // The position moves by the requested size when the read is issued. Two reads of 1000
        // bytes without an offset go out first with no offset and then with offset 1000, leaving
        // 2000. A call with null data asks for the status alone and leaves the position where it
        // was.
        if (data != nullptr) {
            x.recvOffset += recvSize;
        }
    });
    if (!found) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // Replaces the request's operation, aborting one still running, so this comes after all
    // argument checks: a refused call does not disturb the earlier read.
    std::shared_ptr<TusRequestCtx> ctx = AttachCtx(reqId);
    if (!ctx) {
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ID;
    }
    // The closing null is the content length output, which only the small storage call uses; this
    // call reports through dataStatus.
    const s32 sent = Handler().TssGetData(t.userId, static_cast<s32>(t.serviceLabel), slotId, range.hasOffset,
                                          range.offset, range.hasLastByte, range.lastByte, range.hasIfParam,
                                          range.ifType, range.ifLastModified, dataStatus, data,
                                          data != nullptr ? recvSize : 0, ctx, nullptr);
    // No reply will complete an operation that was not sent, so the code is stored in it too. A
    // later poll or wait then reports the same error instead of running to the deadline.
    if (sent < 0) {
        ctx->SetResult(sent);
        return sent;
    }
    return 0;
}

s32 sceNpTssGetData(s32 reqId, s32 slotId, OrbisNpTssDataStatus* dataStatus, u64 dataStatusSize, void* data,
                    u64 recvSize, const OrbisNpTssGetDataOptParam* option) {
    // The arguments are evaluated first, so the read is started before WaitSync runs; if the start
    // failed, its code comes back without a wait.
    return WaitSync(reqId, sceNpTssGetDataAsync(reqId, slotId, dataStatus, dataStatusSize, data, recvSize, option));
}

s32 sceNpTssGetSmallStorageAsync(s32 reqId, void* data, u64 maxSize, u64* contentLength, const void* option) {
    LOG_INFO(Lib_NpTus, "reqId = {:#x}, data = {}, maxSize = {}, contentLength = {}, option = {}", reqId, data, maxSize,
             static_cast<const void*>(contentLength), option);
    if (option != nullptr) {
        LOG_ERROR(Lib_NpTus, "invalid argument: option must be NULL");
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // Exactly 65536 is accepted and 65537 is refused, before any operation is attached to the
    // request.
    if (maxSize > kTssMaxSize) {
        LOG_ERROR(Lib_NpTus, "maxSize {} exceeds SCE_NP_TSS_MAX_SIZE {}", maxSize, kTssMaxSize);
        return ORBIS_NP_COMMUNITY_ERROR_INVALID_ARGUMENT;
    }
    // Small storage is slot 0 read whole: no offset, no last byte, no condition and no status
    // output. It bypasses the transfer record, so it neither uses nor moves the position of
    // piecewise reads. With null data the size is sent as 0, while contentLength is still passed
    // on.
    return RunTusOperation(reqId, [&](NpHandler& h, const TusTarget& t, std::shared_ptr<TusRequestCtx> ctx) {
        return h.TssGetData(t.userId, static_cast<s32>(t.serviceLabel), 0, false, 0, false, 0, false, 0, 0, nullptr,
                            data, data != nullptr ? maxSize : 0, std::move(ctx), contentLength);
    });
}

s32 sceNpTssGetSmallStorage(s32 reqId, void* data, u64 maxSize, u64* contentLength, const void* option) {
    return WaitSync(reqId, sceNpTssGetSmallStorageAsync(reqId, data, maxSize, contentLength, option));
}

s32 sceNpTssGetStorageAsync(s32 reqId) {
    LOG_ERROR(Lib_NpTus, "(STUBBED) called, faking async completion");
    // Attaches an operation that already holds result 0, so the next poll or wait on this request
    // finishes at once. An unknown request id still gives the invalid-id code.
    return FakeAsyncComplete(reqId, 0);
}

s32 sceNpTssGetStorage() {
    return GuestExports::Stub<"Lib.NpTus", "sceNpTssGetStorage", "">();
}

} // namespace Libraries::Np::NpTus
