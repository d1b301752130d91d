// What the NP end-to-end tests share: a test guest program as a boot file, a game of it run on the
// real executable signed in at a scripted game server on 127.0.0.1, and reading what it printed.
#pragma once

#include <cstdio>
#include <string>

#include "guest_run.h"

namespace NpGuestGames {

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

/// A value as the guest programs print it in hex: "0x" and 16 digits.
inline std::string Hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016lx", value);
    return text;
}

/// The guest program `guest` ("np_matching2_guest") as a boot file of version 2.
inline std::string Boot(const std::string& guest) {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf(guest);
    spec.version = 2;
    return WriteTemp(guest + "_boot.bin", kqboot::build_boot(spec).file.serialize());
}

/// One game ("--cpu-only", online) with `args` as its game arguments, signed in as `name` at the
/// server on `server_port`.
inline RunResult RunGame(const std::string& boot, const std::string& args, const std::string& name,
                         int server_port) {
    return RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", args},
                                             {"KQ_ONLINE", "1"},
                                             {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(server_port)},
                                             {"KQ_PELONET_NPID", name},
                                             {"KQ_PELONET_PASSWORD", "pw-secret"}});
}

} // namespace NpGuestGames
