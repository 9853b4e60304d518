#include <gtest/gtest.h>

#include "TessalyCore/Features/FileFrame.h"

using namespace tessaly;

TEST(FileFrame, ParseTakesFiveTo65536BytesWithKindZeroOrOne) {
  struct Case {
    std::string frame;
    std::optional<FileFrame::Parsed> parsed;
  };
  const std::string header("\x00\x00\x00\x07", 4);
  const Case cases[] = {
      {std::string("\x00\x00\x00", 3) + '\x01', std::nullopt},  // 4 bytes
      {header + '\x01', FileFrame::Parsed{7, FileFrame::Kind::end, ""}},
      {header + '\x00' + "abc", FileFrame::Parsed{7, FileFrame::Kind::data, "abc"}},
      {header + '\x02' + "abc", std::nullopt},
      {header + '\xff', std::nullopt},
      {std::string("\xff\xff\xff\xff\x00", 5), FileFrame::Parsed{4294967295, FileFrame::Kind::data, ""}},
      {header + '\x00' + std::string(65531, 'x'), FileFrame::Parsed{7, FileFrame::Kind::data, std::string(65531, 'x')}},
      {header + '\x00' + std::string(65532, 'x'), std::nullopt},  // 65537 bytes
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.size());
    EXPECT_EQ(FileFrame::parse(c.frame), c.parsed);
  }
}

TEST(FileFrame, MakeWritesTheLow32BitsBigEndianAndRoundTrips) {
  EXPECT_EQ(FileFrame::make((int64_t{1} << 32) + 1, FileFrame::Kind::end, "ab"),
            std::string("\x00\x00\x00\x01\x01" "ab", 7));
  EXPECT_EQ(FileFrame::make(0x01020304, FileFrame::Kind::data, ""), std::string("\x01\x02\x03\x04\x00", 5));
  for (int64_t tid : {int64_t{0}, int64_t{1}, int64_t{65536}, int64_t{4294967295}}) {
    auto parsed = FileFrame::parse(FileFrame::make(tid, FileFrame::Kind::data, std::string(16384, 'z')));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->tid, tid);
    EXPECT_EQ(parsed->payload.size(), 16384u);
  }
}
