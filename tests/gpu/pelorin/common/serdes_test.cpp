/*
 * Checks the byte format of the archive and how its reader fails. Writers append plain
 * little-endian values, with a 64-bit count before strings and vectors, and a second archive built
 * from those bytes is read back in the same order. A read that does not fit returns false, leaves
 * its destination alone and makes later reads on that archive fail too. Stderr is captured around
 * the failing reads because the first failure is logged.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/serdes.h"

namespace serdes_test {

using Serialization::Archive;
using Serialization::Reader;
using Serialization::Writer;

#pragma pack(push, 1)
// Without packing the struct would be padded to 8 bytes, and three of them would take 24 bytes in
// the archive instead of 15.
struct Sampler5 {
    u32 word;
    u8 flags;
};
#pragma pack(pop)
static_assert(sizeof(Sampler5) == 5);

TEST(Archive, EncodingsAreThePlainConcatenation) {
    Archive ar;
    Writer w{ar};
    w.Write(u32{0xAABBCCDD});
    w.Write(std::string{"ab"});
    w.Write(std::vector<u32>{});
    // 4 for the integer, 8 + 2 for the string, and 8 for the count of the empty vector.
    ASSERT_EQ(ar.container.size(), 22u);
    const std::vector<u8> expected{0xDD, 0xCC, 0xBB, 0xAA, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b',
                                   0,    0,    0,    0,    0, 0, 0, 0};
    EXPECT_EQ(ar.container, expected);

    Archive samplers;
    Writer sw{samplers};
    SmallVector<Sampler5, 16> three{{1, 2}, {3, 4}, {5, 6}};
    sw.Write(three);
    EXPECT_EQ(samplers.container.size(), 8u + 15u);

    Archive in{ar.container};
    Reader r{in};
    u32 value = 0;
    std::string text;
    // Starts with an element, so that a read which cleared or replaced the contents would show.
    std::vector<u32> words{7};
    EXPECT_TRUE(r.Read(value));
    EXPECT_TRUE(r.Read(text));
    EXPECT_TRUE(r.Read(words));
    EXPECT_EQ(value, 0xAABBCCDDu);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(words, std::vector<u32>{7}) << "reads append to what the destination holds";

    Archive sin{samplers.container};
    Reader sr{sin};
    SmallVector<Sampler5, 16> back;
    ASSERT_TRUE(sr.Read(back));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2].word, 5u);
    EXPECT_EQ(back[2].flags, 6u);
}

TEST(Archive, TheLastFieldReadsAndOneMoreByteIsRefusedForGood) {
    Archive ar{std::vector<u8>{1, 0, 0, 0, 2, 0, 0, 0}};
    Reader r{ar};
    u32 a = 0, b = 0;
    EXPECT_TRUE(r.Read(a));
    EXPECT_TRUE(r.Read(b));
    EXPECT_EQ(b, 2u);
    // A marker value: it must still be there after the refused reads.
    u8 extra = 0x55;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.Read(extra));
    EXPECT_FALSE(r.Read(extra));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(extra, 0x55);
    EXPECT_FALSE(r.Ok());
    const std::string message = "Invalid or corrupted deserialization container/shader cache";
    ASSERT_NE(log.find(message), std::string::npos);
    // The first and the last match are the same place, so two failed reads logged the message
    // once.
    EXPECT_EQ(log.find(message), log.rfind(message)) << "reported once per archive";
    // A failed archive refuses even reads that would fit.
    Archive again{std::vector<u8>{1, 2, 3, 4}};
    Reader r2{again};
    u64 too_big = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r2.Read(too_big));
    u8 one = 0;
    // One byte would fit in the four available, but the 8-byte read before it has already failed
    // the archive.
    EXPECT_FALSE(r2.Read(one));
    // Ends the capture, as Google Test allows only one on stderr at a time.
    testing::internal::GetCapturedStderr();
}

TEST(Archive, ACountLargerThanTheBytesLeftIsRefusedBeforeAnythingIsAppended) {
    Archive ar;
    Writer w{ar};
    // A forged count: 2^60 elements of 4 bytes are claimed while 4 bytes follow.
    w.Write(u64{1} << 60);
    w.Write(u32{1});
    Archive in{ar.container};
    Reader r{in};
    std::vector<u32> words;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.Read(words));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(words.empty());

    Archive text_ar;
    Writer tw{text_ar};
    tw.Write(u64{3});
    // WriteBytes adds no count of its own, so the 3 above stands before only two characters.
    tw.WriteBytes("ab", 2);
    Archive text_in{text_ar.container};
    Reader tr{text_in};
    std::string text;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tr.Read(text));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(text.empty());
}

TEST(Archive, WritesGrowTheContainerToExactlyWhatWasWritten) {
    Archive ar;
    Writer w{ar};
    for (u32 i = 0; i < 1000; ++i) {
        w.Write(static_cast<u8>(i));
        ASSERT_EQ(ar.container.size(), i + 1);
    }
    // Moves the write position back: the two bytes at 2 and 3 are overwritten in place and the
    // size stays 1000.
    ar.offset = 2;
    Writer over{ar};
    over.Write(u16{0xFFFF});
    EXPECT_EQ(ar.container.size(), 1000u);
    EXPECT_EQ(ar.container[2], 0xFF);
}

} // namespace serdes_test
