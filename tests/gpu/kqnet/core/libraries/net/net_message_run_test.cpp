// End to end: libSceNet's message calls on the real executable, driven by a guest program with
// pieces it cannot reach (unmapped, reserved, read-only, far past their mapping) and with a 1 GiB
// piece. Each bad piece is the library's EFAULT, the process goes on, and no call takes memory for
// the length it was given.
#include <gtest/gtest.h>

#include <string>

#include "guest_run.h"
#include "sanitizer.h"

namespace net_message_run_test {

constexpr const char* kEfault = "0x000000008041010e";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(NetMessageRun, BadPiecesAreEfaultAndNoPieceCommitsItsLength) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("netmsg_guest");
    spec.version = 2;
    const std::string boot = WriteTemp("netmsg_boot.bin", kqboot::build_boot(spec).file.serialize());
    const RunResult r = RunQuenrow({boot, "--cpu-only"});
    ASSERT_EQ(r.status, 0) << "signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "done\n")) << r.out;

    const struct {
        const char* call;
        const char* result;
    } cases[] = {
        {"send unmapped piece=", kEfault},
        {"send reserved piece=", kEfault},
        {"send piece past its mapping=", kEfault},
        {"send unmapped header=", kEfault},
        {"send unmapped piece table=", kEfault},
        {"send=", "0x000000000000000f"},
        // The program's read-only segment refuses the receive before the kernel takes the datagram.
        {"receive into read-only piece=", kEfault},
        {"receive into reserved piece=", kEfault},
        {"receive unmapped header=", kEfault},
        // So the datagram is still there, split over a stack piece and one in the program's .bss.
        {"receive=", "0x000000000000000f"},
        {"send to lose=", "0x000000000000000f"},
        {"receive into unmapped piece=", kEfault},
        {"send again=", "0x000000000000000f"},
        {"receive into 1 GiB piece=", "0x000000000000000f"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(Has(r.out, "\n" + std::string(c.call) + c.result + "\n")) << c.call << "\n" << r.out;
    }
    EXPECT_TRUE(Has(r.out, "received: quenrow message\nsender address length=16\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "received: quenrow message\ndone\n")) << r.out;
    // Copying a piece in user space took memory for its whole length: 2 GiB for a piece that
    // reached past its mapping, 1 GiB for the receive. Without that the process stays far below.
    EXPECT_LT(r.peak_rss_kib, 512 * 1024) << "peak resident memory " << r.peak_rss_kib << " KiB";
}

} // namespace net_message_run_test
