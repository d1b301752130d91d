// The title-storage reply handler on any bytes, for every title-storage command: bodies cut
// anywhere, length words past the end, more rows than slots, data longer than the game's buffer,
// offsets past the end, status caps of any size. Each input parks one operation with two-slot
// outputs and delivers its reply; the outputs sit in their own allocations, so a write past a slot
// or buffer is an address-sanitizer report.
//
// Input: byte 0 the command (201 + value % 15, so one number past the range), byte 1 the error
// byte, byte 2 which outputs are given, byte 3 the data offset, byte 4 the status cap, the rest the
// body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_tus/np_tus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Libraries::Np;
    static NpHandler& handler = *new NpHandler();
    if (size < 5) {
        return 0;
    }
    constexpr std::size_t kSlots = 2;
    constexpr std::size_t kData = 16;
    const auto cmd = static_cast<PeloNet::CommandType>(201 + data[0] % 15);
    const auto error = static_cast<PeloNet::ErrorType>(data[1]);
    const std::uint8_t given = data[2];
    const std::vector<std::uint8_t> body(data + 5, data + size);

    auto variables = std::make_unique<OrbisNpTusVariable[]>(kSlots);
    auto variables_a = std::make_unique<OrbisNpTusVariableA[]>(kSlots);
    auto variables_cs = std::make_unique<OrbisNpTusVariableForCrossSave[]>(kSlots);
    auto statuses = std::make_unique<OrbisNpTusDataStatus[]>(kSlots);
    auto statuses_a = std::make_unique<OrbisNpTusDataStatusA[]>(kSlots);
    auto statuses_cs = std::make_unique<OrbisNpTusDataStatusForCrossSave[]>(kSlots);
    auto bytes = std::make_unique<std::uint8_t[]>(kData);
    auto tss = std::make_unique<OrbisNpTssDataStatus>();
    auto length = std::make_unique<std::uint64_t>();
    auto total = std::make_unique<std::uint32_t>();

    auto ctx = std::make_shared<NpTus::TusRequestCtx>();
    NpHandler::PendingTusRequest record;
    record.req = ctx;
    record.user_id = 1;
    // One form at a time, as the front end passes them.
    const unsigned form = given % 4;
    record.variableArray = form == 1 ? variables.get() : nullptr;
    record.variableArrayA = form == 2 ? variables_a.get() : nullptr;
    record.variableArrayCS = form == 3 ? variables_cs.get() : nullptr;
    record.statusArray = form == 1 ? statuses.get() : nullptr;
    record.statusArrayA = form == 2 ? statuses_a.get() : nullptr;
    record.statusArrayCS = form == 3 ? statuses_cs.get() : nullptr;
    record.dataOut = (given & 4) != 0 ? bytes.get() : nullptr;
    record.dataCap = (given & 4) != 0 ? kData : 0;
    record.dataOffset = data[3];
    record.statusCap = data[4] * 4u;
    record.tssStatusOut = (given & 8) != 0 ? tss.get() : nullptr;
    record.tssContentLengthOut = (given & 16) != 0 ? length.get() : nullptr;
    record.totalOut = (given & 32) != 0 ? total.get() : nullptr;
    // A count above the slots given would be the front end's fault; the handler trusts it.
    record.arrayNum = (given & 64) != 0 ? kSlots : 1;
    {
        auto lock = handler.LockPendingTus();
        handler.m_pending_tus[{1, 1}] = std::move(record);
    }
    handler.OnAsyncReply(1, cmd, 1, error, body);
    if (!ctx->HasResult()) {
        __builtin_trap(); // every reply completes its operation
    }
    return 0;
}
