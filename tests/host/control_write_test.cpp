// The write protocol of /proc/brezlo, case by case from the shared table.
#include <stdexcept>
#include <vector>

#include "booted_kernel.hpp"
#include "case_table.hpp"
#include "case_text.h"

namespace brezlo_test {
namespace {

struct WriteCase {
  std::string mask;  // as the loader's setting takes it
  std::string text;
  // What the write returns: the number of bytes taken, or a negative errno.
  long result;
  int stored;  // -1: the register is left alone
  int line;
};

std::vector<WriteCase> read_cases() {
  std::vector<WriteCase> cases;
  for (const auto &[number, fields] : read_case_table(CASES_DIR "/control-writes.txt", 4)) {
    // The decoder writes into a buffer as long as the encoded field, and the resize below cuts it
    // to the decoded length.
    std::string text(fields[1].size(), '\0');
    const long length = case_text_decode(fields[1].c_str(), text.data(), text.size());
    if (length < 0)
      throw std::runtime_error("control-writes.txt:" + std::to_string(number) + ": malformed text");
    text.resize(static_cast<std::size_t>(length));
    const long result = fields[2] == "EINVAL"   ? -EINVAL
                        : fields[2] == "EFAULT" ? -EFAULT
                                                : std::stol(fields[2]);
    // The field is hexadecimal, so "1f" gives 31; -1 cannot be mistaken for a register byte.
    const int stored = fields[3] == "--" ? -1 : std::stoi(fields[3], nullptr, 16);
    cases.push_back({fields[0], std::move(text), result, stored, number});
  }
  return cases;
}

void PrintTo(const WriteCase &c, std::ostream *out) {
  *out << "line " << c.line << ": mask " << c.mask << ", " << c.text.size() << " bytes";
}

class ControlWrite : public BootedKernel, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ControlWrite, StoresWhatTheProtocolSays) {
  const WriteCase &c = GetParam();
  ASSERT_EQ(load("mask=" + c.mask), 0);
  // Preset after the load, so that a refused write can be told by the register still holding 0x5a;
  // the preset itself does not count as a store.
  fan.preset(0x5a);
  const int fd = open_control(O_WRONLY);

  EXPECT_EQ(root.write(fd, c.text), c.result);
  if (c.stored < 0) {
    EXPECT_EQ(fan.stores(), 0U);
    EXPECT_EQ(fan.peek(), 0x5a);
  } else {
    EXPECT_EQ(fan.stores(), 1U);
    EXPECT_EQ(fan.peek(), c.stored);
  }
  // The write must not read the register back, whether it stores or fails.
  EXPECT_EQ(fan.loads(), 0U);
  EXPECT_EQ(root.lseek(fd, 0, SEEK_CUR), 0) << "a write moved the file position";
}

// Names each test by its table line, as "line12", since test names must be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, ControlWrite, ::testing::ValuesIn(read_cases()),
                         [](const auto &info) { return "line" + std::to_string(info.param.line); });

}  // namespace
}  // namespace brezlo_test
