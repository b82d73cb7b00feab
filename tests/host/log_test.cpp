// The kernel log's lines and levels, as the module's messages rely on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkernel/log.hpp"

namespace {

using hostkernel::KernelLog;
using hostkernel::LogRecord;

TEST(KernelLog, LevelsAndContinuedLines) {
  const struct {
    std::vector<const char *> messages;
    std::vector<LogRecord> records;
  } cases[] = {
      {{"plain\n"}, {{4, "plain", true}}},
      {{"<3>error\n"}, {{3, "error", true}}},
      {{"<3>no newline", " continued\n"}, {{3, "no newline continued", true}}},
      {{"<3>open", "<6>not a level here\n"}, {{3, "open<6>not a level here", true}}},
      {{"a\nb\n"}, {{4, "a", true}, {4, "b", true}}},
      {{"<9>not a level\n"}, {{4, "<9>not a level", true}}},
      {{"unended"}, {{4, "unended", false}}},
  };
  for (const auto &c : cases) {
    KernelLog log;
    for (const char *message : c.messages) log.append(message);
    EXPECT_EQ(log.records(), c.records) << c.messages.front();
  }
}

TEST(KernelLog, DmesgShowsTextWithoutLevelsAndTheBufferWithThem) {
  KernelLog log;
  log.append("<3>fail\n");
  log.append("ok\n");
  log.append("<6>open");
  EXPECT_EQ(log.dmesg(), "fail\nok\nopen");
  EXPECT_EQ(log.buffer(), "<3>fail\n<4>ok\n<6>open") << "each line keeps its level";
  log.clear();
  EXPECT_EQ(log.dmesg(), "");
}

// The ring keeps the last KernelLog::size characters, levels included, and
// overwrites the oldest one by one: the first line left may have lost its
// start and with it its level.
TEST(KernelLog, KeepsTheLastCharactersOfItsSize) {
  KernelLog log;
  const std::string line(99, 'x');  // "<4>" and a newline make 103 characters
  const std::size_t lines = KernelLog::size / 103 + 10;
  for (std::size_t i = 0; i < lines; ++i) log.append(line + "\n");
  log.append("<3>last\n");
  const std::string buffer = log.buffer();
  ASSERT_EQ(buffer.size(), KernelLog::size);
  EXPECT_TRUE(buffer.ends_with("\n<3>last\n"));
  const auto records = log.records();
  const std::size_t cut = (KernelLog::size - 8) % 103;  // what is left of the oldest line
  EXPECT_EQ(records.front(), (LogRecord{4, buffer.substr(0, cut - 1), true}));
  EXPECT_EQ(records[1], (LogRecord{4, line, true}));
  EXPECT_EQ(records.back(), (LogRecord{3, "last", true}));
  EXPECT_EQ(log.unread(), KernelLog::size);
  log.clear();
  EXPECT_EQ(log.buffer(), "");
  EXPECT_EQ(log.unread(), KernelLog::size) << "a clear leaves the unread count";
  log.append("after\n");
  EXPECT_EQ(log.buffer(), "<4>after\n");
}

}  // namespace
