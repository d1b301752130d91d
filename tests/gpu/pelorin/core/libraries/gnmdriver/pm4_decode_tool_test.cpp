// The pm4_decode tool on command buffers the GPU driver library's builders write, against the
// command processor's own reading of the same buffer: every register the tool lists as written
// holds that value in the command processor's register file (or compute registers) afterwards, it
// lists the draws and dispatches the rasterizer was handed, and a malformed header ends both with
// the same line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "builder_fixture.h"
#include "kq_test_paths.h"
#include "tool_run.h"

namespace pm4_decode_tool_test {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using AmdGpu::TestSupport::Pm4Builder;

// Runs the tool on the words as a raw binary file and returns its exit status and output. The
// process ID in the name keeps test processes running side by side from sharing a file.
ToolRun Decode(std::span<const u32> words) {
    const std::string path = ::testing::TempDir() + "pm4_decode_" + std::to_string(::getpid()) + ".bin";
    {
        // The inner scope closes the file, which flushes it, before the tool opens it.
        std::ofstream file{path, std::ios::binary};
        file.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size_bytes()));
    }
    const ToolRun run = RunCommand(KQ_BINARY_DIR "/tools/pm4/pm4_decode " + path);
    std::remove(path.c_str());
    return run;
}

class Pm4DecodeTool : public GnmTest::BuilderFixture {};

TEST_F(Pm4DecodeTool, ListsTheRegistersAndDrawsTheCommandProcessorReads) {
    // The rasterizer has to be bound before the stream runs, since its recorded calls are compared
    // with the tool's list at the end.
    BindRasterizer();
    // Most values are distinct, so a register filled from the wrong slot shows up. Some return by
    // name at the end: 0x5678 as the vertex program's address, 0x3333 as its second settings word,
    // 64 as the compute thread count 0x40.
    constexpr u32 vs[] = {0x5678, 0, 0x0300FFFF, 0x3333, 0x11, 0x22, 0x33};
    constexpr u32 ps[] = {0x9ABC, 0, 0xAA, 0xBB, 4, 5, 6, 7, 8, 9, 0x10, 0xF};
    constexpr u32 cs[] = {0x4321, 0, 0x0F, 0x8C, 64, 2, 1};
    // This builder answers the number of dwords on success, unlike the others, which answer 0; the
    // lambda turns 256 into the 0 that Emit is given by them.
    Emit(256, [](u32* b, u32 n) { return sceGnmDrawInitDefaultHardwareState350(b, n) == 256 ? 0 : -1; });
    Emit(29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs, 0); });
    Emit(40, [&](u32* b, u32 n) { return sceGnmSetPsShader350(b, n, ps); });
    Emit(7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    Emit(25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs); });
    Emit(9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 8, 4, 2, 0); });
    // A second draw after the dispatch makes the order of the work list matter.
    Emit(7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 6, 0); });
    ASSERT_TRUE(Run(stream));
    const ToolRun decoded = Decode(stream.Span());
    ASSERT_EQ(decoded.status, 0) << decoded.out;

    // The tool's register writes, a CLEAR_STATE starting the file afresh as it does.
    std::map<u32, u32> written;
    u32 packets = 0;
    u32 dwords = 0;
    std::vector<std::string> work;
    // Matches a line such as "+0x0000 DrawIndexAuto (0x2d), 3 dwords": byte offset and opcode in
    // hex, length in decimal. Register lines are told apart by their four leading spaces, and the
    // name in them is optional.
    static const std::regex packet{R"(^\+0x([0-9a-f]+) (\w+) \(0x[0-9a-f]+\), (\d+) dwords)"};
    static const std::regex reg{R"(^    0x([0-9a-f]+)(?: \S+)? = 0x([0-9a-f]+)$)"};
    std::istringstream lines{decoded.out};
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, packet)) {
            // Offsets are in bytes and the running total is in dwords. Each packet must start
            // where the one before it ended, so a skipped or overlapping stretch fails here.
            EXPECT_EQ(std::stoul(m[1], nullptr, 16), dwords * 4u) << "packets follow one another: " << line;
            dwords += static_cast<u32>(std::stoul(m[3]));
            ++packets;
            const std::string name = m[2];
            if (name == "ClearState") {
                written.clear();
            }
            // A find from position 0 tests for a prefix, so every kind of draw or dispatch is
            // collected under its opcode name.
            if (name.rfind("Draw", 0) == 0 || name.rfind("Dispatch", 0) == 0) {
                work.push_back(name);
            }
        } else if (std::regex_search(line, m, reg)) {
            written[static_cast<u32>(std::stoul(m[1], nullptr, 16))] = static_cast<u32>(std::stoul(m[2], nullptr, 16));
        } else {
            // Unknown lines fail the test, so a change in the tool's output format cannot quietly
            // shrink what is compared.
            ADD_FAILURE() << "a line of neither kind: " << line;
        }
    }
    // Together with the offset check, this proves that the listing covers the stream to its last
    // dword.
    EXPECT_EQ(dwords, stream.words.size());
    // With an empty map the loop below would compare nothing and still pass.
    ASSERT_FALSE(written.empty());
    const auto& regs = gpu->GetRegs().reg_array;
    const auto* compute = reinterpret_cast<const u32*>(&gpu->GetCsRegs());
    for (const auto& [index, value] : written) {
        // Compute registers live in a structure of their own, read here as an array of dwords
        // starting at index 0x2E00. Index 0x2E07, for example, is checked against compute[7], and
        // indices outside that window against the main register file.
        const bool in_compute = index >= 0x2E00 && index < 0x2E00 + AmdGpu::ComputeProgramDwords;
        EXPECT_EQ(in_compute ? compute[index - 0x2E00] : regs.at(index), value) << std::hex << "register " << index;
    }
    EXPECT_EQ(work, (std::vector<std::string>{"DrawIndexAuto", "DispatchDirect", "DrawIndexAuto"}));
    EXPECT_EQ(raster.Calls("Draw").size() + raster.Calls("Dispatch").size(), work.size());
    // The setters' registers by the register file's names.
    for (const char* name : {"vs_program.address = 0x00005678", "vs_program.settings+1 = 0x00003333",
                             "ps_program.address = 0x00009abc", "cs_program.address = 0x00004321",
                             "cs_program.num_thread_x = 0x00000040", "ps_input_ena", "color_export_format"}) {
        EXPECT_NE(decoded.out.find(name), std::string::npos) << name << "\n" << decoded.out;
    }
}

