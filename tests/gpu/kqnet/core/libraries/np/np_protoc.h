// A protocol message as protoc prints it (--decode against the session's own schema), for golden
// payload texts, and protoc's own encoding of a message written as text (--encode), for replies
// made independently of the project's code. Needs KQ_PROTOC, the compiler the build used.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kq_test_paths.h"

namespace NpHandlerTest {

// A file name in the test temporary folder of this process alone: the tests of one executable run
// in processes of their own at the same time.
inline std::string ProtocFile(const std::string& name) {
    return testing::TempDir() + "/protoc_" + std::to_string(::getpid()) + "_" + name;
}

inline std::string Protoc(const std::string& type, const std::string& message) {
    const std::string in = ProtocFile(type + ".bin");
    const std::string out = ProtocFile(type + ".txt");
    std::ofstream(in, std::ios::binary) << message;
    const std::string command = std::string(KQ_PROTOC) + " --proto_path=" KQ_SOURCE_DIR
                                "/gpu/kqnet --decode=pelonet." + type + " pelonet/pelonet.proto < " + in + " > " +
                                out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out);
    std::string text(std::istreambuf_iterator<char>(file), {});
    std::remove(in.c_str());
    std::remove(out.c_str());
    return text;
}

/// The bytes protoc encodes from `text` (protobuf text format) as message `pelonet.<type>`.
inline std::string ProtocEncode(const std::string& type, const std::string& text) {
    const std::string in = ProtocFile(type + ".encode.txt");
    const std::string out = ProtocFile(type + ".encode.bin");
    std::ofstream(in, std::ios::binary) << text;
    const std::string command = std::string(KQ_PROTOC) + " --proto_path=" KQ_SOURCE_DIR
                                "/gpu/kqnet --encode=pelonet." + type + " pelonet/pelonet.proto < " + in + " > " +
                                out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << text;
    std::ifstream file(out, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(file), {});
    std::remove(in.c_str());
    std::remove(out.c_str());
    return bytes;
}

} // namespace NpHandlerTest
