// Reading /proc/brezlo: one status line per sample of the register.
#include "booted_kernel.hpp"

namespace brezlo_test {
namespace {

class StatusRead : public BootedKernel {
 protected:
  void SetUp() override { ASSERT_EQ(load(), 0); }

  // Makes exactly one read call, so a short result shows what that call returned and not a whole
  // line. The buffer comes from root's own memory, as read expects a user address. An empty string
  // means end of file; a failed read gives one too, but also fails the test through EXPECT_GE.
  std::string read_some(int fd, std::size_t count) {
    auto *buf = reinterpret_cast<char *>(root.memory().scratch(count));
    const ssize_t n = root.read(fd, buf, count);
    EXPECT_GE(n, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

TEST_F(StatusRead, ShowsTheWholeByteAsTwoLowercaseDigits) {
  const struct {
    std::uint8_t value;
    const char *line;
  } cases[] = {{0x00, "status: 00\n"}, {0x0a, "status: 0a\n"}, {0xff, "status: ff\n"},
               {0x5a, "status: 5a\n"}, {0x01, "status: 01\n"}, {0xc3, "status: c3\n"}};
  for (const auto &c : cases) {
    fan.preset(c.value);
    // The load count runs on across the cases, so each case compares with the count just before
    // it.
    const auto loads = fan.loads();
    EXPECT_EQ(status(), c.line);
    EXPECT_EQ(fan.loads(), loads + 1) << "one load per status line";
  }
  EXPECT_EQ(fan.stores(), 0U);
}

TEST_F(StatusRead, SmallReadsServeOneSampleInPieces) {
  fan.preset(0x0a);
  const int fd = open_control(O_RDONLY);
  EXPECT_EQ(read_some(fd, 4), "stat");
  // The line was made by the first read, so this change must not show: the 11 bytes arrive as 4, 4
  // and 3 with the old value 0a, and the fourth read finds the end.
  fan.preset(0xff);
  EXPECT_EQ(read_some(fd, 4), "us: ");
  EXPECT_EQ(read_some(fd, 4), "0a\n");
  EXPECT_EQ(read_some(fd, 4), "");
  EXPECT_EQ(fan.loads(), 1U);
}

TEST_F(StatusRead, SamplesAtTheFirstReadAndAgainAfterASeekToTheStart) {
  const int fd = open_control(O_RDONLY);
  fan.preset(0x01);
  EXPECT_EQ(read_some(fd, 64), "status: 01\n") << "sampled at the first read, not at open";
  fan.preset(0x00);
  EXPECT_EQ(read_some(fd, 64), "") << "end of file after the line";
  EXPECT_EQ(root.lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(read_some(fd, 64), "status: 00\n");
  EXPECT_EQ(fan.loads(), 2U);
}

TEST_F(StatusRead, EachOpenHasItsOwnText) {
  fan.preset(0x00);
  const int reader = open_control(O_RDONLY);
  EXPECT_EQ(read_some(reader, 64), "status: 00\n");
  const int writer = open_control(O_WRONLY);
  EXPECT_EQ(root.write(writer, "1\n"), 2);
  EXPECT_EQ(read_some(reader, 64), "") << "a write elsewhere does not reopen this text";
  EXPECT_EQ(status(), "status: 01\n");
  // The reader stands at the end of its old text; only going back to 0 makes it sample the
  // register again and see the 01.
  EXPECT_EQ(root.lseek(reader, 0, SEEK_SET), 0);
  EXPECT_EQ(read_some(reader, 64), "status: 01\n");
}

TEST_F(StatusRead, WriteBeforeTheFirstReadOnOneOpen) {
  fan.preset(0x00);
  const int fd = open_control(O_RDWR);
  // With mask at its default of 1, the 7 is stored as 01. The read needs no seek, because the
  // write left the position at 0.
  EXPECT_EQ(root.write(fd, "7"), 1);
  EXPECT_EQ(read_some(fd, 64), "status: 01\n");
}

TEST_F(StatusRead, WritesLeaveTheReadPositionAlone) {
  fan.preset(0x5a);
  const int fd = open_control(O_RDWR);
  EXPECT_EQ(read_some(fd, 4), "stat");
  EXPECT_EQ(root.write(fd, "0"), 1);
  // A seek by 0 from the current position only reports it. Had the one-byte write moved it, this
  // would be 5.
  EXPECT_EQ(root.lseek(fd, 0, SEEK_CUR), 4);
  EXPECT_EQ(read_some(fd, 64), "us: 5a\n") << "the rest of the first sample";
  EXPECT_EQ(root.lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(read_some(fd, 64), "status: 00\n");
}

// On 2.6.18 a sequential file reads on from where it stopped: only seq_lseek
// makes the text anew at a seek back to the start.  A file without it gives
// end of file there, on the same open.
TEST(SequentialFile, WithoutSeqLseekASeekBackGivesNoNewText) {
  hostkernel::Kernel kernel;
  hostkernel::Process root{kernel};
  ASSERT_EQ(root.init_module(NO_SEQ_LSEEK_MODULE, ""), 0);
  const int fd = root.open("/proc/no_seq_lseek", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(root.read_to_end(fd).data, "sample 1\n");
  EXPECT_EQ(root.lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(root.read_to_end(fd).data, "");
  EXPECT_EQ(root.lseek(fd, 0, SEEK_CUR), 0) << "nothing was read after the seek";
  EXPECT_EQ(root.close(fd), 0);
  // The number is 2 and not 3, so the read after the seek made no record that was then lost.
  EXPECT_EQ(root.read_file("/proc/no_seq_lseek").data, "sample 2\n") << "a new open makes it anew";
}

}  // namespace
}  // namespace brezlo_test