TEST_F(Pm4DecodeTool, AMalformedHeaderEndsTheBufferWithTheCommandProcessorsLine) {
    BindRasterizer();
    struct Case {
        const char* what;
        std::vector<u32> tail;
    };
    // The first header has 0 in its top two bits, so it is type 0. PM4Type3Raw stores the body
    // length less one, so 0x4000 gives the count 0x3FFF. The last header announces two body dwords
    // but is followed by one.
    const std::vector<Case> cases = {
        {"type 0 header", {0x00010000, 0, 0}},
        {"count 0x3FFF", {AmdGpu::PM4Type3Raw(PM4ItOpcode::DrawIndexAuto, 0x4000)}},
        {"packet longer than the buffer", {AmdGpu::PM4Type3Raw(PM4ItOpcode::DrawIndexAuto, 2), 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pm4Builder dcb;
        // Valid packets come first, to show that decoding works up to the error. The draw takes 3
        // dwords, so the filler is at byte 0x0c and the bad header at 0x10.
        dcb.DrawIndexAuto(1).Raw({0x80000000});
        dcb.words.insert(dcb.words.end(), c.tail.begin(), c.tail.end());
        ::testing::internal::CaptureStderr();
        // The run still reports success for a malformed buffer; the error appears in the captured
        // log, while the tool signals it with exit status 1.
        ASSERT_TRUE(Run(dcb));
        const std::string log = ::testing::internal::GetCapturedStderr();
        const ToolRun decoded = Decode(dcb.Span());
        EXPECT_EQ(decoded.status, 1);
        EXPECT_NE(decoded.out.find("+0x0000 DrawIndexAuto (0x2d), 3 dwords"), std::string::npos) << decoded.out;
        EXPECT_NE(decoded.out.find("+0x000c type-2 filler"), std::string::npos) << decoded.out;
        const size_t at = decoded.out.find("ERROR +0x0010: ");
        ASSERT_NE(at, std::string::npos) << decoded.out;
        // The prefix "ERROR +0x0010: " is 15 characters long. Cutting it off and stopping at the
        // line's end leaves the bare message, which must occur word for word in the command
        // processor's log.
        const std::string line = decoded.out.substr(at + 15, decoded.out.find('\n', at) - at - 15);
        EXPECT_NE(log.find(line), std::string::npos) << "the tool: " << line << "\nthe command processor: " << log;
    }
}

} // namespace pm4_decode_tool_test
