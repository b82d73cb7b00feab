// The write protocol of /proc/brezlo, case by case from the shared table.
#include <vector>

#include "booted_kernel.hpp"
#include "case_table.hpp"

namespace brezlo_test {
namespace {

struct WriteCase {
  int mask;
  std::string text;
  long result;
  int stored;  // -1: the register is left alone
  int line;
};

// Undoes the table's escapes: \n \t \\ and \0NNN.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == '0') {
      int value = 0;
      for (int digits = 0;
           digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++digits)
        value = value * 8 + (text[++i] - '0');
      out += static_cast<char>(value);
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<WriteCase> read_cases() {
  std::vector<WriteCase> cases;
  for (const auto &[number, fields] : read_case_table(CASES_DIR "/control-writes.txt", 4)) {
    const long result = fields[2] == "EINVAL"   ? -EINVAL
                        : fields[2] == "EFAULT" ? -EFAULT
                                                : std::stol(fields[2]);
    const int stored = fields[3] == "--" ? -1 : std::stoi(fields[3], nullptr, 16);
    cases.push_back({std::stoi(fields[0]), unescape(fields[1]), result, stored, number});
  }
  return cases;
}

void PrintTo(const WriteCase &c, std::ostream *out) {
  *out << "line " << c.line << ": mask " << c.mask << ", " << c.text.size() << " bytes";
}

class ControlWrite : public BootedKernel, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ControlWrite, StoresWhatTheProtocolSays) {
  const WriteCase &c = GetParam();
  ASSERT_EQ(load("mask=" + std::to_string(c.mask)), 0);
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
  EXPECT_EQ(fan.loads(), 0U);
  EXPECT_EQ(root.lseek(fd, 0, SEEK_CUR), 0) << "a write moved the file position";
}

INSTANTIATE_TEST_SUITE_P(Table, ControlWrite, ::testing::ValuesIn(read_cases()),
                         [](const auto &info) { return "line" + std::to_string(info.param.line); });

}  // namespace
}  // namespace brezlo_test
