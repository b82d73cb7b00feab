// The kernel log's lines and levels, as the module's messages rely on them.
#include <gtest/gtest.h>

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

}  // namespace
