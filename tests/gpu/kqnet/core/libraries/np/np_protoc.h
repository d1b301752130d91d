// A protocol message as protoc prints it (--decode against the session's own schema), for golden
// payload texts, and protoc's own encoding of a message written as text (--encode), for replies
// made independently of the project's code. Needs KQ_PROTOC, the compiler the build used.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "kq_test_paths.h"

namespace NpHandlerTest {

inline std::string Protoc(const std::string& type, const std::string& message) {
    const std::string dir = testing::TempDir();
    const std::string in = dir + "/" + type + ".bin";
    const std::string out = dir + "/" + type + ".txt";
    std::ofstream(in, std::ios::binary) << message;
    const std::string command = std::string(KQ_PROTOC) + " --proto_path=" KQ_SOURCE_DIR
                                "/gpu/kqnet --decode=pelonet." + type + " pelonet/pelonet.proto < " + in + " > " +
                                out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

/// The bytes protoc encodes from `text` (protobuf text format) as message `pelonet.<type>`.
inline std::string ProtocEncode(const std::string& type, const std::string& text) {
    const std::string dir = testing::TempDir();
    const std::string in = dir + "/" + type + ".encode.txt";
    const std::string out = dir + "/" + type + ".encode.bin";
    std::ofstream(in, std::ios::binary) << text;
    const std::string command = std::string(KQ_PROTOC) + " --proto_path=" KQ_SOURCE_DIR
                                "/gpu/kqnet --encode=pelonet." + type + " pelonet/pelonet.proto < " + in + " > " +
                                out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << text;
    std::ifstream file(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

} // namespace NpHandlerTest
